// The speed-test record as compact JSON, as the command-line client prints
// it.
#include "sdk/kelvaron_sdk.h"
#include "sdk/records/recordhelpers.h"

extern "C" {

char* KelvaronSDK_speedTestResultToJson(KelvaronSDK_SpeedTestResult r) {
  using kelvaronsdk::Text;
  Json::Value list(Json::arrayValue);
  // Stops at five entries even when the count claims more; a zero or negative count gives an empty
  // array.
  for (int i = 0; i < r.resultCount && i < 5; ++i) {
    const KelvaronSDK_SpeedTestEntry& e = r.results[i];
    Json::Value out(Json::objectValue);
    out["city"] = Text(e.city);
    out["country"] = Text(e.country);
    out["isError"] = e.isError;
    out["latency"] = e.latency;
    out["numConnections"] = e.numConnections;
    out["time"] = static_cast<Json::Int64>(e.time);
    out["type"] = KelvaronSDK_speedTestTypeName(e.type);
    // A failed entry carries its message and no speeds, so readers should test "isError" before
    // looking for them.
    if (e.isError) {
      out["errorMessage"] = Text(e.errorMessage);
    } else {
      out["downloadSpeed"] = e.downloadSpeed;
      out["uploadSpeed"] = e.uploadSpeed;
      // Only successful entries of type 1 get these four keys; for other types they are absent,
      // not zero.
      if (e.type == 1) {
        out["fps"] = e.fps;
        out["jitter"] = e.jitter;
        out["loss"] = e.loss;
        out["resolution"] = Text(e.resolution);
      }
    }
    list.append(out);
  }
  return kelvaronsdk::ToCText(list);
}

}  // extern "C"
