// IncomingFileMessageCache: the messages of the large incoming files whose
// blocks are flowing, so that each block does not look its message up again.
// An entry is answered only while no message mutation has run or is running
// since it was read: the service's mutation sequence is the entry's revision,
// so any change of message history anywhere invalidates every entry. It holds
// at most two entries, as at most two files receive at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoroFwd>

#include "ulvoxen_app/model/message.h"

namespace ulvox {

class DatabaseService;

class IncomingFileMessageCache {
public:
    static constexpr std::size_t kMaxEntries = 2;

    // The stored message of a unique id, or none.
    using Lookup = std::function<QCoro::Task<std::optional<Message>>(std::string uniqueId)>;
    // Whether a message may still be answered from the cache (the large-file
    // inbox's validated admission).
    using Validator = std::function<bool(const Message&)>;

    IncomingFileMessageCache(DatabaseService& service, Lookup lookup, Validator isValidated);

    // The message of the unique id: from the cache when its revision is still
    // current and it is still validated, else read with the lookup (and kept
    // when it is an incoming large file still being received).
    QCoro::Task<std::optional<Message>> readMessage(std::string uniqueId);

    std::size_t size() const { return m_entries.size(); }

private:
    struct Entry {
        std::string uniqueId;
        Message message;
        std::int64_t revision = 0;
    };

    // The service's mutation sequence while no mutation runs and the service
    // is open; none otherwise.
    std::optional<std::int64_t> currentRevision() const;
    bool cacheable(const Message& message) const;

    DatabaseService& m_service;
    Lookup m_lookup;
    Validator m_isValidated;
    // Oldest first.
    std::vector<Entry> m_entries;
};

}  // namespace ulvox
