#ifndef APP_CONTROLLER_MESSAGEDATA_H_
#define APP_CONTROLLER_MESSAGEDATA_H_

#include <json/json.h>

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/stringmessagedata.h"
#include "rtc/message_handler.h"
#include "rtc/socket_address.h"

// Data objects of the controller's settings messages. Each is owned by the
// message it travels with and deleted with it; nothing in them is shared.
namespace kelvaron {

// One bool or one number: unsigned 32-bit, double, signed 32-bit, unsigned
// 16-bit or unsigned 64-bit.
class ValueMessageData : public rtc::MessageData {
 public:
  explicit ValueMessageData(bool value) : value_(value) {}
  explicit ValueMessageData(uint32_t value) : value_(value) {}
  explicit ValueMessageData(double value) : value_(value) {}
  explicit ValueMessageData(int32_t value) : value_(value) {}
  explicit ValueMessageData(uint16_t value) : value_(value) {}
  explicit ValueMessageData(uint64_t value) : value_(value) {}

  bool is_bool() const { return std::holds_alternative<bool>(value_); }
  bool is_uint() const { return std::holds_alternative<uint32_t>(value_); }
  bool is_double() const { return std::holds_alternative<double>(value_); }
  bool is_int() const { return std::holds_alternative<int32_t>(value_); }
  bool is_uint16() const { return std::holds_alternative<uint16_t>(value_); }
  bool is_uint64() const { return std::holds_alternative<uint64_t>(value_); }
  // The value as the type asked for: a bool is 0 or 1, a number is true
  // unless zero.
  bool bool_value() const;
  uint32_t uint_value() const;
  double double_value() const;
  int32_t int_value() const;
  uint64_t uint64_value() const;

