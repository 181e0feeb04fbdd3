/*
 * Builds a settings window in Qt Widgets: a tab widget whose six panes share one environment of
 * view model, preference store, executor and callbacks. State flows in one direction into the
 * widgets, from published values and stored preferences, through subscriptions and again when a
 * pane is shown. User actions flow back as configuration updates or preference writes, while
 * restarts, resets and similar longer work are posted to the executor and run there as coroutines.
 * Handlers listen mainly to signals that Qt emits for user input, so filling a widget from state
 * does not write that state back. Four panes put their controls in a form that a state wrapper
 * manages, and a save shortcut clicks the Apply button of the current pane.
 */
#include "app/settings/qt/settings.h"

#include <unistd.h>

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QShortcut>
#include <QSlider>
#include <QStackedWidget>
#include <QTabWidget>
#include <QVBoxLayout>
#include <cmath>
#include <memory>
#include <vector>

#include "app/settings/panes/panes.h"
#include "app/ui/qt/views.h"

namespace app::settings {
namespace {

using machines::ContainerRecord;
using state::Cause;
using state::VmError;
using state::VmState;
using wire::VmConfig;

// Reads the bytes as UTF-8, which is what QString::fromStdString expects.
QString Q(const std::string& s) { return QString::fromStdString(s); }
// A button's title: "&" shown as itself, not as a mnemonic mark.
QString Title(const std::string& s) { return Q(s).replace("&", "&&"); }

// Small grey text, with a "Learn more" link when `path` is given.
QLabel* Note(const std::string& text, const std::string& path, const SettingsEnv& env,
             QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setWordWrap(true);
  QFont f = l->font();
  f.setPointSizeF(f.pointSizeF() * 0.9);
  l->setFont(f);
  l->setForegroundRole(QPalette::PlaceholderText);
  // Without a link the text is plain, so a character such as "<" shows as it is. With a link the
  // label becomes rich text, and both the text and the address must be escaped before they are
  // joined to the anchor.
  if (path.empty()) {
    l->setTextFormat(Qt::PlainText);
    l->setText(Q(text));
  } else {
    const std::string url = std::string(kShortLinks) + "/" + path;
    l->setTextFormat(Qt::RichText);
    l->setText(Q(text).toHtmlEscaped() + " <a href=\"" + Q(url).toHtmlEscaped() +
               "\">Learn more</a>");
    // Copies the callback out of `env`, which is only a reference here and need not live as long
    // as the label. An empty callback makes a click on the link do nothing.
    auto open = env.openWebUrl;
    QObject::connect(l, &QLabel::linkActivated, l, [open](const QString& u) {
      if (open) open(u.toStdString());
    });
  }
  return l;
}

void Space(QVBoxLayout* v, int px) { v->addSpacing(px); }

// Runs `fn` as a turn of the executor. Actions of the view model start there, not inside a
// widget's signal: the change notices of the fields they write go out at the end of a turn.
void Post(const SettingsEnv& env, std::function<void()> fn) { env.main->Post(std::move(fn)); }

// A confirmation with "Cancel" and a destructive button; `confirmed` runs on the latter only.
void Confirm(exec::Executor* main, QWidget* parent, const std::string& objectName,
             const std::string& title, const std::string& message, const std::string& action,
             std::function<void()> confirmed) {
  // Parented to the top-level window, so that window modality blocks the whole settings window and
  // not just one pane.
  auto* box = new QMessageBox(parent->window());
  box->setObjectName(Q(objectName));
  // open() below returns at once, so the box has to live on the heap and delete itself when it
  // closes.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  box->setIcon(QMessageBox::Warning);
  box->setTextFormat(Qt::PlainText);
  box->setWindowTitle(Q(title));
  box->setText(Q(title));
  box->setInformativeText(Q(message));
  QPushButton* cancel = box->addButton("Cancel", QMessageBox::RejectRole);
  cancel->setObjectName("Cancel");
  QPushButton* ok = box->addButton(Q(action), QMessageBox::DestructiveRole);
  ok->setObjectName(Q(action));
  // Cancel is both the default and the escape button: Enter on a freshly opened box, Esc and the
  // window's close button all leave things as they are.
  box->setDefaultButton(cancel);
  box->setEscapeButton(cancel);
  // The box is the context object, so the connection ends with it. `confirmed` is posted, not
  // called here, for the reason given at Post(); it may therefore run after the box and even the
  // pane are gone, and must not capture a bare pane pointer.
  QObject::connect(box, &QMessageBox::finished, box, [main, box, ok, confirmed] {
    if (box->clickedButton() == ok) main->Post(confirmed);
  });
  box->open();
}

// A pane whose form shows only while the service runs.
class WrappedPane : public SettingsPane {
 public:
  // The base constructor runs before that of the derived pane, so `form_` already exists when the
  // derived pane installs its layout on it.
  WrappedPane(const SettingsEnv& env, QWidget* parent) : SettingsPane(parent), env_(env) {
    form_ = new QWidget;
    form_->setObjectName("form");
    auto* vm = env_.vm;
    auto* main = env_.main;
    // The callback given to the wrapper captures the two pointers and not the pane, and posts the
    // start request as its own executor turn.
    wrapper_ = new ui::StateWrapper(
        form_, [vm, main] { main->Post([vm] { vm->reportGuiStarted(true).Detach(); }); }, this);
    auto* outer = new QVBoxLayout(this);
    outer->addWidget(wrapper_);
    // Takes its argument as `auto` and ignores it, so one handler fits both subscriptions although
    // their value types differ. It reads both values afresh, since the wrapper needs the pair
    // whichever of them changed.
    auto wrap = [this](const auto&) {
      wrapper_->update(*env_.vm->isVmRestarting, *env_.vm->state);
    };
    subs_.push_back(env_.vm->state.Subscribe(wrap));
    subs_.push_back(env_.vm->isVmRestarting.Subscribe(wrap));
    // Sets the wrapper from the current values right away instead of relying on a first notice.
    wrapper_->update(*env_.vm->isVmRestarting, *env_.vm->state);
  }

