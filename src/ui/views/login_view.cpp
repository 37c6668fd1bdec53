/*
 * Shows a brand panel beside a sign-in form and runs the login off the UI thread. Enter or the
 * button leads to submit, which locks the form, copies the fields and starts Login on a pool
 * thread. The result is posted back to the UI thread, where finish unlocks the form and either
 * shows the error or calls onLoggedIn_. The busy_ flag spans that whole round trip, so one view
 * has at most one login running.
 */
#include "ui/views/login_view.h"

#include <QPointer>
#include <QThreadPool>
#include <QUrl>
#include <QVBoxLayout>
#include <memory>

#include "base/text.h"
#include "core/api/client.h"
#include "ui/kit/accessible.h"
#include "ui/kit/brand.h"
#include "ui/kit/object.h"
#include "ui/kit/pure/layouts.h"
#include "ui/kit/pure/palette.h"
#include "ui/kit/text_widgets.h"

namespace zl::views {

using namespace kit::palette;
using kit::newHBox;
using kit::newPadded;
using kit::newText;
using kit::newVBox;

// Version "1.4.0" gives "v1.4.0" and an empty one gives "vdev". Only the host of the origin is
// shown, without scheme, port or path.
std::string brandFooterText(const std::string& appVersion, const std::string& serviceOrigin) {
  const std::string version = appVersion.empty() ? "dev" : appVersion;
  const std::string host = QUrl(QString::fromStdString(serviceOrigin)).host().toStdString();
  return "v" + version + "  \u00B7  " + host;
}

// The panel builders read c_, platform_ and opts_, so these are set in the initialiser list first.
// The focus chain comes last because buildSignInPanel creates the widgets it names.
LoginView::LoginView(Controller& c, Platform& platform, std::function<void()> onLoggedIn, LoginViewOptions opts)
    : c_(c), platform_(platform), onLoggedIn_(std::move(onLoggedIn)), opts_(std::move(opts)) {
  QWidget* split =
      kit::newBox(std::make_unique<kit::splitLayout>(0.42f, 360.f), {buildBrandPanel(), buildSignInPanel()});
  QWidget* root = kit::newMin({900, 600}, {split});
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(root);
  // The form first, in the order it is filled in; "Forgot password?" sits on the password row but
  // is visited after Sign in, so Tab from the e-mail goes straight to the password.
  kit::setFocusChain({email_, password_, button_, forgotLink_, signupLink_});
}

// Runs on every show, but leaves the focus alone if it is already inside this view, so showing the
// window again doesn't pull the cursor out of the password field. With no focus widget at all, the
// e-mail field gets it.
void LoginView::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // Typing right after the window appears goes into the e-mail field.
  if (!isAncestorOf(window()->focusWidget())) email_->setFocus(Qt::OtherFocusReason);
}

QWidget* LoginView::buildBrandPanel() {
  QWidget* top = newHBox(12, {kit::newZephlaneLogo(36), newText("Zephlane", onAccent, true, 20), kit::newSpacer()});
  QWidget* footer = newText(brandFooterText(opts_.appVersion, opts_.serviceOrigin), onDarkMuted, false, 12);

  // Builds a fresh icon and text per call, as each row needs widgets of its own.
  auto featureRow = [](const char* text) {
    QWidget* bubble =
        kit::newFixed({24, 24}, {new kit::Circle(skyWash), kit::newPaddedAll(5, kit::newIcon("check", sky, 14))});
    return newHBox(12, {bubble, newText(text, onDark, false, 14), kit::newSpacer()});
  };
  QWidget* features = newVBox(14, {featureRow("Public HTTPS URL in seconds"), featureRow("Works with webhooks & demos"),
                                   featureRow("Your tunnels, one click")});
  QWidget* column = newVBox(
      0,
      {newPadded(0, 14, 0, 0, newText("LOCALHOST TUNNELS", sky, true, 11)),
       newText("Bring localhost", onAccent, true, 36), newPadded(0, 18, 0, 0, newText("online.", onAccent, true, 36)),
       newPadded(0, 30, 0, 0,
                 kit::newParagraph("Share an app running on your computer with a secure public URL — no router "
                                   "setup, no deploys.",
                                   "pl-on-dark-soft", "pl-lead", kit::TextAlign::leading)),
       features});
  QWidget* middle = kit::newBox(std::make_unique<kit::vCenterLayout>(), {column});
  QWidget* content = newPadded(36, 30, 44, 44, kit::newBorder(top, footer, nullptr, nullptr, {middle}));
  return kit::newStack({kit::navyBackground(true), content});
}

// The click handler holds the platform pointer and its own copy of the URL, so the platform must
// outlive the link. With an empty URL the link still appears and takes focus, but a click does
// nothing.
kit::tapTarget* LoginView::link(const std::string& text, const std::string& url) {
  Platform* platform = &platform_;
  kit::tapTarget* t =
      kit::newTapTarget(newText(text, kit::themeColor("hyperlink"), false, kit::themeSize("text")), [platform, url] {
        if (!url.empty()) (void)platform->OpenURL(url);
      });
  // Room around the text keeps the focus ring off the letters.
  t->padX = 3;
  t->padY = 2;
  // Assistive tools then announce it as a link, though it is a custom tap target.
  t->role = QAccessible::Link;
  t->ringRadius = 4;
  return t;
}

