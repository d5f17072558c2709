/*
 * Fetches a JSON message list by POST, raises desktop notifications for the entries that qualify
 * and passes the list on to the page. SDK callbacks change settings, request data and session
 * state under mutex_ and queue a delayed pull; OnMessage then runs pullMessages and gives its
 * answer to evaluate. Undated or started entries go to showMessage, while entries dated ahead
 * leave their id in pendingMessageIds_ for checkScheduled, which looks them up again in the stored
 * list. The stored record of shown ids stops a repeat on both routes.
 */
#include "harlune/managers/messagingmanager.h"

#include <curl/curl.h>
#include <json/writer.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "harlune/notification/notificationmanager.h"
#include "harlune/uisettings.h"
#include "rtc/json.h"
#include "rtc/logging.h"

namespace {

constexpr char kDateFormat[] = "%Y-%m-%dT%H:%M:%S";
constexpr char kWeeklyActivePrefix[] = "weeklyNotification_";
// Differs from the active prefix right after "weeklyNotification" (a dash, not an underscore), so
// a tag matches at most one of the two.
constexpr char kWeeklyInactivePrefix[] = "weeklyNotification-inactive";

bool StartsWith(const std::string& text, const std::string& prefix) {
  // compare() clamps the count to the text's length, so a text shorter than the prefix is unequal
  // and nothing throws.
  return text.compare(0, prefix.size(), prefix) == 0;
}

// A message id: a whole number that fits 64 bits, nothing else.
bool Int64Of(const Json::Value& value, int64_t* out) {
  if (value.isInt64()) {
    *out = value.asInt64();
    return true;
  }
  if (value.isDouble()) {
    const double d = value.asDouble();
    // The bounds sit just inside the 64-bit limits of about 9.223e18, which keeps the cast
    // defined. 1.5 fails the trunc test and 1e19 the range.
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9.2e18 && d <= 9.2e18) {
      *out = static_cast<int64_t>(d);
      return true;
    }
  }
  return false;
}

// The number 1 or the text "true" does not count, and neither does null.
bool IsTrue(const Json::Value& value) { return value.isBool() && value.asBool(); }

std::string TextOf(const Json::Value& value) {
  std::string text;
  rtc::GetStringFromJson(value, &text);
  return text;
}

// Turns a member function into a plain function pointer for the SDK, with the manager as
// |context|. A result with its error set is dropped before it reaches the manager.
template <typename Record, void (MessagingManager::*Method)(const Record&)>
bool Forward(Record result, void* context) {
  if (!result.result.error) (static_cast<MessagingManager*>(context)->*Method)(result);
  return true;
}

bool ForwardRaw(KelvaronSDK_RawMessageResult& result, void* context) {
  if (!result.result.error) static_cast<MessagingManager*>(context)->onRequestPostData(result);
  return true;
}

// libcurl calls this per received chunk, so the body grows over several calls. A body of exactly
// kMaxResponseBytes is kept; one byte more fails the transfer, and pullMessages schedules a retry.
size_t AppendBody(char* data, size_t size, size_t count, void* context) {
  auto* body = static_cast<std::string*>(context);
  const size_t bytes = size * count;
  // Returning less than was given ends the transfer with an error.
  if (body->size() + bytes > MessagingManager::kMaxResponseBytes) return 0;
  body->append(data, bytes);
  return bytes;
}

}  // namespace

MessagingManager::MessagingManager(KelvaronSDK_Handle sdk, std::shared_ptr<rtc::Thread> worker, Options options)
    : sdk_(sdk), worker_(worker), options_(std::move(options)) {
  // Made before the task is posted, because loadAndSubscribe queues messages through it. |worker|
  // was copied into worker_, not moved, since it is still needed here.
  proxy_ = std::make_unique<ThreadedMessageHandlerProxy>(this, worker);
  worker->PostTask([this] { loadAndSubscribe(); }, rtc::Location("MessagingManager", __FILE__, __LINE__));
}

