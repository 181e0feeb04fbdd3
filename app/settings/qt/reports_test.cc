// The report, feedback and migration windows with real child processes: stand-in tools written
// from the tool's output contract, the real tamsctl against a stand-in API on 127.0.0.1, and an
// HTTPS feedback endpoint on 127.0.0.1 with a test CA. Under the offscreen platform, and on a
// display (run_on_xvfb.sh) for the screenshots.
#include "app/settings/qt/reports.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "app/shell/qt/testkit.h"
#include "app/ui/qt/fixture.h"
#include "app/ui/qt/qtexec.h"

namespace app::settings {
namespace {

using ::app::ui::testkit::Idle;
using ::app::ui::testkit::Until;

// Reads a whole file as text. A missing file gives an empty string, so a comparison with expected
// content fails in the normal way.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The screen, once every window shown has drawn.
void Shot(const std::string& name) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->isVisible()) ::app::ui::testkit::Settle(w);
  }
  QDir().mkpath(QString::fromStdString(::app::ui::testkit::ScreenshotDir()));
  const QString path = QString::fromStdString(::app::ui::testkit::ScreenshotDir() + "/" + name);
  QProcess p;
  // Captures the root window, not one widget, so open dialogs are in the picture too. It needs the
  // `import` program and gives it 15 seconds.
  p.start("import", {"-window", "root", path});
  EXPECT_TRUE(p.waitForFinished(15000) && p.exitCode() == 0) << name;
  EXPECT_TRUE(QFile::exists(path)) << path.toStdString();
}

// The screenshot tests skip themselves on the offscreen platform, which has no root window to
// capture.
bool OnDisplay() { return QGuiApplication::platformName() != "offscreen"; }

// Runs the event loop for up to 10 seconds until a visible message box has this object name, and
// returns null if none comes, so callers assert before using it. The visibility check passes over
// a box that was answered but is not yet deleted.
QMessageBox* Alert(const std::string& name) {
  QMessageBox* box = nullptr;
  (void)QTest::qWaitFor(
      [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
          if (auto* b = qobject_cast<QMessageBox*>(w);
              b && b->isVisible() && b->objectName().toStdString() == name) {
            box = b;
          }
        }
        return box != nullptr;
      },
      10000);
  return box;
}

// Base of all the fixtures here. One temporary directory holds the scripts, the recorded arguments
// and the servers' files, and TearDown() stops the servers and restores the environment. A script
// from Tool() writes DIR/args as its first act, so the tests use that file to prove both what was
// run and that nothing was run.
class Reports : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.isValid()); }
  std::string Dir() const { return dir.path().toStdString(); }
  // A stand-in tool: a shell script; its arguments go to DIR/args.
  std::string Tool(const std::string& body) {
    // The counter gives each script a path of its own, so a later case does not rewrite one that
    // may still be running.
    std::string path = Dir() + "/tamsctl-" + std::to_string(++tools_);
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before it is made executable. DIR/args is overwritten by each run and holds the arguments of
    // the last one only.
    std::ofstream(path) << "#!/bin/sh\necho \"$@\" > " << Dir() << "/args\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // A stand-in API server (the report's upload) in `mode`; returns its base address.
  std::string Api(const std::string& mode) {
    // A directory per mode keeps the port files of two servers apart.
    std::string d = Dir() + "/api-" + mode;
    QDir().mkpath(QString::fromStdString(d));
    auto* p = new QProcess(this_);
    p->start("/usr/bin/python3",
             {FAKE_API, QString::fromStdString(d), QString::fromStdString(mode)});
    // The process has two owners, this list and its Qt parent. The list goes first, with the
    // fixture, and deleting a QObject takes it off its parent's list, so it is deleted once.
    servers_.emplace_back(p);
    // The address is known only once the port file appears, so the file also serves as the signal
    // that the server is up.
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return QFile::exists(QString::fromStdString(d + "/port")); }, 10000));
    return "http://127.0.0.1:" + Slurp(d + "/port") + "/api/v1";
  }
  void TearDown() override {
    // Each server gets up to 3 seconds to go after the kill, before the fixture's destructor
    // removes the directory it works in.
    for (auto& p : servers_) {
      p->kill();
      p->waitForFinished(3000);
    }
    // No saved value means the variable did not exist before, so it is removed again and not left
    // behind as an empty one.
    for (const auto& [name, value] : savedEnv_) {
      if (value) {
        qputenv(name.c_str(), *value);
      } else {
        qunsetenv(name.c_str());
      }
    }
  }
  // Only the first call for a name saves the old value. A second would otherwise record the test's
  // own setting as the one to restore.
  void SetEnv(const std::string& name, const std::string& value) {
    if (!savedEnv_.count(name)) {
      savedEnv_[name] = qEnvironmentVariableIsSet(name.c_str())
                            ? std::optional<QByteArray>(qgetenv(name.c_str()))
                            : std::nullopt;
    }
    qputenv(name.c_str(), QByteArray::fromStdString(value));
  }
  // The real tool's environment: its own home and the stand-in API.
  void ToolEnv(const std::string& api) {
    // Call this before showing a window, since showing it starts the tool.
    QDir().mkpath(QString::fromStdString(Dir() + "/home"));
    SetEnv("HOME", Dir() + "/home");
    SetEnv("XDG_CONFIG_HOME", Dir() + "/home/.config");
    SetEnv("TAMS_API_BASE", api);
  }

  QTemporaryDir dir;
  QObject* this_ = qApp;
  int tools_ = 0;
  std::vector<std::unique_ptr<QProcess>> servers_;
  std::map<std::string, std::optional<QByteArray>> savedEnv_;
};

