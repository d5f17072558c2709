// The account operations of the service API client: check, create, link
// and deletion. Each runs on "web-req-0" in queue order with the login
// road; its outcome reaches the main thread as a message to this object.

#include <memory>
#include <string>

#include "app/controller/messagedata.h"
#include "app/serviceapi/serverrequest.h"
#include "app/settings/settings.h"
#include "app/settings/settingskeys.h"
#include "rtc/json.h"
#include "rtc/logging.h"
#include "rtc/thread.h"
#include "urlfetcher/urlfetcher.h"

namespace kelvaron {

namespace {

namespace keys = settings_keys;

using TextMessageData = rtc::TypedMessageData<std::string>;

constexpr char kBadComms[] = "{{SERVERREQ.BADCOMMS}}";
constexpr char kCreateExisting[] = "{{SERVERREQ.ACCTCREATE.EXISTING}}";
constexpr char kCreateError[] = "{{SERVERREQ.ACCTCREATE.ERROR}}";
constexpr char kCheckAlmost[] = "{{SERVERREQ.ACCTCHECK.ALMOST}}";
constexpr char kCheckProductUser[] = "{{SERVERREQ.ACCTCHECK.KELVARONUSER}}";
constexpr char kCheckReady[] = "{{SERVERREQ.ACCTCHECK.READY}}";
constexpr char kCheckError[] = "{{SERVERREQ.ACCTCHECK.ERROR}}";
constexpr char kLinkBadCredentials[] = "{{SERVERREQ.LINKACCT.BADCREDS}}";
constexpr char kLinkError[] = "{{SERVERREQ.LINKACCT.ERROR}}";
constexpr char kDeleteError[] = "{{SERVERREQ.ACCOUNT_DELETE.ERROR}}";

// Whole answer bodies that name what the service knows of an account.
constexpr char kProductUser[] = "KELVARON_USER";
constexpr char kOtherProductUser[] = "TESSARWIND_USER";
constexpr char kExistingUser[] = "EXISTING_USER";

// The answer as JSON (null when it is none) and its text as the account
// words compare it: a JSON string counts by its value.
struct Answer {
  Json::Value json;
  std::string text;
  int status = 0;
};

Answer ReadAnswer(URLFetcher* fetcher) {
  Answer answer;
  answer.status = fetcher->GetHttpStatus();
  answer.text = fetcher->GetResponseBody();
  if (!rtc::ParseJson(answer.text, &answer.json)) answer.json = Json::Value();
  if (answer.json.isString()) answer.text = answer.json.asString();
  return answer;
}

// The answer's "message" text when it is an object holding one.
std::string MessageText(const Json::Value& answer, const std::string& default_text) {
  if (answer.isObject() && answer["message"].isString()) return answer["message"].asString();
  return default_text;
}

}  // namespace

void ServerRequest::AccountLink(const std::string& email, const std::string& password, int create_first) {
  RTC_LOG(LS_INFO) << "Account Link for " << GetEmail() << " to " << email;
  std::vector<RequestNetwork> networks = GetRequestNetworks();
  if (networks.empty()) {
    SignalAccountCreateResult(kAccountResultNoAnswer, kBadComms, std::string());
    return;
  }
  if (stopped_ || !web_req_0_) return;
  if (PostToWorker(web_req_0_.get(), MSG_ACCOUNT_LINK_REQUEST,
                   new AccountCredentialsMessageData(std::move(networks), email, password, create_first)))
    SignalServerRequestActive();
}

void ServerRequest::AccountCheck(const std::string& name, int automatic) {
  RTC_LOG(LS_INFO) << "Account Check for " << name;
  std::vector<RequestNetwork> networks = GetRequestNetworks();
  if (networks.empty()) {
    SignalAccountCheckResult(kAccountResultNoAnswer, kBadComms, std::string());
    return;
  }
  if (stopped_ || !web_req_0_) return;
  if (PostToWorker(web_req_0_.get(), MSG_ACCOUNT_CHECK_REQUEST,
                   new AccountCheckMessageData(std::move(networks), name, automatic)))
    SignalServerRequestActive();
}

void ServerRequest::AccountCreate(const std::string& email, const std::string& password, int automatic) {
  RTC_LOG(LS_INFO) << "Account Create for " << email;
  std::vector<RequestNetwork> networks = GetRequestNetworks();
  if (networks.empty()) {
    // The check calls this on "web-req-0": its answer must still reach the
    // controller on the main thread, where the signals are emitted.
    if (rtc::Thread::Current() == main_thread_)
      SignalAccountCreateResult(kAccountResultNoAnswer, kBadComms, std::string());
    else
      PostAccountResult(MSG_ACCOUNT_CREATE_RESULT, kAccountResultNoAnswer, kBadComms, std::string());
    return;
  }
  if (stopped_ || !web_req_0_) return;
  if (PostToWorker(web_req_0_.get(), MSG_ACCOUNT_CREATE_REQUEST,
                   new AccountCredentialsMessageData(std::move(networks), email, password, automatic)))
    SignalServerRequestActive();
}

void ServerRequest::AccountDelete() {
  if (GetRequestNetworks().empty()) {
    SignalAccountDeletionResult(false, std::string());
    return;
  }
  if (web_req_0_) PostToWorker(web_req_0_.get(), MSG_ACCOUNT_DELETION_REQUEST, nullptr);
}

void ServerRequest::PostAccountResult(uint32_t id, int type, const std::string& message, const std::string& action) {
  PostToMain(id, new IntStringPairMessageData(type, message, action));
}

bool ServerRequest::RunAccountCreateRequest(AccountCredentialsMessageData* data, bool report) {
  RTC_LOG(LS_INFO) << "calling account create...";
  Json::Value body(Json::objectValue);
  body["email"] = data->email;
  body["password"] = data->password;
  body["autoAccount"] = data->flag != 0;
  if (host_) {
    const Json::Value referrer = host_->GetReferrerData();
    if (referrer.isObject()) {
      for (const std::string& name : referrer.getMemberNames())
        if (!body.isMember(name)) body[name] = referrer[name];
    }
  }
  URLFetcher* fetcher = CreateFetcher();
  SetupRequest(fetcher, "/api/account", "Account Create", &body, data, METHOD_POST, data->email, AUTH_MODE_NONE,
               true);
  fetcher->SetAcceptedStatuses({202, 400});
  fetcher->Start();
  if (fetcher->Succeeded()) {
    RTC_LOG(LS_INFO) << "Account create succeeded";
    PostToMain(MSG_SUCCESSFUL_DIRECTORY_URL, new TextMessageData("https://" + fetcher->GetHost()));
  }
  const Answer answer = ReadAnswer(fetcher);
  if (answer.status == 200) {
    if (!report) {
      // The link that asked goes on; it reports for both.
    } else if (answer.text == kExistingUser) {
      PostAccountResult(MSG_ACCOUNT_CREATE_RESULT, kAccountResultUserMustAct, kCreateExisting, "login");
    } else {
      PostAccountResult(MSG_ACCOUNT_CREATE_RESULT, kAccountResultDone, std::string(), std::string());
      if (host_) host_->OnAccountLogin(data->email, data->password, data->flag != 0);
    }
  } else if (answer.status == 202) {
    PostAccountResult(MSG_ACCOUNT_CREATE_RESULT, kAccountResultServiceError, GetErrorText(answer.json, ""),
                      std::string());
  } else if (answer.status <= 0) {
    MakeRequestErrorJson("acccreate", fetcher, kCreateError);
    PostAccountResult(MSG_ACCOUNT_CREATE_RESULT, kAccountResultNoAnswer, kCreateError, std::string());
  } else {
    const std::string message = GetErrorText(answer.json, kCreateError);
    MakeRequestErrorJson("acccreate", fetcher, message);
    PostAccountResult(MSG_ACCOUNT_CREATE_RESULT, kAccountResultServiceError, message, std::string());
  }
  RemoveFetcher(fetcher);
  return answer.status == 200;
}

void ServerRequest::RunAccountCheckRequest(AccountCheckMessageData* data) {
  RTC_LOG(LS_INFO) << "calling account check...";
  std::string name = data->name;
  std::string password;
  if (data->automatic) {
    std::string app_name;
    {
      SettingsStore* store = SettingsStore::GetInstance();
      rtc::CritScope lock(store->lock());
      const Json::Value& details = store->document()[keys::kAppDetails];
      if (details.isObject() && details[keys::app_details::kAppName].isString())
        app_name = details[keys::app_details::kAppName].asString();
    }
    password = name;
    if (app_name == kAutoAccountPasswordAppName) password += "." + app_name;
    name = BuildAutoAccountName(name);
  }
  URLFetcher* fetcher = CreateFetcher();
  SetupRequest(fetcher, "/api/account/" + EscapeForPath(name), "Account Check", nullptr, data, METHOD_DEFAULT, "",
               AUTH_MODE_NONE, false);
  fetcher->SetAcceptedStatuses({404});
  fetcher->Start();
  if (fetcher->Succeeded()) {
    RTC_LOG(LS_INFO) << "Account check succeeded";
    PostToMain(MSG_SUCCESSFUL_DIRECTORY_URL, new TextMessageData("https://" + fetcher->GetHost()));
  }
  const Answer answer = ReadAnswer(fetcher);
  if (answer.status == 404) {
    if (data->automatic)
      AccountCreate(name, password, data->automatic);
    else
      PostAccountResult(MSG_ACCOUNT_CHECK_RESULT, kAccountResultUserMustAct, kCheckAlmost, "register");
  } else if (answer.status == 200 && data->automatic) {
    PostAccountResult(MSG_ACCOUNT_CHECK_RESULT, kAccountResultDone, std::string(), std::string());
    if (host_) host_->OnAccountLogin(name, password, false);
  } else if (answer.status == 200 && answer.text == kProductUser) {
    PostAccountResult(MSG_ACCOUNT_CHECK_RESULT, kAccountResultUserMustAct, kCheckProductUser, "login");
  } else if (answer.status == 200 && answer.text == kOtherProductUser) {
    AccountCreate(name, kReuseAccountPassword, data->automatic);
  } else if (answer.status == 200) {
    PostAccountResult(MSG_ACCOUNT_CHECK_RESULT, kAccountResultUserMustAct, kCheckReady, "login");
  } else if (answer.status <= 0) {
    MakeRequestErrorJson("acccheck", fetcher, kCheckError);
    PostAccountResult(MSG_ACCOUNT_CHECK_RESULT, kAccountResultNoAnswer, kCheckError, std::string());
  } else {
    const std::string message = MessageText(answer.json, kCheckError);
    MakeRequestErrorJson("acccheck", fetcher, message);
    PostAccountResult(MSG_ACCOUNT_CHECK_RESULT, kAccountResultServiceError, message, std::string());
  }
  RemoveFetcher(fetcher);
}

void ServerRequest::RunAccountLinkRequest(AccountCredentialsMessageData* data) {
  RTC_LOG(LS_INFO) << "calling link account...";
  if (data->flag) {
    AccountCredentialsMessageData create(data->networks, data->email, data->password, 0);
    // A failed create has already reported its own result.
    if (!RunAccountCreateRequest(&create, false)) return;
  }
  Json::Value body(Json::objectValue);
  body["email"] = data->email;
  body["password"] = data->password;
  body["autoAccount"] = true;
  URLFetcher* fetcher = CreateFetcher();
  {
    rtc::CritScope lock(&request_lock_);
    SetupRequest(fetcher, "/api/v1/users/email/" + EscapeForPath(email_) + "/merge", "Link Account", &body, data,
                 METHOD_POST, "", AUTH_MODE_ACCOUNT, true);
  }
  fetcher->SetAcceptedStatuses({400, 401, 403, 404, 435});
  fetcher->Start();
  if (fetcher->Succeeded()) {
    RTC_LOG(LS_INFO) << "Link account succeeded";
    PostToMain(MSG_SUCCESSFUL_DIRECTORY_URL, new TextMessageData("https://" + fetcher->GetHost()));
  }
  const Answer answer = ReadAnswer(fetcher);
  int type;
  std::string message;
  std::string action;
  if (answer.status == 200 || answer.status == 435) {
    type = kAccountResultDone;
  } else if (answer.status >= 400 && answer.status <= 499) {
    type = kAccountResultUserMustAct;
    message = answer.status == 403 ? kLinkBadCredentials : kLinkError;
    if (answer.status == 403 || answer.status == 401) action = "login";
    if (answer.status == 404) action = "register";
    message = MessageText(answer.json, message);
    MakeRequestErrorJson("acclink", fetcher, message);
  } else if (answer.status <= 0) {
    type = kAccountResultNoAnswer;
    message = kLinkError;
    MakeRequestErrorJson("acclink", fetcher, message);
  } else {
    type = kAccountResultServiceError;
    message = MessageText(answer.json, kLinkError);
    MakeRequestErrorJson("acclink", fetcher, message);
  }
  RemoveFetcher(fetcher);
  // The login goes first: the controller acts on the new credentials
  // before it tells the user the link is done.
  if (type == kAccountResultDone && host_) host_->OnAccountLogin(data->email, data->password, false);
  PostAccountResult(MSG_ACCOUNT_CREATE_RESULT, type, message, action);
}

void ServerRequest::RunAccountDeletionRequest() {
  RTC_LOG(LS_INFO) << "Running account deletion request.";
  Json::Value body(Json::objectValue);
  {
    rtc::CritScope lock(&request_lock_);
    body["email"] = email_;
    if (!password_.empty()) body["password"] = password_;
  }
  URLFetcher* fetcher = CreateFetcher();
  SetupRequest(fetcher, "/api/v1/users/gdpr", "Account Deletion", &body, nullptr, METHOD_POST, "",
               AUTH_MODE_ACCOUNT, true);
  fetcher->SetAcceptedStatuses({400, 401, 409});
  fetcher->Start();
  if (fetcher->Succeeded()) {
    const Answer answer = ReadAnswer(fetcher);
    RTC_LOG(LS_INFO) << "Running account deletion request result " << answer.status;
    // 409: the account is already on its way out.
    const bool success = answer.status == 200 || answer.status == 409;
    std::string message;
    if (!success) {
      message = GetErrorText(answer.json, kDeleteError);
      MakeRequestErrorJson("account delete", fetcher, message);
    }
    PostToMain(MSG_ACCOUNT_DELETION_RESULT, new IntStringMessageData(success, message));
  } else {
    RTC_LOG(LS_INFO) << "Running account deletion request not a success";
    MakeRequestErrorJson("account delete", fetcher, std::string());
    PostToMain(MSG_ACCOUNT_DELETION_RESULT, new IntStringMessageData(false, std::string()));
  }
  RemoveFetcher(fetcher);
}

}  // namespace kelvaron
