#ifndef FIREWALL_NFTSYNTAX_H_
#define FIREWALL_NFTSYNTAX_H_

#include <string>

#include "platform/nftables.h"

namespace kelvaron {

// Pieces of rule text shared by the filter sets.

// Matches packets leaving through an interface: by name, which also covers an
// interface that appears again later, or by index for a name that could not
// stand safely inside quotes.
std::string NftOutputInterface(const std::string& name, int index);

// The DNS ports as an nft set: 53, and 853 for DNS over TLS or QUIC (a
// resolver that upgrades to an encrypted transport must not carry the
// queries around the tunnel either).
inline constexpr const char* kNftDnsPorts = "{ 53, 853 }";

// "meta mark 0x00004b56": the service's own sockets.
std::string NftOwnMark();

// Whether |session| can make tables that vanish with it; the first time it
// cannot, says so in the log, as such a table then stays until removed at
// stop or at the next start.
bool NftUseOwnerFlag(platform::NftSession& session);

// "add chain inet <table> <hook> { ... }": a filter chain on |hook| (output,
// forward) that accepts what its rules do not judge.
std::string NftAddHookChain(const std::string& table, const std::string& hook);

// Deletes |table| (family inet) whether or not it exists, in one
// transaction: "add" is a no-op for an existing table.
std::string NftDropTable(const std::string& table);

// Deletes |table| (family inet) with whatever rules it holds; answers the
// number of rules it held (0 when there was no table), or -1 when the
// deletion failed.
int NftSweepTable(platform::NftSession& session, const std::string& table);

}  // namespace kelvaron

#endif  // FIREWALL_NFTSYNTAX_H_
