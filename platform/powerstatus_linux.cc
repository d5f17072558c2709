#include "platform/powerstatus.h"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace platform {

namespace {

std::string ReadWord(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string word;
  in >> word;
  return word;
}

}  // namespace

bool IsOnMainsPower(const std::string& root) {
  std::error_code error;
  std::filesystem::directory_iterator it(root, error);
  if (error) return false;
  bool battery = false;
  for (const std::filesystem::directory_entry& supply : it) {
    const std::string type = ReadWord(supply.path() / "type");
    if (type == "Mains" && ReadWord(supply.path() / "online") == "1") return true;
    battery |= type == "Battery";
  }
  return !battery;
}

}  // namespace platform
