/*
 * Creates and checks the service's secrets on top of OpenSSL. Random bytes feed hex tokens, labels
 * and password salts, and one hex codec serves digests and stored password hashes. HashPassword
 * writes algorithm, iteration count, salt and derived key into one string, and VerifyPassword
 * reads them back to repeat the derivation. Failures of the generator or of hashing abort the
 * process, whereas a malformed stored hash merely fails verification.
 */
#include "devserver/common/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

namespace zl::dev {
namespace {

std::vector<unsigned char> RandomBytes(size_t n) {
  std::vector<unsigned char> out(n);
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    // Without a working random source no secret may be issued at all.
    std::abort();
  }
  return out;
}

std::string ToHex(const unsigned char* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0xf]);
  }
  return out;
}

// Accepts only the lower-case form ToHex writes; odd lengths and upper-case digits fail. Empty
// input succeeds with empty output, and after a failure `out` may hold the bytes decoded so far.
bool FromHex(std::string_view hex, std::vector<unsigned char>& out) {
  if (hex.size() % 2 != 0) return false;
  out.clear();
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<unsigned char>(hi << 4 | lo));
  }
  return true;
}

bool Pbkdf2(std::string_view password, const std::vector<unsigned char>& salt, int iterations,
            std::vector<unsigned char>& out) {
  out.assign(32, 0);
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                           static_cast<int>(salt.size()), iterations, EVP_sha256(), static_cast<int>(out.size()),
                           out.data()) == 1;
}

}  // namespace

std::string RandomHex(size_t bytes) {
  auto raw = RandomBytes(bytes);
  return ToHex(raw.data(), raw.size());
}

std::string RandomLabel(size_t length) {
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz";
  static constexpr std::string_view kAlnum = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  while (out.size() < length) {
    // Rejection sampling keeps every character equally likely.
    for (unsigned char b : RandomBytes(length)) {
      if (out.size() == length) break;
      std::string_view set = out.empty() ? kLetters : kAlnum;
      // The limit is the largest multiple of the set size within 256: 234 for 26 letters, 252 for
      // 36 characters. Bytes at or above it are dropped, since the modulo would favour the first
      // characters; the outer loop then draws more.
      unsigned limit = 256 - 256 % set.size();
      if (b < limit) out.push_back(set[b % set.size()]);
    }
  }
  return out;
}

std::string Sha256Hex(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr) != 1) std::abort();
  return ToHex(md, len);
}

bool SecureEquals(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp needs equal lengths, so timing can show a length mismatch but not where the
  // contents differ.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

int PasswordIterations() {
  const char* env = std::getenv("ZEPHLANE_DEVSERVER_PBKDF2_ITERATIONS");
  if (env == nullptr || *env == '\0') return kDefaultPasswordIterations;
  char* end = nullptr;
  long v = std::strtol(env, &end, 10);
  // Trailing text or a value outside 1000 to 10000000 falls back to the default instead of being
  // clamped.
  if (end == env || *end != '\0' || v < 1000 || v > 10000000) return kDefaultPasswordIterations;
  return static_cast<int>(v);
}

std::string HashPassword(std::string_view password, int iterations) {
  auto salt = RandomBytes(16);
  std::vector<unsigned char> dk;
  if (!Pbkdf2(password, salt, iterations, dk)) std::abort();
  return fmt::format("pbkdf2-sha256${}${}${}", iterations, ToHex(salt.data(), salt.size()),
                     ToHex(dk.data(), dk.size()));
}

bool VerifyPassword(std::string_view password, std::string_view stored) {
  // pbkdf2-sha256$ITER$SALT$HASH
  constexpr std::string_view kPrefix = "pbkdf2-sha256$";
  if (stored.substr(0, kPrefix.size()) != kPrefix) return false;
  std::string_view rest = stored.substr(kPrefix.size());
  // With "210000" as the count and a 16-byte salt, d1 is 6 and d2 is 39, the salt's 32 hex digits
  // lying between them.
  size_t d1 = rest.find('$');
  if (d1 == std::string_view::npos) return false;
  size_t d2 = rest.find('$', d1 + 1);
  if (d2 == std::string_view::npos) return false;
  std::string iter_text(rest.substr(0, d1));
  char* end = nullptr;
  long iterations = std::strtol(iter_text.c_str(), &end, 10);
  // The count comes from the stored text, so hashes made under another setting still verify. An
  // empty count needs its own test because strtol stops at the terminator there too.
  if (iter_text.empty() || *end != '\0' || iterations < 1 || iterations > 100000000) return false;
  std::vector<unsigned char> salt, want, got;
  // An empty hash must be refused: comparing zero bytes would match every password.
  if (!FromHex(rest.substr(d1 + 1, d2 - d1 - 1), salt) || !FromHex(rest.substr(d2 + 1), want) || want.empty()) {
    return false;
  }
  if (!Pbkdf2(password, salt, static_cast<int>(iterations), got)) return false;
  got.resize(want.size());
  return CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

}  // namespace zl::dev
