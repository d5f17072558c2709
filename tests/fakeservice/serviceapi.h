#ifndef TESTS_FAKESERVICE_SERVICEAPI_H_
#define TESTS_FAKESERVICE_SERVICEAPI_H_

#include <cstdint>
#include <string>

#include "json/json.h"
#include "tests/fakeservice/fakeservice.h"

// The service API's endpoints as the fake service answers them: the paths
// the client calls and bodies of the answers the service gives, to script
// with FakeService::Script (or by hand, through the program's options).
namespace kelvaron::testing {

inline constexpr char kLoginPathPrefix[] = "/api/v1/users/login/";
inline constexpr char kRefreshPath[] = "/api/v1/devices/refresh";
inline constexpr char kActivationCodePath[] = "/api/v1/devices/code";
inline constexpr char kActivationCheckPath[] = "/api/v1/devices/activate";
inline constexpr char kAllocatePath[] = "/api/create";
// Account check is "/api/account/<name>"; create is the bare prefix.
inline constexpr char kAccountPath[] = "/api/account";
inline constexpr char kAccountDeletionPath[] = "/api/v1/users/gdpr";
inline constexpr char kNetStatsPath[] = "/api/v1/users/net-stats";
inline constexpr char kClientConnectsPath[] = "/api/v1/users/ulp";
inline constexpr char kClientDisconnectsPath[] = "/api/v1/users/client-disconnects";
inline constexpr char kLogoutPath[] = "/api/v1/users/logout";

// "/api/v1/users/login/<version>".
std::string LoginPath(const std::string& version);

// "/api/account/<name>" and "/api/v1/users/email/<email>/merge" as the
// service sees them (names decoded).
std::string AccountCheckPath(const std::string& name);
std::string AccountLinkPath(const std::string& email);

// A directory entry of an online server whose API is at
// https://<host_name>:<api_port>, reached at |public_ip|.
Json::Value ServerEntry(const std::string& id, const std::string& host_name, int api_port,
                        const std::string& public_ip);

// A login that succeeds for |email| with the servers of |directory|.
std::string LoginAnswer(const Json::Value& directory, const std::string& email,
                        const Json::Value& apps = Json::Value(Json::arrayValue));
// A login refused with reason |type| ("BAD_CREDENTIALS", ...).
std::string RefusedLoginAnswer(const std::string& type, const std::string& message);
// An error answer with "error" text and the given behaviour hints object
// (null for none).
std::string ErrorAnswer(const std::string& error, const Json::Value& hints = Json::Value());

// An allocation whose UDP (and, when above 0, TCP) candidates are
// |ipv4|:port, with the server token |token|.
std::string AllocationAnswer(const std::string& ipv4, int udp_port, int tcp_port, const std::string& token);

// {"token", "refreshToken"}.
std::string TokenPairAnswer(const std::string& token, const std::string& refresh_token);
// {"code", "url"}.
std::string ActivationCodeAnswer(const std::string& code, const std::string& url);

// A signed-token lookalike whose payload (base64url, no padding) holds
// "exp" and |extra| members; the signature is not checked by anyone.
std::string MakeLoginToken(int64_t exp, const Json::Value& extra = Json::Value());

// What the service takes from a report sent to one of the report paths
// above: the body with the statistics of a net-stats report opened with
// |reporting_key| (32 hexadecimal digits). Null, with |problem| saying why,
// when the service would refuse it: not a JSON object, a member missing or
// of the wrong kind, statistics that do not open to a JSON array, or a
// disconnect record that still carries the client's own row id.
Json::Value ReadReport(const std::string& path, const std::string& body, const std::string& reporting_key,
                       std::string* problem);

// Compact JSON text.
std::string JsonText(const Json::Value& value);

FakeReply JsonReply(int status, const std::string& body, int delay_ms = 0);

}  // namespace kelvaron::testing

#endif  // TESTS_FAKESERVICE_SERVICEAPI_H_
