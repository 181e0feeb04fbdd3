/*
 * Builds three Qt windows that hand slow work to something asynchronous and then show the outcome:
 * a diagnostic report and a Docker migration, which run a command-line tool as a child process,
 * and a feedback form, which posts JSON over HTTP. The report's result is queued back to the
 * application's thread, where a guarded pointer tells whether the window is still there to show
 * it. The migration keeps its child in a job owned by the application; the job feeds output lines
 * into a run model, signals changes to the window, and deletes itself once output and exit are
 * both in. Texts, limits and verdicts come from the reports namespace, so this code is mostly
 * widgets, timing and lifetimes.
 */
#include "app/settings/qt/reports.h"

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSocketNotifier>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "app/shell/process/process.h"
#include "base/fd.h"
#include "base/task_core.h"

namespace app::settings {
namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// The symbol of a state: a filled circle with a mark, 32 x 32.
QLabel* Symbol(const QString& mark, const QString& color) {
  auto* l = new QLabel(mark);
  l->setAlignment(Qt::AlignCenter);
  l->setFixedSize(32, 32);
  // The radius is half of the fixed 32-pixel side, which is what turns the square label into a
  // circle; change the two together.
  l->setStyleSheet("QLabel { background: " + color +
                   "; color: white; border-radius: 16px; font-weight: bold; font-size: 18px; }");
  return l;
}

// The tool to its end on a task of its own, its merged output collected as it comes (a large
// report never fills the pipe); `done` runs on the application's thread. The run belongs to the
// application, not to a window.
void RunTool(const std::string& exe, const std::vector<std::string>& args,
             std::function<void(reports::ToolRun)> done) {
  // The task captures copies of the arguments, because the caller's references may be gone by the
  // time it runs.
  base::Go("report tool", "app/settings/qt", [exe, args, done = std::move(done)] {
    base::Result<shell::process::ProcessResult> r = shell::process::runProcess(exe, args, {});
    reports::ToolRun run;
    if (r) {
      run = {.status = r->status, .output = std::move(r->output)};
    } else {
      // A failed launch travels in the same type as a finished run, so `done` has one path for
      // both.
      run = {.launched = false, .launchError = r.error().message()};
    }
    // With no application object left there is no thread to deliver on, and the result is dropped.
    if (QCoreApplication* app = QCoreApplication::instance()) {
      QMetaObject::invokeMethod(
          app, [done, run = std::move(run)] { done(run); }, Qt::QueuedConnection);
    }
  });
}

}  // namespace

// ---- the diagnostic report

DiagReportView::DiagReportView(DiagReportEnv env, QWidget* parent)
    : QWidget(parent), env_(std::move(env)) {
  setObjectName("diagReport");
  setFixedSize(300, 300);
  auto* root = new QVBoxLayout(this);
  pages_ = new QStackedWidget;
  root->addWidget(pages_);
  // Adds a centred column as the next page. The order of these calls fixes the indexes used below
  // and in start() and present(): 0 busy, 1 copied, 2 error, 3 the question with its button.
  auto page = [&](std::vector<QWidget*> items) {
    auto* w = new QWidget;
    auto* l = new QVBoxLayout(w);
    l->setSpacing(16);
    l->addStretch();
    for (QWidget* i : items) l->addWidget(i, 0, Qt::AlignHCenter);
    l->addStretch();
    pages_->addWidget(w);
  };
  // A range of 0 to 0 makes Qt show a moving busy bar instead of a percentage.
  auto* busy = new QProgressBar;
  busy->setRange(0, 0);
  busy->setFixedWidth(120);
  page({busy, new QLabel("Generating report…")});
  auto* copied = new QLabel("Copied");
  QFont f = copied->font();
  f.setWeight(QFont::Medium);
  copied->setFont(f);
  page({Symbol("✓", "#28a745"), copied});
  errorText_ = new QLabel;
  errorText_->setObjectName("error");
  errorText_->setWordWrap(true);
  // The message can hold raw tool output, so plain text keeps any markup in it from being
  // interpreted.
  errorText_->setTextFormat(Qt::PlainText);
  errorText_->setMaximumWidth(270);
  page({Symbol("!", "#d73a49"), errorText_});
  // Page 3 exists only in this case; otherwise startButton_ stays null.
  if (env_.fromOutside) {
    auto* ask = new QLabel(env_.bugReport ? "Make a diagnostic report for a bug report?"
                                          : "Make a diagnostic report and upload it?");
    ask->setWordWrap(true);
    ask->setAlignment(Qt::AlignCenter);
    startButton_ = new QPushButton(env_.bugReport ? "Report Bug" : "Upload Diagnostics");
    startButton_->setObjectName("start");
    startButton_->setDefault(true);
    connect(startButton_, &QPushButton::clicked, this, &DiagReportView::start);
    page({ask, startButton_});
    pages_->setCurrentIndex(3);
  }
}

