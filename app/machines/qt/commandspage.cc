// File: app/machines/qt/commandspage.cc
#include "app/machines/qt/commandspage.h"

#include <QClipboard>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace app::machines::qt {

namespace {

// Maps a section's symbol name to a freedesktop theme icon by a linear search. An unknown name
// gives a null icon, whose pixmap is empty, so the header would show its title without a picture.
// A new symbol in CommandSections therefore needs an entry here as well.
QIcon SectionIcon(const std::string& symbol) {
  static const std::pair<const char*, const char*> kMap[] = {
      {"info.circle.fill", "dialog-information-symbolic"},
      {"shippingbox.fill", "package-x-generic-symbolic"},
      {"terminal.fill", "utilities-terminal-symbolic"},
      {"network", "network-workgroup-symbolic"},
      {"macwindow", "video-display-symbolic"},
      {"folder.fill", "folder-symbolic"},
  };
  for (const auto& [from, to] : kMap) {
    if (symbol == from) return QIcon::fromTheme(to);
  }
  return {};
}

// Makes a word-wrapped label that has no parent yet; the layout it is added to gives it one. The
// scale multiplies the default point size, so 1.2 turns 10 points into 12.
QLabel* Wrapped(const QString& text, double scale, bool bold, bool secondary) {
  auto* l = new QLabel(text);
  l->setWordWrap(true);
  // Plain text stops Qt from guessing at rich text and keeps line breaks, which the two-line SSH
  // description relies on.
  l->setTextFormat(Qt::PlainText);
  QFont f = l->font();
  f.setPointSizeF(f.pointSizeF() * scale);
  f.setBold(bold);
  l->setFont(f);
  if (secondary) l->setForegroundRole(QPalette::PlaceholderText);
  return l;
}

}  // namespace

// Built once on the first call and kept for the life of the program, so the reference and the
// pointers to literals inside it stay valid. A null section description means no description
// label, except for "SSH" and "File transfer", whose texts the page constructor fills in by title.
const std::vector<CommandSectionText>& CommandSections() {
  static const std::vector<CommandSectionText> kSections = {
      {"info.circle.fill",
       "Get started",
       nullptr,
       {{"All-purpose command: tams",
         "Manage Tamsider and its machines, start a shell, or run a Linux command.", "tams"}}},
      {"shippingbox.fill",
       "Docker",
       "Use the included Docker commands directly from the host. No Linux machines needed.",
       {{"Main command", "Build and run containers, and more.", "docker help"},
        {"Compose", "Build and run multiple containers at once.", "docker compose"},
        {"Run a container",
         "Start an example server and access it at [localhost](http://localhost/).",
         "docker run -it -p 80:80 docker/getting-started"}}},
      {"terminal.fill",
       "Command line",
       "Environment variables and SSH agent are forwarded by default.",
       {{"Start a shell", "Log in as the default user in the machine you used most recently.",
         "tams"},
        {"Log in as a specific user and machine",
         "Use the same flags as \xE2\x80\x9Ctams shell\xE2\x80\x9D.", "tams -m debian -u root"},
        {"Run a command",
         "Prefix any command with \xE2\x80\x9Ctams\xE2\x80\x9D to run it in a Linux machine.",
         "tams uname -a"}}},
      {"network",
       "SSH",
       nullptr,
       {{"Log in", "Run a command or log in to the default machine.", "ssh tams"},
        {"Specify machine and user", "Run a command or log in as a specific user and machine.",
         "ssh root@ubuntu@tams"},
        {"Connection details for other apps",
         "For apps that don\xE2\x80\x99t use OpenSSH, you can use the following details.",
         "Host: localhost\nPort: 32222\nUser: default (or root@ubuntu)\nPrivate key: "
         "~/.tamsider/ssh/id_ed25519",
         true}}},
      {"macwindow",
       "Linux \xE2\x86\x92 host",
       nullptr,
       {{"Start a host shell", "Start a shell on the host from Linux.", "tams-host"},
        {"Run a host command", "Run a command on the host from Linux.", "tams-host uname -a"}}},
      {"folder.fill",
       "File transfer",
       nullptr,
       {{"Copy files from the host to Linux",
         "Push from the host to the default Linux machine's home folder.", "tams push example.txt"},
        {"Copy files from Linux to the host",
         "Pull from the default Linux machine's home folder to the host.",
         "tams pull example.txt"}}},
  };
  return kSections;
}

// Used both when the page is built and on each later change of the flag, so the two texts cannot
// drift apart. The hint goes on a second line of the same string, and the first sentence is always
// there.
std::string SshDescription(bool sshConfigWritable) {
  std::string s = "SSH is also supported. You can use this with apps like Visual Studio Code.";
  if (!sshConfigWritable) {
    s += "\nSee \xE2\x80\x9Ctams ssh\xE2\x80\x9D for instructions to add Tamsider to your SSH "
         "config.";
  }
  return s;
}

std::string FilesDescription() {
  // The first piece is made a std::string because two string literals cannot be joined with +.
  return std::string("You can also use shared folders at ~/") + "Tamsider" +
         " and /mnt/mac to transfer files.";
}

