/*
 * Builds P-256 keys and X.509 certificates in memory with OpenSSL and hands them out as PEM text.
 * make_test_pki creates a self-signed root and one leaf under it. make_test_pki_set starts from
 * that result, parses the root back from its PEM, and signs further leaves with it or with a
 * second root. Both go through make_cert for building and signing, and failures come back as error
 * strings. Keys, certificates and BIOs sit in unique_ptr aliases, so an early return frees them.
 */
#include "fakes/test_pki.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace corvane_zozi_lib::fakes {
namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;
using Bio = std::unique_ptr<BIO, Free>;

// Takes the oldest entry off the calling thread's OpenSSL error queue, so a second call reports
// the next entry, not the same one. Text longer than the buffer is cut and still null-terminated.
std::string openssl_error(const char* what) {
  char buffer[256] = {};
  ERR_error_string_n(ERR_get_error(), buffer, sizeof buffer);
  return std::string(what) + ": " + buffer;
}

bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context tells the extension builder where to look: "hash" digests the public key of cert,
  // while "keyid:always" copies the subject key identifier of issuer. Both must already be set
  // when this runs.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy, at the end of the list for -1, so ext still belongs to this
  // function and is freed on success and failure alike.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key` named `common_name`; issuer nullptr makes it
// self-signed.
Cert make_cert(EVP_PKEY* key, const char* common_name, long serial, X509* issuer, EVP_PKEY* issuer_key,
               const char* alt_names = "IP:127.0.0.1,DNS:localhost", long not_before = -3600,
               long not_after = 24 * 3600) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  X509* x = cert.get();
  // The encoded version counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Both limits are offsets in seconds from now; the defaults run from one hour ago to 24 hours
  // ahead.
  X509_gmtime_adj(X509_getm_notBefore(x), not_before);
  X509_gmtime_adj(X509_getm_notAfter(x), not_after);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Corvane Zozi tests"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // A self-signed certificate is its own signer, so the subject name has to be complete before it
  // is copied as the issuer name.
  X509* signer = issuer != nullptr ? issuer : x;
  X509_set_issuer_name(x, X509_get_subject_name(signer));

  bool ok = add_extension(x, signer, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    ok = ok && add_extension(x, signer, NID_basic_constraints, "critical,CA:TRUE") &&
         add_extension(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // alt_names is used only for issued certificates; a root ignores it. The issuer must carry a
    // subject key identifier, which make_cert gives every root, or the authority identifier cannot
    // be built.
    ok = ok && add_extension(x, signer, NID_authority_key_identifier, "keyid:always") &&
         add_extension(x, signer, NID_basic_constraints, "critical,CA:FALSE") &&
         add_extension(x, signer, NID_key_usage, "critical,digitalSignature") &&
         add_extension(x, signer, NID_ext_key_usage, "serverAuth") &&
         add_extension(x, signer, NID_subject_alt_name, alt_names);
  }
  // Signing comes last because the signature covers the names, dates, key and extensions set
  // above. X509_sign returns the signature size, and 0 on failure.
  if (!ok || X509_sign(x, issuer_key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // data points into memory the BIO owns, so the text is copied into a string before the caller
  // frees the BIO.
  long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

Result<std::string, std::string> cert_pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return make_err(openssl_error("PEM_write_bio_X509"));
  return bio_text(bio.get());
}

Result<std::string, std::string> key_pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // The null cipher writes the private key unencrypted, so it can be read back without a
  // passphrase.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return make_err(openssl_error("PEM_write_bio_PrivateKey"));
  }
  return bio_text(bio.get());
}

Result<TlsIdentity, std::string> identity(X509* cert, EVP_PKEY* key) {
  auto cert_text = cert_pem(cert);
  auto key_text = key_pem(key);
  if (!cert_text) return make_err(cert_text.error());
  if (!key_text) return make_err(key_text.error());
  return TlsIdentity{std::move(cert_text).value(), std::move(key_text).value()};
}

}  // namespace

