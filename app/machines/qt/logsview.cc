#include "app/machines/qt/logsview.h"

#include <QDesktopServices>
#include <QFontDatabase>
#include <QMouseEvent>
#include <QPlainTextDocumentLayout>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <QTextOption>
#include <QUrl>
#include <algorithm>

namespace app::logsqt {
namespace {

size_t FormatIndex(const logtext::Style& s) {
  return ((static_cast<size_t>(s.bold) * 2 + s.underline) * 17 + static_cast<size_t>(s.fg + 1)) *
             17 +
         static_cast<size_t>(s.bg + 1);
}

// The document's layout, which styles each block just before measuring it.
class StyledBlockLayout : public QPlainTextDocumentLayout {
 public:
  StyledBlockLayout(QTextDocument* doc, LogsTextView* view)
      : QPlainTextDocumentLayout(doc), view_(view) {}
  QRectF blockBoundingRect(const QTextBlock& block) const override {
    view_->styleBlock(block);
    return QPlainTextDocumentLayout::blockBoundingRect(block);
  }

 private:
  LogsTextView* view_;
};

}  // namespace

LogStreamWatch::LogStreamWatch(logs::LogsViewModel* model, QObject* parent)
    : QObject(parent), notifier_(model->eventFd(), QSocketNotifier::Read) {
  connect(&notifier_, &QSocketNotifier::activated, this, [model] { model->dispatch(); });
}

LogsTextView::LogsTextView(logs::LogsViewModel* model, QWidget* parent)
    : QPlainTextEdit(parent), model_(model) {
  auto* doc = new QTextDocument(this);
  doc->setDocumentLayout(new StyledBlockLayout(doc, this));
  setDocument(doc);
  regular_ = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  regular_.setPointSizeF(logtext::kLogsFontPointSize);
  bold_ = regular_;
  bold_.setWeight(QFont::Bold);
  setFont(regular_);
  setReadOnly(true);
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard |
                          Qt::LinksAccessibleByMouse);
  setUndoRedoEnabled(false);
  setWordWrapMode(QTextOption::WrapAnywhere);
  document()->setDocumentMargin(8);
  timer_.setSingleShot(true);
  timer_.setInterval(kRedrawIntervalMs);
  connect(&timer_, &QTimer::timeout, this, [this] { redraw(); });
  model_->onUpdate = [this] { scheduleRedraw(); };
  redraw();  // text already in the model shows at once
}

LogsTextView::~LogsTextView() { model_->onUpdate = nullptr; }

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

const QTextCharFormat& LogsTextView::formatOf(const logtext::Style& s, bool link) {
  size_t i = FormatIndex(s) + (link ? formats_.size() / 2 : 0);
  if (!made_[i]) {
    // The family is the document's (the view's fixed font); the size and the weight are
    // given as two plain properties, not as a whole font: each insertion copies and hashes
    // the format it is given, and a whole font is a dozen properties more.
    QTextCharFormat f;
    f.setFontPointSize(regular_.pointSizeF());
    f.setFontWeight(s.bold ? QFont::Bold : QFont::Normal);
    // The default colour is no colour: the view's palette draws it, so it follows a change of
    // the appearance.
    if (s.fg >= 0) f.setForeground(paletteColor(s.fg));
    if (s.bg >= 0) f.setBackground(paletteColor(s.bg));
    if (s.underline || link) f.setFontUnderline(true);
    if (link) f.setAnchor(true);
    formats_[i] = f;
    made_[i] = true;
  }
  return formats_[i];
}

void LogsTextView::scheduleRedraw() {
  if (!timer_.isActive()) timer_.start();
}

