#ifndef BASE_PATHS_H_
#define BASE_PATHS_H_

#include <string>

// The service's folders and HTTP user agent, process-wide. The main-thread
// function sets the folders once from the command line before any other
// thread starts (the controller sets the user agent during its start-up);
// afterwards every thread reads them without a lock. A getter's text stays
// valid until the next call of the matching setter.

void SetResourcePath(const char* path);
const char* GetResourcePath();
// The CA bundle the service's HTTPS requests trust: "cacert.pem" in the
// resource folder; empty while no resource folder is set.
std::string GetCaBundlePath();

void SetDataPath(const char* path);
const char* GetDataPath();

// Logs and temporary files; the data folder while unset.
void SetTempPath(const char* path);
const char* GetTempPath();

// Crash dumps; the data folder while unset.
void SetCrashPath(const char* path);
const char* GetCrashPath();

void SetUserAgent(const char* user_agent);
const char* GetUserAgent();

#endif  // BASE_PATHS_H_
