/*
 * Encrypts and decrypts a byte stream with AES-128-CFB under a key derived from a token. An
 * Encryptor sets up its context with the IV at once, while a Decryptor keeps the key until Open
 * has gathered the IV from the incoming bytes. CryptoWriter and CryptoReader drive these over
 * blocking streams. The context carries its position from call to call, so bytes must pass through
 * once and in stream order.
 */
#include "engine/lib/crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace orv {
namespace {

constexpr std::string_view kSalt = "qxv";
constexpr int kIterations = 64;

// Reports the oldest queued OpenSSL error, then empties the thread's queue so that a later failure
// does not pick up a stale entry.
Error OpensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof(buf));
  ERR_clear_error();
  return errorf("{}: {}", what, buf);
}

Result<detail::CipherCtx> NewCtx() {
  detail::CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return OpensslError("cipher context");
  return ctx;
}

Error InitCfb(const detail::CipherCtx& ctx, const CipherKey& key, const CipherIv& iv, bool encrypt) {
  auto* c = static_cast<EVP_CIPHER_CTX*>(ctx.get());
  if (EVP_CipherInit_ex(c, EVP_aes_128_cfb128(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1)
    return OpensslError("cipher init");
  return {};
}

// CFB is a stream mode: any length, state carried across calls.
void Apply(const detail::CipherCtx& ctx, std::span<char> data) {
  auto* c = static_cast<EVP_CIPHER_CTX*>(ctx.get());
  std::size_t done = 0;
  while (done < data.size()) {
    // EVP_CipherUpdate takes an int length, so larger spans go in pieces of at most 1 GiB.
    int chunk = static_cast<int>(std::min<std::size_t>(data.size() - done, 1 << 30));
    int out = 0;
    auto* p = reinterpret_cast<unsigned char*>(data.data() + done);
    // In-place update is supported for stream modes.
    EVP_CipherUpdate(c, p, &out, p, chunk);
    done += static_cast<std::size_t>(chunk);
  }
}

}  // namespace

void detail::CipherCtxDeleter::operator()(void* ctx) const { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx)); }

CipherKey DeriveCipherKey(std::string_view token) {
  CipherKey key{};
  PKCS5_PBKDF2_HMAC(token.data(), static_cast<int>(token.size()), reinterpret_cast<const unsigned char*>(kSalt.data()),
                    static_cast<int>(kSalt.size()), kIterations, EVP_sha1(), static_cast<int>(key.size()), key.data());
  return key;
}

Error RandomBytes(std::span<unsigned char> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return OpensslError("random source");
  return {};
}

Result<Encryptor> Encryptor::New(const CipherKey& key) {
  CipherIv iv{};
  if (Error err = RandomBytes(iv)) return err;
  return WithIv(key, iv);
}

Result<Encryptor> Encryptor::WithIv(const CipherKey& key, const CipherIv& iv) {
  auto ctx = NewCtx();
  if (!ctx.ok()) return ctx.error();
  if (Error err = InitCfb(*ctx, key, iv, true)) return err;
  Encryptor e;
  e.ctx_ = std::move(*ctx);
  e.iv_ = iv;
  return e;
}

std::string Encryptor::Seal(std::string_view plain) {
  std::string out;
  // The IV takes room in the first result only: sealing 5 bytes gives 21 bytes, sealing 5 more
  // gives 5.
  std::size_t head = iv_sent_ ? 0 : kCipherIvSize;
  out.resize(head + plain.size());
  if (head != 0) std::memcpy(out.data(), iv_.data(), head);
  if (!plain.empty()) std::memcpy(out.data() + head, plain.data(), plain.size());
  Apply(ctx_, std::span<char>(out.data() + head, plain.size()));
  iv_sent_ = true;
  return out;
}

// Leaves iv_sent_ as it is, so a later Seal would still put the IV in front.
void Encryptor::EncryptInPlace(std::span<char> data) { Apply(ctx_, data); }

Result<Decryptor> Decryptor::New(const CipherKey& key) {
  auto ctx = NewCtx();
  if (!ctx.ok()) return ctx.error();
  Decryptor d;
  d.key_ = key;
  d.ctx_ = std::move(*ctx);
  return d;
}

Result<std::span<char>> Decryptor::Open(std::span<char> data) {
  // The IV may arrive split. With chunks of 10 and 20 bytes, the first leaves iv_have_ at 10 and
  // returns an empty span; the second gives 6 bytes to the IV, sets up the cipher and decrypts the
  // other 14.
  if (iv_have_ < kCipherIvSize) {
    std::size_t take = std::min(data.size(), kCipherIvSize - iv_have_);
    if (take > 0) std::memcpy(iv_.data() + iv_have_, data.data(), take);
    iv_have_ += take;
    data = data.subspan(take);
    if (iv_have_ < kCipherIvSize) return data;  // empty
    if (Error err = InitCfb(ctx_, key_, iv_, false)) return err;
  }
  Apply(ctx_, data);
  return data;
}

Result<std::unique_ptr<CryptoReader>> CryptoReader::New(Reader& inner, const CipherKey& key) {
  auto dec = Decryptor::New(key);
  if (!dec.ok()) return dec.error();
  return std::make_unique<CryptoReader>(CryptoReader::Private{}, inner, std::move(*dec));
}

Result<std::size_t> CryptoReader::Read(std::span<char> buf) {
  if (err_) return err_;
  // The IV goes into a local array, so none of it reaches the caller's buffer. This step blocks
  // until the IV is whole, even when buf is empty.
  if (dec_.iv_needed() > 0) {
    char iv[kCipherIvSize];
    if (Error err = ReadFull(inner_, std::span<char>(iv, dec_.iv_needed()))) {
      err_ = err;
      return err;
    }
    auto rest = dec_.Open(std::span<char>(iv, kCipherIvSize));
    if (!rest.ok()) {
      err_ = rest.error();
      return err_;
    }
  }
  if (buf.empty()) return std::size_t{0};
  auto n = inner_.Read(buf);
  if (!n.ok()) {
    err_ = n.error();
    return err_;
  }
  auto plain = dec_.Open(buf.first(*n));
  if (!plain.ok()) {
    err_ = plain.error();
    return err_;
  }
  // CFB keeps the length, so the plaintext fills the same n bytes of buf.
  return *n;
}

Result<std::unique_ptr<CryptoWriter>> CryptoWriter::New(Writer& inner, const CipherKey& key) {
  auto enc = Encryptor::New(key);
  if (!enc.ok()) return enc.error();
  return std::make_unique<CryptoWriter>(CryptoWriter::Private{}, inner, std::move(*enc));
}

Error CryptoWriter::Write(std::span<const char> data) {
  if (err_) return err_;
  std::string wire = enc_.Seal(std::string_view(data.data(), data.size()));
  // Seal has already advanced the cipher, so after a failed write the peer could no longer follow;
  // the kept error stops further writes.
  if (Error err = inner_.Write(wire)) err_ = err;
  return err_;
}

}  // namespace orv
