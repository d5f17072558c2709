#ifndef TESTS_CONTROLLER_CONTROLLERHARNESS_H_
#define TESTS_CONTROLLER_CONTROLLERHARNESS_H_

#include <json/json.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/controller/controllerparts.h"
#include "app/controller/kelvaron.h"
#include "platform/fake_dataprotection.h"
#include "platform/fake_iphelper.h"
#include "platform/fake_nftables.h"
#include "platform/fake_registry.h"
#include "platform/fake_resolver.h"
#include "rtc/fake_clock.h"
#include "rtc/thread.h"

namespace rtc {
class MessageData;
}

namespace kelvaron::testing_harness {

// A directory's description of server |name| in New York ("us-nyc-<name>").
Json::Value DirectoryServer(const std::string& name);

// One event the controller sent to the local API's clients.
struct ApiEvent {
  std::string name;
  Json::Value payload;
  bool debounced = false;
};

// Keeps every event in order; shared with the test after the controller
// took ownership of the writer.
class RecordingApiWriter : public ApiEventWriter {
 public:
  struct Log {
    std::mutex mutex;
    std::vector<ApiEvent> events;
  };
  explicit RecordingApiWriter(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  void QueueEvent(const std::string& name, const Json::Value& payload) override;
  void DebounceEvent(const std::string& name, const Json::Value& payload) override;

 private:
  std::shared_ptr<Log> log_;
};

// What the controller told the service API client, in order ("SetEmail
// a@b", "SetToken ...", "Start", ...). Secrets are recorded as given: the
// tests check that the right ones arrive.
class ScriptedServiceApiClient : public ServiceApiClient {
 public:
  struct Log {
    std::mutex mutex;
    std::vector<std::string> calls;
    Json::Value current_server{Json::objectValue};
    bool has_token = false;
    std::vector<UlpClientConnectsData> connect_reports;
  };
  explicit ScriptedServiceApiClient(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  void Start() override { Record("Start"); }
  void Stop() override { Record("Stop"); }
  void SetSessionUuid(const std::string& uuid) override { Record("SetSessionUuid " + uuid); }
  void SetEmail(const std::string& email) override { Record("SetEmail " + email); }
  void SetToken(const std::string& token) override { Record("SetToken " + token); }
  void SetPassword(const std::string& password) override { Record("SetPassword " + password); }
  void SetDevMode(bool enabled) override { Record(std::string("SetDevMode ") + (enabled ? "1" : "0")); }
  Json::Value GetCurrentServer() override;
  void SetCurrentServer(const Json::Value& server) override;
  void RequestDirectoryList(bool force) override { Record(std::string("RequestDirectoryList ") + (force ? "1" : "0")); }
  bool IsCachedDirectoryEmpty() override;
  void SetCachedDirectory(std::shared_ptr<Json::Value> directory) override;
  // Takes the server as the current one, as the real client does.
  void AllocateServer(const Json::Value& server) override;
  void ClearCredentials() override { Record("ClearCredentials"); }
  void ClearConnectionHandles(bool now) override { Record(std::string("ClearConnectionHandles ") + (now ? "1" : "0")); }
  void SendUlpClientConnectsRequest(const UlpClientConnectsData& data) override;
  void RunDeferredReports(bool send_logout) override {
    Record(std::string("RunDeferredReports ") + (send_logout ? "1" : "0"));
  }
  void CheckForCaptivePortal(KelvaronTransportChannel* channel, const std::string& network_id) override {
    Record("CheckForCaptivePortal " + network_id);
  }
  // Records the request and answers at once without a location, as a
  // service that knows none would; the test gives the networks' data with
  // AnswerDynamicData.
  void RequestGeoipLocation(const Json::Value& connection_stats) override {
    Record("RequestGeoipLocation");
    SignalGeoipComplete(Json::Value());
  }
  void AnswerDynamicData(const Json::Value& data) { SignalDynamicConnectionData(data); }
  bool HasToken() override;
  void set_has_token(bool has_token);
  void AccountCheck(const std::string& name, int automatic) override {
    Record("AccountCheck " + name + " " + std::to_string(automatic));
  }
  void AccountCreate(const std::string& email, const std::string& password, int automatic) override {
    Record("AccountCreate " + email + " " + password + " " + std::to_string(automatic));
  }
  void AccountLink(const std::string& email, const std::string& password, int create_first) override {
    Record("AccountLink " + email + " " + password + " " + std::to_string(create_first));
  }
  void RequestActivationCode(const std::string& device_uuid) override { Record("RequestActivationCode " + device_uuid); }
  void RequestActivationCodeCheck(const std::string& device_uuid, const std::string& code) override {
    Record("RequestActivationCodeCheck " + device_uuid + " " + code);
  }
  void ClearCachedDirectory() override { Record("ClearCachedDirectory"); }
  void AccountDelete() override { Record("AccountDelete"); }
  void SendShareFacebookLike() override { Record("SendShareFacebookLike"); }
  void RequestFeatureFlags() override { Record("RequestFeatureFlags"); }
  void DownloadBypassRemoteList(const std::string& base) override { Record("DownloadBypassRemoteList " + base); }

  // Answers as the service would (on the main thread).
  void AnswerDirectory(const Json::Value& directory);
  void FailLogin(const LoginErrorRecord& error) { SignalLoginError(error); }
  void AnswerAllocation(const ServerAllocation& result) { SignalServerAllocated(result); }
  void FailAllocation(const AllocationError& error) { SignalServerAllocationError(error); }

 private:
  void Record(const std::string& call);
  std::shared_ptr<Log> log_;
  std::shared_ptr<Json::Value> directory_;
};

// Server choice that records its runs ("AutoConnect.Run <method>") in the
// service client's log; the test answers with messages 373 and 374.
class RecordingAutoConnect : public AutoConnectClient {
 public:
  explicit RecordingAutoConnect(std::shared_ptr<ScriptedServiceApiClient::Log> log) : log_(std::move(log)) {}
  void Run(const std::string& method, bool exact, bool restart, const std::string& excluded_id) override;
  void Cancel(bool quiet) override;