 private:
  std::variant<bool, uint32_t, double, int32_t, uint16_t, uint64_t> value_;
};

// The bool of a ValueMessageData, false for anything else.
inline bool MessageBool(const rtc::MessageData* data) {
  auto* value = dynamic_cast<const ValueMessageData*>(data);
  return value && value->bool_value();
}

// The text of a StringMessageData, empty for anything else.
inline std::string MessageText(const rtc::MessageData* data) {
  auto* text = dynamic_cast<const StringMessageData*>(data);
  return text ? text->data() : std::string();
}

inline bool ValueMessageData::bool_value() const {
  return std::visit([](auto v) { return v != 0; }, value_);
}
inline uint32_t ValueMessageData::uint_value() const {
  return std::visit([](auto v) { return static_cast<uint32_t>(v); }, value_);
}
inline double ValueMessageData::double_value() const {
  return std::visit([](auto v) { return static_cast<double>(v); }, value_);
}
inline int32_t ValueMessageData::int_value() const {
  return std::visit([](auto v) { return static_cast<int32_t>(v); }, value_);
}
inline uint64_t ValueMessageData::uint64_value() const {
  return std::visit([](auto v) { return static_cast<uint64_t>(v); }, value_);
}

// Two flags: IPv4 allowed, then IPv6 allowed.
class BoolPairMessageData : public rtc::MessageData {
 public:
  BoolPairMessageData(bool first, bool second) : first(first), second(second) {}
  bool first;
  bool second;
};

// Two counts: upload, then download.
class UIntPairMessageData : public rtc::MessageData {
 public:
  UIntPairMessageData(uint32_t first, uint32_t second) : first(first), second(second) {}
  uint32_t first;
  uint32_t second;
};

class StringBoolMessageData : public rtc::MessageData {
 public:
  StringBoolMessageData(std::string text, bool value) : text(std::move(text)), value(value) {}
  std::string text;
  bool value;
};

class StringPairMessageData : public rtc::MessageData {
 public:
  StringPairMessageData(std::string first, std::string second) : first(std::move(first)), second(std::move(second)) {}
  std::string first;
  std::string second;
};

class JsonMessageData : public rtc::MessageData {
 public:
  explicit JsonMessageData(Json::Value json) : json(std::move(json)) {}
  Json::Value json;
};

// "merge" true: the object is merged member by member into the stored
// vendor settings; false: it replaces them.
class JsonMergeMessageData : public rtc::MessageData {
 public:
  JsonMergeMessageData(Json::Value settings, bool merge) : settings(std::move(settings)), merge(merge) {}
  Json::Value settings;
  bool merge;
};

class StringIntPairMessageData : public rtc::MessageData {
 public:
  StringIntPairMessageData(std::string text, int first, int second)
      : text(std::move(text)), first(first), second(second) {}
  std::string text;
  int first;
  int second;
};

class NetworkIntMessageData : public rtc::MessageData {
 public:
  NetworkIntMessageData(std::string network_id, int value) : network_id(std::move(network_id)), value(value) {}
  std::string network_id;
  int value;
};

class NetworkLimitMessageData : public rtc::MessageData {
 public:
  NetworkLimitMessageData(std::string network_id, int64_t limit, int value)
      : network_id(std::move(network_id)), limit(limit), value(value) {}
  std::string network_id;
  int64_t limit;
  int value;
};

// A flag and a text: (enabled, network) of a cellular network's report;
// (streaming test, network) of a speed test.
class IntStringMessageData : public rtc::MessageData {
 public:
  IntStringMessageData(bool flag, std::string text) : flag(flag), text(std::move(text)) {}
  bool flag;
  std::string text;
};

class StringTripleMessageData : public rtc::MessageData {
 public:
  StringTripleMessageData(std::string first, std::string second, std::string third)
      : first(std::move(first)), second(std::move(second)), third(std::move(third)) {}
  std::string first;
  std::string second;
  std::string third;
};

// A mobile network's interface name, its type and the system's handle.
class NetworkHandleMessageData : public rtc::MessageData {
 public:
  NetworkHandleMessageData(std::string first, std::string second, uint64_t handle)
      : first(std::move(first)), second(std::move(second)), handle(handle) {}
  std::string first;
  std::string second;
  uint64_t handle;
};

// email, message, file name, and a fourth text the local API leaves empty.
class LogReportMessageData : public rtc::MessageData {
 public:
  LogReportMessageData(std::string first, std::string second, std::string third, std::string fourth)
      : first(std::move(first)), second(std::move(second)), third(std::move(third)), fourth(std::move(fourth)) {}
  std::string first;
  std::string second;
  std::string third;
  std::string fourth;
};

// (user name, password, directory, create) of the account requests.
class AccountRequestMessageData : public rtc::MessageData {
 public:
  AccountRequestMessageData(std::string first, std::string second, std::string third, bool create)
      : first(std::move(first)), second(std::move(second)), third(std::move(third)), create(create) {}
  std::string first;
  std::string second;
  std::string third;
  bool create;
};

// (network guid, action id, value) of an action on a provider's device.
class IspActionMessageData : public rtc::MessageData {
 public:
  IspActionMessageData(std::string first, std::string second, Json::Value value)
      : first(std::move(first)), second(std::move(second)), value(std::move(value)) {}
  std::string first;
  std::string second;
  Json::Value value;
};

class StringJsonMessageData : public rtc::MessageData {
 public:
  StringJsonMessageData(std::string text, Json::Value value) : text(std::move(text)), value(std::move(value)) {}
  std::string text;
  Json::Value value;
};

class StatSubscribeMessageData : public rtc::MessageData {
 public:
  StatSubscribeMessageData(bool enable, Json::Value periods) : enable(enable), periods(std::move(periods)) {}
  bool enable;
  Json::Value periods;
};

// A login request. The password field carries the OAuth token in the OAuth
// paths; |use_stored| asks for the stored details of the current directory
// instead of the texts given.
class LoginMessageData : public rtc::MessageData {
 public:
  LoginMessageData(std::string user, std::string password, bool is_auto_account, bool is_oauth,
                   int32_t user_initiated)
      : user(std::move(user)),
        password(std::move(password)),
        is_auto_account(is_auto_account),
        is_oauth(is_oauth),
        user_initiated(user_initiated) {}
  LoginMessageData(std::string user, std::string password, std::string directory, bool is_oauth,
                   int32_t user_initiated)
      : user(std::move(user)),
        password(std::move(password)),
        is_oauth(is_oauth),
        has_directory(true),
        directory(std::move(directory)),
        user_initiated(user_initiated) {}
  // An activation-code request: its kind, and its text in |directory|.
  LoginMessageData(int32_t kind, std::string text) : directory(std::move(text)), kind(kind) {}

  std::string user;
  std::string password;
  bool is_auto_account = false;
  bool is_oauth = false;
  bool has_directory = false;
  bool use_stored = false;
  std::string directory;
  int32_t user_initiated = 0;
  // The activation-code requests' kind; their flags stay false.
  int32_t kind = 0;
};

// The candidates and token of an allocated server, on their way to the
// transport channel.
class ServerAllocationData : public rtc::MessageData {
 public:
  std::vector<rtc::SocketAddress> udp4, udp6, tcp4, tcp6, https4, https6;
  std::string token;
};

}  // namespace kelvaron

#endif  // APP_CONTROLLER_MESSAGEDATA_H_
