// The account record the controller keeps from the service's user data,
// its usage notices and the account data report.

#include <json/json.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>

#include "app/controller/kelvaron.h"
#include "app/controller/kelvaron_reports.h"
#include "app/controller/messagedata.h"
#include "app/settings/messagekeytemplates.h"
#include "app/settings/settings.h"
#include "app/settings/settingskeys.h"
#include "base/stringmessagedata.h"
#include "base/timeutils.h"
#include "rtc/base64.h"
#include "rtc/json.h"
#include "rtc/logging.h"
#include "webrtc/channel/kelvarontransportchannel.h"

namespace kelvaron {

namespace keys = settings_keys;

namespace {

// A record marked with this number is taken as already normalized and copied unchanged. A higher
// number is refused, and a lower or missing one is rebuilt from the service's layout.
constexpr int kRecordVersion = 2;
// Both bounds are inclusive and count bytes: texts of 2 to 48 bytes pass.
constexpr size_t kMinReferrerLength = 2;
constexpr size_t kMaxReferrerLength = 48;
// Shares of the available bytes. They are compared with a strict "greater than", so 500 of 1000
// raises no notice and 501 of 1000 raises usage50.
constexpr double kUsage100 = 0.99;
constexpr double kUsage75 = 0.75;
constexpr double kUsage50 = 0.5;

// Integers of any JSON integer kind; |fallback| for anything else.
int64_t AsInt64(const Json::Value& value, int64_t fallback) {
  if (value.isInt64()) return value.asInt64();
  if (value.isUInt64()) return static_cast<int64_t>(value.asUInt64());
  return fallback;
}

// A member read "as an integer": numbers truncate, anything else is 0.
int64_t IntegerOf(const Json::Value& value) {
  // Integers go first because isDouble also holds for them, and a trip through double would lose
  // digits above 2^53.
  if (value.isIntegral()) return AsInt64(value, 0);
  if (value.isDouble()) return static_cast<int64_t>(value.asDouble());
  if (value.isBool()) return value.asBool() ? 1 : 0;
  return 0;
}

void CopyText(Json::Value& r, const char* name, const Json::Value& value) {
  // A missing or wrongly typed value creates no member in r, so BuildAccountingRecord leaves
  // whatever the target already holds under that name.
  if (value.isString()) r[name] = value;
}

void CopyNumber(Json::Value& r, const char* name, const Json::Value& value) {
  if (value.isNumeric()) r[name] = value;
}

bool ContainsKelvaron(const std::string& text) {
  std::string lower(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative char values.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("kelvaron") != std::string::npos;
}

Json::Value DefaultPremiumFeatures() {
  Json::Value features(Json::objectValue);
  auto add = [&features](const char* name, Json::Value value) {
    features[name]["locked"] = false;
    features[name]["value"] = std::move(value);
  };
  add("encrypted", true);
  add("dnsAddresses", Json::Value(Json::arrayValue));
  add("killswitch", false);
  add("bypass", false);
  add("rateLimit", 0);
  add("connectMethod", "closest");
  return features;
}

bool ParseObject(const std::string& text, Json::Value* out) {
  // Valid JSON that is not an object, such as an array or a number, counts as a failure too, since
  // callers go on to read members by name.
  return rtc::ParseJson(text, out) && out->isObject();
}

// "iat" and "exp" of a dotted token's claims, never the token itself.
// Tokens carry their claims in the URL-safe alphabet without padding;
// both alphabets are read.
void AddTokenTimes(Json::Value& record, const std::string& token, const std::string& suffix) {
  const size_t first = token.find('.');
  const size_t last = token.rfind('.');
  // Needs two separate dots: with none, first is npos, and with one, both searches find the same
  // dot. For "a.b.c" the dots are at 1 and 3 and the claims are "b".
  if (first == std::string::npos || last == first) return;
  std::string claims = token.substr(first + 1, last - first - 1);
  std::replace(claims.begin(), claims.end(), '-', '+');
  std::replace(claims.begin(), claims.end(), '_', '/');
  while (claims.size() % 4 != 0) claims.push_back('=');
  std::string decoded;
  // Claims that cannot be decoded or parsed leave the record untouched, so the report still goes
  // out, only without the times.
  if (!rtc::Base64::Decode(claims, rtc::Base64::DO_STRICT, &decoded, nullptr)) return;
  Json::Value parsed;
  if (!ParseObject(decoded, &parsed)) return;
  // The suffix keeps the two tokens apart in one report, as in iatSession and iatRefresh. A claim
  // the token lacks is written as null.
  record["iat" + suffix] = parsed["iat"];
  record["exp" + suffix] = parsed["exp"];
}

}  // namespace

std::string Kelvaron::SanitizeReferrerValue(const std::string& text, bool is_campaign) {
  // The length is checked before the cut below, so an accepted text can end up shorter than the
  // minimum: "x[1]" gives "x".
  if (text.size() < kMinReferrerLength || text.size() > kMaxReferrerLength) return std::string();
  // A text of digits alone is refused as a source but accepted as a campaign: "2024" is kept only
  // for the latter.
  if (!is_campaign && std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= '0' && c <= '9'; })) {
    return std::string();
  }
  // Cuts at the first bracket, parenthesis or space: "google (organic)" becomes "google". Without
  // one, find_first_of gives npos and the whole text is returned.
  return text.substr(0, text.find_first_of("([ "));
}

