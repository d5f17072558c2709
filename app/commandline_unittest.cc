/*
 * Checks the daemon's command line at two levels. Trace runs the bare option parser and flattens
 * what it yields into one string, so a table row can pin letters, values and stop position
 * together. Parse runs the whole ParseCommandLine and hands back the options along with the
 * verdict, so a test can see which settings took hold before a refusal or a help request. Both
 * read their words through Argv, which owns the strings behind the raw pointers.
 */
#include "app/commandline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/getopt.h"

namespace kelvaron {
namespace {

// argv built from words, with the program name in front.
class Argv {
 public:
  Argv(std::initializer_list<std::string> words) : words_{"kelvaron"} {
    words_.insert(words_.end(), words);
    // Pointers are taken only once all words are in: a growing vector moves its strings, and short
    // ones may keep their text inside the string object.
    for (std::string& w : words_) ptrs_.push_back(w.data());
    // Ends the array with null as main's argv does; argc leaves it out.
    ptrs_.push_back(nullptr);
  }
  int argc() const { return int(words_.size()); }
  char* const* argv() const { return ptrs_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> ptrs_;
};

std::string Trace(const Argv& args) {
  std::string out;
  OptionParser parser(args.argc(), args.argv(), kDaemonOptionString);
  for (int c; (c = parser.getopt()) != -1;) {
    out += char(c);
    // A letter without a value must leave optarg null: for -lp 9330 -n, a leftover value would
    // show as n=9330.
    if (parser.optarg()) out += std::string("=") + parser.optarg();
    out += ' ';
  }
  return out + "|" + std::to_string(parser.optind());
}

TEST(OptionParserTest, Table) {
  // The number after the bar is the index of the first word not consumed, with the program name as
  // 0. So -p 9330 ends at 3 and -p9330 at 2; a plain word stays unconsumed at 1, while -- is
  // skipped and gives 2.
  struct Case {
    Argv args;
    const char* trace;
  } cases[] = {
      {{}, "|1"},
      {{"-lmn"}, "l m n |2"},
      {{"-p9330"}, "p=9330 |2"},
      {{"-p", "9330"}, "p=9330 |3"},
      {{"-lp", "9330", "-n"}, "l p=9330 n |4"},
      {{"-lp9330"}, "l p=9330 |2"},
      {{"-d"}, "? |2"},             // argument missing
      {{"-x", "-l"}, "? l |3"},     // unknown letter, parsing goes on
      {{"-l:"}, "l ? |2"},          // ':' is never an option
      {{"word", "-l"}, "|1"},       // first non-option word ends parsing
      {{"-", "-l"}, "|1"},
      {{"--", "-l"}, "|2"},
      {{"-k", "x", "-n"}, "k=x n |4"},
  };
  for (const Case& c : cases) EXPECT_EQ(Trace(c.args), c.trace);
}

DaemonOptions Parse(const Argv& args, CommandLineResult* result = nullptr) {
  DaemonOptions options;
  CommandLineResult r = ParseCommandLine(args.argc(), args.argv(), &options);
  if (result) *result = r;
  return options;
}

TEST(CommandLineTest, Defaults) {
  CommandLineResult r;
  DaemonOptions o = Parse({}, &r);
  EXPECT_EQ(r.action, CommandLineResult::kRun);
  EXPECT_EQ(o.resource_path, ".");
  EXPECT_EQ(o.data_path, "/var/lib/kelvaron");
  EXPECT_EQ(o.temp_path, "/var/log/kelvaron");
  EXPECT_EQ(o.crash_path, "");
  EXPECT_EQ(o.bind_address, "127.0.0.1");
  EXPECT_EQ(o.api_port, 9330);
  EXPECT_EQ(o.share_port, 65535);
  EXPECT_FALSE(o.no_file_log);
  EXPECT_FALSE(o.no_memory_log);
  EXPECT_TRUE(o.raise_priority);
  EXPECT_FALSE(o.run_as_service);
}

TEST(CommandLineTest, EveryOption) {
  // No expectation looks at the value of -k, but it has to be consumed: left over, it would count
  // as a plain word and end parsing before -s.
  DaemonOptions o = Parse({"-r", "/res", "-d/data", "-g", "/logs", "-c", "/crash", "-i", "::1", "-p",
                           "9444", "-lmn", "-k", "whatever", "-s", "kelvaron"});
  EXPECT_EQ(o.resource_path, "/res");
  EXPECT_EQ(o.data_path, "/data");
  EXPECT_EQ(o.temp_path, "/logs");
  EXPECT_EQ(o.crash_path, "/crash");
  EXPECT_EQ(o.bind_address, "::1");
  EXPECT_EQ(o.api_port, 9444);
  EXPECT_TRUE(o.no_file_log);
  EXPECT_TRUE(o.no_memory_log);
  EXPECT_FALSE(o.raise_priority);
  EXPECT_TRUE(o.run_as_service);
  EXPECT_EQ(o.service_name, "kelvaron");
}

// Words the service does not understand stop it with the usage, rather than
// starting it with defaults the user did not ask for.
TEST(CommandLineTest, WordsItDoesNotUnderstandAreRefused) {
  // The -- row is refused for the word after it, which counts as plain despite its dash.
  struct Case {
    Argv args;
    const char* error;
  } cases[] = {
      {{"-x"}, "-x: unknown option"},
      {{"-q", "-d", "/x"}, "-q: unknown option"},
      {{"-d"}, "-d: the option needs a value"},
      {{"-d", "/x", "-p"}, "-p: the option needs a value"},
      {{"-l:"}, "-:: unknown option"},
      {{"run"}, "unexpected word \"run\""},
      {{"-d", "/x", "extra"}, "unexpected word \"extra\""},
      {{"--", "-d", "/x"}, "unexpected word \"-d\""},
      {{"-"}, "unexpected word \"-\""},
  };
  for (const Case& c : cases) {
    CommandLineResult r;
    Parse(c.args, &r);
    EXPECT_EQ(r.action, CommandLineResult::kRefuse) << c.error;
    EXPECT_EQ(r.error, c.error);
    EXPECT_TRUE(r.show_usage) << c.error;
  }
  CommandLineResult r;
  // A closing -- with nothing behind it is accepted.
  EXPECT_EQ(Parse({"-d", "/x", "--"}, &r).data_path, "/x");
  EXPECT_EQ(r.action, CommandLineResult::kRun);
  // A long service name is cut to 255 characters, not refused.
  EXPECT_EQ(Parse({"-s", std::string(300, 'n')}).service_name, std::string(255, 'n'));
}

TEST(CommandLineTest, HelpStopsAtOnce) {
  CommandLineResult r;
  DaemonOptions o = Parse({"-d", "/a", "-h", "-d", "/b"}, &r);
  EXPECT_EQ(r.action, CommandLineResult::kShowUsage);
  // The first -d was applied before -h; the second was not reached.
  EXPECT_EQ(o.data_path, "/a");
}

TEST(CommandLineTest, BindAddressAndPortValues) {
  struct Case {
    Argv args;
    bool refused;
  } cases[] = {
      {{"-i", "127.0.0.1"}, false},
      {{"-i", "127.9.8.7"}, false},
      {{"-i", "::1"}, false},
      {{"-i", "0000:0000:0000::0001"}, false},  // ::1, longer than 15 characters
      {{"-i", "0.0.0.0"}, true},
      {{"-i", "192.168.1.10"}, true},
      {{"-i", "::"}, true},
      {{"-i", "localhost"}, true},
      {{"-i", "127.0.0.1.evil"}, true},
      {{"-p", "1"}, false},
      {{"-p", "65535"}, false},
      {{"-p", "70000"}, true},  // would wrap to 4464
      {{"-p", "0"}, true},
      {{"-p", "abc"}, true},
      {{"-p", "93x0"}, true},
      {{"-p", "-1"}, true},
      {{"-p", ""}, true},
  };
  for (const Case& c : cases) {
    CommandLineResult r;
    DaemonOptions o = Parse(c.args, &r);
    // Index 2 is the value, after program name and option, so each row needs option and value as
    // separate words.
    SCOPED_TRACE(c.args.argv()[2]);
    EXPECT_EQ(r.action == CommandLineResult::kRefuse, c.refused);
    if (c.refused) {
      EXPECT_NE(r.error.find(c.args.argv()[2]), std::string::npos) << r.error;
      // A refused value must not reach the options, so both fields still hold their defaults.
      EXPECT_EQ(o.bind_address, "127.0.0.1");
      EXPECT_EQ(o.api_port, 9330);
    }
  }
  // The address is kept as typed, not shortened to ::1.
  EXPECT_EQ(Parse({"-i", "0000:0000:0000::0001"}).bind_address, "0000:0000:0000::0001");
}

}  // namespace
}  // namespace kelvaron
