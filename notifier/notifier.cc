/*
 * Sends one notification over the user's session bus and turns the outcome into an exit status.
 * The command line becomes a Content, then a NotifyCall, which a twice-forked worker posts; the
 * worker writes its result into a pipe that the first process reads to the end. With a URL, the
 * worker stays on the same bus connection and matches signals by the id it got back. The signal
 * handlers and the wait loop share one ClickWait.
 */
#include "notifier/notifier.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "vodu/ids/ids.h"

namespace notifier {
namespace {

constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr char kInterface[] = "org.freedesktop.Notifications";

// A negative duration would wrap to a huge unsigned wait, so WaitForClick stops at its deadline
// before it converts. The 5 seconds of kReplyWait become 5000000.
uint64_t Usec(std::chrono::microseconds d) { return static_cast<uint64_t>(d.count()); }

// Sends Notify and waits for its reply. The id, or the error's text.
struct Posted {
  bool ok = false;
  uint32_t id = 0;
  std::string error;
};

Posted Post(sd_bus* bus, const NotifyCall& call) {
  Posted p;
  sd_bus_message* m = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  int r = sd_bus_message_new_method_call(bus, &m, kService, kPath, kInterface, "Notify");
  // Each step below runs only while r is not negative, so the first failure's code survives to the
  // "build message" text and nothing half built is sent.
  if (r >= 0) {
    r = sd_bus_message_append(m, "susss", call.app_name.c_str(), uint32_t{0}, "",
                              call.summary.c_str(), call.body.c_str());
  }
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "s");
  for (const std::string& a : call.actions) {
    if (r >= 0) r = sd_bus_message_append(m, "s", a.c_str());
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
  for (const auto& [k, v] : call.string_hints) {
    if (r >= 0) r = sd_bus_message_append(m, "{sv}", k.c_str(), "s", v.c_str());
  }
  for (const auto& [k, v] : call.bool_hints) {
    if (r >= 0) r = sd_bus_message_append(m, "{sv}", k.c_str(), "b", static_cast<int>(v));
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_append(m, "i", call.expire_timeout);
  if (r >= 0) {
    r = sd_bus_call(bus, m, Usec(kReplyWait), &err, &reply);
    if (r < 0) {
      // The bus error's own message is preferred, then its name, then the errno text; sd-bus
      // returns negative errno values.
      p.error = err.message ? err.message : (err.name ? err.name : std::strerror(-r));
    } else {
      r = sd_bus_message_read(reply, "u", &p.id);
      if (r < 0) p.error = std::string("bad reply: ") + std::strerror(-r);
      p.ok = r >= 0;
    }
  } else {
    p.error = std::string("build message: ") + std::strerror(-r);
  }
  sd_bus_error_free(&err);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(m);
  return p;
}

// Shared by the two signal handlers and WaitForClick: done ends the loop, clicked decides whether
// the URL is sent. A dismissed notification sets done alone.
struct ClickWait {
  uint32_t id = 0;
  bool clicked = false;
  bool done = false;
};

int OnActionInvoked(sd_bus_message* m, void* data, sd_bus_error*) {
  auto* w = static_cast<ClickWait*>(data);
  uint32_t id = 0;
  const char* key = nullptr;
  // Other programs' notifications raise the same signal, so a foreign id is ignored and the wait
  // goes on.
  if (sd_bus_message_read(m, "us", &id, &key) < 0 || id != w->id) return 0;
  if (key != nullptr && std::strcmp(key, "default") == 0) w->clicked = true;
  w->done = true;
  return 0;
}

int OnClosed(sd_bus_message* m, void* data, sd_bus_error*) {
  auto* w = static_cast<ClickWait*>(data);
  uint32_t id = 0, reason = 0;
  if (sd_bus_message_read(m, "uu", &id, &reason) < 0 || id != w->id) return 0;
  w->done = true;
  return 0;
}

// Waits for the click on notification `id`, then hands `url` to the application.
void WaitForClick(sd_bus* bus, uint32_t id, const std::string& url) {
  ClickWait w;
  w.id = id;
  sd_bus_slot* a = nullptr;
  sd_bus_slot* c = nullptr;
  // Only the notification server's signals count: the match names it as the sender.
  if (sd_bus_match_signal(bus, &a, kService, kPath, kInterface, "ActionInvoked", OnActionInvoked,
                          &w) < 0 ||
      sd_bus_match_signal(bus, &c, kService, kPath, kInterface, "NotificationClosed", OnClosed,
                          &w) < 0) {
    return;
  }
  // A fixed end on the steady clock: after a wake-up for an unrelated message the loop waits only
  // for what is left, not another 24 hours.
  auto deadline = std::chrono::steady_clock::now() + kClickWait;
  while (!w.done) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) break;
    // A positive result means a message was handled and more may be queued, so the queue is
    // drained before sleeping; done is tested between messages.
    if (r > 0) continue;
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    if (sd_bus_wait(bus, Usec(std::chrono::duration_cast<std::chrono::microseconds>(left))) < 0) {
      break;
    }
  }
  if (w.clicked) {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_call_method(bus, vodu::ids::kAppBusName, vodu::ids::kAppBusPath,
                       vodu::ids::kAppBusInterface, vodu::ids::kAppOpenUrlMember, &err, nullptr,
                       "s", url.c_str());
    sd_bus_error_free(&err);
  }
  sd_bus_slot_unref(a);
  sd_bus_slot_unref(c);
}

void WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // A pipe may take fewer bytes than offered, so off advances by what was written; an
    // interrupted write is retried, other failures end it early.
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Posts in a child that outlives this process when a click must be waited for; the result
// comes back through a pipe: "0" or "1<error text>".
int PostAndReport(const Content& content) {
  NotifyCall call = BuildNotifyCall(content);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    std::printf("Failed to post notification: %s\n", std::strerror(errno));
    return 1;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    std::printf("Failed to post notification: %s\n", std::strerror(errno));
    return 1;
  }
  if (pid == 0) {
    ::close(fds[0]);
    // The grandchild does the work, so that this process's parent never waits on it.
    pid_t worker = ::fork();
    // The first child exits at once, so the waitpid below returns without waiting for the click.
    // If the second fork failed, nobody writes to the pipe and the reader sees an empty result.
    if (worker != 0) ::_exit(worker < 0 ? 1 : 0);
    ::setsid();
    // Opened after both forks, since an sd-bus connection cannot be used across a fork, and kept
    // for both the post and the wait.
    sd_bus* bus = nullptr;
    int r = sd_bus_open_user(&bus);
    Posted p;
    if (r < 0) {
      p.error = std::string("connect to the session bus: ") + std::strerror(-r);
    } else {
      p = Post(bus, call);
    }
    // Written before the click wait, with the pipe closed right after, so the first process sees
    // the end of data and exits while this one stays.
    WriteAll(fds[1], p.ok ? "0" : "1" + p.error);
    ::close(fds[1]);
    // Nothing of ours keeps the service's output pipe open while the click is waited for.
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    if (p.ok && !content.url.empty()) WaitForClick(bus, p.id, content.url);
    sd_bus_flush_close_unref(bus);
    ::_exit(0);
  }
  ::close(fds[1]);
  ::waitpid(pid, nullptr, 0);
  std::string result;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Past 65536 bytes the text is dropped but reading goes on until the write end closes, so the
    // worker does not block on a full pipe.
    if (result.size() < 65536) result.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (result == "0") return 0;
  // Drops the leading marker: "1bad reply: x" becomes "bad reply: x".
  std::string error = result.empty() ? "the posting process ended early" : result.substr(1);
  std::printf("Failed to post notification: %s\n", error.c_str());
  return 1;
}

}  // namespace

