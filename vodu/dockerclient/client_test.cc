/*
 * Tests the Docker client at two levels. Path escaping, image name splitting, status streams and
 * frame demultiplexing are called directly, with PieceReader deciding how the bytes are cut up and
 * how they end. The other tests drive a Client over a Unix socket in a temporary directory.
 * RecordingEngine answers through the HTTP server library and logs each request before replying,
 * so targets, headers and bodies can be compared afterwards; RawEngine writes literal response
 * bytes, which allows a body that ends with the connection. An engine's answers have to be
 * configured before the client's first call.
 */
#include "vodu/dockerclient/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/http/message.h"
#include "base/http/server.h"
#include "base/http/socket.h"

namespace vodu::dockerclient {
namespace {

using base::Status;

// Serves fixed bytes in pieces of `step`, then the end of the data or a failure.
class PieceReader final : public base::http::Reader {
 public:
  // With the default step a read is bounded just by the caller's buffer and the data left. A step
  // of 1 puts a read boundary between every two bytes. Zero is not usable, because Read would then
  // return 0, the end mark, with data still left.
  explicit PieceReader(std::string data, size_t step = SIZE_MAX, bool fail_at_end = false)
      : data_(std::move(data)), step_(step), fail_at_end_(fail_at_end) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    // The end is checked before copying, so a configured failure appears only after all the data
    // was delivered, and again on each later read.
    if (pos_ == data_.size()) {
      if (fail_at_end_) return base::Error(base::ErrorKind::kClosed, "connection reset");
      return size_t{0};
    }
    // With 11 bytes, a step of 4 and a large buffer, successive reads return 4, 4, 3 and then the
    // end.
    size_t k = std::min({n, step_, data_.size() - pos_});
    memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t step_;
  bool fail_at_end_;
  size_t pos_ = 0;
};

// Builds one frame of the multiplexed stream: the stream number in byte 0, three zero bytes, the
// payload length as four big-endian bytes, then the payload. Frame(1, "out\n") is 01 00 00 00 00
// 00 00 04 followed by four bytes.
std::string Frame(uint8_t stream, std::string_view payload) {
  std::string f(8, '\0');
  f[0] = static_cast<char>(stream);
  uint32_t n = static_cast<uint32_t>(payload.size());
  // Each cast keeps the low eight bits of the shifted length, so 300 (0x012C) is stored as 00 00
  // 01 2C.
  f[4] = static_cast<char>(n >> 24);
  f[5] = static_cast<char>(n >> 16);
  f[6] = static_cast<char>(n >> 8);
  f[7] = static_cast<char>(n);
  return f + std::string(payload);
}

// Owns a fresh directory for one socket and removes it with its contents on destruction. The short
// path matters because Unix socket addresses have room for only about a hundred bytes.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so the template must be a writable array. The
    // pointer it returns refers to this local array, hence the copy into path_.
    char tmpl[] = "/tmp/tdc-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Sock() const { return path_ + "/d.sock"; }

 private:
  std::string path_;
};

// One request as the server saw it. The target keeps its escaping and query, which is what the
// endpoint tests compare.
struct Recorded {
  std::string method, target, content_type, registry_auth, body;
};

// An engine stand-in that records every request and answers with the test's handler.
class RecordingEngine {
 public:
  using Answer = std::function<void(const Recorded&, base::http::ResponseWriter&)>;

  // The handler captures this and uses the other members, so serving begins in the constructor
  // body, once all of them exist.
  RecordingEngine()
      : server_({}, [this](base::http::ServerRequest& req, base::http::ResponseWriter& w) {
          Recorded r{req.method(), req.target(), std::string(req.header().Get("Content-Type")),
                     std::string(req.header().Get("X-Registry-Auth")), ""};
          // If reading the body fails, the request is still logged, with an empty body.
          if (auto b = req.ReadBody()) r.body = *b;
          Answer a;
          {
            // Logging happens before any reply is written, so a client that has its response can
            // rely on the request being in the log. The handler is copied out and run without the
            // lock, so a slow answer does not hold up other requests or readers of the log.
            std::lock_guard<std::mutex> l(mu_);
            requests_.push_back(r);
            a = answer_;
          }
          // The ping is logged but never reaches the test's handler, so handlers need to cover
          // only the real calls.
          if (req.path() == "/_ping") {
            // An empty version leaves the header out, which imitates an engine that does not
            // announce its version.
            if (!ping_version_.empty()) w.header().Set("API-Version", ping_version_);
            (void)w.Write("OK");
            return;
          }
          // Without a handler each call gets an empty JSON object.
          if (a) {
            a(r, w);
          } else {
            w.header().Set("Content-Type", "application/json");
            (void)w.Write("{}");
          }
        }) {
    // Listening starts before the constructor returns, so a test can connect at once. EXPECT is
    // used because gtest's ASSERT macros return from the function and do not compile in a
    // constructor.
    auto ln = base::http::ListenUnix(dir_.Sock());
    EXPECT_TRUE(ln) << ln.error().message();
    server_.Start(std::move(*ln));
  }
  // Shuts the server down while the members used by its handler are still alive.
  ~RecordingEngine() { server_.Shutdown(); }

