#ifndef APP_GETOPT_H_
#define APP_GETOPT_H_

namespace kelvaron {

// The service's own option parser: single-letter options, groups written in
// one word ("-lmn"), arguments attached ("-p9330") or in the next word. It
// stops at the first word that is not an option and after "--". Kept apart
// from the C library's getopt so its state is per parse, not process-wide.
//
// Owned by the thread that parses.
class OptionParser {
 public:
  OptionParser(int argc, char* const argv[], const char* optstring);

  // The next option character; '?' for a letter not in the option string or
  // one missing its argument; -1 at the end of the options.
  int getopt();

  // Index of the next word to look at.
  int optind() const { return optind_; }
  // Argument of the option just returned, or null.
  const char* optarg() const { return optarg_; }
  // The letter of the last '?': unknown, or missing its argument.
  char optopt() const { return optopt_; }

 private:
  const int argc_;
  char* const* const argv_;
  const char* const optstring_;
  int optind_ = 1;
  const char* optarg_ = nullptr;
  char optopt_ = 0;
  // Next letter of a group being read, or null.
  const char* group_ = nullptr;
};

}  // namespace kelvaron

#endif  // APP_GETOPT_H_
