/*
 * Creates one flag per target thread on first request and, under the same lock, switches them all
 * off when the handler dies.
 */
#include "rtc/message_handler.h"

namespace rtc {

MessageHandler::~MessageHandler() {
  CritScope lock(&crit_);
  for (auto& [thread, flag] : flags_) flag->SetNotAlive();
  flags_.clear();
}

std::shared_ptr<webrtc::PendingTaskSafetyFlag> MessageHandler::GetSafetyFlag(Thread* thread) {
  CritScope lock(&crit_);
  auto& flag = flags_[thread];
  if (!flag) flag = webrtc::PendingTaskSafetyFlag::Create();
  return flag;
}

}  // namespace rtc
