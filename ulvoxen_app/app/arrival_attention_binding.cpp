/*
 * Adapts several registered services to the one source the arrival banner reads. The adapter takes
 * its services from the graph when it is built and then answers queries from their current values,
 * keeping no copy of its own. Changes to the three observed properties reach the caller through
 * one callback, which says only that something changed, so the caller has to read the values
 * again.
 */
#include "ulvoxen_app/app/arrival_attention_binding.h"

#include <utility>
#include <vector>

#include <QProperty>

#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/safety/arrival/arrival_sender_service.h"
#include "ulvoxen_app/safety/arrival_watch/arrival_inbox_service.h"
#include "ulvoxen_app/screens/arrival/arrival_attention_controller.h"
#include "ulvoxen_app/screens/arrival/show_arrival_check_ins.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {

namespace {

class GraphArrivalAttentionSource final : public ArrivalAttentionSource {
public:
    GraphArrivalAttentionSource(AppServices& graph, std::shared_ptr<transport::TransportService> transport)
        : m_graph(graph),
          m_transport(std::move(transport)),
          m_inbox(graph.read<arrival::ArrivalInboxService>()),
          m_sender(graph.read<arrival::ArrivalSenderService>()),
          m_login(graph.read<LoginController>()) {}

    std::vector<ArrivalAttentionEntry> arrivals() const override {
        std::vector<ArrivalAttentionEntry> entries;
        for (const auto& arrival : m_inbox->arrivals().value()) {
            // Suppressed check-ins are left out here, so two arrivals of which one is suppressed
            // yield a single entry.
            if (arrival.suppressed) continue;
            entries.push_back({arrival.id, arrival.origin, arrival.watch});
        }
        return entries;
    }
    std::optional<OutgoingArrival> currentPlan() const override { return m_sender->currentPlan().value(); }
    bool canCommunicate() const override { return m_login->communicationAllowed().value(); }
    ProtocolTime now() const override { return m_transport->now(); }

    std::shared_ptr<void> watch(std::function<void()> changed) override {
        struct Notifiers {
            QPropertyNotifier arrivals;
            QPropertyNotifier plan;
            QPropertyNotifier communication;
        };
        // The returned pointer owns the three subscriptions. Dropping its last reference destroys
        // the notifiers, and with them the callbacks.
        auto notifiers = std::make_shared<Notifiers>();
        notifiers->arrivals = m_inbox->arrivals().addNotifier(changed);
        notifiers->plan = m_sender->currentPlan().addNotifier(changed);
        notifiers->communication = m_login->communicationAllowed().addNotifier(changed);
        return notifiers;
    }

    void openCheckIns() override { showArrivalCheckIns(m_graph, false); }

private:
    // A plain reference: the graph must outlive this source, which uses it again to open the
    // check-ins page.
    AppServices& m_graph;
    std::shared_ptr<transport::TransportService> m_transport;
    std::shared_ptr<arrival::ArrivalInboxService> m_inbox;
    std::shared_ptr<arrival::ArrivalSenderService> m_sender;
    std::shared_ptr<LoginController> m_login;
};

}  // namespace

void registerArrivalAttentionSource(AppServices& graph, std::shared_ptr<transport::TransportService> transport) {
    // Without a transport, an inbox or a sender nothing is registered. The check comes first
    // because the constructor reads both arrival services and keeps them.
    if (!transport || !graph.contains<arrival::ArrivalInboxService>() ||
        !graph.contains<arrival::ArrivalSenderService>()) {
        return;
    }
    graph.registerService<ArrivalAttentionSource>(
        std::make_shared<GraphArrivalAttentionSource>(graph, std::move(transport)));
}

}  // namespace ulvox
