#ifndef TOOLS_SUPPORT_SUPPORTTOOL_H_
#define TOOLS_SUPPORT_SUPPORTTOOL_H_

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/support/loggen.h"

namespace kelvaron {

// What the support tool's command line asks for.
struct SupportOptions {
  bool send = false;      // hand the archive to the service as a log report
  bool openLink = false;  // open the in-app log-report link at the end
  bool reveal = true;     // show the archive when no report was sent
  std::optional<std::string> message;
  std::optional<std::string> email;
  std::vector<std::string> extraFolders;
  std::string archivePath;  // empty: the default
};

// Reads the arguments (args[0] is the program). Each is compared with the
// option words; an option with a value takes the next argument, which is
// still compared in its own turn.
SupportOptions parseSupportOptions(const std::vector<std::string>& args);

// The web site's host in the in-app link.
inline constexpr char kProductWebHost[] = "www.kelvaron.com";

// "kelvaron://<host>/in-app/log-report?success=<0|1>".
std::string logReportLink(bool reported);

// Where the tool works and what it uses outside itself.
struct SupportEnvironment {
  std::string staging;             // the gathering run's folder
  std::string defaultArchivePath;  // when the command line names none
  LogGenSources sources;
  // Hands the archive to the service; true when it took the report.
  std::function<bool(const std::string& email, const std::string& message, const std::string& archive)> sendReport;
  // Shows the archive to the user / opens a link.
  std::function<void(const std::string& archive)> reveal;
  std::function<void(const std::string& link)> openLink;
};

// Copies the contents of |folder| into |destination| with their sub-folders,
// but the support tool's own files. Links are never followed: a link inside
// is left out, and so is anything that is not a folder or a regular file.
void copyExtraFolder(const std::string& folder, const std::string& destination);

// Zips the contents of |folder| into |archive| (replaced when there):
// folders and regular files only, links left out. False, with the reason in
// |error|, when the archive could not be written.
bool writeZipArchive(const std::string& folder, const std::string& archive, std::string* error);

// One run of the tool; answers its exit code: 0 when the gathering ran, 1
// when another run holds its lock.
int runSupportTool(const SupportOptions& options, const SupportEnvironment& environment);

}  // namespace kelvaron

#endif  // TOOLS_SUPPORT_SUPPORTTOOL_H_
