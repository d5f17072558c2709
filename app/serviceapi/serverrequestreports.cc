// Notifications to the directory and the reports taken at logout.

#include <algorithm>
#include <cctype>
#include <climits>
#include <memory>
#include <string_view>

#include "app/controller/kelvaron.h"
#include "app/controller/messagedata.h"
#include "app/serviceapi/deferredreports.h"
#include "app/serviceapi/serverrequest.h"
#include "app/settings/settings.h"
#include "app/settings/settingskeys.h"
#include "app/stats/kelvarondb.h"
#include "rtc/json.h"
#include "rtc/logging.h"
#include "rtc/thread.h"
#include "urlfetcher/urlfetcher.h"

namespace kelvaron {

namespace keys = settings_keys;

namespace {

// The same message types the rest of the client posts to its main thread.
using JsonBoolMessageData = rtc::TypedMessageData<std::pair<Json::Value, bool>>;
using TextMessageData = rtc::TypedMessageData<std::string>;

bool ParseObject(const std::string& body, Json::Value* out, std::string* errors) {
  return rtc::ParseJson(body, out, errors) && out->isObject();
}

}  // namespace

std::string ServerRequest::EscapeForPath(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  for (unsigned char c : text) {
    if (std::isalnum(c) || std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos) {
      escaped += static_cast<char>(c);
    } else if (c == ' ') {
      escaped += '+';
    } else {
      escaped += '%';
      escaped += kHex[c >> 4];
      escaped += kHex[c & 15];
    }
  }
  return escaped;
}

void ServerRequest::SendShareFacebookLike() {
  RTC_LOG(LS_INFO) << "Notifying of facebook like";
  if (PostToWorker(web_req_1_.get(), MSG_FACEBOOK_LIKE, new RequestNetworksMessageData({})))
    SignalServerRequestActive();
}

void ServerRequest::SendUserMessageHandled(const Json::Value& ids) {
  if (PostToWorker(web_req_1_.get(), MSG_USER_MESSAGE_HANDLED, new NetworksJsonMessageData(ids, {}, 0)))
    SignalServerRequestActive();
}

void ServerRequest::ReportAcceptedPolicy(const std::string& policy_date) {
  RTC_LOG(LS_INFO) << "Notifying of accepted policy for " << policy_date;
  if (PostToWorker(web_req_1_.get(), MSG_ACCEPTED_POLICY, new NetworksStringMessageData({}, policy_date)))
    SignalServerRequestActive();
}

void ServerRequest::RunNotifyShareFacebookLike() {
  RTC_LOG(LS_INFO) << "Notifying of facebook like...";
  const std::string email = GetEmail();
  URLFetcher* fetcher = CreateFetcher();
  SetupRequest(fetcher, "/api/v1/users/email/" + EscapeForPath(email) + "/gamify/facebookLike", "Facebook Like",
               nullptr, nullptr, METHOD_POST, "", AUTH_MODE_ACCOUNT, true);
  fetcher->Start();
  if (fetcher->Succeeded()) {
    RTC_LOG(LS_INFO) << "Run notify share facebook like succeeded";
    PostToMain(MSG_SUCCESSFUL_DIRECTORY_URL, new TextMessageData("https://" + fetcher->GetHost()));
  }
  if (fetcher->GetHttpStatus() == 200) {
    Kelvaron::PostToMainThread(RTC_FROM_HERE, nullptr, kControllerFacebookLiked, nullptr, 0);
    Json::Value answer;
    std::string errors;
    const std::string body = fetcher->GetResponseBody();
    if (!ParseObject(body, &answer, &errors))
      RTC_LOG(LS_ERROR) << "Failed to parse JSON " << errors << ". JSON was : " << body.size() << " bytes";
    else if (!answer["userData"].isNull())
      PostToMain(MSG_USER_DATA, new JsonBoolMessageData(std::make_pair(answer["userData"], true)));
  }
  RemoveFetcher(fetcher);
}

void ServerRequest::RunNotifyUserMessageHandled(const Json::Value& ids) {
  if (ids.empty()) return;
  Json::Value body(Json::objectValue);
  body["suppressedMessageIds"] = ids;
  URLFetcher* fetcher = CreateFetcher();
  SetupRequest(fetcher, "/api/v1/notification/suppress/", "User Suppressed Message Ids Handled", &body, nullptr,
               METHOD_POST, "", AUTH_MODE_ACCOUNT, true);
  fetcher->Start();
  if (fetcher->Succeeded()) PostToMain(MSG_USER_MESSAGES_HANDLED, new JsonMessageData(ids));
  RemoveFetcher(fetcher);
}

void ServerRequest::RunNotifyAcceptedPolicy(const std::string& policy_date) {
  RTC_LOG(LS_INFO) << "Notifying of accepted policy for " << policy_date << "...";
  Json::Value body(Json::objectValue);
  std::string email;
  {
    rtc::CritScope lock(&request_lock_);
    email = email_;
    body["policyDate"] = policy_date;
    body["email"] = email;
    if (host_) body["uuid"] = host_->GetDeviceUuid();
  }
  URLFetcher* fetcher = CreateFetcher();
  SetupRequest(fetcher, "/api/v1/users/email/" + EscapeForPath(email) + "/policyaccept", "Accepted Policy", &body,
               nullptr, METHOD_POST, "", AUTH_MODE_ACCOUNT, true);
  fetcher->Start();
  if (fetcher->Succeeded()) {
    RTC_LOG(LS_INFO) << "Notify accepted policy succeeded";
    PostToMain(MSG_SUCCESSFUL_DIRECTORY_URL, new TextMessageData("https://" + fetcher->GetHost()));
  }
  if (fetcher->GetHttpStatus() == 200)
    Kelvaron::PostToMainThread(RTC_FROM_HERE, nullptr, kControllerPolicyAccepted, nullptr, 0);
  RemoveFetcher(fetcher);
}

bool ServerRequest::ApplyReportCredentials(URLFetcher* fetcher, const ReportMessageData* data) {
  if (!data->password.empty())
    fetcher->SetBasicAuth(data->email, data->password);
  else if (!data->token.empty())
    fetcher->SetBearerToken(data->token);
  // A stored body already holds its envelope.
  if (!data->report.isNull()) fetcher->SetBodyDataProvider(nullptr);
  return data->report.isNull();
}

Json::Value ServerRequest::Decorate(const Json::Value& body, bool encrypt) {
  BodyDataProvider* provider = host_ ? host_->GetBodyDataProvider() : nullptr;
  return provider ? provider->DecorateBody(body, encrypt) : body;
}

void ServerRequest::CaptureCredentials(ReportMessageData* data) {
  rtc::CritScope lock(&request_lock_);
  data->email = email_;
  data->password = password_;
  data->token = token_;
}

void ServerRequest::DeferReport(uint32_t id, const ReportMessageData& data) {
  if (stopped_) return;
  RTC_LOG(LS_INFO) << "delaying logout-initiated request for later processing";
  auto deferred = std::make_unique<ReportMessageData>(data);
  // Kept on disk until answered, so a restart within the delay, or a
  // service that cannot be reached, does not lose it.
  DeferredReportStore::Entry entry;
  entry.message = id;
  entry.report = data.report;
  entry.email = data.email;
  entry.password = data.password;
  entry.token = data.token;
  deferred->stored_key = deferred_store_->Add(entry);
  PostToMain(MSG_DEFERRED_REPORT, new DeferredReportMessageData(id, std::move(deferred)), kDeferredReportMs);
  SignalServerRequestActive();
}

void ServerRequest::FinishStoredReport(const ReportMessageData* data, URLFetcher* fetcher) {
  if (data->stored_key == 0) return;
  const int status = fetcher->GetHttpStatus();
  if (status <= 0 || status == 429 || status >= 500) {
    RTC_LOG(LS_INFO) << "Deferred report kept for the next start (HTTP status " << status << ")";
    return;
  }
  deferred_store_->Remove(data->stored_key);
}

void ServerRequest::RestoreDeferredReports() {
  for (DeferredReportStore::Entry& entry : deferred_store_->TakeLeftOver()) {
    if (entry.message != MSG_DISCONNECT_EVENTS_REPORT && entry.message != MSG_NET_STATS_REPORT &&
        entry.message != MSG_LOGOUT_REPORT) {
      deferred_store_->Remove(entry.key);
      continue;
    }
    RTC_LOG(LS_INFO) << "Sending a report deferred before the last stop";
    auto data = std::make_unique<ReportMessageData>(std::vector<RequestNetwork>(), false);
    data->report = std::move(entry.report);
    data->email = std::move(entry.email);
    data->password = std::move(entry.password);
    data->token = std::move(entry.token);
    data->stored_key = entry.key;
    // Networks are taken when it leaves: they may not be known yet.
    PostToMain(MSG_DEFERRED_REPORT, new DeferredReportMessageData(entry.message, std::move(data)),
               kDeferredReportMs);
  }
}

void ServerRequest::RunDeferredReports(bool include_logout_report) {
  std::vector<RequestNetwork> networks = GetRequestNetworks();
  if (networks.empty()) return;
  ReportMessageData disconnects(networks, true);
  RunDisconnectEventRequest(&disconnects);
  ReportMessageData net_stats(networks, true);
  RunNetStatReportRequest(&net_stats);
  if (include_logout_report) {
    ReportMessageData logout(networks, true);
    RunLogoutRequest(&logout);
  }
}

void ServerRequest::SendDisconnectEventReports() {
  std::vector<RequestNetwork> networks = GetRequestNetworks();
  if (networks.empty()) return;
  if (PostToWorker(web_req_1_.get(), MSG_DISCONNECT_EVENTS_REPORT, new ReportMessageData(std::move(networks), false),
                   kDeferredReportMs))
    SignalServerRequestActive();
}

void ServerRequest::RunDisconnectEventRequest(ReportMessageData* data) {
  RTC_LOG(LS_INFO) << "Reporting disconnect events...";
  SettingsStore* store = SettingsStore::GetInstance();
  Json::Value events(Json::arrayValue);
  uint64_t last = 0;
  bool send = true;
  if (data->report.isNull()) {
    bool enabled = false;
    {
      rtc::CritScope lock(store->lock());
      const Json::Value& tracking = store->document()[keys::kDisconnectTracking];
      if (tracking.isObject()) {
        last = tracking.get(keys::disconnect_tracking::kLastReportedSessionId, 0).asUInt64();
        enabled = tracking.get(keys::disconnect_tracking::kDtReportingEnabled, false).asBool();
      }
    }
    KelvaronDb* db = KelvaronDb::GetInstance();
    if (db) events = db->getDisconnectReportsSince(static_cast<int>(std::min<uint64_t>(last, INT32_MAX)));
    if (!events.isArray() || events.empty()) return;
    for (Json::Value& event : events) {
      const uint64_t id = event["id"].asUInt64();
      event.removeMember("id");
      if (id > last) last = id;
    }
    send = enabled;
  }
  bool reported = !send;
  if (send) {
    Json::Value body(Json::objectValue);
    if (data->report.isNull()) body["client-disconnects"] = events;
    if (data->logout_initiated) {
      CaptureCredentials(data);
      data->report = Decorate(body, true);
      data->logout_initiated = false;
      DeferReport(MSG_DISCONNECT_EVENTS_REPORT, *data);
      // Kept until answered when it could be stored; as reported otherwise.
      reported = true;
    } else {
      if (!data->report.isNull()) body = data->report;
      const Json::Value& sent = data->report.isNull() ? events : data->report["client-disconnects"];
      RTC_LOG(LS_INFO) << "Have " << (sent.isArray() ? sent.size() : 0) << " disconnect events to report";
      if (dev_mode_) AppendUlpDebugLog(data->report.isNull() ? Decorate(body, false) : body);
      URLFetcher* fetcher = CreateFetcher();
      SetupRequest(fetcher, "/api/v1/users/client-disconnects", "Disconnect Events", &body, data, METHOD_POST, "",
                   AUTH_MODE_NONE, true);
      ApplyReportCredentials(fetcher, data);
      fetcher->Start();
      reported = fetcher->Succeeded();
      FinishStoredReport(data, fetcher);
      RemoveFetcher(fetcher);
    }
  }
  if (!reported || last == 0) return;
  rtc::CritScope lock(store->lock());
  Json::Value& tracking = (*store)[keys::kDisconnectTracking];
  // The mark only grows: an older report finishing late leaves it alone.
  if (tracking.get(keys::disconnect_tracking::kLastReportedSessionId, 0).asUInt64() < last)
    tracking[keys::disconnect_tracking::kLastReportedSessionId] = Json::UInt64(last);
  store->Save(false);
}

void ServerRequest::RunLogoutRequest(ReportMessageData* data) {
  if (data->logout_initiated) {
    {
      rtc::CritScope lock(&request_lock_);
      // Nothing to log out of without a login token.
      if (token_.empty()) return;
      data->token = token_;
    }
    data->logout_initiated = false;
    DeferReport(MSG_LOGOUT_REPORT, *data);
    return;
  }
  RTC_LOG(LS_INFO) << "Reporting logout event...";
  URLFetcher* fetcher = CreateFetcher();
  SetupRequest(fetcher, "/api/v1/users/logout", "logout", nullptr, data, METHOD_POST, "", AUTH_MODE_ACCOUNT, true);
  ApplyReportCredentials(fetcher, data);
  fetcher->Start();
  if (fetcher->Succeeded())
    RTC_LOG(LS_INFO) << "logout report succeeded";
  else
    RTC_LOG(LS_ERROR) << "logout report failed";
  FinishStoredReport(data, fetcher);
  RemoveFetcher(fetcher);
}

}  // namespace kelvaron
