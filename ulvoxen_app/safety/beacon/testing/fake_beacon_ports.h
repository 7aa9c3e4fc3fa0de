// Beacon participation's ports as the tests drive them: finding
// permissions the test grants and revokes, a native notice it can withdraw,
// a beacon radio it turns on and off, steps it can make fail or hold, and
// one log of what participation asked, in order.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/safety/beacon/beacon_participation_ports.h"
#include "ulvoxen_app/safety/sos/sender/sos_sender_ports.h"

namespace ulvox::test {

// The two flags behave differently under copying. A copied FakePermission shares held with its
// source, so writing false through either pointer shows in both, while granting is a plain bool
// that each copy has for itself.
struct FakePermission {
    std::string fingerprint;
    BeaconSosGrant grant;
    // Shared with every lease captured on it: revoking ends them all.
    std::shared_ptr<bool> held = std::make_shared<bool>(true);
    bool granting = true;
};

class FakeBeaconNotice final : public safety::BeaconNotice {
public:
    // In the initializer list withdrawn is the parameter, the callback, not the bool member of the
    // same name. The log is kept by reference, so it must outlive the notice, which matters
    // because shared pointers can keep a notice alive for long.
    explicit FakeBeaconNotice(std::vector<std::string>& log, std::function<void()> withdrawn)
        : m_log(log), withdrawnHandler(std::move(withdrawn)) {}

    // A notice that was merely reserved is not current: prepared must be set first. Withdrawal or
    // closing ends it even while prepared stays true, so prepared = true with closed = true gives
    // false.
    bool current() const override { return prepared && !withdrawn && !closed; }
    QCoro::Task<void> prepare(AdmissionCheck check) override;
    QCoro::Task<void> close() override;
    // The native side took the notice away.
    void withdraw();

    bool failPrepare = false;
    bool prepared = false;
    bool withdrawn = false;
    bool closed = false;
    int closes = 0;

private:
    std::vector<std::string>& m_log;

public:
    std::function<void()> withdrawnHandler;
};

class FakeBeaconPorts final : public safety::BeaconParticipationPorts {
public:
    // none is the resting value of m_hold, so no step is marked for waiting until holdNext() names
    // one.
    enum class Hold { none, refresh, drain, deliver };

    // This and the other one-line answers read their field at the time of the call, so a test can
    // change the field in the middle of an operation and the next question gets the new answer.
    bool beaconOwnerEligible() override { return ownerEligible; }
    bool canCommunicate() override { return communicates; }
    std::optional<safety::BeaconAgeDecision> ageDecision() override { return decision; }

    bool findingAvailable() override { return available; }
    std::shared_ptr<safety::BeaconPermissionLease> capturePermission(const std::string& peer) override;
    bool permissionAllows(const std::string& peer, const std::string& fingerprint) override;
    std::vector<BeaconContact> grantingPermissions() override;
    QCoro::Task<void> drainBeaconWork() override;
    QCoro::Task<void> refreshHost() override;
    std::shared_ptr<safety::BeaconNotice> reserveNotice(std::string title, std::string body,
                                                        std::function<void()> withdrawn) override;
    QCoro::Task<safety::BeaconClockReading> readBeaconClock() override;

    // Contacts are authorized unless the test lists them as exceptions. A peer without an entry in
    // permissions still gets true here, so the two have to be set separately.
    bool authorizedContact(const std::string& peer) override { return !unauthorized.contains(peer); }
    bool beaconRadioCurrent() override { return radio; }
    QCoro::Task<void> startBeaconBluetooth(std::shared_ptr<safety::BeaconNotice> notice, ContactCheck contacts) override;
    QCoro::Task<void> closeForBeaconTransition(std::shared_ptr<safety::BeaconNotice> original) override;
    QCoro::Task<void> startTransport() override;

    void bindBeaconDelivery(std::shared_ptr<sos::BeaconSosDelivery> bound) override;
    QCoro::Task<void> endBeaconDelivery(std::optional<std::string> eraseMode) override;

    void setDiscoveryEligibility(bool eligible) override { log.push_back(eligible ? "discovery on" : "discovery off"); }
    void configureDiscoveryTexts() override { log.push_back("discovery texts"); }
    std::pair<std::string, std::string> noticeTexts() override { return {"Beacon mode", "This phone is in beacon mode."}; }

    // The step named waits until release().
    void holdNext(Hold step) { m_hold = step; }
    void release();
    // Reports a filled m_held, not a request: on a fresh object it is still false right after
    // holdNext().
    bool holding() const { return m_held.has_value(); }

    // Grants a permission to the peer under that fingerprint.
    FakePermission& grant(const std::string& peer, const std::string& fingerprint);

    bool ownerEligible = true;
    bool communicates = true;
    bool available = true;
    bool radio = true;
    bool failBluetooth = false;
    // Present by default. Resetting it makes ageDecision() answer with no decision.
    std::optional<safety::BeaconAgeDecision> decision = safety::BeaconAgeDecision{this, std::make_shared<int>(1)};
    std::map<std::string, FakePermission> permissions;
    std::set<std::string> unauthorized;
    safety::BeaconClockReading clock{1, 10'000};

    // Declared before notices and therefore destroyed after them, so a notice built on this log
    // keeps a valid reference while the vector goes away.
    std::vector<std::string> log;
    std::vector<std::shared_ptr<FakeBeaconNotice>> notices;
    std::shared_ptr<sos::BeaconSosDelivery> delivery;
    ContactCheck contactCheck;
    int drains = 0;
    int transportStarts = 0;
    std::vector<std::optional<std::string>> deliveryEnds;

private:
    QCoro::Task<void> pass(Hold step);

    // There is one slot: holdNext(Hold::refresh) followed by holdNext(Hold::drain) leaves just
    // drain marked.
    Hold m_hold = Hold::none;
    std::optional<SharedResult<void>> m_held;
};

}  // namespace ulvox::test
