/*
 * Carries the SDK object's lifetime and its basic calls: state, version, connecting, logging in
 * and out, activation codes and accounting data. A typical call turns its arguments into JSON
 * messages, names the reports that can end it, and hands both to Ask or RunCall with a reader that
 * fills the result record. The connect calls meet in connectCombined and the logins in
 * loginCombined, so their outcomes are chosen in one place. A keep-alive thread renews the
 * statistics subscription over the same connection. The product name is process-wide and has a
 * mutex of its own.
 */
#include "sdk/kelvaronsdk.h"

#include <chrono>
#include <cstring>
#include <utility>

#include "sdk/callmodel.h"
#include "sdk/localization.h"
#include "sdk/records/jsonconvert.h"
#include "sdk/records/records.h"
#include "sdk/records/settings_records.h"

namespace kelvaronsdk {
namespace {

// Stays in force until the first setProductName call, for instance when the options carry an empty
// application name.
constexpr char kDefaultProductName[] = "Kelvaron";

// Guards a string shared by all KelvaronSDK objects in the process: a name set through one object
// replaces the name for the others too.
std::mutex g_product_name_mutex;
// Hands out the string itself, so the caller must hold |g_product_name_mutex| while it uses the
// reference. The string is never deleted, so code that asks for the name while static objects are
// being destroyed at exit still finds it.
std::string& ProductNameStorage() {
  static std::string* name = new std::string(kDefaultProductName);
  return *name;
}

void setProductName(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_product_name_mutex);
  ProductNameStorage() = name;
}

// Builds the members a state report has to carry, as {"state": n}. Calls that accept several
// states add one event for each.
Json::Value StateIs(int state) {
  Json::Value members(Json::objectValue);
  members["state"] = state;
  return members;
}

}  // namespace

// Returns a copy made under the lock, so the caller's text stays valid when another thread sets a
// new name.
std::string productName() {
  std::lock_guard<std::mutex> lock(g_product_name_mutex);
  return ProductNameStorage();
}

KelvaronSDK::KelvaronSDK(const KelvaronSDK_Options& options) {
  RegisterLocationMessages();
  // Adapter names that come as templates are stored translated.
  setTextLocalizer(&localizeString);
  // strnlen stops at the array's size, so a name that fills |options.appName| without a
  // terminating zero is still read within bounds. The same holds for the address below.
  CopyText(appName_, std::string_view(options.appName, strnlen(options.appName, sizeof(options.appName))));
  const std::string ip(options.ip, strnlen(options.ip, sizeof(options.ip)));
  connection_ = std::make_unique<WebsocketImpl>(ip, options.port);
  // An empty name is not announced, and the current product name stays.
  if (appName_[0]) setAppName(appName_);
  // The new thread begins by taking |mutex_|, so it gets no further than that until this lock is
  // released.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  running_ = true;
  keepAliveThread_ = std::thread([this] { keepAliveLoop(); });
}

KelvaronSDK::~KelvaronSDK() {
  {
    // Changed under the mutex so that the thread cannot test |running_| and then miss the
    // notification before it starts to wait.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    running_ = false;
  }
  keepAliveCondition_.notify_all();
  // Joined without the mutex: the keep-alive thread needs it to see that
  // it is to end.
  if (keepAliveThread_.joinable()) keepAliveThread_.join();
  // Dropped only after the join, as the keep-alive thread may send through it until then. Doing it
  // here also ends the connection while |mutex_| and the other members still exist.
  connection_.reset();
}

// The period runs from the previous round, not from the subscribing call: if a round starts at 0 s
// and statistics are switched on at 40 s, the first renewal comes at about 45 s.
void KelvaronSDK::keepAliveLoop() {
  std::unique_lock<std::recursive_mutex> lock(mutex_);
  while (running_) {
    const int64_t deadline = nowMs() + kKeepAlivePeriodMs;
    // |mutex_| is free for other threads only during the wait. It must be held just once at that
    // point, because wait_for unlocks a recursive mutex a single time.
    while (running_ && nowMs() < deadline) {
      // Short real waits, so that the period follows the SDK's clock
      // (which tests may drive) and a wake-up only re-checks.
      keepAliveCondition_.wait_for(lock, std::chrono::milliseconds(200));
    }
    // The inner loop also ends on shutdown, so |running_| is tested again before anything is sent.
    if (running_ && statsSubscribed_) subscribeStats(true);
  }
}