 protected:
  // A copy, since the constructor's argument is a reference that may end before the pane does.
  SettingsEnv env_;
  QWidget* form_;
  ui::StateWrapper* wrapper_;
  // Holds the subscriptions whose handlers capture `this`. Derived panes add theirs to the same
  // list.
  std::vector<exec::Subscription> subs_;
};

QPushButton* ApplyButton(QWidget* parent) {
  auto* b = new QPushButton("Apply", parent);
  // The tooltip names the shortcut that SettingsView binds to the standard Save key; change both
  // together.
  b->setObjectName("Apply");
  b->setToolTip("Ctrl+S");
  return b;
}

// ---- General

class GeneralPane : public SettingsPane {
 public:
  // Connects the handlers first and calls showPrefs() last, which gives the boxes their stored
  // values before the pane is shown.
  GeneralPane(const SettingsEnv& env, QWidget* parent) : SettingsPane(parent), env_(env) {
    auto* v = new QVBoxLayout(this);
    login_ = new QCheckBox("Start at login", this);
    login_->setObjectName("startAtLogin");
    menubar_ = new QCheckBox("Show in the system tray", this);
    menubar_->setObjectName("showInMenuBar");
    // Two boxes with different wording stand for one preference. The stack shows one of them at a
    // time, and showPrefs() picks it by the tray setting.
    keep_ = new QStackedWidget(this);
    keepMenubar_ = new QCheckBox("Keep running when the tray app is quit", keep_);
    keepMenubar_->setObjectName("keepRunningMenuBar");
    keepApp_ = new QCheckBox("Keep running when app is quit", keep_);
    keepApp_->setObjectName("keepRunningApp");
    keep_->addWidget(keepMenubar_);
    keep_->addWidget(keepApp_);
    keep_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    autoDownload_ = new QCheckBox("Automatically download updates", this);
    autoDownload_->setObjectName("autoDownload");
    autoDownloadReason_ = new QLabel(QString::fromStdString(env_.autoDownloadUnavailable), this);
    autoDownloadReason_->setObjectName("autoDownloadReason");
    autoDownloadReason_->setWordWrap(true);
    autoDownloadReason_->setForegroundRole(QPalette::PlaceholderText);
    // An empty reason means that automatic download is available. The same test drives the label's
    // visibility and the box's enabled state, so a disabled box comes with its explanation.
    autoDownloadReason_->setVisible(!env_.autoDownloadUnavailable.empty());
    autoDownload_->setEnabled(env_.autoDownloadUnavailable.empty());
    channel_ = new QComboBox(this);
    channel_->setObjectName("updateChannel");
    // The second argument is the value written to the store and looked up by findData() in
    // showPrefs(); the first is display text and can change freely.
    channel_->addItem("Stable", "stable");
    channel_->addItem("Canary (faster)", "canary");
    channel_->setMaximumWidth(256);
    auto* channelRow = new QHBoxLayout;
    auto* channelLabel = new QLabel("Update channel", this);
    channelLabel->setBuddy(channel_);
    channelRow->addWidget(channelLabel);
    channelRow->addWidget(channel_);
    channelRow->addStretch();

    v->addWidget(login_);
    v->addWidget(menubar_);
    v->addWidget(keep_);
    Space(v, 20);
    v->addWidget(autoDownload_);
    v->addWidget(autoDownloadReason_);
    v->addLayout(channelRow);
    v->addStretch();

    prefs::Store* p = env_.prefs;
    // Uses clicked and not toggled: setChecked() does not emit clicked, so refreshing the boxes
    // from stored state never calls the setters.
    connect(login_, &QCheckBox::clicked, this, [this](bool on) {
      if (env_.setStartsAtLogin) env_.setStartsAtLogin(on);
    });
    // Reads the store again after the write. If the write failed, the box falls back to the stored
    // value; if it worked, the stack switches to the matching wording.
    connect(menubar_, &QCheckBox::clicked, this, [this, p](bool on) {
      if (base::Status st = p->Set(prefs::kGlobalShowMenubarExtra, on); !st) Log(st);
      showPrefs();
    });
    // Shared by both wordings of the box, because they write the same preference.
    auto keep = [this, p](bool on) {
      if (base::Status st = p->Set(prefs::kGlobalStayInBackground2, on); !st) Log(st);
      showPrefs();
    };
    connect(keepMenubar_, &QCheckBox::clicked, this, keep);
    connect(keepApp_, &QCheckBox::clicked, this, keep);
    connect(autoDownload_, &QCheckBox::clicked, this, [this](bool on) {
      if (env_.autoDownloadUnavailable.empty() && env_.setAutoDownload) env_.setAutoDownload(on);
    });
    // The activated signal comes from a user's choice, not from setCurrentIndex(), so showPrefs()
    // can select a row without writing it back.
    connect(channel_, &QComboBox::activated, this, [this, p](int i) {
      const std::string value = channel_->itemData(i).toString().toStdString();
      if (base::Status st = p->Set(prefs::kUpdatesOptinChannel, value); !st) Log(st);
    });
    // Keeps the widgets in step when one of these preferences changes by some other route than
    // this pane.
    auto again = [this](const auto&) { showPrefs(); };
    subs_.push_back(p->Follow(prefs::kGlobalShowMenubarExtra, again));
    subs_.push_back(p->Follow(prefs::kGlobalStayInBackground2, again));
    subs_.push_back(p->Follow(prefs::kUpdatesOptinChannel, again));
    showPrefs();
  }

 protected:
  void showEvent(QShowEvent* e) override {
    SettingsPane::showEvent(e);
    // The updater and the login item keep their own state: read it on each appearance.
    autoDownload_->setChecked(env_.autoDownloadUnavailable.empty() && env_.autoDownload &&
                              env_.autoDownload());
    // A missing callback reads as off. The same holds for the download box above, which also stays
    // off while a reason for unavailability is set.
    login_->setChecked(env_.startsAtLogin && env_.startsAtLogin());
    showPrefs();
  }

 private:
  // Refreshes the preference-backed widgets from the store. It is safe to call from their own
  // handlers, since none of its setters emits the signals that those handlers listen to.
  void showPrefs() {
    prefs::Store* p = env_.prefs;
    const bool menubar = p->Get(prefs::kGlobalShowMenubarExtra);
    const bool stay = p->Get(prefs::kGlobalStayInBackground2);
    menubar_->setChecked(menubar);
    keepMenubar_->setChecked(stay);
    keepApp_->setChecked(stay);
    keep_->setCurrentWidget(menubar ? keepMenubar_ : keepApp_);
    // A stored channel other than the two selects no row.
    channel_->setCurrentIndex(channel_->findData(Q(p->Get(prefs::kUpdatesOptinChannel))));
  }
  // A failed write is reported through the optional log callback; without one the message is
  // dropped.
  void Log(const base::Status& st) {
    if (env_.log) env_.log("preferences: " + st.error().message());
  }

