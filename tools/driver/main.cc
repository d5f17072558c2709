// ostrevan: checks, installs and removes the virtual adapter's driver.
#include <string>
#include <vector>

#include "tools/driver/drivertool.h"

int main(int argc, char** argv) {
  kelvaron::TunModuleBackend backend;
  return kelvaron::runDriverTool(std::vector<std::string>(argv, argv + argc), backend);
}
