/*
 * Shows a growing, front-trimmed log text and lets the user scroll, select, search and open links
 * in it. A model update starts a timer, whose redraw() takes a new snapshot (shown_) and brings
 * the line index up to date; painting and hit tests then go through place(), which asks laidOut()
 * for each line in view. Positions are absolute units of the stream, so they keep their meaning
 * while the front is cut, and public methods convert them to offsets from shown_.front. Rows are
 * running totals of estimated line heights, and the scroll bar's value is a row less the first
 * line's row. The model can change between two redraws, so reads of its text are bounded by
 * shownFront() and shown_.end.
 */
#include "app/machines/qt/logsview.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStringView>
#include <QTextLine>
#include <QTextOption>
#include <QUrl>
#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace app::logsqt {
namespace {

// Packs a style into one slot number, mixed radix: bold, underline, then 17 values each for fg + 1
// and bg + 1. Bold with fg 1 and bg -1 gives ((2 + 0) * 17 + 2) * 17 + 0 = 612. Both colours must
// lie in -1..15; the largest result is then 1155, the last slot of the first half of formats_.
size_t FormatIndex(const logtext::Style& s) {
  return ((static_cast<size_t>(s.bold) * 2 + s.underline) * 17 + static_cast<size_t>(s.fg + 1)) *
             17 +
         static_cast<size_t>(s.bg + 1);
}

// Rows count from an origin far from zero: a first line cut at the front may take more rows
// than it was counted with (it holds text it did not have) and so begin before its old row.
constexpr uint64_t kRowOrigin = uint64_t{1} << 40;

// Judges a single UTF-16 unit. Marks count, so a combining accent does not split a word; half of a
// surrogate pair does not count, so such a character ends one.
bool IsWordUnit(QChar c) { return c.isLetterOrNumber() || c == u'_' || c.isMark(); }

// The view to assistive technology: a read-only text of what it shows, with its selection.
class AccessibleLogsView : public QAccessibleWidget, public QAccessibleTextInterface {
 public:
  explicit AccessibleLogsView(LogsTextView* v) : QAccessibleWidget(v, QAccessible::EditableText) {}
  // Qt finds the text interface only through this cast; without the first branch the class would
  // be seen as a plain widget.
  void* interface_cast(QAccessible::InterfaceType t) override {
    if (t == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
    return QAccessibleWidget::interface_cast(t);
  }
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.readOnly = true;
    s.multiLine = true;
    s.selectableText = true;
    return s;
  }
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value) return {};  // the text interface carries the text
    return QAccessibleWidget::text(t);
  }
  // There is one selection at most, so any index but 0 reports an empty range.
  void selection(int i, int* start, int* end) const override {
    *start = *end = 0;
    if (i == 0 && view()->hasSelection()) view()->selectionRange(start, end);
  }
  int selectionCount() const override { return view()->hasSelection() ? 1 : 0; }
  void addSelection(int start, int end) override { setSelection(0, start, end); }
  void removeSelection(int) override { view()->select(0, 0); }
  void setSelection(int, int start, int end) override { view()->select(start, end); }
  int cursorPosition() const override {
    int s = 0, e = 0;
    view()->selectionRange(&s, &e);
    return e;
  }
  void setCursorPosition(int p) override { view()->select(p, p); }
  QString text(int start, int end) const override {
    return view()->toPlainText().mid(start, end - start);
  }
  int characterCount() const override { return static_cast<int>(view()->toPlainText().size()); }
  QRect characterRect(int) const override { return {}; }
  // The point comes in screen coordinates, while positionAt() wants the viewport's.
  int offsetAtPoint(const QPoint& p) const override {
    return view()->positionAt(view()->viewport()->mapFromGlobal(p));
  }
  void scrollToSubstring(int start, int) override { view()->select(start, start); }
  QString attributes(int offset, int* start, int* end) const override {
    *start = *end = offset;
    return {};
  }

 private:
  LogsTextView* view() const { return static_cast<LogsTextView*>(widget()); }
};

// Qt offers each object under its class name; nullptr leaves it to other factories. The name must
// match the meta-object's, namespace included, because the cast below relies on it: after a rename
// of class or namespace the view would lose its text interface.
QAccessibleInterface* AccessibleFactory(const QString& className, QObject* o) {
  if (className == QLatin1String("app::logsqt::LogsTextView") && o && o->isWidgetType()) {
    return new AccessibleLogsView(static_cast<LogsTextView*>(o));
  }
  return nullptr;
}

}  // namespace

// The notifier fires as long as the descriptor has input, so dispatch() has to consume it. The raw
// model pointer is kept in the connection: the model must outlive the watch.
LogStreamWatch::LogStreamWatch(logs::LogsViewModel* model, QObject* parent)
    : QObject(parent), notifier_(model->eventFd(), QSocketNotifier::Read) {
  connect(&notifier_, &QSocketNotifier::activated, this, [model] { model->dispatch(); });
}

