/*
 * Runs MessageReader over scripted bytes and checks the heads, bodies and errors it returns. The
 * script stands in for a connection and can hand the bytes over in small steps, so a head, chunk
 * size or body may be split at awkward places. A message is read in two stages, ReadHead and then
 * ReadAll for the body, and the body must be used up before the next ReadHead. Tests of whole
 * inputs go through ReadAllMessages, while those about a single head or response drive the reader
 * directly.
 */
#include "base/http/message_reader.h"

#include <gtest/gtest.h>

#include "base/http/test_util.h"

namespace base::http {
namespace {

using testing::ScriptStream;

struct Parsed {
  MessageHead head;
  std::string body;
};

// Reads every message of `input`, delivered `step` bytes at a time.
Result<std::vector<Parsed>> ReadAllMessages(const std::string& input, size_t step,
                                            MessageReader::Kind kind) {
  ScriptStream s(input, step);
  // One reader serves the whole input, because its buffer may already hold the start of the next
  // message, which a fresh reader would miss.
  MessageReader r(s, kind, {});
  std::vector<Parsed> out;
  for (;;) {
    Result<MessageHead> h = r.ReadHead(Deadline::None());
    if (!h) {
      // kErrEof means the stream ended between messages, which is the normal way out. An end
      // inside a head is a different error and falls through to the return below.
      if (h.error().Is(kErrEof)) return out;
      return h.error();
    }
    Parsed p{std::move(*h), {}};
    TAMS_ASSIGN_OR_RETURN(p.body, ReadAll(r, 1 << 20));
    // EXPECT, not ASSERT: a fatal gtest assertion returns void, which this function cannot do.
    EXPECT_TRUE(r.message_complete());
    out.push_back(std::move(p));
  }
}

TEST(MessageReader, RequestsAtEverySplit) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> bodies;
  };
  // Chunk sizes are hexadecimal, so "0a" announces 10 bytes and the chunked body is 3 + 10 = 13
  // bytes long. In the pipelined case the GET follows the one-byte body "a" directly, so only
  // Content-Length separates them.
  const Case cases[] = {
      {"no body", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", {""}},
      {"content length", "POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", {"hello"}},
      {"chunked",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0a\r\n0123456789\r\n"
       "0\r\n\r\n",
       {"abc0123456789"}},
      {"chunked with trailer",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\nX-T: 1\r\n\r\n",
       {"z"}},
      {"pipelined",
       "POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\naGET /2 HTTP/1.1\r\n\r\n"
       "POST /3 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nbc\r\n0\r\n\r\n",
       {"a", "", "bc"}},
  };
  for (const Case& c : cases) {
    // Step 1 separates even a CR from its LF. SIZE_MAX delivers everything at once, so pipelined
    // messages arrive together and the reader must keep what lies past the first.
    for (size_t step : {size_t{1}, size_t{2}, size_t{7}, SIZE_MAX}) {
      SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
      Result<std::vector<Parsed>> got =
          ReadAllMessages(c.input, step, MessageReader::Kind::kRequest);
      ASSERT_TRUE(got) << got.error().message();
      // Fatal, because the loop below indexes the parsed messages by the expected count.
      ASSERT_EQ(got->size(), c.bodies.size());
      for (size_t i = 0; i < c.bodies.size(); ++i) EXPECT_EQ((*got)[i].body, c.bodies[i]);
    }
  }
}

TEST(MessageReader, HeadFields) {
  ScriptStream s(
      "POST /x?y=1 HTTP/1.1\r\nHost: vmrpc\r\nX-Empty:\r\nX-Multi: a\r\nx-multi: b\r\n"
      "Content-Length: 0\r\n\r\n");
  MessageReader r(s, MessageReader::Kind::kRequest, {});
  Result<MessageHead> h = r.ReadHead(Deadline::None());
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->method, "POST");
  EXPECT_EQ(h->target, "/x?y=1");
  EXPECT_EQ(h->header.Get("host"), "vmrpc");
  // A field with nothing after its colon is kept with an empty value, not dropped.
  EXPECT_TRUE(h->header.Has("X-Empty"));
  EXPECT_EQ(h->header.Get("X-Empty"), "");
  // Names match without regard to case, so both spellings count as one field; Get then returns the
  // first value.
  EXPECT_EQ(h->header.Values("X-Multi").size(), 2u);
  EXPECT_EQ(h->header.Get("X-Multi"), "a");
  // An explicit length of 0 must stay distinct from no length at all.
  ASSERT_TRUE(h->content_length);
  EXPECT_EQ(*h->content_length, 0u);
  EXPECT_TRUE(h->keep_alive);
}

