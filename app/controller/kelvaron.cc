#include "app/controller/kelvaron.h"
#include "proxyproto/proxycontroller.h"

#include <memory>
#include <sstream>

#include "app/appmonitor.h"
#include "app/controller/messagedata.h"
#include "app/controllerparts_real.h"
#include "app/settings/adaptersettings.h"
#include "app/settings/directorysettings.h"
#include "app/settings/location.h"
#include "app/settings/settings.h"
#include "app/settings/settingsrepair.h"
#include "app/settings/settingskeys.h"
#include "app/settings/settingslock.h"
#include "app/stats/kelvarondb.h"
#include "base/logginghelpers.h"
#include "base/packet.h"
#include "base/packetpoolmanager.h"
#include "base/paths.h"
#include "base/registrykey.h"
#include "base/statskeynames.h"
#include "base/stringmessagedata.h"
#include "base/syscommandexec.h"
#include "base/systemdata.h"
#include "datapath/packethandler.h"
#include "firewall/firewallcontrol.h"
#include "route/routemanager.h"
#include "rtc/json.h"
#include "rtc/logging.h"
#include "rtc/thread.h"
#include "tun/tunmanager.h"
#include "webrtc/channel/channelsettings.h"
#include "webrtc/channel/kelvarontransportchannel.h"
#include "webrtc/connection/connectionsettings.h"
#include "webrtc/netmon/kelvaronnetworkmanager.h"

