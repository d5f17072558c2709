#include "tests/clientdriver/clientdriver.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <utility>

#include "app/settings/adaptersettings.h"
#include "app/settings/settings.h"
#include "app/settings/settingskeys.h"
#include "datapath/packethandler.h"
#include "net/websocket/websocketclientmanager.h"
#include "platform/resolver.h"
#include "rtc/ip_address.h"
#include "rtc/logging.h"
#include "rtc/thread.h"
#include "tun/tunmanager.h"
#include "webrtc/channel/channelsettings.h"
#include "webrtc/channel/connectionfilter.h"
#include "webrtc/channel/kelvarontransportchannel.h"
#include "webrtc/connection/connectionsettings.h"
#include "webrtc/connection/kelvaronconnection.h"
#include "webrtc/connection/kelvaronportallocator.h"
#include "webrtc/connection/openssl_psk_stream_adapter.h"
#include "webrtc/netmon/kelvaronnetwork.h"
#include "webrtc/netmon/kelvaronnetworkmanager.h"

namespace kelvaron {
namespace clientdriver {
namespace {

namespace keys = settings_keys;

// The driver's networks always count as routed: which table holds a
// network's default route is the lab's business.
const rtc::IPAddress kAnyGateway(0xC0000201u);

Json::Value ReadSection(const std::string& section) {
  SettingsStore* store = SettingsStore::GetInstance();
  rtc::CritScope lock(&store->GetLock());
  return (*store)[section];
}

}  // namespace

ClientDriver::ClientDriver(DriverOptions options) : options_(std::move(options)) {}

ClientDriver::~ClientDriver() {
  Stop();
  SetConnectionSettingsReader(nullptr);
  SetChannelSettingsAccess(nullptr);
  SetPreSharedKey("");
  if (!folder_.empty()) {
    unlink((folder_ + "/resolv.conf").c_str());
    unlink((folder_ + "/resolv.conf.kelvaron-saved").c_str());
    rmdir(folder_.c_str());
  }
}

void ClientDriver::InstallSettings() {
  SettingsStore* store = SettingsStore::GetInstance();
  {
    rtc::CritScope lock(&store->GetLock());
    // A user's defaults: everything through the adapter, both leak filters
    // on; the options change them.
    Json::Value& connection = (*store)[keys::kConnectionSettings];
    connection[keys::connection::kEnableDefaultRoute] = true;
    for (const std::string& member : options_.settings.getMemberNames()) {
      connection[member] = options_.settings[member];
    }
    Json::Value& privacy = (*store)[keys::kPrivacySettings];
    privacy[keys::privacy::kDnsleak] = true;
    privacy[keys::privacy::kIpleak] = true;
    privacy[keys::privacy::kKillswitch] = false;
    for (const std::string& member : options_.privacy_settings.getMemberNames()) {
      privacy[member] = options_.privacy_settings[member];
    }
    Json::Value& dev = (*store)[keys::kDevSettings];
    for (const std::string& member : options_.dev_settings.getMemberNames()) {
      dev[member] = options_.dev_settings[member];
    }
  }
  SetConnectionSettingsReader([] { return ReadSection(keys::kConnectionSettings); });
  SetChannelSettingsAccess([](const std::string& section, bool, const std::function<void(Json::Value&)>& use) {
    SettingsStore* store = SettingsStore::GetInstance();
    rtc::CritScope lock(&store->GetLock());
    use((*store)[section]);
  });
  SetPreSharedKey(options_.key);
  SetForceWebSocketTransport(options_.force_websocket);
  if (!options_.ca_file.empty()) WebSocketClientManager::SetCaFilePathForTesting(options_.ca_file);
}

bool ClientDriver::AddNetworks(std::string* error) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    *error = "cannot list the interfaces";
    return false;
  }
  bool ok = true;
  for (const std::string& name : options_.networks) {
    rtc::IPAddress address;
    int prefix = 0;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
      if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || name != entry->ifa_name) continue;
      address = rtc::IPAddress(reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr);
      prefix = entry->ifa_netmask
                   ? rtc::CountIPMaskBits(
                         rtc::IPAddress(reinterpret_cast<sockaddr_in*>(entry->ifa_netmask)->sin_addr))
                   : 32;
      break;
    }
    if (address.IsNil()) {
      *error = "interface " + name + " has no IPv4 address";
      ok = false;
      break;
    }
    auto network = std::make_shared<KelvaronNetwork>(name, name, name, rtc::TruncateIP(address, prefix), prefix,
                                                     rtc::ADAPTER_TYPE_ETHERNET);
    network->AddIP(rtc::InterfaceAddress(address));
    network->set_interface_index(static_cast<int>(if_nametoindex(name.c_str())));
    channel_->network_manager()->AddNetwork(network);
    printf("clientdriver: network %s %s/%d\n", name.c_str(), address.ToString().c_str(), prefix);
  }
  freeifaddrs(list);
  return ok;
}

