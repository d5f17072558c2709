// tunnelserver: the far end of the bonded tunnel for one client; see --help.

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/uio.h>

#include "base/offloadsegmenter.h"
#include "base/packet.h"
#include "base/packetpoolmanager.h"
#include "platform/tundevice.h"
#include "rtc/physical_socket_server.h"
#include "rtc/ssl_adapter.h"
#include "rtc/thread.h"
#include "tests/support/stderrlogsink.h"
#include "tests/support/testprogram.h"
#include "tests/tunnelserver/serveroptions.h"
#include "tests/tunnelserver/tunnelserver.h"

namespace {

using kelvaron::tunnelserver::ServerOptions;
using kelvaron::tunnelserver::TunnelServer;

using kelvaron::Packet;
using kelvaron::PacketRef;

// May come back empty when the pool gives no packet, so callers test it before use. They also set
// the payload length themselves once the bytes are in.
PacketRef NewPacket(size_t payload_length) {
  return PacketRef(kelvaron::PacketPoolManager::Instance().GetPacket(payload_length));
}

// Reads the device on a thread of its own and hands what waits to the
// server's thread as one batch of pool packets: one task and one wake per
// batch, not per packet, and each packet copied once, out of the read.
class DeviceReader {
 public:
  // Caps one task's share of the server thread: 150 single packets waiting on the device go over
  // as batches of 64, 64 and 22.
  static constexpr size_t kBatchPackets = 64;

  DeviceReader(platform::TunDevice* device, rtc::Thread* server_thread, TunnelServer* server)
      : device_(device), thread_([this, server_thread, server] {
          // Room for the largest burst the adapter's offloads hand over.
          std::vector<uint8_t> buffer(65536);
          std::vector<uint8_t> scratch;
          while (!stop_) {
            // A timeout or a Wake() returns to the test of stop_, so an idle reader looks at the
            // flag at least every 200 ms.
            if (device_->Wait(200) != platform::TunDevice::WaitResult::kReadable) continue;
            int error = 0;
            // Starts positive only to enter the loop; from then on it holds the last read's
            // result, and zero or less ends the drain.
            ssize_t n = 1;
            // Lives across batches, because a burst can outlast one: 100 segments fill a batch of
            // 64 and leave 36 for the next. The buffer is read into again only once NextLength()
            // returns 0.
            kelvaron::OffloadSegmenter segmenter;
            while (n > 0) {
              std::vector<PacketRef> batch;
              batch.reserve(kBatchPackets);
              while (batch.size() < kBatchPackets) {
                if (const size_t length = segmenter.NextLength()) {
                  PacketRef packet = NewPacket(length);
                  if (!packet) {
                    // No pool packet: this one is lost, the burst goes on.
                    scratch.resize(length);
                    // Writing a segment is also what moves the segmenter past it, hence the
                    // throwaway copy.
                    segmenter.WriteNext(scratch.data());
                    continue;
                  }
                  segmenter.WriteNext(packet->GetPayload());
                  packet->SetPayloadLength(length);
                  batch.push_back(std::move(packet));
                  continue;
                }
                platform::TunOffload offload;
                // Leaves only the batch loop: what was gathered before the failed or empty read is
                // still posted below.
                if ((n = device_->ReadOffloaded(buffer.data(), buffer.size(), &offload, &error)) <= 0) break;
                // A complete packet is copied as it stands; any other is given to the segmenter,
                // and the next turns of this loop take its segments out one by one.
                if (offload.complete()) {
                  PacketRef packet = NewPacket(static_cast<size_t>(n));
                  if (!packet) continue;
                  std::memcpy(packet->GetPayload(), buffer.data(), static_cast<size_t>(n));
                  packet->SetPayloadLength(static_cast<size_t>(n));
                  batch.push_back(std::move(packet));
                } else if (!segmenter.Start(offload, buffer.data(), static_cast<size_t>(n))) {
                  fprintf(stderr, "tunnelserver: dropped an offloaded packet of %zd bytes\n", n);
                }
              }
              if (batch.empty()) break;
              // SendInner must run on the server's thread, so the batch moves into the task, which
              // is mutable so that each reference can be moved on to the server.
              server_thread->PostTask([server, batch = std::move(batch)]() mutable {
                for (PacketRef& packet : batch) server->SendInner(std::move(packet));
              });
            }
          }
        }) {}
  // The flag is set before the wake, so the woken thread finds it. It is tested only between
  // drains: a burst being read is finished and posted before the join returns.
  ~DeviceReader() {
    stop_ = true;
    device_->Wake();
    thread_.join();
  }

