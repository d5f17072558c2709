#include "app/api/websocketserver.h"

#include "rtc/logging.h"
#include "rtc/thread.h"

WebsocketServer::WebsocketServer() = default;

WebsocketServer::~WebsocketServer() {
  if (thread_) thread_->Stop();
}

bool WebsocketServer::Start(std::function<void()> on_exit) {
  if (thread_) return false;
  on_exit_ = std::move(on_exit);
  thread_ = rtc::Thread::Create();
  thread_->SetName("ws-srv");
  return thread_->Start();
}

void WebsocketServer::Stop() {
  if (!thread_ || stopping_.exchange(true)) return;
  // The service loop is the thread's own loop: leaving it is one task there.
  thread_->PostTask(
      [this] {
        RTC_LOG(LS_INFO) << "Websocket server exited cleanly";
        if (on_exit_) on_exit_();
      },
      RTC_FROM_HERE);
}

rtc::Thread* WebsocketServer::GetThread() { return thread_.get(); }
