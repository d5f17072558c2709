#include "webrtc/channel/channelsettings.h"

#include <mutex>

namespace kelvaron {

namespace {

struct Access {
  std::mutex lock;
  ChannelSettingsAccess access;
  Json::Value own_document{Json::objectValue};
};

Access& GetAccess() {
  static Access* access = new Access();
  return *access;
}

void Run(const std::string& section, bool write, const std::function<void(Json::Value&)>& use) {
  Access& a = GetAccess();
  std::unique_lock<std::mutex> hold(a.lock);
  if (a.access) {
    ChannelSettingsAccess access = a.access;
    hold.unlock();
    access(section, write, use);
    return;
  }
  use(a.own_document[section]);
}

}  // namespace

void SetChannelSettingsAccess(ChannelSettingsAccess access) {
  Access& a = GetAccess();
  std::lock_guard<std::mutex> hold(a.lock);
  a.access = std::move(access);
  a.own_document = Json::Value(Json::objectValue);
}

Json::Value ReadChannelSettings(const std::string& section) {
  Json::Value copy;
  Run(section, false, [&copy](Json::Value& value) { copy = value; });
  return copy;
}

void WriteChannelSettings(const std::string& section, const std::function<void(Json::Value&)>& change) {
  Run(section, true, change);
}

}  // namespace kelvaron
