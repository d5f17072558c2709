#ifndef NET_BASE_STREAMINGSTORE_H_
#define NET_BASE_STREAMINGSTORE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace kelvaron {

// One stored finished stream: its flow id, start time (seconds since 1970)
// and its record as JSON text.
struct StreamingInfo {
  uint64_t flowId = 0;
  uint64_t startTime = 0;
  std::string json;
};

// Where the streaming statistics keep finished streams across restarts: the
// statistics database registers itself here while it is open.
//
// Threads: any; the store runs its writes on its own thread.
class StreamingStore {
 public:
  // The stored finished streams.
  virtual std::vector<StreamingInfo> LoadStreams() = 0;
  // In one transaction: forgets the streams that started before
  // |beforeSeconds| (0 forgets all) and stores |streams|.
  virtual void SaveStreams(uint64_t beforeSeconds, std::vector<StreamingInfo> streams) = 0;
  // Forgets every stored stream.
  virtual void ClearStreams() = 0;

 protected:
  ~StreamingStore() = default;
};

// The process-wide store; nullptr while none is open.
StreamingStore* GetStreamingStore();
void SetStreamingStore(StreamingStore* store);

}  // namespace kelvaron

#endif  // NET_BASE_STREAMINGSTORE_H_
