/*
 * Reads the guest's JSON texts into a CmdMeta or an argument list, writes a CmdMeta back, and maps
 * signal names to numbers. One field table drives both reading and writing of the record, so the
 * two directions agree on names and order. Both parsers bound the text before looking at its
 * shape, and report failures as kInvalidArgument under their own prefix. A session parses the
 * metadata first, because its RawCommand flag decides whether the command goes through
 * ParseRawCommand.
 */
#include "vodu/vnet/services/hostssh/cmdmeta.h"

#include <signal.h>

#include <nlohmann/json.hpp>

namespace vodu::vnet::services::hostssh {
namespace {

// Far beyond any real record (a working directory and a program name).
constexpr size_t kMaxCmdMetaBytes = 1 << 20;

base::Error MetaError(std::string_view what) {
  return base::MakeError(base::ErrorKind::kInvalidArgument, "parse command metadata: ", what);
}

// An empty path means the document itself has the wrong type. Otherwise the key is reported in the
// table's spelling: {"ptystderr":1} gives "PtyStderr is not a boolean". Every field that is not
// boolean is described as a string, so a field of a third type needs its own wording here.
base::Error MetaErrorText(const base::jsonfield::DecodeFailure& f) {
  if (f.path.empty()) return MetaError("not an object");
  return MetaError(std::string(f.key) +
                   (f.field_type == "boolean" ? " is not a boolean" : " is not a string"));
}

// Keys without regard to case, in document order so that the later of two spellings wins.
constexpr base::jsonfield::ReadOptions kMetaRead{.rules = base::jsonfield::kLenient,
                                                 .text = &MetaErrorText};

}  // namespace

// Built once, on the first call. The order of the Field calls is the order of the encoded keys,
// and a new CmdMeta member is neither read nor written until it is added here.
TAMS_JSON_RECORD(CmdMeta) {
  static const base::jsonfield::RecordTable& t =
      base::jsonfield::Table<CmdMeta>("CmdMeta", base::jsonfield::kKeepOrder)
          .Field("Pwd", &CmdMeta::Pwd)
          .Field("Argv0", &CmdMeta::Argv0)
          .Field("RawCommand", &CmdMeta::RawCommand)
          .Field("PtyStdin", &CmdMeta::PtyStdin)
          .Field("PtyStdout", &CmdMeta::PtyStdout)
          .Field("PtyStderr", &CmdMeta::PtyStderr)
          .Build();
  return t;
}

base::Result<CmdMeta> ParseCmdMeta(std::string_view text) {
  base::Result<base::jsonfield::OrderedJson> j =
      base::jsonfield::ParseOrderedText(text, kMaxCmdMetaBytes);
  if (!j) {
    const base::Error& e = j.error();
    // Limit errors keep their own text, which names the limit; other parse errors become one fixed
    // phrase.
    bool limit = e.Is(base::jsonfield::kErrJsonTooLarge) || e.Is(base::jsonfield::kErrJsonTooDeep);
    return MetaError(limit ? e.message() : "not valid JSON");
  }
  CmdMeta m;
  // Fields start from zero, not from kDefaultMeta: "{}" leaves all three pty flags false.
  TAMS_RETURN_IF_ERROR(base::jsonfield::UnmarshalDocumentOrder(*j, m, kMetaRead));
  return m;
}

base::Result<std::string> EncodeCmdMeta(const CmdMeta& meta) {
  try {
    // dump() throws on text that is not UTF-8; the catch keeps that exception from reaching
    // callers.
    return base::jsonfield::EncodeOrdered(meta).dump();
  } catch (const nlohmann::json::exception& e) {
    return base::MakeError(base::ErrorKind::kInvalidArgument,
                           "encode command metadata: ", e.what());
  }
}

base::Result<std::vector<std::string>> ParseRawCommand(std::string_view text) {
  using json = nlohmann::json;
  auto fail = [](std::string_view what) {
    return base::MakeError(base::ErrorKind::kInvalidArgument, "parse raw command: ", what);
  };
  // The command comes from the guest: its size and nesting are bounded like every other record.
  base::Result<json> parsed = base::jsonfield::ParseText(text, kMaxCmdMetaBytes, /*max_depth=*/1);
  if (!parsed) {
    const base::Error& e = parsed.error();
    bool limit = e.Is(base::jsonfield::kErrJsonTooLarge) || e.Is(base::jsonfield::kErrJsonTooDeep);
    return fail(limit ? e.message() : "not valid JSON");
  }
  const json& j = *parsed;
  std::vector<std::string> argv;
  // Null and [] both give an empty list, so the caller must check for a missing program name
  // itself.
  if (j.is_null()) return argv;
  if (!j.is_array()) return fail("not an array of strings");
  for (const json& e : j) {
    if (!e.is_string()) return fail("not an array of strings");
    argv.push_back(e.get<std::string>());
  }
  return argv;
}

// Matches exactly, with case and without a "SIG" prefix: "INT" is found, "int" and "SIGINT" are
// not.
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
