// GroupAttachmentSource: turns one gesture of the user in a group
// conversation (a picked file or a finished push-to-talk clip) into a group
// post carrying the file, once, and without stray files. The gesture is
// admitted under its action token; the file is prepared (size limits,
// pictures re-encoded, video location removed, voice clips inspected) and
// digested, a write intent is recorded, the owned file written and read back,
// and the group engine's post commit adopts the intent in the very
// transaction that stores the post. So either the post exists with its file
// and no intent is left, or the intent is left and the next start (or the
// next erasure or close) discards the file and the intent.
//
// The source lives with the inbox whose storage ownership it uses: it
// attaches its close to the inbox and is closed first. An erasure covering
// group history retires the gestures it reaches and discards their intents
// before it runs.
//
// All calls run on the event loop.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>
#include <QMetaObject>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/protocol_clock.h"

namespace ulvox {

class AttachmentSource;
class DatabaseService;
class GroupAttachmentInbox;
class GroupDatabaseStore;
class MediaOptimizationService;
class MessageHistoryGuards;
class PrivateGroupEngine;
struct MessageHistoryScope;

class GroupAttachmentSource {
public:
    static constexpr const char* kNamespace = "group_attachment_source_writes";
    static constexpr const char* kSharedDatabase = "Group source and inbox must share a database";
    static constexpr const char* kTransportAttached = "Group media transport already attached or closing";
    static constexpr const char* kClosed = "Group source closed";
    static constexpr const char* kInvalidAdmission = "Invalid group source admission";
    static constexpr const char* kDifferentContent = "Source gesture already has different content";
    static constexpr const char* kFileTooLarge = "File too large";
    static constexpr const char* kChangedDuringPreparation = "Group attachment changed during preparation";
    static constexpr const char* kWriteChanged = "Group source write changed";
    static constexpr const char* kNotAdopted = "Group source not adopted";
    static constexpr const char* kUnbound = "Unbound group attachment source";
    static constexpr const char* kIntentChanged = "Group source intent changed";
    static constexpr const char* kUnboundIntent = "Unbound source intent";
    static constexpr const char* kForeignPath = "Foreign group source path";
    static constexpr const char* kCleanupOwnership = "Source cleanup ownership changed";
    static constexpr const char* kNotOwned = "Group source storage not owned";
    static constexpr std::size_t kMaxWorks = 2;
    static constexpr std::size_t kMaxIntents = 2;
    static constexpr std::int64_t kMaxFileBytes = 33'554'432;
    static constexpr std::int64_t kMaxPushToTalkBytes = 262'144;
    // Digests of more bytes than this run on a background worker.
    static constexpr std::int64_t kInPlaceDigestBytes = 262'144;
    static constexpr std::int64_t kWorkLifeMicroseconds = 86'400'000'000;
    // Bytes read from the prepared file per piece.
    static constexpr std::int64_t kReadPieceBytes = 65'536;

    using Foreground = std::function<bool()>;
    using TransportClose = std::function<QCoro::Task<void>()>;

    // ArgumentError kSharedDatabase unless the store and the inbox's store
    // use one database and the inbox uses these guards.
    GroupAttachmentSource(MessageHistoryGuards& guards, GroupAttachmentInbox& inbox, MediaOptimizationService& media,
                          GroupDatabaseStore& store);
    GroupAttachmentSource(const GroupAttachmentSource&) = delete;
    GroupAttachmentSource& operator=(const GroupAttachmentSource&) = delete;
    ~GroupAttachmentSource();

    // The detach removes only this attachment. StateError kTransportAttached
    // while closing, closed or attached.
    std::function<void()> attachTransport(TransportClose closeTransport);
    // The start-up recovery, once (a failed one is tried again by the next
    // call). StateError kClosed while closing or closed.
    QCoro::Task<void> ready();
    // The post's reference. A repeated gesture (same token, the same file
    // object, text and ptt) joins the running one.
    QCoro::Task<std::string> post(std::string actionToken, Foreground foreground, PrivateGroupEngine& engine,
                                  std::shared_ptr<const AttachmentSource> file, std::string group, bool noFastRoute,
                                  bool ptt, std::string text);
    // Runs every step even when one fails, raises the first failure at the
    // end, and may be called again after a failure.
    QCoro::Task<void> close();

    bool isClosing() const { return m_closing; }
    bool isClosed() const { return m_closed; }
    std::size_t worksInFlight() const { return m_works.size(); }

    GroupAttachmentInbox& inbox() const { return m_inbox; }
    MessageHistoryGuards& guards() const { return m_guards; }
    GroupDatabaseStore& store() const { return m_store; }
    DatabaseService& database() const;
    std::string localId() const;

private:
    struct Work;
    struct Intent;
    class Adoption;
    friend class Adoption;
    using WorkPtr = std::shared_ptr<Work>;

    bool current(const WorkPtr& work, bool foreground = true) const;
    void check(const WorkPtr& work, bool foreground = true) const;
    static bool affects(const MessageHistoryScope& scope, const Work& work);
    static bool coversIntent(const MessageHistoryScope& scope, const std::string& id);
    void retireAffected();

    QCoro::Task<std::string> runPost(WorkPtr work, std::string actionToken, bool noFastRoute);
    QCoro::Task<std::string> writeAndPost(WorkPtr work, std::shared_ptr<Intent> intent, std::string actionToken);
    QCoro::Task<void> recover();
    QCoro::Task<void> cleanup(std::string id);
    QCoro::Task<void> clean(std::string id);
    QCoro::Task<std::map<std::string, std::string>> records();
    void requireOwned() const;
    QCoro::Task<void> drain(std::function<bool(const Work&)> test);
    QCoro::Task<void> duringErasure(MessageHistoryScope scope, std::function<QCoro::Task<void>()> next);
    QCoro::Task<void> closeSteps();

    MessageHistoryGuards& m_guards;
    GroupAttachmentInbox& m_inbox;
    MediaOptimizationService& m_media;
    GroupDatabaseStore& m_store;

    std::map<std::string, WorkPtr> m_works;
    std::map<std::string, SharedResult<void>> m_cleanups;
    bool m_closing = false;
    bool m_closed = false;
    std::optional<SharedResult<void>> m_ready;
    bool m_recoveryStarted = false;
    std::optional<SharedResult<void>> m_closeRun;
    TransportClose m_transportClose;
    std::uint64_t m_transportToken = 0;
    std::function<void()> m_detachSource;
    std::function<void()> m_removeGuard;
    QMetaObject::Connection m_historyChanges;
    bool m_guardRemoved = false;
    bool m_sourceDetached = false;
};

}  // namespace ulvox
