// The two sides of group media the group media service composes without
// defining them: the attachment source, which turns a gesture into a post
// with its owned file, and the database files with the work journal, which
// give the transfer its access to the files and rows of this device. The
// service holds each through the narrow view below and builds them through
// one factory, so that the application binds the database classes and the
// tests bind their in-memory ones.
//
// The history-scope rule both the service and the database files apply to
// group media lives here too, so that both use the same one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"
#include "ulvox_transport/groups/media/group_media_ports.h"

namespace ulvox {

class AttachmentSource;
class DatabaseService;
class GroupAttachmentBinding;
class GroupAttachmentInbox;
class GroupDatabaseStore;
class GroupMediaHeader;
class MediaOptimizationService;
class MessageHistoryGuards;
class PrivateGroupEngine;
struct MessageHistoryScope;

using GroupMediaHeaderTest = std::function<bool(const GroupMediaHeader& header)>;

// What the service uses of the group attachment source.
class GroupMediaSourceSide {
public:
    virtual ~GroupMediaSourceSide() = default;
    // The source's start-up recovery; StateError once it closes.
    virtual QCoro::Task<void> ready() = 0;
    // Runs closeTransport first when the source closes; answers the detach.
    virtual std::function<void()> attachTransport(std::function<QCoro::Task<void>()> closeTransport) = 0;
    // One gesture under its action token; the post's reference.
    virtual QCoro::Task<std::string> post(std::string actionToken, std::function<bool()> foreground,
                                          std::shared_ptr<PrivateGroupEngine> engine,
                                          std::shared_ptr<const AttachmentSource> file, std::string groupId,
                                          bool noFastRoute, bool ptt, std::string text) = 0;
};

// The transfer's files, with what the service needs besides.
class GroupMediaFilesSide : public GroupMediaFiles {
public:
    // Waits for the running operations whose header passes the test; their
    // failures are not reported.
    virtual QCoro::Task<void> drainWhere(GroupMediaHeaderTest test) = 0;
    // Once: later operations fail with GroupAdmissionCancelled.
    virtual QCoro::Task<void> close() = 0;
};

// What the factory builds the sides from; the references outlive them.
struct GroupMediaSideInputs {
    MessageHistoryGuards& guards;
    GroupAttachmentInbox& inbox;
    std::shared_ptr<MediaOptimizationService> media;
    GroupDatabaseStore& store;
    DatabaseService& database;
    std::shared_ptr<PrivateGroupEngine> engine;
    // An incoming attachment a reception completed.
    std::function<void(const GroupAttachmentBinding& binding, const std::string& path)> received;
    // Bytes [start, end) of a stored file.
    std::function<QCoro::Task<Bytes>(std::string path, std::int64_t start, std::int64_t end)> readRange;
};

struct GroupMediaSides {
    // Built first: it attaches its close to the inbox.
    std::shared_ptr<GroupMediaSourceSide> source;
    std::shared_ptr<GroupMediaFilesSide> files;
    std::shared_ptr<GroupMediaJournal> journal;
};

using GroupMediaSidesFactory = std::function<GroupMediaSides(GroupMediaSideInputs inputs)>;

// Whether an erasure of the scope reaches the media of a group post: never
// without group history; always for all history; for one message, exactly
// the post's row ("group:" + group + ":" + reference); otherwise when the
// scope's two ends are the group's conversation and the local member.
bool groupMediaHistoryAffects(const MessageHistoryScope& scope, const std::string& groupId,
                              const std::string& reference, const std::string& localId);
bool groupMediaHistoryAffects(const MessageHistoryScope& scope, const GroupMediaHeader& header,
                              const std::string& localId);

}  // namespace ulvox
