#include "app/controllerparts.h"

#include <unistd.h>

#include <algorithm>

#include "app/api/eventprotocol.h"
#include "app/api/uifileserver.h"
#include "app/api/websocketserver.h"
#include "app/appmonitor.h"
#include "app/controllerparts_real.h"
#include "app/kelvaron.h"
#include "app/messagedata.h"
#include "base/paths.h"
#include "rtc/logging.h"

namespace kelvaron {

std::string NetworkSharing::GetDisplayName(const std::string& configured) {
  if (!configured.empty()) return configured;
  char host[256] = {};
  if (gethostname(host, sizeof(host) - 1) != 0) return std::string();
  return host;
}

WebsocketApiServer::WebsocketApiServer(const std::string& bind_address, uint16_t port) {
  SetUiFileExclusions({GetDataPath(), GetTempPath(), GetCrashPath()});
  // Reports stop once the exit has begun, or when there is no watchdog to
  // run one.
  SetEventExitingCheck([] {
    AppMonitor* monitor = AppMonitor::GetInstance();
    return !monitor || monitor->IsExiting();
  });
  server_ = std::make_unique<WebsocketServer>(bind_address, port, GetResourcePath(), "", [] {
    if (AppMonitor* monitor = AppMonitor::GetInstance()) monitor->SignalWSExited();
  });
}

WebsocketApiServer::~WebsocketApiServer() = default;

void WebsocketApiServer::SetApiProtection(bool enabled) { server_->SetApiProtection(enabled); }

bool WebsocketApiServer::Start() {
  server_->Start();
  return true;
}

void WebsocketApiServer::Stop() { server_->Stop(); }

WebsocketServer* WebsocketApiServer::server() { return server_.get(); }

}  // namespace kelvaron

namespace kelvaron {
namespace {

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string Member(const Json::Value& server, const char* name) {
  const Json::Value& value = server.isObject() ? server[name] : Json::Value::nullSingleton();
  return value.isString() ? value.asString() : std::string();
}

// Whether |server| lies at |location| ("country[|city[|num]]", parts
// compared without case).
bool AtLocation(const Json::Value& server, const std::string& location) {
  const char* members[] = {"country", "city", "num"};
  size_t start = 0;
  for (const char* member : members) {
    const size_t bar = location.find('|', start);
    const std::string part = location.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    if (!part.empty() && Lower(part) != Lower(Member(server, member))) return false;
    if (bar == std::string::npos) return true;
    start = bar + 1;
  }
  return true;
}

constexpr size_t kMostRankedServers = 25;

}  // namespace

void DirectoryAutoConnect::SetDirectory(std::shared_ptr<Json::Value> directory) {
  std::lock_guard<std::mutex> lock(mutex_);
  directory_ = std::move(directory);
}

void DirectoryAutoConnect::Run(const std::string& method, bool exact, bool, const std::string& excluded_id) {
  std::shared_ptr<Json::Value> directory;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    directory = directory_;
  }
  RTC_LOG(LS_INFO) << "called AutoConnect.Run(" << method << ") excluding '" << excluded_id << "'";
  std::vector<Json::Value> chosen;
  const bool any_public = method == "user" || method == "userpublic" || method == "p2p";
  const bool words = any_public || method == "userprivate";
  if (directory && directory->isArray()) {
    for (const Json::Value& server : *directory) {
      if (!server.isObject() || (!excluded_id.empty() && Member(server, "id") == excluded_id)) continue;
      const bool is_private = Member(server, "private") == "yes";
      bool take;
      if (exact) {
        take = method == Member(server, "name") || method == Member(server, "longName") || method == Member(server, "id");
      } else if (words) {
        take = method == "userprivate" ? is_private : !is_private;
        if (method == "p2p") take = take && Member(server, "torrent") == "yes";
      } else {
        take = AtLocation(server, method);
      }
      if (take) chosen.push_back(server);
      if (chosen.size() == kMostRankedServers) break;
    }
  }
  if (chosen.empty()) {
    const char* key = exact ? "{{SERVERREQ.AUTOCONNECT.NO_SERVERS_IN_EXACT}}" : "{{SERVERREQ.AUTOCONNECT.NO_SERVERS_IN_COUNTRY}}";
    Kelvaron::PostToMainThread(RTC_FROM_HERE, nullptr, MSG_AUTO_CONNECT_FAILURE,
                               new ServerErrorMessageData(DIRECTORY_ERROR, key), 0);
    return;
  }
  Kelvaron::PostToMainThread(RTC_FROM_HERE, nullptr, MSG_AUTO_CONNECT_SUCCESS,
                             new RankedServersMessageData(std::move(chosen)), 0);
}

}  // namespace kelvaron
