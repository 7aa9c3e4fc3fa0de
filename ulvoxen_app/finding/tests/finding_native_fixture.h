// Shared by the tests of the native finding host: a host over the in-memory
// native double, on an injected stopwatch, with a profile lock the test can
// drop, and makers of the work records its resources serve.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "ulvox_async/latched_gate.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/finding/finding_search_state.h"
#include "ulvoxen_app/finding/finding_work_records.h"
#include "ulvoxen_app/finding/native/finding_native_host.h"
#include "ulvoxen_app/finding/native/finding_native_leases.h"
#include "ulvoxen_app/finding/native/finding_native_lost.h"
#include "ulvoxen_app/finding/native/finding_native_uwb.h"
#include "ulvoxen_app/finding/testing/finding_native_double.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/storage/files/storage_ownership.h"

namespace ulvox::finding::native_test {

using namespace std::chrono_literals;
using ulvox::test::awaitResult;
using ulvox::test::expectError;
using ulvox::test::expectTaskError;
using ulvox::test::runTask;

// The account is 64 lowercase characters; the same length in capitals is refused when a host is
// created.
inline const std::string kAccount(64, 'a');
inline const std::string kKey(64, 'b');
// The permissions, controls and works built below all carry this one grant, so the records agree
// with one another unless a test changes an entry.
inline const std::string kGrant = "R3JhbnRHcmFudEdyYW50R3Jh";

// Builds a 24-character token from the stem, filler and the number at the end: ("Search", 0) gives
// "Search", seventeen 'x' and "0". The same stem and number give the same token again, which is
// how uwbWork and feedbackWork name the search that searchWork makes by default.
inline std::string tokenNumbered(const char* stem, int n) {
    std::string digits = std::to_string(n);
    // A long stem is cut so that the digits still fit, which keeps the filler length below from
    // going negative. With n = 12, at most 22 characters of the stem stay.
    std::string token = std::string(stem).substr(0, 24 - digits.size());
    token += std::string(24 - token.size() - digits.size(), 'x');
    return token + digits;
}

// The profile lock as a plain flag. Clearing it has the same effect as release(), and setting it
// again gives the lock back, so one object reaches both outcomes of the check made when a host is
// created.
class HeldOwnership final : public StorageOwnership {
public:
    void release() override { held = false; }
    bool holdsLock() const override { return held; }
    bool held = true;
};

// Outcome of a result: its error's message, or "" for success.
template <typename T>
std::string messageOf(const SharedResult<T>& result) {
    try {
        // Waiting sits inside the try because a failed result throws here. An error with an empty
        // message would read as success.
        runTask(awaitResult(result));
        return "";
    } catch (const std::exception& error) {
        return error.what();
    }
}

// A lost session whose answers the test sets directly. Retirement outweighs `live`: after
// retire(), current() stays false even while `live` is true. The remaining time does not run down
// by itself; it is whatever the test last put in `left`.
class SteeredLostSession final : public FindingLostSessionPort {
public:
    const std::string& account() const override { return owner; }
    const std::string& id() const override { return identifier; }
    const std::string& token() const override { return lostToken; }
    bool current() override { return !retired && live; }
    std::chrono::microseconds remaining() override { return left; }
    void retire() override { retired = true; }

    std::string owner = kAccount;
    std::string identifier = tokenNumbered("LostId", 0);
    std::string lostToken = tokenNumbered("Lost", 0);
    bool live = true;
    bool retired = false;
    std::chrono::microseconds left = 15s;
};

// Joins a real host to the native double over one set of channels. The work makers hand out
// closures that read the fixture's fields when called, so changing a field such as `permitted` or
// `uwbLeft` also affects works that were made earlier.
class NativeHostTest : public ulvox::test::AsyncTest {
protected:
    // Creates a host but does not claim the native side; that takes initialize(). Creation throws
    // at once when the profile lock is not held, so a test can expect the error from this call
    // itself.
    std::shared_ptr<FindingNativeHost> makeHost(bool supported = true) {
        FindingNativeHost::Options options;
        options.platformSupported = supported;
        options.stopwatch = [this] { return stopwatch; };
        auto made = FindingNativeHost::create(
            channels, kAccount,
            [this](std::exception_ptr error) {
                try {
                    // An exception_ptr gives no access to its message, so it is thrown again to be
                    // read. Tests compare these messages, in the order they were reported.
                    std::rethrow_exception(error);
                } catch (const std::exception& failure) {
                    reported.push_back(failure.what());
                }
            },
            ownership, options);
        // A host takes one withdrawal callback, and this uses it up: a test that binds another to
        // the same host gets an error.
        made->bindNativeWithdrawals([this](FindingNativeRevocation revocation) -> QCoro::Task<void> {
            // Recorded before the gate, so a test can see that the withdrawal arrived while its
            // callback is still waiting.
            withdrawn.push_back(revocation);
            if (withdrawalGate) {
                // The copy keeps the awaited result alive if the test clears or replaces the gate
                // while this coroutine is suspended.
                const SharedResult<void> gate = *withdrawalGate;
                co_await gate;
            }
            // Read after the gate, so a test may still choose the failure while the callback
            // waits.
            if (withdrawalFails) throw StateError("withdrawal failed");
        });
        return made;
    }

    bool claim() { return runTask(awaitResult(host->initialize())); }
    bool refresh() { return runTask(awaitResult(host->refresh())); }

