// One observation pass of the finding runtime and the refresh it asks for,
// with 1000 contacts that each hold a local permission, a remote permission
// and a queued ring, over an encrypted history in a temporary folder and a
// native host over the in-memory native double; against listing the three
// namespaces those records live in from the feature store once.
// Counters (bench/bound_ratio.h): ours_us, bound_us and ratio = bound / ours.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>

#include "bench/app_bench_support.h"
#include "bench/bound_ratio.h"
#include "ulvox_async/timer_factory.h"
#include "ulvoxen_app/finding/ring/finding_ring_outbox.h"
#include "ulvoxen_app/finding/runtime/finding_runtime.h"
#include "ulvoxen_app/finding/testing/finding_native_double.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/storage/files/storage_ownership.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"
#include "ulvoxen_app/storage/history/feature_store.h"

namespace ulvox::finding_runtime_bench {

using finding::FindingContactPort;

// Takes the shared result by value, so the coroutine frame holds its own copy while it is awaited;
// the task it returns is what runOnLoop drives to the end.
template <typename T>
QCoro::Task<T> awaitShared(SharedResult<T> result) {
    co_return co_await result;
}

// Owns one uniquely named directory and deletes it with its contents on destruction. Declare it
// before whatever keeps files open in it, so that it is destroyed last.
class BenchFolder {
public:
    BenchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ulvoxen-finding-bench-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so it needs the mutable buffer, and the
        // path is taken from pattern only afterwards.
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        m_path = pattern;
    }
    ~BenchFolder() { std::filesystem::remove_all(m_path); }
    std::string file(const char* name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

// Parentheses choose the count-and-character constructor, giving 64 letters; braces would build a
// string of two characters.
const std::string kAccount(64, 'a');
const std::string kFingerprint(64, 'b');

// Ownership that reports the lock as held even after release(), so one instance can serve for the
// whole run.
class Held final : public StorageOwnership {
public:
    void release() override {}
    bool holdsLock() const override { return true; }
};

// A radio that does nothing, returned where the ports must hand back an object rather than null.
class NoRadio final : public finding::FindingSeekerRadio {
public:
    void close() override {}
};

// Answers alike for every peer. The fingerprint equals the one Ports puts on its contact ports,
// and the access revision is the default value each time, so it never changes between passes.
class Everyone final : public finding::FindingContactDirectory {
public:
    std::optional<std::string> standingFingerprint(const std::string&) override { return kFingerprint; }
    finding::FindingAccessRevision accessRevision(const std::string&) override { return {}; }
};

// Every contact stands under one fingerprint; sends go nowhere.
class Ports final : public finding::FindingRuntimePorts, public finding::FindingSeekerPorts {
public:
    // Only a reference is kept, so the timer factory has to outlive this object.
    explicit Ports(TimerFactory& timers) : m_timers(timers) {}

    bool transportOpen() override { return true; }
    std::optional<std::string> meshIdentityId() override { return kAccount; }
    finding::FindingContactDirectory& directory() override { return m_directory; }
    std::optional<std::string> findingFingerprint(const std::string&) override { return kFingerprint; }
    // The port's permission check holds at all times, and its send finishes without suspending and
    // drops the control.
    FindingContactPort contactPort(const std::string& peer) override {
        FindingContactPort port;
        port.peerId = peer;
        port.fingerprint = kFingerprint;
        port.allowed = [] { return true; };
        port.send = [](FindingControl, FindingContactPort::Check) -> QCoro::Task<void> { co_return; };
        return port;
    }
    // The receiver is dropped, so no control arrives by this way; the benchmark hands remote
    // permissions to the runtime itself. The returned function finishes at once.
    std::function<QCoro::Task<void>()> attachReceiver(transport::FindingReceiver) override {
        return []() -> QCoro::Task<void> { co_return; };
    }
    bool beaconFencesOrdinary() override { return false; }
    bool ordinaryUse() override { return true; }
    bool beaconRadioCurrent() override { return false; }
    bool uiPresent() override { return true; }
    void refreshPresence() override {}
    ProtocolTime now() override { return ProtocolClock::systemWallClock(); }
    TimerFactory& timers() override { return m_timers; }
    // One object plays both port roles, so the seeker side sees the same directory and clock.
    finding::FindingSeekerPorts& seekerPorts() override { return *this; }
    std::shared_ptr<finding::FindingSeekerRadio> openTargetRole(const FindingContactPort&,
                                                                std::function<bool()>) override {
        return std::make_shared<NoRadio>();
    }
    std::shared_ptr<transport::FindingPresenceLease> openFindingPresence(std::function<bool()> check) override {
        return std::make_shared<transport::FindingPresenceLease>(std::move(check), [] {});
    }
    std::string contactName(const std::string& peer) override { return peer; }
    std::string localDeviceId() override { return "bench-device"; }
    // The object's own address, which stays the same for as long as the ports live.
    const void* transportIdentity() override { return this; }

    bool profileCurrent() override { return true; }
    finding::FindingAccessRevision accessRevision(const std::string& peer) override {
        return m_directory.accessRevision(peer);
    }
    std::shared_ptr<finding::FindingSeekerSignal> captureSignal(const FindingContactPort&,
                                                                std::function<bool()>) override {
        return nullptr;
    }
    std::shared_ptr<finding::FindingSeekerRadio> openScan(std::function<bool()>) override {
        return std::make_shared<NoRadio>();
    }
    std::shared_ptr<finding::FindingSeekerRadio> openRole(const FindingContactPort&, std::function<bool()>) override {
        return std::make_shared<NoRadio>();
    }
    // Returns a callable that does nothing; an empty std::function would throw if it were called.
    std::function<void()> watchSignals(std::function<void()>) override {
        return [] {};
    }

private:
    TimerFactory& m_timers;
    Everyone m_directory;
};

// A 24-character identifier of the wire's alphabet.
std::string token(char kind, int index) {
    char digits[32];
    // Pads with zeros to 23 digits: token('P', 42) is P, 21 zeros and 42, 24 characters in all.
    // Different indexes give different identifiers.
    std::snprintf(digits, sizeof digits, "%023d", index);
    return std::string(1, kind) + digits;
}

void BM_FindingObservation(benchmark::State& state) {
    BenchFolder folder;
    DatabaseService database(encryptedHistoryOptions(folder.file("history.db"), SecretBytes(Bytes(32, 5))));
    bench::runOnLoop(database.open());
    SystemTimerFactory timers;
    PlatformChannels channels;
    finding::testing::FindingNativeDouble native(channels);
    Ports ports(timers);
    auto ownership = std::make_shared<Held>();

    finding::FindingRuntimeInputs inputs;
    inputs.database = &database;
    inputs.ports = &ports;
    inputs.account = kAccount;
    inputs.profileCurrent = [] { return true; };
    inputs.ownership = [ownership]() -> QCoro::Task<std::shared_ptr<StorageOwnership>> {
        // Converts the pointer to the base type that the task returns. The capture lives in the
        // closure, not in the coroutine frame, so the closure must be alive when this line runs.
        std::shared_ptr<StorageOwnership> held = ownership;
        co_return held;
    };
    // Captures channels by reference, so they must outlive every call of this factory.
    inputs.makeHost = [&channels](std::string account, finding::FindingErrorSink report,
                                  std::shared_ptr<StorageOwnership> owner) {
        finding::FindingNativeHost::Options options;
        options.platformSupported = true;
        return finding::FindingNativeHost::create(channels, std::move(account), std::move(report), std::move(owner),
                                                  options);
    };
    inputs.ringPresentation = [](const finding::FindingRingWork&) {
        return finding::FindingPresentation{"Ring", "Ringing", "Stop", "Revoke", false};
    };
    inputs.searchPresentation = [](const finding::FindingSearchWork&) {
        return finding::FindingPresentation{"Search", "Searched", "Stop", "Revoke", false};
    };
    inputs.preciseBody = [](const finding::FindingSearchWork&) { return std::optional<std::string>("Near"); };
    // Errors that reach this sink vanish; the count of queued rings after the setup shows whether
    // rings are missing.
    inputs.errorSink = [](std::exception_ptr) {};
    // Held by pointer so that it can be destroyed before the database closes. The inputs are moved
    // from here and must not be read again.
    auto runtime = std::make_unique<finding::FindingRuntime>(std::move(inputs));
    bench::runOnLoop(awaitShared(runtime->ready()));

    // Untimed setup, one step awaited after another for each contact: the local permission, the
    // remote one as a received control, then the ring.
    for (int index = 0; index < 1000; ++index) {
        const std::string peer = "c" + std::to_string(index);
        bench::runOnLoop(runtime->setAllowed(peer, true, [] { return true; }));
        FindingControlFields fields;
        fields.state = true;
        bench::runOnLoop(runtime->receive(ports.contactPort(peer),
                                          FindingControl(token('P', index), FindingMethod::permission, 1, fields)));
        bench::runOnLoop(runtime->ring(peer, [] { return true; }));
    }
    bench::runOnLoop(awaitShared(runtime->refresh()));
    // One ring per contact must be pending. SkipWithError marks the run as failed but does not
    // return, so the teardown below still takes place.
    if (runtime->outbox()->pending().size() != 1000) state.SkipWithError("the rings were not all queued");

    FeatureStore store(database);
    // The names come from the runtime's own parts, so the bound lists the namespaces this runtime
    // uses. They are copied as strings.
    const std::string local = runtime->permissions()->nameSpace();
    const std::string remote = runtime->remote()->nameSpace();
    const std::string rings = runtime->outbox()->nameSpace();
    bench::runAgainstBound(
        state,
        [&] {
            runtime->observe();
            // Awaiting the refresh keeps the work started by observe() inside the timed section up
            // to the refresh's completion.
            bench::runOnLoop(awaitShared(runtime->refresh()));
        },
        [&] {
            // The lists are otherwise unused; DoNotOptimize keeps the compiler from discarding
            // them.
            benchmark::DoNotOptimize(bench::runOnLoop(store.list(local)));
            benchmark::DoNotOptimize(bench::runOnLoop(store.list(remote)));
            benchmark::DoNotOptimize(bench::runOnLoop(store.list(rings)));
        });
    // The order matters: the runtime closes and is destroyed while its ports, channels and
    // database still exist, and only then does the database close.
    bench::runOnLoop(awaitShared(runtime->close()));
    runtime.reset();
    bench::runOnLoop(database.closeAndWait());
}
// A fixed count avoids repeating the costly setup while the library searches for an iteration
// count. Real time also counts the waits on the event loop, which CPU time would miss.
BENCHMARK(BM_FindingObservation)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace ulvox::finding_runtime_bench

// Inside a QCoreApplication: the native host's channel and the runtime's
// turns run on its event loop.
int main(int argc, char** argv) { return ulvox::bench::runBenchmarks(argc, argv); }
