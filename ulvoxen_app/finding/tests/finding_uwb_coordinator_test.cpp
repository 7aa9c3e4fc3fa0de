// The ultra-wideband coordinator on virtual time, over a real search client
// on the seeker's side and search works of a real search state on the
// target's: the offer and answer exchange, which offers and answers count,
// stops (and none sent back), the 20-second start window, one operation per
// device, capability changes, undecodable native parameters, renewals, and
// a clean-up that the native side does not confirm. Also the per-sample
// signal tracker.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_async/latched_gate.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/finding/finding_fira_parameters.h"
#include "ulvox_protocol/finding/finding_search_state.h"
#include "ulvoxen_app/finding/search/finding_uwb_coordinator.h"

namespace ulvox::finding::uwb_cases {
namespace {

using namespace std::chrono_literals;
using ulvox::test::awaitResult;
using ulvox::test::expectError;
using ulvox::test::runTask;

// Account and key differ in their letter, so a mix-up of the two cannot pass unnoticed.
const std::string kAccount(64, 'a');
const std::string kKey(64, 'b');
const std::string kGrant = "GrantGrantGrantGrantGran";

// Pads the stem with zeros to 24 characters and writes the digits over the tail, so
// numbered("Ticket", 12) is "Ticket", sixteen zeros and "12". The stem must not be longer than 24
// characters, since the unsigned subtraction would wrap, and long numbers would eat into it.
std::string numbered(const char* stem, int n) {
    std::string id = std::string(stem) + std::string(24 - std::string(stem).size(), '0');
    const std::string digits = std::to_string(n);
    id.replace(id.size() - digits.size(), digits.size(), digits);
    return id;
}

// Just the first address byte varies. offerBytes() and offerBytes(6) are therefore both
// well-formed and differ in one field, which is what the repeated and the changed offer need.
Bytes offerBytes(std::uint8_t address = 1) {
    const Bytes peer{address, 2};
    const Bytes key(16, 7);
    return FindingFiraOffer(9, peer, 10, key).encode();
}
Bytes answerBytes(std::uint8_t address = 3) { return FindingFiraAnswer(Bytes{address, 4}).encode(); }

class Reporter final : public FindingErrorReporter {
public:
    // The pointer has to be rethrown to get at its message. Tests compare `messages` with the
    // error constants, so an unexpected report shows up as an extra or different entry.
    void report(std::exception_ptr error) noexcept override {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            messages.emplace_back(e.what());
        }
    }
    std::vector<std::string> messages;
};

class Radio final : public FindingSeekerRadio {
public:
    void close() override {}
};

// No signal is captured and the radios do nothing, so what moves a session of the real search
// client in these tests is virtual time and the controls passed through port().
class SeekerPorts final : public FindingSeekerPorts {
public:
    bool profileCurrent() override { return true; }
    FindingAccessRevision accessRevision(const std::string&) override { return {}; }
    std::shared_ptr<FindingSeekerSignal> captureSignal(const FindingContactPort&, std::function<bool()>) override {
        return nullptr;
    }
    std::shared_ptr<FindingSeekerRadio> openScan(std::function<bool()>) override { return std::make_shared<Radio>(); }
    std::shared_ptr<FindingSeekerRadio> openRole(const FindingContactPort&, std::function<bool()>) override {
        return std::make_shared<Radio>();
    }
    std::function<void()> watchSignals(std::function<void()>) override {
        return [] {};
    }
};

// A native participant that completes prepare, start and renew at once and records the calls.
// Nothing waits on the device, so the order of events in a test follows from the controls and the
// clock alone.
class Native final : public FindingUwbNative {
public:
    Native(ProtocolClockFunction clock, Bytes local) : m_clock(std::move(clock)), m_local(std::move(local)) {}
    // Two separate reasons end a participant: the test clears `live`, or the coordinator retires
    // it. Tests read `retired` directly to tell the second from the first.
    bool current() override { return live && !retired; }
    SharedResult<Bytes> prepare() override { return SharedResult<Bytes>::completed(m_local); }
    SharedResult<void> start(std::optional<Bytes> answer) override {
        starts.push_back(answer);
        return SharedResult<void>::completed();
    }
    SharedResult<void> renew() override {
        // Stamped with the coordinator's own virtual clock, so the distance between two entries
        // can be compared with the renewal period.
        renewals.push_back(m_clock());
        return SharedResult<void>::completed();
    }
    std::optional<FindingUwbReading> reading() override { return distance; }
    void onChange(std::function<void()> listener) override { listeners.push_back(std::move(listener)); }
    void retire() override { retired = true; }
    // Retiring and closing are separate steps: `retired` is set at once, while close() answers
    // whether the release is confirmed. With `confirm` false the participant stays owned, and each
    // further attempt raises `closes`.
    QCoro::Task<bool> close() override {
        ++closes;
        co_return confirm;
    }

