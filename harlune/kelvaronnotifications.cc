/*
 * Turns SDK reports on connection, streams and adapters into desktop notifications. The
 * constructor posts a subscription task to the worker; from then on the SDK's callbacks compare
 * each report with the state remembered under mutex_ and queue a message through proxy_ when
 * something worth telling has changed. OnMessage later looks up the texts and shows or hides the
 * notification. Connection and stream messages wait for a delay, so that a newer report can still
 * cancel them. Tearing down has a fixed order: stop, wait for the worker, remove the listeners,
 * drop the proxy.
 */
#include "harlune/kelvaronnotifications.h"

#include <json/value.h>
#include <json/writer.h>

#include <cstring>

#include "app/settings/messagekeytemplates.h"
#include "base/messagetemplates.h"
#include "harlune/notification/notificationmanager.h"
#include "harlune/uisettings.h"
#include "rtc/json.h"
#include "rtc/logging.h"

namespace {

constexpr char kConnectNotificationId[] = "ui_connect";
constexpr char kStreamNotificationId[] = "ui_streams";
// The four streaming hints share this id, so one hide call covers whichever is showing when
// streaming ends.
constexpr char kHealthNotificationId[] = "systemHealth";
constexpr char kDishNotificationId[] = "starlink_error";
constexpr char kTestStreamName[] = "stream_test";
// Compared as a prefix of exactly 8 characters: "Starlink Business" matches, "starlink" does not.
// The 8 in the compare calls must follow this text's length.
constexpr char kDishProvider[] = "Starlink";

// A template with its arguments, as every native text is looked up.
std::string Localized(const std::string& key, const Json::Value& arguments = Json::Value()) {
  // The result is the key in double braces, a bar and the arguments as JSON, which is null when
  // none are given.
  return kelvaron::localizeString("{{" + key + "}}|" + Json::StyledWriter().write(arguments));
}

// Adapts a member function to the SDK's plain callback: the method is fixed at compile time and
// the object travels in the context pointer. A report carrying an error is dropped, so the state
// from the last good one stays in force.
template <typename Record, void (KelvaronNotifications::*Method)(const Record&)>
bool Forward(Record result, void* context) {
  if (!result.result.error) (static_cast<KelvaronNotifications*>(context)->*Method)(result);
  return true;
}

// Title and caption keys of messages 1 to 9.
struct Texts {
  const char* id;
  const char* title;
  const char* caption;
  bool silent;
};
// The row is the message number minus one. The hints must keep the order CPU, memory, loss,
// latency, because onStreamingStats adds an index to MSG_SHOW_HINT_CPU: index 2 is the loss row.
const Texts kTexts[] = {
    {kConnectNotificationId, "HARLUNE.NOTIFICATIONS.CONNECT.TITLE", "HARLUNE.NOTIFICATIONS.CONNECT.CAPTION", false},
    {kConnectNotificationId, "HARLUNE.NOTIFICATIONS.DISCONNECT.TITLE", "HARLUNE.NOTIFICATIONS.DISCONNECT.CAPTION",
     false},
    {kStreamNotificationId, "HARLUNE.NOTIFICATIONS.STREAMSTART.TITLE", "HARLUNE.NOTIFICATIONS.STREAMSTART.CAPTION",
     true},
    {kStreamNotificationId, "HARLUNE.NOTIFICATIONS.STREAMEND.TITLE", "HARLUNE.NOTIFICATIONS.STREAMEND.CAPTION", true},
    {kHealthNotificationId, "STREAMING.HINTS.CPU.HEADER", "STREAMING.HINTS.CPU.TEXT", true},
    {kHealthNotificationId, "STREAMING.HINTS.MEMORY.HEADER", "STREAMING.HINTS.MEMORY.TEXT", true},
    {kHealthNotificationId, "STREAMING.HINTS.LOSS.HEADER", "STREAMING.HINTS.LOSS.TEXT", true},
    {kHealthNotificationId, "STREAMING.HINTS.LATENCY.HEADER", "STREAMING.HINTS.LATENCY.TEXT", true},
    {kDishNotificationId, "HARLUNE.NOTIFICATIONS.STARLINKERROR.TITLE", "HARLUNE.NOTIFICATIONS.STARLINKERROR.CAPTION",
     false},
};

// A fixed-size text of a record, up to its terminator or its end.
template <size_t N>
std::string Text(const char (&text)[N]) {
  return std::string(text, strnlen(text, N));
}

}  // namespace

