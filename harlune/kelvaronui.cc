/*
 * Runs the desktop UI on the calling thread: it prepares logging, settings, the worker and the
 * notification manager, enters the single-instance loop, and takes everything down once the loop
 * ends. The first activation builds the parts in order of dependency into one shared Components
 * struct; when a window exists, later ones just show it. Tray entries, managers and the window
 * call back through weak pointers, and work on the components happens under one recursive lock.
 * Messages for the page go out as JSON through the window, and the page's own text comes back to
 * the page handler.
 */
#include "harlune/kelvaronui.h"

#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include "base/logginghelpers.h"
#include "base/syscommandexec.h"
#include "app/settings/messagekeytemplates.h"
#include "harlune/folders.h"
#include "harlune/hwastate.h"
#include "harlune/kelvaronnotifications.h"
#include "harlune/localizedstringtable.h"
#include "harlune/managers/commandrunner.h"
#include "harlune/managers/connectionstate.h"
#include "harlune/managers/messagingmanager.h"
#include "harlune/managers/pagemessagehandler.h"
#include "harlune/managers/sessioncontrol.h"
#include "harlune/managers/sharingnotifications.h"
#include "harlune/managers/traymenu.h"
#include "harlune/notification/notificationmanager.h"
#include "harlune/singleton/singletonapp.h"
#include "harlune/tray/appindicatortray.h"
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
// The same number stands twice in kPageAddress, as the port and as wsPort; change all of them
// together.
constexpr uint16_t kServicePort = 9330;
// 3 * 1024 * 1024 bytes.
constexpr size_t kLogFileBytes = 3145728;
constexpr size_t kLogFiles = 2;
constexpr int kLogRunsKept = 5;
constexpr int kWindowWidth = 450;
constexpr int kWindowHeight = 675;
// The UI's pages, served by the service from its resource folder on the
// port of its local API.
constexpr char kPageAddress[] = "http://127.0.0.1:9330/index.html?wsPort=9330";
constexpr char kBackground[] = "#efeff4";

// Empty when the clock can't be read, the conversion fails or the text doesn't fit, so callers
// need a fallback. The _r calls fill a local struct, which keeps this independent of other
// threads' time conversions.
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
  // Recursive because holders call each other: an activation holds it while CreateMainWindow locks
  // it again, and so does ShowMainWindow. A plain mutex would deadlock there.
  std::recursive_mutex componentLock;
  // A plain handle that no destructor frees: runKelvaronUI destroys it, after everything built on
  // it is gone.
  KelvaronSDK_Handle sdk = nullptr;
  std::shared_ptr<SessionControl> session;
  std::shared_ptr<CommandRunner> runner = std::make_shared<SystemCommandRunner>();
  std::shared_ptr<KelvaronMessageHandler> pageHandler;
  std::shared_ptr<AppIndicatorTray> tray;
  // The tray and the callbacks of startupConnection and state keep its plain pointer, so it must
  // be reset after all three.
  std::unique_ptr<TrayMenuModel> trayModel;
  std::unique_ptr<StartupConnectionManager> startupConnection;
  std::unique_ptr<StateManager> state;
  std::unique_ptr<KelvaronNotifications> notifications;
  std::unique_ptr<MessagingManager> messaging;
  std::unique_ptr<SharingManager> sharing;
  // Stays null without a display, so every use checks it first.
  std::shared_ptr<IWebWindow> window;
};