  std::string sock() const { return dir_.Sock(); }
  // Locked because handler threads copy answer_ while serving. A new answer applies to requests
  // logged after this call.
  void SetAnswer(Answer a) {
    std::lock_guard<std::mutex> l(mu_);
    answer_ = std::move(a);
  }
  // Does not take the mutex that guards the log and the answer, so call it before the client sends
  // its first request.
  void SetPingVersion(std::string v) { ping_version_ = std::move(v); }
  // Returns a copy taken under the lock, so the caller can inspect it while the server keeps
  // running.
  std::vector<Recorded> Requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }
  // The requests other than the version ping.
  std::vector<Recorded> Calls() {
    std::vector<Recorded> out;
    // Requests() takes the mutex itself. Calls() must not hold it here, since std::mutex is not
    // recursive.
    for (const Recorded& r : Requests()) {
      if (r.target != "/_ping") out.push_back(r);
    }
    return out;
  }
  // Empties only the log, so one engine can serve several cases; the answer and the ping version
  // stay.
  void Clear() {
    std::lock_guard<std::mutex> l(mu_);
    requests_.clear();
  }

 private:
  TempDir dir_;
  std::mutex mu_;
  std::vector<Recorded> requests_;
  Answer answer_;
  std::string ping_version_ = "1.43";
  // Declared last so that it is constructed after, and destroyed before, the mutex, log and answer
  // that its handler uses.
  base::http::Server server_;
};

// Answers every connection with fixed bytes and then closes it, as the engine does for a
// hijacked exec stream (no length, no chunks: the body ends with the connection).
class RawEngine {
 public:
  // One thread serves one connection at a time, so the reply function is never run concurrently.
  // What it captures must outlive the engine.
  explicit RawEngine(std::function<std::string(const std::string& target)> reply)
      : reply_(std::move(reply)) {
    auto ln = base::http::ListenUnix(dir_.Sock());
    EXPECT_TRUE(ln);
    ln_ = std::move(*ln);
    // Started last, because the loop uses ln_ and reply_ as soon as it runs.
    thread_ = std::thread([this] {
      for (;;) {
        // A failed accept ends the thread. The destructor depends on this to stop it.
        auto s = ln_->Accept();
        if (!s) return;
        std::string in;
        char buf[4096];
        size_t head_end;
        // The request head may arrive in several reads, so input is collected until the blank
        // line. If the peer closes first, head_end stays npos and the connection is dropped
        // without a reply.
        while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
          auto n = (*s)->Read(buf, sizeof buf);
          if (!n || *n == 0) break;
          in.append(buf, *n);
        }
        if (head_end == std::string::npos) continue;
        size_t sp = in.find(' ');
        // The target lies between the first two spaces. In "GET /_ping HTTP/1.1" the spaces are at
        // 3 and 10, so six characters are taken from index 4.
        std::string target = in.substr(sp + 1, in.find(' ', sp + 1) - sp - 1);
        // Read a declared body so that the client's write completes.
        size_t cl = in.find("Content-Length: ");
        if (cl != std::string::npos) {
          // 16 is the length of "Content-Length: ". stoul stops at the carriage return after the
          // digits.
          size_t len = std::stoul(in.substr(cl + 16));
          // The 4 covers the blank line's "\r\n\r\n", and body bytes that came with the head
          // already count. With a head_end of 120 and a length of 30, reading goes on until 154
          // bytes are held.
          while (in.size() < head_end + 4 + len) {
            auto n = (*s)->Read(buf, sizeof buf);
            if (!n || *n == 0) break;
            in.append(buf, *n);
          }
        }
        (void)(*s)->Write(reply_(target));
        (*s)->Close();
      }
    });
  }
  ~RawEngine() {
    // Closing comes first because it makes the pending accept fail; joining first would wait
    // forever. The join is required, since destroying a joinable std::thread terminates the
    // program.
    ln_->Close();
    thread_.join();
  }
  std::string sock() const { return dir_.Sock(); }

 private:
  TempDir dir_;
  std::function<std::string(const std::string&)> reply_;
  std::unique_ptr<base::http::Listener> ln_;
  std::thread thread_;
};

