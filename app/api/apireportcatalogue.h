#ifndef APP_API_APIREPORTCATALOGUE_H_
#define APP_API_APIREPORTCATALOGUE_H_

#include <string_view>
#include <vector>

namespace kelvaron {

// Every report the service sends to local-API clients, for the people who
// write clients and scripts. The reference is generated from this table and
// a unit test checks it against the names the sources send, so a report
// added without an entry here fails the build's tests.
struct ApiReport {
  const char* name;
  // What the payload is: its members and their types, or the kind of value.
  const char* carries;
  // When the service sends it.
  const char* sent;
};

const std::vector<ApiReport>& ApiReportCatalogue();

// Null when |name| is not a report the service sends.
const ApiReport* FindApiReport(std::string_view name);

}  // namespace kelvaron

#endif  // APP_API_APIREPORTCATALOGUE_H_
