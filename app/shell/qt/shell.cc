/*
 * Holds the desktop application together: its single instance on the session bus, its windows and
 * menus, the update check and the way it quits. URLs from outside and saved log windows become
 * routes through app::RouteUrl and end in AppDelegate::openScene, which creates or raises a window
 * and records new ones in opened_. WindowTracker sees titled windows being shown and closed and,
 * after a debounce, switches the policy that requestQuit later reads. A quit request may only
 * close the windows, may stop the service first, or may go straight to finishTermination, which
 * saves the open log windows before the exit.
 */
#include "app/shell/qt/shell.h"

#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QCloseEvent>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QFile>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QSplitter>
#include <QToolBar>
#include <QVBoxLayout>
#include <QXmlStreamReader>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "app/shell/app/menus.h"
#include "app/shell/app/update.h"
#include "app/shell/text/base64.h"
#include "vodu/ids/ids.h"

namespace app::shell::qt {

using app::Policy;
using app::Route;
using app::RouteKind;

namespace {

// Applied twice: the download is aborted once more than this is waiting, and finished() checks the
// body again before parsing it.
constexpr qint64 kFeedLimit = 1 << 20;  // an appcast is a few KiB

// A URL from outside as a log line shows it: at most 300 bytes.
std::string ForLog(const std::string& url) {
  return url.size() <= 300 ? url : url.substr(0, 300) + "…";
}

// The application's object on the session bus.
class AppBusObject : public QObject {
  Q_OBJECT
 public:
  // The delegate is also the QObject parent, so this object is deleted along with it and never has
  // to own d_.
  explicit AppBusObject(AppDelegate* d) : QObject(d), d_(d) {}

 public slots:
  // Queued rather than run in place, so the bus caller gets its reply at once and a second launch,
  // which blocks on this call, does not wait for windows to open.
  Q_SCRIPTABLE void Reopen() {
    QMetaObject::invokeMethod(
        d_, [d = d_] { d->reopen(); }, Qt::QueuedConnection);
  }
  Q_SCRIPTABLE void OpenURL(const QString& url) {
    std::string u = url.toStdString();
    // Converted before queueing: the argument is a reference that is gone by the time the lambda
    // runs.
    QMetaObject::invokeMethod(
        d_, [d = d_, u] { d->openUrls({u}, true); }, Qt::QueuedConnection);
  }
  // Separate from OpenURL because a notification may also carry a web link, which
  // openNotificationUrl hands to openWebUrl instead of routing it.
  Q_SCRIPTABLE void OpenNotificationURL(const QString& url) {
    std::string u = url.toStdString();
    QMetaObject::invokeMethod(
        d_, [d = d_, u] { d->openNotificationUrl(u); }, Qt::QueuedConnection);
  }

 private:
  AppDelegate* d_;
};

// Splits a version into its numbers up to the first character that is neither digit nor dot:
// "1.12.3-rc1" gives {1, 12, 3}, and "v1.2" gives nothing, because it stops at the "v".
std::vector<int> VersionParts(const std::string& v) {
  std::vector<int> out;
  int cur = 0;
  bool any = false;
  for (char c : v) {
    if (c >= '0' && c <= '9') {
      // Keeps the number within int: the largest value still multiplied is 99999999, which can
      // become at most 999999999. Further digits are dropped.
      if (cur < 100000000) cur = cur * 10 + (c - '0');
      any = true;
    } else if (c == '.') {
      out.push_back(cur);
      cur = 0;
    } else {
      break;  // "-rc1" and the like: the numbers before it count
    }
  }
  if (any) out.push_back(cur);
  return out;
}

// Compares number by number, so 1.10 is newer than 1.9. The shorter version is padded with zeros:
// 1.2 and 1.2.0 are equal, and neither is newer. Suffixes do not count, so 2.0 is not newer than
// 2.0-rc1.
bool Newer(const std::string& a, const std::string& b) {
  std::vector<int> x = VersionParts(a), y = VersionParts(b);
  size_t n = std::max(x.size(), y.size());
  x.resize(n);
  y.resize(n);
  return x > y;
}

}  // namespace

// FuncDebounce

FuncDebounce::FuncDebounce(std::chrono::milliseconds period) {
  timer_.setSingleShot(true);
  // A debounce waits at least its period: Qt's default (coarse) timers may fire up to 5% early.
  timer_.setTimerType(Qt::PreciseTimer);
  timer_.setInterval(period);
  QObject::connect(&timer_, &QTimer::timeout, [this] {
    // Taken out of the member before it runs, so an action that itself uses call() can store the
    // next one without it being wiped afterwards.
    std::function<void()> a = std::move(lastAction_);
    lastAction_ = nullptr;
    if (a) a();
  });
}

// Each call replaces the waiting action and starts the period again, so a burst runs only its last
// action, one period after the last call.
void FuncDebounce::call(std::function<void()> action) {
  timer_.stop();
  lastAction_ = std::move(action);
  timer_.start();
}

// Windows

bool IsTitledWindow(const QWidget* w) {
  if (w == nullptr || !w->isWindow()) return false;
  // Dialogs, popups and tool tips have window types of their own and do not count, so the update
  // message box neither affects the policy nor is closed by CloseTitledWindows.
  if (w->windowType() != Qt::Window) return false;
  return !(w->windowFlags() & Qt::FramelessWindowHint);
}

// Minimized windows count as open. `excluded` leaves out a window that is just closing, which is
// still visible while its close event is being delivered.
std::vector<QWidget*> VisibleTitledWindows(const QWidget* excluded) {
  std::vector<QWidget*> out;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w == excluded || !IsTitledWindow(w)) continue;
    if (w->isVisible() || w->isMinimized()) out.push_back(w);
  }
  return out;
}

