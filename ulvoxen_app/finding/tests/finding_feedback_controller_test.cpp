// Seeking feedback over a real search client on virtual time: the output
// opens after the first acknowledgement, follows band changes at once and
// repeats about every 10 seconds while the band stays, moves to a newer
// selection only after the old output closed, and a native close that is
// not confirmed blocks new outputs until the clean-up is retried.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/finding/search/finding_feedback_controller.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox::finding::feedback_cases {
namespace {

using namespace std::chrono_literals;
using ulvox::test::awaitResult;
using ulvox::test::expectError;
using ulvox::test::runTask;

// Both constants have the length of the ids they stand beside: 64 characters for the account, like
// the fingerprint in port(), and 24 for the grant, like the ids numbered() builds.
const std::string kAccount(64, 'a');
const std::string kGrant = "GrantGrantGrantGrantGran";

// Builds a 24-character id by padding the stem with zeros and then writing the number over the
// last places: "Ticket" and 12 give "Ticket000000000000000012". The stem may not be longer than 24
// characters, since the padding length is an unsigned subtraction.
std::string numbered(const char* stem, int n) {
    std::string id = std::string(stem) + std::string(24 - std::string(stem).size(), '0');
    const std::string digits = std::to_string(n);
    id.replace(id.size() - digits.size(), digits.size(), digits);
    return id;
}

// Rethrowing is how the text is got out of an exception_ptr; the texts are kept in the order
// reported.
class Reporter final : public FindingErrorReporter {
public:
    void report(std::exception_ptr error) noexcept override {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            messages.emplace_back(e.what());
        }
    }
    std::vector<std::string> messages;
};

// The band all signals of a test read. They hold it by reference, so a test that changes it here
// changes what an already running search sees at its next reading.
struct Air {
    FindingSignalBand band = FindingSignalBand::warm;
};

// Builds a fresh reading from the shared band at each call and keeps no copy, so there is nothing
// to invalidate when the band changes. The trend stays steady, which leaves the band as the one
// thing that can vary.
class Signal final : public FindingSeekerSignal {
public:
    explicit Signal(Air& air) : m_air(air) {}
    bool renew(const MeshDirectIngress&) override { return true; }
    std::optional<FindingSignalReading> reading() override {
        return FindingSignalReading{m_air.band, FindingSignalTrend::steady, 0us};
    }
    void close() override {}

private:
    Air& m_air;
};

class Radio final : public FindingSeekerRadio {
public:
    void close() override {}
};

// Admits everything, so a search in these tests ends by the test's own action and not by a refused
// scan, role or access revision.
class SeekerPorts final : public FindingSeekerPorts {
public:
    explicit SeekerPorts(Air& air) : m_air(air) {}
    bool profileCurrent() override { return true; }
    FindingAccessRevision accessRevision(const std::string&) override { return {}; }
    std::shared_ptr<FindingSeekerSignal> captureSignal(const FindingContactPort&, std::function<bool()>) override {
        return std::make_shared<Signal>(m_air);
    }
    std::shared_ptr<FindingSeekerRadio> openScan(std::function<bool()>) override { return std::make_shared<Radio>(); }
    std::shared_ptr<FindingSeekerRadio> openRole(const FindingContactPort&, std::function<bool()>) override {
        return std::make_shared<Radio>();
    }
    // Holds one watcher: a second registration replaces the first, and the returned function
    // clears whichever is stored. That function keeps a pointer to these ports, so they must
    // outlive whoever holds it.
    std::function<void()> watchSignals(std::function<void()> changed) override {
        watcher = std::move(changed);
        return [this] { watcher = nullptr; };
    }
    std::function<void()> watcher;

private:
    Air& m_air;
};

// One output that records when it was updated and whether it was retired. It writes its closes to
// the log shared with the ports, so reservations and closes of different outputs can be compared
// in one sequence.
class Native final : public FindingFeedbackNative {
public:
    Native(std::vector<std::string>& log, int number, std::function<ProtocolTime()> clock)
        : m_log(log), m_number(number), m_clock(std::move(clock)) {}
    SharedResult<void> update() override {
        updates.push_back(m_clock());
        return SharedResult<void>::completed();
    }
    void retire() override { retired = true; }
    // The answer is read when close() runs, so a test can let one attempt go unconfirmed, set
    // confirm to true and have the next attempt succeed on the same object. Each attempt is
    // logged, confirmed or not.
    QCoro::Task<bool> close() override {
        m_log.push_back("close " + std::to_string(m_number));
        co_return confirm;
    }
    std::vector<ProtocolTime> updates;
    bool retired = false;
    bool confirm = true;
    std::function<void()> ended;

private:
    std::vector<std::string>& m_log;
    int m_number;
    std::function<ProtocolTime()> m_clock;
};

