#include "engine/inspect/http_parser.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::inspect {

namespace {

constexpr std::size_t kMaxMethod = 32;
constexpr std::size_t kMaxChunkLine = 4096;
constexpr std::size_t kKeptHeadCapacity = 4096;
constexpr std::string_view kVersionPrefix = "HTTP/1.";

// The token characters of field names and methods, by byte.
constexpr std::array<bool, 256> kTchar = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool IsTchar(char ch) { return kTchar[static_cast<unsigned char>(ch)]; }

// Empties `s` and gives its buffer back (assigning an empty string would keep it).
void Release(std::string& s) { std::string().swap(s); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls `f` with each element of a comma list, white space trimmed, empty
// elements skipped.
template <class F>
void ForEachListItem(std::string_view v, F&& f) {
  for (;;) {
    const std::size_t comma = v.find(',');
    std::string_view item = Trim(v.substr(0, comma));
    if (!item.empty()) f(item);
    if (comma == std::string_view::npos) return;
    v.remove_prefix(comma + 1);
  }
}

// Whether a field name is `lower` (letters and '-', in lower case), ignoring
// case. Names are tokens by now, so setting the 0x20 bit can only fold the
// letters: no token byte turns into '-' by it.
bool NameIs(std::string_view name, std::string_view lower) {
  if (name.size() != lower.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if ((name[i] | 0x20) != lower[i]) return false;
  }
  return true;
}

bool ParseDecimal(std::string_view s, std::int64_t& out) {
  if (s.empty()) return false;
  std::int64_t v = 0;
  for (char c : s) {
    if (!IsDigit(c)) return false;
    if (v > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// What the fields of a head say about where its body ends, gathered field by
// field as the head is read (a head is read once per message, so no field is
// looked for twice).
struct Framing {
  bool hasTransferEncoding = false;
  bool chunked = false;  // the last transfer coding is chunked (set by Finish)
  bool hasLength = false;
  // Every Content-Length value (also in comma lists) the same valid number.
  bool lengthValid = true;
  std::int64_t length = 0;
  bool upgrade = false;  // an Upgrade field is present

  void Note(std::string_view name, std::string_view value) {
    switch (name.size()) {
      case 7:
        if (NameIs(name, "upgrade")) upgrade = true;
        break;
      case 14:
        if (!NameIs(name, "content-length")) break;
        hasLength = true;
        ForEachListItem(value, [&](std::string_view item) {
          std::int64_t n = 0;
          if (!ParseDecimal(item, n) || (lengths > 0 && n != length)) lengthValid = false;
          length = n;
          ++lengths;
        });
        break;
      case 17:
        if (!NameIs(name, "transfer-encoding")) break;
        hasTransferEncoding = true;
        ForEachListItem(value, [&](std::string_view item) { lastCoding = item; });
        break;
      default:
        break;
    }
  }
  // After the last field. `lastCoding` points into a value noted, which must
  // still be there.
  void Finish() {
    if (hasLength && lengths == 0) lengthValid = false;
    if (!lastCoding.empty()) chunked = EqualsNoCase(Trim(lastCoding.substr(0, lastCoding.find(';'))), "chunked");
  }

 private:
  std::size_t lengths = 0;
  std::string_view lastCoding;
};

Framing ScanFraming(const std::vector<Header>& headers) {
  Framing f;
  for (const auto& h : headers) f.Note(h.name, h.value);
  f.Finish();
  return f;
}

// Whole start lines (without their line feed), as the byte-by-byte check
// would pass them: used when a line arrives in one piece, so that its bytes
// are looked at in tight loops. A line these refuse goes through the byte
// check, which finds the byte that ends watching.
bool RequestLineOk(std::string_view l) {
  std::size_t i = 0;
  while (i < l.size() && IsTchar(l[i])) ++i;
  if (i == 0 || i > kMaxMethod || i == l.size() || l[i] != ' ') return false;
  const std::size_t target = ++i;
  while (i < l.size() && static_cast<unsigned char>(l[i]) > 0x20 && l[i] != 0x7f) ++i;
  if (i == target || i == l.size() || l[i] != ' ') return false;
  std::string_view version = l.substr(i + 1);
  if (!version.empty() && version.back() == '\r') version.remove_suffix(1);
  return version.size() == kVersionPrefix.size() + 1 && version.starts_with(kVersionPrefix) && IsDigit(version.back());
}

bool StatusLineOk(std::string_view l) {
  if (l.size() < 12 || !l.starts_with(kVersionPrefix) || !IsDigit(l[7]) || l[8] != ' ' || !IsDigit(l[9]) ||
      !IsDigit(l[10]) || !IsDigit(l[11])) {
    return false;
  }
  std::string_view rest = l.substr(12);
  if (rest.empty() || rest == "\r") return true;
  if (rest.front() != ' ') return false;
  // The reason may hold any byte; a carriage return only as the last one.
  const std::size_t cr = rest.find('\r');
  return cr == std::string_view::npos || cr + 1 == rest.size();
}

// Field lines, each ending in a line feed, up to an empty line. Fields that
// `out` holds already are spare ones: the parsed fields are written over them
// (their strings keep their room) and those left over are removed. With
// `framing`, what the fields say about the body is gathered on the way.
bool ParseFieldLines(std::string_view lines, std::vector<Header>& out, Framing* framing = nullptr) {
  std::size_t used = 0;
  auto finish = [&](bool ok) {
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(used), out.end());
    return ok;
  };
  bool folded = false;
  const char* p = lines.data();
  const char* const end = p + lines.size();
  while (p < end) {
    const char* eol = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (eol == nullptr) eol = end;
    const char* lineEnd = eol;
    if (lineEnd > p && lineEnd[-1] == '\r') --lineEnd;
    const char* const line = p;
    p = eol + (eol < end ? 1 : 0);
    if (lineEnd == line) break;
    if (*line == ' ' || *line == '\t') {
      // Obsolete line folding: the continuation joins the previous value.
      if (used == 0) return finish(false);
      std::string_view more = Trim(std::string_view(line, static_cast<std::size_t>(lineEnd - line)));
      if (!more.empty()) {
        std::string& value = out[used - 1].value;
        if (!value.empty()) value += ' ';
        value += more;
        folded = true;
      }
      continue;
    }
    // The name: token bytes up to the colon, in one pass. A line that has its
    // line feed ends in a byte that is no token byte, so the scan needs no
    // bound there.
    const char* colon = line;
    if (eol < end) {
      while (IsTchar(colon[0]) && IsTchar(colon[1]) && IsTchar(colon[2]) && IsTchar(colon[3])) colon += 4;
      while (IsTchar(*colon)) ++colon;
    } else {
      while (colon < lineEnd && IsTchar(*colon)) ++colon;
    }
    if (colon == line || colon >= lineEnd || *colon != ':') return finish(false);
    const std::string_view name(line, static_cast<std::size_t>(colon - line));
    const std::string_view value = Trim(std::string_view(colon + 1, static_cast<std::size_t>(lineEnd - colon - 1)));
    if (framing != nullptr) framing->Note(name, value);
    Header& h = used < out.size() ? out[used] : out.emplace_back();
    ++used;
    h.name.assign(name);
    h.value.assign(value);
  }
  finish(true);
  if (framing != nullptr) {
    // A value continued on the next line is only whole in the list.
    if (folded) {
      *framing = ScanFraming(out);
    } else {
      framing->Finish();
    }
  }
  return true;
}

// The length of a head that lies whole in `p[0, n)`, its start line passing
// the whole-line check; 0 when there is none. Counts its field lines. The
// usual head arrives whole in one piece and is read from it in place; anything
// else (a head in pieces, empty lines before it, a start line to be checked
// byte by byte, a head over the limit) is left to the byte-wise path.
std::size_t WholeHead(bool request, const char* p, std::size_t n, std::size_t& fieldLines) {
  const char* lf = static_cast<const char*>(std::memchr(p, '\n', n));
  if (lf == nullptr) return 0;
  const std::string_view line(p, static_cast<std::size_t>(lf - p));
  if (!(request ? RequestLineOk(line) : StatusLineOk(line))) return 0;
  std::size_t pos = line.size() + 1;
  std::size_t lines = 0;
  while (pos < n) {
    const char* eol = static_cast<const char*>(std::memchr(p + pos, '\n', n - pos));
    if (eol == nullptr) return 0;
    const std::size_t len = static_cast<std::size_t>(eol - (p + pos)) + 1;
    if (len == 1 || (len == 2 && p[pos] == '\r')) {
      fieldLines = lines;
      return pos + len;
    }
    ++lines;
    pos += len;
  }
  return 0;
}

std::string_view FirstLine(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string_view AfterFirstLine(std::string_view head) {
  const std::size_t eol = head.find('\n');
  return eol == std::string_view::npos ? std::string_view() : head.substr(eol + 1);
}

std::chrono::nanoseconds Since(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point t) {
  return std::max(std::chrono::nanoseconds(0), std::chrono::duration_cast<std::chrono::nanoseconds>(t - start));
}

}  // namespace

ExchangeParser::ExchangeParser(Sink sink, ParserLimits limits)
    : ExchangeParser([sink = std::move(sink)](std::shared_ptr<Exchange> ex) { sink(std::move(*ex)); }, {}, limits) {}

ExchangeParser::ExchangeParser(RecordSink sink, RecordSource source, ParserLimits limits)
    : sink_(std::move(sink)), source_(std::move(source)), limits_(limits) {
  if (!source_) source_ = [](SpareFields&) { return std::make_shared<Exchange>(); };
}

void ExchangeParser::Feed(Direction dir, std::span<const char> bytes, const Stamp& now) {
  if (state_ != ParserState::kWatching || bytes.empty()) return;
  if (dir == Direction::kRequest) {
    FeedRequest(bytes.data(), bytes.size(), now);
  } else {
    FeedResponse(bytes.data(), bytes.size(), now);
  }
}

void ExchangeParser::OnEof(Direction dir, const Stamp& now) {
  if (state_ != ParserState::kWatching || dir != Direction::kResponse) return;
  if (resp_.phase == SidePhase::kBody && resp_.mode == BodyMode::kClose) {
    if (Pending* x = ResponseTarget()) ResponseDone(*x, now);
  }
}

void ExchangeParser::Finish(const Stamp& now) {
  if (state_ != ParserState::kWatching) return;
  EmitAllIncomplete(now);
  state_ = ParserState::kFinished;
}

void ExchangeParser::FeedRequest(const char* p, std::size_t n, const Stamp& now) {
  while (n > 0 && state_ == ParserState::kWatching) {
    switch (req_.phase) {
      case SidePhase::kHead: {
        std::string_view head;
        const std::size_t used = ReadHead(req_, true, p, n, now, head);
        p += used;
        n -= used;
        if (!head.empty() && state_ == ParserState::kWatching) OnRequestHead(head, now);
        break;
      }
      case SidePhase::kBody: {
        bool done = false;
        const std::size_t used = ReadBody(req_, pending_.back().ex->request, p, n, now, done);
        p += used;
        n -= used;
        if (done && state_ == ParserState::kWatching) RequestDone(now);
        break;
      }
      case SidePhase::kHeld:
        if (held_.size() + n > limits_.maxHeaderBlock) {
          Stop("request bytes before the answer to a protocol switch over the limit", now);
          return;
        }
        held_.append(p, n);
        return;
    }
  }
}

void ExchangeParser::FeedResponse(const char* p, std::size_t n, const Stamp& now) {
  while (n > 0 && state_ == ParserState::kWatching) {
    if (resp_.phase == SidePhase::kHead) {
      std::string_view head;
      const std::size_t used = ReadHead(resp_, false, p, n, now, head);
      p += used;
      n -= used;
      if (!head.empty() && state_ == ParserState::kWatching) OnResponseHead(head, now);
      continue;
    }
    Pending* x = ResponseTarget();
    if (x == nullptr) {
      Stop("a response body without a request", now);
      return;
    }
    if (resp_.mode == BodyMode::kClose) {
      AppendBody(x->ex->response, p, n);
      return;
    }
    bool done = false;
    const std::size_t used = ReadBody(resp_, x->ex->response, p, n, now, done);
    p += used;
    n -= used;
    if (done && state_ == ParserState::kWatching) ResponseDone(*x, now);
  }
}

// The start line is checked byte by byte, so that a connection that is not
// HTTP/1.x is given up on after a few bytes instead of a whole header block.
// Inlined into the loop of ReadHead, its one caller: it runs for every byte
// of a start line.
[[gnu::always_inline]] inline bool ExchangeParser::CheckStartLineByte(Side& s, bool request, char c) {
  const std::size_t k = s.partLen++;
  if (request) {
    switch (s.linePart) {
      case 0:  // method
        if (c == ' ') {
          if (k == 0) return false;
          s.linePart = 1;
          s.partLen = 0;
          return true;
        }
        return IsTchar(c) && k < kMaxMethod;
      case 1:  // target
        if (c == ' ') {
          if (k == 0) return false;
          s.linePart = 2;
          s.partLen = 0;
          return true;
        }
        return static_cast<unsigned char>(c) > 0x20 && c != 0x7f;
      case 2:  // version
        if (k < kVersionPrefix.size()) return c == kVersionPrefix[k];
        if (k == kVersionPrefix.size()) return IsDigit(c);
        if (c == '\r') {
          s.linePart = 3;
          return true;
        }
        return c == '\n';
      default:
        return c == '\n';
    }
  }
  switch (s.linePart) {
    case 0:  // version
      if (k < kVersionPrefix.size()) return c == kVersionPrefix[k];
      if (k == kVersionPrefix.size()) return IsDigit(c);
      if (c != ' ') return false;
      s.linePart = 1;
      s.partLen = 0;
      return true;
    case 1:  // status code, then the reason or the line's end
      if (k < 3) return IsDigit(c);
      if (c == ' ') {
        s.linePart = 2;
        return true;
      }
      if (c == '\r') {
        s.linePart = 3;
        return true;
      }
      return c == '\n';
    case 2:  // reason
      if (c == '\r') s.linePart = 3;
      return true;
    default:
      return c == '\n';
  }
}

std::size_t ExchangeParser::ReadHead(Side& s, bool request, const char* p, std::size_t n, const Stamp& now,
                                     std::string_view& head) {
  if (s.head.empty() && s.blank == 0) {
    if (const std::size_t len = WholeHead(request, p, std::min(n, limits_.maxHeaderBlock), s.fieldLines)) {
      s.headStart = now;
      head = std::string_view(p, len);
      return len;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    const char c = p[i];
    if (s.head.empty()) {
      // Empty lines before a start line are skipped.
      if (c == '\r' || c == '\n') {
        if (++s.blank > limits_.maxHeaderBlock) {
          Stop("header block over the limit", now);
          return i + 1;
        }
        continue;
      }
      s.headStart = now;
    }
    if (s.head.size() + s.blank >= limits_.maxHeaderBlock) {
      Stop("header block over the limit", now);
      return i + 1;
    }
    // What the limit leaves of the head (at least a byte, by the check above).
    const std::size_t room = limits_.maxHeaderBlock - s.blank - s.head.size();
    if (s.lineDone) {
      // Header lines: from line feed to line feed up to the empty line, the
      // bytes taken at once; no further than the room.
      const char* base = p + i;
      const std::size_t had = s.head.size();
      const std::size_t take = std::min(n - i, room);
      std::size_t pos = 0;
      for (;;) {
        const void* lf = pos < take ? std::memchr(base + pos, '\n', take - pos) : nullptr;
        if (lf == nullptr) {
          s.head.append(base, take);
          if (take == n - i) return n;
          // The byte after the room is where the limit is met.
          Stop("header block over the limit", now);
          return i + take + 1;
        }
        pos = static_cast<std::size_t>(static_cast<const char*>(lf) - base) + 1;
        const std::size_t lineLen = had + pos - s.lineStart;
        const bool empty =
            lineLen == 1 ||
            (lineLen == 2 && (s.lineStart < had ? s.head[s.lineStart] : base[s.lineStart - had]) == '\r');
        s.lineStart = had + pos;
        if (empty) {
          s.head.append(base, pos);
          head = s.head;
          return i + pos;
        }
        ++s.fieldLines;
      }
    }
    // The start line. Whole in this piece and within the room: checked at once.
    if (s.linePart == 0 && s.partLen == 0) {
      const void* lf = std::memchr(p + i, '\n', std::min(n - i, room));
      if (lf != nullptr) {
        const std::size_t eol = static_cast<std::size_t>(static_cast<const char*>(lf) - p);
        const std::string_view line(p + i, eol - i);
        if (request ? RequestLineOk(line) : StatusLineOk(line)) {
          s.head.append(p + i, eol - i + 1);
          s.lineDone = true;
          s.lineStart = s.head.size();
          i = eol;
          continue;
        }
      }
    }
    // Otherwise its bytes are checked one by one up to its line feed (or the
    // first byte past the room), then taken at once.
    const std::size_t over = i + room;
    std::size_t j = i;
    for (;; ++j) {
      if (j == over) {
        s.head.append(p + i, j - i);
        Stop("header block over the limit", now);
        return j + 1;
      }
      const char b = p[j];
      if (!CheckStartLineByte(s, request, b)) {
        s.head.append(p + i, j - i + 1);
        std::string_view line = s.head;
        const bool preface = request && line.substr(0, line.find(' ')) == "PRI";
        Stop(preface   ? "HTTP/2 connection preface"
             : request ? "not an HTTP/1.x request"
                       : "not an HTTP/1.x response",
             now);
        return j + 1;
      }
      if (b == '\n' || j + 1 == n) break;
    }
    s.head.append(p + i, j - i + 1);
    if (p[j] == '\n') {
      s.lineDone = true;
      s.lineStart = s.head.size();
    }
    i = j;
  }
  return n;
}

std::size_t ExchangeParser::ReadBody(Side& s, HttpMessage& m, const char* p, std::size_t n, const Stamp& now,
                                     bool& done) {
  if (s.mode == BodyMode::kLength) {
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), s.remaining));
    AppendBody(m, p, take);
    s.remaining -= static_cast<std::int64_t>(take);
    done = s.remaining == 0;
    return take;
  }
  std::size_t i = 0;
  while (i < n) {
    switch (s.chunk) {
      case ChunkPhase::kSize: {
        const char c = p[i++];
        if (c != '\n') {
          if (s.line.size() >= kMaxChunkLine) {
            Stop("chunk size line over the limit", now);
            return i;
          }
          s.line.push_back(c);
          break;
        }
        // Hex digits, then optional extensions after ';' (ignored).
        std::int64_t size = 0;
        std::size_t digits = 0;
        for (char d : s.line) {
          int v = 0;
          if (IsDigit(d)) {
            v = d - '0';
          } else if (Lower(d) >= 'a' && Lower(d) <= 'f') {
            v = Lower(d) - 'a' + 10;
          } else {
            break;
          }
          if (size > (std::numeric_limits<std::int64_t>::max() >> 4)) {
            Stop("chunk size too large", now);
            return i;
          }
          size = size * 16 + v;
          ++digits;
        }
        std::string_view rest = std::string_view(s.line).substr(digits);
        if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
        rest = Trim(rest);
        if (digits == 0 || (!rest.empty() && rest.front() != ';')) {
          Stop("malformed chunk size", now);
          return i;
        }
        s.line.clear();
        if (size == 0) {
          s.chunk = ChunkPhase::kTrailers;
          s.trailerLineStart = 0;
        } else {
          s.remaining = size;
          s.chunk = ChunkPhase::kData;
        }
        break;
      }
      case ChunkPhase::kData: {
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n - i), s.remaining));
        AppendBody(m, p + i, take);
        i += take;
        s.remaining -= static_cast<std::int64_t>(take);
        if (s.remaining == 0) s.chunk = ChunkPhase::kDataEnd;
        break;
      }
      case ChunkPhase::kDataEnd: {
        const char c = p[i++];
        if (c == '\r' && s.line.empty()) {
          s.line.push_back(c);
        } else if (c == '\n') {
          s.line.clear();
          s.chunk = ChunkPhase::kSize;
        } else {
          Stop("malformed chunk", now);
          return i;
        }
        break;
      }
      case ChunkPhase::kTrailers: {
        const char c = p[i++];
        if (s.line.size() >= limits_.maxHeaderBlock) {
          Stop("trailer block over the limit", now);
          return i;
        }
        s.line.push_back(c);
        if (c != '\n') break;
        const std::size_t len = s.line.size() - s.trailerLineStart;
        const bool empty = len == 1 || (len == 2 && s.line[s.trailerLineStart] == '\r');
        s.trailerLineStart = s.line.size();
        if (!empty) break;
        if (!ParseFieldLines(s.line, m.trailers)) {
          Stop("malformed trailer field", now);
          return i;
        }
        done = true;
        return i;
      }
    }
  }
  return i;
}

