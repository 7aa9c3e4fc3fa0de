// DeferredFileMetadata: what a deferred (prekey) file offer binds. A file
// for a contact who is not reachable waits protected for that contact;
// before such an offer is sent or accepted, its envelope must be a plain,
// single file message between exactly the two expected devices, with no
// chunk, segment or location data, no SOS and no local path. The reader
// checks that and keeps the message's unique id, the file size and the
// file's SHA-256.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ulvox_protocol/value.h"

namespace ulvox {

struct DeferredFileMetadata {
    static constexpr std::size_t kMaxUniqueIdLength = 128;
    static constexpr std::int64_t kMaxFileSize = 2'000'000'000;

    // 1 to 128 UTF-16 code units.
    std::string uniqueId;
    // 0 to 2,000,000,000 bytes.
    std::int64_t fileSize = 0;
    // 64 lower-case hex digits.
    std::string fileHash;

    // From a decoded envelope {"type", "payload"} sent by sender to
    // recipient. FormatError "Invalid protected file offer" unless it is a
    // file message between exactly those devices whose payload carries no
    // "filePath", "filePayloadId", "conversationId", "location", "arrival"
    // or "sosUpdate" (null is allowed), no "sos" true and none of the keys
    // "chunk", "chunks", "fileSegment" and "done" at all; FormatError
    // "Invalid protected file metadata" for a unique id, size or digest out
    // of form.
    static DeferredFileMetadata read(const Value& envelope, std::string_view recipientDeviceId,
                                     std::string_view senderDeviceId);

    bool operator==(const DeferredFileMetadata&) const = default;
};

}  // namespace ulvox
