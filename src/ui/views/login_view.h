// The sign-in screen: a navy brand panel on the left, the sign-in form on the right.
#pragma once

#include <QLineEdit>
#include <QWidget>
#include <functional>
#include <string>

#include "base/error.h"
#include "core/controller/controller.h"
#include "core/rules/texts.h"
#include "ui/kit/controls.h"

namespace zl::views {

struct LoginViewOptions {
  std::string appVersion;  // empty shows "dev"
  std::string serviceOrigin;
};

// The text shown for a failed sign-in (shared with the terminal front end).
using zl::humanLoginErr;

// "v1.5.1  ·  host" for the brand panel's footer.
std::string brandFooterText(const std::string& appVersion, const std::string& serviceOrigin);

class LoginView : public QWidget {
  Q_OBJECT

 public:
  // `onLoggedIn` runs on the GUI thread after a successful sign-in.
  LoginView(Controller& c, Platform& platform, std::function<void()> onLoggedIn, LoginViewOptions opts);

  // Starts a sign-in unless one is running.
  void submit();
  bool busy() const { return busy_; }

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  friend class LoginViewProbe;

  QWidget* buildBrandPanel();
  QWidget* buildSignInPanel();
  kit::tapTarget* link(const std::string& text, const std::string& url);
  void finish(const orv::Error& err);

  Controller& c_;
  Platform& platform_;
  std::function<void()> onLoggedIn_;
  LoginViewOptions opts_;
  // The view's widgets; tests read them through LoginViewProbe.
  QLineEdit* email_ = nullptr;
  QLineEdit* password_ = nullptr;
  kit::callout* callout_ = nullptr;
  kit::uiButton* button_ = nullptr;
  QWidget* calloutBox_ = nullptr;
  kit::tapTarget* forgotLink_ = nullptr;
  kit::tapTarget* signupLink_ = nullptr;
  std::string signupURL_, forgotURL_;  // the two link targets ("" when the address did not parse)
  bool busy_ = false;
};

}  // namespace zl::views
