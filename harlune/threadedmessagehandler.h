#ifndef HARLUNE_THREADEDMESSAGEHANDLER_H_
#define HARLUNE_THREADEDMESSAGEHANDLER_H_

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/message_handler.h"
#include "rtc/thread.h"

// What a ThreadedMessageHandlerProxy delivers to: numbered messages, on the
// proxy's thread.
class MessageTarget {
 public:
  virtual ~MessageTarget() = default;
  virtual void OnMessage(rtc::Message* msg) = 0;
};

// Lets an object that is not itself a message handler receive numbered
// messages, at once or after a delay, on a chosen thread (or on a thread of
// its own), and withdraw them again. Messages still queued when the proxy
// goes are dropped with their data; the target must outlive the proxy.
//
// Thread: any thread may post, clear and destroy; the target's OnMessage
// runs on the proxy's thread. |mutex_| guards |inner_| and |thread_|.
class ThreadedMessageHandlerProxy {
 public:
  // How long the constructor waits for its handler to be made on the
  // proxy's thread.
  static constexpr int kCreationWaitMs = 5000;

  // An empty |thread| gives the proxy a thread of its own.
  ThreadedMessageHandlerProxy(MessageTarget* target, std::shared_ptr<rtc::Thread> thread);
  ~ThreadedMessageHandlerProxy();
  ThreadedMessageHandlerProxy(const ThreadedMessageHandlerProxy&) = delete;
  ThreadedMessageHandlerProxy& operator=(const ThreadedMessageHandlerProxy&) = delete;

  // The proxy takes |data| in every case.
  void Post(uint32_t id, rtc::MessageData* data = nullptr);
  void PostDelayed(int delay_ms, uint32_t id, rtc::MessageData* data = nullptr);
  // Withdraws the messages of |id| not delivered yet.
  void Clear(uint32_t id);

  rtc::Thread* thread() const { return thread_.get(); }

 private:
  class InnerHandler : public rtc::MessageHandler {
   public:
    explicit InnerHandler(MessageTarget* target) : target_(target) {}
    void OnMessage(rtc::Message* msg) override { target_->OnMessage(msg); }

   private:
    MessageTarget* const target_;
  };

  void MakeInner();

  MessageTarget* const target_;
  std::mutex mutex_;
  std::condition_variable created_;
  InnerHandler* inner_ = nullptr;
  std::shared_ptr<rtc::Thread> thread_;
};

// Flags of runCommand.
inline constexpr int kRunAndWait = 0x1;       // run on the calling thread and wait
inline constexpr int kSingleInstance = 0x100;  // refuse while the same command runs

// Starts a program by its argument vector (never a line for a shell) on
// the shell-command thread "sys-cmd", or on the calling thread with
// kRunAndWait. With kSingleInstance the same vector is refused ("already
// spawned " in the log) until its earlier run has ended. Failures are only
// logged. Thread: any.
void runCommand(const std::vector<std::string>& command, int flags);

#endif  // HARLUNE_THREADEDMESSAGEHANDLER_H_