// Showing the window again after hiding it also comes here, but start() then returns at once
// because started_ is set.
void DiagReportView::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  if (!env_.fromOutside) start();
}

// Runs the tool once in the life of the view: started_ is not cleared again, not even after an
// error.
void DiagReportView::start() {
  if (started_) return;
  started_ = true;
  pages_->setCurrentIndex(0);
  // The callback may run after the view is gone, so it takes copies of what it needs and reaches
  // the view only through this pointer, which turns null on destruction.
  QPointer<DiagReportView> self(this);
  const bool bug = env_.bugReport;
  auto open = env_.openWebUrl;
  RunTool(env_.tamsctl, reports::ReportArgs(bug), [self, bug, open](reports::ToolRun run) {
    reports::DiagOutcome o = reports::DiagReportOutcome(bug, run);
    // The page opens even when the window was closed meanwhile.
    if (!o.pageUrl.empty() && open) open(o.pageUrl);
    if (self) self->present(o);
  });
}

// A page address takes precedence over the state: the window then closes at once, without the
// "Copied" or the error page.
void DiagReportView::present(const reports::DiagOutcome& o) {
  state_ = o.state;
  if (!o.pageUrl.empty()) {
    window()->close();
    return;
  }
  if (o.state == reports::DiagState::done) {
    pages_->setCurrentIndex(1);
    // The view is the timer's context object, so destroying it first cancels the close.
    QTimer::singleShot(reports::kCopiedCloseMs, this, [this] { window()->close(); });
  } else if (o.state == reports::DiagState::error) {
    errorText_->setText(Q(o.message));
    pages_->setCurrentIndex(2);
  }
}

// ---- feedback