void ExchangeParser::OnRequestHead(std::string_view head, const Stamp& now) {
  Pending& x = pending_.emplace_back();
  x.ex = source_(spare_);
  x.start = req_.headStart.mono;
  x.ex->started = req_.headStart.wall;
  std::string_view line = FirstLine(head);
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = line.find(' ', sp1 + 1);
  x.ex->method.assign(line.substr(0, sp1));
  x.ex->target.assign(line.substr(sp1 + 1, sp2 - sp1 - 1));
  x.ex->version.assign(line.substr(sp2 + 1));
  // The fields are built in spare ones where there are any. Room for as many
  // as the head has lines: the record is stored as it is.
  x.ex->request.headers.swap(spare_.request);
  x.ex->request.headers.reserve(req_.fieldLines);
  Framing framing;
  if (!ParseFieldLines(AfterFirstLine(head), x.ex->request.headers, &framing)) {
    pending_.pop_back();
    Stop("malformed request header field", now);
    return;
  }
  x.head = x.ex->method == "HEAD";
  x.connect = x.ex->method == "CONNECT";
  x.switchAsked = x.connect || framing.upgrade;

  BodyMode mode = BodyMode::kNone;
  if (framing.hasTransferEncoding) {
    if (!framing.chunked) {
      pending_.pop_back();
      Stop("request with a transfer coding other than chunked", now);
      return;
    }
    mode = BodyMode::kChunked;
  } else if (!framing.lengthValid) {
    pending_.pop_back();
    Stop("invalid Content-Length in a request", now);
    return;
  } else if (framing.hasLength && framing.length > 0) {
    mode = BodyMode::kLength;
  }

  ResetSide(req_);
  if (mode == BodyMode::kNone) {
    RequestDone(now);
    return;
  }
  req_.phase = SidePhase::kBody;
  req_.mode = mode;
  req_.remaining = mode == BodyMode::kLength ? framing.length : 0;
}

