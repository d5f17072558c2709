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
#include <string>

#include "json/json.h"
#include "tests/fakeservice/fakeservice.h"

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
  std::vector<Pending> replies;
  std::vector<std::pair<std::string, std::string>> doh;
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

  kelvaron::testing::FakeService service(options);
  for (const Pending& pending : replies) service.Script("", pending.path, pending.reply, pending.source);
  for (const auto& [host, address] : doh)
    service.SetDohAddress(host, address.find(':') != std::string::npos ? 28 : 1, address);
  for (const Metric& metric : metrics) service.SetMetric(metric.address, metric.metric, metric.delay_ms);
  if (!service.Start()) {
    std::cerr << "fakeservice: could not start\n";
    return 1;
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
