/*
 * Builds the three first-run pages once, in a stacked widget, and shows the one that flow_ stands
 * on. Clicks and keys change flow_ or form_ first; showStep() or renderForm() then brings the
 * widgets in line, so the widgets mirror that state and do not decide it. Choosing a tile stores
 * the start tab and either finishes or leads to the machine form, whose submission also finishes.
 * Finishing closes the window, so work that must outlast the view is posted to the executor with
 * copies of what it needs and not with the view itself.
 */
#include "app/settings/qt/onboarding.h"

#include <QApplication>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/shell/app/menus.h"
#include "app/ui/qt/views.h"

namespace app::settings {
namespace {

using onboarding::Mode;
using onboarding::OnboardingStep;

// The length is passed along because a string_view need not end in a null character.
QString Q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

// The size is scaled from the inherited font, so a 10 point font gives a 20 point title. The
// pages' titles share one object name, so a lookup has to start from its page.
QLabel* Title(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  QFont f = l->font();
  f.setPointSizeF(f.pointSizeF() * 2.0);
  f.setWeight(QFont::DemiBold);
  l->setFont(f);
  l->setAlignment(Qt::AlignHCenter);
  l->setObjectName("title");
  return l;
}

QLabel* Subtitle(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  QFont f = l->font();
  f.setPointSizeF(f.pointSizeF() * 1.25);
  l->setFont(f);
  l->setWordWrap(true);
  l->setAlignment(Qt::AlignHCenter);
  // A fixed width lets the label take the height its wrapped lines need.
  l->setFixedWidth(450);
  // Measured last, since the font and the word wrap both change the height. The text is not
  // expected to change afterwards; a longer one would need a new measurement.
  l->setMinimumHeight(l->heightForWidth(450));
  l->setForegroundRole(QPalette::PlaceholderText);
  return l;
}

QPushButton* BackButton(QWidget* parent) {
  auto* b = new QPushButton("Back", parent);
  b->setObjectName("Back");
  b->setFlat(true);
  return b;
}

}  // namespace

OnboardingView::OnboardingView(OnboardingEnv env, QWidget* parent)
    : QWidget(parent), env_(std::move(env)) {
  setObjectName("onboarding");
  ui::EnsureIconTheme();
  setFixedSize(725, 550);
  // Lets the view itself hold the focus, so that Return reaches keyPressEvent() on the pages
  // without a text field.
  setFocusPolicy(Qt::StrongFocus);
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(32, 32, 32, 32);
  pages_ = new QStackedWidget(this);
  // The order must match the values of OnboardingStep, because showStep() uses the step as the
  // page index.
  pages_->addWidget(welcomePage());
  pages_->addWidget(modePage());
  pages_->addWidget(createPage());
  v->addWidget(pages_);
  // Subscribed after the pages are built, since the callback renders into their widgets. The
  // callback uses this view; subs_ is the last member and so is destroyed before form_.
  subs_.push_back(env_.vm->containers.Subscribe([this](const auto& list) {
    form_.containersChanged(list);
    renderForm();
  }));
  showStep();
}

OnboardingView::~OnboardingView() = default;

// The page is made without a parent; adding it to pages_ in the constructor hands over its
// ownership. The same holds for the other two pages.
QWidget* OnboardingView::welcomePage() {
  auto* page = new QWidget;
  page->setObjectName("page-welcome");
  auto* v = new QVBoxLayout(page);
  v->addStretch();
  // The application's icon, its colours turning slowly while the page shows.
  icon_ = new ui::AppIconView(page);
  v->addWidget(icon_, 0, Qt::AlignHCenter);
  v->addSpacing(24);
  v->addWidget(Title("Welcome to Tamsider", page));
  v->addSpacing(4);
  v->addWidget(Subtitle("Seamless and efficient Docker and Linux on your computer", page), 0,
               Qt::AlignHCenter);
  v->addSpacing(8);
  v->addStretch();
  auto* legal = new QLabel(page);
  legal->setObjectName("legal");
  legal->setTextFormat(Qt::RichText);
  legal->setForegroundRole(QPalette::PlaceholderText);
  const QString site = QString(app::shell::app::kWebSite).toHtmlEscaped();
  legal->setText("By continuing, you agree to our <a href=\"" + site +
                 "/terms\">terms</a> and <a href=\"" + site + "/privacy\">privacy policy</a>.");
  // The label reports a clicked link instead of opening it, so the environment decides how to open
  // it. Without openWebUrl a click does nothing.
  connect(legal, &QLabel::linkActivated, this, [this](const QString& u) {
    if (env_.openWebUrl) env_.openWebUrl(u.toStdString());
  });
  v->addWidget(legal, 0, Qt::AlignHCenter);
  v->addSpacing(16);
  // The flow moves first, because showStep() reads the step from it. Return on this page takes the
  // same two steps in keyPressEvent().
  auto next = [this] {
    flow_.next();
    showStep();
  };
  auto* nextButton = new ui::CtaButton("Next", next, page);
  nextButton->setObjectName("Next");
  v->addWidget(nextButton, 0, Qt::AlignHCenter);
  return page;
}

QWidget* OnboardingView::modePage() {
  auto* page = new QWidget;
  page->setObjectName("page-mode");
  auto* v = new QVBoxLayout(page);
  v->addSpacing(16);
  v->addWidget(Title("What do you want to use?", page));
  v->addSpacing(4);
  v->addWidget(Subtitle(QString::fromUtf8(
                            "Don\u2019t worry, you can always change this later and pick both."),
                        page),
               0, Qt::AlignHCenter);
  v->addStretch();
  auto* tiles = new QHBoxLayout;
  tiles->setSpacing(24);
  tiles->addStretch();
  struct Tile {
    const char* symbol;
    const char* title;
    const char* desc;
    Mode mode;
  };
  // The line break in the Linux text gives it a second line, so its column is as tall as one whose
  // description takes two lines and the centred icons can line up.
  for (const Tile& t :
       {Tile{"shippingbox", "Docker", "Build & run Docker containers", Mode::docker},
        Tile{"helm", "Kubernetes", "Test Kubernetes deployments", Mode::kubernetes},
        Tile{"desktopcomputer", "Linux", "Use a full Linux system\n ", Mode::linux_}}) {
    auto* b = new QPushButton(page);
    b->setObjectName(t.title);
    b->setFixedSize(175, 175);
    auto* col = new QVBoxLayout(b);
    col->setContentsMargins(16, 16, 16, 16);
    col->addStretch();
    auto* icon = new QLabel(b);
    icon->setPixmap(ui::SymbolIcon(t.symbol).pixmap(48, 48));
    icon->setAlignment(Qt::AlignCenter);
    col->addWidget(icon);
    col->addSpacing(8);
    auto* title = new QLabel(t.title, b);
    QFont tf = title->font();
    tf.setPointSizeF(tf.pointSizeF() * 1.25);
    tf.setWeight(QFont::Medium);
    title->setFont(tf);
    title->setAlignment(Qt::AlignCenter);
    col->addWidget(title);
    col->addSpacing(2);
    auto* desc = new QLabel(t.desc, b);
    // Plain text keeps that line break, which rich text would fold into a space.
    desc->setTextFormat(Qt::PlainText);
    desc->setWordWrap(true);
    desc->setAlignment(Qt::AlignCenter);
    desc->setForegroundRole(QPalette::PlaceholderText);
    col->addWidget(desc);
    col->addStretch();
    // The labels pass clicks to the tile.
    for (QLabel* l : {icon, title, desc}) l->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Copied, because t refers to an element of a temporary list that is gone by the time a click
    // arrives.
    const Mode m = t.mode;
    connect(b, &QPushButton::clicked, this, [this, m] { choose(m); });
    tiles->addWidget(b);
  }
  tiles->addStretch();
  v->addLayout(tiles);
  v->addStretch();
  auto* row = new QHBoxLayout;
  QPushButton* back = BackButton(page);
  connect(back, &QPushButton::clicked, this, [this] {
    flow_.back();
    showStep();
  });
  row->addWidget(back);
  row->addStretch();
  v->addLayout(row);
  return page;
}

QWidget* OnboardingView::createPage() {
  auto* page = new QWidget;
  page->setObjectName("page-create");
  auto* v = new QVBoxLayout(page);
  v->addSpacing(16);
  v->addWidget(Title("Create a Linux machine", page));
  v->addSpacing(4);
  v->addWidget(
      Subtitle("This is a Linux machine that integrates with your host system. You can use it to "
               "build code, run services, and more.",
               page),
      0, Qt::AlignHCenter);
  v->addStretch();
  auto* formBox = new QWidget(page);
  formBox->setMinimumWidth(200);
  auto* form = new QFormLayout(formBox);
  name_ = new QLineEdit(formBox);
  name_->setObjectName("name");
  form->addRow("Name", name_);
  nameError_ = new QLabel(formBox);
  nameError_->setObjectName("nameError");
  nameError_->setStyleSheet("color: #d70015;");
  form->addRow("", nameError_);
  distro_ = new QComboBox(formBox);
  distro_->setObjectName("distro");
  // The item data has to be the distribution's integer value: renderForm() selects by it and the
  // handler below casts it back.
  ui::FillDistroPicker(distro_);
  form->addRow("Distribution", distro_);
  reason_ = new QLabel(formBox);
  reason_->setObjectName("distroReason");
  reason_->setWordWrap(true);
  reason_->setForegroundRole(QPalette::PlaceholderText);
  form->addRow("", reason_);
  version_ = new QComboBox(formBox);
  version_->setObjectName("version");
  form->addRow("Version", version_);
  auto* center = new QHBoxLayout;
  center->addStretch();
  center->addWidget(formBox);
  center->addStretch();
  v->addLayout(center);
  v->addStretch();
  auto* row = new QHBoxLayout;
  QPushButton* back = BackButton(page);
  connect(back, &QPushButton::clicked, this, [this] {
    flow_.back();
    showStep();
  });
  row->addWidget(back);
  row->addStretch();
  create_ = new ui::CtaButton(
      "Create", [this] { createMachine(); }, page);
  create_->setObjectName("Create");
  row->addWidget(create_);
  row->addStretch();
  v->addLayout(row);

  // textEdited comes from the user's typing and not from setText(), so renderForm() can write the
  // field without feeding the form again.
  connect(name_, &QLineEdit::textEdited, this, [this](const QString& t) {
    form_.setName(t.toStdString());
    renderForm();
  });
  // Return both submits the field and reaches the view's Create key; the form commits once.
  connect(name_, &QLineEdit::returnPressed, this, [this] { createMachine(); });
  // The form may change the version list and the Create state with the distribution, so the whole
  // form is drawn again. Picks that arrive while renderForm() is filling the pickers are ignored.
  connect(distro_, &QComboBox::activated, this, [this](int i) {
    if (rendering_) return;
    form_.setDistro(static_cast<catalogue::Distro>(distro_->itemData(i).toInt()));
    renderForm();
  });
  connect(version_, &QComboBox::activated, this, [this](int i) {
    if (rendering_) return;
    // The form takes the key in the item data; the label is for display.
    form_.setVersion(version_->itemData(i).toString().toStdString());
    renderForm();
  });
  return page;
}

void OnboardingView::keyPressEvent(QKeyEvent* e) {
  if (e->key() != Qt::Key_Return && e->key() != Qt::Key_Enter) {
    QWidget::keyPressEvent(e);
    return;
  }
  switch (flow_.step()) {
    case OnboardingStep::welcome:
      flow_.next();
      showStep();
      break;
    // No tile is the default, so Return does nothing here; it is still consumed and not passed to
    // the parent.
    case OnboardingStep::mode:
      break;
    case OnboardingStep::create:
      createMachine();
      break;
  }
}

// Runs each time the create page is entered, so going back and returning discards what was typed.
void OnboardingView::resetForm() {
  form_ = machineforms::NewMachineForm();
  // A new form has not heard the earlier list changes, so it is given the present list before it
  // is drawn.
  form_.shown(*env_.vm->containers);
  renderForm();
}

void OnboardingView::renderForm() {
  // name_ stays null until createPage() has run; before that there is nothing to draw.
  if (name_ == nullptr) return;
  rendering_ = true;
  // Written only when it differs: setText() moves the cursor to the end, which would disturb
  // typing in the middle of a name.
  if (name_->text().toStdString() != form_.name()) name_->setText(Q(form_.name()));
  const std::string_view err = form_.check().errorText();
  nameError_->setText(Q(err));
  nameError_->setVisible(!err.empty());
  distro_->setCurrentIndex(distro_->findData(static_cast<int>(form_.distro())));
  // The list is rebuilt on each render, since the versions depend on the form's distribution.
  version_->clear();
  for (const machineforms::VersionItem& it : form_.versionItems()) {
    if (it.separatorAbove) version_->insertSeparator(version_->count());
    version_->addItem(Q(it.label), Q(it.key));
  }
  // Selected by key and not by position, because separators take rows too: with one above the
  // second version, that version sits at row 2. A key that is not in the list gives -1, which
  // leaves the picker without a selection.
  version_->setCurrentIndex(version_->findData(Q(form_.version())));
  version_->setEnabled(form_.versionPickerEnabled());
  // A distribution the guest does not make: why, and no Create.
  const std::string_view why = catalogue::UnavailableReason(form_.distro());
  reason_->setText(Q(why));
  reason_->setVisible(!why.empty());
  create_->setEnabled(form_.canCreate());
  rendering_ = false;
}

void OnboardingView::showStep() {
  // Before the page is switched, so it never appears with the fields of an earlier visit.
  if (flow_.step() == OnboardingStep::create) resetForm();
  pages_->setCurrentIndex(static_cast<int>(flow_.step()));
  // The icon turns while the welcome page shows, from its start each time it shows again.
  if (flow_.step() == OnboardingStep::welcome) {
    icon_->start();
  } else {
    icon_->stop();
  }
  if (flow_.step() == OnboardingStep::create) {
    // The focus moves on each step, or it could stay with a widget of the page just left and
    // Return would go astray.
    name_->setFocus();
  } else {
    setFocus();
  }
}

void OnboardingView::choose(Mode m) {
  const onboarding::ModeOutcome o = onboarding::ChooseMode(m);
  // A failed save is logged and the flow goes on: losing the start tab is no reason to hold up the
  // first run.
  if (base::Status st = env_.prefs->Set(prefs::kRootSelectedTab, o.tab); !st && env_.log) {
    env_.log("preferences: " + st.error().message());
  }
  // Captures the view model and not this view, which finish() below may close before the work is
  // done.
  if (o.enableK8s) {
    env_.main->Post([vm = env_.vm] { onboarding::EnableK8sWhenConfigured(vm).Detach(); });
  }
  if (o.finish) {
    finish();
    return;
  }
  flow_.create();
  showStep();
}

void OnboardingView::createMachine() {
  if (flow_.step() != OnboardingStep::create) return;
  // Empty when the form cannot be submitted or already was. Return in the name field can arrive
  // twice, through returnPressed and through keyPressEvent(), and the second call must not create
  // another machine.
  std::optional<machineforms::CreateParams> params = form_.commit();
  if (!params) return;
  // The parameters are copied into the task and its result is not awaited, so the window closes
  // without waiting for the machine.
  env_.main->Post([vm = env_.vm, p = *params] { onboarding::CreateFirstMachine(vm, p).Detach(); });
  finish();
}

void OnboardingView::finish() {
  prefs::Store* p = env_.prefs;
  // Holds a copy of the log function, not this view, because the posted task below uses it when
  // the view may be gone.
  auto log = [l = env_.log](const base::Status& st) {
    if (!st && l) l("preferences: " + st.error().message());
  };
  // Stored at once and not in the posted task, so onboarding counts as completed before the window
  // starts to close.
  log(p->Set(prefs::kOnboardingCompleted, true));
  auto open = env_.openAppUrl;
  // Turns null if the window is destroyed before the task runs; the main window is then still
  // opened and the last preference still stored.
  QPointer<QWidget> w = window();
  // The window goes at the next turn: this view is inside one of its own signals now.
  env_.main->Post([w, open, p, log] {
    if (w) w->close();
    if (open) open("main");
    log(p->Set(prefs::kGlobalShowMenubarExtra, true));
  });
}

}  // namespace app::settings
