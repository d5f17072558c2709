// Device identity, credentials and the controller's secure storage.
//
// Secrets live in the settings member "secure_storage", one entry per name
// keyed by the MD5 digest of the name, each sealed with this machine's data
// protection. A secret that cannot be sealed is not stored at all: it never
// reaches the document, the settings files or the log in the clear. Only
// sealed entries are read back, so an entry written in the clear (or with a
// key shipped in the program) by someone editing the file is not taken.

#include <cstdio>

#include "app/controller/kelvaron.h"
#include "app/controller/messagedata.h"
#include "app/settings/messagekeytemplates.h"
#include "app/settings/settings.h"
#include "app/settings/settingsrepair.h"
#include "app/settings/settingskeys.h"
#include "base/crypto.h"
#include "base/md5digest.h"
#include "base/systemdata.h"
#include "rtc/json.h"
#include "rtc/logging.h"

namespace kelvaron {

namespace keys = settings_keys;

namespace {

// The envelope scheme of the machine's data protection.
constexpr int kSealedScheme = 2;
constexpr char kUuidEntry[] = "uuid";
constexpr char kEnvironment[] = "environment";

std::string EntryKey(const std::string& name) {
  uint8_t digest[kMd5DigestLength];
  Md5Digest(reinterpret_cast<const uint8_t*>(name.data()), name.size(), digest);
  char hex[2 * kMd5DigestLength + 1];
  for (size_t i = 0; i < kMd5DigestLength; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return std::string(hex, 2 * kMd5DigestLength);
}

}  // namespace

std::string Kelvaron::ReadSecret(const std::string& name) {
  const Json::Value& entry = store_->document()[keys::kSecureStorage][EntryKey(name)];
  if (entry.isNull()) return std::string();
  if (!entry.isObject() || entry.get("scheme", 0).asInt() != kSealedScheme) {
    RTC_LOG(LS_WARNING) << "Ignoring a secure storage entry that this machine did not seal";
    return std::string();
  }
  return decryptStoredString(entry);
}

bool Kelvaron::WriteSecret(const std::string& name, const std::string& value) {
  Json::Value envelope = encryptStoredString(value);
  if (envelope.get("scheme", 0).asInt() != kSealedScheme) {
    // Without the machine's key the secret would only be hidden by a key
    // anyone can read in the program: keep it out of the document.
    RTC_LOG(LS_ERROR) << "Could not seal a secure storage entry; it is not stored";
    return false;
  }
  (*store_)[keys::kSecureStorage][EntryKey(name)] = envelope;
  return true;
}

std::string Kelvaron::GetValue(const std::string& name) {
  rtc::CritScope lock(&store_->GetLock());
  return ReadSecret(name);
}

bool Kelvaron::SetValue(const std::string& name, const std::string& value) {
  rtc::CritScope lock(&store_->GetLock());
  if (!WriteSecret(name, value)) return false;
  store_->Save(false);
  return true;
}

Json::Value Kelvaron::GetJson(const std::string& name) {
  const std::string text = GetValue(name);
  Json::Value parsed;
  if (!rtc::ParseJson(text, &parsed) || !parsed.isObject()) {
    return Json::Value();
  }
  return parsed;
}

bool Kelvaron::SetJson(const std::string& name, const Json::Value& value) {
  return SetValue(name, rtc::JsonToCompactString(value) + "\n");
}

std::string Kelvaron::GetDirectoryDomain() {
  rtc::CritScope lock(&state_lock_);
  return directory_domain_;
}

std::string Kelvaron::GetDirectoryGatewayUri() {
  rtc::CritScope lock(&state_lock_);
  return directory_gateway_uri_;
}

std::string Kelvaron::GetCredentialsDirectory() {
  rtc::CritScope lock(&state_lock_);
  if (!directory_domain_.empty()) return directory_domain_;
  if (!directory_gateway_uri_.empty()) return directory_gateway_uri_;
  return kDefaultDirectoryHost;
}

std::string Kelvaron::GetOauthTokenKey() {
  return std::string(keys::secure_storage::kOauthToken) + "_" + GetCredentialsDirectory();
}

std::string Kelvaron::GetOauthRefreshTokenKey() {
  return std::string(keys::secure_storage::kOauthRefreshToken) + "_" + GetCredentialsDirectory();
}

std::string Kelvaron::GetReportingKey() { return GetValue(keys::secure_storage::kReportingKey); }

bool Kelvaron::HasLoginDetails() {
  const std::string token_key = GetOauthTokenKey();
  rtc::CritScope lock(&store_->GetLock());
  if (!ReadSecret(token_key).empty()) return true;
  const std::string user = ReadSecret(keys::secure_storage::kUsername);
  if (user.empty()) return false;
  return !ReadSecret(keys::secure_storage::kPassword).empty() || user == kLocalOnlyAccountName;
}

std::string Kelvaron::GetDeviceUuid() {
  {
    rtc::CritScope lock(&state_lock_);
    const Json::Value& uuid = analytics_data_[kEnvironment][kUuidEntry];
    if (uuid.isString() && !uuid.asString().empty()) return uuid.asString();
  }
  return GetMachineUuid();
}

Json::Value Kelvaron::GetAnalyticsData() {
  rtc::CritScope lock(&state_lock_);
  return analytics_data_;
}

void Kelvaron::SetAnalyticsData(const Json::Value& data, bool persist) {
  std::string uuid;
  bool discarded = false;
  {
    rtc::CritScope lock(&state_lock_);
    mergeJsonObjects(analytics_data_, data);
    std::string stored = GetValue(kUuidEntry);
    if (!stored.empty() && !IsValidUuid(stored)) {
      RTC_LOG(LS_WARNING) << "Discarding corrupt uuid from secure storage";
      stored.clear();
      discarded = true;
    }
    if (!stored.empty()) {
      uuid = stored;
    } else {
      const Json::Value& cached = analytics_data_[kEnvironment][kUuidEntry];
      std::string candidate = cached.isString() ? cached.asString() : std::string();
      if (!candidate.empty() && !IsValidUuid(candidate)) {
        RTC_LOG(LS_WARNING) << "Discarding corrupt uuid from analytics cache";
        candidate.clear();
        discarded = true;
      }
      uuid = candidate.empty() ? GetMachineUuid() : candidate;
      SetValue(kUuidEntry, uuid);
    }
    analytics_data_[kEnvironment][kUuidEntry] = uuid;
  }
  // A token belongs to the identifier it was issued for. Logged out outside
  // the controller lock: the logout talks to the service API client, whose
  // request threads ask for the identifier under their own lock.
  if (discarded && !GetValue(GetOauthTokenKey()).empty()) {
    RTC_LOG(LS_WARNING) << "Logging out: oauth token was tied to a corrupt uuid";
    Logout(true);
  }
  RTC_LOG(LS_INFO) << "set data with uuid " << uuid;
  if (persist) {
    Json::Value copy = GetAnalyticsData();
    rtc::CritScope lock(&store_->GetLock());
    (*store_)[keys::kDataCache] = copy;
    store_->Save(false);
  }
  ReportSystemData();
  UpdateShareUserData();
}

bool Kelvaron::StoreOauthTokens(const std::string& token, const std::string& refresh_token) {
  // Both names first: they are read under the controller lock, which is
  // never taken while the settings lock is held.
  const std::string token_key = GetOauthTokenKey();
  const std::string refresh_key = GetOauthRefreshTokenKey();
  bool written;
  {
    rtc::CritScope lock(&store_->GetLock());
    const std::string old_token = ReadSecret(token_key);
    const std::string old_refresh = ReadSecret(refresh_key);
    const bool keep = !SettingBool((*store_)[keys::kPrivacySettings], keys::privacy::kDoNotStoreCredentials, false);
    const bool sealed = WriteSecret(token_key, keep ? token : std::string()) &&
                        WriteSecret(refresh_key, keep ? refresh_token : std::string()) &&
                        WriteSecret(keys::secure_storage::kPassword, std::string());
    written = sealed && store_->Save(true);
    if (!written) {
      WriteSecret(token_key, old_token);
      WriteSecret(refresh_key, old_refresh);
      store_->Save(true);
    }
  }
  if (written) server_request_->SetToken(token);
  return written;
}

void Kelvaron::HandleSetUuid() {
  const std::string uuid = GetDeviceUuid();
  if (uuid.empty()) return;
  Json::Value data = GetAnalyticsData();
  const Json::Value& current = data[kEnvironment][kUuidEntry];
  if (current.isNull() || (current.isString() && current.asString().empty())) {
    data[kEnvironment][kUuidEntry] = uuid;
    SetAnalyticsData(data, true);
  }
  // An automatic account that waited for the identifier goes on.
  TryAutoAccount(false, false);
}

void Kelvaron::HandleDoNotStoreCredentials(rtc::Message* msg) {
  auto* value = static_cast<ValueMessageData*>(msg->pdata);
  if (!value) return;
  const bool on = value->bool_value();
  const std::string token_key = GetOauthTokenKey();
  const std::string refresh_key = GetOauthRefreshTokenKey();
  {
    rtc::CritScope lock(&store_->GetLock());
    (*store_)[keys::kPrivacySettings][keys::privacy::kDoNotStoreCredentials] = on;
    if (on) {
      WriteSecret(token_key, std::string());
      WriteSecret(refresh_key, std::string());
      WriteSecret(keys::secure_storage::kPassword, std::string());
      WriteSecret(keys::secure_storage::kSafebroInitSettings, std::string());
      store_->Save(true);
    } else {
      store_->Save(false);
    }
  }
  ReportPrivacySettings(false);
}

}  // namespace kelvaron