TEST(MessageReader, KeepAliveFromVersionAndConnection) {
  struct Case {
    const char* head;
    bool keep_alive;
  };
  // HTTP/1.1 keeps the connection by default and HTTP/1.0 closes it; a Connection field overrides
  // either default.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false},
      {"GET / HTTP/1.0\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    ScriptStream s(c.head);
    MessageReader r(s, MessageReader::Kind::kRequest, {});
    Result<MessageHead> h = r.ReadHead(Deadline::None());
    ASSERT_TRUE(h);
    EXPECT_EQ(h->keep_alive, c.keep_alive);
  }
}

// Every cut of a message is an error, never a short message taken as whole.
TEST(MessageReader, EveryTruncationFails) {
  const std::string inputs[] = {
      "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
  };
  for (const std::string& full : inputs) {
    // Cut 0 is left out because an empty stream is a clean end, which ReadAllMessages reports as
    // success. In the 43-byte first input, cut 38 leaves a whole head with no body, and that must
    // fail too.
    for (size_t cut = 1; cut < full.size(); ++cut) {
      SCOPED_TRACE(full.substr(0, cut));
      Result<std::vector<Parsed>> got =
          ReadAllMessages(full.substr(0, cut), 3, MessageReader::Kind::kRequest);
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(kErrUnexpectedEof)) << got.error().message();
    }
    // The uncut input must pass, which shows that the cuts alone caused the failures above.
    Result<std::vector<Parsed>> whole = ReadAllMessages(full, 3, MessageReader::Kind::kRequest);
    EXPECT_TRUE(whole);
  }
}

TEST(MessageReader, EmptyStreamIsCleanEof) {
  ScriptStream s("");
  MessageReader r(s, MessageReader::Kind::kRequest, {});
  Result<MessageHead> h = r.ReadHead(Deadline::None());
  ASSERT_FALSE(h);
  EXPECT_TRUE(h.error().Is(kErrEof));
  EXPECT_EQ(h.error().message(), "EOF");
}

TEST(MessageReader, MalformedRequests) {
  // Two different lengths, or a length beside chunked coding, leave the end of the body ambiguous,
  // so they are refused rather than resolved. The "zz" case has a valid head and fails only when
  // the body is read.
  const char* inputs[] = {
      "GARBAGE\r\n\r\n",
      "GET / HTTP/9.9\r\n\r\n",
      "GET / HTTP/1.1\r\nBad Header\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
      "POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
  };
  for (const char* in : inputs) {
    SCOPED_TRACE(in);
    Result<std::vector<Parsed>> got = ReadAllMessages(in, SIZE_MAX, MessageReader::Kind::kRequest);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(kErrMalformed)) << got.error().message();
  }
}

TEST(MessageReader, HeadLimit) {
  // The head is 5023 bytes long. At 100 bytes a step, 41 steps bring 4100 bytes, past the 4096
  // limit with the end of the head still to come.
  std::string big = "GET / HTTP/1.1\r\nX: " + std::string(5000, 'a') + "\r\n\r\n";
  ScriptStream s(big, 100);
  MessageReader r(s, MessageReader::Kind::kRequest, {.max_head_bytes = 4096});
  Result<MessageHead> h = r.ReadHead(Deadline::None());
  ASSERT_FALSE(h);
  EXPECT_TRUE(h.error().Is(kErrHeadTooLarge)) << h.error().message();
}

TEST(MessageReader, Responses) {
  struct Case {
    const char* name;
    std::string input;
    // Passed to ReadHead, since a reply to HEAD may announce a length, here 100, with no body
    // bytes following.
    bool no_body;
    bool ok;
    std::string body;
  };
  // Without a length or chunked coding the body runs to the end of the stream, so that end is
  // success. With either one, an early end is an error, even when only the final zero chunk is
  // missing.
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", false, true, "hi"},
      {"until close", "HTTP/1.1 200 OK\r\n\r\nstream to the end", false, true, "stream to the end"},
      {"cut length", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhi", false, false, ""},
      {"cut chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", false, false,
       ""},
      {"chunked missing end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n",
       false, false, ""},
      {"reply to HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", true, true, ""},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptStream s(c.input, 4);
    MessageReader r(s, MessageReader::Kind::kResponse, {});
    Result<MessageHead> h = r.ReadHead(Deadline::None(), c.no_body);
    // The head must parse in the cut cases as well; their error appears only when the body is
    // read.
    ASSERT_TRUE(h) << h.error().message();
    Result<std::string> body = ReadAll(r, 1 << 20);
    ASSERT_EQ(body.has_value(), c.ok) << (body ? *body : body.error().message());
    if (c.ok) {
      EXPECT_EQ(*body, c.body);
    } else {
      EXPECT_TRUE(body.error().Is(kErrUnexpectedEof)) << body.error().message();
    }
  }
}

TEST(MessageReader, StatusAndReason) {
  ScriptStream s("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
  MessageReader r(s, MessageReader::Kind::kResponse, {});
  Result<MessageHead> h = r.ReadHead(Deadline::None());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 503);
  // The reason is everything after the status code, inner spaces included.
  EXPECT_EQ(h->reason, "Service Unavailable");
}

}  // namespace
}  // namespace base::http
