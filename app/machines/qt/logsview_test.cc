#include "app/machines/qt/logsview.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QFontMetricsF>
#include <QImage>
#include <QScrollBar>
#include <QTest>
#include <QUrl>

namespace app::logsqt {
namespace {

logs::LogsConfig Config(logs::LogLauncher* l) {
  return {.launcher = l,
          .kubectlExe = "/x/kubectl",
          .dockerSocket = "/run/tams/docker.sock",
          .log = [](const std::string&) {}};
}

// Pixels of the viewport near `c` in the band of rows [fromY, toY).
int PixelsNear(LogsTextView& v, QColor c, int fromY, int toY) {
  QImage img = v.viewport()->grab().toImage();
  int n = 0;
  for (int y = std::max(0, fromY); y < std::min(img.height(), toY); ++y) {
    for (int x = 0; x < img.width(); ++x) {
      QColor p = img.pixelColor(x, y);
      if (std::abs(p.red() - c.red()) + std::abs(p.green() - c.green()) +
              std::abs(p.blue() - c.blue()) <
          40) {
        ++n;
      }
    }
  }
  return n;
}

qreal RowHeight(LogsTextView& v) { return 1.2 * QFontMetricsF(v.font()).lineSpacing(); }

// The y of the middle of row `i` of a view whose text starts at the top.
int RowY(LogsTextView& v, int i) {
  return static_cast<int>(LogsTextView::kMargin + (i + 0.5) * RowHeight(v));
}

// Records the addresses the desktop would open.
class UrlRecorder : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> opened;
 public slots:
  void open(const QUrl& u) { opened.append(u); }
};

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
  QColor red = view.paletteColor(1);
  QTextCharFormat f = view.formatAt(0);  // "r"
  EXPECT_EQ(f.foreground().color(), red);
  EXPECT_EQ(f.font().weight(), QFont::Normal);
  EXPECT_DOUBLE_EQ(f.font().pointSizeF(), 12.5);
  f = view.formatAt(4);  // "b" of both
  EXPECT_EQ(f.foreground().color(), red);
  EXPECT_EQ(f.font().weight(), QFont::Bold);
  f = view.formatAt(9);                                       // "p" of plain
  EXPECT_FALSE(f.hasProperty(QTextFormat::ForegroundBrush));  // the palette's text colour
  EXPECT_EQ(f.font().weight(), QFont::Normal);
  f = view.formatAt(16);  // inside the link
  EXPECT_TRUE(f.isAnchor());
  EXPECT_EQ(view.linkAtPosition(16), "http://ab.io/x");
  EXPECT_EQ(view.linkAtPosition(14), "");
  f = view.formatAt(want.indexOf("Failed"));
  EXPECT_EQ(f.foreground().color(), red);
  EXPECT_EQ(f.font().weight(), QFont::Bold);
  // Painted: red in the first row (red, both) and in the second (the error line), none in the
  // empty third.
  const int rh = static_cast<int>(RowHeight(view));
  EXPECT_GT(PixelsNear(view, red, RowY(view, 0) - rh / 2, RowY(view, 0) + rh / 2), 20);
  EXPECT_GT(PixelsNear(view, red, RowY(view, 1) - rh / 2, RowY(view, 1) + rh / 2), 20);
  EXPECT_EQ(PixelsNear(view, red, RowY(view, 2) - rh / 2 + 2, RowY(view, 2) + rh / 2), 0);
}

