// One live talkie burst on its own, over a scripted port and scripted
// WebRTC peers on virtual time: what its owner is told, what leaves the port
// and when, for the edges the talkie mode does not reach.
#include "ulvoxen_app/media/live/talkie_live_burst.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/media/audio/audio_directory.h"
#include "ulvoxen_app/media/audio/audio_recorder.h"
#include "ulvoxen_app/media/audio/audio_recording_service.h"
#include "ulvoxen_app/media/live/local_audio_peer.h"
#include "ulvoxen_app/media/live/testing/scripted_native.h"

namespace ulvox::test {
namespace {

using std::chrono::milliseconds;
using Method = TalkieLiveMethod;

const std::string kListener = "L1LLLLLLLLLLLLLLLLLLLLLL";
const std::string kBurst = "B1BBBBBBBBBBBBBBBBBBBBBB";

class GrantingRecorder final : public AudioRecorder {
public:
    QCoro::Task<bool> hasPermission() override { co_return true; }
    QCoro::Task<void> start(AudioRecordSettings, std::string) override { throw StateError("not recorded here"); }
    QCoro::Task<std::shared_ptr<AudioByteStream>> startStream(AudioRecordSettings) override {
        throw StateError("not recorded here");
    }
    QCoro::Task<std::optional<std::string>> stop() override { co_return std::nullopt; }
    QCoro::Task<void> dispose() override { co_return; }
};

class RecordingPort final : public TalkieLiveBurstPort {
public:
    bool current() override { return *alive; }
    QCoro::Task<void> send(TalkieLiveSignal signal, Check check) override {
        if (!check()) throw StateError("Not wanted");
        if (refuse) throw StateError(*refuse);
        sent.push_back(signal);
        co_return;
    }
    std::size_t count(Method method) const {
        std::size_t n = 0;
        for (const auto& signal : sent) n += signal.method() == method ? 1 : 0;
        return n;
    }
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    std::optional<std::string> refuse;
    std::vector<TalkieLiveSignal> sent;
};

class TalkieLiveBurstTest : public AsyncTest, public TalkieLiveBurstHost {
protected:
    void TearDown() override {
        if (burst) {
            const auto closing = burst->close(false);
            for (int n = 0; n < 100 && !closing.isFinished(); ++n) advance(milliseconds(10));
            burst.reset();
        }
        lease.reset();
        run(microphone->onClose());
        AsyncTest::TearDown();
    }

    bool burstAllowed(const TalkieLiveBurst&) override { return allowed; }
    QCoro::Task<void> prepareBurst(const TalkieLiveBurst&) override {
        ++prepared;
        co_return;
    }
    void burstConnected(TalkieLiveBurst&) override { ++connectedCalls; }
    void burstEnded(TalkieLiveBurst&, bool sendEnd) override { ends.push_back(sendEnd); }
    void burstFailed(TalkieLiveBurst&, std::exception_ptr error) override {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            failures.emplace_back(e.what());
        }
    }

    void make(bool sends) {
        TalkieLiveBurstSetup setup;
        setup.port = port;
        setup.listener = kListener;
        setup.burst = kBurst;
        if (sends) setup.microphone = lease;
        setup.clock = [this] { return std::chrono::duration_cast<std::chrono::microseconds>(timers.now()); };
        setup.platform = sdk;
        setup.timers = &timers;
        burst = std::make_unique<TalkieLiveBurst>(std::move(setup), *this);
    }
    void opened(SharedResult<void> result) {
        for (int n = 0; n < 100 && !result.isFinished(); ++n) advance(milliseconds(5));
        ASSERT_TRUE(result.isFinished());
        if (result.isFailed()) std::rethrow_exception(result.error());
    }

