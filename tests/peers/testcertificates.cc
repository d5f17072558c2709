/*
 * Makes a throwaway certificate authority and a server certificate with OpenSSL and writes them as
 * PEM files into a folder of their own. The vector constructor does all the work: it collects the
 * alternative names, creates the folder, generates both keys, signs the two certificates and
 * writes three files. Every step that fails returns early, so ok_ turns true only after the last
 * write has succeeded. folder_ is set as soon as the folder exists, which lets the destructor
 * remove what a half-finished run left behind.
 */
#include "tests/peers/testcertificates.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

namespace kelvaron::testpeers {
namespace {

// Deleters for unique_ptr, so that the early returns further down release the OpenSSL objects too.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;

// The value is text in OpenSSL's extension syntax, parsed with the issuer and subject in the
// context. X509_add_ext stores a copy, so the extension made here is freed whether or not adding
// it worked.
bool AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (!extension) return false;
  const bool added = X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

// A certificate for |subject| with |key|, signed by |issuer_key| (|issuer|
// null: self-signed).
Certificate MakeCertificate(const std::string& subject, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                            long serial, bool authority, const std::string& alt_names) {
  Certificate certificate(X509_new());
  if (!certificate) return nullptr;
  // The field counts from zero: 2 stands for X.509 version 3, the one that allows extensions.
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
  // Starting an hour back keeps the certificate valid for a client whose clock runs a little
  // behind.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(subject.c_str()), -1,
                             -1, 0);
  // The subject must be filled in by now, since a self-signed certificate copies it as its issuer.
  X509_set_issuer_name(certificate.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(certificate.get(), key);
  X509* signer = issuer ? issuer : certificate.get();
  bool ok;
  if (authority) {
    ok = AddExtension(certificate.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExtension(certificate.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = AddExtension(certificate.get(), signer, NID_basic_constraints, "CA:FALSE") &&
         AddExtension(certificate.get(), signer, NID_ext_key_usage, "serverAuth") &&
         AddExtension(certificate.get(), signer, NID_subject_alt_name, alt_names.c_str());
  }
  // Signing comes last because the signature covers all the fields set above; X509_sign returns
  // the signature's size, 0 on failure.
  if (!ok || X509_sign(certificate.get(), issuer_key, EVP_sha256()) == 0) return nullptr;
  return certificate;
}

bool WriteCertificate(const std::string& path, X509* certificate) {
  FILE* file = fopen(path.c_str(), "w");
  if (!file) return false;
  const bool ok = PEM_write_X509(file, certificate) == 1;
  // fclose stands first so that it runs even after a failed write; its result counts because
  // buffered bytes may fail only when flushed.
  return fclose(file) == 0 && ok;
}

bool WriteKey(const std::string& path, EVP_PKEY* key) {
  FILE* file = fopen(path.c_str(), "w");
  if (!file) return false;
  // With no cipher and no passphrase the key is written unencrypted, so a server can load it
  // without a prompt.
  const bool ok = PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  return fclose(file) == 0 && ok;
}

}  // namespace

TestCertificates::TestCertificates(const std::string& host_name) : TestCertificates(std::vector<std::string>{host_name}) {}

TestCertificates::TestCertificates(const std::vector<std::string>& names) {
  if (names.empty()) return;
  const std::string& host_name = names.front();
  std::string alt_names;
  for (const std::string& name : names) {
    in6_addr v6;
    in_addr v4;
    const bool address = inet_pton(AF_INET, name.c_str(), &v4) == 1 || inet_pton(AF_INET6, name.c_str(), &v6) == 1;
    alt_names += (alt_names.empty() ? "" : ",") + std::string(address ? "IP:" : "DNS:") + name;
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "kelvaron-certs-XXXXXX").string();
  // mkdtemp replaces the X's in place, so the pattern holds the real folder name only after it
  // succeeds.
  if (!mkdtemp(pattern.data())) return;
  folder_ = pattern;
  ca_file_ = folder_ + "/cacert.pem";
  certificate_file_ = folder_ + "/server.pem";
  key_file_ = folder_ + "/server.key";

  Key ca_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) return;
  // A null issuer and its own key make this one self-signed. The serials 1 and 2 differ because
  // both certificates carry the same issuer name.
  Certificate ca = MakeCertificate("Kelvaron Test CA", ca_key.get(), nullptr, ca_key.get(), 1, true, "");
  if (!ca) return;
  Certificate server = MakeCertificate(host_name, server_key.get(), ca.get(), ca_key.get(), 2, false, alt_names);
  if (!server) return;
  ok_ = WriteCertificate(ca_file_, ca.get()) && WriteCertificate(certificate_file_, server.get()) &&
        WriteKey(key_file_, server_key.get());
}

TestCertificates::~TestCertificates() {
  if (folder_.empty()) return;
  // The overload with an error code reports failure without throwing, which a destructor must not
  // do.
  std::error_code error;
  std::filesystem::remove_all(folder_, error);
}

}  // namespace kelvaron::testpeers
