#ifndef APP_STARTUPCHECKS_H_
#define APP_STARTUPCHECKS_H_

#include <cstdio>

#include "app/commandline.h"

namespace kelvaron {

// What must hold before the service touches the host (its adapter, routes,
// filters, the clean-up of what an earlier run left): the rights to
// configure networking, folders it can write, no other service on the same
// data folder and a free port for the local API. A start that would run
// crippled or fight another instance stops here with one clear line on
// |err|.
//
// The file name of the instance lock in the data folder.
inline constexpr char kInstanceLockFileName[] = "kelvaron.lock";

// Runs the checks in that order; 0 when the start may go on, else the
// process's exit code. Holds the instance lock from then on until the
// process ends. Called by the process entry before any thread starts.
int CheckBeforeStart(const DaemonOptions& options, FILE* err);

}  // namespace kelvaron

#endif  // APP_STARTUPCHECKS_H_
