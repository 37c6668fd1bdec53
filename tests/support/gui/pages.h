// Shared pieces of the page tests: one QApplication under offscreen with the kit theme, the real
// dev service as a child process, a platform that posts to the Qt event loop and records the
// addresses it was asked to open, and a signed-in controller with a main view.
#pragma once

#include <QMessageBox>
#include <QWidget>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/controller/controller.h"
#include "support/devservice/harness.h"
#include "support/qt/qt_env.h"
#include "ui/views/main_view.h"

namespace zl::views::test {

inline const std::string kPassword = "Pages-test-Passw0rd";

using ::zl::test::waitUntil;
// Lets posted work run for a while.
void settle(int ms = 50);

class QtPlatform : public Platform {
 public:
  void PostToUi(std::function<void()> fn) override;
  orv::Error OpenURL(const std::string& url) override;
  std::vector<std::string> opened() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> opened_;
};

// The dev service of this test process, started on first use.
dev::test::ServiceProcess& service();

// A fresh account created with the admin command; returns its e-mail.
std::string newAccount(const std::string& tag,
                       const std::vector<std::string>& extra = {"--plan", "pro", "--limit", "5"});

// The open dialog with the title, or null.
QWidget* findDialog(const std::string& title);
// The text of a message box, or empty.
std::string dialogText(QWidget* dialog);
// Clicks the button with the text in a dialog; false when there is none.
bool clickDialogButton(QWidget* dialog, const std::string& text);
// Closes every open dialog.
void closeDialogs();

struct SessionOptions {
  std::string appVersion = "1.5.1";
  bool build = true;  // build the main view right away
};

inline SessionOptions noView() {
  SessionOptions o;
  o.build = false;
  return o;
}
inline SessionOptions withVersion(std::string v) {
  SessionOptions o;
  o.appVersion = std::move(v);
  return o;
}

// A controller signed in to the dev service as `email`, and its main view with the real pages.
class Session {
 public:
  explicit Session(const std::string& email, SessionOptions opts = {});
  ~Session();

  void buildView();
  Controller& c() { return *c_; }
  MainView& view() { return *view_; }
  QtPlatform& platform() { return platform_; }
  const std::deque<std::string>& logs() const;
  bool hasLog(const std::string& prefix) const;
  Tunnel createTunnel(const std::string& type, const std::string& name, const std::string& subdomain = "",
                      const std::string& local = "127.0.0.1:3000");

 private:
  SessionOptions opts_;
  QtPlatform platform_;
  std::unique_ptr<Controller> c_;
  std::unique_ptr<MainView> view_;
};

}  // namespace zl::views::test