// Returns true only when the record was built from the service's layout. False covers both a
// current record copied as it is and input that was refused, so false alone does not mean that
// target is unchanged. Takes the settings lock itself when createTime is present.
bool Kelvaron::BuildAccountingRecord(Json::Value& target, const Json::Value& source) {
  if (source.isNull() || !source.isObject()) return false;
  const Json::Value& version = source["accver"];
  if (!version.isNull()) {
    const int64_t v = IntegerOf(version);
    if (v == kRecordVersion) {
      for (const std::string& name : source.getMemberNames()) target[name] = source[name];
      return false;
    }
    if (v > kRecordVersion) return false;
  }
  if (source["createTime"].isString()) {
    const int64_t created = ParseIso8601Seconds(source["createTime"].asString());
    SettingsStore* store = SettingsStore::GetInstance();
    if (created > 0 && store) {
      // Installation age counts from the account's creation when that is
      // earlier.
      rtc::CritScope lock(&store->GetLock());
      Json::Value& stored = (*store)[keys::kSettingsInitializationTime];
      if (stored.isInt64() && stored.asInt64() > created) stored = Json::Int64(created);
    }
  }
  // Reading through a const reference yields null for a missing member, and members of null are
  // null again. An answer without this block therefore just leaves its fields out.
  const Json::Value& k = source["kelvaron"];
  // Built apart from target, because target's earlier premiumFeatures are still read further down,
  // and then laid over it at the end.
  Json::Value r(Json::objectValue);
  r["accver"] = kRecordVersion;
  CopyText(r, "email", source["email"]);
  CopyText(r, "periodEndDate", k["periodEndDate"]);
  CopyNumber(r, "bytesAvail", k["availableBytesThisPeriod"]);
  CopyNumber(r, "bytesUsed", k["usageBytesThisPeriod"]);
  CopyNumber(r, "minutesAvail", k["availableMinutesThisPeriod"]);
  CopyNumber(r, "minutesUsed", k["usageMinutesThisPeriod"]);

  bool free_allotment = false;
  const Json::Value& allotments = k["allotments"];
  if (allotments.isArray() && !allotments.empty()) {
    uint64_t chosen = 0;
    // Walks from the end and replaces the choice only for a larger id, so the highest id wins and,
    // among equals, the later entry. Ids 5, 9, 9 choose the last 9. While only zero or unusable
    // ids have been seen, chosen stays 0 and each earlier entry takes over.
    for (int i = static_cast<int>(allotments.size()) - 1; i >= 0; --i) {
      const Json::Value& entry = allotments[i];
      const uint64_t id = entry["entryId"].isUInt64() ? entry["entryId"].asUInt64() : 0;
      if (chosen == 0 || chosen < id) {
        chosen = id;
        r["allotmentId"] = entry["entryId"];
        r["allotmentType"] = entry["allocationId"];
      }
      // Looked for in each entry, not just the chosen one, since a free allotment anywhere in the
      // list rules out a trial.
      if (entry["referenceId"].isString() && entry["referenceId"].asString() == "FREE") free_allotment = true;
    }
  }
  const Json::Value& licenses = source["licenses"];
  if (licenses.isArray()) {
    for (const Json::Value& license : licenses) {
      const Json::Value& sub = license["subscription"];
      // The first license that names the product in upper or lower case and has an active
      // subscription supplies the subscription fields. The loop then stops, so later matches are
      // ignored.
      if (!license["type"].isString() || !ContainsKelvaron(license["type"].asString()) || !sub.isObject() ||
          IntegerOf(sub["active"]) != 1) {
        continue;
      }
      CopyText(r, "subEndDate", sub["endDate"]);
      CopyText(r, "nextPeriodDate", sub["nextPeriodDate"]);
      CopyText(r, "expirationDate", license["expirationDate"]);
      if (sub["cancelable"].isIntegral()) r["subRenews"] = IntegerOf(sub["cancelable"]) == 1;
      CopyText(r, "subRefId", sub["referenceId"]);
      CopyText(r, "subSource", sub["storeType"]);
      if (sub["recurring"].isIntegral()) r["isRecurring"] = sub["recurring"];
      CopyText(r, "productName", sub["productName"]);
      break;
    }
  }
  CopyText(r, "hashId", source["hashid"]);
  if (source["userid"].isIntegral()) r["userId"] = source["userid"];
  const bool paying = IntegerOf(k["paidTier"]) != 0;
  r["isPaying"] = paying;
  // Set only when the answer lists allotments, because without the list a trial cannot be told
  // from a free account. An empty list with no paid tier counts as a trial.
  if (allotments.isArray()) r["isTrial"] = !free_allotment && !paying;
  // Copied in its original JSON type, which is why UpdateAccountingData checks that it is an
  // unsigned integer before comparing tiers.
  if (!k["paidTier"].isNull()) r["payTier"] = k["paidTier"];
  const Json::Value& dev = k["devUser"];
  if (dev.isBool()) {
    r["isDev"] = dev;
  } else if (!dev.isNull()) {
    r["isDev"] = IntegerOf(dev) != 0;
  }
  if (k["autoAccount"].isIntegral()) r["isAutoAccount"] = IntegerOf(k["autoAccount"]) > 0;
  const Json::Value& memberships = source["teamMemberships"];
  // An empty list still writes isTeam as false and clears teams, while a missing list writes
  // neither, so a merge then keeps the earlier values.
  if (memberships.isArray()) {
    r["isTeam"] = false;
    r["teams"] = Json::Value(Json::arrayValue);
    for (const Json::Value& membership : memberships) {
      const Json::Value& info = membership["subscriptionInfo"];
      if (!info.isObject() || IntegerOf(info["active"]) == 0) continue;
      r["teams"].append(membership["teamId"]);
      r["isTeam"] = true;
    }
  }
  // A refused text is stored as an empty string rather than left out, so it replaces an earlier
  // source.
  if (source["source"].isString()) r["source"] = SanitizeReferrerValue(source["source"].asString(), false);
  if (source["campaign"].isString()) r["campaign"] = SanitizeReferrerValue(source["campaign"].asString(), true);
  CopyText(r, "appsflyerID", source["appsflyerID"]);
  CopyText(r, "advertisingID", source["advertisingID"]);
  if (k["facebookLiked"].isIntegral()) r["facebookLiked"] = IntegerOf(k["facebookLiked"]) > 0;

  // The features in the new data win, then those already in target, then the defaults. Target
  // holds earlier features only when the caller passes a filled record, as the merge in
  // UpdateUserKelvaronObject does.
  r["premiumFeatures"] = target.isObject() ? target["premiumFeatures"] : Json::Value();
  if (source["premiumFeatures"].isObject()) {
    r["premiumFeatures"] = source["premiumFeatures"];
  } else if (!r["premiumFeatures"].isObject()) {
    r["premiumFeatures"] = DefaultPremiumFeatures();
  }
  // Applied last, so the extras are added to whichever base was chosen above.
  if (source["extraPremiumFeatures"].isObject()) mergeJsonObjects(r["premiumFeatures"], source["extraPremiumFeatures"]);
  if (source["notifications"].isArray()) r["notifications"] = source["notifications"];

  if (!target.isObject()) target = Json::Value(Json::objectValue);
  // Only names present in r are overwritten. Others, such as suppressedUserMessageIds, survive in
  // a filled target.
  for (const std::string& name : r.getMemberNames()) target[name] = r[name];
  return true;
}

