// The run template on Debian's docker client against a real engine (tests/dockerd): the exact
// text for containers made with every kind of option, and a copied command that, run by a
// shell, makes a container with the same configuration.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/docker/runcmd/runcmd.h"
#include "app/shell/process/process.h"
#include "tests/dockerd/dockerd.h"

namespace app::docker {
namespace {

using tests::dockerd::Dockerd;

std::optional<std::string> Shell(const std::string& cmd) {
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  if (f == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int status = pclose(f);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << cmd << " failed:\n" << out;
    return std::nullopt;
  }
  return out;
}

class RunCommandEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto d = Dockerd::Start({.own_network = true});
    if (!d) {
      *skip_ = "the Docker engine cannot run here: " + d.error().message();
      return;
    }
    engine_ = d->release();
  }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
  }
  void SetUp() override {
    if (engine_ == nullptr) GTEST_SKIP() << *skip_;
  }
  std::optional<std::string> Docker(const std::string& args) {
    return Shell("timeout 60 docker -H unix://" + engine_->socket() + " " + args);
  }
  // What the copy puts on the clipboard for this container, through the real tool.
  std::optional<std::string> Copy(const std::string& id) {
    std::optional<std::string> clipboard;
    std::string log;
    CopyRunCommand(
        "/usr/bin/docker", engine_->socket(), id,
        [](const std::string& e, const std::vector<std::string>& a,
           const std::map<std::string, std::string>& v) {
          return shell::process::runProcess(e, a, v, {.timeout = std::chrono::seconds(60)});
        },
        [&](const std::string& text) { clipboard = text; },
        [&](const std::string& line) { log = line; });
    EXPECT_EQ(log, "");
    return clipboard;
  }

  static Dockerd* engine_;
  static std::string* skip_;
};

Dockerd* RunCommandEngine::engine_ = nullptr;
std::string* RunCommandEngine::skip_ = new std::string;

// The image, a bind folder and a user network, once for the suite's tests.
class RunCommandEngineWithImage : public RunCommandEngine {
 protected:
  void SetUp() override {
    RunCommandEngine::SetUp();
    if (IsSkipped() || prepared_) return;
    auto tar = engine_->BusyboxRootfsTar();
    ASSERT_TRUE(tar) << tar.error().message();
    ASSERT_TRUE(Docker("import " + *tar + " tams-runcmd/bb:1"));
    ASSERT_EQ(mkdir(Bind().c_str(), 0755), 0);
    ASSERT_TRUE(Docker("network create app_net"));
    prepared_ = true;
  }
  static std::string Bind() { return engine_->dir() + "/bind"; }
  // Runs `web` detached with most kinds of option; its ports bound, so the command lists them.
  void RunWeb(const std::string& name) {
    ASSERT_TRUE(Docker("run -d --name " + name +
                       " --network app_net --network-alias w1 --network-alias w0 "
                       "-p 18443:443 -p 127.0.0.1:18080:80 --expose 53/udp --restart on-failure:5 "
                       "--entrypoint /bin/sh --env 'Q=a\"b\\c' --label b=2 --label a=1 "
                       "--cap-add NET_ADMIN --cap-drop MKNOD --add-host h:10.0.0.1 --hostname box "
                       "--log-opt max-size=1m -v " +
                       Bind() +
                       ":/bind:ro "
                       "--mount type=volume,source=vol,destination=/data,volume-label=k=v "
                       "tams-runcmd/bb:1 -c 'sleep 600'"));
  }
  std::string Inspect(const std::string& name, const std::string& format) {
    return Docker("inspect --format '" + format + "' " + name).value_or("(failed)");
  }
  static bool prepared_;
};
bool RunCommandEngineWithImage::prepared_ = false;

