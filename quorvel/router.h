#ifndef QUORVEL_ROUTER_H_
#define QUORVEL_ROUTER_H_

#include <functional>
#include <string>
#include <vector>

#include "quorvel/call.h"
#include "quorvel/console.h"

// The action router: scans the output switches, matches the action word,
// checks the action's words and hands exactly one checked Call to the
// runner. Malformed words end here with their message and exit code (2, 3
// or 4); nothing reaches the service.
//
// The program's main thread.
namespace quorvel {

class Router {
 public:
  // Makes the call (or run) and returns its exit code, 0 or 1.
  using Runner = std::function<int(const Call&)>;
  // Reads a secret from the console with its echo off, after "<prompt> : ";
  // false when the line is longer than |maxLength| characters.
  using SecretReader = std::function<bool(const char* prompt, size_t maxLength, std::string* secret)>;

  Router(Console& console, Runner runner, SecretReader secretReader);

  // |words| as a program receives them: word 0 is not looked at. Returns
  // the program's exit code.
  int runAction(const std::vector<std::string>& words);

 private:
  using Words = std::vector<std::string>;

  int Run(std::string function, std::string title, std::vector<Arg> args = {});
  int Invalid(const std::string& line);
  int Missing(const std::string& line);
  int UnknownAction();
  bool ReadSecret(const char* prompt, size_t maxLength, std::string* secret);

  // Session, account and server actions.
  int State(const Words& a);
  int Version(const Words& a);
  int Disconnect(const Words& a);
  int ActivationCode(const Words& a);
  int Login(const Words& a);
  int Logout(const Words& a);
  int Refresh(const Words& a);
  int Daemon(const Words& a);
  int Connect(const Words& a);
  int ConnectMethod(const Words& a);
  int Directory(const Words& a);
  int Gateway(const Words& a);
  int Esni(const Words& a);
  int Show(const Words& a);
  int Log(const Words& a);
  // Connection and adapter settings.
  int OnOffSetting(const Words& a, const char* word, const char* function);
  int Mode(const Words& a);
  int Transport(const Words& a);
  int TcpCca(const Words& a);
  int MaxRedundant(const Words& a);
  int Overflow(const Words& a, const char* word, const char* function);
  int Seconds(const Words& a, const char* line, const char* function);
  int Driver(const Words& a);
  int Route(const Words& a);
  int TargetConnections(const Words& a);
  int Ports(const Words& a);
  int Subnets(const Words& a);
  int Dns(const Words& a);
  int Privacy(const Words& a);
  int ResidentialProxy(const Words& a);
  int Adapter(const Words& a);
  int AdapterDataLimit(const Words& a);
  // Statistics, tests, captive portals, safe browsing.
  int Stats(const Words& a);
  int SpeedTest(const Words& a, const char* function);
  int CaptivePortal(const Words& a);
  int SafeBrowsing(const Words& a);
  // Network sharing.
  int NetworkSharing(const Words& a);
  int NetworkSharingSet(const Words& a);
  // Traffic lists and rules.
  int ListFamily(const Words& a, const char* prefix);
  int Firewall(const Words& a);
  int Streaming(const Words& a);
  int StreamingBypass(const Words& a);
  int LocalProxy(const Words& a);
  int FixedDelay(const Words& a);
  int Dscp(const Words& a);

  Console& console_;
  Runner runner_;
  SecretReader secretReader_;
};

}  // namespace quorvel

#endif  // QUORVEL_ROUTER_H_
