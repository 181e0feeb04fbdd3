#include "app/machines/qt/logsview.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>

namespace app::logsqt {
namespace {

logs::LogsConfig Config(logs::LogLauncher* l) {
  return {.launcher = l,
          .kubectlExe = "/x/kubectl",
          .dockerSocket = "/run/tams/docker.sock",
          .log = [](const std::string&) {}};
}

// The format the view draws the character at `pos` in: the document's format of it with the
// styles its line's layout got when the line was measured (as for drawing it).
QTextCharFormat FormatAt(LogsTextView& v, int pos) {
  QTextCursor c(v.document());
  c.setPosition(pos);
  c.setPosition(pos + 1, QTextCursor::KeepAnchor);
  QTextCharFormat f = c.charFormat();
  QTextBlock b = v.document()->findBlock(pos);
  (void)v.document()->documentLayout()->blockBoundingRect(b);
  for (const QTextLayout::FormatRange& r : b.layout()->formats()) {
    const int at = pos - b.position();
    if (at >= r.start && at < r.start + r.length) f.merge(r.format);
  }
  return f;
}

bool WaitFor(const std::function<bool()>& f, int ms = 10'000) {
  QElapsedTimer t;
  t.start();
  while (!f() && t.elapsed() < ms) QTest::qWait(10);
  return f();
}

TEST(LogsTextView, DrawsTheStylesOfARealChildsOutput) {
  logs::RealLauncher rl;
  logs::LogsViewModel model(Config(&rl));
  LogStreamWatch watch(&model);
  LogsTextView view(&model);
  view.resize(600, 400);
  view.show();
  model.start("/bin/sh",
              {"-c", "printf '\\033[31mred \\033[1mboth \\033[0mplain http://ab.io/x\\n'; exit 1"},
              false);
  const QString want = "red both plain http://ab.io/x\nFailed with status 1\n";
  ASSERT_TRUE(WaitFor([&] { return view.toPlainText() == want; }))
      << view.toPlainText().toStdString();
  EXPECT_TRUE(view.isReadOnly());
  QColor red = view.paletteColor(1);
  QTextCharFormat f = FormatAt(view, 0);  // "r"
  EXPECT_EQ(f.foreground().color(), red);
  EXPECT_EQ(f.font().weight(), QFont::Normal);
  EXPECT_DOUBLE_EQ(f.font().pointSizeF(), 12.5);
  f = FormatAt(view, 4);  // "b" of both
  EXPECT_EQ(f.foreground().color(), red);
  EXPECT_EQ(f.font().weight(), QFont::Bold);
  f = FormatAt(view, 9);                                      // "p" of plain
  EXPECT_FALSE(f.hasProperty(QTextFormat::ForegroundBrush));  // the palette's text colour
  EXPECT_EQ(f.font().weight(), QFont::Normal);
  f = FormatAt(view, 16);  // inside the link
  EXPECT_TRUE(f.isAnchor());
  EXPECT_EQ(view.linkAtPosition(16), "http://ab.io/x");
  EXPECT_EQ(view.linkAtPosition(14), "");
  f = FormatAt(view, want.indexOf("Failed"));
  EXPECT_EQ(f.foreground().color(), red);
  EXPECT_EQ(f.font().weight(), QFont::Bold);
}

TEST(LogsTextView, DifferentLinksShareTheirFormats) {
  logs::RealLauncher rl;
  logs::LogsViewModel model(Config(&rl));
  LogsTextView view(&model);
  for (int i = 0; i < 200; ++i) {
    model.appendLine("GET http://host.io/item/" + std::to_string(i) + "\n");
  }
  // Every line measured (and so styled), as if each had been on the screen.
  auto measureAll = [&] {
    for (QTextBlock b = view.document()->begin(); b.isValid(); b = b.next()) {
      (void)view.document()->documentLayout()->blockBoundingRect(b);
    }
  };
  view.redraw();
  measureAll();
  qsizetype formats = view.document()->allFormats().size();
  for (int i = 200; i < 2000; ++i) {
    model.appendLine("GET http://host.io/item/" + std::to_string(i) + "\n");
  }
  view.redraw();
  measureAll();
  EXPECT_EQ(view.document()->allFormats().size(), formats);
  QTextBlock last = view.document()->lastBlock().previous();
  ASSERT_EQ(last.layout()->formats().size(), 1);  // the link, styled
  EXPECT_TRUE(last.layout()->formats()[0].format.fontUnderline());
  int pos = static_cast<int>(view.toPlainText().lastIndexOf("http://"));
  EXPECT_EQ(view.linkAtPosition(pos + 3), "http://host.io/item/1999");
  EXPECT_EQ(view.linkAtPosition(pos - 1), "");
}

TEST(LogsTextView, ManyLinesWithinOneIntervalAreOneRedraw) {
  logs::RealLauncher rl;
  logs::LogsViewModel model(Config(&rl));
  LogsTextView view(&model);
  view.show();
  uint64_t before = view.redraws();
  for (int i = 0; i < 1000; ++i) model.appendLine("line " + std::to_string(i) + "\n");
  EXPECT_EQ(view.redraws(), before);  // nothing before the interval has passed
  ASSERT_TRUE(WaitFor([&] { return view.redraws() > before; }));
  QTest::qWait(3 * LogsTextView::kRedrawIntervalMs);
  EXPECT_EQ(view.redraws(), before + 1);
  EXPECT_EQ(view.document()->blockCount(), 1001);
  // Clear empties the view on the next redraw.
  model.clearCommand();
  ASSERT_TRUE(WaitFor([&] { return view.toPlainText().isEmpty(); }));
}

TEST(LogsTextView, FollowsTheEndOnlyWhileAtTheEnd) {
  logs::RealLauncher rl;
  logs::LogsViewModel model(Config(&rl));
  LogsTextView view(&model);
  view.resize(400, 200);
  view.show();
  for (int i = 0; i < 500; ++i) model.appendLine("line " + std::to_string(i) + "\n");
  view.redraw();
  QScrollBar* bar = view.verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum());
  for (int i = 0; i < 100; ++i) model.appendLine("more\n");
  view.redraw();
  EXPECT_EQ(bar->value(), bar->maximum());  // at the end: follows
  bar->setValue(10);
  for (int i = 0; i < 100; ++i) model.appendLine("more\n");
  view.redraw();
  EXPECT_EQ(bar->value(), 10);  // scrolled up: stays put
  EXPECT_LT(bar->value(), bar->maximum());
}

TEST(LogsTextView, ScrolledUpTheSameLinesStayInViewWhileTheFrontIsCut) {
  logs::RealLauncher rl;
  logs::LogsViewModel model(Config(&rl));
  LogsTextView view(&model);
  view.resize(400, 200);
  view.show();
  auto fill = [&](int from, int n) {
    for (int i = from; i < from + n; ++i) {
      std::string l = "line " + std::to_string(i) + " ";
      l.resize(99, '.');
      model.appendLine(l + "\n");
    }
    view.redraw();
  };
  fill(0, 8000);  // past the cap: 7,500 lines of 100 units
  QScrollBar* bar = view.verticalScrollBar();
  bar->setValue(bar->maximum() / 2);
  QApplication::processEvents();
  QString top = view.cursorForPosition(QPoint(1, 1)).block().text();
  fill(8000, 500);  // cuts 500 lines from the front
  QApplication::processEvents();
  EXPECT_EQ(view.cursorForPosition(QPoint(1, 1)).block().text(), top);
  EXPECT_LT(bar->value(), bar->maximum());
}

TEST(LogsTextView, TheViewKeepsTheCappedText) {
  logs::RealLauncher rl;
  logs::LogsViewModel model(Config(&rl));
  LogsTextView view(&model);
  view.show();
  std::string line(99, 'x');
  line += '\n';
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 4000; ++i) model.appendLine("\x1b[3" + std::to_string(i % 8) + "m" + line);
    view.redraw();
    // Same characters as the model, the front cut as the model's was.
    EXPECT_EQ(view.document()->characterCount() - 1, static_cast<int>(model.contents().size()));
  }
  EXPECT_EQ(model.contents().size(), logtext::kLimit);
  EXPECT_EQ(view.toPlainText().toStdString(), model.copyAllText());
}

}  // namespace
}  // namespace app::logsqt

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
