// Runs the fake HTTPS service by hand, to drive the client against it:
//
//   fakeservice --port 8443 --doh api.test=127.0.0.1
//               --reply /api/v1/location=200:'{"ip":"1.2.3.4"}'
//
// The CA the client must trust is printed at start ("<folder>/cacert.pem";
// start the client with that folder as its resource folder). Each request
// is printed as one JSON line.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>

#include "json/json.h"
#include "tests/fakeservice/fakeservice.h"
#include "tests/fakeservice/serviceapi.h"

namespace {

volatile sig_atomic_t quit = 0;

void OnSignal(int) { quit = 1; }

void Usage() {
  std::cout << "Usage: fakeservice [options]\n"
               "  --port N             listen on port N (default: any free port)\n"
               "  --bind ADDRESS       listen address (default 127.0.0.1)\n"
               "  --reply PATH=STATUS[:BODY]\n"
               "                       answer PATH with STATUS and BODY (any method, any source)\n"
               "  --reply-from SOURCE,PATH=STATUS[:BODY]\n"
               "                       the same, only for clients from address SOURCE\n"
               "  --stall PATH         never answer PATH\n"
               "  --reset PATH         reset the connection of requests to PATH\n"
               "  --doh HOST=ADDRESS   answer DNS-over-HTTPS queries for HOST (A or AAAA by address)\n"
               "  --garbage PATH       answer PATH with 200 and a body that is not JSON\n"
               "  --delay PATH=MS      wait MS milliseconds before answering PATH\n"
               "Hostile answers (each wins over the service API answers below):\n"
               "  --drip PATH=MS       answer PATH with 200 and its body one byte every MS milliseconds\n"
               "  --oversized PATH=BYTES\n"
               "                       answer PATH with 200 and a body of BYTES bytes\n"
               "  --redirect-loop PATH answer PATH with a redirect to itself, forever\n"
               "  --malformed PATH     answer PATH with text that is not HTTP, then hang up\n"
               "  --doh-body HOST=TEXT answer DNS-over-HTTPS queries for HOST with TEXT as it is\n"
               "  --account EMAIL:PASSWORD\n"
               "                       refuse (401) a login or allocation for EMAIL with another password\n"
               "The service API (a --reply, --garbage, --stall or --reset of the same path wins):\n"
               "  --login EMAIL        the login succeeds for EMAIL; the directory holds one server\n"
               "                       whose API is this service (\"server.test\" at 127.0.0.1);\n"
               "                       the account's reports (net-stats, disconnects, ...) are taken\n"
               "  --server-ip ADDRESS  the directory's server is reached at ADDRESS (default 127.0.0.1)\n"
               "  --app-rule TEXT      a row of the login answer's application list\n"
               "                       (\"block,NAME,MATCH\", \"silentblock,...\", \"allow,...\")\n"
               "  --version TEXT       the client version in the login path (default 16.9.0)\n"
               "  --allocate ADDRESS:UDPPORT[:TCPPORT]\n"
               "                       /api/create hands out these tunnel candidates\n"
               "  --server-token TEXT  the server token of the allocation\n"
               "  --refresh TOKEN:REFRESH\n"
               "                       /api/v1/devices/refresh hands out this token pair\n"
               "  --activation CODE    /api/v1/devices/code hands out CODE; the first check of it\n"
               "                       answers \"not ready\", the next ones log in with --refresh's pair\n"
               "  --metric ADDRESS=METRIC[:DELAY_MS]\n"
               "                       answer /api/metric at ADDRESS with METRIC after DELAY_MS\n"
               "                       (with --bind 0.0.0.0 each loopback address is a server)\n"
               "  --help               this text\n";
}

bool ParseReply(const std::string& text, std::string* path, kelvaron::testing::FakeReply* reply) {
  const size_t equals = text.find('=');
  if (equals == std::string::npos) return false;
  *path = text.substr(0, equals);
  const std::string rest = text.substr(equals + 1);
  const size_t colon = rest.find(':');
  reply->status = std::atoi(rest.substr(0, colon).c_str());
  if (colon != std::string::npos) reply->body = rest.substr(colon + 1);
  return reply->status > 0;
}

}  // namespace

