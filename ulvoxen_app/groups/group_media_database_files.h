// GroupMediaDatabaseFiles: the group media transfer's file side on this
// device. Received parcels become attachment state through the group
// attachment inbox and store; the blocks and voice-clip packets of this
// device's own attachments are read back from the post's row and its owned
// file for sending; read marks and stops are recorded. Every operation runs
// under an admission check (not closed, the inbox's storage held, the
// scope current, no erasure reaching the post) asked before and after its
// work, and is kept in a table of running operations so that an erasure, a
// revocation or the close can wait for the ones it affects.
//
// The history-scope rule of group posts lives here too, so the group media
// service and these files decide alike what an erasure reaches.
//
// All calls run on the event loop.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/groups/group_attachment_binding.h"
#include "ulvox_protocol/groups/group_media_parcel.h"
#include "ulvox_transport/groups/media/group_media_ports.h"

namespace ulvox {

class GroupAttachmentInbox;
class GroupAttachmentSource;
class PrivateGroupEngine;
struct MessageHistoryScope;

class GroupMediaDatabaseFiles final : public GroupMediaFiles {
public:
    static constexpr const char* kSharedOwnership = "Group media must share source/inbox ownership";
    static constexpr const char* kInvalidRange = "Invalid group source range";
    static constexpr const char* kInvalidLocalStop = "Invalid local group file stop";
    static constexpr const char* kInvalidOpusSelection = "Invalid group Opus source selection";
    static constexpr const char* kOpusBytesChanged = "Group Opus source bytes changed";
    static constexpr const char* kOpusArchiveDiffers = "Group Opus archive differs from the offer";
    static constexpr const char* kSourceUnavailable = "Group source unavailable";
    static constexpr const char* kBindingChanged = "Group source binding changed";
    static constexpr const char* kDescriptorChanged = "Group source descriptor changed";
    static constexpr const char* kBytesChanged = "Group source bytes changed";
    // Packets handed out per voice-clip repair read.
    static constexpr std::int64_t kMaxOpusPackets = 4;

    using Received = std::function<void(const GroupAttachmentBinding& binding, const std::string& path)>;
    using ReadRange = std::function<QCoro::Task<Bytes>(std::string path, std::int64_t start, std::int64_t end)>;
    using HeaderTest = std::function<bool(const GroupMediaHeader& header)>;

    // ArgumentError kSharedOwnership unless the inbox is the source's.
    GroupMediaDatabaseFiles(GroupAttachmentSource& source, PrivateGroupEngine& engine, GroupAttachmentInbox& inbox,
                            Received received, ReadRange readRange);
    GroupMediaDatabaseFiles(const GroupMediaDatabaseFiles&) = delete;
    GroupMediaDatabaseFiles& operator=(const GroupMediaDatabaseFiles&) = delete;
    ~GroupMediaDatabaseFiles() override;

    QCoro::Task<GroupMediaLocalState> receive(GroupMediaScope scope) override;
    QCoro::Task<GroupMediaLocalState> inventory(GroupMediaScope scope) override;
    QCoro::Task<void> stop(GroupMediaScope scope) override;
    QCoro::Task<void> markRead(GroupMediaScope scope) override;
    QCoro::Task<void> cancelReceiving(GroupMediaSendScope scope) override;
    QCoro::Task<Bytes> source(GroupMediaSendScope scope, std::int64_t start, std::int64_t end) override;
    // The encoded packets command of at most kMaxOpusPackets packets.
    QCoro::Task<Bytes> sourceOpus(GroupMediaSendScope scope, std::int64_t first, std::int64_t count) override;

    // Whether an erasure of the scope reaches the post of the header (or of
    // the group and reference) on the device of the local identifier.
    static bool affected(const MessageHistoryScope& scope, const GroupMediaHeader& header, const std::string& local);
    static bool affectedReference(const MessageHistoryScope& scope, const std::string& group,
                                  const std::string& reference, const std::string& local);

    // Waits, without cancelling them, for the running operations whose
    // header passes the test; their failures are not reported.
    QCoro::Task<void> drainWhere(HeaderTest test);
    // Once: later operations fail at once with GroupAdmissionCancelled.
    QCoro::Task<void> close();
    bool isClosed() const { return m_closed; }
    std::size_t pendingOperations() const { return m_pending.size(); }

private:
    using Check = std::function<bool()>;
    struct Pending {
        GroupMediaHeader header;
        SharedResult<void> ended;
    };

    template <typename T, typename Action>
    QCoro::Task<T> run(GroupMediaHeader header, Check currentness, Action action);
    bool current(const GroupMediaHeader& header, const Check& currentness) const;
    GroupAttachmentBinding bindingOf(const GroupMediaScope& scope) const;
    QCoro::Task<GroupMediaLocalState> receiveChecked(GroupMediaScope scope, Check check);
    QCoro::Task<void> stopReception(GroupAttachmentBinding binding, Check check);
    QCoro::Task<Bytes> sourceChecked(GroupMediaSendScope scope, std::int64_t start, std::int64_t end, Check check);
    QCoro::Task<Bytes> sourceOpusChecked(GroupMediaSendScope scope, std::int64_t first, std::int64_t count,
                                         Check check);
    QCoro::Task<void> closeOnce();

    GroupAttachmentSource& m_source;
    PrivateGroupEngine& m_engine;
    GroupAttachmentInbox& m_inbox;
    Received m_received;
    ReadRange m_readRange;
    std::map<std::uint64_t, Pending> m_pending;
    std::uint64_t m_nextPending = 0;
    bool m_closed = false;
    std::optional<SharedResult<void>> m_closing;
};

}  // namespace ulvox
