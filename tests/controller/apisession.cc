/*
 * Drives the harness's controller through a real websocket connection on loopback. The server
 * receives on its own thread while the controller runs on the test's thread, so Send has to keep
 * running the controller by hand until the answer appears.
 */
#include "tests/controller/apisession.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/api/eventprotocol.h"
#include "app/api/kelvaron_api_handlers.h"
#include "app/api/websocketserver.h"
#include "base/messagecatalogue.h"

namespace kelvaron::testing_harness {

ApiSession::ApiSession(ControllerHarness* harness) : harness_(harness) {
  ClearEventHandlers();
  RegisterApiRequestHandlers();
  const int port = testing::FreeLoopbackPort();
  server_ = std::make_unique<WebsocketServer>("127.0.0.1", port, "/nonexistent", "", nullptr);
  // Tries for about three seconds; 101 is the HTTP status of an accepted websocket upgrade.
  server_->Start();
  // The server's thread takes connections once it runs.
  for (int i = 0; i < 300 && client_.Connect(port, {}) != 101; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  harness_->RunPending();
  harness_->TakeEvents();
}

ApiSession::~ApiSession() {
  client_.Close();
  server_->Stop();
}

std::vector<ApiEvent> ApiSession::Send(const std::string& message) {
  EXPECT_TRUE(client_.SendText(message));
  EXPECT_TRUE(client_.SendText(R"(["request_current_state"])"));
  std::vector<ApiEvent> events;
  for (int i = 0; i < 2000; ++i) {
    harness_->RunPending();
    bool handled = false;
    // The state report only marks the end and is left out of the result. The whole batch is still
    // read after it, so events taken together with it are kept.
    for (ApiEvent& event : harness_->TakeEvents()) {
      if (event.name == "report_current_state") {
        handled = true;
      } else {
        events.push_back(std::move(event));
      }
    }
    if (handled) return events;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << "the controller never handled " << message;
  return events;
}

void ApiSessionTest::SetUp() {
  // As the service does at start: the texts users read, in the languages
  // they may choose.
  RegisterBuiltinMessages();
  harness_.Start();
  api_ = std::make_unique<ApiSession>(&harness_);
  ASSERT_TRUE(api_->connected());
}

}  // namespace kelvaron::testing_harness