    bool live = true;
    bool retired = false;
    bool confirm = true;
    int closes = 0;
    std::vector<std::optional<Bytes>> starts;
    std::vector<ProtocolTime> renewals;
    // A distance is present from the start, so when the coordinator gives no reading before the
    // answer, it is the coordinator that holds it back and not the participant that lacks one.
    std::optional<FindingUwbReading> distance = FindingUwbReading{2.5, 0us};
    std::vector<std::function<void()>> listeners;

private:
    ProtocolClockFunction m_clock;
    Bytes m_local;
};

// Each reservation appends to `works`, `offers`, `bodies` and `natives` together, so the same
// index in all four belongs to one operation. Their size counts the reservations, which is how
// tests show that an offer was ignored.
class UwbPorts final : public FindingUwbPorts {
public:
    explicit UwbPorts(ProtocolClockFunction clock) : m_clock(std::move(clock)) {}
    bool profileCurrent() override { return true; }
    std::optional<FindingUwbLocal> localCapability() override {
        if (!capable) return std::nullopt;
        // The revision is read at each call, so a test can change it between the admission of a
        // session and its acknowledgement.
        return FindingUwbLocal{{FindingUwbFamily::fira, true, true}, revision};
    }
    std::vector<std::shared_ptr<FindingSearchWork>> activeSearches() override { return searches; }
    std::shared_ptr<FindingUwbNative> reserveUwb(std::shared_ptr<FindingUwbWork> work, std::optional<Bytes> offer,
                                                 std::optional<std::string> body) override {
        works.push_back(work);
        offers.push_back(offer);
        bodies.push_back(body);
        natives.push_back(std::make_shared<Native>(m_clock, localParameters));
        // `confirm` is copied at reservation, like the local parameters. Changing it on the ports
        // later affects new participants; one that already exists must be changed through
        // `natives`.
        natives.back()->confirm = confirm;
        return natives.back();
    }
    std::optional<std::string> preciseBody(const FindingSearchWork&) override { return std::string("Alice is near"); }

    bool capable = true;
    std::int64_t revision = 7;
    bool confirm = true;
    // The default is an offer, which suits the seeker's side. Tests of the target's side replace
    // it with answer parameters before the offer arrives.
    Bytes localParameters = offerBytes();
    std::vector<std::shared_ptr<FindingSearchWork>> searches;
    std::vector<std::shared_ptr<FindingUwbWork>> works;
    std::vector<std::optional<Bytes>> offers;
    std::vector<std::optional<std::string>> bodies;
    std::vector<std::shared_ptr<Native>> natives;

private:
    ProtocolClockFunction m_clock;
};

class FindingUwbCoordinatorTest : public ulvox::test::AsyncTest {
protected:
    FindingUwbCoordinatorTest() {
        // Installed in the constructor body, when both members exist. Every session the client
        // hands to the hook becomes a candidate for ranging; without it the coordinator would not
        // hear of the searches that search() starts.
        client.setSessionHook([this](const auto& session) { coordinator.admitSource(session); });
    }
    void TearDown() override {
        // The coordinator is closed before the client, because it was built on that client and may
        // still use it while it winds down.
        runTask(coordinator.close());
        runTask(client.dispose());
        AsyncTest::TearDown();
    }

