// File: vodu/testutil/testutil.h
//
// Small fixtures for the service's unit tests: a temporary directory removed at the end, and an
// environment variable set (or unset) for one scope.
//
//   vodu::testutil::TempDir home;
//   vodu::testutil::ScopedEnv h("HOME", home.path());
//
// Not thread-safe: tests change the environment from their main thread only.
#ifndef TAMS_VODU_TESTUTIL_TESTUTIL_H_
#define TAMS_VODU_TESTUTIL_TESTUTIL_H_

#include <optional>
#include <string>

namespace vodu::testutil {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets `name` to `value` (or unsets it for std::nullopt) and restores the old value at the end.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Whole-file helpers; ReadFile returns std::nullopt when the file cannot be read.
std::optional<std::string> ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);

}  // namespace vodu::testutil

#endif  // TAMS_VODU_TESTUTIL_TESTUTIL_H_
