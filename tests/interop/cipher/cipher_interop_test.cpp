// Our AES-128-CFB stream against a peer written on Go's standard library.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/lib/crypto.h"
#include "engine/lib/io.h"
#include "engine/msg/ctl.h"

namespace orv {
namespace {

// Checks the stream cipher byte for byte against a Go program that the suite builds once and then
// runs as a child process. The key, encrypt and decrypt tests go through RunProgram, which feeds
// stdin and collects stdout; the loopback test has the peer connect back over TCP and echo control
// frames. This path is shared by all the tests and is set only after a successful build and
// rename, so an empty value makes SetUp fail each test.
std::string g_peer;  // path of the built Go peer

struct ProcResult {
  // The initial -1 does not count as a normal exit, so Ok() is false until waitpid has stored a
  // real status.
  int status = -1;
  std::string out;
};

// Runs a program with `input` on stdin and returns its stdout.
ProcResult RunProgram(const std::vector<std::string>& args, const std::string& input,
                      const std::vector<std::string>& env = {}) {
  int in[2], out[2];
  // With O_CLOEXEC the pipe ends vanish from the child at exec, while the dup2 copies on 0 and 1
  // stay open. A write end inherited by a child would keep its stdin from reaching end of file.
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    // Reached only when execv fails; the status 127 then makes Ok() false.
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // Input is written from a second thread because the child may fill its stdout pipe before it has
  // read all of stdin. Writing everything first would then block both sides. Closing the write end
  // gives the child its end of input.
  std::thread feeder([&] {
    FdStream w(in[1]);
    (void)w.Write(input);
    ::close(in[1]);
  });
  ProcResult r;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.out.append(buf, static_cast<std::size_t>(n));
  }
  feeder.join();
  ::close(out[0]);
  ::waitpid(pid, &r.status, 0);
  return r;
}

bool Ok(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

class CipherInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Build into a private name, then rename: parallel test processes may race.
    std::string dir = PEER_BUILD_DIR;
    // The process id keeps two builds from writing the same output, and rename replaces the final
    // name in one step.
    std::string tmp = dir + "/cipherpeer." + std::to_string(::getpid());
    std::string cache = dir + "/gocache";
    auto r =
        RunProgram({GO_BINARY, "build", "-o", tmp, PEER_SOURCE}, "",
                   {"GO111MODULE=off", "GOPATH=/usr/share/gocode", "CGO_ENABLED=0", "GOCACHE=" + cache, "HOME=" + dir});
    if (Ok(r.status) && std::rename(tmp.c_str(), (dir + "/cipherpeer").c_str()) == 0) g_peer = dir + "/cipherpeer";
  }
  void SetUp() override { ASSERT_FALSE(g_peer.empty()) << "building the Go peer with " << GO_BINARY << " failed"; }
};