MessagingManager::~MessagingManager() {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // A start-up task that has not begun returns on this flag and registers nothing; one already
    // past its check finishes and leaves listeners_ complete for the loop below.
    stopped_ = true;
  }
  // The start-up task, when still queued or running, is over after this.
  worker_->BlockingCall([] {}, rtc::Location("~MessagingManager", __FILE__, __LINE__));
  // Outside our lock: the SDK's callbacks hold its listener lock while
  // they wait for ours.
  for (uint64_t id : listeners_) KelvaronSDK_removeListener(sdk_, id);
  // After the listeners are gone, since their callbacks post through the proxy.
  proxy_.reset();
}

void MessagingManager::setUiMessageSender(UiMessageSender sender) { sender_->set(std::move(sender)); }

time_t MessagingManager::now() const { return options_.now ? options_.now() : time(nullptr); }

// Stored settings are read before the callbacks are registered, so the first SDK result is
// compared with the last saved state and not with the defaults.
void MessagingManager::loadAndSubscribe() {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (stopped_) return;
    requestPostData_ = getRequestPostData();
    // Request data from an earlier run is enough to fetch without a new report. The server is read
    // when the delay is over, so this can be queued before the config is loaded.
    if (!requestPostData_.isNull()) proxy_->PostDelayed(kFirstFetchDelayMs, MSG_PULL_MESSAGES);
    const Json::Value config = getMessagingSettingsConfig();
    // The member itself is the output, so a key absent from the stored config leaves the default
    // standing.
    rtc::GetBoolFromJsonObject(config, "useTestSuite", &useTestSuite_);
    const Json::Value& server = rtc::JsonMember(config, "messagingServer");
    if (server.isString()) messagingServer_ = server.asString();
    rtc::GetBoolFromJsonObject(config, "shouldPullNewsEvents", &shouldPullNewsEvents_);
    rtc::GetBoolFromJsonObject(config, "showMarketingNotifications", &showMarketingNotifications_);
    rtc::GetBoolFromJsonObject(config, "showKelvaronLiveNotifications", &showKelvaronLiveNotifications_);
    weeklyStreamingStats_ = rtc::JsonMember(config, "weeklyStreamingStats");
  }
  // Not under our lock, for the same reason as in the destructor.
  const KelvaronSDK_Result results[] = {
      KelvaronSDK_getLocalVendorSettings(
          sdk_, &Forward<KelvaronSDK_VendorSettingsResult, &MessagingManager::onLocalVendorSettings>, this)
          .result,
      KelvaronSDK_getRemoteVendorSettings(
          sdk_, &Forward<KelvaronSDK_VendorSettingsResult, &MessagingManager::onRemoteVendorSettings>, this)
          .result,
      KelvaronSDK_listenForRawMessage(sdk_, "report_request_post_data", &ForwardRaw, this).result,
      KelvaronSDK_getState(sdk_, &Forward<KelvaronSDK_StateResult, &MessagingManager::onState>, this).result,
  };
  for (const KelvaronSDK_Result& result : results) {
    if (!result.error && result.listenerId) listeners_.push_back(result.listenerId);
  }
}

void MessagingManager::schedulePull(int delay_ms) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Clearing first keeps at most one pull queued. onRequestPostData calls this with mutex_ already
  // held, which needs the mutex to be recursive.
  proxy_->Clear(MSG_PULL_MESSAGES);
  proxy_->PostDelayed(delay_ms, MSG_PULL_MESSAGES);
}

