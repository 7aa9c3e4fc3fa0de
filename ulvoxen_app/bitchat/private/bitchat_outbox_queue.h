// The queue of a private Bitchat outbox: the parts waiting to go to the
// peer (one text part, image or voice note each), in admission order, with
// what the flush learned about their last dispatch. The queue lives in
// memory only; the history's rows stay the truth, and the outbox
// reconciles the two before it admits or writes anything.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/bitchat/bitchat_media.h"
#include "ulvoxen_app/bitchat/history/bitchat_history_store.h"

namespace ulvox::bitchat {

// One queued part: a text part (its stored part) or a file part (the
// stable media identifier, file name, digest and length of the file).
struct BitchatOutboxPart {
    std::string messageId;
    BitchatStoredKind kind = BitchatStoredKind::text;
    std::string body;
    std::string fileName;
    // 64 lower-case hexadecimal digits: SHA-256 of the file's bytes.
    std::string digest;
    std::int64_t byteLength = 0;

    static BitchatOutboxPart text(BitchatStoredPart part);
    static BitchatOutboxPart file(std::string messageId, std::string fileName, std::string digest,
                                  std::int64_t byteLength, BitchatStoredKind kind);

    bool isFile() const { return kind != BitchatStoredKind::text; }
    // Whether a stored row is this part: same id, the kind's message type,
    // the text's body (a file row has an empty body).
    bool matches(const SqlRow& row) const;
    // "image/jpeg" or "audio/mp4"; BitchatHistoryConflict for a text.
    std::string mimeType() const;
    // BitchatImageTooLarge or BitchatVoiceTooLarge when the file exceeds the
    // private media budget of a link with that write size;
    // BitchatHistoryConflict for a text.
    void requireBudget(std::int64_t frameBytes) const;
};

// One dispatch of one queued part.
struct BitchatOutboxAttempt {
    // The row's attempt count when the dispatch was made.
    std::int64_t attempts = 0;
    // Set when the link writer took the part; completes with the recording.
    std::optional<SharedResult<bool>> handoff;
    // The recording in flight, shared by concurrent callers.
    std::optional<SharedResult<bool>> recording;
    bool dispatched = false;
    bool recorded = false;
};

struct BitchatQueuedPart {
    BitchatOutboxPart part;
    // The route the part was last handed to; none before the first dispatch
    // and after an explicit retry.
    std::shared_ptr<const void> dispatchToken;
    std::shared_ptr<BitchatOutboxAttempt> lastAttempt;
    // File parts: the last dispatch went to a peer that does not retry files.
    bool withoutRetry = false;
    // File parts: an explicit retry asks for one more dispatch even so.
    bool manualRetry = false;
};

// Insertion-ordered, keyed by message id.
class BitchatOutboxQueue {
public:
    using Entry = std::shared_ptr<BitchatQueuedPart>;

    Entry find(const std::string& messageId) const;
    // A new id goes last; an entry already present keeps its place and is
    // replaced.
    void put(Entry entry);
    // Whether the entry was there.
    bool remove(const std::string& messageId);
    // Only when the id still holds that very entry.
    bool removeEntry(const Entry& entry);
    void clear() { m_entries.clear(); }
    // A copy, so that a pass may change the queue as it goes.
    std::vector<Entry> entries() const { return m_entries; }
    std::size_t size() const { return m_entries.size(); }
    bool empty() const { return m_entries.empty(); }

private:
    std::vector<Entry> m_entries;
};

}  // namespace ulvox::bitchat