LogsTextView::LogsTextView(logs::LogsViewModel* model, QWidget* parent)
    : QAbstractScrollArea(parent), model_(model) {
  regular_ = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  regular_.setPointSizeF(logtext::kLogsFontPointSize);
  bold_ = regular_;
  bold_.setWeight(QFont::Bold);
  setFont(regular_);
  QFontMetricsF fm(regular_);
  fontLineSpacing_ = fm.lineSpacing();
  rowHeight_ = 1.2 * fontLineSpacing_;
  // At least 1, since columnsThatFit() divides by it.
  charWidth_ = std::max<qreal>(1, fm.horizontalAdvance(QLatin1Char('x')));
  setFocusPolicy(Qt::StrongFocus);
  viewport()->setBackgroundRole(QPalette::Base);
  viewport()->setAutoFillBackground(true);
  viewport()->setCursor(Qt::IBeamCursor);
  // Move events are needed with no button held too, for the hand cursor over links.
  viewport()->setMouseTracking(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  verticalScrollBar()->setSingleStep(1);
  // Set before the first redraw(), whose row counts divide by it.
  columns_ = columnsThatFit();
  timer_.setSingleShot(true);
  timer_.setInterval(kRedrawIntervalMs);
  connect(&timer_, &QTimer::timeout, this, [this] { redraw(); });
  // The callback holds this view, so the destructor takes it back; the model must therefore
  // outlive the view.
  model_->onUpdate = [this] { scheduleRedraw(); };
  // A static's initializer runs once per process, so a second view does not install the factory
  // again.
  static const bool factory = [] {
    QAccessible::installFactory(AccessibleFactory);
    return true;
  }();
  (void)factory;
  redraw();  // text already in the model shows at once
}

LogsTextView::~LogsTextView() { model_->onUpdate = nullptr; }

// Indices 9 to 14 share the colours of 1 to 6. Whatever has no case of its own, 7 and 15 among
// them, gets the palette's text colour.
QColor LogsTextView::paletteColor(int index) const {
  const QPalette& p = palette();
  switch (index) {
    case 0:
      return p.color(QPalette::Base);
    case 1:
    case 9:
      return QColor(0xFF, 0x3B, 0x30);  // red
    case 2:
    case 10:
      return QColor(0x28, 0xCD, 0x41);  // green
    case 3:
    case 11:
      return QColor(0xFF, 0x95, 0x00);  // orange
    case 4:
    case 12:
      return QColor(0x00, 0x7A, 0xFF);  // blue
    case 5:
    case 13:
      return QColor(0xAF, 0x52, 0xDE);  // purple
    case 6:
    case 14:
      return QColor(0x32, 0xAD, 0xE6);  // cyan
    case 8:
      return QColor(0x8E, 0x8E, 0x93);  // grey
    default:
      return p.color(QPalette::Text);
  }
}

// Builds a format on first use and keeps it in a fixed array, links in the second half: slot 612
// as a link is 612 + 1156 = 1768. changeEvent() marks all slots unmade, and the next call
// overwrites them in place.
const QTextCharFormat& LogsTextView::formatOf(const logtext::Style& s, bool link) {
  size_t i = FormatIndex(s) + (link ? formats_.size() / 2 : 0);
  if (!made_[i]) {
    // The family is the layout's (the view's fixed font); the weight is a property of its own.
    QTextCharFormat f;
    f.setFontPointSize(regular_.pointSizeF());
    f.setFontWeight(s.bold ? QFont::Bold : QFont::Normal);
    // The default colour is no colour: the painter's pen, the palette's text colour, draws it,
    // so it follows a change of the appearance.
    if (s.fg >= 0) f.setForeground(paletteColor(s.fg));
    if (s.bg >= 0) f.setBackground(paletteColor(s.bg));
    if (s.underline || link) f.setFontUnderline(true);
    if (link) f.setAnchor(true);
    formats_[i] = f;
    made_[i] = true;
  }
  return formats_[i];
}

// A running timer is left alone rather than restarted: restarting it on each update would let a
// steady stream put the redraw off without end.
void LogsTextView::scheduleRedraw() {
  if (!timer_.isActive()) timer_.start();
}

// ---- the line index ----

uint64_t LogsTextView::shownFront() const {
  const logtext::LogText& t = model_->contents();
  // The front of what can still be read from the last snapshot, as the model may have cut text
  // since. With a snapshot of 100 to 500, a model front of 180 gives 180, and one of 600 gives
  // 500, an empty range. The result never passes shown_.end, which the std::clamp calls elsewhere
  // depend on.
  if (t.epoch() != shown_.epoch) return shown_.end;  // cleared: nothing until the next redraw
  return std::min(std::max(t.front(), shown_.front), shown_.end);
}

// The first line keeps its original start even when its beginning was cut, so the start is raised
// to the front here.
uint64_t LogsTextView::lineBegin(size_t i) const {
  return std::min(std::max(lines_[i].start, shownFront()), shown_.end);
}

uint64_t LogsTextView::lineEnd(size_t i) const {
  return i + 1 < lines_.size() ? lines_[i + 1].start : shown_.end;
}

// The next line's start less 1 leaves out the line end. The max() matters for a line cut away
// entirely: its end would lie before its begin, and the unsigned length callers compute would wrap
// to a huge number.
uint64_t LogsTextView::textEnd(size_t i) const {
  uint64_t e = i + 1 < lines_.size() ? lines_[i + 1].start - 1 : shown_.end;
  return std::max(e, lineBegin(i));
}

// Length over columns, rounded up, and at least one row for an empty line. With 80 columns, 0 and
// 80 units take 1 row, 81 take 2 and 200 take 3. The cap keeps the result within an int.
int LogsTextView::estimatedRows(uint64_t units) const {
  const uint64_t c = static_cast<uint64_t>(columns_);
  return units <= c ? 1 : static_cast<int>(std::min<uint64_t>((units + c - 1) / c, 1 << 30));
}

// Carries a running total from line `from` on, so that line's own row must already be right. The
// last line sets endRow_ instead of a successor's row.
void LogsTextView::recountRows(size_t from) {
  for (size_t i = from; i < lines_.size(); ++i) {
    uint64_t next = lines_[i].row + static_cast<uint64_t>(estimatedRows(textEnd(i) - lineBegin(i)));
    if (i + 1 < lines_.size()) {
      lines_[i + 1].row = next;
    } else {
      endRow_ = next;
    }
  }
}

size_t LogsTextView::lineOfRow(uint64_t row) const {
  auto it = std::upper_bound(lines_.begin(), lines_.end(), row,
                             [](uint64_t r, const Line& l) { return r < l.row; });
  return it == lines_.begin() ? 0 : static_cast<size_t>(it - lines_.begin()) - 1;
}

size_t LogsTextView::lineOfPosition(uint64_t pos) const {
  auto it = std::upper_bound(lines_.begin(), lines_.end(), pos,
                             [](uint64_t p, const Line& l) { return p < l.start; });
  return it == lines_.begin() ? 0 : static_cast<size_t>(it - lines_.begin()) - 1;
}

// Copies a range out of the model, clipped to what is both shown and still held. After a clear, or
// once the front has passed the range, the result is empty; returning before substr() also keeps
// the offset from t.front() from going below zero.
QString LogsTextView::textOf(uint64_t from, uint64_t to) const {
  const logtext::LogText& t = model_->contents();
  from = std::max(from, shownFront());
  to = std::min(to, shown_.end);
  if (from >= to || t.epoch() != shown_.epoch) return {};
  std::u16string_view v = t.text().substr(from - t.front(), to - from);
  return QString::fromUtf16(v.data(), static_cast<qsizetype>(v.size()));
}

void LogsTextView::redraw() {
  const logtext::LogText& t = model_->contents();
  const logtext::LogText::Cursor now = t.cursor();
  // Within an epoch, an end that has not moved back means the text only grew or lost its front,
  // and the index can be extended. Otherwise it is rebuilt from one line, with the selection
  // emptied and the view at the end again.
  const bool same = !lines_.empty() && now.epoch == shown_.epoch && now.end >= shown_.end;
  if (same && now.front == shown_.front && now.end == shown_.end) return;
  ++redraws_;
  // Taken before shown_ is overwritten: the scan for new lines starts here.
  const uint64_t oldEnd = shown_.end;
  size_t recountFrom = 0;
  if (!same) {
    lines_.clear();
    lines_.push_back({now.front, kRowOrigin});
    laid_.clear();
    following_ = true;
    anchor_ = caret_ = now.front;
  } else {
    recountFrom = lines_.size() - 1;  // the last line may have grown
  }
  // Must come before the recount, since lineBegin() and textEnd() read the snapshot.
  shown_ = now;
  // The lines that came: one begins after every line end.
  std::u16string_view text = t.text();
  // Only the new text is searched. If the front has passed the old end, say end 500 and front now
  // 700, the scan starts at 700. A text that ends in a line end leaves an empty last line, which
  // later output fills.
  for (uint64_t p = std::max(same ? oldEnd : now.front, now.front); p < now.end;) {
    size_t at = text.find(u'\n', p - now.front);
    if (at == std::u16string_view::npos) break;
    p = now.front + at + 1;
    // The row is a placeholder that recountRows() fills in.
    lines_.push_back({p, 0});
  }
  // Runs before the erase below, which shifts the indices and would make recountFrom point at
  // another line.
  recountRows(recountFrom);
  // The lines the cap took; the first left may have lost its front (its rows counted again).
  size_t gone = 0;
  while (gone + 1 < lines_.size() && lines_[gone + 1].start <= now.front) ++gone;
  if (gone > 0) lines_.erase(lines_.begin(), lines_.begin() + static_cast<ptrdiff_t>(gone));
  if (lines_.front().start < now.front) {
    // The first line's row is worked back from the next one's, so the rows after it, and topRow_
    // with them, still mean the same text. If the second line is at row r and the first has 250
    // units left at 80 columns, the first takes 4 rows and begins at r - 4.
    uint64_t next = lines_.size() > 1 ? lines_[1].row : endRow_;
    lines_.front().row = next - static_cast<uint64_t>(estimatedRows(textEnd(0) - lineBegin(0)));
  }
  updateScrollRange();
  viewport()->update();
}

// ---- layout and placement ----

LogsTextView::Laid* LogsTextView::laidOut(size_t i) {
  const uint64_t begin = lineBegin(i);
  const uint64_t length = textEnd(i) - begin;
  Laid& l = laid_[lines_[i].start];
  if (l.layout && l.start == begin && l.length == length) return &l;
  l.start = begin;
  l.length = length;
  l.layout = std::make_unique<QTextLayout>(textOf(begin, begin + length), regular_);
  QTextOption o;
  o.setWrapMode(QTextOption::WrapAnywhere);
  l.layout->setTextOption(o);
  l.layout->setCacheEnabled(true);  // shaped once: each paint draws the same glyphs
  QList<QTextLayout::FormatRange> ranges;
  model_->contents().visitRange(
      begin, begin + length, [&](uint64_t pos, const logtext::LogText::Chunk& c) {
        if (c.style == logtext::kPlainStyle && c.link.empty()) return;
        // Format ranges count from the start of the layout's text, so the absolute position is
        // made relative to the line's begin.
        ranges.append({static_cast<int>(pos - begin), static_cast<int>(c.text.size()),
                       formatOf(c.style, !c.link.empty())});
      });
  l.layout->setFormats(ranges);
  const qreal width = std::max<qreal>(charWidth_, viewport()->width() - 2 * kMargin);
  // Each row is 1.2 times the font's line spacing; the text sits 60% of the extra lower.
  const qreal shift = 0.6 * (rowHeight_ - fontLineSpacing_);
  l.layout->beginLayout();
  int rows = 0;
  for (QTextLine line = l.layout->createLine(); line.isValid(); line = l.layout->createLine()) {
    line.setLineWidth(width);
    // Rows are set at equal steps whatever glyphs they hold; positionAtPoint() relies on this to
    // find a row by division.
    line.setPosition(QPointF(0, rows * rowHeight_ + shift));
    ++rows;
  }
  l.layout->endLayout();
  l.rows = std::max(1, rows);
  return &l;
}

// Whole rows only: a height of 196 with rows of 18 gives (196 - 16) / 18 = 10. Never 0, so a page
// step still moves.
int LogsTextView::visibleRows() const {
  return std::max(1, static_cast<int>((viewport()->height() - 2 * kMargin) / rowHeight_));
}

// Picks the lines in view and gives each its y, from the real row counts of their layouts and not
// the estimates. The result can be empty, also when the viewport has no height, and its Laid
// pointers must be used before laid_ is next trimmed or cleared.
std::vector<LogsTextView::Placed> LogsTextView::place() {
  std::vector<Placed> out;
  if (lines_.empty()) return out;
  const qreal h = viewport()->height();
  if (following_) {
    // From the last line up, the last at the bottom; a text that does not fill the viewport
    // starts at the top.
    qreal y = h - kMargin;
    for (size_t i = lines_.size(); i-- > 0;) {
      Laid* l = laidOut(i);
      y -= l->rows * rowHeight_;
      out.push_back({i, y, l});
      if (y <= 0) break;
    }
    std::reverse(out.begin(), out.end());
    if (out.front().index == 0 && out.front().y > kMargin) {
      qreal d = out.front().y - kMargin;
      for (Placed& p : out) p.y -= d;
    }
    return out;
  }
  size_t i = lineOfRow(topRow_);
  Laid* l = laidOut(i);
  // topRow_ rests on estimated rows, so the offset into the top line is held to the rows its
  // layout really has. The inner min() stops the unsigned subtraction from wrapping.
  uint64_t sub = std::min<uint64_t>(topRow_ - std::min(topRow_, lines_[i].row),
                                    static_cast<uint64_t>(l->rows - 1));
  // A top line entered at its third row begins two rows above the margin.
  qreal y = kMargin - static_cast<qreal>(sub) * rowHeight_;
  for (; i < lines_.size() && y < h; ++i) {
    l = laidOut(i);
    out.push_back({i, y, l});
    y += l->rows * rowHeight_;
  }
  return out;
}

// The selection is handed to draw() as an extra format, so changing it needs no new layout.
void LogsTextView::paintEvent(QPaintEvent*) {
  QPainter p(viewport());
  p.setPen(palette().color(QPalette::Text));
  std::vector<Placed> placed = place();
  const uint64_t selFrom = std::min(anchor_, caret_), selTo = std::max(anchor_, caret_);
  QTextCharFormat selFormat;
  selFormat.setBackground(palette().brush(QPalette::Highlight));
  selFormat.setForeground(palette().brush(QPalette::HighlightedText));
  std::unordered_set<uint64_t> keep;
  for (const Placed& pl : placed) {
    keep.insert(lines_[pl.index].start);
    QList<QTextLayout::FormatRange> sel;
    const uint64_t b = pl.laid->start, e = b + pl.laid->length;
    if (selFrom < selTo && selFrom <= e && selTo > b) {
      uint64_t s = std::max(selFrom, b), t = std::min(selTo, e);
      if (t > s) sel.append({static_cast<int>(s - b), static_cast<int>(t - s), selFormat});
    }
    pl.laid->layout->draw(&p, QPointF(kMargin, pl.y), sel);
  }
  // Only the lines on the screen stay laid out.
  for (auto it = laid_.begin(); it != laid_.end();) {
    it = keep.count(it->first) ? std::next(it) : laid_.erase(it);
  }
}

// ---- scrolling ----

void LogsTextView::updateScrollRange() {
  if (lines_.empty()) return;
  const uint64_t base = lines_.front().row;
  const uint64_t total = endRow_ - base;
  const uint64_t rows = static_cast<uint64_t>(visibleRows());
  const int max = static_cast<int>(std::min<uint64_t>(total > rows ? total - rows : 0, INT32_MAX));
  QScrollBar* bar = verticalScrollBar();
  // Changing the bar calls scrollContentsBy() at once. Without this flag, a range that grows while
  // the value is still the old maximum would look like scrolling up and end the following.
  settingBar_ = true;
  bar->setRange(0, max);
  bar->setPageStep(static_cast<int>(rows));
  if (following_) {
    bar->setValue(max);
  } else {
    // The lines that were on top may be gone: then the top of what is left.
    uint64_t v = topRow_ < base ? 0 : std::min<uint64_t>(topRow_ - base, max);
    topRow_ = base + v;
    bar->setValue(static_cast<int>(v));
  }
  settingBar_ = false;
}

// Reached when the bar is moved by the user or by code outside updateScrollRange(). Only the
// maximum counts as being at the end, so scrolling back down there resumes following.
void LogsTextView::scrollContentsBy(int, int) {
  if (settingBar_ || lines_.empty()) return;
  QScrollBar* bar = verticalScrollBar();
  following_ = bar->value() >= bar->maximum();
  topRow_ = lines_.front().row + static_cast<uint64_t>(bar->value());
  viewport()->update();
}

// Brings a row to the top, held to the bar's current range; a row at or past the last page turns
// following on. The bar itself is moved by updateScrollRange(), so both fields must be set first.
void LogsTextView::setTop(uint64_t row) {
  if (lines_.empty()) return;
  const uint64_t base = lines_.front().row;
  QScrollBar* bar = verticalScrollBar();
  uint64_t v = row < base ? 0 : std::min<uint64_t>(row - base, bar->maximum());
  following_ = v >= static_cast<uint64_t>(bar->maximum());
  topRow_ = base + v;
  updateScrollRange();
  viewport()->update();
}

// Scrolls only if the position's estimated row is out of view, and then puts it a third of the way
// down: row 500 with 30 visible rows gives a top of 490. `pos` must not lie before shownFront(),
// or the unsigned offset into the line would wrap; callers clamp it.
void LogsTextView::ensureVisible(uint64_t pos) {
  if (lines_.empty()) return;
  size_t i = lineOfPosition(pos);
  const uint64_t row = lines_[i].row + (pos - lineBegin(i)) / static_cast<uint64_t>(columns_);
  const uint64_t rows = static_cast<uint64_t>(visibleRows());
  // topRow_ is not kept up to date while following, so the top is worked out from the end.
  const uint64_t top = following_ ? (endRow_ > rows ? endRow_ - rows : 0) : topRow_;
  if (row >= top && row < top + rows) return;
  setTop(row > rows / 3 ? row - rows / 3 : 0);
}

// A viewport 816 wide with characters of 8 gives (816 - 16) / 8 = 100 columns. A very narrow one
// still gives 1, so estimatedRows() never divides by zero.
int LogsTextView::columnsThatFit() const {
  const qreal width = std::max<qreal>(charWidth_, viewport()->width() - 2 * kMargin);
  return std::max(1, static_cast<int>(width / charWidth_));
}

void LogsTextView::resizeEvent(QResizeEvent* e) {
  QAbstractScrollArea::resizeEvent(e);
  const int columns = columnsThatFit();
  laid_.clear();  // laid out for another width
  if (!lines_.empty() && columns != columns_) {
    // The top line stays on top.
    size_t top = lineOfRow(topRow_);
    // Measured against the old rows, so it has to precede the recount, while columns_ has to
    // change before it.
    uint64_t sub = topRow_ - std::min(topRow_, lines_[top].row);
    columns_ = columns;
    recountRows(0);
    uint64_t rows = static_cast<uint64_t>(estimatedRows(textEnd(top) - lineBegin(top)));
    // The line may now take fewer rows: 300 units at 100 columns are 3 rows, at 150 only 2, so an
    // offset of 2 becomes 1.
    topRow_ = lines_[top].row + std::min(sub, rows - 1);
  }
  columns_ = columns;
  // Needed even with the same columns, since a new height changes the number of visible rows.
  updateScrollRange();
}

void LogsTextView::changeEvent(QEvent* e) {
  QAbstractScrollArea::changeEvent(e);
  if (e->type() == QEvent::PaletteChange || e->type() == QEvent::StyleChange) {
    made_.fill(false);  // the colours of 0, 7 and 15 are the palette's
    // The layouts hold copies of the formats, so clearing made_ alone would leave the old colours
    // on screen.
    laid_.clear();
    viewport()->update();
  }
}

// ---- positions, links, selection ----

int64_t LogsTextView::positionAtPoint(const QPointF& pt) {
  std::vector<Placed> placed = place();
  if (placed.empty()) return -1;
  const Placed* hit = &placed.back();
  for (const Placed& pl : placed) {
    if (pt.y() < pl.y + pl.laid->rows * rowHeight_) {
      hit = &pl;
      break;
    }
  }
  if (pt.y() < hit->y) return static_cast<int64_t>(hit->laid->start);
  int row = std::clamp(static_cast<int>((pt.y() - hit->y) / rowHeight_), 0, hit->laid->rows - 1);
  QTextLine line = hit->laid->layout->lineAt(row);
  if (!line.isValid()) return static_cast<int64_t>(hit->laid->start);
  int cur = line.xToCursor(pt.x() - kMargin);
  return static_cast<int64_t>(hit->laid->start + static_cast<uint64_t>(std::max(0, cur)));
}

// Offsets are taken from shown_.front, the same base that linkAtPosition(), formatAt(),
// selectionRange() and select() use, so they can be passed between them until the next redraw.
int LogsTextView::positionAt(const QPoint& viewportPos) {
  int64_t p = positionAtPoint(viewportPos);
  return p < 0 ? -1 : static_cast<int>(static_cast<uint64_t>(p) - shown_.front);
}

QString LogsTextView::linkAtPosition(int pos) const {
  if (pos < 0) return {};
  std::u16string_view l = model_->contents().linkAt(shown_.front + static_cast<uint64_t>(pos));
  return QString::fromUtf16(l.data(), static_cast<qsizetype>(l.size()));
}

QString LogsTextView::linkAt(const QPoint& viewportPos) {
  int64_t p = positionAtPoint(viewportPos);
  if (p < 0) return {};
  // The character right of the cursor, unless the point lies left of it (the right half of the
  // character before, or past the line's end).
  size_t i = lineOfPosition(static_cast<uint64_t>(p));
  Laid* l = laidOut(i);
  uint64_t at = static_cast<uint64_t>(p);
  int rel = static_cast<int>(at - l->start);
  QTextLine line = l->layout->lineForTextPosition(rel);
  // positionAtPoint() rounds to the nearest gap. Over a character from x 50 to 60, a point at 57
  // gives the gap at 60, which lies right of 57.5, so the position steps back to the character
  // actually under the pointer.
  if (line.isValid() && at > l->start && line.cursorToX(rel) + kMargin > viewportPos.x() + 0.5) {
    --at;
  }
  // On the line end or past the text there is no character, hence no link.
  if (at >= l->start + l->length) return {};
  return linkAtPosition(static_cast<int>(at - shown_.front));
}

// Gives the whole line as it stands in the log, not just the wrapped row under the point.
QString LogsTextView::lineTextAt(const QPoint& viewportPos) {
  int64_t p = positionAtPoint(viewportPos);
  if (p < 0) return {};
  size_t i = lineOfPosition(static_cast<uint64_t>(p));
  return textOf(lineBegin(i), textEnd(i));
}

QTextCharFormat LogsTextView::formatAt(int pos) {
  QTextCharFormat f;
  f.setFont(regular_);
  if (pos < 0 || lines_.empty()) return f;
  const uint64_t at = shown_.front + static_cast<uint64_t>(pos);
  Laid* l = laidOut(lineOfPosition(at));
  // The position of a line end belongs to no layout and keeps the plain font.
  if (at < l->start || at >= l->start + l->length) return f;
  const int rel = static_cast<int>(at - l->start);
  for (const QTextLayout::FormatRange& r : l->layout->formats()) {
    if (rel >= r.start && rel < r.start + r.length) f.merge(r.format);
  }
  return f;
}

QString LogsTextView::toPlainText() const { return textOf(shownFront(), shown_.end); }

QString LogsTextView::selectedText() const {
  return textOf(std::min(anchor_, caret_), std::max(anchor_, caret_));
}

// An end that was cut off the front counts as 0: with the front at 100, a selection from 80 to 150
// is reported as 0 to 50.
void LogsTextView::selectionRange(int* start, int* end) const {
  auto rel = [this](uint64_t p) {
    return static_cast<int>(std::max(p, shown_.front) - shown_.front);
  };
  *start = rel(std::min(anchor_, caret_));
  *end = rel(std::max(anchor_, caret_));
}

// Out-of-range offsets are clamped to the text shown; equal ones leave just a caret.
void LogsTextView::select(int start, int end) {
  anchor_ = std::clamp(shown_.front + static_cast<uint64_t>(std::max(0, start)), shownFront(),
                       shown_.end);
  caret_ =
      std::clamp(shown_.front + static_cast<uint64_t>(std::max(0, end)), shownFront(), shown_.end);
  ensureVisible(anchor_);
  viewport()->update();
}

void LogsTextView::selectAll() {
  anchor_ = shownFront();
  caret_ = shown_.end;
  selectionToPrimary();
  viewport()->update();
}

// With nothing selected the clipboard keeps what it has.
void LogsTextView::copy() const {
  if (hasSelection()) QGuiApplication::clipboard()->setText(selectedText());
}

// The selection clipboard exists only on some platforms, such as X11, where a middle click pastes
// it.
void LogsTextView::selectionToPrimary() const {
  QClipboard* c = QGuiApplication::clipboard();
  if (hasSelection() && c->supportsSelection()) c->setText(selectedText(), QClipboard::Selection);
}

// Clamps for its callers: the key handler passes caret_ + 1 even at the end of the text.
void LogsTextView::moveCaret(uint64_t pos, bool extend) {
  caret_ = std::clamp(pos, shownFront(), shown_.end);
  if (!extend) anchor_ = caret_;
  ensureVisible(caret_);
  viewport()->update();
}

bool LogsTextView::find(const QString& text, bool backward, bool again) {
  if (text.isEmpty() || lines_.empty()) return false;
  const logtext::LogText& t = model_->contents();
  const uint64_t front = shownFront();
  if (t.epoch() != shown_.epoch || front >= shown_.end) return false;
  // A view into the model's own text, not a copy, so it is used only within this call.
  std::u16string_view v = t.text().substr(front - t.front(), shown_.end - front);
  QStringView hay(reinterpret_cast<const QChar*>(v.data()), static_cast<qsizetype>(v.size()));
  const qsizetype selFrom =
      static_cast<qsizetype>(std::clamp(std::min(anchor_, caret_), front, shown_.end) - front);
  const qsizetype selTo =
      static_cast<qsizetype>(std::clamp(std::max(anchor_, caret_), front, shown_.end) - front);
  qsizetype at = -1;
  if (backward) {
    // A match must begin before the selection. The test for 0 is needed because lastIndexOf()
    // reads a start of -1 as the last character.
    if (selFrom > 0) at = hay.lastIndexOf(text, selFrom - 1, Qt::CaseInsensitive);
    if (at < 0) at = hay.lastIndexOf(text, Qt::CaseInsensitive);  // once around
  } else {
    // While the search text is being typed, starting at the selection lets a match grow in place:
    // "err" found at 40 is tried at 40 again for "erro". A repeated search starts after the
    // selection and so moves on.
    at = hay.indexOf(text, again ? selTo : selFrom, Qt::CaseInsensitive);
    if (at < 0) at = hay.indexOf(text, 0, Qt::CaseInsensitive);
  }
  if (at < 0) return false;
  // The caret goes to the match's end, and the next forward search starts from there.
  anchor_ = front + static_cast<uint64_t>(at);
  caret_ = anchor_ + static_cast<uint64_t>(text.size());
  ensureVisible(anchor_);
  viewport()->update();
  return true;
}

// ---- input ----

void LogsTextView::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return QAbstractScrollArea::mousePressEvent(e);
  int64_t p = positionAtPoint(e->position());
  if (p < 0) return;
  caret_ = static_cast<uint64_t>(p);
  if (!(e->modifiers() & Qt::ShiftModifier)) anchor_ = caret_;
  pressed_ = true;
  dragged_ = false;
  pressPos_ = e->position().toPoint();
  viewport()->update();
}

