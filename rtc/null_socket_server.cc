/*
 * Sleeps on one event that WakeUp sets; a timeout also returns true.
 */
#include "rtc/null_socket_server.h"

namespace rtc {

bool NullSocketServer::Wait(int cms, bool /*process_io*/) {
  event_.Wait(cms);
  return true;
}

void NullSocketServer::WakeUp() { event_.Set(); }

}  // namespace rtc
