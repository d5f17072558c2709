#ifndef NETWORKSHARING_NETWORKSHAREDATA_H_
#define NETWORKSHARING_NETWORKSHAREDATA_H_

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

#include "rtc/ip_address.h"

// The records sharing devices describe themselves and their shares with, and
// their JSON form with one-letter keys. Plain values; the functions are pure
// and callable from any thread.
namespace networksharing {

// Who a device is: its sharing uuid, account, directory, name and teams.
struct NetworkShareInfo {
  std::string uuid;         // "u": 36 characters
  std::string directory;    // "d": lower-case hexadecimal MD5 of the account's directory
  std::string userId;       // "i"
  std::string displayName;  // "n"
  std::string appName;      // "a"
  std::vector<std::string> teams;  // "t"
  bool allowCrossDirectory = true;  // "x"

  bool operator==(const NetworkShareInfo& other) const = default;
};

// A share a host offers: its user data, then where the host is reached.
struct NetworkShareData : NetworkShareInfo {
  std::vector<rtc::IPAddress> addresses;  // "a" (array of address texts)
  int32_t port = 0;                       // "p"; 0 = none
  rtc::IPAddress localAddress;            // "local_address": this device's address toward the host
  uint32_t scopeId = 0;                   // "scopeId": read, never written
  bool p2p = false;                       // "p2p"
  std::string secretKey;                  // "s"
};

// One flag per key; a writer emits the selected keys only.
enum ShareField : uint32_t {
  kFieldUuid = 1u << 0,
  kFieldDirectory = 1u << 1,
  kFieldUserId = 1u << 2,
  kFieldName = 1u << 3,
  kFieldAppName = 1u << 4,
  kFieldTeams = 1u << 5,
  kFieldCrossDirectory = 1u << 6,
  kFieldSecret = 1u << 7,
  kFieldAddresses = 1u << 8,
  kFieldPort = 1u << 9,
  kFieldP2p = 1u << 10,
  kFieldLocalAddress = 1u << 11,
};
using ShareFieldMask = uint32_t;

// Own user data sent to a connected peer.
constexpr ShareFieldMask kUserDataMask = kFieldUuid | kFieldDirectory | kFieldUserId | kFieldName | kFieldAppName |
                                         kFieldTeams | kFieldCrossDirectory;
// Own user data in the discovery advertisement.
constexpr ShareFieldMask kAdvertisementMask = kFieldUuid | kFieldDirectory | kFieldTeams | kFieldCrossDirectory;
// A share kept in a peer record's network cache. The secret a connect code
// carried is left out: the settings file is no place for it, and once paired
// the token in secure storage is what reconnects.
constexpr ShareFieldMask kNetworkCacheMask = kFieldUuid | kFieldDirectory | kFieldUserId | kFieldName |
                                             kFieldAppName | kFieldTeams | kFieldAddresses | kFieldPort;

// Display names are cut to this many bytes when read.
constexpr size_t kMaxDisplayNameBytes = 32;
constexpr size_t kUuidLength = 36;

Json::Value userDataToJson(const NetworkShareInfo& info, ShareFieldMask mask);
std::string userDataToText(const NetworkShareInfo& info, ShareFieldMask mask);
// The user-data keys, then "p", "a", "s", "p2p", "local_address"; with both
// "a" flags the address array replaces the application name.
Json::Value shareDataToJson(const NetworkShareData& share, ShareFieldMask mask);

// Read the keys present; false when |json| is no object or the uuid is
// still empty afterwards.
bool readUserData(const Json::Value& json, NetworkShareInfo* info);
// |local_override|, when not nil, replaces the local address.
bool readShareData(const Json::Value& json, NetworkShareData* share, const rtc::IPAddress& local_override);

// Plain JSON, or strict Base64 of it, nested any number of times.
bool decodeUserData(const std::string& text, NetworkShareInfo* info);
bool decodeShareData(const std::string& text, NetworkShareData* share, const rtc::IPAddress& local_override);

bool userDataDiffers(const NetworkShareInfo& a, const NetworkShareInfo& b);
bool shareDataDiffers(const NetworkShareData& a, const NetworkShareData& b);
bool sharesTeam(const NetworkShareInfo& a, const NetworkShareInfo& b);

// A random (version 4) UUID text of 36 characters, from the system's
// cryptographic generator.
std::string generateUuid();

// The longest prefix of |text| of at most |max_bytes| bytes that does not
// end inside a UTF-8 sequence.
std::string cutUtf8(const std::string& text, size_t max_bytes);

// Peer records of "network_sharing_peers".
Json::Value newPeerRecord(const std::string& uuid);
Json::Value peerTombstone(const std::string& uuid);
// Applies the new-record defaults to |record|, keeping its other members.
void initializePeerRecord(Json::Value* record, const std::string& uuid);

}  // namespace networksharing

#endif  // NETWORKSHARING_NETWORKSHAREDATA_H_
