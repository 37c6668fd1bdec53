// JSON bodies of the control messages, written and read the way the tunnel
// server's decoder expects: keys in declared order, empty values left out,
// map keys ascending; on reading, unknown keys ignored, keys matched
// case-insensitively, a value of the wrong JSON type rejected.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

#include "base/error.h"
#include "engine/msg/ctl.h"

namespace orv::msg {
namespace {

using Json = nlohmann::ordered_json;

// Lets the if constexpr chains below pick out lists of any element type.
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// Satisfied by types with a static Fields(), the table that both AppendRecord and DecodeRecord
// walk.
template <class T>
concept Record = requires {
  T::Fields();
};

// ---- writing ----

void AppendString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // Multi-byte UTF-8: copy when valid, else write U+FFFD for the bad byte.
    std::size_t len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    char32_t r = 0;
    // A length of 0 means the byte cannot start a sequence. The bounds test catches a sequence cut
    // off by the end of the text before any byte past it is read.
    bool ok = len != 0 && i + len <= s.size();
    if (ok) {
      // The mask keeps the lead byte's payload bits, 0x0F for three bytes. E2 82 AC gives 0x2,
      // then 0x82, then 0x20AC.
      r = c & (0x7F >> len);
      for (std::size_t k = 1; k < len; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
          ok = false;
          break;
        }
        r = (r << 6) | (b & 0x3F);
      }
      // Smallest code point allowed for each length, indexed by len. It rejects overlong forms
      // such as C0 80, which would decode to 0; the test below also refuses surrogates and values
      // above 0x10FFFF.
      static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      if (ok && (r < kMin[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF))) ok = false;
    }
    if (!ok) {
      out += "\\ufffd";
      // Only one byte is skipped, so scanning resumes at the very next one and C0 80 yields two
      // replacements.
      ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

// Decides whether AppendRecord leaves a field out. Zero, false and empty text therefore look the
// same on the wire as a field that was never set.
template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, StringMap> || IsVector<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_integral_v<T>) {
    return v == 0;
  } else {
    return false;  // nested objects are always written
  }
}

// Declared early because AppendValue and AppendRecord call each other for nested records.
template <Record T>
void AppendRecord(std::string& out, const T& rec);

// Writes a value without testing for emptiness, so empty elements inside a list are kept and hold
// their positions.
template <class T>
void AppendValue(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    AppendString(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else if constexpr (std::is_same_v<T, StringMap>) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, val] : v) {  // std::map: ascending byte order
      if (!first) out.push_back(',');
      first = false;
      AppendString(out, k);
      out.push_back(':');
      AppendString(out, val);
    }
    out.push_back('}');
  } else if constexpr (IsVector<T>::value) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out.push_back(',');
      AppendValue(out, v[i]);
    }
    out.push_back(']');
  } else {
    AppendRecord(out, v);
  }
}

template <Record T>
void AppendRecord(std::string& out, const T& rec) {
  out.push_back('{');
  // Tracks whether a field has been written yet, because leading fields may be skipped. A Ping
  // with only Timestamp 5 becomes {"timestamp":5} with no stray comma.
  bool first = true;
  std::apply(
      [&](const auto&... field) {
        auto one = [&](const auto& f) {
          const auto& v = rec.*(f.member);
          if (IsEmpty(v)) return;
          if (!first) out.push_back(',');
          first = false;
          AppendString(out, f.key);
          out.push_back(':');
          AppendValue(out, v);
        };
        (one(field), ...);
        (void)one;
      },
      T::Fields());
  out.push_back('}');
}

// ---- reading ----

