// onboarding_default: prints the machine that the onboarding form (and the New Machine sheet)
// asks for when the user changes nothing, as DISTRO:VERSION ("debian:trixie"), for the machine
// tests to create it with the command-line tool. Exit 1 when the form would create nothing.
#include <cstdio>
#include <optional>
#include <vector>

#include "app/machines/forms/forms.h"

int main() {
  app::machineforms::NewMachineForm form;
  form.shown(std::vector<app::machines::ContainerRecord>{});
  std::optional<app::machineforms::CreateParams> p = form.commit();
  if (!p) return 1;
  std::printf("%s:%s\n", p->distro.c_str(), p->version.c_str());
  return 0;
}
