#ifndef TOOLS_FOLDERS_H_
#define TOOLS_FOLDERS_H_

#include <string>

namespace kelvaron {

// Where the product lives on this machine, as the tools find it. No state;
// any thread.

// The folder the installer recorded (the default value of the local
// machine's "SOFTWARE\Kelvaron" key in the service's registry store); empty
// when nothing was recorded. Callers do nothing with an empty answer.
std::string getInstallDirectory();

// The service's data folder, as its unit starts it.
std::string getProgramDataDirectory();

// The service's log folder, as its unit starts it.
std::string getLogDirectory();

// Removes |path| and everything below it for good. A link inside is removed
// as a link: what it points to is never touched. 0 when the path is gone
// afterwards (or never existed), otherwise the errno of the failure.
int deleteFolder(const std::string& path);

}  // namespace kelvaron

#endif  // TOOLS_FOLDERS_H_