void CloseTitledWindows() {
  // The list is a copy, and windows with WA_DeleteOnClose are deleted later from the event loop,
  // so the pointers hold while the loop runs.
  for (QWidget* w : VisibleTitledWindows(nullptr)) w->close();
}

// WindowTracker

WindowTracker::WindowTracker(std::function<bool()> trayShown,
                             std::function<void(const std::string&)> log, QObject* parent)
    : QObject(parent), trayShown_(std::move(trayShown)), log_(std::move(log)) {
  // Installed on the application, so it sees the events of all windows without their having to
  // register. AppDelegate's destructor takes it off again.
  qApp->installEventFilter(this);
}

Policy WindowTracker::desiredPolicy(const QWidget* excluded, bool adding) const {
  return app::DesiredPolicy(
      {.trayShown = trayShown_ && trayShown_(),
       .visibleTitled = static_cast<int>(VisibleTitledWindows(excluded).size()),
       .adding = adding});
}

void WindowTracker::setPolicy(Policy p) {
  // Against the policy in force, not the last one set here: a background launch puts the
  // accessory policy in place directly, and the first window after it has to switch back.
  if (p == policy_) return;
  if (log_) {
    log_("changing policy from " + std::string(app::PolicyName(policy_)) + " to " +
         std::string(app::PolicyName(p)));
  }
  policy_ = p;
  lastPolicy_ = p;
  emit policyChanged(p);
  // Going to the background leaves no window to bring forward: the tray is told, and the
  // activation below is for the regular policy.
  if (p == Policy::kAccessory) {
    if (tray_ != nullptr) tray_->onTransitionToBackground();
    return;
  }
  // Activation waits until the current event has been handled and is tried again after half a
  // second, this time with a raise. Each timer looks the windows up afresh, since the first one
  // may have closed meanwhile.
  QTimer::singleShot(0, this, [] {
    std::vector<QWidget*> ws = VisibleTitledWindows(nullptr);
    if (!ws.empty()) ws.front()->activateWindow();
  });
  QTimer::singleShot(500, this, [] {
    std::vector<QWidget*> ws = VisibleTitledWindows(nullptr);
    if (ws.empty()) return;
    ws.front()->raise();
    ws.front()->activateWindow();
  });
}

bool WindowTracker::eventFilter(QObject* o, QEvent* e) {
  // This runs for events of the whole application, so the cheap type tests come first. Every path
  // returns false, because the filter only watches and the window must still get its event.
  if (e->type() != QEvent::Show && e->type() != QEvent::Close) return false;
  if (!o->isWidgetType()) return false;
  auto* w = static_cast<QWidget*>(o);
  if (!IsTitledWindow(w)) return false;
  // The policy is worked out now but set only after the debounce, and the last event wins: when
  // one window closes and another is shown within the period, only the policy for the shown one is
  // applied.
  Policy p = e->type() == QEvent::Show ? desiredPolicy(nullptr, true) : desiredPolicy(w, false);
  debounce_.call([this, p] { setPolicy(p); });
  return false;
}

// First paint

namespace {

// A one-shot filter that prints how long after the process started the first paint event reached
// the window. It is a child of that window, so a window that is never painted takes it along when
// deleted.
class FirstPaint : public QObject {
 public:
  explicit FirstPaint(QWidget* w) : QObject(w) { w->installEventFilter(this); }
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Paint) {
      std::printf("first paint %.1f\n", SinceStartMs());
      std::fflush(stdout);
      // Removed at once, because deleteLater only acts back in the event loop and another paint
      // before that would print a second line.
      o->removeEventFilter(this);
      deleteLater();
    }
    return false;
  }

 private:
  // CLOCK_BOOTTIME against the process's start time in /proc/self/stat (field 22, in ticks).
  static double SinceStartMs() {
    FILE* f = std::fopen("/proc/self/stat", "r");
    if (f == nullptr) return -1;
    char buf[1024];
    size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
    std::fclose(f);
    buf[n] = 0;
    // The command name in field 2 is in parentheses and may itself hold spaces or parentheses, so
    // counting starts after the last closing one.
    const char* p = std::strrchr(buf, ')');
    if (p == nullptr) return -1;
    int field = 2;
    unsigned long long start = 0;
    for (const char* q = p + 1; *q; ++q) {
      // Each space starts the next field: the first one after the parenthesis makes 3, the
      // twentieth makes 22, and q + 1 is then the first digit of the start time.
      if (*q == ' ' && ++field == 22) {
        start = std::strtoull(q + 1, nullptr, 10);
        break;
      }
    }
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    double now = ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
    // Ticks become milliseconds: at 100 ticks a second, a start of 12345 is 123450 ms after boot,
    // so a paint at 123600 ms prints 150.0. The result is no finer than one tick.
    return now - static_cast<double>(start) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
};

}  // namespace

void PrintFirstPaint(QWidget* w) { new FirstPaint(w); }

// SceneWindow

std::string SceneTitle(const std::string& scene) {
  static const std::map<std::string, std::string> kTitles = {
      {app::kSceneOnboarding, "Setup"},
      {app::kSceneContainerLogs, "Logs"},
      {app::kSceneComposeLogs, "Project Logs"},
      {app::kScenePodLogs, "Pod Logs"},
      {app::kSceneMigration, "Migrate from Docker Desktop"},
      {app::kSceneDiagReport, "Diagnostic Report"},
      {app::kSceneBugReport, "Report Bug"},
      {app::kSceneFeedback, "Send Feedback"},
      {app::kSceneSettings, "Settings"},
  };
  // A scene without an entry, the main one included, gets the application's name.
  auto it = kTitles.find(scene);
  return it == kTitles.end() ? "Tamsider" : it->second;
}

