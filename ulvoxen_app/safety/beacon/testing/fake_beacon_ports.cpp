/*
 * Provides beacon ports for tests that write their steps to one log shared with the notices, so a
 * test can check the order across both. Flags make chosen steps fail, and pass() together with
 * release() suspends a drain or a refresh until the test lets it go on. Permissions sit in a map
 * that the tests change, and captured leases follow its held flags.
 */
#include "ulvoxen_app/safety/beacon/testing/fake_beacon_ports.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox::test {

namespace {

class FakeLease final : public safety::BeaconPermissionLease {
public:
    // Fingerprint and grant are copied but the held flag is shared: clearing it in the map ends
    // leases already captured, while a new grant does not show in them.
    explicit FakeLease(const FakePermission& permission)
        : m_fingerprint(permission.fingerprint), m_grant(permission.grant), m_held(permission.held) {}

    bool current() const override { return *m_held; }
    const std::string& fingerprint() const override { return m_fingerprint; }
    BeaconSosGrant grant() const override { return m_grant; }

private:
    std::string m_fingerprint;
    BeaconSosGrant m_grant;
    std::shared_ptr<bool> m_held;
};

}  // namespace

QCoro::Task<void> FakeBeaconNotice::prepare(AdmissionCheck check) {
    // Logged before the checks, so a refused prepare leaves its entry too.
    m_log.push_back("notice prepare");
    if (failPrepare) throw StateError("Beacon notice is not visible");
    if (!admits(check)) throw FeatureAdmissionCancelled();
    prepared = true;
    co_return;
}

QCoro::Task<void> FakeBeaconNotice::close() {
    ++closes;
    // `closes` counts every call, while the log gets only the first.
    if (!closed) m_log.push_back("notice close");
    closed = true;
    co_return;
}

void FakeBeaconNotice::withdraw() {
    // Set before the handler runs, so the handler already sees the notice as withdrawn.
    withdrawn = true;
    if (withdrawnHandler) withdrawnHandler();
}

std::shared_ptr<safety::BeaconPermissionLease> FakeBeaconPorts::capturePermission(const std::string& peer) {
    const auto found = permissions.find(peer);
    // Whether the permission is granting does not matter here, unlike in permissionAllows().
    if (found == permissions.end() || !*found->second.held) return nullptr;
    return std::make_shared<FakeLease>(found->second);
}

bool FakeBeaconPorts::permissionAllows(const std::string& peer, const std::string& fingerprint) {
    const auto found = permissions.find(peer);
    return found != permissions.end() && *found->second.held && found->second.granting &&
           found->second.fingerprint == fingerprint;
}

std::vector<BeaconContact> FakeBeaconPorts::grantingPermissions() {
    std::vector<BeaconContact> out;
    for (const auto& [peer, permission] : permissions) {
        if (permission.granting) out.push_back({permission.fingerprint, peer});
    }
    return out;
}

// Creates the permission or overwrites it in place. The held flag is written through the existing
// pointer, so leases captured earlier become current again, still with their old grant.
FakePermission& FakeBeaconPorts::grant(const std::string& peer, const std::string& fingerprint) {
    FakePermission& permission = permissions[peer];
    permission.fingerprint = fingerprint;
    // A token of the permission's control: 24 characters of base64url.
    std::string token = ("grant-" + peer).substr(0, 24);
    // For the peer "bob", "grant-bob" has 9 characters and gets 15 times 'A'. Of a long peer name
    // only the first 18 characters remain, so names that differ later share a token.
    token.resize(24, 'A');
    permission.grant = BeaconSosGrant{fingerprint, 3, token};
    *permission.held = true;
    return permission;
}

void FakeBeaconPorts::release() {
    if (!m_held) return;
    // Emptied before completing, because the resumed code may reach pass() again and store a new
    // wait.
    SharedResult<void> held = *std::exchange(m_held, std::nullopt);
    held.complete();
}

QCoro::Task<void> FakeBeaconPorts::pass(Hold step) {
    if (m_hold != step) co_return;
    // A hold catches one step only; the next drain or refresh runs through unless the test sets it
    // again.
    m_hold = Hold::none;
    m_held.emplace();
    // The local copy keeps the wait alive after release() has emptied m_held.
    SharedResult<void> waiting = *m_held;
    co_await waiting;
}

QCoro::Task<void> FakeBeaconPorts::drainBeaconWork() {
    ++drains;
    // Logged before the hold, so a test can see that the step has begun while it is suspended.
    log.push_back("drain");
    co_await pass(Hold::drain);
}

QCoro::Task<void> FakeBeaconPorts::refreshHost() {
    log.push_back("refresh");
    co_await pass(Hold::refresh);
}

std::shared_ptr<safety::BeaconNotice> FakeBeaconPorts::reserveNotice(std::string title, std::string body,
                                                                     std::function<void()> withdrawn) {
    log.push_back("reserve " + title + " / " + body);
    auto notice = std::make_shared<FakeBeaconNotice>(log, std::move(withdrawn));
    notices.push_back(notice);
    return notice;
}

QCoro::Task<safety::BeaconClockReading> FakeBeaconPorts::readBeaconClock() {
    log.push_back("clock");
    co_return clock;
}

QCoro::Task<void> FakeBeaconPorts::startBeaconBluetooth(std::shared_ptr<safety::BeaconNotice>, ContactCheck contacts) {
    log.push_back("bluetooth");
    if (failBluetooth) throw StateError("Beacon Bluetooth unavailable");
    // Reached only when the start succeeds; a failed one leaves the earlier check in place.
    contactCheck = std::move(contacts);
    co_return;
}

QCoro::Task<void> FakeBeaconPorts::closeForBeaconTransition(std::shared_ptr<safety::BeaconNotice> original) {
    log.push_back(original ? "transport close for the beacon's end" : "transport close for the beacon");
    co_return;
}

QCoro::Task<void> FakeBeaconPorts::startTransport() {
    ++transportStarts;
    log.push_back("transport start");
    co_return;
}

void FakeBeaconPorts::bindBeaconDelivery(std::shared_ptr<sos::BeaconSosDelivery> bound) {
    log.push_back("delivery bound");
    delivery = std::move(bound);
}

QCoro::Task<void> FakeBeaconPorts::endBeaconDelivery(std::optional<std::string> eraseMode) {
    log.push_back(eraseMode ? "delivery end, erasing " + *eraseMode : "delivery end");
    deliveryEnds.push_back(eraseMode);
    // Retired but not dropped, so a test can still inspect the delivery afterwards.
    if (delivery) delivery->retire();
    co_return;
}

}  // namespace ulvox::test
