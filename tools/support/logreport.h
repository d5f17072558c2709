#ifndef TOOLS_SUPPORT_LOGREPORT_H_
#define TOOLS_SUPPORT_LOGREPORT_H_

#include <cstdint>
#include <string>

namespace kelvaron {

// Hands |archive| to the service at |host|:|port| as a log report and waits
// up to |timeoutMs| for its answer. True when the service took the report.
// Nothing is sent without an e-mail address or without an archive that is a
// regular file.
bool sendLogReport(const std::string& host, uint16_t port, const std::string& email, const std::string& message,
                   const std::string& archive, int timeoutMs = 60000);

}  // namespace kelvaron

#endif  // TOOLS_SUPPORT_LOGREPORT_H_
