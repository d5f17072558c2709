#include "harlune/kelvaronui.h"

#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include "base/logginghelpers.h"
#include "base/syscommandexec.h"
#include "harlune/folders.h"
#include "harlune/hwastate.h"
#include "harlune/kelvaronnotifications.h"
#include "harlune/localizedstringtable.h"
#include "harlune/notification/notificationmanager.h"
#include "harlune/singleton/singletonapp.h"
#include "harlune/uisdk.h"
#include "harlune/uisettings.h"
#include "harlune/window/webwindow.h"
#include "harlune/window/windowsystem.h"
#include "rtc/json.h"
#include "rtc/log_sinks.h"
#include "rtc/logging.h"
#include "rtc/thread.h"

namespace {

constexpr char kAppId[] = "com.kelvaron.kelvaronui";
constexpr char kLogName[] = "harlune";
constexpr uint16_t kServicePort = 9330;
constexpr size_t kLogFileBytes = 3145728;
constexpr size_t kLogFiles = 2;
constexpr int kLogRunsKept = 5;
constexpr int kWindowWidth = 450;
constexpr int kWindowHeight = 675;
// The UI's pages, served by the service from its resource folder on the
// port of its local API.
constexpr char kPageAddress[] = "http://127.0.0.1:9330/index.html?wsPort=9330";
constexpr char kBackground[] = "#efeff4";

std::string FormatNow(const char* format, bool utc) {
  const time_t now = time(nullptr);
  if (now == static_cast<time_t>(-1)) return std::string();
  struct tm parts;
  if (!(utc ? gmtime_r(&now, &parts) : localtime_r(&now, &parts))) return std::string();
  char text[256];
  return strftime(text, sizeof(text), format, &parts) ? text : std::string();
}

// The components the first activation makes, guarded by |componentLock|.
struct Components {
  std::recursive_mutex componentLock;
  KelvaronSDK_Handle sdk = nullptr;
  std::unique_ptr<KelvaronNotifications> notifications;
  std::shared_ptr<IWebWindow> window;
};

std::string PageMessage(const std::string& type, const Json::Value& data) {
  Json::Value message(Json::objectValue);
  message["type"] = type;
  message["data"] = data;
  return rtc::JsonToCompactString(message) + "\n";
}

// Every show tells the page the stored news and whether the service was
// stopped on the way out.
void OnWindowShown(IWebWindow* window) {
  Json::Value news(Json::objectValue);
  news["events"] = getMessagingData();
  window->postUiMessage(PageMessage("setNewsEvents", news));
  Json::Value stopped(Json::objectValue);
  stopped["didStopService"] = getDidStopService();
  window->postUiMessage(PageMessage("setDidStopService", stopped));
}

// Makes the main window; nothing when there is no display. Called with
// |componentLock| held.
void CreateMainWindow(Components* components, const std::weak_ptr<ISingletonApp>& app) {
  std::lock_guard<std::recursive_mutex> lock(components->componentLock);
  std::shared_ptr<IWebWindow> window = createWebWindow(kWindowWidth, kWindowHeight);
  if (!window) {
    RTC_LOG(LS_WARNING) << "no display: running without a window";
    return;
  }
  window->setMinimumSize(kWindowWidth, kWindowHeight);
  window->navigate(kPageAddress);
  window->hideOnClose();
  window->setBackgroundColor(kBackground);
  auto events = std::make_shared<WindowEvents>();
  events->shown = &OnWindowShown;
  window->setWindowEvents(events);
  window->setQuitHandler([app](int exit_code) {
    RTC_LOG(LS_INFO) << "window ends the program with " << exit_code;
    if (std::shared_ptr<ISingletonApp> live = app.lock()) live->quit();
  });
  components->window = window;
}

}  // namespace

