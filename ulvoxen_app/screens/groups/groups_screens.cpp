#include "ulvoxen_app/screens/groups/groups_screens.h"

#include <memory>
#include <optional>
#include <utility>

#include <QCoroTask>
#include <QDateTime>
#include <QPointer>
#include <QPropertyNotifier>
#include <QUrl>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvoxen_app/app/navigator.h"
#include "ulvoxen_app/app/screens_root.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/screens/groups/create_group_controller.h"
#include "ulvoxen_app/screens/groups/gathering_join_screen.h"
#include "ulvoxen_app/screens/groups/groups_page_controller.h"
#include "ulvoxen_app/transport_service/core/transport_groups.h"
#include "ulvoxen_app/transport_service/feature/transport_group_entries.h"
#include "ulvoxen_app/transport_service/gatherings/gathering_offers.h"
#include "ulvoxen_app/transport_service/gatherings/transport_gatherings.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {
namespace {

// The group conversation and the safety dialog are not built yet: the
// root's placeholder stands for each, named after it.
constexpr const char* kGroupChatPlaceholderUrl = "qrc:/qt-project.org/imports/Ulvoxen/Home/PlaceholderPage.qml";

QCoro::Task<std::shared_ptr<const PrivateGroup>> groupsGone() {
    throw StateError("Groups unavailable");
    co_return std::shared_ptr<const PrivateGroup>();
}

QCoro::Task<void> recoverGroupsOf(std::weak_ptr<transport::TransportService> weak) {
    const auto service = weak.lock();
    if (!service) throw StateError("Groups unavailable");
    const SharedResult<void> recovering = service->groupEntries().recoverGroups();
    co_await recovering;
}

QCoro::Task<void> decideGroupOf(std::weak_ptr<transport::TransportService> weak, std::string groupId, bool join) {
    const auto service = weak.lock();
    if (!service) throw StateError("Groups unavailable");
    auto deciding = service->groupEntries().decideGroup(std::move(groupId), join);
    co_await deciding;
}

void openPlaceholder(const QPointer<Navigator>& navigator, const QString& name, const QString& detail = {}) {
    if (!navigator) return;
    navigator->push(RouteKind::page, QUrl(QString::fromLatin1(kGroupChatPlaceholderUrl)),
                    {{QStringLiteral("pageName"), name}, {QStringLiteral("detail"), detail}});
}

// A gathering joined from the list or an invitation card opens its
// conversation.
QCoro::Task<void> joinThenOpen(AppServices* graph, QPointer<Navigator> navigator, std::optional<std::string> groupId) {
    auto joining = showGatheringJoin(*graph, std::move(groupId));
    const std::optional<std::string> joined = co_await joining;
    if (joined) openPlaceholder(navigator, QStringLiteral("GroupChatPage"), QString::fromStdString(*joined));
}

}  // namespace

QCoro::Task<void> showGroups(AppServices& services) {
    if (!services.contains<AppUi>() || !services.contains<transport::TransportService>()) co_return;
    const auto ui = services.read<AppUi>();
    if (!ui->root()) co_return;
    const auto transport = services.read<transport::TransportService>();
    const std::shared_ptr<CommunityPolicyService> policy =
        services.contains<CommunityPolicyService>() ? services.read<CommunityPolicyService>() : nullptr;
    const AppLocalizations texts = graphTexts(services);
    Navigator& navigator = screensRootOf(*ui).navigator();
    const QPointer<Navigator> guarded(&navigator);
    const std::weak_ptr<AppUi> weakUi = ui;
    const std::weak_ptr<transport::TransportService> weak = transport;
    const std::weak_ptr<CommunityPolicyService> weakPolicy = policy;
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
    ports.quarantined = [weak] {
        const auto service = weak.lock();
        return service && service->groupState().groupsQuarantined();
    };
    ports.recover = [weak]() -> QCoro::Task<void> { return recoverGroupsOf(weak); };
    ports.decide = [weak](std::string groupId, bool join) { return decideGroupOf(weak, std::move(groupId), join); };
    ports.openGroup = [guarded](std::string groupId) {
        openPlaceholder(guarded, QStringLiteral("GroupChatPage"), QString::fromStdString(groupId));
    };
    ports.openCreate = [guarded, graph](bool gathering) {
        if (!guarded) return;
        guarded->startScreen([graph, gathering] { return showCreateGroup(*graph, gathering); }, "group creation");
    };
    ports.openGatheringJoin = [guarded, graph](std::optional<std::string> groupId) {
        if (!guarded) return;
        guarded->startScreen([graph, guarded, groupId] { return joinThenOpen(graph, guarded, groupId); },
                             "gathering join");
    };
    ports.chooseSafetyGroups = [guarded] { openPlaceholder(guarded, QStringLiteral("SafetyStatusDialog")); };
    ports.showError = [weakUi, texts] {
        if (const auto current = weakUi.lock()) {
            current->message(texts.error().toStdString(), texts.error_generic().toStdString());
        }
    };
    auto controller = std::make_unique<GroupsPageController>(std::move(ports), texts);
    GroupsPageController* raw = controller.get();
    transport::TransportGroups& cells = transport->groupState();
    QObject::connect(&cells, &transport::TransportGroups::groupsChanged, raw, &GroupsPageController::refresh);
    QObject::connect(&cells, &transport::TransportGroups::groupsReadyChanged, raw, &GroupsPageController::refresh);
    QObject::connect(&cells, &transport::TransportGroups::groupsQuarantinedChanged, raw, &GroupsPageController::refresh);
    const auto pushed = navigator.push(RouteKind::page, QUrl(QString::fromLatin1(kGroupsPageUrl)),
                                       {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(raw)}});
    if (!pushed) co_return;
    auto closing = navigator.routeClosed(*pushed, controller);
    co_await closing;
}

