#ifndef BASE_NETWORKID_H_
#define BASE_NETWORKID_H_

#include <string>

// Network ids are the text keys under which networks are stored: a network
// derived from another is base + "/" + suffix ("proxy" for the local proxy's
// use of it), the entry for all networks together "combined" + "\" + rest.
// Pure functions; any thread may call them. Out-parameters may be null.
namespace kelvaron {

std::string MakeNetworkId(const std::string& base, const std::string& suffix);
std::string MakeProxyNetworkId(const std::string& base);

// Split at the first "/" (or "\"); false when there is none.
bool SplitNetworkId(const std::string& id, std::string* head, std::string* tail);
bool SplitAtBackslash(const std::string& id, std::string* head, std::string* tail);

// "combined\..." ; the rest goes to `tail`.
bool IsCombinedId(const std::string& id, std::string* tail);
// base + "/proxy" exactly; the base goes to `head`.
bool IsProxyNetworkId(const std::string& id, std::string* head);

// The text before the first "/" or "\"; empty when there is neither, when
// the id starts with one, or for "combined".
std::string BaseNetworkId(const std::string& id);

}  // namespace kelvaron

#endif  // BASE_NETWORKID_H_
