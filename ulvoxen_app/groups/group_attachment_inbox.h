// GroupAttachmentInbox: takes the media parcels that carry an incoming
// group attachment to this device (its blocks and its completion notice),
// stores the blocks through the group attachment store, verifies the
// finished file, writes it to its place in the attachment store and
// completes the post. It holds the storage ownership of group media, rolls
// back half-done writes at start-up, at erasure and at close, and bounds how
// much incoming work may run at once.
//
// A parcel reaches the inbox already addressed: GroupInboxParcel carries
// what the inbox reads of it (its kind, direction, the post it belongs to,
// whether its sender is still current) and opens it on demand.
//
// A voice clip whose blocks went missing is repaired packet by packet: the
// author's query through a route is answered with the missing packet
// ranges, the packets come back only through routes that asked for them,
// and once the reassembly is whole its archive is stored as ordinary
// blocks. At most two clips are reassembled at a time, each for 90 seconds
// from its first query.
//
// All calls run on the event loop; the inbox must outlive its coroutines.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/voice/talkie_opus_transfer.h"
#include "ulvoxen_app/files/attachments/attachment_store.h"
#include "ulvoxen_app/groups/group_attachment_store.h"
#include "ulvoxen_app/history/message_history_guards.h"

namespace ulvox {

class StorageOwnership;
class Timer;
class TimerFactory;

// One received media parcel of a group attachment.
struct GroupInboxParcel {
    // "block", "complete" or "query".
    std::string kind;
    // Set when the parcel travels towards the post's author.
    bool reverse = false;
    GroupAttachment attachment;
    std::string author;
    std::string group;
    std::string recipient;
    std::string reference;
    std::optional<std::string> route;
    // False once the sender or the session the parcel came through is gone.
    std::function<bool()> current;
    // Authenticates and decrypts the parcel; answers its plaintext.
    std::function<QCoro::Task<Bytes>()> open;
};

struct GroupAttachmentReception {
    // The completed file, when the attachment is whole.
    std::optional<std::string> path;
    // True when this reception completed the attachment.
    bool completed = false;
    // For a voice clip's query: the packet ranges to ask the author for.
    std::optional<TalkieOpusMissing> missing;
};

class GroupAttachmentInbox {
public:
    static constexpr const char* kClosed = "Group attachment inbox closed";
    static constexpr const char* kNotIncoming = "Expected an incoming group attachment block";
    static constexpr const char* kRetired = "Group attachment reception retired";
    static constexpr const char* kNotOwned = "Group attachment storage is not owned";
    static constexpr const char* kInvalidCompletion = "Invalid group attachment completion";
    static constexpr const char* kReferenceChanged = "Group attachment reference changed";
    static constexpr const char* kDescriptorChanged = "Owned group attachment descriptor changed";
    static constexpr const char* kDestinationChanged = "Group write destination changed";
    static constexpr const char* kSourceAttached = "Group storage source already attached or closing";
    static constexpr const char* kInvalidOpusBlock = "Invalid group Opus repair block";
    static constexpr const char* kUnboundOpusOffer = "Unbound group Opus offer";
    static constexpr const char* kNoOriginalRequest = "Group Opus repair has no original request";
    static constexpr const char* kConflictingOpusOffer = "Conflicting group Opus offer";
    static constexpr const char* kUnrequestedPackets = "Unrequested group Opus packets";
    static constexpr const char* kArchiveLengthChanged = "Group Opus archive length changed";
    static constexpr std::size_t kMaxReceptions = 16;
    static constexpr std::size_t kMaxOwnedWrites = 2;
    static constexpr std::size_t kMaxTalkieReceptions = 2;
    static constexpr std::size_t kMaxTalkieRoutes = 24;
    static constexpr std::chrono::milliseconds kTalkieLife{90'000};

    using SourceClose = std::function<QCoro::Task<void>()>;

    // The timers bound how long a voice clip's repair may wait for packets.
    GroupAttachmentInbox(AttachmentStore& attachments, MessageHistoryGuards& guards, GroupAttachmentStore& store,
                         TimerFactory& timers);
    GroupAttachmentInbox(const GroupAttachmentInbox&) = delete;
    GroupAttachmentInbox& operator=(const GroupAttachmentInbox&) = delete;
    ~GroupAttachmentInbox();

    // StateError kClosed when closing or closed; otherwise the start-up,
    // run once (a failed one is tried again by the next call).
    QCoro::Task<void> ready();
    bool storageCurrent() const;
    bool storageOwned() const { return m_ownership != nullptr; }
    AttachmentStore& attachments() const { return m_attachments; }
    MessageHistoryGuards& guards() const { return m_guards; }
    GroupAttachmentStore& store() const { return m_store; }
    // StateError kSourceAttached when closing, closed or already attached;
    // answers the detach, which forgets only this source.
    std::function<void()> attachSource(SourceClose close);

    QCoro::Task<GroupAttachmentReception> receive(GroupInboxParcel parcel);
    // Retires and waits for every reception and owned write whose parcel is
    // no longer current, and rolls back their writes.
    QCoro::Task<void> drainInvalid();
    // Drops at once every voice clip being repaired from that author.
    void revokeTalkiePeer(const std::string& author);
    // Once closed, at once. A failed close raises its failure after the
    // history guard is gone; calling again rolls back again.
    QCoro::Task<void> close();

    std::size_t activeReceptions() const { return m_active.size(); }
    std::size_t ownedWrites() const { return m_owned.size(); }
    std::size_t talkieReceptions() const { return m_talkies.size(); }

private:
    struct ReceiveWork {
        GroupInboxParcel parcel;
        GroupAttachmentBinding binding;
        SharedResult<void> done;
        bool retired = false;
    };
    struct OwnedWrite {
        GroupAttachmentBinding binding;
        VerifiedGroupAttachment verified;
        std::function<bool()> current;
        OwnedAttachmentTarget target;
        bool started = false;
    };
    // One voice clip being rebuilt from its Opus packets.
    struct TalkieReception {
        TalkieReception();
        ~TalkieReception();
        void close();

        TalkieOpusReception packets;
        // Route to the packet indexes asked for through it.
        std::map<std::string, std::set<std::int64_t>> requested;
        std::optional<TalkieOpusOffer> offer;
        std::unique_ptr<Timer> expiry;
    };
    // (group, author, clip id).
    using TalkieKey = std::tuple<std::string, std::string, std::string>;
    // What a repair step gives: the rebuilt archive, or the ranges to ask for.
    struct OpusRepair {
        std::optional<Bytes> archive;
        std::optional<TalkieOpusMissing> missing;
    };
    struct ChainEntry {
        std::shared_ptr<ReceiveWork> work;
        SharedResult<void> ended;
    };
    using BindingTest = std::function<bool(const GroupAttachmentBinding&, const std::function<bool()>&)>;

    static std::string ownerKey(const std::string& id) { return "group-media:" + id; }
    static bool affects(const MessageHistoryScope& scope, const GroupAttachmentBinding& binding);
    static bool coversWrite(const MessageHistoryScope& scope, const std::string& id);
    static void checkCompletion(ByteView plaintext);

    bool eligible(const ReceiveWork& work) const;
    void check(const ReceiveWork& work) const;
    void requireOwnership() const;

    QCoro::Task<GroupAttachmentReception> run(std::shared_ptr<ReceiveWork> work,
                                              std::optional<SharedResult<void>> previous);
    QCoro::Task<GroupAttachmentReception> receiveOne(std::shared_ptr<ReceiveWork> work);
    QCoro::Task<GroupAttachmentReception> writeVerified(std::shared_ptr<ReceiveWork> work,
                                                        VerifiedGroupAttachment verified);
    OpusRepair opusArchive(const ReceiveWork& work, const std::optional<TalkieOpusPackets>& packets);
    std::shared_ptr<TalkieReception> talkie(const TalkieKey& key);
    void dropTalkies(const std::function<bool(const TalkieKey&)>& test);
    QCoro::Task<void> recoverStartup();
    QCoro::Task<void> cleanupRecord(std::string id);
    QCoro::Task<void> rollBack(std::string id);
    QCoro::Task<void> cleanupJournal(std::function<bool(const std::string&)> test);
    QCoro::Task<void> drain(BindingTest test);
    QCoro::Task<void> duringHistoryErasure(MessageHistoryScope scope, MessageHistoryContinuation next);
    QCoro::Task<void> closeSteps();

    AttachmentStore& m_attachments;
    MessageHistoryGuards& m_guards;
    GroupAttachmentStore& m_store;
    TimerFactory& m_timers;
    std::function<void()> m_removeGuard;

    std::set<std::shared_ptr<ReceiveWork>> m_active;
    std::map<std::string, ChainEntry> m_chain;
    std::map<std::string, std::shared_ptr<OwnedWrite>> m_owned;
    std::map<std::string, std::size_t> m_drains;
    std::map<std::string, SharedResult<void>> m_cleanups;
    std::map<std::string, std::exception_ptr> m_failedCleanups;
    std::map<TalkieKey, std::shared_ptr<TalkieReception>> m_talkies;
    std::shared_ptr<StorageOwnership> m_ownership;
    SourceClose m_sourceClose;
    std::uint64_t m_sourceToken = 0;
    std::optional<SharedResult<void>> m_startup;
    std::optional<SharedResult<void>> m_closeRun;
    bool m_closing = false;
    bool m_closed = false;
    bool m_journalCleaned = false;
};

}  // namespace ulvox
