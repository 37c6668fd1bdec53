// The stream cipher of the control connection: AES-128 in CFB mode with
// 128-bit feedback, keyed by PBKDF2-HMAC-SHA1(token, "qxv", 64 rounds, 16
// bytes). Each direction has its own IV: the writing side sends 16 random
// bytes in clear ahead of its first ciphertext byte; the reading side takes
// the first 16 bytes it receives as its IV.
//
// `Encryptor` and `Decryptor` are transport-agnostic state objects for one
// direction each, so they can sit under any stream (blocking or asio):
//   auto enc = Encryptor::New(key);            // draws the IV
//   std::string wire = enc->Seal(frame);       // IV (first call only) + ciphertext
//   Decryptor dec = *Decryptor::New(key);
//   auto plain = dec.Open(bytes);   // eats the IV, decrypts the rest in place (Result<span>)
// `CryptoReader`/`CryptoWriter` wrap blocking streams and keep the first
// error: once a call failed, every later call returns that same error.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "engine/lib/io.h"

namespace orv {

inline constexpr std::size_t kCipherKeySize = 16;
inline constexpr std::size_t kCipherIvSize = 16;
using CipherKey = std::array<unsigned char, kCipherKeySize>;
using CipherIv = std::array<unsigned char, kCipherIvSize>;

// PBKDF2-HMAC-SHA1 of the token with the salt "qxv", 64 iterations, 16 bytes.
CipherKey DeriveCipherKey(std::string_view token);

// Fills `out` from the system's cryptographic random source.
Error RandomBytes(std::span<unsigned char> out);

namespace detail {
struct CipherCtxDeleter {
  void operator()(void* ctx) const;
};
using CipherCtx = std::unique_ptr<void, CipherCtxDeleter>;
}  // namespace detail

// Writing side of one direction.
class Encryptor {
 public:
  // A new IV from the random source; fails when no random bytes are available.
  static Result<Encryptor> New(const CipherKey& key);
  static Result<Encryptor> WithIv(const CipherKey& key, const CipherIv& iv);

  const CipherIv& iv() const { return iv_; }
  // True once Seal has put the IV on the wire.
  bool iv_sent() const { return iv_sent_; }

  // Returns the bytes to send for `plain`: the IV in front on the first call,
  // then the ciphertext.
  std::string Seal(std::string_view plain);
  // Encrypts in place without the IV; for callers that send iv() themselves.
  void EncryptInPlace(std::span<char> data);

 private:
  Encryptor() = default;
  detail::CipherCtx ctx_;
  CipherIv iv_{};
  bool iv_sent_ = false;
};

// Reading side of one direction.
class Decryptor {
 public:
  static Result<Decryptor> New(const CipherKey& key);

  // IV bytes still expected before ciphertext starts (16 down to 0).
  std::size_t iv_needed() const { return kCipherIvSize - iv_have_; }

  // Takes received bytes: leading bytes complete the IV and are consumed,
  // the rest is decrypted in place. Returns the part of `data` that holds
  // plaintext (possibly empty). Fails only when the cipher cannot be set up.
  Result<std::span<char>> Open(std::span<char> data);

 private:
  Decryptor() = default;
  CipherKey key_{};
  CipherIv iv_{};
  std::size_t iv_have_ = 0;
  detail::CipherCtx ctx_;
};

// Decrypting reader over a blocking stream. Keeps a reference to `inner`.
class CryptoReader : public Reader {
 public:
  static Result<std::unique_ptr<CryptoReader>> New(Reader& inner, const CipherKey& key);
  Result<std::size_t> Read(std::span<char> buf) override;

  struct Private {};  // construction goes through New
  CryptoReader(Private, Reader& inner, Decryptor dec) : inner_(inner), dec_(std::move(dec)) {}

 private:
  Reader& inner_;
  Decryptor dec_;
  Error err_;
};

// Encrypting writer over a blocking stream: the IV goes out with the first
// write, and every write is one write call on `inner`.
class CryptoWriter : public Writer {
 public:
  static Result<std::unique_ptr<CryptoWriter>> New(Writer& inner, const CipherKey& key);
  Error Write(std::span<const char> data) override;

  struct Private {};  // construction goes through New
  CryptoWriter(Private, Writer& inner, Encryptor enc) : inner_(inner), enc_(std::move(enc)) {}

 private:
  Writer& inner_;
  Encryptor enc_;
  Error err_;
};

}  // namespace orv
