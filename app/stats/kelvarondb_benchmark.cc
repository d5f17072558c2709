#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "app/apptestutil.h"
#include "app/stats/kelvarondb.h"

namespace kelvaron {
namespace {

// The hot write: one usage update of a network, from posting until the
// database thread has stored it.
void BM_UsageUpdate(benchmark::State& state) {
  testing_util::ScopedTempFolder folder;
  KelvaronDb db(PathName(folder.path() + "/", "sql.db"), PathName());
  const int batch = static_cast<int>(state.range(0));
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) db.updateUsageFor("{3f2504e0-4f89-11d3-9a0c-0305e82c3301}", 1500);
    db.FlushForTesting();
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_UsageUpdate)->Arg(1)->Arg(100)->UseRealTime();

// The statistics history's read of the stored sessions.
void BM_SessionHistoryRead(benchmark::State& state) {
  testing_util::ScopedTempFolder folder;
  KelvaronDb db(PathName(folder.path() + "/", "sql.db"), PathName());
  {
    Transaction transaction = db.StartTransaction();
    for (int i = 0; i < 1000; ++i) {
      auto* info = new SessionInfo();
      info->uuid = "session-" + std::to_string(i);
      info->session_start = 1700000000 + i * 3600;
      info->session_end = info->session_start + 1800;
      info->server = "us-nyc";
      db.addSessionInfo(info);
    }
  }
  db.FlushForTesting();
  // 0: from memory, 1: the whole table, 2: the table a page at a time.
  const int64_t how = state.range(0);
  for (auto _ : state) {
    if (how == 2) {
      size_t rows = 0;
      db.VisitSessionPages([&](const std::vector<SessionInfo>& page) { rows += page.size(); });
      benchmark::DoNotOptimize(rows);
    } else {
      benchmark::DoNotOptimize(db.getSessions(how != 0));
    }
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_SessionHistoryRead)->Arg(1)->Arg(0)->Arg(2);

}  // namespace
}  // namespace kelvaron
