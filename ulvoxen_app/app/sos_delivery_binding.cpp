/*
 * Gathers what the SOS delivery card shows from services of the graph and registers the result
 * there. The source holds the transport strongly and the other services weakly, locking them on
 * each call, so a service that is gone gives an empty answer. A watch ties their signals to one
 * listener for as long as it lives. Ending an SOS goes from endSos through the end dialog's call
 * to SenderSosBatches, which passes it to the SOS sender.
 */
#include "ulvoxen_app/app/sos_delivery_binding.h"

#include <QCoroTask>
#include <QObject>
#include <QProperty>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/safety/sos/sender/sos_sender_service.h"
#include "ulvoxen_app/screens/bubbles/sos_end.h"
#include "ulvoxen_app/screens/safety/sos_delivery_ports.h"
#include "ulvoxen_app/transport_service/core/transport_groups.h"
#include "ulvoxen_app/area/public_area_transport_binding.h"
#include "ulvoxen_app/area/transport_public_area.h"
#include "ulvoxen_app/transport_service/ports/private_message_stream.h"
#include "ulvoxen_app/transport_service/ports/private_messaging_ports.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {

namespace {

// Owning the watch is the subscription: destroying it stops every callback to the listener.
class GraphSosDeliveryWatch final : public SosDeliveryWatch {
public:
    ~GraphSosDeliveryWatch() override {
        for (const auto& connection : connections) QObject::disconnect(connection);
    }
    std::vector<QMetaObject::Connection> connections;
    // A relay count of the public post that changes alone.
    QPropertyNotifier relayCounts;
    // Each stored connection names this object as its context, so Qt also breaks them when it
    // goes. Declared last, it is the first member destroyed.
    QObject context;
};

// Asks contains first because reading an unregistered service fails; callers here treat a missing
// service as a normal state.
template <typename T>
std::shared_ptr<T> optionalService(AppServices& graph) {
    return graph.contains<T>() ? graph.read<T>() : nullptr;
}

// The SOS sender's batches in the roles the bubbles and the card take of
// them: the batch a message belongs to, and the end of a batch.
class SenderSosBatches final : public SosBatchLookup, public SosBatchEnding {
public:
    // Weak, so that registering this object in the graph does not keep the SOS sender alive.
    explicit SenderSosBatches(std::weak_ptr<sos::SosSenderService> sender) : m_sender(std::move(sender)) {}

    std::optional<std::string> batchForReference(const std::string& uniqueId) const override {
        const auto sender = m_sender.lock();
        if (!sender) return std::nullopt;
        const auto batch = sender->batchForReference(uniqueId);
        if (!batch) return std::nullopt;
        return batch->id;
    }
    // A missing sender throws here, where the lookup above just answers none: a silent return
    // would look like a closed batch. As this is a coroutine, the caller meets the StateError when
    // it awaits the task.
    QCoro::Task<void> closeBatch(std::string batchId, AuthorUpdateStatus status, std::string text) override {
        const auto sender = m_sender.lock();
        if (!sender) throw StateError("SOS sender unavailable");
        auto closing = sender->closeBatch(std::move(batchId), status, std::move(text));
        co_await closing;
    }

private:
    std::weak_ptr<sos::SosSenderService> m_sender;
};

class GraphSosDeliverySource final : public SosDeliverySource {
public:
    // Services are looked up once, now. One that is registered later stays unknown to this source,
    // so the login, repository, message service and UI have to be in the graph first. The graph is
    // kept by reference and must outlive the source.
    GraphSosDeliverySource(AppServices& graph, std::shared_ptr<transport::TransportService> transport,
                           std::shared_ptr<SosBatchEnding> ending)
        : m_graph(graph),
          m_ending(std::move(ending)),
          m_transport(std::move(transport)),
          m_sender(optionalService<sos::SosSenderService>(graph)),
          m_login(optionalService<LoginController>(graph)),
          m_repository(optionalService<MessageRepository>(graph)),
          m_messages(optionalService<MessageService>(graph)),
          m_ui(optionalService<AppUi>(graph)) {}