QCoro::Task<void> showCreateGroup(AppServices& services, bool gathering) {
    if (!services.contains<AppUi>() || !services.contains<transport::TransportService>()) co_return;
    const auto ui = services.read<AppUi>();
    if (!ui->root()) co_return;
    const auto transport = services.read<transport::TransportService>();
    const std::shared_ptr<ContactAccessService> access =
        services.contains<ContactAccessService>() ? services.read<ContactAccessService>() : nullptr;
    const AppLocalizations texts = graphTexts(services);
    Navigator& navigator = screensRootOf(*ui).navigator();
    const QPointer<Navigator> guarded(&navigator);
    const std::weak_ptr<AppUi> weakUi = ui;
    const std::weak_ptr<transport::TransportService> weak = transport;
    auto route = std::make_shared<std::optional<Navigator::RouteId>>();

    CreateGroupPorts ports;
    ports.contacts = [weak] {
        const auto service = weak.lock();
        return service ? service->groupEntries().groupContacts() : std::vector<PeerProfile>{};
    };
    ports.restricted = [access] { return access && access->restricted.value(); };
    ports.authorized = [weak](const std::string& id) {
        const auto service = weak.lock();
        return service && service->contactBook().isAuthorizedContact(id);
    };
    ports.createGroup = [weak](std::string name, std::vector<PeerProfile> members) {
        const auto service = weak.lock();
        if (!service) return groupsGone();
        return service->groupEntries().createGroup(std::move(name), std::move(members));
    };
    ports.createGathering = [weak](std::string name, std::vector<PeerProfile> members, CreateGroupPorts::Check current,
                                   bool open) {
        const auto service = weak.lock();
        if (!service) return groupsGone();
        return service->gatherings().offers().createGathering(std::move(name), std::move(members), std::move(current),
                                                              open);
    };
    ports.capture = [guarded, route, weakUi, weak] {
        const auto current = weakUi.lock();
        const AppUi::Guard visible = current ? current->captureVisibleContent() : AppUi::Guard([] { return false; });
        const std::shared_ptr<transport::TransportService> service = weak.lock();
        const std::weak_ptr<transport::TransportService> captured = service;
        auto failed = std::make_shared<bool>(!service);
        // Once false it stays false, as every admission check does.
        return CreateGroupPorts::Check([guarded, route, visible, captured, weak, failed] {
            if (*failed) return false;
            const bool holds = guarded && *route && guarded->isCurrent(**route) && visible() && !captured.expired() &&
                               weak.lock() == captured.lock();
            if (!holds) *failed = true;
            return holds;
        });
    };
    ports.openChat = [guarded, route](std::string groupId) {
        if (!guarded || !*route) return;
        guarded->popRoute(**route);
        guarded->push(RouteKind::page, QUrl(QString::fromLatin1(kGroupChatPlaceholderUrl)),
                      {{QStringLiteral("pageName"), QStringLiteral("GroupChatPage")},
                       {QStringLiteral("detail"), QString::fromStdString(groupId)}});
    };
    ports.showError = [weakUi, texts] {
        if (const auto current = weakUi.lock()) {
            current->message(texts.error().toStdString(), texts.error_generic().toStdString());
        }
    };
    auto controller = std::make_unique<CreateGroupController>(gathering, std::move(ports), texts);
    CreateGroupController* raw = controller.get();
    std::optional<QPropertyNotifier> restriction;
    if (access) restriction = access->restricted.addNotifier([raw] { raw->refresh(); });
    const auto pushed = navigator.push(RouteKind::page, QUrl(QString::fromLatin1(kCreateGroupPageUrl)),
                                       {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(raw)}});
    if (!pushed) co_return;
    *route = pushed->id;
    auto closing = navigator.routeClosed(*pushed, controller);
    co_await closing;
}

}  // namespace ulvox
