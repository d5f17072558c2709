// Notifications to the directory and the reports taken at logout.

#include <cctype>
#include <memory>
#include <string_view>

#include "app/kelvaron.h"
#include "app/messagedata.h"
#include "app/serverrequest.h"
#include "rtc/logging.h"
#include "rtc/thread.h"
#include "urlfetcher/urlfetcher.h"

namespace kelvaron {

namespace {

// The same message types the rest of the client posts to its main thread.
using JsonBoolMessageData = rtc::TypedMessageData<std::pair<Json::Value, bool>>;
using TextMessageData = rtc::TypedMessageData<std::string>;

// Succeeds only when the body parses and its top value is a JSON object, so callers can look up
// members without another type check. A valid array such as [1] also fails, and then there is no
// parser message in errors.
bool ParseObject(const std::string& body, Json::Value* out, std::string* errors) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  return reader->parse(body.data(), body.data() + body.size(), out, errors) && out->isObject();
}

}  // namespace

std::string ServerRequest::EscapeForPath(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  // The bytes are read as unsigned: isalnum is undefined for negative values other than EOF, and c
  // >> 4 must stay within 0 to 15 to index kHex.
  for (unsigned char c : text) {
    if (std::isalnum(c) || std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos) {
      escaped += static_cast<char>(c);
    } else if (c == ' ') {
      // A literal plus is not in the kept set and becomes %2B, so it stays distinct from the plus
      // written here for a space.
      escaped += '+';
    } else {
      // For example '@' is 0x40, which gives the digits 4 and 0, so a@b becomes a%40b.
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
    // A body that cannot be parsed is only logged, as the controller message has already gone out.
    // Otherwise operator[] yields null for an absent userData, so an absent member and an explicit
    // null both post nothing.
    if (!ParseObject(body, &answer, &errors))
      RTC_LOG(LS_ERROR) << "Failed to parse JSON " << errors << ". JSON was : " << body;
    else if (!answer["userData"].isNull())
      PostToMain(MSG_USER_DATA, new JsonBoolMessageData(std::make_pair(answer["userData"], true)));
  }
  RemoveFetcher(fetcher);
}

void ServerRequest::RunNotifyUserMessageHandled(const Json::Value& ids) {
  // Json::Value::empty() holds for null as well as for an empty array or object, so none of these
  // starts a request. With ids [3,7] the body is {"suppressedMessageIds":[3,7]}.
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
    // The email is read once under the lock and used for both the URL and the body, so the two
    // cannot name different accounts. The scope ends before the fetcher starts, which keeps
    // request_lock_ free during the network call.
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

// Picks credentials by priority: a password wins over a token, and with neither the fetcher keeps
// what it had. Returns true when there is no stored report, which means the body provider was left
// in place.
bool ServerRequest::ApplyReportCredentials(URLFetcher* fetcher, const ReportMessageData* data) {
  if (!data->password.empty())
    fetcher->SetBasicAuth(data->email, data->password);
  else if (!data->token.empty())
    fetcher->SetBearerToken(data->token);
  // A stored body already holds its envelope.
  if (!data->report.isNull()) fetcher->SetBodyDataProvider(nullptr);
  return data->report.isNull();
}

// Copies the report into a delayed main-thread message, so the caller may free its own object at
// once. The id travels inside the message, whose own id is MSG_DEFERRED_REPORT. Once stopped_ is
// set the report is dropped.
void ServerRequest::DeferReport(uint32_t id, const ReportMessageData& data) {
  if (stopped_) return;
  RTC_LOG(LS_INFO) << "delaying logout-initiated request for later processing";
  PostToMain(MSG_DEFERRED_REPORT,
             new DeferredReportMessageData(id, std::make_unique<ReportMessageData>(data)), kDeferredReportMs);
  SignalServerRequestActive();
}

void ServerRequest::SendDisconnectEventReports() { RTC_LOG(LS_INFO) << "Disconnect event reports: not yet"; }

void ServerRequest::NotifyNetStats() { RTC_LOG(LS_INFO) << "Net-stats reports: not yet"; }

void ServerRequest::SendUlpClientConnectsRequest(const UlpClientConnectsData&) {
  RTC_LOG(LS_INFO) << "Client-connects reports: not yet";
}

void ServerRequest::RunDeferredReports(bool include_logout_report) {
  std::vector<RequestNetwork> networks = GetRequestNetworks();
  if (networks.empty()) return;
  if (include_logout_report) {
    ReportMessageData logout(networks, true);
    RunLogoutRequest(&logout);
  }
}

// Works in two passes. With logout_initiated set it stores the current token in the report and
// defers it; a call with the flag clear does the sending, with the token stored in the report even
// if token_ has changed since.
void ServerRequest::RunLogoutRequest(ReportMessageData* data) {
  if (data->logout_initiated) {
    {
      rtc::CritScope lock(&request_lock_);
      // Nothing to log out of without a login token.
      if (token_.empty()) return;
      data->token = token_;
    }
    // Must be cleared before DeferReport copies the report: a copy that still had the flag would
    // take this branch again and be deferred over and over.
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
  RemoveFetcher(fetcher);
}

}  // namespace kelvaron
