// What the Traffic page's detail pane shows of a captured body, the colour
// class of a status, and the page's text filter. Qt-free: the page renders
// the texts made here as they are.
#pragma once

#include <string>
#include <string_view>

#include "core/traffic/exchange.h"

namespace zl::traffic {

enum class BodyKind { kEmpty, kJson, kForm, kText, kBinary };

struct BodyView {
  BodyKind kind = BodyKind::kEmpty;
  // What the pane shows: pretty JSON, "name: value" lines of a decoded form,
  // the text, or a hex dump. Lines are joined by "\n", with none after the last.
  std::string text;
  // One line under the body, empty when there is nothing to say.
  std::string note;
};

// Bytes of a body that are dumped in hex at most.
inline constexpr std::size_t kHexDumpLimit = 64 * 1024;
// Pretty JSON longer than this is not made (deep nesting indents every line
// further); the body shows as text instead.
inline constexpr std::size_t kPrettyJsonLimit = 8 * 1024 * 1024;

// How the pane shows one message's body, from its Content-Type (parameters
// ignored, any letter case), its Content-Encoding and its bytes:
//  - kJson for application/json and any "+json" type, and for a body of no or
//    another type (not text/*, not a form) whose bytes are a JSON object or
//    array: re-indented with two spaces, one member or element a line, "key":
//    value with one space; the tokens keep their bytes (1.10 stays 1.10,
//    escapes stay escapes), key order and duplicate keys stay; "{}" and "[]"
//    when empty. A body that is not JSON (one cut at capture, say) shows as
//    text or in hex.
//  - kForm for application/x-www-form-urlencoded text: one "name: value" line
//    a pair, in order, '+' read as a space and %XX decoded (a malformed escape
//    stays as it is); a pair without "=" has an empty value, empty pairs are
//    left out. In a decoded name or value a line feed shows as "\n", a carriage
//    return as "\r", and the bytes of other control characters and of
//    sequences that are not UTF-8 as "\xNN".
//  - kText for UTF-8 without control characters other than tab, CR and LF:
//    the bytes as they are. In a body cut at capture, a character cut in the
//    middle at the end is left out.
//  - kBinary otherwise, and for any content coding other than identity (the
//    bytes are not decoded): a hex dump of 16 bytes a line,
//    "00000000  48 65 6c 6c 6f 0a 00 01  02 03 04 05 06 07 08 09  |Hello...........|"
//    (offset, two spaces, the bytes with an extra space after the eighth, a
//    short last line padded, two spaces, the bytes as printable ASCII or '.'),
//    of the first kHexDumpLimit bytes.
//  - kEmpty when no body byte was kept.
// The note is made of these sentences, in this order (sizes by formatSize):
//  "Encoded with gzip: shown as captured."   a content coding ("gzip, br" for two)
//  "Too large to indent: shown as captured." pretty JSON over kPrettyJsonLimit
//  "Cut at capture: the first 262.1 kB of 1.2 MB are shown."
//  "Hex dump cut: the first 65.5 kB of 100.0 kB are shown."
//  "Cut at capture at 262.1 kB of 1.2 MB; the hex dump shows the first 65.5 kB."
//  "Not kept at capture: 1.2 MB."            no byte kept of a body that had some
BodyView bodyView(const HttpMessage& message);

// Status class for colouring: 0 for none (no response, or a status outside
// 100..599), 1..5 for 1xx..5xx.
int statusClass(int status);

// The Traffic page's text filter: true when `needle` (white space around it
// removed; empty matches everything) occurs, ASCII letter case ignored, in the
// method, the target (path and query as sent), the status as digits ("404",
// not when no response head came) or the response's reason phrase.
bool matchesFilter(const Exchange& e, std::string_view needle);

}  // namespace zl::traffic