 private:
  std::shared_ptr<ScriptedServiceApiClient::Log> log_;
};

// The network monitor with a count the test sets.
class FakeNetworkMonitor : public NetworkMonitor {
 public:
  explicit FakeNetworkMonitor(std::shared_ptr<int> active) : active_(std::move(active)) {}
  int CountActiveNetworks() override { return *active_; }

 private:
  std::shared_ptr<int> active_;
};

// The controller as the service runs it, on this thread as its main thread,
// with the real settings store on a temporary folder, a fake clock, sealed
// secrets under a fake machine key, fake host tables for the virtual
// adapter, and recording stand-ins for the components that talk to the
// outside (local API, service API, remote configuration, statistics
// database, network monitor, network sharing).
//
// Start() runs construction and Initialize; Post*() deliver messages;
// Advance() moves the clock and runs what falls due; Exit() runs the exit
// sequence as the watchdog would (326, then 327), deletes the controller
// and closes the settings store, which writes both copies; Stop() only
// deletes the controller. The destructor does whatever of that is left.
//
// The harness makes the test's thread the main thread: one harness at a
// time per thread. The watchdog's thread is not started (fake time would
// look like a stalled main thread to it).
class ControllerHarness {
 public:
  ControllerHarness();
  ~ControllerHarness();
  ControllerHarness(const ControllerHarness&) = delete;
  ControllerHarness& operator=(const ControllerHarness&) = delete;

  // Writes |document| as the primary settings file before Start, in the
  // store's own file format (the secondary copy is left absent).
  void WriteSettingsFile(const Json::Value& document);
  // Writes the bytes of the primary settings file as they stand.
  void WriteSettingsBytes(const std::string& bytes);