void ExchangeParser::RequestDone(const Stamp& /*now*/) {
  Pending& x = pending_.back();
  x.requestDone = true;
  x.ex->request.complete = true;
  // After a request to switch protocols the next bytes belong to whichever
  // protocol its answer picks; they wait for it.
  const bool hold = x.switchAsked && !x.responseDone;
  ResetSide(req_);
  if (hold) req_.phase = SidePhase::kHeld;
  EmitFinished();
}

void ExchangeParser::OnResponseHead(std::string_view head, const Stamp& now) {
  Pending* x = ResponseTarget();
  if (x == nullptr) {
    Stop("a response without a request", now);
    return;
  }
  std::string_view line = FirstLine(head);
  const int status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  if (!x->ex->timeToFirstByte) x->ex->timeToFirstByte = Since(x->start, resp_.headStart.mono);
  // Parsed into the record's own list (an interim answer's fields are not
  // kept; neither are those of a head that turns out malformed).
  std::vector<Header>& headers = x->ex->response.headers;
  if (headers.empty()) headers.swap(spare_.response);
  headers.reserve(resp_.fieldLines);
  Framing framing;
  if (!ParseFieldLines(AfterFirstLine(head), headers, &framing)) {
    headers.clear();
    Stop("malformed response header field", now);
    return;
  }
  if (status >= 100 && status < 200 && status != 101) {
    headers.clear();
    x->ex->interimStatuses.push_back(status);
    ResetSide(resp_);
    return;
  }
  x->ex->status = status;
  x->ex->responseVersion.assign(line.substr(0, 8));
  x->ex->reason.assign(line.size() > 13 ? line.substr(13) : std::string_view());

  if (status == 101 || (x->connect && status / 100 == 2)) {
    x->ex->upgraded = true;
    x->ex->response.complete = true;
    x->requestDone = true;
    x->responseDone = true;
    x->ex->duration = Since(x->start, now.mono);
    GoOpaque(now);
    return;
  }

  BodyMode mode = BodyMode::kClose;
  if (x->head || status == 204 || status == 304) {
    mode = BodyMode::kNone;
  } else if (framing.hasTransferEncoding) {
    mode = framing.chunked ? BodyMode::kChunked : BodyMode::kClose;
  } else if (!framing.lengthValid) {
    Stop("invalid Content-Length in a response", now);
    return;
  } else if (framing.hasLength) {
    mode = framing.length > 0 ? BodyMode::kLength : BodyMode::kNone;
  }

  // A final answer that did not switch protocols: the request bytes held
  // back for it are HTTP again.
  const bool release = x->switchAsked;
  x->switchAsked = false;
  ResetSide(resp_);
  if (mode == BodyMode::kNone) {
    ResponseDone(*x, now);
  } else {
    resp_.phase = SidePhase::kBody;
    resp_.mode = mode;
    resp_.remaining = mode == BodyMode::kLength ? framing.length : 0;
  }
  if (release && state_ == ParserState::kWatching && req_.phase == SidePhase::kHeld) {
    req_.phase = SidePhase::kHead;
    std::string held = std::move(held_);
    held_.clear();
    FeedRequest(held.data(), held.size(), now);
  }
}

