// The Account page: who is signed in, the plan with access, slots and trial or billing line,
// links into the service's web pages, and this app's version with the release check.
#pragma once

#include <QObject>
#include <string>

#include "core/rules/rules.h"
#include "ui/kit/controls.h"
#include "ui/views/main_view.h"
#include "ui/views/update/update_prompts.h"

namespace zl::views {

class AccountPage : public QObject {
  Q_OBJECT

 public:
  AccountPage(MainView& view, PageHooks& hooks, UpdateCheckerOptions updateOpts);

  static AccountPage* of(QWidget* pageRoot);
  QWidget* root() const { return root_; }

  void applyAccountPermission(const std::string& badgeText, int badgeTone, const creationPermission& p, bool loaded);
  void onManagePlan();

 private:
  friend class AccountPageProbe;

  MainView& view_;
  UpdateChecker* updates_ = nullptr;
  QWidget* root_ = nullptr;
  // The page's widgets; tests read them through AccountPageProbe.
  kit::Text* avatar = nullptr;
  kit::truncText* email = nullptr;
  kit::pill* acctPlan = nullptr;
  kit::Text* acctPlanValue = nullptr;
  kit::Text* acctAccess = nullptr;
  kit::Text* acctSlots = nullptr;
  kit::Text* acctTrialLabel = nullptr;
  kit::Text* acctTrialValue = nullptr;
  kit::Text* versionText = nullptr;
  kit::uiButton* managePlanBtn = nullptr;
  kit::uiButton* updateCheckBtn = nullptr;
};

// The page factory for MainViewOptions::accountPage; the release check follows the view's build
// settings.
QWidget* buildAccountPage(MainView& view, PageHooks& hooks);

}  // namespace zl::views
