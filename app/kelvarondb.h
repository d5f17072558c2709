#ifndef APP_KELVARONDB_H_
#define APP_KELVARONDB_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kelvaron {

// One stored finished stream: its flow id, start time (seconds since 1970)
// and its record as JSON text.
struct StreamingInfoRecord {
  uint64_t flowId = 0;
  uint64_t startTime = 0;
  std::string json;
};

// What the statistics database offers the streaming statistics: the table
// of finished streams, changed inside transactions.
//
// This is the part of the database the flow algorithms use; sessions, usage
// and the rest belong to the network monitor and usage accounting. The
// implementation runs the calls on its own "db" thread.
//
// Threads: any; the implementation serialises the calls.
class KelvaronDb {
 public:
  // Committed when destroyed.
  class Transaction {
   public:
    virtual ~Transaction() = default;
  };

  virtual ~KelvaronDb() = default;

  // The process-wide database, or nullptr when there is none (yet).
  static KelvaronDb* GetInstance() { return Instance(); }
  static void SetInstance(KelvaronDb* db) { Instance() = db; }

  virtual std::unique_ptr<Transaction> StartTransaction() = 0;
  // Deletes the stored streams that started before |beforeSeconds|; 0
  // deletes all.
  virtual void clearStreamingInfo(uint64_t beforeSeconds) = 0;
  virtual void addStreamingInfo(const std::vector<StreamingInfoRecord>& records) = 0;
  virtual std::vector<StreamingInfoRecord> getStreamingInfo() = 0;

 private:
  static KelvaronDb*& Instance() {
    static KelvaronDb* db = nullptr;
    return db;
  }
};

}  // namespace kelvaron

#endif  // APP_KELVARONDB_H_
