/*
 * The test programs' one way of printing a call's result: "step: JSON" on
 * success, "step: error JSON" with the head's JSON otherwise. Releases
 * |json|; returns 1 when the call failed, 0 otherwise.
 */
#ifndef TESTS_SDKCLIENT_PRINTRESULT_H_
#define TESTS_SDKCLIENT_PRINTRESULT_H_

#include <kelvaron/kelvaron_sdk.h>
#include <stdio.h>

static int print_result(const char* step, KelvaronSDK_Result head, char* json) {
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

#endif /* TESTS_SDKCLIENT_PRINTRESULT_H_ */
