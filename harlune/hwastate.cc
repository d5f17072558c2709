/*
 * Keeps the mode in one atomic integer and, on a change, logs it, stores it if asked and then
 * broadcasts.
 */
#include "harlune/hwastate.h"

#include <atomic>

#include "harlune/uisettings.h"
#include "harlune/window/webwindow.h"
#include "rtc/logging.h"

namespace {

std::atomic<int> g_hwa_state{0};

}  // namespace

void setDefaultHWAState(int state, bool persist) {
  // Swapping and comparing in one step lets one of two simultaneous identical calls through.
  if (g_hwa_state.exchange(state) == state) return;
  RTC_LOG(LS_INFO) << (persist ? "Setting" : "Loading") << " default HWA state to " << state;
  if (persist) setUiHwa(state);
  broadcastHWAState();
}

int getDefaultHWAState() { return g_hwa_state.load(); }