// Every show tells the page the stored news and whether the service was
// stopped on the way out.
void OnWindowShown(IWebWindow* window) {
  Json::Value news(Json::objectValue);
  news["events"] = getMessagingData();
  window->postUiMessage(pageMessage("setNewsEvents", news));
  Json::Value stopped(Json::objectValue);
  stopped["didStopService"] = getDidStopService();
  window->postUiMessage(pageMessage("setDidStopService", stopped));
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
  // A strong reference would close a circle: the application holds the activation handler, which
  // holds the components, which hold the window and with it this handler.
  window->setQuitHandler([app](int exit_code) {
    RTC_LOG(LS_INFO) << "window ends the program with " << exit_code;
    if (std::shared_ptr<ISingletonApp> live = app.lock()) live->quit();
  });
  components->window = window;
  if (components->pageHandler) {
    components->pageHandler->setWindow(window);
    std::weak_ptr<KelvaronMessageHandler> handler = components->pageHandler;
    // Text that arrives after teardown has reset the page handler is dropped.
    window->setMessageHandler([handler](const std::string& text) {
      if (auto live = handler.lock()) live->onMessage(text);
    });
  }
}

// The main window, made when missing, shown as the settings say.
void ShowMainWindow(Components* components, const std::weak_ptr<ISingletonApp>& app) {
  std::lock_guard<std::recursive_mutex> lock(components->componentLock);
  if (!components->window) CreateMainWindow(components, app);
  // Checked again, because CreateMainWindow leaves the window null when there is no display.
  if (components->window) components->window->show(kActivateSettings);
}

// A message from the managers for the page; with |show| the window is
// made and shown first, without it the message is dropped while there is
// no window.
void SendToPage(Components* components, const std::weak_ptr<ISingletonApp>& app, const std::string& json,
                bool show) {
  std::lock_guard<std::recursive_mutex> lock(components->componentLock);
  if (!components->window && !show) return;
  if (show) ShowMainWindow(components, app);
  // Even with |show| set there may be no window here, on a machine without a display; the message
  // is then dropped too.
  if (components->window) components->window->postUiMessage(json);
}

// The tray's entries' work, each under |componentLock|.
TrayActions MakeTrayActions(const std::shared_ptr<Components>& components, const std::weak_ptr<ISingletonApp>& app) {
  // The components own the tray model, which is given these actions; a strong pointer in them
  // would keep the struct alive for good.
  std::weak_ptr<Components> weak = components;
  TrayActions actions;
  actions.show = [weak, app] {
    if (auto c = weak.lock()) ShowMainWindow(c.get(), app);
  };
  actions.connect = [weak] {
    // Declared before the lock, so the mutex is released before this reference goes and can't be
    // destroyed while locked. The other actions keep the same order.
    auto c = weak.lock();
    if (!c) return;
    std::lock_guard<std::recursive_mutex> lock(c->componentLock);
    // Null until an activation has made it, and again after teardown.
    if (c->state) c->state->connect();
  };
  actions.disconnect = [weak] {
    auto c = weak.lock();
    if (!c) return;
    std::lock_guard<std::recursive_mutex> lock(c->componentLock);
    if (c->state) c->state->disconnect();
  };
  actions.generateLogs = [weak] {
    auto c = weak.lock();
    if (!c) return;
    std::lock_guard<std::recursive_mutex> lock(c->componentLock);
    if (c->pageHandler) c->pageHandler->handle("generateLogs", Json::Value());
  };
  // Kept as a separate function because exitStopService hands it on as the step that follows
  // stopping the service. It puts away the window and the icon before it asks the loop to end.
  auto exit = [weak, app] {
    auto c = weak.lock();
    if (!c) return;
    std::lock_guard<std::recursive_mutex> lock(c->componentLock);
    RTC_LOG(LS_INFO) << "exit from the tray";
    if (c->window) c->window->close();
    if (c->tray) c->tray->removeIcon();
    if (auto live = app.lock()) live->quit();
  };
  actions.exit = exit;
  actions.exitStopService = [weak, exit] {
    auto c = weak.lock();
    if (!c) return;
    std::lock_guard<std::recursive_mutex> lock(c->componentLock);
    // exit takes componentLock again; if it is called from within this call on the same thread,
    // the recursive mutex lets it through.
    exitAndStopService(c->runner.get(), getInstallDirectory(), exit);
  };
  return actions;
}

}  // namespace