  // The local API's report writer the controller gets at Start instead of
  // the recording one (whose Events() then stay empty).
  void UseApiWriter(std::unique_ptr<ApiEventWriter> api) { api_override_ = std::move(api); }
  // Network sharing the controller gets at Start instead of the null one.
  void UseSharing(std::unique_ptr<NetworkSharing> sharing) { sharing_override_ = std::move(sharing); }
  // From the next Start on, the controller keeps its sessions in the
  // service's own statistics database file in the data folder.
  void UseStatisticsDatabase(bool real) { real_database_ = real; }
  // The statistics database and the speed tester the controller gets at
  // Start instead of the null ones.
  void UseDatabase(std::unique_ptr<StatisticsDatabase> database) { database_override_ = std::move(database); }
  void UseSpeedTester(std::unique_ptr<SpeedTester> speedtest) { speedtest_override_ = std::move(speedtest); }
  void UseRemoteConfig(std::unique_ptr<RemoteConfigClient> config) { remote_config_override_ = std::move(config); }
  // The service API client the controller gets at the next Start instead of
  // the scripted one (service() is then null).
  void UseServiceApi(std::unique_ptr<ServiceApiClient> client) { service_override_ = std::move(client); }

  // Opens the settings store, creates the controller and initialises it.
  void Start();
  // Runs what is queued and due now on the main thread.
  void RunPending();
  void Advance(int64_t ms);
  // Posts as the local API's request handlers do (a user request).
  void PostFromApi(uint32_t id, rtc::MessageData* data = nullptr, int delay_ms = 0);
  // Posts as the service itself does.
  void Post(uint32_t id, rtc::MessageData* data = nullptr, int delay_ms = 0);
  // The exit clean-up and the quit message, then the controller deleted.
  void Exit();
  void Stop();

  Kelvaron* controller() const { return Kelvaron::pInstance; }
  rtc::Thread* main_thread() const { return main_.thread(); }
  rtc::ScopedFakeClock& clock() { return clock_; }
  platform::FakeDataProtection& protection() { return protection_; }
  platform::FakeRegistry& registry() { return registry_; }
  const std::string& data_folder() const { return data_folder_; }
  const std::string& temp_folder() const { return temp_folder_; }
  std::string primary_path() const;
  std::string secondary_path() const;
  void set_active_networks(int count) { *active_networks_ = count; }

  // Events sent so far (and forgotten with TakeEvents).
  std::vector<ApiEvent> Events();
  std::vector<ApiEvent> TakeEvents();
  std::vector<ApiEvent> EventsNamed(const std::string& name);
  std::vector<std::string> ServiceApiCalls();
  void ClearServiceApiCalls();
  // The connect reports handed to the service API client so far (and
  // forgotten with the take).
  std::vector<UlpClientConnectsData> TakeConnectReports();
  // The controller's service API client (while the controller lives).
  ScriptedServiceApiClient* service() const { return service_; }

  // The settings document as the store holds it.
  Json::Value Document();
  // The document held in a settings file (null when unreadable).
  static Json::Value ReadSettingsFile(const std::string& path);

 private:
  platform::FakeDataProtection protection_;
  platform::ScopedDefaultDataProtection scoped_protection_{&protection_};
  platform::FakeRegistry registry_;
  platform::ScopedDefaultRegistry scoped_registry_{&registry_};
  rtc::ScopedFakeClock clock_;
  rtc::AutoThread main_;
  platform::FakeIpHelper ip_;
  platform::FakeResolver resolver_;
  std::shared_ptr<platform::FakeNftSession::Shared> nft_ = std::make_shared<platform::FakeNftSession::Shared>();
  std::string root_;
  std::string data_folder_;
  std::string temp_folder_;
  std::string saved_temp_path_;
  std::string saved_data_path_;
  std::shared_ptr<RecordingApiWriter::Log> api_log_ = std::make_shared<RecordingApiWriter::Log>();
  std::shared_ptr<ScriptedServiceApiClient::Log> server_log_ = std::make_shared<ScriptedServiceApiClient::Log>();
  std::shared_ptr<int> active_networks_ = std::make_shared<int>(0);
  std::unique_ptr<ApiEventWriter> api_override_;
  std::unique_ptr<NetworkSharing> sharing_override_;
  std::unique_ptr<StatisticsDatabase> database_override_;
  std::unique_ptr<SpeedTester> speedtest_override_;
  std::unique_ptr<RemoteConfigClient> remote_config_override_;
  std::unique_ptr<ServiceApiClient> service_override_;
  bool started_ = false;
  bool real_database_ = false;
  ScriptedServiceApiClient* service_ = nullptr;
};

}  // namespace kelvaron::testing_harness

#endif  // TESTS_CONTROLLER_CONTROLLERHARNESS_H_
