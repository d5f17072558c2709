#include <benchmark/benchmark.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "rtc/thread.h"
#include "tests/peers/dtlspskserver.h"
#include "webrtc/connection/dtlssessionwrapper.h"
#include "webrtc/connection/openssl_psk_stream_adapter.h"

namespace kelvaron {
namespace {

constexpr char kKey[] = "benchmark-session-token";
constexpr size_t kPacketSize = 1400;
// Records made ahead for the decryption benchmark, per batch.
constexpr size_t kBatch = 4096;

// The adapter's wrapped stream, in memory: writes go to the server at once,
// the server's datagrams wait in a queue until the benchmark hands them on.
class MemoryStream : public rtc::StreamInterface {
 public:
  explicit MemoryStream(testpeers::DtlsPskServer** server) : server_(server) {}
  rtc::StreamState GetState() const override { return rtc::SS_OPEN; }
  rtc::StreamResult Read(void* buffer, size_t size, size_t* read, int* error) override {
    if (incoming.empty()) return rtc::SR_BLOCK;
    const std::string& datagram = incoming.front();
    const size_t n = std::min(size, datagram.size());
    std::memcpy(buffer, datagram.data(), n);
    incoming.pop_front();
    if (read) *read = n;
    return rtc::SR_SUCCESS;
  }
  rtc::StreamResult Write(const void* data, size_t size, size_t* written, int* error) override {
    if (forward && *server_) (*server_)->OnDatagram(static_cast<const uint8_t*>(data), size);
    if (written) *written = size;
    return rtc::SR_SUCCESS;
  }
  void Close() override {}
  void Deliver() { SignalEvent(this, rtc::SE_READ, 0); }

  std::deque<std::string> incoming;
  bool forward = true;

 private:
  testpeers::DtlsPskServer** server_;
};

// A client adapter with a finished handshake against the test server.
struct Session {
  explicit Session(const char* cipher_list) {
    SetPreSharedKey(kKey);
    testpeers::DtlsPskServer::Options options;
    options.key = kKey;
    options.cipher_list = cipher_list;
    server = std::make_unique<testpeers::DtlsPskServer>(
        options, [this](const uint8_t* data, size_t size) { stream->incoming.emplace_back(reinterpret_cast<const char*>(data), size); });
    server_pointer = server.get();
    auto owned = std::make_unique<MemoryStream>(&server_pointer);
    stream = owned.get();
    adapter = CreatePskAdapter(std::move(owned));
    adapter->SetCipherList(cipher_list);
    adapter->StartSSL();
    for (int round = 0; round < 20 && adapter->ssl_state() != OpenSSLPSKStreamAdapter::SSL_CONNECTED; ++round) {
      stream->Deliver();
    }
    stream->forward = false;
  }
  ~Session() { SetPreSharedKey(""); }

  std::unique_ptr<testpeers::DtlsPskServer> server;
  testpeers::DtlsPskServer* server_pointer = nullptr;
  MemoryStream* stream = nullptr;
  std::unique_ptr<OpenSSLPSKStreamAdapter> adapter;
};

void BM_DtlsEncrypt(benchmark::State& state, const char* cipher_list) {
  rtc::AutoThread thread;
  Session session(cipher_list);
  if (session.adapter->ssl_state() != OpenSSLPSKStreamAdapter::SSL_CONNECTED) {
    state.SkipWithError("handshake failed");
    return;
  }
  const std::string packet(kPacketSize, 'p');
  size_t written = 0;
  for (auto _ : state) {
    session.adapter->Write(packet.data(), packet.size(), &written, nullptr);
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(state.iterations() * kPacketSize);
  state.SetLabel(GetCipherSuiteStandardName([&] {
    int suite = 0;
    session.adapter->GetSslCipherSuite(&suite);
    return static_cast<uint16_t>(suite);
  }()));
}

void BM_DtlsDecrypt(benchmark::State& state, const char* cipher_list) {
  rtc::AutoThread thread;
  Session session(cipher_list);
  if (session.adapter->ssl_state() != OpenSSLPSKStreamAdapter::SSL_CONNECTED) {
    state.SkipWithError("handshake failed");
    return;
  }
  const std::string packet(kPacketSize, 'q');
  std::vector<char> buffer(kPacketSize + 64);
  size_t read = 0;
  auto refill = [&] {
    session.stream->incoming.clear();
    for (size_t i = 0; i < kBatch; ++i) session.server->Send(packet);
  };
  refill();
  for (auto _ : state) {
    if (session.stream->incoming.empty()) {
      state.PauseTiming();
      refill();
      state.ResumeTiming();
    }
    session.adapter->Read(buffer.data(), buffer.size(), &read, nullptr);
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(state.iterations() * kPacketSize);
}

BENCHMARK_CAPTURE(BM_DtlsEncrypt, AES_256_GCM, kAesGcmCipherList);
BENCHMARK_CAPTURE(BM_DtlsEncrypt, ChaCha20_Poly1305, kChachaCipherList);
BENCHMARK_CAPTURE(BM_DtlsDecrypt, AES_256_GCM, kAesGcmCipherList);
BENCHMARK_CAPTURE(BM_DtlsDecrypt, ChaCha20_Poly1305, kChachaCipherList);

}  // namespace
}  // namespace kelvaron
