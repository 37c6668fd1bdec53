// The pages the app puts into each main view.
#pragma once

#include "ui/views/main_view.h"

namespace zl::app {

// Sets the Tunnels, Account and Traffic page factories.
void plugPages(views::MainViewOptions& opts);

}  // namespace zl::app
