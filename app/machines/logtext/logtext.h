// File: app/machines/logtext/logtext.h
//
// The text of a log window without the toolkit: each line a tool printed becomes styled runs
// (its SGR colours, bold and underline; its web addresses as links; the escape sequences
// removed), appended to a text capped at 750,000 UTF-16 code units.
//
//   app::logtext::LogText text;
//   app::logtext::AnsiState last;                  // carried from line to line
//   text.appendLine(u"\x1b[31mred\x1b[0m http://x.org\n", last);
//   text.appendPlain(u"Failed with status 1\n", app::logtext::kErrorStyle);
//   LogText::Cursor shown;                         // what a view has drawn so far
//   LogText::Delta d = text.deltaSince(shown);     // cut from the front, runs to append
//
// Styling: every character gets the SGR state in force where it stands, starting from the
// state the previous line ended in (as a terminal does); each line's final state is stored
// back. The codes read are 0, 1, 4, 30-37, 39, 40-47, 49, 90-97 and 100-107 (the bright ones
// also turn bold on); only 0 turns bold or underline off. Sequences other than ESC "[" digits
// and single semicolons "m" (a leading ";" or ";;" included) stay in the text as they are.
//
// Links: the matches of the address pattern
//   http(s)?://(www\.)?[-a-zA-Z0-9@:%._+~#=]{2,256}(\.[a-z]{2,6})?\b([-a-zA-Z0-9@:%_+.~#?&/=]*)
// searched over the raw line; the link's value is the matched text.
//
// The limit: after each append, a text longer than kLimit loses its first (length - kLimit)
// units; when that cut would leave the low half of a surrogate pair in front, that unit goes
// too (so the text never starts with a lone surrogate and may hold kLimit - 1 units).
//
// Thread safety: none; one thread owns a LogText.
#ifndef TAMS_APP_MACHINES_LOGTEXT_LOGTEXT_H_
#define TAMS_APP_MACHINES_LOGTEXT_LOGTEXT_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app::logtext {

inline constexpr size_t kLimit = 750'000;
// Point size of the regular and the bold log font.
inline constexpr double kLogsFontPointSize = 12.5;

// The SGR style in force.
struct AnsiState {
  bool bold = false;
  bool underline = false;
  std::optional<int> colorFg;  // palette index 0-15, none: the default text colour
  std::optional<int> colorBg;  // palette index 0-15, none: no background
  bool operator==(const AnsiState&) const = default;
};

// Changes `s` by one SGR code.
void ApplySgrCode(AnsiState& s, int64_t code);

// Palette indices (the views map them to the platform's colours): 0 text background, 1 and 9
// red, 2 and 10 green, 3 and 11 orange, 4 and 12 blue, 5 and 13 purple, 6 and 14 cyan, 7 and
// 15 text colour, 8 grey.
inline constexpr int8_t kPaletteRed = 1;
inline constexpr int8_t kPaletteGrey = 8;

// The drawing style of a run: the bold or regular log font, an optional underline, a
// foreground (-1: the default text colour) and a background (-1: none) palette index.
struct Style {
  bool bold = false;
  bool underline = false;
  int8_t fg = -1;
  int8_t bg = -1;
  bool operator==(const Style&) const = default;
  static Style Of(const AnsiState& s);
};

inline constexpr Style kPlainStyle{};
inline constexpr Style kErrorStyle{true, false, kPaletteRed, -1};        // bold, system red
inline constexpr Style kSeparatorStyle{false, false, kPaletteGrey, -1};  // regular, grey

// A range of UTF-16 units, [begin, end).
struct Span {
  size_t begin = 0;
  size_t end = 0;
  bool operator==(const Span&) const = default;
};

// One SGR sequence found in a line: where it stands and its codes in order.
struct SgrMatch {
  Span span;
  std::vector<int64_t> codes;  // numbers too large for an integer are left out
};

std::vector<SgrMatch> FindSgr(std::u16string_view line);
std::vector<Span> FindUrls(std::u16string_view line);

