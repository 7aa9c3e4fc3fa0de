// The beacon exit exchange between two phones: the owner's and the beacon,
// wired through a small air that carries the four controls over one direct
// link, holds a method the test names and tells whether the link is there.
// The beacon runs a real participation over fake ports; time is virtual.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/safety/beacon/beacon_recovery.h"
#include "ulvoxen_app/safety/beacon/testing/fake_beacon_ports.h"
#include "ulvoxen_app/safety/beacon/testing/memory_beacon_records.h"
#include "ulvoxen_app/safety/beacon/tests/beacon_fixtures.h"

namespace ulvox::test {
namespace {

using safety::BeaconExitResult;
using safety::BeaconRecovery;
using safety::BeaconRecoveryPort;

// Zero point of virtual time: both phones' now() is this instant plus what the shared timers have
// run, so the two clocks cannot drift apart.
const ProtocolTime kStart = ProtocolTime(std::chrono::seconds(1'800'000'000));

struct Air;

// One phone's end of the direct link.
class AirPath final : public safety::BeaconExitPath {
public:
    AirPath(Air& air, int from) : m_air(air), m_from(from) {}
    bool current() override;
    bool acceptsIngress(const BeaconRecoveryPort& port) override;
    QCoro::Task<void> send(FindingControl control, std::function<bool()> current) override;

private:
    // A reference, so the air has to outlive each path handed out from it.
    Air& m_air;
    int m_from;
};

// Phone 0 is the owner's, phone 1 the beacon.
struct Air {
    // Read afresh at each check, so clearing it also cuts paths and acknowledgements that were
    // handed out before.
    bool linked = true;
    // Works once: deliver() clears it on the first match, and a later control of the same method
    // goes through.
    std::optional<FindingMethod> hold;
    std::optional<std::pair<int, FindingControl>> held;
    // Filled before the hold is considered, so a held control counts as sent although the other
    // phone has not seen it.
    std::vector<FindingMethod> sent;
    std::vector<FindingControl> controls;
    // Non-owning and indexed by side. A test that replaces a phone must store the new pointer
    // here; a null entry makes carry() drop the control.
    BeaconRecovery* phones[2] = {nullptr, nullptr};
    // How each phone is seen by the other: the owner is "owner-peer".
    BeaconRecoveryPort portOf[2] = {{"owner-peer", fingerprintOf('a'), nullptr},
                                    {"beacon-peer", fingerprintOf('e'), nullptr}};

    QCoro::Task<void> deliver(int from, FindingControl control) {
        sent.push_back(control.method());
        controls.push_back(control);
        // An empty hold equals no method, so without a hold every control is carried on.
        if (hold == control.method()) {
            hold.reset();
            held.emplace(from, control);
            co_return;
        }
        // Awaited inside the sender's own send, which therefore ends only after the other phone's
        // receive() has ended.
        co_await carry(from, std::move(control));
    }
    QCoro::Task<void> carry(int from, FindingControl control) {
        // 1 - from picks the other side: 0 gives 1, and 1 gives 0.
        BeaconRecovery* to = phones[1 - from];
        if (!to) co_return;
        // A refusal belongs to the receiving phone. Swallowing it here keeps it from surfacing as
        // a failed send on the other side; other exceptions still pass through.
        try {
            co_await to->receive(portOf[from], std::move(control));
        } catch (const FeatureAdmissionCancelled&) {
        }
    }
    QCoro::Task<void> releaseHeld() {
        if (!held) co_return;
        // The slot is emptied before the control travels, so a control held during the carry would
        // not be wiped afterwards. Going straight to carry() also avoids a second entry in sent
        // and a second hold.
        auto [from, control] = *std::exchange(held, std::nullopt);
        co_await carry(from, std::move(control));
    }
    int count(FindingMethod method) const { return static_cast<int>(std::count(sent.begin(), sent.end(), method)); }
};

bool AirPath::current() { return m_air.linked; }
bool AirPath::acceptsIngress(const BeaconRecoveryPort& port) {
    // Only the peer ID is compared, not the fingerprint. A port with the right peer and another
    // key passes here, so refusing it is left to the phone under test. For side 0 the accepted
    // peer is "beacon-peer".
    return m_air.linked && port.peerId == m_air.portOf[1 - m_from].peerId;
}
QCoro::Task<void> AirPath::send(FindingControl control, std::function<bool()> current) {
    // Both checks come before deliver(), so a cancelled send leaves no entry in sent.
    if (!m_air.linked || (current && !current())) throw MessageAdmissionCancelled();
    co_await m_air.deliver(m_from, std::move(control));
}

// The ports of one phone. Both instances share the air and the timers, while permissions,
// eligibility and age decision come from the fake given to that side.
class AirPorts final : public safety::BeaconRecoveryPorts {
public:
    AirPorts(Air& air, int side, VirtualTimerFactory& timers, FakeBeaconPorts& beacon)
        : m_air(air), m_side(side), m_timers(timers), m_beacon(beacon) {}

    std::shared_ptr<safety::BeaconExitPath> path(const BeaconRecoveryPort&,
                                                 const std::optional<BeaconRecoveryPort>&) override {
        // Null means that there is no direct link, the case in which the owner's request is
        // expected to answer moveCloser.
        if (!m_air.linked) return nullptr;
        return std::make_shared<AirPath>(m_air, m_side);
    }
    QCoro::Task<safety::BeaconExitAcknowledgement> prepareExitAck(BeaconRecoveryPort, FindingControl ack,
                                                                  std::function<bool()>, ProtocolTime) override {
        Air* air = &m_air;
        const int side = m_side;
        // Nothing is sent yet: the first closure tells whether the link stands, and the second
        // delivers the acknowledgement when called. They capture the air and the side instead of
        // this object. The second is a coroutine that reads its captures from the closure, so the
        // closure must outlive the task it starts.
        co_return safety::BeaconExitAcknowledgement{[air] { return air->linked; },
                                                    [air, side, ack]() -> QCoro::Task<void> {
                                                        co_await air->deliver(side, ack);
                                                    }};
    }
    ProtocolTime now() override { return kStart + m_timers.now(); }
    std::string newToken() override {
        // Side and counter make each token unique across both phones, and the padding brings it to
        // 24 characters. The first token of side 0 is "token0n1" followed by sixteen T's.
        std::string token = "token" + std::to_string(m_side) + "n" + std::to_string(++m_tokens);
        token.resize(24, 'T');
        return token;
    }
    std::shared_ptr<safety::BeaconPermissionLease> capturePermission(const std::string& peer) override {
        return m_beacon.capturePermission(peer);
    }
    bool beaconOwnerEligible() override { return m_beacon.ownerEligible; }
    std::optional<safety::BeaconAgeDecision> ageDecision() override { return m_beacon.decision; }

private:
    Air& m_air;
    int m_side;
    VirtualTimerFactory& m_timers;
    FakeBeaconPorts& m_beacon;
    int m_tokens = 0;
};

class BeaconRecoveryTest : public AsyncTest {
protected:
    void SetUp() override {
        // The record ID is fixed, so the stored record can be predicted; the mode is loaded before
        // the participation is activated on it.
        mode = std::make_unique<safety::BeaconMode>(records, kOwner, [] { return true; },
                                                    [] { return std::string(kRecordId); });
        participation = std::make_unique<safety::BeaconParticipation>(*mode, beaconPorts);
        run(mode->load());
        beaconPorts.grant("owner-peer", fingerprintOf('a'));
        // The sister holds a grant too, so her refused request shows that a grant alone is not
        // enough to release the beacon.
        beaconPorts.grant("sister-peer", fingerprintOf('b'));
        run(participation->activate(beaconConfiguration(), "482915", {}));
        ASSERT_TRUE(participation->active());
        // The owner's phone has no participation of its own, hence the null.
        owner = std::make_unique<BeaconRecovery>(ownerPorts, timers, nullptr);
        beacon = std::make_unique<BeaconRecovery>(beaconSide, timers, participation.get());
        air.phones[0] = owner.get();
        air.phones[1] = beacon.get();
    }
    void TearDown() override {
        // Closed from the outside in: the exchanges first, then the participation the beacon's
        // exchange uses, then the mode beneath it. The base class comes last.
        run(owner->onClose());
        run(beacon->onClose());
        run(participation->onClose());
        run(mode->onClose());
        AsyncTest::TearDown();
    }

    // The beacon's status answer as the owner's phone holds it.
    FindingControl status(std::optional<std::string> grant = std::nullopt, std::int64_t revision = 3) {
        FindingControlFields fields;
        fields.state = true;
        fields.beaconName = "Grandma's phone";
        // Read at call time, so the default is the grant the beacon currently has for the owner.
        // Together with revision 3 it makes the answer that the beacon accepts.
        fields.grant = grant ? *grant : beaconPorts.permissions["owner-peer"].grant.token;
        return FindingControl("statusAAAAAAAAAAAAAAAAAA", FindingMethod::status, revision, fields);
    }

    // Starts a request; the caller finishes it with finish().
    QCoro::Task<BeaconExitResult> request(FindingControl answer) {
        // QCoro tasks start at once, so on return the exchange has already run as far as it can
        // without waiting. The tests rely on this when they look at air.held before finishing the
        // task.
        return owner->request(air.portOf[1], std::move(answer), [] { return true; });
    }

    // Members are destroyed from the bottom up, so the order matters: the phones go first, then
    // the participation, the mode, and finally the ports, air and records they refer to.
    MemoryBeaconRecords records;
    FakeBeaconPorts beaconPorts;
    FakeBeaconPorts ownerSide;
    Air air;
    AirPorts ownerPorts{air, 0, timers, ownerSide};
    AirPorts beaconSide{air, 1, timers, beaconPorts};
    std::unique_ptr<safety::BeaconMode> mode;
    std::unique_ptr<safety::BeaconParticipation> participation;
    std::unique_ptr<BeaconRecovery> owner;
    std::unique_ptr<BeaconRecovery> beacon;
};

TEST_F(BeaconRecoveryTest, TheOwnersPhoneReleasesTheBeacon) {
    // Nothing is held, so the whole exchange completes without any virtual time passing.
    EXPECT_EQ(run(request(status())), BeaconExitResult::closed);
    EXPECT_EQ(mode->state(), safety::BeaconState::ordinary);
    EXPECT_FALSE(records.data);
    EXPECT_EQ(air.sent, (std::vector<FindingMethod>{FindingMethod::beaconExitRequest, FindingMethod::beaconExitChallenge,
                                                    FindingMethod::beaconExitConfirm, FindingMethod::beaconExitAck}));
    // A finished exchange must free the single attempt slot, or the owner could not ask again.
    EXPECT_FALSE(owner->attemptHeld());
}

TEST_F(BeaconRecoveryTest, ARequestThatDoesNotFitGetsNoAnswer) {
    std::string otherGrant = "otherGrantAAAAAAAAAAAAAA";
    // Each case departs from the accepted request in who asks, under which key, with which grant
    // or at which revision, so a refusal points to that one check.
    const struct {
        const char* name;
        BeaconRecoveryPort asSeen;
        std::optional<std::string> grant;
        std::int64_t revision;
    } cases[] = {
        {"a contact who is not the owner", {"sister-peer", fingerprintOf('b'), nullptr}, std::nullopt, 3},
        {"the owner's peer under another key", {"owner-peer", fingerprintOf('c'), nullptr}, std::nullopt, 3},
        {"another grant", {"owner-peer", fingerprintOf('a'), nullptr}, otherGrant, 3},
        {"another revision", {"owner-peer", fingerprintOf('a'), nullptr}, std::nullopt, 4},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // All cases share one air and one beacon, so the log is cleared for each, and each must
        // leave the beacon active for the next.
        air.sent.clear();
        // Changes only how the beacon sees the asking phone; the owner still addresses the same
        // beacon port.
        air.portOf[0] = entry.asSeen;
        auto asking = request(status(entry.grant, entry.revision));
        // No answer will come, so the owner's attempt ends only when virtual time passes its
        // limit.
        advance(std::chrono::seconds(20));
        EXPECT_EQ(run(std::move(asking)), BeaconExitResult::unknown);
        // The request alone in the log means that no challenge was issued, so the asking side
        // learns nothing about the reason.
        EXPECT_EQ(air.sent, std::vector<FindingMethod>{FindingMethod::beaconExitRequest});
        EXPECT_EQ(mode->state(), safety::BeaconState::active);
    }
}

TEST_F(BeaconRecoveryTest, AConfirmationTwentySecondsLateEndsInUnknown) {
    air.hold = FindingMethod::beaconExitConfirm;
    auto asking = request(status());
    // The confirmation is held, so request and challenge have already crossed and the beacon is
    // waiting for it.
    ASSERT_TRUE(air.held);
    advance(std::chrono::seconds(20));
    // The confirmation does reach the beacon, but only after twenty seconds. It must neither be
    // acknowledged nor end the beacon.
    run(air.releaseHeld());
    EXPECT_EQ(run(std::move(asking)), BeaconExitResult::unknown);
    EXPECT_EQ(air.count(FindingMethod::beaconExitAck), 0);
    EXPECT_EQ(mode->state(), safety::BeaconState::active);
}

TEST_F(BeaconRecoveryTest, NoDirectPathAnswersMoveCloser) {
    air.linked = false;
    EXPECT_EQ(run(request(status())), BeaconExitResult::moveCloser);
    // Not even the request may leave the phone without a direct link.
    EXPECT_TRUE(air.sent.empty());
}

TEST_F(BeaconRecoveryTest, ASecondRequestWhileOneIsPendingIsIgnored) {
    // The beacon has issued its challenge but the owner never gets it, which leaves the exchange
    // pending on both sides.
    air.hold = FindingMethod::beaconExitChallenge;
    auto asking = request(status());
    ASSERT_TRUE(beacon->challengePending());
    // Straight to the beacon: another request of the owner, a new exchange.
    FindingControlFields fields;
    fields.grant = beaconPorts.permissions["owner-peer"].grant.token;
    // Calling receive() directly bypasses the air. The count of one below is the first challenge,
    // so the second request produced none.
    run(beacon->receive(air.portOf[0],
                        FindingControl("secondRequestAAAAAAAAAAA", FindingMethod::beaconExitRequest, 3, fields)));
    EXPECT_EQ(air.count(FindingMethod::beaconExitChallenge), 1);
    // Once the first challenge has expired, a new request is answered.
    advance(std::chrono::seconds(20));
    EXPECT_EQ(run(std::move(asking)), BeaconExitResult::unknown);
    air.held.reset();
    // The hold was used up by the first challenge, so this exchange runs through to the end.
    EXPECT_EQ(run(request(status())), BeaconExitResult::closed);
}

TEST_F(BeaconRecoveryTest, AConfirmationFromAnotherKeyOnTheSameLinkIsIgnored) {
    air.hold = FindingMethod::beaconExitConfirm;
    auto asking = request(status());
    ASSERT_TRUE(air.held);
    // Copied before the reset, which destroys the held pair.
    const FindingControl confirmation = air.held->second;
    air.held.reset();
    run(beacon->receive({"owner-peer", fingerprintOf('c'), nullptr}, confirmation));
    EXPECT_EQ(air.count(FindingMethod::beaconExitAck), 0);
    EXPECT_EQ(mode->state(), safety::BeaconState::active);
    // The owner's own confirmation still completes the exchange.
    run(beacon->receive(air.portOf[0], confirmation));
    EXPECT_EQ(run(std::move(asking)), BeaconExitResult::closed);
}

TEST_F(BeaconRecoveryTest, RefusedRequestsAndAnAcknowledgementThatFitsNothing) {
    // The beacon never sees this request; the owner's attempt stays open for the checks that
    // follow.
    air.hold = FindingMethod::beaconExitRequest;
    auto asking = request(status());
    // One attempt at a time.
    expectTaskError<FeatureAdmissionCancelled>(request(status()), "FeatureAdmissionCancelled");
    FindingControlFields ackFields;
    ackFields.grant = beaconPorts.permissions["owner-peer"].grant.token;
    ackFields.challenge = "forgedChallengeAAAAAAAAA";
    // Exchange ID, grant and revision are those of the open attempt; only the challenge is
    // invented. receive() is called directly because carry() would swallow the expected error.
    expectTaskError<FeatureAdmissionCancelled>(
        owner->receive(air.portOf[1], FindingControl(air.held->second.id(), FindingMethod::beaconExitAck, 3, ackFields)),
        "FeatureAdmissionCancelled");
    // The refused acknowledgement must not end the genuine attempt.
    EXPECT_TRUE(owner->attemptHeld());
    // Closing resolves the waiting request as unknown instead of leaving it suspended.
    run(owner->onClose());
    EXPECT_EQ(run(std::move(asking)), BeaconExitResult::unknown);
    // A status that does not grant, or names no beacon.
    FindingControlFields denied;
    denied.state = false;
    denied.grant = ackFields.grant;
    // The closed instance is replaced, and the air must be given the new pointer because the old
    // object is destroyed here. TearDown() then closes the new one.
    owner = std::make_unique<BeaconRecovery>(ownerPorts, timers, nullptr);
    air.phones[0] = owner.get();
    expectTaskError<FeatureAdmissionCancelled>(
        request(FindingControl("statusAAAAAAAAAAAAAAAAAA", FindingMethod::status, 3, denied)),
        "FeatureAdmissionCancelled");
    // The status itself is acceptable here; the caller's own check, answering false, is what
    // cancels the request.
    expectTaskError<FeatureAdmissionCancelled>(owner->request(air.portOf[1], status(), [] { return false; }),
                                               "FeatureAdmissionCancelled");
}

}  // namespace
}  // namespace ulvox::test
