// AppleFastLaneBackend and its channel client, against a double of the
// native side that keeps the channel's method contract.
#include "ulvoxen_app/links/fast_lane/apple_fast_lane_backend.h"

#include <deque>

#include <gtest/gtest.h>
#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/tokens.h"
#include "ulvoxen_app/links/fast_lane/apple_preparation.h"
#include "ulvoxen_app/links/fast_lane/method_channel_apple_fast_lane_native.h"

namespace ulvox {
namespace {

// The native service as the channel sees it: "connect" waits until the test
// lets it up or "stop" ends it; "read" answers queued frames, waiting for
// more when none is queued.
struct AppleNativeDouble {
    // Answers the "state" method. The struct is read at each call, so a test that clears a field
    // changes what the very next prepare finds.
    AppleFastLaneState state{true, true};
    std::vector<std::string> calls;
    SharedResult<void> linkUp;
    // Nothing resets this, so after the first "stop" a connect that wakes fails, and so does a
    // read that finds no frame.
    SharedResult<void> stopped;
    std::deque<Bytes> frames;
    // Empty until a read has had to wait. Each wait puts a new result here, because a completed
    // one stays completed and could not hold back the next wait.
    std::optional<SharedResult<void>> moreFrames;
    std::vector<std::size_t> written;
    Bytes connectSecret;

    // The frame is queued before the waiting read is woken, since that read tests the queue again
    // on waking. Two pushes in a row may complete the same result twice.
    void push(Bytes frame) {
        frames.push_back(std::move(frame));
        if (moreFrames) moreFrames->complete();
    }

    // The lambda is a coroutine that reaches the double through its captured pointer, so both the
    // handler object and the double must outlive a suspended call.
    PlatformChannelHandler handler() {
        return [this](std::string method, Value arguments) -> QCoro::Task<Value> {
            // Recorded before anything can wait or throw, so calls that fail or never finish are
            // counted too.
            calls.push_back(method);
            if (method == "state") {
                co_return Value(ValueMap{{"peerToPeer", state.peerToPeer}, {"pairedAware", state.pairedAware}});
            }
            if (method == "connect") {
                // Copied before the wait, so a test can inspect the secret while connect is still
                // pending.
                connectSecret = *arguments["secret"].bytes();
                auto up = linkUp;
                auto stop = stopped;
                // One rendezvous is attached to both results, and whichever completes first
                // resumes the call.
                auto rendezvous = std::make_shared<detail::Rendezvous<void>>();
                up.attach(rendezvous);
                stop.attach(rendezvous);
                co_await detail::Rendezvous<void>::awaitable(rendezvous);
                // The wake does not tell which result caused it. A stop wins even when the link
                // came up as well.
                if (stopped.isFinished()) throw PlatformException("stopped", "Link stopped");
                co_return Value();
            }
            if (method == "read") {
                // Tested again after each wake, as a stop wakes the read too. Frames queued before
                // a stop are still answered, because the stop is looked at only while the queue is
                // empty.
                while (frames.empty()) {
                    if (stopped.isFinished()) throw PlatformException("stopped", "Link stopped");
                    moreFrames = SharedResult<void>();
                    auto rendezvous = std::make_shared<detail::Rendezvous<void>>();
                    moreFrames->attach(rendezvous);
                    stopped.attach(rendezvous);
                    co_await detail::Rendezvous<void>::awaitable(rendezvous);
                }
                Value frame(std::move(frames.front()));
                frames.pop_front();
                co_return frame;
            }
            if (method == "write") {
                written.push_back(arguments["bytes"].bytes()->size());
                co_return Value();
            }
            // Completing this wakes a pending connect and a pending read together; the answer
            // itself is null, as for any method not named above.
            if (method == "stop") stopped.complete();
            co_return Value();
        };
    }
};

// Runs the real backend and the real channel client over an in-process channel; only the native
// end is a double. The channel and the double are declared first, so they are destroyed after the
// client and backend that use them.
class AppleFastLaneBackendTest : public test::AsyncTest {
protected:
    AppleFastLaneBackendTest() {
        channels.setNativeHandler(kAppleFastLaneChannel, native.handler());
        client = std::make_shared<MethodChannelAppleFastLaneNative>(MethodChannel(channels, kAppleFastLaneChannel), true);
        // The readiness callback reads the member at each call, so a test can change `ready` after
        // construction.
        backend = std::make_unique<AppleFastLaneBackend>(client, [this] { return ready; });
    }

    // Closes the backend while the channel and the double still exist. A test may already have
    // closed it, so closing twice has to work.
    void TearDown() override {
        run(backend->close());
        test::AsyncTest::TearDown();
    }