// Builds a complete response for RawEngine. "Connection: close" tells the client not to reuse the
// connection, which RawEngine closes after every reply.
std::string JsonReply(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nApi-Version: 1.43\r\nContent-Type: application/json\r\n"
         "Connection: close\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Drops the value and keeps the error, so calls with different result types fit one
// std::function<Status()>.
template <class T>
Status StatusOf(const base::Result<T>& r) {
  if (r) return base::Ok();
  return r.error();
}

TEST(PathSegment, EscapesEverythingThatCouldChangeTheEndpoint) {
  struct Case {
    std::string_view id;
    const char* want;  // nullptr: refused
  };
  // A slash becomes %2F, which keeps an identifier within one path segment, while ":" and "@" stay
  // readable. A percent sign is escaped again, so "%2e%2e" decodes back to that text and not to
  // "..". Empty identifiers and those with "." or ".." between slashes are refused, but "x..y"
  // passes because its dots are only part of a name.
  const Case cases[] = {
      {"8dfafdbc3a40", "8dfafdbc3a40"},
      {"busybox:1.36", "busybox:1.36"},
      {"busybox@sha256:ab12", "busybox@sha256:ab12"},
      {"ghcr.io/acme/tool:2", "ghcr.io%2Facme%2Ftool:2"},
      {"a?force=true", "a%3Fforce%3Dtrue"},
      {"a#frag", "a%23frag"},
      {"100%", "100%25"},
      {"%2e%2e", "%252e%252e"},
      {"a b&c", "a%20b%26c"},
      {"tab\there", "tab%09here"},
      {"crlf\r\nX-Injected: 1", "crlf%0D%0AX-Injected:%201"},
      {"caf\xc3\xa9", "caf%C3%A9"},
      {"x..y", "x..y"},
      {"", nullptr},
      {".", nullptr},
      {"..", nullptr},
      {"../../images/json", nullptr},
      {"a/../b", nullptr},
      {"a/.", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id));
    base::Result<std::string> got = PathSegment(c.id);
    if (c.want == nullptr) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(base::ErrorKind::kInvalidArgument));
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
  // Query values follow other rules than path segments: a space becomes "+" here and "%20" there.
  EXPECT_EQ(QueryEscape("a b/c?d&e=f"), "a+b%2Fc%3Fd%26e%3Df");
}

TEST(SplitRepoTag, Table) {
  struct Case {
    std::string_view image, repo, tag;
  };
  // A colon separates a tag only after the last slash, so the port in "localhost:5000/busybox" is
  // not taken for one. A digest reference stays whole with an empty tag. A trailing colon also
  // gives an empty tag; "latest" is filled in only when there is no colon to split at.
  const Case cases[] = {
      {"busybox", "busybox", "latest"},
      {"busybox:1.36", "busybox", "1.36"},
      {"localhost:5000/busybox:1", "localhost:5000/busybox", "1"},
      {"localhost:5000/busybox", "localhost:5000/busybox", "latest"},
      {"busybox@sha256:abcd", "busybox@sha256:abcd", ""},
      {"acme/tool:", "acme/tool", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.image));
    auto [repo, tag] = splitRepoTag(c.image);
    EXPECT_EQ(repo, c.repo);
    EXPECT_EQ(tag, c.tag);
  }
}