QWidget* LoginView::buildSignInPanel() {
  // Strict parsing rejects a malformed address instead of repairing it. The scheme test is needed
  // as well, because a bare path such as "/signup" is a valid relative URL. Either failure gives
  // an empty string, which link() treats as nothing to open.
  auto validURL = [](const std::string& u) {
    const QUrl q(QString::fromStdString(u), QUrl::StrictMode);
    return q.isValid() && !q.scheme().isEmpty() ? u : std::string();
  };
  const std::string origin = c_.APIURL();
  // Both URLs have to be set before the link() calls below, which copy them.
  signupURL_ = validURL(origin + "/signup");
  forgotURL_ = validURL(origin + "/forgot-password");

  callout_ = kit::newCallout();
  // The box with its bottom padding is what gets hidden, so no gap is left above the form while
  // there is no error.
  calloutBox_ = newPadded(0, 14, 0, 0, callout_);
  calloutBox_->hide();

  email_ = new QLineEdit;
  email_->setPlaceholderText("you@company.com");
  email_->setAccessibleName("Email");
  password_ = new QLineEdit;
  password_->setEchoMode(QLineEdit::Password);
  password_->setPlaceholderText("Your password");
  password_->setAccessibleName("Password");

  button_ = kit::newButton("Sign in", "", kit::btnPrimary, [this] { submit(); });
  button_->height = 42;

  // Enter in the e-mail field moves on to an empty password field, and signs in directly when a
  // password is already there.
  connect(email_, &QLineEdit::returnPressed, this, [this] {
    if (password_->text().isEmpty()) {
      password_->setFocus(Qt::TabFocusReason);
      return;
    }
    submit();
  });
  connect(password_, &QLineEdit::returnPressed, this, [this] { submit(); });

  forgotLink_ = link("Forgot password?", forgotURL_);
  signupLink_ = link("Create an account", signupURL_);
  QWidget* passwordRow =
      kit::newBorder(nullptr, nullptr, newText("Password", inkSoft, true, 13), kit::newCenter({forgotLink_}), {});
  QWidget* form =
      newVBox(0, {newPadded(0, 8, 0, 0, newText("Email", inkSoft, true, 13)), newPadded(0, 18, 0, 0, email_),
                  newPadded(0, 2, 0, 0, passwordRow), newPadded(0, 22, 0, 0, password_), button_});
  auto* divider = new kit::Rect(border);
  divider->SetMinSize({1, 1});
  QWidget* signupRow = newHBox(0, {kit::newSpacer(), newText("New to Zephlane?", muted, false, 13),
                                   newPadded(0, 0, 1, 0, signupLink_), kit::newSpacer()});
  kit::Text* title = newText("Sign in", ink, true, 28);
  kit::markHeading(title);
  QWidget* column =
      newVBox(0, {newPadded(0, 6, 0, 0, title),
                  newPadded(0, 30, 0, 0, newText("Welcome back. Sign in to manage your tunnels.", muted, false, 14)),
                  calloutBox_, form, newPadded(26, 18, 0, 0, divider), signupRow});
  QWidget* content = newPadded(32, 32, 40, 40, kit::newBox(std::make_unique<kit::maxWidthLayout>(380.f), {column}));
  return kit::newStack({new kit::Rect(surface), content});
}

// Called on the UI thread by the button and by Enter in either field. It returns at once; the
// outcome arrives in finish.
void LoginView::submit() {
  // Disabling the button isn't enough, since Enter in a field calls submit directly.
  if (busy_) return;
  busy_ = true;
  calloutBox_->hide();
  button_->Disable();
  button_->SetText("Signing in…");

  // Spaces around the e-mail are dropped, as they often come with pasted text. The password goes
  // out exactly as typed, because a space can be part of it.
  const std::string email(orv::TrimSpace(email_->text().toStdString()));
  const std::string password = password_->text().toStdString();
  // The worker gets plain pointers to the controller and the platform, so both must stay alive
  // until the login is over, even if the view does not.
  Controller* c = &c_;
  Platform* platform = &platform_;
  // The view may be destroyed while the login runs; the pointer then turns null and the result is
  // dropped. It is tested only inside the posted call, on the thread where widgets are deleted, so
  // the view can't vanish between the test and finish.
  QPointer<LoginView> self(this);
  QThreadPool::globalInstance()->start([c, platform, self, email, password] {
    // Login holds this thread until it has an answer. On the UI thread it would freeze the window.
    orv::Error err = c->Login(email, password);
    platform->PostToUi([self, err] {
      if (self) self->finish(err);
    });
  });
}

// Unlocks the form before looking at the result, so a failed attempt can be repeated at once with
// both fields still filled in.
void LoginView::finish(const orv::Error& err) {
  busy_ = false;
  button_->Enable();
  button_->SetText("Sign in");
  if (err) {
    callout_->Set(toneDanger, "Couldn't sign in", humanLoginErr(err));
    calloutBox_->show();
    callout_->show();
    return;
  }
  // Kept as the last step: the callback may replace or delete this view, and nothing here touches
  // a member afterwards.
  if (onLoggedIn_) onLoggedIn_();
}

}  // namespace zl::views
