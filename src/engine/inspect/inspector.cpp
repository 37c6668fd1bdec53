/*
 * Counts connections and bytes per proxy, and passes what each connection carries to an HTTP
 * parser whose exchanges go to the inspector's store. A tap is told of a chunk by Read and parses
 * it on Forwarded, on the next Read of that direction or on OnEof. Until then it holds only a
 * view, so the caller must keep the bytes alive. Taps update the shared counters atomically, while
 * Traffic samples them under the mutex to work out rates.
 */
#include "engine/inspect/inspector.h"

#include <utility>

namespace orv::inspect {

struct ProxyCounters {
  std::string tunnelId;   // guarded by Inspector::mu_
  std::string proxyType;  // guarded by Inspector::mu_
  std::atomic<std::int64_t> open{0};
  std::atomic<std::int64_t> total{0};
  std::atomic<std::int64_t> in{0};
  std::atomic<std::int64_t> out{0};
  struct Sample {
    std::chrono::steady_clock::time_point at;
    std::int64_t in;
    std::int64_t out;
  };
  std::deque<Sample> samples;  // guarded by Inspector::mu_
};

std::string JoinHostPort(const std::string& host, std::uint16_t port) {
  if (host.empty()) return {};
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

ConnTap::ConnTap(std::shared_ptr<Inspector> inspector, std::shared_ptr<ProxyCounters> counters, ConnectionInfo info,
                 std::uint64_t connectionId, bool parse)
    : inspector_(std::move(inspector)),
      counters_(std::move(counters)),
      info_(std::move(info)),
      connectionId_(connectionId) {
  // Counted before the parse check, so connections that are not parsed show up too. Close takes
  // the open count back.
  counters_->open.fetch_add(1, std::memory_order_relaxed);
  counters_->total.fetch_add(1, std::memory_order_relaxed);
  if (!parse) return;
  state_ = ParserState::kWatching;
  parser_ = std::make_unique<ExchangeParser>(
      [this](std::shared_ptr<Exchange> ex) {
        ex->connectionId = connectionId_;
        // The record may be a reused one; assigning into its strings can use the room they already
        // have.
        ex->tunnelId.assign(info_.tunnelId);
        ex->proxyName.assign(info_.proxyName);
        ex->clientAddr.assign(info_.clientAddr);
        inspector_->Store().Add(std::move(ex));
      },
      [this](SpareFields& spare) { return inspector_->Store().NewRecord(&spare); }, inspector_->Options().parser);
}

ConnTap::~ConnTap() { Close(); }

void ConnTap::Count(Direction dir, std::size_t n) {
  auto& c = dir == Direction::kRequest ? counters_->in : counters_->out;
  c.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
}

namespace {

std::size_t Index(Direction dir) { return dir == Direction::kRequest ? 0 : 1; }
Direction Other(Direction dir) { return dir == Direction::kRequest ? Direction::kResponse : Direction::kRequest; }

}  // namespace

void ConnTap::Read(Direction dir, std::span<const char> bytes) {
  Count(dir, bytes.size());
  if (!parser_ || bytes.empty()) return;
  // A join forwards a chunk before it reads the next; one that did not has
  // its earlier chunk taken as forwarded now.
  Forwarded(dir);
  // Forwarded may have dropped the parser, hence the second check. The order number runs across
  // both directions, and empty bytes mark a free slot.
  if (parser_) held_[Index(dir)] = Held{bytes, Stamp::Now(), ++reads_};
}

void ConnTap::Forwarded(Direction dir) {
  const Held& mine = held_[Index(dir)];
  if (!mine.bytes.empty()) ParseHeldUpTo(mine.order);
}

// Parses held chunks in the order they were read, up to the given number. With a request read as 1
// and its response as 2, forwarding the response first parses 1 and then 2, so the parser does not
// meet a response without its request. Forwarding the request parses 1 alone. The number is passed
// by value because parsing empties the slot it came from.
void ConnTap::ParseHeldUpTo(std::uint64_t order) {
  const Held& req = held_[Index(Direction::kRequest)];
  const Held& resp = held_[Index(Direction::kResponse)];
  const Direction first =
      !req.bytes.empty() && (resp.bytes.empty() || req.order < resp.order) ? Direction::kRequest : Direction::kResponse;
  for (Direction d : {first, Other(first)}) {
    const Held& h = held_[Index(d)];
    if (!h.bytes.empty() && h.order <= order) ParseHeld(d);
  }
}

void ConnTap::ParseHeld(Direction dir) {
  Held& h = held_[Index(dir)];
  if (h.bytes.empty()) return;
  const Held chunk = std::exchange(h, Held{});
  if (parser_) Parse(dir, chunk.bytes, chunk.seen);
}

void ConnTap::Parse(Direction dir, std::span<const char> bytes, const Stamp& seen) {
  if (!inspector_->CaptureEnabled()) {
    DropParser();
    // Set after DropParser, which would leave the parser's own last state here. Exchanges still
    // open are discarded, as Finish is not called.
    state_ = ParserState::kStopped;
    return;
  }
  parser_->Feed(dir, bytes, seen);
  if (parser_->State() != ParserState::kWatching) DropParser();
}

void ConnTap::OnEof(Direction dir) {
  if (!parser_) return;
  // Whatever is still held was read before the end.
  ParseHeldUpTo(reads_);
  if (!parser_) return;
  parser_->OnEof(dir, Stamp::Now());
  if (parser_->State() != ParserState::kWatching) DropParser();
}

// Needs a live parser, and must run after its calls have returned, since the sink is called from
// inside them.
void ConnTap::DropParser() {
  state_ = parser_->State();
  parser_.reset();
  held_ = {};
}

void ConnTap::Close() {
  if (closed_) return;
  // Keeps the destructor from lowering the open count again after an explicit Close.
  closed_ = true;
  // A chunk still held belongs to a forward that never finished; its bytes
  // may be gone by now, so it is not parsed.
  held_ = {};
  if (parser_) {
    if (inspector_->CaptureEnabled()) parser_->Finish(Stamp::Now());
    DropParser();
  }
  counters_->open.fetch_sub(1, std::memory_order_relaxed);
}

ParserState ConnTap::State() const { return parser_ ? parser_->State() : state_; }

std::shared_ptr<Inspector> Inspector::Create(InspectorOptions options) {
  return std::shared_ptr<Inspector>(new Inspector(std::move(options)));
}

Inspector::Inspector(InspectorOptions options) : options_(std::move(options)), store_(options_.store) {}

std::unique_ptr<ConnTap> Inspector::OpenConnection(ConnectionInfo info, bool parseHttp) {
  std::shared_ptr<ProxyCounters> counters;
  {
    std::lock_guard lock(mu_);
    auto& slot = counters_[info.proxyName];
    if (!slot) slot = std::make_shared<ProxyCounters>();
    // The newest connection sets these for the whole proxy name.
    slot->tunnelId = info.tunnelId;
    slot->proxyType = info.proxyType;
    counters = slot;
  }
  const std::uint64_t id = nextConnection_.fetch_add(1, std::memory_order_relaxed);
  // Decided once: a connection opened while capture is off stays unparsed if capture is turned on
  // later.
  const bool parse = parseHttp && CaptureEnabled();
  // shared_from_this needs the inspector to be owned by a shared_ptr, which Create provides.
  return std::make_unique<ConnTap>(shared_from_this(), std::move(counters), std::move(info), id, parse);
}

std::vector<ProxyTraffic> Inspector::Traffic(std::chrono::steady_clock::time_point now) {
  std::vector<ProxyTraffic> out;
  std::lock_guard lock(mu_);
  for (auto& [name, c] : counters_) {
    ProxyTraffic t;
    t.proxyName = name;
    t.tunnelId = c->tunnelId;
    t.proxyType = c->proxyType;
    t.openConnections = c->open.load(std::memory_order_relaxed);
    t.totalConnections = c->total.load(std::memory_order_relaxed);
    t.bytesIn = c->in.load(std::memory_order_relaxed);
    t.bytesOut = c->out.load(std::memory_order_relaxed);
    auto& s = c->samples;
    s.push_back({now, t.bytesIn, t.bytesOut});
    // Keep the newest sample at or before the window's start as the base.
    while (s.size() >= 2 && s[1].at <= now - options_.rateWindow) s.pop_front();
    // With a 10 s window, samples at 0, 4 and 12 s and a call at 15 s, the base is the one at 4 s
    // and the rate spans 11 s. On a first call the base is the sample just added, so no rate is
    // computed.
    const double secs = std::chrono::duration<double>(now - s.front().at).count();
    if (secs > 0) {
      t.bytesInPerSecond = static_cast<double>(t.bytesIn - s.front().in) / secs;
      t.bytesOutPerSecond = static_cast<double>(t.bytesOut - s.front().out) / secs;
    }
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace orv::inspect
