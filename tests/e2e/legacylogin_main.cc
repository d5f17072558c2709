// legacylogin: the "login_settings" group an older version of the service
// kept in its settings document, for a lab that starts the service as a
// user who logged in before an upgrade.
//
//   legacylogin USER PASSWORD   prints {"username": USER, "password": ...}
//                               with the password hidden as that version hid it

#include <cstdio>
#include <string>

#include "base/crypto.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: legacylogin USER PASSWORD\n");
    return 2;
  }
  const std::string user = argv[1];
  const std::string hidden = kelvaron::encryptStringDefaultKey(argv[2], false, -1);
  if (hidden.empty() || user.find_first_of("\"\\") != std::string::npos) {
    std::fprintf(stderr, "legacylogin: cannot write that login\n");
    return 1;
  }
  std::printf("{\"username\":\"%s\",\"password\":\"%s\"}\n", user.c_str(), hidden.c_str());
  return 0;
}
