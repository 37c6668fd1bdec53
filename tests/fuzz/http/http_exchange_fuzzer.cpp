// libFuzzer target for the passive HTTP/1.x exchange parser. The input is a
// connection: records of one header byte (top bit: response direction; low
// seven bits: length) and that many bytes; a last lone header byte with the
// top bit set ends the response direction cleanly before the connection ends.
// Properties: no crash or sanitizer report on any bytes; the same exchanges
// and end state whether each record is fed whole or byte by byte; every
// exchange keeps at most the capture limit of each body, counts at least what
// it keeps and says it was cut exactly when it counted more; and an exchange
// built in a reused record is the same as one built in a new record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/inspect/capture_store.h"
#include "engine/inspect/http_parser.h"

namespace {

using orv::inspect::Direction;
using orv::inspect::Exchange;
using orv::inspect::ExchangeParser;
using orv::inspect::HttpMessage;
using orv::inspect::ParserLimits;
using orv::inspect::Stamp;

constexpr ParserLimits kLimits{.maxHeaderBlock = 512, .maxBodyCapture = 64};

struct Record {
  Direction dir;
  std::string bytes;
};

void CheckBody(const HttpMessage& m) {
  if (m.body.size() > kLimits.maxBodyCapture) std::abort();
  if (m.bodySize < static_cast<std::int64_t>(m.body.size())) std::abort();
  if (m.bodyTruncated != (m.bodySize > static_cast<std::int64_t>(m.body.size()))) std::abort();
}

std::string Summary(const Exchange& e) {
  std::string s = e.method + ' ' + e.target + ' ' + e.version + ' ' + std::to_string(e.status) + ' ' + e.reason;
  for (const auto* m : {&e.request, &e.response}) {
    s += '|' + std::to_string(m->headers.size()) + ',' + std::to_string(m->trailers.size()) + ',' +
         std::to_string(m->bodySize) + ',' + m->body + (m->complete ? "c" : "i");
    for (const auto& h : m->headers) s += h.name + ':' + h.value + ';';
  }
  for (int i : e.interimStatuses) s += ' ' + std::to_string(i);
  s += e.upgraded ? " u" : "";
  s += e.complete ? " c" : " i";
  return s;
}

// Byte by byte, each exchange is also built in the record of the one before,
// emptied for reuse as the capture store empties what it hands back, its
// fields handed over as spare ones.
std::vector<std::string> Feed(const std::vector<Record>& records, bool eof, bool bytewise, int& state) {
  std::vector<std::string> out;
  std::shared_ptr<Exchange> previous;
  auto sink = [&](std::shared_ptr<Exchange> e) {
    CheckBody(e->request);
    CheckBody(e->response);
    out.push_back(Summary(*e));
    if (bytewise) previous = std::move(e);
  };
  auto source = [&](orv::inspect::SpareFields& spare) {
    if (!previous) return std::make_shared<Exchange>();
    orv::inspect::KeepFields(*previous, spare);
    orv::inspect::ResetForReuse(*previous);
    return std::move(previous);
  };
  ExchangeParser parser(sink, source, kLimits);
  const Stamp now = Stamp::Now();
  for (const auto& r : records) {
    if (!bytewise) {
      parser.Feed(r.dir, r.bytes, now);
      continue;
    }
    for (char c : r.bytes) parser.Feed(r.dir, std::string_view(&c, 1), now);
  }
  if (eof) parser.OnEof(Direction::kResponse, now);
  parser.Finish(now);
  state = static_cast<int>(parser.State());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<Record> records;
  bool eof = false;
  std::size_t pos = 0;
  while (pos < size) {
    const std::uint8_t h = data[pos++];
    const std::size_t len = h & 0x7f;
    const Direction dir = (h & 0x80) ? Direction::kResponse : Direction::kRequest;
    if (pos == size) {
      eof = dir == Direction::kResponse;
      break;
    }
    const std::size_t take = len < size - pos ? len : size - pos;
    records.push_back({dir, std::string(reinterpret_cast<const char*>(data + pos), take)});
    pos += take;
  }
  int wholeState = 0, byteState = 0;
  const auto whole = Feed(records, eof, false, wholeState);
  const auto bytewise = Feed(records, eof, true, byteState);
  if (whole != bytewise || wholeState != byteState) std::abort();
  return 0;
}