    std::optional<SosDispatchFeedback> feedback() const override {
        const auto sender = m_sender.lock();
        return sender ? sender->feedback() : std::nullopt;
    }
    void clearFeedback() override {
        if (const auto sender = m_sender.lock()) sender->clearFeedback();
    }
    // Returns a copy of the held batch, so the caller has a snapshot and must ask again after a
    // change.
    std::optional<SosBatch> batch(const std::string& batchId) const override {
        const auto sender = m_sender.lock();
        if (!sender) return std::nullopt;
        for (const SosBatch& held : sender->batches()) {
            if (held.id == batchId) return held;
        }
        return std::nullopt;
    }
    QCoro::Task<std::vector<Message>> messagesByIds(std::vector<std::string> uniqueIds) override {
        // This local shared pointer lives in the coroutine frame and keeps the repository alive
        // until the read ends. An empty id list returns without touching the history.
        const auto repository = m_repository.lock();
        if (!repository || uniqueIds.empty()) co_return std::vector<Message>{};
        auto reading = repository->getPrivateMessagesByIds(std::move(uniqueIds));
        co_return co_await reading;
    }
    // An empty list can mean no transport, groups not ready yet, or no groups at all; callers
    // cannot tell these apart.
    std::vector<std::shared_ptr<const PrivateGroup>> groups() const override {
        if (!m_transport || !m_transport->groupState().groupsReady()) return {};
        return m_transport->groupState().groups();
    }
    std::string localDeviceId() const override {
        const auto login = m_login.lock();
        return login ? login->userId.value().toStdString() : std::string();
    }
    std::optional<std::int64_t> relayCount(const std::string& publicId) const override {
        // No transport gives no value instead of zero, which would claim a count.
        if (!m_transport) return std::nullopt;
        return transport::publicAreaIn(*m_transport).areaRelayCount(publicId);
    }
    // The listener is captured as a raw pointer and must outlive the returned watch. Sender, group
    // and relay count changes ask for a redraw, repository changes report messagesChanged, and a
    // published message is handed over itself. Services that are absent now are left out of this
    // watch.
    std::unique_ptr<SosDeliveryWatch> watch(SosDeliveryListener& listener) override {
        auto watch = std::make_unique<GraphSosDeliveryWatch>();
        SosDeliveryListener* told = &listener;
        const auto redraw = [told] { told->stateChanged(); };
        if (const auto sender = m_sender.lock()) {
            watch->connections.push_back(
                QObject::connect(sender.get(), &AppLifecycle::changed, &watch->context, redraw));
        }
        if (const auto repository = m_repository.lock()) {
            watch->connections.push_back(QObject::connect(repository.get(), &MessageRepository::changes,
                                                          &watch->context, [told] { told->messagesChanged(); }));
        }
        if (const auto messages = m_messages.lock()) {
            watch->connections.push_back(QObject::connect(&messages->updatedMessages(),
                                                          &PrivateMessageStream::published, &watch->context,
                                                          [told](const Message& message) { told->statusUpdated(message); }));
        }
        if (m_transport) {
            auto& groups = m_transport->groupState();
            watch->connections.push_back(
                QObject::connect(&groups, &transport::TransportGroups::groupsChanged, &watch->context, redraw));
            watch->connections.push_back(
                QObject::connect(&groups, &transport::TransportGroups::engineChanged, &watch->context, redraw));
            // The notifier unsubscribes when it is destroyed, so it has to be stored in the watch;
            // dropped here, it would end at once.
            watch->relayCounts = transport::publicAreaIn(*m_transport).addRelayCountNotifier(redraw);
        }
        return watch;
    }
    void endSos(const std::string& batchId) override {
        const auto ui = m_ui.lock();
        if (!ui) return;
        // Lets the task capture the graph itself instead of this. The capture refers to the graph
        // object and not to this local name, so it stays valid after endSos returns.
        AppServices& graph = m_graph;
        m_tasks.start(
            [ui, batchId, &graph, closing = m_ending]() -> QCoro::Task<void> {
                auto ending = showSosEnd(*ui, graphTexts(graph), closing.get(), batchId, AuthorUpdateStatus::resolved, {});
                co_await ending;
            },
            "SOS end");
    }

private:
    AppServices& m_graph;
    std::shared_ptr<SosBatchEnding> m_ending;
    std::shared_ptr<transport::TransportService> m_transport;
    std::weak_ptr<sos::SosSenderService> m_sender;
    std::weak_ptr<LoginController> m_login;
    std::weak_ptr<MessageRepository> m_repository;
    std::weak_ptr<MessageService> m_messages;
    std::weak_ptr<AppUi> m_ui;
    // Declared last so that it is destroyed first, while the members above still exist.
    TaskOwner m_tasks;
};

}  // namespace

// Without an SOS sender none of the three services is registered, so users of them must allow for
// their absence.
void registerSosDeliverySource(AppServices& graph, std::shared_ptr<transport::TransportService> transport) {
    if (!graph.contains<sos::SosSenderService>()) return;
    // One object serves both roles and also the source's endSos, so lookups and endings reach the
    // same sender.
    auto batches = std::make_shared<SenderSosBatches>(graph.read<sos::SosSenderService>());
    graph.registerService<SosBatchLookup>(batches);
    graph.registerService<SosBatchEnding>(batches);
    graph.registerService<SosDeliverySource>(
        std::make_shared<GraphSosDeliverySource>(graph, std::move(transport), batches));
}

}  // namespace ulvox
