// The gob codec against Go's own encoding/gob and net/rpc (gopeer/gobpeer.go, built at test
// time): random values go through Go and back unchanged; mutated streams that both decoders
// accept decode to the same values; and a Go net/rpc server answers requests made by our encoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/http/socket.h"
#include "vodu/testutil/testutil.h"
#include "vodu/vnet/services/hcontrol/gob/gob.h"
#include "vodu/vnet/services/hcontrol/gob/gopeer/gopeer.h"
#include "vodu/vnet/services/hcontrol/gob/rpc.h"

namespace vodu::vnet::services::hcsrv::gob {
namespace {

// The function-local static builds the type once, and every later call hands back the same shared,
// immutable object. Gen::Inner fills its two fields by position, so a change of order here must be
// made there too.
TypeRef InnerT() {
  static const TypeRef t = StructType("Inner", {{"Name", StringType()}, {"N", UintType()}});
  return t;
}

// Mirrors Sample of gobpeer.go.
TypeRef SampleT() {
  // Values for this type are given by position in Gen::Sample and in the `slow` and `named`
  // requests, which set only leading fields. A field inserted before S therefore shifts what those
  // requests mean, while one added at the end reads as zero in them.
  static const TypeRef t = StructType("Sample", {{"B", BoolType()},
                                                 {"I", IntType()},
                                                 {"U", UintType()},
                                                 {"F", FloatType()},
                                                 {"S", StringType()},
                                                 {"Raw", BytesType()},
                                                 {"List", SliceOf(StringType())},
                                                 {"Map", MapOf(StringType(), IntType())},
                                                 {"Arr", ArrayOf(IntType(), 3)},
                                                 {"In", InnerT()},
                                                 {"Ins", SliceOf(InnerT())},
                                                 {"P", ExternalType("Prefix")},
                                                 {"A", ExternalType("Addr")},
                                                 {"Opt", InnerT()}});
  return t;
}

// All randomness comes from one engine seeded by the test, so a failing index can be met again by
// running with the same seed. Adding or removing a draw anywhere changes every value that follows
// it.
class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}
  // The result lies in [0, n). A bound of zero gives 0 without a draw, which also avoids a modulo
  // by zero.
  uint64_t U(uint64_t n) { return n ? rng_() % n : 0; }
  bool Coin() { return U(2) == 0; }
  std::string Text() {
    // Lengths run from 0 to 39, with the empty string forced a third of the time because struct
    // fields that are empty are left out by the encoder. One character in four may be any byte, so
    // the text can hold NULs and invalid UTF-8.
    std::string s(U(3) == 0 ? 0 : U(40), 'x');
    for (char& c : s) c = static_cast<char>(U(4) == 0 ? U(256) : 'a' + U(26));
    return s;
  }
  int64_t Int() {
    switch (U(4)) {
      case 0:
        return 0;
      case 1:
        // The range is -150 to 149, which takes in gob integers that fit one byte as well as ones
        // that need a length prefix.
        return static_cast<int64_t>(U(300)) - 150;
      case 2:
        // The shift binds tighter than the xor, so one draw is shifted and the other fills in all
        // 64 bits, the lowest bit included. Both signs come out.
        return static_cast<int64_t>(rng_() << 1 ^ rng_());
      default:
        return Coin() ? INT64_MIN : INT64_MAX;
    }
  }
  Value Inner() {
    return Value::Struct(InnerT(), {Value::String(Text()), Value::Uint(Coin() ? 0 : rng_())});
  }
  Value Sample() {
    std::vector<Value> list;
    for (uint64_t i = U(4); i > 0; i--) list.push_back(Value::String(Text()));
    // Going through a std::map drops duplicate keys, which are likely since Text is often empty.
    // The entries then have distinct keys, as a map that has been through Go must.
    std::map<std::string, int64_t> m;
    for (uint64_t i = U(4); i > 0; i--) m[Text()] = Int();
    std::vector<std::pair<Value, Value>> entries;
    for (auto& [k, v] : m) entries.emplace_back(Value::String(k), Value::Int(v));
    std::vector<Value> ins;
    for (uint64_t i = U(3); i > 0; i--) ins.push_back(Inner());
    std::string prefix, addr;
    if (Coin()) {
      // A non-empty prefix is the address bytes followed by one byte of prefix length that never
      // exceeds the address width: 5 bytes with a last byte of 0 to 32, or 17 bytes with a last
      // byte of 0 to 128. The bytes are opaque to our codec, but Go checks them.
      size_t n = Coin() ? 4 : 16;
      for (size_t i = 0; i < n; i++) prefix.push_back(static_cast<char>(U(256)));
      prefix.push_back(static_cast<char>(U(n * 8 + 1)));
    }
    // The address is absent, 4 bytes or 16 bytes, each a third of the time.
    switch (U(3)) {
      case 0:
        break;
      case 1:
        for (int i = 0; i < 4; i++) addr.push_back(static_cast<char>(U(256)));
        break;
      default:
        for (int i = 0; i < 16; i++) addr.push_back(static_cast<char>(U(256)));
    }
    // Negative zero and the smallest subnormal double are here because they are easily lost in a
    // conversion. The index below is drawn with U(6), so the list and that bound must change
    // together.
    const double floats[] = {0.0, -0.0, 1.5, -1e300, 3.141592653589793, 5e-324};
    // The braced list is evaluated left to right, which keeps the draws in a fixed order. The
    // array's last element stays zero so that a zero inside a sent array is covered, and Opt is
    // half the time the zero struct, which holds no elements.
    return Value::Struct(
        SampleT(),
        {Value::Bool(Coin()), Value::Int(Int()), Value::Uint(Coin() ? 0 : rng_() * rng_()),
         Value::Float(floats[U(6)]), Value::String(Text()), Value::Bytes(Text()),
         Value::Slice(SliceOf(StringType()), std::move(list)),
         Value::Map(MapOf(StringType(), IntType()), std::move(entries)),
         Value::Slice(ArrayOf(IntType(), 3), {Value::Int(Int()), Value::Int(Int()), Value::Int(0)}),
         Inner(), Value::Slice(SliceOf(InnerT()), std::move(ins)),
         Value::Extern(ExternalType("Prefix"), prefix), Value::Extern(ExternalType("Addr"), addr),
         Coin() ? Inner() : Value(InnerT())});
  }