TEST(ReadStream, RecordsErrorsAndBrokenStreams) {
  constexpr const char* kOk = "";
  constexpr const char* kParseError = "decode stream record: json: parse error";
  struct Case {
    const char* name;
    std::string data;
    size_t step;
    bool fail_at_end;
    const char* error;  // kOk: success; else the error text begins with this
  };
  // The steps move read boundaries into the middle of keys and strings. Quotes and braces inside a
  // string must not end a record, and only a string "error" in a top-level object counts: the 5
  // and the one nested in an array are ignored. Input that merely stops gives "unexpected EOF",
  // whereas malformed input gives a parse error.
  const Case cases[] = {
      {"empty", "", SIZE_MAX, false, kOk},
      {"progress",
       R"({"status":"Pulling"}{"stream":"x"})"
       "\r\n"
       R"({"status":"Done"})"
       "\n",
       SIZE_MAX, false, kOk},
      {"byte by byte", R"({"status":"a \"}{\" b"} {"progressDetail":{"current":1}})", 1, false,
       kOk},
      {"error after progress in one read",
       R"({"status":"Downloading"}{"errorDetail":{"message":"x"},"error":"manifest unknown"})",
       SIZE_MAX, false, "(remote) manifest unknown"},
      {"error split across reads", R"({"status":"a"}{"error":"denied"})", 3, false,
       "(remote) denied"},
      {"truncated record", R"({"status":"Downloading"}{"status":"Downl)", SIZE_MAX, false,
       "decode stream record: unexpected EOF"},
      {"truncated string", R"({"status":"a"} "abc)", SIZE_MAX, false,
       "decode stream record: unexpected EOF"},
      // Well-formed values that are not status records (an image-delete answer) carry no error.
      {"not status records",
       R"({"status":"a"}{"error":5}[{"Untagged":"x"},{"Deleted":"y"}])"
       R"( "text" 12 null)",
       2, false, kOk},
      {"error after other values", R"([1,{"error":"x"}] {"error":"late"})", SIZE_MAX, false,
       "(remote) late"},
      {"broken json", R"({"status":"a"}{"status":tru})", SIZE_MAX, false, kParseError},
      {"junk after a record", "{} garbage", SIZE_MAX, false, kParseError},
      {"stray bracket", "{}]", SIZE_MAX, false, kParseError},
      {"broken connection", R"({"status":"a"})", SIZE_MAX, true, "connection reset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PieceReader r(c.data, c.step, c.fail_at_end);
    Status st = ReadStream(r);
    // This compares pointers, not text. It works because successful cases copy kOk itself, so a
    // new case must use kOk and not a literal of its own.
    if (c.error == kOk) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().message().starts_with(c.error)) << st.error().message();
    }
  }
}

