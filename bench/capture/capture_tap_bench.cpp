// The CPU a connection tap costs per request: small keep-alive exchanges the way wrk sends
// them through the HTTP tunnel (a GET with a Host header, a 12-byte answer), fed through
// an inspector's ConnTap in the chunks the join would read (one per message), with
//   off     capture off (the tap only counts bytes),
//   on      capture on (parsed into the capture store, nobody following it),
//   follow  capture on and a traffic Follower turning every exchange into the terminal
//           line that `connect --requests` prints, written to /dev/null a batch at a time,
//   browser capture on, with the heads of a browser's page load (15 request fields, 9
//           response fields, most values longer than a short string holds in place).
//   zl-bench-capture-tap [REQUESTS] [MODE]     (50000 per mode; all modes)
// Prints one line of key=value pairs: the process CPU time per request in nanoseconds for
// each mode (the follower's thread included) and the extra of "on" and "follow" over "off".
// The follower's store holds every exchange of the run, so that each one is printed. One
// MODE alone is for counting instructions under valgrind (two runs with different counts).
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "core/traffic/follow.h"
#include "core/traffic/lines.h"

namespace {

using orv::inspect::Direction;

constexpr long kPerConnection = 1000;

double cpuNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// A request and its response, each read in one chunk.
struct Messages {
  std::string request;
  std::string response;
};

// What wrk sends through the HTTP tunnel, and the bench app's answer.
const Messages kSmall{"GET / HTTP/1.1\r\nHost: bench.localhost:41234\r\n\r\n",
                      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 12\r\n\r\nhello world\n"};

// A page load from a current desktop browser and a web framework's answer: most values
// are longer than a short string holds in place.
const Messages kBrowser{
    "GET /account/settings?tab=profile HTTP/1.1\r\n"
    "Host: bench.localhost:41234\r\n"
    "Connection: keep-alive\r\n"
    "sec-ch-ua: \"Chromium\";v=\"131\", \"Not_A Brand\";v=\"24\"\r\n"
    "sec-ch-ua-mobile: ?0\r\n"
    "sec-ch-ua-platform: \"Linux\"\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/131.0.0.0 Safari/537.36\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
    "Sec-Fetch-Site: same-origin\r\n"
    "Sec-Fetch-Mode: navigate\r\n"
    "Sec-Fetch-Dest: document\r\n"
    "Referer: http://bench.localhost:41234/account\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Accept-Language: en-GB,en;q=0.9\r\n"
    "Cookie: session=8f14e45fceea167a5a36dedd4bea2543; theme=dark\r\n"
    "\r\n",
    "HTTP/1.1 200 OK\r\n"
    "Date: Wed, 16 Dec 2026 23:04:11 GMT\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "Content-Length: 12\r\n"
    "Cache-Control: no-store, max-age=0\r\n"
    "ETag: W/\"5e1-18c7a2b9f4c\"\r\n"
    "Vary: Accept-Encoding, Cookie\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Set-Cookie: seen=1; Path=/; HttpOnly; SameSite=Lax\r\n"
    "Server: bench-app/1.0\r\n"
    "\r\n"
    "hello world\n"};

// Process CPU nanoseconds per request for `total` requests through taps of `inspector`.
double feed(const std::shared_ptr<orv::inspect::Inspector>& inspector, long total, const Messages& m = kSmall) {
  const std::string& request = m.request;
  const std::string& response = m.response;
  const double start = cpuNs();
  for (long fed = 0; fed < total;) {
    auto tap = inspector->OpenConnection({"bench-web", "tun_0123456789abcdef", "http", "127.0.0.1:50000"}, true);
    for (long i = 0; i < kPerConnection && fed < total; ++i, ++fed) {
      tap->OnBytes(Direction::kRequest, request);
      tap->OnBytes(Direction::kResponse, response);
    }
    tap->Close();
  }
  return (cpuNs() - start) / static_cast<double>(total);
}

}  // namespace

int main(int argc, char** argv) {
  const long total = argc > 1 ? std::atol(argv[1]) : 50000;
  const std::string mode = argc > 2 ? argv[2] : "all";

  double offNs = 0;
  if (mode == "all" || mode == "off") {
    auto off = orv::inspect::Inspector::Create();
    offNs = feed(off, total);
  }

  double onNs = 0;
  if (mode == "all" || mode == "on") {
    auto on = orv::inspect::Inspector::Create();
    on->SetCaptureEnabled(true);
    onNs = feed(on, total);
  }
  double browserNs = 0;
  if (mode == "all" || mode == "browser") {
    auto on = orv::inspect::Inspector::Create();
    on->SetCaptureEnabled(true);
    browserNs = feed(on, total, kBrowser);
  }
  if (mode != "all" && mode != "follow") {
    std::printf("requests=%ld mode=%s tap_ns=%.0f\n", total, mode.c_str(), offNs + onNs + browserNs);
    return 0;
  }

  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull < 0) return 1;
  orv::inspect::InspectorOptions options;
  options.store.maxExchanges = static_cast<std::size_t>(total);
  auto followed = orv::inspect::Inspector::Create(options);
  followed->SetCaptureEnabled(true);
  std::atomic<long> printed{0};
  double followNs = 0;
  const double before = cpuNs();
  {
    // As `connect --requests` does: the lines of a batch are written at once.
    std::string lines;
    zl::traffic::Follower follower(
        followed,
        [&](const zl::traffic::Exchange& e) {
          lines += zl::traffic::humanLine(e, "bench-web");
          lines += '\n';
          printed.fetch_add(1, std::memory_order_relaxed);
        },
        {}, zl::traffic::Follower::kDefaultBatchWindow,
        [&] {
          if (::write(devNull, lines.data(), lines.size()) < 0) printed.store(-1);
          lines.clear();
        });
    feed(followed, total);
  }  // the follower delivers the rest before it ends
  followNs = (cpuNs() - before) / static_cast<double>(total);
  ::close(devNull);

  std::printf(
      "requests=%ld tap_off_ns=%.0f tap_on_ns=%.0f tap_follow_ns=%.0f on_extra_ns=%.0f follow_extra_ns=%.0f "
      "tap_browser_ns=%.0f printed=%ld\n",
      total, offNs, onNs, followNs, onNs - offNs, followNs - offNs, browserNs, printed.load());
  return 0;
}
