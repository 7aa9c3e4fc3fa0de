// A finding runtime for the finding screens' tests: one device with its own
// in-memory history and a native finding host over the in-memory native
// service, and transport ports that reach nobody. Its readiness waits one
// turn of the event loop for the profile ownership, so a test can act while
// it is still to come, and fails when asked. Finding reaches the contacts
// given a fingerprint.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ulvox_protocol/finding/finding_control.h"
#include "ulvox_protocol/finding/finding_signal_filter.h"

#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/finding/runtime/finding_runtime.h"
#include "ulvoxen_app/finding/testing/finding_native_double.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/storage/files/storage_ownership.h"
#include "ulvoxen_app/storage/history/database_service.h"

namespace ulvox::test {

// Plays the surroundings of one finding runtime: it is the runtime's ports, its seeker ports and
// its contact directory at once, and owns the database and the native double behind them. A test
// constructs it, runs open(), then calls makeRuntime(). The `fingerprints` map decides who is
// reachable and is read again at each question, so a change takes effect on a running runtime.
// What the runtime sends or listens to is left in public members for the test to read or drive.
// The runtime keeps pointers into this object, so it has to go first.
class ScreenFindingDevice final : public finding::FindingRuntimePorts,
                                  public finding::FindingSeekerPorts,
                                  public finding::FindingContactDirectory {
public:
    // A lock that exists only in memory: it counts as held from the start until release().
    class Ownership final : public StorageOwnership {
    public:
        void release() override { held = false; }
        bool holdsLock() const override { return held; }
        bool held = true;
    };
    class Radio final : public finding::FindingSeekerRadio {
    public:
        void close() override {}
    };
    // The contact's signal as the radio would smooth it: the test feeds
    // samples in dBm.
    class Signal final : public finding::FindingSeekerSignal {
    public:
        // The clock is the device's now(), so the readings age with the virtual timers and not
        // with real time.
        explicit Signal(ProtocolClockFunction clock) : filter(std::move(clock)) {}
        // Each renewal is accepted and changes nothing; the readings come only from the samples a
        // test puts into `filter`.
        bool renew(const MeshDirectIngress&) override { return true; }
        std::optional<FindingSignalReading> reading() override { return filter.reading(); }
        void close() override {}
        FindingSignalFilter filter;
    };

    // Only creates the database service, on an in-memory path; open() has to run before it is
    // used. The timer factory is kept by reference and must outlive the device.
    ScreenFindingDevice(std::string account, TimerFactory& timers)
        : m_account(std::move(account)),
          m_timers(timers),
          m_database(std::make_unique<DatabaseService>(HistoryDatabaseOptions{.configure = {}, .path = ":memory:"})) {}

    // Opens the history; the caller runs it before building the runtime.
    QCoro::Task<void> open() { co_await m_database->open(); }

    // Each call builds a new runtime over the same database, native double and ownership, so what
    // those hold carries over to the next runtime. The functions given to it capture this device.
    std::shared_ptr<finding::FindingRuntime> makeRuntime() {
        finding::FindingRuntimeInputs inputs;
        inputs.database = m_database.get();
        inputs.ports = this;
        inputs.account = m_account;
        inputs.profileCurrent = [] { return true; };
        inputs.ownership = [this]() -> QCoro::Task<std::shared_ptr<StorageOwnership>> {
            // Without this turn the ownership could be there before the test gets to act. The
            // failure flag is read after it, so a test may still set the flag until then.
            co_await yieldToEventLoop();
            if (ownershipFails) throw StateError("Profile owner unavailable");
            // Turns the device's own ownership into the base type that the task returns, while the
            // device keeps its share.
            std::shared_ptr<StorageOwnership> held = m_ownership;
            co_return held;
        };
        // The host talks over the channels on which the native double was set up, which is how a
        // test's changes to the double reach the runtime. Support is stated outright, so the host
        // does not depend on the platform the tests run on.
        inputs.makeHost = [this](std::string name, finding::FindingErrorSink report,
                                 std::shared_ptr<StorageOwnership> owner) {
            finding::FindingNativeHost::Options options;
            options.platformSupported = true;
            return finding::FindingNativeHost::create(m_channels, std::move(name), std::move(report),
                                                      std::move(owner), options);
        };
        inputs.ringPresentation = [](const finding::FindingRingWork&) {
            return finding::FindingPresentation{"Ringing", "A contact rings you", "Stop", "Revoke", false};
        };
        inputs.searchPresentation = [](const finding::FindingSearchWork&) {
            return finding::FindingPresentation{"Searched", "A contact looks for you", "Stop", "Revoke", false};
        };
        inputs.preciseBody = [](const finding::FindingSearchWork&) { return std::optional<std::string>(); };
        // Errors reported here are dropped, so a test sees a failure only through the runtime's
        // results or the screen.
        inputs.errorSink = [](std::exception_ptr) {};
        inputs.beaconExit = [](finding::FindingContactPort, FindingControl) -> QCoro::Task<void> { co_return; };
        inputs.beaconName = [](const finding::FindingContactPort&) { return std::optional<std::string>(); };
        return std::make_shared<finding::FindingRuntime>(std::move(inputs));
    }

    bool ownershipFails = false;
    // The controls sent through the ports of every contact, in one list in the order of sending;
    // the entries do not say which port sent them.
    std::vector<FindingControl> sent;
    // The signal of the contact searched for, once the search heard it.
    std::shared_ptr<Signal> signal;
    // Set while a search watches the signals and empty otherwise. A test calls it after feeding
    // samples, and only while it is set.
    std::function<void()> signalsChanged;
    // The contacts whom finding reaches, by their verified fingerprint.
    std::map<std::string, std::string> fingerprints;
    finding::testing::FindingNativeDouble& native() { return m_native; }
    DatabaseService* database() const { return m_database.get(); }

    // FindingRuntimePorts
    bool transportOpen() override { return true; }
    std::optional<std::string> meshIdentityId() override { return m_account; }
    finding::FindingContactDirectory& directory() override { return *this; }
    std::optional<std::string> findingFingerprint(const std::string& peer) override {
        return standingFingerprint(peer);
    }
    // Takes the contact's fingerprint as it stands now and binds the port to it. A peer without
    // one still gets a port, but with an empty fingerprint, which its check refuses.
    finding::FindingContactPort contactPort(const std::string& peer) override {
        finding::FindingContactPort port;
        port.peerId = peer;
        const auto fingerprint = standingFingerprint(peer);
        if (fingerprint) port.fingerprint = *fingerprint;
        // Compares the fingerprint held since the port was made with the one standing now. If
        // Ana's changes from 64 times "a" to 64 times "b", or is removed, her old port is refused.
        // A port made with no fingerprint stays refused even when one is added later, so a new
        // port is needed.
        port.allowed = [this, peer, held = port.fingerprint] {
            const auto now = standingFingerprint(peer);
            return !held.empty() && now && *now == held;
        };
        // What this device sent, for a test that answers as the contact.
        port.send = [this](FindingControl control, finding::FindingContactPort::Check) -> QCoro::Task<void> {
            // Records and finishes at once; the check passed along is not asked.
            sent.push_back(std::move(control));
            co_return;
        };
        return port;
    }
    std::function<QCoro::Task<void>()> attachReceiver(transport::FindingReceiver) override {
        // The receiver is not kept, so the returned detach function has nothing to undo.
        return []() -> QCoro::Task<void> { co_return; };
    }
    bool beaconFencesOrdinary() override { return false; }
    bool ordinaryUse() override { return true; }
    // True while this phone is a beacon whose radio is up.
    bool beaconRadioCurrent() override { return beaconRadio; }
    bool beaconRadio = false;
    bool uiPresent() override { return true; }
    void refreshPresence() override {}
    // Moves with the test's virtual timers.
    ProtocolTime now() override { return ProtocolTime(std::chrono::hours(500000)) + m_timers.now(); }
    TimerFactory& timers() override { return m_timers; }
    finding::FindingSeekerPorts& seekerPorts() override { return *this; }
    // Gives a radio without asking the check it was handed, so a test cannot expect a refusal from
    // it.
    std::shared_ptr<finding::FindingSeekerRadio> openTargetRole(const finding::FindingContactPort&,
                                                                std::function<bool()>) override {
        return std::make_shared<Radio>();
    }
    // Lost mode's faster announcements: granted unless refused.
    std::shared_ptr<transport::FindingPresenceLease> openFindingPresence(std::function<bool()> check) override {
        // Throws the transport's own constant, so the caller meets the error text that belongs to
        // a refused presence. Otherwise the lease carries the caller's check, and ending it does
        // nothing here.
        if (presenceRefused) throw StateError(transport::kFindingPresenceUnavailable);
        return std::make_shared<transport::FindingPresenceLease>(std::move(check), [] {});
    }
    bool presenceRefused = false;
    std::string contactName(const std::string& peer) override { return peer; }
    std::string localDeviceId() override { return "device-" + m_account; }
    // The page fixture gives the address of this same device to its in-memory SOS services, so
    // both sides name one transport. Returning another pointer would make them differ.
    const void* transportIdentity() override { return this; }

    // FindingSeekerPorts
    bool profileCurrent() override { return true; }
    // The same peer gets the same revision at each call, so access does not appear to change
    // during a search.
    finding::FindingAccessRevision accessRevision(const std::string& peer) override {
        finding::FindingAccessRevision revision;
        revision.localDeviceId = "device";
        revision.meshIdentityId = peer;
        return revision;
    }
    std::shared_ptr<finding::FindingSeekerSignal> captureSignal(const finding::FindingContactPort&,
                                                                std::function<bool()>) override {
        // Each capture replaces `signal`, so a test feeds the latest one; an earlier one lives
        // only as long as its search holds it.
        signal = std::make_shared<Signal>([this] { return now(); });
        return signal;
    }
    std::shared_ptr<finding::FindingSeekerRadio> openScan(std::function<bool()>) override {
        return std::make_shared<Radio>();
    }
    std::shared_ptr<finding::FindingSeekerRadio> openRole(const finding::FindingContactPort&,
                                                          std::function<bool()>) override {
        return std::make_shared<Radio>();
    }
    // There is room for one watcher, and a later one takes its place. The returned function
    // empties the slot, after which a test has nothing to call.
    std::function<void()> watchSignals(std::function<void()> changed) override {
        signalsChanged = std::move(changed);
        return [this] { signalsChanged = {}; };
    }

    // FindingContactDirectory
    std::optional<std::string> standingFingerprint(const std::string& peer) override {
        // A peer missing from the map is the ordinary case of a contact finding does not reach, so
        // it gives an empty result and not an error.
        const auto found = fingerprints.find(peer);
        if (found == fingerprints.end()) return std::nullopt;
        return found->second;
    }

private:
    std::string m_account;
    TimerFactory& m_timers;
    // Declared before the native double, which takes it in its initializer: members are built in
    // this order and destroyed in reverse, so the channels outlive the double.
    PlatformChannels m_channels;
    finding::testing::FindingNativeDouble m_native{m_channels};
    // The runtime gets this as a plain pointer, so the device has to outlive each runtime it made.
    std::unique_ptr<DatabaseService> m_database;
    std::shared_ptr<Ownership> m_ownership = std::make_shared<Ownership>();
};

}  // namespace ulvox::test
