// GroupAttachmentStore: the durable local side of incoming group
// attachments. It keeps the received blocks as chunks of an incoming file in
// the group domain until the attachment is whole, assembles and verifies
// the bytes, records the write intent before the file is written, and
// completes the post's row in one transaction that also removes every
// partial record. It keeps two flags per attachment (read, stopped) that
// are only ever turned on.
//
// It holds nothing in memory: every guarded operation is one transaction on
// the storage worker whose authorization (this device is the recipient,
// the author another member, the service may still receive, the caller is
// current) is asked on the loop at its start and again at its end, so an
// authorization lost meanwhile rolls the whole operation back.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/file_transfer.h"
#include "ulvox_protocol/groups/group_attachment_binding.h"
#include "ulvox_transport/groups/media/group_media_ports.h"

namespace ulvox {

class DatabaseService;

class VerifiedGroupAttachment {
public:
    VerifiedGroupAttachment(GroupAttachmentBinding binding, Bytes bytes)
        : m_binding(std::move(binding)), m_bytes(std::make_shared<const Bytes>(std::move(bytes))) {}
    const GroupAttachmentBinding& binding() const { return m_binding; }
    ByteView bytes() const { return *m_bytes; }

private:
    GroupAttachmentBinding m_binding;
    std::shared_ptr<const Bytes> m_bytes;
};

struct GroupAttachmentHistory {
    std::string filePath;
    bool read = false;
    bool stopped = false;
};

struct GroupAttachmentChunk {
    Bytes bytes;
    std::int64_t offset = 0;
};

class GroupAttachmentStore {
public:
    static constexpr const char* kLocalStateNamespace = "group_attachment_local_state";
    // Attachments up to this size are assembled on the event loop, larger
    // ones on a background worker.
    static constexpr std::int64_t kInPlaceAssemblyBytes = 262'144;
    static constexpr std::int64_t kMaxChunkRows = 5463;
    static constexpr std::size_t kMaxWriteIntents = 2;

    using Current = std::function<bool()>;
    using MayReceive = std::function<bool(const GroupAttachmentBinding&)>;

    GroupAttachmentStore(DatabaseService& database, std::function<std::string()> localId, MayReceive mayReceive);

    QCoro::Task<FileChunkInventory> persistBlock(GroupAttachmentBinding binding, GroupAttachmentBlock block,
                                                 Current current);
    QCoro::Task<FileChunkInventory> inventory(GroupAttachmentBinding binding, Current current, bool prepare = false);
    QCoro::Task<std::vector<GroupAttachmentChunk>> readChunks(GroupAttachmentBinding binding, Current current);
    QCoro::Task<VerifiedGroupAttachment> verify(GroupAttachmentBinding binding, Current current);
    QCoro::Task<void> discardCorruptChunks(GroupAttachmentBinding binding, Current current);
    QCoro::Task<GroupAttachmentWrite> prepareWrite(GroupAttachmentBinding binding, VerifiedGroupAttachment verified,
                                                   std::string path, Current current);
    // True when this call completed the attachment, false when it already was.
    QCoro::Task<bool> complete(GroupAttachmentBinding binding, VerifiedGroupAttachment verified, std::string path,
                               Current current);
    QCoro::Task<std::optional<std::string>> completedPath(GroupAttachmentBinding binding, Current current);
    // What this device holds of the attachment: every chunk once complete,
    // none before its partial file exists; read only once complete.
    QCoro::Task<GroupMediaLocalState> localState(GroupAttachmentBinding binding, Current current);
    QCoro::Task<void> setLocalState(GroupAttachmentBinding binding, Current current, bool read = false,
                                    bool stopped = false);
    QCoro::Task<void> releaseStoppedSlot(GroupAttachmentBinding binding, Current current);
    QCoro::Task<std::optional<GroupAttachmentHistory>> completedHistory(GroupAttachmentBinding binding,
                                                                        Current current, bool markRead = false);

    // Unguarded: the intents left behind, whether a row names a path, and
    // the removal of one intent matched on its stored data.
    QCoro::Task<std::map<std::string, std::string>> writeRecords();
    QCoro::Task<bool> retainsPath(std::string path);
    QCoro::Task<void> removeWrite(GroupAttachmentWrite write);

    // The assembly of the held chunks against the descriptor's size and digest.
    static Bytes assemble(std::int64_t size, const std::string& digest, const std::vector<GroupAttachmentChunk>& chunks);
    DatabaseService& database() const { return m_database; }
    // Assemblies that ran on the background worker (for tests).
    std::int64_t backgroundAssemblies() const { return m_backgroundAssemblies; }

private:
    bool authorized(const GroupAttachmentBinding& binding, const Current& current) const;
    // The authorization check, held by the operation, and its question on
    // the loop for the operation's job.
    std::pair<std::shared_ptr<const std::function<bool()>>, std::function<bool()>> authorization(
        const GroupAttachmentBinding& binding, Current current) const;
    QCoro::Task<void> openDatabase();

    DatabaseService& m_database;
    std::function<std::string()> m_localId;
    MayReceive m_mayReceive;
    std::int64_t m_backgroundAssemblies = 0;
};

}  // namespace ulvox