// A partial update: absent keys keep their present value, and text that is not a JSON object
// changes nothing.
void MessagingManager::onLocalVendorSettings(const KelvaronSDK_VendorSettingsResult& result) {
  Json::Value settings;
  if (!rtc::ParseJson(result.settings, &settings) || !settings.isObject()) return;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Kept for comparison, so that settings repeated unchanged do not put a queued fetch off by
  // another 15 s.
  const bool before[] = {showMarketingNotifications_, showKelvaronLiveNotifications_, useTestSuite_};
  rtc::GetBoolFromJsonObject(settings, "marketing_alerts", &showMarketingNotifications_);
  rtc::GetBoolFromJsonObject(settings, "kelvaronlive_alerts", &showKelvaronLiveNotifications_);
  rtc::GetBoolFromJsonObject(settings, "use_messaging_test_suite", &useTestSuite_);
  // Not part of |changed|: the figures matter only when a weekly message is about to be shown.
  if (settings.isMember("weeklyStreamingStats")) weeklyStreamingStats_ = settings["weeklyStreamingStats"];
  const bool changed = before[0] != showMarketingNotifications_ || before[1] != showKelvaronLiveNotifications_ ||
                       before[2] != useTestSuite_;
  if (changed) {
    // Cleared even when nothing is queued again, which is how turning both topics off cancels the
    // waiting fetch.
    proxy_->Clear(MSG_PULL_MESSAGES);
    if (shouldPullNewsEvents_ && (showMarketingNotifications_ || showKelvaronLiveNotifications_)) {
      proxy_->PostDelayed(kFirstFetchDelayMs, MSG_PULL_MESSAGES);
    }
  }
  saveConfig();
}

void MessagingManager::onRemoteVendorSettings(const KelvaronSDK_VendorSettingsResult& result) {
  Json::Value settings;
  if (!rtc::ParseJson(result.settings, &settings) || !settings.isObject()) return;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Unlike in the local settings, a missing key here counts as an empty server or as no pulling,
  // because both locals start from those values.
  std::string server;
  rtc::GetStringFromJsonObject(settings, "newsMessagingUrl", &server);
  bool pull = false;
  rtc::GetBoolFromJsonObject(settings, "shouldPullNewsEvents", &pull);
  if (server != messagingServer_ || pull != shouldPullNewsEvents_) {
    messagingServer_ = server;
    shouldPullNewsEvents_ = pull;
    proxy_->Clear(MSG_PULL_MESSAGES);
    if (shouldPullNewsEvents_ && (showMarketingNotifications_ || showKelvaronLiveNotifications_)) {
      proxy_->PostDelayed(kFirstFetchDelayMs, MSG_PULL_MESSAGES);
    }
  }
  saveConfig();
}

void MessagingManager::onRequestPostData(const KelvaronSDK_RawMessageResult& result) {
  Json::Value message;
  if (!rtc::ParseJson(result.message, &message) || !message.isArray()) return;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The payload is the second element. A shorter array resets it to null, and pullMessages then
  // asks nothing.
  requestPostData_ = message.size() > 1 ? message[1u] : Json::Value();
  setRequestPostData(requestPostData_);
  const std::string user = TextOf(rtc::JsonMember(rtc::JsonMember(requestPostData_, "kelvaronData"), "user"));
  // Repeated reports for the same user leave the timer alone. currentUser_ starts empty and is not
  // stored, so the first named user after a start counts as a change.
  if (user != currentUser_) schedulePull(kFirstFetchDelayMs);
  currentUser_ = user;
}

void MessagingManager::onState(const KelvaronSDK_StateResult& result) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  sessionState_ = result.state;
}

// Writes the keys loadAndSubscribe reads back, so the two must change together. They differ from
// the SDK's names: "marketing_alerts" is stored as "showMarketingNotifications".
void MessagingManager::saveConfig() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Json::Value config(Json::objectValue);
  config["useTestSuite"] = useTestSuite_;
  config["messagingServer"] = messagingServer_;
  config["showMarketingNotifications"] = showMarketingNotifications_;
  config["showKelvaronLiveNotifications"] = showKelvaronLiveNotifications_;
  config["shouldPullNewsEvents"] = shouldPullNewsEvents_;
  config["weeklyStreamingStats"] = weeklyStreamingStats_;
  setMessagingSettingsConfig(config);
}

