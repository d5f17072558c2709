#ifndef HARLUNE_MANAGERS_FAKE_PAIRANSWERER_H_
#define HARLUNE_MANAGERS_FAKE_PAIRANSWERER_H_

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "harlune/managers/sharingnotifications.h"

// Records the answers and reports |result| to each at once.
class FakePairAnswerer : public PairAnswerer {
 public:
  void answerPair(const std::string& uuid, bool allow, KelvaronSDK_NetworkSharingPairCallback callback,
                  void* context) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      answers.emplace_back(uuid, allow);
    }
    KelvaronSDK_NetworkSharingPairResult answer{};
    answer.result = result;
    callback(answer, context);
  }

  std::vector<std::pair<std::string, bool>> answers;
  KelvaronSDK_Result result{};

 private:
  std::mutex mutex_;
};

#endif  // HARLUNE_MANAGERS_FAKE_PAIRANSWERER_H_
