// Feeds arbitrary text to the reader of the stored beacon record, as a
// damaged history could hold it: the reader either refuses it with a
// FormatError or gives a record within its bounds (at most 1000 contacts,
// at most nine counted tries, a 24-character id, a 16-byte salt and a
// 32-byte digest) whose written form reads back to the same text. The
// tries' clock operations then stay within their range for any reading.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/safety/beacon/beacon_record.h"

namespace {

using ulvox::fuzz::require;
namespace safety = ulvox::safety;

constexpr const char* kOwner = "profile-owner";

void checkAttempts(const safety::BeaconExitAttempts& attempts, std::int64_t boot, std::int64_t elapsed) {
    const safety::BeaconClockReading reading{boot, elapsed};
    try {
        const auto left = attempts.remaining(reading);
        require(left.count() >= 0 && left <= safety::BeaconExitAttempts::delayFor(attempts.failures()));
        const safety::BeaconExitAttempts restored = attempts.restore(reading);
        require(restored.failures() == attempts.failures());
        if (restored.remaining(reading).count() == 0) {
            const safety::BeaconExitAttempts counted = restored.reserve(reading);
            require(counted.failures() >= 1 && counted.failures() <= safety::BeaconExitAttempts::kMaxFailures);
        }
    } catch (const ulvox::FormatError&) {
        // A negative reading, or one too close to the integer limit.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const safety::BeaconRecord record = safety::BeaconRecord::decode(text, kOwner);
        require(record.owner() == kOwner);
        require(record.id().size() == 24);
        require(record.configuration()->contacts().size() <= ulvox::BeaconConfiguration::kMaxContacts);
        require(record.code().salt().size() == safety::kExitCodeSaltBytes);
        require(record.code().digest().size() == safety::kExitCodeDigestBytes);
        const std::string written = record.encode();
        require(safety::BeaconRecord::decode(written, kOwner).encode() == written);
        // The last sixteen bytes, when there are that many, as a clock reading.
        if (size >= 16) {
            std::int64_t boot = 0;
            std::int64_t elapsed = 0;
            std::memcpy(&boot, data + size - 16, 8);
            std::memcpy(&elapsed, data + size - 8, 8);
            checkAttempts(record.attempts(), boot, elapsed);
        }
        checkAttempts(record.attempts(), record.attempts().boot(), record.attempts().retryAt());
    } catch (const ulvox::FormatError&) {
    }
    return 0;
}
