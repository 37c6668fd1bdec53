/*
 * Keeps a small certificate authority and a server certificate on disk, reusing them while they
 * still fit. EnsureCertificates first loads or creates the CA, then decides whether the server
 * pair can stay, and otherwise issues a new one signed by that CA. IssueCert builds both kinds of
 * certificate, and the files are replaced through a temporary and a rename. Smart pointers own the
 * OpenSSL objects, and errors come from OpenSSL's per-thread queue, which is cleared after
 * expected failures.
 */
#include "devserver/common/pki.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

namespace zl::dev {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// Reports the oldest queued error and drops the rest, so a later failure isn't blamed on a stale
// entry.
std::string OpenSslError() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// Writes a file through `write` into a temporary with the given mode, then renames it.
template <class F>
orv::Error WriteFileAtomically(const std::string& path, mode_t mode, F&& write) {
  // The temporary sits beside the target, so the rename stays on one filesystem and readers see
  // either the old file or the new one. A leftover from an interrupted run is removed first, as
  // O_EXCL would fail on it.
  std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  // The mode applies from creation, so a private key is never on disk with wider permissions, even
  // briefly.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return orv::errorf("create {}: {}", tmp, std::strerror(errno));
  FILE* f = ::fdopen(fd, "w");
  if (f == nullptr) {
    ::close(fd);
    return orv::errorf("open {}: {}", tmp, std::strerror(errno));
  }
  bool ok = write(f);
  // fclose comes first in the expression so that the file is closed even after a failed write; it
  // also flushes, so a full disk may only show up here.
  ok = (std::fclose(f) == 0) && ok;
  if (!ok) {
    ::unlink(tmp.c_str());
    return orv::errorf("write {}: {}", path, OpenSslError());
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return orv::errorf("rename {}: {}", path, std::strerror(errno));
  return {};
}

orv::Error WriteKey(const std::string& path, EVP_PKEY* key) {
  return WriteFileAtomically(
      path, 0600, [&](FILE* f) { return PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1; });
}

orv::Error WriteCert(const std::string& path, X509* cert) {
  return WriteFileAtomically(path, 0644, [&](FILE* f) { return PEM_write_X509(f, cert) == 1; });
}

// Null covers a missing file as well as one that doesn't parse; EnsureCertificates treats both as
// a reason to generate anew.
KeyPtr ReadKey(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return nullptr;
  KeyPtr key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return key;
}

CertPtr ReadCert(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return nullptr;
  CertPtr cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return cert;
}

// The context gives OpenSSL the certificates from which it computes the "hash" and "keyid" values.
// X509_add_ext stores a copy, so the extension is freed here either way.
bool AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key` with common name `cn`, valid for `days`, signed by
// (issuer, issuer_key); a null issuer makes it self-signed.
orv::Result<CertPtr> IssueCert(EVP_PKEY* key, const std::string& cn, long days, X509* issuer, EVP_PKEY* issuer_key,
                               const std::vector<std::pair<int, std::string>>& exts) {
  CertPtr cert(X509_new());
  if (!cert) return orv::errorf("new certificate: {}", OpenSslError());
  // X.509 versions count from zero: 2 means v3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return orv::errorf("certificate serial: {}", OpenSslError());
  // Clearing the top bit keeps the serial positive in its signed ASN.1 encoding.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starting an hour in the past tolerates clients whose clocks run slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 86400L);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Zephlane development"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // Extensions come after the public key and names are set, because the subject key identifier is
  // hashed from the key. Signing must stay last, since the signature covers all of these fields.
  for (const auto& [nid, value] : exts) {
    if (!AddExt(cert.get(), signer, nid, value)) return orv::errorf("certificate extension: {}", OpenSslError());
  }
  if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) {
    return orv::errorf("sign certificate: {}", OpenSslError());
  }
  return cert;
}

KeyPtr NewKey() { return KeyPtr(EVP_EC_gen("P-256")); }

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// Safe to call at each start: matching files are left untouched. A replaced CA also forces a new
// server certificate, and clients that trusted the old ca.pem need the new one.
orv::Result<CertificatePaths> EnsureCertificates(const std::string& dir, const std::string& domain) {
  CertificatePaths p{dir + "/ca.pem", dir + "/ca-key.pem", dir + "/server.pem", dir + "/server-key.pem"};
  std::string domain_file = dir + "/server.domain";

  KeyPtr ca_key = ReadKey(p.ca_key);
  CertPtr ca_cert = ReadCert(p.ca_cert);
  bool new_ca = false;
  if (!ca_key || !ca_cert || X509_check_private_key(ca_cert.get(), ca_key.get()) != 1) {
    ERR_clear_error();
    ca_key = NewKey();
    if (!ca_key) return orv::errorf("generate CA key: {}", OpenSslError());
    auto cert = IssueCert(ca_key.get(), "Zephlane Development CA", 3650, nullptr, nullptr,
                          {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                           {NID_key_usage, "critical,keyCertSign,cRLSign"},
                           {NID_subject_key_identifier, "hash"}});
    if (!cert.ok()) return cert.error();
    ca_cert = std::move(cert.value());
    // If the run stops between these two writes, the new key doesn't match the old certificate,
    // and the next call generates both again.
    if (auto err = WriteKey(p.ca_key, ca_key.get())) return err;
    if (auto err = WriteCert(p.ca_cert, ca_cert.get())) return err;
    new_ca = true;
  }

  KeyPtr server_key = ReadKey(p.server_key);
  CertPtr server_cert = ReadCert(p.server_cert);
  // The null checks must precede the key comparison. An unreadable domain file reads as empty
  // text, which differs from any real domain and leads to reissue.
  bool keep = !new_ca && server_key && server_cert &&
              X509_check_private_key(server_cert.get(), server_key.get()) == 1 && ReadText(domain_file) == domain;
  if (keep) {
    // Issued by this CA and still valid for at least another day?
    EVP_PKEY* ca_pub = X509_get0_pubkey(ca_cert.get());
    std::time_t soon = std::time(nullptr) + 86400;
    // X509_cmp_time returns 0 for a time it can't parse, so only a positive result keeps the
    // certificate.
    keep =
        X509_verify(server_cert.get(), ca_pub) == 1 && X509_cmp_time(X509_get0_notAfter(server_cert.get()), &soon) > 0;
  }
  ERR_clear_error();
  if (!keep) {
    server_key = NewKey();
    if (!server_key) return orv::errorf("generate server key: {}", OpenSslError());
    // For domain "dev.test" this ends in DNS:localhost,DNS:dev.test,DNS:*.dev.test; for
    // "localhost" the name isn't repeated and only the wildcard is added, which covers one level
    // of tunnel subdomains.
    std::string san = "IP:127.0.0.1,IP:::1,DNS:localhost";
    if (domain != "localhost") san += ",DNS:" + domain;
    san += ",DNS:*." + domain;
    auto cert = IssueCert(server_key.get(), "zephlane-devserver", 825, ca_cert.get(), ca_key.get(),
                          {{NID_basic_constraints, "critical,CA:FALSE"},
                           {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                           {NID_ext_key_usage, "serverAuth"},
                           {NID_subject_alt_name, san},
                           {NID_subject_key_identifier, "hash"},
                           {NID_authority_key_identifier, "keyid:always"}});
    if (!cert.ok()) return cert.error();
    if (auto err = WriteKey(p.server_key, server_key.get())) return err;
    if (auto err = WriteCert(p.server_cert, cert.value().get())) return err;
    // The domain is recorded last, so after a domain change an interrupted run still shows the old
    // name and the certificate is issued again.
    if (auto err =
            WriteFileAtomically(domain_file, 0644, [&](FILE* f) { return std::fputs(domain.c_str(), f) >= 0; })) {
      return err;
    }
  }
  return p;
}

}  // namespace zl::dev
