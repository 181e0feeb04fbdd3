/*
 * Checks ChooseDockerWrapper with one table of inputs and expected views, each row run under its
 * own trace name. M builds the machine records, and the rows combine a service state, a machine
 * list and a list flag so that an earlier rule has to win over a later one. A last check compares
 * the whole record that the choice hands on.
 */
#include "app/docker/wrapper/wrapper.h"

#include <gtest/gtest.h>

namespace app::docker {
namespace {

using machines::ContainerRecord;
using machines::ContainerState;
using state::VmState;
using Machines = std::optional<std::vector<ContainerRecord>>;

// The choice looks at the id and the state; the name merely follows from the id, and fields not
// set here keep their defaults.
ContainerRecord M(const std::string& id, ContainerState s) {
  ContainerRecord r;
  r.id = id;
  r.name = id == "01GQQVF6C60000000000DOCKER" ? "docker" : "m";
  r.state = s;
  return r;
}

TEST(ChooseDockerWrapper, Table) {
  const ContainerRecord docker_running = M("01GQQVF6C60000000000DOCKER", ContainerState::running);
  // The Docker machine stands second, so a choice that took the first record would fail the id
  // check below.
  const Machines with =
      std::vector<ContainerRecord>{M("other", ContainerState::running), docker_running};
  auto docker_in = [](ContainerState s) {
    return Machines(std::vector<ContainerRecord>{M("01GQQVF6C60000000000DOCKER", s)});
  };
  using S = DockerWrapperShow;
  // The label is compared in every row, so views without one must leave it empty. In "spawning,
  // machine stopped" the service's state wins over the stopped machine, which would otherwise give
  // dockerDisabled.
  struct Case {
    const char* name;
    bool restarting;
    VmState state;
    Machines machines;
    bool list;
    S show;
    std::string label;
  } cases[] = {
      {"restarting", true, VmState::running, with, true, S::progress, "Restarting"},
      {"stopped service", false, VmState::stopped, with, true, S::notRunning, ""},
      {"spawning, machine stopped", false, VmState::spawning, docker_in(ContainerState::stopped),
       true, S::progress, "Updating"},
      {"starting", false, VmState::starting, with, true, S::progress, "Starting"},
      {"stopping", false, VmState::stopping, with, true, S::progress, "Stopping"},
      {"no machine list", false, VmState::running, std::nullopt, true, S::progress, "Loading"},
      {"no Docker machine", false, VmState::running,
       std::vector<ContainerRecord>{M("other", ContainerState::running)}, true, S::progress,
       "Loading"},
      {"stopped machine, old list", false, VmState::running, docker_in(ContainerState::stopped),
       true, S::dockerDisabled, ""},
      {"starting machine, no list", false, VmState::running, docker_in(ContainerState::starting),
       false, S::progress, "Loading"},
      {"starting machine, list", false, VmState::running, docker_in(ContainerState::starting), true,
       S::content, ""},
      {"deleting machine, list", false, VmState::running, docker_in(ContainerState::deleting), true,
       S::content, ""},
      {"creating machine, list", false, VmState::running, docker_in(ContainerState::creating), true,
       S::content, ""},
      {"running, empty list", false, VmState::running, with, true, S::content, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DockerWrapperSpec w = ChooseDockerWrapper(c.restarting, c.state, c.machines, c.list);
    EXPECT_EQ(w.show, c.show);
    EXPECT_EQ(w.label, c.label);
    if (c.show == S::content || c.show == S::dockerDisabled) {
      // Ends the test here if the record is missing, before the next line reads through it.
      ASSERT_TRUE(w.dockerMachine);
      EXPECT_EQ(w.dockerMachine->id, "01GQQVF6C60000000000DOCKER");
    }
  }
  // The record handed on is the Docker machine's, not the first of the list.
  EXPECT_EQ(ChooseDockerWrapper(false, VmState::running, with, true).dockerMachine, docker_running);
}

}  // namespace
}  // namespace app::docker