int main(int argc, char** argv) {
  kelvaron::testing::FakeService::Options options;
  struct Pending {
    std::string path, source;
    kelvaron::testing::FakeReply reply;
  };
  namespace api = kelvaron::testing;
  std::vector<Pending> replies;
  // Scripted last, so that they win over every other answer of their path.
  std::vector<Pending> hostile;
  std::vector<std::pair<std::string, std::string>> doh_bodies, accounts;
  std::vector<std::pair<std::string, std::string>> doh;
  std::map<std::string, int> delays;
  std::string login_email, version = "16.9.0", allocate, server_token = "token-1234567890abcdef";
  std::string server_ip = "127.0.0.1";
  Json::Value apps(Json::arrayValue);
  std::string refresh_pair, activation_code;
  struct Metric {
    std::string address;
    double metric;
    int delay_ms;
  };
  std::vector<Metric> metrics;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      Usage();
      return 0;
    } else if (arg == "--port" && has_value) {
      options.port = std::atoi(argv[++i]);
    } else if (arg == "--bind" && has_value) {
      options.bind_address = argv[++i];
    } else if ((arg == "--reply" || arg == "--reply-from") && has_value) {
      std::string text = argv[++i];
      Pending pending;
      if (arg == "--reply-from") {
        const size_t comma = text.find(',');
        if (comma == std::string::npos) {
          Usage();
          return 2;
        }
        pending.source = text.substr(0, comma);
        text = text.substr(comma + 1);
      }
      if (!ParseReply(text, &pending.path, &pending.reply)) {
        Usage();
        return 2;
      }
      replies.push_back(pending);
    } else if ((arg == "--stall" || arg == "--reset") && has_value) {
      Pending pending;
      pending.path = argv[++i];
      (arg == "--stall" ? pending.reply.no_answer : pending.reply.reset) = true;
      replies.push_back(pending);
    } else if (arg == "--garbage" && has_value) {
      Pending pending;
      pending.path = argv[++i];
      pending.reply.body = "<html>busy";
      replies.push_back(pending);
    } else if ((arg == "--drip" || arg == "--oversized") && has_value) {
      const std::string text = argv[++i];
      const size_t equals = text.find('=');
      const long value = equals == std::string::npos ? 0 : std::atol(text.c_str() + equals + 1);
      if (value <= 0) {
        Usage();
        return 2;
      }
      Pending pending;
      pending.path = text.substr(0, equals);
      pending.reply = arg == "--drip" ? api::DripReply(R"({"drip":")" + std::string(200, 'x') + R"("})",
                                                       static_cast<int>(value))
                                      : api::OversizedReply(static_cast<size_t>(value));
      hostile.push_back(pending);
    } else if ((arg == "--redirect-loop" || arg == "--malformed") && has_value) {
      Pending pending;
      pending.path = argv[++i];
      pending.reply = arg == "--malformed" ? api::MalformedReply() : api::RedirectLoopReply();
      hostile.push_back(pending);
    } else if ((arg == "--doh-body" || arg == "--account") && has_value) {
      const std::string text = argv[++i];
      const size_t split = text.find(arg == "--account" ? ':' : '=');
      if (split == std::string::npos) {
        Usage();
        return 2;
      }
      (arg == "--account" ? accounts : doh_bodies).emplace_back(text.substr(0, split), text.substr(split + 1));
    } else if (arg == "--delay" && has_value) {
      const std::string text = argv[++i];
      const size_t equals = text.find('=');
      if (equals == std::string::npos) {
        Usage();
        return 2;
      }
      delays[text.substr(0, equals)] = std::atoi(text.c_str() + equals + 1);
    } else if (arg == "--login" && has_value) {
      login_email = argv[++i];
    } else if (arg == "--server-ip" && has_value) {
      server_ip = argv[++i];
    } else if (arg == "--app-rule" && has_value) {
      apps.append(argv[++i]);
    } else if (arg == "--version" && has_value) {
      version = argv[++i];
    } else if (arg == "--allocate" && has_value) {
      allocate = argv[++i];
    } else if (arg == "--server-token" && has_value) {
      server_token = argv[++i];
    } else if (arg == "--refresh" && has_value) {
      refresh_pair = argv[++i];
    } else if (arg == "--activation" && has_value) {
      activation_code = argv[++i];
    } else if (arg == "--doh" && has_value) {
      const std::string text = argv[++i];
      const size_t equals = text.find('=');
      if (equals == std::string::npos) {
        Usage();
        return 2;
      }
      doh.emplace_back(text.substr(0, equals), text.substr(equals + 1));
    } else if (arg == "--metric" && has_value) {
      const std::string text = argv[++i];
      const size_t equals = text.find('=');
      if (equals == std::string::npos) {
        Usage();
        return 2;
      }
      const std::string value = text.substr(equals + 1);
      const size_t colon = value.find(':');
      metrics.push_back({text.substr(0, equals), std::atof(value.substr(0, colon).c_str()),
                         colon == std::string::npos ? 0 : std::atoi(value.substr(colon + 1).c_str())});
    } else {
      Usage();
      return 2;
    }
  }

  api::FakeService service(options);
  for (const auto& [host, body] : doh_bodies) service.SetDohBody(host, body);
  for (const auto& [email, password] : accounts) service.SetAccount(email, password);
  for (const auto& [host, address] : doh)
    service.SetDohAddress(host, address.find(':') != std::string::npos ? 28 : 1, address);
  for (const Metric& metric : metrics) service.SetMetric(metric.address, metric.metric, metric.delay_ms);
  if (!service.Start()) {
    std::cerr << "fakeservice: could not start\n";
    return 1;
  }
  // Service API answers first, so that --reply and friends can replace them.
  std::string token, refresh;
  if (!refresh_pair.empty()) {
    const size_t colon = refresh_pair.find(':');
    token = refresh_pair.substr(0, colon);
    refresh = colon == std::string::npos ? std::string() : refresh_pair.substr(colon + 1);
    replies.insert(replies.begin(), {api::kRefreshPath, "", api::JsonReply(200, api::TokenPairAnswer(token, refresh))});
  }
  if (!login_email.empty()) {
    Json::Value directory(Json::arrayValue);
    directory.append(api::ServerEntry("1", "server.test", service.port(), server_ip));
    replies.insert(replies.begin(),
                   {api::LoginPath(version), "", api::JsonReply(200, api::LoginAnswer(directory, login_email, apps))});
    // The logged-in account's reports are taken.
    for (const char* path : {api::kNetStatsPath, api::kClientDisconnectsPath, api::kClientConnectsPath,
                             api::kLogoutPath})
      replies.insert(replies.begin(), {path, "", api::JsonReply(200, "{}")});
  }
  if (!allocate.empty()) {
    const size_t first = allocate.find(':');
    const size_t second = first == std::string::npos ? first : allocate.find(':', first + 1);
    const int udp = first == std::string::npos ? 0 : std::atoi(allocate.c_str() + first + 1);
    const int tcp = second == std::string::npos ? 0 : std::atoi(allocate.c_str() + second + 1);
    replies.insert(replies.begin(), {api::kAllocatePath, "",
                                     api::JsonReply(200, api::AllocationAnswer(allocate.substr(0, first), udp, tcp,
                                                                               server_token))});
  }
  if (!activation_code.empty()) {
    replies.insert(replies.begin(),
                   {api::kActivationCodePath, "",
                    api::JsonReply(200, api::ActivationCodeAnswer(activation_code, "https://activate.test/"))});
  }
  for (Pending& pending : replies) {
    auto delay = delays.find(pending.path);
    if (delay != delays.end()) pending.reply.delay_ms = delay->second;
    service.Script("", pending.path, pending.reply, pending.source);
  }
  for (const Pending& pending : hostile) service.Script("", pending.path, pending.reply);
  if (!activation_code.empty()) {
    service.ScriptSequence("", api::kActivationCheckPath,
                           {api::JsonReply(202, "{}"), api::JsonReply(201, api::TokenPairAnswer(token, refresh))});
  }
  std::cout << "listening on " << options.bind_address << ":" << service.port() << ", CA "
            << service.ca_folder() << "/cacert.pem" << std::endl;
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  size_t printed = 0;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  while (!quit) {
    usleep(100 * 1000);
    const auto requests = service.Requests();
    for (; printed < requests.size(); ++printed) {
      const auto& request = requests[printed];
      Json::Value line(Json::objectValue);
      line["method"] = request.method;
      line["path"] = request.path;
      line["source"] = request.source;
      line["sni"] = request.sni;
      line["local"] = request.local;
      line["body"] = request.body;
      for (const auto& [name, value] : request.headers) line["headers"][name] = value;
      std::cout << Json::writeString(writer, line) << std::endl;
    }
  }
  service.Stop();
  return 0;
}