    FindingContactPort port(const std::string& peer) {
        FindingContactPort out;
        out.peerId = peer;
        out.fingerprint = kKey;
        out.allowed = [] { return true; };
        // Plays the contact's device. The control is recorded in `sent`, and a search is answered
        // inside the send itself by a searchAck with the same id, revision, sequence and grant. A
        // peer in `silent` still has its controls recorded but acknowledges nothing. The lambda
        // keeps `this`, so a port must not be used after the fixture is gone.
        out.send = [this, peer](FindingControl control, std::function<bool()> current) -> QCoro::Task<void> {
            // Checked before recording, so a control that went stale before it was sent does not
            // appear in `sent`.
            if (current && !current()) co_return;
            sent.emplace_back(peer, control);
            if (control.method() == FindingMethod::search && !silent.contains(peer)) {
                FindingControlFields fields;
                fields.sequence = control.sequence();
                fields.grant = control.grant();
                fields.state = true;
                // A fresh port stands for the contact here, with the same peer and fingerprint as
                // the one the search was started on.
                client.receive(port(peer),
                               FindingControl(control.id(), FindingMethod::searchAck, control.revision(), fields));
            }
        };
        return out;
    }
    std::vector<FindingControl> sentOf(FindingMethod method) const {
        std::vector<FindingControl> out;
        for (const auto& [peer, control] : sent) {
            if (control.method() == method) out.push_back(control);
        }
        return out;
    }
    // Each search takes a new ticket from the shared counter. Settling before the return lets the
    // acknowledgement and a resulting offer go through, so callers can look into `sent` right
    // away.
    std::shared_ptr<FindingSeekerSession> search(const std::string& peer) {
        auto session = client.start(port(peer), [] { return true; }, kGrant, 3, numbered("Ticket", ++tickets));
        settle();
        return session;
    }
    // Echoes id, sequence, grant and revision of the offer. An answer refused in a test is thus
    // refused for its parameters, the one part the caller can vary.
    FindingControl answerTo(const FindingControl& offer, Bytes parameters = answerBytes()) {
        FindingControlFields fields;
        fields.sequence = offer.sequence();
        fields.grant = offer.grant();
        fields.family = FindingUwbFamily::fira;
        fields.parameters = std::move(parameters);
        return FindingControl(offer.id(), FindingMethod::uwbAnswer, offer.revision(), fields);
    }
    // Takes its identity from any control of the exchange, so a stop can be made from an offer
    // that was sent as well as from one built by offerFor().
    FindingControl stopOf(const FindingControl& like) {
        FindingControlFields fields;
        fields.sequence = like.sequence();
        fields.grant = like.grant();
        return FindingControl(like.id(), FindingMethod::uwbStop, like.revision(), fields);
    }

    // A search of this device by `peer`, accepted at `sequence`, admitted
    // as a ranging target.
    std::shared_ptr<FindingSearchWork> incoming(const std::string& peer, std::int64_t sequence, bool accepted = true) {
        auto permission = std::make_shared<const LocalFindingPermission>(true, kKey, kAccount, peer, 3, kGrant);
        auto lease = std::make_shared<FindingPermissionLease>(permission, LatchedGate([] { return true; }));
        // The state is given the same grant and revision 3 as the permission above and the search
        // control below, so the three agree and the lease is valid apart from what a test varies.
        auto state = std::make_shared<FindingSearchState>([] { return std::string("access"); }, [] { return true; },
                                                          kGrant, [this] { return clock.now(); }, 3);
        FindingControlFields fields;
        fields.grant = kGrant;
        fields.sequence = sequence;
        auto searchLease = state->receive(FindingControl(numbered("Search", ++tickets), FindingMethod::search, 3, fields));
        // With false the lease exists but counts as not yet acknowledged.
        searchLease->setAccepted(accepted);
        // Held by the fixture so that the state lives as long as the test, whatever the lease
        // keeps of it.
        states.push_back(state);
        auto work = std::make_shared<FindingSearchWork>([] { return true; }, searchLease, lease, std::string());
        // Listed before the admission, so that a look at activeSearches() from within
        // admitTarget() already finds the work.
        uwbPorts.searches.push_back(work);
        coordinator.admitTarget(work, port(peer));
        return work;
    }
    // The id comes from the search, while the sequence is free: against a lease at 4, a test can
    // send 3, 4 or 5 and see which of them counts.
    FindingControl offerFor(const FindingSearchWork& work, std::int64_t sequence, Bytes parameters = offerBytes()) {
        FindingControlFields fields;
        fields.sequence = sequence;
        fields.grant = kGrant;
        fields.family = FindingUwbFamily::fira;
        fields.parameters = std::move(parameters);
        return FindingControl(work.search().id(), FindingMethod::uwbOffer, 3, fields);
    }
    // Settles after receive() because its task may finish before the follow-up work does;
    // expectations right after deliver() rely on the reservation, the start and the sent controls
    // being done.
    void deliver(const std::string& peer, const FindingControl& control) {
        runTask(coordinator.receive(port(peer), control));
        settle();
    }