TEST_F(RunCommandEngineWithImage, TheCommandOfARunningContainer) {
  RunWeb("web");
  std::optional<std::string> text = Copy("web");
  ASSERT_TRUE(text);
  // Aliases are the engine's list, in its order (it adds the short id, newer ones the host
  // name); each follows its network's line.
  std::string aliases;
  std::string list =
      Inspect("web", "{{range .NetworkSettings.Networks.app_net.Aliases}}{{.}} {{end}}");
  for (size_t at = 0, sp; (sp = list.find(' ', at)) != std::string::npos; at = sp + 1) {
    aliases += "  --network-alias \"" + list.substr(at, sp - at) + "\" \\\n";
  }
  // Capabilities as the engine stores them (newer engines add the CAP_ prefix).
  const std::string cap_add = Inspect("web", "{{index .HostConfig.CapAdd 0}}");
  const std::string cap_drop = Inspect("web", "{{index .HostConfig.CapDrop 0}}");
  auto trim = [](std::string s) {
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  };
  EXPECT_EQ(*text,
            "docker run \\\n"
            "  --name \"/web\" \\\n"
            "  --runtime \"runc\" \\\n"
            "  --volume \"" +
                Bind() +
                ":/bind:ro\" \\\n"
                "  --mount \"type=volume,source=vol,destination=/data,volume-label=k=v\" \\\n"
                "  --log-driver \"json-file\" \\\n"
                "  --log-opt \"max-size\"=\"1m\" \\\n"
                "  --restart \"on-failure:5\" \\\n"
                "  --add-host \"h:10.0.0.1\" \\\n"
                "  --cap-add \"" +
                trim(cap_add) +
                "\" \\\n"
                "  --cap-drop \"" +
                trim(cap_drop) +
                "\" \\\n"
                // Port keys in ascending order (443 before 80), the first binding of each.
                "  --publish \"0.0.0.0:18443:443/tcp\" \\\n"
                "  --publish \"127.0.0.1:18080:80/tcp\" \\\n"
                "  --network \"app_net\" \\\n" +
                aliases +
                "  --hostname \"box\" \\\n"
                "  --expose \"443/tcp\" \\\n"
                "  --expose \"53/udp\" \\\n"
                "  --expose \"80/tcp\" \\\n"
                "  --env \"Q=a\\\"b\\\\c\" \\\n"
                "  --label \"a\"=\"1\" \\\n"
                "  --label \"b\"=\"2\" \\\n"
                "  --detach \\\n"
                "  --entrypoint \"/bin/sh\" \\\n"
                "  \"tams-runcmd/bb:1\" \\\n"
                // The template ends without a line feed; the tool ends its output with one.
                "  \"-c\" \"sleep 600\" \n");
  ASSERT_TRUE(Docker("rm -f web"));
}

TEST_F(RunCommandEngineWithImage, OptionsWithoutACommandOrAShortEntryPoint) {
  // Made through the engine's API for what the client cannot say: a two-word entry point and
  // no command. Never started: its exposed and published ports give no --publish line.
  const std::string body =
      R"({"Image":"tams-runcmd/bb:1","Entrypoint":["/bin/sh","-c"],"Tty":true,)"
      R"("OpenStdin":true,"Domainname":"example.test","Env":["NL=x\ny","U=caf\u00e9\u0001"],)"
      R"("ExposedPorts":{"9000/tcp":{}},"HostConfig":{"Privileged":true,"AutoRemove":true,)"
      R"("PublishAllPorts":true,"UTSMode":"host","RestartPolicy":{"Name":"no"},)"
      R"("PortBindings":{"9000/tcp":[{"HostPort":"19000"}]},)"
      R"("Devices":[{"PathOnHost":"/dev/null","PathInContainer":"/dev/nul2",)"
      R"("CgroupPermissions":"rw"}]}})";
  ASSERT_TRUE(Shell("curl -sS --fail --max-time 30 --unix-socket " + engine_->socket() +
                    " -H 'Content-Type: application/json' -d '" + body +
                    "' 'http://docker/containers/create?name=bare'"));
  std::optional<std::string> text = Copy("bare");
  ASSERT_TRUE(text);
  std::string hostname = Inspect("bare", "{{.Config.Hostname}}");
  while (!hostname.empty() && hostname.back() == '\n') hostname.pop_back();
  EXPECT_EQ(*text,
            "docker run \\\n"
            "  --name \"/bare\" \\\n"
            "  --privileged \\\n"
            "  --rm \\\n"
            "  --runtime \"runc\" \\\n"
            "  --publish-all \\\n"
            "  --uts \"host\" \\\n"
            "  --log-driver \"json-file\" \\\n"
            "  --restart \"no\" \\\n"
            "  --device \"/dev/null\":\"/dev/nul2\":\"rw\" \\\n"
            // The engine's defaults: the default network and the short id as host name.
            "  --network \"bridge\" \\\n"
            "  --hostname \"" +
                hostname +
                "\" \\\n"
                "  --domainname \"example.test\" \\\n"
                "  --expose \"9000/tcp\" \\\n"
                // A line feed and a control character escaped inside the quotes, on one line;
                // printable characters outside ASCII as they are.
                "  --env \"NL=x\\ny\" \\\n"
                "  --env \"U=café\\x01\" \\\n"
                "  --detach \\\n"
                "  --tty \\\n"
                "  --interactive \\\n"
                "  \"tams-runcmd/bb:1\" \\\n"
                "  \n");
}

