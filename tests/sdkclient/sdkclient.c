/*
 * sdkclient: a C program on the client library alone (its header and
 * libkelvaron_sdk), as an application would use it: log in, connect to one
 * server, read the state, optionally follow the statistics for a while,
 * optionally disconnect. Prints each result as the library's JSON and exits
 * 0 when every step succeeded, 1 otherwise, 2 on bad arguments.
 *
 *   sdkclient [--ip 127.0.0.1] [--port 9330] --user NAME --password TEXT
 *             [--country us --city new_york --num 1] [--stats SECONDS]
 *             [--disconnect]
 */
#define _POSIX_C_SOURCE 200809L
#include <kelvaron/kelvaron_sdk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static void usage(FILE* out) {
  fputs("usage: sdkclient [--ip ADDRESS] [--port PORT] --user NAME --password TEXT\n"
        "                 [--country CC --city CITY --num N] [--stats SECONDS]\n"
        "                 [--disconnect]\n"
        "Logs in through the kelvaron service's local API, connects (to the given\n"
        "server, else by the service's own choice), prints the state, with --stats\n"
        "subscribes to the statistics and prints every connection and session\n"
        "statistics report for SECONDS (lines \"stats:\" and \"session:\"), and\n"
        "with --disconnect disconnects again.\n",
        out);
}

static int report(const char* step, KelvaronSDK_Result head, char* json) {
  if (head.error) {
    char* error = KelvaronSDK_resultErrorToJson(head);
    printf("%s: error %s\n", step, error ? error : "?");
    KelvaronSDK_freeString(error);
  } else {
    printf("%s: %s\n", step, json ? json : "?");
  }
  KelvaronSDK_freeString(json);
  fflush(stdout);
  return head.error ? 1 : 0;
}

/* Subscription callbacks, on the library's thread: print and keep going. */
static bool on_connection_stats(KelvaronSDK_ConnectionStatsResult result, void* context) {
  (void)context;
  report("stats", result.result, KelvaronSDK_connectionStatsResultToJson(result));
  return true;
}

static bool on_session_stats(KelvaronSDK_SessionStatsResult result, void* context) {
  (void)context;
  report("session", result.result, KelvaronSDK_sessionStatsResultToJson(result));
  return true;
}

static int follow_statistics(KelvaronSDK_Handle sdk, int seconds) {
  const uint32_t periods[] = {0, 24};
  KelvaronSDK_Result head = KelvaronSDK_subscribeStats(sdk, true, 2, periods);
  if (head.error) return report("subscribe", head, NULL);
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
  const char* country = NULL;
  const char* city = NULL;
  int num = 0;
  int disconnect = 0;
  int stats_seconds = 0;
  KelvaronSDK_initOptions(&options);
  strcpy(options.appName, "sdkclient");
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : NULL;
    if (!strcmp(a, "--help")) {
      usage(stdout);
      return 0;
    } else if (!strcmp(a, "--disconnect")) {
      disconnect = 1;
      continue;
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
    } else if (!strcmp(a, "--country")) {
      country = v;
    } else if (!strcmp(a, "--city")) {
      city = v;
    } else if (!strcmp(a, "--num")) {
      num = atoi(v);
    } else if (!strcmp(a, "--stats")) {
      stats_seconds = atoi(v);
    } else {
      usage(stderr);
      return 2;
    }
    ++i;
  }
  if (!user || !password) {
    usage(stderr);
    return 2;
  }

  KelvaronSDK_Handle sdk = KelvaronSDK_create(options);
  if (!sdk) {
    fputs("sdkclient: the library could not start\n", stderr);
    return 1;
  }
  int failed = 0;
  KelvaronSDK_StateResult login = KelvaronSDK_login(sdk, user, password, NULL, NULL);
  failed |= report("login", login.result, KelvaronSDK_stateResultToJson(login));
  if (!failed) {
    KelvaronSDK_ConnectResult connected =
        country && city ? KelvaronSDK_connectToServer(sdk, country, city, num, NULL, NULL)
                        : KelvaronSDK_connectWithMethod(sdk, KelvaronSDK_ConnectMethod_auto, NULL, NULL);
    failed |= report("connect", connected.result, KelvaronSDK_connectResultToJson(connected));
  }
  if (!failed) {
    KelvaronSDK_StateResult state = KelvaronSDK_getState(sdk, NULL, NULL);
    failed |= report("state", state.result, KelvaronSDK_stateResultToJson(state));
    if (!state.result.error && state.state != KelvaronSDK_CONNECTED) failed = 1;
  }
  if (!failed && stats_seconds > 0) failed |= follow_statistics(sdk, stats_seconds);
  if (!failed && disconnect) {
    KelvaronSDK_StateResult state = KelvaronSDK_disconnect(sdk, NULL, NULL);
    failed |= report("disconnect", state.result, KelvaronSDK_stateResultToJson(state));
  }
  KelvaronSDK_destroy(sdk);
  return failed;
}
