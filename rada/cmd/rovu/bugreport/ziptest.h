// Test helpers: read an archive back with real zip readers (python's zipfile, Info-ZIP's unzip).
#ifndef TAMS_RADA_CMD_ROVU_BUGREPORT_ZIPTEST_H_
#define TAMS_RADA_CMD_ROVU_BUGREPORT_ZIPTEST_H_

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "nlohmann/json.hpp"
#include "vodu/testutil/testutil.h"

namespace rada::cmd::rovu::bugreport::testing {

struct ZipListing {
  std::vector<std::string> names;            // in archive order
  std::map<std::string, std::string> texts;  // name -> content
  std::map<std::string, int> methods;        // name -> compression method (8: Deflate)
  bool ok = false;
};

inline std::string Shell(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  if (status != nullptr) *status = rc;
  return out;
}

inline ZipListing ReadZip(const std::string& path) {
  static const char* kScript =
      "import json,sys,zipfile\n"
      "z=zipfile.ZipFile(sys.argv[1])\n"
      "bad=z.testzip()\n"
      "print(json.dumps({'ok':bad is None,'names':[i.filename for i in z.infolist()],"
      "'methods':{i.filename:i.compress_type for i in z.infolist()},"
      "'texts':{i.filename:z.read(i).decode('latin-1') for i in z.infolist()}}))\n";
  vodu::testutil::WriteFile(path + ".py", kScript);
  int status = 0;
  std::string out = Shell("python3 '" + path + ".py' '" + path + "'", &status);
  ZipListing l;
  if (status != 0) return l;
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded()) return l;
  l.ok = j["ok"].get<bool>();
  l.names = j["names"].get<std::vector<std::string>>();
  l.texts = j["texts"].get<std::map<std::string, std::string>>();
  l.methods = j["methods"].get<std::map<std::string, int>>();
  return l;
}

// Whether `unzip -t` accepts the archive.
inline bool UnzipTest(const std::string& path, std::string* output = nullptr) {
  int status = 0;
  std::string out = Shell("unzip -t '" + path + "' 2>&1", &status);
  if (output != nullptr) *output = out;
  return status == 0;
}

}  // namespace rada::cmd::rovu::bugreport::testing

#endif  // TAMS_RADA_CMD_ROVU_BUGREPORT_ZIPTEST_H_
