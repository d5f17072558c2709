// The controller's statistics and status reports, the usage data document
// and the per-period statistics it keeps for the service.

#include "app/controller/kelvaron_reports.h"

#include <json/json.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/controller/kelvaron.h"
#include "app/controller/messagedata.h"
#include "app/settings/location.h"
#include "app/settings/messagekeytemplates.h"
#include "app/settings/settings.h"
#include "app/settings/settingskeys.h"
#include "base/crypto.h"
#include "base/stringhelpers.h"
#include "base/stringmessagedata.h"
#include "base/systemdata.h"
#include "base/timeutils.h"
#include "datapath/packethandler.h"
#include "proxyproto/proxycontroller.h"
#include "rtc/base64.h"
#include "rtc/json.h"
#include "rtc/logging.h"
#include "rtc/thread.h"
#include "webrtc/channel/kelvarontransportchannel.h"
#include "webrtc/netmon/connectionsessionstats.h"
#include "webrtc/netmon/kelvaronnetworkmanager.h"

namespace kelvaron {

namespace keys = settings_keys;

namespace {

constexpr int kSecondsPerDay = 86400;
// Below this period length every period is sent at once.
constexpr uint32_t kShortPeriodSeconds = 300;
constexpr int kLongPeriodBatch = 16;
// The statistics period that an interval of 0 asks for.
constexpr uint32_t kDefaultReportIntervalSeconds = 900;

// The empty indentation puts the whole value on one line. BuildReportData uses this for the text
// it encrypts and for a user id that is not a string.
std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

bool ParseJsonText(const std::string& text, Json::Value* out) {
  return rtc::ParseJson(text, out);
}

// The result is null while there is no channel or the channel has no network manager, so callers
// test it before use.
ConnectionSessionStats* SessionStatsOf(KelvaronTransportChannel* channel) {
  if (!channel || !channel->network_manager()) return nullptr;
  return channel->network_manager()->GetConnectionSessionStats();
}

// An empty text passes, so the caller has to check the length as well. The cast matters because
// isxdigit is undefined for negative char values.
bool IsHexText(const std::string& text) {
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

// Returns true once a message is dealt with, even if its payload was missing and nothing happened.
// Ids not listed here go on to HandleAccountMessage, whose answer is passed back. The static_casts
// check nothing at run time, so each id must be posted with exactly the payload type its case
// names.
bool Kelvaron::HandleReportMessage(rtc::Message* msg) {
  switch (msg->message_id) {
    case MSG_REQUEST_VERSION_DATA:
      ReportVersionData();
      return true;
    case MSG_REQUEST_SYSTEM_DATA:
      if (api_) api_->ReportSystemData(GetDeviceInfo());
      return true;
    case MSG_REQUEST_REFERRER_DATA:
      ReportReferrerData();
      return true;
    case MSG_STAT_SUBSCRIBE:
      if (auto* data = static_cast<StatSubscribeMessageData*>(msg->pdata)) {
        HandleStatSubscribe(data->enable, data->periods);
      }
      return true;
    // HandleStatSubscribe posts this as a time-out, and a renewed subscription removes it from the
    // queue before it fires. The network manager has to be told as well, since it keeps a flag of
    // its own.
    case MSG_STATS_UI_INACTIVE:
      stats_ui_active_ = false;
      if (KelvaronNetworkManager* manager = network_manager()) manager->SetStatsUiActive(false);
      return true;
    case MSG_REQUEST_SESSION_STATS:
      ReportSessionStats();
      return true;
    case MSG_SET_REPORTING_KEY:
      if (auto* data = static_cast<StringMessageData*>(msg->pdata)) SetReportingKey(data->data());
      return true;
    case MSG_SET_ULP_REPORT_INTERVAL_SECONDS:
      // A refused request still counts as handled, so it does not travel on to
      // HandleAccountMessage.
      if (RefusedByLock(*msg, "set_ulp_report_interval_seconds", 0)) return true;
      if (auto* data = static_cast<ValueMessageData*>(msg->pdata)) SetReportInterval(data->uint_value());
      return true;
    case MSG_SET_ULP_CONTEXT_DATA:
      if (auto* data = static_cast<JsonMessageData*>(msg->pdata)) {
        RTC_LOG(LS_INFO) << "Setting ULP context data";
        // OnSessionStatsPeriod reads the context under the same lock. New data replaces the old
        // context as a whole; nothing is merged.
        rtc::CritScope lock(&state_lock_);
        ulp_context_ = data->json;
      }
      return true;
    case MSG_START_NEW_ULP_REPORT: {
      auto* data = static_cast<ValueMessageData*>(msg->pdata);
      RTC_LOG(LS_INFO) << "Starting new ULP report";
      if (ConnectionSessionStats* stats = SessionStatsOf(channel_.get())) {
        // Without a payload the flag is false: the period ends, but sending is left to the usual
        // batching rules.
        stats->FlushPeriod(data && data->bool_value());
      }
      return true;
    }
    case MSG_SEND_FEEDBACK:
      if (auto* data = static_cast<StringMessageData*>(msg->pdata)) {
        RTC_LOG(LS_INFO) << "Sending feedback: " << data->data();
        {
          // The inner scope gives the lock back before the flush, because the end of the period
          // leads to OnSessionStatsPeriod, which takes the settings lock and afterwards this one.
          // The text must be stored first, as that handler copies it into the period's records.
          rtc::CritScope lock(&state_lock_);
          feedback_text_ = data->data();
        }
        // The feedback goes out with the period it ends.
        if (ConnectionSessionStats* stats = SessionStatsOf(channel_.get())) stats->FlushPeriod(true);
      }
      return true;
    default:
      return HandleAccountMessage(msg);
  }
}

// Cuts the version text at its dots into three numbers. With "16.9" the third search starts at the
// end of the text, so "bug" is read from an empty piece and becomes 0.
void Kelvaron::ReportVersionData() {
  Json::Value data(Json::objectValue);
  const char* names[] = {"maj", "min", "bug"};
  const std::string version = kVersion;
  size_t start = 0;
  for (const char* name : names) {
    const size_t dot = version.find('.', start);
    data[name] = std::atoi(version.substr(start, dot == std::string::npos ? std::string::npos : dot - start).c_str());
    start = dot == std::string::npos ? version.size() : dot + 1;
  }
  data["build"] = std::atoi(kBuildNumber);
  data["branch"] = "master";
  if (api_) api_->ReportVersionData(data);
}

Json::Value Kelvaron::GetDeviceInfo() {
  // The environment facts, with the device's own identifier instead of the
  // machine's.
  Json::Value info = BuildEnvironmentJson()["environment"];
  info["uuid"] = GetDeviceUuid();
  info["model"] = GetDeviceModel();
  return info;
}

// Returns a copy, so the caller needs no lock to read it. A referrer object in the client's
// analytics data is returned whole, with nothing from the account mixed in. Otherwise the answer
// is referrer_data_, which is kept between calls and updated from the account record each time.
Json::Value Kelvaron::GetReferrerData() {
  // The settings lock before the controller lock (see state_lock_).
  rtc::CritScope settings_lock(&store_->GetLock());
  rtc::CritScope lock(&state_lock_);
  const Json::Value& analytics = analytics_data_;
  if (analytics.isObject() && analytics["referrer"].isObject()) return analytics["referrer"];
  // Filled with empty texts on first use, so the report has all five members even before an
  // account record arrives. "medium", "term" and "content" are not taken from the account and stay
  // empty on this path.
  if (!referrer_data_.isObject()) {
    referrer_data_ = Json::Value(Json::objectValue);
    for (const char* name : {"source", "medium", "term", "content", "campaign"}) referrer_data_[name] = "";
  }
  const Json::Value& accounting = (*store_)[keys::kAccounting];
  if (accounting.isObject()) {
    for (const char* name : {"source", "campaign"}) {
      const Json::Value& value = accounting[name];
      // Skipping empty values lets earlier ones live on: after "news", a record with source "" and
      // campaign "autumn" gives "news" and "autumn".
      if (value.isString() && !value.asString().empty()) referrer_data_[name] = value;
    }
  }
  return referrer_data_;
}

void Kelvaron::ReportReferrerData() {
  if (api_) api_->ReportReferrerData(GetReferrerData());
}

// Opens, renews or closes the statistics view. An open view lasts kStatsUiTimeoutMs from the
// latest subscription, so a client that goes away without a word is noticed by the time-out.
void Kelvaron::HandleStatSubscribe(bool enable, const Json::Value& periods) {
  // Read before the flag is overwritten, because the fresh figures at the end are meant for the
  // change from closed to open, not for a renewal.
  const bool was_active = stats_ui_active_;
  stats_ui_active_ = enable;
  if (KelvaronNetworkManager* manager = network_manager()) manager->SetStatsUiActive(enable);
  if (!enable) return;
  // Without this, the time-out of an earlier subscription would still fire and close the view 60
  // seconds after that one, despite the renewal.
  ClearMessages(this, MSG_STATS_UI_INACTIVE);
  PostToMainThread(RTC_FROM_HERE, this, MSG_STATS_UI_INACTIVE, nullptr, kStatsUiTimeoutMs);
  // An empty list, or something that is no list, keeps the periods asked for earlier, so a renewal
  // need not repeat them. An element that is not a number becomes 0.
  if (periods.isArray() && !periods.empty()) {
    stats_periods_.clear();
    for (const Json::Value& period : periods) stats_periods_.push_back(period.isNumeric() ? period.asInt() : 0);
  }
  // This comes after the new periods are stored, since ReportSessionStats builds its request from
  // stats_periods_.
  if (!was_active) {
    // A newly opened statistics view starts from fresh figures.
    ReportSessionStats();
    UpdateNetworkUsage();
    RefreshAccountReports(true, false);
  }
}

void Kelvaron::ReportSessionStats() {
  if (!api_ || !channel_) return;
  Json::Value periods(Json::arrayValue);
  for (int period : stats_periods_) periods.append(period);
  api_->ReportSessionStats(channel_->GetSessionStatsByPeriod(periods));
}

// Starts from the client's analytics data and writes the controller's facts over it, so a computed
// member wins over a client member of the same name. The result sits under "kelvaronData", next to
// the version and the members of |extra|. The settings lock is taken in short pieces, each just
// long enough to copy values out, and is not held by this method during the calls in between.
Json::Value Kelvaron::BuildReportData(const Json::Value& extra, bool encrypt) {
  Json::Value doc(Json::objectValue);
  Json::Value data = GetAnalyticsData();
  if (!data.isObject()) data = Json::Value(Json::objectValue);
  doc["kelvaronVersion"] = GetFullVersion();
  data["version"] = GetFullVersion();

  const int64_t now = NowSeconds();
  bool have_init = false;
  int64_t init = 0;
  {
    rtc::CritScope lock(&store_->GetLock());
    const Json::Value& stored = (*store_)[keys::kSettingsInitializationTime];
    // A missing or non-integer time leaves have_init false. The report then says 0 days and leaves
    // out "now" and "settingInitTime".
    if (stored.isInt64()) {
      have_init = true;
      init = stored.asInt64();
    }
  }
  data["daysInstalled"] = 0;
  // A start time in the future, as after the clock was set back, is treated like a missing one, so
  // no negative count is reported.
  if (have_init && now > 0 && now - init >= 0) {
    // Integer division counts full days: 10 days and 5 hours are 882000 seconds, which gives 10.
    data["daysInstalled"] = Json::Int64((now - init) / kSecondsPerDay);
    data["now"] = Json::Int64(now);
    data["settingInitTime"] = Json::Int64(init);
  }
  Json::Value& environment = data["environment"];
  environment["preferredLanguages"] = getLanguage();
  environment["timezoneHoursOffset"] = LocalUtcOffsetHours();
  {
    rtc::CritScope lock(&store_->GetLock());
    const Json::Value& language = (*store_)[keys::kConnectionSettings]["system_language"];
    if (language.isString()) environment["iso2language"] = language;
  }
  if (!exiting() && location_) {
    bool detailed = false;
    {
      rtc::CritScope lock(&store_->GetLock());
      // Read through a const view: a lookup must not add members (an empty
      // flags object means the service's flags have not arrived yet).
      const Json::Value& flag = store_->document()[keys::kFeatureFlags]["detailedLocationReportingEnabled"];
      // A missing flag, or one that is not a boolean, counts as off, and the report then carries
      // just the country code.
      detailed = flag.isBool() && flag.asBool();
    }
    if (detailed) {
      data["location"] = location_->GetLocation();
    } else {
      data["location"]["countryCode"] = location_->GetCountryCode();
    }
  }
  // A device id that came with the analytics data is kept; the controller's own fills in for a
  // missing or empty one.
  if (!environment["uuid"].isString() || environment["uuid"].asString().empty()) {
    environment["uuid"] = GetDeviceUuid();
  }
  Json::Value signature(Json::arrayValue);
  BuildSigningInfoJson(&signature);
  environment["signature"] = signature;
  environment["permissions"]["notifications"] = true;
  {
    rtc::CritScope lock(&store_->GetLock());
    const Json::Value& accounting = (*store_)[keys::kAccounting];
    // "user" is present in any case, empty without an account email, while the other account
    // members appear only if the record has them.
    data["user"] = accounting.isObject() && accounting["email"].isString() ? accounting["email"].asString() : "";
    if (accounting.isObject()) {
      if (accounting["teams"].isArray()) data["teams"] = accounting["teams"];
      if (accounting.isMember("payTier")) data["payTier"] = accounting["payTier"];
      if (accounting.isMember("isAutoAccount")) data["autoAccount"] = accounting["isAutoAccount"];
      if (accounting["bytesAvail"].isInt64()) data["availableBytesThisPeriod"] = accounting["bytesAvail"].asInt64();
      if (accounting.isMember("userId")) {
        const Json::Value& id = accounting["userId"];
        // The id is reported as text whatever its stored type: the number 42 becomes "42".
        data["userid"] = id.isString() ? id.asString() : CompactJson(id);
      }
    }
    const Json::Value& vendor = (*store_)[keys::kVendorUserData];
    if (vendor.isString() && !vendor.asString().empty()) {
      // The text goes out as stored. A parsed copy joins it only if the text is a JSON object, so
      // "not json" yields the raw member alone.
      data["vendorUserData"] = vendor;
      Json::Value parsed;
      if (ParseJsonText(vendor.asString(), &parsed) && parsed.isObject()) data["vendorUserDataObj"] = parsed;
    }
    const Json::Value& app_name = (*store_)[keys::kAppDetails][keys::app_details::kAppName];
    data["appName"] = app_name.isString() && !app_name.asString().empty() ? app_name.asString() : "kelvaron";
  }
  data["referrer"] = GetReferrerData();
  doc["kelvaronData"] = data;
  if (extra.isObject()) {
    // These members land beside "kelvaronData", not in it. With {"user":"override"} the document's
    // top-level "user" is "override", while the one inside "kelvaronData" stays the account's
    // email. An extra member with a name already present at the top level replaces it.
    for (const std::string& name : extra.getMemberNames()) doc[name] = extra[name];
  }
  if (encrypt && !doc["kelvaronData"].isNull()) {
    // This must be the last step: it turns the object into one encrypted string, and no member can
    // be added to it afterwards. The version at the top level stays readable.
    doc["kelvaronData"] = encryptStringWithKey(CompactJson(doc["kelvaronData"]) + "\n", GetReportingKey());
  }
  return doc;
}

void Kelvaron::ReportRequestPostData() {
  if (!api_) return;
  // Asked for unencrypted, because the provider names are added inside "kelvaronData" next, which
  // needs it to be an object still.
  Json::Value doc = BuildReportData(Json::Value(), false);
  Json::Value& isps = doc["kelvaronData"]["isps"];
  // Set to an array up front, so the report has an empty list rather than null when no channel
  // exists. Networks that share a provider add its name once each.
  isps = Json::Value(Json::arrayValue);
  if (channel_ && channel_->network_manager()) {
    Json::Value networks(Json::arrayValue);
    channel_->network_manager()->GetNetworksJson(&networks, false, false);
    for (const Json::Value& network : networks) {
      const Json::Value& isp = network["isp"];
      if (isp.isString() && !isp.asString().empty()) isps.append(isp);
    }
  }
  api_->ReportRequestPostData(doc);
}

// Runs at the end of each statistics period, through the signal connected in ConnectReportSignals.
// It adds the finished period to two bounded collections, one record per network and one for the
// tunnel, and then decides whether the collections are due for sending. They are not emptied here;
// that is left to OnNetStatsReported.
void Kelvaron::OnSessionStatsPeriod(bool send_now) {
  ConnectionSessionStats* stats = SessionStatsOf(channel_.get());
  // Written before the exit check, so the last period's events are still logged while the
  // controller shuts down, though nothing more is collected.
  if (stats) stats->WriteEvents(&event_logger_);
  if (exiting()) return;
  const Json::Value entries = stats ? stats->GetLastReport() : Json::Value(Json::arrayValue);
  Json::Value tunnel = channel_ ? channel_->GetSessionStatsJson() : Json::Value();
  if (!tunnel.isNull()) {
    if (auto proxy = proxyproto::ProxyController::getInstance(false)) proxy->appendPacketCounters(&tunnel);
  }
  bool app_analytics = false;
  int batching = 0;
  {
    // The settings are copied into locals and their lock is released before state_lock_ is taken
    // below. This keeps to the order in GetReferrerData, where the settings lock comes first.
    rtc::CritScope lock(&store_->GetLock());
    const Json::Value& flag = (*store_)[keys::kPrivacySettings][keys::privacy::kAppAnalytics];
    app_analytics = flag.isBool() && flag.asBool();
    const Json::Value& count =
        (*store_)[keys::kConnectionSettings][keys::connection::kUlpReportBatchingCount];
    if (count.isInt()) batching = count.asInt();
  }
  if (app_analytics && packet_handler_ && !tunnel.isNull()) {
    Json::Value streams;
    packet_handler_->GetStreamsJson(streams, state() != CONNECTED);
    if (streams.isMember("streams")) tunnel["streams"] = streams["streams"];
  }

  bool send = false;
  {
    rtc::CritScope lock(&state_lock_);
    // Without tunnel statistics the period adds nothing and pending feedback stays for a later
    // one, but the sending decision below is still made.
    if (!tunnel.isNull()) {
      const unsigned count = entries.isArray() ? entries.size() : 0;
      // Oldest first: keep room for this period's entries.
      const unsigned keep = count >= kMaxCollectedStats ? 0 : kMaxCollectedStats - count;
      Json::Value kept(Json::arrayValue);
      // Starts at the oldest record that still fits. With 40 stored and one new entry, keep is 29,
      // so copying starts at index 11 and the total becomes 30. A period with 40 entries of its
      // own has keep 0: the older records go, but its own 40 all stay until the next trim.
      for (unsigned i = network_stats_.size() > keep ? network_stats_.size() - keep : 0; i < network_stats_.size();
           ++i) {
        kept.append(network_stats_[i]);
      }
      network_stats_ = kept;
      for (unsigned i = 0; i < count; ++i) {
        Json::Value entry = entries[i];
        sharing_->AddAvailabilityToJson(&entry);
        if (!ulp_context_.isNull()) {
          Json::Value& context = entry["contextData"];
          const Json::Value& global = ulp_context_["global"];
          if (global.isObject()) {
            // Global members are copied straight into "contextData", so {"site":"lab"} ends up as
            // contextData.site.
            for (const std::string& name : global.getMemberNames()) context[name] = global[name];
          }
          const Json::Value& per_interface = ulp_context_["per_interface"];
          if (per_interface.isObject()) {
            for (const std::string& name : per_interface.getMemberNames()) {
              if (!entry["type"].isString() || entry["type"].asString() != name) continue;
              for (const Json::Value& item : per_interface[name]) {
                const Json::Value& adapter = item["adapter"];
                // The group must be named after the entry's type, and within it "*" fits any
                // interface while another text must equal "ifname". The last match wins: with an
                // item for "*" followed by one for "eth9", eth1 gets the first and eth9 the
                // second.
                if (adapter.isString() && (adapter.asString() == "*" || adapter == entry["ifname"])) {
                  context[name] = item;
                }
              }
            }
          }
        }
        if (!feedback_text_.empty()) entry["userFeedback"] = feedback_text_;
        network_stats_.append(entry);
      }
      Json::Value tunnels(Json::arrayValue);
      // Each period adds one tunnel record, so 29 old ones may stay. With 30 stored, copying
      // starts at index 1 and drops the oldest.
      for (unsigned i = tunnel_stats_.size() >= kMaxCollectedStats ? tunnel_stats_.size() - (kMaxCollectedStats - 1)
                                                                   : 0;
           i < tunnel_stats_.size(); ++i) {
        tunnels.append(tunnel_stats_[i]);
      }
      tunnel_stats_ = tunnels;
      sharing_->AddAvailabilityToJson(&tunnel);
      sharing_->UpdateAvailability();
      // The tunnel record takes the context unflattened, so here the same value is at
      // contextData.global.site.
      if (!ulp_context_.isNull()) tunnel["contextData"] = ulp_context_;
      if (!feedback_text_.empty()) {
        tunnel["userFeedback"] = feedback_text_;
        // Cleared only now, after the network entries and the tunnel record have taken their
        // copies, so the text belongs to this one period.
        feedback_text_.clear();
      }
      tunnel_stats_.append(tunnel);
    }
    const uint32_t period = stats ? stats->GetPeriodSeconds() : ConnectionSessionStats::kDefaultPeriodMs / 1000;
    // A positive count from the settings decides; zero or less falls back to the period length. A
    // 900-second period waits for 16 periods, a 120-second one for 1, and a count of 4 means 4
    // whatever the length.
    const unsigned threshold = batching > 0 ? batching : (period < kShortPeriodSeconds ? 1 : kLongPeriodBatch);
    // Batching applies only while connected. Network records count singly, so a period with
    // several networks reaches the threshold sooner than its tunnel record does.
    send = send_now || state_ != CONNECTED || tunnel_stats_.size() >= threshold || network_stats_.size() >= threshold;
  }
  // Outside the controller lock: the report's sender reads the settings.
  if (send) SignalSendNetStats();
}

// Hands out a copy and leaves the collection alone, so the records are still there if the upload
// fails.
Json::Value Kelvaron::GetNetworkStatsReport() {
  rtc::CritScope lock(&state_lock_);
  return network_stats_;
}

Json::Value Kelvaron::GetTunnelStatsReport() {
  rtc::CritScope lock(&state_lock_);
  return tunnel_stats_;
}

// To be called once the service has accepted a report. Until then the records stay and are part of
// the next report as well, within the limits set in OnSessionStatsPeriod.
void Kelvaron::OnNetStatsReported() {
  rtc::CritScope lock(&state_lock_);
  network_stats_ = Json::Value(Json::arrayValue);
  tunnel_stats_ = Json::Value(Json::arrayValue);
}

// Works with the effective value throughout: a request for 0 is applied, stored and reported as
// 900.
void Kelvaron::SetReportInterval(uint32_t seconds) {
  const uint32_t period = seconds == 0 ? kDefaultReportIntervalSeconds : seconds;
  if (ConnectionSessionStats* stats = SessionStatsOf(channel_.get())) stats->SetPeriodSeconds(period);
  {
    rtc::CritScope lock(&store_->GetLock());
    (*store_)[keys::kConnectionSettings][keys::connection::kUlpReportIntervalSeconds] = Json::UInt(period);
  }
  // Called between the two lock scopes, after the new value is stored, so that the report can show
  // it, and without this method holding the settings lock.
  ReportConnectionSettings();
  rtc::CritScope lock(&store_->GetLock());
  store_->Save(false);
}

// Brings each accepted form of a 16-byte key to 32 lower-case hexadecimal digits; an empty key
// clears the stored one. The length picks the form, so 16 characters are taken as raw bytes even
// if they look hexadecimal. A refused key leaves the stored one as it was.
void Kelvaron::SetReportingKey(const std::string& key) {
  std::string stored;
  if (key.empty()) {
    stored.clear();
  } else if (key.size() == 16) {
    // "0123456789abcdef" is stored as the codes of its characters, starting with 30313233.
    stored = ToHexDump(key);
  } else if (key.size() == 22 || (key.size() == 24 && key.compare(22, 2, "==") == 0)) {
    std::string bytes;
    rtc::Base64::Decode(key, rtc::Base64::DO_LAX, &bytes, nullptr);
    // Sixteen bytes need 22 Base64 characters, or 24 with padding, but lax decoding tolerates
    // characters outside the alphabet. A text of the right length can therefore still give too few
    // bytes.
    if (bytes.size() != 16) {
      RTC_LOG(LS_INFO) << "invalid reporting key";
      return;
    }
    stored = ToHexDump(bytes);
  } else if (key.size() == 32 && IsHexText(key)) {
    // Lower-casing makes a key given as hexadecimal text equal to the same key given as Base64.
    stored = ToLowerAscii(key);
  } else {
    RTC_LOG(LS_INFO) << "invalid reporting key";
    return;
  }
  SetValue(keys::secure_storage::kReportingKey, stored);
}

// The channel must exist with its network manager by now: without them the period signal is left
// unconnected and no period reaches OnSessionStatsPeriod. The sharing signals are connected
// regardless, so sharing_ has to be set in any case.
void Kelvaron::ConnectReportSignals() {
  if (ConnectionSessionStats* stats = SessionStatsOf(channel_.get())) {
    stats->SignalPeriodEnded.connect(this, &Kelvaron::OnSessionStatsPeriod);
  }
  if (channel_) channel_->SignalNetworkUsage.connect(this, &Kelvaron::UpdateNetworkUsage);
  sharing_->SignalClientTunnelOpened.connect(this, &Kelvaron::OnNetworkSharingClientTunnelOpened);
  sharing_->SignalClientTunnelClosed.connect(this, &Kelvaron::OnNetworkSharingClientTunnelClosed);
  if (KelvaronNetworkManager* manager = channel_ ? channel_->network_manager() : nullptr) {
    manager->SignalShareSleep.connect(this, &Kelvaron::OnShareTunnelPause);
  }
}

}  // namespace kelvaron
