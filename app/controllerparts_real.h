#ifndef APP_CONTROLLERPARTS_REAL_H_
#define APP_CONTROLLERPARTS_REAL_H_

#include <cstdint>
#include <memory>
#include <string>

#include "app/controller/controllerparts.h"

namespace kelvaron {

// The local API server on the service's address and port, serving the
// resource folder's files (never those of the data, temporary or crash
// folders). Its thread "ws-srv" is stopped and waited for by the watchdog
// during the exit, which takes an end it did not ask for as a fault.
class WebsocketApiServer : public LocalApiServer {
 public:
  WebsocketApiServer(const std::string& bind_address, uint16_t port);
  ~WebsocketApiServer() override;
  void SetApiProtection(bool enabled) override;
  bool Start() override;
  void Stop() override;
  WebsocketServer* server() override;

 private:
  std::unique_ptr<WebsocketServer> server_;
};

}  // namespace kelvaron

#endif  // APP_CONTROLLERPARTS_REAL_H_
