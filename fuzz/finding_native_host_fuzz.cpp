// Drives the native finding host as a native shell could: claim and state
// replies with any entries, journals of any shape, native calls of every
// method with any arguments, leases reserved and prepared with replies of
// any shape, and clocks that move either way. The host must never hold
// more withdrawals than its bound, never report capabilities its state
// forbids (nothing while the profile is gone, nothing clocked once the
// native clock went back), and never keep a lease it has closed.
//
// Input: records of an operation byte (bits 0-2: the operation, bits 3-7: a
// choice) and, for operations 0 to 5, a 2-byte big-endian length and that
// many bytes of canonical CBOR, a map whose entries are laid over a reply or
// a call (anything else counts as an empty map):
//   0 the next claim reply gets the entries; initialize
//   1 the next state reply gets the entries; refresh
//   2 the native side calls the method chosen with the host binding and
//     the entries
//   3 the journal becomes the entries' "pendingRevocations"; refresh
//   4 reserve a search or a ring (choice bit 0), then prepare it; the
//     preparation's reply gets the entries
//   5 a native call aimed at the held search or ring (choice bit 0) with its
//     binding and the entries laid over it
//   6 the stopwatch moves by the choice in milliseconds, the native clock by
//     the choice minus 8 (so it may go back)
//   7 close every lease held; the profile is given up when the choice is 31
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <QCoroTask>

#include "fuzz/support/fuzz_application.h"
#include "fuzz/support/fuzz_support.h"
#include "ulvox_async/latched_gate.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/finding/finding_search_state.h"
#include "ulvoxen_app/finding/finding_work_records.h"
#include "ulvoxen_app/finding/native/finding_native_host.h"
#include "ulvoxen_app/finding/native/finding_native_leases.h"
#include "ulvoxen_app/finding/testing/finding_native_double.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/storage/files/storage_ownership.h"