  SettingsEnv env_;
  QCheckBox *login_, *menubar_, *keepMenubar_, *keepApp_, *autoDownload_;
  QLabel* autoDownloadReason_;
  QStackedWidget* keep_;
  QComboBox* channel_;
  std::vector<exec::Subscription> subs_;
};

// ---- System

QLabel* ValueCaption(QWidget* parent) {
  auto* l = new QLabel(parent);
  QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  // Scales from the label's own font size and not from that of the fixed-width font, so the
  // caption stays in proportion to the text around it.
  f.setPointSizeF(l->font().pointSizeF() * 0.85);
  l->setFont(f);
  l->setForegroundRole(QPalette::PlaceholderText);
  l->setAlignment(Qt::AlignRight);
  return l;
}

// A slider row: a trailing column of title and value, then min label, slider, max label.
QHBoxLayout* SliderRow(const std::string& title, QLabel* value, QSlider* s, const std::string& lo,
                       const std::string& hi, QWidget* parent) {
  auto* row = new QHBoxLayout;
  auto* col = new QVBoxLayout;
  auto* t = new QLabel(Q(title), parent);
  t->setAlignment(Qt::AlignRight);
  col->addWidget(t);
  col->addWidget(value);
  auto* colBox = new QWidget(parent);
  colBox->setLayout(col);
  // A common minimum width lets the sliders of several rows start at the same place as long as
  // their titles fit in it.
  colBox->setMinimumWidth(110);
  row->addWidget(colBox);
  auto* loL = new QLabel(Q(lo), parent);
  // Object names derive from the title, so "Memory limit" yields "Memory limit min" and "Memory
  // limit max"; a changed title changes them too.
  loL->setObjectName(Q(title + " min"));
  auto* hiL = new QLabel(Q(hi), parent);
  hiL->setObjectName(Q(title + " max"));
  row->addWidget(loL);
  // The stretch factor gives the spare width to the slider; the two end labels keep their natural
  // size.
  row->addWidget(s, 1);
  row->addWidget(hiL);
  return row;
}

class SystemPane : public WrappedPane {
 public:
  SystemPane(const SettingsEnv& env, QWidget* parent) : WrappedPane(env, parent) {
    // A zero in the environment means that the value is measured on this machine; anything else
    // overrides the measurement for memory or processors separately.
    lim_ = SystemLimitsFor(env_.physicalBytes ? env_.physicalBytes : PhysicalMemoryBytes(),
                           env_.cpus ? env_.cpus : ProcessorCount());
    auto* v = new QVBoxLayout(form_);
    memory_ = new QSlider(Qt::Horizontal, form_);
    memory_->setObjectName("memory");
    // Slider values are MiB. The lower bound of the maximum keeps the range valid on a machine
    // whose limit comes out below 1 GiB; the slider then has the single value 1024.
    memory_->setRange(1024, std::max(1024, static_cast<int>(lim_.maxMemoryMib)));
    memory_->setSingleStep(1024);
    memory_->setPageStep(1024);
    memory_->setTickInterval(1024);
    memory_->setTickPosition(QSlider::TicksBelow);
    memoryValue_ = ValueCaption(form_);
    memoryValue_->setObjectName("memoryValue");
    v->addLayout(SliderRow("Memory limit", memoryValue_, memory_, "1 GiB",
                           GibText(lim_.maxMemoryMib), form_));
    cpu_ = new QSlider(Qt::Horizontal, form_);
    cpu_->setObjectName("cpu");
    cpu_->setRange(1, lim_.cpus);
    cpu_->setPageStep(1);
    cpu_->setTickInterval(1);
    cpu_->setTickPosition(QSlider::TicksBelow);
    cpuValue_ = ValueCaption(form_);
    cpuValue_->setObjectName("cpuValue");
    v->addLayout(SliderRow("CPU limit", cpuValue_, cpu_, "100%", "None", form_));
    v->addWidget(
        Note("Resources are used on demand, up to these limits.", "res-limits", env_, form_));
    Space(v, 32);
    context_ = new QCheckBox(Title("Switch Docker & Kubernetes context automatically"), form_);
    context_->setObjectName("dockerSetContext");
    v->addWidget(context_);
    admin_ = new QCheckBox("Use admin privileges for enhanced features", form_);
    admin_->setObjectName("setupUseAdmin");
    admin_->setEnabled(env_.isAdmin);
    v->addWidget(admin_);
    v->addWidget(Note("This can improve performance and compatibility.", "admin", env_, form_));
    Space(v, 32);
    apply_ = ApplyButton(form_);
    v->addWidget(apply_, 0, Qt::AlignLeft);
    v->addStretch();

    // Fires for dragging, keys, the wheel and setValue() alike. The captions follow each change,
    // but a value is sent only when it comes from the user and the handle is not held, so a drag
    // does not store each position it passes.
    connect(memory_, &QSlider::valueChanged, this, [this](int) {
      showValues();
      if (!syncing_ && !memory_->isSliderDown()) sendMemory();
    });
    // Ends a drag: the changes held back while the handle was down are sent here as one value.
    connect(memory_, &QSlider::sliderReleased, this, [this] { sendMemory(); });
    connect(cpu_, &QSlider::valueChanged, this, [this](int) {
      showValues();
      if (!syncing_ && !cpu_->isSliderDown()) sendCpu();
    });
    connect(cpu_, &QSlider::sliderReleased, this, [this] { sendCpu(); });
    // Updates the pane's own copy first, so a refresh before the new configuration arrives has the
    // user's choice to show.
    connect(context_, &QCheckBox::clicked, this, [this](bool on) {
      st_.dockerSetContext = on;
      env_.vm->updateConfigBool(&VmConfig::dockerSetContext, on);
    });
    // Turning the option on is stored at once and also sets the dismiss count back to zero.
    // Turning it off stores nothing until the dialog is confirmed.
    connect(admin_, &QCheckBox::clicked, this, [this](bool on) {
      if (on) {
        env_.vm->updateConfigBool(&VmConfig::setupUseAdmin, true);
        if (base::Status s = env_.prefs->Set(prefs::kAdminDismissCount, 0); !s && env_.log) {
          env_.log("preferences: " + s.error().message());
        }
        return;
      }
      // Off takes a confirmation; the toggle shows on until the configuration changes.
      admin_->setChecked(AdminToggleShown(env_.isAdmin, st_.setupUseAdmin));
      // The confirmed action captures the view model and not the pane, because it may run after
      // the pane is gone.
      auto* vm = env_.vm;
      Confirm(env_.main, this, "disableAdminAlert", kDisableAdminTitle, kDisableAdminMessage,
              "Disable", [vm] { vm->updateConfigBool(&VmConfig::setupUseAdmin, false); });
    });
    connect(apply_, &QPushButton::clicked, this,
            [this] { Post(env_, [vm = env_.vm] { vm->restart().Detach(); }); });
    // Both subscriptions matter: the controls show `config`, while Apply depends on how `config`
    // relates to `appliedConfig`, which can change by itself when a restart completes.
    auto cfg = [this](const auto&) { fromConfig(); };
    subs_.push_back(env_.vm->config.Subscribe(cfg));
    subs_.push_back(env_.vm->appliedConfig.Subscribe(cfg));
    fromConfig();
  }
  QPushButton* applyButton() const override { return apply_; }

