// File: privhelper/tool.h
//
// The helper's entry: `tamsider-privhelper` started by systemd's socket activation serves its
// routes; run by hand it prints its usage or, with `uninstall [pid]`, removes the installed
// helper.
//
//   int main(int argc, char** argv) { return privhelper::RunHelperTool(argc, argv); }
#ifndef TAMS_PRIVHELPER_TOOL_H_
#define TAMS_PRIVHELPER_TOOL_H_

namespace privhelper {

int RunHelperTool(int argc, char** argv);

}  // namespace privhelper

#endif  // TAMS_PRIVHELPER_TOOL_H_