void LogsTextView::mouseMoveEvent(QMouseEvent* e) {
  const QPoint pt = e->position().toPoint();
  if (pressed_ && (e->buttons() & Qt::LeftButton)) {
    if ((pt - pressPos_).manhattanLength() >= QApplication::startDragDistance()) dragged_ = true;
    // Past the top or the bottom edge the text scrolls under the pointer.
    QScrollBar* bar = verticalScrollBar();
    // One row per move event. The bar updates topRow_ before setValue() returns, so the position
    // read next already belongs to the scrolled text.
    if (pt.y() < 0) bar->setValue(bar->value() - 1);
    if (pt.y() > viewport()->height()) bar->setValue(bar->value() + 1);
    int64_t p = positionAtPoint(pt);
    if (p >= 0) caret_ = static_cast<uint64_t>(p);
    viewport()->update();
    return;
  }
  viewport()->setCursor(linkAt(pt).isEmpty() ? Qt::IBeamCursor : Qt::PointingHandCursor);
}

void LogsTextView::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return QAbstractScrollArea::mouseReleaseEvent(e);
  const bool click = pressed_ && !dragged_;
  pressed_ = false;
  selectionToPrimary();
  // A drag, or a shift-click that leaves text selected, must not open the link under it.
  if (!click || hasSelection()) return;
  QString href = linkAt(e->position().toPoint());
  if (!href.isEmpty()) QDesktopServices::openUrl(QUrl(href));
}