 protected:
  void showEvent(QShowEvent* e) override {
    WrappedPane::showEvent(e);
    fromConfig();
  }

 private:
  // Copies the configuration into `st_` and from there into the widgets. While no configuration is
  // loaded, `st_` keeps what it had and the widgets show that.
  void fromConfig() {
    const auto& c = *env_.vm->config;
    if (c) st_.SyncFromConfig(*c);
    // setValue() emits valueChanged before it returns. Without the flag the values just read would
    // be sent back as user edits, and one that the slider clamps to its range would overwrite the
    // stored number.
    syncing_ = true;
    memory_->setValue(static_cast<int>(st_.memoryMib));
    cpu_->setValue(static_cast<int>(st_.cpu));
    context_->setChecked(st_.dockerSetContext);
    admin_->setChecked(AdminToggleShown(env_.isAdmin, st_.setupUseAdmin));
    syncing_ = false;
    // Called explicitly because valueChanged stays silent when the slider already has the value,
    // which would leave the captions empty at first display.
    showValues();
    apply_->setEnabled(ApplyEnabled(*env_.vm->config, *env_.vm->appliedConfig));
  }
  void showValues() {
    memoryValue_->setText(Q(GibText(memory_->value())));
    cpuValue_->setText(Q(CpuLimitText(cpu_->value(), lim_.cpus)));
  }
  // Rounds the slider to the nearest GiB, keeps it within range, moves the handle there and stores
  // the result. A handle at 5000 gives 5000 / 1024 = 4.88, rounded to 5, so 5120 MiB is stored.
  void sendMemory() {
    // The slider moves in whole GiB.
    int mib = static_cast<int>(std::lround(memory_->value() / 1024.0)) * 1024;
    // Rounding can pass a maximum that is not a whole GiB: with a maximum of 7000, the value 7000
    // rounds up to 7168 and comes back to 7000.
    mib = std::clamp(mib, memory_->minimum(), memory_->maximum());
    if (mib != memory_->value()) {
      // Moving the handle emits valueChanged again, which would call this method a second time
      // from within itself.
      syncing_ = true;
      memory_->setValue(mib);
      syncing_ = false;
    }
    // Sends nothing when the result equals the value already known, as when the handle is pressed
    // and let go in place.
    if (static_cast<double>(mib) == st_.memoryMib) return;
    st_.memoryMib = mib;
    env_.vm->updateConfigUInt64(&VmConfig::memoryMib, static_cast<uint64_t>(mib));
  }
  // Needs no rounding, since the slider moves in whole processors. Recording the value in `st_`
  // before sending makes a repeated call with the same value a no-op.
  void sendCpu() {
    if (static_cast<double>(cpu_->value()) == st_.cpu) return;
    st_.cpu = cpu_->value();
    env_.vm->updateConfigUInt(&VmConfig::cpu, static_cast<uint64_t>(cpu_->value()));
  }

  SystemLimits lim_;
  SystemPaneState st_;
  // True while code, not the user, moves the sliders; the valueChanged handlers then update the
  // captions but send nothing.
  bool syncing_ = false;
  QSlider *memory_, *cpu_;
  QLabel *memoryValue_, *cpuValue_;
  QCheckBox *context_, *admin_;
  QPushButton* apply_;
};

// ---- Network

exec::Task<void> BridgeThenRestart(vm::VmViewModel* vm, bool value,
                                   std::optional<ContainerRecord> restart) {
  // `value` and `restart` are parameters by value, so the coroutine frame owns them and they stay
  // valid across the suspensions below. `vm` is a bare pointer and has to outlive the task.
  auto stored = vm->patchConfigBool(&VmConfig::networkBridge, value);
  const bool ok = co_await std::move(stored);
  // The new value is not stored: restarting would only interrupt the machine.
  if (!ok || !restart) co_return;
  // Reached only after the new value is stored, so the restarted machine comes up with the new
  // setting in place.
  auto restarting = vm->restartContainer(*restart);
  vm::RpcStatus r = co_await std::move(restarting);
  if (!r) vm->setError(VmError::containerRestartError(Cause::Rpc(r.error().text)));
}

class NetworkPane : public WrappedPane {
 public:
  NetworkPane(const SettingsEnv& env, QWidget* parent) : WrappedPane(env, parent) {
    auto* v = new QVBoxLayout(form_);
    bridge_ = new QCheckBox(Title("Allow access to container domains & IPs"), form_);
    bridge_->setObjectName("networkBridge");
    v->addWidget(bridge_);
    v->addWidget(Note("Use domains and IPs to connect to containers without port forwarding.", "",
                      env_, form_));
    v->addWidget(Note("This also includes Linux machines.", "container-domains", env_, form_));
    Space(v, 32);
    auto* proxyRow = new QHBoxLayout;
    proxyRow->addWidget(new QLabel("Proxy", form_), 0, Qt::AlignTop);
    auto* radios = new QVBoxLayout;
    // Makes the radio buttons exclusive and gives them one signal, from which the handler learns
    // the clicked button.
    group_ = new QButtonGroup(this);
    const char* modes[][2] = {
        {"Automatic (system)", "auto"}, {"Custom", "custom"}, {"None", "none"}};
    for (auto& m : modes) {
      auto* r = new QRadioButton(m[0], form_);
      r->setObjectName(QString("proxy-") + m[1]);
      // The mode word travels with the button: the click handler copies it into `st_.proxyMode`,
      // and render() compares against it to find the button to check.
      r->setProperty("mode", m[1]);
      group_->addButton(r);
      radios->addWidget(r);
    }
    proxyRow->addLayout(radios);
    proxyRow->addStretch();
    v->addLayout(proxyRow);
    Space(v, 20);
    field_ = new QLineEdit(form_);
    field_->setObjectName("proxyText");
    v->addWidget(field_);
    v->addWidget(
        Note("HTTP, HTTPS, or SOCKS proxy for all Docker and Linux traffic.", "", env_, form_));
    // Created empty; render() sets its text from the pane state.
    hint_ = Note("", "", env_, form_);
    hint_->setObjectName("proxyHint");
    v->addWidget(hint_);
    v->addStretch();

    connect(bridge_, &QCheckBox::clicked, this, [this](bool on) { bridgeChanged(on); });
    // Marks the choice as an unsaved edit, so a configuration notice does not undo it, then
    // renders because the mode decides whether the text field is enabled.
    connect(group_, &QButtonGroup::buttonClicked, this, [this](QAbstractButton* b) {
      st_.proxyMode = b->property("mode").toString().toStdString();
      edited_ = true;
      render();
    });
    // The textEdited signal is for typing only. The setText() in render() does not emit it, so
    // showing a stored proxy does not count as an edit.
    connect(field_, &QLineEdit::textEdited, this, [this](const QString& t) {
      st_.proxyText = t.toStdString();
      edited_ = true;
    });
    connect(field_, &QLineEdit::returnPressed, this, [this] { saveProxy(); });
    subs_.push_back(env_.vm->config.Subscribe([this](const std::optional<VmConfig>& c) {
      if (c) fromConfig(*c);
    }));
  }
  const NetworkPaneState& state() const { return st_; }

