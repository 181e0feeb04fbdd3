/*
 * Checks the message layer by meaning where the golden test checks it by bytes: most comparisons
 * are made on parsed JSON, so key order doesn't matter. Values go from a typed request or error
 * through its encoder and the message envelope, then back through the two matching decoders.
 * Tables of bad input, each row valid JSON unless the envelope decoder itself is under test, hold
 * the decoders to returning errors. The last test runs SendMessage and RecvMessage over a real
 * socket pair, where each step depends on what the earlier ones left in the queue.
 */
#include "privhelper/wire/wire.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "base/fd.h"
#include "base/jsonfield/jsonfield.h"

namespace privhelper::wire {
namespace {

using nlohmann::json;

TEST(WireTest, RequestHasTheAgreedKeys) {
  Request r = MakeRequest(SymlinkRoute(), EncodeSymlinkRequest({"/opt/x", "/usr/local/bin/x"}));
  json j = json::parse(EncodeRequest(r));
  EXPECT_EQ(j["__route"], json::parse(R"({"namespace":{"apiUser":{}},"pathComponents":["symlink"],
      "messageType":"PHSymlinkRequest","replyType":null,"sequentialReplyType":null,
      "expectsReply":false})"));
  EXPECT_EQ(j["__payload"], json::parse(R"({"src":"/opt/x","dest":"/usr/local/bin/x"})"));
  // A textual UUID is 32 hex digits and 4 hyphens, 36 characters; the value itself is random, so
  // only its length is checked.
  EXPECT_EQ(j["__request_id"].get<std::string>().size(), 36u);
  json u = json::parse(EncodeRequest(MakeRequest(UninstallRoute(), std::nullopt)));
  // Uses contains() because operator[] on a non-const json would insert the missing key as null.
  // An absent payload is left out, while an absent message type is written as null.
  EXPECT_FALSE(u.contains("__payload"));
  EXPECT_TRUE(u["__route"]["messageType"].is_null());

  base::Result<Request> back = DecodeRequest(EncodeRequest(r));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->route.path, "symlink");
  EXPECT_EQ(back->request_id, r.request_id);
  base::Result<SymlinkRequest> sr = DecodeSymlinkRequest(*back->payload);
  ASSERT_TRUE(sr);
  EXPECT_EQ(sr->dest, "/usr/local/bin/x");
}

TEST(WireTest, TapRequestRoundTrip) {
  // The rows sit on the decoder's limits: names of 15 characters, MTUs of 68 and 65535, an address
  // of 45 characters. That last address is nothing but colons and still passes, so the decoder
  // checks an address's length and not its syntax.
  const TapRequest cases[] = {
      {"tams1f0c6e2a9b3", 1500, "192.168.106.1", "255.255.255.0", "fd07:b51a:cc66::1"},
      {"tams00000000000", 65535, "", "", ""},
      {"x", kMinTapMtu, "10.0.0.1", "255.0.0.0", ""},
      {std::string(kMaxTapName, 'a'), 9000, "", "", std::string(kMaxTapAddress, ':')},
  };
  for (const TapRequest& r : cases) {
    SCOPED_TRACE(r.name);
    Request req = MakeRequest(TapRoute(), EncodeTapRequest(r));
    json j = json::parse(EncodeRequest(req));
    EXPECT_EQ(j["__route"]["pathComponents"], json::array({"tap"}));
    EXPECT_EQ(j["__route"]["messageType"], "PHTapRequest");
    // Empty addresses are written as "" and not dropped, since the decoder refuses a payload that
    // lacks any of the five keys.
    EXPECT_EQ(j["__payload"].size(), 5u);
    base::Result<Request> back = DecodeRequest(EncodeRequest(req));
    ASSERT_TRUE(back) << back.error().message();
    ASSERT_TRUE(back->payload);
    base::Result<TapRequest> tr = DecodeTapRequest(*back->payload);
    ASSERT_TRUE(tr) << tr.error().message();
    EXPECT_EQ(tr->name, r.name);
    EXPECT_EQ(tr->mtu, r.mtu);
    EXPECT_EQ(tr->ip4, r.ip4);
    EXPECT_EQ(tr->ip4_mask, r.ip4_mask);
    EXPECT_EQ(tr->ip6, r.ip6);
  }
  // Pins the key names themselves; a round trip alone would still pass if encoder and decoder
  // changed a name together.
  EXPECT_EQ(EncodeTapRequest({"tams00000000000", 1500, "10.1.1.1", "255.255.255.0", "fd00::1"}),
            json::parse(R"({"name":"tams00000000000","mtu":1500,"ip4":"10.1.1.1",
                "ip4Mask":"255.255.255.0","ip6":"fd00::1"})"));
}

TEST(WireTest, NfsRequests) {
  const NfsMountRequest m{"/home/me/Tamsider", 50000, true};
  Request req = MakeRequest(NfsMountRoute(), EncodeNfsMountRequest(m));
  json j = json::parse(EncodeRequest(req));
  EXPECT_EQ(j["__route"]["pathComponents"], json::array({"nfsMount"}));
  EXPECT_EQ(j["__route"]["messageType"], "PHNfsMountRequest");
  EXPECT_EQ(j["__payload"],
            json::parse(R"({"path":"/home/me/Tamsider","port":50000,"hideShared":true})"));
  base::Result<NfsMountRequest> back = DecodeNfsMountRequest(j["__payload"]);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->path, m.path);
  EXPECT_EQ(back->port, m.port);
  EXPECT_TRUE(back->hide_shared);
  Request ureq = MakeRequest(NfsUnmountRoute(), EncodeNfsUnmountRequest({"/home/me/Tamsider"}));
  json u = json::parse(EncodeRequest(ureq));
  EXPECT_EQ(u["__route"]["pathComponents"], json::array({"nfsUnmount"}));
  EXPECT_EQ(u["__payload"], json::parse(R"({"path":"/home/me/Tamsider"})"));
  // Every key present, nothing else: the helper chooses the options itself.
  const std::string long_path(kMaxMountPath + 1, '/');
  // Each text breaks one rule: a missing key, a port of 0 or 65536 (one above the 16-bit range), a
  // string for the boolean, an unknown key, a NUL in the path, or a path of 4097 characters. All
  // are valid JSON, so json::parse, which throws on bad syntax, gets through and the refusal comes
  // from the decoder.
  for (const std::string& text : std::vector<std::string>{
           R"({"path":"/h/Tamsider","port":2049})",
           R"({"path":"/h/Tamsider","hideShared":false})",
           R"({"port":2049,"hideShared":false})",
           R"({"path":"/h/Tamsider","port":0,"hideShared":false})",
           R"({"path":"/h/Tamsider","port":65536,"hideShared":false})",
           R"({"path":"/h/Tamsider","port":2049,"hideShared":"yes"})",
           R"({"path":"/h/Tamsider","port":2049,"hideShared":false,"options":"suid"})",
           "{\"path\":\"/h/Tamsider\\u0000x\",\"port\":2049,\"hideShared\":false}",
           R"({"path":")" + long_path + R"(","port":2049,"hideShared":false})",
       }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(DecodeNfsMountRequest(json::parse(text)));
  }
  // Unmounting is as strict: an extra key is refused, and so is an object without the path.
  EXPECT_FALSE(DecodeNfsUnmountRequest(json::parse(R"({"path":"/h/T","force":true})")));
  EXPECT_FALSE(DecodeNfsUnmountRequest(json::parse(R"({})")));
}

