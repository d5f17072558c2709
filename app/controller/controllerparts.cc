/*
 * Implements the host-name fallback for the sharing display name and the wrapper that owns the
 * local API's web socket server. The wrapper's constructor sets the file exclusions and the event
 * exit check before it builds the server; its other methods work on that server.
 */
#include "app/controller/controllerparts.h"

#include <unistd.h>


#include "app/api/eventprotocol.h"
#include "app/api/uifileserver.h"
#include "app/api/websocketserver.h"
#include "app/appmonitor.h"
#include "app/controllerparts_real.h"
#include "base/paths.h"

namespace kelvaron {

std::string NetworkSharing::GetDisplayName(const std::string& configured) {
  if (!configured.empty()) return configured;
  // Zeroed and one byte longer than gethostname may fill, so a cut-off name still ends in a null.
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
    // The watchdog is looked up when the callback runs, as there may be none by then.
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

