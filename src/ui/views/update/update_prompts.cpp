#include "ui/views/update/update_prompts.h"

#include <QLabel>
#include <QVBoxLayout>

#include "ui/views/update/dialogs.h"

namespace zl::views {
namespace {

constexpr const char* kDialogTitle = "Check for updates";

// The manifest through the controller's current client, within `timeout` and only as long as
// `parent` lasts.
orv::Result<ReleaseManifest> fetchManifest(const Controller& c, const orv::Context& parent,
                                           std::chrono::milliseconds timeout) {
  auto [ctx, cancel] = orv::Context::WithTimeout(parent, timeout);
  auto r = c.API()->LatestRelease(ctx);
  cancel();
  return r;
}

}  // namespace

UpdateChecker::UpdateChecker(MainView& view, UpdateCheckerOptions opts, QObject* parent)
    : QObject(parent), view_(view), opts_(std::move(opts)) {
  setObjectName("zl-update-checker");
  // Every fetch of this checker hangs off this context: ending it with the checker (and so with
  // its view) ends a fetch in flight at once, so tearing the view down never waits on the service.
  auto [ctx, cancel] = orv::Context::WithCancel(orv::Context::Background());
  loopCtx_ = ctx;
  stopLoop_ = cancel;
}

UpdateChecker::~UpdateChecker() {
  stopLoop_();
  if (loop_.joinable()) loop_.join();
}

void UpdateChecker::onCheckUpdate() {
  if (!gate_->tryBegin()) return;
  if (button_) {
    button_->Disable();
    button_->SetText("Checking…");
  }
  Controller* c = &view_.c();
  QPointer<UpdateChecker> self(this);
  std::string version = opts_.appVersion;
  auto timeout = opts_.fetchTimeout;
  view_.runInBackground([c, self, version, timeout, ctx = loopCtx_, gate = gate_, fetches = fetches_,
                         ended = ended_]() -> std::function<void()> {
    ++*fetches;
    updateCheckResult r = classifyUpdate(fetchManifest(*c, ctx, timeout), version);
    ++*ended;
    gate->end();
    return [self, r, version] {
      if (!self) return;
      self->restoreUpdateCheckBtn();
      if (r.outcome == updateOutcome::available) {
        self->promptUpdate(r.manifest, *r.artifact, std::string(kUpdatePlatform));
        return;
      }
      showInfoDialog(self->view_.window(), kDialogTitle, updateOutcomeMessage(r, version));
    };
  });
}

void UpdateChecker::restoreUpdateCheckBtn() {
  if (!button_) return;
  button_->SetText("Check for updates");
  button_->Enable();
}

void UpdateChecker::startLoop() {
  if (loop_.joinable()) return;
  // The thread keeps only what outlives the view: the controller, the view's liveness record and
  // copies of the settings. It is joined before this object goes.
  std::shared_ptr<ViewLife> life = view_.life();
  Controller* c = &view_.c();
  QPointer<UpdateChecker> self(this);
  loop_ = std::thread([ctx = loopCtx_, opts = opts_, life, c, self, fetches = fetches_, ended = ended_] {
    runUpdateCheckLoop(
        ctx, opts.loop, [life, c] { return !life->ended() && c->IsLoggedIn(); },
        [&] {
          // Silent: failures and "nothing new" end the check without a word.
          ++*fetches;
          updateCheckResult r = classifyUpdate(fetchManifest(*c, ctx, opts.fetchTimeout), opts.appVersion);
          ++*ended;
          if (r.outcome != updateOutcome::available) return;
          life->post([self, r] {
            if (self) self->promptUpdate(r.manifest, *r.artifact, std::string(kUpdatePlatform));
          });
        });
  });
}

void UpdateChecker::promptUpdate(const ReleaseManifest& manifest, const ReleaseArtifact&, const std::string& platform) {
  auto* content = new QWidget();
  auto* box = new QVBoxLayout(content);
  box->setContentsMargins(0, 0, 0, 0);
  auto bold = [](const std::string& text) {
    auto* l = new QLabel(QString::fromStdString(text));
    QFont f = l->font();
    f.setBold(true);
    l->setFont(f);
    l->setTextFormat(Qt::PlainText);
    return l;
  };
  box->addWidget(bold("Current version: " + opts_.appVersion));
  box->addWidget(bold("Latest version: " + manifest.Version));
  if (!manifest.Notes.empty()) {
    auto* notes = new QLabel(QString::fromStdString("Release notes:\n" + manifest.Notes));
    notes->setTextFormat(Qt::PlainText);
    notes->setWordWrap(true);
    box->addWidget(notes);
  }
  QPointer<UpdateChecker> self(this);
  showCustomConfirmDialog(view_.window(), "Update available", content, "Open downloads", "Later",
                          [self, manifest, platform] {
                            if (self) self->openUpdatePage(manifest, platform);
                          });
}

void UpdateChecker::openUpdatePage(const ReleaseManifest& manifest, const std::string& platform) {
  std::optional<ReleaseArtifact> pkg = findPackage(manifest, platform);
  if (!pkg) {
    view_.appendLogOnMain("[update] No download available for this platform");
    return;
  }
  std::string address = resolveURL(opts_.serviceOrigin, pkg->URL);
  // The address comes from the service: only web addresses go to the browser. One that is not is
  // a download page that cannot be opened, like one the desktop refuses.
  if (checkBrowserURL(address) || view_.platform().OpenURL(address)) {
    view_.appendLogOnMain("[update] Could not open downloads");
  }
}

}  // namespace zl::views
