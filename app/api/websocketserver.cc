#include "app/api/websocketserver.h"

#include <arpa/inet.h>
#include <libwebsockets.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "app/api/admission.h"
#include "app/api/eventprotocol.h"
#include "app/api/uifileserver.h"
#include "rtc/logging.h"
#include "rtc/thread.h"

namespace {

int HttpOnly(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
  return kelvaron::HttpOnlyCallback(wsi, reason, user, in, len);
}

int EventProtocol(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
  return kelvaron::EventProtocolCallback(wsi, reason, user, in, len);
}

// "http-only" first: the library hands the first protocol every plain HTTP
// request.
const lws_protocols kProtocols[] = {
    {"http-only", HttpOnly, 0, 0, 0, nullptr, 0},
    {kelvaron::kEventProtocolName, EventProtocol, sizeof(kelvaron::EventSessionData), kelvaron::kEventRxBufferSize,
     0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

// False when |port| on the numeric |address| cannot be bound now; names and
// no-listen ports are left to the library.
bool PortFree(const std::string& address, int port) {
  sockaddr_in ipv4{};
  if (port <= 0 || inet_pton(AF_INET, address.c_str(), &ipv4.sin_addr) != 1) return true;
  ipv4.sin_family = AF_INET;
  ipv4.sin_port = htons(static_cast<uint16_t>(port));
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  const bool free = bind(fd, reinterpret_cast<sockaddr*>(&ipv4), sizeof(ipv4)) == 0;
  close(fd);
  return free;
}

// The library's options that make it bind its listener to the numeric
// |address| itself. With its IPv6 support on, the library reads an IPv4
// address given as the interface as no address at all and listens on every
// address of the host; an IPv6 listener would also take IPv4 connections
// unless it is told to be IPv6-only.
uint64_t ListenOptionsFor(const std::string& address) {
  in_addr ipv4;
  if (inet_pton(AF_INET, address.c_str(), &ipv4) == 1) return LWS_SERVER_OPTION_DISABLE_IPV6;
  in6_addr ipv6;
  if (inet_pton(AF_INET6, address.c_str(), &ipv6) == 1) {
    return LWS_SERVER_OPTION_IPV6_V6ONLY_MODIFY | LWS_SERVER_OPTION_IPV6_V6ONLY_VALUE;
  }
  return 0;
}

// The library keeps using the interface text while the context lives.
char g_interface[WebsocketServer::kInterfaceTextSize];

}  // namespace

WebsocketServer::WebsocketServer(const std::string& interface, int port, const std::string& resource_path,
                                 const std::string& socket_path, std::function<void()> on_loop_exit)
    : interface_(interface), port_(port), on_loop_exit_(std::move(on_loop_exit)) {
  {
    rtc::CritScope lock(&lock_);
    resource_path_ = resource_path;
    socket_path_ = socket_path;
  }
  // The checks are process-wide: a new server starts protected even after
  // an earlier one had them off.
  kelvaron::SetHttpHostCheck(true);
  kelvaron::SetEventOriginCheck(true);
  kelvaron::StartFileMapThread(resource_path);
  kelvaron::SetEventServerRunning(true);
}

WebsocketServer::~WebsocketServer() {
  if (thread_) {
    Stop();
    RTC_LOG(LS_INFO) << "~WebsocketServer: Waiting for websocket thread to stop";
    thread_->Stop();
    thread_.reset();
  }
  kelvaron::StopFileMapThread();
}

void WebsocketServer::Start() {
  rtc::CritScope lock(&lock_);
  if (thread_) return;
  stop_requested_ = false;
  recreate_needed_ = false;
  thread_ = rtc::Thread::Create();
  thread_->SetName("ws-srv");
  thread_->SetRunsBlockingLoop();
  thread_->Start();
  thread_->PostTask([this] { Run(); }, RTC_FROM_HERE);
}

void WebsocketServer::Stop() {
  {
    rtc::CritScope lock(&lock_);
    stop_requested_ = true;
  }
  CancelService();
}

void WebsocketServer::CancelService() {
  {
    rtc::CritScope lock(&lock_);
    if (context_) lws_cancel_service(context_);
  }
  kelvaron::ResetEventWake();
}

rtc::Thread* WebsocketServer::GetThread() {
  rtc::CritScope lock(&lock_);
  return thread_.get();
}

void WebsocketServer::SetApiProtection(bool enabled) {
  {
    rtc::CritScope lock(&lock_);
    if (enabled == api_protection_) return;
    api_protection_ = enabled;
  }
  RTC_LOG(LS_INFO) << "Setting API protection to " << (enabled ? "enabled" : "disabled");
  kelvaron::SetHttpHostCheck(enabled);
  kelvaron::SetEventOriginCheck(enabled);
}

void WebsocketServer::Run() {
  RTC_LOG(LS_WARNING) << "WebsocketServer thread running!";
  ServiceLoop();
  RTC_LOG(LS_WARNING) << "WebsocketServer thread exiting.";
}

int WebsocketServer::CreateLwsContext(int port, const std::string& socket_path) {
  RTC_LOG(LS_INFO) << "Creating websocket context on port " << port << " with sock path "
                   << (socket_path.empty() ? "null" : socket_path);
  lws_context_creation_info info;
  std::memset(&info, 0, sizeof(info));
  info.port = socket_path.empty() ? port : CONTEXT_PORT_NO_LISTEN;
  std::snprintf(g_interface, sizeof(g_interface), "%s", interface_.c_str());
  info.iface = g_interface;
  info.options |= ListenOptionsFor(interface_);
  info.protocols = kProtocols;
  info.gid = -1;
  info.uid = -1;
  // A connection holds a header slot from its first byte until its headers
  // are complete. A sender that trickles its headers loses the slot (and
  // the connection) after kHeaderTimeoutSecs, and there are far more slots
  // than a client needs, so a handful of slow connections never leaves a
  // well-formed request waiting.
  info.max_http_header_pool = kHeaderSlots;
  info.timeout_secs_ah_idle = kHeaderTimeoutSecs;

  const kelvaron::LocalAdmission admission(interface_, port);
  kelvaron::SetEventAdmission(admission);
  kelvaron::SetHttpAdmission(admission);

  rtc::CritScope lock(&lock_);
  // The library leaks part of a context that fails to listen; a port that
  // is taken is found out first, without it.
  context_ = PortFree(interface_, info.port) ? lws_create_context(&info) : nullptr;
  if (!context_) {
    lwsl_err("libwebsocket init failed\n");
    return -1;
  }
  kelvaron::SetEventContext(context_);
  return 0;
}

void WebsocketServer::RecreateContext() {
  std::string socket_path;
  {
    rtc::CritScope lock(&lock_);
    kelvaron::SetEventContext(nullptr);
    if (context_) {
      RTC_LOG(LS_INFO) << "Destroying existing lws context";
      lws_context_destroy(context_);
      context_ = nullptr;
    }
    socket_path = socket_path_;
  }
  if (CreateLwsContext(port_, socket_path) == 0) {
    consecutive_failures_ = 0;
    return;
  }
  if (consecutive_failures_++ < kMaxContextFailures - 1) {
    std::this_thread::sleep_for(std::chrono::milliseconds(retry_delay_ms_));
    return;
  }
  rtc::CritScope lock(&lock_);
  stop_requested_ = true;
  RTC_LOG(LS_ERROR) << "Failed to create context, could not obtain socket on port " << port_ << ", exiting...";
}

void WebsocketServer::RequestWrites() {
  rtc::CritScope lock(&lock_);
  if (context_) lws_callback_on_writable_all_protocol(context_, &kProtocols[1]);
}

void WebsocketServer::ServiceLoop() {
  consecutive_failures_ = 0;
  {
    rtc::CritScope lock(&lock_);
    RTC_LOG(LS_INFO) << "Using resource path " << resource_path_;
  }
  RecreateContext();
  int result = 0;
  while (result >= 0) {
    lws_context* context;
    {
      rtc::CritScope lock(&lock_);
      if (stop_requested_) break;
      context = context_;
    }
    if (context) {
      if (kelvaron::TakeEventPendingWrites()) RequestWrites();
      if (port_ != -1) {
        result = lws_service(context, 0);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(kRetryDelayMs));  // nothing to serve without a listener
      }
      kelvaron::RearmEventWake();
      if (result < 0) RTC_LOG(LS_ERROR) << "Error from lws_service " << result;
    } else {
      RTC_LOG(LS_ERROR) << "context is null while running websocket server";
      rtc::CritScope lock(&lock_);
      recreate_needed_ = true;
    }
    bool recreate;
    {
      rtc::CritScope lock(&lock_);
      recreate = recreate_needed_;
    }
    if (recreate) {
      if (kelvaron::TakeEventPendingWrites() && context && port_ != -1) {
        RequestWrites();
        lws_service(context, -1);
      }
      RecreateContext();
      kelvaron::RearmEventWake();
      rtc::CritScope lock(&lock_);
      if (context_) {
        recreate_needed_ = false;
        result = 0;
      }
    }
  }
  {
    rtc::CritScope lock(&lock_);
    kelvaron::ClearEventHandlers();
    kelvaron::SetEventContext(nullptr);
    if (context_) {
      lws_context_destroy(context_);
      context_ = nullptr;
    }
    RTC_LOG(LS_INFO) << "Websocket server exited cleanly";
  }
  if (on_loop_exit_) on_loop_exit_();
}