void ExchangeParser::ResponseDone(Pending& x, const Stamp& now) {
  x.responseDone = true;
  x.ex->response.complete = true;
  x.ex->duration = Since(x.start, now.mono);
  ResetSide(resp_);
  EmitFinished();
}

ExchangeParser::Pending* ExchangeParser::ResponseTarget() {
  for (auto& x : pending_) {
    if (!x.responseDone) return &x;
  }
  return nullptr;
}

void ExchangeParser::EmitFinished() {
  while (!pending_.empty() && pending_.front().requestDone && pending_.front().responseDone) {
    // The record itself is handed over; nothing is copied.
    Exchange& ex = *pending_.front().ex;
    ex.complete = ex.request.complete && ex.response.complete;
    sink_(std::move(pending_.front().ex));
    pending_.pop_front();
  }
}

void ExchangeParser::GoOpaque(const Stamp& now) {
  state_ = ParserState::kOpaque;
  // Everything up to the exchange that switched is reported; requests read
  // after it were bytes of the new protocol.
  while (!pending_.empty()) {
    Pending x = std::move(pending_.front());
    pending_.pop_front();
    const bool last = x.ex->upgraded;
    if (!x.responseDone) x.ex->duration = Since(x.start, now.mono);
    x.ex->complete = x.ex->request.complete && x.ex->response.complete;
    sink_(std::move(x.ex));
    if (last) break;
  }
  pending_.clear();
  req_ = Side{};
  resp_ = Side{};
  Release(held_);
}

