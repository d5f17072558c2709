/*
 * Moves share records between their structs and JSON, and holds the comparisons, uuid generator
 * and peer-record templates that go with them. Writers emit the keys a mask selects. Readers are
 * lenient: a bad number or address is passed over, and what decides success is whether a uuid is
 * present. The share functions first run their user-data counterparts and then add their own
 * members, an order that matters because both use the key "a". The decode functions unwrap text
 * and hand the JSON to the same readers.
 */
#include "networksharing/networksharedata.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>

#include "rtc/base64.h"
#include "rtc/json.h"

namespace networksharing {

namespace {

// A text member as the JSON library converts it: numbers and booleans as
// their text, arrays, objects and null as the empty text. Never throws.
std::string TextOf(const Json::Value& value) {
  switch (value.type()) {
    case Json::stringValue:
      return value.asString();
    case Json::intValue:
      return std::to_string(value.asLargestInt());
    case Json::uintValue:
      return std::to_string(value.asLargestUInt());
    case Json::realValue: {
      Json::StreamWriterBuilder builder;
      return Json::writeString(builder, value);
    }
    case Json::booleanValue:
      return value.asBool() ? "true" : "false";
    default:
      return std::string();
  }
}

// False means |out| was not touched, so the caller keeps its default: "x": 0 turns cross-directory
// off, while "x": "no" or a missing key leaves it as it was.
bool BoolOf(const Json::Value& value, bool* out) {
  if (value.isBool()) {
    *out = value.asBool();
    return true;
  }
  if (value.isNumeric()) {
    *out = value.asDouble() != 0;
    return true;
  }
  return false;
}

bool IntOf(const Json::Value& value, int64_t* out) {
  // An unsigned value too large for int64_t becomes INT64_MAX instead of making asInt64 throw.
  // Callers with a narrower field then reject it by their own range check.
  if (value.isIntegral()) {
    *out = value.isUInt64() && !value.isInt64() ? INT64_MAX : value.asInt64();
    return true;
  }
  if (value.isDouble()) {
    const double d = value.asDouble();
    // Converting a double outside the range of int64_t is undefined, so such values are refused.
    // Others lose their fraction: 9440.7 gives 9440.
    if (d < -9.2e18 || d > 9.2e18) return false;
    *out = static_cast<int64_t>(d);
    return true;
  }
  return false;
}

// Peels off Base64 layers until the text no longer decodes, then parses what is left. JSON objects
// begin with a brace, which is not in the Base64 alphabet, so plain JSON goes straight to the
// parser. Singly encoded text takes two rounds: the first decodes it, the second fails to decode
// and parses. |text| is taken by value because each round replaces it.
template <class Reader>
bool DecodeText(std::string text, const Reader& read) {
  while (true) {
    if (text.empty()) return false;
    std::string decoded;
    const bool base64 = rtc::Base64::Decode(text, rtc::Base64::DO_STRICT, &decoded, nullptr);
    if (!base64 || decoded.empty() || decoded == text) {
      Json::Value json;
      if (!rtc::ParseJson(text, &json) || !json.isObject()) return false;
      return read(json);
    }
    // Each round is shorter than the last, so the loop ends.
    text = std::move(decoded);
  }
}

}  // namespace

Json::Value userDataToJson(const NetworkShareInfo& info, ShareFieldMask mask) {
  Json::Value json(Json::objectValue);
  // A selected key is written even when its value is empty, so a reader can tell "empty" from "not
  // sent".
  if (mask & kFieldUuid) json["u"] = info.uuid;
  if (mask & kFieldDirectory) json["d"] = info.directory;
  if (mask & kFieldUserId) json["i"] = info.userId;
  if (mask & kFieldName) json["n"] = info.displayName;
  if (mask & kFieldAppName) json["a"] = info.appName;
  if (mask & kFieldTeams) {
    // Starts as an array, so that no teams gives [] and not null.
    Json::Value teams(Json::arrayValue);
    for (const std::string& team : info.teams) teams.append(team);
    json["t"] = teams;
  }
  if (mask & kFieldCrossDirectory) json["x"] = info.allowCrossDirectory;
  return json;
}

std::string userDataToText(const NetworkShareInfo& info, ShareFieldMask mask) {
  return rtc::JsonToCompactString(userDataToJson(info, mask));
}

Json::Value shareDataToJson(const NetworkShareData& share, ShareFieldMask mask) {
  Json::Value json = userDataToJson(share, mask);
  if (mask & kFieldPort) json["p"] = share.port;
  // Must come after the user data. kNetworkCacheMask selects both meanings of "a", and there the
  // addresses have to win.
  if (mask & kFieldAddresses) {
    Json::Value addresses(Json::arrayValue);
    for (const rtc::IPAddress& address : share.addresses) addresses.append(address.ToString());
    json["a"] = addresses;
  }
  if (mask & kFieldSecret) json["s"] = share.secretKey;
  if (mask & kFieldP2p) json["p2p"] = share.p2p;
  if (mask & kFieldLocalAddress) {
    json["local_address"] = share.localAddress.IsNil() ? std::string() : share.localAddress.ToString();
  }
  return json;
}

// Absent keys leave their fields alone, so the result depends on what |info| held before: a uuid
// already set counts as present. Start from a fresh struct, because teams are appended to those
// already there.
bool readUserData(const Json::Value& json, NetworkShareInfo* info) {
  if (!json.isObject()) return false;
  const Json::Value& uuid = rtc::JsonMember(json, "u");
  // Only the length is checked; text of any other length is ignored and the earlier uuid stays.
  if (uuid.isString() && uuid.asString().size() == kUuidLength) info->uuid = uuid.asString();
  if (json.isMember("i")) info->userId = TextOf(json["i"]);
  if (json.isMember("d")) info->directory = TextOf(json["d"]);
  // In a share "a" may be the address array, which TextOf turns into an empty application name.
  if (json.isMember("a")) info->appName = TextOf(json["a"]);
  // Cut where a character begins, so the name stays valid UTF-8 in every
  // report it reaches.
  if (json.isMember("n")) info->displayName = cutUtf8(TextOf(json["n"]), kMaxDisplayNameBytes);
  const Json::Value& teams = rtc::JsonMember(json, "t");
  if (teams.isArray()) {
    for (const Json::Value& team : teams) info->teams.push_back(TextOf(team));
  }
  bool cross = false;
  if (BoolOf(rtc::JsonMember(json, "x"), &cross)) info->allowCrossDirectory = cross;
  return !info->uuid.empty();
}

bool readShareData(const Json::Value& json, NetworkShareData* share, const rtc::IPAddress& local_override) {
  if (!readUserData(json, share)) return false;
  int64_t number = 0;
  // |number| is meaningful only after IntOf returned true, hence the order of the tests. A value
  // outside int32_t leaves the port unchanged, so the cast can't overflow.
  if (IntOf(rtc::JsonMember(json, "p"), &number) && number >= INT32_MIN && number <= INT32_MAX) {
    share->port = static_cast<int32_t>(number);
  }
  const Json::Value& addresses = rtc::JsonMember(json, "a");
  if (addresses.isArray()) {
    for (const Json::Value& text : addresses) {
      rtc::IPAddress address;
      // An entry that is not an address is dropped by itself; the rest of the list is still used.
      if (text.isString() && rtc::IPFromString(text.asString(), &address)) share->addresses.push_back(address);
    }
  }
  if (json.isMember("s")) share->secretKey = TextOf(json["s"]);
  bool flag = false;
  if (BoolOf(rtc::JsonMember(json, "p2p"), &flag)) share->p2p = flag;
  const Json::Value& local = rtc::JsonMember(json, "local_address");
  if (local.isString()) {
    rtc::IPAddress address;
    if (rtc::IPFromString(local.asString(), &address)) share->localAddress = address;
  }
  if (IntOf(rtc::JsonMember(json, "scopeId"), &number) && number >= 0 && number <= UINT32_MAX) {
    share->scopeId = static_cast<uint32_t>(number);
  }
  // Applied last, so that it wins over any "local_address" in the JSON.
  if (!local_override.IsNil()) share->localAddress = local_override;
  return !share->uuid.empty();
}

bool decodeUserData(const std::string& text, NetworkShareInfo* info) {
  return DecodeText(text, [info](const Json::Value& json) { return readUserData(json, info); });
}

bool decodeShareData(const std::string& text, NetworkShareData* share, const rtc::IPAddress& local_override) {
  return DecodeText(text,
                    [&](const Json::Value& json) { return readShareData(json, share, local_override); });
}

// The display and application names are left out, so a renamed device does not count as different.
bool userDataDiffers(const NetworkShareInfo& a, const NetworkShareInfo& b) {
  return a.uuid != b.uuid || a.userId != b.userId || a.directory != b.directory || a.teams != b.teams ||
         a.allowCrossDirectory != b.allowCrossDirectory;
}

// The order of the arguments matters: an address in |a| that |b| lacks is a difference, but an
// extra one in |b| is not. The secret is not compared.
bool shareDataDiffers(const NetworkShareData& a, const NetworkShareData& b) {
  if (userDataDiffers(a, b) || a.port != b.port) return true;
  for (const rtc::IPAddress& address : a.addresses) {
    if (std::find(b.addresses.begin(), b.addresses.end(), address) == b.addresses.end()) return true;
  }
  return a.p2p != b.p2p || a.localAddress != b.localAddress || a.scopeId != b.scopeId;
}

// Two devices without teams share none, so the result is false.
bool sharesTeam(const NetworkShareInfo& a, const NetworkShareInfo& b) {
  for (const std::string& team : a.teams) {
    if (std::find(b.teams.begin(), b.teams.end(), team) != b.teams.end()) return true;
  }
  return false;
}

std::string generateUuid() {
  uint8_t bytes[16] = {};
  // Without random bytes the result is empty, which callers must check for.
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) return std::string();
  // Version and variant bits: byte 6 keeps its low half under a 4 (AB becomes 4B), and byte 8 gets
  // the top bits 10 (FF becomes BF).
  bytes[6] = (bytes[6] & 0x0F) | 0x40;
  bytes[8] = (bytes[8] & 0x3F) | 0x80;
  // 32 digits, 4 dashes and the closing zero. The 36 characters match kUuidLength, which
  // readUserData insists on.
  char text[37];
  snprintf(text, sizeof(text), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
           bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
           bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

std::string cutUtf8(const std::string& text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // |end| is the first byte to be dropped, and it exists because the text is longer than the
  // limit. With the bytes 61 C3 A9 and a limit of 2, A9 is a continuation byte, so |end| moves
  // back to C3 and only 61 is kept.
  size_t end = max_bytes;
  // Step back over continuation bytes to the start of the cut character.
  while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

Json::Value newPeerRecord(const std::string& uuid) {
  Json::Value record(Json::objectValue);
  initializePeerRecord(&record, uuid);
  return record;
}

// |record| must be an object or null. The two peer_as members are replaced whole, so anything else
// stored inside them is lost.
void initializePeerRecord(Json::Value* record, const std::string& uuid) {
  Json::Value& r = *record;
  r["initialized"] = true;
  r["uuid"] = uuid;
  r["display_name"] = "";
  r["supports_host"] = false;
  r["auto_reconnect"] = true;
  r["peer_as_host"] = Json::Value(Json::objectValue);
  r["peer_as_host"]["allow"] = true;
  r["peer_as_client"] = Json::Value(Json::objectValue);
  r["peer_as_client"]["allow"] = true;
}

// Carries none of the defaults: "initialized" is false, and "unpaired" marks the uuid as removed.
Json::Value peerTombstone(const std::string& uuid) {
  Json::Value record(Json::objectValue);
  record["initialized"] = false;
  record["uuid"] = uuid;
  record["unpaired"] = true;
  return record;
}

}  // namespace networksharing