TEST(WireTest, EnumerationsNeedExactlyOneKey) {
  // No key, two keys, an array and a bare string all give the same message, so a value that isn't
  // an object counts as a wrong number of keys.
  for (const char* text : {R"({})", R"({"a":{},"b":{}})", R"([])", R"("pathNotAllowed")"}) {
    SCOPED_TRACE(text);
    base::Result<EnumValue> e = DecodeEnum(json::parse(text));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), kInvalidKeyCount);
  }
  base::Result<EnumValue> ok = DecodeEnum(json::parse(R"({"pathNotAllowed":{}})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->case_name, "pathNotAllowed");
}

TEST(WireTest, HandlerErrorsRoundTripToTheirTypes) {
  struct Case {
    base::Error thrown;
    const char* type_name;
    const char* underlying;  // JSON, or "" for none
    // The tag the client ends up with, which need not be the one thrown: kErrXpc marks errors that
    // lose their own tag on the way.
    const base::ErrorTag* back;
    // The message expected on the client's side; nullptr means the thrown error's own message.
    const char* text;
  };
  // The second badSignature row has a longer message but the same encoded form: the detail travels
  // only in the description, and the client gets both the tag and the full text. CodeInfoError is
  // sent with its encoded form yet comes back as kErrXpc. The errno row has neither an encoded
  // form nor a literal text, as its wording comes from the C library.
  const Case cases[] = {
      {base::Error(kErrPathNotAllowed), "PHSymlinkError", R"({"pathNotAllowed":{}})",
       &kErrPathNotAllowed, "pathNotAllowed"},
      {base::Error(kErrBadSignature), "PHUpdateError", R"({"badSignature":{}})", &kErrBadSignature,
       "badSignature"},
      // Which keys met rides beside the case.
      {base::Error(kErrBadSignature, "badSignature: key a, not key b"), "PHUpdateError",
       R"({"badSignature":{}})", &kErrBadSignature, "badSignature: key a, not key b"},
      {base::Error(kErrLaunchdPlistChanged), "PHUpdateError", R"({"launchdPlistChanged":{}})",
       &kErrLaunchdPlistChanged, "launchdPlistChanged"},
      {DowngradeError("4.1.2", "3"), "PHUpdateError", R"({"downgrade":{"from":"4.1.2","to":"3"}})",
       &kErrDowngrade, R"(downgrade(from: "4.1.2", to: "3"))"},
      {CodeInfoError("getSelfPath", -67061), "CodeInfoError", R"({"getSelfPath":{"_0":-67061}})",
       &kErrXpc, "getSelfPath(-67061)"},
      {base::Error::FromErrno(ENOENT, "create link"), "CocoaError", "", &kErrXpc, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.thrown.message());
    XpcError x = HandlerErrorFor(c.thrown);
    EXPECT_EQ(x.type_name, c.type_name);
    if (*c.underlying) {
      ASSERT_TRUE(x.underlying);
      EXPECT_EQ(*x.underlying, json::parse(c.underlying));
    } else {
      EXPECT_FALSE(x.underlying);
    }
    // Through the wire and back.
    base::Result<Reply> reply = DecodeReply(EncodeReply(Reply{"id-1", x}));
    ASSERT_TRUE(reply) << reply.error().message();
    ASSERT_TRUE(reply->error);
    base::Error e = ErrorFromReply(*reply->error);
    EXPECT_TRUE(e.Is(*c.back));
    EXPECT_EQ(e.message(), c.text ? c.text : c.thrown.message());
  }
}

TEST(WireTest, LayerErrorsOnTheWire) {
  XpcError nr;
  nr.kind = XpcErrorCase::kRouteNotRegistered;
  nr.route = "install";
  EXPECT_EQ(json::parse(EncodeReply(Reply{"x", nr}))["__error"],
            json::parse(R"({"routeNotRegistered":{"_0":"install"}})"));
  EXPECT_EQ(ErrorFromReply(nr).message(), "routeNotRegistered(\"install\")");
  XpcError de;
  de.kind = XpcErrorCase::kDecodingError;
  EXPECT_EQ(json::parse(EncodeReply(Reply{"x", de}))["__error"],
            json::parse(R"({"decodingError":{}})"));
  // A reply without "__error" is the success reply.
  base::Result<Reply> ok = DecodeReply(R"({"__request_id":"x"})");
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->error);
}