// The caller owns the sink and must take it off the log stream before deleting it. A null result
// leaves the program running without a log file.
rtc::FileRotatingLogSink* setupLogging(const std::string& name) {
  const std::string folder = getProgramDataDirectory();
  if (folder.empty()) return nullptr;
  std::error_code error;
  // The error_code form doesn't throw; a folder that could not be made shows up when Init fails
  // below.
  std::filesystem::create_directories(folder, error);
  // In UTC, so that a change to or from summer time doesn't put the names of successive runs out
  // of order.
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
  // The file name carries UTC; this line lets a reader work out the user's local offset.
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
  // Gives the calling thread an rtc::Thread; the unwrap at the end of this function is its
  // counterpart.
  rtc::Thread* main = rtc::ThreadManager::Instance()->WrapCurrentThread();
  main->SetName("main");
  // Has to come before initUiSettings, which takes up the stored language, and before the tray's
  // title is looked up.
  registerLocalizedStringTable();
  rtc::FileRotatingLogSink* sink = setupLogging(kLogName);

  std::shared_ptr<ISingletonApp> app = getSingletonApp(kAppId);
  // Which instance this is becomes known only here, after logging has begun.
  if (app->isFirstInstance()) pruneLogFiles(kLogName);

  const std::string data = getProgramDataDirectory();
  if (!data.empty()) initUiSettings(data + "/" + kUiSettingsFileName);
  const Json::Value stored_hwa = getUiHwa();
  // isInt comes first because GetIntFromJson also converts other types: a stored 2 is used, while
  // 3, -1 and the string "1" are ignored.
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
    // A click on a notification takes the same path as any other activation, with type 1.
    if (std::shared_ptr<ISingletonApp> app = weak_app.lock()) app->activate(1);
  });

  const bool windowed = initWindowSystem();
  if (!windowed) RTC_LOG(LS_WARNING) << "no display: the program runs without a window or tray";

  auto components = std::make_shared<Components>();
  // Each part is made only when missing, so an activation that had to stop early is completed by
  // the next one. The order follows what the constructors take: the session needs the SDK handle,
  // the page handler needs the session, and the state manager needs the session and the tray.
  app->setOnActivate([components, worker, weak_app, windowed](int type) {
    Components* c = components.get();
    std::lock_guard<std::recursive_mutex> lock(c->componentLock);
    RTC_LOG(LS_INFO) << "activated with type " << type;
    // The window is made at the end of this handler under the same lock, so once it exists the
    // steps below are done.
    if (c->window) {
      RTC_LOG(LS_INFO) << "showing previous window";
      c->window->show(type);
      return;
    }
    if (!c->sdk) c->sdk = KelvaronSDK_createWithPort(kServicePort);
    // Nothing below works without the handle; the next activation tries again.
    if (!c->sdk) return;
    if (!c->session) c->session = makeSdkSessionControl(c->sdk);
    if (!c->pageHandler) {
      c->pageHandler = std::make_shared<KelvaronMessageHandler>(c->session, worker, c->runner, getInstallDirectory());
    }
    // Reached on a later activation that still finds no window.
    if (c->tray) {
      c->tray->ensureVisible();
    } else if (!c->trayModel) {
      if (windowed) {
        c->tray = std::make_shared<AppIndicatorTray>(kelvaron::localizeString("{{KELVARON}}"),
                                                     getInstallDirectory() + "/img/icon-enabled.png");
      }
      // Made even without a tray, because the callbacks below use the model without a null check.
      c->trayModel = std::make_unique<TrayMenuModel>(MakeTrayActions(components, weak_app), c->tray);
      if (c->tray) c->tray->setModel(c->trayModel.get());
    }
    if (!c->startupConnection) {
      c->startupConnection = std::make_unique<StartupConnectionManager>(c->sdk, c->session);
      TrayMenuModel* model = c->trayModel.get();
      // Without a tray this is an empty weak pointer, and the refresh is skipped.
      std::weak_ptr<AppIndicatorTray> tray = c->tray;
      c->startupConnection->setCallback([model, tray](bool disconnect) {
        model->setDisconnectOnExit(disconnect);
        if (auto live = tray.lock()) live->refresh();
      });
    }
    if (!c->state) {
      c->state = std::make_unique<StateManager>(c->sdk, c->session, c->tray, getInstallDirectory());
      TrayMenuModel* model = c->trayModel.get();
      c->state->setStateCallback(
          [model](int32_t state, const KelvaronSDK_Server& server) { model->trayStateCallback(state, server); });
      // Asked for after the callback is set, so that the answer finds the tray model listening.
      c->state->requestState();
      std::weak_ptr<Components> weak = components;
      // The state manager belongs to the components, so its callback must not own them. The lock
      // keeps the window from being reset between the check and the call.
      c->state->setThemeCallback([weak](int) {
        auto live = weak.lock();
        if (!live) return;
        std::lock_guard<std::recursive_mutex> lock(live->componentLock);
        if (live->window) live->window->applyTheme();
      });
    }
    if (!c->notifications) c->notifications = std::make_unique<KelvaronNotifications>(c->sdk, worker);
    std::weak_ptr<Components> weak = components;
    auto send_to_page = [weak, weak_app](const std::string& json, bool show) {
      if (auto live = weak.lock()) SendToPage(live.get(), weak_app, json, show);
    };
    if (!c->messaging) {
      MessagingManager::Options options;
      options.installDir = getInstallDirectory();
      options.runner = c->runner;
      c->messaging = std::make_unique<MessagingManager>(c->sdk, worker, options);
      c->messaging->setUiMessageSender(send_to_page);
    }
    if (!c->sharing) {
      c->sharing = std::make_unique<SharingManager>(c->sdk, makeSdkPairAnswerer(c->sdk));
      c->sharing->setUiMessageSender(send_to_page);
    }
    if (!c->window && windowed) CreateMainWindow(c, weak_app);
    if (c->window) c->window->show(type);
  });
  app->setOnUrl([components](const std::string& url) {
    std::lock_guard<std::recursive_mutex> lock(components->componentLock);
    RTC_LOG(LS_INFO) << "handling deep link: " << url;
    // Without a window there is no page to hand the link to.
    if (!components->window) return;
    Json::Value data(Json::objectValue);
    data["url"] = url;
    data["isNative"] = true;
    components->window->postUiMessage(pageMessage("handleDeepLink", data));
  });
  // Blocks until something calls quit; all below is teardown.
  app->run(argc, argv);

  // The threads stop before the components go, so that no task on them meets a half-destroyed
  // object. The worker object itself stays until the end, since components share it.
  SysCommandExec::StopThreads();
  worker->Stop();
  {
    // Each component goes while those it uses still exist: the start-up
    // connection may disconnect the service through the SDK object.
    Components* c = components.get();
    std::lock_guard<std::recursive_mutex> lock(c->componentLock);
    c->sharing.reset();
    c->messaging.reset();
    c->startupConnection.reset();
    c->state.reset();
    c->pageHandler.reset();
    c->notifications.reset();
    c->session.reset();
    // Everything made from the handle has been reset above; KelvaronNotifications, for one,
    // requires the handle to outlive it.
    if (c->sdk) KelvaronSDK_destroy(c->sdk);
    c->sdk = nullptr;
    c->window.reset();
    // The model was given the tray too, so the reset below need not be the tray's end; without its
    // model it can't reach one that has been deleted.
    if (c->tray) c->tray->setModel(nullptr);
    c->tray.reset();
    c->trayModel.reset();
  }
  notifications->setActivationHandler(nullptr);
  app.reset();
  notifications.reset();
  RTC_LOG(LS_INFO) << "harlune ends";
  // Taken off the stream before it is deleted, or the next log line would go through a dangling
  // pointer. The line above is therefore the last this function writes to the file.
  if (sink) {
    rtc::LogMessage::RemoveLogToStream(sink);
    delete sink;
  }
  worker.reset();
  rtc::ThreadManager::Instance()->UnwrapCurrentThread();
}