KelvaronNotifications::KelvaronNotifications(KelvaronSDK_Handle sdk, std::shared_ptr<rtc::Thread> worker)
    : sdk_(sdk), worker_(worker) {
  proxy_ = std::make_unique<ThreadedMessageHandlerProxy>(this, worker);
  // Posted after proxy_ exists, since a callback may use it as soon as it is registered. The task
  // holds a bare pointer to this object, which the destructor's wait keeps valid.
  worker->PostTask([this] { subscribe(); }, rtc::Location("KelvaronNotifications", __FILE__, __LINE__));
}

KelvaronNotifications::~KelvaronNotifications() {
  {
    // Set before the wait below, so a subscription task that has not started yet returns without
    // registering anything.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    stopped_ = true;
  }
  // The subscription task, when still queued or running, is over after
  // this (a stopped worker runs nothing more).
  worker_->BlockingCall([] {}, rtc::Location("~KelvaronNotifications", __FILE__, __LINE__));
  // Outside our lock: the SDK's callbacks hold its listener lock while
  // they wait for ours. Once removed, no callback can reach us.
  for (uint64_t id : listeners_) KelvaronSDK_removeListener(sdk_, id);
  // The proxy drops what is still queued.
  proxy_.reset();
}

void KelvaronNotifications::subscribe() {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // stopped_ may change right after this check. That does no harm: the destructor waits for this
    // task to finish and then finds every registered id in listeners_.
    if (stopped_) return;
  }
  // Not under our lock, for the same reason as in the destructor.
  const KelvaronSDK_Result results[] = {
      KelvaronSDK_getLocalVendorSettings(
          sdk_, &Forward<KelvaronSDK_VendorSettingsResult, &KelvaronNotifications::onVendorSettings>, this)
          .result,
      KelvaronSDK_getSettings(sdk_, &Forward<KelvaronSDK_SettingsResult, &KelvaronNotifications::onConnectionSettings>,
                              this)
          .result,
      KelvaronSDK_getState(sdk_, &Forward<KelvaronSDK_StateResult, &KelvaronNotifications::onState>, this).result,
      KelvaronSDK_getStreamingStats(
          sdk_, &Forward<KelvaronSDK_StreamingStatsResult, &KelvaronNotifications::onStreamingStats>, this)
          .result,
      KelvaronSDK_getAdapters(sdk_, &Forward<KelvaronSDK_AdaptersResult, &KelvaronNotifications::onNetworks>, this)
          .result,
  };
  for (const KelvaronSDK_Result& result : results) {
    // A failed call or a zero id leaves nothing to remove later.
    if (!result.error && result.listenerId) listeners_.push_back(result.listenerId);
  }
}

void KelvaronNotifications::onVendorSettings(const KelvaronSDK_VendorSettingsResult& result) {
  Json::Value settings;
  // Text that is not a JSON object leaves all three alert switches as they were.
  if (!rtc::ParseJson(result.settings, &settings) || !settings.isObject()) return;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  rtc::GetBoolFromJsonObject(settings, "connect_alerts", &connectAlerts_);
  rtc::GetBoolFromJsonObject(settings, "streamsave_alerts", &streamsaveAlerts_);
  rtc::GetBoolFromJsonObject(settings, "starlink_alerts", &starlinkAlerts_);
}

void KelvaronNotifications::onConnectionSettings(const KelvaronSDK_SettingsResult& result) {
  const std::string language = Text(result.language);
  // A code without texts would leave every native text untranslated.
  if (!kelvaron::hasLanguage(language)) return;
  kelvaron::setLanguage(language);
  // Reached only with a language that has texts, so an unknown code is not remembered either.
  setLastLanguage(language);
}

// Drops both kinds, since any newer state outdates a waiting message whichever way it went.
// onState calls this with mutex_ held.
void KelvaronNotifications::clearConnectMessages() {
  proxy_->Clear(MSG_SHOW_DISCONNECTED);
  proxy_->Clear(MSG_SHOW_CONNECTED);
}

