// The runs that print reports as the service sends them: the statistics
// stream, the historic connection statistics and the safe-browsing
// listeners, and the session statistics, which need the subscription the
// stream uses. Every record of a run is titled and followed by an empty
// line; error records go to the error stream and the run goes on.
#include <memory>
#include <string>
#include <vector>

#include "quorvel/actions.h"
#include "quorvel/printer.h"
#include "quorvel/recordprint.h"

namespace quorvel {

namespace {

// Named arrays with static storage, because OnRecord takes its title as a template argument and a
// string literal cannot be one.
constexpr char kStateTitle[] = "state";
constexpr char kSessionStatsTitle[] = "session_stats";
constexpr char kStreamingStatsTitle[] = "streaming_stats";
constexpr char kPeerStatusTitle[] = "networksharing_peer_status_change";
constexpr char kPairRequestTitle[] = "networksharing_pairrequest";
constexpr char kSafeBrowsingErrorTitle[] = "safebrowsing_error";
constexpr char kSafeBrowsingBlockTitle[] = "safebrowsing_block";

// Notes the report and prints it, or its error head, followed by an empty
// line. Runs on the SDK's callback thread.
template <typename Record, typename Printer>
bool Report(const Record& record, void* context, Printer printer) {
  StreamRun* run = static_cast<StreamRun*>(context);
  // Noted before the error and age checks, so a report that failed or is not printed still starts
  // the run's time and ends the wait of a historic run.
  noteReport(run->context, wallClockSeconds());
  const bool error = record.result.error;
  // An error record never reaches the printer; its head and the empty line both go to the error
  // stream. A printer that answers false has written nothing, so no empty line follows.
  if (error) {
    printError(*run->console, record.result);
  } else if (!printer(*run)) {
    return true;
  }
  endStreamedRecord(*run->console, error);
  // Keep listening: the run ends the listener itself.
  return true;
}

// The writer and the title are template arguments, so each instance is a plain function that can
// be handed over as a callback without carrying state. The lambda may capture by reference because
// Report calls it before returning.
template <typename Record, char* (*Writer)(Record), const char* Title>
bool OnRecord(Record record, void* context) {
  return Report(record, context, [&](StreamRun& run) {
    printResult(*run.console, run.console->out, Title, Writer(record));
    return true;
  });
}

bool OnAdapters(KelvaronSDK_AdaptersResult record, void* context) {
  return Report(record, context, [&](StreamRun& run) {
    // The writer's text is parsed again so that the filter can work on the adapters before
    // anything is printed; OnConnectionStats does the same for connections.
    writeStyledJson(*run.console, run.console->out, "adapters",
                    filterAdapters(parseWriterText(KelvaronSDK_adaptersResultToJson(record)), run.context.filter));
    return true;
  });
}

// Reports older than the run's oldest time are passed over (they still
// count as the run's first report).
bool OnConnectionStats(KelvaronSDK_ConnectionStatsResult record, void* context) {
  return Report(record, context, [&](StreamRun& run) {
    // A record stamped exactly at the limit is still printed. RunStatsStream sets the limit to 0,
    // which holds nothing back.
    if (record.time < run.context.minimumReportTime) return false;
    writeStyledJson(
        *run.console, run.console->out, "connection_stats",
        filterConnectionStats(parseWriterText(KelvaronSDK_connectionStatsResultToJson(record)), run.context.filter));
    return true;
  });
}

// The conversion wraps modulo 2^32, so {-1, 60} becomes {4294967295, 60}.
std::vector<uint32_t> Periods(const std::vector<int32_t>& periods) {
  // "total" (-1) travels as the largest unsigned value.
  return std::vector<uint32_t>(periods.begin(), periods.end());
}

}  // namespace

// Builds the state that the callbacks of one run share. The member owns it, so the raw pointer
// outlives the Run method that registered it, but the next call destroys the previous run: its
// listeners have to be removed before that. Filter and limit are set before the pointer is given
// out, as the callback thread reads them without a lock.
StreamRun* Actions::StartStreamRun(std::vector<std::string> filter, uint64_t minimumReportTime) {
  console_.titled = true;
  streamRun_ = std::make_unique<StreamRun>();
  streamRun_->console = &console_;
  streamRun_->context.filter = std::move(filter);
  streamRun_->context.minimumReportTime = minimumReportTime;
  return streamRun_.get();
}

int Actions::RunStatsStream(const Call& call) {
  const int64_t duration = call.intArg(0);
  const std::vector<uint32_t> periods = Periods(call.arg<std::vector<int32_t>>(1));
  const bool networkSharing = call.boolArg(2);
  StreamRun* run = StartStreamRun(call.arg<std::vector<std::string>>(3), 0);

  // Subscribes before the session statistics are requested, so the wanted periods are already
  // known to the service by then.
  KelvaronSDK_subscribeStats(sdk_, true, static_cast<uint8_t>(periods.size()), periods.data());
  // Each call registers a callback and answers with the listener's id, which is needed later to
  // remove it. A listener added here must have its id in this list, or it would go on calling back
  // with this run's pointer after the method returns.
  std::vector<uint64_t> listeners = {
      KelvaronSDK_getState(sdk_, OnRecord<KelvaronSDK_StateResult, KelvaronSDK_stateResultToJson, kStateTitle>, run)
          .result.listenerId,
      KelvaronSDK_getAdapters(sdk_, OnAdapters, run).result.listenerId,
      KelvaronSDK_getConnectionStats(sdk_, OnConnectionStats, run).result.listenerId,
      KelvaronSDK_getSessionStats(
          sdk_, OnRecord<KelvaronSDK_SessionStatsResult, KelvaronSDK_sessionStatsResultToJson, kSessionStatsTitle>,
          run)
          .result.listenerId,
      KelvaronSDK_getStreamingStats(
          sdk_,
          OnRecord<KelvaronSDK_StreamingStatsResult, KelvaronSDK_streamingStatsResultToJson, kStreamingStatsTitle>,
          run)
          .result.listenerId,
  };
  // The ids of these optional listeners join the same list, so the cleanup below needs no case of
  // its own.
  if (networkSharing) {
    using Pair = KelvaronSDK_NetworkSharingPairResult;
    listeners.push_back(
        KelvaronSDK_listenForNetworkSharePeerStatusChange(
            sdk_,
            OnRecord<KelvaronSDK_NetworkSharingConnectionResult, KelvaronSDK_networkSharingConnectionResultToJson,
                     kPeerStatusTitle>,
            run)
            .result.listenerId);
    listeners.push_back(
        KelvaronSDK_listenForNetworkSharePairRequest(
            sdk_, OnRecord<Pair, KelvaronSDK_networkSharingPairResultToJson, kPairRequestTitle>, run)
            .result.listenerId);
    listeners.push_back(
        KelvaronSDK_listenForNetworkShareNewPeerAvailable(
            sdk_, OnRecord<Pair, KelvaronSDK_networkSharingPairResultToJson, kPairRequestTitle>, run)
            .result.listenerId);
  }

  // Blocks this thread while the callbacks print. With a duration of 0 or less it does not return,
  // so the cleanup below is reached only by a run with a limit.
  waitForStreamEnd(run->context, duration, wallClockSeconds, sleepMilliseconds);
  KelvaronSDK_subscribeStats(sdk_, false, 0, nullptr);
  for (uint64_t id : listeners) KelvaronSDK_removeListener(sdk_, id);
  return kExitOk;
}

int Actions::RunHistoricStats(const Call& call) {
  // The limit is worked out before the request because the callback compares against it from the
  // first record on. A first argument of 0 or less lifts the limit.
  StreamRun* run = StartStreamRun(call.arg<std::vector<std::string>>(1),
                                  historicMinimumReportTime(wallClockSeconds(), static_cast<int32_t>(call.intArg(0))));
  const uint64_t listener = KelvaronSDK_getHistoricConnectionStats(sdk_, OnConnectionStats, run).result.listenerId;
  // No duration applies here: a single report ends the wait, even an error or one too old to be
  // printed.
  waitForFirstReport(run->context, sleepMilliseconds);
  KelvaronSDK_removeListener(sdk_, listener);
  return kExitOk;
}

int Actions::RunSessionStats(const Call& call) {
  // The service computes the periods' figures only while a subscription
  // asks for them.
  const std::vector<uint32_t> periods = Periods(call.arg<std::vector<int32_t>>(0));
  KelvaronSDK_subscribeStats(sdk_, true, static_cast<uint8_t>(periods.size()), periods.data());
  // Without a callback the figures come back as the return value, so there is no StreamRun and no
  // listener to remove.
  const KelvaronSDK_SessionStatsResult stats = KelvaronSDK_getSessionStats(sdk_, nullptr, nullptr);
  KelvaronSDK_subscribeStats(sdk_, false, 0, nullptr);
  return printRecord(console_, stats, call.title.c_str(), KelvaronSDK_sessionStatsResultToJson);
}

int Actions::RunSafeBrowsingListener(const Call& call) {
  // Any text other than "error" selects the block listener.
  const bool errors = call.textArg(0) == "error";
  // The callbacks used here read neither the filter nor the time limit, hence the empty values.
  StreamRun* run = StartStreamRun({}, 0);
  const uint64_t listener =
      errors ? KelvaronSDK_listenForSafeBrowsingError(
                   sdk_,
                   OnRecord<KelvaronSDK_SafeBrowsingErrorResult, KelvaronSDK_safeBrowsingErrorResultToJson,
                            kSafeBrowsingErrorTitle>,
                   run)
                   .result.listenerId
             : KelvaronSDK_listenForSafeBrowsingBlock(
                   sdk_,
                   OnRecord<KelvaronSDK_SafeBrowsingBlockResult, KelvaronSDK_safeBrowsingBlockResultToJson,
                            kSafeBrowsingBlockTitle>,
                   run)
                   .result.listenerId;
  waitForStreamEnd(run->context, call.intArg(1), wallClockSeconds, sleepMilliseconds);
  KelvaronSDK_removeListener(sdk_, listener);
  return kExitOk;
}

}  // namespace quorvel
