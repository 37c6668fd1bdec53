// The dialer: TCP connect (directly or through an outbound proxy) followed by
// an ordered list of steps (proxy handshake, marker byte, TLS) that each may
// wrap the connection.
#pragma once

#include <any>
#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "engine/transport/conn.h"
#include "engine/transport/proxy_reply.h"
#include "engine/transport/tls.h"

namespace orv {

using namespace std::chrono_literals;

struct ProxyAuth {
  bool enable = false;
  std::string username;
  std::string password;
};

// The state one dial carries: its context and a small key/value store that
// before-steps fill for later steps.
struct DialState {
  Context ctx;
  std::map<std::string, std::any> store;
};

// A step after the connect: gets the connection so far and the target
// address, returns the connection to use from then on (maybe a wrapper).
using AfterStep = std::function<asio::awaitable<Result<ConnPtr>>(DialState&, ConnPtr, const std::string& addr)>;
struct AfterHook {
  std::uint64_t Priority = 0;
  AfterStep Hook;
};
using BeforeHook = std::function<void(DialState&)>;

// Name look-up of one dial: starts looking up `host` and `port` and calls
// `done` once, on `ex`, with the addresses to try, or never when the
// executor's context has shut down first. A dial that gives up (time-out,
// cancelled run) stops waiting for it at once; a late answer is dropped.
using Endpoints = std::vector<asio::ip::tcp::endpoint>;
using LookupDone = std::function<void(Result<Endpoints>)>;
using Resolver =
    std::function<void(const asio::any_io_executor& ex, std::string host, std::string port, LookupDone done)>;

// The system's look-up (getaddrinfo) on a thread of its own, which nothing
// waits for when the dial gives up or the executor's context is destroyed.
void SystemLookup(const asio::any_io_executor& ex, std::string host, std::string port, LookupDone done);

struct DialOptions {
  std::string protocol = "tcp";
  Clock::duration timeout = 30s;
  Clock::duration keep_alive = 0s;  // 0: the system's default; negative: off
  std::string laddr;
  std::string proxy_type;
  std::string proxy_address;
  std::vector<BeforeHook> before_hooks;
  std::vector<AfterHook> after_hooks;
  Resolver resolver;  // empty: SystemLookup
};
using DialOption = std::function<void(DialOptions&)>;

DialOption WithProtocol(std::string protocol);
// The time-out of name look-up and connect together.
DialOption WithTimeout(Clock::duration timeout);
DialOption WithKeepAlive(Clock::duration period);
DialOption WithLocalAddr(std::string laddr);
DialOption WithProxy(std::string type, std::string address);
// Stores the proxy credentials in the dial's store for the proxy step.
DialOption WithProxyAuth(ProxyAuth auth);
DialOption WithBeforeHook(BeforeHook hook);
DialOption WithAfterHook(AfterHook hook);
// Replaces the name look-up. No part of a test machine can make the system's
// look-up hang on demand, so tests of a look-up that never answers use this.
DialOption WithResolver(Resolver resolver);
// The TLS step at the highest priority, so that it runs last.
DialOption WithTLSConfig(std::shared_ptr<TLSConfig> cfg);
// The TLS step at a chosen priority.
AfterHook TLSStep(std::shared_ptr<TLSConfig> cfg, std::uint64_t priority);

inline constexpr std::uint64_t kHighestPriority = ~std::uint64_t{0};

// Joins host and port, with an IPv6 literal host in square brackets.
std::string JoinHostPort(const std::string& host, int port);
// Splits host:port ([v6]:port too).
bool SplitHostPort(const std::string& addr, std::string& host, std::string& port);

// Dials `address` (host:port) on the current executor. Cancelling `ctx` aborts
// the dial at once, during the name look-up too; the time-out covers look-up
// and connect together.
asio::awaitable<Result<ConnPtr>> DialContext(Context ctx, std::string address, std::vector<DialOption> options);

// Outbound proxy handshakes over an established connection to the proxy.
asio::awaitable<Error> HttpConnect(Conn& conn, const std::string& target, const ProxyAuth& auth);
asio::awaitable<Error> Socks5Connect(Conn& conn, const std::string& target, const ProxyAuth& auth);

}  // namespace orv