    // Each call makes a new token and a new secret. The parameters come from the backend itself,
    // so this throws for a medium it makes no offers for.
    FastLanePreparation preparation(FastLaneMedium medium = FastLaneMedium::applePeerToPeer) {
        FastLanePreparation request;
        request.token = newToken();
        request.medium = medium;
        request.parameters = run(backend->createOfferParameters(medium));
        return request;
    }

    std::shared_ptr<ApplePreparation> prepareLinked() {
        auto prepared = std::dynamic_pointer_cast<ApplePreparation>(run(backend->prepare(preparation())));
        // prepare returns before the link is up, so the link can be completed here; connection()
        // is what waits for it.
        native.linkUp.complete();
        run(test::awaitResult(prepared->connection()));
        return prepared;
    }

    PlatformChannels channels;
    AppleNativeDouble native;
    std::shared_ptr<MethodChannelAppleFastLaneNative> client;
    std::unique_ptr<AppleFastLaneBackend> backend;
    bool ready = true;
};

TEST_F(AppleFastLaneBackendTest, OfferSecretsAreFreshAndOnlyForAppleMedia) {
    const auto first = run(backend->createOfferParameters(FastLaneMedium::applePeerToPeer));
    const auto second = run(backend->createOfferParameters(FastLaneMedium::wifiAware));
    // 32 bytes are 256 bits: 42 characters of 6 bits carry 252 of them and a 43rd carries the last
    // 4, without padding.
    ASSERT_EQ(first.get("psk").text()->size(), 43u);
    EXPECT_NE(first.get("psk"), second.get("psk"));
    test::expectTaskError<StateError>(backend->createOfferParameters(FastLaneMedium::hotspot), kAppleMediumUnavailable);
}

TEST_F(AppleFastLaneBackendTest, OfferSecretsAreChecked) {
    const std::string valid = base64UrlEncode(Bytes(32, 0x5a));
    std::string unusedBits = valid;
    // The last character holds 4 data bits and 2 spare ones. 'B' is 000001: data 0000, spare 01.
    // Encoding the decoded bytes again would end in 'A'.
    unusedBits.back() = 'B';  // its two unused low bits set: it does not encode back to itself
    struct Case {
        const char* name;
        Value psk;
        const char* error;  // none: accepted
    };
    // Two checks are told apart by their errors: the form (text, 43 characters, URL-safe alphabet)
    // and then whether the text encodes back to itself. The '+' case has the right length, so only
    // its alphabet is wrong.
    const Case cases[] = {
        {"valid", valid, nullptr},
        {"unused bits set", unusedBits, kInvalidPrivateAppleSecret},
        {"with padding", valid + "=", kInvalidPrivateAppleOffer},
        {"44 characters", valid + "A", kInvalidPrivateAppleOffer},
        {"standard alphabet", std::string(42, 'A') + "+", kInvalidPrivateAppleOffer},
        {"missing", Value(), kInvalidPrivateAppleOffer},
        {"bytes", Bytes(32, 1), kInvalidPrivateAppleOffer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = preparation();
        request.parameters.set("psk", c.psk);
        if (c.error == nullptr) {
            auto prepared = run(backend->prepare(std::move(request)));
            // Frees the radio again; a preparation left standing would make the next one fail as
            // already owned.
            run(backend->cancel(std::dynamic_pointer_cast<ApplePreparation>(prepared)->token()));
        } else {
            test::expectTaskError<FormatError>(backend->prepare(std::move(request)), c.error);
        }
        EXPECT_FALSE(backend->hasPreparation());
    }
    auto badToken = preparation();
    badToken.token = "short";
    test::expectTaskError<FormatError>(backend->prepare(std::move(badToken)), kInvalidPrivateAppleOffer);
}

TEST_F(AppleFastLaneBackendTest, OneRadioAtATime) {
    auto first = run(backend->prepare(preparation()));
    // The first preparation owns the radio from prepare on, although its link never came up here.
    test::expectTaskError<StateError>(backend->prepare(preparation()), kAppleRadioAlreadyOwned);
    // The owned radio is the peer-to-peer one, so Wi-Fi Aware does not count as in use until the
    // last preparation below.
    EXPECT_TRUE(run(backend->capabilities()).wifiAwareInUse() == false);
    run(backend->cancel(std::dynamic_pointer_cast<ApplePreparation>(first)->token()));
    auto aware = run(backend->prepare(preparation(FastLaneMedium::wifiAware)));
    EXPECT_TRUE(run(backend->capabilities()).wifiAwareInUse());
}

TEST_F(AppleFastLaneBackendTest, NotReadyDefers) {
    ready = false;
    // Deferral has an error type of its own, so a caller can tell "not now" from a refused
    // request.
    test::expectTaskError<FastLaneDeferred>(backend->prepare(preparation()), FastLaneDeferred::kMessage);
}

TEST_F(AppleFastLaneBackendTest, UnavailableMediumIsRefused) {
    // Making the offer does not depend on this state: preparation() has to succeed before prepare
    // is called, so the refusal comes from prepare.
    native.state.pairedAware = false;
    test::expectTaskError<StateError>(backend->prepare(preparation(FastLaneMedium::wifiAware)), kAppleMediumUnavailable);
}

TEST_F(AppleFastLaneBackendTest, MissingNativeHandlerMeansNoMediaAndQuietDispose) {
    // An empty handler removes the native side. That reads as no media rather than as an error,
    // and close has to finish without an answer.
    channels.setNativeHandler(kAppleFastLaneChannel, {});
    const auto capabilities = run(backend->capabilities());
    EXPECT_TRUE(capabilities.media().empty());
    EXPECT_EQ(capabilities.platform(), FastLanePlatform::apple);
    run(backend->close());
    EXPECT_TRUE(client->isClosed());
}

TEST_F(AppleFastLaneBackendTest, UnsupportedClientNeverCallsTheChannel) {
    MethodChannelAppleFastLaneNative unsupported(MethodChannel(channels, kAppleFastLaneChannel), false);
    EXPECT_FALSE(run(unsupported.state()).peerToPeer);
    test::expectTaskError<StateError>(unsupported.read(newToken()), kAppleMediumUnavailable);
    // The unsupported client refuses a connect with the link error, not with the medium error that
    // read gives.
    test::expectTaskError<StateError>(unsupported.connect({newToken()}, SecretBytes(32)), kInvalidAppleFastLink);
    run(unsupported.close());
    EXPECT_TRUE(native.calls.empty());
}

TEST_F(AppleFastLaneBackendTest, WritesAreBoundedAndOrdered) {
    auto link = prepareLinked();
    struct Case {
        std::size_t size;
        bool sent;
    };
    // Accepted sizes run from 1 to 65536 bytes. The last case shows that a refused write leaves
    // the link usable.
    for (const Case c : {Case{0, false}, Case{65536, true}, Case{65537, false}, Case{1, true}}) {
        SCOPED_TRACE(c.size);
        if (c.sent) {
            run(link->write(Bytes(c.size, 1)));
        } else {
            test::expectTaskError<StateError>(link->write(Bytes(c.size, 1)), kAppleLinkClosedOrOversized);
        }
    }
    EXPECT_EQ(native.written, (std::vector<std::size_t>{65536, 1}));
}

TEST_F(AppleFastLaneBackendTest, CancelDuringConnectFailsTheLinkAndWipesTheSecret) {
    auto prepared = std::dynamic_pointer_cast<ApplePreparation>(run(backend->prepare(preparation())));
    // Lets the connect request reach the double, which then holds it because linkUp is never
    // completed.
    settle();
    ASSERT_EQ(native.connectSecret.size(), 32u);
    EXPECT_FALSE(prepared->secretWiped());
    run(backend->cancel(prepared->token()));
    // Waiters see the backend's own cancellation error, not the "stopped" exception the double
    // throws.
    test::expectTaskError<StateError>(test::awaitResult(prepared->connection()), kApplePreparationCancelled);
    EXPECT_TRUE(prepared->secretWiped());
    EXPECT_FALSE(backend->hasPreparation());
    test::expectTaskError<StateError>(prepared->write(Bytes{1}), kAppleLinkClosedOrOversized);
}

TEST_F(AppleFastLaneBackendTest, PausedReaderStopsAfterTheCurrentFrame) {
    auto link = prepareLinked();
    EXPECT_TRUE(link->secretWiped()) << "wiped once connect ended";
    std::vector<Bytes> received;
    QObject::connect(link.get(), &FrameLink::received, [&](const FrameLinkItem& item) {
        received.push_back(std::get<Bytes>(item));
        // Pausing from inside the delivery must hold back the second frame, which is already
        // queued, without losing it.
        if (received.size() == 1) link->pauseIncoming();
    });
    native.push(Bytes{1});
    native.push(Bytes{2});
    settle();
    EXPECT_EQ(received, std::vector<Bytes>{Bytes{1}});
    link->resumeIncoming();
    settle();
    EXPECT_EQ(received, (std::vector<Bytes>{Bytes{1}, Bytes{2}}));
}

TEST_F(AppleFastLaneBackendTest, OversizedReadEndsTheLink) {
    auto link = prepareLinked();
    bool ended = false;
    QObject::connect(link.get(), &FrameLink::ended, [&] { ended = true; });
    QObject::connect(link.get(), &FrameLink::received, [](const FrameLinkItem&) {});
    // One byte above the bound for writes. The double sets no limit, so the receiving side has to
    // refuse it.
    native.push(Bytes(65537, 1));
    settle();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(link->isClosed());
}

}  // namespace
}  // namespace ulvox
