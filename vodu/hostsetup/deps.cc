/*
 * Reads a user's file through the bounded reader and turns its empty optional into an ENOENT
 * error, which callers can test for.
 */
#include "vodu/hostsetup/deps.h"

#include <cerrno>
#include <optional>
#include <utility>

#include "vodu/vmconfig/readfile.h"

namespace vodu::hostsetup {

base::Result<std::string> ReadRegularFile(const std::string& path) {
  TAMS_ASSIGN_OR_RETURN(std::optional<std::string> text,
                        vmconfig::ReadSmallFile(path, kMaxUserFile));
  if (!text) return base::Error::FromErrno(ENOENT, "open " + path);
  return std::move(*text);
}

}  // namespace vodu::hostsetup
