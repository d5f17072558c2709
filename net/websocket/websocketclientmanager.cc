#include "net/websocket/websocketclientmanager.h"

#include <libwebsockets.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/paths.h"
#include "net/websocket/asyncwebsocket.h"
#include "net/websocket/basewebsocket.h"
#include "rtc/location.h"
#include "rtc/logging.h"
#include "rtc/thread.h"

namespace kelvaron {
namespace {

// libwebsockets wakes its loop itself when there is work; this is only how
// long one service call may sleep.
constexpr int kServiceWaitMs = 30000;
constexpr auto kIdleSleep = std::chrono::milliseconds(300);

std::mutex g_instance_mutex;
WebSocketClientManager* g_instance = nullptr;

std::string& CaFilePathForTesting() {
  static std::string path;
  return path;
}

std::string DefaultCaFilePath() {
  if (!CaFilePathForTesting().empty()) return CaFilePathForTesting();
  const char* resources = GetResourcePath();
  return std::string(resources && *resources ? resources : ".") + "/" + WebSocketClientManager::kCaFileName;
}

}  // namespace

WebSocketClientManager* WebSocketClientManager::GetInstance() {
  std::lock_guard<std::mutex> lock(g_instance_mutex);
  if (!g_instance) g_instance = new WebSocketClientManager();
  return g_instance;
}

void WebSocketClientManager::Release() {
  WebSocketClientManager* instance;
  {
    std::lock_guard<std::mutex> lock(g_instance_mutex);
    instance = std::exchange(g_instance, nullptr);
  }
  delete instance;
}

const rtc::RecursiveCriticalSection* WebSocketClientManager::lock() {
  static const rtc::RecursiveCriticalSection* const lock = new rtc::RecursiveCriticalSection();
  return lock;
}

void WebSocketClientManager::SetCaFilePathForTesting(const std::string& path) { CaFilePathForTesting() = path; }

WebSocketClientManager::WebSocketClientManager() : ca_file_path_(DefaultCaFilePath()) {}

WebSocketClientManager::~WebSocketClientManager() {
  {
    rtc::CritScope scope(lock());
    deallocating_ = true;
    RTC_LOG(LS_INFO) << "LWS Deallocated";
    WakeUp();
  }
  if (thread_) thread_->Stop();
  RTC_LOG(LS_INFO) << "LWS thread has stopped";
  rtc::CritScope scope(lock());
  run_state_.reset();
  for (auto& [descriptor, connection] : connections_) connection->DestroyVhost();
  connections_.clear();
  if (context_) lws_context_destroy(std::exchange(context_, nullptr));
}

void WebSocketClientManager::AddConnection(AsyncWebSocket* socket, int descriptor) {
  rtc::CritScope scope(lock());
  RTC_LOG(LS_INFO) << "LWS Add Connection: " << descriptor << ", " << socket->GetLocalAddress().port();
  pending_additions_.emplace_back(descriptor, socket);
  WakeUp();
  if (running_) return;

  running_ = true;
  run_state_ = std::make_shared<int>(0);
  // The previous thread ended its task (it cleared |running_| last, under
  // this lock), so replacing it only joins a finished thread.
  thread_ = rtc::Thread::Create();
  thread_->SetName("WSClientThread");
  RTC_LOG(LS_INFO) << "LWS calling start";
  thread_->Start();
  std::weak_ptr<int> run_state = run_state_;
  thread_->PostTask(
      [this, run_state] {
        while (!run_state.expired()) {
          Run();
          rtc::CritScope scope(lock());
          // Connections added while the loop was ending start it again.
          if (!deallocating_ && !pending_additions_.empty()) continue;
          RTC_LOG(LS_INFO) << "LWS no longer running";
          rtc::Thread::Current()->Quit();
          running_ = false;
          return;
        }
      },
      rtc::Location("AddConnection", __FILE__, __LINE__));
}

void WebSocketClientManager::Run() {
  while (true) {
    bool removals;
    bool additions;
    {
      rtc::CritScope scope(lock());
      if (deallocating_) break;
      removals = !pending_removals_.empty();
      additions = !pending_additions_.empty();
    }
    if (removals) ProcessRemovals();
    if (additions) ProcessAddConnection();
    lws_context* context;
    {
      rtc::CritScope scope(lock());
      // A connection added in the pass that removed the last one keeps the
      // loop going.
      if (stop_ && !connections_.empty()) stop_ = false;
      if (stop_ || deallocating_) break;
      context = context_;
    }
    if (context) {
      lws_service(context, kServiceWaitMs);
    } else {
      std::this_thread::sleep_for(kIdleSleep);
    }
  }
  rtc::CritScope scope(lock());
  RTC_LOG(LS_INFO) << "LWS destroying the context";
  for (auto& [descriptor, connection] : connections_) connection->DestroyVhost();
  connections_.clear();
  if (context_) lws_context_destroy(std::exchange(context_, nullptr));
  stop_ = false;
  pending_removals_.clear();
}

void WebSocketClientManager::ProcessAddConnection() {
  rtc::CritScope scope(lock());
  RTC_LOG(LS_INFO) << "LWS ProcessAddConnection";
  if (!context_) {
    lws_context_creation_info info;
    std::memset(&info, 0, sizeof(info));
    info.port = CONTEXT_PORT_NO_LISTEN;
    info.protocols = BaseWebSocket::Protocols();
    info.client_ssl_ca_filepath = ca_file_path_.c_str();
    // Trust comes from the CA file alone, not from the system's store.
    info.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT | LWS_SERVER_OPTION_EXPLICIT_VHOSTS |
                   LWS_SERVER_OPTION_DISABLE_OS_CA_CERTS;
    info.user = this;
    context_ = lws_create_context(&info);
    if (!context_) {
      RTC_LOG(LS_ERROR) << "LWS Failed to create context";
      // Their sockets learn it at once instead of waiting for a time-out.
      for (auto& [descriptor, socket] : pending_additions_) socket->PostMessage(AsyncWebSocket::MSG_WS_CLOSE);
      pending_additions_.clear();
      return;
    }
  }
  std::vector<std::pair<int, AsyncWebSocket*>> additions = std::move(pending_additions_);
  pending_additions_.clear();
  for (auto& [descriptor, socket] : additions) {
    auto connection = std::make_unique<BaseWebSocket>(this, descriptor, socket, ca_file_path_);
    BaseWebSocket* added = connection.get();
    connections_.emplace_back(descriptor, std::move(connection));
    if (!added->CreateVhost(context_)) {
      RTC_LOG(LS_ERROR) << "LWS Failed to create vhost for fd " << descriptor;
      socket->PostMessage(AsyncWebSocket::MSG_WS_CLOSE);
      connections_.pop_back();
      continue;
    }
    socket->PostMessage(AsyncWebSocket::MSG_WS_CONNECTING);
  }
  RTC_LOG(LS_INFO) << "LWS Done ProcessAddConnection";
}

void WebSocketClientManager::ProcessRemovals() {
  rtc::CritScope scope(lock());
  RTC_LOG(LS_INFO) << "LWS destroying the vhost";
  for (int descriptor : pending_removals_) {
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (it->first != descriptor) {
        ++it;
        continue;
      }
      RTC_LOG(LS_INFO) << "LWS SOCKET REMOVE FD = " << descriptor;
      it->second->DestroyVhost();
      it = connections_.erase(it);
    }
  }
  pending_removals_.clear();
  if (connections_.empty()) stop_ = true;
}

