#ifndef PACKETFILTERING_DOMAINMATCHES_H_
#define PACKETFILTERING_DOMAINMATCHES_H_

#include <string_view>

namespace kelvaron::packetfiltering {

// Whether |host| is |domain| or lies under it (ends with "." + |domain|),
// ignoring case: "live.example.com" matches "example.com",
// "badexample.com" does not.
bool DomainMatches(std::string_view domain, std::string_view host);

}  // namespace kelvaron::packetfiltering

#endif  // PACKETFILTERING_DOMAINMATCHES_H_
