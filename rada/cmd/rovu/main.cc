// The command-line tool: `tamsctl`, `tams`, or the name of a Linux program (see cmd/cli.h).
#include "rada/cmd/rovu/cmd/cli.h"

int main(int argc, char** argv) { return rovu::cmd::Main(argc, argv); }
