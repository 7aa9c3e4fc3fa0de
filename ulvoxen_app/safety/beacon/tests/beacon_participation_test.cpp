// Beacon participation over fake ports and a memory beacon record: the
// start and its leases, the checks it hands out, the withdrawn notice, the
// exit from the owner's phone and with the code, activation, retry, the
// contacts that may be chosen and the beacon's SOS delivery.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/safety/beacon/beacon_participation.h"
#include "ulvoxen_app/safety/beacon/beacon_sos_delivery.h"
#include "ulvoxen_app/safety/beacon/testing/fake_beacon_ports.h"
#include "ulvoxen_app/safety/beacon/testing/memory_beacon_records.h"
#include "ulvoxen_app/safety/beacon/tests/beacon_fixtures.h"

namespace ulvox::test {
namespace {

using safety::BeaconState;
using Hold = FakeBeaconPorts::Hold;

// Activation needs a code that may be chosen, and these six digits are neither all alike nor a run
// up or down, so a refusal in these tests has some other cause than the code.
constexpr const char* kGoodCode = "482915";

// Compares whole entries, so an entry that carries an id has to be built with that id before it is
// looked up.
bool logged(const std::vector<std::string>& log, const std::string& entry) {
    return std::find(log.begin(), log.end(), entry) != log.end();
}

// Gives the index of the first equal entry. An entry that was not logged gives log.size(), which
// sorts behind every logged one.
std::ptrdiff_t positionOf(const std::vector<std::string>& log, const std::string& entry) {
    return std::find(log.begin(), log.end(), entry) - log.begin();
}

// Joins a real mode and a real participation to fake ports and a record kept in memory. The ports
// write their calls to one log, and the acknowledgement made below writes there too, so tests can
// compare the order of steps across objects. Knobs on the ports (held steps, failures,
// permissions) and on the records steer each case.
class BeaconParticipationTest : public AsyncTest {
protected:
    // The id source returns kRecordId each time, so tests can name the activation in log entries
    // and scopes. The mode is loaded from empty records and therefore starts out ordinary. The two
    // grants carry the keys of the configured owner and sister, without which an activation is
    // refused.
    void SetUp() override {
        mode = std::make_unique<safety::BeaconMode>(records, kOwner, [] { return true; },
                                                    [] { return std::string(kRecordId); });
        participation = std::make_unique<safety::BeaconParticipation>(*mode, ports);
        run(mode->load());
        ports.grant("owner-peer", fingerprintOf('a'));
        ports.grant("sister-peer", fingerprintOf('b'));
    }
    // The participation works through the mode and so closes first. Both closings are tasks that
    // need the event loop, hence they run before the base class tears down. A test may already
    // have closed the participation itself, so onClose has to bear a second call.
    void TearDown() override {
        run(participation->onClose());
        run(mode->onClose());
        AsyncTest::TearDown();
    }

    // Brings the beacon up, then empties the log and the drain count, so that a test sees just
    // what follows. The notices stay, because notice() reads the one reserved here. A failed
    // ASSERT leaves this helper but not the test that called it.
    void activate() {
        run(participation->activate(configuration, kGoodCode, {}));
        ASSERT_TRUE(participation->active());
        ports.log.clear();
        ports.drains = 0;
    }

    // The notice of the latest start that got as far as reserving one. The list must not be empty,
    // so call it after a start has reserved its notice.
    FakeBeaconNotice& notice() { return *ports.notices.back(); }

    // Builds the two halves of an owner's acknowledgement: a check whether it still applies, and
    // its delivery. The check reads through the pointer at each call, so a test can change the
    // answer later, and the bool has to outlive the exit.
    safety::BeaconExitAcknowledgement acknowledgement(bool* current, bool failDelivery = false) {
        return {[current] { return *current; },
                [this, failDelivery]() -> QCoro::Task<void> {
                    // Whether the record still exists is read at the moment of delivery, which
                    // turns the order of deletion and acknowledgement into a log entry. It is
                    // logged before the throw, so a failing delivery leaves its entry as well.
                    ports.log.push_back(records.data ? "ack, record held" : "ack, record gone");
                    if (failDelivery) throw StateError("Link gone");
                    co_return;
                }};
    }