TEST(Demultiplex, FramesAndTruncations) {
  // Both streams go into one output in order of arrival, and the empty frame adds nothing, giving
  // "out\nerr\nx".
  const std::string both = Frame(1, "out\n") + Frame(2, "err\n") + Frame(1, "") + Frame(1, "x");
  struct Case {
    const char* name;
    std::string data;
    size_t step;
    bool fail_at_end;
    const char* want;   // output on success
    const char* error;  // nullptr: success
  };
  // Data may end cleanly only between frames; a failed read there is still an error, reported
  // against the next header. The cuts leave 3 of 8 header bytes, 4 of the 9 bytes in "truncated",
  // and 2 of the 6 in "abcdef". The explicit length 3 is needed because a plain C string would
  // stop at the first zero byte.
  const Case cases[] = {
      {"empty", "", SIZE_MAX, false, "", nullptr},
      {"interleaved", both, SIZE_MAX, false, "out\nerr\nx", nullptr},
      {"byte by byte", both, 1, false, "out\nerr\nx", nullptr},
      {"cut in header", both + std::string("\x01\0\0", 3), SIZE_MAX, false, nullptr,
       "read header: unexpected EOF"},
      {"cut in payload", both + Frame(1, "truncated").substr(0, 12), SIZE_MAX, false, nullptr,
       "read body: unexpected EOF"},
      {"broken in header", both, SIZE_MAX, true, nullptr, "read header: connection reset"},
      {"broken in payload", Frame(1, "abcdef").substr(0, 10), SIZE_MAX, true, nullptr,
       "read body: connection reset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PieceReader r(c.data, c.step, c.fail_at_end);
    std::string out;
    Status st = Demultiplex(r, out);
    if (c.error == nullptr) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(out, c.want);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
  // A frame that claims more than the output limit is refused before it is read.
  PieceReader big(Frame(1, std::string(100, 'a')));
  std::string out;
  // The header announces 100 bytes against a limit of 64.
  EXPECT_FALSE(Demultiplex(big, out, 64));
}

TEST(DockerClient, IdentifiersCannotChangeTheEndpoint) {
  RecordingEngine engine;
  auto c = Client::NewWithUnixSocket(engine.sock());
  struct Case {
    const char* name;
    std::function<Status()> call;
    const char* target;  // the only request the call sends
  };
  const Case cases[] = {
      {"kill", [&] { return c->KillContainer("a?signal=KILL"); },
       "/v1.43/containers/a%3Fsignal%3DKILL/kill"},
      {"inspect", [&] { return StatusOf(c->InspectContainer("x#/json")); },
       "/v1.43/containers/x%23%2Fjson/json"},
      {"inspect percent", [&] { return StatusOf(c->InspectContainer("%2e%2e")); },
       "/v1.43/containers/%252e%252e/json"},
      {"exec", [&] { return StatusOf(c->Exec("c?x", {})); }, "/v1.43/containers/c%3Fx/exec"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    // Leaves only this case's request in the log. The ping, sent once by the first case, is
    // filtered out by Calls().
    engine.Clear();
    (void)cs.call();
    std::vector<Recorded> calls = engine.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].target, cs.target);
  }
  // Identifiers that a path-cleaning engine would resolve elsewhere are refused unsent.
  engine.Clear();
  Status st = c->KillContainer("../../images/x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "kill container: invalid identifier \"../../images/x\" in request path");
  EXPECT_FALSE(c->InspectContainer(""));
  EXPECT_FALSE(c->Exec("..", {}));
  // An empty log shows that all three identifiers were rejected before anything was sent.
  EXPECT_TRUE(engine.Calls().empty());
}

TEST(DockerClient, ApiVersionIsNegotiatedDownNeverUp) {
  struct Case {
    const char* engine;
    const char* base;
  };
  // The lower of 1.43 and the engine's version is used, compared number by number: 1.9 is below
  // 1.43 although it sorts after it as text. A missing or unreadable version falls back to 1.43.
  const Case cases[] = {
      {"1.41", "http://docker/v1.41"},   {"1.43", "http://docker/v1.43"},
      {"1.45", "http://docker/v1.43"},   {"", "http://docker/v1.43"},
      {"banana", "http://docker/v1.43"}, {"1.9", "http://docker/v1.9"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.engine);
    // Each case needs its own engine and client, because a client keeps the version it negotiated.
    RecordingEngine engine;
    engine.SetPingVersion(cs.engine);
    engine.SetAnswer([](const Recorded&, base::http::ResponseWriter& w) { (void)w.Write("[]"); });
    auto c = Client::NewWithUnixSocket(engine.sock());
    ASSERT_TRUE(c->ListNetworks());
    // The second call shows that the ping is not repeated.
    ASSERT_TRUE(c->ListNetworks());
    EXPECT_EQ(c->BaseURLForTesting(), cs.base);
    std::vector<Recorded> reqs = engine.Requests();
    ASSERT_EQ(reqs.size(), 3u);  // one ping, then the calls
    EXPECT_EQ(reqs[0].target, "/_ping");
    EXPECT_EQ(reqs[1].target, std::string(cs.base).substr(13) + "/networks");
  }
  // An unversioned client never pings and uses no prefix.
  RecordingEngine engine;
  engine.SetAnswer(
      [](const Recorded&, base::http::ResponseWriter& w) { (void)w.Write(R"({"Volumes":[]})"); });
  auto c = Client::NewWithUnixSocket(engine.sock(), /*versioned=*/false);
  ASSERT_TRUE(c->ListVolumes());
  ASSERT_EQ(engine.Requests().size(), 1u);
  EXPECT_EQ(engine.Requests()[0].target, "/volumes");
}

TEST(DockerClient, HeadersAndBodies) {
  RecordingEngine engine;
  // List calls decode an array and the others an object, so the answer's shape has to follow the
  // target.
  engine.SetAnswer([](const Recorded& r, base::http::ResponseWriter& w) {
    if (r.target.find("/images/json") != std::string::npos ||
        r.target.find("/containers/json") != std::string::npos) {
      (void)w.Write("[]");
    } else {
      (void)w.Write("{}");
    }
  });
  auto c = Client::NewWithUnixSocket(engine.sock());
  ASSERT_TRUE(c->ListImages());
  ASSERT_TRUE(c->ListContainers(true));
  ASSERT_TRUE(c->ListContainers(false));
  ASSERT_TRUE(c->Call("POST", "/volumes/create", Body::Json(VolumeCreateOptions{.Name = "v"})));
  std::vector<Recorded> calls = engine.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].target, "/v1.43/images/json?shared-size=1");
  // The registry header is expected on image endpoints and must be absent on container ones.
  EXPECT_EQ(calls[0].registry_auth, "e30=");
  EXPECT_EQ(calls[0].content_type, "");
  EXPECT_EQ(calls[1].target, "/v1.43/containers/json?all=true");
  EXPECT_EQ(calls[1].registry_auth, "");
  // A false flag leaves the parameter out altogether instead of sending "all=false".
  EXPECT_EQ(calls[2].target, "/v1.43/containers/json");
  EXPECT_EQ(calls[3].method, "POST");
  EXPECT_EQ(calls[3].content_type, "application/json");
  // Fields left unset in the options do not appear in the body.
  EXPECT_EQ(calls[3].body, R"({"Name":"v"})");

  // A byte stream is sent unchanged.
  engine.Clear();
  // The content is not valid JSON, so any attempt to encode it would show. The step of 4 makes the
  // client collect the 11 bytes over several reads.
  PieceReader tar("not json \x01\x02", 4);
  ASSERT_TRUE(c->Call("POST", "/images/create?fromSrc=-&repo=r&tag=t", Body::Stream(tar)));
  calls = engine.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body, "not json \x01\x02");
  EXPECT_EQ(calls[0].registry_auth, "e30=");

  // Text that is not UTF-8 cannot be encoded as JSON.
  Status st = c->Call("POST", "/volumes/create", Body::Json(VolumeCreateOptions{.Name = "\xff"}));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("encode body: ")) << st.error().message();
}