 protected:
  void showEvent(QShowEvent* e) override {
    WrappedPane::showEvent(e);
    // Must come before fromConfig(): with the flag still set, the proxy fields would keep old
    // edits instead of taking the stored values.
    edited_ = false;
    if (*env_.vm->config) fromConfig(**env_.vm->config);
    // Needed for the case without a configuration, where fromConfig() and the render() inside it
    // are skipped.
    render();
  }
  // Switching to another tab or closing the window hides the pane, and that is when proxy edits
  // are saved; there is no Apply button here.
  void hideEvent(QHideEvent* e) override {
    WrappedPane::hideEvent(e);
    saveProxy();
  }
  void changeEvent(QEvent* e) override {
    WrappedPane::changeEvent(e);
    // The event arrives both when the window gains and when it loses activation. The last test
    // keeps the loss, and isVisible() leaves out a pane that sits behind another tab.
    if (e->type() == QEvent::ActivationChange && isVisible() && !isActiveWindow()) saveProxy();
  }

 private:
  void fromConfig(const VmConfig& c) {
    // Proxy edits not yet saved stay; the bridge always follows.
    if (!edited_) {
      st_.UpdateFromConfig(c);
    } else {
      st_.networkBridge = c.networkBridge;
    }
    render();
  }
  void render() {
    bridge_->setChecked(st_.networkBridge);
    for (QAbstractButton* b : group_->buttons()) {
      // In an exclusive group the checked button ignores setChecked(false); it is checking the
      // matching button that clears it. A mode that matches no button therefore leaves the earlier
      // one checked.
      b->setChecked(b->property("mode").toString().toStdString() == st_.proxyMode);
    }
    // Sets the text only when it differs, because setText() moves the cursor to the end and would
    // disturb someone who is typing.
    if (field_->text().toStdString() != st_.proxyText) field_->setText(Q(st_.proxyText));
    field_->setEnabled(st_.ProxyFieldEnabled());
    hint_->setText(Q(st_.Hint()));
  }
  void saveProxy() {
    // Only a pane that showed a configuration has something to save.
    if (!*env_.vm->config) return;
    // Cleared before the update goes out, so that a configuration notice that follows may fill the
    // proxy fields again.
    edited_ = false;
    env_.vm->updateConfigString(&VmConfig::networkProxy, st_.ProxyToSave());
  }
  void bridgeChanged(bool value) {
    vm::VmViewModel* vm = env_.vm;
    st_.networkBridge = value;
    // Decided before the change is stored, while `config` still holds the old value to compare
    // with. The result is captured by value, so the posted turn needs nothing from the pane.
    std::optional<ContainerRecord> restart =
        BridgeChangeRestarts(value, *vm->config, *vm->state, *vm->containers);
    Post(env_, [vm, value, restart] { BridgeThenRestart(vm, value, restart).Detach(); });
  }

