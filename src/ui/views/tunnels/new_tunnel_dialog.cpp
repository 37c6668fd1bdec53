/*
 * Collects a name, protocol and local address for a new tunnel, creates it on a worker thread and
 * hands the result to the caller's callback. onCreate checks the input and starts the thread; the
 * outcome is queued back to the GUI thread, where finish closes the dialog or shows the error for
 * another try. The flags creating_ and cancelled_ are touched on the GUI thread only: the first
 * blocks a second request, the second keeps a dialog closed mid-request alive but hidden until
 * finish deletes it.
 */
#include "ui/views/tunnels/new_tunnel_dialog.h"

#include <QVBoxLayout>

#include "base/text.h"
#include "core/api/client.h"
#include "ui/kit/pure/palette.h"
#include "ui/kit/pure/theme_tables.h"

namespace zl::views {
namespace {

using namespace kit::palette;

kit::Text* label(const char* text) { return kit::newText(text, inkSoft, true, 13); }
kit::Text* helper(const std::string& text) { return kit::newText(text, muted, false, 12); }

// The entry is named by the label above it.
QLineEdit* entry(const char* name, const char* placeholder) {
  auto* e = new QLineEdit();
  e->setPlaceholderText(QString::fromUtf8(placeholder));
  e->setAccessibleName(QString::fromUtf8(name));
  return e;
}

std::string trimmed(const QLineEdit* e) {
  const std::string text = e->text().toStdString();
  return std::string(orv::TrimSpace(text));
}

}  // namespace

// Surrounding spaces are dropped, so " api-dev " previews as "api-dev"; a blank entry shows a
// placeholder in its position.
std::string urlHintText(std::string_view subdomainEntry, std::string_view tunnelDomain) {
  std::string sub(orv::TrimSpace(subdomainEntry));
  if (sub.empty()) sub = "<subdomain>";
  return "Your app will be available at https://" + sub + "." + std::string(tunnelDomain);
}

// The parameters are moved into members first, so the body must read domain_: tunnelDomain is
// already moved from.
NewTunnelDialog::NewTunnelDialog(Controller& c, QWidget* window, std::string tunnelDomain,
                                 std::function<void(const Tunnel&)> onCreated)
    : QDialog(window), c_(c), domain_(std::move(tunnelDomain)), onCreated_(std::move(onCreated)) {
  setObjectName("zl-new-tunnel-dialog");
  setWindowTitle(QStringLiteral("New tunnel"));
  setModal(true);

  nameEntry = entry("Name", "api-dev");
  protocol =
      kit::newSegmented({"http", "tcp"}, {"HTTP", "TCP"}, "http", [this](const std::string& v) { onProtocol(v); });
  subdomainEntry = entry("Subdomain", "api-dev");
  urlHint = kit::newText(urlHintText("", domain_), muted, false, 12);
  localEntry = entry("Local address", "127.0.0.1:3000");
  errorCallout = kit::newCallout();
  errorCallout->hide();
  cancelBtn = kit::newButton("Cancel", "", kit::btnSecondary, [this] { onCancel(); });
  createBtn = kit::newButton("Create tunnel", "", kit::btnPrimary, [this] { onCreate(); });

  QWidget* suffix =
      kit::newStack({new kit::Rect(neutralBg, borderStrong, 1, 8),
                     kit::newPadded(0, 0, 12, 12, kit::newCenter({kit::newMono("." + domain_, muted, 13)}))});
  subdomainPart = kit::newVBox(
      6, {label("Subdomain"),
          kit::newBorder(nullptr, nullptr, nullptr, kit::newPadded(0, 0, 6, 0, suffix), {subdomainEntry}), urlHint});
  portPart = kit::newVBox(
      6, {label("Public port"), helper("A public TCP port on " + domain_ + " is assigned automatically.")});
  // Matches the initial "http" selection; from then on onProtocol swaps the two parts.
  portPart->hide();

  QWidget* content = kit::newVBox(
      18,
      {
          kit::newParagraph("Expose a port on this computer through a public Zephlane URL.", "pl-muted", "pl-body",
                            kit::TextAlign::leading),
          kit::newVBox(6, {label("Name"), nameEntry, helper("A label to recognise this tunnel.")}),
          kit::newVBox(6, {label("Protocol"), kit::newHBox(0, {kit::newMin({220, 0}, {protocol}), kit::newSpacer()}),
                           helper("HTTP for websites, APIs and webhooks. TCP for databases, SSH and other services.")}),
          subdomainPart,
          portPart,
          kit::newVBox(6, {label("Local address"), localEntry,
                           helper("Where your app listens on this computer, as host:port.")}),
          errorCallout,
          kit::newPadded(6, 0, 0, 0, kit::newHBox(8, {kit::newSpacer(), cancelBtn, createBtn})),
      });
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->addWidget(kit::newMin({500, 0}, {kit::newPaddedAll(4, content)}));

  // From the first field down to the buttons, left to right.
  std::vector<QWidget*> chain{nameEntry};
  // The segments join the chain one by one. The subdomain entry stays in it for TCP too, since
  // Qt's tabbing skips hidden widgets.
  chain.insert(chain.end(), protocol->segments.begin(), protocol->segments.end());
  chain.insert(chain.end(), {subdomainEntry, localEntry, cancelBtn, createBtn});
  kit::setFocusChain(chain);

  connect(subdomainEntry, &QLineEdit::textChanged, this,
          [this](const QString& t) { urlHint->SetText(urlHintText(t.toStdString(), domain_)); });
}

// The worker uses this and c_, so it must end before the members go, and destroying a joinable
// std::thread would terminate the process. The join blocks until CreateTunnel returns, which is
// why onCancel postpones deletion while a request runs.
NewTunnelDialog::~NewTunnelDialog() {
  if (request_.joinable()) request_.join();
}

void NewTunnelDialog::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  nameEntry->setFocus(Qt::OtherFocusReason);
}

