// The captured exchange as the front ends see it. The records come from the
// engine's inspector; the views and the terminal front end name them through
// this header only.
#pragma once

#include "engine/inspect/capture_store.h"
#include "engine/inspect/exchange.h"

namespace zl::traffic {

using Header = orv::inspect::Header;
using HttpMessage = orv::inspect::HttpMessage;
using Exchange = orv::inspect::Exchange;
using CaptureStore = orv::inspect::CaptureStore;

}  // namespace zl::traffic