void LogsTextView::redraw() {
  logtext::LogText::Delta d = model_->contents().deltaSince(shown_);
  uint64_t shownFront = shown_.front;
  shown_ = d.next;
  if (!d.reset && d.cut == 0 && d.chunks.empty()) return;
  ++redraws_;
  QScrollBar* bar = verticalScrollBar();
  bool atEnd = bar->value() >= bar->maximum();
  // Scrolled up, the text under the view's top edge must stay there: remember where it is in
  // the log (cuts from the front move it in the document) and how far into its block the view
  // is scrolled. At the end (a followed log) nothing of it is needed.
  uint64_t topPos = 0;
  int lineOffset = 0;
  if (!atEnd) {
    QTextBlock top = cursorForPosition(QPoint(0, 0)).block();
    topPos = shownFront + static_cast<uint64_t>(top.position());
    lineOffset = bar->value() - top.firstLineNumber();
  }
  if (d.reset) document()->clear();
  QTextCursor c(document());
  c.beginEditBlock();
  if (!d.reset && d.cut > 0) {
    c.setPosition(0);
    c.setPosition(static_cast<int>(d.cut), QTextCursor::KeepAnchor);
    c.removeSelectedText();
  }
  c.movePosition(QTextCursor::End);
  // The new text goes in with one insertion in the plain format; its lines get their styles
  // when they are first measured (styleBlock).
  size_t total = 0;
  for (const logtext::LogText::Chunk& p : d.chunks) total += p.text.size();
  QString all;
  all.reserve(static_cast<qsizetype>(total));
  for (const logtext::LogText::Chunk& p : d.chunks) {
    all.append(reinterpret_cast<const QChar*>(p.text.data()),
               static_cast<qsizetype>(p.text.size()));
  }
  c.insertText(all, formatOf(logtext::kPlainStyle));
  c.endEditBlock();
  if (atEnd) {
    bar->setValue(bar->maximum());
  } else if (!d.reset && d.cut > 0) {
    if (topPos < shown_.front) {
      bar->setValue(0);  // the lines that were on top are gone
    } else {
      QTextBlock b = document()->findBlock(static_cast<int>(topPos - shown_.front));
      bar->setValue(b.firstLineNumber() + std::max(0, lineOffset));
    }
  }
}

void LogsTextView::styleBlock(const QTextBlock& block) {
  QTextLayout* layout = block.layout();
  // A view behind a clear shows text of another epoch until its next redraw.
  if (!layout || shown_.epoch != model_->contents().epoch()) return;
  const uint64_t from = shown_.front + static_cast<uint64_t>(block.position());
  const uint64_t to = from + static_cast<uint64_t>(std::max(0, block.length() - 1));
  QList<QTextLayout::FormatRange> ranges;
  model_->contents().visitRange(from, to, [&](uint64_t pos, const logtext::LogText::Chunk& p) {
    if (p.style == logtext::kPlainStyle && p.link.empty()) return;
    ranges.append({static_cast<int>(pos - from), static_cast<int>(p.text.size()),
                   formatOf(p.style, !p.link.empty())});
  });
  if (ranges == layout->formats()) return;
  layout->setFormats(ranges);
  layout->clearLayout();  // measured again with the styles (bold is wider)
}

QString LogsTextView::linkAtPosition(int docPos) const {
  if (docPos < 0) return {};
  std::u16string_view l = model_->contents().linkAt(shown_.front + static_cast<uint64_t>(docPos));
  return QString::fromUtf16(l.data(), static_cast<qsizetype>(l.size()));
}

QString LogsTextView::linkAt(const QPoint& viewportPos) const {
  QTextCursor c = cursorForPosition(viewportPos);
  // The character to the right of the cursor, unless the point lies left of it (its right
  // half, past the line's end).
  int pos = c.position();
  if (cursorRect(c).x() > viewportPos.x() && pos > 0) --pos;
  return linkAtPosition(pos);
}

void LogsTextView::mouseReleaseEvent(QMouseEvent* e) {
  QPlainTextEdit::mouseReleaseEvent(e);
  if (e->button() != Qt::LeftButton || textCursor().hasSelection()) return;
  QString href = linkAt(e->position().toPoint());
  if (!href.isEmpty()) QDesktopServices::openUrl(QUrl(href));
}

}  // namespace app::logsqt
