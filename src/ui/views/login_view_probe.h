// Read access to the sign-in screen's widgets and link targets, for tests and the drivers that fill in the form
// (benchmarks, screenshots).
#pragma once

#include <QLineEdit>
#include <string>

#include "ui/kit/controls.h"
#include "ui/views/login_view.h"

namespace zl::views {

class LoginViewProbe {
 public:
  explicit LoginViewProbe(const LoginView& view) : v_(view) {}

  QLineEdit* emailEntry() const { return v_.email_; }
  QLineEdit* passwordEntry() const { return v_.password_; }
  kit::callout* errorCallout() const { return v_.callout_; }
  kit::uiButton* signInButton() const { return v_.button_; }
  kit::tapTarget* forgotLink() const { return v_.forgotLink_; }
  kit::tapTarget* signupLink() const { return v_.signupLink_; }
  // The two link targets ("" when the address did not parse).
  const std::string& signupURL() const { return v_.signupURL_; }
  const std::string& forgotURL() const { return v_.forgotURL_; }

 private:
  const LoginView& v_;
};

}  // namespace zl::views
