#ifndef RTC_CONNECTIVITY_CHECKS_H_
#define RTC_CONNECTIVITY_CHECKS_H_

// The timing of connectivity checks ("pings") on transport connections, in
// one place because the far end of every connection must agree with it (see
// "Connectivity checks" in README.md).
//
// A check is one STUN Binding request, sent when the connection's owner
// pings. Nothing here pings on its own: the owner decides when.

#include <cstddef>

namespace cricket {

// Over UDP a check is retransmitted (same transaction) after 500 ms, then
// after twice the previous wait, at most three times: it leaves at 0, 500,
// 1500 and 3500 ms. TCP delivers or fails by itself: no retransmission.
inline constexpr int kCheckRetransmitInitialMs = 500;
inline constexpr int kCheckMaxRetransmits = 3;

// A check without a valid answer this long after it first left has failed
// (the connection reports "STUN ping timed out"); a writable connection
// whose oldest unanswered check is this old becomes unreliable.
inline constexpr int kCheckTimeoutMs = 5000;

// A connection that is not writable (new, or unreliable) and whose oldest
// unanswered check is this old has timed out for writing.
inline constexpr int kWriteTimeoutMs = 15000;

// A connection stays receiving this long after anything valid arrived
// (data, a check or an answer), unless its owner sets another time.
inline constexpr int kDefaultReceivingTimeoutMs = 2500;

// A TCP connection whose socket closed after it had connected reconnects at
// once and gives up (write time-out, then destroyed) when the new socket is
// not connected this long after the close.
inline constexpr int kTcpReconnectTimeoutMs = 5000;

// Checks whose answers are still awaited, per connection; a further check
// forgets the oldest.
inline constexpr size_t kMaxOutstandingChecks = 16;

}  // namespace cricket

#endif  // RTC_CONNECTIVITY_CHECKS_H_
