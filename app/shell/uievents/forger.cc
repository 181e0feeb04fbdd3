// A test program that posts one UI-event signal and stays on the bus for a while, so that the
// receiver can ask the bus daemon who sent it.
//
//   app_shell_uievents_forger ADDRESS SIGNATURE NAME EVENT HOLD_MS
//
// SIGNATURE is "ss" (NAME and EVENT as the two strings) or "si" (EVENT as an integer).
#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "vodu/ids/ids.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s ADDRESS SIGNATURE NAME EVENT HOLD_MS\n", argv[0]);
    return 2;
  }
  const std::string sig = argv[2];
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, argv[1]);
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r < 0) {
    std::fprintf(stderr, "connect: %d\n", r);
    return 1;
  }
  if (sig == "ss") {
    r = sd_bus_emit_signal(bus, vodu::ids::kUiEventPath, vodu::ids::kUiEventInterface,
                           vodu::ids::kUiEventMember, "ss", argv[3], argv[4]);
  } else if (sig == "si") {
    r = sd_bus_emit_signal(bus, vodu::ids::kUiEventPath, vodu::ids::kUiEventInterface,
                           vodu::ids::kUiEventMember, "si", argv[3], std::atoi(argv[4]));
  } else {
    std::fprintf(stderr, "signature: ss or si\n");
    return 2;
  }
  if (r >= 0) r = sd_bus_flush(bus);
  if (r < 0) {
    std::fprintf(stderr, "emit: %d\n", r);
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[5])));
  sd_bus_flush_close_unref(bus);
  return 0;
}
