#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/packetinspection.h"
#include "base/packetpoolmanager.h"
#include "base/packettestutil.h"
#include "net/base/fake_hostnamelookup.h"
#include "net/base/flowmanager.h"
#include "packetfiltering/appblocker.h"
#include "rtc/byte_order.h"

namespace kelvaron {
namespace {

using testing::BuildInnerPacket;
using testing::InnerPacket;
using testing::LoadPayload;

rtc::IPAddress Ip(const char* text) {
  rtc::IPAddress ip;
  rtc::IPFromString(text, &ip);
  return ip;
}

FlowRecord Record(uint8_t protocol, uint16_t port, const std::string& appName = "", const std::string& host = "",
                  const std::string& friendlyName = "") {
  FlowRecord flow;
  flow.protocol = protocol;
  flow.port = port;
  flow.appName = appName;
  flow.hostName = host;
  flow.appFriendlyName = friendlyName;
  return flow;
}

class FlowAppDetectionTest : public ::testing::Test {
 protected:
  FlowAppDetectionTest() {
    manager_.SetAppBlocker(&blocker_);
    manager_.SetHostNameLookup(&host_names_);
  }

  // A UDP packet to |address| (IPv4 text) port |port| whose payload is
  // |payload|; its flow is assigned.
  PacketRef Send(const char* address, uint16_t port, const std::vector<uint8_t>& payload = std::vector<uint8_t>(20),
                 uint8_t protocol = kIpProtocolUdp) {
    InnerPacket inner;
    inner.protocol = protocol;
    rtc::IPAddress ip = Ip(address);
    const uint32_t v4 = ip.v4AddressAsHostOrderInteger();
    inner.destination = {static_cast<uint8_t>(v4 >> 24), static_cast<uint8_t>(v4 >> 16), static_cast<uint8_t>(v4 >> 8),
                         static_cast<uint8_t>(v4)};
    inner.destination_port = port;
    inner.data_length = payload.size();
    std::vector<uint8_t> bytes = BuildInnerPacket(inner);
    const size_t offset = bytes.size() - payload.size();
    std::copy(payload.begin(), payload.end(), bytes.begin() + static_cast<long>(offset));
    PacketRef packet(PacketPoolManager::Instance().GetPacket(bytes.size()));
    LoadPayload(packet.get(), bytes);
    packet->CacheInnerHeaderFields("");
    manager_.AssignFlow(packet.get(), packet->GetFlowId(false), nullptr);
    manager_.CountPacket(packet.get(), false, false);
    return packet;
  }
  const FlowRecord& FlowOf(const PacketRef& packet) { return *manager_.FindFlow(packet->GetCachedFlowId()); }

