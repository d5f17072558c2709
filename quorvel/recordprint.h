#ifndef QUORVEL_RECORDPRINT_H_
#define QUORVEL_RECORDPRINT_H_

#include "quorvel/console.h"
#include "quorvel/printer.h"
#include "sdk/kelvaron_sdk.h"

// The handler pattern every action shares: an error record goes to the
// error stream under "error" (exit 1), any other record through its
// printer (exit 0).
//
// The program's main thread.
namespace quorvel {

template <typename Record, typename Printer>
int printRecordWith(const Console& console, const Record& record, Printer printer) {
  if (record.result.error) {
    printError(console, record.result);
    return kExitCallFailed;
  }
  printer(record);
  return kExitOk;
}

template <typename Record>
int printRecord(const Console& console, const Record& record, const char* title, char* (*writer)(Record)) {
  return printRecordWith(console, record,
                         [&](const Record& r) { printResult(console, console.out, title, writer(r)); });
}

}  // namespace quorvel

#endif  // QUORVEL_RECORDPRINT_H_
