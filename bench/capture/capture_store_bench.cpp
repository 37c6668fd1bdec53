// Feeds captured HTTP exchanges through an inspector with its default limits, the way the
// join does (the bytes of keep-alive connections through a ConnTap, parsed into the capture
// store), and prints what the store holds against its caps.
//   zl-bench-capture-store [EXCHANGES] [BODY_BYTES]     (100000, 2048)
// Prints one line of key=value pairs: exchanges fed, exchanges held and dropped, the body
// bytes held, an estimate of everything the held records take (records, strings, header
// lists), the growth of resident memory, both caps, and the rate.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "engine/inspect/inspector.h"

namespace {

using orv::inspect::Direction;
using orv::inspect::Exchange;

long rssKib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// What one stored record takes: the record, its strings' heap blocks and its header lists.
std::size_t heldBytes(const Exchange& e) {
  auto str = [](const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; };
  auto headers = [&](const std::vector<orv::inspect::Header>& hs) {
    std::size_t n = hs.capacity() * sizeof(orv::inspect::Header);
    for (const auto& h : hs) n += str(h.name) + str(h.value);
    return n;
  };
  auto message = [&](const orv::inspect::HttpMessage& m) {
    return headers(m.headers) + headers(m.trailers) + str(m.body);
  };
  // The shared_ptr's control block sits next to the record (make_shared), plus the deque slot.
  return sizeof(Exchange) + 16 + sizeof(std::shared_ptr<const Exchange>) + str(e.tunnelId) + str(e.proxyName) +
         str(e.clientAddr) + str(e.method) + str(e.target) + str(e.version) + str(e.reason) + str(e.responseVersion) +
         e.interimStatuses.capacity() * sizeof(int) + message(e.request) + message(e.response);
}

}  // namespace

int main(int argc, char** argv) {
  const long total = argc > 1 ? std::atol(argv[1]) : 100000;
  const long bodyBytes = argc > 2 ? std::atol(argv[2]) : 2048;
  constexpr long kPerConnection = 1000;

  auto inspector = orv::inspect::Inspector::Create();
  inspector->SetCaptureEnabled(true);
  const std::string body(static_cast<std::size_t>(bodyBytes), 'x');
  const long rssBefore = rssKib();
  auto start = std::chrono::steady_clock::now();

  for (long fed = 0; fed < total;) {
    auto tap = inspector->OpenConnection({"bench-web", "tun_bench", "http", "127.0.0.1:50000"}, true);
    for (long i = 0; i < kPerConnection && fed < total; ++i, ++fed) {
      std::string request = "POST /api/items?id=" + std::to_string(fed) +
                            " HTTP/1.1\r\nHost: bench.localhost:8080\r\nUser-Agent: zl-bench/1\r\n"
                            "Accept: application/json\r\nAuthorization: Bearer abcdefghijklmnopqrstuvwxyz\r\n"
                            "Content-Type: application/json\r\nContent-Length: " +
                            std::to_string(bodyBytes) + "\r\n\r\n" + body;
      std::string response =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n"
          "Date: Wed, 16 Dec 2026 07:00:00 GMT\r\nContent-Length: " +
          std::to_string(bodyBytes) + "\r\n\r\n" + body;
      tap->OnBytes(Direction::kRequest, request);
      tap->OnBytes(Direction::kResponse, response);
    }
    tap->Close();
  }

  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long rssAfter = rssKib();
  const auto& store = inspector->Store();
  std::size_t estimate = 0;
  for (const auto& e : store.All()) estimate += heldBytes(*e);
  const auto limits = store.Limits();
  std::printf(
      "fed=%ld held=%zu dropped=%llu body_bytes=%zu estimate_bytes=%zu rss_growth_kib=%ld cap_exchanges=%zu "
      "cap_body_bytes=%zu exchanges_s=%.0f\n",
      total, store.Size(), static_cast<unsigned long long>(store.Dropped()), store.BodyBytes(), estimate,
      rssAfter - rssBefore, limits.maxExchanges, limits.maxBodyBytes, total / secs);
  return store.Size() + store.Dropped() == static_cast<std::size_t>(total) ? 0 : 1;
}