  packetfiltering::AppBlocker blocker_;
  FakeHostNameLookup host_names_;
  FlowManager manager_;
};

TEST_F(FlowAppDetectionTest, FlowNames) {
  const std::string chrome = "C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe";
  struct Case {
    FlowRecord flow;
    std::string name;
  };
  FlowRecord by_address = Record(50, 0);
  by_address.address = Ip("10.1.2.3");
  for (const Case& c : {
           // A browser is named after the site, by the service's name when known.
           Case{Record(6, 443, chrome, "a.rtmp.youtube.com"), "YouTube Live"},
           Case{Record(6, 443, chrome, "www.example.com"), "example"},
           Case{Record(6, 443, chrome), "chrome"},
           // Any other application by its own name.
           Case{Record(6, 443, "c:\\tools\\tool.exe", "www.example.com"), "tool"},
           Case{Record(6, 443, "/usr/bin/curl"), "curl"},
           Case{Record(6, 443, "c:\\tools\\.exe"), "c:\\tools\\.exe"},
           Case{Record(6, 443, "c:\\tools\\tool.exe", "", "Tool Deluxe"), "Tool Deluxe"},
           Case{Record(6, 443, "", "localhost"), "HTTPS"},
           Case{Record(6, 443), "HTTPS"},
           Case{by_address, "10.1.2.3:0"},
           Case{Record(50, 0), ""},
       }) {
    EXPECT_EQ(manager_.GetFlowName(c.flow), c.name) << c.flow.appName << " " << c.flow.hostName;
  }
  FlowRecord with_nul = Record(6, 443, std::string("pro\0gram", 8));
  EXPECT_EQ(manager_.GetFlowName(with_nul), "pro");
}

TEST_F(FlowAppDetectionTest, FlowTypeNames) {
  struct Case {
    uint8_t protocol;
    uint16_t port;
    bool srt;
    const char* name;
  };
  for (const Case& c : {Case{17, 7000, true, "SRT"}, Case{6, 1935, false, "RTMP"}, Case{17, 3389, false, "RDP"},
                        Case{6, 5901, false, "VNC"}, Case{17, 4500, false, "Wi-Fi Calling"}, Case{17, 5004, false, "RTP"},
                        Case{17, 9000, false, "LiveU"}, Case{17, 9010, false, "LiveU"}, Case{17, 9011, false, "UDP"},
                        Case{6, 9005, false, "TCP"}, Case{1, 0, false, "ICMP"}, Case{6, 80, false, "HTTP"},
                        Case{6, 8080, false, "HTTP"}, Case{6, 443, false, "HTTPS"}, Case{17, 443, false, "UDP"},
                        Case{17, 3478, false, "WebRTC"}, Case{58, 0, false, "ICMPV6"}, Case{50, 0, false, ""}}) {
    FlowRecord flow = Record(c.protocol, c.port);
    flow.srt = c.srt;
    EXPECT_EQ(manager_.GetFlowTypeName(flow), c.name) << int{c.protocol} << "/" << c.port;
  }
}

TEST_F(FlowAppDetectionTest, NameFromHost) {
  for (const auto& [host, name] : std::vector<std::pair<std::string, std::string>>{
           {"www.example.com", "example"},
           {"example.com", "example"},
           {"a.b.c.example.co", "example"},
           {"localhost", ""},
           {"ingest.twitch.tv", "Twitch"}}) {
    EXPECT_EQ(manager_.NameFromHost(host), name) << host;
  }
}

// Streams are recognised by the ingest host (the host or a name under it),
// by the upload-host pattern, and by the meeting services' address ranges.
TEST_F(FlowAppDetectionTest, StreamingApplications) {
  struct Case {
    const char* address;
    const char* host;
    bool streaming;
    const char* app;
  };
  for (const Case& c : {Case{"192.0.2.1", "a.rtmp.youtube.com", true, "YouTube Live"},
                        Case{"192.0.2.2", "x.a.rtmp.youtube.com", true, "YouTube Live"},
                        Case{"192.0.2.3", "xa.rtmp.youtube.com", false, ""},
                        Case{"192.0.2.4", "LIVE.ZOOM.US", true, ""},
                        Case{"192.0.2.5", "live-upload-17.xx.fbcdn.net", true, "Facebook Live"},
                        Case{"192.0.2.6", "static.xx.fbcdn.net", false, ""},
                        Case{"74.125.250.9", "", true, "Google Meet"},
                        Case{"99.77.130.1", "", true, "Slack Huddles"},
                        Case{"192.0.2.7", "", false, ""}}) {
    SCOPED_TRACE(c.address);
    if (*c.host) host_names_.names[Ip(c.address)] = c.host;
    PacketRef packet = Send(c.address, 7000);
    EXPECT_EQ(FlowOf(packet).streamingApp, c.streaming);
    EXPECT_EQ(FlowOf(packet).appName, c.app);
  }
}

TEST_F(FlowAppDetectionTest, ExcludedApplicationsAreNeverStreams) {
  PacketRef packet = Send("192.0.2.10", 7000);
  const uint64_t id = packet->GetCachedFlowId();
  manager_.SetFlowName(id, "cdn-7.speedtest.example");
  EXPECT_EQ(FlowOf(packet).state, kFlowUnclassified);  // "speedtest", not "Speedtest"
  manager_.SetFlowAppNames(id, "", "Speedtest");
  EXPECT_EQ(FlowOf(packet).state, kFlowExcluded);

  PacketRef candidate = Send("192.0.2.11", 7000);
  manager_.SetFlowPriority(candidate->GetCachedFlowId(), false);
  EXPECT_EQ(FlowOf(candidate).state, kFlowPriorityStream);
  manager_.SetFlowName(candidate->GetCachedFlowId(), "ipv4-c001.1.oca.nflxvideo.net");
  EXPECT_EQ(FlowOf(candidate).state, kFlowExcluded);
}

// The 12 first UDP packets of a flow are looked at for an SRT handshake.
TEST_F(FlowAppDetectionTest, SrtIsFoundInTheFirstTwelvePackets) {
  std::vector<uint8_t> handshake(48);
  rtc::SetBE32(handshake.data(), 0x80000000u);
  rtc::SetBE32(handshake.data() + 16, 5);
  rtc::SetBE16(handshake.data() + 22, 0x4A17);
  for (const int plain_packets : {11, 12}) {
    SCOPED_TRACE(plain_packets);
    const char* address = plain_packets == 11 ? "192.0.2.20" : "192.0.2.21";
    for (int i = 0; i < plain_packets; ++i) Send(address, 9500);
    PacketRef last = Send(address, 9500, handshake);
    const FlowRecord& flow = FlowOf(last);
    EXPECT_EQ(flow.srt, plain_packets == 11);
    EXPECT_EQ(flow.streamingApp, plain_packets == 11);
    EXPECT_EQ(manager_.GetFlowTypeName(flow), plain_packets == 11 ? "SRT" : "UDP");
  }
}

TEST_F(FlowAppDetectionTest, SrtRetransmissionsAreSkipped) {
  std::vector<uint8_t> handshake(48);
  rtc::SetBE32(handshake.data(), 0x80000000u);
  rtc::SetBE32(handshake.data() + 16, 4);
  rtc::SetBE32(handshake.data() + 36, 0xFFFFFFFFu);  // conclusion
  Send("192.0.2.30", 9500, handshake);
  std::vector<uint8_t> data(40);
  data[4] = 0x04;  // the retransmitted-packet bit of a data packet
  EXPECT_TRUE(Send("192.0.2.30", 9500, data)->HasFlag(Packet::SKIP_PACKET));
  data[4] = 0;
  EXPECT_FALSE(Send("192.0.2.30", 9500, data)->HasFlag(Packet::SKIP_PACKET));
}

TEST_F(FlowAppDetectionTest, WatchedApplicationsGetTheIngestHosts) {
  std::map<std::string, std::vector<std::string>> applications{{"YouTube Live", {"youtube.com"}}};
  manager_.SetWatchedApplications(applications);
  EXPECT_EQ(applications["YouTube Live"].size(), 6u);
  EXPECT_EQ(applications["YouTube Live"].front(), "youtube.com");
  EXPECT_EQ(applications["Facebook Live"].size(), 3u);
  EXPECT_EQ(applications["Twitch"].size(), 2u);
  EXPECT_EQ(applications["live.zoom.us"], std::vector<std::string>{"live.zoom.us"});
}

}  // namespace
}  // namespace kelvaron
