// Replays a fuzz harness without libFuzzer: runs every file of the corpus directories given on the
// command line, then mutates corpus entries at random for TAMS_FUZZ_SECONDS (default 10) seconds.
// CI uses it so that each harness runs briefly over its saved corpus; long runs use libFuzzer
// (-DTAMS_FUZZ=ON with clang).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  std::vector<std::vector<uint8_t>> corpus;
  for (int i = 1; i < argc; i++) {
    std::filesystem::path p(argv[i]);
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(p)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(p)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
    } else {
      files.push_back(p);
    }
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  for (const auto& c : corpus) LLVMFuzzerTestOneInput(c.data(), c.size());
  std::printf("replayed %zu inputs\n", corpus.size());

  const char* secs = std::getenv("TAMS_FUZZ_SECONDS");
  const double budget = secs ? std::atof(secs) : 10.0;
  std::mt19937_64 rng(std::random_device{}());
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(budget);
  if (corpus.empty()) corpus.emplace_back();
  uint64_t runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    std::vector<uint8_t> in = corpus[rng() % corpus.size()];
    const int edits = 1 + static_cast<int>(rng() % 8);
    for (int k = 0; k < edits; k++) {
      switch (rng() % 4) {
        case 0:  // flip a byte
          if (!in.empty()) in[rng() % in.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
          break;
        case 1:  // insert a byte
          in.insert(in.begin() + static_cast<long>(in.empty() ? 0 : rng() % in.size()),
                    static_cast<uint8_t>(rng()));
          break;
        case 2:  // truncate
          if (!in.empty()) in.resize(rng() % in.size());
          break;
        case 3:  // set an interesting value
          if (!in.empty()) {
            static const uint8_t kVals[] = {0, 1, 0x7f, 0x80, 0xff, 0x40, 0x20};
            in[rng() % in.size()] = kVals[rng() % sizeof kVals];
          }
          break;
      }
    }
    LLVMFuzzerTestOneInput(in.data(), in.size());
    runs++;
  }
  std::printf("mutated %llu inputs\n", static_cast<unsigned long long>(runs));
  return 0;
}
