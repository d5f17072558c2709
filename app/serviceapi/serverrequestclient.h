#ifndef APP_SERVICEAPI_SERVERREQUESTCLIENT_H_
#define APP_SERVICEAPI_SERVERREQUESTCLIENT_H_

#include <json/json.h>

#include <memory>
#include <string>

#include "app/controller/controllerparts.h"
#include "app/serviceapi/serverrequest.h"

namespace kelvaron {

// The service API client as the controller's component: owns the
// ServerRequest (made on the calling thread, the main thread) and passes
// the controller's calls to it. The controller reaches the login road and
// the signals through request().
class ServerRequestClient : public ServiceApiClient {
 public:
  explicit ServerRequestClient(ServerRequestHost* host) : request_(std::make_unique<ServerRequest>(host)) {}

  ServerRequest* request() { return request_.get(); }

  void Start() override { request_->Start(); }
  void Stop() override { request_->Stop(); }
  void SetSessionUuid(const std::string& uuid) override { request_->SetSessionUuid(uuid); }
  void SetEmail(const std::string& email) override { request_->SetEmail(email); }
  void SetToken(const std::string& token) override { request_->SetToken(token); }
  void SetPassword(const std::string& password) override { request_->SetPassword(password); }
  void SetDevMode(bool enabled) override { request_->SetDevMode(enabled); }
  Json::Value GetCurrentServer() override {
    Json::Value server = request_->GetCurrentServer();
    return server.isObject() ? server : Json::Value(Json::objectValue);
  }
  void SetCurrentServer(const Json::Value& server) override { request_->SetCurrentServer(server); }
  void ClearActivationCodeRequest() override { request_->ClearActivationCodeRequest(); }
  void RunDeferredReports(bool send_logout) override { request_->RunDeferredReports(send_logout); }
  void SendDisconnectEventReports() override { request_->SendDisconnectEventReports(); }
  void NotifyNetStats() override { request_->NotifyNetStats(); }
  void SendUlpClientConnectsRequest(const UlpClientConnectsData& data) override {
    request_->SendUlpClientConnectsRequest(data);
  }
  void SendLogReport(const std::string& url, const std::string& email, const std::string& message,
                     const std::string& path, const std::string& file_name) override {
    request_->SendLogReport(url, email, message, path, file_name);
  }
  void AccountCheck(const std::string& name, int automatic) override { request_->AccountCheck(name, automatic); }
  void AccountCreate(const std::string& email, const std::string& password, int automatic) override {
    request_->AccountCreate(email, password, automatic);
  }
  void AccountLink(const std::string& email, const std::string& password, int create_first) override {
    request_->AccountLink(email, password, create_first);
  }
  void RequestActivationCode(const std::string& device_uuid) override { request_->RequestActivationCode(device_uuid); }
  void RequestActivationCodeCheck(const std::string& device_uuid, const std::string& code) override {
    request_->RequestActivationCodeCheck(device_uuid, code);
  }
  void ClearCachedDirectory() override { request_->ClearCachedDirectory(); }
  void AccountDelete() override { request_->AccountDelete(); }
  void SendShareFacebookLike() override { request_->SendShareFacebookLike(); }
  void RequestFeatureFlags() override { request_->RequestFeatureFlags(); }
  void DownloadBypassRemoteList(const std::string& base) override { request_->DownloadBypassRemoteList(base); }

 private:
  std::unique_ptr<ServerRequest> request_;
};

}  // namespace kelvaron

#endif  // APP_SERVICEAPI_SERVERREQUESTCLIENT_H_