SceneWindow::SceneWindow(std::string scene, std::string title, std::string key, bool fromOutside)
    : QMainWindow(nullptr, Qt::Window),
      scene_(std::move(scene)),
      key_(std::move(key)),
      fromOutside_(fromOutside) {
  // Closing deletes the window. The QPointers in opened_ then turn null, and quitWhenSceneCloses
  // relies on the destroyed signal this brings.
  setAttribute(Qt::WA_DeleteOnClose);
  setObjectName(QString::fromStdString(scene_));
  setWindowTitle(QString::fromStdString(title));
  setAccessibleName(QString::fromStdString(title));
  // Windows opened from outside are marked, so that those that start work ask first.
  setProperty("openedFromOutside", fromOutside_);
  if (fromOutside_) setAccessibleDescription("opened from outside");
  auto* page = new QWidget(this);
  page->setObjectName("page");
  setCentralWidget(page);
  if (scene_ == app::kSceneContainerLogs) {
    resize(800, 600);
  } else if (scene_ == app::kSceneComposeLogs || scene_ == app::kScenePodLogs) {
    resize(875, 625);
  } else {
    // Windows that fit their content: the empty page's size, not resizable by the user.
    setFixedSize(560, 400);
  }
}

void SceneWindow::setContent(QWidget* content) {
  setCentralWidget(content);
  // Equal minimum and maximum mark a window of fixed size. Log windows do not have them and keep
  // the size they have, whatever the content asks for.
  if (minimumSize() != maximumSize()) return;
  setMinimumSize(0, 0);
  setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  // Fixed again at the size the new content wants, but at least 200 by 100: a hint of 150 by 300
  // gives 200 by 300.
  setFixedSize(sizeHint().expandedTo(QSize(200, 100)));
}

// Updater

Updater::Updater(Options o, QObject* parent) : QObject(parent), o_(std::move(o)), nam_(this) {
  connect(&nam_, &QNetworkAccessManager::finished, this, &Updater::finished);
  if (!o_.autoDownloadFile.empty()) {
    QFile f(QString::fromStdString(o_.autoDownloadFile));
    // Only "1", with or without the line break the setter writes, turns it on; any other content
    // turns it off, and a file that cannot be opened leaves the default.
    if (f.open(QIODevice::ReadOnly)) autoDownload_ = f.read(8).trimmed() == "1";
  }
}

void Updater::setAutomaticallyDownloadsUpdates(bool on) {
  // Takes effect for this run even when the file cannot be written. QSaveFile replaces the old
  // file only on commit, so a failed write keeps the earlier setting on disk.
  autoDownload_ = on;
  if (o_.autoDownloadFile.empty()) return;
  QSaveFile f(QString::fromStdString(o_.autoDownloadFile));
  if (!f.open(QIODevice::WriteOnly) || f.write(on ? "1\n" : "0\n") < 0 || !f.commit()) {
    if (o_.log) o_.log("update settings: cannot write " + o_.autoDownloadFile);
  }
}

std::string Updater::feedUrl() const {
  return app::FeedUrl(o_.host, app::Bucket(app::GetInstallId(o_.installIdFile, o_.log)));
}

void Updater::setCanCheck(bool v) {
  if (v == canCheck_) return;
  canCheck_ = v;
  emit canCheckForUpdatesChanged(v);
}

void Updater::checkForUpdates() {
  // The flag is what keeps checks from overlapping: it goes down here and comes back up only at
  // the end of finished().
  if (!canCheck_) return;
  setCanCheck(false);
  const std::string url = feedUrl();
  if (o_.log) o_.log("checking for updates: " + url);
  QNetworkRequest req(QUrl(QString::fromStdString(url)));
  req.setHeader(QNetworkRequest::UserAgentHeader,
                QString::fromStdString("Tamsider/" + o_.currentVersion));
  // A server that stalls ends the transfer after 30 s with an error, which still reaches
  // finished() and so allows the next check.
  req.setTransferTimeout(30000);
  // A redirect may go from http to https but not back.
  req.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                   QNetworkRequest::NoLessSafeRedirectPolicy);
  QNetworkReply* reply = nam_.get(req);
  connect(reply, &QNetworkReply::readyRead, reply, [reply] {
    // Nothing reads the reply before it has finished, so the bytes available are the whole body so
    // far. The abort arrives in finished() as an error.
    if (reply->bytesAvailable() > kFeedLimit) reply->abort();
  });
}

// Every check ends here, whether it succeeded, failed or was aborted. Both branches lead to one
// `checked` signal and then to canCheck_ being set again; an early return would leave checking
// disabled.
void Updater::finished(QNetworkReply* reply) {
  reply->deleteLater();
  Result r;
  if (reply->error() != QNetworkReply::NoError) {
    r.error = reply->errorString().toStdString();
  } else {
    // One byte more than the limit is asked for, so that a body of exactly 1048576 bytes passes
    // and a longer one is noticed.
    const QByteArray body = reply->read(kFeedLimit + 1);
    if (body.size() > kFeedLimit) {
      r.error = "the update feed is too large";
    } else {
      std::string channel = o_.channel ? o_.channel() : std::string("stable");
      r = ParseAppcast(body, app::AllowedChannels(channel), o_.currentVersion);
    }
  }
  if (o_.log) {
    o_.log(r.ok ? "update check: " + (r.newest.empty() ? std::string("up to date") : r.newest)
                : "update check failed: " + r.error);
  }
  emit checked(r);
  setCanCheck(true);
}