TEST(WireTest, MalformedInputIsAnErrorNeverAThrow) {
  // After the texts that aren't JSON objects come a route that is a number, a path component that
  // isn't a string, a namespace without "apiUser", and a request without an id.
  for (const char* text :
       {"", "{", "[]", "null", R"({"__route":1,"__request_id":"a"})",
        R"({"__route":{"namespace":{"apiUser":{}},"pathComponents":[1]},"__request_id":"a"})",
        R"({"__route":{"namespace":{},"pathComponents":["a"]},"__request_id":"a"})",
        R"({"__route":{"namespace":{"apiUser":{}},"pathComponents":["a"]}})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(DecodeRequest(text));
  }
  EXPECT_FALSE(DecodeReply(R"({"__request_id":"x","__error":{"noSuchCase":{}}})"));
  // Nesting far below the size limit but beyond the reader's depth limit.
  const std::string deep = R"({"__request_id":"a","__payload":)" + std::string(100000, '[');
  // The brackets balance, so only the depth is wrong. The text is about 200,000 bytes, well under
  // the 1,048,576 of kMaxMessage, so a size check alone would let it through.
  base::Result<Request> d = DecodeRequest(deep + std::string(100000, ']') + "}");
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Is(base::jsonfield::kErrJsonTooDeep));
  EXPECT_FALSE(DecodeSymlinkRequest(json::parse(R"({"src":"a"})")));
  // The URL must be wrapped as {"relative": ...}; a bare string is refused even though the URL
  // itself is well formed.
  EXPECT_FALSE(DecodeUpdateRequest(json::parse(R"({"helperURL":"file:///x"})")));
  const std::string long_name(kMaxTapName + 1, 'a');
  const std::string long_addr(kMaxTapAddress + 1, '1');
  // The rows go from the wrong JSON type, through each key missing in turn, to wrong value types
  // and values just outside the limits, such as MTUs of 67 and 65536. The odd MTUs guard against
  // silent conversion: 1500.5 must not be cut to 1500, and 18446744073709551615, which is -1 as a
  // signed 64-bit number, must not wrap. "owner" is the unknown key, and the long strings are one
  // character over.
  for (
      const std::string& text : std::vector<std::string>{
          R"([])",
          R"("tams00000000000")",
          R"({})",
          R"({"mtu":1500,"ip4":"","ip4Mask":"","ip6":""})",
          R"({"name":"tams00000000000","ip4":"","ip4Mask":"","ip6":""})",
          R"({"name":"tams00000000000","mtu":1500,"ip4Mask":"","ip6":""})",
          R"({"name":"tams00000000000","mtu":1500,"ip4":"","ip6":""})",
          R"({"name":"tams00000000000","mtu":1500,"ip4":"","ip4Mask":""})",
          R"({"name":1,"mtu":1500,"ip4":"","ip4Mask":"","ip6":""})",
          R"({"name":"tams00000000000","mtu":"1500","ip4":"","ip4Mask":"","ip6":""})",
          R"({"name":"tams00000000000","mtu":1500.5,"ip4":"","ip4Mask":"","ip6":""})",
          R"({"name":"tams00000000000","mtu":-1500,"ip4":"","ip4Mask":"","ip6":""})",
          R"({"name":"tams00000000000","mtu":67,"ip4":"","ip4Mask":"","ip6":""})",
          R"({"name":"tams00000000000","mtu":65536,"ip4":"","ip4Mask":"","ip6":""})",
          R"({"name":"tams00000000000","mtu":18446744073709551615,"ip4":"","ip4Mask":"","ip6":""})",
          R"({"name":"tams00000000000","mtu":1500,"ip4":null,"ip4Mask":"","ip6":""})",
          R"({"name":"tams00000000000","mtu":1500,"ip4":"","ip4Mask":"","ip6":[]})",
          R"({"name":"tams00000000000","mtu":1500,"ip4":"","ip4Mask":"","ip6":"","owner":0})",
          R"({"name":"tams\u0000","mtu":1500,"ip4":"","ip4Mask":"","ip6":""})",
          R"({"name":")" + long_name + R"(","mtu":1500,"ip4":"","ip4Mask":"","ip6":""})",
          R"({"name":"tams00000000000","mtu":1500,"ip4":")" + long_addr +
              R"(","ip4Mask":"","ip6":""})",
          R"({"name":"tams00000000000","mtu":1500,"ip4":"","ip4Mask":")" + long_addr +
              R"(","ip6":""})",
          R"({"name":"tams00000000000","mtu":1500,"ip4":"","ip4Mask":"","ip6":")" + long_addr +
              R"("})",
      }) {
    SCOPED_TRACE(text);
    base::Result<TapRequest> r = DecodeTapRequest(json::parse(text));
    ASSERT_FALSE(r);
    // Checks the kind as well, since callers can tell malformed input from other failures by
    // kProtocol.
    EXPECT_TRUE(r.error().Is(base::ErrorKind::kProtocol));
  }
}

