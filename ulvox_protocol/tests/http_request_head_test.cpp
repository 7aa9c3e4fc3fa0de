/*
 * Checks how HttpRequestHead turns the raw bytes of an HTTP/1.x request into method, target,
 * version and fields, and which inputs it refuses with a FormatError. Two entry points are
 * exercised: findEnd searches a growing buffer for the end of the first head, and read parses
 * bytes that must be exactly one complete head. A caller can therefore use findEnd to learn how
 * many bytes to cut off and hand just those to read. Both apply the same size limit, so a head
 * that findEnd lets through at the limit is also accepted by read.
 */
#include "ulvox_protocol/http_request_head.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {
namespace {

HttpRequestHead readHead(const std::string& text) { return HttpRequestHead::read(asBytes(text)); }

TEST(HttpRequestHead, ReadsAnUpgradeRequest) {
    // The spacing varies on purpose: no blank after "Upgrade:", and blanks with a tab around the
    // key. The values compared below come back without that padding.
    const std::string text =
        "GET /ulvox/v1?x=1 HTTP/1.1\r\n"
        "Host: 127.0.0.1:45821\r\n"
        "Connection: keep-alive, Upgrade\r\n"
        "Upgrade:websocket\r\n"
        "Sec-WebSocket-Key: \t dGhlIHNhbXBsZSBub25jZQ== \r\n"
        "\r\n";
    const auto head = readHead(text);
    EXPECT_EQ(head.method(), "GET");
    EXPECT_EQ(head.target(), "/ulvox/v1?x=1");
    EXPECT_EQ(head.version(), "HTTP/1.1");
    // The size counts everything up to and including the closing blank line, so it equals the
    // length of the whole text.
    EXPECT_EQ(head.size(), text.size());
    ASSERT_EQ(head.fields().size(), 4u);
    // Field names are stored in lower case while the text wrote "Connection", which is why the
    // lookups below use lower-case names.
    EXPECT_EQ(head.fields()[1].name, "connection");
    EXPECT_EQ(head.field("sec-websocket-key"), "dGhlIHNhbXBsZSBub25jZQ==");
    EXPECT_EQ(head.field("upgrade"), "websocket");
    EXPECT_EQ(head.field("origin"), std::nullopt);
    // The value is a comma-separated list, "keep-alive, Upgrade", and tokens match regardless of
    // case: the second entry is found as "upgrade".
    EXPECT_TRUE(head.hasToken("connection", "upgrade"));
    EXPECT_FALSE(head.hasToken("connection", "close"));
    EXPECT_TRUE(head.keepAlive());
    EXPECT_EQ(head.contentLength(), std::nullopt);
    EXPECT_FALSE(head.hasTransferEncoding());
}

TEST(HttpRequestHead, KeepAliveAndBodyDeclarations) {
    struct Case {
        std::string fields;
        std::string version;
        bool keepAlive;
        std::optional<std::uint64_t> length;
        bool transferEncoding;
    };
    // With no Connection field the version decides: 1.1 keeps the connection open and 1.0 does
    // not. A repeated Content-Length is accepted when both values agree (69 and 69), and a
    // declared length of 0 stays distinct from no length at all.
    const std::vector<Case> cases{
        {"", "HTTP/1.1", true, std::nullopt, false},
        {"Connection: close\r\n", "HTTP/1.1", false, std::nullopt, false},
        {"", "HTTP/1.0", false, std::nullopt, false},
        {"Connection: Keep-Alive\r\n", "HTTP/1.0", true, std::nullopt, false},
        {"Content-Length: 69\r\ncontent-length: 69\r\n", "HTTP/1.1", true, 69, false},
        {"Content-Length: 0\r\n", "HTTP/1.1", true, 0, false},
        {"Transfer-Encoding: chunked\r\n", "HTTP/1.1", true, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields + c.version);
        // Each entry in fields brings its own line end, so the last "\r\n" is the blank line. With
        // no fields the text becomes "POST / HTTP/1.1\r\n\r\n".
        const auto head = readHead("POST / " + c.version + "\r\n" + c.fields + "\r\n");
        EXPECT_EQ(head.keepAlive(), c.keepAlive);
        EXPECT_EQ(head.contentLength(), c.length);
        EXPECT_EQ(head.hasTransferEncoding(), c.transferEncoding);
    }
}

TEST(HttpRequestHead, RefusesWhatIsNotAStrictHead) {
    struct Case {
        std::string name;
        std::string text;
        std::string message;
    };
    const std::string line = "GET / HTTP/1.1\r\n";
    // An unfinished head and bytes after the blank line are both reported as a malformed request
    // line. The NUL case passes the length 13 explicitly, since a string built from the bare
    // literal would stop at the NUL. The huge length has 20 digits and exceeds
    // 18446744073709551615, the largest 64-bit value.
    const std::vector<Case> cases{
        {"no blank line", "GET / HTTP/1.1\r\nHost: a\r\n", HttpRequestHead::kMalformedRequestLine},
        {"bytes after the head", line + "\r\nGET", HttpRequestHead::kMalformedRequestLine},
        {"two spaces", "GET  / HTTP/1.1\r\n\r\n", HttpRequestHead::kMalformedRequestLine},
        {"no version", "GET /\r\n\r\n", HttpRequestHead::kMalformedRequestLine},
        {"extra word", "GET / HTTP/1.1 x\r\n\r\n", HttpRequestHead::kMalformedRequestLine},
        {"method not a token", "G(T / HTTP/1.1\r\n\r\n", HttpRequestHead::kMalformedRequestLine},
        {"long method", std::string(17, 'G') + " / HTTP/1.1\r\n\r\n", HttpRequestHead::kMalformedRequestLine},
        {"control in target", "GET /\x01 HTTP/1.1\r\n\r\n", HttpRequestHead::kMalformedRequestLine},
        {"utf-8 in target", "GET /\xc3\xa9 HTTP/1.1\r\n\r\n", HttpRequestHead::kMalformedRequestLine},
        {"bare line feed", "GET / HTTP/1.1\nHost: a\r\n\r\n", HttpRequestHead::kMalformedRequestLine},
        {"HTTP/2", "GET / HTTP/2\r\n\r\n", HttpRequestHead::kUnsupportedVersion},
        {"HTTP/0.9", "GET / HTTP/0.9\r\n\r\n", HttpRequestHead::kUnsupportedVersion},
        {"lower-case version", "GET / http/1.1\r\n\r\n", HttpRequestHead::kUnsupportedVersion},
        {"field without colon", line + "Host a\r\n\r\n", HttpRequestHead::kMalformedHeader},
        {"blank before colon", line + "Host : a\r\n\r\n", HttpRequestHead::kMalformedHeader},
        {"folded line", line + "Host: a\r\n b\r\n\r\n", HttpRequestHead::kMalformedHeader},
        {"empty name", line + ": a\r\n\r\n", HttpRequestHead::kMalformedHeader},
        {"bare line feed in a value", line + "Host: a\nb\r\n\r\n", HttpRequestHead::kMalformedHeader},
        {"carriage return in a value", line + "Host: a\rb\r\n\r\n", HttpRequestHead::kMalformedHeader},
        {"NUL in a value", line + std::string("Host: a\0b\r\n\r\n", 13), HttpRequestHead::kMalformedHeader},
        {"signed length", line + "Content-Length: +1\r\n\r\n", HttpRequestHead::kInvalidContentLength},
        {"listed length", line + "Content-Length: 1, 1\r\n\r\n", HttpRequestHead::kInvalidContentLength},
        {"empty length", line + "Content-Length:\r\n\r\n", HttpRequestHead::kInvalidContentLength},
        {"huge length", line + "Content-Length: 99999999999999999999\r\n\r\n",
         HttpRequestHead::kInvalidContentLength},
        {"two lengths", line + "Content-Length: 1\r\nContent-Length: 2\r\n\r\n",
         HttpRequestHead::kInvalidContentLength},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases throw the same type, so the message is what tells which rule refused the text.
        test::expectError<FormatError>([&] { readHead(c.text); }, c.message);
    }
}

TEST(HttpRequestHead, BoundsFieldsAndSize) {
    std::string fields;
    // Gives 64 different names, X-F0 to X-F63. That many are read, and the extra "X" field below,
    // number 65, is refused.
    for (int i = 0; i < 64; ++i) fields += "X-F" + std::to_string(i) + ": v\r\n";
    EXPECT_EQ(readHead("GET / HTTP/1.1\r\n" + fields + "\r\n").fields().size(), 64u);
    test::expectError<FormatError>([&] { readHead("GET / HTTP/1.1\r\n" + fields + "X: v\r\n\r\n"); },
                                   HttpRequestHead::kTooManyHeaders);

    // A head of exactly the limit is read; one byte more is refused, also
    // by findEnd before the blank line ever arrives.
    const std::string start = "GET / HTTP/1.1\r\nX: ";
    // The 4 accounts for the closing "\r\n\r\n". Since start is 19 bytes long, the value gets the
    // limit minus 23 letters.
    const std::string fitting = start + std::string(HttpRequestHead::kMaxHeadBytes - start.size() - 4, 'a') + "\r\n\r\n";
    ASSERT_EQ(fitting.size(), HttpRequestHead::kMaxHeadBytes);
    EXPECT_EQ(HttpRequestHead::findEnd(asBytes(fitting)), fitting.size());
    EXPECT_EQ(readHead(fitting).size(), fitting.size());
    // Subtracting 3 instead of 4 makes the head one byte longer than the limit although it is
    // properly terminated.
    const std::string over = start + std::string(HttpRequestHead::kMaxHeadBytes - start.size() - 3, 'a') + "\r\n\r\n";
    test::expectError<FormatError>([&] { HttpRequestHead::findEnd(asBytes(over)); }, HttpRequestHead::kHeadTooLarge);
    test::expectError<FormatError>([&] { readHead(over); }, HttpRequestHead::kHeadTooLarge);
    // A mebibyte without a blank line must raise an error. Answering "not complete yet" would keep
    // a caller collecting bytes without bound.
    const std::string endless = "GET / HTTP/1.1\r\nX: " + std::string(1 << 20, 'a');
    test::expectError<FormatError>([&] { HttpRequestHead::findEnd(asBytes(endless)); },
                                   HttpRequestHead::kHeadTooLarge);
}

TEST(HttpRequestHead, FindsTheEndOfTheFirstHeadOnly) {
    const std::string first = "GET /a HTTP/1.1\r\n\r\n";
    const std::string pipelined = first + "GET /b HTTP/1.1\r\n\r\n";
    EXPECT_EQ(HttpRequestHead::findEnd(asBytes(pipelined)), first.size());
    // Tries each proper prefix, from 0 to 18 of the 19 bytes, including the one that lacks just
    // the final line feed. An incomplete head is no error here: findEnd answers nullopt.
    for (std::size_t cut = 0; cut < first.size(); ++cut) {
        EXPECT_EQ(HttpRequestHead::findEnd(asBytes(std::string_view(first).substr(0, cut))), std::nullopt) << cut;
    }
}

}  // namespace
}  // namespace ulvox