// A label on a page of the stack that is not current is not visible, so text left on the hidden
// error page counts as no error. An absent label gives the same empty string.
std::string ShownError(QWidget* v) {
  auto* l = v->findChild<QLabel*>("error");
  return l && l->isVisible() ? l->text().toStdString() : "";
}

// The labels of all pages exist from the constructor on, so finding "Copied" would prove nothing;
// only a visible label with exactly this text counts.
bool ShowsText(QWidget* v, const QString& text) {
  for (QLabel* l : v->findChildren<QLabel*>()) {
    if (l->isVisible() && l->text() == text) return true;
  }
  return false;
}

// ---- the diagnostic report

TEST_F(Reports, DiagReportOutcomesThroughAChild) {
  struct Case {
    const char* name;
    std::string tool;  // script body; empty: no such file
    reports::DiagState state;
    std::string shown;
  };
  // The verdict rests on output and status together. "Full report" with status 0 is done, while a
  // failure line is an error even with status 0. For a nonzero status the shown text starts with
  // the status and then repeats the output: exit 4 after "out" and "err" gives "(status
  // 4)\nout\nerr\n", which also shows that standard error lands in the same pipe.
  const Case cases[] = {
      {"copied", "sleep 0.5; echo 'Full report: https://x/r'; exit 0", reports::DiagState::done,
       ""},
      {"upload failed, exit 0", "echo 'Diagnostic report failed: HTTP 403'; exit 0",
       reports::DiagState::error, "Diagnostic report failed: HTTP 403\n"},
      {"status 1, no output", "exit 1", reports::DiagState::error, "(status 1)\n"},
      {"stderr merged", "echo out; echo err >&2; exit 4", reports::DiagState::error,
       "(status 4)\nout\nerr\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* v = new DiagReportView({.tamsctl = Tool(c.tool)});
    v->setAttribute(Qt::WA_DeleteOnClose);
    // The view deletes itself on close, so `v` may dangle after a wait; this pointer tells whether
    // it is still there.
    QPointer<DiagReportView> alive(v);
    v->show();
    // Only the sleeping script keeps the busy page up long enough to be observed; the others may
    // finish first.
    if (c.tool.rfind("sleep", 0) == 0) {
      (void)Until([&] { return ShowsText(v, "Generating report…"); });
      EXPECT_TRUE(ShowsText(v, "Generating report…"));
    }
    // `!alive` comes first, so a window that vanishes ends the wait instead of having state()
    // called on a deleted view.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !alive || alive->state() != reports::DiagState::loading; }, 10000));
    ASSERT_TRUE(alive);
    EXPECT_EQ(v->state(), c.state);
    // One argument and the newline that `echo` adds; the bug report test below expects "report -q"
    // instead.
    EXPECT_EQ(Slurp(Dir() + "/args"), "report\n");
    if (c.state == reports::DiagState::done) {
      EXPECT_TRUE(ShowsText(v, "Copied"));
      (void)Until([&] { return alive; });
      EXPECT_TRUE(alive) << "closed before 2 s";
      // The limit of 3 seconds leaves a second of slack over the 2-second delay.
      EXPECT_TRUE(QTest::qWaitFor([&] { return !alive; }, 3000)) << "not closed after 2 s";
    } else {
      EXPECT_FALSE(ShowsText(v, "Copied"));
      EXPECT_EQ(ShownError(v), c.shown);
      (void)Until([&] { return alive; });
      EXPECT_TRUE(alive) << "an error stays";
      // No timer closes an error page, so the test does it, and WA_DeleteOnClose then frees the
      // view.
      v->close();
    }
  }
  // Here no process starts at all, so the page shows the system's launch error and not a status
  // line.
  auto* v = new DiagReportView({.tamsctl = Dir() + "/missing"});
  v->show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return v->state() == reports::DiagState::error; }, 10000));
  EXPECT_NE(ShownError(v).find("No such file"), std::string::npos) << ShownError(v);
  delete v;
}

