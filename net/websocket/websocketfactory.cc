#include "net/websocket/websocketfactory.h"

#include "net/websocket/asyncwebsocket.h"
#include "net/websocket/websocketclientmanager.h"
#include "rtc/logging.h"

namespace kelvaron {

WebSocketFactory::~WebSocketFactory() {
  RTC_LOG(LS_INFO) << "Deleting WebSocketFactory";
  WebSocketClientManager::Release();
}

AsyncWebSocket* WebSocketFactory::CreateClientAsyncWebSocket(const rtc::SocketAddress& local,
                                                             const rtc::SocketAddress& remote,
                                                             const std::string& local_text) {
  auto* socket = new AsyncWebSocket(local, remote, local_text, 0, false);
  socket->Init();
  if (socket->private_descriptor() < 0 || socket->GetPublicDescriptor() < 0) {
    RTC_LOG(LS_INFO) << "Failed to create Client AsyncWebSocket";
    delete socket;
    return nullptr;
  }
  WebSocketClientManager::GetInstance()->AddConnection(socket, socket->private_descriptor());
  return socket;
}

}  // namespace kelvaron
