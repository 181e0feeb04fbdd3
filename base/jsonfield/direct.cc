// Direct reading: the text reader and the direct decoding of records (see jsonfield.h).
#include <locale.h>
#include <stdlib.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/jsonfield/jsonfield.h"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace base::jsonfield {

namespace {

using Kind = TextInput::Kind;

constexpr std::array<Kind, 256> MakeKinds() {
  std::array<Kind, 256> k{};
  for (Kind& x : k) x = Kind::kBad;
  k['n'] = Kind::kNull;
  k['t'] = k['f'] = Kind::kBool;
  k['-'] = Kind::kNumber;
  for (int c = '0'; c <= '9'; ++c) k[c] = Kind::kNumber;
  k['"'] = Kind::kString;
  k['['] = Kind::kArray;
  k['{'] = Kind::kObject;
  return k;
}

constexpr std::array<bool, 256> MakePlain() {
  std::array<bool, 256> p{};
  for (int c = 0x20; c < 0x80; ++c) p[c] = c != '"' && c != '\\';
  return p;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendUtf8(std::string& s, uint32_t cp) {
  if (cp < 0x80) {
    s.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    s.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    s.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    s.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// The length of the well-formed UTF-8 sequence at p (lead byte >= 0x80), or 0.
size_t Utf8Length(const unsigned char* p, const unsigned char* end) {
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xbf) {
    return p + i < end && p[i] >= lo && p[i] <= hi;
  };
  unsigned char c = p[0];
  if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
  if (c == 0xe0) return cont(1, 0xa0) && cont(2) ? 3 : 0;
  if ((c >= 0xe1 && c <= 0xec) || c == 0xee || c == 0xef) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xed) return cont(1, 0x80, 0x9f) && cont(2) ? 3 : 0;
  if (c == 0xf0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xf1 && c <= 0xf3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xf4) return cont(1, 0x80, 0x8f) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

}  // namespace

const std::array<Kind, 256> TextInput::kKinds = MakeKinds();
const std::array<bool, 256> TextInput::kPlain = MakePlain();

bool TextInput::Null() {
  if (end_ - p_ < 4 || std::memcmp(p_, "null", 4) != 0) return false;
  p_ += 4;
  return true;
}

bool TextInput::Bool(bool* v) {
  if (end_ - p_ >= 4 && std::memcmp(p_, "true", 4) == 0) {
    p_ += 4;
    *v = true;
    return true;
  }
  if (end_ - p_ >= 5 && std::memcmp(p_, "false", 5) == 0) {
    p_ += 5;
    *v = false;
    return true;
  }
  return false;
}

bool TextInput::StringSlow(std::string_view* s) {
  const char* q = p_ + 1;
  buffer_.clear();
  for (;;) {
    const char* run = q;
    q = SkipPlain(q);
    buffer_.append(run, q);
    if (q == end_) return false;
    unsigned char c = static_cast<unsigned char>(*q);
    if (c == '"') break;
    if (c < 0x20) return false;
    if (c >= 0x80) {
      size_t n = Utf8Length(reinterpret_cast<const unsigned char*>(q),
                            reinterpret_cast<const unsigned char*>(end_));
      if (n == 0) return false;
      buffer_.append(q, n);
      q += n;
      continue;
    }
    // A backslash.
    if (++q == end_) return false;
    switch (*q++) {
      case '"':
        buffer_.push_back('"');
        break;
      case '\\':
        buffer_.push_back('\\');
        break;
      case '/':
        buffer_.push_back('/');
        break;
      case 'b':
        buffer_.push_back('\b');
        break;
      case 'f':
        buffer_.push_back('\f');
        break;
      case 'n':
        buffer_.push_back('\n');
        break;
      case 'r':
        buffer_.push_back('\r');
        break;
      case 't':
        buffer_.push_back('\t');
        break;
      case 'u': {
        auto hex4 = [&](uint32_t* v) {
          if (end_ - q < 4) return false;
          *v = 0;
          for (int i = 0; i < 4; ++i) {
            int d = HexDigit(q[i]);
            if (d < 0) return false;
            *v = *v << 4 | static_cast<uint32_t>(d);
          }
          q += 4;
          return true;
        };
        uint32_t cp;
        if (!hex4(&cp)) return false;
        if (cp >= 0xdc00 && cp <= 0xdfff) return false;
        if (cp >= 0xd800 && cp <= 0xdbff) {
          // A high surrogate must be followed by an escaped low one.
          uint32_t lo;
          if (end_ - q < 2 || q[0] != '\\' || q[1] != 'u') return false;
          q += 2;
          if (!hex4(&lo) || lo < 0xdc00 || lo > 0xdfff) return false;
          cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
        }
        AppendUtf8(buffer_, cp);
        break;
      }
      default:
        return false;
    }
  }
  *s = buffer_;
  p_ = q + 1;
  return true;
}

bool TextInput::Number(bool* integer, bool* negative, uint64_t* magnitude) {
  const char* q = p_;
  *negative = q != end_ && *q == '-';
  if (*negative) ++q;
  if (q == end_ || *q < '0' || *q > '9') return false;
  uint64_t m = 0;
  bool fits = true;
  if (*q == '0') {
    ++q;
  } else {
    while (q != end_ && *q >= '0' && *q <= '9') {
      uint64_t d = static_cast<uint64_t>(*q - '0');
      if (m > (UINT64_MAX - d) / 10) fits = false;
      m = m * 10 + d;
      ++q;
    }
  }
  bool fraction = false;
  if (q != end_ && *q == '.') {
    fraction = true;
    ++q;
    if (q == end_ || *q < '0' || *q > '9') return false;
    while (q != end_ && *q >= '0' && *q <= '9') ++q;
  }
  if (q != end_ && (*q == 'e' || *q == 'E')) {
    fraction = true;
    ++q;
    if (q != end_ && (*q == '+' || *q == '-')) ++q;
    if (q == end_ || *q < '0' || *q > '9') return false;
    while (q != end_ && *q >= '0' && *q <= '9') ++q;
  }
  // Json reads an integer that does not fit 64 bits as a floating-point number.
  *integer = !fraction && fits && (!*negative || m <= (uint64_t{1} << 63));
  if (!*integer) {
    // Json refuses a number whose value is beyond a double ("number overflow"); so does this
    // reader, which then leaves the document to Json's error.
    // (Read in the C locale: the process's own may use another decimal point.)
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
    std::string token(p_, q);
    if (!std::isfinite(strtod_l(token.c_str(), nullptr, c_locale))) return false;
  }
  *magnitude = m;
  p_ = q;
  return true;
}

bool TextInput::PeekInteger(bool* negative, uint64_t* magnitude) {
  if (Peek() != Kind::kNumber) return false;
  const char* at = p_;
  bool integer = false;
  bool ok = Number(&integer, negative, magnitude);
  p_ = at;
  return ok && integer;
}

bool TextInput::Integer(bool* negative, uint64_t* magnitude) {
  bool integer = false;
  return Number(&integer, negative, magnitude) && integer;
}

bool TextInput::Begin(char open) {
  if (p_ == end_ || *p_ != open || ++depth_ > max_depth_) return false;
  ++p_;
  return true;
}

int TextInput::NextElement(bool first) {
  SkipBlanks();
  if (p_ == end_) return -1;
  if (*p_ == ']') {
    ++p_;
    --depth_;
    return 0;
  }
  if (first) return 1;
  if (*p_ != ',') return -1;
  ++p_;
  return 1;
}

int TextInput::NextPartElement(bool first) {
  SkipBlanks();
  if (first) return p_ == end_ ? -1 : 1;
  if (p_ == end_) return 0;
  if (*p_ != ',') return -1;
  ++p_;
  return 1;
}

int TextInput::NextMember(bool first, std::string_view* key) {
  SkipBlanks();
  if (p_ == end_) return -1;
  if (*p_ == '}') {
    ++p_;
    --depth_;
    return 0;
  }
  if (!first) {
    if (*p_ != ',') return -1;
    ++p_;
    SkipBlanks();
  }
  if (!String(key)) return -1;
  SkipBlanks();
  if (p_ == end_ || *p_ != ':') return -1;
  ++p_;
  return 1;
}

bool TextInput::Skip() {
  switch (Peek()) {
    case Kind::kNull:
      return Null();
    case Kind::kBool: {
      bool b;
      return Bool(&b);
    }
    case Kind::kNumber: {
      bool integer, negative;
      uint64_t m;
      return Number(&integer, &negative, &m);
    }
    case Kind::kString: {
      std::string_view s;
      return String(&s);
    }
    case Kind::kArray: {
      if (!BeginArray()) return false;
      for (bool first = true;; first = false) {
        int next = NextElement(first);
        if (next < 0) return false;
        if (next == 0) return true;
        if (!Skip()) return false;
      }
    }
    case Kind::kObject: {
      if (!BeginObject()) return false;
      std::string_view key;
      for (bool first = true;; first = false) {
        int next = NextMember(first, &key);
        if (next < 0) return false;
        if (next == 0) return true;
        if (!Skip()) return false;
      }
    }
    case Kind::kBad:
      break;
  }
  return false;
}

namespace internal {

namespace {

thread_local const Splitter* t_splitter = nullptr;

// The bytes of one 64-byte block that matter to the list scan, one bit per byte (bit i is byte
// i): quotes, backslashes, opening and closing brackets of both kinds, and commas.
struct BlockMasks {
  uint64_t quote, backslash, open, close, comma;
};

// The masks and bit counts of the build's baseline processor.
struct BaselineBlocks {
  static BlockMasks Masks(const char* b);
  static int Popcount(uint64_t x);
};

BlockMasks BaselineBlocks::Masks(const char* b) {
  BlockMasks m{};
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                comma = _mm_set1_epi8(','), lower = _mm_set1_epi8(0x20),
                // '[' | 0x20 is '{' and ']' | 0x20 is '}': one comparison for each pair.
      open = _mm_set1_epi8('{'), close = _mm_set1_epi8('}');
  for (int i = 0; i < 4; ++i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16 * i));
    const __m128i folded = _mm_or_si128(v, lower);
    auto bits = [&](__m128i eq) {
      return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(eq))) << (16 * i);
    };
    m.quote |= bits(_mm_cmpeq_epi8(v, quote));
    m.backslash |= bits(_mm_cmpeq_epi8(v, backslash));
    m.comma |= bits(_mm_cmpeq_epi8(v, comma));
    m.open |= bits(_mm_cmpeq_epi8(folded, open));
    m.close |= bits(_mm_cmpeq_epi8(folded, close));
  }
#else
  for (int i = 0; i < 64; ++i) {
    const uint64_t bit = uint64_t{1} << i;
    const char c = b[i];
    if (c == '"') m.quote |= bit;
    if (c == '\\') m.backslash |= bit;
    if (c == ',') m.comma |= bit;
    if (c == '[' || c == '{') m.open |= bit;
    if (c == ']' || c == '}') m.close |= bit;
  }
#endif
  return m;
}