class FeedbackPorts final : public FindingFeedbackPorts {
public:
    explicit FeedbackPorts(std::function<ProtocolTime()> clock) : m_clock(std::move(clock)) {}
    bool canFeedback() override { return available; }
    QCoro::Task<void> refreshHost() override { co_return; }
    // Outputs are numbered from 1. The number is taken as size plus one before the push and as the
    // size after it, so "reserve 2" and "close 2" in the log mean the same output.
    std::shared_ptr<FindingFeedbackNative> reserveFeedback(std::shared_ptr<FindingFeedbackWork> work,
                                                           std::function<void()> ended) override {
        natives.push_back(std::make_shared<Native>(log, static_cast<int>(natives.size()) + 1, m_clock));
        // The flag is copied at reservation. Changing it on the ports later does not reach an
        // output that exists already; that one has to be changed through natives.
        natives.back()->confirm = confirm;
        natives.back()->ended = std::move(ended);
        log.push_back("reserve " + std::to_string(natives.size()) + " " + work->peer());
        return natives.back();
    }
    bool available = true;
    bool confirm = true;
    std::vector<std::string> log;
    std::vector<std::shared_ptr<Native>> natives;

private:
    std::function<ProtocolTime()> m_clock;
};

class FindingFeedbackTest : public ulvox::test::AsyncTest {
protected:
    // The client is disposed while the ports, the clock and the reporter it was built over still
    // exist, and before the base class takes down its own part.
    void TearDown() override {
        runTask(client.dispose());
        AsyncTest::TearDown();
    }

    // A contact whose device acknowledges every search and answers every
    // probe, unless told to stay silent.
    FindingContactPort port(const std::string& peer) {
        FindingContactPort out;
        out.peerId = peer;
        out.fingerprint = std::string(64, 'b');
        out.allowed = [] { return true; };
        // Answers from inside the send, so the reply reaches the client before the send task
        // completes. The reply repeats the id, revision, sequence and grant of the request, which
        // ties it to the search that asked.
        out.send = [this, peer](FindingControl control, std::function<bool()>) -> QCoro::Task<void> {
            // Looked up at each send and not when the port is made, so a test can make a contact
            // answer in the middle of a search by clearing the set.
            if (silent.contains(peer)) co_return;
            FindingControlFields fields;
            fields.sequence = control.sequence();
            fields.grant = control.grant();
            if (control.method() == FindingMethod::search) {
                fields.state = true;
                client.receive(port(peer), FindingControl(control.id(), FindingMethod::searchAck, control.revision(), fields));
            } else if (control.method() == FindingMethod::probe) {
                fields.challenge = control.challenge();
                client.receive(port(peer),
                               FindingControl(control.id(), FindingMethod::probeReply, control.revision(), fields));
            }
        };
        return out;
    }
    // Starts a search with a ticket not used before in the test and settles, so the first
    // acknowledgement has been handled on return unless the contact is silent.
    std::shared_ptr<FindingSeekerSession> search(const std::string& peer) {
        auto session = client.start(port(peer), [] { return true; }, kGrant, 1, numbered("Ticket", ++tickets));
        settle();
        return session;
    }
    // Gives whole seconds since the fixture was built, rounded down, so an update at 10.4 seconds
    // counts as 10 and small delays do not disturb the comparison.
    std::vector<std::chrono::seconds> updateTimes(const Native& native) const {
        std::vector<std::chrono::seconds> out;
        for (const auto& at : native.updates) out.push_back(std::chrono::floor<std::chrono::seconds>(at - started));
        return out;
    }

    // The order of these members matters. Each is built from ones above it, and destruction runs
    // in reverse, so the controller goes before the client, and the client before the ports, the
    // reporter and the clock.
    ProtocolClock clock = makeProtocolClock(timers, [] { return ProtocolTime(std::chrono::hours(500000)); });
    ProtocolTime started = clock.now();
    Air air;
    Reporter reporter;
    SeekerPorts seekerPorts{air};
    FeedbackPorts feedbackPorts{[this] { return clock.now(); }};
    std::set<std::string> silent;
    int tickets = 0;
    FindingSearchClient client{seekerPorts, timers, [this] { return clock.now(); }, kAccount, reporter};
    FindingFeedbackController controller{feedbackPorts, client, [this] { return clock.now(); }, reporter};
};

// A start needs at least one of its two flags, an available output and a live session. The refused
// start without a choice leaves the earlier selection in place.
TEST_F(FindingFeedbackTest, AStartWithoutChoiceOrSupportIsRefused) {
    const auto session = search("alice");
    const auto selection = controller.start(session, true, false);
    expectError<ArgumentError>([&] { controller.start(session, false, false); }, kNoFeedbackSelected);
    EXPECT_EQ(controller.selection(), selection);
    feedbackPorts.available = false;
    expectError<UnsupportedError>([&] { controller.start(session, true, true); }, kFindingFeedbackUnavailable);
    client.stop(session);
    EXPECT_THROW(controller.start(session, true, true), FeatureAdmissionCancelled);
}

