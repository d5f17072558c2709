#ifndef TESTS_PEERS_TESTCERTIFICATES_H_
#define TESTS_PEERS_TESTCERTIFICATES_H_

#include <string>
#include <vector>

namespace kelvaron::testpeers {

// A certificate authority of its own and a server certificate it signed for
// one host name (or several) (P-256 keys, valid from an hour ago for a day), written as
// PEM files into a fresh temporary folder that goes with the object. A test
// hands the CA file to the client as its trust anchor and the certificate
// and key to its TLS server.
class TestCertificates {
 public:
  explicit TestCertificates(const std::string& host_name);
  // A server certificate for several names; address texts become IP
  // entries, the first name is the subject.
  explicit TestCertificates(const std::vector<std::string>& names);
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  bool ok() const { return ok_; }
  const std::string& folder() const { return folder_; }
  // The CA certificate, also written as "cacert.pem" in the folder.
  const std::string& ca_file() const { return ca_file_; }
  const std::string& certificate_file() const { return certificate_file_; }
  const std::string& key_file() const { return key_file_; }

 private:
  bool ok_ = false;
  std::string folder_;
  std::string ca_file_;
  std::string certificate_file_;
  std::string key_file_;
};

}  // namespace kelvaron::testpeers

#endif  // TESTS_PEERS_TESTCERTIFICATES_H_