FeedbackView::FeedbackView(FeedbackEnv env, QWidget* parent)
    : QWidget(parent), env_(std::move(env)), net_(new QNetworkAccessManager(this)) {
  setObjectName("feedback");
  // 450 for the content plus the 24-pixel margin on either side, 498 in all.
  setFixedWidth(450 + 48);
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(24, 24, 24, 24);
  auto* title = new QLabel("Send Feedback");
  QFont tf = title->font();
  tf.setPointSizeF(tf.pointSizeF() * 1.6);
  tf.setBold(true);
  title->setFont(tf);
  root->addWidget(title, 0, Qt::AlignHCenter);
  root->addSpacing(8);
  auto* sub = new QLabel("What's on your mind? An issue, suggestion, or a nice note?");
  sub->setStyleSheet("color: palette(mid);");
  root->addWidget(sub, 0, Qt::AlignHCenter);
  root->addSpacing(16);

  // The form and the busy bar share one place; render() chooses which of them shows.
  auto* overlay = new QStackedWidget;
  form_ = new QWidget;
  auto* fl = new QVBoxLayout(form_);
  fl->setContentsMargins(0, 0, 0, 0);
  text_ = new QPlainTextEdit;
  text_->setObjectName("text");
  text_->setFixedHeight(200);
  fl->addWidget(text_);
  fl->addSpacing(16);
  fl->addWidget(new QLabel("Should we follow up via email?"), 0, Qt::AlignHCenter);
  fl->addSpacing(8);
  email_ = new QLineEdit;
  email_->setObjectName("email");
  email_->setPlaceholderText("Email (optional)");
  fl->addWidget(email_);
  fl->addSpacing(16);
  error_ = new QLabel;
  error_->setObjectName("error");
  error_->setStyleSheet("color: #d73a49;");
  error_->setWordWrap(true);
  error_->setTextFormat(Qt::PlainText);
  // Room for two lines and 4 pixels more: a line spacing of 17 gives 38. A longer message is
  // clipped instead of stretching the window.
  error_->setMaximumHeight(error_->fontMetrics().lineSpacing() * 2 + 4);
  error_->hide();
  fl->addWidget(error_);
  busy_ = new QWidget;
  auto* bl = new QVBoxLayout(busy_);
  auto* bar = new QProgressBar;
  bar->setRange(0, 0);
  bar->setFixedWidth(120);
  bl->addStretch();
  bl->addWidget(bar, 0, Qt::AlignHCenter);
  bl->addStretch();
  overlay->addWidget(form_);
  overlay->addWidget(busy_);
  root->addWidget(overlay);
  auto* row = new QHBoxLayout;
  row->addStretch();
  send_ = new QPushButton("Send");
  send_->setObjectName("Send");
  send_->setDefault(true);
  row->addWidget(send_);
  root->addLayout(row);

  // Cuts the text back to the limit after a change. setPlainText() emits textChanged again, so
  // this handler runs nested once with the shortened text, which passes the check.
  connect(text_, &QPlainTextEdit::textChanged, this, [this] {
    const std::string t = text_->toPlainText().toStdString();
    if (reports::CharCount(t) > reports::kFeedbackMaxChars) {
      text_->setPlainText(Q(reports::FirstChars(t, reports::kFeedbackMaxChars)));
      // Replacing the text resets the cursor, so it is put back at the end, where typing goes on.
      text_->moveCursor(QTextCursor::End);
    }
    render();
  });
  connect(send_, &QPushButton::clicked, this, &FeedbackView::send);
  render();
}

FeedbackView::~FeedbackView() = default;

// Derives the button, the visible page and the form's state from the text and inProgress_, so it
// must run after either changes. The stack has no member of its own; adding form_ to it made it
// form_'s parent.
void FeedbackView::render() {
  send_->setEnabled(reports::FeedbackSendEnabled(text_->toPlainText().toStdString(), inProgress_));
  auto* overlay = qobject_cast<QStackedWidget*>(form_->parentWidget());
  if (overlay) overlay->setCurrentWidget(inProgress_ ? busy_ : form_);
  form_->setEnabled(!inProgress_);
}

// The button's state is the gate, so a direct call obeys the same rules as a click: enough text,
// and one request at a time.
void FeedbackView::send() {
  if (!send_->isEnabled()) return;
  inProgress_ = true;
  render();
  // The text and the email are read when the delay ends, not at the click; the form is disabled in
  // between, so the user cannot alter them.
  QTimer::singleShot(reports::kFeedbackDelayMs, this, [this] {
    QNetworkRequest req(QUrl(Q(reports::FeedbackUrl(env_.apiBase))));
    req.setTransferTimeout(static_cast<int>(reports::kFeedbackTimeoutMs));
    req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    const std::string body =
        reports::FeedbackBody(text_->toPlainText().toStdString(), email_->text().toStdString());
    QNetworkReply* reply = net_->post(req, QByteArray::fromStdString(body));
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
      // The reply is still emitting the signal being handled, so it is deleted later, not here.
      reply->deleteLater();
      const QVariant code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
      std::string failure;
      // The HTTP status is looked at before error(), because Qt reports an error for 4xx and 5xx
      // answers too. Only 200 counts as success; a 201 is a failure here.
      if (code.isValid()) {
        if (env_.log) env_.log("API call => HTTP " + std::to_string(code.toInt()));
        if (code.toInt() != 200) failure = reports::FeedbackHttpError(code.toInt());
      } else if (reply->error() != QNetworkReply::NoError) {
        if (env_.log) env_.log("API call => " + reply->errorString().toStdString());
        failure = reply->errorString().toStdString();
      } else {
        // Finished without an error but also without a status: still a failure, with -1 in place
        // of the code.
        failure = reports::FeedbackHttpError(-1);
      }
      if (failure.empty()) {
        // With WA_DeleteOnClose, close() defers the deletion to the event loop, so the member can
        // still be written afterwards.
        window()->close();
        inProgress_ = false;
        return;
      }
      error_->setText(Q(reports::FeedbackErrorLine(failure)));
      error_->show();
      inProgress_ = false;
      render();
    });
  });
}