bool Kelvaron::NormalizeAccountingRecord(Json::Value& record) {
  // The copy is needed because record is both input and output. Starting from null drops members
  // that BuildAccountingRecord does not carry over. Refused input leaves record null, and a
  // current record comes back unchanged, so running this twice does no harm.
  const Json::Value copy = record;
  record = Json::Value();
  return BuildAccountingRecord(record, copy);
}

void Kelvaron::OnUserData(const std::string& text, bool external) { UpdateUserKelvaronObject(text, external, false); }

void Kelvaron::OnUserDataMerge(const std::string& text, bool external) {
  UpdateUserKelvaronObject(text, external, true);
}

void Kelvaron::ArmUserDataRefresh() {
  // Removing the pending message first keeps a single refresh timer, however often user data
  // arrives.
  ClearMessages(this, MSG_USER_DATA_REFRESH);
  const KelvaronState now = state();
  PostToMainThread(RTC_FROM_HERE, this, MSG_USER_DATA_REFRESH, nullptr,
                   now >= CONNECTED ? kUserDataRefreshConnectedMs : kUserDataRefreshIdleMs);
}

void Kelvaron::UpdateUserKelvaronObject(const std::string& text, bool external, bool merge) {
  // Data from the service during a connection keeps the local usage base. Data from outside, or in
  // another state, sets a new base.
  const bool keep = !external && state() == CONNECTED;
  Json::Value object;
  // Returning here leaves the stored record, the usage counters and the pending refresh as they
  // were.
  if (!ParseObject(text, &object)) {
    // The text holds the account's personal data: its length is enough to
    // tell a truncated answer.
    RTC_LOG(LS_ERROR) << "user accounting data could not be parsed : " << text.size() << " bytes";
    return;
  }
  int64_t kept_bytes = 0;
  int64_t kept_minutes = 0;
  // Read before UpdateAccountingData replaces the stored record. These are the base figures
  // without live usage, which AddLiveUsage adds to copies only.
  if (keep) {
    rtc::CritScope lock(&store_->GetLock());
    const Json::Value& stored = (*store_)[keys::kAccounting];
    if (!stored.isNull()) {
      kept_bytes = AsInt64(stored["bytesUsed"], 0);
      kept_minutes = AsInt64(stored["minutesUsed"], 0);
    }
  }
  ArmUserDataRefresh();
  // For a merge the text is just the inner "kelvaron" block. The wrapper puts it where
  // BuildAccountingRecord looks for it, and building onto a copy of the stored record keeps the
  // fields outside that block, such as the email.
  if (merge) {
    Json::Value wrapper(Json::objectValue);
    wrapper["kelvaron"] = object;
    Json::Value merged;
    {
      rtc::CritScope lock(&store_->GetLock());
      merged = (*store_)[keys::kAccounting];
    }
    if (BuildAccountingRecord(merged, wrapper)) object = merged;
  } else {
    RTC_LOG(LS_INFO) << "OnUserData received";
  }
  NormalizeAccountingRecord(object);
  // Only an explicit false allows connecting; a record that does not say whether the account is
  // automatic changes nothing here.
  if (object["isAutoAccount"].isBool() && !object["isAutoAccount"].asBool()) SetAllowConnect();
  if (keep) {
    // The service's figures do not hold the running session yet; its usage
    // is added live.
    object["bytesUsed"] = Json::Int64(kept_bytes);
    object["minutesUsed"] = Json::Int64(kept_minutes);
  } else {
    // The new figures become the base, so the live counters must restart with them. Otherwise,
    // with 700 bytes reported and 200 still in the channel, AddLiveUsage would arrive at 900. The
    // session start is moved for the same reason, for the minutes.
    if (channel_) channel_->ResetTunnelByteCounters();
    session_start_time_ = NowSeconds();
  }
  UpdateAccountingData(object, true, false);
}