 private:
  platform::TunDevice* const device_;
  std::atomic<bool> stop_{false};
  // Declared last because the thread starts in the constructor's initializer list and uses device_
  // and stop_ straight away.
  std::thread thread_;
};

// Writes what comes out of the tunnel to the device when the server's loop
// has handled what is ready, joining in-order TCP segments of one flow into
// one write as the client's adapter writer does: a system call per burst,
// not per packet.
class DeviceWriter : public rtc::TurnEndTask {
 public:
  static constexpr size_t kMaxHeld = 256;

  DeviceWriter(platform::TunDevice* device, rtc::PhysicalSocketServer* socket_server)
      : device_(device), socket_server_(socket_server) {}
  // Writes what is still held, then withdraws the registration so that the socket server is not
  // left with a pointer to a destroyed task.
  ~DeviceWriter() override {
    Flush();
    socket_server_->CancelTurnEnd(this);
  }

  void Add(Packet* packet) {
    if (!device_->offloads()) {
      Write(packet);
      return;
    }
    held_.emplace_back(packet);
    // A size of 1 means the list was empty, so later packets of the same batch do not register
    // again.
    if (held_.size() == 1) socket_server_->RunAtTurnEnd(this);
    if (held_.size() >= kMaxHeld) Flush();
  }
  void OnTurnEnd() override { Flush(); }
  uint64_t failures() const { return failures_; }

 private:
  void Write(const Packet* packet) {
    int error = 0;
    if (!device_->Write(packet->GetPayload(), packet->GetPayloadLength(), &error)) ++failures_;
  }
  // Joins neighbours only, which keeps the order of arrival. With A1 A2 A3 B1 held and B1 refused
  // by Append, the first turn writes three packets as one and moves i to 3; the second writes B1
  // alone. A lead that Start refuses also goes alone.
  void Flush() {
    for (size_t i = 0; i < held_.size();) {
      const Packet* lead = held_[i].get();
      size_t taken = 1;
      if (coalescer_.Start(lead->GetPayload(), lead->GetPayloadLength())) {
        for (size_t j = i + 1; j < held_.size(); ++j) {
          if (!coalescer_.Append(held_[j]->GetPayload(), held_[j]->GetPayloadLength())) break;
        }
        taken = coalescer_.count();
      }
      if (taken > 1) {
        platform::TunOffload offload;
        const std::vector<kelvaron::OffloadCoalescer::Piece>& pieces = coalescer_.Finish(&offload);
        iovec iov[kelvaron::OffloadCoalescer::kMaxSegments + 1];
        // iovec has no const form, even for data that is only written out.
        for (size_t k = 0; k < pieces.size(); ++k) iov[k] = {const_cast<uint8_t*>(pieces[k].data), pieces[k].length};
        int error = 0;
        // Counts packets, not calls: a failed write of five joined segments adds 5.
        if (!device_->WriteOffloaded(offload, iov, pieces.size(), &error)) failures_ += taken;
      } else {
        Write(lead);
      }
      i += taken;
    }
    // Released only now, since lead and the payloads given to the coalescer belong to these
    // packets.
    held_.clear();
  }

  platform::TunDevice* const device_;
  rtc::PhysicalSocketServer* const socket_server_;
  kelvaron::OffloadCoalescer coalescer_;
  std::vector<PacketRef> held_;
  uint64_t failures_ = 0;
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

  // Outside the block below, so it outlives the reader and writer, which keep plain pointers to
  // it.
  std::unique_ptr<platform::TunDevice> device;
  if (!options.tun_name.empty()) {
    int tun_error = 0;
    device = platform::OpenTunDeviceWithOffloads(options.tun_name, &tun_error);
    if (!device) {
      fprintf(stderr, "tunnelserver: cannot open TUN device %s: %s\n", options.tun_name.c_str(), strerror(tun_error));
      return 1;
    }
  }
  {
    rtc::AutoThread main_thread;
    // Declared before the server, whose sink refers to it, and after the thread, whose socket
    // server its destructor calls.
    std::unique_ptr<DeviceWriter> writer;
    if (device) {
      writer = std::make_unique<DeviceWriter>(
          device.get(), static_cast<rtc::PhysicalSocketServer*>(main_thread.thread()->socketserver()));
    }
    // Without a device the inner packets are dropped here, though the server has still received
    // and processed them.
    TunnelServer server(options, [&](Packet* packet) {
      if (writer) writer->Add(packet);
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
    // Output to a pipe is buffered in full, so a program waiting for the ready line would not see
    // it yet.
    fflush(stdout);
    kelvaron::testing::RunUntilStopped(main_thread.thread());
    // Joins the reading thread while the server it posts to still exists.
    reader.reset();
    fputs(server.Report().c_str(), stdout);
    printf("tunnelserver: device write failures %llu\n",
           static_cast<unsigned long long>(writer ? writer->failures() : 0));
  }
  rtc::CleanupSSL();
  return 0;
}
