/*
 * Reads argv one letter per call: group_ keeps the place inside a word such as "-lmn", while
 * optind_ already points past that word.
 */
#include "app/getopt.h"

#include <cstring>

namespace kelvaron {

OptionParser::OptionParser(int argc, char* const argv[], const char* optstring)
    : argc_(argc), argv_(argv), optstring_(optstring) {}

int OptionParser::getopt() {
  optarg_ = nullptr;
  if (!group_ || *group_ == '\0') {
    group_ = nullptr;
    if (optind_ >= argc_) return -1;
    const char* word = argv_[optind_];
    if (word[0] != '-' || word[1] == '\0') {
      optarg_ = word;
      return -1;
    }
    ++optind_;
    if (std::strcmp(word, "--") == 0) {
      optarg_ = optind_ < argc_ ? argv_[optind_] : nullptr;
      return -1;
    }
    group_ = word + 1;
  }

  const char c = *group_++;
  const char* spec = std::strchr(optstring_, c);
  // A colon only marks options with arguments, so it is refused even though strchr finds it.
  if (c == ':' || spec == nullptr) {
    optopt_ = c;
    return '?';
  }
  if (spec[1] != ':') return c;

  // With "lp:", the word "-lp9330" yields 'l', then 'p' with "9330".
  if (*group_ != '\0') {
    optarg_ = group_;
    group_ = nullptr;
    return c;
  }
  group_ = nullptr;
  if (optind_ >= argc_) {
    optopt_ = c;
    return '?';
  }
  optarg_ = argv_[optind_++];
  return c;
}

}  // namespace kelvaron