void KelvaronSDK::removeListener(uint64_t listenerId) {
  if (connection_ && listenerId != 0) connection_->removeListener(listenerId);
}

// The product name changes first, so localized texts follow it even if the error path is taken. A
// null |name| counts as empty text.
KelvaronSDK_Result KelvaronSDK::setAppName(const char* name) {
  KelvaronSDK_Result head{};
  const std::string text = name ? name : "";
  setProductName(text);
  if (!connection_) {
    setSdkError(head);
    return head;
  }
  Json::Value payload(Json::objectValue);
  payload["name"] = text;
  connection_->sendMessage("set_app_name", payload);
  return head;
}

// Runs as a subscription, so the callback stays for later state reports until removeListener ends
// it.
KelvaronSDK_StateResult KelvaronSDK::getState(KelvaronSDK_StateCallback callback, void* context) {
  return Ask<KelvaronSDK_StateResult>(connection_.get(), "request_current_state", "report_current_state", callback,
                                      context, Kind::kSubscription, readStateReport);
}

KelvaronSDK_VersionResult KelvaronSDK::getVersion(KelvaronSDK_VersionCallback callback, void* context) {
  return Ask<KelvaronSDK_VersionResult>(connection_.get(), "request_version_data", "report_version_data", callback,
                                        context, Kind::kOneShot, readVersionReport);
}

KelvaronSDK_ConnectResult KelvaronSDK::connectCombined(const std::string& server, KelvaronSDK_ConnectCallback callback,
                                                       void* context) {
  EventDescription d;
  Json::Value payload(Json::objectValue);
  payload["server"] = server;
  d.addMessage("server_auto_connect", payload);
  // Success shows in the state and connected-server reports, failure in the two error reports.
  // Without the error events a refused attempt would end only at the 60 s timeout.
  WebsocketImpl::addEventWithMembers(d, "report_current_state", StateIs(KelvaronSDK_CONNECTED));
  WebsocketImpl::addEventName(d, "report_connected_server");
  WebsocketImpl::addEvent(d, "report_connect_error");
  WebsocketImpl::addEvent(d, "report_login_error");
  d.timeoutMs = kConnectTimeoutMs;
  return RunCall<KelvaronSDK_ConnectResult>(connection_.get(), d, callback, context, Kind::kOneShot,
                                            "server_auto_connect", readConnectReport);
}

KelvaronSDK_ConnectResult KelvaronSDK::connectWithMethod(KelvaronSDK_ConnectMethod method,
                                                         KelvaronSDK_ConnectCallback callback, void* context) {
  const char* server = "auto";
  // Switching on the int value lets numbers outside the enumeration, which a C caller can pass,
  // reach the default case.
  switch (static_cast<int>(method)) {
    case KelvaronSDK_ConnectMethod_closest: server = "user"; break;
    case KelvaronSDK_ConnectMethod_private: server = "userprivate"; break;
    case KelvaronSDK_ConnectMethod_public: server = "userpublic"; break;
    case KelvaronSDK_ConnectMethod_last: server = "last"; break;
    case KelvaronSDK_ConnectMethod_p2p: server = "p2p"; break;
    case KelvaronSDK_ConnectMethod_ignorelast: server = "ignorelast"; break;
    case KelvaronSDK_ConnectMethod_country:
    case KelvaronSDK_ConnectMethod_exact: {
      // These need a location; the location calls take it.
      KelvaronSDK_ConnectResult record{};
      // Returned directly: nothing is sent and the callback is not called.
      setSdkError(record.result);
      return record;
    }
    default: break;  // auto, proxy and values beyond the table
  }
  return connectCombined(server, callback, context);
}

