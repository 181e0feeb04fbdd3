// Runs a fuzz harness without libFuzzer: replays every file of the corpus directories (or single
// files) given on the command line, then mutates corpus entries at random for TAMS_FUZZ_SECONDS
// (default 10) seconds or TAMS_FUZZ_RUNS inputs, whichever ends first. CI uses it so that each
// harness runs briefly over its saved corpus; long, coverage-guided runs use libFuzzer
// (scripts/fuzz).
//
// A failure can be replayed:
// - The run prints its seed; TAMS_FUZZ_SEED=N repeats the same sequence of mutations.
// - The input being run when the process dies (a sanitizer report, a crash, an abort) is written
//   to TAMS_FUZZ_ARTIFACTS (default: the working directory) as crash-<hash>, and its path printed;
//   running the harness with that file as its only argument replays it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Present when the harness is built with a sanitizer: called as its report ends the process.
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace {

// The input being run, for the death handlers.
const uint8_t* g_input = nullptr;
size_t g_input_size = 0;
char g_artifact_dir[4096] = ".";

// Writes the current input as <dir>/crash-<FNV-1a hash>. Async-signal-safe: only open, write,
// close and arithmetic.
void SaveInput() {
  if (g_input == nullptr) return;
  const uint8_t* in = g_input;
  const size_t size = g_input_size;
  g_input = nullptr;  // once
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < size; i++) h = (h ^ in[i]) * 1099511628211ull;
  char path[4200];
  size_t n = 0;
  for (const char* p = g_artifact_dir; *p != '\0' && n < 4096; p++) path[n++] = *p;
  for (const char* p = "/crash-"; *p != '\0'; p++) path[n++] = *p;
  for (int shift = 60; shift >= 0; shift -= 4) path[n++] = "0123456789abcdef"[(h >> shift) & 15];
  path[n] = '\0';
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  size_t off = 0;
  while (off < size) {
    const ssize_t w = ::write(fd, in + off, size - off);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
  ::close(fd);
  const char kHead[] = "\nfuzz: the failing input is in ";
  [[maybe_unused]] ssize_t r = ::write(2, kHead, sizeof kHead - 1);
  r = ::write(2, path, n);
  r = ::write(2, "\n", 1);
}

void OnFatalSignal(int sig) {
  SaveInput();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void InstallDeathHandlers() {
  if (const char* dir = std::getenv("TAMS_FUZZ_ARTIFACTS"); dir != nullptr && *dir != '\0') {
    std::snprintf(g_artifact_dir, sizeof g_artifact_dir, "%s", dir);
  }
  std::vector<int> signals = {SIGABRT};  // sanitizers leave abort() to the process
  if (__sanitizer_set_death_callback != nullptr) {
    __sanitizer_set_death_callback(SaveInput);
  } else {
    signals.insert(signals.end(), {SIGSEGV, SIGBUS, SIGILL, SIGFPE});
  }
  for (int sig : signals) ::signal(sig, OnFatalSignal);
}

void Run(const std::vector<uint8_t>& in) {
  g_input = in.data();
  g_input_size = in.size();
  LLVMFuzzerTestOneInput(in.data(), in.size());
  g_input = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  InstallDeathHandlers();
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
      if (!in) {
        std::fprintf(stderr, "fuzz: cannot read %s\n", f.c_str());
        return 2;
      }
      corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  for (const auto& c : corpus) Run(c);
  std::printf("replayed %zu inputs\n", corpus.size());

  const char* secs = std::getenv("TAMS_FUZZ_SECONDS");
  const double budget = secs ? std::atof(secs) : 10.0;
  const char* runs_env = std::getenv("TAMS_FUZZ_RUNS");
  const uint64_t max_runs = runs_env ? std::strtoull(runs_env, nullptr, 10) : UINT64_MAX;
  const char* seed_env = std::getenv("TAMS_FUZZ_SEED");
  const uint64_t seed = seed_env
                            ? std::strtoull(seed_env, nullptr, 10)
                            : (uint64_t{std::random_device{}()} << 32) ^ std::random_device{}();
  std::printf("seed %llu (TAMS_FUZZ_SEED=%llu repeats this run)\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  std::mt19937_64 rng(seed);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(budget);
  if (corpus.empty()) corpus.emplace_back();
  uint64_t runs = 0;
  while (runs < max_runs && std::chrono::steady_clock::now() < end) {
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
    Run(in);
    runs++;
  }
  std::printf("mutated %llu inputs\n", static_cast<unsigned long long>(runs));
  return 0;
}
