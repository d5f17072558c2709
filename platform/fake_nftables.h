/*
 * Stands in for an nftables session by storing the command text and choosing the answer from
 * simple text matches; no command is interpreted. The state sits in a shared block, so a test can
 * set answers and read transactions while the code under test owns the session.
 */
#ifndef PLATFORM_FAKE_NFTABLES_H_
#define PLATFORM_FAKE_NFTABLES_H_

#include <memory>
#include <string>
#include <vector>

#include "platform/nftables.h"

namespace platform {

// Records every transaction; fails those that contain |fail_on|.
class FakeNftSession : public NftSession {
 public:
  struct Shared {
    std::vector<std::string> transactions;
    std::string fail_on;
    std::string list_output;  // what a listing prints
    bool owner_tables = true;
  };

  explicit FakeNftSession(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  bool Run(const std::string& commands, std::string* output, std::string* error) override {
    // Recorded before the outcome is decided, so failed transactions are listed too.
    shared_->transactions.push_back(commands);
    // Only text that begins with "list" gets the listing; "list ruleset" does, "add table x"
    // yields an empty string.
    if (output) *output = commands.rfind("list", 0) == 0 ? shared_->list_output : std::string();
    // The emptiness check is needed because find with an empty string succeeds at position 0 and
    // would fail every transaction.
    const bool fail = !shared_->fail_on.empty() && commands.find(shared_->fail_on) != std::string::npos;
    if (error) *error = fail ? "Error: Could not process rule: fake failure" : "";
    return !fail;
  }
  bool SupportsOwnerTables() override { return shared_->owner_tables; }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace platform

#endif  // PLATFORM_FAKE_NFTABLES_H_
