#ifndef TESTS_CONTROLLER_KELVARON_API_REQUESTS_H_
#define TESTS_CONTROLLER_KELVARON_API_REQUESTS_H_

#include <cstdint>

namespace rtc {
class MessageData;
}

namespace kelvaron::testing_harness {

// Posts to the controller from a source file the controller takes for the
// local API's request handlers (its name holds "kelvaron_api"), so the
// message counts as a user's request.
void PostApiRequest(uint32_t id, rtc::MessageData* data, int delay_ms);

}  // namespace kelvaron::testing_harness

#endif  // TESTS_CONTROLLER_KELVARON_API_REQUESTS_H_
