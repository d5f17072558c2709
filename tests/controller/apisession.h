#ifndef TESTS_CONTROLLER_APISESSION_H_
#define TESTS_CONTROLLER_APISESSION_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/apiclient/rawapiclient.h"
#include "tests/controller/controllerharness.h"

class WebsocketServer;

namespace kelvaron::testing_harness {

// A user's UI on the real local API: a websocket client talks to the real
// server on loopback, whose request handlers post to the harness's
// controller on the test's thread. Made after the harness started; the
// events the connection itself caused are already taken.
class ApiSession {
 public:
  explicit ApiSession(ControllerHarness* harness);
  ~ApiSession();
  ApiSession(const ApiSession&) = delete;
  ApiSession& operator=(const ApiSession&) = delete;

  bool connected() const { return client_.connected(); }
  // Sends |message|, then a state request, and runs the controller until
  // the state report shows that both were handled; returns the events the
  // message caused.
  std::vector<ApiEvent> Send(const std::string& message);

 private:
  ControllerHarness* const harness_;
  std::unique_ptr<WebsocketServer> server_;
  testing::RawApiClient client_;
};

// A test of the controller as a user's UI drives it: the harness started
// with the built-in message texts, and a session on the local API.
class ApiSessionTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override { api_.reset(); }
  std::vector<ApiEvent> Send(const std::string& message) { return api_->Send(message); }

  ControllerHarness harness_;
  std::unique_ptr<ApiSession> api_;
};

}  // namespace kelvaron::testing_harness

#endif  // TESTS_CONTROLLER_APISESSION_H_