bool ClientDriver::Start(rtc::Thread* main_thread, std::string* error) {
  InstallSettings();
  std::error_code failure;
  const std::filesystem::path temporary = std::filesystem::temp_directory_path(failure);
  std::string folder = (temporary / "kvdriverXXXXXX").string();
  if (failure || !mkdtemp(folder.data())) {
    *error = failure ? "no temporary folder: " + failure.message()
                     : "cannot make a temporary folder in " + temporary.string();
    return false;
  }
  folder_ = folder;
  const std::string resolv_conf = folder_ + "/resolv.conf";
  if (FILE* file = fopen(resolv_conf.c_str(), "w")) {
    fputs("nameserver 192.0.2.53\n", file);
    fclose(file);
  }
  resolver_ = platform::Resolver::CreateResolvConf(resolv_conf);

  TunManager::Platform platform;
  platform.settings = [] { return ReadAdapterSettings(SettingsStore::GetInstance()); };
  platform.resolver = resolver_.get();
  tun_ = std::make_shared<TunManager>(std::move(platform));
  tun_->Initialize(main_thread);
  tun_->SetIPv4Address(options_.address, options_.gateway, options_.mask);
  if (!options_.address6.empty()) tun_->SetIPv6Address(options_.address6);
  if (tun_->LocateTun() != 0 || tun_->AttachToTun() != 0) {
    *error = "cannot open the virtual adapter (root? /dev/net/tun?)";
    return false;
  }
  if (options_.adapter_mtu > 0) tun_->AdjustMtu(static_cast<uint64_t>(options_.adapter_mtu));
  printf("clientdriver: adapter ready, %s %s\n", tun_->adapter_name().c_str(), tun_->ipv4_address().c_str());

  channel_ = std::make_shared<KelvaronTransportChannel>();
  channel_->Initialize(this);
  channel_->port_allocator()->SetDefaultGatewayLookup([](const std::string&, int) { return kAnyGateway; });
  channel_->SignalStateChange.connect(this, &ClientDriver::OnStateChange);
  channel_->SignalStatesUpdated.connect(this, &ClientDriver::OnStateChange);
  channel_->SignalMtuChanged.connect(this, &ClientDriver::OnMtuChanged);
  if (!AddNetworks(error)) return false;

  handler_ = std::make_unique<PacketHandler>();
  handler_->SetMainThread(main_thread);
  handler_->SetTunManager(tun_);
  handler_->SetTransportChannel(channel_);
  channel_->SetFlowManager(&handler_->GetFlowManager());
  handler_->Start();

  for (const ServerCandidate& server : options_.servers) {
    rtc::SocketAddress address = server.address;
    if (server.protocol == "https") {
      // The websocket connects to the address and names the host in TLS.
      address = rtc::SocketAddress(options_.host_name, server.address.port());
      address.SetResolvedIP(server.address.ipaddr());
    }
    channel_->AddRemoteCandidateWithToken(address, server.protocol, options_.key, 0, false, "");
  }
  channel_->Connect();
  fflush(stdout);
  return true;
}

void ClientDriver::Stop() {
  if (handler_) handler_->Stop();
  if (channel_) channel_->Reset();
  handler_.reset();
  channel_.reset();
  if (tun_) tun_->Close();
  tun_.reset();
}

bool ClientDriver::connected() const { return channel_ && channel_->connected(); }

size_t ClientDriver::connection_count() const { return channel_ ? channel_->usable_connections().size() : 0; }

void ClientDriver::OnStateChange() {
  const bool now = connected();
  const size_t count = connection_count();
  if (now == was_connected_ && count == announced_connections_) return;
  was_connected_ = now;
  announced_connections_ = count;
  printf("clientdriver: %s, %zu connections\n", now ? "connected" : "not connected", count);
  fflush(stdout);
}

void ClientDriver::OnMtuChanged(uint64_t mtu) {
  if (options_.adapter_mtu > 0) mtu = std::min<uint64_t>(mtu, static_cast<uint64_t>(options_.adapter_mtu));
  if (tun_) tun_->AdjustMtu(mtu);
}

std::string ClientDriver::Report() const {
  std::ostringstream out;
  if (!channel_) return "clientdriver: not started\n";
  out << "clientdriver: connected " << channel_->connected() << ", usable connections "
      << channel_->usable_connections().size() << ", tunnel bytes sent " << channel_->GetTunnelBytesSent()
      << ", received " << channel_->GetTunnelBytesReceived() << ", tunnel mtu " << channel_->tunnel_mtu() << "\n";
  for (const auto& connection : channel_->connections()) {
    out << "clientdriver: connection " << int{connection->GetId()} << " remote id " << int{connection->GetRemoteId()}
        << " " << connection->GetRemoteCandidate().protocol() << " " << connection->GetRemoteCandidate().address().ToString()
        << " mtu " << connection->GetMtu() << "\n";
  }
  return out.str();
}

}  // namespace clientdriver
}  // namespace kelvaron
