// tunnelserver: the far end of the bonded tunnel for one client; see --help.

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/packet.h"
#include "base/offloadsegmenter.h"
#include "platform/tundevice.h"
#include "rtc/ssl_adapter.h"
#include "rtc/thread.h"
#include "tests/support/stderrlogsink.h"
#include "tests/support/testprogram.h"
#include "tests/tunnelserver/serveroptions.h"
#include "tests/tunnelserver/tunnelserver.h"

namespace {

using kelvaron::tunnelserver::ServerOptions;
using kelvaron::tunnelserver::TunnelServer;

// Reads the device on a thread of its own and hands what waits to the
// server's thread as one batch: one task and one wake per batch, not per
// packet.
class DeviceReader {
 public:
  static constexpr size_t kBatchPackets = 64;

  DeviceReader(platform::TunDevice* device, rtc::Thread* server_thread, TunnelServer* server)
      : device_(device), thread_([this, server_thread, server] {
          // Room for the largest burst the adapter's offloads hand over.
          std::vector<uint8_t> buffer(65536);
          while (!stop_) {
            if (device_->Wait(200) != platform::TunDevice::WaitResult::kReadable) continue;
            int error = 0;
            ssize_t n = 1;
            kelvaron::OffloadSegmenter segmenter;
            while (n > 0) {
              std::vector<std::string> batch;
              while (batch.size() < kBatchPackets) {
                if (const size_t length = segmenter.NextLength()) {
                  batch.emplace_back(length, '\0');
                  segmenter.WriteNext(reinterpret_cast<uint8_t*>(batch.back().data()));
                  continue;
                }
                platform::TunOffload offload;
                if ((n = device_->ReadOffloaded(buffer.data(), buffer.size(), &offload, &error)) <= 0) break;
                if (offload.complete()) {
                  batch.emplace_back(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(n));
                } else if (!segmenter.Start(offload, buffer.data(), static_cast<size_t>(n))) {
                  fprintf(stderr, "tunnelserver: dropped an offloaded packet of %zd bytes\n", n);
                }
              }
              if (batch.empty()) break;
              server_thread->PostTask([server, batch = std::move(batch)] {
                for (const std::string& packet : batch) {
                  server->SendInner(reinterpret_cast<const uint8_t*>(packet.data()), packet.size());
                }
              });
            }
          }
        }) {}
  ~DeviceReader() {
    stop_ = true;
    device_->Wake();
    thread_.join();
  }

 private:
  platform::TunDevice* const device_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  ServerOptions options;
  std::string error;
  const bool parsed = kelvaron::tunnelserver::ParseServerOptions(std::vector<std::string>(argv + 1, argv + argc),
                                                                 &options, &error);
  if (int exit_code = kelvaron::testing::CommandLineOutcome("tunnelserver", parsed, error, options.help,
                                                            kelvaron::tunnelserver::ServerUsage());
      exit_code >= 0) {
    return exit_code;
  }
  kelvaron::testing::InstallStopSignals();
  kelvaron::testing::StderrLogSink log(options.verbose ? rtc::LS_VERBOSE : rtc::LS_WARNING);
  rtc::InitializeSSL();
  kelvaron::testing::EnablePacketPools();

  std::unique_ptr<platform::TunDevice> device;
  if (!options.tun_name.empty()) {
    int tun_error = 0;
    device = platform::OpenTunDeviceWithOffloads(options.tun_name, &tun_error);
    if (!device) {
      fprintf(stderr, "tunnelserver: cannot open TUN device %s: %s\n", options.tun_name.c_str(), strerror(tun_error));
      return 1;
    }
  }
  uint64_t write_failures = 0;
  {
    rtc::AutoThread main_thread;
    TunnelServer server(options, [&](const uint8_t* data, size_t length) {
      int write_error = 0;
      if (device && !device->Write(data, length, &write_error)) ++write_failures;
    });
    if (!server.Start(&error)) {
      fprintf(stderr, "tunnelserver: %s\n", error.c_str());
      return 1;
    }
    std::unique_ptr<DeviceReader> reader;
    if (device) reader = std::make_unique<DeviceReader>(device.get(), main_thread.thread(), &server);
    printf("tunnelserver: ready, udp %s, tcp %s, websocket port %d, tun %s\n",
           server.udp_address().IsNil() ? "-" : server.udp_address().ToString().c_str(),
           server.tcp_address().IsNil() ? "-" : server.tcp_address().ToString().c_str(), server.websocket_port(),
           device ? device->name().c_str() : "-");
    fflush(stdout);
    kelvaron::testing::RunUntilStopped(main_thread.thread());
    reader.reset();
    fputs(server.Report().c_str(), stdout);
    printf("tunnelserver: device write failures %llu\n", static_cast<unsigned long long>(write_failures));
  }
  rtc::CleanupSSL();
  return 0;
}