KelvaronSDK_ConnectResult KelvaronSDK::connectToCountry(const char* country, KelvaronSDK_ConnectCallback callback,
                                                        void* context) {
  if (!country) return InvalidArgument<KelvaronSDK_ConnectResult>();
  return connectCombined(country, callback, context);
}

// ("us", "dallas") gives "us|dallas". The std::string is needed because + cannot join two
// character pointers.
KelvaronSDK_ConnectResult KelvaronSDK::connectToCity(const char* country, const char* city,
                                                     KelvaronSDK_ConnectCallback callback, void* context) {
  if (!country || !city) return InvalidArgument<KelvaronSDK_ConnectResult>();
  return connectCombined(std::string(country) + "|" + city, callback, context);
}

KelvaronSDK_ConnectResult KelvaronSDK::connectToServer(const char* country, const char* city, int num,
                                                       KelvaronSDK_ConnectCallback callback, void* context) {
  if (!country || !city) return InvalidArgument<KelvaronSDK_ConnectResult>();
  return connectCombined(std::string(country) + "|" + city + "|" + std::to_string(num), callback, context);
}

// The leading "#" is the sole difference from connectToServer: ("us", "dallas", 3) gives
// "#us|dallas|3".
KelvaronSDK_ConnectResult KelvaronSDK::connectToExactServer(const char* country, const char* city, int num,
                                                            KelvaronSDK_ConnectCallback callback, void* context) {
  if (!country || !city) return InvalidArgument<KelvaronSDK_ConnectResult>();
  return connectCombined("#" + std::string(country) + "|" + city + "|" + std::to_string(num), callback, context);
}

KelvaronSDK_ConnectResult KelvaronSDK::connectToProxy(KelvaronSDK_ConnectCallback callback, void* context) {
  return connectCombined("proxy", callback, context);
}

KelvaronSDK_ConnectResult KelvaronSDK::connectIgnoreLast(KelvaronSDK_ConnectCallback callback, void* context) {
  return connectCombined("ignorelast", callback, context);
}

KelvaronSDK_StateResult KelvaronSDK::disconnectWithReason(const char* reason, KelvaronSDK_StateCallback callback,
                                                          void* context) {
  EventDescription d;
  // Null and empty reasons are treated alike: the message goes out without the member, not with an
  // empty one.
  if (reason && reason[0]) {
    Json::Value payload(Json::objectValue);
    payload["extendedDisconnectReason"] = reason;
    d.addMessage("server_disconnect", payload);
  } else {
    WebsocketImpl::addMessage(d, "server_disconnect");
  }
  // The session may be left logged in or logged out, so both states are listened for.
  WebsocketImpl::addEventWithMembers(d, "report_current_state", StateIs(KelvaronSDK_LOGGED_IN));
  WebsocketImpl::addEventWithMembers(d, "report_current_state", StateIs(KelvaronSDK_LOGGED_OUT));
  d.timeoutMs = kDisconnectTimeoutMs;
  return RunCall<KelvaronSDK_StateResult>(connection_.get(), d, callback, context, Kind::kOneShot, "",
                                          readStateReport);
}

KelvaronSDK_StateResult KelvaronSDK::disconnect(KelvaronSDK_StateCallback callback, void* context) {
  return disconnectWithReason(nullptr, callback, context);
}

KelvaronSDK_ActivationCodeResult KelvaronSDK::getActivationCode(KelvaronSDK_ActivationCodeCallback callback,
                                                                void* context) {
  EventDescription d;
  WebsocketImpl::addMessage(d, "request_activation_code");
  WebsocketImpl::addEvent(d, "report_activation_code");
  d.timeoutMs = kActivationCodeTimeoutMs;
  return RunCall<KelvaronSDK_ActivationCodeResult>(connection_.get(), d, callback, context, Kind::kSubscription, "",
                                                   readActivationCodeReport);
}

