// File: app/machines/qt/logsview.h
//
// The read-only text view of a log window and the watch of its stream.
//
//   app::logs::LogsViewModel model(config);
//   app::logsqt::LogStreamWatch watch(&model);      // dispatches the stream's output and end
//   app::logsqt::LogsTextView view(&model);
//   model.start(dockerExe, {"logs", "-f", "-n", "5000", id}, false);
//
// The view paints the model's capped text itself: it keeps no copy of the text, only an index
// of where each line starts, and lays out (QTextLayout, cached while the line stays on the
// screen) and paints just the lines in view. The fixed system font at 12.5 points in two
// weights, lines wrapped at any character, rows 1.2 times the font's line spacing, 8 px margins.
// After a change of the text it waits 35 ms, then takes what the text gained and lost at its
// front into the index (one redraw for any number of lines in between; a line's styles are read
// from the model's runs when it is laid out). It follows the end only while it is at the end:
// scrolled up, the lines under its top edge stay there while the front is cut.
//
// The scroll bar counts rows: a line not yet laid out counts as its length over the columns
// that fit (exact for the fixed font's single-width characters); the lines on the screen are
// placed by their real layouts, and at the end the last line is drawn at the bottom.
//
// Selection by mouse (drag, shift-click, double-click for a word) and keyboard (shift with the
// arrows, Home, End and the page keys; Ctrl+A); Ctrl+C and the context menu copy it. Links open
// in the browser on a click; the pointer over a link is a hand. find() searches the text shown
// and selects the match (the window's find bar). Assistive technology reads the text shown and
// its selection through the view's accessible text interface.
//
// Thread safety: the GUI thread only.
#ifndef TAMS_APP_MACHINES_QT_LOGSVIEW_H_
#define TAMS_APP_MACHINES_QT_LOGSVIEW_H_

#include <QAbstractScrollArea>
#include <QObject>
#include <QSocketNotifier>
#include <QTextCharFormat>
#include <QTextLayout>
#include <QTimer>
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include "app/machines/logstream/logstream.h"

namespace app::logsqt {

// Calls the model's dispatch() whenever its descriptor is readable.
class LogStreamWatch : public QObject {
  Q_OBJECT
 public:
  explicit LogStreamWatch(logs::LogsViewModel* model, QObject* parent = nullptr);

 private:
  QSocketNotifier notifier_;
};

class LogsTextView : public QAbstractScrollArea {
  Q_OBJECT
 public:
  static constexpr int kRedrawIntervalMs = 35;
  static constexpr int kMargin = 8;

  explicit LogsTextView(logs::LogsViewModel* model, QWidget* parent = nullptr);
  ~LogsTextView() override;

  // The format of a style (made once per style and view).
  const QTextCharFormat& formatOf(const logtext::Style& s, bool link = false);
  // The palette colour of an index (0-15; the platform's text colours for 0, 7 and 15).
  QColor paletteColor(int index) const;
  // Redraws now what is pending (the timer's work).
  void redraw();
  uint64_t redraws() const { return redraws_; }

  // What the view shows, as plain text; positions below count from its first unit.
  QString toPlainText() const;
  int lineCount() const { return static_cast<int>(lines_.size()); }
  // The format the character at `pos` is drawn in (the view's font with its run's style).
  QTextCharFormat formatAt(int pos);
  // The link at a position, or an empty text.
  QString linkAtPosition(int pos) const;
  // The position under a point of the viewport (-1: none), the link there, the text of its
  // line.
  int positionAt(const QPoint& viewportPos);
  QString linkAt(const QPoint& viewportPos);
  QString lineTextAt(const QPoint& viewportPos);

  // The selection, [start, end) in positions of the text shown.
  QString selectedText() const;
  bool hasSelection() const { return anchor_ != caret_; }
  void selectionRange(int* start, int* end) const;
  void select(int start, int end);  // its start scrolled into view
  void selectAll();
  void copy() const;
  // Selects the next (or previous) match of `text` after (before) the selection, ignoring case,
  // wrapping around once, and scrolls it into view; false when the text holds none. `again`
  // false (the searched text was edited): a match at the selection's start is taken.
  bool find(const QString& text, bool backward, bool again = true);

 protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void contextMenuEvent(QContextMenuEvent* e) override;
  void scrollContentsBy(int dx, int dy) override;
  void changeEvent(QEvent* e) override;

 private:
  struct Line {
    uint64_t start;  // position of its first unit (the first line may begin before the text)
    uint64_t row;    // its first row, counted since the last reset
  };
  // A line laid out for the screen.
  struct Laid {
    uint64_t start = 0;  // what it was made from: the line's first unit shown, its length
    uint64_t length = 0;
    std::unique_ptr<QTextLayout> layout;
    int rows = 0;
  };
  // A line as placed in the viewport.
  struct Placed {
    size_t index;
    qreal y;  // top of its first row
    Laid* laid;
  };

  void scheduleRedraw();
  // The first unit and the end (without its line end) of line `i` as now shown.
  uint64_t lineBegin(size_t i) const;
  uint64_t lineEnd(size_t i) const;  // after its last unit, the line end included
  uint64_t textEnd(size_t i) const;  // after its last unit, the line end excluded
  int estimatedRows(uint64_t units) const;
  void recountRows(size_t from);
  size_t lineOfRow(uint64_t row) const;
  size_t lineOfPosition(uint64_t pos) const;
  Laid* laidOut(size_t i);
  std::vector<Placed> place();
  qreal rowHeight() const { return rowHeight_; }
  int visibleRows() const;
  int columnsThatFit() const;
  void updateScrollRange();
  void setTop(uint64_t row);
  void ensureVisible(uint64_t pos);
  int64_t positionAtPoint(const QPointF& p);  // absolute, -1: none
  void moveCaret(uint64_t pos, bool extend);
  uint64_t shownFront() const;
  QString textOf(uint64_t from, uint64_t to) const;
  void selectionToPrimary() const;

  logs::LogsViewModel* model_;
  QTimer timer_;
  logtext::LogText::Cursor shown_;
  QFont regular_, bold_;
  qreal fontLineSpacing_ = 0, rowHeight_ = 0, charWidth_ = 1;
  int columns_ = 1;
  // Formats by style: bold, underline, fg + 1 (0..16), bg + 1 (0..16).
  // The second half: the same styles as links.
  std::array<QTextCharFormat, 2 * 2 * 2 * 17 * 17> formats_;
  std::array<bool, 2 * 2 * 2 * 17 * 17> made_{};
  uint64_t redraws_ = 0;

  std::deque<Line> lines_;  // never empty after the first redraw
  uint64_t endRow_ = 0;     // the row after the last line's last row
  uint64_t topRow_ = 0;     // the row at the top of the viewport (when not at the end)
  bool following_ = true;   // at the end: the last line at the bottom
  bool settingBar_ = false;
  std::unordered_map<uint64_t, Laid> laid_;  // by line start; only lines recently on screen

  uint64_t anchor_ = 0, caret_ = 0;  // the selection, absolute positions
  bool pressed_ = false, dragged_ = false;
  QPoint pressPos_;
};

}  // namespace app::logsqt

#endif  // TAMS_APP_MACHINES_QT_LOGSVIEW_H_