    // The wall time is a constant, so time passes when a test advances the virtual timers and not
    // otherwise.
    ProtocolClock clock = makeProtocolClock(timers, [] { return ProtocolTime(std::chrono::hours(500000)); });
    Reporter reporter;
    SeekerPorts seekerPorts;
    UwbPorts uwbPorts{[this] { return clock.now(); }};
    std::vector<std::pair<std::string, FindingControl>> sent;
    std::set<std::string> silent;
    std::vector<std::shared_ptr<FindingSearchState>> states;
    int tickets = 0;
    // The order of these members matters: client and coordinator take references to the ports,
    // timers and reporter declared above them, and the coordinator one to the client, so they are
    // built last and destroyed first.
    FindingSearchClient client{seekerPorts, timers, [this] { return clock.now(); }, kAccount, reporter};
    FindingUwbCoordinator coordinator{uwbPorts, client, [this] { return clock.now(); }, kAccount, reporter};
};

TEST_F(FindingUwbCoordinatorTest, TheSeekerOffersAndRangesWithTheAnswer) {
    expectError<ArgumentError>(
        [&] { FindingUwbCoordinator(uwbPorts, client, [this] { return clock.now(); }, "A", reporter); },
        kInvalidFindingUwbAccount);
    const auto session = search("alice");
    ASSERT_EQ(sentOf(FindingMethod::uwbOffer).size(), 1u);
    const auto offer = sentOf(FindingMethod::uwbOffer)[0];
    EXPECT_EQ(offer.parameters(), offerBytes());
    EXPECT_EQ(offer.family(), FindingUwbFamily::fira);
    EXPECT_EQ(uwbPorts.works[0]->owner().role, FindingUwbRole::seeker);
    // An offer that was sent is not ranging yet: the participant already has a distance, but no
    // reading is given out before the answer.
    EXPECT_FALSE(coordinator.reading(session));
    deliver("alice", answerTo(offer));
    ASSERT_EQ(uwbPorts.natives[0]->starts.size(), 1u);
    EXPECT_EQ(uwbPorts.natives[0]->starts[0], answerBytes());
    EXPECT_TRUE(coordinator.ranging());
    EXPECT_EQ(coordinator.reading(session)->distanceMeters, 2.5);
    // The same answer again changes nothing; another address ends it.
    deliver("alice", answerTo(offer));
    EXPECT_EQ(uwbPorts.natives[0]->starts.size(), 1u);
    // Differs from the accepted answer in one address byte. A changed answer is not taken as an
    // update: the operation ends and the contact is told with one stop.
    deliver("alice", answerTo(offer, answerBytes(9)));
    EXPECT_FALSE(coordinator.ranging());
    EXPECT_EQ(sentOf(FindingMethod::uwbStop).size(), 1u);
}

TEST_F(FindingUwbCoordinatorTest, ASessionNeverAcknowledgedNeverRanges) {
    silent.insert("alice");
    const auto session = search("alice");
    // Goes past the ten seconds after which a search is renewed and past the 20-second window, so
    // neither a renewal nor the passing of time stands in for an acknowledgement.
    advance(25s);
    EXPECT_TRUE(uwbPorts.natives.empty());
    EXPECT_FALSE(coordinator.operating());
}

TEST_F(FindingUwbCoordinatorTest, ASecondSearchLosesItsChance) {
    // Both searches start unacknowledged, so neither can take the device yet. When both are
    // acknowledged at the next renewal, alice wins and bob's chance is used up in the same step.
    silent = {"alice", "bob"};
    const auto first = search("alice");
    const auto second = search("bob");
    silent.clear();
    advance(10s);  // both renewals are acknowledged
    ASSERT_EQ(uwbPorts.natives.size(), 1u);
    EXPECT_EQ(uwbPorts.works[0]->owner().peer, "alice");
    // Once the first is over, the second does not get another turn.
    client.stop(first);
    settle();
    EXPECT_FALSE(coordinator.operating());
    // Bob is not silent any more, so his search can be acknowledged again at this renewal, and
    // still no second participant is reserved.
    advance(10s);
    EXPECT_EQ(uwbPorts.natives.size(), 1u);
}

TEST_F(FindingUwbCoordinatorTest, NotRangingTwentySecondsAfterReservationIsNotLive) {
    // Alice acknowledges the search but never answers the offer, so the operation is reserved
    // without ranging.
    search("alice");
    ASSERT_TRUE(coordinator.operating());
    advance(19s);
    EXPECT_TRUE(coordinator.operating());
    EXPECT_TRUE(sentOf(FindingMethod::uwbStop).empty());
    // 19 s + 1 s reaches the limit exactly, which shows that the window ends at 20 seconds and not
    // after them.
    advance(1s);
    EXPECT_FALSE(coordinator.operating());
    EXPECT_TRUE(uwbPorts.natives[0]->retired);
    EXPECT_EQ(sentOf(FindingMethod::uwbStop).size(), 1u);
}

TEST_F(FindingUwbCoordinatorTest, RenewalsComeTenSecondsAfterTheLastNotEarlier) {
    search("alice");
    deliver("alice", answerTo(sentOf(FindingMethod::uwbOffer)[0]));
    const auto prepared = clock.now();
    advance(9999ms);
    EXPECT_TRUE(uwbPorts.natives[0]->renewals.empty());
    // Now 19.999 s have passed, so a first renewal must have happened. The checks set a lower
    // bound of 10 s and no exact time, since a renewal may come somewhat later than it falls due.
    advance(10s);
    ASSERT_GE(uwbPorts.natives[0]->renewals.size(), 1u);
    EXPECT_GE(uwbPorts.natives[0]->renewals[0] - prepared, 10s);
    for (std::size_t i = 1; i < uwbPorts.natives[0]->renewals.size(); ++i) {
        EXPECT_GE(uwbPorts.natives[0]->renewals[i] - uwbPorts.natives[0]->renewals[i - 1], 10s);
    }
}

TEST_F(FindingUwbCoordinatorTest, AChangedCapabilityRevisionRetiresTheChoice) {
    silent.insert("alice");
    const auto session = search("alice");
    // The session was admitted under revision 7. The acknowledgement arrives with the renewal,
    // when the device reports 8, so the choice made at admission is void and nothing is reserved.
    uwbPorts.revision = 8;
    silent.clear();
    advance(10s);
    EXPECT_TRUE(uwbPorts.natives.empty());
    EXPECT_FALSE(coordinator.operating());
}

TEST_F(FindingUwbCoordinatorTest, AnUndecodableNativeOfferIsReported) {
    // Three bytes do not decode as an offer. The seeker checks its own native parameters before
    // sending, so the contact sees nothing and the failure goes to the reporter.
    uwbPorts.localParameters = Bytes{1, 2, 3};
    search("alice");
    EXPECT_EQ(reporter.messages, std::vector<std::string>{kUnsupportedLocalFiraOffer});
    EXPECT_FALSE(coordinator.operating());
    EXPECT_TRUE(sentOf(FindingMethod::uwbOffer).empty());
}

TEST_F(FindingUwbCoordinatorTest, ARemoteStopSendsNoneBack) {
    search("alice");
    const auto offer = sentOf(FindingMethod::uwbOffer)[0];
    // The stop carries the id, sequence and grant of the running offer. The remote side already
    // knows that it is over, so the participant is retired locally without a stop in return.
    deliver("alice", stopOf(offer));
    EXPECT_FALSE(coordinator.operating());
    EXPECT_TRUE(sentOf(FindingMethod::uwbStop).empty());
    EXPECT_TRUE(uwbPorts.natives[0]->retired);
}

TEST_F(FindingUwbCoordinatorTest, TheTargetAnswersAMatchingOffer) {
    uwbPorts.localParameters = answerBytes(5);
    const auto work = incoming("carol", 4);
    deliver("carol", offerFor(*work, 4));
    ASSERT_EQ(uwbPorts.natives.size(), 1u);
    // The offer is handed over with the reservation, so the participant knows the seeker's
    // parameters before it prepares its own.
    EXPECT_EQ(uwbPorts.offers[0], offerBytes());
    EXPECT_EQ(uwbPorts.bodies[0], "Alice is near");
    EXPECT_EQ(uwbPorts.works[0]->owner().role, FindingUwbRole::target);
    ASSERT_EQ(uwbPorts.natives[0]->starts.size(), 1u);
    // The target starts without an answer, because it is the one that gives it; on the seeker's
    // side start() receives the contact's answer.
    EXPECT_FALSE(uwbPorts.natives[0]->starts[0]);
    ASSERT_EQ(sentOf(FindingMethod::uwbAnswer).size(), 1u);
    EXPECT_EQ(sentOf(FindingMethod::uwbAnswer)[0].parameters(), answerBytes(5));
    EXPECT_EQ(sentOf(FindingMethod::uwbAnswer)[0].sequence(), 4u);
    EXPECT_TRUE(coordinator.ranging());
}

TEST_F(FindingUwbCoordinatorTest, WhichOffersTheTargetIgnores) {
    uwbPorts.localParameters = answerBytes(5);
    // A newer sequence than the lease, and a lease not yet acknowledged.
    const auto work = incoming("carol", 4);
    // The lease stands at 4, so an offer at 5 refers to a search this side has not seen.
    deliver("carol", offerFor(*work, 5));
    // The offer matches the lease's sequence 1, which leaves the missing acknowledgement as the
    // reason it is ignored.
    const auto unaccepted = incoming("dave", 1, false);
    deliver("dave", offerFor(*unaccepted, 1));
    EXPECT_TRUE(uwbPorts.natives.empty());
    // An older one counts.
    deliver("carol", offerFor(*work, 3));
    ASSERT_EQ(uwbPorts.natives.size(), 1u);
    // The same offer again does nothing; a changed one ends the operation
    // with one stop.
    deliver("carol", offerFor(*work, 3));
    EXPECT_TRUE(coordinator.operating());
    EXPECT_EQ(uwbPorts.natives.size(), 1u);
    deliver("carol", offerFor(*work, 3, offerBytes(6)));
    EXPECT_FALSE(coordinator.operating());
    EXPECT_EQ(sentOf(FindingMethod::uwbStop).size(), 1u);
    // The operation has ended, and the changed offer now neither reserves a new participant nor
    // causes a second stop.
    deliver("carol", offerFor(*work, 3, offerBytes(6)));
    EXPECT_EQ(uwbPorts.natives.size(), 1u);
    EXPECT_EQ(sentOf(FindingMethod::uwbStop).size(), 1u);
}

TEST_F(FindingUwbCoordinatorTest, ABlockedCleanupHoldsOffNewOperationsUntilRetried) {
    // Set before the first offer, because the participant copies the value when it is reserved.
    uwbPorts.confirm = false;
    uwbPorts.localParameters = answerBytes(5);
    const auto first = incoming("carol", 2);
    deliver("carol", offerFor(*first, 2));
    // Stopping makes the coordinator close the participant. The unconfirmed close leaves it owned,
    // which blocks the coordinator and is reported.
    deliver("carol", stopOf(offerFor(*first, 2)));
    EXPECT_TRUE(coordinator.blocked());
    EXPECT_EQ(reporter.messages.back(), kFindingUwbParticipantStillOwned);
    const auto second = incoming("erin", 2);
    // This offer would be accepted on a free device. It is dropped and not queued: the count of 2
    // at the end is carol's participant and frank's.
    deliver("erin", offerFor(*second, 2));
    EXPECT_EQ(uwbPorts.natives.size(), 1u);
    // The retry closes the same participant again; as long as that is not confirmed, it fails with
    // the same error and the block stays.
    expectError<StateError>([&] { runTask(awaitResult(coordinator.retryCleanup())); },
                            kFindingUwbParticipantStillOwned);
    uwbPorts.natives[0]->confirm = true;
    runTask(awaitResult(coordinator.retryCleanup()));
    EXPECT_FALSE(coordinator.operating());
    const auto third = incoming("frank", 2);
    deliver("frank", offerFor(*third, 2));
    EXPECT_EQ(uwbPorts.natives.size(), 2u);
}

TEST_F(FindingUwbCoordinatorTest, ForeignControlsAreRefused) {
    // A control of another kind is an error of the caller and throws, unlike an unsuitable offer,
    // which is ignored silently.
    expectError<ArgumentError>(
        [&] { runTask(coordinator.receive(port("alice"), FindingControl(numbered("Q", 1), FindingMethod::query, 0))); },
        kNotAFindingUwbControl);
}

class FindingUwbSignalTest : public ::testing::Test {
protected:
    ProtocolTime now{std::chrono::seconds(1767225600)};
    bool live = true;
    // Both callbacks read the members above at each call, so a test steers the signal by changing
    // `live` or `now`. Built last, it opens at the initial `now`.
    FindingUwbSignal signal{[this] { return live; }, [this] { return now; }};
};

TEST_F(FindingUwbSignalTest, WellFormedSamplesInOrderAreTaken) {
    now += 1s;
    EXPECT_TRUE(signal.observe(now, 3.0));
    EXPECT_EQ(signal.reading(), 3.0);
    // A sample must be newer than the last one taken. One with an equal time is dropped without
    // replacing the distance or retiring the signal.
    EXPECT_FALSE(signal.observe(now, 4.0));  // the same time: ignored
    EXPECT_EQ(signal.reading(), 3.0);
    now += 1s;
    EXPECT_TRUE(signal.observe(now, 2.0));
    EXPECT_EQ(signal.reading(), 2.0);
    // After 20 seconds without a sample the old distance is no longer given out, and the signal is
    // retired rather than waiting for the next one.
    now += 20s;
    EXPECT_FALSE(signal.reading());
    EXPECT_TRUE(signal.retired());
}

TEST_F(FindingUwbSignalTest, WhatRetiresTheSignal) {
    // Cases with offset 0 s fail on the distance alone; the two with a plausible distance of 1.0
    // fail on their time alone.
    struct Case {
        const char* name;
        std::chrono::seconds offset;
        double distance;
    };
    const std::vector<Case> cases{
        {"negative", 0s, -1.0},
        {"infinite", 0s, std::numeric_limits<double>::infinity()},
        {"not a number", 0s, std::nan("")},
        {"in the future", 5s, 1.0},
        {"before the opening", -5s, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own signal, since one bad sample retires it. `now` does not move in
        // the loop, so the signal opens at `now`: +5 s lies ahead of the clock and -5 s before the
        // opening.
        FindingUwbSignal fresh{[] { return true; }, [this] { return now; }};
        EXPECT_FALSE(fresh.observe(now + c.offset, c.distance));
        EXPECT_TRUE(fresh.retired());
        // Retirement is final: a sample with a good distance and the current time no longer helps.
        EXPECT_FALSE(fresh.observe(now, 1.0));
    }
    live = false;
    // The sample has a good distance; the owner is gone, and that alone retires the signal.
    EXPECT_FALSE(signal.observe(now, 1.0));
    EXPECT_TRUE(signal.retired());
}

}  // namespace
}  // namespace ulvox::finding::uwb_cases