// Builds the whole page once from CommandSections: a header, an optional description and the
// command boxes for each section. Afterwards only the SSH description changes, through the
// subscription at the end. The executor and the view model are kept as raw pointers and used again
// on each show, so both must outlive the page.
CommandsPage::CommandsPage(exec::Executor* main, vm::VmViewModel* vm, QWidget* parent)
    : QScrollArea(parent), main_(main), vm_(vm) {
  setWindowTitle("Commands");
  // Lets the content follow the width of the viewport, so the labels wrap instead of forcing a
  // horizontal scroll.
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
  auto* content = new QWidget;
  content->setObjectName("commandsContent");
  auto* column = new QVBoxLayout(content);
  column->setSpacing(32);
  const QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  for (const CommandSectionText& sec : CommandSections()) {
    auto* section = new QWidget;
    auto* sv = new QVBoxLayout(section);
    sv->setContentsMargins(8, 8, 8, 8);
    auto* header = new QHBoxLayout;
    auto* icon = new QLabel;
    icon->setPixmap(SectionIcon(sec.systemImage).pixmap(22, 22));
    header->addWidget(icon);
    header->addWidget(Wrapped(QString::fromUtf8(sec.title), 1.5, true, false), 1);
    sv->addLayout(header);
    // A std::string must not be built from a null pointer, so a missing description becomes an
    // empty one.
    std::string desc = sec.desc ? sec.desc : "";
    const std::string title = sec.title;
    // The match is on the exact title shown to the user, so renaming either section in the table
    // must be done here too, or its description disappears.
    if (title == "SSH") desc = SshDescription(*vm_->isSshConfigWritable);
    if (title == "File transfer") desc = FilesDescription();
    if (!desc.empty()) {
      QLabel* d = Wrapped(QString::fromUtf8(desc.c_str()), 1.2, false, true);
      if (title == "SSH") {
        d->setObjectName("sshDescription");
        // Kept so that the subscription below can replace the text. SshDescription never returns
        // an empty string, so the label exists whenever the table has an "SSH" section.
        sshDesc_ = d;
      }
      sv->addWidget(d);
    }
    for (const CommandBoxText& box : sec.boxes) {
      auto* b = new QWidget;
      auto* bv = new QVBoxLayout(b);
      bv->setContentsMargins(0, 4, 0, 0);
      bv->setSpacing(2);
      bv->addWidget(Wrapped(QString::fromUtf8(box.title), 1.2, true, false));
      if (box.desc) {
        auto* d = new QLabel;
        // Box descriptions are Markdown, unlike section descriptions, because one of them carries
        // a link.
        d->setTextFormat(Qt::MarkdownText);
        d->setText(QString::fromUtf8(box.desc));
        d->setWordWrap(true);
        // Makes a click open the link in the browser; by default the label would only emit a
        // signal.
        d->setOpenExternalLinks(true);
        d->setForegroundRole(QPalette::PlaceholderText);
        bv->addWidget(d);
      }
      const QString command = QString::fromUtf8(box.command);
      // A selectable box becomes a label whose parts can be marked and copied one by one, which
      // suits the multi-line connection details. It is not added to commands_, so the 14 boxes in
      // the table give 13 copy buttons.
      if (box.selectable) {
        auto* t = new QLabel(command);
        t->setObjectName("selectableCommand");
        t->setTextFormat(Qt::PlainText);
        t->setFont(mono);
        t->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        t->setStyleSheet("padding: 4px; border-radius: 4px; background: palette(midlight);");
        bv->addWidget(t);
      } else {
        auto* t = new QPushButton(command);
        t->setObjectName("copyCommand");
        t->setFont(mono);
        t->setFlat(true);
        t->setCursor(Qt::PointingHandCursor);
        t->setToolTip("Click to copy");
        t->setStyleSheet(
            "QPushButton { text-align: left; padding: 4px; border-radius: 4px;"
            " background: palette(midlight); }");
        // The lambda holds its own copy of the string, since the local one ends with this pass of
        // the loop. It copies that string and not the button's text, so the clipboard gets the
        // command exactly. With the button as context, the connection ends when the button is
        // destroyed.
        connect(t, &QPushButton::clicked, t,
                [command] { QGuiApplication::clipboard()->setText(command); });
        // Appended while the page is built, which gives commands() its page order. The pointers do
        // not own the buttons; the widget tree does.
        commands_.push_back(t);
        bv->addWidget(t);
      }
      sv->addWidget(b);
    }
    column->addWidget(section);
  }
  // Takes up the spare height when the window is taller than the content, so the sections stay
  // together at the top.
  column->addStretch();
  // Comes after the layout is filled, as QScrollArea expects, and hands the content widget over to
  // the scroll area.
  setWidget(content);
  // Subscribes after the label is made, so a change finds something to update. The callback uses
  // this page, and its handle is kept in sub_ alongside the label it changes.
  sub_ = vm_->isSshConfigWritable.Subscribe([this](const bool& writable) {
    if (sshDesc_) sshDesc_->setText(QString::fromUtf8(SshDescription(writable).c_str()));
  });
}

void CommandsPage::showEvent(QShowEvent* e) {
  QScrollArea::showEvent(e);
  // Runs the check as a task on the executor instead of inside the event handler. The lambda
  // captures the view model and not the page, so it does not depend on the page still existing
  // when it runs. Nothing waits for the result here; the label follows isSshConfigWritable through
  // the subscription.
  main_->Post([vm = vm_] { vm->refreshSshConfigWritable().Detach(); });
}

}  // namespace app::machines::qt