// ---- the Docker migration

// One run of the tool: the child, its lines into the run, and the end of the run (the captured
// error, the retired hint). Belongs to the application, so it outlives a closed window. The
// end of the output (the pipe's end: every writer closed it) and the exit (the pidfd) are
// watched apart; the run is judged once both are in.
class MigrationJob : public QObject {
  Q_OBJECT
 public:
  // The environment is copied, but its `prefs` is a plain pointer, so the store must outlive the
  // job and not just the window.
  MigrationJob(const MigrationEnv& env) : QObject(qApp), env_(env) {}
  // Reached with a live child when the application ends in mid-run; a child already reaped is not
  // signalled.
  ~MigrationJob() override {
    if (child_ && !exited_) shell::process::killProcess(*child_);
  }

  // Call once, after connecting the signals. A failed launch ends through a zero timer, so ended()
  // arrives after Start() has returned.
  void Start() {
    int fds[2];
    // Read() counts on non-blocking reads to stop at EAGAIN instead of stalling the main thread;
    // close-on-exec keeps the ends from leaking into other children.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      run_.LaunchFailed(std::strerror(errno));
      QTimer::singleShot(0, this, [this] { End(); });
      return;
    }
    read_.reset(fds[0]);
    base::UniqueFd write(fds[1]);
    base::Result<shell::process::SpawnedProcess> c =
        shell::process::spawnProcess(env_.tamsctl, reports::MigrationArgs(), {}, write.get());
    // This process must drop its own write end, or the pipe would never report its end.
    write.reset();
    if (!c) {
      read_.reset();
      run_.LaunchFailed(c.error().message());
      QTimer::singleShot(0, this, [this] { End(); });
      return;
    }
    child_ = std::move(*c);
    lines_ = new QSocketNotifier(read_.get(), QSocketNotifier::Read, this);
    connect(lines_, &QSocketNotifier::activated, this, [this] { Read(); });
    // A pidfd turns readable when the process exits. Without one, Reap() is polled every 50 ms;
    // the timer ticks on until the job is deleted, and Reap() ignores the late calls.
    if (child_->pidfd) {
      exit_ = new QSocketNotifier(child_->pidfd.get(), QSocketNotifier::Read, this);
      connect(exit_, &QSocketNotifier::activated, this, [this] { Reap(); });
    } else {
      auto* poll = new QTimer(this);
      connect(poll, &QTimer::timeout, this, [this] { Reap(); });
      poll->start(50);
    }
  }

  const reports::MigrationRun& run() const { return run_; }

 signals:
  void changed();
  void ended();

 private:
  void Read() {
    // At most a few reads per turn, so a fast writer never holds the main thread.
    char buf[32 * 1024];
    bool any = false;
    // Four reads of 32 KiB take at most 128 KiB per turn. What remains keeps the descriptor
    // readable, so the notifier fires again.
    for (int reads = 0; reads < 4; ++reads) {
      ssize_t n = ::read(read_.get(), buf, sizeof buf);
      if (n > 0) {
        pending_.append(buf, static_cast<size_t>(n));
        // `|=` calls Lines() every time; a short-circuiting `||` would skip it after the first hit
        // and leave lines waiting.
        any |= Lines();
        if (static_cast<size_t>(n) < sizeof buf) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      // The end of the output, or a read error.
      std::optional<std::string> err;
      if (n < 0) err = std::strerror(errno);
      // A last line without a newline still counts, and must reach the run before OutputEnded().
      if (!pending_.empty()) Line(std::exchange(pending_, {}));
      // The notifier goes off before the descriptor closes, since its number may be reused for
      // another file.
      lines_->setEnabled(false);
      read_.reset();
      run_.OutputEnded(err);
      End();
      return;
    }
    if (any) emit changed();
  }
  // The whole lines in pending_.
  bool Lines() {
    size_t at = 0;
    bool any = false;
    // With "a\nb\nc" pending, `at` moves from 0 to 2 to 4: "a" and "b" are handed over, and the
    // erase below leaves "c" for the next read.
    for (size_t nl; (nl = pending_.find('\n', at)) != std::string::npos; at = nl + 1) {
      Line(pending_.substr(at, nl - at));
      any = true;
    }
    pending_.erase(0, at);
    return any;
  }
  void Line(std::string s) {
    if (!s.empty() && s.back() == '\r') s.pop_back();
    std::fprintf(stdout, "[Migration] %s\n", s.c_str());
    run_.Line(s);
  }
  // No value from reapProcess() means there is no exit to take yet, so the next notification or
  // poll tries again.
  void Reap() {
    if (!child_ || exited_) return;
    std::optional<shell::process::SpawnedExit> e = shell::process::reapProcess(*child_);
    if (!e) return;
    exited_ = true;
    // A pidfd stays readable after the exit, so an enabled notifier would fire without pause while
    // output is still awaited.
    if (exit_) exit_->setEnabled(false);
    run_.Exited(e->status);
    End();
  }
  // Entered once for the output's end and once for the exit, in either order. The first call only
  // signals the change; the call that finds the run done finishes it, and ended_ keeps that from
  // happening twice.
  void End() {
    emit changed();
    if (!run_.done() || ended_) return;
    ended_ = true;
    std::fflush(stdout);
    if (run_.failed()) {
      if (env_.capture) env_.capture(run_.Report());
    } else if (env_.prefs) {
      (void)env_.prefs->Set(prefs::kDockerMigrationDismissed, true);
    }
    // Emitted before deleteLater(), so the view can still read run() in its slot.
    emit ended();
    deleteLater();
  }

  MigrationEnv env_;
  base::UniqueFd read_;
  std::optional<shell::process::SpawnedProcess> child_;
  QSocketNotifier* lines_ = nullptr;
  QSocketNotifier* exit_ = nullptr;
  // Bytes after the last newline, waiting for the rest of their line.
  std::string pending_;
  reports::MigrationRun run_;
  bool exited_ = false;
  bool ended_ = false;
};

