// The development certificate authority and the API's server certificate.
#pragma once
#include <string>

#include "base/error.h"

namespace zl::dev {

struct CertificatePaths {
  std::string ca_cert;      // DIR/ca.pem: what clients trust
  std::string ca_key;       // DIR/ca-key.pem (0600)
  std::string server_cert;  // DIR/server.pem
  std::string server_key;   // DIR/server-key.pem (0600)
};

// Makes sure DIR holds a development CA and a server certificate for 127.0.0.1, ::1,
// localhost, DOMAIN and *.DOMAIN signed by it. Existing files are kept; the server
// certificate is issued again when it was made for another domain or is about to expire.
orv::Result<CertificatePaths> EnsureCertificates(const std::string& dir, const std::string& domain);

}  // namespace zl::dev
