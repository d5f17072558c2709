// tunnelserver: the far end of the bonded tunnel for one client; see --help.

#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/packet.h"
#include "platform/tundevice.h"
#include "rtc/ssl_adapter.h"
#include "rtc/thread.h"
#include "tests/support/stderrlogsink.h"
#include "tests/tunnelserver/serveroptions.h"
#include "tests/tunnelserver/tunnelserver.h"

namespace {

using kelvaron::tunnelserver::ServerOptions;
using kelvaron::tunnelserver::TunnelServer;

volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

// Reads the device on a thread of its own and hands each packet to the
// server's thread.
class DeviceReader {
 public:
  DeviceReader(platform::TunDevice* device, rtc::Thread* server_thread, TunnelServer* server)
      : device_(device), thread_([this, server_thread, server] {
          std::vector<uint8_t> buffer(kelvaron::kJumboMaxPayload);
          while (!stop_) {
            if (device_->Wait(200) != platform::TunDevice::WaitResult::kReadable) continue;
            int error = 0;
            ssize_t n;
            while ((n = device_->Read(buffer.data(), buffer.size(), &error)) > 0) {
              std::string packet(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(n));
              server_thread->PostTask([server, packet = std::move(packet)] {
                server->SendInner(reinterpret_cast<const uint8_t*>(packet.data()), packet.size());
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
  if (!kelvaron::tunnelserver::ParseServerOptions(std::vector<std::string>(argv + 1, argv + argc), &options,
                                                  &error)) {
    fprintf(stderr, "tunnelserver: %s (see --help)\n", error.c_str());
    return 2;
  }
  if (options.help) {
    fputs(kelvaron::tunnelserver::ServerUsage().c_str(), stdout);
    return 0;
  }
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  signal(SIGPIPE, SIG_IGN);
  kelvaron::testing::StderrLogSink log(options.verbose ? rtc::LS_VERBOSE : rtc::LS_WARNING);
  rtc::InitializeSSL();

  std::unique_ptr<platform::TunDevice> device;
  if (!options.tun_name.empty()) {
    int tun_error = 0;
    device = platform::OpenTunDevice(platform::TunKind::kTun, options.tun_name, &tun_error);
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
    while (!g_stop) main_thread.thread()->ProcessMessages(100);
    reader.reset();
    fputs(server.Report().c_str(), stdout);
    printf("tunnelserver: device write failures %llu\n", static_cast<unsigned long long>(write_failures));
  }
  rtc::CleanupSSL();
  return 0;
}