// `bytes` as UTF-16, each byte that is not part of a valid UTF-8 sequence read as U+FFFD.
std::u16string Utf8ToUtf16(std::string_view bytes);
std::string Utf16ToUtf8(std::u16string_view text);  // lone surrogates become U+FFFD

// A run of text in one style; `link` is 0 or the id of its link (LogText::linkUrl).
struct Run {
  size_t length = 0;
  Style style;
  uint32_t link = 0;
  bool operator==(const Run&) const = default;
};

// One rendered line: the text without its escape sequences and its runs, in order, whose
// lengths add up to the text's. Links carry ids from 1 in the order found.
struct StyledLine {
  std::u16string text;
  std::vector<Run> runs;
  std::vector<std::u16string> links;  // links[id - 1] is the value of link id
};
StyledLine RenderLine(std::u16string_view line, AnsiState& last);

class LogText {
 public:
  // Positions count every unit ever appended since the last clear (the "epoch").
  struct Cursor {
    uint64_t epoch = 0;
    uint64_t front = 0;  // position of the first unit shown
    uint64_t end = 0;    // position after the last unit shown
  };
  // A run to draw, cut to what is still in the text.
  struct Chunk {
    std::u16string_view text;
    Style style;
    std::u16string_view link;  // empty: none
  };
  // What a view showing `Cursor` must do to show the text: drop everything (reset), or cut
  // `cut` units from its front; then append `chunks`.
  struct Delta {
    bool reset = false;
    size_t cut = 0;
    std::vector<Chunk> chunks;
    Cursor next;  // the view's cursor afterwards
  };

  void appendLine(std::u16string_view line, AnsiState& last);
  void appendPlain(std::u16string_view text, Style style);
  // Empties the text; views reset on their next delta.
  void clear();

  size_t size() const { return buf_.size() - off_; }
  std::u16string_view text() const { return std::u16string_view(buf_).substr(off_); }
  std::string plainUtf8() const { return Utf16ToUtf8(text()); }
  // The runs of the text in order; the first may begin before the text (cut at the front).
  void visit(uint64_t from, const std::function<void(const Chunk&)>& fn) const;
  // The runs that overlap [from, to) and are still in the text, each cut to that range, with
  // the position where its piece begins.
  void visitRange(uint64_t from, uint64_t to,
                  const std::function<void(uint64_t pos, const Chunk&)>& fn) const;
  Delta deltaSince(const Cursor& shown) const;
  // The value of the link whose run holds position `pos`; empty when none does (or the
  // position is no longer in the text).
  std::u16string_view linkAt(uint64_t pos) const;
  Cursor cursor() const { return {epoch_, front(), end_}; }
  uint64_t front() const { return end_ - size(); }
  uint64_t epoch() const { return epoch_; }
  size_t runCount() const { return runs_.size(); }
  // Number of appends (lines, errors, separators) since creation; a change counter.
  uint64_t changes() const { return changes_; }

 private:
  struct StoredRun {
    uint64_t start;   // position
    uint64_t length;  // equal neighbours without links merge, so a run may grow long
    Style style;
    uint64_t link;  // 0, or the id of links_[link - links_base_ - 1]
  };
  void add(std::u16string_view text, const Run* runs, size_t n_runs,
           const std::vector<std::u16string>* links);
  void trim();
  std::u16string_view linkOf(uint64_t id) const;

  std::u16string buf_;
  size_t off_ = 0;  // units of buf_ before the text (cut, not yet compacted)
  uint64_t end_ = 0;
  uint64_t epoch_ = 0;
  uint64_t changes_ = 0;
  std::deque<StoredRun> runs_;
  std::deque<std::u16string> links_;  // links_[i] has id links_base_ + i + 1
  uint64_t links_base_ = 0;
};

}  // namespace app::logtext

#endif  // TAMS_APP_MACHINES_LOGTEXT_LOGTEXT_H_