// The number of set bits (the build's baseline processor has no instruction for it, and the
// library's function costs a call).
int BaselineBlocks::Popcount(uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555ull;
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
  return static_cast<int>((x * 0x0101010101010101ull) >> 56);
}

// Bit i set when an odd number of bits at or below i are set in x.
uint64_t PrefixXor(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// The bytes a backslash escapes, given the block's backslashes; *carry says that the first
// byte is escaped (the last byte of the block before was an escaping backslash) and is set for
// the next block. Backslashes are rare: one step per escaping backslash.
uint64_t Escaped(uint64_t backslash, bool* carry) {
  uint64_t escaped = *carry ? 1 : 0;
  *carry = false;
  uint64_t b = backslash & ~escaped;
  while (b != 0) {
    const int i = std::countr_zero(b);
    b &= b - 1;
    if (i == 63) {
      *carry = true;
      break;
    }
    const uint64_t next = uint64_t{1} << (i + 1);
    escaped |= next;
    b &= ~next;  // an escaped backslash escapes nothing
  }
  return escaped;
}

#if defined(__x86_64__)
// The same with 32-byte comparisons and the bit-count instruction, on processors that have them.
struct Avx2Blocks {
  [[gnu::target("avx2"), gnu::always_inline]] static inline uint64_t Bits(__m256i eq, int shift) {
    return static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(eq))) << shift;
  }
  [[gnu::target("avx2,popcnt")]] static BlockMasks Masks(const char* b) {
    BlockMasks m{};
    const __m256i quote = _mm256_set1_epi8('"'), backslash = _mm256_set1_epi8('\\'),
                  comma = _mm256_set1_epi8(','), lower = _mm256_set1_epi8(0x20),
                  open = _mm256_set1_epi8('{'), close = _mm256_set1_epi8('}');
    for (int i = 0; i < 2; ++i) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 32 * i));
      const __m256i folded = _mm256_or_si256(v, lower);
      const int shift = 32 * i;
      m.quote |= Bits(_mm256_cmpeq_epi8(v, quote), shift);
      m.backslash |= Bits(_mm256_cmpeq_epi8(v, backslash), shift);
      m.comma |= Bits(_mm256_cmpeq_epi8(v, comma), shift);
      m.open |= Bits(_mm256_cmpeq_epi8(folded, open), shift);
      m.close |= Bits(_mm256_cmpeq_epi8(folded, close), shift);
    }
    return m;
  }
  [[gnu::target("avx2,popcnt")]] static int Popcount(uint64_t x) { return __builtin_popcountll(x); }
};
#endif

