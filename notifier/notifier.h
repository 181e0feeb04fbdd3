// File: notifier/notifier.h
//
// The notification helper "Tamsider Helper (UI)": posts one desktop notification, named as the
// application's, and ends; the service starts it once per notification.
//
//   Tamsider Helper (UI) notify <title> <body> <subtitle> --sound|--no-sound <url>
//
// The notification goes to org.freedesktop.Notifications on the session bus. The exit status
// comes from that call's reply (waited for at most kReplyWait): 0 posted, 1 with
// "Failed to post notification: <error>" when the server answered with an error or none
// answered. A click reaches only the connection that posted, so when there is a URL a detached
// child keeps that connection, waits for the click (at most kClickWait) and hands the URL to
// the application over the session bus; the helper itself ends at once.
#ifndef TAMS_NOTIFIER_NOTIFIER_H_
#define TAMS_NOTIFIER_NOTIFIER_H_

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace notifier {

inline constexpr std::chrono::seconds kReplyWait{5};
inline constexpr std::chrono::hours kClickWait{24};

// The content of one notification, from the five values after "notify".
struct Content {
  std::string title;
  std::string body;
  std::string subtitle;  // empty: none
  bool sound = false;    // exactly "--sound"
  std::string url;       // empty: none
};

std::optional<Content> ParseNotifyArgs(const std::vector<std::string>& values);

// The arguments of the Notify call, as they are sent.
struct NotifyCall {
  std::string app_name;
  std::string summary;
  std::string body;
  std::vector<std::string> actions;
  std::map<std::string, std::string> string_hints;
  std::map<std::string, bool> bool_hints;
  int32_t expire_timeout = -1;
};
NotifyCall BuildNotifyCall(const Content& c);

// The process entry; returns the exit status.
int RunNotifier(int argc, char** argv);

}  // namespace notifier

#endif  // TAMS_NOTIFIER_NOTIFIER_H_
