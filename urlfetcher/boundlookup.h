#ifndef URLFETCHER_BOUNDLOOKUP_H_
#define URLFETCHER_BOUNDLOOKUP_H_

#include <cstdint>
#include <string>
#include <vector>

#include "rtc/ip_address.h"
#include "rtc/socket_address.h"

namespace kelvaron {

// A name looked up as the service's own traffic: one DNS query (A or AAAA)
// over UDP from a socket bound to the request's interface and marked as the
// service's own (rtc::BindSocketToInterface), so that it leaves by that
// interface and passes the DNS leak filter and the kill switch, which drop
// the system resolver's unmarked queries on the physical links. The servers
// are asked in turn until one answers with addresses.
//
// Threads: any; blocks the caller for at most |timeout_ms| per server.
std::vector<rtc::IPAddress> LookUpOnInterface(const std::string& host, int family, uint32_t interface_index,
                                              const std::vector<rtc::SocketAddress>& servers, int timeout_ms);

// The host's name servers that a query bound to a physical interface can
// reach: those of systemd-resolved's upstream list when it runs, else of
// /etc/resolv.conf (HostNameServers), port 53, loopback ones (a local stub)
// left out.
std::vector<rtc::SocketAddress> SystemNameServers();
// The same from one resolver file.
std::vector<rtc::SocketAddress> NameServersFromFile(const std::string& path);
// The host's own from the resolver file at |path|: while the tunnel's
// servers are written in it, which no query bound to a physical interface
// reaches, those of the copy kept beside it.
std::vector<rtc::SocketAddress> HostNameServers(const std::string& path);

// The query's wire form; empty for a name that cannot be one (empty, too
// long, a label over 63 bytes).
std::string BuildDnsQuery(uint16_t id, const std::string& host, uint16_t type);
// The addresses of type |type| (1 A, 28 AAAA) in the answer section of a
// reply to query |id|; empty for anything malformed or unrelated.
std::vector<rtc::IPAddress> ParseDnsAnswer(const std::string& reply, uint16_t id, uint16_t type);

}  // namespace kelvaron

#endif  // URLFETCHER_BOUNDLOOKUP_H_
