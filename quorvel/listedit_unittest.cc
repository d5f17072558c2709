#include "quorvel/listedit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel {
namespace {

using Texts = std::vector<std::string>;

TEST(ListEditTest, DomainsAddAndRemove) {
  struct Case {
    Texts current;
    Texts items;
    ListEdit edit;
    Texts expected;
  };
  const Case cases[] = {
      {{"a.example"}, {"a.example"}, ListEdit::kAdd, {"a.example"}},
      {{"a.example"}, {"b.example", "b.example"}, ListEdit::kAdd, {"a.example", "b.example"}},
      {{"a.example", "b.example"}, {}, ListEdit::kRemove, {"a.example", "b.example"}},
      {{"a.example", "b.example", "a.example"}, {"a.example"}, ListEdit::kRemove, {"b.example"}},
      {{"a.example"}, {}, ListEdit::kNone, {}},
      {{}, {"c.example", "d.example"}, ListEdit::kNone, {"c.example", "d.example"}},
  };
  for (const Case& c : cases) EXPECT_EQ(editList(c.current, c.items, c.edit), c.expected);
}

TEST(ListEditTest, PortsCompareProtocolPortAndRangeEnd) {
  const std::vector<PortEntry> added =
      editList<PortEntry>({}, {{kProtocolTcp, 443, 0}, {kProtocolUdp, 443, 0}, {kProtocolUdp, 1000, 2000}},
                          ListEdit::kAdd);
  ASSERT_EQ(added.size(), 3u);
  // A word without protocol is tcp; a single port is not the range.
  EXPECT_EQ(editList<PortEntry>(added, {{kProtocolTcp, 443, 0}, {kProtocolUdp, 1000, 0}}, ListEdit::kRemove),
            (std::vector<PortEntry>{{kProtocolUdp, 443, 0}, {kProtocolUdp, 1000, 2000}}));
}

TEST(ListEditTest, AddStopsAtTheServicesCapacity) {
  Texts current;
  for (int i = 0; i < 98; ++i) current.push_back("d" + std::to_string(i) + ".example");
  const Texts out = editList<std::string>(current, {"d0.example", "x.example", "y.example", "z.example"},
                                          ListEdit::kAdd);
  ASSERT_EQ(out.size(), 100u);
  EXPECT_EQ(out[98], "x.example");
  EXPECT_EQ(out[99], "y.example");
}

}  // namespace
}  // namespace quorvel
