// Read access to the Account page's widgets and its release check, for tests.
#pragma once

#include "ui/kit/controls.h"
#include "ui/views/account/account_page.h"
#include "ui/views/update/update_prompts.h"

namespace zl::views {

class AccountPageProbe {
 public:
  explicit AccountPageProbe(const AccountPage& page) : p_(page) {}

  kit::Text* avatar() const { return p_.avatar; }
  kit::truncText* email() const { return p_.email; }
  kit::pill* acctPlan() const { return p_.acctPlan; }
  kit::Text* acctPlanValue() const { return p_.acctPlanValue; }
  kit::Text* acctAccess() const { return p_.acctAccess; }
  kit::Text* acctSlots() const { return p_.acctSlots; }
  kit::Text* acctTrialLabel() const { return p_.acctTrialLabel; }
  kit::Text* acctTrialValue() const { return p_.acctTrialValue; }
  kit::Text* versionText() const { return p_.versionText; }
  kit::uiButton* managePlanBtn() const { return p_.managePlanBtn; }
  kit::uiButton* updateCheckBtn() const { return p_.updateCheckBtn; }
  // The page's release check (its prompt and its count of checks).
  UpdateChecker& updates() const { return *p_.updates_; }

 private:
  const AccountPage& p_;
};

}  // namespace zl::views