Result<TestPkiSet, std::string> make_test_pki_set() {
  auto base = make_test_pki();
  if (!base) return make_err(base.error());
  TestPkiSet set;
  set.ca_cert_pem = base->ca_cert_pem;
  set.good = base->server;
  // The CA again, to sign the bad leaves.
  Bio ca_bio(BIO_new_mem_buf(base->ca_key_pem.data(), static_cast<int>(base->ca_key_pem.size())));
  Key ca_key(PEM_read_bio_PrivateKey(ca_bio.get(), nullptr, nullptr, nullptr));
  // BIO_new_mem_buf reads the string in place without copying it, so the PEM text must stay alive
  // and unchanged until it is parsed.
  Bio ca_cert_bio(BIO_new_mem_buf(set.ca_cert_pem.data(), static_cast<int>(set.ca_cert_pem.size())));
  Cert ca(PEM_read_bio_X509(ca_cert_bio.get(), nullptr, nullptr, nullptr));
  Key leaf_key(EVP_EC_gen("P-256"));
  Key other_ca_key(EVP_EC_gen("P-256"));
  if (!ca_key || !ca || !leaf_key || !other_ca_key) return make_err(openssl_error("test PKI keys"));
  // Serials 1 and 2 were used by make_test_pki, so 3 and 4 keep them unique under this CA. The
  // three leaves here share leaf_key and differ only in their certificates.
  Cert wrong = make_cert(leaf_key.get(), "elsewhere.example", 3, ca.get(), ca_key.get(), "DNS:elsewhere.example");
  // The validity window opened 48 hours ago and closed 24 hours ago; name and issuer are right, so
  // the dates alone make it fail.
  Cert expired = make_cert(leaf_key.get(), "127.0.0.1", 4, ca.get(), ca_key.get(), "IP:127.0.0.1,DNS:localhost",
                           -48 * 3600, -24 * 3600);
  // This second root's certificate is not returned in the set, so a client that trusts only
  // ca_cert_pem finds no path from the untrusted leaf to its anchor.
  Cert other_ca = make_cert(other_ca_key.get(), "Untrusted Test CA", 5, nullptr, other_ca_key.get());
  Cert untrusted = make_cert(leaf_key.get(), "127.0.0.1", 6, other_ca.get(), other_ca_key.get());
  if (!wrong || !expired || !other_ca || !untrusted) return make_err(openssl_error("test PKI leaves"));
  auto w = identity(wrong.get(), leaf_key.get());
  auto e = identity(expired.get(), leaf_key.get());
  auto u = identity(untrusted.get(), leaf_key.get());
  if (!w || !e || !u) return make_err(std::string("test PKI identities"));
  set.wrong_name = std::move(w).value();
  set.expired = std::move(e).value();
  set.untrusted = std::move(u).value();
  return set;
}

Result<TestPki, std::string> make_test_pki() {
  Key ca_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) return make_err(openssl_error("EVP_EC_gen"));

  Cert ca = make_cert(ca_key.get(), "Corvane Zozi Test CA", 1, nullptr, ca_key.get());
  if (!ca) return make_err(openssl_error("making the CA certificate"));
  Cert leaf = make_cert(server_key.get(), "127.0.0.1", 2, ca.get(), ca_key.get());
  if (!leaf) return make_err(openssl_error("making the server certificate"));

  auto ca_text = cert_pem(ca.get());
  auto leaf_text = cert_pem(leaf.get());
  if (!ca_text) return make_err(ca_text.error());
  if (!leaf_text) return make_err(leaf_text.error());

  Bio key_bio(BIO_new(BIO_s_mem()));
  if (!key_bio ||
      PEM_write_bio_PrivateKey(key_bio.get(), server_key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return make_err(openssl_error("PEM_write_bio_PrivateKey"));
  }

  auto ca_key_text = key_pem(ca_key.get());
  if (!ca_key_text) return make_err(ca_key_text.error());
  TestPki pki;
  pki.ca_cert_pem = std::move(ca_text).value();
  pki.ca_key_pem = std::move(ca_key_text).value();
  pki.server.cert_pem = std::move(leaf_text).value();
  // The key goes with the leaf certificate made from the same server_key; a mismatched pair would
  // fail the TLS handshake.
  pki.server.key_pem = bio_text(key_bio.get());
  return pki;
}

}  // namespace corvane_zozi_lib::fakes
