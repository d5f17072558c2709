#include "app/controllerparts.h"

#include <unistd.h>

#include "app/api/websocketserver.h"
#include "app/appmonitor.h"
#include "app/controllerparts_real.h"

namespace kelvaron {

std::string NetworkSharing::GetDisplayName(const std::string& configured) {
  if (!configured.empty()) return configured;
  char host[256] = {};
  if (gethostname(host, sizeof(host) - 1) != 0) return std::string();
  return host;
}

WebsocketApiServer::WebsocketApiServer() : server_(std::make_unique<WebsocketServer>()) {}
WebsocketApiServer::~WebsocketApiServer() = default;

bool WebsocketApiServer::Start() {
  // The watchdog waits for the server's loop to end during the exit, and
  // takes an end it did not ask for as a fault.
  return server_->Start([] {
    if (AppMonitor* monitor = AppMonitor::GetInstance()) monitor->SignalWSExited();
  });
}

void WebsocketApiServer::Stop() { server_->Stop(); }

WebsocketServer* WebsocketApiServer::server() { return server_.get(); }

}  // namespace kelvaron
