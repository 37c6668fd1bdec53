/*
 * Builds a throwaway certificate authority, issues server certificates from it and runs a TLS
 * server that records its traffic. A request is stored before routing and its body is completed
 * after routing, with the two steps linked by the request object's address. The record list, the
 * gates and that link share one mutex, since handlers run on server threads while tests query from
 * their own. Routes go in first, then Start() makes the port known, and Stop() releases blocked
 * handlers before joining.
 */
#include "support/https_fixture.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>

namespace zltest {
namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

PKeyPtr NewKey() {
  PKeyPtr key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "key generation");
  return key;
}

// `issuer` supplies the data for extensions that refer to the signer; for a self-signed
// certificate it is `cert` itself.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// A null `issuer` and `issuerKey` make the certificate self-signed with `key`.
X509Ptr NewCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey, bool isCA,
                const std::vector<std::string>& altNames) {
  static std::atomic<long> serial{1000};
  X509Ptr cert(X509_new());
  Check(cert != nullptr, "certificate");
  X509* x = cert.get();
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  // Backdated by an hour to tolerate clock differences.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // The subject name must be set by now, because a self-signed certificate copies its own as
  // issuer.
  X509* signer = issuer ? issuer : x;
  X509_set_issuer_name(x, X509_get_subject_name(signer));
  // Hashes the public key set above. It must precede the authority identifier, which for a
  // self-signed certificate is taken from this extension.
  AddExt(x, signer, NID_subject_key_identifier, "hash");
  AddExt(x, signer, NID_authority_key_identifier, "keyid:always");
  if (isCA) {
    AddExt(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(x, signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(x, signer, NID_key_usage, "critical,digitalSignature");
    AddExt(x, signer, NID_ext_key_usage, "serverAuth");
    std::string sans;
    for (const auto& n : altNames) sans += (sans.empty() ? "" : ",") + n;
    if (!sans.empty()) AddExt(x, signer, NID_subject_alt_name, sans);
  }
  // Signing comes last because the signature covers everything set above.
  Check(X509_sign(x, issuerKey ? issuerKey : key, EVP_sha256()) > 0, "signing");
  return cert;
}

}  // namespace

TestCA::TestCA(const std::string& commonName) : key_(NewKey()) {
  cert_ = NewCert(key_.get(), commonName, nullptr, nullptr, true, {});
  // A writable array, since mkstemp replaces the X's with the real name, kept below for clients
  // and for unlink.
  char path[] = "/tmp/zl-test-ca-XXXXXX";
  int fd = mkstemp(path);
  Check(fd >= 0, "temporary file");
  FILE* f = fdopen(fd, "w");
  Check(f != nullptr, "temporary file");
  PEM_write_X509(f, cert_.get());
  fclose(f);
  certFile_ = path;
}

TestCA::~TestCA() { unlink(certFile_.c_str()); }

ServerCert TestCA::Issue(const std::vector<std::string>& altNames) const {
  ServerCert sc;
  sc.key = NewKey();
  sc.cert = NewCert(sc.key.get(), "test server", cert_.get(), key_.get(), false, altNames);
  return sc;
}

// Opening is permanent: later Wait() calls return true at once.
void Gate::Open() {
  {
    std::lock_guard lock(mu_);
    open_ = true;
  }
  cv_.notify_all();
}

bool Gate::Wait(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [&] { return open_; });
}

std::string SeenRequest::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

HttpsServer::HttpsServer(const TestCA& ca, const std::vector<std::string>& altNames) {
  ServerCert sc = ca.Issue(altNames);
  server_ = std::make_unique<httplib::SSLServer>(sc.cert.get(), sc.key.get());
  Check(server_->is_valid(), "TLS server setup");
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    SeenRequest s{req.method, req.target, req.path, req.body, req.headers};
    {
      std::lock_guard lock(mu_);
      // The index the record is about to get: with two stored, it is 2. An index stays valid when
      // the vector reallocates.
      open_[&req] = seen_.size();
      seen_.push_back(std::move(s));
    }
    cv_.notify_all();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // The body is read after routing starts; fill it in before the reply goes out.
  server_->set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lock(mu_);
    auto it = open_.find(&req);
    if (it == open_.end()) return;
    // WaitFor() can return before this has run, so a record seen early may lack its body.
    seen_[it->second].body = req.body;
    // The address may be reused by a later request, so the link must go.
    open_.erase(it);
  });
}

HttpsServer::~HttpsServer() { Stop(); }

void HttpsServer::Start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  Check(port_ > 0, "bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only reaches a server whose accept loop runs: wait for it.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Gates open first, otherwise join would wait on handlers still blocked in them. Harmless before
// Start() and when repeated, as the thread is then not joinable.
void HttpsServer::Stop() {
  {
    std::lock_guard lock(mu_);
    for (auto& g : gates_) g->Open();
  }
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

// Shared ownership keeps the gate valid for handlers and for Stop().
std::shared_ptr<Gate> HttpsServer::NewGate() {
  auto g = std::make_shared<Gate>();
  std::lock_guard lock(mu_);
  gates_.push_back(g);
  return g;
}

std::vector<SeenRequest> HttpsServer::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

// Compares the whole path without its query: "/a?x=1" counts for "/a", "/a/b" does not.
int HttpsServer::Count(const std::string& method, const std::string& path) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& s : seen_) n += (s.method == method && s.path == path) ? 1 : 0;
  return n;
}

// Searches all recorded requests, so one that arrived before the call satisfies it immediately.
bool HttpsServer::WaitFor(const std::string& method, const std::string& path, std::chrono::milliseconds d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [&] {
    for (const auto& s : seen_) {
      if (s.method == method && s.path == path) return true;
    }
    return false;
  });
}

}  // namespace zltest
