// The least any encrypted tunnel has to do, as a yardstick for the tunnels bench/run compares:
// two of these in a chain stand for a tunnel's two ends. Between them every chunk is sealed
// with AES-128-GCM (the cipher the engine's TLS and OpenSSH's fastest option both use); there
// is no handshake, no multiplexing, no flow control and no framing beyond a length. Each
// connection gets a thread per direction doing blocking reads and writes of up to 64 KiB:
// one wake-up, one read and one write per chunk, the fewest a relay can manage.
//   zl-bench-relay PORT TARGET_PORT seal|open KEY_HEX
//       listens on 127.0.0.1:PORT; every connection is carried on to 127.0.0.1:TARGET_PORT.
//       "seal" is the public end: what it accepts goes on sealed and what comes back is
//       opened. "open" is the end next to the local service: the other way round. KEY_HEX is
//       the 16-byte key both ends share, in hex. Prints "ready" once it listens.
// Sealed chunk: a 4-byte big-endian length N (1..65536), N bytes of cipher text, a 16-byte
// tag. Each sealed direction starts with a random 4-byte nonce prefix; the 12-byte nonce is
// that prefix and a 64-bit chunk counter.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kChunk = 65536;
constexpr std::size_t kHeader = 4;
constexpr std::size_t kTag = 16;
using Key = std::array<unsigned char, 16>;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

bool writeAll(int fd, const unsigned char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool readAll(int fd, unsigned char* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

struct Nonce {
  std::array<unsigned char, 12> bytes{};
  void next() {
    for (int i = 11; i >= 4 && ++bytes[static_cast<std::size_t>(i)] == 0; --i) {
    }
  }
};

// Plain bytes from `from`, sealed chunks to `to`; true when `from` ended cleanly.
bool sealChunks(int from, int to, const Key& key) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  Nonce nonce;
  if (!ctx || RAND_bytes(nonce.bytes.data(), 4) != 1 || !writeAll(to, nonce.bytes.data(), 4) ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key.data(), nullptr) != 1)
    return false;
  std::vector<unsigned char> in(kChunk), out(kHeader + kChunk + kTag);
  for (;;) {
    ssize_t n = ::read(from, in.data(), in.size());
    if (n <= 0) return n == 0;
    int len = 0, fin = 0;
    auto size = static_cast<uint32_t>(n);
    uint32_t be = htonl(size);
    std::memcpy(out.data(), &be, kHeader);
    if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, nonce.bytes.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data() + kHeader, &len, in.data(), static_cast<int>(n)) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + kHeader + len, &fin) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, out.data() + kHeader + size) != 1)
      return false;
    nonce.next();
    if (!writeAll(to, out.data(), kHeader + size + kTag)) return false;
  }
}

// Sealed chunks from `from`, plain bytes to `to`; true when `from` ended cleanly between
// chunks. Reads whatever has arrived and opens every whole chunk in it, so a run of small
// chunks costs one read, not two per chunk.
bool openChunks(int from, int to, const Key& key) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  Nonce nonce;
  if (!ctx || !readAll(from, nonce.bytes.data(), 4) ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key.data(), nullptr) != 1)
    return false;
  std::vector<unsigned char> buf(2 * (kHeader + kChunk + kTag)), out(kChunk);
  std::size_t have = 0;
  for (;;) {
    ssize_t r = ::read(from, buf.data() + have, buf.size() - have);
    if (r <= 0) return r == 0 && have == 0;
    have += static_cast<std::size_t>(r);
    std::size_t at = 0;
    while (have - at >= kHeader) {
      uint32_t be = 0;
      std::memcpy(&be, buf.data() + at, kHeader);
      std::size_t size = ntohl(be);
      if (size == 0 || size > kChunk) return false;
      if (have - at < kHeader + size + kTag) break;
      unsigned char* body = buf.data() + at + kHeader;
      int len = 0, fin = 0;
      if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, nonce.bytes.data()) != 1 ||
          EVP_DecryptUpdate(ctx.get(), out.data(), &len, body, static_cast<int>(size)) != 1 ||
          EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, body + size) != 1 ||
          EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &fin) != 1) {
        std::fprintf(stderr, "zl-bench-relay: a chunk failed to open\n");
        return false;
      }
      nonce.next();
      if (!writeAll(to, out.data(), size)) return false;
      at += kHeader + size + kTag;
    }
    std::memmove(buf.data(), buf.data() + at, have - at);
    have -= at;
  }
}

bool parseKey(std::string_view hex, Key& key) {
  if (hex.size() != 2 * key.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    unsigned v = 0;
    if (std::sscanf(hex.data() + 2 * i, "%2x", &v) != 1) return false;
    key[i] = static_cast<unsigned char>(v);
  }
  return true;
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  Key key{};
  std::string_view mode = argc == 5 ? argv[3] : "";
  if ((mode != "seal" && mode != "open") || !parseKey(argv[4], key)) {
    std::fprintf(stderr, "usage: zl-bench-relay PORT TARGET_PORT seal|open KEY_HEX (16 bytes)\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  sockaddr_in listen_at = loopback(std::atoi(argv[1]));
  sockaddr_in target = loopback(std::atoi(argv[2]));
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&listen_at), sizeof listen_at) != 0 || ::listen(ls, 1024) != 0) {
    std::perror("zl-bench-relay: listen");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  const bool sealsInward = mode == "seal";
  for (;;) {
    int in = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (in < 0) continue;
    int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(out, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
      ::close(in);
      ::close(out);
      continue;
    }
    ::setsockopt(in, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread([in, out, key, sealsInward] {
      // A direction that ends cleanly passes the end on; one that fails tears down both
      // sockets, so that the other direction's blocking read returns too.
      auto ended = [&](bool clean, int to) {
        if (clean) {
          ::shutdown(to, SHUT_WR);
        } else {
          ::shutdown(in, SHUT_RDWR);
          ::shutdown(out, SHUT_RDWR);
        }
      };
      std::thread back([&] { ended(sealsInward ? openChunks(out, in, key) : sealChunks(out, in, key), in); });
      ended(sealsInward ? sealChunks(in, out, key) : openChunks(in, out, key), out);
      back.join();
      ::close(in);
      ::close(out);
    }).detach();
  }
}
