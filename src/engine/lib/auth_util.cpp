/*
 * Hashes a token and timestamp into a key, and scales a duration by a random factor for jittered
 * waits. Both RandomSleep forms take their length from RandomDuration, then block on the thread or
 * on the context.
 */
#include "engine/lib/auth_util.h"

#include <openssl/evp.h>

#include <random>
#include <thread>

namespace orv {

std::string GetAuthKey(std::string_view token, std::int64_t timestamp) {
  std::string input(token);
  input += std::to_string(timestamp);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

std::chrono::nanoseconds RandomDuration(std::chrono::nanoseconds d, double min_ratio, double max_ratio) {
  auto min = static_cast<std::int64_t>(min_ratio * 1000);
  auto max = static_cast<std::int64_t>(max_ratio * 1000);
  // The factor is in thousandths. Ratios 0.5 and 1.5 give min 500 and max 1500, so f falls in 500
  // to 1499 and a 2 s duration becomes 1 s to 2.998 s. With max not above min, f stays at min.
  std::int64_t f = min;
  if (min < max) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    f += std::uniform_int_distribution<std::int64_t>(0, max - min - 1)(rng);
  }
  return std::chrono::nanoseconds(d.count() * f / 1000);
}

std::chrono::nanoseconds RandomSleep(std::chrono::nanoseconds d, double min_ratio, double max_ratio) {
  auto wait = RandomDuration(d, min_ratio, max_ratio);
  if (wait.count() > 0) std::this_thread::sleep_for(wait);
  return wait;
}

std::chrono::nanoseconds RandomSleep(const Context& ctx, std::chrono::nanoseconds d, double min_ratio,
                                     double max_ratio) {
  auto wait = RandomDuration(d, min_ratio, max_ratio);
  if (wait.count() > 0) ctx.WaitFor(wait);
  return wait;
}

}  // namespace orv