    AppServices services;
    std::shared_ptr<GrantingRecorder> recorder = std::make_shared<GrantingRecorder>();
    std::unique_ptr<AudioRecordingService> microphone = std::make_unique<AudioRecordingService>(
        services, recorder, fixedAudioDirectory("/nonexistent"), timers, [] { return 0; });
    std::shared_ptr<AudioRecordingLease> lease = microphone->acquireLease();
    std::shared_ptr<ScriptedSdk> sdk = std::make_shared<ScriptedSdk>();
    std::shared_ptr<RecordingPort> port = std::make_shared<RecordingPort>();
    std::unique_ptr<TalkieLiveBurst> burst;
    bool allowed = true;
    int prepared = 0;
    int connectedCalls = 0;
    std::vector<bool> ends;
    std::vector<std::string> failures;
};

TEST_F(TalkieLiveBurstTest, TheReceivingSideNeedsTheOffer) {
    make(false);
    const auto opening = burst->open();
    expectTaskError<StateError>(awaitResult(opening), TalkieLiveBurst::kOfferRequired);
    EXPECT_EQ(prepared, 0);
}

TEST_F(TalkieLiveBurstTest, TheSendingSideLendsTheMicrophoneForTheBurstAndGivesItBack) {
    make(true);
    opened(burst->open());
    EXPECT_EQ(port->count(Method::offer), 1U);
    EXPECT_EQ(prepared, 1);
    EXPECT_FALSE(lease->canBorrowForLive());  // lent
    const auto closing = burst->close(true);
    for (int n = 0; n < 100 && !closing.isFinished(); ++n) advance(milliseconds(5));
    EXPECT_TRUE(burst->released());
    EXPECT_TRUE(lease->canBorrowForLive());
    EXPECT_EQ(port->count(Method::end), 1U);
    // A later close sends no second end.
    burst->close(true);
    advance(milliseconds(20));
    EXPECT_EQ(port->count(Method::end), 1U);
}

TEST_F(TalkieLiveBurstTest, TenSecondsEndTheBurstEvenBeforeTheTimerTellsTheOwner) {
    make(true);
    opened(burst->open());
    advance(milliseconds(9'999));
    EXPECT_TRUE(burst->current());
    EXPECT_TRUE(ends.empty());
    advance(milliseconds(1));
    EXPECT_FALSE(burst->current());
    ASSERT_EQ(ends.size(), 1U);
    EXPECT_TRUE(ends[0]);
    // Only the terminal end still leaves once the burst is no longer current.
    burst->close(true);
    advance(milliseconds(20));
    EXPECT_EQ(port->count(Method::end), 1U);
}

TEST_F(TalkieLiveBurstTest, OwnCandidatesOfOtherMediaLinesAndAfterTheOwnerLetGoAreDropped) {
    make(true);
    opened(burst->open());
    auto& connection = *sdk->connections.back();
    connection.events->iceCandidate(NativeIceCandidate{testCandidate(1), "0", 0});
    connection.events->iceCandidate(NativeIceCandidate{testCandidate(2), "1", 1});
    advance(milliseconds(5));
    EXPECT_EQ(port->count(Method::candidate), 1U);
    allowed = false;
    connection.events->iceCandidate(NativeIceCandidate{testCandidate(3), "0", 0});
    connection.events->connectionState(NativeConnectionState::failed);
    advance(milliseconds(5));
    EXPECT_EQ(port->count(Method::candidate), 1U);
    EXPECT_TRUE(failures.empty());  // nothing reaches an owner that let go
    allowed = true;
    connection.events->connectionState(NativeConnectionState::connected);
    advance(milliseconds(5));
    EXPECT_EQ(connectedCalls, 1);
    EXPECT_TRUE(burst->connected());
}

TEST_F(TalkieLiveBurstTest, ASendThatFailsReachesTheOwnerOnlyWhileCurrent) {
    make(true);
    port->refuse = "Link refused";
    opened(burst->open());
    advance(milliseconds(20));
    EXPECT_EQ(failures, std::vector<std::string>{"Link refused"});
    allowed = false;
    sdk->connections.back()->events->iceCandidate(NativeIceCandidate{testCandidate(4), "0", 0});
    allowed = true;
    advance(milliseconds(20));
    EXPECT_EQ(failures.size(), 1U);
}

}  // namespace
}  // namespace ulvox::test
