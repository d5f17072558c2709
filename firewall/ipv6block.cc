/*
 * Puts one rule list into both the output and the forward chain of a single nftables table, so the
 * host's own and forwarded packets meet the same verdicts. The held session doubles as the state:
 * blocked means it is non-null. Repeated calls therefore change nothing, and destruction takes the
 * same path as unblocking.
 */
#include "firewall/ipv6block.h"

#include <net/if_arp.h>

#include "firewall/nftsyntax.h"
#include "rtc/logging.h"

namespace kelvaron {

Ipv6Block::Ipv6Block(SessionFactory sessions)
    : sessions_(sessions ? std::move(sessions) : [] { return platform::NftSession::Create(); }) {
  if (auto sweeper = sessions_()) sweeper->Run(NftDropTable(kTableName), nullptr, nullptr);
}

Ipv6Block::~Ipv6Block() { Set(false); }

std::vector<std::string> Ipv6Block::RenderRules() {
  // The first match decides, so the reject must stay last: fe80::1 passes at the fourth rule,
  // while an unmarked packet to 2001:db8::1 falls through to the reject.
  return {
      "meta nfproto != ipv6 accept",
      "meta oiftype " + std::to_string(ARPHRD_LOOPBACK) + " accept",
      NftOwnMark() + " accept",
      "ip6 daddr { fe80::/10, fc00::/7, ff00::/8 } accept",
      "reject with icmpv6 type no-route",
  };
}

bool Ipv6Block::Set(bool blocked) {
  if (!blocked) {
    if (!session_) return true;
    std::string error;
    if (!session_->Run(NftDropTable(kTableName), nullptr, &error))
      RTC_LOG(LS_ERROR) << "IPv6 block: table not removed: " << error;
    // Ending the session removes an owner table in any case.
    session_.reset();
    return true;
  }
  if (session_) return true;
  session_ = sessions_();
  if (!session_) {
    RTC_LOG(LS_ERROR) << "IPv6 block: no nftables session";
    return false;
  }
  const std::string table = std::string("inet ") + kTableName;
  // Without this drop, the rules would be appended to a leftover table's.
  std::string text = NftDropTable(kTableName);
  text += "add table " + table + (NftUseOwnerFlag(*session_) ? " { flags owner; }" : "") + "\n";
  for (const char* hook : {"output", "forward"}) {
    text += NftAddHookChain(kTableName, hook);
    for (const auto& rule : RenderRules()) text += "add rule " + table + " " + hook + " " + rule + "\n";
  }
  std::string error;
  if (!session_->Run(text, nullptr, &error)) {
    RTC_LOG(LS_ERROR) << "IPv6 block: nftables refused the rules: " << error;
    // A kept session would make the next Set(true) return early as if blocked.
    session_.reset();
    return false;
  }
  return true;
}

}  // namespace kelvaron