namespace kelvaron {

namespace keys = settings_keys;

namespace {

// Prefix and extension go both to the pruning and to the event logger's Init; if the two uses
// differed, pruning would look for other files than the logger names.
constexpr char kEventLogPrefix[] = "summary";
constexpr char kEventLogExtension[] = "txt";
// The product's key of the local machine, where an installer may leave a
// one-time acceptance of the privacy policy.
constexpr char kProductRegistryKey[] = "SOFTWARE\\Kelvaron";
// Only the presence of this value counts. Initialize tests for it, posts the acceptance and
// deletes it; its content is not read.
constexpr char kAutoAcceptPolicyValue[] = "AutoAcceptPolicy";

// Default for api_ when the caller gives no writer. Until exit clean-up drops api_, reports can
// therefore be sent without any client interface behind them.
class NullApiEventWriter : public ApiEventWriter {
 public:
  void QueueEvent(const std::string&, const Json::Value&) override {}
  void DebounceEvent(const std::string&, const Json::Value&) override {}
};

// Counts the networks the channel's network manager knows as usable.
class NullNetworkMonitor : public NetworkMonitor {};

template <class T, class Null = T>
std::unique_ptr<T> OrNull(std::unique_ptr<T> given) {
  return given ? std::move(given) : std::make_unique<Null>();
}

// A negative retention from the settings counts as 0: a stored -3 reaches PruneLogFiles as 0, a
// stored 7 unchanged.
void PruneEventLogs(int keep) {
  if (keep < 0) keep = 0;
  PruneLogFiles(GetTempPath(), kEventLogPrefix, kEventLogExtension, keep);
}

}  // namespace

Kelvaron* Kelvaron::pInstance = nullptr;
std::mutex Kelvaron::pInstanceLock;

Kelvaron* Kelvaron::Current() {
  // The lock covers the read of the pointer and ends on return; it gives the caller no hold on the
  // controller's lifetime.
  std::lock_guard<std::mutex> lock(pInstanceLock);
  return pInstance;
}

std::string GetFullVersion() { return std::string(Kelvaron::kVersion) + "." + Kelvaron::kBuildNumber; }

std::string BuildUserAgent() { return "Kelvaron/" + GetFullVersion() + " (Linux)"; }

// While the constructor runs, pInstance is still null, so anything a component posts through
// PostToMainThread is dropped and its data deleted. Messages reach the controller only after the
// assignment at the end.
Kelvaron* Kelvaron::CreateInstance(const std::string& bind_address, uint16_t api_port, uint16_t share_port,
                                   ControllerParts parts) {
  {
    std::lock_guard<std::mutex> lock(pInstanceLock);
    // The existing controller keeps its own address, ports and components; the arguments of this
    // call are discarded, the parts being destroyed with them.
    if (pInstance) {
      RTC_LOG(LS_WARNING) << "Trying to create Kelvaron instance when one already exists";
      return pInstance;
    }
  }
  RTC_LOG(LS_INFO) << "Creating new Kelvaron instance";
  // Constructed outside the lock: the components it builds may post, and a
  // post takes the lock.
  auto* controller = new Kelvaron(bind_address, api_port, share_port, std::move(parts));
  std::lock_guard<std::mutex> lock(pInstanceLock);
  pInstance = controller;
  return pInstance;
}

Kelvaron::Kelvaron(const std::string& bind_address, uint16_t api_port, uint16_t share_port, ControllerParts parts)
    : main_thread_(rtc::Thread::Current()),
      bind_address_(bind_address),
      api_port_(api_port),
      share_port_(share_port),
      store_(SettingsStore::GetInstance()),
      network_monitor_factory_(std::move(parts.network_monitor)),
      start_watchdog_(parts.start_watchdog) {
  // The components, in the order the service has always built them.
  channel_ = std::make_shared<KelvaronTransportChannel>();
  channel_->SetNetworkMonitorPlatform(std::move(parts.network_platform));
  // Set before tun_platform is moved into the TunManager, and it replaces any settings reader the
  // caller supplied. It captures the store and not this, so it does not depend on the controller's
  // lifetime.
  parts.tun_platform.settings = [store = store_] { return ReadAdapterSettings(store); };
  tun_manager_ = std::make_shared<TunManager>(std::move(parts.tun_platform));
  packet_handler_ = std::make_shared<PacketHandler>();
  server_request_ = OrNull(std::move(parts.server_request));
  // Only the factory is kept here, because the client it makes needs the LocationManager, which
  // Initialize creates. It may be empty; auto_connect_ then stays null.
  auto_connect_factory_ = std::move(parts.auto_connect);
  database_ = OrNull(std::move(parts.database));
  // Without a server of its own (tests) the controller listens nowhere.
  api_server_ = parts.api_server ? std::move(parts.api_server) : std::make_unique<LocalApiServer>();
  AppMonitor::CreateInstance();
  api_ = OrNull<ApiEventWriter, NullApiEventWriter>(std::move(parts.api));
  remote_config_ = OrNull(std::move(parts.remote_config));
  sharing_ = OrNull(std::move(parts.sharing));
  speedtest_ = OrNull(std::move(parts.speedtest));
}

// The order matters: callbacks holding this are detached first, then the threads that could call
// in are stopped, then the instance pointer is cleared, and only then are the components released.
Kelvaron::~Kelvaron() {
  // The report sink captured this in Initialize, so it has to go before any member it uses does.
  if (auto proxy = proxyproto::ProxyController::getInstance(false)) {
    proxy->setReportSink(nullptr);
    proxy->setTransportRetryCapReader(nullptr);
  }
  SysCommandExec::StopThreads();
  if (tun_manager_) tun_manager_->Close();
  // The monitor was given the API server's inner pointer and this controller, so its thread must
  // have ended before api_server_ is reset below.
  if (AppMonitor* monitor = AppMonitor::GetInstance()) {
    monitor->DestroyThread();
    RTC_LOG(LS_INFO) << "AppMonitor thread cleaned up";
  }
  AppMonitor::DeleteInstance();
  RTC_LOG(LS_INFO) << "Deleting the websocket server";
  api_server_.reset();
  {
    // Cleared before the queue is emptied: once pInstance is null, PostToMainThread adds nothing
    // more for this object, so the Clear that follows leaves no late message behind.
    std::lock_guard<std::mutex> lock(pInstanceLock);
    // The constructor is public, so this object need not be the registered one; destroying it must
    // not unregister another controller.
    if (pInstance == this) {
      RTC_LOG(LS_INFO) << "Setting Kelvaron pInstance to NULL";
      pInstance = nullptr;
    }
  }
  if (saver_) saver_->Uninstall();
  // Nothing may run for this object any more: its queued messages go with
  // their data.
  if (main_thread_) main_thread_->Clear(this);
  if (packet_handler_) packet_handler_->Stop();
  speedtest_.reset();
  // Created with a raw pointer to the LocationManager, so it goes before ReleaseLocation.
  auto_connect_.reset();
  ReleaseLocation();
  sharing_.reset();
  server_request_.reset();
  network_monitor_.reset();
  packet_handler_.reset();
  tun_manager_.reset();
  channel_.reset();
  // The channel reads and writes its settings through these two process-wide hooks, so they are
  // removed only after channel_ has been released.
  SetChannelSettingsAccess(nullptr);
  SetConnectionSettingsReader(nullptr);
  database_.reset();
}

// Must run on the main thread, which it records again here. initialized_ stays false until the
// last line, so a reader sees true only when the whole sequence has finished.
void Kelvaron::Initialize() {
  initialized_ = false;
  main_thread_ = rtc::Thread::Current();
  if (main_thread_) main_thread_->SetSlowTaskThresholdMs(kMainThreadSlowTaskMs);
  {
    std::ostringstream address;
    address << std::hex << reinterpret_cast<uintptr_t>(main_thread_);
    RTC_LOG(LS_INFO) << "Main thread is 0x" << address.str();
  }
  SysCommandExec::StartThread();
  RTC_LOG(LS_INFO) << "Initializing Kelvaron v" << kVersion << "." << kBuildNumber;

  {
    // Before anything reads the settings: a value of the wrong type in
    // the file must not end the service at every start.
    rtc::CritScope lock(&store_->GetLock());
    RepairSettingsKinds(*store_);
  }
  FirewallControl::Cleanup();
  UpdateJumboPacketSize();

  saver_ = std::make_unique<SettingsSaver>(store_, main_thread_, GetTempPath());
  saver_->Install();
  // The usage data is asked for in its sealed form (the true argument), so the text handed to the
  // saver is the encrypted kelvaronData member.
  saver_->SetDataCacheSource([this] { return BuildReportData(Json::Value(), true)["kelvaronData"].asString(); });
  // Sealing the usage data takes long enough to hold up the main thread.
  if (KelvaronDb* db = KelvaronDb::GetInstance()) saver_->SetWriterThread(db->thread());

  // Handlers and the protection flag are in place before the server starts, so the first client
  // request already meets both.
  api_->RegisterHandlers();
  {
    // Copied out in an inner scope so that the settings lock is not held while the server starts.
    // A missing setting counts as protection on.
    bool protection;
    {
      rtc::CritScope lock(&store_->GetLock());
      protection = SettingBool(store_->document()[keys::kPrivacySettings], keys::privacy::kApiProtection, true);
    }
    api_server_->SetApiProtection(protection);
    RTC_LOG(LS_INFO) << "starting websockets server";
    api_server_->Start();
  }
  ReportCurrentState();

  sharing_->SetSecureStorage(this);
  // A raw pointer into api_. CleanupForExit keeps it valid by resetting sharing_ before api_.
  sharing_->SetReportWriter(api_.get());

  tun_manager_->Initialize(main_thread_);
  // The local proxy's load-balancing report, sent from whichever thread
  // rates the networks.
  if (auto proxy = proxyproto::ProxyController::getInstance(false)) {
    // Captures this and may run on another thread, which is why the destructor removes it before
    // anything else. The reports are queued, not debounced.
    proxy->setReportSink(
        [this](const std::string& name, const Json::Value& payload) { SendReport(name.c_str(), payload, false); });
    // The health pings' back-off never waits longer than a transport retry.
    proxy->setTransportRetryCapReader([store = store_] {
      rtc::CritScope lock(&store->GetLock());
      uint32_t cap = 0;
      const bool read = rtc::GetUIntFromJsonObject(rtc::JsonMember(store->document(), keys::kConnectionSettings),
                                                   keys::connection::kMaximumTransportRetry, &cap);
      // Zero stands for no usable cap, given when the member is missing, unreadable or a day or
      // longer. A stored 30 gives 30, 86399 gives 86399, and 86400 gives 0; the bound also keeps
      // the cast to int from overflowing.
      return read && cap < 86400 ? static_cast<int>(cap) : 0;
    });
  }
  // The channel reads its sections of the user's settings document, and
  // writes back what it learns (saved on the store's own schedule).
  // The store is captured: asking for the instance under the store's lock
  // would take the two locks in the order the store's teardown reverses.
  SetConnectionSettingsReader([store = store_] {
    rtc::CritScope lock(&store->GetLock());
    return store->document().get(keys::kConnectionSettings, Json::Value());
  });
  // A reader gets a copy: looking a value up must not add empty members to
  // the user's document.
  SetChannelSettingsAccess([store = store_](const std::string& section, bool write,
                                            const std::function<void(Json::Value&)>& use) {
    // The lock is held while the callback runs, for reading and writing alike, so the callback
    // must not wait for a thread that needs the settings. What a reader changes in its copy is
    // lost; a writer edits the document in place.
    rtc::CritScope lock(&store->GetLock());
    if (!write) {
      Json::Value copy = store->document().get(section, Json::Value());
      use(copy);
      return;
    }
    use((*store)[section]);
    store->Save(false);
  });
  // Both settings hooks above must be installed first, as the channel uses them to reach its
  // settings. The monitor factory comes after, so it receives an initialised channel.
  channel_->Initialize(this);
  network_monitor_ =
      network_monitor_factory_ ? network_monitor_factory_(channel_.get()) : std::make_unique<NullNetworkMonitor>();

  loadSettings(&saved_login_present_);

  // The JSON event log and the record of its uploaded files.
  int retention;
  {
    // Only the number is read under the lock; deleting the old files happens after it is released.
    // Without a stored value the retention is 7.
    rtc::CritScope lock(&store_->GetLock());
    retention = SettingInt((*store_)[keys::kEventLogSettings], keys::event_log::kRetentionDays, 7);
  }
  PruneEventLogs(retention);
  event_logger_.Init(GetTempPath(), kEventLogPrefix, kEventLogExtension);
  event_logger_.SetCommonField(kStatsKeys.state, StateName(state()));
  event_logger_.SetCommonField(kStatsKeys.version, kVersion);
  {
    rtc::CritScope lock(&store_->GetLock());
    Json::Value& group = (*store_)[keys::kEventLogSettings];
    // The const operator[] returns null for a missing member, while the non-const one would insert
    // it into the user's document. A missing or non-array list therefore leaves the settings
    // untouched and unsaved.
    const Json::Value& uploads = static_cast<const Json::Value&>(group)[keys::event_log::kSuccessfulUploads];
    if (uploads.isArray()) {
      std::vector<std::string> stamps;
      for (const Json::Value& entry : uploads) {
        // Entries that are not text are dropped: a stored ["a", 5, "b"] becomes ["a", "b"] before
        // PruneFileList shortens it further.
        if (entry.isString()) stamps.push_back(entry.asString());
      }
      if (!stamps.empty()) event_logger_.PruneFileList(&stamps);
      Json::Value kept(Json::arrayValue);
      for (const std::string& stamp : stamps) kept.append(stamp);
      // This overwrites the array that uploads refers to, so the entries were copied to stamps and
      // kept beforehand.
      group[keys::event_log::kSuccessfulUploads] = kept;
      store_->Save(false);
    }
  }

  RouteManager::SetTunManager(tun_manager_.get());
  packet_handler_->SetMainThread(main_thread_);
  ConnectAppBlocker();
  server_request_->SetSessionUuid(channel_->GetSessionUuid());

  // The slots are connected before the packet handler and the service client start below, so what
  // these emit from their start on finds its handler.
  channel_->SignalMtuChanged.connect(this, &Kelvaron::OnTunnelMtu);
  channel_->SignalStateChange.connect(this, &Kelvaron::OnTransportChannelStateChange);
  channel_->SignalDisconnect.connect(this, &Kelvaron::OnDisconnectMessage);
  server_request_->SignalDirectoryReceived.connect(this, &Kelvaron::OnDirectoryReceived);
  server_request_->SignalDirectoryList.connect(this, &Kelvaron::OnDirectoryList);
  server_request_->SignalLoginError.connect(this, &Kelvaron::OnLoginError);
  server_request_->SignalServerAllocated.connect(this, &Kelvaron::OnServerAllocated);
  server_request_->SignalServerAllocationError.connect(this, &Kelvaron::OnServerAllocationError);
  server_request_->SignalAllocationStarted.connect(this, &Kelvaron::OnAllocationStarted);
  if (KelvaronNetworkManager* manager = channel_->network_manager()) {
    manager->SignalNetworksChanged.connect(this, &Kelvaron::OnNetworksChanged);
  }
  channel_->SignalStatsTick.connect(this, &Kelvaron::OnLogStatistics);
  ConnectReportSignals();
  ConnectEventSignals();
  ConnectNetworkSignals();
  ConnectLoginSignals();
  ConnectServiceResultSignals();
  speedtest_->SignalResult.connect(this, &Kelvaron::OnSpeedtestReport);
  speedtest_->SignalError.connect(this, &Kelvaron::OnSpeedtestError);

  // The handler needs the adapter and the channel before Start, since packets pass between the
  // two.
  packet_handler_->SetTunManager(tun_manager_);
  packet_handler_->SetTransportChannel(channel_);
  packet_handler_->Start();
  {
    rtc::CritScope lock(&store_->GetLock());
    packet_handler_->GetFlowManager().SetTrafficRules((*store_)[keys::kTrafficRules]);
  }

  SetUserAgent(BuildUserAgent().c_str());
  server_request_->Start();
  remote_config_->Init(this);
  {
    // The channel is already initialised and may ask for the country code from its own thread, so
    // the pointer is set under the lock. The main thread reads location_ without it, being the
    // only one to replace it.
    std::lock_guard<std::mutex> lock(location_lock_);
    location_ = std::make_unique<LocationManager>(store_);
  }
  if (auto_connect_factory_) auto_connect_ = auto_connect_factory_(location_.get());
  location_->SignalLocationRequested.connect(this, &Kelvaron::OnGeoipLocationRequest);
  location_->SignalLocationChanged.connect(this, &Kelvaron::OnLocationChanged);

  // Connected ahead of LocateTun so that a guid signalled during the search already reaches
  // OnTunAdapterGuid.
  tun_manager_->SignalAdapterGuid.connect(this, &Kelvaron::OnTunAdapterGuid);
  tun_adapter_problem_ = tun_manager_->LocateTun();
  // Zero means no problem, 2 gives the installation text and any other code the disabled text. The
  // start goes on in each case, with the code kept in tun_adapter_problem_.
  if (tun_adapter_problem_ != 0) {
    RTC_LOG(LS_WARNING) << "Virtual adapter problem " << tun_adapter_problem_;
    Json::Value error(Json::objectValue);
    error["error"] =
        tun_adapter_problem_ == 2 ? "{{SYSTEMERROR.WINDOWS.TUNINSTALL}}" : "{{SYSTEMERROR.WINDOWS.TUNDISABLED}}";
    SendReport("report_system_error", error, false);
  }

  ReapplyTunSettings(tun_manager_);
  {
    rtc::CritScope lock(&store_->GetLock());
    channel_->SetDnsServers((*store_)[keys::kPrivacySettings][keys::privacy::kDnsAddresses]);
    // A session the last run lost by crashing comes back even when the
    // user does not connect at start.
    if (!SettingBool((*store_)[keys::kConnectionSettings], keys::connection::kStartupConnect, true)) {
      should_auto_connect_ = last_run_crashed_;
    }
  }

  SetAnalyticsData(BuildEnvironmentJson(), true);

  // A one-time acceptance left by the installer.
  {
    RegistryKey key;
    // Both rights are requested at once: if the value could be read but not deleted, the same
    // acceptance would be posted again at every start.
    if (key.Open(platform::RegistryHive::kLocalMachine, kProductRegistryKey,
                 platform::kKeyQueryValue | platform::kKeySetValue) == 0 &&
        key.HasValue(kAutoAcceptPolicyValue)) {
      // Posted and not applied directly, so it is handled as an ordinary message after Initialize
      // has returned to the main thread's loop.
      PostToMainThread(RTC_FROM_HERE, nullptr, MSG_SET_PRIVACY_ACCEPTED_POLICY,
                       new StringMessageData(kAcceptedPolicyAtInstall), 0);
      key.DeleteValue(kAutoAcceptPolicyValue);
    }
  }

  {
    rtc::CritScope lock(&store_->GetLock());
    connection_tracking_enabled_ =
        SettingBool((*store_)[keys::kDisconnectTracking], keys::disconnect_tracking::kCtReportingEnabled, true);
  }

  if (start_watchdog_) {
    // Runs when the main thread next works through its queue, so the monitor starts watching only
    // after this long initialisation has returned.
    main_thread_->PostTask(
        [this] {
          RTC_LOG(LS_INFO) << "Initializing AppMonitor";
          if (AppMonitor* monitor = AppMonitor::GetInstance()) {
            monitor->Init(api_server_ ? api_server_->server() : nullptr, main_thread_, this);
            monitor->Start();
          }
        },
        RTC_FROM_HERE);
  }
  initialized_ = true;
}

bool Kelvaron::exiting() {
  rtc::CritScope lock(&state_lock_);
  return exiting_;
}

// Reached through MSG_EXIT_CLEANUP on the main thread. The exit flag goes up first, so messages
// still queued are discarded by OnMessage and do not touch components that are stopped or gone.
void Kelvaron::CleanupForExit() {
  {
    rtc::CritScope lock(&state_lock_);
    exiting_ = true;
  }
  if (saver_) saver_->SetExiting(true);
  const KelvaronState now = state();
  // Only a running session gets the clean-exit mark, and it must be written before SaveToFile
  // below to reach the disk. The state is copied beforehand, so the controller lock is not needed
  // inside the settings lock.
  if (now == CONNECTED || now == OVERLIMIT) {
    rtc::CritScope lock(&store_->GetLock());
    (*store_)[keys::kDisconnectTracking][keys::disconnect_tracking::kCleanServiceExit] = true;
  }
  RTC_LOG(LS_INFO) << "Kelvaron object is now cleaning up";
  channel_->Reset();
  if (network_monitor_) network_monitor_->StopUpdating();
  packet_handler_->Stop();
  tun_manager_->Close();
  // Comes after the channel's reset, so that what the channel wrote back into the settings up to
  // then is saved too.
  store_->SaveToFile(std::string(), true);
  RTC_LOG(LS_INFO) << "Stopping server request threads";
  server_request_->Stop();
  RTC_LOG(LS_INFO) << "Done stopping server request threads";
  RTC_LOG(LS_INFO) << "Stopping remote config request threads";
  remote_config_->Stop();
  RTC_LOG(LS_INFO) << "Done stopping remote config threads";
  if (location_) {
    RTC_LOG(LS_INFO) << "Deleting location instance";
    ReleaseLocation();
  }
  // Network sharing holds a raw pointer to the report writer, so it has to go first.
  sharing_.reset();
  // From here on every report is skipped.
  api_.reset();
  RTC_LOG(LS_INFO) << "Telling sys command exec to stop";
  SysCommandExec::StopThreads();
  RTC_LOG(LS_INFO) << "Closing event logger";
  event_logger_.Close();
  // Last step, given once the workers above have been told to stop. The main loop itself still
  // runs until MSG_CLEANUP_THREAD quits it.
  if (AppMonitor* monitor = AppMonitor::GetInstance()) monitor->SignalKelvaronExited();
}

void Kelvaron::PostToMainThread(const rtc::Location& posted_from, rtc::MessageHandler* handler, uint32_t id,
                                rtc::MessageData* data, int delay_ms) {
  // Owns the data from the first line, so the early return deletes it; release() hands it over
  // only when the message is really queued.
  std::unique_ptr<rtc::MessageData> owned(data);
  // Held across the post, so the destructor cannot unregister the controller between the check and
  // the queueing. The mutex is not recursive: a caller already holding it would deadlock.
  std::lock_guard<std::mutex> lock(pInstanceLock);
  if (!pInstance || !pInstance->main_thread_) return;
  rtc::MessageHandler* target = handler ? handler : pInstance;
  if (delay_ms < 1) {
    pInstance->main_thread_->Post(posted_from, target, id, owned.release());
  } else {
    pInstance->main_thread_->PostDelayed(posted_from, delay_ms, target, id, owned.release());
  }
}

void Kelvaron::ClearMessages(rtc::MessageHandler* handler, uint32_t id) {
  std::lock_guard<std::mutex> lock(pInstanceLock);
  if (!pInstance || !pInstance->main_thread_) return;
  pInstance->main_thread_->Clear(handler ? handler : pInstance, id);
}

void Kelvaron::OnMessage(rtc::Message* msg) {
  // The handler owns the data whatever becomes of the message.
  std::unique_ptr<rtc::MessageData> data(msg->pdata);
  {
    rtc::CritScope lock(&state_lock_);
    // During exit only the message that ends the main loop gets through. For the others, data is
    // deleted on return, and pdata is cleared so that the caller is not left with a dangling
    // pointer.
    if (exiting_ && msg->message_id != MSG_CLEANUP_THREAD) {
      RTC_LOG(LS_ERROR) << "Exiting, ignoring message " << msg->message_id;
      msg->pdata = nullptr;
      return;
    }
  }
  // Read before the handler runs. The flag lets the saver tell a client's request from the
  // service's own work while the message is handled.
  const bool from_api = SettingsLock::IsPostedFromApi(*msg);
  if (saver_) {
    rtc::CritScope lock(&store_->GetLock());
    saver_->SetHandlingApiRequest(from_api);
  }
  if (!HandleMessage(msg)) {
    RTC_LOG(LS_ERROR) << "Got an unknown message type! " << msg->message_id << " from " << msg->posted_from.ToString();
  }
  // A handler that posted the data on with a new message gave it up.
  if (!msg->pdata) data.release();
  // By now the data is either about to be deleted here or owned by a newly posted message, so the
  // old message must not point to it.
  msg->pdata = nullptr;
  if (saver_) {
    // Reset after each message; otherwise later saves would still count as caused by an API
    // request.
    rtc::CritScope lock(&store_->GetLock());
    saver_->SetHandlingApiRequest(false);
  }
}

// Returns true for each recognised id, including those it deliberately ignores; false makes
// OnMessage log an unknown message.
bool Kelvaron::HandleMessage(rtc::Message* msg) {
  switch (msg->message_id) {
    case MSG_EXIT_CLEANUP:
      CleanupForExit();
      return true;
    case MSG_CLEANUP_THREAD:
      RTC_LOG(LS_INFO) << "MSG_CLEANUP_THREAD, quitting main thread";
      if (main_thread_) main_thread_->Quit();
      return true;
    case MSG_REQUEST_CURRENT_STATE:
      RTC_LOG(LS_INFO) << "Got State Request Message";
      ReportCurrentState();
      return true;
    case MSG_REPORT_TUN_FD:
      RTC_LOG(LS_ERROR) << "Tried to set tun fd on non Android platform";
      return true;
    case MSG_REPORT_NETWORK_HANDLE:
      RTC_LOG(LS_ERROR) << "Tried to set mobile handle on non Android platform";
      return true;
    // Accepted without any action, so that they are not logged as unknown.
    case MSG_TUN_CLOSED:
    case MSG_WIFI_LOW_SIGNAL:
    case MSG_SET_DSCP_MONITORING_TAGS:
    case MSG_SET_DEVICE_ROLE:
      return true;
    case MSG_DEBOUNCED_EVENT:
      // The text in the message names the debounced event to send. Without a name or a writer, as
      // after exit clean-up, the message still counts as handled.
      if (auto* name = static_cast<StringMessageData*>(msg->pdata); name && api_) {
        api_->SendDebouncedEvent(name->data());
      }
      return true;
    case MSG_SAVE_SETTINGS_SECONDARY:
      store_->SaveToFile(std::string(), true);
      return true;
    case MSG_SAVE_SETTINGS_PRIMARY:
    case MSG_SAVE_SETTINGS_PRIMARY_NOW:
      store_->SavePrimary();
      return true;
    case MSG_SET_UUID:
      HandleSetUuid();
      return true;
    case MSG_SET_DO_NOT_STORE_CREDENTIALS:
      HandleDoNotStoreCredentials(msg);
      return true;
    case MSG_TRIM_PACKET_POOLS:
      PacketPoolManager::Instance().Trim();
      // Each run queues the next, which makes the trimming periodic. During exit OnMessage drops
      // the pending message, and that ends the chain.
      PostToMainThread(RTC_FROM_HERE, nullptr, MSG_TRIM_PACKET_POOLS, nullptr, PacketPoolManager::kTrimPeriodMs);
      return true;
    default:
      // Tried from left to right until one returns true. A group handler must therefore return
      // false for ids it does not own, or the handlers after it never see them.
      return HandleSettingsRequest(msg) || HandleNetworkMessage(msg) || HandleConnectMessage(msg) ||
             HandleSessionRecordMessage(msg) || HandleReportMessage(msg) || HandleEventMessage(msg) ||
             HandleLoginMessage(msg) || HandleStatusReportMessage(msg) || HandleSharingMessage(msg) ||
             HandleExtrasMessage(msg) || HandleTrafficRuleMessage(msg) || HandleServiceResultMessage(msg) ||
             HandleDishMessage(msg);
  }
}

// Does nothing once exit clean-up has dropped api_, so components may go on reporting while they
// shut down.
void Kelvaron::SendReport(const char* name, const Json::Value& payload, bool debounced) {
  if (!api_) return;
  if (debounced) {
    api_->DebounceEvent(name, payload);
  } else {
    api_->QueueEvent(name, payload);
  }
}

std::optional<std::string> Kelvaron::GetLocationCountryCode() {
  // Asked from the channel's thread, also while the controller exits.
  std::lock_guard<std::mutex> lock(location_lock_);
  if (!location_) return std::nullopt;
  return location_->GetCountryCode();
}

void Kelvaron::ReleaseLocation() {
  // Takes the object out under the lock and destroys it after the unlock, so the destructor never
  // runs with location_lock_ held. A second call, from the destructor after exit clean-up, finds
  // null and does nothing.
  std::unique_ptr<LocationManager> gone;
  {
    std::lock_guard<std::mutex> lock(location_lock_);
    gone = std::move(location_);
  }
}

void Kelvaron::OnTunAdapterGuid(const std::string& guid) {
  RTC_LOG(LS_INFO) << "Tunnel adapter " << guid;
  // The tunnel must never be carried over its own adapter.
  if (KelvaronNetworkManager* manager = channel_ ? channel_->network_manager() : nullptr) {
    manager->SetTunAdapterGuid(guid);
  }
}

void Kelvaron::OnLogStatistics() {
  if (tun_manager_) tun_manager_->LogStats();
  if (packet_handler_) packet_handler_->LogStats();
}

}  // namespace kelvaron
