/*
 * Gives QML a groups page controller built on the services of the graph the item is mounted in.
 * Completion of the QML item looks up the graph, bindGraph collects the ports, and attach builds
 * the controller and announces it. From then on the transport's group signals refresh that
 * controller directly, without passing through the slot.
 */
#include "ulvoxen_app/screens/groups/group_invitation_slot.h"

#include <optional>
#include <string>
#include <utility>

#include <QCoroTask>
#include <QDateTime>
#include <QPointer>
#include <QUrl>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/groups/groups_screens.h"
#include "ulvoxen_app/screens/kit/app_graph.h"
#include "ulvoxen_app/transport_service/core/transport_groups.h"
#include "ulvoxen_app/transport_service/ports/group_screens_ports.h"

namespace ulvox {

GroupInvitationSlot::GroupInvitationSlot(QObject* parent) : QObject(parent) {}

GroupInvitationSlot::~GroupInvitationSlot() = default;

void GroupInvitationSlot::componentComplete() {
    // Ports attached before completion win: the graph is then not consulted.
    if (m_controller) return;
    if (AppServices* services = AppGraph::of(this)) bindGraph(*services);
}

void GroupInvitationSlot::attach(GroupsScreenPorts ports, AppLocalizations texts) {
    m_controller = std::make_unique<GroupsPageController>(std::move(ports), std::move(texts));
    // Emitted after the assignment, so a binding that rereads the controller gets the new one.
    Q_EMIT boundChanged();
}

void GroupInvitationSlot::bindGraph(AppServices& services) {
    // Either service absent leaves the controller null and emits nothing.
    if (!services.contains<AppUi>() || !services.contains<GroupScreensTransport>()) return;
    const auto ui = services.read<AppUi>();
    if (!ui->root()) return;
    const auto transport = services.read<GroupScreensTransport>();
    const AppLocalizations texts = graphTexts(services);
    const QPointer<Navigator> guarded(&screensRootOf(*ui).navigator());
    // Weak, so the error callback held by the controller does not keep the UI alive; once it is
    // gone, errors are dropped.
    const std::weak_ptr<AppUi> weakUi = ui;

    GroupsScreenPorts ports = groupsTransportPorts(services, guarded);
    // The list's recovery row stands for quarantined groups here, not a card.
    ports.quarantined = {};
    ports.recover = {};
    ports.showError = [weakUi, texts] {
        if (const auto current = weakUi.lock()) {
            current->message(texts.error().toStdString(), texts.error_generic().toStdString());
        }
    };
    attach(std::move(ports), texts);
    GroupsPageController* raw = m_controller.get();
    transport::TransportGroups& cells = transport->groupState();
    // The controller is the connection's context, so Qt drops both connections when it is
    // destroyed.
    QObject::connect(&cells, &transport::TransportGroups::groupsChanged, raw, &GroupsPageController::refresh);
    QObject::connect(&cells, &transport::TransportGroups::groupsReadyChanged, raw, &GroupsPageController::refresh);
}

}  // namespace ulvox