TEST(LogsTextView, EachLineKeepsItsOwnLinkWhileTheFormatsAreShared) {
  logs::RealLauncher rl;
  logs::LogsViewModel model(Config(&rl));
  LogsTextView view(&model);
  for (int i = 0; i < 2000; ++i) {
    model.appendLine("GET http://host.io/item/" + std::to_string(i) + "\n");
  }
  view.redraw();
  const QString all = view.toPlainText();
  for (int i : {0, 1, 999, 1999}) {
    SCOPED_TRACE(i);
    const int pos =
        static_cast<int>(all.indexOf("http://host.io/item/" + QString::number(i) + "\n"));
    ASSERT_GE(pos, 0);
    EXPECT_EQ(view.linkAtPosition(pos + 3), "http://host.io/item/" + QString::number(i));
    EXPECT_EQ(view.linkAtPosition(pos - 1), "");
    QTextCharFormat f = view.formatAt(pos + 3);
    EXPECT_TRUE(f.isAnchor());
    EXPECT_TRUE(f.fontUnderline());
    EXPECT_FALSE(view.formatAt(pos - 1).isAnchor());
  }
  // One format per style: two different links share it.
  logtext::Style plain;
  EXPECT_EQ(&view.formatOf(plain, true), &view.formatOf(plain, true));
  EXPECT_EQ(view.lineCount(), 2001);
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
  EXPECT_EQ(view.lineCount(), 1001);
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
  for (int i = 0; i < 100; ++i) model.appendLine("more " + std::to_string(i) + "\n");
  view.redraw();
  EXPECT_EQ(bar->value(), bar->maximum());  // at the end: follows
  // The last line drawn at the bottom: the empty one after the last line end, the last line
  // above it.
  const int bottom = view.viewport()->height() - LogsTextView::kMargin;
  EXPECT_EQ(view.lineTextAt(QPoint(20, bottom - static_cast<int>(RowHeight(view) * 1.5))),
            "more 99");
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
  QString top = view.lineTextAt(QPoint(1, 1));
  ASSERT_TRUE(top.startsWith("line ")) << top.toStdString();
  fill(8000, 500);  // cuts 500 lines from the front
  QApplication::processEvents();
  EXPECT_EQ(view.lineTextAt(QPoint(1, 1)), top);
  // The lines on top cut away: the view shows the first line left.
  bar->setValue(0);
  fill(8500, 7500);
  EXPECT_EQ(bar->value(), 0);
  EXPECT_EQ(view.lineTextAt(QPoint(1, 1)).left(10), "line 8500 ");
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
    EXPECT_EQ(view.toPlainText().size(), static_cast<qsizetype>(model.contents().size()));
  }
  EXPECT_EQ(model.contents().size(), logtext::kLimit);
  EXPECT_EQ(view.toPlainText().toStdString(), model.copyAllText());
}

