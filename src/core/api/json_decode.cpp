/*
 * Reads typed fields out of parsed JSON and reports a mismatch by throwing DecodeFailure, which
 * Decode turns into an error value. Field settles whether there is anything to read; if not, the
 * reader returns and the output keeps the value it had, so defaults come from the record itself.
 * ParseErrorText serves the other failure path, the JSON library's own exceptions.
 */
#include "core/api/json_decode.h"

#include <fmt/format.h>

#include <limits>

namespace zl::json {
namespace {

// The pointer refers into `obj` and lives only as long as it. On a value that is not an object,
// find gives end(), so every field would look absent; this is why callers run RequireObject first.
const Json* Field(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// The text gives the JSON type and the key but not the value: 5 under "name" reads `json: cannot
// unmarshal number into field "name" of type string`.
[[noreturn]] void Mismatch(const Json& v, const char* key, const char* want) {
  throw DecodeFailure{fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}", v.type_name(), key, want)};
}

}  // namespace

std::string ParseErrorText(std::string_view what) {
  // The echo runs from "; last read: '" to a closing quote that is followed by
  // "; expected <token>" or ends the text. The echo itself may contain
  // "'; expected ", so only a tail naming one of the reader's own tokens is kept.
  static constexpr std::string_view kTokens[] = {"<uninitialized>",
                                                 "true literal",
                                                 "false literal",
                                                 "null literal",
                                                 "string literal",
                                                 "number literal",
                                                 "'['",
                                                 "'{'",
                                                 "']'",
                                                 "'}'",
                                                 "':'",
                                                 "','",
                                                 "<parse error>",
                                                 "end of input",
                                                 "'[', '{', or a literal",
                                                 "unknown token"};
  std::string text(what);
  constexpr std::string_view kEcho = "; last read: '";
  auto start = text.find(kEcho);
  if (start == std::string::npos) return text;
  constexpr std::string_view kNext = "'; expected ";
  // The search runs from the end because the echoed text may contain the same words. The position
  // check makes sure the quote found closes the echo and does not lie before it.
  auto next = text.rfind(kNext);
  if (next != std::string::npos && next >= start + kEcho.size()) {
    std::string_view token = std::string_view(text).substr(next + kNext.size());
    for (auto known : kTokens) {
      if (token == known) {
        // Erases from "; last read" through the closing quote, so "X; last read: 'abc'; expected
        // end of input" becomes "X; expected end of input".
        text.erase(start, next + 1 - start);
        return text;
      }
    }
  }
  // When the tail is not exactly a known token it may be part of the echo, so everything from the
  // echo on is dropped.
  text.erase(start);
  return text;
}

void RequireObject(const Json& v, const char* what) {
  if (!v.is_object()) throw DecodeFailure{fmt::format("json: cannot unmarshal {} into {}", v.type_name(), what)};
}

void ReadString(const Json& obj, const char* key, std::string& out) {
  const Json* v = Field(obj, key);
  if (!v) return;
  if (!v->is_string()) Mismatch(*v, key, "string");
  out = v->get<std::string>();
}

void ReadInt(const Json& obj, const char* key, std::int64_t& out) {
  const Json* v = Field(obj, key);
  if (!v) return;
  // The parser stores non-negative integers as unsigned, so they need a range check before the
  // cast: 9223372036854775807 fits, one more fails. Negative numbers take the signed path below,
  // and 1.0 fails there because it is stored as a float.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) Mismatch(*v, key, "int64");
    out = static_cast<std::int64_t>(u);
    return;
  }
  if (!v->is_number_integer()) Mismatch(*v, key, "int64");
  out = v->get<std::int64_t>();
}

// The check comes first so that an absent key leaves the optional alone instead of setting it to
// 0.
void ReadInt(const Json& obj, const char* key, std::optional<std::int64_t>& out) {
  if (!Field(obj, key)) return;
  std::int64_t n = 0;
  ReadInt(obj, key, n);
  out = n;
}

void ReadBool(const Json& obj, const char* key, bool& out) {
  const Json* v = Field(obj, key);
  if (!v) return;
  if (!v->is_boolean()) Mismatch(*v, key, "bool");
  out = v->get<bool>();
}

void ReadTime(const Json& obj, const char* key, Time& out) {
  const Json* v = Field(obj, key);
  if (!v) return;
  if (!v->is_string()) Mismatch(*v, key, "time");
  auto t = Time::Parse(v->get_ref<const std::string&>());
  // A string that is not a valid time fails with the parser's own text, which is passed on without
  // adding the key.
  if (!t) throw DecodeFailure{t.error().Text()};
  out = *t;
}

void ReadTime(const Json& obj, const char* key, std::optional<Time>& out) {
  if (!Field(obj, key)) return;
  Time t;
  ReadTime(obj, key, t);
  out = t;
}

void ReadStringMap(const Json& obj, const char* key, std::map<std::string, std::string>& out) {
  const Json* v = Field(obj, key);
  if (!v) return;
  if (!v->is_object()) Mismatch(*v, key, "map[string]string");
  for (auto it = v->begin(); it != v->end(); ++it) {
    // A null entry keeps its key with an empty text, whereas ReadStringList rejects a null
    // element. A mismatch names the outer key, not the entry's.
    if (it->is_null()) {
      out[it.key()] = "";
      continue;
    }
    if (!it->is_string()) Mismatch(*it, key, "map[string]string");
    out[it.key()] = it->get<std::string>();
  }
}

void ReadStringList(const Json& obj, const char* key, std::vector<std::string>& out) {
  const Json* v = Field(obj, key);
  if (!v) return;
  if (!v->is_array()) Mismatch(*v, key, "[]string");
  for (const auto& e : *v) {
    if (!e.is_string()) Mismatch(e, key, "[]string");
    // Elements are appended; a list that already has entries keeps them.
    out.push_back(e.get<std::string>());
  }
}

}  // namespace zl::json