TEST(DockerClient, EngineErrors) {
  RecordingEngine engine;
  engine.SetAnswer([](const Recorded& r, base::http::ResponseWriter& w) {
    // A 304 means the container already is in the requested state; Call, CallDiscard and
    // StreamRead all treat it as success.
    if (r.target.ends_with("/gone")) {
      w.WriteHeader(304);
    } else if (r.target.ends_with("/oops")) {
      w.WriteHeader(500);
      (void)w.Write("oops\n");
    } else if (r.target.find("/missing") != std::string::npos) {
      w.WriteHeader(404);
      w.header().Set("Content-Type", "application/json");
      (void)w.Write(R"({"message":"No such container: missing"})"
                    "\n");
    } else if (r.target.ends_with("/badjson")) {
      (void)w.Write(R"([{"Id":7}])");
    }
  });
  auto c = Client::NewWithUnixSocket(engine.sock());
  EXPECT_TRUE(c->Call("DELETE", "/containers/gone"));
  EXPECT_TRUE(c->CallDiscard("POST", "/containers/gone"));
  auto s = c->StreamRead("POST", "/containers/gone");
  EXPECT_TRUE(s);

  Status st = c->Call("POST", "/containers/oops");
  ASSERT_FALSE(st);
  // A plain-text error body is quoted whole, newline included, and followed by the status. A JSON
  // body contributes only its message, as the next check shows.
  EXPECT_EQ(st.error().message(), "[Docker] oops\n (500 Internal Server Error)");
  st = c->CallDiscard("DELETE", "/volumes/missing");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "[Docker] No such container: missing");
  // Callers can test the kind for a 404 without parsing the text.
  EXPECT_TRUE(st.error().Is(base::ErrorKind::kNotFound));
  auto r = c->InspectContainer("missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "get container: [Docker] No such container: missing");
  auto sr = c->StreamRead("GET", "/containers/missing");
  ASSERT_FALSE(sr);
  EXPECT_EQ(sr.error().message(), "[Docker] No such container: missing");

  std::vector<ContainerSummary> list;
  st = c->Call("GET", "/containers/badjson", Body(), &list);
  ASSERT_FALSE(st);
  // The decode error gives the path to the bad value: element 0, field Id, which holds a number.
  EXPECT_EQ(st.error().message(), "decode resp: json: [0].Id: cannot decode number as string");
}