rtc::FileRotatingLogSink* setupLogging(const std::string& name) {
  const std::string folder = getProgramDataDirectory();
  if (folder.empty()) return nullptr;
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  const std::string start = FormatNow("%Y%m%d_%H%M%S.log", true);
  // A second instance started in the same second keeps apart from the
  // first's files.
  const std::string prefix = kelvaron::UnusedLogPrefix(folder, name + "_" + (start.empty() ? "unknown" : start));
  rtc::LogMessage::ConfigureLogging("tstamp thread info");
  auto* sink = new rtc::FileRotatingLogSink(folder, prefix, kLogFileBytes, kLogFiles);
  if (!sink->Init()) {
    delete sink;
    return nullptr;
  }
  rtc::LogMessage::AddLogToStream(sink, rtc::LS_INFO);
  const std::string local = FormatNow("%Y/%m/%d %H:%M:%S", false);
  if (local.empty()) {
    RTC_LOG(LS_INFO) << "Could not determine local time!";
  } else {
    RTC_LOG(LS_INFO) << "Local time is " << local;
  }
  return sink;
}

void pruneLogFiles(const std::string& name) {
  const std::string folder = getProgramDataDirectory();
  if (!folder.empty()) kelvaron::PruneLogFiles(folder, name, "log", kLogRunsKept);
}

void runKelvaronUI(int argc, const char* const* argv) {
  rtc::Thread* main = rtc::ThreadManager::Instance()->WrapCurrentThread();
  main->SetName("main");
  registerLocalizedStringTable();
  rtc::FileRotatingLogSink* sink = setupLogging(kLogName);

  std::shared_ptr<ISingletonApp> app = getSingletonApp(kAppId);
  if (app->isFirstInstance()) pruneLogFiles(kLogName);

  const std::string data = getProgramDataDirectory();
  if (!data.empty()) initUiSettings(data + "/" + kUiSettingsFileName);
  const Json::Value stored_hwa = getUiHwa();
  int hwa = 0;
  // Only the three modes; anything else in the file leaves automatic.
  if (stored_hwa.isInt() && rtc::GetIntFromJson(stored_hwa, &hwa) && hwa >= 0 && hwa <= 2) {
    setDefaultHWAState(hwa, false);
  }

  std::shared_ptr<rtc::Thread> worker = rtc::Thread::CreateWithSocketServer();
  worker->SetName("WorkerThread");
  worker->Start();
  SysCommandExec::StartThread();

  std::shared_ptr<NotificationManager> notifications = NotificationManager::getInstance();
  notifications->initialize();
  // Weak: the manager lives to the end of the process, the application
  // object only until teardown.
  std::weak_ptr<ISingletonApp> weak_app = app;
  notifications->setActivationHandler([weak_app] {
    if (std::shared_ptr<ISingletonApp> app = weak_app.lock()) app->activate(1);
  });

  if (!initWindowSystem()) RTC_LOG(LS_WARNING) << "no display: the program runs without a window";

  auto components = std::make_shared<Components>();
  app->setOnActivate([components, worker, weak_app](int type) {
    std::lock_guard<std::recursive_mutex> lock(components->componentLock);
    RTC_LOG(LS_INFO) << "activated with type " << type;
    if (components->window) RTC_LOG(LS_INFO) << "showing previous window";
    if (!components->sdk) components->sdk = KelvaronSDK_createWithPort(kServicePort);
    if (!components->notifications && components->sdk) {
      components->notifications = std::make_unique<KelvaronNotifications>(components->sdk, worker);
    }
    if (!components->window) CreateMainWindow(components.get(), weak_app);
    if (components->window) components->window->show(type);
  });
  app->setOnUrl([](const std::string& url) {
    // The page that handles links is not built yet.
    RTC_LOG(LS_INFO) << "no window for deep link: " << url;
  });
  app->run(argc, argv);

  SysCommandExec::StopThreads();
  worker->Stop();
  {
    std::lock_guard<std::recursive_mutex> lock(components->componentLock);
    components->notifications.reset();
    if (components->sdk) KelvaronSDK_destroy(components->sdk);
    components->sdk = nullptr;
    components->window.reset();
  }
  notifications->setActivationHandler(nullptr);
  app.reset();
  notifications.reset();
  RTC_LOG(LS_INFO) << "harlune ends";
  if (sink) {
    rtc::LogMessage::RemoveLogToStream(sink);
    delete sink;
  }
  worker.reset();
  rtc::ThreadManager::Instance()->UnwrapCurrentThread();
}