void WebSocketClientManager::RemoveConnection(int descriptor, bool external) {
  rtc::CritScope scope(lock());
  RTC_LOG(LS_INFO) << "LWS_REMOVE_CONNECTION: " << descriptor << " external: " << external;
  if (BaseWebSocket* connection = FindConnection(descriptor)) {
    if (AsyncWebSocket* socket = connection->socket()) {
      pending_removals_.push_back(descriptor);
      if (external) {
        WakeUp();
      } else {
        socket->set_removed();
        socket->PostMessage(AsyncWebSocket::MSG_WS_CLOSE);
      }
      connection->forget_socket();
    }
  } else {
    RTC_LOG(LS_INFO) << "LWS remove not found";
  }
  auto pending = std::find_if(pending_additions_.begin(), pending_additions_.end(),
                              [descriptor](const auto& addition) { return addition.first == descriptor; });
  if (pending != pending_additions_.end()) {
    pending_additions_.erase(pending);
    RTC_LOG(LS_INFO) << "LWS removing connection before creation";
  } else {
    RTC_LOG(LS_INFO) << "LWS no connection in creation vector to remove";
  }
}

void WebSocketClientManager::SetDescriptorAdopted(int descriptor, bool value) {
  rtc::CritScope scope(lock());
  BaseWebSocket* connection = FindConnection(descriptor);
  if (connection && connection->socket()) connection->socket()->set_adopted(value);
}

void WebSocketClientManager::PostToSocket(int descriptor, uint32_t message_id) {
  rtc::CritScope scope(lock());
  BaseWebSocket* connection = FindConnection(descriptor);
  if (connection && connection->socket()) connection->socket()->PostMessage(message_id);
}

void WebSocketClientManager::CloseDescriptor(int descriptor) {
  rtc::CritScope scope(lock());
  if (descriptor >= 0) close(descriptor);
}

bool WebSocketClientManager::IsRunning() const {
  rtc::CritScope scope(lock());
  return running_;
}

size_t WebSocketClientManager::ConnectionCountForTesting() const {
  rtc::CritScope scope(lock());
  return connections_.size();
}

bool WebSocketClientManager::IsConnection(const BaseWebSocket* connection) const {
  for (const auto& [descriptor, listed] : connections_) {
    if (listed.get() == connection) return true;
  }
  return false;
}

BaseWebSocket* WebSocketClientManager::FindConnection(int descriptor) const {
  for (const auto& [listed_descriptor, connection] : connections_) {
    if (listed_descriptor == descriptor) return connection.get();
  }
  return nullptr;
}

void WebSocketClientManager::WakeUp() {
  if (context_) lws_cancel_service(context_);
}

}  // namespace kelvaron
