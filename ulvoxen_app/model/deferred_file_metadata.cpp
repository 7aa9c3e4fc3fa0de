/*
 * Takes the id, size and hash out of a file offer and refuses envelopes of any other form. read()
 * first has plainFileOffer() check the types, the two devices and the fields that must not appear,
 * and only then looks at the metadata. Each of the two stages throws a FormatError with its own
 * message.
 */
#include "ulvoxen_app/model/deferred_file_metadata.h"

#include <algorithm>
#include <array>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {

namespace {

// These are refused only when they hold a value, so an offer with "filePath" set to null still
// passes.
constexpr std::array<std::string_view, 6> kDeferredFileRefusedValues{"filePath", "filePayloadId", "conversationId",
                                                                     "location", "arrival",       "sosUpdate"};
// Transfer state that never belongs in an offer, refused even when null.
constexpr std::array<std::string_view, 4> kDeferredFileRefusedKeys{"chunk", "chunks", "fileSegment", "done"};
constexpr std::size_t kDeferredFileHashLength = 64;

// A missing or non-text field counts as a mismatch.
bool deferredTextIs(const ValueMap& map, std::string_view key, std::string_view expected) {
    const auto* text = map.get(key).text();
    return text != nullptr && *text == expected;
}

// The recipient comes before the sender and both are string views, so swapped arguments would
// compile and then refuse genuine offers.
bool plainFileOffer(const Value& envelope, std::string_view recipient, std::string_view sender) {
    const auto* map = envelope.map();
    if (map == nullptr || !deferredTextIs(*map, "type", "file")) return false;
    const auto* payload = map->get("payload").map();
    if (payload == nullptr || !deferredTextIs(*payload, "messageType", "file") ||
        !deferredTextIs(*payload, "fromDeviceId", sender) || !deferredTextIs(*payload, "toDeviceId", recipient)) {
        return false;
    }
    const bool carriesValue = std::any_of(kDeferredFileRefusedValues.begin(), kDeferredFileRefusedValues.end(),
                                          [payload](std::string_view key) { return !payload->get(key).isNull(); });
    // contains() is used here where get() served above, because a key that is present with null
    // must also refuse: "chunk": null fails, "location": null does not.
    const bool carriesKey = std::any_of(kDeferredFileRefusedKeys.begin(), kDeferredFileRefusedKeys.end(),
                                        [payload](std::string_view key) { return payload->contains(key); });
    // An "sos" that is absent or false does not refuse the offer.
    return !carriesValue && !carriesKey && !payload->get("sos").isTrue();
}

bool lowerHexDigest(const std::string& text) {
    return text.size() == kDeferredFileHashLength && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace

DeferredFileMetadata DeferredFileMetadata::read(const Value& envelope, std::string_view recipientDeviceId,
                                                std::string_view senderDeviceId) {
    if (!plainFileOffer(envelope, recipientDeviceId, senderDeviceId)) {
        throw FormatError("Invalid protected file offer");
    }
    // Both dereferences rely on plainFileOffer() having found these two maps, so this line must
    // stay after that check.
    const ValueMap& payload = *envelope.map()->get("payload").map();
    const auto* uniqueId = payload.get("uniqueId").text();
    const auto* fileSize = payload.get("fileSize").integer();
    const auto* fileHash = payload.get("fileHash").text();
    // Each null test must stand before the use of its pointer, as && stops at the first false. A
    // size of 0 is accepted, -1 is not. The id's limit counts UTF-16 code units, while the hash
    // must be 64 lower-case hex digits.
    const bool valid = uniqueId != nullptr && isValidUtf8(*uniqueId) && !uniqueId->empty() &&
                       utf16Length(*uniqueId) <= kMaxUniqueIdLength && fileSize != nullptr && *fileSize >= 0 &&
                       *fileSize <= kMaxFileSize && fileHash != nullptr && lowerHexDigest(*fileHash);
    if (!valid) throw FormatError("Invalid protected file metadata");
    return DeferredFileMetadata{*uniqueId, *fileSize, *fileHash};
}

}  // namespace ulvox