// Finds the highest version in the feed that is newer than `current` and on one of `channels`, in
// whatever order the items come. `ok` with an empty `newest` means up to date; any error leaves
// `ok` false.
Updater::Result Updater::ParseAppcast(const QByteArray& xml, const std::set<std::string>& channels,
                                      const std::string& current) {
  Result r;
  QXmlStreamReader x(xml);
  bool inItem = false, sawRss = false;
  std::string version, channel;
  int depth = 0;
  auto endItem = [&] {
    // An item that names no channel belongs to "stable". With 1.9 running, items 1.9.5 and 1.10
    // leave 1.10 as the newest.
    if (channel.empty()) channel = "stable";
    if (!version.empty() && channels.count(channel) && Newer(version, current) &&
        (r.newest.empty() || Newer(version, r.newest))) {
      r.newest = version;
    }
  };
  while (!x.atEnd()) {
    QXmlStreamReader::TokenType t = x.readNext();
    if (t == QXmlStreamReader::StartElement) {
      if (++depth > 32) {
        r.error = "the update feed is nested too deeply";
        return r;
      }
      const QStringView name = x.name();
      if (name == u"rss") sawRss = true;
      if (name == u"item") {
        inItem = true;
        // Cleared for each item, so one without a version or channel does not inherit the values
        // of the item before it.
        version.clear();
        channel.clear();
      } else if (inItem && name == u"channel") {
        channel = x.readElementText().trimmed().toStdString();
        // readElementText has already consumed the end tag, so the loop never sees it and the
        // depth has to be lowered here.
        --depth;
      } else if (inItem && (name == u"shortVersionString" || name == u"version")) {
        std::string v = x.readElementText().trimmed().toStdString();
        // The short version wins in either order, as plain `version` only fills a gap: `version`
        // 2100 with shortVersionString 1.8 gives 1.8.
        if (name == u"shortVersionString" || version.empty()) version = v;
        --depth;
      } else if (inItem && name == u"enclosure" && version.empty()) {
        for (const QXmlStreamAttribute& a : x.attributes()) {
          if (a.name() == u"shortVersionString" || a.name() == u"version") {
            version = a.value().toString().toStdString();
          }
        }
      }
    } else if (t == QXmlStreamReader::EndElement) {
      --depth;
      if (x.name() == u"item" && inItem) {
        inItem = false;
        endItem();
      }
    }
  }
  if (x.hasError()) {
    r.error = "the update feed is not valid: " + x.errorString().toStdString();
    // Items read before the error are discarded, so a damaged or cut-off feed does not announce an
    // update.
    r.newest.clear();
    return r;
  }
  // Well-formed XML of another kind, such as an XHTML page, would otherwise pass as a feed without
  // updates and be reported as "up to date".
  if (!sawRss) {
    r.error = "the update feed is not an appcast";
    return r;
  }
  r.ok = true;
  return r;
}

// AppDelegate

AppDelegate::AppDelegate(ShellEnv env, QObject* parent) : QObject(parent), env_(std::move(env)) {
  windows_ = std::make_unique<WindowTracker>([this] { return trayShown(); }, env_.log);
  updater_ = std::make_unique<Updater>(env_.updater);
  quit_ = new QAction("Quit Tamsider", this);
  quit_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  // Works from whichever window of the application has the focus. One action is shared by the
  // menus and all windows, since a second one with the same keys would make the shortcut
  // ambiguous.
  quit_->setShortcutContext(Qt::ApplicationShortcut);
  connect(quit_, &QAction::triggered, this, [this] { requestQuit(); });
  connect(updater_.get(), &Updater::checked, this, [this](const Updater::Result& r) {
    // One report at a time, not modal: the rest of the application stays usable.
    if (updateBox_) updateBox_->close();
    auto* box = new QMessageBox(QMessageBox::Information, "Software Update", "");
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
    if (!r.ok) {
      box->setIcon(QMessageBox::Warning);
      box->setText("Could not check for updates.");
      box->setInformativeText(QString::fromStdString(r.error));
    } else if (r.newest.empty()) {
      box->setText("Tamsider is up to date.");
    } else {
      box->setText(QString::fromStdString("Tamsider " + r.newest + " is available."));
    }
    updateBox_ = box;
    box->show();
  });
}

// The filter goes before the members are destroyed, as the tracker calls back into trayShown().
// qApp must still exist here, so the delegate has to be destroyed before the application object.
AppDelegate::~AppDelegate() { qApp->removeEventFilter(windows_.get()); }

// All three have to hold: the preference, a tray object and the tray's own state. Until
// finishLaunching has made the tray this is false.
bool AppDelegate::trayShown() const {
  return env_.prefs != nullptr && env_.prefs->Get(prefs::kGlobalShowMenubarExtra) &&
         tray_ != nullptr && tray_->isShown();
}

AppDelegate::Claim AppDelegate::claimInstance(const std::vector<std::string>& urls) {
  return claimInstanceOn(QDBusConnection::sessionBus(), urls);
}