TEST_F(FindingFeedbackTest, TheOutputOpensAfterTheFirstAcknowledgement) {
    silent.insert("alice");
    const auto session = search("alice");
    controller.start(session, true, true);
    settle();
    // The selection stands, but no acknowledgement has come, so nothing is reserved yet.
    EXPECT_FALSE(controller.hasOutput());
    silent.clear();
    advance(10s);  // the renewal is acknowledged
    EXPECT_TRUE(controller.hasOutput());
    ASSERT_EQ(feedbackPorts.natives.size(), 1u);
    EXPECT_FALSE(feedbackPorts.natives[0]->updates.empty());
}

TEST_F(FindingFeedbackTest, AWarmBandIsRepeatedAboutEveryTenSeconds) {
    const auto session = search("alice");
    controller.start(session, true, false);
    settle();
    // Updates fall at 0, 10 and 20 seconds; the next would be due at 30, so 25 leaves room on both
    // sides.
    advance(25s);
    ASSERT_EQ(feedbackPorts.natives.size(), 1u);
    EXPECT_EQ(updateTimes(*feedbackPorts.natives[0]), (std::vector<std::chrono::seconds>{0s, 10s, 20s}));
}

TEST_F(FindingFeedbackTest, ABandChangeUpdatesAtTheNextClientChange) {
    air.band = FindingSignalBand::cold;
    const auto session = search("alice");
    controller.start(session, false, true);
    settle();
    // Three seconds are too few for a repetition and the band has not moved, so the opening update
    // must still be alone.
    advance(3s);
    ASSERT_EQ(feedbackPorts.natives.size(), 1u);
    EXPECT_EQ(feedbackPorts.natives[0]->updates.size(), 1u);
    air.band = FindingSignalBand::warm;
    // Changing the shared band tells nobody. Calling the watcher is what makes the client look
    // again, and the second update then comes at 3 seconds instead of waiting for 10.
    seekerPorts.watcher();
    settle();
    EXPECT_EQ(updateTimes(*feedbackPorts.natives[0]), (std::vector<std::chrono::seconds>{0s, 3s}));
}

TEST_F(FindingFeedbackTest, ANewSelectionClosesTheOldOutputBeforeItsOwnIsReserved) {
    const auto first = controller.start(search("alice"), true, false);
    settle();
    const auto second = controller.start(search("bob"), true, false);
    settle();
    EXPECT_TRUE(first->retired());
    // The order is the point of the test: with "close 1" between the two reservations, two outputs
    // never exist side by side.
    EXPECT_EQ(feedbackPorts.log, (std::vector<std::string>{"reserve 1 alice", "close 1", "reserve 2 bob"}));
    EXPECT_TRUE(feedbackPorts.natives[0]->retired);
    runTask(awaitResult(controller.stop(second)));
    EXPECT_FALSE(controller.hasOutput());
    EXPECT_EQ(feedbackPorts.log.back(), "close 2");
}

TEST_F(FindingFeedbackTest, AnUnconfirmedCloseBlocksUntilTheCleanupIsRetried) {
    // Set before the start, because the output copies the flag when it is reserved.
    feedbackPorts.confirm = false;
    const auto first = controller.start(search("alice"), true, false);
    settle();
    expectError<StateError>([&] { runTask(awaitResult(controller.stop(first))); }, kFindingFeedbackRemainsOwned);
    EXPECT_TRUE(controller.blocked());
    // A new selection is accepted while the controller is blocked, but it waits: the count of
    // natives stays at one.
    const auto second = controller.start(search("bob"), true, false);
    settle();
    EXPECT_EQ(controller.selection(), second);
    EXPECT_EQ(feedbackPorts.natives.size(), 1u);
    expectError<StateError>([&] { runTask(awaitResult(controller.retryCleanup())); }, kFindingFeedbackRemainsOwned);
    EXPECT_TRUE(controller.blocked());
    // Set on the output itself, since the one on the ports was already copied. The retry closes
    // this same output again.
    feedbackPorts.natives[0]->confirm = true;
    runTask(awaitResult(controller.retryCleanup()));
    EXPECT_FALSE(controller.blocked());
    // The waiting selection gets its output from the successful retry alone; no further start is
    // needed.
    ASSERT_EQ(feedbackPorts.natives.size(), 2u);
    EXPECT_EQ(feedbackPorts.log.back(), "reserve 2 bob");
}

TEST_F(FindingFeedbackTest, TheNativeSideEndingTheOutputRetiresTheSelection) {
    const auto selection = controller.start(search("alice"), true, false);
    settle();
    // Plays the native side ending the output by itself, with no stop() from the caller. The
    // selection must be dropped as well, or the controller would keep pointing at an output that
    // is gone.
    feedbackPorts.natives[0]->ended();
    settle();
    EXPECT_TRUE(selection->retired());
    EXPECT_FALSE(controller.hasOutput());
    EXPECT_EQ(controller.selection(), nullptr);
}

}  // namespace
}  // namespace ulvox::finding::feedback_cases
