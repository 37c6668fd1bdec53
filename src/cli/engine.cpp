#include "cli/engine.h"

namespace zl::cli {

EngineRunner tunnelEngine() {
  return [](const orv::Context&, const HandshakeResponse&) {
    return orv::Error::New("the tunnel engine is not part of this build");
  };
}

}  // namespace zl::cli