template <class Blocks>
[[gnu::always_inline]] inline bool ScanList(TextInput& in, size_t part_bytes,
                                            std::vector<ListPart>* parts) {
  const std::string_view text = in.rest();
  if (text.empty() || text[0] != '[') return false;
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* part = begin + 1;  // the start of the part being scanned
  size_t commas = 0;             // top-level commas in it
  size_t depth = 1;              // inside the list
  bool in_string = false, escape = false;
  parts->clear();
  char last[64];
  for (const char* block = begin + 1; block < end; block += 64) {
    const char* b = block;
    if (end - block < 64) {
      // The last bytes, padded with bytes the scan ignores.
      std::memset(last, ' ', sizeof last);
      std::memcpy(last, block, static_cast<size_t>(end - block));
      b = last;
    }
    const BlockMasks m = Blocks::Masks(b);
    const uint64_t quotes = m.quote & ~Escaped(m.backslash, &escape);
    const uint64_t inside = PrefixXor(quotes) ^ (in_string ? ~uint64_t{0} : 0);
    in_string = (inside >> 63) != 0;
    const uint64_t open = m.open & ~inside, close = m.close & ~inside;
    const uint64_t close_count = static_cast<uint64_t>(Blocks::Popcount(close));
    if (depth > close_count + 1) {
      // No byte of this block can be at the list's own level.
      depth += static_cast<size_t>(Blocks::Popcount(open)) - close_count;
      continue;
    }
    uint64_t marks = open | close | (m.comma & ~inside);
    while (marks != 0) {
      const int i = std::countr_zero(marks);
      const uint64_t bit = uint64_t{1} << i;
      marks &= marks - 1;
      const char* at = block + i;
      if ((open & bit) != 0) {
        ++depth;
      } else if ((close & bit) != 0) {
        if (--depth == 0) {
          if (parts->empty()) return false;  // a short list: read in place
          parts->push_back({std::string_view(part, static_cast<size_t>(at - part)), commas + 1});
          in.ResumeAt(at + 1);
          return true;
        }
      } else if (depth == 1) {
        if (static_cast<size_t>(at - part) >= part_bytes) {
          parts->push_back({std::string_view(part, static_cast<size_t>(at - part)), commas + 1});
          part = at + 1;
          commas = 0;
        } else {
          ++commas;
        }
      }
    }
  }
  parts->clear();
  return false;  // no closing bracket
}

