#include "tests/controller/controllerharness.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "app/serviceparts.h"
#include "app/settings/settings.h"
#include "base/paths.h"
#include "firewall/firewallcontrol.h"
#include "rtc/location.h"
#include "tests/controller/kelvaron_api_requests.h"

namespace kelvaron::testing_harness {

// Builds one directory entry whose identifying fields follow from the name: "a" gives the id
// "id-a" and the long name "Server a". Country and city are the same for all entries.
Json::Value DirectoryServer(const std::string& name) {
  Json::Value server(Json::objectValue);
  server["name"] = name;
  server["longName"] = "Server " + name;
  server["id"] = "id-" + name;
  server["country"] = "us";
  server["city"] = "nyc";
  server["num"] = name;
  return server;
}

void RecordingApiWriter::QueueEvent(const std::string& name, const Json::Value& payload) {
  std::lock_guard<std::mutex> lock(log_->mutex);
  log_->events.push_back({name, payload, false});
}

// Nothing is delayed or merged here: the event is logged at once, and the true flag is what tells
// it from a queued one.
void RecordingApiWriter::DebounceEvent(const std::string& name, const Json::Value& payload) {
  std::lock_guard<std::mutex> lock(log_->mutex);
  log_->events.push_back({name, payload, true});
}

Json::Value ScriptedServiceApiClient::GetCurrentServer() {
  std::lock_guard<std::mutex> lock(log_->mutex);
  return log_->current_server;
}

void ScriptedServiceApiClient::SetCurrentServer(const Json::Value& server) {
  std::lock_guard<std::mutex> lock(log_->mutex);
  log_->current_server = server;
  log_->calls.push_back("SetCurrentServer");
}

bool ScriptedServiceApiClient::HasToken() {
  std::lock_guard<std::mutex> lock(log_->mutex);
  return log_->has_token;
}

void ScriptedServiceApiClient::set_has_token(bool has_token) {
  std::lock_guard<std::mutex> lock(log_->mutex);
  log_->has_token = has_token;
}

// A missing directory, a value that isn't an array and an empty array all count as empty.
bool ScriptedServiceApiClient::IsCachedDirectoryEmpty() {
  return !directory_ || !directory_->isArray() || directory_->empty();
}

void ScriptedServiceApiClient::SetCachedDirectory(std::shared_ptr<Json::Value> directory) {
  directory_ = std::move(directory);
}

void ScriptedServiceApiClient::AllocateServer(const Json::Value& server) {
  {
    // The inner block must end before Record is called, because Record locks the same mutex and
    // std::mutex can't be locked twice by one thread.
    std::lock_guard<std::mutex> lock(log_->mutex);
    log_->current_server = server;
  }
  Record("AllocateServer " + server.get("name", "").asString());
}

void ScriptedServiceApiClient::SendUlpClientConnectsRequest(const UlpClientConnectsData& data) {
  std::lock_guard<std::mutex> lock(log_->mutex);
  log_->calls.push_back("SendUlpClientConnectsRequest");
  log_->connect_reports.push_back(data);
}

// Plays the service's answer: the directory itself goes out first, as a copy of the caller's
// value, and the list signal follows.
void ScriptedServiceApiClient::AnswerDirectory(const Json::Value& directory) {
  SignalDirectoryReceived(std::make_shared<Json::Value>(directory));
  SignalDirectoryList();
}

// Logs the request as one line and starts nothing. Method "m" with exact set and "id-a" excluded
// reads "AutoConnect.Run m exact without id-a". The unnamed flag isn't recorded, so tests can't
// see it.
void RecordingAutoConnect::Run(const std::string& method, bool exact, bool, const std::string& excluded_id) {
  std::lock_guard<std::mutex> lock(log_->mutex);
  log_->calls.push_back("AutoConnect.Run " + method + (exact ? " exact" : "") +
                        (excluded_id.empty() ? "" : " without " + excluded_id));
}

void RecordingAutoConnect::Cancel(bool quiet) {
  std::lock_guard<std::mutex> lock(log_->mutex);
  log_->calls.push_back(std::string("AutoConnect.Cancel ") + (quiet ? "1" : "0"));
}

void ScriptedServiceApiClient::Record(const std::string& call) {
  std::lock_guard<std::mutex> lock(log_->mutex);
  log_->calls.push_back(call);
}

ControllerHarness::ControllerHarness() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kelvaron_controller_XXXXXX").string();
  // mkdtemp replaces the X's in the string's own buffer, so pattern holds the real folder name
  // afterwards.
  if (mkdtemp(pattern.data())) root_ = pattern;
  data_folder_ = root_ + "/data";
  temp_folder_ = root_ + "/logs";
  std::filesystem::create_directories(data_folder_);
  std::filesystem::create_directories(temp_folder_);
  // The old paths must be read before they are replaced, as the destructor puts them back.
  saved_data_path_ = GetDataPath();
  saved_temp_path_ = GetTempPath();
  SetDataPath(data_folder_.c_str());
  SetTempPath(temp_folder_.c_str());
  // Captures nft_ itself rather than the harness. Start gives the adapter's platform a factory
  // over the same nft_, so both work on one fake.
  FirewallControl::SetSessionFactoryForTesting(
      [nft = nft_] { return std::make_unique<platform::FakeNftSession>(nft); });
}

