#ifndef TESTS_PEERS_DTLSPSKSERVER_H_
#define TESTS_PEERS_DTLSPSKSERVER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;

namespace kelvaron::testpeers {

// The server end of the tunnel's DTLS sessions, on OpenSSL: pre-shared key
// with the identity the client names, cipher suites from a list. It speaks
// datagrams only, so a test (or a test server) carries them over whatever
// transport it wants: it hands each datagram from the client to OnDatagram
// and sends what comes out of |send|.
//
// Thread: one thread at a time; |send| is called synchronously from the
// calls below.
class DtlsPskServer {
 public:
  struct Options {
    std::string key;
    std::string identity = "kelvaron";
    std::string cipher_list = "AESGCM+AES256+aPSK:CHACHA20+aPSK";
    // Largest datagram of a handshake flight.
    int mtu = 1400;
  };
  using SendFunction = std::function<void(const uint8_t* data, size_t length)>;
  // Application data of one datagram (its records' data joined), valid
  // during the call.
  using ReceiveFunction = std::function<void(const uint8_t* data, size_t length)>;

  DtlsPskServer(Options options, SendFunction send);
  ~DtlsPskServer();
  DtlsPskServer(const DtlsPskServer&) = delete;
  DtlsPskServer& operator=(const DtlsPskServer&) = delete;

  // One datagram from the client: advances the handshake or yields
  // application data (see TakeReceived).
  void OnDatagram(const uint8_t* data, size_t length);
  // Lets OpenSSL retransmit its last flight once its timer has run out.
  void HandleTimeout();

  bool connected() const { return connected_; }
  bool failed() const { return failed_; }
  // The client ended the session in order (its close_notify arrived).
  bool peer_closed() const { return peer_closed_; }
  // The identity the client sent, once the handshake got that far.
  const std::string& client_identity() const { return client_identity_; }
  std::string CipherName() const;
  std::string Version() const;
  // The reason OpenSSL gave when the session failed.
  const std::string& failure() const { return failure_; }

  // Application data received since the last call, one entry per datagram
  // (its records' data joined). Empty while a receive function is set.
  std::vector<std::string> TakeReceived();
  // Hands application data over as it is read instead of keeping it.
  void SetReceiveFunction(ReceiveFunction receive) { receive_ = std::move(receive); }
  // Sends |data| as pieces of at most 16384 bytes, one record each, all in
  // one datagram. False before the handshake or on failure.
  bool Send(const uint8_t* data, size_t length);
  bool Send(const std::string& data) { return Send(reinterpret_cast<const uint8_t*>(data.data()), data.size()); }
  // Records with these sizes of application data, in one datagram.
  bool SendRecords(const std::vector<size_t>& sizes, char fill);
  // Sends the close_notify alert.
  void Shutdown();

 private:
  static unsigned int PskServerCallback(SSL* ssl, const char* identity, unsigned char* psk, unsigned int max_psk_len);
  static int BioWrite(BIO* bio, const char* data, int length);
  static int BioRead(BIO* bio, char* out, int length);
  static long BioCtrl(BIO* bio, int command, long number, void* pointer);
  void Advance();
  void ReadApplicationData();
  void Fail(const char* context);
  void FlushBatch();

  const Options options_;
  const SendFunction send_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  // The datagram being read: OpenSSL takes it whole with one read, during
  // the call that handed it over.
  const uint8_t* input_ = nullptr;
  size_t input_length_ = 0;
  bool batching_ = false;
  std::string batch_;
  // Decrypted data of the datagram being read; only ever grows.
  std::vector<uint8_t> plaintext_;
  ReceiveFunction receive_;
  bool connected_ = false;
  bool failed_ = false;
  bool peer_closed_ = false;
  std::string client_identity_;
  std::string failure_;
  std::vector<std::string> received_;
};

}  // namespace kelvaron::testpeers

#endif  // TESTS_PEERS_DTLSPSKSERVER_H_