std::optional<Content> ParseNotifyArgs(const std::vector<std::string>& values) {
  if (values.size() < 5) return std::nullopt;
  Content c;
  c.title = values[0];
  c.body = values[1];
  c.subtitle = values[2];
  c.sound = values[3] == "--sound";
  c.url = values[4];
  return c;
}

NotifyCall BuildNotifyCall(const Content& c) {
  NotifyCall call;
  call.app_name = vodu::ids::kAppDisplayName;
  call.summary = c.title;
  // The desktop's notifications have no subtitle line: it leads the body.
  call.body = c.subtitle.empty() ? c.body : c.subtitle + "\n" + c.body;
  call.string_hints["desktop-entry"] = vodu::ids::kAppDesktopEntry;
  if (c.sound) {
    call.string_hints["sound-name"] = "message-new-instant";
  } else {
    call.bool_hints["suppress-sound"] = true;
  }
  // Actions go in pairs of key and label. The key must equal the one OnActionInvoked compares
  // with, or a click would not open the URL.
  if (!c.url.empty()) call.actions = {"default", "Open"};
  return call;
}

int RunNotifier(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.empty() || args[0] != "notify") {
    std::printf("Unknown command\n");
    return 1;
  }
  std::optional<Content> c = ParseNotifyArgs({args.begin() + 1, args.end()});
  if (!c) {
    std::printf("Usage: notify <title> <body> <subtitle> --sound|--no-sound <url>\n");
    return 1;
  }
  // Nothing may be pending in stdout when PostAndReport forks, or the children would inherit a
  // copy of it.
  std::fflush(stdout);
  int status = PostAndReport(*c);
  std::fflush(stdout);
  return status;
}

}  // namespace notifier