// The order matters: the controller goes first, then the settings store, while the paths still
// point at the test's folder; the folder is removed last.
ControllerHarness::~ControllerHarness() {
  Stop();
  SettingsStore::DestroyInstance();
  FirewallControl::SetSessionFactoryForTesting(nullptr);
  SetDataPath(saved_data_path_.c_str());
  SetTempPath(saved_temp_path_.c_str());
  std::error_code ignored;
  // root_ stays empty when mkdtemp failed, and then there is nothing to remove. The error_code
  // overload reports failures without throwing out of the destructor.
  if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
}

std::string ControllerHarness::primary_path() const { return data_folder_ + "/" + SettingsStore::kSettingsFileName; }

std::string ControllerHarness::secondary_path() const { return temp_folder_ + "/" + SettingsStore::kSettingsFileName; }

// Replaces the whole file with exactly these bytes, so a test can also leave text that is no valid
// document.
void ControllerHarness::WriteSettingsBytes(const std::string& bytes) {
  std::ofstream out(primary_path(), std::ios::binary | std::ios::trunc);
  out << bytes;
}

void ControllerHarness::WriteSettingsFile(const Json::Value& document) {
  WriteSettingsBytes(SettingsDocumentText(document));
}

void ControllerHarness::Start() {
  // The previous run's exit quit the main loop.
  main_.thread()->Restart();
  // Dropping the old store first makes the next line build one on this harness's paths, so
  // settings files a test wrote before Start are what it finds.
  SettingsStore::DestroyInstance();
  SettingsStore::GetInstance(primary_path(), secondary_path());
  ControllerParts parts;
  // Overrides are moved into the parts and so serve a single Start; a later one uses the default
  // again unless the test sets another.
  if (api_override_) {
    parts.api = std::move(api_override_);
  } else {
    parts.api = std::make_unique<RecordingApiWriter>(api_log_);
  }
  parts.api_server = std::make_unique<LocalApiServer>();
  if (service_override_) {
    service_ = nullptr;
    parts.server_request = std::move(service_override_);
  } else {
    auto service = std::make_unique<ScriptedServiceApiClient>(server_log_);
    // The controller's parts own the client; service_ is a borrowed pointer for the tests. It is
    // null with an override, and Stop clears it before deleting the controller.
    service_ = service.get();
    parts.server_request = std::move(service);
  }
  parts.auto_connect = [log = server_log_](LocationManager*) { return std::make_unique<RecordingAutoConnect>(log); };
  parts.remote_config =
      remote_config_override_ ? std::move(remote_config_override_) : std::make_unique<RemoteConfigClient>();
  if (database_override_) {
    parts.database = std::move(database_override_);
  } else if (real_database_) {
    parts.database = std::make_unique<ServiceStatisticsDatabase>();
  } else {
    parts.database = std::make_unique<StatisticsDatabase>();
  }
  // Unlike its neighbours this part has no default, so it is null when no override was set.
  parts.speedtest = std::move(speedtest_override_);
  parts.sharing = sharing_override_ ? std::move(sharing_override_) : std::make_unique<NetworkSharing>();
  parts.network_monitor = [active = active_networks_](KelvaronTransportChannel*) {
    return std::make_unique<FakeNetworkMonitor>(active);
  };
  parts.start_watchdog = false;
  parts.tun_platform.ipHelper = &ip_;
  parts.tun_platform.resolver = &resolver_;
  parts.tun_platform.nftSessions = [nft = nft_] { return std::make_unique<platform::FakeNftSession>(nft); };
  // Opening a device fails by design: the error is set to 2 and no device is returned, so a test
  // never creates a real adapter.
  parts.tun_platform.openDevice = [](platform::TunKind, const std::string&, int* error) {
    if (error) *error = 2;
    return std::unique_ptr<platform::TunDevice>();
  };
  Kelvaron::CreateInstance("127.0.0.1", 9330, 9331, std::move(parts));
  // Set before Initialize, so that from here on Stop deletes the instance just created.
  started_ = true;
  controller()->Initialize();
}

