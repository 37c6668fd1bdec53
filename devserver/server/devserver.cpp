/*
 * Brings the whole service up in dependency order and takes it down again. Start prepares the
 * directory, certificates and store, reserves the tunnel and HTTP ports, starts the tunnel server
 * on those sockets, binds the API, and only then creates or reports the demo account. The API runs
 * on its own thread, and Start returns once that thread is serving. Any failure returns early, and
 * destroying the half-built object stops whatever was already running.
 */
#include "devserver/server/devserver.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "devserver/common/crypto.h"
#include "devserver/common/timefmt.h"

namespace zl::dev {

orv::Result<std::unique_ptr<ReservedPort>> ReservedPort::Listen(int port, const char* what) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return orv::errorf("{} socket: {}", what, std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Bound to loopback, so other machines cannot connect.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    // Saved first because close may overwrite errno before the message is built.
    int e = errno;
    ::close(fd);
    return orv::errorf("cannot listen on {} port 127.0.0.1:{}: {}", what, port, std::strerror(e));
  }
  // Reads the address back because port 0 lets the kernel choose; the object must report the real
  // number.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<ReservedPort>(new ReservedPort(fd, ntohs(addr.sin_port)));
}

ReservedPort::~ReservedPort() { ::close(fd_); }

nlohmann::ordered_json DefaultRelease(const std::string& version) {
  nlohmann::ordered_json j;
  j["version"] = version;
  j["notes"] = "Development build served by zephlane-devserver.";
  j["published_at"] = FormatRfc3339(UnixNow());
  j["platforms"] = {{"linux-amd64", {{"url", "/downloads"}}}};
  return j;
}

orv::Result<std::unique_ptr<DevServer>> DevServer::Start(const Options& options, std::ostream& out,
                                                         std::function<void(const std::string&)> log) {
  std::unique_ptr<DevServer> s(new DevServer());
  s->options_ = options;
  std::error_code ec;
  // True only when the directory was newly made, so an existing one keeps its permissions.
  bool created_dir = std::filesystem::create_directories(options.data_dir, ec);
  if (ec) return orv::errorf("create data directory {}: {}", options.data_dir, ec.message());
  // Keys and the database live here: a directory we make is the owner's alone.
  if (created_dir) ::chmod(options.data_dir.c_str(), 0700);

  auto certs = EnsureCertificates(options.data_dir, options.domain);
  if (!certs.ok()) return orv::errorf("certificates in {}: {}", options.data_dir, certs.error());
  s->certs_ = certs.value();

  std::string db = options.db_path.empty() ? options.data_dir + "/zephlane.db" : options.db_path;
  auto store = Store::Open(db);
  if (!store.ok()) return store.error();
  s->store_ = std::move(store.value());

  auto tunnel = ReservedPort::Listen(options.tunnel_port, "tunnel");
  if (!tunnel.ok()) return tunnel.error();
  s->tunnel_ = std::move(tunnel.value());
  auto http = ReservedPort::Listen(options.http_port, "http");
  if (!http.ok()) return http.error();
  s->http_ = std::move(http.value());

  TunnelServerConfig tcfg;
  tcfg.cert_path = s->certs_.server_cert;
  tcfg.key_path = s->certs_.server_key;
  tcfg.domain = options.domain;
  // The tunnel server gets the descriptors while the ReservedPort objects stay in this object,
  // which also supplies the real port numbers for the API settings and the ready line.
  tcfg.tunnel_fd = s->tunnel_->fd();
  tcfg.http_fd = s->http_->fd();
  tcfg.http_port = s->http_->port();
  auto tunnel_server = TunnelServer::Start(*s->store_, std::move(tcfg));
  if (!tunnel_server.ok()) return tunnel_server.error();
  s->tunnel_server_ = std::move(tunnel_server.value());

  ApiConfig cfg;
  cfg.cert_path = s->certs_.server_cert;
  cfg.key_path = s->certs_.server_key;
  cfg.domain = options.domain;
  cfg.http_port = s->http_->port();
  cfg.tunnel_port = s->tunnel_->port();
  cfg.tcp_ports = options.tcp_ports;
  cfg.default_release = DefaultRelease(options.release_version);
  cfg.log = std::move(log);
  s->api_ = std::make_unique<ApiServer>(*s->store_, std::move(cfg));
  auto port = s->api_->Bind(options.api_port);
  if (!port.ok()) return port.error();
  s->api_port_ = port.value();
  // Every port is bound now, so a failed start never prints credentials it then loses.
  auto demo = s->store_->FindAccountByEmail(options.demo_email);
  if (!demo.ok()) return demo.error();
  if (!demo.value()) {
    // This password exists in plain form only during this start; later starts find the account and
    // can print just the e-mail.
    std::string password = options.demo_password.value_or(RandomHex(12));
    NewAccount na;
    na.email = options.demo_email;
    na.password_hash = HashPassword(password, PasswordIterations());
    na.plan = "pro";
    na.verified = true;
    auto created = s->store_->CreateAccount(na);
    if (!created.ok()) return orv::errorf("create demo account: {}", created.error());
    out << "demo account created (plan Pro)\n";
    out << "demo email: " << created->email << "\n";
    out << "demo password: " << password << "\n";
  } else {
    out << "demo email: " << demo.value()->email << "\n";
    out << "demo password: (set at first start; 'zephlane-devserver admin --data DIR reset-password --email "
        << demo.value()->email << "' sets a new one)\n";
  }
  out.flush();

  // Captures pointers to the API server and the flag rather than the local s, which is moved out
  // on return. Both live on the heap and stay in place, and Stop joins the thread before they are
  // destroyed.
  s->api_thread_ = std::thread([api = s->api_.get(), ended = &s->api_ended_] {
    api->Run();
    ended->store(true);
  });
  // Stop() only works on a running server, and the ready line must mean "accepting".
  while (!s->api_->Running() && !s->api_ended_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The wait loop also ends when Run returns early; without this flag it would spin forever on a
  // server that never came up.
  if (s->api_ended_.load()) return orv::Error::New("the API server stopped at once");
  return s;
}

DevServer::~DevServer() { Stop(); }

// The null and joinable tests make this work on a partly started object and on a second call. The
// join must come before destruction, since destroying a joinable std::thread ends the process.
void DevServer::Stop() {
  if (api_) api_->Stop();
  if (api_thread_.joinable()) api_thread_.join();
  if (tunnel_server_) tunnel_server_->Stop();
}

// Needs both reserved ports, which are set on any object Start returns. The http field is a bare
// port number, unlike the other two.
std::string DevServer::ReadyLine() const {
  return fmt::format("zephlane-devserver ready api=https://127.0.0.1:{} tunnel=127.0.0.1:{} http={}", api_port_,
                     tunnel_->port(), http_->port());
}

}  // namespace zl::dev
