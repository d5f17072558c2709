#ifndef PLATFORM_USERFOLDERS_H_
#define PLATFORM_USERFOLDERS_H_

#include <string>

// The folders a program run by a user keeps its own files in, after the
// XDG base directory rules: $XDG_CONFIG_HOME, $XDG_DATA_HOME and
// $XDG_RUNTIME_DIR when they hold absolute paths (a relative one is
// ignored, as the rules say), else the defaults under $HOME (or the home
// folder of the user's account entry when $HOME is not absolute either).
//
// Thread: any; each call reads the environment afresh.
namespace platform {

// ~/.config by default; empty when no home folder can be found.
std::string UserConfigFolder();
// ~/.local/share by default; empty when no home folder can be found.
std::string UserDataFolder();
// $XDG_RUNTIME_DIR, or, when that is not set, a folder of this user alone
// under /tmp ("/tmp/kelvaron-runtime-<uid>"), made with mode 0700 when
// missing. Empty when neither can be used: the fallback is refused when it
// is not a real folder owned by this user with no access for others, since
// anyone may create names under /tmp.
std::string UserRuntimeFolder();

}  // namespace platform

#endif  // PLATFORM_USERFOLDERS_H_
