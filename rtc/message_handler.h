#ifndef RTC_MESSAGE_HANDLER_H_
#define RTC_MESSAGE_HANDLER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "rtc/critical_section.h"
#include "rtc/location.h"
#include "rtc/pending_task_safety_flag.h"

namespace rtc {

class MessageHandler;
class Thread;

// Matches every id in Thread::Clear and Thread::HasPendingMessage.
constexpr uint32_t MQID_ANY = static_cast<uint32_t>(-1);

// Base of every object carried by a message. Its only operation is the
// virtual destructor, which the queue calls for data it drops.
class MessageData {
 public:
  MessageData() = default;
  MessageData(const MessageData&) = delete;
  MessageData& operator=(const MessageData&) = delete;
  virtual ~MessageData() = default;
};

template <class T>
class TypedMessageData : public MessageData {
 public:
  explicit TypedMessageData(T data) : data_(std::move(data)) {}
  const T& data() const { return data_; }
  T& data() { return data_; }

 private:
  T data_;
};

// What OnMessage receives. The thread deletes |pdata| after OnMessage
// returns; a handler that keeps the data (or deletes it itself) sets
// |pdata| to nullptr.
struct Message {
  Location posted_from;
  MessageHandler* phandler = nullptr;
  uint32_t message_id = 0;
  MessageData* pdata = nullptr;
};

// Base of every object that receives numbered messages. A message never
// reaches a destroyed handler: each post carries the handler's safety flag
// for the target thread, and the destructor switches every flag off, so
// messages still queued on any thread are dropped with their data.
//
// Any thread may post to a handler; OnMessage runs on the target thread.
// A handler must not be destroyed while its OnMessage runs on another
// thread: the flags only guard messages that have not started.
class MessageHandler {
 public:
  virtual ~MessageHandler();
  virtual void OnMessage(Message* msg) = 0;

  // The flag for messages to |thread|; one per target thread, shared by all
  // posters. Thread-safe.
  std::shared_ptr<webrtc::PendingTaskSafetyFlag> GetSafetyFlag(Thread* thread);

 protected:
  MessageHandler() = default;

 private:
  RecursiveCriticalSection crit_;
  std::map<Thread*, std::shared_ptr<webrtc::PendingTaskSafetyFlag>> flags_;
};

}  // namespace rtc

#endif  // RTC_MESSAGE_HANDLER_H_