void LogsTextView::mouseDoubleClickEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return QAbstractScrollArea::mouseDoubleClickEvent(e);
  int64_t p = positionAtPoint(e->position());
  if (p < 0) return;
  // The word under the pointer.
  size_t i = lineOfPosition(static_cast<uint64_t>(p));
  const uint64_t b = lineBegin(i), end = textEnd(i);
  QString line = textOf(b, end);
  // Both ends start at the pointer and spread outwards over word units. In "foo = bar", index 1
  // gives "foo".
  qsizetype s = static_cast<qsizetype>(static_cast<uint64_t>(p) - b), t = s;
  while (s > 0 && IsWordUnit(line[s - 1])) --s;
  while (t < line.size() && IsWordUnit(line[t])) ++t;
  // With no word on either side the single unit is taken, such as the "=" above; at the end of a
  // line the selection stays empty.
  if (t == s && t < line.size()) ++t;
  anchor_ = b + static_cast<uint64_t>(s);
  caret_ = b + static_cast<uint64_t>(t);
  pressed_ = true;
  dragged_ = true;  // no link opens on the second click
  selectionToPrimary();
  viewport()->update();
}

void LogsTextView::keyPressEvent(QKeyEvent* e) {
  if (e->matches(QKeySequence::Copy)) return copy();
  if (e->matches(QKeySequence::SelectAll)) return selectAll();
  const bool shift = e->modifiers() & Qt::ShiftModifier;
  const bool ctrl = e->modifiers() & Qt::ControlModifier;
  QScrollBar* bar = verticalScrollBar();
  // Without shift the keys scroll and leave the selection alone. They work through the bar, so
  // scrollContentsBy() runs and End resumes following.
  if (!shift) {
    switch (e->key()) {
      case Qt::Key_Up:
        return bar->triggerAction(QAbstractSlider::SliderSingleStepSub);
      case Qt::Key_Down:
        return bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
      case Qt::Key_PageUp:
        return bar->triggerAction(QAbstractSlider::SliderPageStepSub);
      case Qt::Key_PageDown:
        return bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
      case Qt::Key_Home:
        return bar->triggerAction(QAbstractSlider::SliderToMinimum);
      case Qt::Key_End:
        return bar->triggerAction(QAbstractSlider::SliderToMaximum);
      default:
        return QAbstractScrollArea::keyPressEvent(e);
    }
  }
  if (lines_.empty()) return;
  // Shift: the selection's moving end goes with the key.
  const size_t i = lineOfPosition(caret_);
  // The caret's text may have been cut, leaving it before the line's begin; the min() then makes
  // the column 0.
  const uint64_t col = caret_ - std::min(caret_, lineBegin(i));
  // The same column in another line, or that line's end if it is shorter. Steps go by whole log
  // lines, not wrapped rows, and the column is taken anew on each key: from column 40 through a
  // line of 10 units it goes on at 10.
  auto inLine = [&](size_t j) { return std::min(lineBegin(j) + col, textEnd(j)); };
  const size_t page = static_cast<size_t>(visibleRows());
  switch (e->key()) {
    case Qt::Key_Left:
      return moveCaret(caret_ > 0 ? caret_ - 1 : 0, true);
    case Qt::Key_Right:
      return moveCaret(caret_ + 1, true);
    case Qt::Key_Up:
      return moveCaret(i > 0 ? inLine(i - 1) : lineBegin(0), true);
    case Qt::Key_Down:
      return moveCaret(i + 1 < lines_.size() ? inLine(i + 1) : shown_.end, true);
    case Qt::Key_PageUp:
      return moveCaret(inLine(i > page ? i - page : 0), true);
    // A page is as many log lines as there are visible rows, stopping at the last line.
    case Qt::Key_PageDown:
      return moveCaret(inLine(std::min(i + page, lines_.size() - 1)), true);
    case Qt::Key_Home:
      return moveCaret(ctrl ? shownFront() : lineBegin(i), true);
    case Qt::Key_End:
      return moveCaret(ctrl ? shown_.end : textEnd(i), true);
    default:
      return QAbstractScrollArea::keyPressEvent(e);
  }
}

void LogsTextView::contextMenuEvent(QContextMenuEvent* e) {
  // Looked up before the menu opens: exec() runs its own event loop, in which the log can go on
  // changing, so the menu works with this copy.
  const QString href = linkAt(e->pos());  // the viewport's coordinates
  QMenu menu(this);
  QAction* copyAction = menu.addAction("Copy", this, [this] { copy(); });
  // The shortcut is there to be shown; the view's own keys are handled in keyPressEvent(), as
  // these actions last only as long as the menu.
  copyAction->setShortcut(QKeySequence::Copy);
  copyAction->setEnabled(hasSelection());
  if (!href.isEmpty()) {
    menu.addAction("Copy Link Location", this,
                   [href] { QGuiApplication::clipboard()->setText(href); });
  }
  menu.addSeparator();
  QAction* all = menu.addAction("Select All", this, [this] { selectAll(); });
  all->setShortcut(QKeySequence::SelectAll);
  menu.exec(e->globalPos());
}

}  // namespace app::logsqt