// lastState_ remembers the last settled state, because states on the way return before it is
// updated. CONNECTED, then a state on the way, then LOGGED_IN therefore still counts as a
// disconnection, while coming back to CONNECTED instead ends at the first comparison and announces
// nothing.
void KelvaronNotifications::onState(const KelvaronSDK_StateResult& result) {
  const int32_t state = result.state;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (state == lastState_) return;
  uint32_t message = 0;
  if (state == KelvaronSDK_LOGGED_OUT || state == KelvaronSDK_LOGGED_IN) {
    if (lastState_ == KelvaronSDK_CONNECTED || lastState_ == KelvaronSDK_OVERLIMIT) message = MSG_SHOW_DISCONNECTED;
  } else if (state == KelvaronSDK_CONNECTED) {
    if (lastState_ == KelvaronSDK_LOGGED_IN) message = MSG_SHOW_CONNECTED;
  } else {
    // A state on the way: a notification still waiting is out of date.
    clearConnectMessages();
    return;
  }
  if (message) {
    // Cleared even with alerts switched off, so that a message queued before the switch does not
    // appear afterwards.
    clearConnectMessages();
    if (connectAlerts_) proxy_->PostDelayed(kConnectNotificationDelayMs, message);
  }
  lastState_ = state;
}

void KelvaronNotifications::onStreamingStats(const KelvaronSDK_StreamingStatsResult& result) {
  int32_t count = 0;
  std::string name;
  // Caps the loop at ten entries whatever count the report gives.
  const uint32_t streams = std::min<uint32_t>(result.streamCount, 10);
  for (uint32_t i = 0; i < streams; ++i) {
    const KelvaronSDK_StreamStats& stream = result.streams[i];
    const std::string stream_name = Text(stream.name);
    // The service's own test stream and streams the user raised are not
    // the user's streaming.
    if (!stream.active || stream_name == kTestStreamName || stream.userPriority) continue;
    ++count;
    // The last counted stream gives the name: with "A" and "C" active and "B" raised by the user,
    // count is 2 and name is "C".
    name = stream_name;
  }
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Streaming has ended. name is empty here, so the message takes the name kept from the previous
  // report.
  if (count == 0 && streamCount_ > 0) {
    proxy_->Clear(MSG_SHOW_STREAM_START);
    proxy_->Clear(MSG_SHOW_STREAM_END);
    if (streamsaveAlerts_) {
      proxy_->PostDelayed(kStreamNotificationDelayMs, MSG_SHOW_STREAM_END,
                          new rtc::TypedMessageData<std::string>(lastStreamName_));
    }
    // Lets each hint appear again in the next streaming period.
    for (bool& shown : hintShown_) shown = false;
    NotificationManager::getInstance()->hide(kHealthNotificationId);
  } else if (count > 0) {
    // Only the step from none to some announces a start; going from one stream to two does not.
    if (streamCount_ == 0) {
      proxy_->Clear(MSG_SHOW_STREAM_START);
      proxy_->Clear(MSG_SHOW_STREAM_END);
      if (streamsaveAlerts_) {
        proxy_->PostDelayed(kStreamNotificationDelayMs, MSG_SHOW_STREAM_START,
                            new rtc::TypedMessageData<std::string>(name));
      }
    }
    // Same order as the hint messages and hintShown_.
    const bool flags[] = {result.badCpu, result.badMemory, result.badLoss, result.badLatency};
    for (int i = 0; i < 4; ++i) {
      if (!flags[i] || hintShown_[i]) continue;
      // Marked even when alerts are off. A CPU flag set in three reports in a row gives at most
      // one hint, and switching alerts on midway does not bring it up late.
      hintShown_[i] = true;
      const uint32_t id = MSG_SHOW_HINT_CPU + i;
      proxy_->Clear(id);
      if (streamsaveAlerts_) proxy_->Post(id);
    }
  }
  // Stored last, as the comparisons above need the previous report's values.
  streamCount_ = count;
  lastStreamName_ = name;
}

