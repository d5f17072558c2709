/*
 * sdkstats: the statistics subscription as an application uses it, on the
 * client library alone: log in, connect, subscribe to the statistics and
 * print every connection and session statistics report for a while
 * ("stats: JSON", "session: JSON"), then unsubscribe and disconnect.
 * Exits 0 when every step succeeded, 1 otherwise, 2 on bad arguments.
 *
 *   sdkstats [--ip 127.0.0.1] [--port 9330] --user NAME --password TEXT
 *            [--seconds 10]
 */
#define _POSIX_C_SOURCE 200809L
#include <kelvaron/kelvaron_sdk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "printresult.h"

static void usage(FILE* out) {
  fputs("usage: sdkstats [--ip ADDRESS] [--port PORT] --user NAME --password TEXT [--seconds N]\n"
        "Logs in through the kelvaron service's local API, connects, prints\n"
        "\"connected\" and then every statistics report for N seconds (10 by\n"
        "default) as lines \"stats: JSON\" and \"session: JSON\", and disconnects.\n",
        out);
}

/* Subscription callbacks, on the library's thread: print and keep going. */
static bool on_connection_stats(KelvaronSDK_ConnectionStatsResult result, void* context) {
  (void)context;
  print_result("stats", result.result, KelvaronSDK_connectionStatsResultToJson(result));
  return true;
}

static bool on_session_stats(KelvaronSDK_SessionStatsResult result, void* context) {
  (void)context;
  print_result("session", result.result, KelvaronSDK_sessionStatsResultToJson(result));
  return true;
}

static int follow_statistics(KelvaronSDK_Handle sdk, int seconds) {
  const uint32_t periods[] = {0, 24};
  KelvaronSDK_Result head = KelvaronSDK_subscribeStats(sdk, true, 2, periods);
  if (head.error) return print_result("subscribe", head, NULL);
  KelvaronSDK_ConnectionStatsResult connections = KelvaronSDK_getConnectionStats(sdk, on_connection_stats, NULL);
  KelvaronSDK_SessionStatsResult sessions = KelvaronSDK_getSessionStats(sdk, on_session_stats, NULL);
  const struct timespec pause = {seconds, 0};
  nanosleep(&pause, NULL);
  KelvaronSDK_removeListener(sdk, connections.result.listenerId);
  KelvaronSDK_removeListener(sdk, sessions.result.listenerId);
  KelvaronSDK_subscribeStats(sdk, false, 0, NULL);
  return connections.result.error || sessions.result.error;
}

int main(int argc, char** argv) {
  KelvaronSDK_Options options;
  const char* user = NULL;
  const char* password = NULL;
  int seconds = 10;
  KelvaronSDK_initOptions(&options);
  strcpy(options.appName, "sdkstats");
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : NULL;
    if (!strcmp(a, "--help")) {
      usage(stdout);
      return 0;
    } else if (!v) {
      usage(stderr);
      return 2;
    } else if (!strcmp(a, "--ip")) {
      if (strlen(v) >= sizeof(options.ip)) return 2;
      strcpy(options.ip, v);
    } else if (!strcmp(a, "--port")) {
      options.port = (uint16_t)atoi(v);
    } else if (!strcmp(a, "--user")) {
      user = v;
    } else if (!strcmp(a, "--password")) {
      password = v;
    } else if (!strcmp(a, "--seconds")) {
      seconds = atoi(v);
    } else {
      usage(stderr);
      return 2;
    }
    ++i;
  }
  if (!user || !password || seconds <= 0) {
    usage(stderr);
    return 2;
  }

  KelvaronSDK_Handle sdk = KelvaronSDK_create(options);
  if (!sdk) {
    fputs("sdkstats: the library could not start\n", stderr);
    return 1;
  }
  KelvaronSDK_StateResult login = KelvaronSDK_login(sdk, user, password, NULL, NULL);
  int failed = print_result("login", login.result, KelvaronSDK_stateResultToJson(login));
  if (!failed) {
    KelvaronSDK_ConnectResult connected = KelvaronSDK_connectToServer(sdk, "us", "new_york", 1, NULL, NULL);
    failed |= print_result("connected", connected.result, KelvaronSDK_connectResultToJson(connected));
  }
  if (!failed) failed |= follow_statistics(sdk, seconds);
  if (!failed) {
    KelvaronSDK_StateResult state = KelvaronSDK_disconnect(sdk, NULL, NULL);
    failed |= print_result("disconnect", state.result, KelvaronSDK_stateResultToJson(state));
  }
  KelvaronSDK_destroy(sdk);
  return failed;
}