 private:
  std::mt19937_64 rng_;
};

// Go's maps have no order and keep the last of two equal keys: compare them as such.
Value Normal(const Value& v) {
  if (v.kind() == Kind::kMap) {
    std::map<std::string, std::pair<Value, Value>> by;
    // A later entry replaces an earlier one with the same key, and the result is sorted by key
    // bytes. This needs string-like keys: integer keys would all have an empty AsString and
    // collapse into one entry. Map values are not normalised themselves, which is enough for a map
    // of ints.
    for (const auto& [k, e] : v.Entries()) by.insert_or_assign(k.AsString(), std::pair{k, e});
    std::vector<std::pair<Value, Value>> out;
    for (auto& [_, kv] : by) out.push_back(kv);
    return Value::Map(v.type(), std::move(out));
  }
  // An empty element list falls through and is returned as it is, so a zero struct or array keeps
  // its short form.
  if ((v.kind() == Kind::kStruct || v.kind() == Kind::kSlice || v.kind() == Kind::kArray) &&
      !v.Elems().empty()) {
    std::vector<Value> elems;
    for (const Value& e : v.Elems()) elems.push_back(Normal(e));
    return v.kind() == Kind::kStruct ? Value::Struct(v.type(), std::move(elems))
                                     : Value::Slice(v.type(), std::move(elems));
  }
  return v;
}