void Kelvaron::UpdateAccountingData(Json::Value record, bool report, bool force) {
  // A null record stays null and means "no new data": the stored record is kept, and only the
  // notice and the reports are worked out again.
  NormalizeAccountingRecord(record);
  Json::Value s;
  {
    rtc::CritScope lock(&store_->GetLock());
    // A read must not leave an empty member behind in the document.
    if (store_->IsMember(keys::kAccounting)) s = (*store_)[keys::kAccounting];
  }
  bool expired = false;
  if (!record.isNull()) {
    const Json::Value suppressed =
        s["suppressedUserMessageIds"].isArray() ? s["suppressedUserMessageIds"] : Json::Value(Json::arrayValue);
    // The old email and tier have to be taken before s is replaced by the new record below.
    const std::string old_email = s["email"].isString() ? s["email"].asString() : "";
    // Signed, so that an absent tier (-1) never counts as a paid one.
    const int64_t old_tier = s["payTier"].isUInt64() ? AsInt64(s["payTier"], -1) : -1;
    {
      rtc::CritScope lock(&store_->GetLock());
      // Dismissals are recorded locally, so they are carried over from the stored record; without
      // this, each update would bring dismissed messages back.
      record["suppressedUserMessageIds"] = suppressed;
      s = record;
      (*store_)[keys::kAccounting] = record;
      store_->Save(false);
    }
    const std::string new_email = s["email"].isString() ? s["email"].asString() : "";
    if (old_email == new_email) {
      const int64_t new_tier = s["payTier"].isUInt64() ? AsInt64(s["payTier"], -1) : -1;
      // Needs a known paid tier before and an explicit 0 now: 2 to 0 expires, while a tier missing
      // on either side does not. With a changed email the two tiers belong to different accounts
      // and are not compared.
      expired = old_tier > 0 && new_tier == 0;
    } else {
      RTC_LOG(LS_INFO) << "email change in UpdateAccountingData";
    }
  }
  if (!s.isNull()) {
    // s is a local copy, so the live usage added here does not reach the settings and is not
    // counted again next time.
    const uint64_t bytes = AddLiveUsage(s);
    std::string name;
    // Team accounts get an empty name, which also withdraws a notice raised earlier.
    if (!(s["isTeam"].isBool() && s["isTeam"].asBool())) {
      if (expired) name = "expired";
      if (s["bytesAvail"].isInt64()) {
        const int64_t avail = s["bytesAvail"].asInt64();
        // Zero is handled apart because it would be the divisor below. A negative allowance such
        // as -1 gives a ratio of zero or less and so raises no usage notice.
        if (avail == 0) {
          name = "expired";
        } else {
          const double ratio = static_cast<double>(bytes) / static_cast<double>(avail);
          // Tested from the highest level down, since 995 of 1000 passes all three thresholds and
          // must give usage100.
          if (ratio > kUsage100) {
            name = "usage100";
          } else if (ratio > kUsage75) {
            name = "usage75";
          } else if (ratio > kUsage50) {
            name = "usage50";
          }
        }
      }
    }
    // A leading "#" marks a notice the user has handled. With "#usage50" held, usage50 stays quiet
    // but usage75 is raised. Force skips this test and drops the mark.
    if (force || (name != nag_message_name_ && "#" + name != nag_message_name_)) {
      nag_message_name_ = name;
      RTC_LOG(LS_INFO) << "resendNagMessages from UpdateAccountingData";
      resendNagMessages();
    }
  }
  if (report) ReportAccountingData();
  UpdateShareUserData();
}

