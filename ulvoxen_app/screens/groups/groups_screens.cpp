/*
 * Opens the screens of private groups: the list, the creation form, the conversation and its
 * dialogs. Each opener builds a set of ports, closures that reach the services, gives them to a
 * controller, pushes a QML route with that controller and keeps it until the route closes. The
 * closures hold services weakly and look up the group and the engine anew on each call, so a
 * transport that went away gives an empty answer or a StateError. Ports are made before the route
 * exists; a shared cell, filled after the push, lets them name it. The AppServices graph is held
 * by plain pointer and must outlive the screens.
 */
#include "ulvoxen_app/screens/area/content_report_screen.h"
#include "ulvoxen_app/screens/groups/groups_screens.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include <QCoroTask>
#include <chrono>
#include <map>
#include <vector>
#include <QDateTime>
#include <QGuiApplication>
#include <QClipboard>
#include <QPointer>
#include <QPropertyNotifier>
#include <QQuickItem>
#include <QUrl>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/peer_fingerprint.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/screens/safety/safety_status_screens.h"
#include "ulvoxen_app/screens/safety/sos_dialog_flow.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/screens/groups/create_group_controller.h"
#include "ulvoxen_app/screens/groups/gathering_join_screen.h"
#include "ulvoxen_app/screens/groups/gathering_qr_screen.h"
#include "ulvoxen_app/screens/groups/groups_page_controller.h"
#include "ulvoxen_app/screens/groups/group_announcement_screens.h"
#include "ulvoxen_app/screens/groups/group_chat_controller.h"
#include "ulvoxen_app/screens/groups/group_chat_media.h"
#include "ulvoxen_app/screens/groups/group_dialogs_controller.h"
#include "ulvoxen_app/screens/groups/group_bubble_menu.h"
#include "ulvoxen_app/screens/groups/group_poll_actions.h"
#include "ulvoxen_app/screens/groups/group_poll_dialogs.h"
#include "ulvoxen_app/screens/groups/group_translation_slots.h"
#include "ulvoxen_app/screens/live_video/live_video_screen.h"
#include "ulvoxen_app/screens/live_video/live_video_screen_port.h"
#include "ulvoxen_app/screens/talkie/talkie_room_entries.h"
#include "ulvoxen_app/media/ports/group_media_presentations.h"
#include "ulvoxen_app/screens/kit/alert_dialog.h"
#include "ulvoxen_app/screens/conversation/attachment_notices.h"
#include "ulvoxen_app/screens/conversation/express_picker.h"
#include "ulvoxen_app/screens/conversation/reaction_notice.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvox_transport/groups/group_reactions.h"
#include "ulvox_transport/groups/group_mentions.h"
#include "ulvox_transport/groups/group_polls.h"
#include "ulvox_transport/groups/group_routes.h"
#include "ulvoxen_app/transport_service/core/transport_groups.h"
#include "ulvoxen_app/transport_service/feature/transport_group_entries.h"
#include "ulvoxen_app/transport_service/gatherings/gathering_offers.h"
#include "ulvoxen_app/transport_service/gatherings/transport_gatherings.h"
#include "ulvoxen_app/transport_service/ports/group_screens_ports.h"