// Copies what the request needs under the lock and releases it before the transfer, which may take
// 20 s; the SDK's callbacks would otherwise wait that long for mutex_.
Json::Value MessagingManager::pullMessages() {
  std::string server;
  std::string body;
  bool test_suite;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // No pull is queued on this path; a later change of settings or user does that.
    if (!requestPostData_.isObject() || messagingServer_.empty()) return Json::Value(Json::arrayValue);
    server = messagingServer_;
    test_suite = useTestSuite_;
    body = rtc::JsonToCompactString(requestPostData_) + "\n";
  }
  const std::string url = server + (test_suite ? "/api/1.0/testsuite" : "/api/1.0/messages");
  const int retry_ms = test_suite ? kTestSuiteRetryDelayMs : kRetryDelayMs;

  // Stands when curl_easy_init gives no handle, so that case is logged and retried too.
  CURLcode code = CURLE_FAILED_INIT;
  long status = 0;
  std::string response;
  if (CURL* curl = curl_easy_init()) {
    const std::string ca = options_.installDir + "/cacert.pem";
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // The request carries who the user is: only ever over checked TLS,
    // wherever the setting points, and never redirected elsewhere.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    // Keeps libcurl from using signals for its timeouts, which does not suit a process with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kRequestTimeoutSeconds);
    // Bounds the whole transfer, connecting included.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, kRequestTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &AppendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps this pointer without copying, so |body| has to live until the transfer is
    // over.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
  }
  // Redirects are not followed, so a 302 is retried like any status but 200.
  if (code == CURLE_OK && status == 200) {
    Json::Value list;
    // Any valid JSON counts as an answer: {"id":1} waits the full interval, and evaluate then
    // turns it away for not being an array.
    if (rtc::ParseJson(response, &list)) {
      schedulePull(test_suite ? kTestSuiteFetchIntervalMs : kFetchIntervalMs);
      return list;
    }
    schedulePull(retry_ms);
    return Json::Value();
  }
  RTC_LOG(LS_ERROR) << "failed to pull message data : curl res=" << static_cast<int>(code) << " http status=" << status;
  schedulePull(retry_ms);
  return Json::Value();
}

void MessagingManager::OnMessage(rtc::Message* msg) {
  if (msg->message_id == MSG_PULL_MESSAGES) {
    evaluate(pullMessages());
  } else if (msg->message_id == MSG_CHECK_SCHEDULED) {
    checkScheduled();
  }
}

void MessagingManager::evaluate(const Json::Value& list) {
  // Null from a failed fetch stops here, leaving the stored list and the page's news as they were.
  if (!list.isArray()) return;
  bool shown_this_round = false;
  for (const Json::Value& element : list) {
    int64_t id;
    const std::string topic = TextOf(rtc::JsonMember(element, "topic"));
    const std::string type = TextOf(rtc::JsonMember(element, "type"));
    const Json::Value& message = rtc::JsonMember(element, "message");
    // Passing this filter also proves that |element| is an object, which isMember below needs;
    // jsoncpp rejects that call on a text such as "junk".
    if (!Int64Of(rtc::JsonMember(element, "id"), &id) || !rtc::JsonMember(element, "topic").isString() ||
        (topic != "marketing" && topic != "kelvaronLive") || !rtc::JsonMember(element, "type").isString() ||
        (type != "notification-center" && type != "text-banner" && type != "notification-popup") ||
        !message.isObject() || !IsTrue(rtc::JsonMember(message, "show_local_notification"))) {
      continue;
    }
    // A refused entry does not use up the turn: with 1 already shown, a later fetch of 1 and 2
    // moves on to 2. Dated entries do not count towards the limit.
    if (!element.isMember("start_date")) {
      // At most one undated message per fetch.
      if (!shown_this_round) shown_this_round = showMessage(element);
      continue;
    }
    if (hasStarted(element)) {
      showMessage(element);
    } else if (scheduleMessage(element)) {
      armScheduledCheck();
    }
  }
  // checkScheduled matches waiting ids against this newest list, so changed dates or texts take
  // effect and a withdrawn entry does not appear.
  setMessagingData(list);
  Json::Value data(Json::objectValue);
  data["events"] = list;
  sender_->send(pageMessage("setNewsEvents", data), false);
}