  NetworkPaneState st_;
  bool edited_ = false;
  QCheckBox* bridge_;
  QButtonGroup* group_;
  QLineEdit* field_;
  QLabel* hint_;
};

// ---- Docker engine

exec::Task<void> RestartDocker(vm::VmViewModel* vm, ContainerRecord record) {
  // `record` belongs to the coroutine frame, so it stays valid even if the container list changes
  // before the restart runs.
  auto restarting = vm->restartContainer(std::move(record));
  vm::RpcStatus r = co_await std::move(restarting);
  if (!r) vm->setError(VmError::containerRestartError(Cause::Rpc(r.error().text)));
}

class DockerPane : public SettingsPane {
 public:
  // Builds directly on the pane and not on a wrapped form, so the editor can be used whatever
  // state the service is in; showApply() hides just the Apply button where it does not fit.
  DockerPane(const SettingsEnv& env, QWidget* parent) : SettingsPane(parent), env_(env) {
    auto* v = new QVBoxLayout(this);
    ipv6_ = new QCheckBox("Enable IPv6", this);
    ipv6_->setObjectName("enableIPv6");
    v->addWidget(ipv6_);
    Space(v, 32);
    auto* heading = new QLabel("Advanced engine config", this);
    QFont hf = heading->font();
    hf.setBold(true);
    heading->setFont(hf);
    v->addWidget(heading);
    v->addSpacing(4);
    editor_ = new QPlainTextEdit(this);
    editor_->setObjectName("configJson");
    editor_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    editor_->setMinimumHeight(150);
    editor_->setPlainText(kEmptyDockerConfig);
    v->addWidget(editor_);
    v->addSpacing(4);
    auto* note = new QLabel(this);
    note->setTextFormat(Qt::RichText);
    note->setWordWrap(true);
    note->setForegroundRole(QPalette::PlaceholderText);
    const QString url = QString("https://docs.tamsider.dev/docker/#engine-config").toHtmlEscaped();
    note->setText("You can also <a href=\"" + url +
                  "\">edit the config file</a> directly.<br>Invalid configs will prevent Docker "
                  "from starting.");
    connect(note, &QLabel::linkActivated, this, [this](const QString& u) {
      if (env_.openWebUrl) env_.openWebUrl(u.toStdString());
    });
    v->addWidget(note);
    v->addSpacing(8);
    apply_ = ApplyButton(this);
    v->addWidget(apply_, 0, Qt::AlignLeft);

    // Unlike clicked, textChanged and toggled also fire when code sets the widgets. That does no
    // harm here, since showApply() recomputes the button and writes nothing.
    connect(editor_, &QPlainTextEdit::textChanged, this, [this] { showApply(); });
    connect(ipv6_, &QCheckBox::toggled, this, [this] { showApply(); });
    connect(apply_, &QPushButton::clicked, this, [this] {
      // The pane may be destroyed between the click and the posted turn; the guarded pointer is
      // null then and the turn does nothing.
      Post(env_, [self = QPointer<DockerPane>(this)] {
        if (self) self->apply();
      });
    });
    vm::VmViewModel* vm = env_.vm;
    // Replaces the text only when it differs, because setPlainText() resets the cursor and the
    // undo history. After a save that publishes the same text, the user's place in the editor is
    // kept.
    subs_.push_back(vm->dockerConfigJson.Subscribe([this](const std::string& t) {
      if (editor_->toPlainText().toStdString() != t) editor_->setPlainText(Q(t));
      showApply();
    }));
    subs_.push_back(vm->dockerEnableIPv6.Subscribe([this](const bool& on) {
      ipv6_->setChecked(on);
      showApply();
    }));
    auto again = [this](const auto&) { showApply(); };
    // The service state and the container list decide whether Apply is shown, so the button must
    // be worked out again when either changes.
    subs_.push_back(vm->state.Subscribe(again));
    subs_.push_back(vm->containers.Subscribe(again));
    showApply();
  }
  QPushButton* applyButton() const override { return apply_; }

 protected:
  void showEvent(QShowEvent* e) override {
    SettingsPane::showEvent(e);
    // The editor and the toggle follow the published values the load sets.
    Post(env_, [vm = env_.vm] { vm->loadDockerConfig(); });
  }
  // Leaving the pane saves the edits but does not restart Docker; that happens only through
  // apply(). The posted turn saves nothing if the pane has been destroyed by then.
  void hideEvent(QHideEvent* e) override {
    SettingsPane::hideEvent(e);
    Post(env_, [self = QPointer<DockerPane>(this)] {
      if (self) (void)self->commit();
    });
  }

 private:
  // No edit flag is kept: each call compares the widgets with the published values, so a save or
  // load that publishes new values is taken into account without further bookkeeping.
  bool hasChanges() const {
    return DockerConfigHasChanges(editor_->toPlainText().toStdString(), ipv6_->isChecked(),
                                  *env_.vm->dockerConfigJson, *env_.vm->dockerEnableIPv6);
  }
  // Saves the edits, if any: true when there were some and the file was written.
  bool commit() {
    if (!hasChanges()) return false;
    return env_.vm->saveDockerConfig(editor_->toPlainText().toStdString(), ipv6_->isChecked());
  }
  void apply() {
    std::optional<ContainerRecord> docker = DockerMachine(*env_.vm->containers);
    // The order of the operands matters: commit() runs first, so the edits are saved even when
    // there is no Docker machine to restart. No change or a failed write ends here without a
    // restart.
    if (!commit() || !docker) return;
    RestartDocker(env_.vm, *docker).Detach();
  }
  void showApply() {
    apply_->setVisible(DockerApplyShown(*env_.vm->state, *env_.vm->containers));
    apply_->setEnabled(hasChanges());
  }

  SettingsEnv env_;
  QCheckBox* ipv6_;
  QPlainTextEdit* editor_;
  QPushButton* apply_;
  std::vector<exec::Subscription> subs_;
};

// ---- Kubernetes

exec::Task<void> ResetCluster(vm::VmViewModel* vm) {
  // Looks up the Docker machine before anything is deleted; without one the task ends and the
  // cluster stays untouched. Both the Kubernetes and the Storage pane start this task.
  std::optional<ContainerRecord> docker = DockerMachine(*vm->containers);
  if (!docker) co_return;
  auto deleting = vm->deleteK8s();
  co_await std::move(deleting);
  // Starts only after the deletion has been awaited, so the two operations do not overlap.
  auto starting = vm->startContainer(*docker);
  co_await std::move(starting);
}

class K8sPane : public WrappedPane {
 public:
  K8sPane(const SettingsEnv& env, QWidget* parent) : WrappedPane(env, parent) {
    auto* v = new QVBoxLayout(form_);
    enable_ = new QCheckBox("Enable Kubernetes cluster", form_);
    enable_->setObjectName("k8sEnable");
    v->addWidget(enable_);
    v->addWidget(
        Note("Lightweight local cluster with UI & network integration.", "k8s", env_, form_));
    Space(v, 32);
    expose_ = new QCheckBox("Expose services to local network devices", form_);
    expose_->setObjectName("k8sExposeServices");
    v->addWidget(expose_);
    v->addWidget(
        Note("Includes NodePorts, LoadBalancers, and the Kubernetes API.", "", env_, form_));
    Space(v, 32);
    auto* row = new QHBoxLayout;
    row->setSpacing(16);
    apply_ = ApplyButton(form_);
    auto* reset = new QPushButton("Reset Cluster", form_);
    reset->setObjectName("Reset Cluster");
    row->addWidget(apply_);
    row->addWidget(reset);
    row->addStretch();
    v->addLayout(row);
    v->addStretch();

    vm::VmViewModel* vm = env_.vm;
    // A click stores the setting at once; the Apply button is what puts it into effect through
    // setK8sEnabled().
    connect(enable_, &QCheckBox::clicked, this,
            [vm](bool on) { vm->updateConfigBool(&VmConfig::k8sEnable, on); });
    connect(expose_, &QCheckBox::clicked, this,
            [vm](bool on) { vm->updateConfigBool(&VmConfig::k8sExposeServices, on); });
    connect(apply_, &QPushButton::clicked, this, [this, vm] {
      // The box is read at the moment of the click, when the capture is made, and not when the
      // posted turn runs; a later toggle does not change what is applied.
      Post(env_, [vm, on = enable_->isChecked()] { vm->setK8sEnabled(on, true).Detach(); });
    });
    connect(reset, &QPushButton::clicked, this, [this, vm] {
      Confirm(env_.main, this, "resetK8sAlert", kResetK8sTitle, kResetK8sMessage, "Reset",
              [vm] { ResetCluster(vm).Detach(); });
    });
    auto cfg = [this](const auto&) { fromConfig(); };
    subs_.push_back(vm->config.Subscribe(cfg));
    subs_.push_back(vm->appliedConfig.Subscribe(cfg));
    fromConfig();
  }
  QPushButton* applyButton() const override { return apply_; }

