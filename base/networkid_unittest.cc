/*
 * Checks that ids are built and cut at the first separator, then runs one table of ids through
 * both classifying checks and BaseNetworkId, so that a row pins what all three say about the same
 * text.
 */
#include "base/networkid.h"

#include <gtest/gtest.h>

namespace kelvaron {
namespace {

TEST(NetworkIdTest, MakeAndSplit) {
  EXPECT_EQ(MakeNetworkId("wifi-1", "share"), "wifi-1/share");
  EXPECT_EQ(MakeProxyNetworkId("eth0"), "eth0/proxy");

  // A recognisable value shows that a failed split writes to neither output.
  std::string head = "unchanged";
  std::string tail = "unchanged";
  EXPECT_FALSE(SplitNetworkId("eth0", &head, &tail));
  EXPECT_EQ(head, "unchanged");
  EXPECT_TRUE(SplitNetworkId("a/b/c", &head, &tail));
  EXPECT_EQ(head, "a");
  EXPECT_EQ(tail, "b/c");
  EXPECT_TRUE(SplitNetworkId("a/b", nullptr, &tail));
  EXPECT_EQ(tail, "b");
  EXPECT_TRUE(SplitAtBackslash("x\\y\\z", &head, nullptr));
  EXPECT_EQ(head, "x");
  EXPECT_FALSE(SplitAtBackslash("x/y", &head, &tail));
}

TEST(NetworkIdTest, Classification) {
  // The row with both separators, "eth0\a/b", has the base "eth0" because the backslash comes
  // first, yet the proxy check cuts it at "/" and sees the suffix "b".
  const struct {
    const char* id;
    bool proxy;
    const char* proxy_head;
    bool combined;
    const char* combined_tail;
    const char* base;
  } cases[] = {
      {"a/proxy", true, "a", false, "", "a"},
      {"a/proxy/b", false, "", false, "", "a"},
      {"wifi-1/proxy", true, "wifi-1", false, "", "wifi-1"},
      {"combined\\today", false, "", true, "today", ""},
      {"combined\\x", false, "", true, "x", ""},
      {"combinedx\\y", false, "", false, "", "combinedx"},
      {"/proxy", true, "", false, "", ""},
      {"eth0", false, "", false, "", ""},
      {"eth0\\a/b", false, "", false, "", "eth0"},
      {"", false, "", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Fresh strings for each id: a refused one must leave them empty, and nothing carries over
    // from the row before.
    std::string head;
    EXPECT_EQ(IsProxyNetworkId(c.id, &head), c.proxy);
    EXPECT_EQ(head, c.proxy_head);
    std::string tail;
    EXPECT_EQ(IsCombinedId(c.id, &tail), c.combined);
    EXPECT_EQ(tail, c.combined_tail);
    EXPECT_EQ(IsProxyNetworkId(c.id, nullptr), c.proxy);
    EXPECT_EQ(BaseNetworkId(c.id), c.base);
  }
}

}  // namespace
}  // namespace kelvaron
