// Helpers for reading service replies into records. A field is read from its
// key when present and not null; a value of the wrong JSON type fails the
// whole decoding with a text that names the key.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/api/time.h"

namespace zl::json {

using Json = nlohmann::json;

// Thrown by the field readers; caught by Decode, never leaves it.
struct DecodeFailure {
  std::string text;
};

void ReadString(const Json& obj, const char* key, std::string& out);
void ReadInt(const Json& obj, const char* key, std::int64_t& out);
void ReadInt(const Json& obj, const char* key, std::optional<std::int64_t>& out);
void ReadBool(const Json& obj, const char* key, bool& out);
void ReadTime(const Json& obj, const char* key, Time& out);
void ReadTime(const Json& obj, const char* key, std::optional<Time>& out);
void ReadStringMap(const Json& obj, const char* key, std::map<std::string, std::string>& out);
void ReadStringList(const Json& obj, const char* key, std::vector<std::string>& out);
// Fails unless `v` is a JSON object (`what` names the record in the text).
void RequireObject(const Json& v, const char* what);

// The JSON library's error text without the echo of the text it last read:
// a malformed reply must not copy a token or other secret into an error.
std::string ParseErrorText(std::string_view what);

// Parses `body` as one JSON value and hands it to `fill`, turning every
// parse or field failure into an error value.
template <class T, class F>
orv::Result<T> Decode(const std::string& body, F&& fill) {
  try {
    Json v = Json::parse(body);
    T out{};
    fill(v, out);
    return out;
  } catch (const DecodeFailure& f) {
    return orv::Error::New(f.text);
  } catch (const nlohmann::json::exception& e) {
    return orv::Error::New(ParseErrorText(e.what()));
  }
}

}  // namespace zl::json
