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
#include "ulvoxen_app/app/navigator.h"
#include "ulvoxen_app/app/screens_root.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/groups/gathering_join_screen.h"
#include "ulvoxen_app/screens/groups/groups_screens.h"
#include "ulvoxen_app/screens/kit/app_graph.h"
#include "ulvoxen_app/transport_service/core/transport_groups.h"
#include "ulvoxen_app/transport_service/feature/transport_group_entries.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {
namespace {

QCoro::Task<void> decideInvitation(std::weak_ptr<transport::TransportService> weak, std::string groupId, bool join) {
    const auto service = weak.lock();
    if (!service) throw StateError("Groups unavailable");
    auto deciding = service->groupEntries().decideGroup(std::move(groupId), join);
    co_await deciding;
}

QCoro::Task<void> joinGatheringThenOpen(AppServices* graph, QPointer<Navigator> navigator,
                                        std::optional<std::string> groupId) {
    auto joining = showGatheringJoin(*graph, std::move(groupId));
    const std::optional<std::string> joined = co_await joining;
    if (!joined || !navigator) co_return;
    const std::string id = *joined;
    navigator->startScreen([graph, id] { return showGroupChat(*graph, id); }, "group conversation");
}

}  // namespace

GroupInvitationSlot::GroupInvitationSlot(QObject* parent) : QObject(parent) {}

GroupInvitationSlot::~GroupInvitationSlot() = default;

void GroupInvitationSlot::componentComplete() {
    if (m_controller) return;
    if (AppServices* services = AppGraph::of(this)) bindGraph(*services);
}

void GroupInvitationSlot::attach(GroupsScreenPorts ports, AppLocalizations texts) {
    m_controller = std::make_unique<GroupsPageController>(std::move(ports), std::move(texts));
    Q_EMIT boundChanged();
}

void GroupInvitationSlot::bindGraph(AppServices& services) {
    if (!services.contains<AppUi>() || !services.contains<transport::TransportService>()) return;
    const auto ui = services.read<AppUi>();
    if (!ui->root()) return;
    const auto transport = services.read<transport::TransportService>();
    const std::weak_ptr<CommunityPolicyService> weakPolicy =
        services.contains<CommunityPolicyService>() ? services.read<CommunityPolicyService>() : nullptr;
    const AppLocalizations texts = graphTexts(services);
    const QPointer<Navigator> guarded(&screensRootOf(*ui).navigator());
    const std::weak_ptr<AppUi> weakUi = ui;
    const std::weak_ptr<transport::TransportService> weak = transport;
    AppServices* graph = &services;

    GroupsScreenPorts ports;
    ports.read = [weak, weakPolicy] {
        GroupListInputs inputs;
        inputs.nowMs = QDateTime::currentMSecsSinceEpoch();
        const auto service = weak.lock();
        if (!service) return inputs;
        inputs.groups = service->groupState().groups();
        inputs.localId = service->groupEntries().localGroupMemberId();
        inputs.shows = [weakPolicy](const std::string& id, const std::string& author) {
            const auto current = weakPolicy.lock();
            return !current || current->showsGroupMessage(id, author);
        };
        inputs.permitted = [weak](const PrivateGroup& group) {
            const auto current = weak.lock();
            return current && current->groupEntries().groupPermitted(group);
        };
        return inputs;
    };
    ports.available = [weak] {
        const auto service = weak.lock();
        return service && service->groupState().groupsReady();
    };
    ports.decide = [weak](std::string groupId, bool join) { return decideInvitation(weak, std::move(groupId), join); };
    ports.openGatheringJoin = [guarded, graph](std::optional<std::string> groupId) {
        if (!guarded) return;
        guarded->startScreen([graph, guarded, groupId] { return joinGatheringThenOpen(graph, guarded, groupId); },
                             "gathering join");
    };
    ports.showError = [weakUi, texts] {
        if (const auto current = weakUi.lock()) {
            current->message(texts.error().toStdString(), texts.error_generic().toStdString());
        }
    };
    attach(std::move(ports), texts);
    GroupsPageController* raw = m_controller.get();
    transport::TransportGroups& cells = transport->groupState();
    QObject::connect(&cells, &transport::TransportGroups::groupsChanged, raw, &GroupsPageController::refresh);
    QObject::connect(&cells, &transport::TransportGroups::groupsReadyChanged, raw, &GroupsPageController::refresh);
}

}  // namespace ulvox