    // The order of these members matters: the mode refers to the records, and the participation to
    // the mode and the ports. Members are destroyed in reverse, so each user goes before what it
    // uses.
    MemoryBeaconRecords records;
    FakeBeaconPorts ports;
    std::shared_ptr<const BeaconConfiguration> configuration = beaconConfiguration();
    std::unique_ptr<safety::BeaconMode> mode;
    std::unique_ptr<safety::BeaconParticipation> participation;
};

TEST_F(BeaconParticipationTest, ActivationStoresTheModeAndStartsTheBeacon) {
    // Called directly and not through the helper, which would empty the log that is compared
    // below.
    run(participation->activate(configuration, kGoodCode, {}));
    EXPECT_EQ(mode->state(), BeaconState::active);
    EXPECT_TRUE(participation->active());
    EXPECT_FALSE(participation->retryNeeded());
    // The ordinary work closed before the record was written, then the
    // beacon came up in its order.
    const std::vector<std::string> expected = {"drain",
                                               "transport close for the beacon",
                                               "discovery on",
                                               "discovery texts",
                                               "refresh",
                                               "reserve Beacon mode / This phone is in beacon mode.",
                                               "notice prepare",
                                               "bluetooth",
                                               "delivery bound"};
    // The whole log is compared, so a step that is added, dropped or moved fails here. A new step
    // in the start has to be entered above in its place.
    EXPECT_EQ(ports.log, expected);
    ASSERT_TRUE(ports.delivery);
    // The delivery is tied to this activation's record id, which is also the id under which its
    // batches are erased on an exit.
    EXPECT_EQ(ports.delivery->beaconId(), kRecordId);
    EXPECT_EQ(ports.delivery->name(), configuration->name());
}

TEST_F(BeaconParticipationTest, TheRadioAdmitsOnlyConfiguredContactsWithCurrentLeases) {
    activate();
    ASSERT_TRUE(ports.contactCheck);
    // Peer and fingerprint have to match together: the third case has the right peer with a wrong
    // key, the fourth the owner's key under an unknown peer.
    const struct {
        const char* name;
        std::string peer;
        std::string fingerprint;
        bool admitted;
    } cases[] = {
        {"the owner", "owner-peer", fingerprintOf('a'), true},
        {"the sister", "sister-peer", fingerprintOf('b'), true},
        {"the owner under another key", "owner-peer", fingerprintOf('c'), false},
        {"a stranger", "stranger", fingerprintOf('a'), false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(ports.contactCheck(entry.peer, entry.fingerprint), entry.admitted);
    }
    *ports.permissions["sister-peer"].held = false;
    // The check handed out at the start looks at the lease on each call. Ending the sister's lease
    // shuts her out without a restart and leaves the owner admitted.
    EXPECT_FALSE(ports.contactCheck("sister-peer", fingerprintOf('b')));
    EXPECT_TRUE(ports.contactCheck("owner-peer", fingerprintOf('a')));
    // No longer eligible: nobody.
    ports.ownerEligible = false;
    // The owner's own lease is still held here, so the refusal comes from the eligibility alone.
    EXPECT_FALSE(ports.contactCheck("owner-peer", fingerprintOf('a')));
}

TEST_F(BeaconParticipationTest, NoMatchingLeaseSetsRetryNeededAndStartsNothing) {
    activate();
    // A stop takes the beacon down but leaves the mode's record, so the starts below still have a
    // beacon to bring up.
    run(awaitResult(participation->stop()));
    const struct {
        const char* name;
        std::function<void()> arrange;
    } cases[] = {
        {"no permissions", [this] { ports.permissions.clear(); }},
        {"permissions to other keys",
         [this] {
             ports.grant("owner-peer", fingerprintOf('c'));
             ports.grant("sister-peer", fingerprintOf('d'));
         }},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        entry.arrange();
        ports.log.clear();
        // Notices are never removed from this list by the test, so an unchanged size shows that
        // the start gave up before it reserved one.
        const std::size_t reserved = ports.notices.size();
        // Missing leases are no error to the caller: the result completes normally and retryNeeded
        // carries the outcome. Compare the failing radio further down, where the result throws.
        run(awaitResult(participation->start()));
        EXPECT_TRUE(participation->retryNeeded());
        EXPECT_FALSE(participation->active());
        EXPECT_EQ(ports.notices.size(), reserved);
        EXPECT_FALSE(logged(ports.log, "bluetooth"));
    }
}

TEST_F(BeaconParticipationTest, AStartDuringAStartSharesIt) {
    activate();
    run(awaitResult(participation->stop()));
    // Holding the refresh keeps the first start unfinished, so the second call is certain to
    // arrive in the middle of it.
    ports.holdNext(Hold::refresh);
    SharedResult<void> first = participation->start();
    SharedResult<void> second = participation->start();
    // Both callers hold one result and not two equal ones, and the single refresh counted below
    // confirms that the work ran once.
    EXPECT_TRUE(first.sameAs(second));
    ports.release();
    run(awaitResult(first));
    EXPECT_TRUE(participation->active());
    EXPECT_EQ(std::count(ports.log.begin(), ports.log.end(), "refresh"), 1);
}

TEST_F(BeaconParticipationTest, AFailedStartClosesItsNoticeAndSetsRetryNeeded) {
    activate();
    run(awaitResult(participation->stop()));
    // Bluetooth comes after the notice has been reserved and prepared, so this failure leaves a
    // notice behind that the start has to close itself.
    ports.failBluetooth = true;
    // The error reaches the caller and is also kept as retryNeeded, so a caller that drops the
    // result can still see that the beacon is wanted but down.
    expectTaskError<StateError>(awaitResult(participation->start()), "Beacon Bluetooth unavailable");
    EXPECT_TRUE(participation->retryNeeded());
    EXPECT_FALSE(participation->active());
    EXPECT_TRUE(notice().closed);
    // The retry brings it up once the radio can start.
    ports.failBluetooth = false;
    run(participation->retry());
    EXPECT_TRUE(participation->active());
    EXPECT_FALSE(participation->retryNeeded());
}

TEST_F(BeaconParticipationTest, AWithdrawnNoticeStopsTheBeaconOnce) {
    activate();
    FakeBeaconNotice& shown = notice();
    shown.withdraw();
    // The beacon counts as down at once, before the event loop has had a turn to run the stop.
    EXPECT_FALSE(participation->active());
    settle();
    // A second notice of the same loss finds nothing held and stops nothing.
    shown.withdraw();
    settle();
    // The count was set to zero by activate(), so one drain means one stop for two withdrawals.
    EXPECT_EQ(ports.drains, 1);
    EXPECT_TRUE(shown.closed);
    EXPECT_EQ(shown.closes, 1);
    EXPECT_TRUE(logged(ports.log, "transport close for the beacon's end"));
    // A withdrawn notice ends the beacon in an orderly way and, unlike a failed start, asks for no
    // retry.
    EXPECT_FALSE(participation->retryNeeded());
}

TEST_F(BeaconParticipationTest, AWithdrawnNoticeDuringAnExitDoesNotStop) {
    activate();
    bool current = true;
    // The exit is stopped in its drain, a point where the notice is still up and can be withdrawn
    // under it.
    ports.holdNext(Hold::drain);
    SharedResult<void> exiting = participation->exitFromOwnerPhone(configuration, acknowledgement(&current));
    ASSERT_TRUE(ports.holding());
    notice().withdraw();
    ports.release();
    run(awaitResult(exiting));
    // Gives a stop that was wrongly started time to run, since it would show up as a second drain.
    settle();
    // Only the exit's own drain ran: the withdrawal started no stop.
    EXPECT_EQ(ports.drains, 1);
    EXPECT_EQ(mode->state(), BeaconState::ordinary);
}

TEST_F(BeaconParticipationTest, TheOwnerExitIsAcknowledgedOnlyAfterTheRecordIsDeleted) {
    activate();
    bool current = true;
    // With the acknowledgement current, the configuration the one in force and the beacon up, the
    // exit goes through. AnOwnerExitIsRefusedUnlessEverythingStillHolds takes these conditions
    // away one at a time.
    run(awaitResult(participation->exitFromOwnerPhone(configuration, acknowledgement(&current))));
    EXPECT_EQ(mode->state(), BeaconState::ordinary);
    EXPECT_FALSE(records.data);
    EXPECT_TRUE(logged(ports.log, "ack, record gone"));
    // This entry would mean that the owner was told of the exit while the record could still bring
    // the beacon back.
    EXPECT_FALSE(logged(ports.log, "ack, record held"));
    // The batches of this activation were erased before the record went;
    // the transport left its beacon form after the acknowledgement, and
    // ordinary use came back.
    EXPECT_LT(positionOf(ports.log, std::string("delivery end, erasing ") + kRecordId),
              positionOf(ports.log, "ack, record gone"));
    EXPECT_LT(positionOf(ports.log, "ack, record gone"), positionOf(ports.log, "transport close for the beacon's end"));
    EXPECT_EQ(ports.transportStarts, 1);
    EXPECT_FALSE(participation->active());
}

TEST_F(BeaconParticipationTest, AFailedAcknowledgementStillResumesOrdinaryUse) {
    activate();
    bool current = true;
    // The delivery throws "Link gone", yet the exit's result does not. The record is already
    // deleted by then, so the exit stands and the phone must go on to ordinary use.
    run(awaitResult(participation->exitFromOwnerPhone(configuration, acknowledgement(&current, true))));
    EXPECT_EQ(mode->state(), BeaconState::ordinary);
    EXPECT_EQ(ports.transportStarts, 1);
}

TEST_F(BeaconParticipationTest, AFailedDeletionLeavesNeedsRetryWithTheBatchesErasedAndTheNoticeClosed) {
    activate();
    bool current = true;
    // Fails just the removal of the record, so the steps of the exit that come before it are done
    // and those after it are not.
    records.failNext(MemoryBeaconRecords::Step::remove);
    expectTaskError<StateError>(awaitResult(participation->exitFromOwnerPhone(configuration, acknowledgement(&current))),
                                "Storage failed");
    EXPECT_EQ(mode->state(), BeaconState::needsRetry);
    // With the record still stored the mode may not report ordinary. It reports needsRetry, the
    // owner gets no acknowledgement and the ordinary transport stays down.
    EXPECT_TRUE(records.data);
    EXPECT_TRUE(logged(ports.log, std::string("delivery end, erasing ") + kRecordId));
    EXPECT_TRUE(notice().closed);
    EXPECT_FALSE(logged(ports.log, "ack, record held"));
    EXPECT_EQ(ports.transportStarts, 0);
    // The retry loads the record again and brings the beacon back.
    run(participation->retry());
    EXPECT_EQ(mode->state(), BeaconState::active);
    EXPECT_TRUE(participation->active());
}

TEST_F(BeaconParticipationTest, AnOwnerExitIsRefusedUnlessEverythingStillHolds) {
    activate();
    // The first refusal comes from the acknowledgement alone, since the configuration and the
    // beacon are in order.
    bool current = false;
    expectTaskError<FeatureAdmissionCancelled>(
        awaitResult(participation->exitFromOwnerPhone(configuration, acknowledgement(&current))),
        "FeatureAdmissionCancelled");
    current = true;
    // Another configuration than the one in force.
    expectTaskError<FeatureAdmissionCancelled>(
        awaitResult(participation->exitFromOwnerPhone(beaconConfiguration(), acknowledgement(&current))),
        "FeatureAdmissionCancelled");
    // Neither refusal has touched the running beacon: the conditions are checked before anything
    // is closed or erased.
    EXPECT_EQ(mode->state(), BeaconState::active);
    EXPECT_TRUE(participation->active());
    // A beacon that is not up.
    ports.radio = false;
    // Takes the configuration from the mode itself, so that the missing radio is the one reason
    // left for the refusal.
    expectTaskError<FeatureAdmissionCancelled>(
        awaitResult(participation->exitFromOwnerPhone(mode->sharedConfiguration(), acknowledgement(&current))),
        "FeatureAdmissionCancelled");
    EXPECT_TRUE(records.data);
}

TEST_F(BeaconParticipationTest, ActivationIsRefusedBeforeAnythingIsStored) {
    // Each case spoils one thing about the sister while the owner stays in order, so a single
    // unfit contact is enough to refuse the whole configuration.
    const struct {
        const char* name;
        std::function<void()> arrange;
    } cases[] = {
        {"a contact without a permission", [this] { ports.permissions.erase("sister-peer"); }},
        {"a permission under another key", [this] { ports.grant("sister-peer", fingerprintOf('c')); }},
        {"a contact not authorised in person", [this] { ports.unauthorized.insert("sister-peer"); }},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // Puts both permissions back before each case, because the case before it erased or
        // replaced one. Without this a later case could be refused for an earlier one's reason.
        ports.grant("owner-peer", fingerprintOf('a'));
        ports.grant("sister-peer", fingerprintOf('b'));
        ports.unauthorized.clear();
        entry.arrange();
        expectTaskError<FeatureAdmissionCancelled>(participation->activate(configuration, kGoodCode, {}),
                                                   "FeatureAdmissionCancelled");
        EXPECT_FALSE(records.data);
        EXPECT_EQ(mode->state(), BeaconState::ordinary);
    }
}

TEST_F(BeaconParticipationTest, AnAgeDecisionChangedDuringActivationWithdrawsIt) {
    // The drain runs before the record is written, so holding it opens the gap between the first
    // checks and the storing.
    ports.holdNext(Hold::drain);
    auto activating = participation->activate(configuration, kGoodCode, {});
    while (!ports.holding()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // Puts another decision, with a token object of its own, in place of the one the activation
    // began with. The activation has to look again after the drain, or it would store a mode on a
    // decision that no longer stands.
    ports.decision = safety::BeaconAgeDecision{&ports, std::make_shared<int>(2)};
    ports.release();
    expectTaskError<FeatureAdmissionCancelled>(std::move(activating), "FeatureAdmissionCancelled");
    EXPECT_FALSE(records.data);
    // Asks just that the beacon is not active, and leaves open which other state a withdrawn
    // activation ends in.
    EXPECT_NE(mode->state(), BeaconState::active);
    EXPECT_FALSE(participation->active());
}

TEST_F(BeaconParticipationTest, TheExitCodeLeavesTheModeAndErasesTheBeaconBatches) {
    activate();
    // A wrong code is an ordinary answer, false and without an error, and the beacon stays up. One
    // wrong try brings no delay, so the right code can follow at once.
    EXPECT_FALSE(run(participation->exitWithCode("000001", {})));
    EXPECT_EQ(mode->state(), BeaconState::active);
    EXPECT_TRUE(run(participation->exitWithCode(kGoodCode, {})));
    EXPECT_EQ(mode->state(), BeaconState::ordinary);
    EXPECT_FALSE(participation->active());
    EXPECT_TRUE(logged(ports.log, std::string("delivery end, erasing ") + kRecordId));
    EXPECT_TRUE(notice().closed);
    EXPECT_EQ(ports.transportStarts, 1);
    // With no beacon mode left to leave, even the right code throws. False is kept for a code that
    // did not match.
    expectTaskError<FeatureAdmissionCancelled>(participation->exitWithCode(kGoodCode, {}), "FeatureAdmissionCancelled");
}

TEST_F(BeaconParticipationTest, TheContactsThatMayBeChosenAndTheNameForAContact) {
    ports.unauthorized.insert("sister-peer");
    // The cousin has a permission that is not granting and the sister is not authorised, so each
    // is left out for a different reason and the owner alone remains.
    ports.grant("cousin-peer", fingerprintOf('c')).granting = false;
    std::vector<BeaconContact> expected{{fingerprintOf('a'), "owner-peer"}};
    EXPECT_EQ(participation->availableContacts(), expected);
    // Eligibility and availability each empty the list by themselves. Each is put back before the
    // next is tried, so the two are not mixed up.
    ports.ownerEligible = false;
    EXPECT_TRUE(participation->availableContacts().empty());
    ports.ownerEligible = true;
    ports.available = false;
    EXPECT_TRUE(participation->availableContacts().empty());
    ports.available = true;
    ports.unauthorized.clear();

    EXPECT_FALSE(participation->nameFor("owner-peer", fingerprintOf('a'), true));
    activate();
    // Contacts are chosen for a coming activation, so none are offered while the beacon is active.
    EXPECT_TRUE(participation->availableContacts().empty());
    EXPECT_EQ(participation->nameFor("owner-peer", fingerprintOf('a'), true), configuration->name());
    // The name is given when the last argument is true, the key matches and the permission is
    // granting. This line and the checks after it drop one condition at a time.
    EXPECT_FALSE(participation->nameFor("owner-peer", fingerprintOf('a'), false));
    EXPECT_FALSE(participation->nameFor("owner-peer", fingerprintOf('c'), true));
    ports.permissions["sister-peer"].granting = false;
    EXPECT_FALSE(participation->nameFor("sister-peer", fingerprintOf('b'), true));
}

TEST_F(BeaconParticipationTest, TwoStopsCompleteTogetherAndClosingWaitsForAStart) {
    activate();
    ports.holdNext(Hold::drain);
    SharedResult<void> first = participation->stop();
    SharedResult<void> second = participation->stop();
    EXPECT_TRUE(first.sameAs(second));
    ports.release();
    run(awaitResult(second));
    // Only the second result was awaited, and the first is finished too because they are the same
    // one.
    EXPECT_TRUE(first.isFinished());
    EXPECT_EQ(ports.drains, 1);
    ports.holdNext(Hold::refresh);
    SharedResult<void> starting = participation->start();
    // The closing begins while the start is still held in its refresh, and the release comes after
    // it. The closing has to wait for that start and then take down what it brought up.
    auto closing = participation->onClose();
    ports.release();
    run(std::move(closing));
    EXPECT_TRUE(starting.isFinished());
    EXPECT_FALSE(participation->active());
    // Closing is final: a later start is refused with an error and does not wait or set a retry.
    expectTaskError<FeatureAdmissionCancelled>(awaitResult(participation->start()), "FeatureAdmissionCancelled");
}

TEST_F(BeaconParticipationTest, TheSosDeliveryPermitsOnlyLeasedGrantsWhileCurrent) {
    activate();
    // The ports hold the delivery under a more general type. The cast gives null for any other
    // kind, hence the ASSERT before it is used.
    auto delivery = std::dynamic_pointer_cast<safety::BeaconSosDelivery>(ports.delivery);
    ASSERT_TRUE(delivery);
    const BeaconSosGrant ownerGrant = ports.permissions["owner-peer"].grant;
    const BeaconSosGrant sisterGrant = ports.permissions["sister-peer"].grant;
    // The same grant with its revision one higher, so nothing but the revision can explain the
    // refusal.
    BeaconSosGrant otherRevision = ownerGrant;
    otherRevision.revision += 1;
    // A scope passes when it names this activation and each recipient holds a lease on exactly the
    // grant given. An empty list is refused and does not pass for want of a failing recipient.
    const struct {
        const char* name;
        BeaconSosScope scope;
        bool admitted;
    } cases[] = {
        {"both recipients", {kRecordId, {{"owner-peer", ownerGrant}, {"sister-peer", sisterGrant}}}, true},
        {"another activation", {"BBBBBBBBBBBBBBBBBBBBBBBB", {{"owner-peer", ownerGrant}}}, false},
        {"another revision", {kRecordId, {{"owner-peer", otherRevision}}}, false},
        {"a recipient without a lease", {kRecordId, {{"cousin-peer", ownerGrant}}}, false},
        {"no recipients", {kRecordId, {}}, false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(delivery->admits(entry.scope), entry.admitted);
    }
    // A withdrawn permission ends that recipient only.
    *ports.permissions["sister-peer"].held = false;
    EXPECT_TRUE(delivery->permits("owner-peer", ownerGrant));
    EXPECT_FALSE(delivery->permits("sister-peer", sisterGrant));
    // The radio goes: the delivery retires for good and signals it.
    ports.radio = false;
    EXPECT_FALSE(delivery->current());
    // The retirement is a result others can wait on. It is finished once current() has answered
    // false.
    EXPECT_TRUE(delivery->retirement().isFinished());
    ports.radio = true;
    // The radio is back, but a retired delivery does not revive.
    EXPECT_FALSE(delivery->current());
}

}  // namespace
}  // namespace ulvox::test