void ExchangeParser::Stop(std::string reason, const Stamp& now) {
  if (state_ != ParserState::kWatching) return;
  state_ = ParserState::kStopped;
  stopReason_ = std::move(reason);
  EmitAllIncomplete(now);
}

void ExchangeParser::EmitAllIncomplete(const Stamp& now) {
  while (!pending_.empty()) {
    Pending x = std::move(pending_.front());
    pending_.pop_front();
    if (!x.responseDone) x.ex->duration = Since(x.start, now.mono);
    x.ex->complete = false;
    sink_(std::move(x.ex));
  }
  req_ = Side{};
  resp_ = Side{};
  Release(held_);
}

void ExchangeParser::ResetSide(Side& s) {
  // The next message on the connection reuses the head's buffer, unless an
  // unusually large head grew it. Field by field: this runs twice a message.
  s.head.clear();
  if (s.head.capacity() > kKeptHeadCapacity) Release(s.head);
  Release(s.line);
  s.phase = SidePhase::kHead;
  s.blank = 0;
  s.linePart = 0;
  s.partLen = 0;
  s.lineDone = false;
  s.lineStart = 0;
  s.fieldLines = 0;
  s.headStart = Stamp{};
  s.mode = BodyMode::kNone;
  s.chunk = ChunkPhase::kSize;
  s.remaining = 0;
  s.trailerLineStart = 0;
}

void ExchangeParser::AppendBody(HttpMessage& m, const char* p, std::size_t n) {
  m.bodySize += static_cast<std::int64_t>(n);
  const std::size_t room = limits_.maxBodyCapture - std::min(limits_.maxBodyCapture, m.body.size());
  const std::size_t take = std::min(room, n);
  m.body.append(p, take);
  if (take < n) m.bodyTruncated = true;
}

}  // namespace orv::inspect
