/*
 * Checks the rendering of single lines and the bookkeeping of the capped text. Tables of cases
 * drive the rendering, address, limit and range tests, and helpers convert to UTF-8 so that most
 * cases are plain literals and failures print readably. Several LogText tests append more than
 * kLimit units to force trimming, then compare cursors, chunks and links with what the positions
 * predict. UTF-8 repair is compared with app::shell::process::ToValidUtf8, which holds the two
 * implementations to the same result.
 */
#include "app/machines/logtext/logtext.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/shell/process/process.h"

namespace app::logtext {
namespace {

std::u16string U(std::string_view s) { return Utf8ToUtf16(s); }
// Lone surrogates turn into U+FFFD here, so a run split inside a pair shows up as a mismatch.
std::string S(std::u16string_view s) { return Utf16ToUtf8(s); }

// A run as the tests write it: its text, its style and its link's value (empty: none).
struct R {
  std::string text;
  Style style;
  std::string link;
  bool operator==(const R&) const = default;
};
std::ostream& operator<<(std::ostream& o, const R& r) {
  // The colours are cast to int because an int8_t would stream as a character.
  return o << "{\"" << r.text << "\" bold=" << r.style.bold << " ul=" << r.style.underline
           << " fg=" << int(r.style.fg) << " bg=" << int(r.style.bg) << " link=" << r.link << "}";
}

// Rebuilds each run's text from the lengths alone, then checks that they add up to the whole text.
// links.at throws on an id without a stored value, which fails the test.
std::vector<R> Runs(const StyledLine& l) {
  std::vector<R> out;
  size_t pos = 0;
  for (const Run& r : l.runs) {
    out.push_back({S(std::u16string_view(l.text).substr(pos, r.length)), r.style,
                   r.link ? S(l.links.at(r.link - 1)) : ""});
    pos += r.length;
  }
  EXPECT_EQ(pos, l.text.size());
  return out;
}

constexpr Style kRed{false, false, 1, -1};
constexpr Style kRedBold{true, false, 1, -1};
constexpr Style kBold{true, false, -1, -1};

TEST(RenderLine, StylesRunsAndRemovesSequences) {
  struct Case {
    std::string name;
    AnsiState before;
    std::string line;
    std::vector<R> runs;
    AnsiState after;
  };
  // Each row gives the state before the line, the expected runs and the state after. In the
  // 256-colour row 38 and 5 do nothing and 1 turns bold on; in the true colour row the 0 resets
  // and the other numbers do nothing, so the earlier bold and red are gone.
  const std::vector<Case> cases = {
      {"plain", {}, "hello world\n", {{"hello world\n", kPlainStyle, ""}}, {}},
      {"red, both, plain",
       {},
       "\x1b[31mred \x1b[1mboth \x1b[0mplain\n",
       {{"red ", kRed, ""}, {"both ", kRedBold, ""}, {"plain\n", kPlainStyle, ""}},
       {}},
      {"empty sequence resets",
       {true, true, 3, 4},
       "a\x1b[mb\n",
       {{"a", {true, true, 3, 4}, ""}, {"b\n", kPlainStyle, ""}},
       {}},
      {"leading semicolon is no match", {}, "\x1b[;mx\n", {{"\x1b[;mx\n", kPlainStyle, ""}}, {}},
      {"double semicolon is no match",
       {},
       "\x1b[1;;2mx\n",
       {{"\x1b[1;;2mx\n", kPlainStyle, ""}},
       {}},
      {"bright foreground is bold",
       {},
       "\x1b[91mx\n",
       {{"x\n", {true, false, 9, -1}, ""}},
       {true, false, 9, std::nullopt}},
      {"bright background is bold",
       {},
       "\x1b[100mx\n",
       {{"x\n", {true, false, -1, 8}, ""}},
       {true, false, std::nullopt, 8}},
      {"256-colour reads its numbers one by one",
       {},
       "\x1b[38;5;1mx\n",
       {{"x\n", kBold, ""}},
       {true, false, std::nullopt, std::nullopt}},
      {"true colour's 0 resets",
       {true, false, 1, std::nullopt},
       "\x1b[38;2;0;128;255mx\n",
       {{"x\n", kPlainStyle, ""}},
       {}},
      {"erase line stays", {}, "a\x1b[Kb\n", {{"a\x1b[Kb\n", kPlainStyle, ""}}, {}},
      {"22 does not end bold",
       {},
       "\x1b[1ma\x1b[22mb\n",
       {{"ab\n", kBold, ""}},
       {true, false, std::nullopt, std::nullopt}},
      {"underline, 39 and 49",
       {false, false, 2, 3},
       "\x1b[4;39;49mx\n",
       {{"x\n", {false, true, -1, -1}, ""}},
       {false, true, std::nullopt, std::nullopt}},
      {"long numbers match and do nothing",
       {},
       "\x1b[255;99999999999999999999999mx\n",
       {{"x\n", kPlainStyle, ""}},
       {}},
      {"107 is read whole",
       {},
       "\x1b[107mx\n",
       {{"x\n", {true, false, -1, 15}, ""}},
       {true, false, std::nullopt, 15}},
      {"style carries into the next line",
       {false, false, 2, std::nullopt},
       "still green\n",
       {{"still green\n", {false, false, 2, -1}, ""}},
       {false, false, 2, std::nullopt}},
      {"no change keeps one run", {}, "a\x1b[0mb\x1b[39mc\n", {{"abc\n", kPlainStyle, ""}}, {}},
      {"link inside a line",
       {},
       "see https://www.example.com/a?b=c&d now\n",
       {{"see ", kPlainStyle, ""},
        {"https://www.example.com/a?b=c&d", kPlainStyle, "https://www.example.com/a?b=c&d"},
        {" now\n", kPlainStyle, ""}},
       {}},
      {"link ends before an escape",
       {},
       "\x1b[32mhttp://localhost:8080/x\x1b[0m done\n",
       {{"http://localhost:8080/x", {false, false, 2, -1}, "http://localhost:8080/x"},
        {" done\n", kPlainStyle, ""}},
       {}},
      {"two links",
       {},
       "http://ab.io http://cd.io\n",
       {{"http://ab.io", kPlainStyle, "http://ab.io"},
        {" ", kPlainStyle, ""},
        {"http://cd.io", kPlainStyle, "http://cd.io"},
        {"\n", kPlainStyle, ""}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnsiState st = c.before;
    StyledLine l = RenderLine(U(c.line), st);
    EXPECT_EQ(Runs(l), c.runs);
    EXPECT_EQ(st, c.after);
  }
}

TEST(FindUrls, FollowsThePattern) {
  struct Case {
    std::string text;
    std::vector<std::string> links;
  };
  const std::vector<Case> cases = {
      {"http://x", {}},  // one host character is too few
      {"http://xy", {"http://xy"}},
      {"ftp://example.com", {}},
      {"(http://a.io)", {"http://a.io"}},   // ")" ends the path
      {"xhttp://ab.cd", {"http://ab.cd"}},  // no boundary is needed in front
      {"https://", {}},
      {"http://example.com/path/to?q=1#frag end", {"http://example.com/path/to?q=1#frag"}},
      {"HTTP://example.com", {}},  // case-sensitive
      {"http://example.com, http://b.org.", {"http://example.com", "http://b.org."}},
      {"http://10.0.0.1:80", {"http://10.0.0.1:80"}},
      {"http://\xc3\xa9xample.com", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::u16string t = U(c.text);
    std::vector<std::string> got;
    for (Span s : FindUrls(t))
      got.push_back(S(std::u16string_view(t).substr(s.begin, s.end - s.begin)));
    EXPECT_EQ(got, c.links);
  }
}

TEST(Utf8, InvalidBytesBecomeReplacementCharactersAsTheRunnerDoes) {
  // Beside valid input there are a lone 0xFF, sequences cut short, an encoded surrogate (0xED 0xA0
  // 0x80), an overlong slash (0xC0 0xAF), a value just past U+10FFFF (0xF4 0x90 0x80 0x80) and a
  // stray continuation byte.
  const std::vector<std::string> inputs = {
      "plain",        "\xff",     "a\xc3",
      "\xc3\xa9",     "\xe2\x82", "\xf0\x9f\x98\x80",
      "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80",
      "x\x80y",
  };
  for (const std::string& in : inputs) {
    SCOPED_TRACE(in);
    // The round trip must agree byte for byte, including how many U+FFFD a broken sequence yields:
    // two for 0xE2 0x82.
    EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(in)), app::shell::process::ToValidUtf8(in));
  }
  EXPECT_EQ(Utf8ToUtf16("\xf0\x9f\x98\x80"), std::u16string(u"\U0001F600"));
  EXPECT_EQ(Utf16ToUtf8(u"\xD800x"), "\xEF\xBF\xBDx");
}

TEST(LogText, CapKeepsTheLastUnits) {
  struct Case {
    std::string name;
    size_t before;
    size_t add;
    size_t size;
  };
  const std::vector<Case> cases = {
      {"749,990 + 20", 749'990, 20, 750'000},
      {"exactly at the limit", 749'990, 10, 750'000},
      {"one line longer than the limit", 0, 1'000'000, 750'000},
      {"steady state", 750'000, 100, 750'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogText t;
    std::u16string a(c.before, u'a');
    // The repeating alphabet makes a cut that is off by a few units visible, since shifted text
    // would not compare equal.
    for (size_t i = 0; i < a.size(); ++i) a[i] = u'a' + (i % 26);
    if (!a.empty()) t.appendPlain(a, kPlainStyle);
    std::u16string b(c.add, u'b');
    t.appendPlain(b, kErrorStyle);
    ASSERT_EQ(t.size(), c.size);
    std::u16string all = a + b;
    EXPECT_EQ(t.text(), std::u16string_view(all).substr(all.size() - c.size));
    // Nothing was cleared, so front() is the number of units cut: 750,010 - 750,000 = 10 in the
    // first case.
    EXPECT_EQ(t.front(), all.size() - c.size);
    // The runs cover exactly the text that is left.
    size_t covered = 0;
    t.visit(0, [&](const LogText::Chunk& p) { covered += p.text.size(); });
    EXPECT_EQ(covered, c.size);
  }
}

TEST(LogText, CapNeverLeavesALoneSurrogate) {
  LogText t;
  // 749,999 units of 'a', then a pair: 750,001 units; the cut of one unit keeps the pair.
  t.appendPlain(std::u16string(749'999, u'a'), kPlainStyle);
  t.appendPlain(u"\U0001F600", kPlainStyle);
  EXPECT_EQ(t.size(), 750'000u);
  // Now a cut that falls inside a pair at the front.
  LogText u;
  u.appendPlain(u"\U0001F600", kPlainStyle);
  u.appendPlain(std::u16string(749'999, u'b'), kPlainStyle);  // 750,001: cut one unit
  ASSERT_EQ(u.size(), 749'999u);
  EXPECT_EQ(u.text()[0], u'b');
  EXPECT_EQ(u.plainUtf8().find("\xEF\xBF\xBD"), std::string::npos);
}

TEST(LogText, DeltaTellsAViewWhatToCutAndAppend) {
  LogText t;
  LogText::Cursor shown;
  AnsiState st;
  t.appendLine(u"\x1b[31mred\x1b[0m plain http://ab.io\n", st);
  LogText::Delta d = t.deltaSince(shown);
  EXPECT_FALSE(d.reset);  // a fresh view and a fresh text share epoch 0
  // The runs are "red", " plain ", the address and the line end, which stands apart because text
  // after a link starts a new run.
  ASSERT_EQ(d.chunks.size(), 4u);
  EXPECT_EQ(d.chunks[0].text, u"red");
  EXPECT_EQ(d.chunks[0].style, kRed);
  EXPECT_EQ(d.chunks[2].link, u"http://ab.io");
  shown = d.next;
  // The delta's own cursor starts the next call at the end of the text, so without an append there
  // is nothing to draw.
  EXPECT_TRUE(t.deltaSince(shown).chunks.empty());
  // "red plain http://ab.io\n": the link covers positions 10 to 21.
  EXPECT_EQ(t.linkAt(9), u"");
  EXPECT_EQ(t.linkAt(10), u"http://ab.io");
  EXPECT_EQ(t.linkAt(21), u"http://ab.io");
  EXPECT_EQ(t.linkAt(22), u"");
  EXPECT_EQ(t.linkAt(1000), u"");

  // Enough to cut the front: the view cuts as many units as the text lost.
  std::u16string big(kLimit, u'x');
  // The text held 23 units, so this makes 750,018 and 18 are cut; the front now lies inside the
  // address.
  t.appendPlain(big.substr(0, kLimit - 5), kPlainStyle);
  d = t.deltaSince(shown);
  EXPECT_EQ(d.cut, t.front() - shown.front);
  EXPECT_GT(d.cut, 0u);
  size_t appended = 0;
  for (auto& p : d.chunks) appended += p.text.size();
  // All of the new text is delivered, as the front at 18 is still before the view's old end at 23.
  EXPECT_EQ(appended, kLimit - 5);
  shown = d.next;

  // Two ticks' worth at once, more than the cap: the view's whole text goes.
  t.appendPlain(big, kPlainStyle);
  // Adding 750,005 units moves the front to 750,023, five past the view's old end; those five were
  // never shown and so do not count in the cut.
  t.appendPlain(u"tail\n", kSeparatorStyle);
  d = t.deltaSince(shown);
  EXPECT_EQ(d.cut, shown.end - shown.front);
  appended = 0;
  for (auto& p : d.chunks) appended += p.text.size();
  EXPECT_EQ(appended, t.size());
  EXPECT_EQ(d.chunks.back().text, u"tail\n");
  EXPECT_EQ(d.chunks.back().style, kSeparatorStyle);

  // Clear: the next delta resets the view.
  t.clear();
  // d.next carries epoch 0 while clear has moved the text to epoch 1. There are no chunks because
  // nothing was appended since.
  d = t.deltaSince(d.next);
  EXPECT_TRUE(d.reset);
  EXPECT_TRUE(d.chunks.empty());
  EXPECT_EQ(t.plainUtf8(), "");
}

TEST(LogText, LinksSurviveTrimOfOtherLines) {
  LogText t;
  AnsiState st;
  // The lines make 1,028,890 units, 21 fixed ones each plus 188,890 digits, so 278,890 are cut and
  // the early links go with them.
  for (int i = 0; i < 40'000; ++i)
    t.appendLine(u"line http://host.io/" + U(std::to_string(i)) + u"\n", st);
  std::vector<std::u16string> links;
  t.visit(0, [&](const LogText::Chunk& p) {
    if (!p.link.empty()) links.emplace_back(p.link);
  });
  ASSERT_FALSE(links.empty());
  EXPECT_EQ(links.back(), u"http://host.io/39999");
  // Every link's value is the text of its run, except a run cut at the front.
  size_t checked = 0;
  t.visit(0, [&](const LogText::Chunk& p) {
    // A link's value stays whole when its run is cut, so the sizes differ for such a run and it is
    // skipped.
    if (!p.link.empty() && p.text.size() == p.link.size()) {
      EXPECT_EQ(p.text, p.link);
      ++checked;
    }
  });
  // Just the first run can be cut, so at most one link may go unchecked.
  EXPECT_GE(checked + 1, links.size());
}

TEST(LogText, VisitRangeCutsTheRunsToTheRange) {
  LogText t;
  AnsiState st;
  // "ab" red, "cd" plain, "\n"; then "efgh\n" green: positions 0..10.
  t.appendLine(u"\x1b[31mab\x1b[0mcd\n", st);
  t.appendLine(u"\x1b[32mefgh\n", st);
  struct Piece {
    uint64_t pos;
    std::u16string text;
    int8_t fg;
    bool operator==(const Piece&) const = default;
  };
  // Pieces are copied into strings because a chunk's text is a view that a later append may
  // invalidate.
  auto range = [&](uint64_t from, uint64_t to) {
    std::vector<Piece> out;
    t.visitRange(from, to, [&](uint64_t pos, const LogText::Chunk& c) {
      out.push_back({pos, std::u16string(c.text), c.style.fg});
    });
    return out;
  };
  struct Case {
    uint64_t from, to;
    std::vector<Piece> want;
  };
  // In the second row both ends fall inside runs: "ab" is cut to "b" and "cd\n" to "cd". Each
  // piece reports where it begins itself, so "b" is at 1 although its run starts at 0.
  for (const Case& c : std::vector<Case>{
           {0, 11, {{0, u"ab", 1}, {2, u"cd\n", -1}, {5, u"efgh\n", 2}}},
           {1, 4, {{1, u"b", 1}, {2, u"cd", -1}}},
           {5, 9, {{5, u"efgh", 2}}},  // a block without its line end
           {3, 3, {}},
           {9, 100, {{9, u"\n", 2}}},  // past the end: up to the end
       }) {
    EXPECT_EQ(range(c.from, c.to), c.want) << c.from << ".." << c.to;
  }
  // After a cut, positions before the front give nothing.
  for (int i = 0; i < 80'000; ++i) t.appendLine(u"0123456789\n", st);
  // The first 11 units and 80,000 lines of 11 make 880,011, so the front stands at 130,011, far
  // beyond this range.
  EXPECT_TRUE(range(0, 11).empty());
  std::vector<Piece> last = range(t.cursor().end - 3, t.cursor().end);
  // The added lines still carry the green left in `st` and merge into one long run, so the last
  // three units come as a single piece.
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].text, u"89\n");
  EXPECT_EQ(last[0].pos, t.cursor().end - 3);
}

TEST(Style, ErrorAndSeparatorStyles) {
  EXPECT_TRUE(kErrorStyle.bold);
  EXPECT_EQ(kErrorStyle.fg, kPaletteRed);
  EXPECT_FALSE(kSeparatorStyle.bold);
  EXPECT_EQ(kSeparatorStyle.fg, kPaletteGrey);
  EXPECT_EQ(Style::Of(AnsiState{}), kPlainStyle);
}

}  // namespace
}  // namespace app::logtext
