#include "net/base/streamingstats.h"

#include <algorithm>
#include <memory>
#include <string>

#include "base/timeutils.h"
#include "rtc/json.h"
#include "rtc/logging.h"
#include "webrtc/channel/connectionchooser.h"

namespace kelvaron {

namespace {

uint64_t NowWallSeconds() { return static_cast<uint64_t>(NowSeconds()); }

double Larger(double a, double b) { return a > b ? a : b; }

void ReadUInt64(const Json::Value& json, const char* key, uint64_t* out) {
  const Json::Value& value = json[key];
  if (value.isUInt64()) *out = value.asUInt64();
}

}  // namespace

void StreamingStats::UpdateHealth(StreamInfo& stream) {
  // The direction that carries the stream is the one with the larger mean.
  const bool upload = stream.outgoingLongMean > stream.receivedLongMean;
  const double current = upload ? stream.outgoingMbps : stream.receivedMbps;
  const double long_mean = Larger(stream.outgoingLongMean, stream.receivedLongMean);
  if (long_mean > 2 * current) {
    stream.dropCounter = std::min<uint16_t>(stream.dropCounter + 1, kMaxDropCount);
  } else if (stream.dropCounter > 0) {
    --stream.dropCounter;
  }
  if (current == 0) {
    ++stream.zeroCounter;
    stream.health = stream.zeroCounter == 1 ? StreamInfo::kHealthDegraded : StreamInfo::kHealthStalled;
  } else {
    stream.zeroCounter = 0;
    stream.health = stream.dropCounter == kMaxDropCount ? StreamInfo::kHealthDegraded : StreamInfo::kHealthGood;
  }
}

void StreamingStats::Update(const StreamingSnapshot& snapshot) {
  priority_flow_count_ = snapshot.streamCount;
  for (const StreamInfo& info : snapshot.streams) {
    const Key key(info.flowId, info.startTime);
    auto it = streams_.find(key);
    if (it == streams_.end()) {
      StreamInfo& stream = streams_.emplace(key, info).first->second;
      UpdateHealth(stream);
      if (!info.userPriority) ++counters_.streamsRecorded;
      continue;
    }
    StreamInfo& stream = it->second;
    stream.lifetime = info.lifetime;
    stream.outgoingMbps = info.outgoingMbps;
    stream.outgoingLongMean = info.outgoingLongMean;
    stream.receivedMbps = info.receivedMbps;
    stream.receivedLongMean = info.receivedLongMean;
    stream.hostName = info.hostName;
    stream.type = info.type;
    stream.socketAddress = info.socketAddress;
    stream.userPriority = stream.userPriority || info.userPriority;
    UpdateHealth(stream);
  }

  for (auto it = streams_.begin(); it != streams_.end();) {
    it = !it->second.active && it->second.userPriority ? streams_.erase(it) : std::next(it);
  }
  std::map<rtc::IPAddress, uint64_t> groups;
  active_ = 0;
  for (auto& [key, stream] : streams_) {
    auto group = groups.emplace(stream.socketAddress.ipaddr(), groups.size() + 1).first;
    stream.groupId = group->second;
    if (stream.active) ++active_;
  }
  // Finished streams are kept for a day.
  const uint64_t now = NowWallSeconds();
  for (auto it = finished_.begin(); it != finished_.end();) {
    auto stream = streams_.find(*it);
    const bool gone = stream == streams_.end();
    if (gone || stream->second.userPriority || it->second + kKeepSeconds < now) {
      if (!gone) streams_.erase(stream);
      it = finished_.erase(it);
    } else {
      ++it;
    }
  }
}

void StreamingStats::CountSave(SaveKind kind) {
  const int64_t now = NowMonotonicMillis() / 1000;
  for (auto& [key, stream] : streams_) {
    if (!stream.active || stream.speedTest) continue;
    bool saved = true;
    switch (kind) {
      case kRedundantSave:
        ++stream.redundantSaves;
        ++counters_.redundantSaves;
        break;
      case kFailoverSave:
        ++stream.failoverSaves;
        ++counters_.failoverSaves;
        break;
      case kSpeedSave:
        // One speed save per spacing over all streams: the first stream
        // examined takes it, and moves the check time for the others.
        saved = now - last_speed_check_ > kSpeedSaveSpacingSeconds;
        last_speed_check_ = now;
        if (saved) {
          ++stream.speedSaves;
          ++counters_.speedSaves;
        }
        break;
    }
    if (saved && !stream.saved) {
      stream.saved = true;
      ++counters_.streamsSaved;
    }
  }
}

void StreamingStats::OnStreamEnded(uint64_t flowId, uint64_t startTime, double outgoingMbps, double receivedMbps) {
  const Key key(flowId, startTime);
  auto it = streams_.find(key);
  if (it == streams_.end() || !it->second.active) return;
  StreamInfo& stream = it->second;
  stream.active = 0;
  if (active_ > 0) --active_;
  stream.outgoingMbps = outgoingMbps;
  stream.receivedMbps = receivedMbps;
  if (stream.userPriority) {
    streams_.erase(it);
    return;
  }
  finished_.insert(key);
  unreported_.insert(key);
  StreamingInfo record;
  record.flowId = flowId;
  record.startTime = startTime;
  record.json = Json::writeString(Json::StreamWriterBuilder(), StreamJson(stream, true));
  waiting_.push_back(std::move(record));
}

void StreamingStats::DropActiveStreams() {
  for (auto it = streams_.begin(); it != streams_.end();) {
    if (!it->second.active) {
      ++it;
      continue;
    }
    if (counters_.streamsRecorded > 0) --counters_.streamsRecorded;
    it = streams_.erase(it);
  }
  active_ = 0;
}

Json::Value StreamingStats::StreamJson(const StreamInfo& stream, bool withRemoteIp) const {
  Json::Value json(Json::objectValue);
  json["hostname"] = stream.hostName;
  if (withRemoteIp) json["remoteIp"] = stream.socketAddress.ipaddr().ToString();
  json["remote_port"] = stream.socketAddress.port();
  json["protocol"] = stream.type;
  json["id"] = Json::UInt64(stream.flowId);
  json["name"] = stream.speedTest ? "stream_test" : stream.name;
  json["start_time"] = Json::UInt64(stream.startTime);
  json["duration"] = Json::UInt64(stream.lifetime);
  json["upload_speed"] = stream.outgoingMbps;
  json["download_speed"] = stream.receivedMbps;
  json["average_upload_speed"] = stream.outgoingLongMean;
  json["average_download_speed"] = stream.receivedLongMean;
  json["active"] = stream.active;
  json["group_id"] = Json::UInt64(stream.groupId);
  json["redundant_saves"] = Json::UInt64(stream.redundantSaves);
  json["speed_saves"] = Json::UInt64(stream.speedSaves);
  json["failover_saves"] = Json::UInt64(stream.failoverSaves);
  json["test"] = stream.speedTest;
  json["health"] = stream.health;
  json["dscp"] = stream.dscp;
  json["user_priority"] = stream.userPriority;
  return json;
}

Json::Value StreamingStats::ToJson() const {
  Json::Value json(Json::objectValue);
  json["bonding_mode"] = ConnectionChooserTypeCode(bonding_mode_);
  json["active"] = active_;
  Json::Value list(Json::arrayValue);
  size_t room_for_finished = active_ < kMaxReported ? kMaxReported - active_ : 0;
  for (auto it = streams_.rbegin(); it != streams_.rend(); ++it) {
    const StreamInfo& stream = it->second;
    if (!stream.active) {
      if (stream.userPriority || room_for_finished == 0) continue;
      --room_for_finished;
    }
    list.append(StreamJson(stream, false));
  }
  json["streams"] = list;
  json["priority_flow_count"] = priority_flow_count_;
  return json;
}

Json::Value StreamingStats::StreamsJson(bool refresh) {
  Json::Value list(Json::arrayValue);
  if (refresh) {
    std::vector<const StreamInfo*> shown;
    for (const auto& [key, stream] : streams_) {
      if (stream.active || unreported_.count(key)) shown.push_back(&stream);
    }
    std::stable_sort(shown.begin(), shown.end(),
                     [](const StreamInfo* a, const StreamInfo* b) { return a->lifetime > b->lifetime; });
    if (shown.size() > kMaxReported) shown.resize(kMaxReported);
    for (const StreamInfo* stream : shown) list.append(StreamJson(*stream, false));
    unreported_.clear();
  } else {
    for (auto it = unreported_.begin(); it != unreported_.end() && list.size() < kMaxReported;) {
      auto stream = streams_.find(*it);
      if (stream != streams_.end()) list.append(StreamJson(stream->second, false));
      it = unreported_.erase(it);
    }
  }
  Json::Value json(Json::objectValue);
  json["streams"] = list;
  return json;
}

void StreamingStats::LoadFromDb() {
  StreamingStore* store = GetStreamingStore();
  if (!store) return;
  for (const StreamingInfo& row : store->LoadStreams()) {
    Json::Value json;
    std::string errors;
    if (!rtc::ParseJson(row.json, &json, &errors) || !json.isObject()) {
      RTC_LOG(LS_WARNING) << "Skipping a stored stream that does not read as JSON: " << errors;
      continue;
    }
    StreamInfo stream;
    stream.flowId = row.flowId;
    stream.startTime = row.startTime;
    ReadUInt64(json, "id", &stream.flowId);
    ReadUInt64(json, "start_time", &stream.startTime);
    rtc::GetStringFromJsonObject(json, "name", &stream.name);
    ReadUInt64(json, "duration", &stream.lifetime);
    rtc::GetDoubleFromJsonObject(json, "upload_speed", &stream.outgoingMbps);
    rtc::GetDoubleFromJsonObject(json, "download_speed", &stream.receivedMbps);
    rtc::GetDoubleFromJsonObject(json, "average_upload_speed", &stream.outgoingLongMean);
    rtc::GetDoubleFromJsonObject(json, "average_download_speed", &stream.receivedLongMean);
    ReadUInt64(json, "group_id", &stream.groupId);
    ReadUInt64(json, "redundant_saves", &stream.redundantSaves);
    ReadUInt64(json, "speed_saves", &stream.speedSaves);
    ReadUInt64(json, "failover_saves", &stream.failoverSaves);
    rtc::GetBoolFromJsonObject(json, "test", &stream.speedTest);
    stream.active = 0;
    const Key key(stream.flowId, stream.startTime);
    streams_[key] = stream;
    finished_.insert(key);
  }
}

void StreamingStats::SaveToDb() {
  StreamingStore* store = GetStreamingStore();
  if (!store) return;
  const uint64_t now = NowWallSeconds();
  store->SaveStreams(now > kKeepSeconds ? now - kKeepSeconds : 0, std::move(waiting_));
  waiting_.clear();
}

void StreamingStats::Clear() {
  bool any_finished = false;
  for (auto it = streams_.begin(); it != streams_.end();) {
    if (it->second.active) {
      ++it;
      continue;
    }
    any_finished = true;
    it = streams_.erase(it);
  }
  if (any_finished) {
    if (StreamingStore* store = GetStreamingStore()) store->ClearStreams();
  }
  finished_.clear();
  unreported_.clear();
}

}  // namespace kelvaron
