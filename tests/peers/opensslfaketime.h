#ifndef TESTS_PEERS_OPENSSLFAKETIME_H_
#define TESTS_PEERS_OPENSSLFAKETIME_H_

namespace kelvaron::testpeers {

// OpenSSL times DTLS retransmissions with gettimeofday, which the test clock
// (rtc::ScopedFakeClock) does not move. While this is on and a test clock is
// installed, gettimeofday in the test program counts that clock instead, so
// OpenSSL's timers run out exactly when the test moves the clock. Linking
// this file replaces gettimeofday for the whole test program; off, it is
// the system's clock.
void FollowTestClockInOpenSsl(bool on);

}  // namespace kelvaron::testpeers

#endif  // TESTS_PEERS_OPENSSLFAKETIME_H_
