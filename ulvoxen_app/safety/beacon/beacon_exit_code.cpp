/*
 * Checks and stores the six-digit code that ends a beacon, and works out how long the next try at
 * it must wait. Saved codes and attempts are lists of three entries, whose shape and ranges are
 * checked before an object is built from them. The methods on the attempts change nothing in
 * place: restore and reserve return new values, which the caller has to save. A caller restores
 * against a fresh clock reading, asks what remains, and reserves the try before it compares the
 * code.
 */
#include "ulvoxen_app/safety/beacon/beacon_exit_code.h"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "ulvox_protocol/encoding.h"

namespace ulvox::safety {

namespace {

// A code is refused when it occurs inside one of these two: 234567 is found in the first, 890123
// in neither.
constexpr std::string_view kAscending = "0123456789";
constexpr std::string_view kDescending = "9876543210";
constexpr std::size_t kCodeLength = 6;

}  // namespace

void wipeText(std::string& text) {
    // The bytes are overwritten before the clear, because clearing only resets the length and
    // would leave the digits in the buffer.
    wipeMemory(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
    text.clear();
}

BeaconExitCode::BeaconExitCode(Bytes salt, SecretBytes digest) : m_salt(std::move(salt)), m_digest(std::move(digest)) {
    // The members are tested and not the parameters, which have already been moved from.
    if (m_salt.size() != kExitCodeSaltBytes || m_digest.size() != kExitCodeDigestBytes) {
        throw FormatError(kInvalidSavedOwnerCode);
    }
}

BeaconExitCode& BeaconExitCode::operator=(const BeaconExitCode& other) {
    if (this != &other) {
        m_salt = other.m_salt;
        m_digest = other.m_digest.copy();
    }
    return *this;
}

bool BeaconExitCode::validFormat(std::string_view code) {
    return code.size() == kCodeLength && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool BeaconExitCode::mayChoose(std::string_view code) {
    if (!validFormat(code)) return false;
    // Only six equal digits leave a single member in the set; 111112 passes this test.
    if (std::set<char>(code.begin(), code.end()).size() < 2) return false;
    return kAscending.find(code) == std::string_view::npos && kDescending.find(code) == std::string_view::npos;
}

Value BeaconExitCode::toJson() const {
    return Value(ValueList{Value(1), Value(base64Encode(m_salt)), Value(base64Encode(m_digest.view()))});
}

BeaconExitCode BeaconExitCode::fromJson(const Value& value) {
    const auto invalid = [] { return FormatError(kInvalidSavedOwnerCode); };
    const ValueList* list = value.list();
    // The length comes first because the indexing below relies on three entries.
    if (!list || list->size() != 3) throw invalid();
    const std::int64_t* version = (*list)[0].integer();
    if (!version || *version != 1 || !(*list)[1].isText() || !(*list)[2].isText()) throw invalid();
    Bytes salt = base64Decode(*(*list)[1].text());
    SecretBytes digest = base64DecodeSecret(*(*list)[2].text());
    if (salt.size() != kExitCodeSaltBytes || digest.size() != kExitCodeDigestBytes) throw invalid();
    return BeaconExitCode(std::move(salt), std::move(digest));
}

BeaconExitAttempts::BeaconExitAttempts(int failures, std::int64_t boot, std::int64_t retryAt)
    : m_failures(failures), m_boot(boot), m_retryAt(retryAt) {
    if (failures < 0 || failures > kMaxFailures || boot < 0 || retryAt < 0) throw FormatError(kInvalidSavedAttempts);
}

std::chrono::milliseconds BeaconExitAttempts::delayFor(int failures) {
    using std::chrono::seconds;
    if (failures <= 4) return std::chrono::milliseconds(0);
    if (failures == 5) return seconds(60);
    if (failures == 6) return seconds(300);
    if (failures <= 8) return seconds(900);
    return seconds(3600);
}

namespace {

// The longest delay is added to the reading, so a reading that close to the
// integer limit is refused like a negative one.
constexpr std::int64_t kLargestElapsed = std::numeric_limits<std::int64_t>::max() - 3'600'000;

void checkReading(const BeaconClockReading& reading) {
    if (reading.boot < 0 || reading.elapsedMs < 0 || reading.elapsedMs > kLargestElapsed) {
        throw FormatError(kClockUnavailable);
    }
}

}  // namespace

std::chrono::milliseconds BeaconExitAttempts::remaining(const BeaconClockReading& reading) const {
    checkReading(reading);
    const std::chrono::milliseconds delay = delayFor(m_failures);
    // With four failures or fewer the saved boot and moment play no part, so a try is free on any
    // boot.
    if (delay.count() == 0) return delay;
    if (reading.boot != m_boot) return delay;
    // Both are at least zero, so the difference cannot overflow.
    const std::int64_t left = m_retryAt - reading.elapsedMs;
    // The upper bound keeps a saved moment that lies too far ahead from lengthening the wait. With
    // five failures and a moment of 500,000, a reading of 470,000 leaves 30,000 ms, and a reading
    // of 100,000 leaves 60,000, not 400,000.
    return std::chrono::milliseconds(std::clamp<std::int64_t>(left, 0, delay.count()));
}

BeaconExitAttempts BeaconExitAttempts::restore(const BeaconClockReading& reading, bool* changed) const {
    checkReading(reading);
    const std::chrono::milliseconds delay = delayFor(m_failures);
    if (reading.boot == m_boot || delay.count() == 0) {
        if (changed) *changed = false;
        return *this;
    }
    if (changed) *changed = true;
    // Elapsed times of two boots cannot be compared, so even a delay that had run out before the
    // restart begins again. Six failures read at 10,000 ms give a new moment of 310,000.
    return BeaconExitAttempts(m_failures, reading.boot, reading.elapsedMs + delay.count());
}

BeaconExitAttempts BeaconExitAttempts::reserve(const BeaconClockReading& reading) const {
    if (remaining(reading).count() != 0) throw StateError(kRetryDelayed);
    // The count stops at nine, so each try after that costs another hour. Four failures reserved
    // at 20,000 ms become five with a moment of 80,000.
    const int counted = std::clamp(m_failures + 1, 0, kMaxFailures);
    return BeaconExitAttempts(counted, reading.boot, reading.elapsedMs + delayFor(counted).count());
}

Value BeaconExitAttempts::toJson() const { return Value(ValueList{Value(m_failures), Value(m_boot), Value(m_retryAt)}); }

BeaconExitAttempts BeaconExitAttempts::fromJson(const Value& value) {
    const auto invalid = [] { return FormatError(kInvalidSavedAttempts); };
    const ValueList* list = value.list();
    if (!list || list->size() != 3) throw invalid();
    const std::int64_t* failures = (*list)[0].integer();
    const std::int64_t* boot = (*list)[1].integer();
    const std::int64_t* retryAt = (*list)[2].integer();
    // The count is tested at its full width, before the cast could narrow a huge number into the
    // range; a negative boot or moment is left to the constructor, which throws the same error.
    if (!failures || !boot || !retryAt || *failures < 0 || *failures > kMaxFailures) throw invalid();
    return BeaconExitAttempts(static_cast<int>(*failures), *boot, *retryAt);
}

}  // namespace ulvox::safety