 protected:
  void showEvent(QShowEvent* e) override {
    WrappedPane::showEvent(e);
    fromConfig();
  }

 private:
  void fromConfig() {
    // Without a configuration the boxes keep what they show. Setting them does not emit clicked,
    // so nothing is sent back.
    if (const auto& c = *env_.vm->config) {
      enable_->setChecked(c->k8sEnable);
      expose_->setChecked(c->k8sExposeServices);
    }
    apply_->setEnabled(ApplyEnabled(*env_.vm->config, *env_.vm->appliedConfig));
  }

  QCheckBox *enable_, *expose_;
  QPushButton* apply_;
};

// ---- Storage

exec::Task<void> ResetDockerData(vm::VmViewModel* vm) {
  // The record is copied out of the container list first, because it is needed to start the
  // machine again after its data is deleted.
  std::optional<ContainerRecord> docker = DockerMachine(*vm->containers);
  if (!docker) co_return;
  auto deleting = vm->deleteContainer(*docker);
  co_await std::move(deleting);
  auto starting = vm->startContainer(*docker);
  co_await std::move(starting);
}

exec::Task<void> ResetAllData(vm::VmViewModel* vm) {
  auto resetting = vm->resetData();
  vm::RpcStatus r = co_await std::move(resetting);
  // A refused reset is reported and ends the task. Going on would wait for a stop that this reset
  // did not bring about.
  if (!r) {
    vm->setError(VmError::resetDataError(Cause::Rpc(r.error().text)));
    co_return;
  }
  // The start request must wait until the service has stopped, otherwise it could reach the one
  // that is still shutting down.
  auto stopped = vm->waitForState(VmState::stopped);
  co_await std::move(stopped);
  auto started = vm->reportGuiStarted(true);
  co_await std::move(started);
}

class StoragePane : public WrappedPane {
 public:
  StoragePane(const SettingsEnv& env, QWidget* parent) : WrappedPane(env, parent) {
    auto* v = new QVBoxLayout(form_);
    hide_ = new QCheckBox(Title("Hide Tamsider volume (shared Docker & Linux files)"), form_);
    hide_->setObjectName("mountHideShared");
    v->addWidget(hide_);
    auto* row = new QHBoxLayout;
    auto* label = new QLabel("Data location", form_);
    picker_ = new QComboBox(form_);
    picker_->setObjectName("dataLocation");
    picker_->setMaximumWidth(256);
    picker_->setMinimumWidth(160);
    label->setBuddy(picker_);
    row->addWidget(label);
    row->addWidget(picker_);
    row->addStretch();
    v->addLayout(row);
    Space(v, 32);
    struct ResetButton {
      const char* title;
      ResetKind kind;
    };
    for (const ResetButton& b : {ResetButton{"Reset Docker Data", ResetKind::dockerData},
                                 ResetButton{"Reset Kubernetes Cluster", ResetKind::k8sCluster},
                                 ResetButton{"Reset All Data", ResetKind::allData}}) {
      auto* button = new QPushButton(b.title, form_);
      button->setObjectName(b.title);
      v->addWidget(button, 0, Qt::AlignLeft);
      // Copied because `b` refers to an element of a temporary list that ends with the loop, long
      // before a button is clicked.
      const ResetKind kind = b.kind;
      connect(button, &QPushButton::clicked, this, [this, kind] { confirmReset(kind); });
    }
    Space(v, 32);
    apply_ = ApplyButton(form_);
    v->addWidget(apply_, 0, Qt::AlignLeft);
    v->addStretch();

    vm::VmViewModel* vm = env_.vm;
    connect(hide_, &QCheckBox::clicked, this, [this, vm](bool on) {
      mountHideShared_ = on;
      vm->updateConfigBool(&VmConfig::mountHideShared, on);
    });
    // The activated signal also comes when the current row is chosen again, and it stays silent
    // for the setCurrentIndex() in fromConfig(), so rebuilding the list does not look like a
    // choice.
    connect(picker_, &QComboBox::activated, this, [this](int i) { picked(i); });
    connect(apply_, &QPushButton::clicked, this,
            [this, vm] { Post(env_, [vm] { vm->restart().Detach(); }); });
    auto cfg = [this](const auto&) { fromConfig(); };
    subs_.push_back(vm->config.Subscribe(cfg));
    subs_.push_back(vm->appliedConfig.Subscribe(cfg));
    fromConfig();
  }
  QPushButton* applyButton() const override { return apply_; }

 protected:
  void showEvent(QShowEvent* e) override {
    WrappedPane::showEvent(e);
    fromConfig();
  }