// Tells whether this process is the one to run. Without a session bus it is; if the name is taken,
// the other instance is woken and given the URLs; an error on the bus is a failure, not a claim.
AppDelegate::Claim AppDelegate::claimInstanceOn(QDBusConnection bus,
                                                const std::vector<std::string>& urls) {
  if (!bus.isConnected()) {
    if (env_.log) env_.log("no session bus: running without the single-instance check");
    return Claim::kClaimed;
  }
  // Without queueing, a taken name is reported at once instead of being handed over when the other
  // instance ends; without replacement, a later launch cannot take it from this one.
  QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply =
      bus.interface()->registerService(vodu::ids::kAppBusName,
                                       QDBusConnectionInterface::DontQueueService,
                                       QDBusConnectionInterface::DontAllowReplacement);
  if (!reply.isValid()) {
    // An error reply is not another instance: nothing holds the name that could be woken up,
    // and running on would leave a second launch nothing to find.
    const QDBusError e = reply.error();
    std::fprintf(stderr, "cannot claim the name %s on the session bus: %s: %s\n",
                 vodu::ids::kAppBusName, e.name().toStdString().c_str(),
                 e.message().toStdString().c_str());
    std::fflush(stderr);
    return Claim::kFailed;
  }
  if (reply.value() == QDBusConnectionInterface::ServiceRegistered) {
    busObject_ = new AppBusObject(this);
    if (!bus.registerObject(vodu::ids::kAppBusPath, vodu::ids::kAppBusInterface, busObject_,
                            QDBusConnection::ExportScriptableSlots)) {
      std::fprintf(stderr, "cannot publish the application's object on the session bus: %s\n",
                   bus.lastError().message().toStdString().c_str());
      std::fflush(stderr);
      return Claim::kFailed;
    }
    return Claim::kClaimed;
  }
  std::printf("App is already running\n");
  std::fflush(stdout);
  auto call = [&](const char* member, const QVariantList& args) {
    QDBusMessage m = QDBusMessage::createMethodCall(vodu::ids::kAppBusName, vodu::ids::kAppBusPath,
                                                    vodu::ids::kAppBusInterface, member);
    m.setArguments(args);
    // Waits up to 10 s for the reply, so that the message has been delivered before this process
    // goes on to exit. The reply itself is not used.
    bus.call(m, QDBus::Block, 10000);
  };
  call(vodu::ids::kAppReopenMember, {});
  for (const std::string& u : urls)
    call(vodu::ids::kAppOpenUrlArgMember, {QString::fromStdString(u)});
  return Claim::kOtherInstance;
}

// The order matters: the main window or the background policy comes first, then the tray, which
// later steps read. A login launch closes its windows before onboarding, saved log windows and
// URLs from the command line open theirs.
void AppDelegate::finishLaunching(const std::vector<std::string>& args) {
  const bool onboarded = env_.prefs != nullptr && env_.prefs->Get(prefs::kOnboardingCompleted);
  bool background = false;
  for (const std::string& a : args) {
    // The background argument counts only after onboarding; before that, a window has to appear so
    // that setup can be finished.
    if (a == vodu::ids::kAppBackgroundArg && onboarded) background = true;
  }
  // The window the platform opens at launch, unless the service opened us in the background.
  if (background) {
    windows_->setPolicyDirectly(Policy::kAccessory);
  } else {
    showMainWindow();
  }
  if (env_.makeTray) {
    tray_ = env_.makeTray({.delegate = this,
                           .updater = updater_.get(),
                           .windows = windows_.get(),
                           .prefs = env_.prefs});
    windows_->setTray(tray_.get());
  }
  // A login launch shows only the tray item.
  const bool login = std::find(args.begin(), args.end(), vodu::ids::kAppLoginArg) != args.end();
  // Only when the preference for the tray item is on; otherwise closing the windows would leave
  // nothing on the screen to reach the application by.
  if (login && env_.prefs != nullptr && env_.prefs->Get(prefs::kGlobalShowMenubarExtra)) {
    CloseTitledWindows();
  }
  showOnboardingIfNeeded();
  if (!background) restoreLogWindows();
  for (const std::string& a : args) {
    if (a == "--check-updates") updater_->checkForUpdates();
  }
  std::vector<std::string> urls;
  for (const std::string& a : args) {
    // Whatever does not start with "--" is taken for a URL; one that leads nowhere is logged and
    // skipped by openUrls.
    if (a.rfind("--", 0) != 0) urls.push_back(a);
  }
  if (!urls.empty()) openUrls(urls, true);
}

void AppDelegate::showOnboardingIfNeeded() {
  if (env_.prefs == nullptr || env_.prefs->Get(prefs::kOnboardingCompleted)) return;
  // Stored, not only hidden: until the flow ends, the tray item stays away and the window
  // tracker keeps the application a regular one (finishing sets it back to true).
  if (base::Status st = env_.prefs->Set(prefs::kGlobalShowMenubarExtra, false); !st && env_.log) {
    env_.log("cannot store global_showMenubarExtra: " + st.error().message());
  }
  if (tray_ != nullptr) tray_->setShown(false);
  CloseTitledWindows();
  openAppUrl("onboarding");
}

std::vector<QWidget*> AppDelegate::openWindows() const {
  std::vector<QWidget*> out;
  for (const QPointer<QWidget>& w : opened_) {
    if (w) out.push_back(w.data());
  }
  return out;
}

// A shortcut fires only for an action attached to a widget, so windows without the menu bar need
// quit_ added to them directly.
void AppDelegate::addShortcuts(QWidget* w) { w->addAction(quit_); }

