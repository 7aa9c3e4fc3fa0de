#include "ulvoxen_app/app/group_media_installation.h"

#include <exception>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvox_transport/groups/media/group_media_transfer.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/files/attachments/attachment_store.h"
#include "ulvoxen_app/groups/group_attachment_inbox.h"
#include "ulvoxen_app/groups/group_attachment_source.h"
#include "ulvoxen_app/groups/group_media_database_files.h"
#include "ulvoxen_app/groups/group_media_database_journal.h"
#include "ulvoxen_app/groups/group_media_service.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/media/media_optimization_service.h"
#include "ulvoxen_app/media/ports/group_media_presentations.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/transport_service/core/transport_groups.h"
#include "ulvoxen_app/transport_service/feature/transport_group_entries.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {

namespace {

// The transfer as the transport's group media endpoint.
class TransferEndpoint final : public transport::GroupMediaEndpoint {
public:
    explicit TransferEndpoint(std::shared_ptr<GroupMediaTransfer> transfer) : m_transfer(std::move(transfer)) {}

    QCoro::Task<void> receive(GroupMediaLink link, Bytes parcel) override {
        auto receiving = m_transfer->receive(std::move(link), std::move(parcel));
        co_await receiving;
    }
    QCoro::Task<void> flush() override {
        auto flushing = m_transfer->flush();
        co_await flushing;
    }
    QCoro::Task<void> close() override {
        auto closing = m_transfer->close();
        co_await closing;
    }

private:
    std::shared_ptr<GroupMediaTransfer> m_transfer;
};

// The attachment source in the service's view of it: the service hands
// the engine it shares, the source works on the engine itself.
class DatabaseSource final : public GroupMediaSourceSide {
public:
    explicit DatabaseSource(const GroupMediaSideInputs& inputs)
        : m_media(inputs.media), m_source(inputs.guards, inputs.inbox, *inputs.media, inputs.store) {}

    QCoro::Task<void> ready() override {
        auto starting = m_source.ready();
        co_await starting;
    }
    std::function<void()> attachTransport(std::function<QCoro::Task<void>()> closeTransport) override {
        return m_source.attachTransport(std::move(closeTransport));
    }
    QCoro::Task<std::string> post(std::string actionToken, std::function<bool()> foreground,
                                  std::shared_ptr<PrivateGroupEngine> engine,
                                  std::shared_ptr<const AttachmentSource> file, std::string groupId, bool noFastRoute,
                                  bool ptt, std::string text) override {
        if (!engine) throw StateError(GroupMediaService::kClosed);
        // The engine is held for the whole post.
        auto posting = m_source.post(std::move(actionToken), std::move(foreground), *engine, std::move(file),
                                     std::move(groupId), noFastRoute, ptt, std::move(text));
        std::string reference = co_await posting;
        co_return reference;
    }

    GroupAttachmentSource& source() { return m_source; }

private:
    std::shared_ptr<MediaOptimizationService> m_media;
    GroupAttachmentSource m_source;
};

// The database files over the source they read from, which they keep.
class DatabaseFiles final : public GroupMediaFilesSide {
public:
    DatabaseFiles(std::shared_ptr<DatabaseSource> source, const GroupMediaSideInputs& inputs)
        : m_source(std::move(source)), m_engine(inputs.engine),
          m_files(m_source->source(), *inputs.engine, inputs.inbox, inputs.received, inputs.readRange) {}

    QCoro::Task<GroupMediaLocalState> receive(GroupMediaScope scope) override { return m_files.receive(scope); }
    QCoro::Task<GroupMediaLocalState> inventory(GroupMediaScope scope) override { return m_files.inventory(scope); }
    QCoro::Task<void> stop(GroupMediaScope scope) override { return m_files.stop(scope); }
    QCoro::Task<void> markRead(GroupMediaScope scope) override { return m_files.markRead(scope); }
    QCoro::Task<void> cancelReceiving(GroupMediaSendScope scope) override { return m_files.cancelReceiving(scope); }
    QCoro::Task<Bytes> source(GroupMediaSendScope scope, std::int64_t start, std::int64_t end) override {
        return m_files.source(scope, start, end);
    }
    QCoro::Task<Bytes> sourceOpus(GroupMediaSendScope scope, std::int64_t first, std::int64_t count) override {
        return m_files.sourceOpus(scope, first, count);
    }
    QCoro::Task<void> drainWhere(GroupMediaHeaderTest test) override { return m_files.drainWhere(std::move(test)); }
    QCoro::Task<void> close() override { return m_files.close(); }

private:
    std::shared_ptr<DatabaseSource> m_source;
    std::shared_ptr<PrivateGroupEngine> m_engine;
    GroupMediaDatabaseFiles m_files;
};

class UnboundSource final : public GroupMediaSourceSide {
public:
    // Nothing to recover: a failing start would fail every erasure of
    // group history too.
    QCoro::Task<void> ready() override { co_return; }
    std::function<void()> attachTransport(std::function<QCoro::Task<void>()> closeTransport) override {
        m_close = std::move(closeTransport);
        return [this] { m_close = {}; };
    }
    QCoro::Task<std::string> post(std::string, std::function<bool()>, std::shared_ptr<PrivateGroupEngine>,
                                  std::shared_ptr<const AttachmentSource>, std::string, bool, bool,
                                  std::string) override {
        throw StateError(kGroupMediaSidesUnbound);
        co_return std::string();
    }

