#include "app/stats/sharerecords.h"

namespace networksharing {

namespace {

constexpr size_t kUuidLength = 36;
constexpr size_t kMaxDisplayNameBytes = 32;

void ReadText(const Json::Value& json, const char* name, std::string* out) {
  if (json[name].isString()) *out = json[name].asString();
}

}  // namespace

void NetworkShareData::readJson(const Json::Value& json) {
  if (!json.isObject()) return;
  if (json["u"].isString() && json["u"].asString().size() == kUuidLength) peer_id = json["u"].asString();
  ReadText(json, "d", &directory_digest);
  ReadText(json, "i", &user_id);
  if (json["n"].isString()) display_name = json["n"].asString().substr(0, kMaxDisplayNameBytes);
  ReadText(json, "a", &app_name);
  if (json["t"].isArray()) {
    teams.clear();
    for (const Json::Value& team : json["t"]) {
      if (team.isString()) teams.push_back(team.asString());
    }
  }
  if (json["x"].isBool()) cross_directory = json["x"].asBool();
  if (json["p"].isUInt() && json["p"].asUInt() <= 0xffff) port = static_cast<uint16_t>(json["p"].asUInt());
  ReadText(json, "s", &secret);
  if (json["p2p"].isBool()) p2p = json["p2p"].asBool();
  ReadText(json, "local_address", &local_address);
  if (json["scopeId"].isIntegral()) scope_id = json["scopeId"].asInt64();
}

}  // namespace networksharing