void MessagingManager::checkScheduled() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const Json::Value stored = getMessagingData();
  // Ids stay here once shown; allowAndMarkShown refuses them after that. Nothing called in this
  // loop may add to or erase from the vector, as that would invalidate the iteration.
  for (int64_t pending : pendingMessageIds_) {
    if (!stored.isArray()) break;
    for (const Json::Value& element : stored) {
      int64_t id;
      if (Int64Of(rtc::JsonMember(element, "id"), &id) && id == pending && hasStarted(element)) showMessage(element);
    }
  }
  // The check re-arms itself, so an entry can appear about 5 minutes after its start.
  armScheduledCheck();
}

int MessagingManager::compareWithNow(const std::string& date, int days, time_t now) {
  struct tm shifted;
  if (!gmtime_r(&now, &shifted)) return 0;
  // timegm normalises a day out of range: 1 December with -7 gives day -6, which becomes 24
  // November.
  if (days != 0) shifted.tm_mday += days;
  struct tm parsed;
  // strptime fills the fields named in the format; the others would be left indeterminate.
  memset(&parsed, 0, sizeof(parsed));
  // 0 is neither before nor after, so callers that look for -1 treat a bad date as not reached.
  // Text after a full match, such as a final Z, is ignored.
  if (!strptime(date.c_str(), kDateFormat, &parsed)) return 0;
  const time_t then = timegm(&parsed);
  const time_t reference = timegm(&shifted);
  if (then > reference) return 1;
  if (then < reference) return -1;
  return 0;
}

bool MessagingManager::hasStarted(const Json::Value& element) {
  const Json::Value& start = rtc::JsonMember(element, "start_date");
  // An entry dated this very second compares as 0 and waits for a later check.
  return start.isString() && compareWithNow(start.asString(), 0, now()) == -1;
}

bool MessagingManager::isExpired(const Json::Value& element) {
  // The flag decides first: a past expire_date alone does not expire an entry. With the flag set,
  // a null date means expired at once and a date ahead means not yet.
  if (!IsTrue(rtc::JsonMember(element, "expired"))) return false;
  const Json::Value& expire = rtc::JsonMember(element, "expire_date");
  if (expire.isNull()) return true;
  return expire.isString() && compareWithNow(expire.asString(), 0, now()) == -1;
}

// Tests and records under one hold of the lock, so two callers cannot both be let through for one
// id.
bool MessagingManager::allowAndMarkShown(const Json::Value& element) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const std::string topic = TextOf(rtc::JsonMember(element, "topic"));
  // Comes before the record, so a message refused by a switch can still be shown once the switch
  // is on.
  if (!shouldPullNewsEvents_ || (topic == "marketing" && !showMarketingNotifications_) ||
      (topic == "kelvaronLive" && !showKelvaronLiveNotifications_)) {
    return false;
  }
  int64_t id;
  if (!Int64Of(rtc::JsonMember(element, "id"), &id)) return false;
  const std::string key = std::to_string(id);
  Json::Value shown = getMessagingShownIds();
  if (!shown.isObject()) shown = Json::Value(Json::objectValue);
  if (IsTrue(rtc::JsonMember(rtc::JsonMember(shown, key), "shown"))) return false;
  shown[key] = Json::Value(Json::objectValue);
  shown[key]["shown"] = true;
  setMessagingShownIds(shown);
  return true;
}

bool MessagingManager::scheduleMessage(const Json::Value& element) {
  int64_t id;
  if (!element.isMember("start_date") || isExpired(element) || !Int64Of(rtc::JsonMember(element, "id"), &id)) {
    return false;
  }
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // A waiting entry comes back with later fetches. False here also keeps the caller from
  // restarting the running check's 5 minutes.
  if (std::find(pendingMessageIds_.begin(), pendingMessageIds_.end(), id) != pendingMessageIds_.end()) return false;
  pendingMessageIds_.push_back(id);
  return true;
}

