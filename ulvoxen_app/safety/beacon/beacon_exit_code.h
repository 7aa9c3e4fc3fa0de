// The exit code of a beacon and the count of wrong tries at it.
//
// BeaconExitCode keeps only a random salt and the Argon2id digest of the six
// digits, never the digits: a phone handed to someone else must not give
// its release away to whoever reads its storage. The derivation costs
// 19,456 KiB and two passes, so it runs on a worker thread and the event
// loop keeps turning meanwhile.
//
// BeaconExitAttempts counts wrong tries in the beacon record and, from the
// fifth on, makes each further try wait on the native host's boot clock
// (elapsed time since the device started). The count lives in the local
// record and only a try typed on this phone moves it, so no peer can lock
// the owner out.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/value.h"

namespace ulvox::safety {

inline constexpr const char* kInvalidOwnerCode = "Invalid owner code";
inline constexpr const char* kInvalidSavedOwnerCode = "Invalid saved owner code";
inline constexpr const char* kInvalidSavedAttempts = "Invalid saved owner code attempts";
inline constexpr const char* kClockUnavailable = "Owner code clock unavailable";
inline constexpr const char* kRetryDelayed = "Owner code retry is delayed";

// The derivation's parameters; stored digests stay comparable only while
// they stay the same.
inline constexpr std::size_t kExitCodeSaltBytes = 16;
inline constexpr std::size_t kExitCodeDigestBytes = 32;
inline constexpr unsigned long long kExitCodePasses = 2;
inline constexpr std::size_t kExitCodeMemoryKiB = 19456;

// A reading of the native host's boot clock: `boot` changes when the
// device starts again, `elapsedMs` only runs forward within one boot.
struct BeaconClockReading {
    std::int64_t boot = 0;
    std::int64_t elapsedMs = 0;
};

// An exit try that must wait; carries what is left of the delay.
class BeaconCodeDelayed : public StateError {
public:
    explicit BeaconCodeDelayed(std::chrono::milliseconds remaining)
        : StateError("Owner code retry is delayed"), m_remaining(remaining) {}
    std::chrono::milliseconds remaining() const { return m_remaining; }

private:
    std::chrono::milliseconds m_remaining;
};

// Argon2id 1.3, one lane, 19,456 KiB, two passes, 32 bytes, of the code's
// characters under the salt. Blocking: callers run it on a worker.
// StateError when the derivation itself fails (out of memory).
SecretBytes deriveBeaconDigest(const SecretBytes& code, ByteView salt);

// Overwrites typed digits in place: a moved-from short string keeps its
// characters in its own buffer.
void wipeText(std::string& text);

// Wipes the text when the scope ends, on every path out of it.
class ScopedTextWipe {
public:
    explicit ScopedTextWipe(std::string& text) : m_text(text) {}
    ~ScopedTextWipe() { wipeText(m_text); }
    ScopedTextWipe(const ScopedTextWipe&) = delete;
    ScopedTextWipe& operator=(const ScopedTextWipe&) = delete;

private:
    std::string& m_text;
};

// Every operation that takes typed digits wipes its copy of them once they
// are in wipeable memory; callers wipe their own.
class BeaconExitCode {
public:
    BeaconExitCode(Bytes salt, SecretBytes digest);
    BeaconExitCode(const BeaconExitCode& other) : m_salt(other.m_salt), m_digest(other.m_digest.copy()) {}
    BeaconExitCode& operator=(const BeaconExitCode& other);
    BeaconExitCode(BeaconExitCode&&) noexcept = default;
    BeaconExitCode& operator=(BeaconExitCode&&) noexcept = default;

    // Exactly six ASCII digits.
    static bool validFormat(std::string_view code);
    // Six digits with at least two different ones that are no run of six
    // ascending or descending digits (runs do not wrap from 9 to 0).
    static bool mayChoose(std::string_view code);
    // FormatError kInvalidOwnerCode unless mayChoose; draws a fresh salt
    // and derives the digest on a worker.
    static QCoro::Task<BeaconExitCode> create(std::string code);
    // The same with a given salt, for digests that must be reproduced.
    static QCoro::Task<BeaconExitCode> createWithSalt(std::string code, Bytes salt);

    // False at once for a code of another form; otherwise derives on a
    // worker and compares in constant time.
    QCoro::Task<bool> matches(std::string code) const;

    // [1, salt, digest], both in standard base64 with padding.
    Value toJson() const;
    // FormatError kInvalidSavedOwnerCode for any other shape or length, or
    // the base64 decoder's own error.
    static BeaconExitCode fromJson(const Value& value);

    const Bytes& salt() const { return m_salt; }
    ByteView digest() const { return m_digest.view(); }

private:
    Bytes m_salt;
    SecretBytes m_digest;
};

class BeaconExitAttempts {
public:
    static constexpr int kMaxFailures = 9;

    BeaconExitAttempts() = default;
    // FormatError kInvalidSavedAttempts outside failures 0..9 or for a
    // negative boot or retryAt.
    BeaconExitAttempts(int failures, std::int64_t boot, std::int64_t retryAt);

    int failures() const { return m_failures; }
    std::int64_t boot() const { return m_boot; }
    std::int64_t retryAt() const { return m_retryAt; }

    // The wait after n counted tries: none up to 4, then 60 s, 300 s, 900 s
    // for 7 and 8, and 3,600 s from 9.
    static std::chrono::milliseconds delayFor(int failures);

    // What is left of the delay at the reading: all of it on another boot.
    // FormatError kClockUnavailable for a negative reading.
    std::chrono::milliseconds remaining(const BeaconClockReading& reading) const;
    // After a restart a pending delay starts again in full; otherwise the
    // same attempts. `changed` tells which.
    BeaconExitAttempts restore(const BeaconClockReading& reading, bool* changed = nullptr) const;
    // One more counted try. StateError kRetryDelayed while a delay remains.
    BeaconExitAttempts reserve(const BeaconClockReading& reading) const;

    // [failures, boot, retryAt].
    Value toJson() const;
    // FormatError kInvalidSavedAttempts for anything but three integers in
    // their ranges.
    static BeaconExitAttempts fromJson(const Value& value);

    bool operator==(const BeaconExitAttempts&) const = default;

private:
    int m_failures = 0;
    std::int64_t m_boot = 0;
    std::int64_t m_retryAt = 0;
};

}  // namespace ulvox::safety
