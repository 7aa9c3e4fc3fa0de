// The two sides the group media transfer is given besides the engine: the
// journal, where every work lives durably as one row of JSON text, and the
// local files, which hold the attachments this device sent and the chunks
// it received. The application implements both on the history database.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/file_transfer.h"

namespace ulvox {

class GroupMediaScope;
class GroupMediaSendScope;

class GroupMediaJournal {
public:
    virtual ~GroupMediaJournal() = default;
    // Every row as (id, stored JSON text), in the journal's own order.
    virtual QCoro::Task<std::vector<std::pair<std::string, std::string>>> load() = 0;
    // One transaction: the deletes, then each write; `check` is asked before
    // the deletes, before each write and after them, and a false answer
    // fails with GroupAdmissionCancelled with nothing written.
    virtual QCoro::Task<void> commit(std::map<std::string, std::string> writes, std::vector<std::string> deletes,
                                     std::function<bool()> check) = 0;
};

// How much of an attachment this device holds.
struct GroupMediaLocalState {
    // Every chunk when complete, none when nothing was received.
    std::optional<FileChunkInventory> inventory;
    bool complete = false;
    // Only when complete.
    bool read = false;
    bool stopped = false;
    // For a voice clip with missing chunks: the Opus command naming the
    // packets still missing.
    std::optional<Bytes> opusCommand;
};

class GroupMediaFiles {
public:
    virtual ~GroupMediaFiles() = default;
    virtual QCoro::Task<GroupMediaLocalState> inventory(GroupMediaScope scope) = 0;
    // Stores a received block or notes a completion notice; the state after.
    virtual QCoro::Task<GroupMediaLocalState> receive(GroupMediaScope scope) = 0;
    virtual QCoro::Task<void> markRead(GroupMediaScope scope) = 0;
    // A stop from the author.
    virtual QCoro::Task<void> stop(GroupMediaScope scope) = 0;
    // This device's own stop of its reception from the author.
    virtual QCoro::Task<void> cancelReceiving(GroupMediaSendScope scope) = 0;
    // Bytes [start, end) of the local member's own sent file.
    virtual QCoro::Task<Bytes> source(GroupMediaSendScope scope, std::int64_t start, std::int64_t end) = 0;
    // The encoded Opus packets command for packets first to first + count.
    virtual QCoro::Task<Bytes> sourceOpus(GroupMediaSendScope scope, std::int64_t first, std::int64_t count) = 0;
};

}  // namespace ulvox
