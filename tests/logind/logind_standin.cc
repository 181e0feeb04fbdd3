// A stand-in for logind's power signal on a private bus: owns the name org.freedesktop.login1 and
// emits org.freedesktop.login1.Manager.PrepareForSleep(b) from /org/freedesktop/login1 for each
// line "true" or "false" read on standard input.
//
//   tams_logind_standin unix:path=/tmp/x/bus
//   > ready                  (the name is owned)
//   < true
//   > sent true
//
// Without an address argument it uses DBUS_SYSTEM_BUS_ADDRESS. Ends at the end of its input.
#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  const char* addr = argc > 1 ? argv[1] : getenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (addr == nullptr || *addr == '\0') {
    fprintf(stderr, "usage: %s BUS-ADDRESS (or DBUS_SYSTEM_BUS_ADDRESS)\n", argv[0]);
    return 2;
  }
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, addr);
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r >= 0) r = sd_bus_request_name(bus, "org.freedesktop.login1", 0);
  if (r < 0) {
    fprintf(stderr, "logind stand-in: %s\n", strerror(-r));
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line != "true" && line != "false") continue;
    r = sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                           "PrepareForSleep", "b", line == "true" ? 1 : 0);
    if (r >= 0) r = sd_bus_flush(bus);
    if (r < 0) {
      fprintf(stderr, "logind stand-in: emit: %s\n", strerror(-r));
      return 1;
    }
    printf("sent %s\n", line.c_str());
    fflush(stdout);
  }
  sd_bus_flush_close_unref(bus);
  return 0;
}
