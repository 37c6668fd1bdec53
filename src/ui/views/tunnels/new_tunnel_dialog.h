// The New tunnel dialog: protocol, name, local address and (for HTTP) a subdomain, checked
// locally and sent to the service.
#pragma once

#include <QDialog>
#include <QLineEdit>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "core/api/records.h"
#include "core/controller/controller.h"
#include "core/rules/texts.h"
#include "ui/kit/controls.h"

namespace zl::views {

// host:port as the dialog accepts it (shared with the terminal front end).
using zl::validLocalAddr;

// The hint under the subdomain entry for the entry's text.
std::string urlHintText(std::string_view subdomainEntry, std::string_view tunnelDomain);

class NewTunnelDialog : public QDialog {
  Q_OBJECT

 public:
  // `onCreated` runs on the GUI thread once per successful creation, also when the dialog was
  // cancelled while its request was under way.
  NewTunnelDialog(Controller& c, QWidget* window, std::string tunnelDomain,
                  std::function<void(const Tunnel&)> onCreated);
  ~NewTunnelDialog() override;

  void onCreate();
  void onCancel();
  void showError(const std::string& message);
  bool creating() const { return creating_; }
  // The request most recently handed to the service.
  const CreateTunnelRequest& lastRequest() const { return lastRequest_; }

  QLineEdit* nameEntry;
  kit::segmented* protocol;
  QWidget* subdomainPart;
  QLineEdit* subdomainEntry;
  kit::Text* urlHint;
  QWidget* portPart;
  QLineEdit* localEntry;
  kit::callout* errorCallout;
  kit::uiButton* cancelBtn;
  kit::uiButton* createBtn;

 protected:
  void showEvent(QShowEvent* e) override;
  void reject() override;

 private:
  void onProtocol(const std::string& value);
  void finish(orv::Result<Tunnel> result);

  Controller& c_;
  std::string domain_;
  std::function<void(const Tunnel&)> onCreated_;
  bool creating_ = false;
  bool cancelled_ = false;
  CreateTunnelRequest lastRequest_;
  std::thread request_;
};

// Builds the dialog over `window`, shows it and returns at once.
NewTunnelDialog* showNewTunnelDialog(Controller& c, QWidget* window, std::string tunnelDomain,
                                     std::function<void(const Tunnel&)> onCreated);

}  // namespace zl::views
