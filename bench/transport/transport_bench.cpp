// Moves data over loopback raw TCP and over TLS+yamux (our client, our server
// role) with 1 and 16 concurrent streams, and prints MiB/s and the ratio.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/write.hpp>
#include <cstdio>
#include <thread>

#include "engine/transport/dial.h"
#include "engine/transport/tls.h"
#include "engine/transport/yamux.h"

using namespace orv;
using namespace std::chrono_literals;

namespace {

// 512 MiB divides evenly by both stream counts main uses: 16 streams carry 32 MiB each, so the
// shares add up to the full total that Run divides by.
constexpr std::size_t kTotal = 512u << 20;  // bytes per run, split across streams

// Reads into one reused buffer and drops the data. An error from ReadSome is the way out, so the
// sender's end of stream has to show up as one.
asio::awaitable<void> Drain(Conn& c) {
  std::vector<char> buf(256 * 1024);
  while (true) {
    auto r = co_await c.ReadSome(asio::buffer(buf));
    if (r.ec) co_return;
  }
}

// Sends in slices of at most 256 KiB, the last one possibly shorter; a 32 MiB share takes 128
// writes. The closing ShutdownWrite tells the reader that no more data follows.
asio::awaitable<void> Pump(Conn& c, std::size_t bytes) {
  std::vector<char> buf(256 * 1024, 'x');
  for (std::size_t left = bytes; left > 0;) {
    auto n = std::min(left, buf.size());
    auto r = co_await c.Write(asio::buffer(buf.data(), n));
    if (r.ec) co_return;
    left -= n;
  }
  co_await c.ShutdownWrite();
}

// Runs the server on its own thread and io_context and the client on the calling thread, so the
// two ends can work in parallel. Gives MiB/s, or 0 when the server's TLS setup fails.
double Run(bool mux, int streams, const char* cert, const char* key) {
  asio::io_context server_io;
  // Port 0 lets the system pick a free port, read back below. The acceptor listens from here on,
  // before the client dials.
  asio::ip::tcp::acceptor acc(server_io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acc.local_endpoint().port();
  auto sctx = NewServerTLSConfig(cert, key);
  if (!sctx) {
    std::fprintf(stderr, "server TLS: %s\n", sctx.error().Text().c_str());
    return 0;
  }
  asio::co_spawn(
      server_io,
      [&]() -> asio::awaitable<void> {
        if (!mux) {
          for (int i = 0; i < streams; ++i) {
            auto [ec, s] = co_await acc.async_accept(kAwaitTuple);
            if (ec) co_return;
            auto c = std::make_shared<TcpConn>(std::move(s));
            // The lambda owns a shared_ptr to the connection and co_spawn keeps the lambda while
            // the coroutine runs, so the reference given to Drain stays valid.
            asio::co_spawn(
                server_io, [c]() { return Drain(*c); }, asio::detached);
          }
          co_return;
        }
        auto [ec, s] = co_await acc.async_accept(kAwaitTuple);
        if (ec) co_return;
        auto tls = std::make_unique<TlsConn>(std::make_unique<TcpConn>(std::move(s)), *sctx, TlsRole::kServer);
        const Error herr = co_await tls->Handshake();
        if (herr) co_return;
        auto sess = yamux::Session::Server(std::move(tls));
        for (int i = 0; i < streams; ++i) {
          auto a = co_await sess->Accept();
          if (a.ec) co_return;
          std::shared_ptr<yamux::Stream> st = std::move(a.value);
          asio::co_spawn(
              server_io, [st]() { return Drain(*st); }, asio::detached);
        }
        // Waiting here keeps this coroutine's hold on the session while the detached drains read
        // from its streams.
        co_await sess->WaitClosed();
      },
      asio::detached);
  std::thread server([&] { server_io.run(); });

  asio::io_context io;
  double secs = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        const std::string addr = "127.0.0.1:" + std::to_string(port);
        std::vector<std::unique_ptr<Conn>> conns;
        std::shared_ptr<yamux::Session> sess;
        if (mux) {
          auto tls = NewClientTLSConfig("", "", cert, "localhost");
          std::vector<DialOption> opts{WithTLSConfig(*tls)};
          auto c = co_await DialContext(Context::Background(), addr, std::move(opts));
          sess = yamux::Session::Client(std::move(c).value());
          for (int i = 0; i < streams; ++i) {
            auto o = co_await sess->Open();
            conns.push_back(std::move(o.value));
          }
        } else {
          for (int i = 0; i < streams; ++i) {
            std::vector<DialOption> none;
            auto c = co_await DialContext(Context::Background(), addr, none);
            conns.push_back(std::move(c).value());
          }
        }
        int done = 0;
        Event ev(ex);
        // The clock starts once every dial and stream open has been awaited, which leaves
        // connection setup out of the figure.
        const auto start = Clock::now();
        for (auto& c : conns) {
          asio::co_spawn(
              ex,
              [&, conn = c.get()]() -> asio::awaitable<void> {
                // conn is copied as a raw pointer because the loop variable is gone when the
                // coroutine resumes; conns keeps the object alive until all pumps have finished.
                co_await Pump(*conn, kTotal / streams);
                // A plain int is enough here: every client coroutine runs on io, which a single
                // thread drives.
                if (++done == streams) ev.NotifyAll();
              },
              asio::detached);
        }
        while (done < streams) {
          co_await ev.Wait();
        }
        if (sess) {
          // Data is out of the send queue; a ping round trip drains the wire.
          co_await sess->Ping();
        }
        secs = std::chrono::duration<double>(Clock::now() - start).count();
        conns.clear();
        if (sess) sess->Close();
      },
      asio::detached);
  io.run();
  acc.close();
  // By now the client coroutine is done. Stopping the context makes the server thread's run()
  // return, and the join must come before the locals that its coroutines reference go away.
  server_io.stop();
  server.join();
  return (kTotal / 1048576.0) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s cert.pem key.pem\n", argv[0]);
    return 2;
  }
  std::printf("| streams | raw TCP MiB/s | TLS+yamux MiB/s | ratio |\n|---:|---:|---:|---:|\n");
  // Raw runs before mux for each count, and the ratio is mux over raw: 2000 against 1000 MiB/s
  // prints 0.50.
  for (int streams : {1, 16}) {
    double raw = Run(false, streams, argv[1], argv[2]);
    double mux = Run(true, streams, argv[1], argv[2]);
    std::printf("| %d | %.0f | %.0f | %.2f |\n", streams, raw, mux, mux / raw);
  }
  return 0;
}