    // The transfer is closed with the inbox as the real source closes it.
    QCoro::Task<void> close() {
        if (!m_close) co_return;
        auto closing = m_close();
        co_await closing;
    }

private:
    std::function<QCoro::Task<void>()> m_close;
};

class UnboundFiles final : public GroupMediaFilesSide {
public:
    QCoro::Task<GroupMediaLocalState> inventory(GroupMediaScope) override { refuse(); }
    QCoro::Task<GroupMediaLocalState> receive(GroupMediaScope) override { refuse(); }
    QCoro::Task<void> markRead(GroupMediaScope) override { refuse(); }
    QCoro::Task<void> stop(GroupMediaScope) override { refuse(); }
    QCoro::Task<void> cancelReceiving(GroupMediaSendScope) override { refuse(); }
    QCoro::Task<Bytes> source(GroupMediaSendScope, std::int64_t, std::int64_t) override { refuse(); }
    QCoro::Task<Bytes> sourceOpus(GroupMediaSendScope, std::int64_t, std::int64_t) override { refuse(); }
    QCoro::Task<void> drainWhere(GroupMediaHeaderTest) override { co_return; }
    QCoro::Task<void> close() override { co_return; }

private:
    [[noreturn]] static void refuse() { throw GroupAdmissionCancelled(); }
};

class EmptyJournal final : public GroupMediaJournal {
public:
    QCoro::Task<std::vector<std::pair<std::string, std::string>>> load() override {
        co_return std::vector<std::pair<std::string, std::string>>();
    }
    QCoro::Task<void> commit(std::map<std::string, std::string>, std::vector<std::string>,
                             std::function<bool()>) override {
        throw GroupAdmissionCancelled();
        co_return;
    }
};

QCoro::Task<std::optional<GroupMediaPresentation>> presentationOf(std::weak_ptr<GroupMediaService> service,
                                                                   std::string groupId, std::string postId) {
    const auto held = service.lock();
    if (!held) co_return std::nullopt;
    auto asking = held->presentation(std::move(groupId), std::move(postId));
    std::optional<GroupMediaPresentation> answer = co_await asking;
    co_return answer;
}

QCoro::Task<void> markReadOn(std::weak_ptr<GroupMediaService> service, std::string groupId, std::string postId,
                             std::function<bool()> current) {
    const auto held = service.lock();
    if (!held) throw StateError(GroupMediaService::kClosed);
    auto marking = held->markRead(std::move(groupId), std::move(postId), std::move(current));
    co_await marking;
}

class ServicePresentations final : public GroupMediaPresentations {
public:
    explicit ServicePresentations(const std::shared_ptr<GroupMediaService>& service) : m_service(service) {
        QObject::connect(service.get(), &GroupMediaService::revisionChanged, this,
                         &GroupMediaPresentations::presentationRevisionChanged);
    }
    int presentationRevision() const override {
        const auto held = m_service.lock();
        return held ? held->revision() : 0;
    }
    QCoro::Task<std::optional<GroupMediaPresentation>> presentation(std::string groupId, std::string postId) override {
        return presentationOf(m_service, std::move(groupId), std::move(postId));
    }
    QCoro::Task<void> markRead(std::string groupId, std::string postId, std::function<bool()> current) override {
        return markReadOn(m_service, std::move(groupId), std::move(postId), std::move(current));
    }

private:
    std::weak_ptr<GroupMediaService> m_service;
};

QCoro::Task<void> closeUnbound(std::weak_ptr<UnboundSource> source) {
    const auto held = source.lock();
    if (!held) co_return;
    auto closing = held->close();
    co_await closing;
}

QCoro::Task<Bytes> readStored(std::weak_ptr<AttachmentStore> attachments, std::string path, std::int64_t start,
                              std::int64_t end) {
    const auto store = attachments.lock();
    if (!store) throw StateError(GroupMediaService::kClosed);
    auto reading = store->readRange(std::move(path), start, end);
    Bytes bytes = co_await reading;
    co_return bytes;
}

}  // namespace

