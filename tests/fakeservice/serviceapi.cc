#include "tests/fakeservice/serviceapi.h"

#include <memory>
#include <vector>

#include "base/crypto.h"
#include "rtc/base64.h"
#include "rtc/json.h"

namespace kelvaron::testing {

std::string JsonText(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, value);
}

FakeReply JsonReply(int status, const std::string& body, int delay_ms) {
  FakeReply reply;
  reply.status = status;
  reply.body = body;
  reply.delay_ms = delay_ms;
  reply.headers.push_back({"Content-Type", "application/json"});
  return reply;
}

std::string LoginPath(const std::string& version) { return kLoginPathPrefix + version; }

std::string AccountCheckPath(const std::string& name) { return std::string(kAccountPath) + "/" + name; }

std::string AccountLinkPath(const std::string& email) { return "/api/v1/users/email/" + email + "/merge"; }

Json::Value ServerEntry(const std::string& id, const std::string& host_name, int api_port,
                        const std::string& public_ip) {
  Json::Value entry(Json::objectValue);
  entry["id"] = id;
  entry["currentState"] = "ONLINE";
  entry["country"] = "us";
  entry["city"] = "new york";
  entry["num"] = 1;
  entry["longName"] = "Test server " + id;
  entry["hostName"] = host_name;
  entry["apiPort"] = api_port;
  entry["publicIP"].append(public_ip);
  entry["currentUsers"] = 12;
  entry["unifiedMetric"] = 0.5;
  return entry;
}

std::string LoginAnswer(const Json::Value& directory, const std::string& email, const Json::Value& apps) {
  Json::Value answer(Json::objectValue);
  answer["userData"]["email"] = email;
  answer["userData"]["plan"] = "test";
  answer["loginDetails"]["kelvaron"]["canLogin"] = true;
  answer["userLocation"]["countryCode"] = "US";
  answer["apps"] = apps;
  answer["defaultSettings"] = Json::Value(Json::objectValue);
  answer["speedservers"] = directory;
  return JsonText(answer);
}

std::string RefusedLoginAnswer(const std::string& type, const std::string& message) {
  Json::Value answer(Json::objectValue);
  answer["userData"] = Json::Value();
  answer["loginDetails"]["kelvaron"]["canLogin"] = false;
  answer["loginDetails"]["kelvaron"]["type"] = type;
  answer["loginDetails"]["kelvaron"]["message"] = message;
  return JsonText(answer);
}

std::string ErrorAnswer(const std::string& error, const Json::Value& hints) {
  Json::Value answer(Json::objectValue);
  answer["error"] = error;
  if (!hints.isNull()) answer["errorBehaviorHints"] = hints;
  return JsonText(answer);
}

std::string AllocationAnswer(const std::string& ipv4, int udp_port, int tcp_port, const std::string& token) {
  Json::Value answer(Json::objectValue);
  answer["token"] = token;
  answer["ports"]["9331/udp"][0]["HostPort"] = std::to_string(udp_port);
  if (tcp_port > 0) answer["ports"]["9331/tcp"][0]["HostPort"] = std::to_string(tcp_port);
  answer["ipAddress"].append(ipv4);
  answer["tun_ipv4"] = "10.202.0.2";
  answer["tun_ipv4_gw"] = "10.202.0.1";
  answer["tun_ipv4_mask"] = "255.255.255.0";
  answer["GlobalIPv6Address"] = Json::Value();
  return JsonText(answer);
}

std::string TokenPairAnswer(const std::string& token, const std::string& refresh_token) {
  Json::Value answer(Json::objectValue);
  answer["token"] = token;
  answer["refreshToken"] = refresh_token;
  return JsonText(answer);
}

std::string ActivationCodeAnswer(const std::string& code, const std::string& url) {
  Json::Value answer(Json::objectValue);
  answer["code"] = code;
  answer["url"] = url;
  return JsonText(answer);
}

std::string MakeLoginToken(int64_t exp, const Json::Value& extra) {
  Json::Value claims = extra.isObject() ? extra : Json::Value(Json::objectValue);
  claims["exp"] = static_cast<Json::Int64>(exp);
  std::string payload = rtc::Base64::Encode(JsonText(claims));
  for (char& c : payload) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!payload.empty() && payload.back() == '=') payload.pop_back();
  return "eyJhbGciOiJIUzI1NiJ9." + payload + ".c2lnbmF0dXJl";
}

namespace {

bool ParseJson(const std::string& text, Json::Value* out) {
  return rtc::ParseJson(text, out);
}

bool HexKey(const std::string& text, std::vector<uint8_t>* key) {
  if (text.size() != 32) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    const std::string pair = text.substr(i, 2);
    if (pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
    key->push_back(static_cast<uint8_t>(std::stoi(pair, nullptr, 16)));
  }
  return true;
}

Json::Value Refuse(std::string* problem, const std::string& why) {
  if (problem) *problem = why;
  return Json::Value();
}

}  // namespace

Json::Value ReadReport(const std::string& path, const std::string& body, const std::string& reporting_key,
                       std::string* problem) {
  Json::Value report;
  if (!ParseJson(body, &report) || !report.isObject()) return Refuse(problem, "not a JSON object");
  if (path == kNetStatsPath) {
    std::vector<uint8_t> key;
    if (!HexKey(reporting_key, &key)) return Refuse(problem, "no reporting key");
    for (const char* member : {"networkStats", "tunnelStats"}) {
      if (!report[member].isString()) return Refuse(problem, std::string(member) + " is not sealed text");
      Json::Value opened;
      if (!ParseJson(decryptString(report[member].asString(), key.data()), &opened) || !opened.isArray())
        return Refuse(problem, std::string(member) + " does not open to an array");
      report[member] = opened;
    }
  } else if (path == kClientDisconnectsPath) {
    const Json::Value& records = report["client-disconnects"];
    if (!records.isArray()) return Refuse(problem, "client-disconnects is not an array");
    for (const Json::Value& record : records) {
      if (!record.isObject() || !record["sessionUUID"].isString() || !record["disconnectReason"].isString())
        return Refuse(problem, "a disconnect record lacks its session or reason");
      if (record.isMember("id")) return Refuse(problem, "a disconnect record carries a row id");
    }
  } else if (path == kClientConnectsPath) {
    if (report["verb"] != "client-connects") return Refuse(problem, "verb is not client-connects");
    if (!report["direct_object"].isObject()) return Refuse(problem, "direct_object is not an object");
    if (!report["indirect_object"].isObject() || !report["indirect_object"].isMember("server"))
      return Refuse(problem, "indirect_object names no server");
  } else {
    return Refuse(problem, "not a report path");
  }
  return report;
}

}  // namespace kelvaron::testing