// A wait of 0 handles what is due now and returns instead of blocking for more.
void ControllerHarness::RunPending() { main_.thread()->ProcessMessages(0); }

// The clock moves first, so that delayed messages falling due within the step are run: one posted
// with a delay of 500 is due after Advance(500), not after RunPending alone.
void ControllerHarness::Advance(int64_t ms) {
  clock_.AdvanceTime(ms);
  RunPending();
}

void ControllerHarness::PostFromApi(uint32_t id, rtc::MessageData* data, int delay_ms) {
  PostApiRequest(id, data, delay_ms);
}

void ControllerHarness::Post(uint32_t id, rtc::MessageData* data, int delay_ms) {
  Kelvaron::PostToMainThread(RTC_FROM_HERE, nullptr, id, data, delay_ms);
}

// Goes through the controller's own exit, then deletes it. The queue is run after each message, so
// the cleanup has been handled before the thread cleanup is posted. Without a controller it does
// nothing.
void ControllerHarness::Exit() {
  if (!controller()) return;
  Post(MSG_EXIT_CLEANUP);
  RunPending();
  Post(MSG_CLEANUP_THREAD);
  RunPending();
  Stop();
  // As the service's main-thread function does after its controller.
  SettingsStore::DestroyInstance();
}

// Exit and the destructor both end up here, and started_ makes the second call do nothing, so the
// controller is deleted once per Start.
void ControllerHarness::Stop() {
  if (!started_) return;
  started_ = false;
  service_ = nullptr;
  delete controller();
}

std::vector<ApiEvent> ControllerHarness::Events() {
  std::lock_guard<std::mutex> lock(api_log_->mutex);
  return api_log_->events;
}

// Swapping with an empty vector hands over the log and clears it under one lock, so no event is
// lost or returned twice. Events, in contrast, copies and leaves the log as it is.
std::vector<ApiEvent> ControllerHarness::TakeEvents() {
  std::lock_guard<std::mutex> lock(api_log_->mutex);
  std::vector<ApiEvent> events;
  events.swap(api_log_->events);
  return events;
}

std::vector<ApiEvent> ControllerHarness::EventsNamed(const std::string& name) {
  std::vector<ApiEvent> named;
  // Filters a copy, so the log keeps its events and isn't locked during the loop.
  for (ApiEvent& event : Events()) {
    if (event.name == name) named.push_back(event);
  }
  return named;
}

std::vector<std::string> ControllerHarness::ServiceApiCalls() {
  std::lock_guard<std::mutex> lock(server_log_->mutex);
  return server_log_->calls;
}

std::vector<UlpClientConnectsData> ControllerHarness::TakeConnectReports() {
  std::lock_guard<std::mutex> lock(server_log_->mutex);
  std::vector<UlpClientConnectsData> reports;
  reports.swap(server_log_->connect_reports);
  return reports;
}

// Forgets the call lines only; connect reports, the token flag and the current server stay.
void ControllerHarness::ClearServiceApiCalls() {
  std::lock_guard<std::mutex> lock(server_log_->mutex);
  server_log_->calls.clear();
}

// Copies the document while holding the store's lock, so the caller can read it without the lock
// and sees no later changes. ReadSettingsFile looks at a file instead, to check what was saved.
Json::Value ControllerHarness::Document() {
  SettingsStore* store = SettingsStore::GetInstance();
  rtc::CritScope lock(store->lock());
  return store->document();
}

Json::Value ControllerHarness::ReadSettingsFile(const std::string& path) {
  return SettingsStore::ReadSettingsFile(path);
}

}  // namespace kelvaron::testing_harness
