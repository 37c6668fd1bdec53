// The release check of the signed-in window: the on-demand check behind the Account page's
// "Check for updates" button, the silent daily check, the "Update available" prompt and the
// download page.
#pragma once

#include <QObject>
#include <QPointer>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "core/api/records.h"
#include "core/update/update.h"
#include "ui/kit/controls.h"
#include "ui/views/main_view.h"

namespace zl::views {

struct UpdateCheckerOptions {
  std::string appVersion;     // empty or "dev" for a development build
  std::string serviceOrigin;  // where package paths are resolved
  updateLoopOptions loop;
  std::chrono::milliseconds fetchTimeout{15000};
};

class UpdateChecker : public QObject {
  Q_OBJECT

 public:
  UpdateChecker(MainView& view, UpdateCheckerOptions opts, QObject* parent);
  ~UpdateChecker() override;

  // The button that starts on-demand checks ("Check for updates").
  void setButton(kit::uiButton* button) { button_ = button; }

  void onCheckUpdate();
  void restoreUpdateCheckBtn();
  // Starts the silent loop on a thread of its own; it ends with the session or this object.
  void startLoop();
  void promptUpdate(const ReleaseManifest& manifest, const ReleaseArtifact& artifact, const std::string& platform);
  void openUpdatePage(const ReleaseManifest& manifest, const std::string& platform);

  bool busy() const { return gate_->busy(); }
  // Checks started so far (on demand and silent), for tests.
  int fetches() const { return fetches_->load(); }
  // Checks that have ended so far, whatever their outcome, for tests.
  int checksEnded() const { return ended_->load(); }

 private:
  MainView& view_;
  UpdateCheckerOptions opts_;
  std::shared_ptr<updateCheckGate> gate_ = std::make_shared<updateCheckGate>();
  std::shared_ptr<std::atomic<int>> fetches_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> ended_ = std::make_shared<std::atomic<int>>(0);
  QPointer<kit::uiButton> button_;
  orv::Context loopCtx_;
  orv::CancelFunc stopLoop_;
  std::thread loop_;
};

}  // namespace zl::views
