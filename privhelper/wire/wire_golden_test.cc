// The exact bytes the helper and its clients put on the socket, recorded from the encoders
// before they moved onto the record codec: the helper of an earlier installation must keep
// reading what a newer client writes, and the other way round.
#include <gtest/gtest.h>

#include "privhelper/wire/wire.h"

namespace privhelper::wire {
namespace {

using nlohmann::json;

// Fixed because NewUuid draws a random id; with it the whole message is the same on each run and
// can be compared with a literal.
constexpr char kId[] = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";

// Builds Request values directly instead of through MakeRequest, so the id and the bookmark are
// under the test's control. The expected literals have no whitespace and list their keys
// alphabetically at every level, so an encoder that writes equal JSON in another order still fails
// here.
TEST(WireGoldenTest, RequestsKeepTheirBytes) {
  struct Case {
    const char* name;
    Request request;
    const char* bytes;
  };
  // In the update row the space and parentheses of "Helper (1)" become %20, %28 and %29. The two
  // uninstall rows differ only in the payload: std::nullopt leaves "__payload" out, while
  // json(nullptr) writes "__payload":null. Both forms must stay distinct.
  const Case cases[] = {
      {"symlink",
       Request{SymlinkRoute(), kId, "", EncodeSymlinkRequest({"/opt/x", "/usr/local/bin/x"})},
       "{\"__client_bookmark\":\"\",\"__payload\":{\"dest\":\"/usr/local/bin/x\",\"src\":\"/opt/"
       "x\"},\"__request_id\":\"0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9\",\"__route\":{"
       "\"expectsReply\":false,\"messageType\":\"PHSymlinkRequest\",\"namespace\":{\"apiUser\":{}},"
       "\"pathComponents\":[\"symlink\"],\"replyType\":null,\"sequentialReplyType\":null}}"},
      {"update", Request{UpdateRoute(), kId, "bm", EncodeUpdateRequest({"/opt/t/Helper (1)"})},
       "{\"__client_bookmark\":\"bm\",\"__payload\":{\"helperURL\":{\"relative\":\"file:///opt/t/"
       "Helper%20%281%29\"}},\"__request_id\":\"0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9\",\"__route\":"
       "{\"expectsReply\":false,\"messageType\":\"PHUpdateRequest\",\"namespace\":{\"apiUser\":{}},"
       "\"pathComponents\":[\"update\"],\"replyType\":null,\"sequentialReplyType\":null}}"},
      {"uninstall", Request{UninstallRoute(), kId, "", std::nullopt},
       "{\"__client_bookmark\":\"\",\"__request_id\":\"0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9\",\"__"
       "route\":{\"expectsReply\":false,\"messageType\":null,\"namespace\":{\"apiUser\":{}},"
       "\"pathComponents\":[\"uninstall\"],\"replyType\":null,\"sequentialReplyType\":null}}"},
      {"tap",
       Request{TapRoute(), kId, "",
               EncodeTapRequest({"tams1f0c6e2a9b3", 1500, "192.168.106.1", "255.255.255.0",
                                 "fd07:b51a:cc66::1"})},
       "{\"__client_bookmark\":\"\",\"__payload\":{\"ip4\":\"192.168.106.1\",\"ip4Mask\":\"255.255."
       "255.0\",\"ip6\":\"fd07:b51a:cc66::1\",\"mtu\":1500,\"name\":\"tams1f0c6e2a9b3\"},\"__"
       "request_id\":\"0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9\",\"__route\":{\"expectsReply\":false,"
       "\"messageType\":\"PHTapRequest\",\"namespace\":{\"apiUser\":{}},\"pathComponents\":["
       "\"tap\"],\"replyType\":null,\"sequentialReplyType\":null}}"},
      {"null payload", Request{UninstallRoute(), kId, "", json(nullptr)},
       "{\"__client_bookmark\":\"\",\"__payload\":null,\"__request_id\":\"0F1E2D3C-4B5A-4978-8695-"
       "A4B3C2D1E0F9\",\"__route\":{\"expectsReply\":false,\"messageType\":null,\"namespace\":{"
       "\"apiUser\":{}},\"pathComponents\":[\"uninstall\"],\"replyType\":null,"
       "\"sequentialReplyType\":null}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = EncodeRequest(c.request);
    // Not fatal, so a byte mismatch still lets the decoding checks below run for the same row.
    EXPECT_EQ(bytes, c.bytes);
    // And what was written reads back to the same request.
    base::Result<Request> back = DecodeRequest(bytes);
    // Fatal because the lines below dereference `back`. The streamed text is evaluated only on
    // failure, so error() isn't called on a success.
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->route.path, c.request.route.path);
    EXPECT_EQ(back->route.message_type, c.request.route.message_type);
    EXPECT_EQ(back->request_id, c.request.request_id);
    EXPECT_EQ(back->client_bookmark, c.request.client_bookmark);
    // Covers what the field checks above leave out, namely the payload: an absent one must come
    // back absent and a null one must come back null, or the second encoding would differ.
    EXPECT_EQ(EncodeRequest(*back), bytes);
  }
}

// Leaves every field but the kind at its default, which is enough for a case without values:
// kDecodingError encodes as {"decodingError":{}}. Callers fill in the fields that their case puts
// on the wire.
XpcError ErrorOf(XpcErrorCase kind) {
  XpcError e;
  e.kind = kind;
  return e;
}

// Pins the reply without an error, the layer's own cases, and the handler errors. The latter go
// through HandlerErrorFor, so a change in its type names or texts breaks this test as surely as a
// change in EncodeReply.
TEST(WireGoldenTest, RepliesKeepTheirBytes) {
  XpcError not_registered = ErrorOf(XpcErrorCase::kRouteNotRegistered);
  not_registered.route = "install";
  // This case travels with named keys, "routeName" and "description", where kRouteNotRegistered
  // uses "_0". The quotes inside the description check that the encoder escapes them.
  XpcError mismatch = ErrorOf(XpcErrorCase::kRouteMismatch);
  mismatch.route_name = "tap";
  mismatch.description = "wanted \"PHTapRequest\"";
  struct Case {
    const char* name;
    Reply reply;
    const char* bytes;
  };
  // A handler error carries its values twice: CodeInfoError("getSelfPath", -67061) appears as the
  // text "getSelfPath(-67061)" and as the number -67061 under "_0". The errno row has no
  // "underlyingError" key at all, and its text after "create link: " is the C library's message
  // for ENOENT.
  const Case cases[] = {
      {"ok", Reply{kId, std::nullopt},
       "{\"__request_id\":\"0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9\"}"},
      {"decodingError", Reply{kId, ErrorOf(XpcErrorCase::kDecodingError)},
       "{\"__error\":{\"decodingError\":{}},\"__request_id\":\"0F1E2D3C-4B5A-4978-8695-"
       "A4B3C2D1E0F9\"}"},
      {"routeNotRegistered", Reply{kId, not_registered},
       "{\"__error\":{\"routeNotRegistered\":{\"_0\":\"install\"}},\"__request_id\":\"0F1E2D3C-"
       "4B5A-4978-8695-A4B3C2D1E0F9\"}"},
      {"routeMismatch", Reply{kId, mismatch},
       "{\"__error\":{\"routeMismatch\":{\"description\":\"wanted "
       "\\\"PHTapRequest\\\"\",\"routeName\":\"tap\"}},\"__request_id\":\"0F1E2D3C-4B5A-4978-8695-"
       "A4B3C2D1E0F9\"}"},
      {"pathNotAllowed", Reply{kId, HandlerErrorFor(base::Error(kErrPathNotAllowed))},
       "{\"__error\":{\"handlerError\":{\"_0\":{\"localizedDescription\":\"pathNotAllowed\","
       "\"typeName\":\"PHSymlinkError\",\"underlyingError\":{\"pathNotAllowed\":{}}}}},\"__request_"
       "id\":\"0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9\"}"},
      {"downgrade", Reply{kId, HandlerErrorFor(DowngradeError("4.1.2", "3"))},
       "{\"__error\":{\"handlerError\":{\"_0\":{\"localizedDescription\":\"downgrade(from: "
       "\\\"4.1.2\\\", to: "
       "\\\"3\\\")\",\"typeName\":\"PHUpdateError\",\"underlyingError\":{\"downgrade\":{\"from\":"
       "\"4.1.2\",\"to\":\"3\"}}}}},\"__request_id\":\"0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9\"}"},
      {"codeInfo", Reply{kId, HandlerErrorFor(CodeInfoError("getSelfPath", -67061))},
       "{\"__error\":{\"handlerError\":{\"_0\":{\"localizedDescription\":\"getSelfPath(-67061)\","
       "\"typeName\":\"CodeInfoError\",\"underlyingError\":{\"getSelfPath\":{\"_0\":-67061}}}}},\"_"
       "_request_id\":\"0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9\"}"},
      {"errno", Reply{kId, HandlerErrorFor(base::Error::FromErrno(ENOENT, "create link"))},
       "{\"__error\":{\"handlerError\":{\"_0\":{\"localizedDescription\":\"create link: No such "
       "file or "
       "directory\",\"typeName\":\"CocoaError\"}}},\"__request_id\":\"0F1E2D3C-4B5A-4978-8695-"
       "A4B3C2D1E0F9\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = EncodeReply(c.reply);
    EXPECT_EQ(bytes, c.bytes);
    base::Result<Reply> back = DecodeReply(bytes);
    ASSERT_TRUE(back) << back.error().message();
    // One comparison of the bytes covers the optional error, its case and its nested JSON,
    // whichever fields the row uses.
    EXPECT_EQ(EncodeReply(*back), bytes);
  }
}

// Messages as a peer may shape them: members in another order, keys the reader ignores, the
// optional ones left out.
TEST(WireGoldenTest, ReadsWhatPeersWrite) {
  // Here the payload comes before the route, "x" and "extra" are unknown keys, the bookmark is
  // missing and "messageType" is a number. None of these may fail the request.
  base::Result<Request> r = DecodeRequest(
      R"({"__payload":{"dest":"/b","src":"/a","extra":1},"__request_id":"r1","x":[],)"
      R"("__route":{"pathComponents":["symlink"],"namespace":{"apiUser":{}},"messageType":7}})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->route.path, "symlink");
  EXPECT_FALSE(r->route.message_type);  // not a string: none
  EXPECT_EQ(r->client_bookmark, "");
  ASSERT_TRUE(r->payload);
  // DecodeRequest hands the payload over with "extra" still to be dealt with, and this decoder
  // ignores it. The TAP and NFS decoders, by contrast, refuse unknown keys.
  base::Result<SymlinkRequest> s = DecodeSymlinkRequest(*r->payload);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->src, "/a");
  EXPECT_EQ(s->dest, "/b");

  // A bookmark of the wrong type reads as empty, just like a missing one, and several path
  // components are joined with "/": ["a","b"] becomes "a/b".
  r = DecodeRequest(R"({"__request_id":"r2","__client_bookmark":5,)"
                    R"("__route":{"namespace":{"apiUser":{}},"pathComponents":["a","b"]}})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->route.path, "a/b");
  EXPECT_EQ(r->client_bookmark, "");
  EXPECT_FALSE(r->payload);

  base::Result<UpdateRequest> u =
      DecodeUpdateRequest(json::parse(R"({"helperURL":{"relative":"file:///opt/a%20b"}})"));
  ASSERT_TRUE(u) << u.error().message();
  // The path is unescaped on decoding, so %20 is a plain space again.
  EXPECT_EQ(u->helper_path, "/opt/a b");

  // The keys inside "_0" stand in another order than EncodeReply writes them, so the decoder has
  // to find them by name.
  base::Result<Reply> e = DecodeReply(
      R"({"__request_id":"r3","__error":{"handlerError":{"_0":{"typeName":"PHSymlinkError",)"
      R"("localizedDescription":"pathNotAllowed","underlyingError":{"pathNotAllowed":{}}}}}})");
  ASSERT_TRUE(e) << e.error().message();
  ASSERT_TRUE(e->error);
  // The client gets the helper's own tagged error back, not the general kErrXpc.
  EXPECT_TRUE(ErrorFromReply(*e->error).Is(kErrPathNotAllowed));
}

}  // namespace
}  // namespace privhelper::wire