// Key match: exact first, then case-insensitive (with the two non-ASCII
// letters that fold to k and s).
bool FoldEqual(std::string_view wire, std::string_view name) {
  // Position in the wire key, kept apart from the position in name because one folded letter can
  // take two or three bytes.
  std::size_t i = 0;
  for (char c : name) {
    if (i >= wire.size()) return false;
    char w = wire[i];
    // Folds ASCII letters only and does not depend on the locale.
    auto lower = [](char x) { return (x >= 'A' && x <= 'Z') ? static_cast<char>(x - 'A' + 'a') : x; };
    if (lower(w) == lower(c)) {
      ++i;
    } else if (lower(c) == 'k' && wire.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else if (lower(c) == 's' && wire.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else {
      return false;
    }
  }
  // Leftover wire bytes mean no match, so "versions" does not match "version".
  return i == wire.size();
}

const char* JsonKind(const Json& j) {
  switch (j.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

// Builds the type text for error messages; lists recurse on their element, so a list of PortsRange
// gives "[]msg.PortsRange".
template <class T>
std::string GoTypeName() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, int>) {
    return "int";
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return "int64";
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return "uint16";
  } else if constexpr (std::is_same_v<T, StringMap>) {
    return "map[string]string";
  } else if constexpr (IsVector<T>::value) {
    return "[]" + GoTypeName<typename T::value_type>();
  } else {
    return "msg." + std::string(T::kName);
  }
}

// Position used in error texts. The record name stays that of the outermost message while the path
// grows, as in NatHoleResp with detect_behavior.mode.
struct Where {
  std::string_view record;  // outermost record's name
  std::string path;         // JSON key path, dotted
};

template <class T>
Error TypeError(const Where& at, const std::string& value_desc) {
  // An empty path means the whole body had the wrong type, so there is no field to name.
  if (at.path.empty()) return errorf("json: cannot unmarshal {} into Go value of type {}", value_desc, GoTypeName<T>());
  return errorf("json: cannot unmarshal {} into Go struct field {}.{} of type {}", value_desc, at.record, at.path,
                GoTypeName<T>());
}

template <Record T>
Error DecodeRecord(const Json& j, T& rec, const Where& at);

// Decodes one value according to the C++ type of out. A scalar that fails keeps its old value,
// while containers and records may be partly filled when an error is returned.
template <class T>
Error DecodeValue(const Json& j, T& out, const Where& at) {
  if (j.is_null()) {
    // null leaves scalars and objects alone and empties lists and maps.
    if constexpr (std::is_same_v<T, StringMap> || IsVector<T>::value) out.clear();
    return {};
  }
  if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return TypeError<T>(at, JsonKind(j));
    out = j.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return TypeError<T>(at, JsonKind(j));
    out = j.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (!j.is_number()) return TypeError<T>(at, JsonKind(j));
    // Numbers written with a fraction or exponent are refused even when whole, so 1.0 and 1e3 both
    // fail for an integer field.
    if (j.is_number_float()) return TypeError<T>(at, "number " + j.dump());
    if (j.is_number_unsigned()) {
      auto u = j.get<std::uint64_t>();
      // The parser stores non-negative integers as unsigned, so the upper limit is checked here:
      // 65536 fails for a uint16 field.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return TypeError<T>(at, "number " + std::to_string(u));
      out = static_cast<T>(u);
    } else {
      auto i = j.get<std::int64_t>();
      // Handles negative numbers; -1 is below the minimum of 0 for a uint16 field. The i > 0 guard
      // keeps a negative value from being cast to a huge unsigned one.
      if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          (i > 0 && static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
        return TypeError<T>(at, "number " + std::to_string(i));
      out = static_cast<T>(i);
    }
  } else if constexpr (std::is_same_v<T, StringMap>) {
    if (!j.is_object()) return TypeError<T>(at, JsonKind(j));
    Error first;
    // The map is not cleared first, so entries are added to those already present. A value of the
    // wrong type is skipped and the rest are still read.
    for (const auto& [k, v] : j.items()) {
      if (v.is_null()) {
        out[k];  // a null value stores the empty text
        continue;
      }
      if (!v.is_string()) {
        if (!first) first = TypeError<std::string>(at, JsonKind(v));
        continue;
      }
      out[k] = v.template get<std::string>();
    }
    return first;
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) return TypeError<T>(at, JsonKind(j));
    out.clear();
    Error first;
    for (const auto& v : j) {
      typename T::value_type item{};
      // The path is passed on unchanged, so an error names the list's field and not the element's
      // index.
      Error err = DecodeValue(v, item, at);
      if (err && !first) first = err;
      // A failed item is still added, which preserves positions: [1,"a"] read as a string list
      // gives an empty text and "a", plus an error.
      out.push_back(std::move(item));
    }
    return first;
  } else {
    if (!j.is_object()) return TypeError<T>(at, JsonKind(j));
    return DecodeRecord(j, out, at);
  }
  return {};
}

template <Record T>
Error DecodeRecord(const Json& j, T& rec, const Where& at) {
  Error first;  // the first type error; the remaining keys are still decoded
  for (const auto& item : j.items()) {
    const std::string& key = item.key();
    const Json& value = item.value();
    // Shared by both passes below, so a wire key sets at most one field.
    bool matched = false;
    auto try_field = [&](const auto& f, bool exact) {
      if (matched) return;
      if (exact ? key != f.key : !FoldEqual(key, f.key)) return;
      matched = true;
      Where sub{at.record, at.path.empty() ? std::string(f.key) : at.path + "." + std::string(f.key)};
      Error err = DecodeValue(value, rec.*(f.member), sub);
      if (err && !first) first = err;
    };
    // The exact pass must finish over all fields before the folded one starts, so that an exact
    // name wins over a case variant. A key that matches in neither pass is ignored.
    std::apply([&](const auto&... f) { (try_field(f, true), ...); }, T::Fields());
    std::apply([&](const auto&... f) { (try_field(f, false), ...); }, T::Fields());
  }
  return first;
}

std::string ParseErrorText(const nlohmann::json::exception& e) {
  std::string_view what = e.what();
  // Drop the library's "[json.exception.parse_error.101] " tag.
  if (!what.empty() && what.front() == '[') {
    auto close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return "invalid JSON: " + std::string(what);
}

}  // namespace

// Visits the alternative held in the variant. A record whose fields are all skipped still gives a
// valid object, {}.
std::string EncodeBody(const Message& m) {
  std::string out;
  std::visit([&](const auto& rec) { AppendRecord(out, rec); }, m);
  return out;
}

Error DecodeBody(std::string_view body, Message& m) {
  Json j;
  // The parser reports bad text, including an empty body or trailing characters, by throwing. It
  // is turned into an Error here, before m has been touched.
  try {
    j = Json::parse(body.begin(), body.end());
  } catch (const nlohmann::json::exception& e) {
    return Error::New(ParseErrorText(e));
  }
  return std::visit(
      [&](auto& rec) -> Error {
        using T = std::decay_t<decltype(rec)>;
        // The path starts empty at the top level. A body that is just null succeeds and leaves the
        // record as it was.
        return DecodeValue(j, rec, Where{T::kName, {}});
      },
      m);
}

// The view refers to a static constant, so it stays valid after m is gone.
std::string_view TypeName(const Message& m) {
  return std::visit([](const auto& rec) { return std::decay_t<decltype(rec)>::kName; }, m);
}

}  // namespace orv::msg
