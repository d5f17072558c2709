#include "app/serviceparts.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>
#include <utility>

#include "app/api/kelvaronapi.h"
#include "app/controller/kelvaron.h"
#include "app/controller/messagedata.h"
#include "app/controllerparts_real.h"
#include "app/serviceapi/autoconnect.h"
#include "app/serviceapi/remoteconfig.h"
#include "app/serviceapi/serverrequest.h"
#include "app/serviceapi/serverrequestclient.h"
#include "app/servicesharing.h"
#include "app/settings/settings.h"
#include "app/stats/kelvarondb.h"
#include "app/stats/networkrecords.h"
#include "app/stats/sessionstats.h"
#include "rtc/thread.h"
#include "speedtest/speedtest.h"
#include "urlfetcher/urlfetcher.h"
#include "webrtc/channel/kelvarontransportchannel.h"
#include "webrtc/netmon/kelvaronnetwork.h"
#include "webrtc/netmon/kelvaronnetworkmanager.h"

namespace kelvaron {
namespace {

// The networks the service's requests may use, for the server tests too.
std::atomic<RequestNetworkSource*> g_request_networks{nullptr};

// The networks of whichever network monitor the controller runs now, for
// components built before it.
class CurrentRequestNetworks : public RequestNetworkSource {
 public:
  std::vector<RequestNetwork> GetRequestNetworks() override {
    RequestNetworkSource* source = g_request_networks.load();
    return source ? source->GetRequestNetworks() : std::vector<RequestNetwork>();
  }
};

// The channel's network manager, as the controller counts its networks and
// as the service's requests choose theirs. The request threads get a copy
// of the list taken on the main thread at each change.
class ServiceNetworkMonitor : public NetworkMonitor, public RequestNetworkSource, public sigslot::has_slots<> {
 public:
  explicit ServiceNetworkMonitor(KelvaronTransportChannel* channel) : channel_(channel) {
    if (KelvaronNetworkManager* manager = this->manager()) {
      manager->SignalNetworksChanged.connect(this, &ServiceNetworkMonitor::OnNetworksChanged);
    }
    OnNetworksChanged();
    ServerRequest::SetNetworkManager(this);
    g_request_networks = this;
  }
  ~ServiceNetworkMonitor() override {
    g_request_networks = nullptr;
    ServerRequest::SetNetworkManager(nullptr);
  }

  int CountActiveNetworks() override {
    KelvaronNetworkManager* manager = this->manager();
    if (!manager) return 0;
    NetworkList networks;
    manager->GetNetworks(&networks);
    return static_cast<int>(networks.size());
  }

  void StopUpdating() override {
    if (KelvaronNetworkManager* manager = this->manager()) manager->StopUpdating();
  }

  std::vector<RequestNetwork> GetRequestNetworks() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return request_networks_;
  }

 private:
  KelvaronNetworkManager* manager() const { return channel_ ? channel_->network_manager() : nullptr; }