KelvaronSDK_StateResult KelvaronSDK::loginCombined(EventDescription& d, KelvaronSDK_StateCallback callback,
                                                   void* context) {
  // An account may be connected or over its limit right after the login; waiting for LOGGED_IN
  // alone would then run into the timeout.
  for (int state : {KelvaronSDK_LOGGED_IN, KelvaronSDK_CONNECTED, KelvaronSDK_OVERLIMIT}) {
    WebsocketImpl::addEventWithMembers(d, "report_current_state", StateIs(state));
  }
  WebsocketImpl::addEvent(d, "report_login_error");
  d.timeoutMs = kLoginTimeoutMs;
  return RunCall<KelvaronSDK_StateResult>(connection_.get(), d, callback, context, Kind::kOneShot, "",
                                          readLoginReport);
}

KelvaronSDK_StateResult KelvaronSDK::login(const char* username, const char* password,
                                           KelvaronSDK_StateCallback callback, void* context) {
  // Checked first because a Json::Value cannot be made from a null character pointer.
  if (!username || !password) return InvalidArgument<KelvaronSDK_StateResult>();
  EventDescription d;
  Json::Value payload(Json::objectValue);
  payload["username"] = username;
  payload["password"] = password;
  d.addMessage("login", payload);
  return loginCombined(d, callback, context);
}

KelvaronSDK_StateResult KelvaronSDK::loginOAuth(const char* token, KelvaronSDK_StateCallback callback, void* context) {
  if (!token) return InvalidArgument<KelvaronSDK_StateResult>();
  EventDescription d;
  Json::Value payload(Json::objectValue);
  payload["oauth"] = token;
  d.addMessage("login_oauth", payload);
  return loginCombined(d, callback, context);
}

KelvaronSDK_StateResult KelvaronSDK::refreshOAuthToken(const char* token, KelvaronSDK_StateCallback callback,
                                                       void* context) {
  if (!token) return InvalidArgument<KelvaronSDK_StateResult>();
  EventDescription d;
  Json::Value payload(Json::objectValue);
  payload["oauth"] = token;
  d.addMessage("update_oauth", payload);
  return loginCombined(d, callback, context);
}

KelvaronSDK_StateResult KelvaronSDK::loginAutoAccount(KelvaronSDK_StateCallback callback, void* context) {
  EventDescription d;
  // The permission has to go ahead of the login that relies on it.
  WebsocketImpl::addMessage(d, "allow_auto_account");
  WebsocketImpl::addMessage(d, "login_auto");
  return loginCombined(d, callback, context);
}

KelvaronSDK_StateResult KelvaronSDK::logout(KelvaronSDK_StateCallback callback, void* context) {
  EventDescription d;
  WebsocketImpl::addMessage(d, "logout");
  // Asking for the state makes a report come even when the logout changes nothing, as for a
  // session already logged out. No timeout is set here, so the description keeps its default.
  WebsocketImpl::addMessage(d, "request_current_state");
  WebsocketImpl::addEventWithMembers(d, "report_current_state", StateIs(KelvaronSDK_LOGGED_OUT));
  return RunCall<KelvaronSDK_StateResult>(connection_.get(), d, callback, context, Kind::kOneShot, "",
                                          readLoginReport);
}

KelvaronSDK_ConnectResult KelvaronSDK::getConnectedServer(KelvaronSDK_ConnectCallback callback, void* context) {
  return Ask<KelvaronSDK_ConnectResult>(connection_.get(), "request_connected_server", "report_connected_server",
                                        callback, context, Kind::kSubscription, readConnectedServerReport);
}

KelvaronSDK_AccountingResult KelvaronSDK::getAccountingData(KelvaronSDK_AccountingCallback callback, void* context) {
  return Ask<KelvaronSDK_AccountingResult>(connection_.get(), "request_accounting_data", "report_accounting_data",
                                           callback, context, Kind::kSubscription, readAccountingReport);
}

}  // namespace kelvaronsdk
