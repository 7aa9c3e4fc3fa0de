// The stored forms of ringing, in the feature records of the history
// database, all keyed per contact on the SHA-256 of its identifier:
// - StoredFindingRing, the rung device's journal record of the latest ring
//   command it admitted from a contact ("finding_ring_v1:" and the account);
// - QueuedFindingRing, the ringing device's queued command with its time
//   budget ("finding_ring_outbox_v1:" and the account);
// - FindingRingSource, the last command issued to a contact, which outlives
//   the queued one so that the next ring under the same grant continues its
//   sequence ("finding_ring_source_v1:" and the account).
// Every reader refuses malformed or foreign text with a FormatError of its
// own; what a reader accepts writes back as the same text.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "ulvox_protocol/finding/finding_control.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"

namespace ulvox::finding {

inline constexpr const char* kInvalidFindingRingJournal = "Invalid finding ring journal";
inline constexpr const char* kInvalidFindingRingBinding = "Invalid finding ring binding";
inline constexpr const char* kForeignFindingRingJournal = "Foreign finding ring journal";
inline constexpr const char* kInvalidQueuedFindingRing = "Invalid queued finding ring";
inline constexpr const char* kInvalidFindingRingOwner = "Invalid finding ring owner";
inline constexpr const char* kInvalidFindingRingCheckpoint = "Invalid finding ring checkpoint";
inline constexpr const char* kInvalidFindingRingDeadline = "Invalid finding ring deadline";
inline constexpr const char* kInvalidFindingRingControl = "Invalid finding ring control";
inline constexpr const char* kInvalidFindingDateTime = "Invalid date format";
inline constexpr const char* kInvalidFindingSourceCounter = "Invalid finding source counter";

inline constexpr const char* kFindingRingJournalPrefix = "finding_ring_v1:";
inline constexpr const char* kFindingRingOutboxPrefix = "finding_ring_outbox_v1:";
inline constexpr const char* kFindingRingSourcePrefix = "finding_ring_source_v1:";

// How long a queued command may keep being sent: one day.
inline constexpr std::int64_t kFindingRingBudgetMs = 86400000;

// A ring or a ring stop.
bool findingRingCommand(FindingMethod method);
// FormatError kInvalidFindingRingOwner unless the account and fingerprint
// are 64 lowercase hexadecimal characters and the contact is valid.
void checkFindingRingBinding(const std::string& owner, const std::string& peer, const std::string& fingerprint);
// FormatError kInvalidFindingRingControl unless the value is a ring or
// ring stop control.
FindingControl findingRingControl(const Value& value);

class StoredFindingRing {
public:
    std::string owner;
    std::string peer;
    std::string key;
    std::string nativeToken;
    FindingControl control;
    std::optional<bool> result;
    bool stopped = false;

    ValueMap toJson() const;
    std::string toJsonText() const;
    // FormatError kInvalidFindingRingJournal, kInvalidFindingRingBinding, or
    // the control's own error for a native token that is no identifier.
    static StoredFindingRing parse(const Value& value);

    bool operator==(const StoredFindingRing&) const = default;
};

class QueuedFindingRing {
public:
    std::string owner;
    std::string peer;
    std::string fingerprint;
    FindingControl control;
    ProtocolTime checkpoint;
    ProtocolTime until;
    std::int64_t remainingMs = 0;

    // A command queued now with the whole budget.
    static QueuedFindingRing fresh(std::string owner, std::string peer, std::string fingerprint,
                                   FindingControl control, ProtocolTime now);

    // Zero before the checkpoint (a clock set back ends the command), else
    // the smaller of the budget and the time to `until`.
    std::int64_t remaining(ProtocolTime now) const;
    // The same command re-based at now.
    QueuedFindingRing rebased(ProtocolTime now) const;
    bool sameOperation(const QueuedFindingRing& other) const;

    ValueMap toJson() const;
    std::string toJsonText() const;
    // FormatError kInvalidQueuedFindingRing, kInvalidFindingRingOwner,
    // kInvalidFindingRingCheckpoint, kInvalidFindingDateTime,
    // kInvalidFindingRingDeadline or kInvalidFindingRingControl, checked in
    // that order.
    static QueuedFindingRing parse(const Value& value);

    bool operator==(const QueuedFindingRing&) const = default;
};

class FindingRingSource {
public:
    std::string owner;
    std::string peer;
    std::string fingerprint;
    FindingControl control;

    ValueMap toJson() const;
    std::string toJsonText() const;
    // FormatError kInvalidFindingSourceCounter unless it is a counter of
    // this account and contact.
    static FindingRingSource parse(const Value& value, const std::string& owner, const std::string& peer);

    bool operator==(const FindingRingSource&) const = default;
};

// Same identifier, grant, revision, sequence and method.
bool sameFindingRingCommand(const FindingControl& a, const FindingControl& b);

// Thrown when the outbox holds 1000 contacts, or a live stop blocks a new
// ring. A marker, not an Error: callers tell it from storage failures.
class FindingRingOutboxFull : public std::exception {
public:
    const char* what() const noexcept override { return "FindingRingOutboxFull"; }
};

}  // namespace ulvox::finding