// Hiding the subdomain part keeps its text, so switching to TCP and back restores what was typed.
void NewTunnelDialog::onProtocol(const std::string& value) {
  const bool http = value == "http";
  subdomainPart->setVisible(http);
  portPart->setVisible(!http);
  adjustSize();
}

void NewTunnelDialog::showError(const std::string& message) {
  errorCallout->Set(toneDanger, "Couldn't create the tunnel", message);
  errorCallout->show();
  adjustSize();
}

void NewTunnelDialog::onCreate() {
  if (creating_) return;
  const std::string name = trimmed(nameEntry);
  const std::string local = trimmed(localEntry);
  const std::string type = protocol->Selected();
  // A subdomain typed before switching to TCP is still in the hidden entry; it is left out of the
  // request here.
  const std::string subdomain = type == "http" ? trimmed(subdomainEntry) : "";
  // Checked before the button or creating_ changes, so a rejected address leaves the dialog ready
  // for another attempt.
  if (!validLocalAddr(local)) {
    showError("Use host:port for the local address, for example 127.0.0.1:3000.");
    return;
  }
  errorCallout->hide();
  createBtn->Disable();
  createBtn->SetText("Creating…");
  creating_ = true;
  lastRequest_ = CreateTunnelRequest{type, name, subdomain, local};
  // Assigning over a joinable thread would terminate the process. creating_ was cleared by finish,
  // so only the tail of the old thread can be left to wait for.
  if (request_.joinable()) request_.join();  // the previous request has already reported
  // The values are captured by copy, so the worker never reads the widgets.
  request_ = std::thread([this, type, name, subdomain, local] {
    orv::Result<Tunnel> r = c_.CreateTunnel(type, name, subdomain, local);
    // Delivered on the GUI thread; dropped if the dialog is destroyed first (it joins this thread).
    QMetaObject::invokeMethod(
        this, [this, r = std::move(r)]() mutable { finish(std::move(r)); }, Qt::QueuedConnection);
  });
}

// Success is tested before cancelled_, so a tunnel created after Cancel is still reported to the
// caller, while a failure after Cancel is dropped silently.
void NewTunnelDialog::finish(orv::Result<Tunnel> result) {
  creating_ = false;
  createBtn->Enable();
  createBtn->SetText("Create tunnel");
  if (result.ok()) {
    hide();
    if (onCreated_) onCreated_(result.value());
    deleteLater();
    return;
  }
  if (cancelled_) {
    deleteLater();
    return;
  }
  const orv::Error& err = result.error();
  const APIError* api = err.As<APIError>();
  // Both conditions must hold: a 403 without "quota" in its message, matched case-sensitively,
  // falls through to the plain error text.
  if (api && api->Status == 403 && api->Message.find("quota") != std::string::npos) {
    showError("Your tunnel allowance is full. Delete an unused tunnel first.");
    c_.openDashboard("/dashboard/billing");
    return;
  }
  showError(err.Text());
}

void NewTunnelDialog::onCancel() {
  hide();
  if (creating_) {
    // The request finishes in the background; a success still reaches onCreated.
    cancelled_ = true;
    return;
  }
  deleteLater();
}

// QDialog calls this for Escape and for closing the window, so both follow the same deferred
// deletion as the Cancel button.
void NewTunnelDialog::reject() { onCancel(); }

// Returns at once, because open() does not wait for the user; the outcome arrives through
// onCreated. The dialog deletes itself when done, so the returned pointer must not be kept past
// that.
NewTunnelDialog* showNewTunnelDialog(Controller& c, QWidget* window, std::string tunnelDomain,
                                     std::function<void(const Tunnel&)> onCreated) {
  auto* dlg = new NewTunnelDialog(c, window, std::move(tunnelDomain), std::move(onCreated));
  dlg->open();
  return dlg;
}

}  // namespace zl::views