    // The host binding plus the entries, as the native side sends it.
    ValueMap nativeArguments(ValueMap binding, const ValueMap& extra = {}) {
        // The extra entries are set last and so replace binding entries of the same name. The
        // binding is a copy, which leaves the lease's own map as it was.
        for (const auto& [key, value] : extra) binding.set(key, value);
        return binding;
    }
    void callApplication(const std::string& method, ValueMap arguments) {
        // Runs the call to its end, so its effects can be checked on the next line; a failing call
        // throws here.
        runTask(native.callApplication(method, std::move(arguments)));
    }

    // A search of the contact `peer` with its own state.
    std::shared_ptr<FindingSearchWork> searchWork(const std::string& peer = "alice", int number = 0) {
        auto permission = std::make_shared<const LocalFindingPermission>(true, kKey, kAccount, peer, 3, kGrant);
        auto lease = std::make_shared<FindingPermissionLease>(permission, LatchedGate([this] { return permitted; }));
        auto state = std::make_shared<FindingSearchState>([] { return std::string("access"); },
                                                          [this] { return permitted; }, kGrant,
                                                          [this] { return now; }, 3);
        FindingControlFields fields;
        fields.grant = kGrant;
        fields.sequence = 1;
        auto search = state->receive(FindingControl(tokenNumbered("Search", number), FindingMethod::search, 3, fields));
        // Kept so that renewSearch can find the state again, since the work is given the search
        // and not the state.
        states.push_back(state);
        return std::make_shared<FindingSearchWork>([this] { return permitted; }, search, lease,
                                                   tokenNumbered("SearchWork", number));
    }
    // Raises the running search's sequence, as the contact's renewal does.
    void renewSearch(const std::shared_ptr<FindingSearchWork>& work, std::int64_t sequence) {
        for (const auto& state : states) {
            auto current = state->current();
            // A state without a running search is passed over. Matching goes by search id, so two
            // works made with the same number are both renewed.
            if (current && current->id() == work->search().id()) {
                FindingControlFields fields;
                fields.grant = kGrant;
                fields.sequence = sequence;
                // A failed ASSERT leaves this helper, not the calling test, which goes on.
                ASSERT_TRUE(state->receive(FindingControl(current->id(), FindingMethod::search, 3, fields)));
            }
        }
    }

    // Ring work has no search state behind it: its control is built directly, so renewSearch does
    // not touch it.
    std::shared_ptr<FindingRingWork> ringWork(const std::string& peer = "alice", int number = 0,
                                              FindingMethod method = FindingMethod::ring) {
        auto permission = std::make_shared<const LocalFindingPermission>(true, kKey, kAccount, peer, 3, kGrant);
        FindingControlFields fields;
        fields.grant = kGrant;
        fields.sequence = 1;
        return std::make_shared<FindingRingWork>(permission,
                                                 FindingControl(tokenNumbered("Ring", number), method, 3, fields),
                                                 tokenNumbered("RingWork", number), [this] { return permitted; });
    }

    std::shared_ptr<FindingUwbWork> uwbWork(FindingUwbRole role, std::optional<std::string> parent = std::nullopt,
                                            std::int64_t optionRevision = 7) {
        // The default option revision of 7 equals the one the native double reports after a claim.
        // A test of a stale revision has to pass another number.
        FindingUwbWork::Owner owner{kAccount, "alice", kKey, tokenNumbered("Search", 0), kGrant, std::move(parent), 3,
                                    optionRevision, role};
        return std::make_shared<FindingUwbWork>(
            owner, [this] { return uwbCurrent; }, [this] { return ranging; }, [this] { return uwbLeft; },
            [] {}, tokenNumbered("UwbWork", 0));
    }

    std::shared_ptr<FindingFeedbackWork> feedbackWork() {
        return std::make_shared<FindingFeedbackWork>(
            kAccount, "alice", kKey, tokenNumbered("Search", 0), kGrant, 3, true, false, [] { return true; },
            [this] { return feedbackLeft; },
            [this]() -> std::optional<FindingSignalReading> { return reading; }, tokenNumbered("Feedback", 0));
    }

    std::shared_ptr<FindingPointCaptureWork> pointWork() {
        return std::make_shared<FindingPointCaptureWork>(kAccount, [] { return true; }, [this] { return pointLeft; },
                                                         tokenNumbered("PointId", 0), tokenNumbered("Point", 0));
    }

    PlatformChannels channels;
    // Built on `channels`, so it must be declared after it.
    testing::FindingNativeDouble native{channels};
    std::shared_ptr<HeldOwnership> ownership = std::make_shared<HeldOwnership>();
    // In microseconds, and moved by the test alone. Taking it below its value at the last native
    // reading makes the host refuse deadlines.
    std::int64_t stopwatch = 1000000;
    std::vector<std::string> reported;
    std::vector<FindingNativeRevocation> withdrawn;
    std::optional<SharedResult<void>> withdrawalGate;
    bool withdrawalFails = false;
    // Runs makeHost while the fixture is being built, so the channels, double, lock and callback
    // fields must stay above this line. Being declared after them, the host is also destroyed
    // before them.
    std::shared_ptr<FindingNativeHost> host = makeHost();

    // The search states' own time, separate from the host's stopwatch and from the native clock.
    ProtocolTime now{std::chrono::seconds(1767225600)};
    bool permitted = true;
    std::vector<std::shared_ptr<FindingSearchState>> states;
    bool uwbCurrent = true;
    bool ranging = true;
    std::chrono::microseconds uwbLeft = 15s;
    std::chrono::microseconds feedbackLeft = 15s;
    std::chrono::microseconds pointLeft = 15s;
    std::optional<FindingSignalReading> reading;
};

}  // namespace ulvox::finding::native_test