// Pass a copy of the stored record, once: a second call on the same copy would add the session's
// usage twice. Bytes are added whenever a channel exists, minutes only while connected or over the
// limit.
uint64_t Kelvaron::AddLiveUsage(Json::Value& record) {
  int64_t bytes = AsInt64(record["bytesUsed"], 0);
  if (channel_) bytes += static_cast<int64_t>(channel_->GetTunnelTotalBytes());
  record["bytesUsed"] = Json::Int64(bytes);
  const KelvaronState now_state = state();
  if (now_state == CONNECTED || now_state == OVERLIMIT) {
    // Whole minutes only: 119 seconds of session add 1.
    record["minutesUsed"] = Json::Int64(AsInt64(record["minutesUsed"], 0) + (NowSeconds() - session_start_time_) / 60);
  }
  return static_cast<uint64_t>(bytes);
}

void Kelvaron::resendNagMessages() {
  // This call does the work of a resend that is still queued, so that one is dropped.
  ClearMessages(this, MSG_RESEND_NAG_MESSAGES);
  if (nag_message_name_.empty() || nag_message_name_[0] == '#') {
    // The empty name tells the local API that no notice is currently to be shown.
    if (api_) api_->ReportNag(std::string(), Json::Value());
    return;
  }
  if (!api_) return;
  Json::Value copy;
  {
    rtc::CritScope lock(&store_->GetLock());
    copy = (*store_)[keys::kAccounting];
  }
  AddLiveUsage(copy);
  api_->ReportNag(nag_message_name_, copy);
}

