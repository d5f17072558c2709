/*
 * Turns reports into message text and passes them to the client queues, either at once or through
 * a debounce table. QueueEvent formats and sends directly. DebounceEvent formats the report right
 * away and stores the text under its name, then posts a delayed check that comes back as
 * SendDebouncedEvent, so each write is matched by one check.
 */
#include "app/api/kelvaronapi.h"

#include "app/api/eventprotocol.h"
#include "app/api/kelvaron_api_handlers.h"
#include "app/controller/kelvaron.h"
#include "base/messagecatalogue.h"
#include "base/stringmessagedata.h"
#include "rtc/json.h"
#include "rtc/location.h"

namespace kelvaron {

KelvaronApi::KelvaronApi() { RegisterBuiltinMessages(); }

void KelvaronApi::RegisterHandlers() { RegisterApiRequestHandlers(); }

void KelvaronApi::SendEvent(const std::string& text) { kelvaron::QueueEvent(text); }

std::string KelvaronApi::FormatEvent(const std::string& name, const Json::Value& payload) {
  return FormatApiEvent(name, payload);
}

std::string KelvaronApi::FormatEventFromText(const std::string& name, const std::string& text) {
  Json::Value payload;
  if (!rtc::ParseJson(text, &payload)) payload = Json::Value(text);
  return FormatEvent(name, payload);
}

std::string KelvaronApi::FormatEmptyEvent(const std::string& name) {
  return FormatEvent(name, Json::Value(Json::objectValue));
}

void KelvaronApi::debounceEvent(const std::string& name, int delay_ms, const std::string& text) {
  rtc::CritScope lock(&lock_);
  // The first write of a burst creates the entry with a count of zero; later ones replace the text
  // and raise the count.
  Debounced& entry = debounced_[name];
  entry.latest = text;
  ++entry.pending;
  Kelvaron::PostToMainThread(rtc::Location("debounceEvent", __FILE__, __LINE__), nullptr,
                             MSG_DEBOUNCED_EVENT, new StringMessageData(name), delay_ms);
}

// With three writes pending is 3: the first two checks lower it to 2 and 1 and send nothing, the
// third sends and erases the entry. A check that finds no entry does nothing.
void KelvaronApi::SendDebouncedEvent(const std::string& name) {
  rtc::CritScope lock(&lock_);
  auto it = debounced_.find(name);
  if (it == debounced_.end()) return;
  // Only the last check of a burst sends, with the burst's last text.
  if (it->second.pending-- <= 1) {
    SendEvent(it->second.latest);
    debounced_.erase(it);
  }
}

void KelvaronApi::QueueEvent(const std::string& name, const Json::Value& payload) {
  kelvaron::QueueEvent(FormatEvent(name, payload));
}

void KelvaronApi::DebounceEvent(const std::string& name, const Json::Value& payload) {
  debounceEvent(name, kDebounceDelayMs, FormatEvent(name, payload));
}

}  // namespace kelvaron