void MessagingManager::armScheduledCheck() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  proxy_->Clear(MSG_CHECK_SCHEDULED);
  proxy_->PostDelayed(kScheduledCheckIntervalMs, MSG_CHECK_SCHEDULED);
}

std::string MessagingManager::addUtmParameters(const std::string& link, const std::string& content_tag,
                                               const Json::Value& request_post_data) {
  std::string source = "kelvaron";
  const Json::Value& referrer = rtc::JsonMember(rtc::JsonMember(request_post_data, "kelvaronData"), "referrer");
  const Json::Value& named = rtc::JsonMember(referrer, "source");
  if (named.isString() && !named.asString().empty()) source = named.asString();
  // A link that already has a query is continued: after ?b=1 comes &utm_source=partner.
  return link + (link.find('?') == std::string::npos ? "?" : "&") + "utm_source=" + source +
         "&utm_medium=kelvaron_app&utm_campaign=notification&utm_content=" + content_tag;
}

bool MessagingManager::showMessage(const Json::Value& element) {
  // Before allowAndMarkShown, so an expired entry is not recorded as shown.
  if (isExpired(element)) return false;
  if (!allowAndMarkShown(element)) return false;
  Json::Value weekly;
  Json::Value request_post_data;
  int32_t session_state;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Asked again because, when evaluate is the caller, mutex_ was free for a moment after the
    // first test.
    if (!shouldPullNewsEvents_) return false;
    weekly = weeklyStreamingStats_;
    request_post_data = requestPostData_;
    session_state = sessionState_;
  }
  const Json::Value& m = rtc::JsonMember(element, "message");
  const std::string tag = TextOf(rtc::JsonMember(m, "content_tag"));
  if (StartsWith(tag, kWeeklyActivePrefix) || StartsWith(tag, kWeeklyInactivePrefix)) {
    const Json::Value& week = rtc::JsonMember(weekly, "168");
    const Json::Value& last_save = rtc::JsonMember(week, "lastSaveDate");
    if (!last_save.isString()) return false;
    if (StartsWith(tag, kWeeklyActivePrefix)) {
      // The figures must be more than 7 days old: saved 8 days ago compares as -1 and passes, 6
      // days ago gives 1 and is refused.
      if (compareWithNow(last_save.asString(), -7, now()) != -1 ||
          !IsTrue(rtc::JsonMember(week, "showActiveNotification"))) {
        return false;
      }
    } else if (!IsTrue(rtc::JsonMember(week, "showInactiveNotification")) || session_state >= 4) {
      return false;
    }
  }
  RTC_LOG(LS_INFO) << "showing notification " << Json::StyledWriter().write(m);
  auto notification = std::make_shared<Notification>("messaging_" + tag);
  notification->title = TextOf(rtc::JsonMember(m, "title"));
  notification->caption = TextOf(rtc::JsonMember(m, "subtitle"));
  notification->replaceCurrent = true;
  if (m.isMember("link_url")) {
    const std::string link = TextOf(rtc::JsonMember(m, "link_url"));
    // The closure holds copies and shared pointers in place of |this|, since a notification may be
    // clicked after the manager is gone.
    std::shared_ptr<CommandRunner> runner = options_.runner;
    std::shared_ptr<UiMessageSlot> sender = sender_;
    auto open = [link, tag, request_post_data, runner, sender] {
      if (!StartsWith(link, kInAppLinkPrefix)) {
        if (runner) openExternalUrl(runner.get(), addUtmParameters(link, tag, request_post_data));
      } else {
        // In-app links get no tracking parameters.
        sender->send(deepLinkMessage(link), true);
      }
    };
    // The button and a click on the notification itself do the same.
    notification->actions.emplace_back(TextOf(rtc::JsonMember(m, "link_text")), open);
    notification->onActivated = open;
  }
  NotificationManager::getInstance()->show(notification);
  return true;
}
