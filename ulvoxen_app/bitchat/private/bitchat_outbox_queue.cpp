/*
 * Keeps the parts of a private outbox in memory, in the order they were first put, and checks a
 * part against its stored row and the link's size limit. A part is built as text with a body, or
 * as a file with a name, digest and length but no body. The queue looks entries up by message
 * identifier, and put keeps one entry per identifier.
 */
#include "ulvoxen_app/bitchat/private/bitchat_outbox_queue.h"

#include <algorithm>
#include <utility>

#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox::bitchat {

namespace {

constexpr const char* kImageMime = "image/jpeg";
constexpr const char* kVoiceMime = "audio/mp4";

}  // namespace

BitchatOutboxPart BitchatOutboxPart::text(BitchatStoredPart part) {
    BitchatOutboxPart made;
    made.messageId = std::move(part.messageId);
    made.body = std::move(part.body);
    return made;
}

BitchatOutboxPart BitchatOutboxPart::file(std::string messageId, std::string fileName, std::string digest,
                                          std::int64_t byteLength, BitchatStoredKind kind) {
    BitchatOutboxPart made;
    made.messageId = std::move(messageId);
    made.kind = kind;
    made.fileName = std::move(fileName);
    made.digest = std::move(digest);
    made.byteLength = byteLength;
    return made;
}

// The row of a file part must hold an empty body. Name, digest and length are not compared here,
// so a match does not prove that the file is the same.
bool BitchatOutboxPart::matches(const SqlRow& row) const {
    if (row.get("message_id").optionalText() != messageId) return false;
    if (row.get("message_type").optionalInteger() != storedValue(kind)) return false;
    const std::string expected = isFile() ? std::string() : body;
    return row.get("body").optionalText() == expected;
}

std::string BitchatOutboxPart::mimeType() const {
    if (kind == BitchatStoredKind::image) return kImageMime;
    if (kind == BitchatStoredKind::voice) return kVoiceMime;
    throw BitchatHistoryConflict();
}

// The limit depends on the frame size passed in, so a part that fits one link can fail on another.
// A length equal to the limit passes: with a maximum of 1000, 1000 is accepted and 1001 throws.
void BitchatOutboxPart::requireBudget(std::int64_t frameBytes) const {
    if (kind == BitchatStoredKind::image) {
        const auto budget = BitchatMediaBudget::forLink(fileName, true, frameBytes, kImageMime, BitchatMediaKind::image);
        if (byteLength > budget.maximumBytes) throw BitchatImageTooLarge();
        return;
    }
    if (kind == BitchatStoredKind::voice) {
        const auto budget = BitchatVoiceBudget::forLink(fileName, true, frameBytes);
        if (byteLength > budget.maximumBytes()) throw BitchatVoiceTooLarge();
        return;
    }
    throw BitchatHistoryConflict();
}

BitchatOutboxQueue::Entry BitchatOutboxQueue::find(const std::string& messageId) const {
    const auto found = std::find_if(m_entries.begin(), m_entries.end(),
                                    [&messageId](const Entry& entry) { return entry->part.messageId == messageId; });
    return found == m_entries.end() ? nullptr : *found;
}

// Replacing in place keeps the part's position in the queue. The entry must not be null, since the
// lookups dereference it.
void BitchatOutboxQueue::put(Entry entry) {
    for (auto& held : m_entries) {
        if (held->part.messageId == entry->part.messageId) {
            held = std::move(entry);
            return;
        }
    }
    m_entries.push_back(std::move(entry));
}

bool BitchatOutboxQueue::remove(const std::string& messageId) {
    return std::erase_if(m_entries, [&messageId](const Entry& entry) { return entry->part.messageId == messageId; }) >
           0;
}

// Compares the entry itself, not its identifier, so a holder of an entry that put has since
// replaced cannot remove the replacement.
bool BitchatOutboxQueue::removeEntry(const Entry& entry) {
    return std::erase_if(m_entries, [&entry](const Entry& held) { return held == entry; }) > 0;
}

}  // namespace ulvox::bitchat