std::shared_ptr<GroupMediaPresentations> groupMediaPresentations(const std::shared_ptr<GroupMediaService>& service) {
    return std::make_shared<ServicePresentations>(service);
}

GroupMediaAttach groupMediaAttach(transport::TransportGroupEntries& entries) {
    transport::TransportGroupEntries* attached = &entries;
    return [attached](std::shared_ptr<GroupMediaTransfer> transfer,
                      std::function<QCoro::Task<void>(std::string)> revoke) {
        return attached->attachGroupMedia(std::make_shared<TransferEndpoint>(std::move(transfer)), std::move(revoke));
    };
}

GroupMediaSides databaseGroupMediaSides(GroupMediaSideInputs inputs) {
    if (!inputs.media || !inputs.engine) throw StateError(GroupMediaService::kClosed);
    auto source = std::make_shared<DatabaseSource>(inputs);
    auto files = std::make_shared<DatabaseFiles>(source, inputs);
    return GroupMediaSides{std::move(source), std::move(files),
                           std::make_shared<GroupMediaDatabaseJournal>(inputs.database)};
}

GroupMediaSides unboundGroupMediaSides(GroupMediaSideInputs inputs) {
    auto source = std::make_shared<UnboundSource>();
    const std::weak_ptr<UnboundSource> weak = source;
    // Kept until the inbox forgets it, which it does when it closes.
    inputs.inbox.attachSource([weak] { return closeUnbound(weak); });
    return GroupMediaSides{source, std::make_shared<UnboundFiles>(), std::make_shared<EmptyJournal>()};
}

std::shared_ptr<GroupMediaService> buildGroupMediaService(AppServices& services,
                                                          std::function<void(const std::string&)> warn,
                                                          TimerFactory& timers, GroupMediaSidesFactory sides) {
    try {
        const auto transport = services.read<transport::TransportService>();
        const auto login = services.read<LoginController>();
        const auto repository = services.read<MessageRepository>();
        const auto attachments = services.read<AttachmentStore>();
        GroupMediaServiceInputs inputs;
        const std::weak_ptr<transport::TransportService> weakTransport = transport;
        const std::weak_ptr<LoginController> weakLogin = login;
        inputs.canCommunicate = [weakTransport, weakLogin] {
            const auto transportNow = weakTransport.lock();
            const auto loginNow = weakLogin.lock();
            return transportNow && loginNow && loginNow->canCommunicate() && transportNow->groupState().groupsReady();
        };
        inputs.localId = [weakLogin] {
            const auto loginNow = weakLogin.lock();
            return loginNow ? loginNow->userId.value().toStdString() : std::string();
        };
        inputs.attachments = attachments;
        inputs.engine = transport->groupState().sharedEngine();
        inputs.guards = std::shared_ptr<MessageHistoryGuards>(repository, &repository->historyGuards());
        inputs.database = services.read<DatabaseService>();
        inputs.media = services.read<MediaOptimizationService>();
        inputs.timers = &timers;
        inputs.attach = groupMediaAttach(transport->groupEntries());
        inputs.links = [weakTransport] {
            const auto transportNow = weakTransport.lock();
            return transportNow ? transportNow->groupEntries().groupMediaLinks() : std::vector<GroupMediaLink>();
        };
        inputs.warn = warn;
        const std::weak_ptr<AttachmentStore> weakAttachments = attachments;
        inputs.readRange = [weakAttachments](std::string path, std::int64_t start, std::int64_t end) {
            return readStored(weakAttachments, std::move(path), start, end);
        };
        inputs.sides = sides ? std::move(sides) : GroupMediaSidesFactory(databaseGroupMediaSides);
        return std::make_shared<GroupMediaService>(std::move(inputs));
    } catch (const std::exception& error) {
        if (warn) warn(std::string("Group media unavailable: ") + error.what());
        return nullptr;
    }
}

}  // namespace ulvox