// Every value of a stream, conformed to Sample; the first error.
base::Result<std::vector<Value>> DecodeSamples(const std::string& stream) {
  // One decoder serves the whole stream, because values refer to types defined in earlier
  // messages.
  Decoder dec;
  std::vector<Value> out;
  const auto* p = reinterpret_cast<const uint8_t*>(stream.data());
  size_t left = stream.size();
  while (left > 0) {
    size_t header = 0;
    TAMS_ASSIGN_OR_RETURN(std::optional<size_t> n, dec.MessageLength(p, left, &header));
    // Either the length itself is cut off or the body is: with 10 bytes left, a 1-byte header
    // announcing 12 needs 13 and is refused. Values already decoded are dropped with the error,
    // whereas a cut exactly between two messages is accepted and only yields fewer values.
    if (!n || header + *n > left) return base::Error(kErrGob, "gob: unexpected EOF");
    TAMS_ASSIGN_OR_RETURN(std::optional<Value> v, dec.DecodeMessage(p + header, *n));
    if (v) {
      TAMS_ASSIGN_OR_RETURN(Value c, Conform(*v, SampleT()));
      out.push_back(Normal(c));
    }
    // The header takes at least one byte, so the loop moves on even past an empty message.
    p += header + *n;
    left -= header + *n;
  }
  return out;
}

std::string Hex(const std::string& s) { return vodu::testutil::HexBytes(s, false); }

// A readable form of a value, for failure messages.
std::string Dump(const Value& v) {
  // Kinds without a case of their own print AsString in hex, since the generated text may hold any
  // byte. The "u" suffix tells an unsigned 5 from a signed one.
  switch (v.kind()) {
    case Kind::kBool:
      return v.AsBool() ? "true" : "false";
    case Kind::kInt:
      return std::to_string(v.AsInt());
    case Kind::kUint:
      return std::to_string(v.AsUint()) + "u";
    case Kind::kFloat:
      return std::to_string(v.AsFloat());
    case Kind::kStruct:
    case Kind::kSlice:
    case Kind::kArray: {
      std::string out = v.kind() == Kind::kStruct ? "{" : "[";
      for (const Value& e : v.Elems()) out += Dump(e) + " ";
      return out + (v.kind() == Kind::kStruct ? "}" : "]");
    }
    case Kind::kMap: {
      std::string out = "map[";
      for (const auto& [k, e] : v.Entries()) out += Dump(k) + ":" + Dump(e) + " ";
      return out + "]";
    }
    default:
      return "\"" + Hex(v.AsString()) + "\"";
  }
}

std::string Unhex(const std::string& h) {
  std::string out;
  // Testing i + 1 keeps an empty string from wrapping below zero and ignores an odd last digit.
  // "0aff" gives the two bytes 0x0a and 0xff.
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  }
  return out;
}

class GobGoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto exe = gopeer::BuildGo(TAMS_GOPEER_DIR "/gobpeer.go", "gobpeer");
    // Only kUnavailable skips the test; any other build error fails it. In both cases the test
    // body does not run, so a body can count on exe_ being set.
    if (!exe && exe.error().Is(base::ErrorKind::kUnavailable)) {
      GTEST_SKIP() << exe.error().message();
    }
    ASSERT_TRUE(exe) << exe.error().message();
    exe_ = *exe;
  }
  std::string exe_;
};

TEST_F(GobGoTest, RandomValuesComeBackFromGoUnchanged) {
  Gen gen(20261216);
  // All 300 values share one encoder, so the type definitions stand only before the first value
  // and the pieces must be joined in order.
  Encoder enc;
  std::string stream;
  std::vector<Value> sent;
  for (int i = 0; i < 300; i++) {
    sent.push_back(gen.Sample());
    auto b = enc.Encode(sent.back());
    ASSERT_TRUE(b) << b.error().message();
    stream += *b;
  }
  auto back = gopeer::RunFilter({exe_, "reencode"}, stream);
  ASSERT_TRUE(back) << back.error().message();
  auto got = DecodeSamples(*back);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), sent.size());
  for (size_t i = 0; i < sent.size(); i++) {
    SCOPED_TRACE(i);
    // DecodeSamples has already normalised its results, so only the sent side still needs it.
    EXPECT_TRUE((*got)[i] == Normal(sent[i]));
  }
}

