#ifndef SDK_RECORDS_SHARING_RECORDS_H_
#define SDK_RECORDS_SHARING_RECORDS_H_

#include <json/value.h>

#include <string>
#include <string_view>

#include "sdk/kelvaron_sdk.h"

// Readers of the network-sharing reports, under the rules of records.h,
// and the connect code a sharing peer hands out.
namespace kelvaronsdk {

// The bytes of Base64 |text| (standard alphabet) up to its first character
// outside the alphabet; a last group without its "=" still gives its bytes.
std::string decodeBase64Prefix(std::string_view text);

// The issuing peer's uuid ("u") of a connect code: Base64 of a JSON object.
// False when the code does not decode to an object with "u".
bool connectCodePeer(std::string_view code, std::string* uuid);

// "report_networksharing_peer_status_change" into |record|, head included
// (its "type" and "msg"); answers true for every status change.
bool readNetworkSharingConnection(const std::string& name, const Json::Value& message,
                                  KelvaronSDK_NetworkSharingConnectionResult* record);
// For the connect calls: only a status change that ends the attempt
// (authenticated, or a non-zero "type").
bool readNetworkShareConnectOutcome(const std::string& name, const Json::Value& message,
                                    KelvaronSDK_NetworkSharingConnectionResult* record);
// For the status listener: every change, delivered without the error flag
// (its code and text stay for the caller to see).
bool readNetworkSharePeerStatus(const std::string& name, const Json::Value& message,
                                KelvaronSDK_NetworkSharingConnectionResult* record);
// "report_networksharing_discovery".
bool readNetworkSharingDiscovery(const std::string& name, const Json::Value& message,
                                 KelvaronSDK_NetworkSharingDiscoveryResult* record);

inline constexpr int kMaxSharingPeers = 32;

// "report_networksharing_settings".
bool readNetworkSharingSettings(const std::string& name, const Json::Value& message,
                                KelvaronSDK_NetworkSharingSettingsResult* record);
// "report_networksharing_sharesavailable": at most 32 peers (the record's
// capacity); more are dropped.
bool readNetworkSharesAvailable(const std::string& name, const Json::Value& message,
                                KelvaronSDK_NetworkSharingAvailableSharesResult* record);

// A peer of "report_networksharing_peer_pair_change" and of the pairing
// listeners' reports (named |report|).
bool readNetworkSharePairPeer(const std::string& report, const std::string& name, const Json::Value& message,
                              KelvaronSDK_NetworkSharingPairResult* record);
// For a pair request or answer: the peer's pair change, or a status change
// that carries an error ("type" not 0) into the head.
bool readNetworkSharePairOutcome(const std::string& name, const Json::Value& message,
                                 KelvaronSDK_NetworkSharingPairResult* record);

}  // namespace kelvaronsdk

#endif  // SDK_RECORDS_SHARING_RECORDS_H_