TEST(DockerClient, PullStreamErrorsFailRunContainer) {
  struct Case {
    const char* name;
    std::function<void(base::http::ResponseWriter&)> pull;
    // When nullptr, only the "pull image: read resp: " prefix is checked.
    const char* error;
  };
  const Case cases[] = {
      {"remote error after progress in one write",
       [](base::http::ResponseWriter& w) {
         (void)w.Write(
             R"({"status":"Pulling from library/x"})"
             "\r\n"
             R"({"errorDetail":{"message":"pull access denied"},"error":"pull access denied"})"
             "\r\n");
       },
       "pull image: read resp: (remote) pull access denied"},
      {"stream cut inside a record",
       [](base::http::ResponseWriter& w) {
         // Announces 100 bytes but sends 35, so the body ends early in the middle of the second
         // record.
         w.header().Set("Content-Length", "100");
         (void)w.Write(R"({"status":"Pulling"}{"status":"Down)");
       },
       nullptr},
      {"stream cut between records",
       [](base::http::ResponseWriter& w) {
         // All 22 bytes sent form a complete record, so only the unmet length reveals that the
         // pull was cut off.
         w.header().Set("Content-Length", "100");
         (void)w.Write(R"({"status":"Pulling"})"
                       "\r\n");
       },
       "pull image: read resp: unexpected EOF"},
      {"broken json",
       [](base::http::ResponseWriter& w) { (void)w.Write(R"({"status":"a"}{"status":[})"); },
       nullptr},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    RecordingEngine engine;
    // Creating a container would succeed here, so a client that carried on after a failed pull
    // would show up as extra calls in the log.
    engine.SetAnswer([&](const Recorded& r, base::http::ResponseWriter& w) {
      if (r.target.find("/images/create") != std::string::npos) {
        cs.pull(w);
      } else {
        (void)w.Write(R"({"Id":"c1"})");
      }
    });
    auto c = Client::NewWithUnixSocket(engine.sock());
    auto id = c->RunContainer(ContainerCreateRequest{.Image = "busybox"});
    ASSERT_FALSE(id);
    if (cs.error != nullptr) {
      EXPECT_EQ(id.error().message(), cs.error);
    } else {
      EXPECT_TRUE(id.error().message().starts_with("pull image: read resp: "))
          << id.error().message();
    }
    std::vector<Recorded> calls = engine.Calls();
    ASSERT_EQ(calls.size(), 1u);  // nothing is created after a failed pull
    EXPECT_EQ(calls[0].target, "/v1.43/images/create?fromImage=busybox&tag=latest");
  }
}