void AppDelegate::showMainWindow() {
  if (windows_->openMainWindowCount > 0) {
    for (QWidget* w : VisibleTitledWindows(nullptr)) {
      // SceneWindow is a QMainWindow too, so the second cast is needed to keep a log or settings
      // window from being taken for the main one.
      if (qobject_cast<QMainWindow*>(w) != nullptr && qobject_cast<SceneWindow*>(w) == nullptr) {
        w->showNormal();
        w->raise();
        w->activateWindow();
        return;
      }
    }
  }
  openAppUrl("main");
}

void AppDelegate::reopen() {
  std::vector<QWidget*> ws = VisibleTitledWindows(nullptr);
  if (!ws.empty()) {
    ws.front()->showNormal();
    ws.front()->raise();
    ws.front()->activateWindow();
    return;
  }
  // Set at once, not through the debounce, so the application is already a regular one when its
  // window opens.
  windows_->setPolicy(Policy::kRegular);
  if (env_.prefs != nullptr && env_.prefs->Get(prefs::kOnboardingCompleted)) {
    openAppUrl("main");
  } else {
    showOnboardingIfNeeded();
  }
}

void AppDelegate::openUrls(const std::vector<std::string>& urls, bool fromOutside) {
  for (const std::string& url : urls) {
    Route r = app::RouteUrl(url);
    switch (r.kind) {
      case RouteKind::kNone:
        if (env_.log) env_.log("ignoring URL " + ForLog(url) + ": " + r.why);
        break;
      case RouteKind::kUpdate:
        updater_->checkForUpdates();
        break;
      case RouteKind::kSettings:
        // openScene chooses by scene name, so the settings route is given its name here.
        r.scene = app::kSceneSettings;
        openScene(r, url, fromOutside);
        break;
      case RouteKind::kScene:
        openScene(r, url, fromOutside);
        break;
    }
  }
}

// Returns the window that now shows the route, new or already open; null only when no main window
// can be made. There is one settings window and one log window per scene and key, while other
// scenes get a new window each time. A window that is raised again keeps the outside mark it was
// created with.
QWidget* AppDelegate::openScene(const Route& r, const std::string& url, bool fromOutside) {
  QWidget* w = nullptr;
  if (r.scene == app::kSceneMain) {
    if (!env_.newMainWindow) return nullptr;
    QMainWindow* m = env_.newMainWindow();
    m->setAttribute(Qt::WA_DeleteOnClose);
    m->setProperty("openedFromOutside", fromOutside);
    if (fromOutside) m->setAccessibleDescription("opened from outside");
    buildMenus(m);
    if (!r.key.empty() && env_.routeInMain) env_.routeInMain(m, url);
    w = m;
  } else if (r.scene == app::kSceneSettings) {
    if (settings_) {
      settings_->showNormal();
      settings_->raise();
      settings_->activateWindow();
      return settings_;
    }
    w = new SceneWindow(r.scene, SceneTitle(r.scene), "", fromOutside);
    settings_ = w;
  } else {
    const bool logs = r.scene == app::kSceneContainerLogs || r.scene == app::kSceneComposeLogs ||
                      r.scene == app::kScenePodLogs;
    // A log window is found by what it shows, not by its title: a second open raises it.
    if (logs) {
      for (const QPointer<QWidget>& p : opened_) {
        auto* sw = qobject_cast<SceneWindow*>(p.data());
        if (sw && sw->scene() == r.scene && sw->key() == r.key) {
          sw->showNormal();
          sw->raise();
          sw->activateWindow();
          return sw;
        }
      }
    }
    auto* scene = new SceneWindow(r.scene, SceneTitle(r.scene), r.key, fromOutside);
    // The window's stored values, kept with it and written at termination.
    if (r.scene == app::kSceneContainerLogs) {
      scene->setProperty(kStoredContainerId, QString::fromStdString(r.key));
    } else if (r.scene == app::kSceneComposeLogs) {
      scene->setProperty(kStoredComposeProject, QString::fromStdString(r.key));
      scene->setProperty(
          kStoredComposeSelection,
          QString::fromStdString(pendingSelection_.empty() ? "all" : pendingSelection_));
    } else if (r.scene == app::kScenePodLogs) {
      scene->setProperty(kStoredPodName, QString::fromStdString(r.key));
    }
    if (env_.fillScene) env_.fillScene(scene, r.scene, r.key);
    w = scene;
  }
  // The main window is not a SceneWindow and is skipped by the cast. When no content comes back,
  // the window keeps its empty page or what fillScene put there.
  if (auto* sw = qobject_cast<SceneWindow*>(w); sw != nullptr && env_.sceneContent) {
    if (QWidget* content = env_.sceneContent(sw->scene(), sw->key(), fromOutside)) {
      sw->setContent(content);
    }
  }
  addShortcuts(w);
  // Entries of windows deleted since the last open are dropped here, so the list does not grow
  // over a long session.
  opened_.erase(std::remove_if(opened_.begin(), opened_.end(),
                               [](const QPointer<QWidget>& p) { return p.isNull(); }),
                opened_.end());
  opened_.emplace_back(w);
  w->show();
  w->raise();
  w->activateWindow();
  return w;
}

void AppDelegate::openNotificationUrl(const std::string& url) {
  if (!app::NotificationUrlAllowed(url)) {
    if (env_.log) env_.log("not opening notification URL " + ForLog(url));
    return;
  }
  if (url.rfind(std::string(app::kScheme) + ":", 0) == 0) {
    openUrls({url}, true);
  } else if (env_.openWebUrl) {
    env_.openWebUrl(url);
  }
}

