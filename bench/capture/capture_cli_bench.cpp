// zephlane-cli with the desktop app's kind of capture: the engine's inspector
// has capture on from the start and keeps every exchange in its store, and a
// reader takes what is new four times a second and keeps the newest up to the
// store's limit (the Traffic page's poll and list), printing nothing. Same
// command line as zephlane-cli; bench/run and bench/capture/run run `connect`
// with it to price the capture by itself, apart from the terminal lines of
// `connect --requests`.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <deque>
#include <thread>

#include "cli/app.h"
#include "cli/engine.h"

int main(int argc, char** argv) {
  auto inspector = zl::traffic::makeCapturingInspector();
  std::atomic<bool> stop{false};
  // The command line's main loop takes its signals by signalfd; none may land
  // on the poll's thread, which starts with every signal blocked.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  std::thread poll([&] {
    // Like the page's list, the reader keeps the newest exchanges up to the
    // store's limit, so the records live on after the store lets them go.
    const std::size_t keep = inspector->Store().Limits().maxExchanges;
    std::deque<orv::inspect::ExchangePtr> rows;
    std::uint64_t cursor = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      auto batch = inspector->Store().Since(cursor);
      cursor = batch.cursor;
      rows.insert(rows.end(), batch.exchanges.begin(), batch.exchanges.end());
      while (rows.size() > keep) rows.pop_front();
    }
  });
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  const int rc = zl::cli::RunCli(argc, argv, [&](const zl::cli::EngineSetup& setup) {
    zl::cli::EngineSetup capturing = setup;
    capturing.inspector = inspector;
    return zl::cli::tunnelEngine(capturing);
  });
  stop = true;
  poll.join();
  return rc;
}
