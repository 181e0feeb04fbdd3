#include "vodu/vnet/services/hostssh/cmdmeta.h"

#include <signal.h>

#include <cctype>
#include <nlohmann/json.hpp>

namespace vodu::vnet::services::hostssh {
namespace {

// Document order, so that the later of two spellings of a key wins.
using json = nlohmann::ordered_json;

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

base::Error MetaError(std::string_view what) {
  return base::MakeError(base::ErrorKind::kInvalidArgument, "parse command metadata: ", what);
}

}  // namespace

base::Result<CmdMeta> ParseCmdMeta(std::string_view text) {
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return MetaError("not valid JSON");
  CmdMeta m;
  if (j.is_null()) return m;
  if (!j.is_object()) return MetaError("not an object");
  for (auto& [key, v] : j.items()) {
    if (v.is_null()) continue;
    if (EqualFold(key, "Pwd")) {
      if (!v.is_string()) return MetaError("Pwd is not a string");
      m.Pwd = v.get<std::string>();
    } else if (EqualFold(key, "Argv0")) {
      if (!v.is_string()) return MetaError("Argv0 is not a string");
      m.Argv0 = v.get<std::string>();
    } else {
      bool* flag = EqualFold(key, "RawCommand")  ? &m.RawCommand
                   : EqualFold(key, "PtyStdin")  ? &m.PtyStdin
                   : EqualFold(key, "PtyStdout") ? &m.PtyStdout
                   : EqualFold(key, "PtyStderr") ? &m.PtyStderr
                                                 : nullptr;
      if (flag == nullptr) continue;
      if (!v.is_boolean()) return MetaError(key + " is not a boolean");
      *flag = v.get<bool>();
    }
  }
  return m;
}

base::Result<std::string> EncodeCmdMeta(const CmdMeta& meta) {
  json j = json::object();
  j["Pwd"] = meta.Pwd;
  j["Argv0"] = meta.Argv0 ? json(*meta.Argv0) : json(nullptr);
  j["RawCommand"] = meta.RawCommand;
  j["PtyStdin"] = meta.PtyStdin;
  j["PtyStdout"] = meta.PtyStdout;
  j["PtyStderr"] = meta.PtyStderr;
  try {
    return j.dump();
  } catch (const json::exception& e) {
    return base::MakeError(base::ErrorKind::kInvalidArgument,
                           "encode command metadata: ", e.what());
  }
}

base::Result<std::vector<std::string>> ParseRawCommand(std::string_view text) {
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  auto fail = [](std::string_view what) {
    return base::MakeError(base::ErrorKind::kInvalidArgument, "parse raw command: ", what);
  };
  if (j.is_discarded()) return fail("not valid JSON");
  std::vector<std::string> argv;
  if (j.is_null()) return argv;
  if (!j.is_array()) return fail("not an array of strings");
  for (const json& e : j) {
    if (!e.is_string()) return fail("not an array of strings");
    argv.push_back(e.get<std::string>());
  }
  return argv;
}

std::optional<int> SignalNumber(std::string_view name) {
  struct Row {
    const char* name;
    int number;
  };
  static constexpr Row kSigMap[] = {
      {"ABRT", SIGABRT}, {"ALRM", SIGALRM}, {"FPE", SIGFPE},   {"HUP", SIGHUP},
      {"ILL", SIGILL},   {"INT", SIGINT},   {"PIPE", SIGPIPE}, {"QUIT", SIGQUIT},
      {"SEGV", SIGSEGV}, {"TERM", SIGTERM}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2},
  };
  for (const Row& r : kSigMap) {
    if (name == r.name) return r.number;
  }
  return std::nullopt;
}

}  // namespace vodu::vnet::services::hostssh