std::string TestData(std::size_t n) {
  std::string s(n, '\0');
  // A xorshift generator with a fixed nonzero start, so each call yields the same bytes for a
  // given length. A zero state would stay zero for good.
  std::uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

std::string Hex(std::span<const unsigned char> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

TEST_F(CipherInterop, KeysMatch) {
  for (std::string token : {"", "tok", "a longer shared token with spaces", "caf\xc3\xa9"}) {
    auto r = RunProgram({g_peer, "-mode", "key", "-token", token}, "");
    ASSERT_TRUE(Ok(r.status));
    EXPECT_EQ(r.out, Hex(DeriveCipherKey(token)) + "\n") << token;
  }
}

TEST_F(CipherInterop, GoEncryptsWeDecrypt) {
  std::string plain = TestData(200003);
  auto r = RunProgram({g_peer, "-mode", "encrypt", "-token", "tok"}, plain);
  ASSERT_TRUE(Ok(r.status));
  // The output is the 16-byte IV followed by ciphertext as long as the plain text, since CFB needs
  // no padding.
  ASSERT_EQ(r.out.size(), 16 + plain.size());
  auto dec = Decryptor::New(DeriveCipherKey("tok"));
  ASSERT_TRUE(dec.ok());
  std::string got;
  // Odd chunking: the IV arrives in two parts, blocks straddle calls.
  for (std::size_t i = 0; i < r.out.size(); i += 1000 + (i % 7)) {
    // The length must match the loop's step, which uses the same i, or bytes would be skipped or
    // repeated. The offsets run 0, 1000, 2006, 3010, from lengths of 1000, 1006 and 1004.
    std::string part = r.out.substr(i, 1000 + (i % 7));
    auto p = dec->Open(part);
    ASSERT_TRUE(p.ok());
    got.append(p->data(), p->size());
  }
  EXPECT_EQ(got, plain);
}

TEST_F(CipherInterop, WeEncryptGoDecryptsAndFixedIvBytesAgree) {
  std::string plain = TestData(150001);
  CipherKey key = DeriveCipherKey("");
  auto enc = Encryptor::New(key);
  ASSERT_TRUE(enc.ok());
  std::string wire;
  // 4093 is not a multiple of 16, so the cipher state has to carry over between Seal calls. The
  // 37th and last piece has 2653 bytes.
  for (std::size_t i = 0; i < plain.size(); i += 4093) wire += enc->Seal(std::string_view(plain).substr(i, 4093));
  auto r = RunProgram({g_peer, "-mode", "decrypt", "-token", ""}, wire);
  ASSERT_TRUE(Ok(r.status));
  EXPECT_EQ(r.out, plain);

  // Same IV on both sides: byte-identical ciphertext.
  auto fixed = Encryptor::WithIv(key, enc->iv());
  ASSERT_TRUE(fixed.ok());
  auto go = RunProgram({g_peer, "-mode", "encrypt", "-token", "", "-iv", Hex(enc->iv())}, plain);
  ASSERT_TRUE(Ok(go.status));
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 150 KB.
  EXPECT_TRUE(go.out == fixed->Seal(plain));
}

// Both directions at once over TCP, with control frames inside the stream,
// the way the control connection runs.
TEST_F(CipherInterop, FramesBothWaysOverLoopback) {
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(ls, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname reads back below.
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(ls, 1), 0);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string target = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  ProcResult peer;
  // RunProgram blocks until the peer exits, so it needs its own thread. The socket is already
  // listening, so the peer can connect before accept4 is called.
  std::thread runner([&] { peer = RunProgram({g_peer, "-mode", "echo", "-token", "tok", "-connect", target}, ""); });
  int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(ls);
  ASSERT_GE(fd, 0);

  FdStream conn(fd);
  CipherKey key = DeriveCipherKey("tok");
  auto writer = CryptoWriter::New(conn, key);
  auto reader = CryptoReader::New(conn, key);
  ASSERT_TRUE(writer.ok() && reader.ok());

  std::vector<msg::Message> sent;
  for (int i = 0; i < 300; ++i) {
    msg::NewProxy np;
    np.ProxyName = fmt::format("p{}", i);
    // Blob sizes vary from 0 to 8990 bytes: i = 290 gives 8990, and i = 291 wraps to 21.
    np.Metas = {{"blob", std::string(static_cast<std::size_t>(i * 31 % 9000), 'b')}};
    sent.emplace_back(np);
    sent.emplace_back(msg::Ping{});
  }
  // Sending runs beside the reading loop, because the peer echoes as it goes and unread echoes
  // could fill the socket buffers and stall both ends. SHUT_WR ends only our direction, so the
  // remaining echoes can still be read.
  std::thread sender([&] {
    for (const auto& m : sent) ASSERT_FALSE(msg::WriteMsg(**writer, m));
    ::shutdown(fd, SHUT_WR);
  });
  std::size_t count = 0;
  for (; count < sent.size(); ++count) {
    auto m = msg::ReadMsg(**reader);
    ASSERT_TRUE(m.ok()) << m.error().Text();
    ASSERT_TRUE(*m == sent[count]) << count;
  }
  // After the last echo the stream must end exactly on a frame boundary.
  EXPECT_TRUE(msg::ReadMsg(**reader).error().Is(ErrEOF()));
  sender.join();
  runner.join();
  ::close(fd);
  EXPECT_TRUE(Ok(peer.status));
  EXPECT_EQ(count, sent.size());
}

}  // namespace
}  // namespace orv
