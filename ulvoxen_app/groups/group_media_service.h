// GroupMediaService: the local side of group media for the whole
// application. It builds, over the private group engine, the group
// attachment store and inbox, the attachment source, the database files and
// journal and the member-to-member transfer; attaches the transfer to the
// transport; takes part in every erasure of history so that the media of
// erased group posts stays refused (also after a restart, through the
// retirement records); and offers the screens posting, the presentation of
// an attachment, read marks, stopping a transfer and the received
// push-to-talk clips.
//
// `started` and `revision` notify the screens; `readyTalkies` announces each
// push-to-talk clip a reception completed. All calls run on the event loop.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/bytes.h"
#include "ulvoxen_app/groups/group_media_retirement.h"
#include "ulvoxen_app/groups/group_media_service_sides.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvoxen_app/media/ports/group_media_presentations.h"
#include "ulvoxen_app/model/message.h"

namespace ulvox {

class AttachmentStore;
class GroupAttachment;
class GroupAttachmentStore;
class GroupMediaTransfer;
class PrivateGroup;
class TimerFactory;
struct GroupMediaLink;

struct GroupMediaServiceInputs {
    // The login may communicate and the transport's groups are loaded.
    std::function<bool()> canCommunicate;
    // This device's identifier, the local member of every group.
    std::function<std::string()> localId;
    std::shared_ptr<AttachmentStore> attachments;
    std::shared_ptr<PrivateGroupEngine> engine;
    std::shared_ptr<MessageHistoryGuards> guards;
    // The history database the engine's group store writes to.
    std::shared_ptr<DatabaseService> database;
    std::shared_ptr<MediaOptimizationService> media;
    // The inbox's voice-clip repairs run on these; they outlive the service.
    TimerFactory* timers = nullptr;
    // Attaches the transfer to the transport with the peer revocation;
    // answers the detach. Fails when the transport is closed or another
    // transfer is attached.
    std::function<std::function<void()>(std::shared_ptr<GroupMediaTransfer> transfer,
                                        std::function<QCoro::Task<void>(std::string peerId)> revoke)>
        attach;
    // The current link of every group contact.
    std::function<std::vector<GroupMediaLink>()> links;
    std::function<void(const std::string& text)> warn;
    std::function<QCoro::Task<Bytes>(std::string path, std::int64_t start, std::int64_t end)> readRange;
    GroupMediaSidesFactory sides;
    // Secure random bytes; by default the system's source.
    std::function<Bytes(std::size_t count)> random;
};

struct GroupMediaPostOptions {
    std::optional<std::string> actionToken;
    bool ptt = false;
    std::optional<std::string> text;
};

class GroupMediaService : public AppLifecycle {
    Q_OBJECT
    Q_PROPERTY(bool started READ started NOTIFY startedChanged)
    Q_PROPERTY(int revision READ revision NOTIFY revisionChanged)
public:
    static constexpr const char* kClosed = "Group media closed";
    static constexpr const char* kRecordNeedsRecovery = group_media_retirement::kNeedsRecovery;
    static constexpr const char* kFileUnavailable = "Group file unavailable";
    static constexpr const char* kRetiredNamespace = "group_media_retired";
    static constexpr const char* kLocalStateNamespace = "group_attachment_local_state";

    // Builds every part in order and attaches the transfer to the
    // transport: fails with the attach's error.
    explicit GroupMediaService(GroupMediaServiceInputs inputs);
    ~GroupMediaService() override;

    // Shared while it runs and once it succeeded; a failed start is tried
    // again by the next call.
    QCoro::Task<void> ready();
    // GroupAdmissionCancelled unless the user may communicate, canAdmit
    // holds and the service started; the source's refusals pass unchanged.
    QCoro::Task<std::string> post(std::string groupId, std::shared_ptr<const AttachmentSource> file,
                                  std::function<bool()> canAdmit, GroupMediaPostOptions options = {});
    // None without the group, the post, its attachment or its row, or while
    // its history is being erased.
    QCoro::Task<std::optional<GroupMediaPresentation>> presentation(std::string groupId, std::string postId);
    QCoro::Task<std::optional<Message>> readTalkie(std::string groupId, std::string uniqueId);
    // StateError kFileUnavailable for a file not complete or no longer
    // current; nothing for an own post.
    QCoro::Task<void> markRead(std::string groupId, std::string postId, std::function<bool()> canAdmit);
    QCoro::Task<void> stopFile(std::string groupId, std::string postId);
    // While it runs the peer's media is refused; a failure leaves it refused.
    QCoro::Task<void> revokePeer(std::string peerId);
    // Runs every step even when one fails and raises the first failure.
    QCoro::Task<void> onClose() override;

    bool started() const { return m_started; }
    int revision() const { return m_revision; }

    // The presentation of an attachment that is no longer here.
    static GroupMediaPresentation unavailable();

    // For tests: the parts built.
    GroupMediaTransfer& transfer() const { return *m_network; }
    GroupAttachmentStore& attachmentStore() const { return *m_attachmentStore; }
    GroupAttachmentInbox& inbox() const { return *m_inbox; }

Q_SIGNALS:
    void startedChanged();
    void revisionChanged();
    // A push-to-talk clip a reception completed.
    void readyTalkies(ulvox::Message message);

private:
    QCoro::Task<void> start();
    QCoro::Task<void> closeSteps();
    QCoro::Task<void> duringHistoryErasure(MessageHistoryScope scope, std::function<QCoro::Task<void>()> next);
    QCoro::Task<void> writeRetirements(std::map<std::string, std::int64_t> noted, std::vector<std::string> states);
    QCoro::Task<std::optional<GroupMediaPresentation>> presentationSteps(std::string groupId, std::string postId);
    QCoro::Task<std::optional<Message>> readTalkieSteps(std::string groupId, std::string uniqueId);
    void received(const GroupAttachmentBinding& binding, const std::string& path);

    bool current(const GroupMediaHeader& header) const;
    bool mayReceive(const GroupAttachmentBinding& binding) const;
    bool canReadHistory(const std::string& groupId, const std::string& postId) const;
    bool erasing(const std::string& groupId, const std::string& postId) const;
    bool closing() const { return isClosed() || m_closeBegun; }
    std::shared_ptr<const PrivateGroup> group(const std::string& groupId) const;
    std::string localId() const;
    std::int64_t nowMs() const;
    void setStarted(bool started);
    void bump();
    void warn(std::exception_ptr error) const;

    GroupMediaServiceInputs m_inputs;
    std::shared_ptr<GroupDatabaseStore> m_store;
    std::unique_ptr<GroupAttachmentStore> m_attachmentStore;
    std::unique_ptr<GroupAttachmentInbox> m_inbox;
    std::shared_ptr<GroupMediaSourceSide> m_source;
    std::shared_ptr<GroupMediaFilesSide> m_files;
    std::shared_ptr<GroupMediaJournal> m_journal;
    std::shared_ptr<GroupMediaTransfer> m_network;
    std::function<void()> m_detachSource;
    std::function<void()> m_removeGuard;
    std::function<void()> m_detachTransport;
    std::map<std::string, std::int64_t> m_retired;
    std::multiset<std::string> m_revoking;
    bool m_started = false;
    int m_revision = 0;
    // No clip is announced once close began.
    bool m_talkiesClosed = false;
    std::optional<SharedResult<void>> m_ready;
    std::optional<SharedResult<void>> m_closing;
    bool m_closeBegun = false;
};

}  // namespace ulvox