void Kelvaron::handleNagMessageFor(const std::string& type) {
  RTC_LOG(LS_INFO) << "handleNagMessageFor " << type;
  // Only the notice now in force is marked. An answer to an older one leaves the current notice
  // unmarked, and it is sent again below.
  if (nag_message_name_ == type) nag_message_name_ = "#" + type;
  resendNagMessages();
}

void Kelvaron::ReportAccountingData() {
  Json::Value r;
  bool allowed = false;
  {
    rtc::CritScope lock(&store_->GetLock());
    r = (*store_)[keys::kAccounting];
    const Json::Value& flag = (*store_)[keys::kPellmoreSettings][keys::pellmore::kAllowed];
    allowed = flag.isBool() && flag.asBool();
  }
  // With no stored account the report still goes out, carrying the action and the login method.
  if (!r.isObject()) r = Json::Value(Json::objectValue);
  AddLiveUsage(r);
  std::string action = "none";
  const KelvaronState now = state();
  if (now == LOGGED_IN) {
    // A missing bytesAvail counts as 0 and asks for activation or purchase; a negative allowance
    // counts as having one.
    action = AsInt64(r["bytesAvail"], 0) != 0 || allowed ? "none" : "activate_or_purchase";
  } else if (now == LOGGED_OUT) {
    if (!HasLoginDetails()) {
      action = "activate";
    } else {
      // Splits the last failure by what the user can do about it: the account has to be sorted
      // out, the network restored, or the login simply tried again.
      switch (last_login_error_) {
        case CREDENTIAL_ERROR:
        case ACCOUNT_ERROR:
        case SERVER_REGION:
        case DEVICE_LIMIT:
          action = "activate";
          break;
        case NETWORK_ERROR:
          action = "connect_internet";
          break;
        default:
          action = "retry";
      }
    }
  }
  r["account_action"] = action;
  // A session token takes precedence over a stored password. For the password only its presence is
  // reported, not its text.
  const std::string token = GetValue(GetOauthTokenKey());
  if (!token.empty()) {
    AddTokenTimes(r, token, "Session");
    const std::string refresh = GetValue(GetOauthRefreshTokenKey());
    if (!refresh.empty()) {
      r["authMethod"] = "oauth_with_refresh";
      AddTokenTimes(r, refresh, "Refresh");
    } else {
      r["authMethod"] = "oauth";
    }
  } else {
    r["authMethod"] = GetValue(keys::secure_storage::kPassword).empty() ? "none" : "password";
  }
  if (api_) api_->ReportAccountingData(r);
}

void Kelvaron::RefreshAccountReports(bool report, bool force) {
  // The null record leaves the stored account as it is while notices and reports are refreshed
  // from it.
  UpdateAccountingData(Json::Value(), report, force);
  ReportReferrerData();
  ReportRequestPostData();
}