namespace ulvox {
namespace {

// The safety dialog and what the conversation's menu names but is not
// built yet: the root's placeholder stands for each, named after it.
constexpr const char* kGroupChatPlaceholderUrl = "qrc:/qt-project.org/imports/Ulvoxen/Home/PlaceholderPage.qml";

// A task that fails when awaited, for ports that must return a task even without a transport. The
// co_return after the throw is never reached, but it is what makes the function a coroutine, so
// the error travels in the task and is not thrown at the call.
QCoro::Task<std::shared_ptr<const PrivateGroup>> groupsGone() {
    throw StateError("Groups unavailable");
    co_return std::shared_ptr<const PrivateGroup>();
}

// The strong reference lives in the coroutine's frame, so the service stays alive until the
// recovery has finished. The same pattern, a weak parameter locked once at the start, is used by
// most of the helpers below.
QCoro::Task<void> recoverGroupsOf(std::weak_ptr<GroupScreensTransport> weak) {
    const auto service = weak.lock();
    if (!service) throw StateError("Groups unavailable");
    const SharedResult<void> recovering = service->groupEntries().recoverGroups();
    co_await recovering;
}

QCoro::Task<void> decideGroupOf(std::weak_ptr<GroupScreensTransport> weak, std::string groupId, bool join) {
    const auto service = weak.lock();
    // The controller awaits this task inside its try block, so the error ends as the generic
    // notice and the invitation's busy mark is cleared.
    if (!service) throw StateError("Groups unavailable");
    auto deciding = service->groupEntries().decideGroup(std::move(groupId), join);
    co_await deciding;
}

void openPlaceholder(const QPointer<Navigator>& navigator, const QString& name, const QString& detail = {}) {
    // The navigator may be gone by the time a menu entry is tapped; then nothing opens.
    if (!navigator) return;
    navigator->push(RouteKind::page, QUrl(QString::fromLatin1(kGroupChatPlaceholderUrl)),
                    {{QStringLiteral("pageName"), name}, {QStringLiteral("detail"), detail}});
}

// A gathering joined from the list or an invitation card opens its
// conversation.
QCoro::Task<void> joinThenOpen(AppServices* graph, QPointer<Navigator> navigator, std::optional<std::string> groupId) {
    auto joining = showGatheringJoin(*graph, std::move(groupId));
    const std::optional<std::string> joined = co_await joining;
    // The join can take as long as the user likes, so the navigator is checked again after the
    // wait. No id means that nothing was joined, and no conversation opens.
    if (!joined || !navigator) co_return;
    const std::string joinedId = *joined;
    // The conversation is started as a screen of its own, so this coroutine ends here and does not
    // stay open behind it.
    navigator->startScreen([graph, joinedId] { return showGroupChat(*graph, joinedId); }, "group conversation");
}

}  // namespace

// Sets the ports that need only the transport, the policy and the navigator; openGroup,
// openCreate, chooseSafetyGroups and showError are left for the caller. Without a transport all
// ports stay unset, which GroupsPageController shows as unavailable.
GroupsScreenPorts groupsTransportPorts(AppServices& services, QPointer<Navigator> guarded) {
    GroupsScreenPorts ports;
    if (!services.contains<GroupScreensTransport>()) return ports;
    const std::weak_ptr<GroupScreensTransport> weak = services.read<GroupScreensTransport>();
    const std::weak_ptr<CommunityPolicyService> weakPolicy =
        services.contains<CommunityPolicyService>() ? services.read<CommunityPolicyService>() : nullptr;
    AppServices* graph = &services;
    ports.read = [weak, weakPolicy] {
        GroupListInputs inputs;
        inputs.nowMs = QDateTime::currentMSecsSinceEpoch();
        const auto service = weak.lock();
        // With the transport gone the inputs hold the clock and no groups, so the list becomes
        // empty.
        if (!service) return inputs;
        inputs.groups = service->groupState().groups();
        inputs.localId = service->groupEntries().localGroupMemberId();
        inputs.shows = [weakPolicy](const std::string& id, const std::string& author) {
            const auto current = weakPolicy.lock();
            // Without a policy service every message is shown, whereas the permission check below
            // answers no without a transport. Hiding needs a verdict, and so does joining.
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
    ports.openGatheringJoin = [guarded, graph](std::optional<std::string> groupId) {
        if (!guarded) return;
        // The lambda copies the id and the guarded pointer, because the join outlives this call.
        guarded->startScreen([graph, guarded, groupId] { return joinThenOpen(graph, guarded, groupId); },
                             "gathering join");
    };
    return ports;
}

// Runs as long as the list page is open: the task completes when the route closes, or at once when
// there is no interface, no transport or no route.
QCoro::Task<void> showGroups(AppServices& services) {
    if (!services.contains<AppUi>() || !services.contains<GroupScreensTransport>()) co_return;
    const auto ui = services.read<AppUi>();
    if (!ui->root()) co_return;
    const auto transport = services.read<GroupScreensTransport>();
    const AppLocalizations texts = graphTexts(services);
    Navigator& navigator = screensRootOf(*ui).navigator();
    const QPointer<Navigator> guarded(&navigator);
    const std::weak_ptr<AppUi> weakUi = ui;
    AppServices* graph = &services;

    GroupsScreenPorts ports = groupsTransportPorts(services, guarded);
    ports.openGroup = [guarded, graph](std::string groupId) {
        if (!guarded) return;
        guarded->startScreen([graph, groupId] { return showGroupChat(*graph, groupId); }, "group conversation");
    };
    ports.openCreate = [guarded, graph](bool gathering) {
        if (!guarded) return;
        guarded->startScreen([graph, gathering] { return showCreateGroup(*graph, gathering); }, "group creation");
    };
    ports.chooseSafetyGroups = [guarded, graph] {
        if (!guarded) return;
        guarded->startScreen(
            [graph, guarded]() -> QCoro::Task<void> {
                SafetyStatusOptions options;
                options.configureOnly = true;
                // The shown check asks only whether the navigator still exists, not whether the
                // list is on top of the stack.
                options.shown = [guarded] { return !guarded.isNull(); };
                // The no-group dialog's way to the private groups: the list
                // is already the screen under it.
                auto choosing = showSafetyStatus(*graph, std::move(options));
                co_await choosing;
            },
            "safety groups");
    };
    // The interface is held weakly, so an error that arrives after it is gone is dropped.
    ports.showError = [weakUi, texts] {
        if (const auto current = weakUi.lock()) {
            current->message(texts.error().toStdString(), texts.error_generic().toStdString());
        }
    };
    auto controller = std::make_unique<GroupsPageController>(std::move(ports), texts);
    // The ports have been moved into the controller, so any port must be set above this point. The
    // plain pointer serves the connections and the QML property while ownership stays with the
    // unique pointer.
    GroupsPageController* raw = controller.get();
    transport::TransportGroups& cells = transport->groupState();
    // The three cells feed the three things refresh reads: groups, readiness and quarantine. The
    // controller is the receiver in each connection, so Qt drops them when it is destroyed.
    QObject::connect(&cells, &transport::TransportGroups::groupsChanged, raw, &GroupsPageController::refresh);
    QObject::connect(&cells, &transport::TransportGroups::groupsReadyChanged, raw, &GroupsPageController::refresh);
    QObject::connect(&cells, &transport::TransportGroups::groupsQuarantinedChanged, raw, &GroupsPageController::refresh);
    const auto pushed = navigator.push(RouteKind::page, QUrl(QString::fromLatin1(kGroupsPageUrl)),
                                       {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(raw)}});
    // When the navigator refuses the route, the controller is destroyed on leaving, together with
    // its connections.
    if (!pushed) co_return;
    auto closing = navigator.routeClosed(*pushed, controller);
    // Waiting here keeps this function, and with it the screen's setup, alive for as long as the
    // page is shown.
    co_await closing;
}

// Opens the form for a fixed group or, with `gathering`, for a gathering; both use the same
// controller and page. Like showGroups it completes when the route closes.
QCoro::Task<void> showCreateGroup(AppServices& services, bool gathering) {
    if (!services.contains<AppUi>() || !services.contains<GroupScreensTransport>()) co_return;
    const auto ui = services.read<AppUi>();
    if (!ui->root()) co_return;
    const auto transport = services.read<GroupScreensTransport>();
    const std::shared_ptr<ContactAccessService> access =
        services.contains<ContactAccessService>() ? services.read<ContactAccessService>() : nullptr;
    const AppLocalizations texts = graphTexts(services);
    Navigator& navigator = screensRootOf(*ui).navigator();
    const QPointer<Navigator> guarded(&navigator);
    const std::weak_ptr<AppUi> weakUi = ui;
    const std::weak_ptr<GroupScreensTransport> weak = transport;
    // Empty until the push succeeds. The ports copy the pointer to the cell, not its content, so
    // the id stored later reaches closures made before it.
    auto route = std::make_shared<std::optional<Navigator::RouteId>>();

    CreateGroupPorts ports;
    ports.contacts = [weak] {
        const auto service = weak.lock();
        return service ? service->groupEntries().groupContacts() : std::vector<PeerProfile>{};
    };
    // Without a contact access service nothing counts as restricted.
    ports.restricted = [access] { return access && access->restricted.value(); };
    ports.authorized = [weak](const std::string& id) {
        const auto service = weak.lock();
        return service && service->isAuthorizedContact(id);
    };
    ports.createGroup = [weak](std::string name, std::vector<PeerProfile> members) {
        const auto service = weak.lock();
        // The port has to return a task, so the missing transport is reported through one that
        // fails when awaited.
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
    // Each call takes a new snapshot of the visible content and of the transport, and the returned
    // check compares the present with it. A long creation carries the check along, to learn
    // whether the form it started from still stands.
    ports.capture = [guarded, route, weakUi, weak] {
        const auto current = weakUi.lock();
        const AppUi::Guard visible = current ? current->captureVisibleContent() : AppUi::Guard([] { return false; });
        const std::shared_ptr<GroupScreensTransport> service = weak.lock();
        const std::weak_ptr<GroupScreensTransport> captured = service;
        // Without a transport at the capture the check has failed from the start.
        auto failed = std::make_shared<bool>(!service);
        // Once false it stays false, as every admission check does.
        return CreateGroupPorts::Check([guarded, route, visible, captured, weak, failed] {
            if (*failed) return false;
            // The order matters: the navigator and the cell are tested before the route id is read
            // from the cell.
            const bool holds = guarded && *route && guarded->isCurrent(**route) && visible() && !captured.expired() &&
                               weak.lock() == captured.lock();
            // The flag is shared by all copies of this check. If another page covers the form for
            // a moment and a copy is asked then, the answer remains no after the form is
            // uncovered.
            if (!holds) *failed = true;
            return holds;
        });
    };
    AppServices* graph = &services;
    ports.openChat = [guarded, route, graph](std::string groupId) {
        if (!guarded || !*route) return;
        // The form is taken off the stack first, so that going back from the new conversation does
        // not lead to a form already used.
        guarded->popRoute(**route);
        guarded->startScreen([graph, groupId] { return showGroupChat(*graph, groupId); }, "group conversation");
    };
    ports.showError = [weakUi, texts] {
        if (const auto current = weakUi.lock()) {
            current->message(texts.error().toStdString(), texts.error_generic().toStdString());
        }
    };
    auto controller = std::make_unique<CreateGroupController>(gathering, std::move(ports), texts);
    CreateGroupController* raw = controller.get();
    std::optional<QPropertyNotifier> restriction;
    // A QPropertyNotifier unsubscribes when it is destroyed, so it is kept in a variable of this
    // frame; as a temporary it would stop at once.
    if (access) restriction = access->restricted.addNotifier([raw] { raw->refresh(); });
    const auto pushed = navigator.push(RouteKind::page, QUrl(QString::fromLatin1(kCreateGroupPageUrl)),
                                       {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(raw)}});
    // Leaving here keeps the route cell empty, so checks captured from this form could never hold.
    if (!pushed) co_return;
    *route = pushed->id;
    auto closing = navigator.routeClosed(*pushed, controller);
    co_await closing;
}

}  // namespace ulvox

namespace ulvox {
namespace {


// The join screen over the conversation of the gathering it joins: the
// conversation follows the group's change itself.
QCoro::Task<void> joinFromConversation(AppServices* graph, std::string groupId) {
    auto joining = showGatheringJoin(*graph, std::move(groupId));
    co_await joining;
}

// A screen that is not built yet, opened by its name over the conversation.
QString placeholderOf(const QString& entry) {
    // Only "meeting" has a placeholder. Any other entry gives an empty name, which the
    // conversation's `open` port takes as nothing to open.
    if (entry == QLatin1String("meeting")) return QStringLiteral("MeetingPointDialog");
    return {};
}

std::shared_ptr<const PrivateGroup> groupIn(const std::shared_ptr<GroupScreensTransport>& service,
                                            const std::string& id) {
    // Looks through the current snapshot from the start and returns the shared record, so the
    // caller keeps a consistent group even when the cell is replaced afterwards. Null stands for
    // no service as well as for no group with this id, and callers treat both alike.
    if (!service) return nullptr;
    for (const GroupRecord& group : service->groupState().groups()) {
        if (group && group->id() == id) return group;
    }
    return nullptr;
}

// The engine, once the transport has one.
PrivateGroupEngine* engineOf(const std::shared_ptr<GroupScreensTransport>& service) {
    if (!service) return nullptr;
    // groupEngine reports an engine that is not there by throwing, which is turned into null here,
    // because the many small read ports want a plain "no" rather than an exception. The pointer
    // owns nothing, so the ports ask for it on each call instead of storing it.
    try {
        return &service->groupEngine();
    } catch (const std::exception&) {
        return nullptr;
    }
}

QCoro::Task<std::string> postOn(std::weak_ptr<GroupScreensTransport> weak, GroupPostRequest request) {
    const auto service = weak.lock();
    // The failure reaches whoever awaits the post, so a text that was not sent is not taken for
    // sent.
    if (!service) throw StateError("Groups unavailable");
    auto posting = service->groupEntries().postGroup(std::move(request));
    co_return co_await posting;
}

QCoro::Task<void> readOn(std::weak_ptr<GroupScreensTransport> weak, std::string groupId, AppUi::Guard guard) {
    const auto service = weak.lock();
    // Unlike posting, marking as read ends quietly without a transport.
    if (!service) co_return;
    auto reading = service->groupEntries().readGroup(std::move(groupId), std::move(guard));
    co_await reading;
}

QCoro::Task<void> reactOn(std::weak_ptr<GroupScreensTransport> weak, std::string groupId, std::string messageId,
                          std::optional<PrivateReactionChoice> choice, AppUi::Guard current, std::int64_t epoch) {
    const auto service = weak.lock();
    PrivateGroupEngine* engine = engineOf(service);
    // The locked service stays in the frame next to the engine pointer, so the engine's owner
    // lives through the wait. The guard and the epoch are passed on for the engine to judge the
    // reaction against the state in which it was asked for.
    if (engine == nullptr) throw StateError("Groups unavailable");
    auto reacting = engine->react(std::move(groupId), std::move(messageId), choice, std::move(current), epoch);
    co_await reacting;
}

QCoro::Task<void> leaveOn(std::weak_ptr<GroupScreensTransport> weak, std::string groupId) {
    const auto service = weak.lock();
    // Leaving without a transport is an error and not a quiet end, since the user would otherwise
    // believe to have left.
    if (!service) throw StateError("Groups unavailable");
    auto leaving = service->groupEntries().leaveGroup(std::move(groupId));
    co_await leaving;
}

QCoro::Task<bool> confirmOn(std::weak_ptr<AppUi> weakUi, QString title, QString text, AppLocalizations texts) {
    const auto ui = weakUi.lock();
    if (!ui) co_return false;
    std::vector<AlertAction> actions{{QStringLiteral("cancel"), texts.cancel()},
                                     {QStringLiteral("continue"), texts.continueAction(), QStringLiteral("filled")}};
    auto asking = showAlertDialogBox(*ui, std::move(title), std::move(text), std::move(actions));
    const std::optional<QString> answer = co_await asking;
    // Comparing the optional with the text is true only when an answer exists and equals
    // "continue", so closing the dialog without an answer counts as no, just like "cancel".
    co_return answer == QStringLiteral("continue");
}

QCoro::Task<std::optional<ExpressMessage>> expressOn(std::weak_ptr<AppUi> weakUi, AppLocalizations texts,
                                                     QString recipient) {
    const auto ui = weakUi.lock();
    if (!ui) co_return std::nullopt;
    // The picker takes the timers by reference; a static object outlives every picker, whichever
    // coroutine opened it.
    static SystemTimerFactory timers;
    auto picking = showExpressPicker(*ui, std::move(texts), timers, std::move(recipient));
    co_return co_await picking;
}

QCoro::Task<std::optional<GroupMeetingPointDraft>> meetingOn(std::weak_ptr<AppUi> weakUi, AppLocalizations texts,
                                                             std::weak_ptr<ContactAccessService> weakAccess,
                                                             QString recipients) {
    const auto ui = weakUi.lock();
    if (!ui) co_return std::nullopt;
    // The dialog gets a check it can ask at any time, not a value fixed at the opening. Here a
    // lost access service answers no, while the creation form's `restricted` port reads an absent
    // service as unrestricted.
    auto asking = showMeetingPointDialog(*ui, std::move(texts), std::move(recipients), [weakAccess] {
        const auto access = weakAccess.lock();
        return access && !access->restricted.value();
    });
    const std::optional<MeetingPointDraft> draft = co_await asking;
    // A closed dialog gives no draft; otherwise the draft is reduced to the text to be sent and
    // the location.
    if (!draft) co_return std::nullopt;
    co_return GroupMeetingPointDraft{draft->wireText(), draft->location};
}

// The order of the two steps counts: the member is on the blacklist before the pairing is reset,
// so the block stands even when the transport is gone or the reset fails. Only a missing blacklist
// makes the whole action fail.
QCoro::Task<void> blockOn(std::weak_ptr<GroupScreensTransport> weak, std::weak_ptr<BlacklistService> weakList,
                          std::string memberId) {
    const auto list = weakList.lock();
    if (!list) throw StateError("Blocking unavailable");
    // The id is passed without a move here because the reset below still needs it.
    const SharedResult<void> adding = list->add(memberId);
    co_await adding;
    if (const auto service = weak.lock()) {
        auto resetting = service->resetPairing(std::move(memberId));
        co_await resetting;
    }
}

QCoro::Task<void> organizerOn(std::weak_ptr<GroupScreensTransport> weak, std::string groupId, std::string memberId,
                              bool organizer, AppUi::Guard current) {
    PrivateGroupEngine* engine = engineOf(weak.lock());
    if (engine == nullptr) throw StateError("Groups unavailable");
    // The guard goes with the request, so the change can be refused when the dialog it came from
    // is no longer current.
    auto changing =
        engine->routes().setGatheringOrganizer(std::move(groupId), std::move(memberId), std::move(current), organizer);
    co_await changing;
}

QCoro::Task<void> notificationsOn(std::weak_ptr<GroupScreensTransport> weak, std::string groupId,
                                  GroupNotificationSettings settings, AppUi::Guard current) {
    PrivateGroupEngine* engine = engineOf(weak.lock());
    // Throwing lets the dialog's controller learn that the settings were not stored.
    if (engine == nullptr) throw StateError("Groups unavailable");
    auto saving = engine->setNotificationSettings(std::move(groupId), settings, std::move(current));
    co_await saving;
}

// A guard that holds while the route is current and content visible, and
// once false stays false.
AppUi::Guard routeGuard(QPointer<Navigator> navigator, std::shared_ptr<std::optional<Navigator::RouteId>> route,
                        const std::shared_ptr<AppUi>& ui, std::function<bool()> more = {}) {
    // The visibility is captured now, at the moment of the user's action, whereas route and `more`
    // are asked each time the guard runs. Without an interface the guard never holds.
    const AppUi::Guard visible = ui ? ui->captureVisibleContent() : AppUi::Guard([] { return false; });
    auto failed = std::make_shared<bool>(false);
    return [navigator, route, visible, failed, more] {
        if (*failed) return false;
        // `more` comes last, so a caller's extra conditions are asked only while the route itself
        // is current. An empty `more` adds no condition.
        const bool holds = navigator && *route && navigator->isCurrent(**route) && visible() && (!more || more());
        if (!holds) *failed = true;
        return holds;
    };
}

// Opens the member list as a dialog over the conversation and completes when it closes. The dialog
// follows the group through groupsChanged, and its actions go through the blacklist and the
// engine's gathering routes.
QCoro::Task<void> showGroupMembers(AppServices& services, std::string groupId) {
    if (!services.contains<AppUi>() || !services.contains<GroupScreensTransport>()) co_return;
    const auto ui = services.read<AppUi>();
    if (!ui->root()) co_return;
    const auto transport = services.read<GroupScreensTransport>();
    const std::weak_ptr<GroupScreensTransport> weak = transport;
    const std::weak_ptr<AppUi> weakUi = ui;
    const std::weak_ptr<BlacklistService> weakList =
        services.contains<BlacklistService>() ? services.read<BlacklistService>() : nullptr;
    const AppLocalizations texts = graphTexts(services);
    Navigator& navigator = screensRootOf(*ui).navigator();
    const QPointer<Navigator> guarded(&navigator);
    auto route = std::make_shared<std::optional<Navigator::RouteId>>();

    GroupMembersPorts ports;
    // Looked up on every call, so the controller sees members who joined or left since the
    // opening, and null once the group is gone.
    ports.group = [weak, groupId] { return groupIn(weak.lock(), groupId); };
    ports.localId = [weak] {
        const auto service = weak.lock();
        return service ? service->groupEntries().localGroupMemberId() : std::string();
    };
    ports.mayHost = [weak, groupId] {
        PrivateGroupEngine* engine = engineOf(weak.lock());
        return engine != nullptr && engine->routes().mayHostGathering(groupId);
    };
    // The port is a factory: each action asks for its own guard, so one that has failed does not
    // spoil the next action.
    ports.capture = [guarded, route, weakUi] { return routeGuard(guarded, route, weakUi.lock()); };
    ports.confirm = [weakUi, texts](QString title, QString text) {
        return confirmOn(weakUi, std::move(title), std::move(text), texts);
    };
    ports.block = [weak, weakList](std::string memberId) { return blockOn(weak, weakList, std::move(memberId)); };
    ports.setOrganizer = [weak, groupId](std::string memberId, bool organizer, AppUi::Guard current) {
        // The group id is copied from the closure and the member id moved from the argument, so
        // the port can be called again for another member.
        return organizerOn(weak, groupId, std::move(memberId), organizer, std::move(current));
    };
    ports.showError = [weakUi, texts] {
        if (const auto current = weakUi.lock()) current->message(std::string(), texts.error_generic().toStdString());
    };
    // The controller starts from the record held at this moment, which is null when the group
    // vanished before the dialog opened.
    auto controller = std::make_unique<GroupMembersController>(groupIn(transport, groupId), std::move(ports), texts);
    GroupMembersController* raw = controller.get();
    QObject::connect(&transport->groupState(), &transport::TransportGroups::groupsChanged, raw,
                     &GroupMembersController::refresh);
    const auto pushed = navigator.push(RouteKind::dialog, QUrl(QString::fromLatin1(kGroupMembersDialogUrl)),
                                       {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(raw)}});
    // Only after this check does the cell get its id; until then the guards of this dialog answer
    // no.
    if (!pushed) co_return;
    *route = pushed->id;
    auto closing = navigator.routeClosed(*pushed, controller);
    co_await closing;
}

// Opens the notification settings of one group as a dialog. It differs from the member list in its
// stricter guard and in the start after the push.
QCoro::Task<void> showGroupNotifications(AppServices& services, std::string groupId) {
    if (!services.contains<AppUi>() || !services.contains<GroupScreensTransport>()) co_return;
    const auto ui = services.read<AppUi>();
    if (!ui->root()) co_return;
    const auto transport = services.read<GroupScreensTransport>();
    const std::weak_ptr<GroupScreensTransport> weak = transport;
    const std::weak_ptr<AppUi> weakUi = ui;
    const std::weak_ptr<LoginController> login =
        services.contains<LoginController>() ? services.read<LoginController>() : nullptr;
    const AppLocalizations texts = graphTexts(services);
    Navigator& navigator = screensRootOf(*ui).navigator();
    const QPointer<Navigator> guarded(&navigator);
    auto route = std::make_shared<std::optional<Navigator::RouteId>>();

    GroupNotificationsPorts ports;
    ports.group = [weak, groupId] { return groupIn(weak.lock(), groupId); };
    ports.capture = [guarded, route, weakUi, weak, login, groupId] {
        const auto ui = weakUi.lock();
        AppLifecycleBinding* lifecycle = ui ? &ui->lifecycle() : nullptr;
        // Adds to the route and visibility checks that the app is resumed, the groups are ready,
        // the user may communicate and the group is still permitted. One of these failing while a
        // save is under way ends that guard for good, even if it recovers a second later.
        return routeGuard(guarded, route, ui, [weak, login, groupId, lifecycle] {
            const auto service = weak.lock();
            const auto user = login.lock();
            return service && user && lifecycle != nullptr && lifecycle->isResumed() &&
                   service->groupState().groupsReady() && user->canCommunicate() &&
                   service->groupEntries().groupPermitted(groupId);
        });
    };
    // The settings are passed by value together with the guard taken for this save, so later
    // changes in the dialog do not alter a save already started.
    ports.save = [weak, groupId](GroupNotificationSettings settings, AppUi::Guard current) {
        return notificationsOn(weak, groupId, settings, std::move(current));
    };
    auto controller =
        std::make_unique<GroupNotificationsController>(groupIn(transport, groupId), std::move(ports), texts);
    GroupNotificationsController* raw = controller.get();
    // Connected before the push, so a group change that arrives while the page is being made is
    // not lost.
    QObject::connect(&transport->groupState(), &transport::TransportGroups::groupsChanged, raw,
                     &GroupNotificationsController::refresh);
    const auto pushed = navigator.push(RouteKind::dialog, QUrl(QString::fromLatin1(kGroupNotificationsDialogUrl)),
                                       {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(raw)}});
    if (!pushed) co_return;
    *route = pushed->id;
    // The guard names the dialog's route, known once it is pushed.
    raw->begin();
    auto closing = navigator.routeClosed(*pushed, controller);
    co_await closing;
}

}  // namespace