TEST(DockerClient, RunContainerSteps) {
  RecordingEngine engine;
  engine.SetAnswer([](const Recorded& r, base::http::ResponseWriter& w) {
    if (r.target.find("/images/create") != std::string::npos) {
      (void)w.Write(R"({"status":"Pulling"})");
    } else if (r.target.ends_with("/containers/create")) {
      w.WriteHeader(201);
      (void)w.Write(R"({"Id":"c#1","Warnings":[]})");
    } else {
      w.WriteHeader(204);
    }
  });
  auto c = Client::NewWithUnixSocket(engine.sock());
  // The last colon splits this into the repository "reg.example:5000/a b" and the tag "v&1". Each
  // is query-escaped separately, so the ampersand cannot start a new parameter.
  auto id = c->RunContainer(ContainerCreateRequest{.Image = "reg.example:5000/a b:v&1"});
  ASSERT_TRUE(id) << id.error().message();
  // The caller gets the engine's identifier unescaped; only the path of the start request holds it
  // as "c%231".
  EXPECT_EQ(*id, "c#1");
  std::vector<Recorded> calls = engine.Calls();
  // The order is pull, create, start.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].target, "/v1.43/images/create?fromImage=reg.example%3A5000%2Fa+b&tag=v%261");
  EXPECT_EQ(calls[0].body, "");
  // The create body carries the full image reference, not the split parts, and writes these unset
  // fields as null.
  EXPECT_EQ(calls[1].body, R"({"Cmd":null,"ExposedPorts":null,"HostConfig":null,)"
                           R"("Image":"reg.example:5000/a b:v&1"})");
  EXPECT_EQ(calls[2].target, "/v1.43/containers/c%231/start");
}

TEST(DockerClient, ExecOverAHijackedStream) {
  struct Case {
    const char* name;
    std::string stream;
    int exit_code;
    const char* want;   // output on success
    const char* error;  // nullptr: success
  };
  const std::string out_err = Frame(1, "to stdout\n") + Frame(2, "to stderr\n");
  // A nonzero exit code turns the result into an error that still includes the output. The last
  // case keeps the header and 2 of the 4 payload bytes of "lost", so it fails although the exit
  // code is 0.
  const Case cases[] = {
      {"success", out_err, 0, "to stdout\nto stderr\n", nullptr},
      {"exit 3", out_err, 3, nullptr, "exec exit code: 3; output: to stdout\nto stderr\n"},
      {"cut inside a frame", out_err + Frame(1, "lost").substr(0, 10), 0, nullptr,
       "demux output: read body: unexpected EOF"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    RawEngine engine([&](const std::string& target) {
      if (target == "/_ping") {
        // The explicit std::string is needed because all returns of a lambda without a declared
        // return type must have the same type.
        return std::string(
            "HTTP/1.1 200 OK\r\nApi-Version: 1.41\r\nConnection: close\r\n"
            "Content-Length: 2\r\n\r\nOK");
      }
      if (target.ends_with("/exec")) return JsonReply(R"({"Id":"e1"})");
      if (target.ends_with("/start")) {
        // Neither a length nor chunking is declared, so the client reads frames until RawEngine
        // closes the connection.
        return "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.docker.raw-stream\r\n\r\n" +
               cs.stream;
      }
      // Any remaining target is the query for the exit code, made after the stream has ended.
      return JsonReply(R"({"ID":"e1","ExitCode":)" + std::to_string(cs.exit_code) + "}");
    });
    auto c = Client::NewWithUnixSocket(engine.sock());
    auto out =
        c->Exec("c1", ContainerExecCreateRequest{
                          .AttachStdout = true, .AttachStderr = true, .Cmd = {"sh", "-c", "x"}});
    if (cs.error == nullptr) {
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(*out, cs.want);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message(), cs.error);
    }
  }
}

TEST(DockerClient, ConcurrentFirstCallsPingOnce) {
  RecordingEngine engine;
  // Differs from the 1.43 fallback, so a call sent before negotiation finished would be visible by
  // its prefix.
  engine.SetPingVersion("1.41");
  engine.SetAnswer([](const Recorded&, base::http::ResponseWriter& w) { (void)w.Write("[]"); });
  auto c = Client::NewWithUnixSocket(engine.sock());
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        // Successes are counted atomically and checked on the main thread after the joins.
        if (c->ListNetworks()) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 40);
  std::vector<Recorded> reqs = engine.Requests();
  // 8 threads times 5 calls make 40, plus a single shared ping.
  ASSERT_EQ(reqs.size(), 41u);
  EXPECT_EQ(std::count_if(reqs.begin(), reqs.end(),
                          [](const Recorded& r) { return r.target == "/_ping"; }),
            1);
  for (const Recorded& r : engine.Calls()) EXPECT_EQ(r.target, "/v1.41/networks");
}

TEST(DockerClient, TransportErrors) {
  TempDir dir;
  // Nothing listens on this path. The failed ping is not reported itself: the client falls back to
  // v1.43 and the error names the call that was asked for.
  auto c = Client::NewWithUnixSocket(dir.Sock());
  auto r = c->ListContainers(false);
  ASSERT_FALSE(r);
  // Only the start is compared, because the rest is the system's own connection error.
  EXPECT_TRUE(r.error().message().starts_with(
      "get containers: do request: Get \"http://docker/v1.43/containers/json\": "))
      << r.error().message();

  // The engine closes the connection without answering.
  RawEngine engine([](const std::string&) { return std::string(); });
  // Unversioned, so the POST is the first request and no ping meets the closed connection before
  // it.
  auto d = Client::NewWithUnixSocket(engine.sock(), false);
  Status st = d->Call("POST", "/containers/x/stop");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "do request: Post \"http://docker/containers/x/stop\": EOF");
}

}  // namespace
}  // namespace vodu::dockerclient
