// tamsider-privhelper: the root helper that systemd starts on demand.
#include "privhelper/tool.h"

int main(int argc, char** argv) { return privhelper::RunHelperTool(argc, argv); }