// A small mutator over valid streams: flips, interesting bytes, cuts, deletions, repeats.
std::string Mutate(const std::string& seed, Gen& g) {
  // One to three changes are applied in turn, each to the result of the one before. The loop stops
  // once the string is empty, since there is no position left to pick.
  std::string s = seed;
  for (uint64_t k = 1 + g.U(3); k > 0 && !s.empty(); k--) {
    size_t at = g.U(s.size());
    switch (g.U(6)) {
      case 0:
        s[at] = static_cast<char>(s[at] ^ (1 << g.U(8)));
        break;
      case 1: {
        const unsigned char vals[] = {0x00, 0x01, 0x7f, 0x80, 0xf8, 0xfe, 0xff, 0x02, 0x03};
        s[at] = static_cast<char>(vals[g.U(sizeof vals)]);
        break;
      }
      case 2:
        s.erase(at, 1);
        break;
      case 3:
        // This keeps the bytes before the position; position 0 empties the string and ends the
        // loop.
        s.resize(at);
        break;
      case 4:
        s.insert(at, 1, static_cast<char>(g.U(256)));
        break;
      default:
        s += s.substr(at, g.U(16));
        break;
    }
  }
  return s;
}

TEST_F(GobGoTest, MutatedStreamsDecodeAlikeInGoAndHere) {
  Gen gen(7);
  std::vector<std::string> seeds;
  for (int i = 0; i < 8; i++) {
    // Each seed gets its own encoder, so it carries its own type definitions and decodes alone.
    // The seeds hold one, two or three values in rotation.
    Encoder enc;
    std::string s;
    for (int j = 0; j < 1 + i % 3; j++) s += *enc.Encode(gen.Sample());
    seeds.push_back(s);
  }
  std::vector<std::string> inputs;
  for (int i = 0; i < 4000; i++) inputs.push_back(Mutate(seeds[gen.U(seeds.size())], gen));
  std::string framed;
  for (const std::string& in : inputs) {
    // A mutated stream cannot mark its own end, so each goes out behind a 4-byte count in host
    // byte order.
    uint32_t n = static_cast<uint32_t>(in.size());
    framed.append(reinterpret_cast<const char*>(&n), 4);
    framed += in;
  }
  auto out = gopeer::RunFilter({exe_, "batch"}, framed);
  ASSERT_TRUE(out) << out.error().message();
  std::vector<std::string> lines;
  // Empty lines are kept, so line i still answers input i. A final newline adds no extra line, and
  // a last line without one still counts.
  for (size_t at = 0; at < out->size();) {
    size_t nl = out->find('\n', at);
    if (nl == std::string::npos) nl = out->size();
    lines.push_back(out->substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), inputs.size());
  // Inputs that both sides refuse are counted nowhere. With 4000 inputs, the bound on only_go
  // below comes to 20.
  int both = 0, only_go = 0, only_us = 0, differ = 0;
  for (size_t i = 0; i < inputs.size(); i++) {
    auto ours = DecodeSamples(inputs[i]);
    const bool go_ok = lines[i].rfind("ok ", 0) == 0;
    if (go_ok && ours) {
      both++;
      // After "ok " Go gives its decoded values as a gob stream in hex. Reading that with our own
      // decoder puts both sides through the same conforming and normalising before they are
      // compared.
      auto theirs = DecodeSamples(Unhex(lines[i].substr(3)));
      ASSERT_TRUE(theirs) << theirs.error().message();
      if (!(*theirs == *ours)) {
        differ++;
        std::string a, b;
        for (const Value& v : *ours) a += Dump(v) + "\n";
        for (const Value& v : *theirs) b += Dump(v) + "\n";
        ADD_FAILURE() << "input " << i << " decodes differently (" << ours->size() << " vs "
                      << theirs->size() << "):\n  ours   " << a << "  theirs " << b << "  input "
                      << Hex(inputs[i]);
      }
    } else if (go_ok) {
      only_go++;
      if (only_go <= 3) {
        std::cout << "Go decodes input " << i << ", we say: " << ours.error().message() << "\n";
      }
    } else if (ours) {
      // We accept some inputs Go refuses: addresses are bytes to us (netip checks their
      // lengths), and Go checks a few counts we take as they come.
      only_us++;
    }
  }
  EXPECT_EQ(differ, 0);
  // Go takes a few malformed type tables that no encoder writes and we refuse: a definition of
  // two kinds at once, a slice whose element id names a basic type where a struct is wanted.
  EXPECT_LE(only_go, static_cast<int>(inputs.size() / 200));
  EXPECT_GT(both, 100) << "the mutations should keep many inputs valid";
  RecordProperty("both_accept", both);
  RecordProperty("only_we_accept", only_us);
}

