#ifndef WEBRTC_CHANNEL_SERVERINFO_H_
#define WEBRTC_CHANNEL_SERVERINFO_H_

#include <json/value.h>

#include <string>

namespace kelvaron {

// A server as the session names it: whether it is a customer's own, its
// display name ("us-nyc-3") and its whole directory description.
struct ServerInfo {
  bool isPrivate = false;
  std::string name;
  Json::Value description;
};

// Fills |record| from a server's directory description: the name is the
// country (without the "private" prefix of a private server's country),
// then "-" and the city when there is one, then "-" and the number when
// there is a city. False without a record.
inline bool ParseServerInfo(const Json::Value& description, ServerInfo* record) {
  auto text = [&description](const char* key) {
    if (!description.isObject()) return std::string();
    const Json::Value& value = description[key];
    return value.isString() ? value.asString() : std::string();
  };
  auto has = [&description](const char* key) { return description.isObject() && description.isMember(key); };
  const bool is_private = has("private") && text("private") == "yes";
  std::string name;
  if (has("country")) {
    std::string country = text("country");
    static constexpr char kPrivatePrefix[] = "private";
    if (is_private && country.compare(0, sizeof(kPrivatePrefix) - 1, kPrivatePrefix) == 0) {
      country = country.substr(sizeof(kPrivatePrefix) - 1);
    }
    name = country;
  }
  if (has("city")) {
    // Appended, not "-" + ...: GCC 12 warns falsely (-Wrestrict) about the
    // insert at the front that operator+ does.
    name.append(1, '-').append(text("city"));
    if (has("num")) {
      const Json::Value& num = description["num"];
      name.append(1, '-');
      if (num.isConvertibleTo(Json::stringValue)) name.append(num.asString());
    }
  }
  if (record == nullptr) {
    return false;
  }
  record->isPrivate = is_private;
  record->name = name;
  record->description = description;
  return true;
}

}  // namespace kelvaron

#endif  // WEBRTC_CHANNEL_SERVERINFO_H_