MigrationView::MigrationView(MigrationEnv env, QWidget* parent)
    : QWidget(parent), env_(std::move(env)) {
  setObjectName("migration");
  setFixedWidth(450);
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(16, 16, 16, 16);
  status_ = new QLabel(reports::kMigrationPreparing);
  status_->setObjectName("status");
  status_->setTextFormat(Qt::PlainText);
  root->addWidget(status_);
  bar_ = new QProgressBar;
  // Thousandths, so that the bar moves in steps of 0.1 percent.
  bar_->setRange(0, 1000);
  bar_->setValue(0);
  bar_->setTextVisible(false);
  root->addWidget(bar_);
  startButton_ = new QPushButton("Migrate");
  startButton_->setObjectName("start");
  startButton_->hide();
  connect(startButton_, &QPushButton::clicked, this, [this] {
    startButton_->hide();
    start();
  });
  root->addWidget(startButton_, 0, Qt::AlignRight);
}

MigrationView::~MigrationView() = default;

// Null before the start and again once the job has deleted itself, so check it at each use.
const reports::MigrationRun* MigrationView::run() const { return job_ ? &job_->run() : nullptr; }

// Decides on the first show only, and one event loop turn later, so a dialog opens after this
// handler has returned.
void MigrationView::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  if (decided_) return;
  decided_ = true;
  QTimer::singleShot(0, this, [this] { decide(); });
}