TEST_F(Reports, BugReportOpensThePageWithTheOutputEvenAfterClosing) {
  // The callback holds a reference to this list and runs after the view is gone, so the test must
  // wait for it before returning.
  std::vector<std::string> opened;
  // &, #, %, ?, = and + as well as newlines have a meaning of their own in an address. Getting
  // exactly this text back from the `diag` item at the end shows that each was encoded.
  const std::string out = "a b & c # d\n100% ?x=y+z\nFull report: https://x/r\n";
  // Quoting 'EOF' stops the shell from expanding anything in the text. `out` ends in a newline, so
  // the closing EOF stands on its own line, as a here-document requires.
  auto* v = new DiagReportView({.tamsctl = Tool("sleep 0.3; cat <<'EOF'\n" + out + "EOF"),
                                .bugReport = true,
                                .openWebUrl = [&](const std::string& u) { opened.push_back(u); }});
  v->show();
  Idle();
  delete v;  // the window closed while the tool runs
  ASSERT_TRUE(QTest::qWaitFor([&] { return !opened.empty(); }, 10000));
  EXPECT_EQ(Slurp(Dir() + "/args"), "report -q\n");
  QUrl url(QString::fromStdString(opened[0]));
  EXPECT_EQ(url.toString(QUrl::RemoveQuery).toStdString(), "https://tamsider.dev/issues/bug");
  EXPECT_EQ(QUrlQuery(url).queryItemValue("diag", QUrl::FullyDecoded).toStdString(), out);
}

TEST_F(Reports, OpenedFromOutsideWaitsForAClick) {
  auto* v = new DiagReportView({.tamsctl = Tool("echo 'Full report: x'"), .fromOutside = true});
  v->show();
  (void)Until([&] { return !(QFile::exists(QString::fromStdString(Dir() + "/args"))); });
  // The script writes this file before anything else, so its absence means that the tool was not
  // launched.
  EXPECT_FALSE(QFile::exists(QString::fromStdString(Dir() + "/args"))) << "ran without a click";
  auto* start = v->findChild<QPushButton*>("start");
  ASSERT_NE(start, nullptr);
  start->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return v->state() == reports::DiagState::done; }, 10000));
  delete v;
}

// The real tool against the stand-in API: a refused upload exits 0 with its failure line, and
// the window shows it, not "Copied".
TEST_F(Reports, RealToolUploadRefused) {
  ToolEnv(Api("post403"));
  auto* v = new DiagReportView({.tamsctl = TAMSCTL});
  v->show();
  // The real tool gets 60 seconds, where the scripts get 10.
  ASSERT_TRUE(QTest::qWaitFor([&] { return v->state() != reports::DiagState::loading; }, 60000));
  EXPECT_EQ(v->state(), reports::DiagState::error);
  EXPECT_NE(ShownError(v).find("Diagnostic report failed:"), std::string::npos) << ShownError(v);
  EXPECT_FALSE(ShowsText(v, "Copied"));
  delete v;
}

