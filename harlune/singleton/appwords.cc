/*
 * Turns command-line words and links of the product's scheme into start-up choices.
 * ParseAppArguments() offers each argument to HandleDeepLink() first and compares it with the
 * known words if it is not such a link. Depending on its third part, a link is returned to the
 * caller or wrapped in JSON and sent to the service. A replaceable sender, guarded by a mutex, can
 * take the place of the service.
 */
#include "harlune/singleton/appwords.h"

#include <json/value.h>
#include <json/writer.h>

#include <mutex>
#include <vector>

#include "harlune/hwastate.h"
#include "harlune/uisdk.h"
#include "rtc/logging.h"

const char deepLinkPrefix[] = "kelvaron://";

namespace {

constexpr uint16_t kServicePort = 9330;

std::mutex g_sender_mutex;
std::function<void(const std::string&)>& Sender() {
  static auto* sender = new std::function<void(const std::string&)>;
  return *sender;
}

// Hands the payload to the service with an SDK object of its own. The
// object is kept until a state request sent after the message has been
// answered (or has failed): the connection sends in order, so by then the
// message has gone out, even when the connection was still opening.
void SendUrlScheme(const std::string& payload) {
  {
    std::lock_guard<std::mutex> lock(g_sender_mutex);
    // The replacement runs with the mutex held, so it must not call SetUrlSchemeSenderForTesting()
    // itself.
    if (Sender()) {
      Sender()(payload);
      return;
    }
  }
  KelvaronSDK_Handle sdk = KelvaronSDK_createWithPort(kServicePort);
  if (!sdk) return;
  KelvaronSDK_sendRawMessage(sdk, "handle_url_scheme", payload.c_str());
  KelvaronSDK_getState(sdk, nullptr, nullptr);
  KelvaronSDK_destroy(sdk);
}

std::vector<std::string> NonEmptyParts(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) parts.push_back(text.substr(start, end - start));
    // When no slash is left, |end| is the text's size and |start| becomes one more, which ends the
    // loop.
    start = end + 1;
  }
  return parts;
}

}  // namespace

void SetUrlSchemeSenderForTesting(std::function<void(const std::string& payload)> sender) {
  std::lock_guard<std::mutex> lock(g_sender_mutex);
  Sender() = std::move(sender);
}

bool HandleDeepLink(const std::string& text, std::string* link) {
  // Searching backwards from position 0 can match at the very start alone, so this is a prefix
  // test.
  if (text.rfind(deepLinkPrefix, 0) != 0) return false;
  const std::vector<std::string> parts = NonEmptyParts(text);
  // Still true, so that the caller does not go on to compare a short link with the command words.
  if (parts.size() < 4) return true;
  if (parts[2] == "in-app") {
    *link = text;
  } else if (parts[2] == "V2.0") {
    Json::Value payload(Json::objectValue);
    payload["url"] = text;
    SendUrlScheme(Json::StyledWriter().write(payload));
  }
  return true;
}

void ParseAppArguments(int argc, const char* const* argv, bool* exit, int* activation_type, std::string* link) {
  for (int i = 0; i < argc; ++i) {
    // Null entries are skipped, since a string cannot be built from one.
    if (!argv[i]) continue;
    const std::string word = argv[i];
    if (HandleDeepLink(word, link)) continue;
    if (word == "exit") {
      RTC_LOG(LS_INFO) << "requested exit";
      *exit = true;
    } else if (word == "autorun") {
      RTC_LOG(LS_INFO) << "requested autorun";
      *activation_type = kActivateAutorun;
    } else if (word == "normal" || word == "windowed" || word == "restore") {
      RTC_LOG(LS_INFO) << "requested windowed";
      *activation_type = kActivateWindowed;
    } else if (word == "max" || word == "maximized") {
      RTC_LOG(LS_INFO) << "requested maximized";
      *activation_type = kActivateMaximized;
    } else if (word == "kiosk" || word == "fullscreen") {
      RTC_LOG(LS_INFO) << "requested kiosk";
      *activation_type = kActivateKiosk;
    } else if (word == "hwaon") {
      setDefaultHWAState(1, true);
    } else if (word == "hwaoff") {
      setDefaultHWAState(2, true);
    } else if (word == "hwaauto") {
      setDefaultHWAState(0, true);
    }
  }
}
