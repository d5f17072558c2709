#ifndef HARLUNE_FOLDERS_H_
#define HARLUNE_FOLDERS_H_

#include <string>

// Where the desktop UI and the tools find the product's files.
//
// Thread: any; nothing is kept between calls.

// The installation folder the installer recorded: the default value of the
// local machine's key "SOFTWARE\Kelvaron" (64-bit view) in the system's
// registry store, as UTF-8. Empty when it cannot be read or is empty.
std::string getInstallDirectory();

// The folder the UI keeps its settings, logs and crash dumps in: the user's
// data folder (XDG) followed by "/Kelvaron". The service's own folder is
// the system's and not the user's to write, so the UI keeps a folder of
// its own. Empty when the user's data folder cannot be found.
std::string getProgramDataDirectory();

// Removes |path| and everything in it, for good. Links inside are removed,
// never followed. 0 when the path does not exist or was removed, else an
// errno value; an empty or relative path is refused (EINVAL), so that a
// folder that could not be found never becomes the current one.
int deleteFolder(const char* path);

#endif  // HARLUNE_FOLDERS_H_
