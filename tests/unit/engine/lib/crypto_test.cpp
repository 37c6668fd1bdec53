/*
 * Checks the engine's stream encryption at three levels: key derivation, the in-memory sealing and
 * opening of byte chunks, and the blocking reader and writer over socket pairs. The wire format
 * under test is a 16-byte IV followed by ciphertext exactly as long as the plaintext, with the IV
 * sent once, ahead of the first sealed data. Expected bytes come from fixed vectors or from a
 * direct OpenSSL decryption, so a mistake shared by both directions would still show up.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <thread>

#include "engine/lib/crypto.h"
#include "engine/lib/io.h"

namespace orv {
namespace {

std::string Hex(std::span<const unsigned char> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

std::string Unhex(std::string_view h) {
  std::string out;
  // Takes two digits per byte, so a trailing odd digit is dropped: "abc" gives the single byte
  // 0xab.
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

template <std::size_t N>
std::array<unsigned char, N> Bytes(std::string_view hex) {
  std::string raw = Unhex(hex);
  std::array<unsigned char, N> a{};
  // Copies exactly N bytes without checking the length, so the hex text must hold at least 2 * N
  // digits.
  std::copy_n(raw.begin(), N, a.begin());
  return a;
}

TEST(CipherKey, Pbkdf2Vectors) {
  EXPECT_EQ(Hex(DeriveCipherKey("")), "5e25bedaa2b1754a7e57a35ea81c5be1");
  EXPECT_EQ(Hex(DeriveCipherKey("secret")), "7e05b41bed513ad4c8c68d0be23084fd");  // openssl kdf PBKDF2
}

// AES-128-CFB128 known answer (NIST SP 800-38A, F.3.13).
TEST(Cipher, KnownAnswerInAnyChunking) {
  auto key = Bytes<16>("2b7e151628aed2a6abf7158809cf4f3c");
  auto iv = Bytes<16>("000102030405060708090a0b0c0d0e0f");
  std::string plain = Unhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  std::string cipher = Unhex("3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b");
  // The sizes cut the stream inside a block, exactly on the 16-byte boundary, one byte past it,
  // and with the whole plaintext in one call. With 5, the fourth piece of the wire holds bytes 15
  // to 19: the last IV byte and the first four of ciphertext.
  for (std::size_t chunk : {1u, 5u, 16u, 17u, 32u}) {
    auto enc = Encryptor::WithIv(key, iv);
    ASSERT_TRUE(enc.ok());
    std::string wire;
    for (std::size_t i = 0; i < plain.size(); i += chunk) wire += enc->Seal(std::string_view(plain).substr(i, chunk));
    ASSERT_EQ(wire.size(), 16 + plain.size());
    EXPECT_EQ(wire.substr(0, 16), std::string(iv.begin(), iv.end()));
    EXPECT_EQ(Hex({reinterpret_cast<const unsigned char*>(wire.data()) + 16, plain.size()}),
              Hex({reinterpret_cast<const unsigned char*>(cipher.data()), cipher.size()}))
        << chunk;

    auto dec = Decryptor::New(key);
    ASSERT_TRUE(dec.ok());
    std::string out;
    for (std::size_t i = 0; i < wire.size(); i += chunk) {
      std::string part = wire.substr(i, chunk);
      auto p = dec->Open(part);
      ASSERT_TRUE(p.ok());
      out.append(p->data(), p->size());
    }
    EXPECT_EQ(out, plain) << chunk;
  }
}

TEST(Cipher, FreshIvPerEncryptor) {
  CipherKey key = DeriveCipherKey("");
  auto a = Encryptor::New(key);
  auto b = Encryptor::New(key);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->iv(), b->iv());
  EXPECT_FALSE(a->iv_sent());
  // The first call carries the IV: 16 + 1 = 17 bytes. Later calls add nothing, so one byte in
  // gives one byte out.
  EXPECT_EQ(a->Seal("x").size(), 17u);
  EXPECT_TRUE(a->iv_sent());
  EXPECT_EQ(a->Seal("x").size(), 1u);
}

// Both directions over a real socket pair, through the blocking wrappers.
TEST(CryptoStreams, IvExchangeAndRoundTripOverSockets) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  FdStream a(sv[0]), b(sv[1]);
  CipherKey key = DeriveCipherKey("tok");
  auto aw = CryptoWriter::New(a, key);
  auto br = CryptoReader::New(b, key);
  ASSERT_TRUE(aw.ok() && br.ok());
  std::string big(300000, '\0');
  // Since 7 is odd, the pattern runs through all 256 byte values before repeating; i = 37 gives
  // 259, stored as 3.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  // Writing needs its own thread: the payload can exceed what the socket buffers, and a blocking
  // write would then wait for a reader that had not started. The shutdown afterwards is what lets
  // the read loop reach end of stream.
  std::thread writer([&] {
    EXPECT_FALSE((*aw)->Write(std::string_view("hello ")));
    EXPECT_FALSE((*aw)->Write(big));
    ::shutdown(sv[0], SHUT_WR);
  });
  std::string got;
  char buf[4096];
  for (;;) {
    auto n = (*br)->Read(buf);
    if (!n.ok()) {
      EXPECT_TRUE(n.error().Is(ErrEOF()));
      // Sticky: the same error again.
      EXPECT_TRUE((*br)->Read(buf).error().Is(n.error()));
      break;
    }
    got.append(buf, *n);
  }
  writer.join();
  EXPECT_EQ(got, "hello " + big);
  ::close(sv[0]);
  ::close(sv[1]);
}

TEST(CryptoStreams, RawBytesShowTheIvFirstAndErrorsStick) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  FdStream a(sv[0]), b(sv[1]);
  CipherKey key = DeriveCipherKey("");
  auto aw = CryptoWriter::New(a, key);
  ASSERT_TRUE(aw.ok());
  ASSERT_FALSE((*aw)->Write(std::string_view("abc")));
  // 16 bytes of IV plus the 3 bytes of "abc".
  char raw[19];
  ASSERT_FALSE(ReadFull(b, raw));
  // Decrypt by hand, straight through OpenSSL: the key from PBKDF2-HMAC-SHA1 of the token with
  // salt "qxv" and 64 rounds, AES-128-CFB128 with the IV taken from the first 16 bytes.
  unsigned char handKey[16];
  ASSERT_EQ(
      PKCS5_PBKDF2_HMAC_SHA1("", 0, reinterpret_cast<const unsigned char*>("qxv"), 3, 64, sizeof handKey, handKey), 1);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  ASSERT_TRUE(ctx);
  ASSERT_EQ(EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cfb128(), nullptr, handKey,
                               reinterpret_cast<const unsigned char*>(raw)),
            1);
  unsigned char plain[3];
  int n = 0;
  ASSERT_EQ(EVP_DecryptUpdate(ctx.get(), plain, &n, reinterpret_cast<const unsigned char*>(raw) + 16, 3), 1);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(plain), 3), "abc");

  ::close(sv[1]);  // peer gone: the next write fails, and keeps failing
  Error first;
  // Stops at the first failure, so the error kept here is the one the following write must repeat.
  for (int i = 0; i < 3 && !first; ++i) first = (*aw)->Write(std::string(1 << 16, 'x'));
  ASSERT_TRUE(first);
  EXPECT_TRUE((*aw)->Write(std::string_view("y")).Is(first));
  ::close(sv[0]);

  // A reader whose stream ends inside the IV.
  int sp[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
  ASSERT_EQ(::write(sp[0], "short", 5), 5);
  ::shutdown(sp[0], SHUT_WR);
  FdStream r(sp[1]);
  auto cr = CryptoReader::New(r, key);
  char buf[8];
  // Only 5 of the 16 IV bytes arrive, so the end counts as a truncated stream, not as the plain
  // ErrEOF of a finished one.
  EXPECT_TRUE((*cr)->Read(buf).error().Is(ErrUnexpectedEOF()));
  ::close(sp[0]);
  ::close(sp[1]);
}

}  // namespace
}  // namespace orv
