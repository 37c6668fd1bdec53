/*
 * Turns a captured HTTP body into display text, a kind and a note about anything left out, and
 * offers two helpers for classing and filtering exchanges. bodyView first looks at the content
 * codings, since an encoded body goes straight to the hex dump. A body that passes isText is shown
 * as form lines, indented JSON or plain text, in that order of preference; other bodies are dumped
 * as hex. JsonIndenter checks the grammar while it copies, so a failed attempt simply leaves the
 * plain text to be shown.
 */
#include "core/traffic/body_view.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "base/text.h"
#include "core/traffic/encoding.h"
#include "core/traffic/lines.h"

namespace zl::traffic {

namespace {

// The value of the first field called `lowerName`, empty when there is none.
std::string_view firstField(const std::vector<Header>& headers, std::string_view lowerName) {
  // Field names ignore case in HTTP, so the name is lowered here and `lowerName` must already be
  // lower case. The result is a view, not a copy.
  for (const auto& h : headers)
    if (orv::ToLower(h.name) == lowerName) return h.value;
  return {};
}

// "application/json" of "Application/JSON; charset=utf-8".
std::string mediaType(const std::vector<Header>& headers) {
  const std::string_view v = firstField(headers, "content-type");
  // Without a semicolon, find returns npos and substr keeps the whole value.
  return orv::ToLower(orv::TrimSpace(v.substr(0, v.find(';'))));
}

bool isJsonType(std::string_view type) {
  // The second form covers types such as "application/problem+json"; the slash requirement keeps
  // out a bare "+json".
  return type == "application/json" || (type.find('/') != std::string_view::npos && type.ends_with("+json"));
}

// The content codings other than identity, of every Content-Encoding field,
// lower case, ", " between them; a control character or a space in one shows as '?'.
std::string contentCodings(const std::vector<Header>& headers) {
  std::string out;
  for (const auto& h : headers) {
    if (orv::ToLower(h.name) != "content-encoding") continue;
    std::string_view rest = h.value;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const std::string coding = orv::ToLower(orv::TrimSpace(rest.substr(0, comma)));
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      // Empty list items and identity change nothing in the body, so "gzip, identity, , br" yields
      // "gzip, br".
      if (coding.empty() || coding == "identity") continue;
      if (!out.empty()) out += ", ";
      for (const char c : coding) out += (c > 0x20 && c < 0x7f) ? c : '?';
    }
  }
  return out;
}

// Bytes of a character that starts with `lead`; 0 when no character starts so.
std::size_t utf8Length(unsigned char lead) {
  // Each mask keeps the length bits of the lead byte: 0xE2 & 0xF0 is 0xE0, so three bytes. A
  // continuation byte such as 0x82 matches no row and gives 0.
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

// At `i`: a C0 control, DEL, or the two bytes of a C1 control (U+0080..U+009F).
bool isControlAt(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x20 || c == 0x7f) return true;
  return c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0 &&
         static_cast<unsigned char>(s[i + 1]) >= 0x80;
}

// The length of `body` without a character cut in the middle at its end.
std::size_t withoutCutCharacter(std::string_view body) {
  const std::size_t n = body.size();
  // Three bytes back are enough, because a cut character of at most four bytes has at most three
  // left. A body ending in E2 82 finds lead E2 at back = 2 with length 3, so both bytes go; ending
  // in E2 82 AC, the length equals back and nothing is removed.
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, n); ++back) {
    const auto c = static_cast<unsigned char>(body[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t len = utf8Length(c);
    return len > back ? n - back : n;
  }
  return n;
}

// UTF-8 without control characters other than tab, CR and LF.
bool isText(std::string_view s) {
  // Validity comes first because the loop tests every byte: in valid UTF-8, 0xC2 occurs only as a
  // lead byte, so the C1 test cannot match in the middle of a character.
  if (!isUtf8(s)) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (isControlAt(s, i) && s[i] != '\t' && s[i] != '\r' && s[i] != '\n') return false;
  return true;
}

// --- JSON ---------------------------------------------------------------

enum class JsonResult { kOk, kInvalid, kTooLarge };

// Re-indents JSON text token by token (RFC 8259 grammar); the tokens are
// copied, never converted. Containers are tracked on a stack of their own, so
// nesting depth costs no call stack.
class JsonIndenter {
 public:
  explicit JsonIndenter(std::string_view in) : in_(in) {}

  // A state machine in which `want` says what the grammar allows next. {"a":[1]} opens a brace,
  // indents the key by 2 and the 1 by 4, then closes each bracket on a line of its own. `out` is
  // written only on kOk. Position and output are not reset, so an indenter serves one run.
  JsonResult run(bool containerOnly, std::string& out) {
    skipSpace();
    // For a body not declared as JSON, a lone number or quoted word is more likely plain text, so
    // only an object or array is accepted.
    if (containerOnly && (atEnd() || (peek() != '{' && peek() != '['))) return JsonResult::kInvalid;
    enum class Want { kValue, kFirstMember, kFirstElement, kAfterValue };
    Want want = Want::kValue;
    for (;;) {
      // Checked at every step, so a large body is abandoned soon after the limit instead of being
      // processed to its end.
      if (out_.size() > kPrettyJsonLimit) return JsonResult::kTooLarge;
      skipSpace();
      // Input that ends inside a value or an open container, such as a body cut at capture, is
      // invalid here.
      if (atEnd()) return JsonResult::kInvalid;
      const char c = peek();
      switch (want) {
        case Want::kValue:
          if (c == '{' || c == '[') {
            ++pos_;
            out_ += c;
            // Storing the closing bracket lets later steps compare it directly, and the stack's
            // size doubles as the indent depth.
            open_.push_back(c == '{' ? '}' : ']');
            want = c == '{' ? Want::kFirstMember : Want::kFirstElement;
            continue;
          }
          if (!scalar()) return JsonResult::kInvalid;
          want = Want::kAfterValue;
          break;
        case Want::kFirstMember:
        case Want::kFirstElement:
          // An empty container closes on the same line, as "{}". This is tried only right after
          // the opening, so "[1,]" fails: after a comma a value is required.
          if (c == open_.back()) {
            ++pos_;
            out_ += c;
            open_.pop_back();
            want = Want::kAfterValue;
            break;
          }
          newLine();
          if (want == Want::kFirstMember && !key()) return JsonResult::kInvalid;
          want = Want::kValue;
          continue;
        case Want::kAfterValue:
          if (c == ',') {
            ++pos_;
            out_ += ',';
            newLine();
            // open_ is not empty in this state, because the loop ends as soon as the outermost
            // value is complete.
            if (open_.back() == '}' && !key()) return JsonResult::kInvalid;
            want = Want::kValue;
            continue;
          }
          if (c != open_.back()) return JsonResult::kInvalid;
          ++pos_;
          // Popped before the line break, so the closing bracket lines up with the line that
          // opened its container.
          open_.pop_back();
          newLine();
          out_ += c;
          break;
      }
      // The breaks above only leave the switch; this one leaves the loop once the top-level value
      // is complete.
      if (want == Want::kAfterValue && open_.empty()) break;
    }
    skipSpace();
    // Only blanks may follow the value, so two documents in a row are invalid.
    if (!atEnd()) return JsonResult::kInvalid;
    // The last token was added after the check at the top of the loop, so the size is tested once
    // more.
    if (out_.size() > kPrettyJsonLimit) return JsonResult::kTooLarge;
    out = std::move(out_);
    return JsonResult::kOk;
  }

 private:
  bool atEnd() const { return pos_ >= in_.size(); }
  char peek() const { return in_[pos_]; }

  void skipSpace() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }

  void newLine() {
    out_ += '\n';
    out_.append(2 * open_.size(), ' ');
  }

  // A member's name and its colon.
  bool key() {
    skipSpace();
    if (atEnd() || peek() != '"' || !string()) return false;
    skipSpace();
    if (atEnd() || peek() != ':') return false;
    ++pos_;
    out_ += ": ";
    return true;
  }

  bool scalar() {
    const char c = peek();
    if (c == '"') return string();
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    // What follows the word is not checked here. In "truex" the x is refused by the caller, which
    // expects a comma, a closing bracket or the end.
    for (const std::string_view word : {"true", "false", "null"}) {
      if (in_.substr(pos_).starts_with(word)) {
        pos_ += word.size();
        out_ += word;
        return true;
      }
    }
    return false;
  }

  bool string() {
    // Starts on the opening quote. The text is copied with quotes and escapes as they stand, and
    // only once the closing quote is found.
    const std::size_t start = pos_++;
    while (!atEnd()) {
      const auto c = static_cast<unsigned char>(in_[pos_]);
      if (c < 0x20) return false;
      if (c == '"') {
        ++pos_;
        out_ += in_.substr(start, pos_ - start);
        return true;
      }
      if (c != '\\') {
        ++pos_;
        continue;
      }
      if (pos_ + 1 >= in_.size()) return false;
      const char e = in_[pos_ + 1];
      if (e == 'u') {
        // Six bytes are needed: the backslash, the u and four hex digits.
        if (pos_ + 6 > in_.size()) return false;
        for (std::size_t k = pos_ + 2; k < pos_ + 6; ++k)
          if (!std::isxdigit(static_cast<unsigned char>(in_[k]))) return false;
        pos_ += 6;
      } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
        pos_ += 2;
      } else {
        return false;
      }
    }
    return false;
  }

  bool digits() {
    const std::size_t start = pos_;
    while (!atEnd() && peek() >= '0' && peek() <= '9') ++pos_;
    return pos_ > start;
  }

  bool number() {
    const std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    if (atEnd()) return false;
    // A leading zero stands alone. For "012" only the 0 is taken, and the 1 is then refused by the
    // caller.
    if (peek() == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (!atEnd() && peek() == '.') {
      ++pos_;
      if (!digits()) return false;
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!atEnd() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digits()) return false;
    }
    out_ += in_.substr(start, pos_ - start);
    return true;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  std::string out_;
  std::vector<char> open_;  // the closing bracket of every open container
};

