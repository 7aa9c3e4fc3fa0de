// The stored forms of the watcher's side, read back with every rule
// checked: the ingress rows a stored message queued (peer data), the inbox
// records and the desktop alarms' ledger entries. Pure functions over
// text; nothing here throws on bad input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ulvoxen_app/model/private_target.h"

namespace ulvox::arrival {

// What one ingress row carries: who sent the check-in (the carrying message
// as the origin's content) and the check-in.
struct IngressEntry {
    ArrivalOrigin origin;
    ArrivalCheckIn update;
};

// None unless the data is a JSON object with a non-empty text "messageId",
// an "origin" object that makes a valid origin with that content id, and an
// "update" that makes a valid check-in.
std::optional<IngressEntry> readIngressEntry(const std::string& data);

struct InboxRecord {
    ArrivalOrigin origin;
    ArrivalWatch watch;
    bool suppressed = false;

    bool operator==(const InboxRecord&) const = default;
};

// SHA-256, in lower-case hex, of the JSON text [author, group or null, check-in id].
std::string inboxRecordKey(const ArrivalOrigin& origin, const std::string& checkInId);
// {"origin", "watch" (its checkpoint at now), "suppressed"}.
std::string inboxRecordData(const InboxRecord& record, ProtocolTime now);
// None unless the data is that form, "suppressed" absent or a boolean, and
// the id the record key of its origin and check-in.
std::optional<InboxRecord> readInboxRecord(const std::string& id, const std::string& data, ProtocolTime now);

// One desktop alarm as the ledger keeps it.
struct StoredArrivalAlarm {
    std::string key;
    std::int64_t revision = 0;
    // On the protocol clock, microseconds since the epoch.
    std::int64_t dueUs = 0;
    // On the boot clock of that boot; none without a boot clock.
    std::optional<std::int64_t> bootDueUs;
    std::string bootId;

    bool operator==(const StoredArrivalAlarm&) const = default;

    // {"revision", "dueUs", "bootDueUs" (when set), "bootId"}.
    std::string toData() const;
    // None for anything but that form, with a key of 1 to 256 characters and
    // a boot id of at most 64.
    static std::optional<StoredArrivalAlarm> fromData(const std::string& key, const std::string& data);
};

}  // namespace ulvox::arrival
