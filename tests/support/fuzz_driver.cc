// Replays a fuzz target outside libFuzzer: every file of the corpus folders
// named on the command line, then mutations of them and random inputs from a
// fixed seed, so a CI run is repeatable. With clang, the same target file
// links against -fsanitize=fuzzer instead of this driver.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

constexpr int kMutationsPerInput = 200;
constexpr int kRandomInputs = 2000;
constexpr size_t kMaxRandomSize = 4096;

std::vector<std::vector<uint8_t>> ReadCorpus(int argc, char** argv) {
  std::vector<std::vector<uint8_t>> corpus;
  for (int i = 1; i < argc; ++i) {
    std::error_code ec;
    if (!std::filesystem::is_directory(argv[i], ec)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(argv[i], ec)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  return corpus;
}

void Run(const std::vector<uint8_t>& input) {
  // A copy of exactly the input's size lets AddressSanitizer catch reads past the end.
  auto* copy = static_cast<uint8_t*>(std::malloc(input.size() ? input.size() : 1));
  std::copy(input.begin(), input.end(), copy);
  LLVMFuzzerTestOneInput(copy, input.size());
  std::free(copy);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::vector<uint8_t>> corpus = ReadCorpus(argc, argv);
  std::mt19937 rng(0x6b656c76);
  size_t runs = 0;

  for (const auto& input : corpus) {
    Run(input);
    ++runs;
    for (int m = 0; m < kMutationsPerInput; ++m) {
      std::vector<uint8_t> mutated = input;
      switch (rng() % 4) {
        case 0:
          if (!mutated.empty()) mutated[rng() % mutated.size()] ^= uint8_t(1u << (rng() % 8));
          break;
        case 1:
          if (!mutated.empty()) mutated.resize(rng() % mutated.size());
          break;
        case 2:
          if (!mutated.empty()) mutated[rng() % mutated.size()] = uint8_t(rng());
          break;
        default:
          mutated.push_back(uint8_t(rng()));
          break;
      }
      Run(mutated);
      ++runs;
    }
  }
  for (int i = 0; i < kRandomInputs; ++i) {
    std::vector<uint8_t> input(rng() % kMaxRandomSize);
    for (auto& b : input) b = uint8_t(rng());
    Run(input);
    ++runs;
  }
  std::printf("fuzz driver: %zu inputs (%zu from the corpus), no crash\n", runs, corpus.size());
  return 0;
}
