/*
 * Turns raw tool output into styled, linked text and keeps the newest part of it in a capped
 * buffer. RenderLine locates SGR sequences and addresses on the raw line, then emits runs with the
 * sequences cut out; LogText::add stores those runs under positions that go on counting across
 * trims. Text, runs and links are trimmed together at the end of add, so a position minus front()
 * is an offset into text(). A view passes deltaSince the cursor from its last delta and gets views
 * into the buffer, to be used before the next append or clear.
 */
#include "app/machines/logtext/logtext.h"

#include <algorithm>
#include <charconv>

namespace app::logtext {
namespace {

constexpr char16_t kEsc = 0x1B;

bool IsAsciiAlnum(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

// The bound must be tested before the cast: a unit such as 0x12D would otherwise fold onto 0x2D,
// the "-", and be found in the set.
bool In(char16_t c, std::string_view set) {
  return c < 0x80 && set.find(static_cast<char>(c)) != std::string_view::npos;
}

// The host class of the address pattern.
bool IsHostChar(char16_t c) { return IsAsciiAlnum(c) || In(c, "-@:%._+~#="); }
// The path class.
bool IsPathChar(char16_t c) { return IsAsciiAlnum(c) || In(c, "-@:%_+.~#?&/="); }

// Word characters for \b: letters, digits and connector punctuation. Outside ASCII, letters
// and digits of every script count; spaces, general and CJK punctuation, the replacement
// character and surrogate halves standing alone do not.
bool IsWordChar(char16_t c) {
  if (c < 0x80) return IsAsciiAlnum(c) || c == u'_';
  if (c == 0xA0 || c == 0xAD || (c >= 0xA1 && c <= 0xBF && c != 0xAA && c != 0xB5 && c != 0xBA))
    return false;
  if (c == 0xD7 || c == 0xF7) return false;
  if (c >= 0x2000 && c <= 0x206F) return c == 0x203F || c == 0x2040 || c == 0x2054;
  if (c >= 0x3000 && c <= 0x303F) return false;
  if (c >= 0xFF00 && c <= 0xFF0F) return false;
  if (c == 0xFFFD) return false;
  return true;
}

// Positions outside the line count as non-word, so a word touching either end of the line has a
// boundary there.
bool Boundary(std::u16string_view s, size_t pos) {
  bool before = pos > 0 && IsWordChar(s[pos - 1]);
  bool after = pos < s.size() && IsWordChar(s[pos]);
  return before != after;
}

bool StartsWith(std::u16string_view s, size_t at, std::u16string_view p) {
  return s.size() >= at + p.size() && s.substr(at, p.size()) == p;
}

size_t PathEnd(std::u16string_view s, size_t p) {
  while (p < s.size() && IsPathChar(s[p])) ++p;
  return p;
}

// The end of the address pattern's match starting at `i`, or npos. Tries the alternatives in
// the order the pattern's greedy parts give them.
size_t UrlMatchAt(std::u16string_view s, size_t i) {
  if (!StartsWith(s, i, u"http")) return std::u16string_view::npos;
  size_t j = i + 4;
  size_t scheme_ends[2];
  int n_scheme = 0;
  if (j < s.size() && s[j] == u's') scheme_ends[n_scheme++] = j + 1;
  scheme_ends[n_scheme++] = j;
  for (int a = 0; a < n_scheme; ++a) {
    size_t j1 = scheme_ends[a];
    if (!StartsWith(s, j1, u"://")) continue;
    size_t j2 = j1 + 3;
    size_t host_starts[2];
    int n_host = 0;
    if (StartsWith(s, j2, u"www.")) host_starts[n_host++] = j2 + 4;
    host_starts[n_host++] = j2;
    for (int b = 0; b < n_host; ++b) {
      size_t h0 = host_starts[b];
      size_t run = 0;
      while (run < 256 && h0 + run < s.size() && IsHostChar(s[h0 + run])) ++run;
      for (size_t k = run; k >= 2; --k) {
        size_t pos = h0 + k;
        // The optional suffix is tried before the match without it, and longest first, as a greedy
        // group would be.
        if (pos < s.size() && s[pos] == u'.') {
          size_t l = 0;
          while (l < 6 && pos + 1 + l < s.size() && s[pos + 1 + l] >= u'a' &&
                 s[pos + 1 + l] <= u'z')
            ++l;
          for (; l >= 2; --l) {
            if (Boundary(s, pos + 1 + l)) return PathEnd(s, pos + 1 + l);
          }
        }
        if (Boundary(s, pos)) return PathEnd(s, pos);
      }
    }
  }
  return std::u16string_view::npos;
}

}  // namespace

// Codes outside these branches leave the state alone, so the parts of an extended colour act one
// by one: 38;5;1 ignores 38 and 5, then turns bold on.
void ApplySgrCode(AnsiState& s, int64_t n) {
  if (n == 0) {
    s = AnsiState{};
  } else if (n == 1) {
    s.bold = true;
  } else if (n == 4) {
    s.underline = true;
  } else if (n >= 30 && n <= 37) {
    s.colorFg = static_cast<int>(n - 30);
  } else if (n == 39) {
    s.colorFg.reset();
  } else if (n >= 40 && n <= 47) {
    s.colorBg = static_cast<int>(n - 40);
  } else if (n == 49) {
    s.colorBg.reset();
  } else if (n >= 90 && n <= 97) {
    // The bright codes take the upper half of the palette: 90 - 82 = 8 up to 97 - 82 = 15, and
    // likewise 100 - 92 = 8 for the background.
    s.colorFg = static_cast<int>(n - 82);
    s.bold = true;
  } else if (n >= 100 && n <= 107) {
    s.colorBg = static_cast<int>(n - 92);
    s.bold = true;
  }
}

Style Style::Of(const AnsiState& s) {
  return Style{s.bold, s.underline, static_cast<int8_t>(s.colorFg.value_or(-1)),
               static_cast<int8_t>(s.colorBg.value_or(-1))};
}

std::vector<SgrMatch> FindSgr(std::u16string_view s) {
  std::vector<SgrMatch> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t esc = s.find(kEsc, i);
    if (esc == std::u16string_view::npos) break;
    i = esc + 1;
    if (esc + 1 >= s.size() || s[esc + 1] != u'[') continue;
    size_t j = esc + 2;
    bool valid = true;
    bool prev_semi = true;  // a leading ";" does not match
    while (j < s.size() && ((s[j] >= u'0' && s[j] <= u'9') || s[j] == u';')) {
      // prev_semi is true at the start and after a semicolon, so ";1" and "1;;2" are refused,
      // while a trailing semicolon as in "1;" passes and adds no code.
      if (s[j] == u';') {
        if (prev_semi) valid = false;
        prev_semi = true;
      } else {
        prev_semi = false;
      }
      ++j;
    }
    bool empty_body = j == esc + 2;
    if (empty_body) valid = true;
    if (!valid || j >= s.size() || s[j] != u'm') continue;
    SgrMatch m;
    m.span = {esc, j + 1};
    size_t p = esc + 2;
    while (p < j) {
      size_t q = p;
      while (q < j && s[q] != u';') ++q;
      if (q > p) {
        std::string digits;
        digits.reserve(q - p);
        for (size_t k = p; k < q; ++k) digits.push_back(static_cast<char>(s[k]));
        int64_t v = 0;
        auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        if (r.ec == std::errc()) m.codes.push_back(v);
      }
      p = q + 1;
    }
    out.push_back(std::move(m));
    i = j + 1;
  }
  return out;
}

std::vector<Span> FindUrls(std::u16string_view s) {
  std::vector<Span> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t h = s.find(u'h', i);
    if (h == std::u16string_view::npos) break;
    size_t e = UrlMatchAt(s, h);
    if (e == std::u16string_view::npos) {
      i = h + 1;
    } else {
      out.push_back({h, e});
      i = e;
    }
  }
  return out;
}

