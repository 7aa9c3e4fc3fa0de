/*
 * Answers message reads from a small vector and falls back to the injected lookup, taking the
 * service's revision before and after the awaited read. A result is kept only when both revisions
 * match, and a kept entry is checked against the revision and the validator again on each later
 * read.
 */
#include "ulvoxen_app/files/transfer/incoming/incoming_file_message_cache.h"

#include <algorithm>

#include <QCoroTask>

#include "ulvox_protocol/file_transfer.h"
#include "ulvoxen_app/storage/history/database_service.h"

namespace ulvox {

IncomingFileMessageCache::IncomingFileMessageCache(DatabaseService& service, Lookup lookup, Validator isValidated)
    : m_service(service), m_lookup(std::move(lookup)), m_isValidated(std::move(isValidated)) {}

std::optional<std::int64_t> IncomingFileMessageCache::currentRevision() const {
    if (m_service.pendingMutations() != 0 || m_service.isClosed()) return std::nullopt;
    return m_service.mutationSequence();
}

// A missing file size counts as zero, so such a message is not kept, and neither is one that
// already has a file path.
bool IncomingFileMessageCache::cacheable(const Message& message) const {
    return !message.sent && message.messageType == MessageType::file && !message.filePath &&
           message.status != MessageStatus::cancelled && message.fileSize.value_or(0) > kMaxMemoryTransferBytes &&
           m_isValidated(message);
}

QCoro::Task<std::optional<Message>> IncomingFileMessageCache::readMessage(std::string uniqueId) {
    const auto before = currentRevision();
    const auto found = std::find_if(m_entries.begin(), m_entries.end(),
                                    [&uniqueId](const Entry& entry) { return entry.uniqueId == uniqueId; });
    if (found != m_entries.end()) {
        if (before && found->revision == *before && m_isValidated(found->message)) {
            std::optional<Message> cached = found->message;
            co_return cached;
        }
        // Also reached while a mutation is pending: there is then no revision to compare, so the
        // entry goes even if its message did not change.
        m_entries.erase(found);
    }

    auto lookup = m_lookup(uniqueId);
    auto message = co_await lookup;
    // A mutation between the two revisions may have changed the message
    // after it was read: such a read is answered but not kept.
    if (message && before && before == currentRevision() && cacheable(*message)) {
        // Another read of the same id may have kept it while this one waited.
        std::erase_if(m_entries, [&uniqueId](const Entry& entry) { return entry.uniqueId == uniqueId; });
        // Hits do not reorder the entries, so the one kept longest ago goes, not the one least
        // recently read.
        if (m_entries.size() >= kMaxEntries) m_entries.erase(m_entries.begin());
        m_entries.push_back({uniqueId, *message, *before});
    }
    co_return message;
}

}  // namespace ulvox