TEST_F(Reports, RealToolBugReport) {
  ToolEnv(Api("ok"));
  std::vector<std::string> opened;
  auto* v = new DiagReportView({.tamsctl = TAMSCTL,
                                .bugReport = true,
                                .openWebUrl = [&](const std::string& u) { opened.push_back(u); }});
  v->show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !opened.empty(); }, 60000));
  std::string diag = QUrlQuery(QUrl(QString::fromStdString(opened[0])))
                         .queryItemValue("diag", QUrl::FullyDecoded)
                         .toStdString();
  // The diagnostics may be shortened to fit an address, so two things are checked: the link line
  // is still there, and the length stays within the limit.
  EXPECT_NE(diag.find("Full report: https://reports.example/r/42\n"), std::string::npos) << diag;
  EXPECT_LE(reports::CharCount(diag), reports::kMaxDiagChars);
  delete v;
}

TEST_F(Reports, ShotsReportCopied) {
  if (!OnDisplay()) GTEST_SKIP() << "needs a display";
  ToolEnv(Api("ok"));
  auto* v = new DiagReportView({.tamsctl = TAMSCTL});
  v->setWindowTitle("Diagnostic Report");
  v->setAttribute(Qt::WA_DeleteOnClose);
  QPointer<DiagReportView> alive(v);
  v->show();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return !alive || alive->state() != reports::DiagState::loading; }, 60000));
  ASSERT_TRUE(alive);
  ASSERT_EQ(v->state(), reports::DiagState::done) << ShownError(v);
  EXPECT_TRUE(ShowsText(v, "Copied"));
  Shot("report-copied.png");
  // The view has no code that writes to the clipboard, so a link read back with xclip was put
  // there during the tool's run. "Copied" on the page is thus checked against the real clipboard.
  QProcess xclip;
  xclip.start("xclip", {"-o", "-selection", "clipboard"});
  ASSERT_TRUE(xclip.waitForFinished(5000));
  EXPECT_NE(xclip.readAllStandardOutput().toStdString().find("https://reports.example/r/42"),
            std::string::npos);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !alive; }, 3000));
}

// ---- feedback

class Feedback : public Reports {
 protected:
  // Makes a throwaway CA and a server certificate, has Qt trust the CA, and starts the HTTPS
  // server. The order matters: the server needs the certificate files, and the CA must be in the
  // default configuration before a view sends its first request.
  void SetUp() override {
    Reports::SetUp();
    ASSERT_TRUE(QSslSocket::supportsSsl());
    // A test CA and a certificate for 127.0.0.1 that it signs.
    const std::string d = Dir();
    const std::string script =
        "set -e; cd '" + d +
        "';"
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj /CN=tamsider-test-ca 2>/dev/null;"
        "openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1 "
        "2>/dev/null;"
        "printf 'subjectAltName=IP:127.0.0.1\\n' > ext;"
        "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem "
        "-days 2 -extfile ext 2>/dev/null";
    // The script passes through two shells: system() starts one, and that one runs `sh -c` with
    // the script in double quotes. The script itself may therefore contain single quotes only.
    ASSERT_EQ(std::system(("sh -c \"" + script + "\"").c_str()), 0);
    // This changes the default for the whole process and is not undone, so each test in this
    // fixture adds its own CA to the list.
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.addCaCertificates(QString::fromStdString(d + "/ca.pem"));
    QSslConfiguration::setDefaultConfiguration(conf);
    server_ = std::make_unique<QProcess>();
    server_->start("/usr/bin/python3", {FEEDBACK_SERVER, QString::fromStdString(d),
                                        QString::fromStdString(d + "/srv.pem"),
                                        QString::fromStdString(d + "/srv.key")});
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return QFile::exists(QString::fromStdString(d + "/port")); }, 10000));
    base_ = "https://127.0.0.1:" + Slurp(d + "/port") + "/api/v1";
  }
  void TearDown() override {
    // The base class stops only the processes in servers_, so this one is stopped here, before the
    // shared cleanup.
    server_->kill();
    server_->waitForFinished(3000);
    Reports::TearDown();
  }
  // Sets the HTTP status for the coming answers. The stream closes within the statement, so the
  // file is complete before the next click.
  void Status(int code) { std::ofstream(Dir() + "/status") << code; }
  // The server's log has one JSON object per line in order of arrival, so the index of an entry is
  // the number of the send, counted from 0.
  std::vector<nlohmann::json> Requests() {
    std::vector<nlohmann::json> out;
    std::ifstream in(Dir() + "/requests");
    for (std::string l; std::getline(in, l);) out.push_back(nlohmann::json::parse(l));
    return out;
  }
  std::unique_ptr<QProcess> server_;
  std::string base_;
};