TEST_F(RunCommandEngineWithImage, TheCopiedCommandMakesTheSameContainer) {
  RunWeb("orig");
  std::optional<std::string> text = Copy("orig");
  ASSERT_TRUE(text);
  const std::vector<std::string> fields = {
      "{{json .Config.Env}}",
      "{{json .Config.Labels}}",
      "{{json .Config.Entrypoint}}",
      "{{json .Config.Cmd}}",
      "{{json .Config.ExposedPorts}}",
      "{{.Config.Hostname}}",
      "{{.Config.Image}}",
      "{{json .HostConfig.Binds}}",
      "{{json .HostConfig.Mounts}}",
      "{{json .HostConfig.RestartPolicy}}",
      "{{json .HostConfig.CapAdd}}",
      "{{json .HostConfig.CapDrop}}",
      "{{json .HostConfig.ExtraHosts}}",
      "{{json .HostConfig.LogConfig}}",
      "{{.State.Running}}",
      "{{json .NetworkSettings.Ports}}",
      "{{range $k, $v := .NetworkSettings.Networks}}{{$k}} {{end}}"};
  std::vector<std::string> want;
  for (const std::string& f : fields) want.push_back(Inspect("orig", f));
  ASSERT_TRUE(Docker("rm -f orig"));
  // The pasted command, as a user's shell runs it, under another name.
  std::string cmd = *text;
  const std::string name = "--name \"/orig\"";
  ASSERT_NE(cmd.find(name), std::string::npos);
  cmd.replace(cmd.find(name), name.size(), "--name \"/copy\"");
  const std::string script = engine_->dir() + "/paste.sh";
  FILE* f = fopen(script.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(cmd.c_str(), f);
  fclose(f);
  ASSERT_TRUE(Shell("DOCKER_HOST=unix://" + engine_->socket() + " timeout 60 sh " + script));
  for (size_t i = 0; i < fields.size(); ++i) {
    SCOPED_TRACE(fields[i]);
    EXPECT_EQ(Inspect("copy", fields[i]), want[i]);
  }
  ASSERT_TRUE(Docker("rm -f copy"));
}

// Values from the container's makers reach the pasting shell as text: an entry point holding a
// double quote, a command substitution, a backtick and a single quote, a bind source and a
// log option with `$`, and arguments with spaces pass `bash -n` and, run with a stand-in
// `docker` that writes its arguments, rebuild the intended arguments with nothing run.
TEST_F(RunCommandEngineWithImage, ValuesReachTheShellAsText) {
  const std::string dir = engine_->dir() + "/shim";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  const std::string src = Bind() + "/a b$HOME";
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  const std::string entry = "/bin/echo \"$(touch " + dir + "/ran1)`touch " + dir + "/ran2`'";
  auto json = [](const std::string& v) {
    std::string out = "\"";
    for (char c : v) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  };
  const std::string body = "{\"Image\":\"tams-runcmd/bb:1\",\"Entrypoint\":[" + json(entry) +
                           "],\"Cmd\":[\"a b\",\"$HOME\"],\"HostConfig\":{\"Mounts\":[{\"Type\":"
                           "\"bind\",\"Source\":" +
                           json(src) +
                           ",\"Target\":\"/m\"}],\"LogConfig\":{\"Type\":\"json-file\","
                           "\"Config\":{\"max-size\":\"1m\",\"tag\":\"$(id)\"}}}}";
  const std::string bodyFile = dir + "/body.json";
  FILE* f = fopen(bodyFile.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(body.c_str(), f);
  fclose(f);
  ASSERT_TRUE(Shell("curl -sS --fail --max-time 30 --unix-socket " + engine_->socket() +
                    " -H 'Content-Type: application/json' -d @" + bodyFile +
                    " 'http://docker/containers/create?name=tricky'"));
  std::optional<std::string> text = Copy("tricky");
  ASSERT_TRUE(text);
  const std::string script = dir + "/paste.sh";
  f = fopen(script.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(text->c_str(), f);
  fclose(f);
  ASSERT_TRUE(Shell("bash -n " + script)) << *text;
  f = fopen((dir + "/docker").c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > " + dir + "/argv\n").c_str(),
        f);
  fclose(f);
  ASSERT_EQ(chmod((dir + "/docker").c_str(), 0755), 0);
  ASSERT_TRUE(Shell("PATH=" + dir + ":$PATH bash " + script)) << *text;
  std::optional<std::string> raw = Shell("cat " + dir + "/argv");
  ASSERT_TRUE(raw);
  std::vector<std::string> argv;
  for (size_t at = 0, nul; (nul = raw->find('\0', at)) != std::string::npos; at = nul + 1) {
    argv.push_back(raw->substr(at, nul - at));
  }
  auto after = [&](const std::string& option) -> std::string {
    for (size_t i = 0; i + 1 < argv.size(); ++i) {
      if (argv[i] == option) return argv[i + 1];
    }
    return "(none)";
  };
  ASSERT_GE(argv.size(), 4u) << *text;
  EXPECT_EQ(argv[0], "run");
  EXPECT_EQ(after("--entrypoint"), entry) << *text;
  EXPECT_EQ(after("--mount"), "type=bind,source=" + src + ",destination=/m") << *text;
  EXPECT_EQ(after("--name"), "/tricky");
  std::vector<std::string> opts;
  for (size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == "--log-opt") opts.push_back(argv[i + 1]);
  }
  EXPECT_EQ(opts, (std::vector<std::string>{"max-size=1m", "tag=$(id)"}));
  EXPECT_EQ(std::vector<std::string>(argv.end() - 3, argv.end()),
            (std::vector<std::string>{"tams-runcmd/bb:1", "a b", "$HOME"}));
  struct stat st {};
  EXPECT_NE(stat((dir + "/ran1").c_str(), &st), 0) << "the command substitution ran";
  EXPECT_NE(stat((dir + "/ran2").c_str(), &st), 0) << "the backtick ran";
  ASSERT_TRUE(Docker("rm -f tricky"));
}

}  // namespace
}  // namespace app::docker