void Kelvaron::SetAllowConnect() {
  {
    rtc::CritScope lock(&store_->GetLock());
    Json::Value& allow = (*store_)[keys::kAllowConnect];
    // Already allowed means nothing to save, and the shared user data is not updated again.
    if (allow.isBool() && allow.asBool()) return;
    allow = true;
    store_->Save(false);
  }
  UpdateShareUserData();
}

void Kelvaron::AddUserMessageHandled(const std::string& id) {
  {
    rtc::CritScope lock(&store_->GetLock());
    Json::Value& record = (*store_)[keys::kAccounting];
    if (!record.isObject()) return;
    Json::Value& list = record["suppressedUserMessageIds"];
    if (!list.isArray()) list = Json::Value(Json::arrayValue);
    // A second dismissal of the same notice adds nothing: the list is sent
    // with every update and kept in the settings.
    for (const Json::Value& known : list) {
      // This return also skips the save and the report.
      if (known == id) return;
    }
    list.append(id);
    store_->Save(false);
  }
  // Called after the lock's block has ended, because it takes the lock itself and calls out to the
  // local API.
  ReportAccountingData();
}

void Kelvaron::SetFacebookLiked() {
  {
    rtc::CritScope lock(&store_->GetLock());
    Json::Value& record = (*store_)[keys::kAccounting];
    if (!record.isObject()) return;
    record["facebookLiked"] = true;
    store_->Save(false);
  }
  ReportAccountingData();
}

bool Kelvaron::HandleAccountMessage(rtc::Message* msg) {
  switch (msg->message_id) {
    case MSG_REQUEST_ACCOUNTING_DATA: {
      auto* data = static_cast<ValueMessageData*>(msg->pdata);
      RefreshAccountReports(true, false);
      // The refresh above sends a notice only when it has changed. Whoever asks for the data needs
      // the current one too, so it is sent regardless, after this message is done.
      PostToMainThread(RTC_FROM_HERE, this, MSG_RESEND_NAG_MESSAGES, nullptr, 0);
      if (data && data->bool_value()) PostToMainThread(RTC_FROM_HERE, this, MSG_USER_DATA_REFRESH, nullptr, 0);
      return true;
    }
    case MSG_USER_DATA_REFRESH:
      RTC_LOG(LS_INFO) << "got MSG_USER_DATA_REFRESH, checking " << StateName(state()) << " >= LOGGED_IN";
      // Each refresh arms the next, so the timer keeps going while logged in and lapses otherwise
      // until it is armed again. The log submission is retried in either case.
      if (state() >= LOGGED_IN) ArmUserDataRefresh();
      retryLogSubmission();
      return true;
    case MSG_SET_ACCOUNTING_DATA:
      if (auto* data = static_cast<JsonMessageData*>(msg->pdata)) {
        RTC_LOG(LS_INFO) << "got accounting json from external call";
        Json::StreamWriterBuilder writer;
        // Turned back into text so that outside data takes the same path as the service's. The
        // true flag makes its usage figures the new base even during a connection.
        OnUserData(Json::writeString(writer, data->json), true);
      }
      return true;
    case MSG_HANDLE_NAG:
      if (auto* data = static_cast<StringMessageData*>(msg->pdata)) handleNagMessageFor(data->data());
      return true;
    case MSG_RESEND_NAG_MESSAGES:
      resendNagMessages();
      return true;
    case MSG_SET_USER_MESSAGEHANDLED:
      if (auto* data = static_cast<StringMessageData*>(msg->pdata)) AddUserMessageHandled(data->data());
      return true;
    case MSG_FACEBOOK_LIKED:
      SetFacebookLiked();
      return true;
    case MSG_SET_SHARE_FACEBOOKLIKE:
      server_request_->SendShareFacebookLike();
      return true;
    case MSG_REQUEST_ACCOUNT_DELETION:
      // The service answers through OnAccountDeletionResult. Logged out
      // there is no account to name.
      RTC_LOG(LS_INFO) << "Account deletion requested in state " << StateName(state());
      if (state() >= LOGGED_IN) server_request_->AccountDelete();
      return true;
    default:
      // Messages not handled here go on to the log report handler, whose result tells the caller
      // whether the message was taken.
      return HandleLogReportMessage(msg);
  }
}

}  // namespace kelvaron
