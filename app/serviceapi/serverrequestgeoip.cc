// The geo-IP location and feature-flag requests of the service API client.

#include <map>

#include "app/controller/messagedata.h"
#include "app/serviceapi/serverrequest.h"
#include "app/settings/location.h"
#include "rtc/ip_address.h"
#include "rtc/json.h"
#include "rtc/logging.h"
#include "rtc/thread.h"
#include "urlfetcher/urlfetcher.h"

namespace kelvaron {

namespace {

using TextMessageData = rtc::TypedMessageData<std::string>;

// Adapter type bit of a link shared by a nearby device: what the service
// sees there is the sharing device's network, not ours.
constexpr uint32_t kShareClientType = 2048;

std::string NonEmptyText(const Json::Value& value) {
  return value.isString() ? value.asString() : std::string();
}

// The service would see the tunnel server's address for a connection that
// is relayed; tell it the address the connection really leaves from.
std::map<std::string, Json::Value> ForwardingHeaders(const Json::Value& stats) {
  std::map<std::string, Json::Value> headers;
  if (!stats.isArray()) return headers;
  for (const Json::Value& entry : stats) {
    if (!entry.isObject() || !entry["localIp"].isString()) continue;
    const std::string local = entry["localIp"].asString();
    const std::string private_ip = NonEmptyText(entry["privateIp"]);
    if (NonEmptyText(entry["protocol"]) == "https" || local == private_ip) continue;
    Json::Value header(Json::objectValue);
    header["header"] = "X-Forwarded-For";
    header["value"] = local;
    Json::Value list(Json::arrayValue);
    list.append(header);
    headers[private_ip] = list;
  }
  return headers;
}

std::string MaskedAddress(const Json::Value& ip) {
  rtc::IPAddress address;
  if (!ip.isString() || !rtc::IPFromString(ip.asString(), &address)) return std::string();
  return address.ToSensitiveString();
}

}  // namespace

void ServerRequest::RequestGeoipLocation(const Json::Value& connection_stats) {
  std::vector<RequestNetwork> networks = GetRequestNetworks();
  if (networks.empty()) {
    SignalGeoipComplete(Json::Value());
    return;
  }
  if (stopped_ || !web_req_1_) return;
  web_req_1_->Clear(this, MSG_GEOIP_REQUEST);
  if (PostToWorker(web_req_1_.get(), MSG_GEOIP_REQUEST,
                   new NetworksJsonMessageData(connection_stats, std::move(networks), 0)))
    SignalServerRequestActive();
}

void ServerRequest::RunGeoipLocationRequest(NetworksJsonMessageData* data) {
  RTC_LOG(LS_INFO) << "fetching geoip...";
  URLFetcher* fetcher = CreateFetcher();
  SetupRequest(fetcher, "/api/v1/location", "Geoip Request", nullptr, data, METHOD_DEFAULT, "", AUTH_MODE_NONE,
               false);
  fetcher->SetTimeout(20);
  fetcher->SetRequestNetworks(data->networks, false);
  // Every network is asked at once; the answers that came within five
  // seconds of the first one count.
  fetcher->EnableMultiResult(5);
  fetcher->SetNetworkHeaders(ForwardingHeaders(data->entry));
  fetcher->Start();
  if (fetcher->Succeeded())
    PostToMain(MSG_SUCCESSFUL_DIRECTORY_URL, new TextMessageData("https://" + fetcher->GetHost()));
  if (fetcher->GetHttpStatus() != 200) {
    PostToMain(MSG_GEOIP_RESULT, new JsonMessageData(Json::Value()));
    RemoveFetcher(fetcher);
    return;
  }
  Json::Value best;
  Json::Value per_network;
  for (const URLRequest::NetworkResult& result : fetcher->GetResults()) {
    if (result.httpStatus != 200) continue;
    Json::Value answer;
    if (!rtc::ParseJson(result.body, &answer) || !answer.isObject() || !answer["results"].isObject())
      continue;
    const Json::Value& records = answer["results"];
    for (const std::string& name : records.getMemberNames()) {
      const Json::Value& record = records[name];
      if (!record.isObject()) continue;
      if (record.isMember("latitude") && record.isMember("longitude") &&
          (best.isNull() || LocationManager::CompareAccuracy(best, record) > 0))
        best = record;
      if (!result.network || result.network->type == kShareClientType) continue;
      Json::Value& entry = per_network[result.network->address];
      entry["publicIp"] = MaskedAddress(answer["ip"]);
      const std::string type = NonEmptyText(record["connectionType"]["connectionType"]);
      if (!type.empty()) entry["type"] = type;
      const std::string isp = NonEmptyText(record["isp"]["isp"]);
      if (!isp.empty()) entry["isp"] = isp;
      const std::string country = NonEmptyText(record["countryCode"]);
      if (!country.empty()) entry["countryCode"] = country;
    }
  }
  PostToMain(MSG_GEOIP_RESULT, new JsonMessageData(best));
  PostToMain(MSG_DYNAMIC_CONNECTION_DATA, new JsonMessageData(per_network));
  RemoveFetcher(fetcher);
}

void ServerRequest::RequestFeatureFlags() {
  std::vector<RequestNetwork> networks = GetRequestNetworks();
  if (networks.empty()) return;
  if (PostToWorker(web_req_1_.get(), MSG_FEATURE_FLAGS_REQUEST, new RequestNetworksMessageData(std::move(networks))))
    SignalServerRequestActive();
}

void ServerRequest::RunFeatureFlagsRequest(RequestNetworksMessageData* data) {
  RTC_LOG(LS_INFO) << "pulling feature flags...";
  const Json::Value body(Json::objectValue);
  URLFetcher* fetcher = CreateFetcher();
  SetupRequest(fetcher, "/api/v1/globalSettings", "Feature Flags", &body, data, METHOD_POST, "", AUTH_MODE_NONE,
               false);
  fetcher->Start();
  if (fetcher->Succeeded()) {
    RTC_LOG(LS_INFO) << "Feature flags succeeded";
    PostToMain(MSG_SUCCESSFUL_DIRECTORY_URL, new TextMessageData("https://" + fetcher->GetHost()));
  }
  const std::string text = fetcher->GetResponseBody();
  Json::Value flags;
  const int status = fetcher->GetHttpStatus();
  if (rtc::ParseJson(text, &flags) && flags.isObject() && status == 200) {
    PostToMain(MSG_FEATURE_FLAGS, new JsonMessageData(flags));
  } else {
    MakeRequestErrorJson("featureflags", fetcher,
                         status <= 0 ? std::string("Feature flags failed")
                                     : "Feature flags failed with http status " + std::to_string(status));
    PostToMain(MSG_FEATURE_FLAGS, new JsonMessageData(Json::Value()));
  }
  RemoveFetcher(fetcher);
}

}  // namespace kelvaron