#if defined(__x86_64__)
[[gnu::target("avx2,popcnt")]] bool ScanListAvx2(TextInput& in, size_t part_bytes,
                                                 std::vector<ListPart>* parts) {
  return ScanList<Avx2Blocks>(in, part_bytes, parts);
}
#endif

}  // namespace

bool SplitListBaseline(TextInput& in, size_t part_bytes, std::vector<ListPart>* parts) {
  return ScanList<BaselineBlocks>(in, part_bytes, parts);
}

const Splitter* CurrentSplitter() { return t_splitter; }
PauseSplitter::PauseSplitter() : saved_(t_splitter) { t_splitter = nullptr; }
PauseSplitter::~PauseSplitter() { t_splitter = saved_; }
UseSplitter::UseSplitter(const Splitter* s) : saved_(t_splitter) { t_splitter = s; }
UseSplitter::~UseSplitter() { t_splitter = saved_; }

bool SplitList(TextInput& in, size_t part_bytes, std::vector<ListPart>* parts) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
  if (avx2) return ScanListAvx2(in, part_bytes, parts);
#endif
  return SplitListBaseline(in, part_bytes, parts);
}

bool DecodeDirectOther(const ValueCodec& c, TextInput& in, void* out, Reader& r, bool null_ok) {
  if (c.decode_string != nullptr) {
    switch (in.Peek()) {
      case Kind::kString: {
        std::string_view s;
        return in.String(&s) && c.decode_string(s, out, r);
      }
      case Kind::kNull:
        return null_ok && in.Null();
      default:
        return false;
    }
  }
  // A codec that reads only Json: the value's text is parsed on its own (it is one value,
  // checked by Skip, so it parses as it would inside the document).
  in.Peek();
  const char* begin = in.position();
  if (!in.Skip()) return false;
  Json j = Json::parse(begin, in.position(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return false;
  return c.decode(j, out, r, null_ok);
}

namespace {

bool InFieldRangeDirect(bool negative, uint64_t m, const FieldEntry& f) {
  if (!negative) {
    return f.hi >= 0 && m <= static_cast<uint64_t>(f.hi) &&
           (f.lo < 0 || m >= static_cast<uint64_t>(f.lo));
  }
  if (m > (uint64_t{1} << 63)) return false;
  int64_t v = m == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(m);
  return v >= f.lo && v <= f.hi;
}

// Whether n bytes at a and b are equal: keys are short, and a loop of words costs less than a
// call to memcmp.
bool SameBytes(const char* a, const char* b, size_t n) {
  for (; n >= 8; a += 8, b += 8, n -= 8) {
    uint64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    if (x != y) return false;
  }
  for (; n > 0; ++a, ++b, --n) {
    if (*a != *b) return false;
  }
  return true;
}

// Whether the key map is to be asked about `key`: always, or when the key holds `only_with`.
bool MayMap(std::string_view key, char only_with) {
  if (only_with == '\0') return true;
  bool has = false;
  for (char c : key) has |= c == only_with;
  return has;
}

// The index of the field named `key`, searched from `from` on and round; fields.size() if none.
size_t FindField(const std::vector<FieldEntry>& fields, std::string_view key, size_t from) {
  const size_t n = fields.size();
  for (size_t k = 0, i = from; k < n; ++k, ++i) {
    if (i >= n) i = 0;
    const std::string_view f = fields[i].key;
    if (f.size() == key.size() && SameBytes(f.data(), key.data(), key.size())) return i;
  }
  return n;
}

// The largest table the direct reader takes (its record of seen fields is a fixed bit set).
constexpr size_t kMaxDirectFields = 256;

}  // namespace

bool DecodeRecordDirect(const RecordTable& t, TextInput& in, void* out, Reader& r, bool null_ok) {
  Kind k = in.Peek();
  if (k == Kind::kNull) return null_ok && in.Null();
  const std::vector<FieldEntry>& fields = t.fields();
  if (k != Kind::kObject || fields.size() > kMaxDirectFields || !in.BeginObject()) return false;
  const ReadRules& rules = r.rules();
  uint64_t seen[kMaxDirectFields / 64] = {};
  std::string mapped;
  std::string_view key;
  size_t hint = 0;
  for (bool first = true;; first = false) {
    int next = in.NextMember(first, &key);
    if (next < 0) return false;
    if (next == 0) break;
    // Writers put the members of one record type in one order, mostly the table's: the search
    // starts at the field after the last one found.
    size_t i = FindField(fields, key, hint);
    if (rules.key_map != nullptr) {
      // A key equal to a field's key that lacks the byte the map looks for is one the map
      // leaves as it is: no need to look at its bytes.
      const char only_with = rules.key_map_only_with;
      const bool kept = only_with != '\0' && i != fields.size() &&
                        (fields[i].key_bytes & FieldEntry::ByteBit(only_with)) == 0;
      if (!kept && MayMap(key, only_with)) {
        mapped.clear();
        if (rules.key_map(key, &mapped)) {
          key = mapped;
          i = FindField(fields, key, hint);
        }
      }
    }
    if (i == fields.size()) {
      if (!in.Skip()) return false;
      continue;
    }
    // A second member for one field: Json keeps one of them by rules the direct reader leaves
    // to it.
    uint64_t bit = uint64_t{1} << (i % 64);
    if ((seen[i / 64] & bit) != 0) return false;
    seen[i / 64] |= bit;
    hint = i + 1;
    const FieldEntry& f = fields[i];
    if ((f.flags & kNotNull) != 0 && !rules.null_fields && in.Peek() == Kind::kNull) return false;
    if (f.has_range) {
      bool negative;
      uint64_t m;
      if (in.PeekInteger(&negative, &m) && !InFieldRangeDirect(negative, m, f)) return false;
    }
    if (!DecodeDirect(*f.codec, in, f.Of(out), r, rules.null_fields)) return false;
  }
  if (rules.require_fields) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if ((fields[i].flags & kOmitEmpty) == 0 && (seen[i / 64] & (uint64_t{1} << (i % 64))) == 0) {
        return false;
      }
    }
  }
  return true;
}

bool TryDirect(std::string_view text, void* out, const ValueCodec& c, size_t max_bytes,
               const ReadRules& rules, const ParallelOptions& parallel) {
  // Case folding picks among several spellings by the order of a Json's keys: left to it.
  if (text.size() > max_bytes || rules.fold_case) return false;
  // A document shorter than two parts has no list to split: its lists are not scanned.
  const Splitter split{parallel.run, parallel.part_bytes, rules};
  const bool splits = parallel.run != nullptr && text.size() / 2 >= parallel.part_bytes &&
                      text.size() >= parallel.min_bytes;
  UseSplitter use(splits ? &split : nullptr);
  TextInput in(text, kMaxDepth);
  DecodeFailure ignored;
  Reader r(rules, &ignored);
  return DecodeDirect(c, in, out, r, rules.null_fields) && in.AtEnd();
}

}  // namespace internal

}  // namespace base::jsonfield