 private:
  // Takes the stored values if there are any, then rebuilds the picker from scratch, since its
  // rows depend on the folder in use.
  void fromConfig() {
    if (const auto& c = *env_.vm->config) {
      mountHideShared_ = c->mountHideShared;
      dataDir_ = c->dataDir;
    }
    hide_->setChecked(mountHideShared_);
    rows_ = DataLocationRows(dataDir_);
    picker_->clear();
    const DirItem selected = SelectedDirItem(dataDir_);
    for (const DirRow& r : rows_) {
      if (r.title.empty()) {
        // A row with an empty title becomes a separator. It takes up an index in the picker just
        // as it does in `rows_`, which keeps the two lists aligned for tagAt().
        picker_->insertSeparator(picker_->count());
        continue;
      }
      picker_->addItem(Q(r.title));
      // The row just added is the last one, so count() - 1 is its index, separators included.
      if (r.tag == selected) picker_->setCurrentIndex(picker_->count() - 1);
    }
    apply_->setEnabled(ApplyEnabled(*env_.vm->config, *env_.vm->appliedConfig));
  }
  // Maps a picker index to the tag of the row at the same position. With a folder, a separator and
  // another folder, index 2 gives the third row's tag; an index outside the list gives nothing.
  std::optional<DirItem> tagAt(int index) const {
    int i = 0;
    for (const DirRow& r : rows_) {
      if (i == index) return r.tag;
      ++i;
    }
    return std::nullopt;
  }
  void picked(int index) {
    // Must be read before fromConfig() below, which replaces `rows_`. The tag is a copy and
    // survives that.
    std::optional<DirItem> tag = tagAt(index);
    // The picker goes on showing the stored folder; a new one shows once it is stored.
    fromConfig();
    if (!tag) return;
    switch (tag->kind) {
      case DirItem::Kind::def:
        dataDir_.reset();
        env_.vm->updateConfigOptionalString(&VmConfig::dataDir, std::nullopt);
        fromConfig();
        break;
      case DirItem::Kind::custom:
        break;
      case DirItem::Kind::other:
        // Opens the chooser in a later turn, after the picker's signal has returned, and only if
        // the pane still exists.
        Post(env_, [self = QPointer<StoragePane>(this)] {
          if (self) self->pickFolder();
        });
        break;
    }
  }
  void pickFolder() {
    // The chooser starts in the stored folder, or in the default one when none is set.
    const std::string start = dataDir_.value_or(env_.defaultDataDir);
    std::optional<std::string> path;
    // A callback in the environment takes the place of the Qt dialog; it returns no value when
    // nothing was chosen.
    if (env_.pickFolder) {
      path = env_.pickFolder(this, start);
    } else {
      const QString p = QFileDialog::getExistingDirectory(
          window(), "Data location", Q(start),
          QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
      // Qt returns an empty string for a cancelled dialog. `path` then stays unset, and the
      // configuration is left alone.
      if (!p.isEmpty()) path = p.toStdString();
    }
    if (!path) return;
    env_.vm->updateConfigOptionalString(&VmConfig::dataDir,
                                        DataDirToStore(*path, env_.defaultDataDir));
  }
  void confirmReset(ResetKind kind) {
    const ResetAlert a = ResetAlertFor(kind);
    vm::VmViewModel* vm = env_.vm;
    // Indexed by the numeric value of `kind`, so the order must match the enumerators of
    // ResetKind; a new kind needs an entry here as well as a case in the switch below.
    const char* names[] = {"resetDockerAlert", "resetK8sAlert", "resetAllAlert"};
    Confirm(env_.main, this, names[static_cast<int>(kind)], a.title, a.message, "Reset",
            [vm, kind] {
              switch (kind) {
                case ResetKind::dockerData:
                  ResetDockerData(vm).Detach();
                  break;
                case ResetKind::k8sCluster:
                  ResetCluster(vm).Detach();
                  break;
                case ResetKind::allData:
                  ResetAllData(vm).Detach();
                  break;
              }
            });
  }

  bool mountHideShared_ = false;
  // Unset means the default folder, which is also how the choice is stored.
  std::optional<std::string> dataDir_;
  // The rows in picker order, separators included; tagAt() relies on that match.
  std::vector<DirRow> rows_;
  QCheckBox* hide_;
  QComboBox* picker_;
  QPushButton* apply_;
};

}  // namespace

uint64_t PhysicalMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long size = sysconf(_SC_PAGESIZE);
  // sysconf() returns -1 when a value cannot be determined. The result is then 0, so callers have
  // to treat 0 as unknown.
  if (pages <= 0 || size <= 0) return 0;
  // Both factors are widened before the multiplication, so a 32-bit `long` does not overflow:
  // 4194304 pages of 4096 bytes give 17179869184, which is 16 GiB.
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(size);
}

int ProcessorCount() {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  // Falls back to one processor, which keeps the result usable as a count when the query fails.
  return n > 0 ? static_cast<int>(n) : 1;
}

SettingsView::SettingsView(SettingsEnv env, QWidget* parent) : QWidget(parent) {
  setObjectName("settings");
  // Runs before the tab icons are requested through SymbolIcon() below.
  ui::EnsureIconTheme();
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(20, 20, 20, 20);
  tabs_ = new QTabWidget(this);
  tabs_->setObjectName("settingsTabs");
  tabs_->setUsesScrollButtons(false);
  tabs_->setMinimumWidth(500);
  struct Tab {
    const char* title;
    const char* symbol;
    const char* tag;
    // A factory per tab, so that the loop below creates, names and adds the panes in list order.
    // The lambdas capture `env` by reference, which holds because they run before this constructor
    // returns.
    std::function<SettingsPane*()> make;
  };
  const std::vector<Tab> list = {
      {"General", "gear", "general", [&] { return new GeneralPane(env, nullptr); }},
      {"System", "cpu", "machine", [&] { return new SystemPane(env, nullptr); }},
      {"Docker", "shippingbox", "docker", [&] { return new DockerPane(env, nullptr); }},
      {"Kubernetes", "helm", "k8s", [&] { return new K8sPane(env, nullptr); }},
      {"Network", "network", "network", [&] { return new NetworkPane(env, nullptr); }},
      {"Storage", "externaldrive", "storage", [&] { return new StoragePane(env, nullptr); }},
  };
  for (const Tab& t : list) {
    // Created without a parent; addTab() moves the pane into the tab widget, which owns it from
    // then on.
    SettingsPane* p = t.make();
    p->setObjectName(QString("pane-") + t.tag);
    tabs_->addTab(p, ui::SymbolIcon(t.symbol), t.title);
  }
  v->addWidget(tabs_);
  auto* save = new QShortcut(QKeySequence::Save, this);
  // Window context makes the shortcut work wherever the focus is in the window, including inside
  // the Docker editor.
  save->setContext(Qt::WindowShortcut);
  connect(save, &QShortcut::activated, this, [this] { (void)applyShortcut(); });
}

SettingsPane* SettingsView::pane(int index) const {
  // The cast holds because the constructor adds nothing but SettingsPane objects as tabs. An index
  // out of range gives a null pointer.
  return static_cast<SettingsPane*>(tabs_->widget(index));
}

bool SettingsView::applyShortcut() {
  auto* p = static_cast<SettingsPane*>(tabs_->currentWidget());
  QPushButton* b = p ? p->applyButton() : nullptr;
  // Refuses when the pane offers no button, or when the button is hidden or disabled, so the
  // shortcut can do no more than a mouse click could.
  if (b == nullptr || !b->isVisible() || !b->isEnabled()) return false;
  // click() emits the same signal as a mouse click, so the pane's own handler does the work and no
  // second path has to be kept in step.
  b->click();
  return true;
}

}  // namespace app::settings
