// Below the relay client: the address rule for resolved relays, the input
// budget at its limits and one byte at a time, the client framer, the
// upgrade answer's checks, and the relay frames the client reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/private_internet/nostr_event.h"
#include "ulvox_protocol/private_internet/relay_frames.h"
#include "ulvox_protocol/private_internet/relay_wire.h"
#include "ulvox_protocol/tests/private_internet_test_curve.h"

namespace ulvox {
namespace {

using namespace private_internet;

// A server frame header (unmasked) for a payload of `length` bytes.
Bytes serverHeader(std::uint8_t first, std::uint64_t length, bool longForm = false) {
    Bytes out{first};
    if (length < 126 && !longForm) {
        out.push_back(static_cast<std::uint8_t>(length));
    } else if (length <= 0xffff && !longForm) {
        out.push_back(126);
        out.push_back(static_cast<std::uint8_t>(length >> 8));
        out.push_back(static_cast<std::uint8_t>(length));
    } else {
        out.push_back(127);
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
    }
    return out;
}

Bytes serverFrame(std::uint8_t first, const Bytes& payload, bool longForm = false) {
    Bytes out = serverHeader(first, payload.size(), longForm);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

TEST(RelayAddressRule, PublicAndRefusedAddresses) {
    const std::pair<Bytes, bool> cases[] = {
        {{5, 6, 7, 8}, true},        {{0, 1, 2, 3}, false},      {{224, 0, 0, 1}, false},  {{10, 0, 0, 5}, false},
        {{127, 0, 0, 1}, false},     {{100, 64, 0, 1}, false},   {{100, 128, 0, 1}, true}, {{169, 254, 1, 1}, false},
        {{172, 16, 0, 1}, false},    {{172, 32, 0, 1}, true},    {{192, 0, 0, 1}, false},  {{192, 0, 2, 1}, false},
        {{192, 0, 1, 1}, true},      {{192, 88, 99, 1}, false},  {{192, 168, 1, 1}, false}, {{198, 18, 0, 1}, false},
        {{198, 51, 100, 1}, false},  {{203, 0, 113, 1}, false},  {{8, 8, 8, 8}, true},
        {Bytes{0x20, 0x01, 0x48, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0x88}, true},
        {Bytes(16, 0), false},
        {Bytes{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, false},
        {Bytes{0x20, 0x02, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, false},
        {Bytes{0x20, 0x01, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, false},
        {Bytes{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, false},
        {Bytes{0x3f, 0xff, 0x0f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, false},
        {Bytes{1, 2, 3}, false},
    };
    for (const auto& [address, expected] : cases) {
        EXPECT_EQ(isPublicPrivateRelayAddress(address), expected) << hexEncode(address);
    }
}

TEST(RelayInputBudget, LimitsInEveryLengthFormAndChunking) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::optional<int> refusal;
    };
    const Case cases[] = {
        {"32768 bytes", serverFrame(0x81, Bytes(32768, 'a')), std::nullopt},
        {"32769 bytes", serverHeader(0x81, 32769), kCloseTooBig},
        {"32768 in the 64-bit form", serverFrame(0x82, Bytes(32768, 'a'), true), std::nullopt},
        {"32769 in the 64-bit form", serverHeader(0x82, 32769, true), kCloseTooBig},
        {"2^63 in the 64-bit form", serverHeader(0x82, 1ull << 63, true), kCloseTooBig},
        {"a fragment", serverFrame(0x01, Bytes(3, 'a')), kCloseUnsupported},
        {"a continuation", serverFrame(0x80, Bytes(3, 'a')), kCloseUnsupported},
        {"a masked frame", Bytes{0x81, 0x83, 1, 2, 3, 4, 'a', 'b', 'c'}, kCloseProtocolError},
        {"reserved bits pass", serverFrame(0xf1, Bytes(3, 'a')), std::nullopt},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        RelayInputBudget whole;
        EXPECT_EQ(whole.refusal(item.bytes), item.refusal);
        RelayInputBudget bytewise;
        std::optional<int> refused;
        for (const std::uint8_t byte : item.bytes) {
            refused = bytewise.refusal(Bytes{byte});
            if (refused) break;
        }
        EXPECT_EQ(refused, item.refusal);
    }
    // Frames back to back: the second one's header is read after the first's payload.
    RelayInputBudget budget;
    Bytes two = serverFrame(0x81, Bytes(200, 'x'));
    const Bytes second = serverHeader(0x81, 40000);
    two.insert(two.end(), second.begin(), second.end());
    EXPECT_EQ(budget.refusal(two), kCloseTooBig);
}

TEST(RelayWebSocketFramer, FramesAndRefusals) {
    RelayWebSocketFramer framer;
    std::vector<RelayFrame> frames;
    Bytes stream = serverFrame(0x81, toBytes("hello"));
    const Bytes ping = serverFrame(0x89, toBytes("p"));
    const Bytes binary = serverFrame(0x82, Bytes(300, 1));
    stream.insert(stream.end(), ping.begin(), ping.end());
    stream.insert(stream.end(), binary.begin(), binary.end());
    for (const std::uint8_t byte : stream) ASSERT_FALSE(framer.feed(Bytes{byte}, frames));
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(toString(frames[0].payload), "hello");
    EXPECT_EQ(frames[1].opcode, 0x9);
    EXPECT_EQ(frames[2].payload.size(), 300u);

    const std::pair<Bytes, int> refused[] = {
        {serverFrame(0xc1, toBytes("x")), kCloseProtocolError},
        {serverFrame(0x83, toBytes("x")), kCloseProtocolError},
        {serverFrame(0x81, Bytes{0xc3, 0x28}), kCloseInvalidText},
        {serverFrame(0x89, Bytes(126, 1)), kCloseProtocolError},
        {serverFrame(0x01, toBytes("x")), kCloseUnsupported},
    };
    for (const auto& [bytes, code] : refused) {
        RelayWebSocketFramer fresh;
        std::vector<RelayFrame> none;
        EXPECT_EQ(fresh.feed(bytes, none), code) << hexEncode(bytes);
        EXPECT_TRUE(none.empty());
    }
    const std::uint8_t mask[4] = {1, 2, 3, 4};
    EXPECT_EQ(RelayWebSocketFramer::frame(0x1, toBytes("ab"), mask),
              (Bytes{0x81, 0x82, 1, 2, 3, 4, 'a' ^ 1, 'b' ^ 2}));
    EXPECT_EQ(RelayWebSocketFramer::frame(0x1, Bytes(32768, 0), mask).size(), 32768u + 8u);
}

TEST(RelayUpgrade, RequestAndAnswer) {
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    EXPECT_EQ(relayUpgradeRequest("relay.example.org", "/v1", key),
              "GET /v1 HTTP/1.1\r\nHost: relay.example.org\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    const std::string good = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
                             "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
    EXPECT_NO_THROW(checkRelayUpgradeAnswer(good, key));
    const std::string refused[] = {
        "HTTP/1.1 301 Moved Permanently\r\nLocation: wss://elsewhere.example/\r\n\r\n",
        "HTTP/1.1 200 OK\r\n\r\n",
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: wrong=\r\n\r\n",
        "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
        good.substr(0, good.size() - 2) + "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n",
    };
    for (const std::string& answer : refused) {
        SCOPED_TRACE(answer);
        test::expectError<FormatError>([&] { checkRelayUpgradeAnswer(answer, key); }, kRelayUpgradeFailed);
    }
    EXPECT_EQ(relayUpgradeHeadEnd(toBytes(good + "\x81")), good.size());
    EXPECT_FALSE(relayUpgradeHeadEnd(toBytes("HTTP/1.1 101 ")));
    test::expectError<FormatError>([&] { relayUpgradeHeadEnd(Bytes(kRelayUpgradeHeadLimit, 'a')); },
                                   kRelayUpgradeTooLarge);
}

TEST(RelayFrames, WrittenAndRead) {
    const auto& curve = *test::internetCurve();
    Bytes secret(32, 0);
    secret[31] = 9;
    const NostrEvent wrap =
        NostrEvent::unsignedEvent(curve.publicKey(secret), "c", 5, 1059, {{"p", std::string(64, 'a')}, {"expiration", "9"}})
            .sign(curve, secret, Bytes(32, 0));
    EXPECT_EQ(relayRequestFrame(std::string(64, 'b')),
              "[\"REQ\",\"private\",{\"kinds\":[1059],\"#p\":[\"" + std::string(64, 'b') + "\"]}]");
    EXPECT_EQ(relayCloseFrame(), "[\"CLOSE\",\"private\"]");
    EXPECT_EQ(relayEventFrame(wrap), "[\"EVENT\"," + wrap.toJsonText() + "]");

    const auto ok = readRelayFrame("[\"OK\",\"ab\",true,\"\"]", 100);
    ASSERT_TRUE(ok && std::holds_alternative<RelayOk>(*ok));
    EXPECT_TRUE(std::get<RelayOk>(*ok).accepted);
    const auto event = readRelayFrame("[\"EVENT\",\"private\"," + wrap.toJsonText() + "]", 100);
    ASSERT_TRUE(event && std::holds_alternative<RelayWrap>(*event));
    EXPECT_EQ(std::get<RelayWrap>(*event).event, wrap);
    const auto tooLong = readRelayFrame("[\"EVENT\",\"private\"," + wrap.toJsonText() + "]", 0);
    ASSERT_TRUE(tooLong && std::holds_alternative<RelayMalformedWrap>(*tooLong));
    const auto auth = readRelayFrame("[\"AUTH\",\"challenge\"]", 100);
    ASSERT_TRUE(auth && std::holds_alternative<RelayAuthChallenge>(*auth));
    const auto closed = readRelayFrame("[\"CLOSED\",\"private\",\"auth-required: please\"]", 100);
    ASSERT_TRUE(closed && std::holds_alternative<RelayClosed>(*closed));

    for (const char* ignored : {"[\"OK\",\"ab\",\"true\",\"\"]", "[\"OK\",\"ab\",true]", "[\"EOSE\",\"private\"]",
                                "[\"NOTICE\",\"hi\"]", "[\"AUTH\",\"\"]", "[\"AUTH\",\"a\",\"b\"]",
                                "[\"CLOSED\",\"other\",\"x\"]", "[\"EVENT\",\"other\",{}]", "not json", "{}", "[]",
                                "[1]"}) {
        EXPECT_FALSE(readRelayFrame(ignored, 100)) << ignored;
    }
}

}  // namespace
}  // namespace ulvox
