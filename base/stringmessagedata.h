#ifndef BASE_STRINGMESSAGEDATA_H_
#define BASE_STRINGMESSAGEDATA_H_

#include <string>
#include <utility>

#include "rtc/message_handler.h"

namespace kelvaron {

// Message data carrying one byte string, owned by the message it travels
// with (the text it is built from is moved into it).
class StringMessageData : public rtc::MessageData {
 public:
  explicit StringMessageData(std::string data) : data_(std::move(data)) {}
  const std::string& data() const { return data_; }
  std::string& data() { return data_; }

 private:
  std::string data_;
};

}  // namespace kelvaron

#endif  // BASE_STRINGMESSAGEDATA_H_
