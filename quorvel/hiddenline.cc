#include "quorvel/hiddenline.h"

#include "platform/consoleecho.h"

namespace quorvel {

bool readHiddenLine(const char* prompt, size_t maxLength, FILE* in, FILE* out, std::string* line) {
  std::fprintf(out, "%s : ", prompt);
  std::fflush(out);
  platform::ScopedEchoOff echoOff(fileno(in));
  std::string text;
  bool tooLong = false;
  for (int c = std::fgetc(in); c != EOF && c != '\n'; c = std::fgetc(in)) {
    if (text.size() < maxLength) {
      text.push_back(static_cast<char>(c));
    } else {
      tooLong = true;
    }
  }
  if (tooLong) return false;
  *line = std::move(text);
  return true;
}

}  // namespace quorvel
