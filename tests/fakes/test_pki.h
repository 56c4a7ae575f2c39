// fakes: a throw-away certificate authority made at test time (no committed
// keys): a CA certificate and a server identity it signed for 127.0.0.1 and
// localhost, valid from an hour ago for a day. Thread-safe (no shared state).
#pragma once

#include <string>

#include "base/result.h"
#include "fakes/fake_http_server.h"

namespace corvane_zozi_lib::fakes {

struct TestPki {
  std::string ca_cert_pem;  // trust anchor for clients
  std::string ca_key_pem;   // to sign further leaves
  TlsIdentity server;       // leaf certificate and key for FakeHttpServer
};

Result<TestPki, std::string> make_test_pki();

// A CA and four server identities: one it signed for 127.0.0.1/localhost,
// one for another name, one that expired yesterday, and one signed by a
// root nobody trusts.
struct TestPkiSet {
  std::string ca_cert_pem;
  TlsIdentity good;
  TlsIdentity wrong_name;
  TlsIdentity expired;
  TlsIdentity untrusted;
};

Result<TestPkiSet, std::string> make_test_pki_set();

}  // namespace corvane_zozi_lib::fakes