// --- Forms --------------------------------------------------------------

// A decoded name or value on one line: LF and CR as "\n" and "\r", the bytes of
// other control characters and of sequences that are not UTF-8 as "\xNN".
std::string oneLine(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto escape = [&](unsigned char c) { out += fmt::format("\\x{:02x}", c); };
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\n') {
      out += "\\n";
      ++i;
    } else if (c == '\r') {
      out += "\\r";
      ++i;
    } else if (c == '\t') {
      out += '\t';
      ++i;
    } else if (isControlAt(s, i)) {
      // isControlAt is also true for two-byte C1 controls, so both bytes are escaped: U+0085 shows
      // as \xc2\x85.
      const std::size_t len = c < 0x80 ? 1 : 2;
      for (std::size_t k = 0; k < len; ++k) escape(static_cast<unsigned char>(s[i + k]));
      i += len;
    } else {
      const std::size_t len = utf8Length(c);
      // A bad sequence costs one byte, and reading resumes at the next. For C3 28, C3 is escaped
      // and the parenthesis is kept.
      if (len == 0 || i + len > s.size() || !isUtf8(s.substr(i, len))) {
        escape(c);
        ++i;
      } else {
        out += s.substr(i, len);
        i += len;
      }
    }
  }
  return out;
}

// Splits at '&' and the first '=' before decoding, so an encoded separator stays inside its value:
// "a=1&b=x%3Dy&c" gives "a: 1", "b: x=y" and "c: ". oneLine then keeps a decoded line break from
// splitting a pair over two lines.
std::string formLines(std::string_view body) {
  std::string out;
  while (!body.empty()) {
    const auto amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (!out.empty()) out += '\n';
    out += oneLine(percentDecode(pair.substr(0, eq), true));
    out += ": ";
    out += oneLine(percentDecode(value, true));
  }
  return out;
}

