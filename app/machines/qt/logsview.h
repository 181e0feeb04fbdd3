// File: app/machines/qt/logsview.h
//
// The read-only text view of a log window and the watch of its stream.
//
//   app::logs::LogsViewModel model(config);
//   app::logsqt::LogStreamWatch watch(&model);      // dispatches the stream's output and end
//   app::logsqt::LogsTextView view(&model);
//   model.start(dockerExe, {"logs", "-f", "-n", "5000", id}, false);
//
// The view draws the model's styled runs in the system's fixed font at 12.5 points (regular
// and bold), lines wrapped at any character, with 8 px margins. After a change of the text it
// waits 35 ms, then cuts from its front what the text lost to the cap and appends the new text
// (one redraw for any number of lines in between). The styles go to a line when it is first
// measured or drawn, as formats of its layout taken from the model's runs: a busy log appends
// hundreds of lines per redraw, and only those on the screen are ever styled. It follows the
// end only while it is at the end: scrolled up, it stays where the user is reading. Links open
// in the browser on click; their values stay in the model (the formats are one per style, so a
// log full of different addresses makes no new ones).
//
// Thread safety: the GUI thread only.
#ifndef TAMS_APP_MACHINES_QT_LOGSVIEW_H_
#define TAMS_APP_MACHINES_QT_LOGSVIEW_H_

#include <QObject>
#include <QPlainTextEdit>
#include <QSocketNotifier>
#include <QTextBlock>
#include <QTextCharFormat>
#include <QTimer>
#include <array>
#include <cstdint>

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

class LogsTextView : public QPlainTextEdit {
  Q_OBJECT
 public:
  static constexpr int kRedrawIntervalMs = 35;

  explicit LogsTextView(logs::LogsViewModel* model, QWidget* parent = nullptr);
  ~LogsTextView() override;

  // The format of a style (made once per style and view).
  const QTextCharFormat& formatOf(const logtext::Style& s, bool link = false);
  // The palette colour of an index (0-15; the platform's text colours for 0, 7 and 15).
  QColor paletteColor(int index) const;
  // The link under a point of the viewport, or an empty text.
  QString linkAt(const QPoint& viewportPos) const;
  // The link at a position of the document, or an empty text.
  QString linkAtPosition(int docPos) const;
  // Redraws now what is pending (the timer's work).
  void redraw();
  uint64_t redraws() const { return redraws_; }
  // Gives the block the styles of the model's runs over it (the document's layout calls it
  // before it measures a block).
  void styleBlock(const QTextBlock& block);

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  void scheduleRedraw();

  logs::LogsViewModel* model_;
  QTimer timer_;
  logtext::LogText::Cursor shown_;
  QFont regular_, bold_;
  // Formats by style: bold, underline, fg + 1 (0..16), bg + 1 (0..16).
  // The second half: the same styles as links.
  std::array<QTextCharFormat, 2 * 2 * 2 * 17 * 17> formats_;
  std::array<bool, 2 * 2 * 2 * 17 * 17> made_{};
  uint64_t redraws_ = 0;
};

}  // namespace app::logsqt

#endif  // TAMS_APP_MACHINES_QT_LOGSVIEW_H_
