#include "net/base/streamingstore.h"

#include <atomic>

namespace kelvaron {

namespace {

std::atomic<StreamingStore*>& Store() {
  static std::atomic<StreamingStore*> store{nullptr};
  return store;
}

}  // namespace

StreamingStore* GetStreamingStore() { return Store().load(); }

void SetStreamingStore(StreamingStore* store) { Store().store(store); }

}  // namespace kelvaron