void AppDelegate::buildMenus(QMainWindow* w) {
  QMenuBar* bar = w->menuBar();
  for (const app::Menu& m : app::MainMenus()) {
    QMenu* menu = bar->addMenu(QString::fromStdString(m.title));
    for (const app::MenuItem& item : m.items) {
      const QString label = QString::fromStdString(item.label);
      switch (item.action) {
        case app::MenuAction::kSeparator:
          menu->addSeparator();
          break;
        case app::MenuAction::kQuit:
          // The same action goes into each window's menu; see the constructor for why it is not
          // copied.
          menu->addAction(quit_);
          break;
        case app::MenuAction::kWebLink:
          // The target is copied into the lambda, because `item` does not outlive the loop. The
          // same goes for the other captured targets.
          menu->addAction(label, this, [this, link = item.target] {
            if (env_.openWebUrl) env_.openWebUrl(link);
          });
          break;
        case app::MenuAction::kAppUrl:
          menu->addAction(label, this, [this, path = item.target] { openAppUrl(path); });
          break;
        case app::MenuAction::kCheckUpdates: {
          QAction* a = menu->addAction(label, this, [this] { updater_->checkForUpdates(); });
          a->setObjectName("checkForUpdates");
          // The signal reports only changes, so a window built while a check is running needs the
          // present state set first.
          a->setEnabled(updater_->canCheckForUpdates());
          connect(updater_.get(), &Updater::canCheckForUpdatesChanged, a, &QAction::setEnabled);
          break;
        }
        case app::MenuAction::kCloseWindow: {
          // Closes whichever window is active, which need not be `w`.
          QAction* a = menu->addAction(label, w, [] {
            if (QWidget* active = QApplication::activeWindow()) active->close();
          });
          a->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_W));
          break;
        }
        case app::MenuAction::kToggleSidebar:
          menu->addAction(label, w, [w] {
            // The sidebar is taken to be the first pane of the first splitter found in the window;
            // without a splitter nothing happens.
            if (auto* s = w->findChild<QSplitter*>(); s != nullptr && s->count() > 0) {
              s->widget(0)->setVisible(!s->widget(0)->isVisible());
            }
          });
          break;
        case app::MenuAction::kToggleToolbar:
          menu->addAction(label, w, [w] {
            if (auto* t = w->findChild<QToolBar*>()) t->setVisible(!t->isVisible());
          });
          break;
        case app::MenuAction::kEdit:
          menu->addAction(label, w, [method = item.target] {
            if (QWidget* f = QApplication::focusWidget()) {
              // The item's target is the name of a slot, looked up at run time on the focused
              // widget. A widget without that slot is left as it is.
              QMetaObject::invokeMethod(f, method.c_str());
            }
          });
          break;
      }
    }
  }
}

void AppDelegate::quitWhenSceneCloses(const std::string& scene) {
  // Shared by the handlers of all matching windows: with two open it starts at 2, the first to go
  // makes it 1 and nothing happens, the second makes it 0 and quits.
  auto open = std::make_shared<int>(0);
  QPointer<AppDelegate> self(this);
  for (const QPointer<QWidget>& p : opened_) {
    auto* sw = qobject_cast<SceneWindow*>(p.data());
    if (sw == nullptr || sw->scene() != scene || !sw->isVisible()) continue;
    ++*open;
    // SceneWindows delete themselves when closed.
    connect(sw, &QObject::destroyed, this, [self, open] {
      if (--*open > 0 || !self) return;
      if (self->env_.log) self->env_.log("the report window closed: quitting");
      self->setForceQuit();
      self->requestQuit();
    });
  }
  // None was open, so no signal will come and the quit has to start here.
  if (*open > 0) return;
  setForceQuit();
  requestQuit();
}

void AppDelegate::willRelaunchForUpdate(const std::string& exeDir, const std::string& installPath) {
  // Does not quit by itself; it makes the next requestQuit see a forced quit.
  setForceQuit();
  app::RunPostUpdateHook(exeDir, installPath);
}

// Collects the facts, lets app::QuitDecide choose, and carries out the choice. Without a `stopped`
// function the service counts as stopped, so there is nothing to wait for.
void AppDelegate::requestQuit() {
  const bool stay = env_.prefs != nullptr && env_.prefs->Get(prefs::kGlobalStayInBackground2);
  app::QuitFacts f{.forceQuit = forceQuit_,
                   .policy = windows_->policy(),
                   .trayShown = trayShown(),
                   .fromTrayQuit = tray_ != nullptr && tray_->quitInitiated(),
                   .stayInBackground = stay,
                   .altDown = env_.altDown && env_.altDown(),
                   .serviceStopped = !env_.service.stopped || env_.service.stopped()};
  const app::QuitAction a = app::QuitDecide(f);
  if (env_.log) env_.log("quit: " + std::string(app::QuitActionName(a)));
  switch (a) {
    case app::QuitAction::kTerminateNow:
      finishTermination();
      return;
    case app::QuitAction::kCloseWindows:
      CloseTitledWindows();
      return;
    case app::QuitAction::kStopThenTerminate:
      break;
  }
  // A second request while the service is stopping starts no second stop. One that is decided as
  // kTerminateNow has already returned above and still ends the application at once.
  if (terminating_) return;
  terminating_ = true;
  QPointer<AppDelegate> self(this);
  if (env_.log) env_.log("preparing to terminate");
  // From here three things race to finishTermination: the answer to the stop, the service being
  // seen as stopped, and the time limit. The first one wins through finished_. The callbacks check
  // `self` because they may arrive after the delegate is gone.
  env_.service.stop([self](std::string err) {
    if (!self) return;
    if (!err.empty() && self->env_.service.reportStopError) self->env_.service.reportStopError(err);
    if (self->env_.log) self->env_.log("terminating from stop");
    self->finishTermination();
  });
  if (env_.service.waitStopped) {
    env_.service.waitStopped([self] {
      if (!self) return;
      if (self->env_.log) self->env_.log("terminating from state");
      self->finishTermination();
    });
  }
  // A service that neither answers nor ends does not keep the application from quitting.
  QTimer::singleShot(env_.stopLimit, this, [this] {
    if (env_.log) env_.log("the service did not stop in time, terminating");
    finishTermination();
  });
}

