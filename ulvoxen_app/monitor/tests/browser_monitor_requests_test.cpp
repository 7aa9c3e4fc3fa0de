// The browser monitor's requests: in order, once each, retransmissions
// answered alike, one at a time.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/monitor/browser_monitor_requests.h"

namespace ulvox::browser_monitor_requests_cases {
namespace {

const std::string kToken = "AbCdEfGhIjKlMnOpQrStUv-_";

// A request framed as the browser frames it.
Bytes browserFrame(const BrowserMonitorWire& wire, std::uint8_t kind, std::uint32_t sequence, std::uint64_t time,
                   const Bytes& payload = {}) {
    // The layout is 3 lead bytes, the 18 bytes of the session id, then sequence (4), time (8) and
    // payload length (4), which makes 37 before the payload and the tag.
    Bytes out{1, 1, kind};
    const Bytes id = base64Decode(wire.sessionId());
    out.insert(out.end(), id.begin(), id.end());
    for (const std::uint32_t v : {sequence, static_cast<std::uint32_t>(time >> 32), static_cast<std::uint32_t>(time),
                                  static_cast<std::uint32_t>(payload.size())}) {
        // Highest byte first: sequence 2 becomes 00 00 00 02. The 64-bit time goes out as two such
        // words, the high one first.
        for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
    }
    out.insert(out.end(), payload.begin(), payload.end());
    // The length is given because the label contains zero bytes, at which a plain C string would
    // end: 26 characters, a zero, "frame" and a zero make 33.
    const std::string label("ulvoxen/browser-monitor/v1\0frame\0", 33);
    Bytes input(label.begin(), label.end());
    input.insert(input.end(), out.begin(), out.end());
    // The tag covers the label and the whole frame, header included, so a change to the sequence
    // or the time breaks it just as one to the payload does.
    const Bytes tag = crypto::hmacSha256(wire.key(BrowserMonitorDirection::toMonitor), input);
    out.insert(out.end(), tag.begin(), tag.end());
    return out;
}

struct RequestsFixture : ::testing::Test {
    std::shared_ptr<BrowserMonitorWire> wire = std::make_shared<BrowserMonitorWire>(kToken);
    bool current = true;
    BrowserMonitorRequests requests{wire, [this] { return current; }};
    // Sequence numbers for which the responder really ran; a repeated request answered from memory
    // adds nothing.
    std::vector<std::int64_t> answered;
    bool hold = false;
    bool fail = false;
    std::vector<SharedResult<void>> held;

    BrowserMonitorRequests::Responder responder() {
        return [this](BrowserMonitorFrame frame) -> QCoro::Task<BrowserMonitorRequests::Answer> {
            answered.push_back(frame.sequence);
            if (fail) throw StateError("Browser monitor peer not ready");
            if (hold) {
                SharedResult<void> wait;
                held.push_back(wait);
                co_await wait;
            }
            // The answer is the sequence number itself, so a mixed-up answer shows. After the wait
            // only the coroutine's own copy of the frame is used.
            co_return Bytes{static_cast<std::uint8_t>(frame.sequence)};
        };
    }
    // Waits for the answer, so it suits only requests that are not held; a held one would block
    // the test.
    std::optional<Bytes> send(const Bytes& request) { return test::runTask(requests.receive(request, responder())); }
};

TEST_F(RequestsFixture, AcceptsOneTwoThreeAndAnswersARetransmissionAlike) {
    const Bytes two = browserFrame(*wire, 4, 2, 20);
    EXPECT_EQ(send(browserFrame(*wire, 1, 1, 10, Bytes(18, 1))), Bytes{1});
    EXPECT_EQ(send(two), Bytes{2});
    EXPECT_EQ(send(two), Bytes{2});
    EXPECT_EQ(answered, (std::vector<std::int64_t>{1, 2}));
    // 4 skips 3 and is dropped without moving the expected number, so 3 is still accepted
    // afterwards.
    EXPECT_EQ(send(browserFrame(*wire, 4, 4, 30)), std::nullopt);
    EXPECT_EQ(requests.expectedSequence(), 3);
    EXPECT_EQ(send(browserFrame(*wire, 4, 3, 30)), Bytes{3});
}

TEST_F(RequestsFixture, RefusesATimeThatGoesBackAndAForeignOrOversizedRequest) {
    EXPECT_EQ(send(browserFrame(*wire, 4, 1, 100)), Bytes{1});
    // The number is right, but 99 lies before the last accepted time of 100.
    EXPECT_EQ(send(browserFrame(*wire, 4, 2, 99)), std::nullopt);
    // One byte more than 65536.
    EXPECT_EQ(send(Bytes(65537, 1)), std::nullopt);
    const BrowserMonitorWire other("BbCdEfGhIjKlMnOpQrStUv-_");
    EXPECT_EQ(send(browserFrame(other, 4, 2, 100)), std::nullopt);
    // An equal time is allowed, and the three refusals did not use up number 2.
    EXPECT_EQ(send(browserFrame(*wire, 4, 2, 100)), Bytes{2});
}

TEST_F(RequestsFixture, AnotherRequestWhileOneIsAnsweredIsDroppedAndItsRetransmissionWaits) {
    hold = true;
    const Bytes one = browserFrame(*wire, 4, 1, 0);
    auto first = SharedResult<BrowserMonitorRequests::Answer>::fromTask(requests.receive(one, responder()));
    // The same bytes again while the first is still open: this call waits for the first one's
    // answer and does not start the responder again.
    auto again = SharedResult<BrowserMonitorRequests::Answer>::fromTask(requests.receive(one, responder()));
    // A new request is dropped at once and not queued; if it waited, this call would never return.
    EXPECT_EQ(send(browserFrame(*wire, 4, 2, 0)), std::nullopt);
    ASSERT_EQ(held.size(), 1u);
    held[0].complete();
    VirtualTimerFactory::settle();
    ASSERT_TRUE(first.isFinished());
    ASSERT_TRUE(again.isFinished());
    EXPECT_EQ(first.value(), Bytes{1});
    EXPECT_EQ(again.value(), Bytes{1});
    EXPECT_EQ(answered, (std::vector<std::int64_t>{1}));
}

TEST_F(RequestsFixture, AResponderFailureReachesTheCallerAndItsRetransmissions) {
    fail = true;
    const Bytes one = browserFrame(*wire, 4, 1, 0);
    test::expectTaskError<StateError>(requests.receive(one, responder()), "Browser monitor peer not ready");
    // The failure is kept like an answer: the repetition gets the same error and the responder
    // runs once.
    test::expectTaskError<StateError>(requests.receive(one, responder()), "Browser monitor peer not ready");
    EXPECT_EQ(answered.size(), 1u);
}

TEST_F(RequestsFixture, ASessionThatEndsRetiresTheRequestsAndTheWire) {
    EXPECT_EQ(send(browserFrame(*wire, 4, 1, 0)), Bytes{1});
    current = false;
    // The next request finds the session ended, gets no answer and retires both the requests and
    // the wire.
    EXPECT_EQ(send(browserFrame(*wire, 4, 2, 0)), std::nullopt);
    EXPECT_TRUE(requests.retired());
    EXPECT_TRUE(wire->retired());
    test::runTask(requests.close());
}

}  // namespace
}  // namespace ulvox::browser_monitor_requests_cases
