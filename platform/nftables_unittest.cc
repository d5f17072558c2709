#include "platform/nftables.h"

#include <gtest/gtest.h>

#include "tests/support/netns.h"

namespace platform {
namespace {

class NftablesNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KELVARON_SKIP_WITHOUT_NETNS();
    netns_ = std::make_unique<kelvaron::testing::ScopedNetns>("nft");
    ASSERT_TRUE(netns_->ok());
  }
  std::string Tables() { return netns_->Exec({"nft", "list", "tables"}); }
  std::unique_ptr<kelvaron::testing::ScopedNetns> netns_;
};

TEST_F(NftablesNetnsTest, OwnerTablesVanishWithTheirSessionPlainOnesStay) {
  if (!NftOwnerTablesSupported()) GTEST_SKIP() << "kernel without owner tables";
  auto session = NftSession::Create();
  std::string error;
  ASSERT_TRUE(session->Run("add table inet kvowned { flags owner; }\nadd table inet kvplain\n", nullptr, &error))
      << error;
  EXPECT_NE(Tables().find("kvowned"), std::string::npos);
  // Another session may not touch the owned table.
  EXPECT_FALSE(NftSession::Create()->Run("delete table inet kvowned\n", nullptr, nullptr));
  session.reset();
  std::string tables = Tables();
  EXPECT_EQ(tables.find("kvowned"), std::string::npos);
  EXPECT_NE(tables.find("kvplain"), std::string::npos);
}

TEST_F(NftablesNetnsTest, ATransactionWithOneBadCommandChangesNothing) {
  auto session = NftSession::Create();
  std::string error;
  EXPECT_FALSE(session->Run("add table inet kvatomic\nadd chain inet kvatomic c\nadd rule inet kvatomic c "
                            "udp dport 5x3 drop\n",
                            nullptr, &error));
  EXPECT_NE(error.find("Error"), std::string::npos);
  EXPECT_EQ(Tables().find("kvatomic"), std::string::npos);
  std::string output;
  ASSERT_TRUE(session->Run("add table inet kvlisted\n", nullptr, nullptr));
  ASSERT_TRUE(session->Run("list tables\n", &output, nullptr));
  EXPECT_NE(output.find("table inet kvlisted"), std::string::npos);
}

}  // namespace
}  // namespace platform