TEST_F(Feedback, LimitsSendAndOnly200Closes) {
  auto* v = new FeedbackView({.apiBase = base_});
  v->setAttribute(Qt::WA_DeleteOnClose);
  QPointer<FeedbackView> alive(v);
  v->show();
  auto* text = v->findChild<QPlainTextEdit*>("text");
  auto* send = v->findChild<QPushButton*>("Send");
  ASSERT_TRUE(text && send);
  // The edges of the allowed length: 4 characters are too few and 5 are enough, while 30001 are
  // cut to 30000 and can still be sent.
  text->setPlainText("abcd");
  EXPECT_FALSE(send->isEnabled());
  text->setPlainText("abcde");
  EXPECT_TRUE(send->isEnabled());
  text->setPlainText(QString(30001, 'x'));
  EXPECT_EQ(text->toPlainText().size(), 30000);
  EXPECT_TRUE(send->isEnabled());
  // A 201 is a success in HTTP terms but must fail just like the 403: the window stays, the error
  // names the code, and the text is kept for another try.
  for (int code : {403, 201}) {
    SCOPED_TRACE(code);
    Status(code);
    text->setPlainText("It works & \"well\"\n#1");
    send->click();
    EXPECT_FALSE(send->isEnabled()) << "one send at a time";
    // sending() turns false in the same handler that fills in the error label, so the checks after
    // this wait see the final text.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !v->sending(); }, 10000));
    EXPECT_TRUE(alive);
    EXPECT_EQ(ShownError(v),
              "Failed to send: The server answered with HTTP status " + std::to_string(code) + ".");
    EXPECT_EQ(text->toPlainText().toStdString(), "It works & \"well\"\n#1");
  }
  std::vector<nlohmann::json> r = Requests();
  // One request per click, none of them repeated after a failure.
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0]["path"], "/api/v1/app/feedbacks");
  // The body is compared as text, so the order of the fields and the escaping count too. An email
  // left blank is sent as an empty string, not left out.
  EXPECT_EQ(r[0]["body"], R"({"text":"It works & \"well\"\n#1","email":""})");
  Status(200);
  v->findChild<QLineEdit*>("email")->setText("me@example.org");
  send->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !alive; }, 10000)) << "200 closes the window";
  r = Requests();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[2]["body"], R"({"text":"It works & \"well\"\n#1","email":"me@example.org"})");
}

TEST_F(Feedback, ShotsFeedbackFailed) {
  if (!OnDisplay()) GTEST_SKIP() << "needs a display";
  Status(500);
  // This view lives on the stack, so it must not get WA_DeleteOnClose as the others do.
  FeedbackView v({.apiBase = base_});
  v.setWindowTitle("Send Feedback");
  v.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&v));
  v.findChild<QPlainTextEdit*>("text")->setPlainText("The settings window opens slowly.");
  v.findChild<QPushButton*>("Send")->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !v.sending(); }, 10000));
  ASSERT_EQ(ShownError(&v), "Failed to send: The server answered with HTTP status 500.");
  Shot("feedback-failed.png");
}

// ---- the Docker migration

