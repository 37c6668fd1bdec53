// Secrets of the dev service: random tokens, SHA-256 fingerprints and password hashes.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace zl::dev {

// `bytes` random bytes from the OS generator, as lower-case hex.
std::string RandomHex(size_t bytes);
// Random text of `length` characters from [a-z0-9] (first one a letter); used for ids
// and generated subdomains.
std::string RandomLabel(size_t length);
// Lower-case hex of SHA-256(text): how tokens and session ids are stored.
std::string Sha256Hex(std::string_view text);
// Constant-time comparison of two texts.
bool SecureEquals(std::string_view a, std::string_view b);

// Password hashing with PBKDF2-HMAC-SHA256 and a random 16-byte salt. The stored form
// "pbkdf2-sha256$ITERATIONS$SALTHEX$HASHHEX" carries its own iteration count.
inline constexpr int kDefaultPasswordIterations = 210000;
// Iterations for new hashes: the default, or a lower count from the environment variable
// ZEPHLANE_DEVSERVER_PBKDF2_ITERATIONS (at least 1000) so test suites stay quick.
int PasswordIterations();
std::string HashPassword(std::string_view password, int iterations);
bool VerifyPassword(std::string_view password, std::string_view stored);

}  // namespace zl::dev
