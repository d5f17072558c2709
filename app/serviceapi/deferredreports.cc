#include "app/serviceapi/deferredreports.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include "app/settings/settings.h"
#include "base/crypto.h"
#include "base/paths.h"
#include "rtc/json.h"
#include "rtc/logging.h"

namespace kelvaron {

namespace {

constexpr int kFormatVersion = 1;

// Empty texts stay empty: nothing to seal, and an empty password must read
// back as "none" rather than as a sealed empty string.
Json::Value Seal(const std::string& text) { return text.empty() ? Json::Value("") : encryptStoredString(text); }

std::string Unseal(const Json::Value& stored) {
  if (stored.isString() && stored.asString().empty()) return std::string();
  return decryptStoredString(stored);
}

}  // namespace

DeferredReportStore::DeferredReportStore(std::string path) : path_(std::move(path)) {}

std::string DeferredReportStore::DefaultPath() {
  std::string folder = GetDataPath();
  if (folder.empty()) return std::string();
  if (folder.back() != '/') folder += '/';
  return folder + kFileName;
}

void DeferredReportStore::LoadLocked() {
  if (loaded_) return;
  loaded_ = true;
  if (path_.empty()) return;
  std::ifstream file(path_, std::ios::binary);
  if (!file) return;
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  Json::Value document;
  if (!rtc::ParseJson(text, &document) || !document.isObject() ||
      document.get("version", 0).asInt() != kFormatVersion || !document["reports"].isArray()) {
    // Reports cannot be rebuilt from a damaged list; it is dropped with
    // the next change.
    RTC_LOG(LS_WARNING) << "Ignoring unreadable deferred reports file " << path_;
    return;
  }
  for (const Json::Value& item : document["reports"]) {
    if (!item.isObject() || !item["key"].isUInt64() || !item["message"].isUInt()) continue;
    Entry entry;
    entry.key = item["key"].asUInt64();
    entry.message = item["message"].asUInt();
    entry.report = item["report"];
    entry.email = Unseal(item["email"]);
    entry.password = Unseal(item["password"]);
    entry.token = Unseal(item["token"]);
    if (entry.key >= next_key_) next_key_ = entry.key + 1;
    entries_.push_back(std::move(entry));
  }
  first_new_key_ = next_key_;
}

void DeferredReportStore::SaveLocked() {
  if (path_.empty()) return;
  Json::Value document(Json::objectValue);
  document["version"] = kFormatVersion;
  Json::Value& reports = document["reports"] = Json::Value(Json::arrayValue);
  for (const Entry& entry : entries_) {
    Json::Value item(Json::objectValue);
    item["key"] = Json::UInt64(entry.key);
    item["message"] = entry.message;
    item["report"] = entry.report;
    item["email"] = Seal(entry.email);
    item["password"] = Seal(entry.password);
    item["token"] = Seal(entry.token);
    reports.append(item);
  }
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  int error = 0;
  if (ReplaceFileDurably(path_, Json::writeString(writer, document), &error) != FileWriteResult::kOk)
    RTC_LOG(LS_ERROR) << "Could not save deferred reports to " << path_ << ": errno " << error;
}

uint64_t DeferredReportStore::Add(const Entry& entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (path_.empty()) return 0;
  LoadLocked();
  while (entries_.size() >= kMaxEntries) {
    RTC_LOG(LS_WARNING) << "Dropping the oldest deferred report " << entries_.front().message;
    entries_.erase(entries_.begin());
  }
  Entry kept = entry;
  kept.key = next_key_++;
  entries_.push_back(std::move(kept));
  SaveLocked();
  return entries_.back().key;
}

void DeferredReportStore::Remove(uint64_t key) {
  if (key == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  LoadLocked();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->key != key) continue;
    entries_.erase(it);
    SaveLocked();
    return;
  }
}

std::vector<DeferredReportStore::Entry> DeferredReportStore::TakeLeftOver() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (left_over_taken_) return {};
  left_over_taken_ = true;
  LoadLocked();
  // Only what the file held: what this run added is on its way already.
  std::vector<Entry> left_over;
  for (const Entry& entry : entries_)
    if (entry.key < first_new_key_) left_over.push_back(entry);
  return left_over;
}

}  // namespace kelvaron