class Migration : public Reports {
 protected:
  // The three lists are known and empty, which lets a window start its run without asking. A test
  // that wants the question overwrites one of them before calling Open().
  void SetUp() override {
    Reports::SetUp();
    fx = std::make_unique<ui::Fixture>(main, Dir());
    auto s = prefs::Store::Open(main, Dir() + "/settings.json");
    ASSERT_TRUE(s.has_value());
    store = std::move(*s);
    model = std::make_unique<vm::VmViewModel>(fx->Deps());
    fx->Attach(model.get());
    model->dockerContainers.Set(std::vector<docker::DKContainer>{});
    model->dockerImages.Set(std::vector<docker::DKImage>{});
    model->dockerVolumes.Set(std::vector<docker::DKVolume>{});
  }
  // Shows a view wired to the fixture. The returned pointer is good only until the window closes
  // and deletes itself; `alive` turns null then, which is how the tests see the closing. The
  // capture callback points into the fixture and belongs to a job that can outlive the window, so
  // a test has to see its run end before it returns.
  MigrationView* Open(const std::string& tool, bool fromOutside = false) {
    MigrationEnv e;
    e.tamsctl = tool;
    e.vm = model.get();
    e.prefs = store.get();
    e.fromOutside = fromOutside;
    e.capture = [this](const state::VmError& err) { captured.push_back(err); };
    auto* v = new MigrationView(std::move(e));
    v->setWindowTitle("Migrate from Docker Desktop");
    v->setAttribute(Qt::WA_DeleteOnClose);
    alive = v;
    v->show();
    return v;
  }
  // Declared first and so destroyed last, because the store and the fixture below are built with
  // it.
  ui::QtExecutor main;
  std::unique_ptr<ui::Fixture> fx;
  std::unique_ptr<prefs::Store> store;
  std::unique_ptr<vm::VmViewModel> model;
  std::vector<state::VmError> captured;
  QPointer<MigrationView> alive;
};

TEST_F(Migration, StandInRuns) {
  // One character over 2500. The "long" case expects the first 1250 and the last 1250 with an
  // ellipsis between them, so exactly one "e" is lost.
  const std::string big(2501, 'e');
  struct Case {
    const char* name;
    std::string script;
    std::string title;  // empty: a clean run
    std::string message;
  };
  // The title depends on whether a line with "started":true came before the failure. The message
  // gathers error lines and lines that are not JSON; a warning alone leaves the run clean. In "an
  // error line after the exit" a background subshell holds the pipe open for half a second after
  // the script has exited, so the error is seen only if the run waits for the end of the output as
  // well as for the exit. After `kill -9` there is no error line, so the message is just the
  // status, behind a newline.
  const Case cases[] = {
      {"clean",
       R"(echo '{"level":"info","msg":"Reading"}'
echo '{"level":"info","msg":"x","progress":50}'
echo '{"level":"info","msg":"Migration started","started":true}'
echo '{"level":"warning","msg":"slow"}')",
       "", ""},
      {"errors, exit 0",
       R"(echo '{"level":"info","msg":"Migration started","started":true}'
echo '{"level":"error","msg":"volume v1: no space"}'
echo 'not json')",
       "Some data couldn’t be migrated", "volume v1: no space\nnot json"},
      {"an error line after the exit",
       R"((sleep 0.5; echo '{"level":"error","msg":"written late"}') &
exit 0)",
       "Failed to start migration", "written late"},
      {"plain line, status 1", "echo 'Docker Desktop is not running' >&2; exit 1",
       "Failed to start migration", "Docker Desktop is not running"},
      {"kill -9",
       R"(echo '{"level":"info","msg":"Migration started","started":true}'
kill -9 $$)",
       "Some data couldn’t be migrated", "\nFailed with status 9"},
      {"long", "printf '%s\\n' '" + big + "'; exit 1", "Failed to start migration",
       std::string(1250, 'e') + "…" + std::string(1250, 'e')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)store->Set(prefs::kDockerMigrationDismissed, false);
    // The hint and the list are reset for each case, so the checks below speak of this run and not
    // of the one before.
    captured.clear();
    MigrationView* v = Open(Tool(c.script));
    if (c.title.empty()) {
      // The job sets the hint before it emits ended(), and the view schedules its closing from
      // that signal, so the hint can be read as soon as the window is gone.
      ASSERT_TRUE(QTest::qWaitFor([&] { return !alive; }, 10000)) << "a clean run closes";
      EXPECT_TRUE(store->Get(prefs::kDockerMigrationDismissed));
      EXPECT_TRUE(captured.empty());
      EXPECT_EQ(Slurp(Dir() + "/args"), "migrate docker --format json --force\n");
      continue;
    }
    QMessageBox* box = Alert("errors");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text().toStdString(), c.title);
    EXPECT_EQ(box->informativeText().toStdString(), c.message);
    // A failed run must leave the hint in place, so that the migration is still offered.
    EXPECT_FALSE(store->Get(prefs::kDockerMigrationDismissed));
    // Exactly one, although the job enters its final step both for the end of the output and for
    // the exit.
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].kind(), state::VmError::Case::dockerMigrationError);
    (void)v;
    box->findChild<QPushButton*>("OK")->click();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !alive; }, 3000));
  }
}

