#include "packetfiltering/domainmatches.h"

#include <strings.h>

namespace kelvaron::packetfiltering {

bool DomainMatches(std::string_view domain, std::string_view host) {
  if (domain.empty() || host.size() < domain.size()) return false;
  const std::string_view tail = host.substr(host.size() - domain.size());
  if (strncasecmp(tail.data(), domain.data(), domain.size()) != 0) return false;
  return host.size() == domain.size() || host[host.size() - domain.size() - 1] == '.';
}

}  // namespace kelvaron::packetfiltering