namespace {

// What lives as long as the conversation's route.
struct GroupChatScreen {
    // Empty until the route has been pushed; openGroupChat moves the controller in just before the
    // wait for the close begins.
    std::unique_ptr<GroupChatController> controller;
    // Shared with the ports that start notices and bubble menus, so the wait's end can cancel what
    // those started.
    std::shared_ptr<TaskOwner> notices;
    // Keeps the subscription to the contact restriction; destroying it unsubscribes.
    std::optional<QPropertyNotifier> restriction;
    // What the live video port returned for the watch, kept without a known type. Empty when there
    // is no such port.
    std::shared_ptr<void> liveVideoChanges;
};

// Stands for "no route, no answer" where a menu must get a task back although the navigator is
// gone.
QCoro::Task<std::optional<QVariant>> noRoute() { co_return std::nullopt; }
// The same for screens without a result: lambdas that return one task or another need both
// branches to have the same type.
QCoro::Task<void> nothingShown() { co_return; }

// The report dialog over the group's conversation, until it closes.
QCoro::Task<void> showGroupReport(QPointer<Navigator> navigator, QVariantMap properties) {
    if (!navigator) co_return;
    auto showing =
        showGroupBubbleRoute(*navigator, QUrl(QString::fromLatin1(kContentReportDialogUrl)), std::move(properties), false);
    co_await std::move(showing);
}

QCoro::Task<std::optional<GroupBubbleFile>> bubbleFileOn(std::weak_ptr<GroupMediaPresentations> weak,
                                                         std::string groupId, std::string messageId) {
    const auto media = weak.lock();
    // No answer means that the file's state is unknown, either because the service is gone or
    // because it holds nothing for this message.
    if (!media) co_return std::nullopt;
    auto asking = media->presentation(std::move(groupId), std::move(messageId));
    const std::optional<GroupMediaPresentation> held = co_await asking;
    if (!held) co_return std::nullopt;
    // The menu learns only whether a path exists, not the path itself.
    co_return GroupBubbleFile{held->stopped, held->filePath.has_value(), held->read};
}

// Copies the list into a set, which drops duplicates and makes membership quick to test.
std::set<std::string> idSet(const std::vector<std::string>& ids) { return {ids.begin(), ids.end()}; }

// The poll posted as a group post with the question as its text.
QCoro::Task<void> postPollOn(std::weak_ptr<GroupScreensTransport> weak, std::string groupId, std::string question,
                             std::int64_t epoch, GroupPoll poll, GroupPollCheck canAdmit) {
    const auto service = weak.lock();
    if (!service) throw StateError("Groups unavailable");
    // A poll travels the same way as an ordinary post. The epoch expected by the form and the
    // admission check go along, so the post is tied to the group as it was when the form was
    // opened.
    GroupPostRequest request;
    request.groupId = std::move(groupId);
    request.text = std::move(question);
    request.expectedEpoch = epoch;
    request.poll = std::move(poll);
    request.canAdmit = std::move(canAdmit);
    auto posting = service->groupEntries().postGroup(std::move(request));
    co_await posting;
}

QCoro::Task<void> voteOn(std::weak_ptr<GroupScreensTransport> weak, std::string groupId, std::string messageId,
                         GroupPollCheck current, std::int64_t epoch, std::size_t option) {
    // The option is passed on as received; its range is not checked here.
    PrivateGroupEngine* engine = engineOf(weak.lock());
    if (engine == nullptr) throw StateError("Groups unavailable");
    auto voting = engine->polls().vote(std::move(groupId), std::move(messageId), std::move(current), epoch, option);
    co_await voting;
}

QCoro::Task<void> closePollOn(std::weak_ptr<GroupScreensTransport> weak, std::string groupId, std::string messageId,
                              GroupPollCheck current, std::int64_t epoch) {
    // Takes the same epoch and guard as a vote, so closing too is judged against the poll as the
    // user saw it.
    PrivateGroupEngine* engine = engineOf(weak.lock());
    if (engine == nullptr) throw StateError("Groups unavailable");
    auto closing = engine->polls().closePoll(std::move(groupId), std::move(messageId), std::move(current), epoch);
    co_await closing;
}

QCoro::Task<void> votePollOn(std::shared_ptr<GroupPollActions> polls, std::weak_ptr<GroupScreensTransport> weak,
                             std::string groupId, GroupEntryMap message, std::size_t option) {
    // The group is looked up when the vote is made, not when the poll was drawn. `polls` is held
    // by the frame, so the actions live until the vote has finished even if the conversation
    // closes.
    auto voting = polls->vote(groupIn(weak.lock(), groupId), std::move(message), option);
    co_await voting;
}

// Waits for the conversation's route to close. `screen` is a parameter of the coroutine and so
// lives in its frame: controller, subscriptions and live video watch are held at least until this
// function ends.
QCoro::Task<void> awaitGroupChat(QPointer<Navigator> navigator, Navigator::Pushed pushed,
                                 std::shared_ptr<GroupChatScreen> screen) {
    if (!navigator) co_return;
    auto closing = navigator->routeClosed(pushed, screen->controller);
    co_await closing;
    // Notices and bubble menus belong to the conversation, so those still running are stopped with
    // it.
    screen->notices->cancel();
}

}  // namespace

