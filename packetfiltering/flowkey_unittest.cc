#include "packetfiltering/flowkey.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace kelvaron::packetfiltering {
namespace {

// Keys drawn from small value sets, so that random pairs are often equal
// and the hash is tested on the pairs that matter.
FlowKey RandomKey(std::mt19937& random) {
  auto pick = [&](int n) { return static_cast<int>(random() % n); };
  FlowKey key;
  key.ipVersion = static_cast<uint16_t>((const int[]){0, 4, 6}[pick(3)]);
  key.protocol = static_cast<uint8_t>((const int[]){6, 17, 1}[pick(3)]);
  key.localPort = static_cast<uint16_t>(pick(2));
  key.remotePort = static_cast<uint16_t>(pick(2));
  // Bytes beyond the 4 an IPv4 key compares may differ too.
  for (int i : {0, 3, 4, 15}) key.remoteAddress[i] = static_cast<uint8_t>(pick(2));
  key.hostName = pick(2) ? "a.example.org" : "";
  key.exact = pick(2);
  return key;
}

TEST(FlowKeyTest, EqualKeysHashEqual) {
  std::mt19937 random(57);
  FlowKeyHash hash;
  int equal_pairs = 0;
  for (int i = 0; i < 20000; ++i) {
    const FlowKey a = RandomKey(random);
    const FlowKey b = RandomKey(random);
    EXPECT_EQ(a == b, b == a);
    if (a == b) {
      ++equal_pairs;
      ASSERT_EQ(hash(a), hash(b)) << "version " << a.ipVersion << " protocol " << int(a.protocol) << " exact "
                                  << a.exact << "/" << b.exact;
    }
  }
  EXPECT_GT(equal_pairs, 200);
}

TEST(FlowKeyTest, UdpKeysAreNamedByTheLocalPortUntilOneIsExact) {
  FlowKey a{.ipVersion = 4, .protocol = 17, .remoteAddress = {198, 51, 100, 1}, .localPort = 5000, .remotePort = 53};
  FlowKey b = a;
  b.remoteAddress = {203, 0, 113, 9};
  b.remotePort = 123;
  EXPECT_EQ(a, b);
  b.exact = true;
  EXPECT_NE(a, b);
  // Same remote end: still the same flow, exact or not.
  FlowKey c = a;
  c.exact = true;
  EXPECT_EQ(a, c);
  EXPECT_EQ(FlowKeyHash()(a), FlowKeyHash()(c));

  // TCP compares the remote end; the host name never counts.
  FlowKey t = a;
  t.protocol = 6;
  FlowKey u = t;
  u.hostName = "x.example.org";
  EXPECT_EQ(t, u);
  u.remoteAddress[3] = 2;
  EXPECT_NE(t, u);
}

TEST(FlowKeyTest, FnvMatchesTheReferenceValues) {
  EXPECT_EQ(Fnv1a64("", 0), 0xcbf29ce484222325ull);
  EXPECT_EQ(Fnv1a64("a", 1), 0xaf63dc4c8601ec8cull);
}

}  // namespace
}  // namespace kelvaron::packetfiltering
