// Throughput of frame encode/decode and of the AES-128-CFB stream, printed
// as a Markdown table. Each case runs for about `seconds` (argument 1, 0.5 s
// by default).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "engine/lib/crypto.h"
#include "engine/msg/ctl.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Row {
  std::string name;
  double mb_per_s;
  double ops_per_s;
};

volatile std::size_t g_sink = 0;

// Runs `op` (which handles `bytes` bytes) repeatedly for about `seconds`.
Row Measure(const std::string& name, std::size_t bytes, double seconds, const std::function<void()>& op) {
  for (int i = 0; i < 10; ++i) op();  // warm up
  std::size_t ops = 0;
  auto start = Clock::now();
  auto until = start + std::chrono::duration<double>(seconds);
  Clock::time_point now;
  do {
    for (int i = 0; i < 64; ++i) op();
    ops += 64;
    now = Clock::now();
  } while (now < until);
  double secs = std::chrono::duration<double>(now - start).count();
  return {name, static_cast<double>(ops * bytes) / secs / 1e6, static_cast<double>(ops) / secs};
}

orv::msg::NewProxy TypicalNewProxy() {
  orv::msg::NewProxy np;
  np.ProxyName = "web-frontend";
  np.ProxyType = "http";
  np.SubDomain = "happy-otter-42";
  np.Metas = {{"client_token", "ct_0123456789abcdef0123456789abcdef"}, {"tunnel_id", "tn_42"}};
  return np;
}

orv::msg::Login TypicalLogin() {
  orv::msg::Login l;
  l.Version = "0.52.3";
  l.Os = "linux";
  l.Arch = "amd64";
  l.PrivilegeKey = "0123456789abcdef0123456789abcdef";
  l.Timestamp = 1700000000;
  l.Metas = {{"client_token", "ct_0123456789abcdef0123456789abcdef"}};
  l.PoolCount = 1;
  return l;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 0.5;
  if (seconds <= 0) seconds = 0.5;
  std::vector<Row> rows;
  const orv::msg::MsgCtl& ctl = orv::msg::DefaultMsgCtl();

  for (const auto& [name, m] : std::vector<std::pair<std::string, orv::msg::Message>>{
           {"NewProxy", TypicalNewProxy()}, {"Login", TypicalLogin()}, {"Ping", orv::msg::Ping{}}}) {
    std::string frame = *ctl.Pack(m);
    rows.push_back(Measure("encode " + name + " (" + std::to_string(frame.size()) + " B frame)", frame.size(), seconds,
                           [&] { g_sink = g_sink + ctl.Pack(m)->size(); }));
    orv::msg::FrameReader fr(ctl);
    rows.push_back(
        Measure("decode " + name + " (" + std::to_string(frame.size()) + " B frame)", frame.size(), seconds, [&] {
          (void)fr.Feed(frame);
          g_sink = g_sink + fr.Take()->index();
        }));
  }
  // A body near the read limit.
  orv::msg::NewProxy big = TypicalNewProxy();
  big.Metas["blob"] = std::string(10000, 'x');
  std::string big_frame = *ctl.Pack(big);
  rows.push_back(Measure("encode NewProxy (" + std::to_string(big_frame.size()) + " B frame)", big_frame.size(),
                         seconds, [&] { g_sink = g_sink + ctl.Pack(big)->size(); }));
  orv::msg::FrameReader big_reader(ctl);
  rows.push_back(
      Measure("decode NewProxy (" + std::to_string(big_frame.size()) + " B frame)", big_frame.size(), seconds, [&] {
        (void)big_reader.Feed(big_frame);
        g_sink = g_sink + big_reader.Take()->index();
      }));

  orv::CipherKey key = orv::DeriveCipherKey("");
  for (std::size_t chunk : {64u, 1024u, 16384u}) {
    auto enc = orv::Encryptor::New(key);
    std::string plain(chunk, 'p');
    std::vector<char> buf(chunk, 'c');
    rows.push_back(
        Measure("encrypt " + std::to_string(chunk) + " B chunks", chunk, seconds, [&] { enc->EncryptInPlace(buf); }));
    auto dec = orv::Decryptor::New(key);
    std::vector<char> iv(16, 0);
    (void)dec->Open(iv);
    rows.push_back(Measure("decrypt " + std::to_string(chunk) + " B chunks", chunk, seconds,
                           [&] { g_sink = g_sink + dec->Open(buf)->size(); }));
  }
  rows.push_back(Measure("derive key (PBKDF2, 64 rounds)", 0, seconds,
                         [] { g_sink = g_sink + orv::DeriveCipherKey("token")[0]; }));

  std::printf("| case | MB/s | ops/s |\n|---|---:|---:|\n");
  for (const auto& r : rows) {
    if (r.mb_per_s > 0)
      std::printf("| %s | %.1f | %.0f |\n", r.name.c_str(), r.mb_per_s, r.ops_per_s);
    else
      std::printf("| %s | - | %.0f |\n", r.name.c_str(), r.ops_per_s);
  }
  return 0;
}