std::u16string Utf8ToUtf16(std::string_view b) {
  std::u16string out;
  out.reserve(b.size());
  size_t i = 0;
  while (i < b.size()) {
    unsigned char c = static_cast<unsigned char>(b[i]);
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    // The lead byte's high bits give the length: 110 for 2, 1110 for 3, 11110 for 4. Stray
    // continuation bytes and 0xF8 and up give 0 and fail the next check.
    size_t n = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = n > 0 && i + n <= b.size();
    for (size_t k = 1; ok && k < n; ++k) {
      ok = (static_cast<unsigned char>(b[i + k]) & 0xC0) == 0x80;
    }
    uint32_t cp = 0;
    if (ok) {
      cp = c & (0x7F >> n);
      for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(b[i + k]) & 0x3F);
      // The least code point for each length refuses overlong forms: 0xC0 0xAF decodes to 0x2F,
      // below 0x80.
      static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[n] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    }
    if (!ok) {
      out.push_back(0xFFFD);
      // One byte is consumed on failure, so decoding resumes at the very next byte and a cut-off
      // 0xE2 0x82 yields two U+FFFD.
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      // For U+1F600 the remainder is 0xF600: its top ten bits, 0x3D, give 0xD83D and its low ten
      // bits, 0x200, give 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += n;
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// Both searches run on the raw line, so their spans share one set of offsets. ESC is in neither
// the host nor the path class, so an address cannot reach across a sequence and each link becomes
// one run.
StyledLine RenderLine(std::u16string_view line, AnsiState& last) {
  StyledLine out;
  std::vector<SgrMatch> sgr =
      line.find(kEsc) == std::u16string_view::npos ? std::vector<SgrMatch>{} : FindSgr(line);
  std::vector<Span> urls =
      line.find(u"http") == std::u16string_view::npos ? std::vector<Span>{} : FindUrls(line);
  out.text.reserve(line.size());
  for (const Span& u : urls) out.links.emplace_back(line.substr(u.begin, u.end - u.begin));
  // Style segments of the raw line with the escape sequences left out: each character takes
  // the state in force where it stands.
  size_t next_url = 0;
  auto emit = [&](size_t b, size_t e, const AnsiState& st) {
    // [b, e) of the raw line holds no escape sequence; split it at link boundaries.
    Style style = Style::Of(st);
    while (b < e) {
      while (next_url < urls.size() && urls[next_url].end <= b) ++next_url;
      size_t chunk_end = e;
      uint32_t link = 0;
      if (next_url < urls.size() && urls[next_url].begin <= b) {
        chunk_end = std::min(e, urls[next_url].end);
        link = static_cast<uint32_t>(next_url + 1);
      } else if (next_url < urls.size()) {
        chunk_end = std::min(e, urls[next_url].begin);
      }
      out.text.append(line.substr(b, chunk_end - b));
      // Neighbours of equal style join, so a sequence that changes nothing does not split a run; a
      // link run stays alone so that its id covers one address.
      if (!out.runs.empty() && out.runs.back().style == style && out.runs.back().link == 0 &&
          link == 0) {
        out.runs.back().length += chunk_end - b;
      } else {
        out.runs.push_back(Run{chunk_end - b, style, link});
      }
      b = chunk_end;
    }
  };
  AnsiState running = last;
  size_t pos = 0;
  for (const SgrMatch& m : sgr) {
    emit(pos, m.span.begin, running);
    if (m.codes.empty()) {
      running = AnsiState{};
    } else {
      for (int64_t c : m.codes) ApplySgrCode(running, c);
    }
    pos = m.span.end;
  }
  emit(pos, line.size(), running);
  last = running;
  return out;
}

void LogText::appendLine(std::u16string_view line, AnsiState& last) {
  StyledLine l = RenderLine(line, last);
  add(l.text, l.runs.data(), l.runs.size(), &l.links);
}

void LogText::appendPlain(std::u16string_view text, Style style) {
  Run r{text.size(), style, 0};
  add(text, &r, 1, nullptr);
}

void LogText::clear() {
  buf_.clear();
  off_ = 0;
  end_ = 0;
  // Positions restart at 0, so an old cursor could look valid again once the text has grown; the
  // new epoch makes deltaSince reset the view regardless.
  ++epoch_;
  ++changes_;
  runs_.clear();
  links_.clear();
  links_base_ = 0;
}

// The lengths of `runs` must add up to text.size(): pos advances by runs and end_ by text, and a
// difference would shift later runs against their text.
void LogText::add(std::u16string_view text, const Run* runs, size_t n_runs,
                  const std::vector<std::u16string>* links) {
  ++changes_;
  uint64_t first_link = links_base_ + links_.size();  // ids of this line: first_link + local id
  if (links) {
    for (const auto& l : *links) links_.push_back(l);
  }
  uint64_t pos = end_;
  for (size_t i = 0; i < n_runs; ++i) {
    const Run& r = runs[i];
    if (r.length == 0) continue;
    // With links_base_ at 2 and three links stored before this line, first_link is 5 and local
    // link 1 becomes id 6, which linkOf finds in links_[3].
    uint64_t link = r.link ? first_link + r.link : 0;
    if (!runs_.empty() && link == 0 && runs_.back().link == 0 && runs_.back().style == r.style &&
        runs_.back().start + runs_.back().length == pos) {
      runs_.back().length += r.length;
    } else {
      runs_.push_back(StoredRun{pos, r.length, r.style, link});
    }
    pos += r.length;
  }
  buf_.append(text);
  end_ += text.size();
  trim();
}

void LogText::trim() {
  if (size() > kLimit) {
    // Cutting only moves off_. If 750,001 units begin with a surrogate pair, off_ moves by 1 onto
    // the low half, then by 1 more, leaving 749,999.
    off_ += size() - kLimit;
    if (off_ < buf_.size() && buf_[off_] >= 0xDC00 && buf_[off_] <= 0xDFFF) ++off_;
  }
  uint64_t f = front();
  // A run that still reaches past the front keeps its old start and length; the readers clip it.
  while (!runs_.empty() && runs_.front().start + runs_.front().length <= f) {
    uint64_t link = runs_.front().link;
    runs_.pop_front();
    // Links are stored in the order of their runs, so dropping them up to this id removes none
    // that a later run refers to.
    while (link != 0 && !links_.empty() && links_base_ + 1 <= link) {
      links_.pop_front();
      ++links_base_;
    }
  }
  // Compacting when half the buffer is cut keeps each unit moved at most about twice.
  if (off_ > kLimit / 2 && off_ * 2 > buf_.size()) {
    // With a full text this happens once more than 750,000 cut units lie in front, so between
    // appends buf_ holds at most twice the limit.
    buf_.erase(0, off_);
    off_ = 0;
  }
}

std::u16string_view LogText::linkOf(uint64_t id) const {
  if (id == 0 || id <= links_base_ || id > links_base_ + links_.size()) return {};
  return links_[id - links_base_ - 1];
}

void LogText::visit(uint64_t from, const std::function<void(const Chunk&)>& fn) const {
  uint64_t f = front();
  from = std::max(from, f);
  // Binary search for the first run ending after `from`; run ends rise strictly because add stores
  // runs in order and skips empty ones.
  auto it = std::upper_bound(runs_.begin(), runs_.end(), from,
                             [](uint64_t p, const StoredRun& r) { return p < r.start + r.length; });
  std::u16string_view t = text();
  for (; it != runs_.end(); ++it) {
    uint64_t b = std::max(it->start, from);
    uint64_t e = it->start + it->length;
    if (e <= b) continue;
    fn(Chunk{t.substr(b - f, e - b), it->style, linkOf(it->link)});
  }
}

void LogText::visitRange(uint64_t from, uint64_t to,
                         const std::function<void(uint64_t pos, const Chunk&)>& fn) const {
  uint64_t f = front();
  from = std::max(from, f);
  to = std::min(to, end_);
  // Catches an empty or reversed range, and one lying wholly before the front or past the end.
  if (from >= to) return;
  auto it = std::upper_bound(runs_.begin(), runs_.end(), from,
                             [](uint64_t p, const StoredRun& r) { return p < r.start + r.length; });
  std::u16string_view t = text();
  for (; it != runs_.end() && it->start < to; ++it) {
    uint64_t b = std::max(it->start, from);
    uint64_t e = std::min(it->start + it->length, to);
    if (e <= b) continue;
    fn(b, Chunk{t.substr(b - f, e - b), it->style, linkOf(it->link)});
  }
}

std::u16string_view LogText::linkAt(uint64_t pos) const {
  if (pos < front() || pos >= end_) return {};
  auto it = std::upper_bound(runs_.begin(), runs_.end(), pos,
                             [](uint64_t p, const StoredRun& r) { return p < r.start + r.length; });
  if (it == runs_.end() || it->start > pos) return {};
  return linkOf(it->link);
}

LogText::Delta LogText::deltaSince(const Cursor& shown) const {
  Delta d;
  uint64_t from = 0;
  // A default cursor is all zeros and passes while epoch_ is 0, so a new view of a text that was
  // never cleared starts without a reset.
  if (shown.epoch != epoch_ || shown.end > end_ || shown.front > shown.end) {
    d.reset = true;
    from = front();
  } else {
    uint64_t f = front();
    // The min limits the cut to what the view shows. A view of 10 to 60 cuts 30 units when the
    // front is at 40, and its whole 50 when it is at 100; drawing then resumes at 100, past units
    // it never showed.
    if (f > shown.front) d.cut = static_cast<size_t>(std::min(f, shown.end) - shown.front);
    from = std::max(shown.end, f);
  }
  visit(from, [&](const Chunk& p) { d.chunks.push_back(p); });
  d.next = cursor();
  return d;
}

}  // namespace app::logtext
