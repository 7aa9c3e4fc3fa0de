// The file keys of a private outbox record: what admission and the attempts
// read and write beside the record's own members. A record is rewritten
// whole, so every edit starts from the stored record and keeps what it does
// not touch.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/messaging/private_outbox.h"

namespace ulvox::file_keys {

inline constexpr const char* kPreparedFileHash = "preparedFileHash";
inline constexpr const char* kPreparedVideoSafe = "preparedVideoSafe";
inline constexpr const char* kFileNextAttempt = "fileNextAttempt";
inline constexpr const char* kFastLaneAttempt = "fastLaneAttempt";
inline constexpr const char* kFileFastRetryBase = "fileFastRetryBase";
inline constexpr const char* kFileAvailabilityRetries = "fileAvailabilityRetries";
inline constexpr const char* kFileAwaitingAcceptance = "fileAwaitingAcceptance";
inline constexpr const char* kFileIntegrityFailed = "fileIntegrityFailed";

// True only for a stored bool true.
bool flag(const PrivateOutboxRecord& record, const char* name);
std::optional<bool> boolean(const PrivateOutboxRecord& record, const char* name);
std::optional<std::int64_t> integer(const PrivateOutboxRecord& record, const char* name);
std::optional<std::string> text(const PrivateOutboxRecord& record, const char* name);
// A missing or unreadable time counts as none.
std::optional<ProtocolTime> time(const PrivateOutboxRecord& record, const char* name);
// The prepared hash when it is 64 lower-case hexadecimal digits.
std::optional<std::string> preparedHash(const PrivateOutboxRecord& record);

// The record with `edit` applied to its members.
PrivateOutboxRecord edited(const PrivateOutboxRecord& record, const std::function<void(ValueMap&)>& edit);
void setTime(ValueMap& members, const char* name, ProtocolTime at);

}  // namespace ulvox::file_keys