TEST_F(GobGoTest, GoRpcServerAnswersOurRequests) {
  auto child = gopeer::Child::Start({exe_, "serve"});
  ASSERT_TRUE(child) << child.error().message();
  std::string addr = child->ReadLine();
  ASSERT_FALSE(addr.empty());
  auto conn = base::http::DialTcp(addr);
  ASSERT_TRUE(conn) << conn.error().message();
  (*conn)->SetDeadline(base::http::Deadline::After(std::chrono::seconds(20)));

  Gen gen(3);
  Value sample = gen.Sample();
  Value slow = Value::Struct(SampleT(), {Value::Bool(false), Value::Int(400)});
  Value named = Value::Struct(SampleT(), {Value::Bool(false), Value::Int(0), Value::Uint(0),
                                          Value::Float(0), Value::String("because")});
  // The connection carries one gob stream in each direction, so all requests must share this
  // encoder. A fresh one per call would define the same type ids again, which Go's decoder
  // refuses.
  Encoder enc;
  std::string out;
  auto call = [&](const std::string& method, uint64_t seq, const Value& arg) {
    out += *enc.Encode(ToValue(RequestHeader{method, seq}));
    out += *enc.Encode(arg);
  };
  call("T.Sleep", 1, slow);
  call("T.Echo", 2, sample);
  call("T.Fail", 3, named);
  call("T.Nope", 4, sample);
  // A name without a dot and an unknown service fail at different points in the server's lookup.
  // The argument is still sent, as the server expects a body after each header.
  call("Nope", 5, sample);
  call("X.Echo", 6, sample);
  ASSERT_TRUE((*conn)->Write(out));

  Decoder dec;
  // The reader uses the one decoder throughout, since later replies rely on types defined in
  // earlier ones.
  MessageReader in(**conn, dec);
  std::map<uint64_t, std::pair<ResponseHeader, Value>> answers;
  std::vector<uint64_t> order;
  for (int i = 0; i < 6; i++) {
    auto h = in.Next();
    ASSERT_TRUE(h) << h.error().message();
    auto rh = ToResponse(*h);
    ASSERT_TRUE(rh) << rh.error().message();
    // Error replies carry a body too. Skipping it would make the next header read start on this
    // body.
    auto body = in.Next();
    ASSERT_TRUE(body) << body.error().message();
    order.push_back(rh->Seq);
    // emplace keeps the first answer for a sequence number, so a duplicate among the six leaves
    // another number missing and the lookup below fails.
    answers.emplace(rh->Seq, std::pair{*rh, *body});
  }
  // Only the last place is checked, because the server runs calls concurrently and the other five
  // may finish in any order.
  EXPECT_EQ(order.back(), 1u) << "the slow call is answered last";
  struct Want {
    uint64_t seq;
    const char* method;
    const char* error;
  } want[] = {{1, "T.Sleep", ""},
              {2, "T.Echo", ""},
              {3, "T.Fail", "failed: because"},
              {4, "T.Nope", "rpc: can't find method T.Nope"},
              {5, "Nope", "rpc: service/method request ill-formed: Nope"},
              {6, "X.Echo", "rpc: can't find service X.Echo"}};
  for (const Want& w : want) {
    SCOPED_TRACE(w.method);
    ASSERT_TRUE(answers.count(w.seq));
    const auto& [h, body] = answers.at(w.seq);
    EXPECT_EQ(h.ServiceMethod, w.method);
    EXPECT_EQ(h.Error, w.error);
  }
  auto echoed = Conform(answers.at(2).second, SampleT());
  ASSERT_TRUE(echoed) << echoed.error().message();
  // Both sides are normalised because Go writes map entries in no fixed order.
  EXPECT_TRUE(Normal(*echoed) == Normal(sample));
  auto slept = Conform(answers.at(1).second, SampleT());
  ASSERT_TRUE(slept);
  EXPECT_EQ(IntField(*slept, "I"), 400);
}

}  // namespace
}  // namespace vodu::vnet::services::hcsrv::gob
