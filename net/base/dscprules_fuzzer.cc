// DSCP rule blocks arrive from the far end in an in-band message: reading
// one must stay inside the bytes given, and what it reads must write back
// as a block that reads the same.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "net/base/dscprules.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelvaron::DscpRuleMap rules;
  const uint8_t type = kelvaron::DecodeDscpRules(data, size, &rules);
  const size_t encoded = kelvaron::DscpRulesEncodedLength(data, size);
  Check(size < 2 ? encoded == 0 : encoded >= 2);
  if (type == 0) return 0;
  Check(type >= 1 && type <= 4);
  Check(rules.size() <= 255);

  std::vector<uint8_t> block(2 + 2 * rules.size());
  const size_t written = kelvaron::EncodeDscpRules(type, rules, block.data(), block.size());
  Check(written == block.size());
  kelvaron::DscpRuleMap again;
  Check(kelvaron::DecodeDscpRules(block.data(), written, &again) == type);
  Check(again == rules);
  // Too little room writes fewer pairs, never past the room.
  if (written > 2) {
    kelvaron::DscpRuleMap fewer;
    const size_t short_written = kelvaron::EncodeDscpRules(type, rules, block.data(), written - 1);
    Check(short_written <= written - 1);
    Check(kelvaron::DecodeDscpRules(block.data(), short_written, &fewer) == type);
    Check(fewer.size() < rules.size());
  }
  return 0;
}
