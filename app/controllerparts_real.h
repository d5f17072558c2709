#ifndef APP_CONTROLLERPARTS_REAL_H_
#define APP_CONTROLLERPARTS_REAL_H_

#include <memory>

#include "app/controllerparts.h"

namespace kelvaron {

// The local API server's thread "ws-srv", which the watchdog stops and
// waits for during the exit.
class WebsocketApiServer : public LocalApiServer {
 public:
  WebsocketApiServer();
  ~WebsocketApiServer() override;
  bool Start() override;
  void Stop() override;
  WebsocketServer* server() override;

 private:
  std::unique_ptr<WebsocketServer> server_;
};

}  // namespace kelvaron

#endif  // APP_CONTROLLERPARTS_REAL_H_
