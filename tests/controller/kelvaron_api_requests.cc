/*
 * Expands RTC_FROM_HERE in this source file, so the posted message carries this file's name as its
 * origin.
 */
#include "tests/controller/kelvaron_api_requests.h"

#include "app/controller/kelvaron.h"
#include "rtc/location.h"

namespace kelvaron::testing_harness {

void PostApiRequest(uint32_t id, rtc::MessageData* data, int delay_ms) {
  Kelvaron::PostToMainThread(RTC_FROM_HERE, nullptr, id, data, delay_ms);
}

}  // namespace kelvaron::testing_harness