void KelvaronNotifications::onNetworks(const KelvaronSDK_AdaptersResult& result) {
  // The signed minimum lets a negative count through, and the loop below then does nothing.
  const int32_t count = std::min<int32_t>(result.adapterCount, 275);
  std::vector<std::pair<std::string, Json::Value>> adapters;
  bool any_dish = false;
  for (int32_t i = 0; i < count; ++i) {
    adapters.emplace_back(Text(result.adapters[i].isp), Json::Value());
    any_dish = any_dish || adapters.back().first.compare(0, 8, kDishProvider) == 0;
  }
  // The statistics documents are read only when a dish is among them.
  if (any_dish) {
    char* text = KelvaronSDK_adaptersResultToJson(result);
    Json::Value list;
    if (text && rtc::ParseJson(text, &list) && list.isArray()) {
      // List and adapters are matched by position, up to the shorter of the two. An adapter
      // without a document keeps a null value and raises no alert.
      for (Json::ArrayIndex i = 0; i < list.size() && i < adapters.size(); ++i) {
        adapters[i].second = rtc::JsonMember(list[i], "ispStats");
      }
    }
    KelvaronSDK_freeString(text);
  }
  // Called without a dish too, so that an alert still showing is taken down once the dish is gone.
  onNetworkAlerts(adapters);
}

// Reduces all adapters to one yes or no and posts on a change. With starlinkAlerts_ off the answer
// is no, so the next report hides an alert that was showing.
void KelvaronNotifications::onNetworkAlerts(const std::vector<std::pair<std::string, Json::Value>>& adapters) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  bool active = false;
  if (starlinkAlerts_) {
    for (const auto& [isp, stats] : adapters) {
      if (isp.compare(0, 8, kDishProvider) != 0) continue;
      const Json::Value& alerts = rtc::JsonMember(stats, "alerts");
      if (!alerts.isObject() && !alerts.isArray()) continue;
      // Iterating a JSON object visits its member values, so named alerts and a plain list are
      // handled alike.
      for (const Json::Value& alert : alerts) {
        const Json::Value& value = rtc::JsonMember(alert, "value");
        const Json::Value& show = rtc::JsonMember(alert, "show_to_user");
        // Both members must be real booleans: asBool alone would also accept the number 1.
        if (value.isBool() && value.asBool() && show.isBool() && show.asBool()) {
          active = true;
          break;
        }
      }
    }
  }
  // Reports repeat the same condition, and without this check each would post again.
  if (active == dishAlertShown_) return;
  dishAlertShown_ = active;
  proxy_->Post(active ? MSG_SHOW_DISH_ERROR : MSG_HIDE_DISH_ERROR);
}

// Texts are looked up on delivery, so a language change during the delay still takes effect. No
// lock is needed, as none of the remembered state is read here.
void KelvaronNotifications::OnMessage(rtc::Message* msg) {
  const uint32_t id = msg->message_id;
  if (id == MSG_HIDE_DISH_ERROR) {
    NotificationManager::getInstance()->hide(kDishNotificationId);
    return;
  }
  // Keeps id - 1 inside kTexts; an id of 0 would wrap around to a huge index.
  if (id < MSG_SHOW_CONNECTED || id > MSG_SHOW_DISH_ERROR) return;
  const Texts& texts = kTexts[id - 1];
  Json::Value caption_arguments;
  if (id == MSG_SHOW_STREAM_START || id == MSG_SHOW_STREAM_END) {
    // The cast holds for these two messages alone, which are posted with a string.
    auto* data = static_cast<rtc::TypedMessageData<std::string>*>(msg->pdata);
    std::string name = data ? data->data() : std::string();
    if (name.empty()) {
      name = Localized(id == MSG_SHOW_STREAM_START ? "HARLUNE.NOTIFICATIONS.STREAMSTART.DEFAULTSTREAMNAME"
                                                   : "HARLUNE.NOTIFICATIONS.STREAMEND.DEFAULTSTREAMNAME");
    }
    caption_arguments["streamName"] = name;
  }
  auto notification = std::make_shared<Notification>(texts.id);
  notification->title = Localized(texts.title);
  notification->caption = Localized(texts.caption, caption_arguments);
  notification->replaceCurrent = true;
  notification->silent = texts.silent;
  NotificationManager::getInstance()->show(notification);
}