TEST(WireTest, FileUrls) {
  const std::string path = "/opt/tamsider/bin/Tamsider Helper (UI)%";
  // The slashes stay as they are, while the final "%" must become %25, or decoding would take it
  // for the start of an escape.
  EXPECT_EQ(FileUrl(path), "file:///opt/tamsider/bin/Tamsider%20Helper%20%28UI%29%25");
  base::Result<std::string> back = PathFromFileUrl(FileUrl(path));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, path);
  // In order: another scheme, no path, a path that isn't absolute, an escape cut short, an escaped
  // NUL, and an escape that isn't hex.
  for (const char* bad :
       {"http://x/y", "file://", "file://rel", "file:///a%2", "file:///a%00b", "file:///a%zz"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(PathFromFileUrl(bad));
  }
}

TEST(WireTest, FramingRefusesOversizedMessagesAndGoesOn) {
  int sv[2];
  // SOCK_SEQPACKET keeps message boundaries, which lets the receiver drop one oversized message
  // whole and find the next one intact.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
  base::UniqueFd a(sv[0]), b(sv[1]);
  int big = 4 << 20;
  // SO_SNDBUFFORCE may exceed net.core.wmem_max but needs CAP_NET_ADMIN; without it, SO_SNDBUF
  // asks for the same 4 MiB and the kernel caps it at that limit.
  if (setsockopt(a.get(), SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big) != 0) {
    (void)setsockopt(a.get(), SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  }
  std::string huge(kMaxMessage + 10, 'x');
  EXPECT_FALSE(SendMessage(a.get(), huge));  // our own sender refuses it
  // Goes around SendMessage, which has just refused this text, to put an oversized message in
  // front of the receiver. If the buffer is still too small, the kernel answers EMSGSIZE and the
  // receiving side can't be tested here.
  if (send(a.get(), huge.data(), huge.size(), 0) < 0 && errno == EMSGSIZE) {
    GTEST_SKIP() << "the socket buffer limit (net.core.wmem_max) is below one oversized message";
  }
  // Queued behind the oversized message, to show below that the receiver carries on after it.
  ASSERT_TRUE(SendMessage(a.get(), "{}"));
  base::Result<std::string> m = RecvMessage(b.get(), std::chrono::seconds(5));
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(base::ErrorKind::kInvalidArgument));
  // The oversized message was taken off the queue in full, so this call returns the next message
  // and no leftover bytes.
  m = RecvMessage(b.get(), std::chrono::seconds(5));
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, "{}");
  // The queue is empty but the other end is still open, so the wait runs out. This must come
  // before the reset below, after which the same call reports the end of the stream instead.
  m = RecvMessage(b.get(), std::chrono::milliseconds(10));
  EXPECT_TRUE(!m && m.error().Is(base::ErrorKind::kTimeout));
  a.reset();
  m = RecvMessage(b.get(), std::chrono::seconds(5));
  EXPECT_TRUE(!m && m.error().Is(base::ErrorKind::kClosed));
}

}  // namespace
}  // namespace privhelper::wire