namespace {

using ulvox::Value;
using ulvox::ValueMap;
using ulvox::fuzz::require;

const std::string kNativeFuzzAccount(64, 'a');
const std::string kNativeFuzzKey(64, 'b');
const std::string kNativeFuzzGrant = "R3JhbnRHcmFudEdyYW50R3Jh";

constexpr std::array<const char*, 18> kNativeFuzzMethods = {
    "stop",       "ended",     "revoke",      "searchStop",  "searchEnded", "searchRevoke",
    "feedbackStop", "feedbackEnded", "navigationFix", "navigationEnded", "pointEnded", "lostStop",
    "lostEnded",  "beaconEnded", "uwbReading", "uwbEnded",   "revocations", "unknown"};

class NativeFuzzOwnership final : public ulvox::StorageOwnership {
public:
    void release() override { held = false; }
    bool holdsLock() const override { return held; }
    bool held = true;
};

ValueMap nativeFuzzEntries(ulvox::fuzz::FuzzInput& input) {
    const std::size_t length = (std::size_t{input.byte()} << 8 | input.byte()) % 4096;
    const ulvox::Bytes bytes = input.bytes(length);
    try {
        const Value decoded = ulvox::CanonicalCbor::decode(bytes);
        if (const ValueMap* map = decoded.map()) return *map;
    } catch (const std::exception&) {
    }
    return {};
}

void nativeFuzzSettle() {
    ulvox::VirtualTimerFactory::settle();
    for (int turn = 0; turn < 4; ++turn) QCoreApplication::processEvents();
}

// Keeps the outcome of an operation while the loop turns.
template <typename T>
void nativeFuzzRun(const ulvox::SharedResult<T>& result) {
    const ulvox::SharedResult<T> kept = result;
    nativeFuzzSettle();
}

ulvox::finding::testing::FindingNativeDouble::Edit overlay(ValueMap entries) {
    return [entries](ValueMap& reply, const ValueMap&) {
        for (const auto& [key, value] : entries) reply.set(key, value);
    };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ulvox::fuzz::quietApplication();
    ulvox::fuzz::FuzzInput input(data, size);
    using namespace ulvox::finding;

    ulvox::PlatformChannels channels;
    ulvox::finding::testing::FindingNativeDouble native(channels);
    auto ownership = std::make_shared<NativeFuzzOwnership>();
    std::int64_t stopwatch = 1000000;
    FindingNativeHost::Options options;
    options.platformSupported = true;
    options.stopwatch = [&stopwatch] { return stopwatch; };
    auto host = FindingNativeHost::create(channels, kNativeFuzzAccount, [](std::exception_ptr) {}, ownership, options);
    host->bindNativeWithdrawals([](ulvox::FindingNativeRevocation) -> QCoro::Task<void> { co_return; });

    ulvox::ProtocolTime now{std::chrono::seconds(1767225600)};
    std::vector<std::shared_ptr<ulvox::FindingSearchState>> states;
    std::shared_ptr<NativeFindingSearch> search;
    std::shared_ptr<NativeFindingRing> ring;
    int number = 0;
    std::vector<ulvox::SharedResult<void>> pending;

    while (!input.rest().empty()) {
        const std::uint8_t operation = input.byte();
        const std::uint8_t choice = operation >> 3;
        switch (operation & 7) {
            case 0:
                native.edit("claim", overlay(nativeFuzzEntries(input)), 1);
                nativeFuzzRun(host->initialize());
                break;
            case 1:
                native.edit("state", overlay(nativeFuzzEntries(input)), 1);
                nativeFuzzRun(host->refresh());
                break;
            case 2: {
                ValueMap arguments = host->binding();
                for (const auto& [key, value] : nativeFuzzEntries(input)) arguments.set(key, value);
                auto call = ulvox::SharedResult<Value>::fromTask(
                    native.callApplication(kNativeFuzzMethods[choice % kNativeFuzzMethods.size()], arguments));
                nativeFuzzRun(call);
                break;
            }
            case 3: {
                const ValueMap entries = nativeFuzzEntries(input);
                const Value& list = entries.get("pendingRevocations");
                native.journal = list.list() ? *list.list() : ulvox::ValueList{};
                nativeFuzzRun(host->refresh());
                break;
            }
            case 4: {
                const ValueMap entries = nativeFuzzEntries(input);
                const std::string token = std::to_string(++number);
                const std::string id = std::string(24 - token.size(), 'S') + token;
                auto permission = std::make_shared<const ulvox::LocalFindingPermission>(
                    true, kNativeFuzzKey, kNativeFuzzAccount, "alice", 3, kNativeFuzzGrant);
                try {
                    if ((choice & 1) == 0) {
                        auto lease = std::make_shared<FindingPermissionLease>(
                            permission, ulvox::LatchedGate([] { return true; }));
                        auto state = std::make_shared<ulvox::FindingSearchState>(
                            [] { return std::string("access"); }, [] { return true; }, kNativeFuzzGrant,
                            [&now] { return now; }, 3);
                        states.push_back(state);
                        ulvox::FindingControlFields fields;
                        fields.grant = kNativeFuzzGrant;
                        fields.sequence = 1;
                        auto searchLease = state->receive(ulvox::FindingControl(id, ulvox::FindingMethod::search, 3, fields));
                        auto work = std::make_shared<FindingSearchWork>([] { return true; }, searchLease, lease,
                                                                        std::string(24 - token.size(), 'W') + token);
                        search = host->reserveSearch(work, {}, {}, {});
                        native.edit("prepareSearch", overlay(entries), 1);
                        pending.push_back(search->prepare());
                    } else {
                        ulvox::FindingControlFields fields;
                        fields.grant = kNativeFuzzGrant;
                        fields.sequence = 1;
                        auto work = std::make_shared<FindingRingWork>(
                            permission, ulvox::FindingControl(id, ulvox::FindingMethod::ring, 3, fields),
                            std::string(24 - token.size(), 'R') + token, [] { return true; });
                        ring = host->reserveRing(work, {}, {}, {});
                        native.edit("prepareRing", overlay(entries), 1);
                        pending.push_back(ring->prepare([] { return true; }));
                    }
                } catch (const std::exception&) {
                }
                nativeFuzzSettle();
                break;
            }
            case 5: {
                const ValueMap entries = nativeFuzzEntries(input);
                ValueMap arguments = (choice & 1) == 0 ? (search ? search->binding() : host->binding())
                                                       : (ring ? ring->binding() : host->binding());
                for (const auto& [key, value] : entries) arguments.set(key, value);
                const char* method = (choice & 1) == 0 ? ((choice & 2) ? "searchRevoke" : "searchStop")
                                                       : ((choice & 2) ? "revoke" : "stop");
                auto call = ulvox::SharedResult<Value>::fromTask(native.callApplication(method, arguments));
                nativeFuzzRun(call);
                break;
            }
            case 6:
                stopwatch += std::int64_t{choice} * 1000;
                native.clockMs += std::int64_t{choice} - 8;
                break;
            default: {
                if (choice == 31) ownership->held = false;
                if (search) pending.push_back(search->close());
                if (ring) pending.push_back(ring->close());
                nativeFuzzSettle();
                if (search && search->closed()) require(host->search(search->work()->token()) == nullptr);
                if (ring && ring->closed()) require(host->ring(ring->work()->nativeToken()) == nullptr);
                break;
            }
        }
        require(host->pendingRevocationCount() <= FindingNativeHost::kRevocationLimit);
        require(host->searchCount() <= FindingNativeHost::kLeaseLimit);
        if (!ownership->held) require(!host->available() && !host->canUwb() && !host->canFeedback());
        if (host->clockBroken()) require(!host->canSearch() && !host->canUwb() && !host->canLost());
        if (!host->ready()) require(!host->available());
    }
    // Whatever is still held closes once the native side answers again.
    native.edits().clear();
    ownership->held = true;
    for (const auto& lease : std::vector<std::shared_ptr<ulvox::finding::NativeFindingLease>>{search, ring}) {
        if (lease) pending.push_back(lease->close());
    }
    nativeFuzzSettle();
    return 0;
}
