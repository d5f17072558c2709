/*
 * sdkclient: a C program on the client library alone (its header and
 * libkelvaron_sdk), as an application would use it: log in, connect to one
 * server, read the state, optionally disconnect. Prints each result as the
 * library's JSON and exits 0 when every step succeeded, 1 otherwise, 2 on
 * bad arguments.
 *
 *   sdkclient [--ip 127.0.0.1] [--port 9330] --user NAME --password TEXT
 *             [--country us --city new_york --num 1] [--disconnect]
 */
#include <kelvaron/kelvaron_sdk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "printresult.h"

static void usage(FILE* out) {
  fputs("usage: sdkclient [--ip ADDRESS] [--port PORT] --user NAME --password TEXT\n"
        "                 [--country CC --city CITY --num N] [--disconnect]\n"
        "Logs in through the kelvaron service's local API, connects (to the given\n"
        "server, else by the service's own choice), prints the state, and with\n"
        "--disconnect disconnects again.\n",
        out);
}

int main(int argc, char** argv) {
  KelvaronSDK_Options options;
  const char* user = NULL;
  const char* password = NULL;
  const char* country = NULL;
  const char* city = NULL;
  int num = 0;
  int disconnect = 0;
  /* Defaults come first, so that the name and the options below override them. */
  KelvaronSDK_initOptions(&options);
  strcpy(options.appName, "sdkclient");
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    /* The next argument, or NULL after the last one. The flags without a value are tested before
       the check for a missing value, so "--disconnect" may stand last. */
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
      /* Using >= leaves room for the terminating NUL that strcpy writes. */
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
    } else {
      usage(stderr);
      return 2;
    }
    /* Steps over the value just used; "--disconnect" skips this with its continue. */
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
  /* print_result gives 1 for a failed call and releases the JSON text, so nothing here has to free
     it. Each later step runs only while failed is still 0. */
  failed |= print_result("login", login.result, KelvaronSDK_stateResultToJson(login));
  if (!failed) {
    /* A named server needs both country and city. With just one of them, the automatic method is
       used and the number is ignored. */
    KelvaronSDK_ConnectResult connected =
        country && city ? KelvaronSDK_connectToServer(sdk, country, city, num, NULL, NULL)
                        : KelvaronSDK_connectWithMethod(sdk, KelvaronSDK_ConnectMethod_auto, NULL, NULL);
    failed |= print_result("connect", connected.result, KelvaronSDK_connectResultToJson(connected));
  }
  if (!failed) {
    KelvaronSDK_StateResult state = KelvaronSDK_getState(sdk, NULL, NULL);
    failed |= print_result("state", state.result, KelvaronSDK_stateResultToJson(state));
    /* The state call can succeed and still report something other than connected. That fails the
       run even though the printed line shows no error. */
    if (!state.result.error && state.state != KelvaronSDK_CONNECTED) failed = 1;
  }
  if (!failed && disconnect) {
    KelvaronSDK_StateResult state = KelvaronSDK_disconnect(sdk, NULL, NULL);
    failed |= print_result("disconnect", state.result, KelvaronSDK_stateResultToJson(state));
  }
  /* Reached after failed steps too, so the handle is released on every path that created it. */
  KelvaronSDK_destroy(sdk);
  return failed;
}
