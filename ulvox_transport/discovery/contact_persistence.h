// The persistence hooks of the discovery identity. The transport service
// owns the secure key store and hands the discovery identity three writers:
// a plain write of the device identity with its current metadata, and two
// compare-and-swap writes for the changes the user confirmed in person
// (recording a contact, replacing a contact's identity). A compare-and-swap
// write stores a snapshot only over the stored state it expects, confirms it
// by reading it back, and calls `publish` once after confirmation while
// `current` holds; the discovery identity changes its memory only there.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/secret_json.h"
#include "ulvox_protocol/value.h"
#include "ulvox_transport/transport_errors.h"

namespace ulvox {

// The "discovery" metadata as it is written: the state, with null in place
// of each secret, and those secrets, placed from within the identity's
// metadata ("discovery" first).
struct DiscoverySnapshot {
    ValueMap state;
    SecretMembers secrets;
};

// The marker a stored in-person recording leaves under "contactRecordings":
// the fingerprint of the recorded identity and the transcript of the session
// that recorded it.
struct PendingContactPair {
    std::string fingerprint;
    std::string transcript;

    bool operator==(const PendingContactPair&) const = default;
};

// What the store must find before it writes: the contact absent (no
// fingerprint) or present with the identity keys of that fingerprint.
struct ExpectedContactState {
    std::string contactId;
    std::optional<std::string> fingerprint;

    bool operator==(const ExpectedContactState&) const = default;
};

// One write of an in-person recording: the expected stored state, the
// marker that must already be stored, and whether the recording may go on in
// memory alone when the store refuses the write.
struct RecordedContactWrite {
    bool allowTemporary = false;
    ExpectedContactState expected;
    std::optional<PendingContactPair> pending;
};

// Writes the device identity with its current metadata ("discovery"
// included). The transport service's writer reports no failure of its own.
using SaveIdentity = std::function<QCoro::Task<void>()>;

// Writes the device identity with `snapshot` as its "discovery" metadata over
// the expected stored state; calls `publish` once, after the write was read
// back, while `current` holds. Every failure passes to the caller; a failure
// after the match puts the previously stored record back first.
using SaveContactSnapshot = std::function<QCoro::Task<void>(
    DiscoverySnapshot snapshot, ExpectedContactState expected, std::function<bool()> current, std::function<void()> publish,
    std::optional<PendingContactPair> pending, bool allowTemporary)>;

// SaveContactSnapshot for an in-person recording, with the record's values.
using SaveRecordedContact = std::function<QCoro::Task<void>(
    DiscoverySnapshot snapshot, RecordedContactWrite record, std::function<bool()> current, std::function<void()> publish)>;

}  // namespace ulvox