TEST_F(Migration, ProgressAndStatusShown) {
  MigrationView* v = Open(Tool(R"(echo '{"level":"info","msg":"Copying images"}'
echo '{"level":"info","msg":"","progress":40}'
sleep 2)"));
  auto* status = v->findChild<QLabel*>("status");
  // Open() does not run the event loop and the view defers its decision by one turn, so the tool
  // has not started yet and this is the initial text.
  EXPECT_EQ(status->text().toStdString(), "Preparing");
  ASSERT_TRUE(QTest::qWaitFor([&] { return status->text() == "Copying images"; }, 10000));
  // run() is null until the job exists, hence the check. The reported 40 becomes 0.4, and
  // comparing with 0.39 leaves room for rounding. The script's `sleep 2` keeps the run unfinished
  // for the check that follows.
  ASSERT_TRUE(QTest::qWaitFor([&] { return v->run() && v->run()->progress() > 0.39; }, 10000));
  EXPECT_FALSE(v->run()->done());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !alive; }, 10000));
}

TEST_F(Migration, ConfirmsWhenDataExistsOrIsUnknown) {
  struct Case {
    const char* name;
    bool containers;  // one container
    bool absent;      // the lists unknown (engine stopped)
  };
  // One container is enough to bring up the question, even with the other lists empty. In the
  // second case all three lists lose their value, and not knowing must be treated like having
  // data.
  for (const Case& c : {Case{"a container", true, false}, Case{"unknown", false, true}}) {
    SCOPED_TRACE(c.name);
    if (c.containers) model->dockerContainers.Set(std::vector<docker::DKContainer>(1));
    if (c.absent) {
      model->dockerContainers.Set(std::nullopt);
      model->dockerImages.Set(std::nullopt);
      model->dockerVolumes.Set(std::nullopt);
    }
    // The checks below read the absence of this file as proof that nothing ran, so no trace of a
    // run may exist beforehand.
    QFile::remove(QString::fromStdString(Dir() + "/args"));
    Open(Tool("exit 0"));
    QMessageBox* box = Alert("confirm");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text().toStdString(), "Replace existing data?");
    (void)Until([&] { return !(QFile::exists(QString::fromStdString(Dir() + "/args"))); });
    EXPECT_FALSE(QFile::exists(QString::fromStdString(Dir() + "/args")));
    box->findChild<QPushButton*>("Cancel")->click();
    // After Cancel the window closes by itself, following a short delay.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !alive; }, 3000));
    EXPECT_FALSE(QFile::exists(QString::fromStdString(Dir() + "/args"))) << "ran after Cancel";
  }
  // "Migrate" runs the tool.
  Open(Tool("exit 0"));
  // The lists are still without a value from the last case, so the question comes up again.
  QMessageBox* box = Alert("confirm");
  ASSERT_NE(box, nullptr);
  box->findChild<QPushButton*>("Migrate")->click();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !alive; }, 10000));
  EXPECT_TRUE(QFile::exists(QString::fromStdString(Dir() + "/args")));
}

TEST_F(Migration, OpenedFromOutsideWithDataAsksFirst) {
  // Volumes alone are enough for the question. For a window opened from outside the box replaces
  // the start button: its "Migrate" click launches the tool and no second click is needed.
  model->dockerVolumes.Set(std::vector<docker::DKVolume>(2));
  Open(Tool("exit 0"), true);
  QMessageBox* box = Alert("confirm");
  ASSERT_NE(box, nullptr);
  (void)Until([&] { return !(QFile::exists(QString::fromStdString(Dir() + "/args"))); });
  EXPECT_FALSE(QFile::exists(QString::fromStdString(Dir() + "/args")));
  box->findChild<QPushButton*>("Migrate")->click();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !alive; }, 10000));
  EXPECT_TRUE(QFile::exists(QString::fromStdString(Dir() + "/args")));
}

TEST_F(Migration, OpenedFromOutsideWaitsForAClick) {
  MigrationView* v = Open(Tool("exit 0"), true);
  (void)Until([&] { return !(QFile::exists(QString::fromStdString(Dir() + "/args"))); });
  EXPECT_FALSE(QFile::exists(QString::fromStdString(Dir() + "/args")));
  auto* start = v->findChild<QPushButton*>("start");
  // The button exists from the constructor on but is hidden there, so it is its visibility that
  // shows the view has decided to wait for the user.
  ASSERT_TRUE(start && start->isVisible());
  start->click();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !alive; }, 10000));
  EXPECT_TRUE(QFile::exists(QString::fromStdString(Dir() + "/args")));
}

