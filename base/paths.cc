#include "base/paths.h"

#include <string>

namespace {

// Function-local statics: other units' start-up code may read the folders
// before this unit's globals would have been constructed.
std::string& Stored(int which) {
  static std::string texts[5];
  return texts[which];
}

enum { kResource, kData, kTemp, kCrash, kUserAgent };

void Store(int which, const char* text) { Stored(which) = text ? text : ""; }

}  // namespace

void SetResourcePath(const char* path) { Store(kResource, path); }
const char* GetResourcePath() { return Stored(kResource).c_str(); }

std::string GetCaBundlePath() {
  const std::string& resources = Stored(kResource);
  return resources.empty() ? std::string() : resources + "/cacert.pem";
}

void SetDataPath(const char* path) { Store(kData, path); }
const char* GetDataPath() { return Stored(kData).c_str(); }

void SetTempPath(const char* path) { Store(kTemp, path); }
const char* GetTempPath() {
  return Stored(kTemp).empty() ? GetDataPath() : Stored(kTemp).c_str();
}

void SetCrashPath(const char* path) { Store(kCrash, path); }
const char* GetCrashPath() {
  return Stored(kCrash).empty() ? GetDataPath() : Stored(kCrash).c_str();
}

void SetUserAgent(const char* user_agent) { Store(kUserAgent, user_agent); }
const char* GetUserAgent() { return Stored(kUserAgent).c_str(); }