// A list without a value leaves its count unset, which differs from 0: three empty lists go ahead
// without the question, unknown ones bring it up.
void MigrationView::decide() {
  reports::DockerCounts c;
  if (env_.vm) {
    if (const auto& v = env_.vm->dockerContainers.get()) c.containers = v->size();
    if (const auto& v = env_.vm->dockerImages.get()) c.images = v->size();
    if (const auto& v = env_.vm->dockerVolumes.get()) c.volumes = v->size();
  }
  if (!reports::MigrationNeedsConfirm(c)) {
    // Opened from outside: nothing runs before the user's click.
    if (env_.fromOutside) {
      startButton_->show();
    } else {
      start();
    }
    return;
  }
  // The click on "Migrate" here is also the go-ahead for a window opened from outside, so no start
  // button appears in this case.
  auto* box = new QMessageBox(this);
  box->setObjectName("confirm");
  box->setWindowModality(Qt::WindowModal);
  box->setText("Replace existing data?");
  box->setInformativeText(
      "You already have Docker containers, volumes, or images in Tamsider. Migrating data from "
      "Docker Desktop may lead to unexpected results.");
  box->addButton("Cancel", QMessageBox::RejectRole)->setObjectName("Cancel");
  QPushButton* go = box->addButton("Migrate", QMessageBox::DestructiveRole);
  go->setObjectName("Migrate");
  connect(box, &QMessageBox::finished, this, [this, box, go] {
    box->deleteLater();
    // Any other way of ending the box, Escape included, counts as a cancel.
    if (box->clickedButton() == go) {
      start();
    } else {
      closeLater(static_cast<int>(reports::kMigrationAlertCloseMs));
    }
  });
  box->open();
}

// The signals are connected before Start(), so no early change is missed. While a job is alive a
// second call does nothing.
void MigrationView::start() {
  if (job_) return;
  job_ = new MigrationJob(env_);
  connect(job_, &MigrationJob::changed, this, &MigrationView::render);
  connect(job_, &MigrationJob::ended, this, &MigrationView::finished);
  job_->Start();
}

void MigrationView::render() {
  if (!job_) return;
  // Copying began: this application comes to the front.
  if (job_->run().entityMigrationStarted() && !broughtForward_) {
    broughtForward_ = true;
    window()->raise();
    window()->activateWindow();
  }
  status_->setText(Q(job_->run().statusLine()));
  // Clamped before scaling, so a value outside 0 to 1 stays within the bar: 0.4 gives 400, 1.2
  // gives 1000.
  bar_->setValue(static_cast<int>(std::clamp(job_->run().progress(), 0.0, 1.0) * 1000));
}

// Called directly from ended(), while the job's deletion is only queued. `run` is therefore valid
// in this call but not in the box's later callback, which uses none of it.
void MigrationView::finished() {
  if (!job_) return;
  render();
  const reports::MigrationRun& run = job_->run();
  if (!run.failed()) {
    closeLater(static_cast<int>(reports::kMigrationCloseMs));
    return;
  }
  auto* box = new QMessageBox(this);
  box->setObjectName("errors");
  box->setWindowModality(Qt::WindowModal);
  box->setText(Q(run.AlertTitle()));
  box->setInformativeText(Q(run.AlertMessage()));
  box->addButton("OK", QMessageBox::RejectRole)->setObjectName("OK");
  connect(box, &QMessageBox::finished, this, [this, box] {
    box->deleteLater();
    closeLater(static_cast<int>(reports::kMigrationAlertCloseMs));
  });
  box->open();
}

void MigrationView::closeLater(int ms) {
  QTimer::singleShot(ms, this, [this] { window()->close(); });
}

}  // namespace app::settings

#include "reports.moc"