// --- Hex ----------------------------------------------------------------

std::string hexDump(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // A full row takes 79 characters: 10 for the offset, 48 for the hex, 1 for the middle gap, 19
  // for the text column with its bars and space, and 1 for the line break. The row count is
  // rounded up, so 17 bytes reserve two rows.
  out.reserve((bytes.size() + 15) / 16 * 79);
  for (std::size_t off = 0; off < bytes.size(); off += 16) {
    const std::string_view row = bytes.substr(off, 16);
    if (off > 0) out += '\n';
    out += fmt::format("{:08x}  ", off);
    for (std::size_t j = 0; j < 16; ++j) {
      if (j < row.size()) {
        const auto c = static_cast<unsigned char>(row[j]);
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
        out += ' ';
      } else {
        // Pads a short last row so that its text column lines up with the rows above.
        out += "   ";
      }
      if (j == 7) out += ' ';
    }
    out += " |";
    for (const char c : row) out += (c >= 0x20 && c < 0x7f) ? c : '.';
    out += '|';
  }
  return out;
}

void addSentence(std::string& note, std::string_view sentence) {
  if (!note.empty()) note += ' ';
  note += sentence;
}

}  // namespace

BodyView bodyView(const HttpMessage& message) {
  const std::string_view body = message.body;
  // Takes the larger of the reported and the kept size, so a reported size that is too small
  // cannot make the total less than what is held: 0 reported with 10 bytes kept gives 10.
  const std::int64_t total = std::max<std::int64_t>(message.bodySize, static_cast<std::int64_t>(body.size()));
  const bool cut = message.bodyTruncated || total > static_cast<std::int64_t>(body.size());

  BodyView view;
  if (body.empty()) {
    // With nothing kept, a positive total tells a body that was not captured from one that was
    // really empty.
    if (total > 0) view.note = fmt::format("Not kept at capture: {}.", formatSize(total));
    return view;
  }

  const std::string codings = contentCodings(message.headers);
  const std::string type = mediaType(message.headers);
  const bool textType = type.starts_with("text/");
  const bool formType = type == "application/x-www-form-urlencoded";

  if (!codings.empty()) {
    addSentence(view.note, fmt::format("Encoded with {}: shown as captured.", codings));
  } else {
    // The tail is trimmed only for a cut body. In a complete one, half a character means that it
    // is not valid text, and it goes to the hex dump.
    const std::string_view shown = cut ? body.substr(0, withoutCutCharacter(body)) : body;
    if (isText(shown)) {
      view.kind = BodyKind::kText;
      if (formType) {
        view.kind = BodyKind::kForm;
        view.text = formLines(shown);
      } else if (isJsonType(type) || !textType) {
        // Bodies with a missing or non-text type are tried as JSON too, but then must be an object
        // or array. Other text/ types skip the attempt.
        switch (JsonIndenter(shown).run(!isJsonType(type), view.text)) {
          case JsonResult::kOk:
            view.kind = BodyKind::kJson;
            break;
          case JsonResult::kTooLarge:
            addSentence(view.note, "Too large to indent: shown as captured.");
            break;
          // Not reported as a fault: the kind stays kText and the body is shown unchanged below.
          case JsonResult::kInvalid:
            break;
        }
      }
      // The form and JSON branches have already set both kind and text, so only plain text is
      // filled in here.
      if (view.kind == BodyKind::kText) view.text = std::string(shown);
      if (cut)
        addSentence(view.note, fmt::format("Cut at capture: the first {} of {} are shown.",
                                           formatSize(static_cast<std::int64_t>(body.size())), formatSize(total)));
      return view;
    }
  }

  // Reached by encoded bodies and by those that failed isText. The note may already hold the
  // encoding sentence, which the ones below follow.
  view.kind = BodyKind::kBinary;
  const std::size_t dumped = std::min(body.size(), kHexDumpLimit);
  view.text = hexDump(body.substr(0, dumped));
  const auto kept = formatSize(static_cast<std::int64_t>(body.size()));
  const auto dumpedSize = formatSize(static_cast<std::int64_t>(dumped));
  // Capture and dump can each shorten the body. Both limits get one combined sentence, either
  // alone gets its own, and a body dumped in full gets none.
  if (cut && dumped < body.size()) {
    addSentence(view.note, fmt::format("Cut at capture at {} of {}; the hex dump shows the first {}.", kept,
                                       formatSize(total), dumpedSize));
  } else if (cut) {
    addSentence(view.note, fmt::format("Cut at capture: the first {} of {} are shown.", kept, formatSize(total)));
  } else if (dumped < body.size()) {
    addSentence(view.note, fmt::format("Hex dump cut: the first {} of {} are shown.", dumpedSize, kept));
  }
  return view;
}

// 404 gives 4. Anything outside 100 to 599, such as 0, gives 0.
int statusClass(int status) { return status >= 100 && status <= 599 ? status / 100 : 0; }

bool matchesFilter(const Exchange& e, std::string_view needle) {
  needle = orv::TrimSpace(needle);
  if (needle.empty()) return true;
  // Folds only A to Z, independent of the locale. Bytes of other characters must match exactly.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  auto contains = [&](std::string_view hay) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end(),
                       [&](char a, char b) { return lower(a) == lower(b); }) != hay.end();
  };
  if (contains(e.method) || contains(e.target) || contains(e.reason)) return true;
  // A status of 0 is skipped, so a filter of "0" does not match it.
  return e.status != 0 && contains(std::to_string(e.status));
}

}  // namespace zl::traffic