TEST(LogsTextView, SelectionByMouseAndKeyboardIsCopied) {
  logs::RealLauncher rl;
  logs::LogsViewModel model(Config(&rl));
  LogsTextView view(&model);
  view.resize(400, 200);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  model.appendLine("alpha beta\n");
  model.appendLine("gamma delta\n");
  view.redraw();
  const qreal cw = QFontMetricsF(view.font()).horizontalAdvance('x');
  auto at = [&](int column, int row) {
    return QPoint(static_cast<int>(LogsTextView::kMargin + column * cw + 1), RowY(view, row));
  };
  QWidget* vp = view.viewport();
  // A drag from the first line's start to after "ga" in the second.
  QTest::mousePress(vp, Qt::LeftButton, {}, at(0, 0));
  QTest::mouseMove(vp, at(1, 1));
  QTest::mouseMove(vp, at(2, 1));
  QTest::mouseRelease(vp, Qt::LeftButton, {}, at(2, 1));
  EXPECT_EQ(view.selectedText(), "alpha beta\nga");
  QTest::keyClick(&view, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "alpha beta\nga");
  // Shift with the keys moves the selection's end.
  QTest::keyClick(&view, Qt::Key_Right, Qt::ShiftModifier);
  EXPECT_EQ(view.selectedText(), "alpha beta\ngam");
  QTest::keyClick(&view, Qt::Key_End, Qt::ShiftModifier);
  EXPECT_EQ(view.selectedText(), "alpha beta\ngamma delta");
  QTest::keyClick(&view, Qt::Key_Up, Qt::ShiftModifier);
  EXPECT_EQ(view.selectedText(), "alpha beta");
  // Shift-click extends from the anchor.
  QTest::mouseClick(vp, Qt::LeftButton, Qt::ShiftModifier, at(5, 1));
  EXPECT_EQ(view.selectedText(), "alpha beta\ngamma");
  // A double click takes the word.
  QTest::mouseDClick(vp, Qt::LeftButton, {}, at(7, 0));
  EXPECT_EQ(view.selectedText(), "beta");
  QTest::keyClick(&view, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(&view, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "alpha beta\ngamma delta\n");
  // The selection is painted in the highlight colour.
  const QColor hl = view.palette().color(QPalette::Highlight);
  EXPECT_GT(PixelsNear(view, hl, 0, RowY(view, 1)), 50);
  // A click without a drag clears it; the clear command empties it with the text.
  QTest::mouseClick(vp, Qt::LeftButton, {}, at(3, 1));
  EXPECT_FALSE(view.hasSelection());
  EXPECT_EQ(PixelsNear(view, hl, 0, RowY(view, 1)), 0);
}

TEST(LogsTextView, LinksShowAHandAndOpenOnAClick) {
  logs::RealLauncher rl;
  logs::LogsViewModel model(Config(&rl));
  LogsTextView view(&model);
  view.resize(500, 200);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  UrlRecorder rec;
  QDesktopServices::setUrlHandler("http", &rec, "open");
  model.appendLine("see http://ab.io/x now\n");
  view.redraw();
  const qreal cw = QFontMetricsF(view.font()).horizontalAdvance('x');
  auto at = [&](double column) {
    return QPoint(static_cast<int>(LogsTextView::kMargin + column * cw), RowY(view, 0));
  };
  QWidget* vp = view.viewport();
  struct Case {
    double column;
    bool link;
  };
  // "see " is columns 0-3, the link 4-17, " now" after it.
  for (Case c :
       {Case{1.5, false}, Case{4.5, true}, Case{10.5, true}, Case{17.5, true}, Case{18.5, false}}) {
    SCOPED_TRACE(c.column);
    QTest::mouseMove(vp, at(c.column));
    EXPECT_EQ(vp->cursor().shape(), c.link ? Qt::PointingHandCursor : Qt::IBeamCursor);
    EXPECT_EQ(view.linkAt(at(c.column)), c.link ? "http://ab.io/x" : "");
  }
  QTest::mouseClick(vp, Qt::LeftButton, {}, at(8.5));
  ASSERT_EQ(rec.opened.size(), 1);
  EXPECT_EQ(rec.opened[0], QUrl("http://ab.io/x"));
  // A drag over the link selects and opens nothing.
  QTest::mousePress(vp, Qt::LeftButton, {}, at(4.5));
  QTest::mouseMove(vp, at(8.5));
  QTest::mouseMove(vp, at(12.5));
  QTest::mouseRelease(vp, Qt::LeftButton, {}, at(12.5));
  EXPECT_EQ(rec.opened.size(), 1);
  EXPECT_EQ(view.selectedText(), "http://a");
  QDesktopServices::unsetUrlHandler("http");
}

TEST(LogsTextView, FindSelectsTheMatchAndBringsItIntoView) {
  logs::RealLauncher rl;
  logs::LogsViewModel model(Config(&rl));
  LogsTextView view(&model);
  view.resize(400, 200);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  for (int i = 0; i < 2000; ++i) model.appendLine("Line " + std::to_string(i) + "\n");
  view.redraw();
  auto onScreen = [&](const QString& line) {
    for (int y = LogsTextView::kMargin; y < view.viewport()->height(); y += 4) {
      if (view.lineTextAt(QPoint(20, y)) == line) return true;
    }
    return false;
  };
  EXPECT_FALSE(onScreen("Line 42"));
  struct Step {
    const char* text;
    bool backward;
    const char* line;  // the line of the match; empty: no match
  };
  // From the start of the text; past the last match the search wraps around.
  const Step steps[] = {{"line 42", false, "Line 42"},
                        {"line 42", false, "Line 420"},
                        {"line 42", false, "Line 421"},
                        {"line 42", true, "Line 420"},
                        {"line 42", true, "Line 42"},
                        {"line 42", true, "Line 429"},
                        {"line 1999", false, "Line 1999"},
                        {"line 1999", false, "Line 1999"},
                        {"nowhere", false, ""}};
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.text) + (s.backward ? " backward" : " forward"));
    bool found = view.find(s.text, s.backward);
    ASSERT_EQ(found, *s.line != 0);
    if (!found) continue;
    EXPECT_EQ(view.selectedText().toLower(), QString(s.text));
    EXPECT_TRUE(onScreen(s.line));
  }
  // An edited search text takes the match at the selection's start.
  ASSERT_TRUE(view.find("line 4", false));
  const QString at = view.selectedText();
  ASSERT_TRUE(view.find("line 4", false, /*again=*/false));
  EXPECT_EQ(view.selectedText(), at);
  ASSERT_TRUE(view.find("line 40", false, /*again=*/false));
  EXPECT_TRUE(onScreen("Line 40"));
}

TEST(LogsTextView, AssistiveTechnologyReadsTheTextAndItsSelection) {
  logs::RealLauncher rl;
  logs::LogsViewModel model(Config(&rl));
  LogsTextView view(&model);
  view.show();
  model.appendLine("\x1b[31mred\x1b[0m line\n");
  model.appendLine("second http://ab.io\n");
  view.redraw();
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(&view);
  ASSERT_NE(a, nullptr);
  QAccessibleTextInterface* t = a->textInterface();
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(a->state().readOnly);
  const QString all = "red line\nsecond http://ab.io\n";
  EXPECT_EQ(t->characterCount(), all.size());
  EXPECT_EQ(t->text(0, t->characterCount()), all);
  EXPECT_EQ(t->text(9, 15), "second");
  EXPECT_EQ(t->selectionCount(), 0);
  t->setSelection(0, 4, 8);
  EXPECT_EQ(view.selectedText(), "line");
  int s = -1, e = -1;
  t->selection(0, &s, &e);
  EXPECT_EQ(s, 4);
  EXPECT_EQ(e, 8);
  EXPECT_EQ(t->selectionCount(), 1);
  t->removeSelection(0);
  EXPECT_FALSE(view.hasSelection());
}

}  // namespace
}  // namespace app::logsqt

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}

#include "logsview_test.moc"