  void OnNetworksChanged() {
    std::vector<RequestNetwork> list;
    if (KelvaronNetworkManager* manager = this->manager()) {
      NetworkList networks;
      manager->GetNetworks(&networks);
      for (const auto& network : networks) {
        const rtc::IPAddress address = network->GetBestIP();
        if (address.IsNil()) continue;
        RequestNetwork entry;
        entry.id = network->name();
        entry.address = address.ToString();
        entry.ipv6_only = address.family() == AF_INET6;
        entry.type = static_cast<uint32_t>(network->type());
        entry.interface_index = static_cast<uint32_t>(network->interface_index());
        list.push_back(std::move(entry));
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    request_networks_ = std::move(list);
  }

  KelvaronTransportChannel* const channel_;
  std::mutex mutex_;
  std::vector<RequestNetwork> request_networks_;
};

// Every JSON body to the service goes inside the controller's report
// envelope. The controller owns the client whose requests call this, so
// it outlives them; the instance lock is not held while the envelope is
// built, which takes the settings lock.
class ControllerBodyData : public BodyDataProvider {
 public:
  Json::Value DecorateBody(const Json::Value& body, bool encrypt) override {
    Kelvaron* controller = Kelvaron::Current();
    return controller ? controller->BuildReportData(body, encrypt) : body;
  }
};

// The service API client behind the controller's seam. Its login errors
// and allocations are turned into the seam's records; as its host it
// reaches the controller through the process's instance. The host base
// comes first: the client is handed it while being built.
class ServiceApiAdapter : public ServerRequestHost, public ServerRequestClient, public sigslot::has_slots<> {
 public:
  ServiceApiAdapter() : ServerRequestClient(this) {
    ServerRequest* client = request();
    client->SignalDirectoryCache.connect(this, &ServiceApiAdapter::OnDirectoryCache);
    client->SignalDirectoryList.connect(this, &ServiceApiAdapter::OnDirectoryList);
    client->SignalLoginError.connect(this, &ServiceApiAdapter::OnLoginError);
    client->SignalServerAllocated.connect(this, &ServiceApiAdapter::OnServerAllocated);
    client->SignalAllocationError.connect(this, &ServiceApiAdapter::OnAllocationError);
    client->SignalAllocationStarted.connect(this, &ServiceApiAdapter::OnAllocationStarted);
    client->SignalNetStatsReported.connect(this, &ServiceApiAdapter::OnNetStatsReported);
    client->SignalLogReportResult.connect(this, &ServiceApiAdapter::OnLogReportResult);
    client->SignalCaptivityResults.connect(this, &ServiceApiAdapter::OnCaptivityResults);
    client->SignalGeoipComplete.connect(this, &ServiceApiAdapter::OnGeoipComplete);
    client->SignalDynamicConnectionDataComplete.connect(this, &ServiceApiAdapter::OnDynamicConnectionData);
    client->SignalAccountCheckResult.connect(this, &ServiceApiAdapter::OnAccountCheckResult);
    client->SignalAccountCreateResult.connect(this, &ServiceApiAdapter::OnAccountCreateResult);
    client->SignalActivationCode.connect(this, &ServiceApiAdapter::OnActivationCode);
    ConnectResultSignals(client);
  }

  // The controller exists once it starts the client: its reports are
  // handed over from then on.
  void Start() override {
    if (Kelvaron* controller = Controller()) {
      controller->SignalSendNetStats.connect(this, &ServiceApiAdapter::OnSendNetStats);
      controller->SignalSendLogReport.connect(this, &ServiceApiAdapter::OnSendLogReport);
      SignalNetStatsReported.connect(controller, &Kelvaron::OnNetStatsReported);
      SignalLogReportResult.connect(controller, &Kelvaron::OnLogReportResult);
    }
    ServerRequestClient::Start();
  }

  // The login road.
  void RequestDirectoryList(bool force) override { request()->RequestDirectoryList(force); }
  // The controller's guard against a second login while the first one's
  // directory request decides the session.
  bool IsDirectoryRequestPending() override { return request()->directory_request_in_progress(); }
  bool IsCachedDirectoryEmpty() override { return request()->IsCachedDirectoryEmpty(); }
  void EmitDirectoryList() override { request()->EmitDirectoryList(); }
  void SetCachedDirectory(std::shared_ptr<Json::Value> directory) override {
    request()->SetCachedDirectory(std::move(directory));
  }
  void AllocateServer(const Json::Value& server) override { request()->AllocateServer(server); }
  bool HasToken() override { return request()->HasToken(); }
  void ClearCredentials() override { request()->ClearCredentials(); }
  void ClearConnectionHandles(bool now) override { request()->ClearConnectionHandles(now); }
  std::string GetCurrentServerId() override { return request()->GetCurrentServerId(); }
  bool IsTorrentAllowed() override { return request()->IsTorrentAllowed(); }
  bool IsPrivateAllowed() override { return request()->IsPrivateAllowed(); }
  void CheckForCaptivePortal(KelvaronTransportChannel* channel, const std::string& network_id) override {
    request()->CheckForCaptivePortal(channel, network_id);
  }
  void RequestGeoipLocation(const Json::Value& connection_stats) override {
    request()->RequestGeoipLocation(connection_stats);
  }

  // ServerRequestHost: any of the client's threads.
  std::string GetDirectoryGatewayUri() override {
    Kelvaron* controller = Controller();
    return controller ? controller->GetDirectoryGatewayUri() : std::string();
  }
  std::string GetDirectoryDomain() override {
    Kelvaron* controller = Controller();
    return controller ? controller->GetDirectoryDomain() : std::string();
  }
  std::string GetVersion() override { return Kelvaron::kVersion; }
  std::string GetDeviceUuid() override {
    Kelvaron* controller = Controller();
    return controller ? controller->GetDeviceUuid() : std::string();
  }
  std::string GetSecureValue(const std::string& name) override {
    Kelvaron* controller = Controller();
    return controller ? controller->GetValue(name) : std::string();
  }
  bool SetSecureValue(const std::string& name, const std::string& value) override {
    Kelvaron* controller = Controller();
    return controller && controller->SetValue(name, value);
  }
  std::string GetOauthRefreshTokenKey() override {
    Kelvaron* controller = Controller();
    return controller ? controller->GetOauthRefreshTokenKey() : std::string();
  }
  bool StoreOauthTokens(const std::string& token, const std::string& refresh_token) override {
    Kelvaron* controller = Controller();
    return controller && controller->StoreOauthTokens(token, refresh_token);
  }
  BodyDataProvider* GetBodyDataProvider() override { return &body_data_; }
  Json::Value GetNetworkStatsReport() override {
    Kelvaron* controller = Controller();
    return controller ? controller->GetNetworkStatsReport() : Json::Value();
  }
  Json::Value GetTunnelStatsReport() override {
    Kelvaron* controller = Controller();
    return controller ? controller->GetTunnelStatsReport() : Json::Value();
  }
  std::string GetReportingKey() override {
    Kelvaron* controller = Controller();
    return controller ? controller->GetReportingKey() : std::string();
  }
  // The allocation's extras come from the user's settings.
  Json::Value GetRequestedForwardPorts() override {
    Kelvaron* controller = Controller();
    return controller ? controller->GetRequestedForwardPorts() : Json::Value(Json::arrayValue);
  }
  Json::Value GetRequestedSubnets() override {
    Kelvaron* controller = Controller();
    return controller ? controller->GetRequestedSubnets() : Json::Value(Json::arrayValue);
  }
  bool ShouldUseSocks5() override {
    Kelvaron* controller = Controller();
    return controller && controller->ShouldUseSocks5();
  }
  std::string GetSocks5Rules() override {
    Kelvaron* controller = Controller();
    return controller ? controller->GetSocks5Rules() : std::string();
  }
  void OnActivationLogin(const std::string& refresh_token, const std::string& token) override {
    // A confirmed activation code logs in with its token pair, as a user's
    // token login does.
    Kelvaron::PostToMainThread(RTC_FROM_HERE, nullptr, MSG_USER_LOGIN,
                               new LoginMessageData(refresh_token, token, false, true, 1), 0);
  }
  void OnAccountLogin(const std::string& user, const std::string& password, bool is_auto_account) override {
    auto* login = new LoginMessageData(user, password, is_auto_account, false, 0);
    login->use_stored = password == ServerRequest::kReuseAccountPassword;
    Kelvaron::PostToMainThread(RTC_FROM_HERE, nullptr, MSG_LOGIN, login, 0);
  }
  Json::Value GetReferrerData() override {
    Kelvaron* controller = Controller();
    return controller ? controller->GetReferrerData() : Json::Value();
  }

 private:
  // The controller owns this object, so it lives while the client runs.
  static Kelvaron* Controller() { return Kelvaron::Current(); }

  void OnDirectoryCache(std::shared_ptr<Json::Value> directory) { SignalDirectoryReceived(std::move(directory)); }
  void OnDirectoryList() { SignalDirectoryList(); }
  void OnLoginError(int code, const std::string& message, const std::string& user, const ErrorBehaviorHints& hints) {
    LoginErrorRecord error;
    error.type = code;
    error.message = message;
    error.user = user;
    error.hints = hints;
    SignalLoginError(error);
  }
  void OnServerAllocated(ServerAllocation* allocation) {
    if (allocation) SignalServerAllocated(*allocation);
  }
  void OnAllocationError(const AllocationError& error) { SignalServerAllocationError(error); }
  void OnAllocationStarted() { SignalAllocationStarted(); }
  void OnNetStatsReported() { SignalNetStatsReported(); }
  void OnLogReportResult(int code, const std::string& error, const std::string& ticket) {
    SignalLogReportResult(code, error, ticket);
  }
  // Collected statistics are due: the disconnect events recorded since
  // the last report go with them.
  void OnSendNetStats() {
    SendDisconnectEventReports();
    NotifyNetStats();
  }
  void OnSendLogReport(const std::string& url, const std::string& email, const std::string& message,
                       const std::string& path, const std::string& file_name) {
    SendLogReport(url, email, message, path, file_name);
  }
  void OnCaptivityResults(const Json::Value& answer) { SignalCaptivityResults(answer); }
  void OnGeoipComplete(const Json::Value& location) { SignalGeoipComplete(location); }
  void OnDynamicConnectionData(const Json::Value& data) { SignalDynamicConnectionData(data); }
  void OnAccountCheckResult(int type, const std::string& message, const std::string& action) {
    SignalAccountCheckResult(type, message, action);
  }
  void OnAccountCreateResult(int type, const std::string& message, const std::string& action) {
    SignalAccountCreateResult(type, message, action);
  }
  void OnActivationCode(const ActivationCodeResult* result) {
    if (result) SignalActivationCode(*result);
  }

  // The answers that are neither login nor connect results go to the
  // controller as they are.
  void ConnectResultSignals(ServerRequest* client) {
    client->SignalFeatureFlagsResult.connect(this, &ServiceApiAdapter::OnFeatureFlags);
    client->SignalAccountDeletionResult.connect(this, &ServiceApiAdapter::OnAccountDeletion);
    client->SignalSuccessfulDirectoryUrl.connect(this, &ServiceApiAdapter::OnSuccessfulDirectoryUrl);
    client->SignalVendorSettings.connect(this, &ServiceApiAdapter::OnVendorSettings);
    client->SignalBypassRemoteList.connect(this, &ServiceApiAdapter::OnBypassList);
    client->SignalUserMessagesHandled.connect(this, &ServiceApiAdapter::OnUserMessagesHandled);
    client->SignalUserLocation.connect(this, &ServiceApiAdapter::OnUserLocation);
    client->SignalAccountNotice.connect(this, &ServiceApiAdapter::OnAccountNotice);
    client->SignalAppList.connect(this, &ServiceApiAdapter::OnAppList);
    client->SignalServerRequestActive.connect(this, &ServiceApiAdapter::OnRequestActive);
  }
  void OnFeatureFlags(const Json::Value& flags) { SignalFeatureFlagsResult(flags); }
  void OnAccountDeletion(bool success, const std::string& message) { SignalAccountDeletionResult(success, message); }
  void OnSuccessfulDirectoryUrl(const std::string& url) { SignalSuccessfulDirectoryUrl(url); }
  void OnVendorSettings(const Json::Value& settings) { SignalVendorRemoteSettings(settings); }
  void OnBypassList(const Json::Value& list) { SignalBypassListDownloaded(list); }
  void OnUserMessagesHandled(const Json::Value& ids) { SignalSuppressedMessagesConfirmed(ids); }
  void OnUserLocation(const Json::Value& location) { SignalDirectoryLocation(location); }
  void OnAccountNotice(const std::string& name) { SignalNagMessage(name); }
  void OnAppList(const Json::Value& list) { SignalAppList(list); }
  void OnRequestActive() { SignalServerRequestActive(); }

  ControllerBodyData body_data_;
};

// Server choice by measurement: its HTTPS server tests run on a thread of
// their own, never on the main thread.
class ServiceAutoConnect : public AutoConnectClient {
 public:
  explicit ServiceAutoConnect(LocationManager* location)
      : auto_connect_(location, SettingsStore::GetInstance()), tests_(rtc::Thread::Create()) {
    tests_->SetName("autoconnect");
    tests_->Start();
  }
  ~ServiceAutoConnect() override {
    auto_connect_.Cancel(true);
    tests_->Stop();
  }

  void Run(const std::string& method, bool exact, bool restart, const std::string& excluded_id) override {
    auto_connect_.Run(method, exact, restart, excluded_id);
  }
  void ShortCircuit() override { auto_connect_.ShortCircuit(); }
  void OnGeoipCompleted() override { auto_connect_.OnGeoipCompleted(); }
  void Cancel(bool quiet) override { auto_connect_.Cancel(quiet); }
  void SetDirectory(std::shared_ptr<Json::Value> directory) override {
    auto_connect_.SetDirectory(std::move(directory));
  }
  void RunServerTests(std::unique_ptr<AutoConnectMessageData> job) override {
    if (RequestNetworkSource* source = g_request_networks.load()) job->networks = source->GetRequestNetworks();
    tests_->Post(RTC_FROM_HERE, &auto_connect_, MSG_RUN_AUTO_CONNECT, job.release());
  }

 private:
  AutoConnect auto_connect_;
  std::unique_ptr<rtc::Thread> tests_;
};

// The iperf tests against the connected server; their answers come back on
// the main thread.
class ServiceSpeedtest : public SpeedTester, public sigslot::has_slots<> {
 public:
  ServiceSpeedtest() {
    speedtest_.SignalResult.connect(this, &ServiceSpeedtest::OnResult);
    speedtest_.SignalError.connect(this, &ServiceSpeedtest::OnError);
  }
  ~ServiceSpeedtest() override { speedtest_.StopTest(); }

  void SetNumStreams(uint32_t streams) override { speedtest_.SetNumStreams(streams); }
  void StartTest(bool streaming) override { speedtest_.StartTest(streaming, true); }
  void CancelTest() override { speedtest_.CancelTest(); }
  bool IsRunning() override { return speedtest_.IsRunning(); }
  int32_t GetRunningTestType() override { return speedtest_.GetRunningTestType(); }

 private:
  void OnResult(const Json::Value& result) { SignalResult(result); }
  void OnError(const std::string& text, int32_t type) { SignalError(text, type); }

  Speedtest speedtest_;
};

}  // namespace

Json::Value ServiceStatisticsDatabase::GetSpeedtestResults(uint16_t count) {
  KelvaronDb* db = KelvaronDb::GetInstance();
  return db ? db->getSpeedtestResultsSince(count) : Json::Value(Json::arrayValue);
}

void ServiceStatisticsDatabase::AddSpeedtestResult(const Json::Value& result) {
  if (KelvaronDb* db = KelvaronDb::GetInstance()) db->addSpeedtestResult(result);
}

ServiceStatisticsDatabase::ServiceStatisticsDatabase() {
  KelvaronDb::CreateInstance(PathName(), PathName());
  InstallSessionRecorder();
}

ServiceStatisticsDatabase::~ServiceStatisticsDatabase() {
  UninstallSessionRecorder();
  KelvaronDb::DestroyInstance();
}

uint64_t ServiceStatisticsDatabase::GetMostRecentSessionId() {
  KelvaronDb* db = KelvaronDb::GetInstance();
  const int64_t id = db ? db->getMostRecentSessionId() : 0;
  return id > 0 ? static_cast<uint64_t>(id) : 0;
}

void ServiceStatisticsDatabase::SetDisconnectReason(const std::string& session_id, const std::string& reason,
                                                    const std::string& extended_reason) {
  if (KelvaronDb* db = KelvaronDb::GetInstance()) db->setDisconnectReason(session_id, reason, extended_reason);
}

Json::Value ServiceStatisticsDatabase::GetDisconnectInfo(const std::string& session_id) {
  KelvaronDb* db = KelvaronDb::GetInstance();
  return db ? db->getDisconnectReason(session_id) : Json::Value();
}

std::unique_ptr<ServiceApiClient> MakeServiceApiClient() { return std::make_unique<ServiceApiAdapter>(); }

ControllerParts MakeServiceParts(const std::string& bind_address, uint16_t api_port) {
  static DatabaseNetworkRecords records;
  ControllerParts parts;
  parts.api = std::make_unique<KelvaronApi>();
  parts.api_server = std::make_unique<WebsocketApiServer>(bind_address, api_port);
  static CurrentRequestNetworks request_networks;
  parts.database = std::make_unique<ServiceStatisticsDatabase>();
  auto remote_config = std::make_unique<RemoteConfig>();
  remote_config->SetNetworkManager(&request_networks);
  auto service = std::make_unique<ServiceApiAdapter>();
  // The directory hosts the remote configuration names. The controller
  // owns both and stops the client first.
  service->request()->SetRemoteConfigReader(
      [config = remote_config.get()](const std::string& key) { return config->GetValue(key); });
  parts.remote_config = std::move(remote_config);
  parts.server_request = std::move(service);
  parts.speedtest = std::make_unique<ServiceSpeedtest>();
  parts.sharing = std::make_unique<ServiceNetworkSharing>();
  parts.auto_connect = [](LocationManager* location) { return std::make_unique<ServiceAutoConnect>(location); };
  parts.network_platform = NetworkMonitorPlatform::System();
  parts.network_platform.records = &records;
  parts.network_monitor = [](KelvaronTransportChannel* channel) {
    return std::make_unique<ServiceNetworkMonitor>(channel);
  };
  return parts;
}

}  // namespace kelvaron