void AppDelegate::finishTermination() {
  if (finished_) return;
  finished_ = true;
  // Saved before the exit, while the windows are still open and visible; a closed one is not
  // written.
  saveLogWindows();
  if (tray_ != nullptr) tray_->remove();
  if (env_.exit) {
    env_.exit(0);
  } else {
    QCoreApplication::exit(0);
  }
  // If the event loop is still running two seconds later, the exit is asked for again.
  QTimer::singleShot(2000, this, [this] {
    if (env_.log) env_.log("force terminating");
    if (env_.exit) {
      env_.exit(0);
    } else {
      QCoreApplication::exit(0);
    }
  });
}

// One line per open log window: the scene, then its stored values as name=value, separated by
// tabs. Read back, each window is reopened through its URL, so the same checks apply to a stored
// key as to a URL from outside.
void AppDelegate::saveLogWindows() {
  if (env_.logWindowsFile.empty()) return;
  std::string text;
  for (const QPointer<QWidget>& p : opened_) {
    auto* sw = qobject_cast<SceneWindow*>(p.data());
    if (!sw || !sw->isVisible()) continue;
    std::string line = sw->scene();
    for (const char* name :
         {kStoredContainerId, kStoredComposeProject, kStoredComposeSelection, kStoredPodName}) {
      const QVariant v = sw->property(name);
      if (!v.isValid()) continue;
      const std::string value = v.toString().toStdString();
      // A tab or line break inside a value would be read back as a separator, so such a value is
      // left out.
      if (value.find_first_of("\t\n\r") != std::string::npos) continue;
      line += std::string("\t") + name + "=" + value;
    }
    // A line with the scene alone says nothing about what to reopen, so it is not written.
    if (line != sw->scene()) text += line + "\n";
  }
  // Written beside the real file and renamed over it only when complete, so a failed write keeps
  // the earlier list. With no log window open an empty file is written, which clears that list.
  const std::string tmp = env_.logWindowsFile + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) == 0 && ok) {
    std::rename(tmp.c_str(), env_.logWindowsFile.c_str());
  } else {
    std::remove(tmp.c_str());
  }
}

void AppDelegate::restoreLogWindows() {
  if (env_.logWindowsFile.empty()) return;
  FILE* f = std::fopen(env_.logWindowsFile.c_str(), "r");
  if (!f) return;
  // A small file: at most kMaxRestored windows, lines of at most 4 KiB; the rest is ignored.
  constexpr int kMaxRestored = 32;
  char buf[4096];
  std::vector<std::string> lines;
  while (static_cast<int>(lines.size()) < kMaxRestored && std::fgets(buf, sizeof buf, f)) {
    std::string line(buf);
    if (line.empty() || line.back() != '\n') break;  // cut short or too long: stop here
    line.pop_back();
    lines.push_back(std::move(line));
  }
  std::fclose(f);
  for (const std::string& line : lines) {
    std::vector<std::string> fields;
    size_t at = 0;
    // Splits at tabs. Even an empty line yields one empty field, so fields[0] below exists.
    while (at <= line.size()) {
      const size_t tab = line.find('\t', at);
      fields.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    std::map<std::string, std::string> values;
    for (size_t i = 1; i < fields.size(); ++i) {
      // Split at the first "=", so a value may contain further ones.
      const size_t eq = fields[i].find('=');
      if (eq != std::string::npos) values[fields[i].substr(0, eq)] = fields[i].substr(eq + 1);
    }
    std::string url;
    std::string selection;
    if (fields[0] == app::kSceneContainerLogs && values.count(kStoredContainerId)) {
      url = std::string(app::kScheme) + "://docker/container-logs/" + values[kStoredContainerId];
    } else if (fields[0] == app::kSceneComposeLogs && values.count(kStoredComposeProject)) {
      url = app::ComposeLogsUrl(values[kStoredComposeProject]);
      // A missing selection reads as an empty string, which the next line turns into "all".
      selection = values[kStoredComposeSelection];
      if (selection != "all" && !selection.starts_with("container:")) selection = "all";
    } else if (fields[0] == app::kScenePodLogs && values.count(kStoredPodName)) {
      // Encoded for use as one path segment: the URL-safe alphabet has no "/" or "+", and the
      // padding "=" is left off.
      url = std::string(app::kScheme) + "://k8s/pod-logs/" +
            ::app::text::Base64Encode(values[kStoredPodName], {.urlSafe = true, .pad = false});
    } else {
      continue;
    }
    const app::Route r = app::RouteUrl(url);
    // The rebuilt URL has to lead back to the scene the line names; otherwise the line is skipped
    // and the rest still restored.
    if (r.kind != app::RouteKind::kScene || r.scene != fields[0]) continue;
    // Handed to openScene through the member and cleared right after, so that a project log opened
    // later does not take over this selection.
    pendingSelection_ = selection;
    openScene(r, url, false);
    pendingSelection_.clear();
  }
}

}  // namespace app::shell::qt

#include "shell.moc"