// The awaitable form of openGroupChat, for callers that run a conversation as a screen. The setup
// happens in the call below; this coroutine only waits for the result.
QCoro::Task<void> showGroupChat(AppServices& services, std::string groupId) {
    const std::optional<SharedResult<QVariant>> opened = openGroupChat(services, std::move(groupId));
    // Nothing was opened, so there is no close to wait for.
    if (!opened) co_return;
    // The caller runs this as one of the navigator's screens: the wait
    // carries the navigator's token, so it ends with the navigator instead
    // of waiting for an event-loop turn that never comes at the quit.
    const CancellationToken screens = screensRootOf(*services.read<AppUi>()).navigator().screensToken();
    auto closing = opened->wait(screens);
    co_await closing;
}

// Builds and shows the conversation, then returns at once with a result that follows the route.
// The order is fixed by dependencies: ports first, then the poll actions some ports use, then the
// controller that takes the ports, then the connections, the push, and last the cells that hold
// the route and the page. Nothing is returned when the interface or transport is lacking or the
// push is refused.
std::optional<SharedResult<QVariant>> openGroupChat(AppServices& services, std::string groupId) {
    if (!services.contains<AppUi>() || !services.contains<GroupScreensTransport>()) return std::nullopt;
    const auto ui = services.read<AppUi>();
    if (!ui->root()) return std::nullopt;
    const auto transport = services.read<GroupScreensTransport>();
    const std::weak_ptr<GroupScreensTransport> weak = transport;
    const std::weak_ptr<AppUi> weakUi = ui;
    const std::weak_ptr<CommunityPolicyService> weakPolicy =
        services.contains<CommunityPolicyService>() ? services.read<CommunityPolicyService>() : nullptr;
    const std::weak_ptr<BlacklistService> weakList =
        services.contains<BlacklistService>() ? services.read<BlacklistService>() : nullptr;
    const std::weak_ptr<LoginController> login =
        services.contains<LoginController>() ? services.read<LoginController>() : nullptr;
    const std::shared_ptr<ContactAccessService> access =
        services.contains<ContactAccessService>() ? services.read<ContactAccessService>() : nullptr;
    const AppLocalizations texts = graphTexts(services);
    Navigator& navigator = screensRootOf(*ui).navigator();
    const QPointer<Navigator> guarded(&navigator);
    // Every guard and check below reads this cell. Until the push has succeeded it is empty, and
    // they all answer that the conversation is not current.
    auto route = std::make_shared<std::optional<Navigator::RouteId>>();
    // Only the identity of this object counts, not its number. Setting and clearing the group view
    // pass the same one, so two openings of the same group remain distinct owners.
    const UiOwner owner = std::make_shared<int>(0);
    AppServices* graph = &services;
    // Held by the ports now and by the screen record later, so that work started from the
    // conversation can be cancelled in one place.
    auto notices = std::make_shared<TaskOwner>();

    const std::weak_ptr<LiveVideoScreenPort> liveVideo =
        services.contains<LiveVideoScreenPort>() ? services.read<LiveVideoScreenPort>() : nullptr;

    GroupChatPorts ports;
    // Collects everything the controller shows into one snapshot, read afresh each time. Without a
    // transport the snapshot keeps its defaults.
    ports.read = [weak, login, access, groupId, liveVideo] {
        GroupChatSnapshot snapshot;
        const auto service = weak.lock();
        if (!service) return snapshot;
        snapshot.group = groupIn(service, groupId);
        snapshot.groupsReady = service->groupState().groupsReady();
        const auto user = login.lock();
        snapshot.canCommunicate = user && user->canCommunicate();
        snapshot.localId = service->groupEntries().localGroupMemberId();
        snapshot.contactsRestricted = access && access->restricted.value();
        PrivateGroupEngine* engine = engineOf(service);
        // The engine's own clock is preferred, so times shown or compared on the screen agree with
        // the engine's; the system clock steps in without an engine or when it has no clock set.
        snapshot.nowMs = engine != nullptr && engine->inputs().now
                             ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                   engine->inputs().now().time_since_epoch())
                                   .count()
                             : QDateTime::currentMSecsSinceEpoch();
        if (snapshot.group) {
            snapshot.permitted = service->groupEntries().groupPermitted(*snapshot.group);
            // Rights are asked for only when the groups are ready and the user may communicate.
            // With ready groups and a user who may not communicate, `permitted` is still filled
            // in, but hosting, polls, code and withdrawal keep their defaults.
            const bool available = snapshot.groupsReady && snapshot.canCommunicate;
            if (available && engine != nullptr) {
                snapshot.mayHost = engine->routes().mayHostGathering(groupId);
                snapshot.canCreatePoll = engine->polls().canCreatePoll(groupId);
            }
            if (available) snapshot.needsCode = service->gatherings().offers().gatheringNeedsCode(groupId);
            // Withdrawal needs a host and an announcement that is active now; its reference is
            // passed on, so the answer concerns that very announcement.
            if (available && engine != nullptr && snapshot.mayHost) {
                const auto active = engine->announcements().gatheringAnnouncementFor(groupId);
                snapshot.mayWithdrawAnnouncement =
                    active && engine->announcements().mayWithdrawGatheringAnnouncement(groupId, active->reference());
            }
        }
        // Live video follows the live video screen's port. The translation
        // entry follows the translation slots' source port, and whether
        // group media started is added by the media binding below.
        if (const auto live = liveVideo.lock(); live && snapshot.group) {
            snapshot.canOpenLiveVideo = live->canOpenGroupLiveVideo(groupId);
            snapshot.liveVideoOffers = !live->groupOffers(groupId).empty();
        }
        return snapshot;
    };
    // Without a policy service all messages are shown, the same choice as in the group list, so
    // both agree on what is hidden.
    ports.filters.shows = [weakPolicy](const ValueMap& message) {
        const auto policy = weakPolicy.lock();
        return !policy || policy->showsGroupMessage(groupText(message, "id"), groupText(message, "author"));
    };
    ports.filters.blacklisted = [weakList](const std::string& id) {
        const auto list = weakList.lock();
        // Without a blacklist nobody counts as blocked.
        return list && list->isBlacklisted(id);
    };
    ports.reactionsFor = [weak, groupId](const std::string& messageId) {
        PrivateGroupEngine* engine = engineOf(weak.lock());
        // An empty map without an engine, so the bubble simply shows no reactions.
        return engine != nullptr ? engine->reactions().reactionsFor(groupId, messageId)
                                 : std::map<std::string, PrivateReactionChoice>{};
    };
    ports.reactionPending = [weak, groupId](const std::string& messageId) {
        PrivateGroupEngine* engine = engineOf(weak.lock());
        return engine != nullptr && engine->reactions().reactionPending(groupId, messageId);
    };
    ports.canReactTo = [weak, groupId](const std::string& messageId) {
        PrivateGroupEngine* engine = engineOf(weak.lock());
        // Asked separately from the pending state above: one tells whether a reaction may be sent,
        // the other whether one is still on its way.
        return engine != nullptr && engine->reactions().canReactTo(groupId, messageId);
    };
    ports.mentionsFor = [weak, groupId](const std::string& messageId) {
        PrivateGroupEngine* engine = engineOf(weak.lock());
        return engine != nullptr ? engine->mentions().mentionsFor(groupId, messageId) : std::vector<GroupMention>{};
    };
    ports.mentionableMembers = [weak, groupId] {
        PrivateGroupEngine* engine = engineOf(weak.lock());
        return engine != nullptr ? engine->mentions().mentionableMembers(groupId)
                                 : std::map<std::string, PeerProfile>{};
    };
    ports.captureMentionSelection = [weak, groupId](const std::string& commitment) -> std::optional<AppUi::Guard> {
        PrivateGroupEngine* engine = engineOf(weak.lock());
        // No guard at all, rather than one that always fails, tells the caller that the selection
        // could not be captured.
        if (engine == nullptr) return std::nullopt;
        return engine->mentions().captureMentionSelection(groupId, commitment);
    };
    ports.verified = [weak](const PeerProfile& profile) {
        const auto service = weak.lock();
        // Verified needs two things: the profile announces a fingerprint, and exactly that one is
        // stored as verified for this id. A member who announces a different fingerprint is
        // therefore not shown as verified.
        const std::optional<std::string> fingerprint = announcedFingerprint(profile);
        return service && fingerprint && service->hasVerifiedFingerprint(profile.id, *fingerprint);
    };
    ports.post = [weak](GroupPostRequest request) { return postOn(weak, std::move(request)); };
    ports.readGroup = [weak, groupId](AppUi::Guard guard) { return readOn(weak, groupId, std::move(guard)); };
    // The guard and the epoch come from the controller for each reaction; only the group is fixed
    // by the closure.
    ports.react = [weak, groupId](std::string messageId, std::optional<PrivateReactionChoice> choice,
                                  AppUi::Guard current, std::int64_t epoch) {
        return reactOn(weak, groupId, std::move(messageId), choice, std::move(current), epoch);
    };
    ports.leave = [weak, groupId] { return leaveOn(weak, groupId); };
    ports.pickExpress = [weakUi, texts](QString recipient) { return expressOn(weakUi, texts, std::move(recipient)); };
    const std::weak_ptr<ContactAccessService> weakAccess =
        services.contains<ContactAccessService>() ? services.read<ContactAccessService>() : nullptr;
    ports.meetingPoint = [weakUi, texts, weakAccess](QString recipients) {
        return meetingOn(weakUi, texts, weakAccess, std::move(recipients));
    };
    ports.confirm = [weakUi, texts](QString title, QString text) {
        return confirmOn(weakUi, std::move(title), std::move(text), texts);
    };
    // Gives a guard bound to the content visible now, for actions that take time; contentVisible
    // below answers for this instant only.
    ports.captureVisible = [weakUi] {
        const auto current = weakUi.lock();
        return current ? current->captureVisibleContent() : AppUi::Guard([] { return false; });
    };
    ports.contentVisible = [weakUi] {
        const auto current = weakUi.lock();
        return current && current->hasVisibleContent();
    };
    // False before the push, while another route lies on top, and after the close.
    ports.routeCurrent = [guarded, route] { return guarded && *route && guarded->isCurrent(**route); };
    ports.setGroupView = [weakUi, owner, groupId](bool shown) {
        if (const auto current = weakUi.lock()) current->setGroupView(owner, QString::fromStdString(groupId), shown);
    };
    // Only the owner is named, not the group, so this ends the view registered by this opening.
    ports.clearGroupView = [weakUi, owner] {
        if (const auto current = weakUi.lock()) current->clearGroupView(owner);
    };
    ports.showError = [weakUi, texts] {
        if (const auto current = weakUi.lock()) current->message(std::string(), texts.error_generic().toStdString());
    };
    ports.message = [weakUi](QString title, QString text) {
        if (const auto current = weakUi.lock()) current->message(title.toStdString(), text.toStdString());
    };
    ports.attachmentProblem = [weakUi, notices, guarded, route](QString text) {
        const auto current = weakUi.lock();
        if (!current) return;
        // The notice asks whether the page is still in the navigator, not whether it is on top, so
        // it can appear or stay while a dialog covers the conversation.
        ScreenShown shown = [guarded, route] { return guarded && *route && guarded->contains(**route); };
        notices->start([current, shown, text] { return showAttachmentProblemNotice(*current, shown, text); },
                       "Group attachment notice");
    };
    ports.attachmentLimit = [weakUi, notices, guarded, route](std::int64_t bytes) {
        const auto current = weakUi.lock();
        if (!current) return;
        // Taken after the early return above, so without an interface no task is started.
        ScreenShown shown = [guarded, route] { return guarded && *route && guarded->contains(**route); };
        notices->start([current, shown, bytes] { return showAttachmentLimitNotice(*current, shown, bytes); },
                       "Group attachment notice");
    };
    ports.imagePreparation = [weakUi, notices, guarded, route] {
        const auto current = weakUi.lock();
        if (!current) return;
        ScreenShown shown = [guarded, route] { return guarded && *route && guarded->contains(**route); };
        // Runs under the same owner as the other notices and so ends with the conversation.
        notices->start([current, shown] { return showImagePreparationNotice(*current, shown); },
                       "Group attachment notice");
    };
    ports.reactionFailed = [weakUi] {
        if (const auto current = weakUi.lock()) showReactionSendFailure(*current);
    };
    ports.tapFeedback = [] {};
    // The poll actions are made below, with the ports that read the
    // conversation.
    auto pollsOf = std::make_shared<std::shared_ptr<GroupPollActions>>();
    // Turns a menu entry's name into a screen. A name matched by no branch and without a
    // placeholder does nothing.
    ports.open = [guarded, graph, groupId, weak, pollsOf, texts, route](QString entry) {
        if (!guarded) return;
        // Two checks of different strength: `shown` holds while the page is anywhere in the stack,
        // `current` only while it is on top. Publishing an announcement takes the first,
        // withdrawing one takes both.
        std::function<bool()> shown = [guarded, route] { return guarded && *route && guarded->contains(**route); };
        std::function<bool()> current = [guarded, route] { return guarded && *route && guarded->isCurrent(**route); };
        if (entry == QLatin1String("gatheringAnnouncement")) {
            guarded->startScreen([graph, groupId, shown] {
                return showGatheringAnnouncementPublish(*graph, groupId, shown);
            }, "gathering announcement");
            return;
        }
        if (entry == QLatin1String("withdrawAnnouncement")) {
            guarded->startScreen([graph, groupId, shown, current] {
                return showGatheringAnnouncementWithdraw(*graph, groupId, shown, current);
            }, "gathering unpin");
            return;
        }
        if (entry == QLatin1String("members")) {
            guarded->startScreen([graph, groupId] { return showGroupMembers(*graph, groupId); }, "group members");
        } else if (entry == QLatin1String("notifications")) {
            guarded->startScreen([graph, groupId] { return showGroupNotifications(*graph, groupId); },
                                 "group notifications");
        } else if (entry == QLatin1String("gatheringCode")) {
            guarded->startScreen([graph, groupId] { return showGatheringCode(*graph, groupId); }, "gathering code");
        } else if (entry == QLatin1String("gatheringJoin")) {
            // Uses the variant that opens no conversation after joining, because the one being
            // joined is already on the screen.
            guarded->startScreen([graph, groupId] { return joinFromConversation(graph, groupId); }, "gathering join");
        } else if (entry == QLatin1String("poll")) {
            if (!*pollsOf) return;
            std::optional<GroupPollFormModel::Host> host = (*pollsOf)->createPollHost(groupIn(weak.lock(), groupId));
            // No host means that a poll cannot be created at this moment, and the form is not
            // opened.
            if (!host) return;
            // The navigator is tested again because the screen may start later than the tap.
            guarded->startScreen([guarded, host = std::move(*host), texts]() -> QCoro::Task<void> {
                if (!guarded) return nothingShown();
                return showGroupPollForm(*guarded, host, texts);
            }, "group poll form");
        } else if (entry == QLatin1String("talkie")) {
            const auto service = graph->contains<GroupScreensTransport>() ? graph->read<GroupScreensTransport>()
                                                                          : nullptr;
            // The name is read at the tap, so a renamed group gets its present name; a group that
            // has gone gives an empty one.
            const auto group = groupIn(service, groupId);
            openGroupTalkie(*graph, groupId, group ? group->name() : std::string());
        } else if (entry == QLatin1String("liveVideo")) {
            const auto service = graph->contains<GroupScreensTransport>() ? graph->read<GroupScreensTransport>()
                                                                          : nullptr;
            const auto group = groupIn(service, groupId);
            openLiveVideo(*graph, std::nullopt, groupId, group ? group->name() : std::string());
        } else if (const QString name = placeholderOf(entry); !name.isEmpty()) {
            // The group id goes along as the placeholder's detail.
            openPlaceholder(guarded, name, QString::fromStdString(groupId));
        }
    };
    ports.close = [guarded, route] {
        // Removes this route by its id, so another route on top is not closed by mistake.
        if (guarded && *route) guarded->popRoute(**route);
    };
    ports.announcements = groupAnnouncementPorts(services, groupId);
    // The translation slots get the stricter check: the route has to be on top, not merely open.
    ports.translations = groupTranslationSlotPorts(
        services, groupId, [guarded, route] { return guarded && *route && guarded->isCurrent(**route); });

    // The poll actions ask the conversation itself, once it is made.
    auto self = std::make_shared<QPointer<GroupChatController>>();
    const std::weak_ptr<BlacklistService> weakBlocked = weakList;
    GroupPollScreen pollScreen;
    pollScreen.resumed = [self, guarded, weakUi] {
        const auto current = weakUi.lock();
        // The app's state and the conversation's own must both say resumed; the controller has its
        // own view of it, updated through a signal.
        return *self && guarded && current && current->lifecycle().isResumed() && (*self)->resumed();
    };
    // Lets the poll actions notice a pause that has come and gone between two checks: resumed
    // would be true at both, but the number differs if the controller counted a pause.
    pollScreen.pauseGeneration = [self] {
        return *self ? static_cast<std::uint64_t>((*self)->pauseGeneration()) : std::uint64_t(0);
    };
    // Once the conversation is destroyed this is empty and so no longer matches the group.
    pollScreen.shownGroupId = [self, groupId] { return *self ? groupId : std::string(); };
    pollScreen.engineGeneration = [weak] {
        // The engine's own address stands for it: a replaced transport or
        // engine is another object.
        return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(engineOf(weak.lock())));
    };
    // Stands at 0 until the push has given the real id.
    pollScreen.route = [route] { return *route ? **route : Navigator::RouteId(0); };
    pollScreen.routeCurrent = [guarded, route] { return guarded && *route && guarded->isCurrent(**route); };
    pollScreen.captureVisibleContent = [weakUi] {
        const auto current = weakUi.lock();
        return current ? current->captureVisibleContent() : GroupPollCheck([] { return false; });
    };
    pollScreen.groupsAvailable = [weak, login] {
        const auto service = weak.lock();
        const auto user = login.lock();
        // Both halves can change while a poll form is open, so they are asked anew on each call.
        return service && user && service->groupState().groupsReady() && user->canCommunicate();
    };
    pollScreen.groupPermitted = [weak](const PrivateGroup& group) {
        const auto service = weak.lock();
        return service && service->groupEntries().groupPermitted(group);
    };
    pollScreen.groups = [weak] {
        const auto service = weak.lock();
        // A copy of the current records, or an empty list without a transport, so the poll actions
        // find no group to act on.
        return service ? service->groupState().groups() : std::vector<GroupRecord>{};
    };
    // The group itself is not needed for the verdict, which rests on the message id and its
    // author.
    pollScreen.showsGroupMessage = [weakPolicy](const PrivateGroup&, const ValueMap& message) {
        const auto policy = weakPolicy.lock();
        return !policy || policy->showsGroupMessage(groupText(message, "id"), groupText(message, "author"));
    };
    GroupPollEngine pollEngine;
    // These closures take the group id as an argument, unlike the conversation's ports, which have
    // it built in.
    pollEngine.capturePollCreation = [weak](const std::string& id) -> std::optional<GroupPollCheck> {
        PrivateGroupEngine* engine = engineOf(weak.lock());
        if (engine == nullptr) return std::nullopt;
        return engine->polls().capturePollCreation(id);
    };
    pollEngine.postPoll = [weak](std::string id, std::string question, std::int64_t epoch, GroupPoll poll,
                                 GroupPollCheck canAdmit) {
        // The question becomes the text of the post, with the poll attached to it.
        return postPollOn(weak, std::move(id), std::move(question), epoch, std::move(poll), std::move(canAdmit));
    };
    pollEngine.vote = [weak](std::string id, std::string messageId, GroupPollCheck current, std::int64_t epoch,
                             std::size_t option) {
        // The ids are moved into the coroutine, which keeps its own copies for as long as the vote
        // runs.
        return voteOn(weak, std::move(id), std::move(messageId), std::move(current), epoch, option);
    };
    pollEngine.closePoll = [weak](std::string id, std::string messageId, GroupPollCheck current, std::int64_t epoch) {
        return closePollOn(weak, std::move(id), std::move(messageId), std::move(current), epoch);
    };
    pollEngine.pollFor = [weak](const std::string& id, const std::string& messageId) -> std::optional<GroupPollView> {
        PrivateGroupEngine* engine = engineOf(weak.lock());
        // No view without an engine, the same answer as for a message that has no poll to show.
        return engine != nullptr ? engine->polls().pollFor(id, messageId) : std::nullopt;
    };
    pollEngine.blocked = [weakBlocked] {
        const auto list = weakBlocked.lock();
        // A copy made on each call, so a block added while a poll is on the screen counts at the
        // next reading. Without the service the set is empty.
        return list ? idSet(list->blockedIds.value()) : std::set<std::string>{};
    };
    pollEngine.muted = [weakPolicy] {
        const auto policy = weakPolicy.lock();
        // Muted authors are kept apart from blocked ones because they come from another service,
        // which may be present without the other.
        return policy ? idSet(policy->mutedAuthors.value()) : std::set<std::string>{};
    };
    pollEngine.tapFeedback = [] {};
    pollEngine.showError = [weakUi, texts] {
        if (const auto current = weakUi.lock()) current->message(std::string(), texts.error_generic().toStdString());
    };
    // Takes over both sets of closures, so they must be complete here. The next line fills the
    // holder, and from then on the "poll" entry can open its form.
    auto polls = std::make_shared<GroupPollActions>(std::move(pollScreen), std::move(pollEngine), texts);
    *pollsOf = polls;

    ports.pollFor = [weak, groupId](const std::string& messageId) -> std::optional<GroupPollView> {
        PrivateGroupEngine* engine = engineOf(weak.lock());
        // Reads the engine directly, without passing through the poll actions, since showing a
        // poll needs none of their checks.
        return engine != nullptr ? engine->polls().pollFor(groupId, messageId) : std::nullopt;
    };
    // The closure's share keeps the poll actions alive for as long as the controller holds this
    // port.
    ports.vote = [polls, weak, groupId](GroupEntryMap message, std::size_t option) {
        return votePollOn(polls, weak, groupId, std::move(message), option);
    };
    ports.showPollVoters = [polls, weak, guarded, groupId](GroupEntryMap message, std::size_t option) {
        if (!guarded) return;
        auto read = polls->voters(groupIn(weak.lock(), groupId), std::move(message), option);
        // No result means that the voters of this option cannot be shown now, and no dialog opens.
        if (!read) return;
        auto model = std::make_unique<GroupPollVotersModel>(std::move(*read));
        // The model is move-only, and a lambda that captured it directly could not be copied; the
        // shared box can be. Running the lambda takes the model out, so it serves for one dialog
        // only.
        auto shared = std::make_shared<std::unique_ptr<GroupPollVotersModel>>(std::move(model));
        guarded->startScreen([guarded, shared]() -> QCoro::Task<void> {
            if (!guarded) return nothingShown();
            return showGroupPollVoters(*guarded, std::move(*shared));
        }, "group poll voters");
    };
    ports.closePoll = [polls, weak, guarded, groupId](GroupEntryMap message) {
        if (!guarded) return;
        auto model = polls->closeDialog(groupIn(weak.lock(), groupId), std::move(message));
        // The model is made before the screen starts, so a poll that cannot be closed opens
        // nothing.
        if (!model) return;
        auto shared = std::make_shared<std::unique_ptr<GroupPollCloseDialogModel>>(std::move(model));
        guarded->startScreen([guarded, shared]() -> QCoro::Task<void> {
            if (!guarded) return nothingShown();
            return showGroupPollClose(*guarded, std::move(*shared));
        }, "group poll close");
    };
    const std::weak_ptr<GroupMediaPresentations> weakMedia =
        services.contains<GroupMediaPresentations>() ? services.read<GroupMediaPresentations>() : nullptr;
    ports.bubbleActions = [weak, weakUi, weakMedia, notices, guarded, texts, groupId, graph](
                              GroupBubblePresentation bubble, GroupEntryMap message, GroupBubbleMenuPorts own) {
        const auto group = groupIn(weak.lock(), groupId);
        // The record is fixed for this menu: the actions work on the group as it was when the
        // bubble was pressed, even if a newer one replaces it.
        if (!guarded || !group || !message) return;
        // Starts from the ports the controller brought and fills in those that need the navigator,
        // the clipboard, the media and the interface.
        GroupBubbleMenuPorts menu = std::move(own);
        // Returns a task in both branches; with the navigator gone it is one that gives no answer.
        menu.show = [guarded](QUrl source, QVariantMap properties, bool sheet) {
            if (!guarded) return noRoute();
            return showGroupBubbleRoute(*guarded, std::move(source), std::move(properties), sheet);
        };
        // Without the media service the `file` port stays as the controller left it.
        if (!weakMedia.expired()) {
            menu.file = [weakMedia](std::string id, std::string messageId) {
                return bubbleFileOn(weakMedia, std::move(id), std::move(messageId));
            };
        }
        bindGroupBubbleStop(menu, groupMediaStop(*graph), weakUi);
        menu.copy = [](QString text) {
            // The clipboard is tested because the platform may offer none.
            if (auto* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
        };
        menu.showMessage = [weakUi](QString text) {
            if (const auto current = weakUi.lock()) current->message(std::string(), text.toStdString());
        };
        // The report is the area's report dialog, of the kind "group";
        // blocking from a bubble is not built: its placeholder names it.
        menu.report = [guarded, message](PeerProfile author) {
            // The report may be asked for long after the menu was built, so the navigator is
            // checked again at that moment.
            if (!guarded || !message) return;
            ReportedContent content;
            // An id or text that is not a text leaves its field at the default, so a message
            // without text can still be reported.
            if (const std::string* id = message->get("id").text()) content.id = *id;
            if (const std::string* text = message->get("text").text()) content.text = *text;
            // Copied before the author is moved into the content, because the map below needs the
            // id separately.
            const std::string authorId = author.id;
            content.author = std::move(author);
            QVariantMap properties{{QStringLiteral("content"), reportedContentMap(content, "group", authorId)}};
            // The properties are complete before the start, so the dialog does not depend on the
            // message still being in the group.
            guarded->startScreen([guarded, properties] { return showGroupReport(guarded, properties); },
                                 "group content report");
        };
        menu.block = [guarded](PeerProfile author) {
            openPlaceholder(guarded, QStringLiteral("BlockMemberDialog"), QString::fromStdString(author.id));
        };
        // Started under the conversation's owner, so an open menu is cancelled when the
        // conversation closes.
        notices->start(
            [bubble, group, message, menu, texts] { return showGroupBubbleActions(bubble, group, message, menu, texts); },
            "Group bubble actions");
    };

    // The file dialog opens over the conversation's page, known once pushed.
    auto pageView = std::make_shared<std::shared_ptr<const QPointer<QObject>>>();
    // Must come before the ports are moved into the controller. The callback gives null before the
    // push, after the page has been destroyed, and when the view is not a QQuickItem.
    bindGroupChatMedia(ports, services, groupId, [pageView]() -> QQuickItem* {
        return *pageView && **pageView ? qobject_cast<QQuickItem*>((**pageView).data()) : nullptr;
    });

    // The resumed state is handed over at the start because the signal connected below reports
    // only changes.
    auto controller =
        std::make_unique<GroupChatController>(groupId, std::move(ports), texts, ui->lifecycle().isResumed());
    // Stays usable after the controller is moved into the screen record: moving a unique pointer
    // does not move the object.
    GroupChatController* raw = controller.get();
    *self = raw;
    transport::TransportGroups& cells = transport->groupState();
    // A change in the transport's group cells leads to a full new snapshot rather than to a
    // partial update.
    followGroupChanges(cells, raw, [raw] { raw->refresh(); });
    followGroupMediaStart(services, *raw);
    // Covering or uncovering the page changes what routeCurrent answers without any change in the
    // groups, so the controller has to be told.
    QObject::connect(&navigator, &Navigator::coveredChanged, raw, [raw] { raw->refresh(); });
    // Every state other than resumed, such as inactive, counts as not resumed.
    QObject::connect(&ui->lifecycle(), &AppLifecycleBinding::stateChanged, raw,
                     [raw](AppLifecycleState state) { raw->setResumed(state == AppLifecycleState::resumed); });
    QObject::connect(ui.get(), &AppUi::contentVisibleChanged, raw, [raw] { raw->contentVisibilityChanged(); });
    auto screen = std::make_shared<GroupChatScreen>();
    // The restriction is part of the snapshot but belongs to another service, so it needs its own
    // trigger.
    if (access) screen->restriction = access->restricted.addNotifier([raw] { raw->refresh(); });
    // The live video entry and row follow the group's offers.
    if (const auto live = liveVideo.lock()) {
        // This watch is no Qt connection with the controller as receiver, so nothing drops it by
        // itself when the controller goes; the callback therefore goes through the QPointer
        // instead of the plain pointer.
        screen->liveVideoChanges = live->watch([self] {
            if (*self) (*self)->refresh();
        });
    }
    const auto pushed = navigator.push(RouteKind::page, QUrl(QString::fromLatin1(kGroupChatPageUrl)),
                                       {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(raw)}});
    // On a refused push the controller and the screen record are destroyed here, and the caller
    // learns that nothing opened.
    if (!pushed) return std::nullopt;
    *route = pushed->id;
    *pageView = pushed->view;
    // Reads everything again now that the route is known: a snapshot or check made before this
    // point could only see a conversation that was not current.
    raw->refresh();
    screen->controller = std::move(controller);
    screen->notices = notices;
    const Navigator::Pushed shown = *pushed;
    // The wait runs as a navigator screen of its own, with the record in its arguments, so the
    // conversation stays alive although this function returns.
    navigator.startScreen([guarded, shown, screen] { return awaitGroupChat(guarded, shown, screen); },
                          "group conversation");
    // The route's shared result lets the caller wait for the close or ignore it; the lifetime of
    // the conversation does not depend on that choice.
    return pushed->result;
}

}  // namespace ulvox
