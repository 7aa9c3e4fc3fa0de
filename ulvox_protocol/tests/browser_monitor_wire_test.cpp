// The browser monitor's wire: frames both ways, the refusals of the reader,
// and the session id, keys, MACs and comparison code checked against
// Python's hmac and hashlib (browser_monitor_reference.py).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "test_support/own_process.h"
#include "test_support/temporary_folder.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/media/browser_monitor_wire.h"

namespace ulvox::browser_monitor_wire_cases {
namespace {

using namespace std::chrono_literals;
using test::expectError;
using K = BrowserMonitorKind;

// 24 characters of the URL-safe base64 alphabet, which decode to the 18 secret bytes that the
// retiring test expects to see zeroed.
const std::string kToken = "AbCdEfGhIjKlMnOpQrStUv-_";
constexpr const char* kPython = "/usr/bin/python3";

// A request as the browser frames it: the C++ reference of the layout,
// checked itself against Python below.
Bytes request(const BrowserMonitorWire& wire, std::uint8_t kindCode, std::uint32_t sequence, std::uint64_t time,
              const Bytes& payload, ByteView key, std::uint8_t direction = 1) {
    // The frame is three single bytes, the 18-byte session id, sequence (4), time (8), payload
    // length (4), the payload and a 32-byte MAC. An empty payload thus gives 3 + 18 + 16 + 32 = 69
    // bytes.
    Bytes out{1, direction, kindCode};
    const Bytes id = base64Decode(wire.sessionId());
    out.insert(out.end(), id.begin(), id.end());
    const auto put = [&](std::uint32_t v) {
        // Big-endian: 0x01020304 goes out as 1, 2, 3, 4. The shift count is signed so that the
        // loop can end at -8.
        for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
    };
    put(sequence);
    // The 64-bit time goes out as two words, high word first; 4294967297 becomes 1 and 1.
    put(static_cast<std::uint32_t>(time >> 32));
    put(static_cast<std::uint32_t>(time));
    put(static_cast<std::uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    // The explicit length 33 keeps the embedded NUL bytes; without it the string would end after
    // the 26 characters before the first NUL and the MAC would differ.
    std::string domain("ulvoxen/browser-monitor/v1\0frame\0", 33);
    Bytes macInput(domain.begin(), domain.end());
    // The MAC covers the domain, the whole header and the payload, so it has to be computed before
    // the tag is appended.
    macInput.insert(macInput.end(), out.begin(), out.end());
    const Bytes tag = crypto::hmacSha256(key, macInput);
    out.insert(out.end(), tag.begin(), tag.end());
    return out;
}

TEST(BrowserMonitorWire, MatchesAnIndependentReaderBothWays) {
    // Stops with a clear failure when the interpreter or its modules are missing, since nothing
    // below can be checked without them.
    ASSERT_EQ(std::system((std::string(kPython) + " -c 'import hmac, hashlib' > /dev/null 2>&1").c_str()), 0);
    const BrowserMonitorWire wire(kToken);
    const Bytes monitorFp(32, 0x11);
    Bytes browserFp(32, 0);
    for (std::size_t i = 0; i < 32; ++i) browserFp[i] = static_cast<std::uint8_t>(i * 7);
    // Picked for the edges: a time that is no whole number of milliseconds, a time above 2^32 ms
    // that needs the high word, and the largest sequence that fits four bytes, 2^32 - 1.
    const std::vector<Bytes> answers{wire.encode(K::offer, Bytes{'v', '=', '0'}, 1234567us, 1),
                                     wire.encode(K::status, Bytes{1}, std::chrono::microseconds(5'000'000'000'123LL), 2),
                                     wire.encode(K::stop, {}, 0us, 4294967295)};
    ValueList answerHex;
    for (const Bytes& a : answers) answerHex.emplace_back(hexEncode(a));
    ValueList requests;
    // The payloads follow the rules of their kinds: 18 bytes for a join, some text for an answer
    // (763d30 is "v=0") and nothing for a poll. The later times exceed 2^32, so both time words
    // are nonzero.
    requests.emplace_back(ValueMap{{"kind", 1}, {"sequence", 1}, {"time", 0}, {"payload", hexEncode(Bytes(18, 9))}});
    requests.emplace_back(ValueMap{{"kind", 3}, {"sequence", 2}, {"time", 4294967297LL}, {"payload", "763d30"}});
    requests.emplace_back(ValueMap{{"kind", 4}, {"sequence", 3}, {"time", 4294967298LL}, {"payload", ""}});

    const test::TemporaryFolder folder;
    // The stream is a temporary, destroyed at the end of this statement, so the file is written
    // and closed before Python opens it.
    std::ofstream(folder.file("in.json")) << toJsonText(Value(
        ValueMap{{"token", kToken}, {"requests", Value(std::move(requests))}, {"answers", Value(std::move(answerHex))},
                 {"monitor", hexEncode(monitorFp)}, {"browser", hexEncode(browserFp)}}));
    const auto script =
        std::filesystem::path(ULVOX_VECTORS_DIR) / "../../ulvox_protocol/tests/browser_monitor_reference.py";
    const std::string command = std::string(kPython) + " " + test::shellQuoted(script.string()) + " " +
                                test::shellQuoted(folder.file("in.json")) + " > " +
                                test::shellQuoted(folder.file("out.json"));
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream file(folder.file("out.json"));
    const Value out = parseJson(std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>()));

    EXPECT_EQ(out["sessionId"], Value(wire.sessionId()));
    EXPECT_EQ(out["keys"].asList()[0], Value(hexEncode(wire.key(BrowserMonitorDirection::toParent))));
    EXPECT_EQ(out["keys"].asList()[1], Value(hexEncode(wire.key(BrowserMonitorDirection::toMonitor))));
    EXPECT_EQ(out["code"], Value(wire.compareCode(monitorFp, browserFp)));
    // The kinds and times of the requests listed above, in the same order; their sequences are the
    // index plus one.
    const std::vector<std::pair<K, std::uint64_t>> expected{{K::join, 0}, {K::answer, 4294967297ULL},
                                                            {K::poll, 4294967298ULL}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto frame = wire.decode(*hexDecode(out["requests"].asList()[i].asText()));
        ASSERT_TRUE(frame.has_value()) << i;
        EXPECT_EQ(frame->kind, expected[i].first);
        EXPECT_EQ(frame->sequence, static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(frame->timeMs, expected[i].second);
    }
    EXPECT_EQ(out["answers"].asList()[0]["kind"], Value(2));
    // Microseconds are cut to milliseconds, not rounded: 1234567 us gives 1234.
    EXPECT_EQ(out["answers"].asList()[0]["time"], Value(1234));
    EXPECT_EQ(out["answers"].asList()[0]["payload"], Value("763d30"));
    EXPECT_EQ(out["answers"].asList()[1]["time"], Value(5'000'000'000LL));
    EXPECT_EQ(out["answers"].asList()[2]["sequence"], Value(4294967295LL));
}

TEST(BrowserMonitorWire, RefusesEveryForeignOrAlteredRequest) {
    const BrowserMonitorWire wire(kToken);
    // Both are views into the wire's own key storage, so the wire has to outlive them.
    const ByteView toMonitor = wire.key(BrowserMonitorDirection::toMonitor);
    const ByteView toParent = wire.key(BrowserMonitorDirection::toParent);
    const Bytes poll = request(wire, 4, 1, 0, {}, toMonitor);
    ASSERT_EQ(poll.size(), 69u);
    ASSERT_TRUE(wire.decode(poll).has_value());
    const Bytes join = request(wire, 1, 1, 0, Bytes(18, 3), toMonitor);
    ASSERT_EQ(join.size(), 87u);
    ASSERT_TRUE(wire.decode(join).has_value());
    Bytes flipped = poll;
    // The MAC starts at byte 37, so this changes its fourth byte.
    flipped[40] ^= 1;
    Bytes badLength = request(wire, 4, 1, 0, {}, toMonitor);
    // Byte 36 is the low byte of the length field: the header now announces one payload byte where
    // there is none. The MAC covers this field and is not computed again.
    badLength[36] = 1;
    // Apart from the flipped bit, the length field and the cut frame, each entry carries a MAC
    // computed over its own altered content. A MAC check alone would let most of them through, so
    // the fields themselves must be checked. The other session's frame is even signed with this
    // wire's key and differs only in its id.
    const std::vector<std::pair<const char*, Bytes>> refused{
        {"the other direction's key", request(wire, 4, 1, 0, {}, toParent)},
        {"direction 0", request(wire, 4, 1, 0, {}, toMonitor, 0)},
        {"kind code 0", request(wire, 0, 1, 0, {}, toMonitor)},
        {"kind code 7", request(wire, 7, 1, 0, {}, toMonitor)},
        {"sequence 0", request(wire, 4, 0, 0, {}, toMonitor)},
        {"a status from the browser", request(wire, 5, 1, 0, Bytes{1}, toMonitor)},
        {"an offer from the browser", request(wire, 2, 1, 0, Bytes{1}, toMonitor)},
        {"a 17-byte join", request(wire, 1, 1, 0, Bytes(17, 3), toMonitor)},
        {"a poll with a payload", request(wire, 4, 1, 0, Bytes{0}, toMonitor)},
        {"an empty answer", request(wire, 3, 1, 0, {}, toMonitor)},
        {"a flipped MAC bit", flipped},
        {"a wrong length field", badLength},
        {"68 bytes", Bytes(poll.begin(), poll.end() - 1)},
        {"another session", request(BrowserMonitorWire("BbCdEfGhIjKlMnOpQrStUv-_"), 4, 1, 0, {}, toMonitor)},
        {"65537 bytes", request(wire, 3, 1, 0, Bytes(65537 - 69, 'a'), toMonitor)},
    };
    for (const auto& [name, bytes] : refused) EXPECT_FALSE(wire.decode(bytes).has_value()) << name;
    // The largest frame accepted: 65467 payload bytes and 69 bytes of framing make 65536.
    EXPECT_TRUE(wire.decode(request(wire, 3, 1, 0, Bytes(65536 - 69, 'a'), toMonitor)).has_value());
}

TEST(BrowserMonitorWire, EncodesOnlyWhatTheMonitorMaySend) {
    const BrowserMonitorWire wire(kToken);
    // The monitor's side sends offer, status and stop; a poll belongs to the browser. Sequence
    // 2^32 no longer fits its four bytes, and 65468 payload bytes would make a frame of 65537.
    const std::vector<std::pair<const char*, std::function<void()>>> refused{
        {"sequence 0", [&] { wire.encode(K::stop, {}, 0us, 0); }},
        {"sequence 2^32", [&] { wire.encode(K::stop, {}, 0us, 4294967296); }},
        {"a negative time", [&] { wire.encode(K::stop, {}, -1us, 1); }},
        {"65468 payload bytes", [&] { wire.encode(K::offer, Bytes(65468, 'a'), 0us, 1); }},
        {"status 2", [&] { wire.encode(K::status, Bytes{2}, 0us, 1); }},
        {"status of two bytes", [&] { wire.encode(K::status, Bytes{0, 1}, 0us, 1); }},
        {"a poll", [&] { wire.encode(K::poll, {}, 0us, 1); }},
        {"an empty offer", [&] { wire.encode(K::offer, {}, 0us, 1); }},
    };
    for (const auto& [name, encode] : refused) {
        SCOPED_TRACE(name);
        expectError<FormatError>(encode, "Invalid browser monitor frame");
    }
    EXPECT_EQ(wire.encode(K::offer, Bytes(65467, 'a'), 0us, 1).size(), 65536u);
    expectError<FormatError>([] { BrowserMonitorWire("short"); }, "Invalid browser monitor invitation");
    // Both fingerprints have to be 32 bytes long; here the first is one short.
    expectError<FormatError>([&] { wire.compareCode(Bytes(31, 0), Bytes(32, 0)); }, "Invalid DTLS fingerprint");
}

TEST(BrowserMonitorWire, TheCodeIsTheDigestsFirstWordModuloAMillion) {
    // The first four bytes are read big-endian and the fifth is ignored; the result is padded to
    // six digits. In the second case 4294967295 modulo 1000000 is 967295.
    EXPECT_EQ(BrowserMonitorWire::codeFromDigest(Bytes{0, 0, 0, 7, 9}), "000007");
    EXPECT_EQ(BrowserMonitorWire::codeFromDigest(Bytes{255, 255, 255, 255}), "967295");
}

TEST(BrowserMonitorWire, RetiringZeroesTheSecretsAndRefusesEverything) {
    BrowserMonitorWire wire(kToken);
    // Built before retiring, because afterwards the key it needs is gone.
    const Bytes poll = request(wire, 4, 1, 0, {}, wire.key(BrowserMonitorDirection::toMonitor));
    wire.retire();
    EXPECT_FALSE(wire.decode(poll).has_value());
    // Retiring overwrites the bytes but keeps the lengths, 18 for the secret and 32 for each key.
    EXPECT_EQ(Bytes(wire.secret().begin(), wire.secret().end()), Bytes(18, 0));
    EXPECT_EQ(Bytes(wire.key(BrowserMonitorDirection::toParent).begin(),
                    wire.key(BrowserMonitorDirection::toParent).end()),
              Bytes(32, 0));
    EXPECT_EQ(Bytes(wire.key(BrowserMonitorDirection::toMonitor).begin(),
                    wire.key(BrowserMonitorDirection::toMonitor).end()),
              Bytes(32, 0));
    // After retiring, encode and compareCode throw, while decode answers with an empty result as
    // for any refused frame.
    expectError<StateError>([&] { wire.encode(K::stop, {}, 0us, 1); }, "Browser monitor retired");
    expectError<StateError>([&] { wire.compareCode(Bytes(32, 0), Bytes(32, 0)); }, "Browser monitor retired");
}

}  // namespace
}  // namespace ulvox::browser_monitor_wire_cases