// The real tool when it cannot go on (here its service does not start: a stand-in that
// fails, so no machine ever boots in this test): a plain line and status 1.
TEST_F(Migration, RealToolThatCannotStart) {
  ToolEnv("http://127.0.0.1:9/api/v1");
  // This script comes from Tool() as well, so it also records its arguments in DIR/args.
  SetEnv("TAMS_VODU_EXE", Tool("echo 'no service here' >&2; exit 1"));
  Open(TAMSCTL);
  QMessageBox* box = Alert("errors");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text().toStdString(), "Failed to start migration");
  EXPECT_FALSE(box->informativeText().isEmpty());
  // A JSON line shown raw would contain a brace, so this checks that the user gets readable text.
  EXPECT_EQ(box->informativeText().toStdString().find('{'), std::string::npos)
      << "a plain line: " << box->informativeText().toStdString();
  ASSERT_EQ(captured.size(), 1u);
  box->findChild<QPushButton*>("OK")->click();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !alive; }, 3000));
}

// The real tool against the rig's real test service (tests/gui/settings_rig_test.py runs this
// with the rig's environment and TAMS_RIG_TAMSCTL): the tool reaches its service, finds no
// source engine, prints a plain line and exits 1.
TEST_F(Migration, RigRealToolWithoutASourceEngine) {
  const char* tool = getenv("TAMS_RIG_TAMSCTL");
  // Unset and empty are treated alike, so an ordinary run without the rig skips this test.
  if (!tool || !*tool) GTEST_SKIP() << "runs on the rig (tests/gui/settings_rig_test.py)";
  Open(tool);
  QMessageBox* box = Alert("errors");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text().toStdString(), "Failed to start migration");
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].status(), 1);
  // The last line that is not empty is the tool's plain error line.
  std::string text = captured[0].output();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // Takes what follows the last newline. "a\nb\n" was trimmed to "a\nb" above; rfind() gives 1, so
  // the text from index 2, "b", is used. Without a newline the whole text is the last line.
  std::string last = text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  EXPECT_FALSE(last.empty());
  EXPECT_NE(last.front(), '{') << last;
  std::printf("rig migration: %s\n", last.c_str());
  box->findChild<QPushButton*>("OK")->click();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !alive; }, 3000));
}

TEST_F(Migration, ShotsConfirmAndErrors) {
  if (!OnDisplay()) GTEST_SKIP() << "needs a display";
  model->dockerContainers.Set(std::vector<docker::DKContainer>(1));
  // The first line marks the copying as started, which is why the two errors lead to the title
  // about some data and not to the one about a failed start.
  Open(Tool(R"(echo '{"level":"info","msg":"Migration started","started":true}'
echo '{"level":"error","msg":"container web: image not found"}'
echo '{"level":"error","msg":"volume data: no space left on device"}')"));
  QMessageBox* box = Alert("confirm");
  ASSERT_NE(box, nullptr);
  ASSERT_EQ(box->text().toStdString(), "Replace existing data?");
  // The box is opened without blocking, so the test can take the picture while the question is on
  // the screen.
  Shot("migration-confirm.png");
  box->findChild<QPushButton*>("Migrate")->click();
  // Found by its own name, so the confirmation just answered cannot be mistaken for it.
  QMessageBox* errors = Alert("errors");
  ASSERT_NE(errors, nullptr);
  ASSERT_EQ(errors->text().toStdString(), "Some data couldn’t be migrated");
  Shot("migration-errors.png");
  errors->findChild<QPushButton*>("OK")->click();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !alive; }, 3000));
}

}  // namespace
}  // namespace app::settings

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The application object must exist before the tests run, since the fixtures read qApp while
  // they are constructed and widgets cannot be made without it. GoogleTest has already taken its
  // own flags out of argv, which leaves Qt's, such as the platform, to this constructor.
  QApplication app(argc, argv);
  app.setApplicationName("Tamsider");
  return RUN_ALL_TESTS();
}
