/*
 * Builds the conversation list, or the people list in people mode, together with its cards, rooms
 * and empty state. A source delivers a display snapshot, and rebuildNow turns it into rows and
 * cards and signals what changed. Service changes go through scheduleRebuild or schedulePartners
 * into one queued flush, so a burst of them costs one pass; named partners have their rows
 * replaced alone where that is enough. Builds do nothing until attach has set the source and
 * texts. Taps run as coroutines that test a weak token of the controller after waiting, and one
 * timer rewords ageing times between builds.
 */
#include "ulvoxen_app/screens/people/conversation_list_controller.h"

#include <algorithm>
#include <exception>

#include <QDebug>
#include <QMetaObject>
#include <QPointer>

#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/contacts/trusted_peers_service.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/screens/kit/accessible_navigation.h"
#include "ulvoxen_app/screens/kit/alert_dialog.h"
#include "ulvoxen_app/screens/kit/app_graph.h"
#include "ulvoxen_app/screens/people/identity_change_card.h"
#include "ulvoxen_app/screens/people/introduction_controller.h"
#include "ulvoxen_app/screens/people/identity_change_ports.h"
#include "ulvoxen_app/screens/people/pairing_card_rules.h"
#include "ulvoxen_app/screens/people/people_views_bindings.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/screens/rooms/private_room_screens.h"
#include "ulvoxen_app/screens/social/social_peer_profile_binding.h"
#include "ulvoxen_app/screens/social/sociable_incoming_binding.h"
#include "ulvoxen_app/social/profile/sociable_mode_service.h"
#include "ulvoxen_app/social/profile/sociable_runtime.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/screens/social/social_profile_navigation.h"
#include "ulvoxen_app/transport_service/feature/private_room_service.h"
#include "ulvoxen_app/transport_service/ports/private_room_screens_ports.h"
#include "ulvoxen_app/transport_service/contacts/contact_identity_changes.h"
#include "ulvoxen_app/transport_service/contacts/pairing_requests.h"
#include "ulvoxen_app/transport_service/transport_contact_trust.h"
#include "ulvoxen_app/transport_service/contacts/in_person_addition.h"
#include "ulvoxen_app/transport_service/core/transport_lifecycle_state.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/contact_book/introductions/contact_introduction_service.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"
#include "ulvoxen_app/transport_service/core/transport_groups.h"
#include "ulvoxen_app/transport_service/feature/transport_group_entries.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/screens/people/conversation_group_sources.h"
#include "ulvoxen_app/transport_service/transport_pairing.h"
#include "ulvoxen_app/transport_service/feature/transport_finding_presence.h"
#include "ulvoxen_app/transport_service/ports/people_screens_ports.h"
#include "ulvoxen_app/devices/devices_controller.h"
#include "ulvoxen_app/utils/express_labels.h"
#include "ulvoxen_app/screens/messages/conversation_ports.h"
#include "ulvoxen_app/screens/messages/messages_controller.h"
#include "ulvoxen_app/screens/settings/dates_controller.h"
#include "ulvox_protocol/social_profile.h"

#include <QCoroTask>
#include <QUrl>

namespace ulvox {

namespace {

// The longest the list trusts its monotonic wording deadlines (see armWording).
constexpr std::chrono::milliseconds kWordingRecheck{60'000};

// One factory serves the controllers that got no other through setTimers. It is made on first use
// and lives until the program ends, so the plain pointer in m_timers stays valid for them.
TimerFactory& systemListTimers() {
    static SystemTimerFactory timers;
    return timers;
}

// An activity's epoch milliseconds as the dates controller reads a time.
ProtocolTime timeOf(std::int64_t epochMs) { return ProtocolTime(std::chrono::milliseconds(epochMs)); }

// A fraction below a millisecond is cut off, so 1500.9 ms gives 1500. The result becomes an
// entry's activity, and rowOf words a time only for an activity above 0.
std::int64_t epochMillis(MessageTime time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

}  // namespace

// The timers are set from the start because staleAt and armWording use m_timers without testing it
// for null.
ConversationListController::ConversationListController(QObject* parent)
    : QObject(parent), m_timers(&systemListTimers()) {}

// Both steps run before the members are destroyed. Resetting m_alive makes the weak tokens in
// running coroutines expire, so one that resumes later leaves the controller's fields alone.
ConversationListController::~ConversationListController() {
    for (const auto& connection : m_roomConnections) QObject::disconnect(connection);
    m_alive.reset();
}

// The view hands back a plain pointer, which is compared with the kept requests and not followed,
// so a card that has since gone matches nothing. The shared pointer found in m_requests is what
// goes on, and it keeps the request alive while its page is open. Only an incoming hello opens; a
// tap on an outgoing one ends here without effect.
void ConversationListController::openWave(QObject* request) {
    if (!request || !m_openWave) return;
    for (const auto& shown : m_requests) {
        if (shown.get() != request) continue;
        if (shown->fields().wave && !shown->fields().outgoing) m_openWave(shown);
        return;
    }
}

// The key has to belong to a row the room list shows at this moment. A late tap on a room that the
// search or a change has since removed therefore opens nothing.
void ConversationListController::openRoom(const QString& key) {
    if (!m_rooms || !m_roomPorts.open) return;
    const std::string wanted = key.toStdString();
    for (const PrivateRoomRow& row : m_rooms->shown()) {
        if (row.key == wanted) {
            m_roomPorts.open(wanted);
            return;
        }
    }
}

// Brings the room list in line with the room service and tells the build whether rooms keep the
// empty state away. People mode counts as having no service, so entering it drops the model and
// leaving it makes a new one.
bool ConversationListController::updateRooms() {
    std::shared_ptr<PrivateRoomService> service =
        !m_peopleMode && m_roomPorts.service ? m_roomPorts.service() : nullptr;
    // The same service keeps its model and connections, so an ordinary rebuild leaves the view's
    // room list standing.
    if (service != m_roomService) {
        // Clearing the vector would only forget the handles; a Qt connection lasts until it is
        // disconnected or one of its ends goes.
        for (const auto& connection : m_roomConnections) QObject::disconnect(connection);
        m_roomConnections.clear();
        m_roomService = std::move(service);
        // The old list goes after the view let go of it.
        if (m_rooms) m_rooms.release()->deleteLater();
        if (m_roomService) {
            m_rooms = std::make_unique<PrivateRoomListModel>(privateRoomPortOf(m_roomService));
            // The list itself is the context of the connection below, so the captured pointer is
            // not used after the list is deleted.
            PrivateRoomListModel* list = m_rooms.get();
            m_roomConnections.push_back(connect(m_roomService.get(), &PrivateRoomService::changes, list,
                                                [list](const std::string& key) { list->roomChanged(key); }));
            m_roomConnections.push_back(connect(m_roomService.get(), &PrivateRoomService::availabilityChanges, this,
                                                [this] { scheduleRebuild(); }));
            // A change of the list's state queues a build instead of running one. That matters
            // because setQuery further down is called from within a build.
            m_roomConnections.push_back(
                connect(list, &PrivateRoomListModel::stateChanged, this, [this] { scheduleRebuild(); }));
        }
        // At this point m_rooms holds the new list or nothing, while the old one still exists,
        // since deleteLater waits for the event loop. The view can thus switch over during the
        // signal.
        Q_EMIT roomsChanged();
    }
    if (!m_rooms) return false;
    // The search is passed on at each build, which also gives a list made a moment ago the text
    // already typed.
    m_rooms->setQuery(m_search);
    return !m_rooms->showsEmptyState();
}

// Opens the conversation of a listed person, one opening at a time: a second tap is ignored while
// m_openingBusy is set. Without the history port, or with an id that no row carries, nothing
// starts and the flag stays clear.
void ConversationListController::openPerson(const QString& id) {
    if (m_openingBusy || !m_opening.hasConversationHistory) return;
    const std::string wanted = id.toStdString();
    for (std::size_t row = 0; row < m_model.size(); ++row) {
        const auto& entry = m_model.at(row).entry;
        if (entry.device && entry.device->id == wanted) {
            // Copies, because the entry is a reference into the model, and a rebuild during the
            // wait may replace or remove that row.
            const Device device = *entry.device;
            const bool online = m_model.at(row).online;
            const bool nearby = m_model.at(row).nearby;
            m_openingBusy = true;
            // The token is taken weakly so the task can tell whether the controller still exists
            // without keeping it alive. It is tested before m_openingBusy is written, and the
            // opening gets the same test as its own check.
            const std::weak_ptr<const int> alive = m_alive;
            m_tasks.start(
                [this, person = device, online, nearby, alive]() -> QCoro::Task<void> {
                    auto current = [alive] { return !alive.expired(); };
                    auto opening = openPersonConversation(m_opening, person, nearby, online, current);
                    co_await opening;
                    if (!alive.expired()) m_openingBusy = false;
                },
                "Person opening");
            return;
        }
    }
}

// Starts an action from a person's menu, one at a time through m_menuBusy. Rows carry a menu in
// people mode only, so the call is ignored elsewhere.
void ConversationListController::choosePersonAction(const QString& id, const QString& value) {
    if (m_menuBusy || !m_peopleMode) return;
    const std::string wanted = id.toStdString();
    for (std::size_t row = 0; row < m_model.size(); ++row) {
        const auto& entry = m_model.at(row).entry;
        if (!entry.device || entry.device->id != wanted) continue;
        // Only what the row's menu offers: a stale tap on an entry that
        // left the menu does nothing.
        bool offered = false;
        for (const QVariant& item : m_model.at(row).menu) {
            if (item.toMap().value(QStringLiteral("value")).toString() == value) offered = true;
        }
        if (!offered) return;
        m_menuBusy = true;
        // The person and the value are copied into the task, since the row they come from may be
        // rebuilt before the action is done.
        const Device person = *entry.device;
        std::string chosen = value.toStdString();
        m_tasks.start([this, person, chosen]() { return runPersonAction(person, chosen); }, "Person action");
        return;
    }
}

// Carries out one menu action. The parameters are taken by value so that the coroutine owns them
// across its waits. After a wait the controller may be gone, so the token is tested before members
// are read again, and m_menuBusy is released at the end on success and on a caught failure alike.
QCoro::Task<void> ConversationListController::runPersonAction(Device person, std::string value) {
    const std::weak_ptr<const int> alive = m_alive;
    // A copy, so the wording stays readable even when the controller goes during a wait.
    const AppLocalizations texts = *m_texts;
    // Reads the model and so needs a living controller: the caller tests the token first, and &&
    // keeps that order.
    const auto stillListed = [this, &person] {
        for (std::size_t row = 0; row < m_model.size(); ++row) {
            const auto& entry = m_model.at(row).entry;
            if (entry.device && entry.device->id == person.id) return true;
        }
        return false;
    };
    // Set before the waiting call in the branches that have a title, so that the handler below can
    // name the action that failed. The other branches leave it empty.
    QString failureTitle;
    try {
        if (value == "profile") {
            if (m_menu.openProfile) m_menu.openProfile(person);
        } else if (value == "report") {
            if (m_menu.report) {
                auto reporting = m_menu.report(person);
                co_await reporting;
            }
        } else if (value == "chat") {
            if (m_opening.openConversation) m_opening.openConversation(person);
        } else if (value == "connect") {
            if (m_opening.requestConnection) m_opening.requestConnection(person);
        } else if (value == "disconnect") {
            failureTitle = texts.disconnect();
            // The port is called without a test because menuOf lists this entry only when the port
            // is set, and choosePersonAction has just checked the value against that menu.
            auto disconnecting = m_menu.disconnect(person.id);
            co_await disconnecting;
        } else if (value == "remove_messages") {
            failureTitle = texts.clear();
            auto asking = m_menu.confirm(texts.clear(), texts.clearConversationConfirm(), texts.clear());
            const bool confirmed = co_await asking;
            // Confirmed for a card that is still shown, and only then.
            if (confirmed && !alive.expired() && stillListed()) {
                auto clearing = m_menu.clearHistory(person.id);
                co_await clearing;
            }
        } else if (value == "reset_pairing" || value == "untrust") {
            // Both values take the same path; the flag alone tells them apart, true for untrust
            // and false for reset_pairing. No question is asked here. With the graph's ports it is
            // confirmContactReset that runs the dialogue.
            auto resetting = m_menu.resetContact(person.id, value == "untrust");
            co_await resetting;
        } else if (value == "block") {
            failureTitle = texts.block_user();
            // Picks the wording of the question alone. Without the port the person counts as
            // unknown and the hint for anonymous people is shown; the block itself is the same
            // either way.
            const bool known = m_menu.hasKnownIdentity && m_menu.hasKnownIdentity(person.id);
            auto asking = m_menu.confirm(texts.block_user(), known ? texts.blockUserConfirm() : texts.anonymousBlockHint(),
                                         texts.block_user());
            const bool confirmed = co_await asking;
            // Unlike clearing messages, blocking does not ask for the person to be listed still:
            // someone who left the list while the question stood is blocked all the same.
            if (confirmed && !alive.expired()) {
                auto blocking = m_menu.block(person.id);
                co_await blocking;
            }
        }
    } catch (const std::exception& error) {
        // Exceptions end here, so the release of m_menuBusy below is reached and the menu can be
        // used again after a failure.
        qWarning() << "Person action" << QString::fromStdString(value) << "failed:" << error.what();
        if (!alive.expired() && m_menu.reportFailure) m_menu.reportFailure(failureTitle);
    }
    if (!alive.expired()) m_menuBusy = false;
}

// Turns the entries that personMenuEntries allows for a person into value and label pairs, in its
// order, and drops those whose port is unset. With chat and block allowed, an openConversation
// port and no confirm port, the menu holds chat alone. A value not named here has no port and is
// dropped too. choosePersonAction accepts only what this list contains.
QVariantList ConversationListController::menuOf(const PersonMenuInputs& inputs) const {
    QVariantList menu;
    for (const std::string& value : personMenuEntries(inputs)) {
        QString label;
        bool available = false;
        if (value == "profile") {
            label = m_texts->socialProfileShowProfile();
            // Only the presence of the ports is tested here. Whether this person's profile may be
            // opened was asked in rowOf and came in through the inputs.
            available = m_menu.openProfile && m_menu.profileAvailable;
        } else if (value == "connect") {
            label = m_texts->connect();
            available = static_cast<bool>(m_opening.requestConnection);
        } else if (value == "disconnect") {
            label = m_texts->disconnect();
            available = static_cast<bool>(m_menu.disconnect);
        } else if (value == "chat") {
            label = m_texts->chat();
            available = static_cast<bool>(m_opening.openConversation);
        } else if (value == "remove_messages") {
            label = m_texts->remove_messages();
            // Both ports are needed, because runPersonAction asks for confirmation before it
            // clears. The same holds for block below.
            available = m_menu.clearHistory && m_menu.confirm;
        } else if (value == "block") {
            label = m_texts->block_user();
            available = m_menu.block && m_menu.confirm;
        } else if (value == "reset_pairing") {
            label = m_texts->resetPairing();
            available = static_cast<bool>(m_menu.resetContact);
        } else if (value == "untrust") {
            label = m_texts->untrust();
            available = static_cast<bool>(m_menu.resetContact);
        } else if (value == "report") {
            label = m_texts->communityReport();
            available = static_cast<bool>(m_menu.report);
        }
        // An entry that cannot act is left out.
        if (!available) continue;
        menu.push_back(QVariantMap{{QStringLiteral("value"), QString::fromStdString(value)},
                                   {QStringLiteral("label"), label}});
    }
    return menu;
}

// A controller attached by hand before this point keeps its source. Without a graph it stays
// unattached, and its builds return at once until attach is called.
void ConversationListController::componentComplete() {
    if (m_attached) return;
    if (AppServices* services = AppGraph::of(this)) bindGraph(*services);
}

namespace {

// The graph's conversation list source: the devices controller's people and
// summaries, the contact services, the transport's requests, cards and
// groups, and the dates controller's wording, each read when asked and
// absent once it went.
class GraphConversationListSource final : public ConversationListSource {
public:
    // The services are held weakly so that the list does not keep them alive. A service that has
    // gone leaves its part of the snapshot at the defaults, and the rest is still read.
    GraphConversationListSource(std::weak_ptr<DevicesController> devices, std::weak_ptr<ContactAccessService> access,
                                std::weak_ptr<const DatesController> dates, std::weak_ptr<TrustedPeersService> trusted,
                                std::weak_ptr<PeopleScreensTransport> transport,
                                std::weak_ptr<CommunityPolicyService> policy, std::weak_ptr<SociableRuntime> sociable)
        : m_devices(std::move(devices)), m_access(std::move(access)), m_dates(std::move(dates)),
          m_trusted(std::move(trusted)), m_transport(std::move(transport)), m_policy(std::move(policy)),
          m_sociable(std::move(sociable)) {}

    ConversationDisplay read() override { return snapshot(nullptr); }
    std::optional<ConversationDisplay> readPartners(const std::vector<std::string>& partners) override {
        return snapshot(&partners);
    }
    // Null once the dates controller has gone. Rows built after that carry no time text and no
    // deadline.
    std::shared_ptr<const DateWording> wording() const override { return m_dates.lock(); }

private:
    // `only`: the partners whose rows alone are read (no groups or cards).
    ConversationDisplay snapshot(const std::vector<std::string>* only) const {
        const std::weak_ptr<DevicesController>& weakDevices = m_devices;
        const std::weak_ptr<ContactAccessService>& weakAccess = m_access;
        const std::weak_ptr<TrustedPeersService>& weakTrusted = m_trusted;
        const std::weak_ptr<PeopleScreensTransport>& weakTransport = m_transport;
        const std::weak_ptr<CommunityPolicyService>& weakPolicy = m_policy;
        const std::weak_ptr<SociableRuntime>& weakSociable = m_sociable;
        ConversationDisplay display;
        if (const auto controller = weakDevices.lock()) {
            if (!only) {
                // The displayed and discovered people are left out of a partner read, because
                // whole builds alone gather rows from them.
                display.sources.displayed = controller->displayedDevices.value();
                display.sources.discovered = controller->discoveredDevices();
            }
            // Null asks for all conversation partners, a list for those named in it.
            display.sources.conversationDevices = controller->conversationDevices(only);
            // Each map as a whole, or the asked partners' entries alone.
            const auto copy = [only](const auto& cell, auto& into, auto convert) {
                // For partners a and b with an unread count stored only for a, just a is copied.
                // The missing b is not an error: rowOf takes an absent count as 0 and an absent
                // preview as empty.
                if (!only) {
                    for (const auto& [id, value] : cell) into[id] = convert(value);
                    return;
                }
                for (const std::string& id : *only) {
                    if (const auto found = cell.find(id); found != cell.end()) into[id] = convert(found->second);
                }
            };
            copy(controller->lastActivity.value(), display.sources.lastActivity, epochMillis);
            copy(controller->lastMessagePreviews.value(), display.previews,
                 [](const std::string& text) { return QString::fromStdString(text); });
            copy(controller->lastExpressCodes.value(), display.expressCodes, [](std::int64_t code) { return code; });
            copy(controller->unreadCounts.value(), display.unreadCounts,
                 [](std::int64_t count) { return static_cast<int>(count); });
            for (const std::string& id : controller->contactCardDevices.value()) {
                if (!only || std::find(only->begin(), only->end(), id) != only->end()) display.contactCards.insert(id);
            }
            display.sources.filters = PeopleListFilters{controller->typeFilter.value(), controller->statusFilter.value(),
                                                        controller->genderFilter.value(),
                                                        controller->sortCriteria.value()};
            // Records the status of each person that may become a row. Someone in both lists is
            // asked about twice and keeps one entry. rowOf treats an id without an entry as
            // offline.
            auto statusOf = [&controller, &display](const std::vector<Device>& people) {
                for (const auto& device : people) display.statuses[device.id] = controller->getDeviceStatus(device.id);
            };
            statusOf(display.sources.conversationDevices);
            statusOf(display.sources.displayed);
        }
        if (const auto contactAccess = weakAccess.lock()) display.restricted = contactAccess->restricted.value();
        if (const auto trustedPeers = weakTrusted.lock()) {
            // A copy, so that begin and end below belong to the same container.
            const auto peers = trustedPeers->peers.value();
            display.trusted.insert(peers.begin(), peers.end());
        }
        if (const auto service = weakTransport.lock()) {
            if (!only) display.connectionRequests = service->pairing().requests().connectionRequests.value();
            try {
                if (!only) {
                    // The call can throw StateError while the transport is not initialized. The
                    // try keeps that from costing the rest of the snapshot.
                    for (const IntroductionRequest& request : service->introductionRequests()) {
                        display.introductionRequests.push_back(
                            {request.name, request.note, request.presenter, request.uid});
                    }
                }
                // Contact names serve the introduction cards, so the contact book is walked only
                // when there is an introduction to show. updateIntroductions drops a card whose
                // presenter has no name here.
                if (!display.introductionRequests.empty()) {
                    for (const PeerProfile& contact : service->contactBook().knownContacts()) {
                        display.contactNames[contact.id] = contact.name;
                    }
                }
            } catch (const StateError&) {
                // Not initialized: no introduction yet.
            }
            // Asked later, person by person, while updateContactNotices goes through the rows. It
            // holds the transport weakly, so the display does not prolong the transport's life.
            display.identityNotice = [weakTransport](const std::string& personId) {
                return identityNoticeState(weakTransport, personId);
            };
            // Conversation consent offers "Reset pairing" on the person's menu.
            try {
                const ContactBook& book = service->contactBook();
                // Both lists are covered because either can supply a row. The results are sets, so
                // a person found in both counts once. In a partner read the displayed list is
                // empty and only the named partners are looked up.
                for (const auto* people : {&display.sources.displayed, &display.sources.conversationDevices}) {
                    for (const Device& device : *people) {
                        if (book.hasConversationConsent(device.id)) display.consented.insert(device.id);
                        if (book.hasVerifiedIdentity(device.id)) display.verified.insert(device.id);
                        // Restricted contacts: who was added in person.
                        if (display.restricted && book.isAuthorizedContact(device.id)) {
                            display.authorizedContacts.insert(device.id);
                        }
                    }
                }
            } catch (const StateError&) {
                // Not initialized: nobody has consent yet.
            }
        }
        // The cards and the groups are whole builds' alone.
        if (only) return display;
        // A hello needs both the account's sociable mode and an age band. With the runtime gone,
        // the request inputs keep their defaults.
        if (const auto runtime = weakSociable.lock()) {
            display.requestInputs.sociable = sociableOwnsRuntime(runtime) && runtime->band().has_value();
            // Evaluated when the build filters the requests, so the runtime is locked anew there;
            // once it has gone, no incoming hello is available.
            display.requestInputs.incomingWaveAvailable = [weakSociable](const PeerConnectionRequest& request) {
                const auto held = weakSociable.lock();
                return held && sociableIncomingAvailable(held, request);
            };
        }
        if (const auto service = weakTransport.lock()) {
            display.supportsRadar = service->findingPresence().supportsPeopleRadar();
            // The new contacts still to confirm: a card each, which stands
            // for the outgoing request it came from. The pairing revision
            // the list follows moves with them.
            try {
                // Each item becomes a card in rebuildNow, which also passes its alias to the
                // request filter, so that the request it came from does not stand beside it.
                for (const transport::ShownContactConfirmation& shown :
                     service->contactTrust().inPerson().contactConfirmations()) {
                    display.contactConfirmations.push_back({shown.alias, shown.name, shown.person});
                }
            } catch (const StateError&) {
                // Not initialized: nothing to confirm yet.
            }
        }
        // The groups, while they are ready: joined ones as rows, pending
        // invitations as the cards of the groups screens' slot above them.
        if (const auto service = weakTransport.lock()) {
            const transport::TransportGroups& groups = service->groupState();
            // Read before the ready test, so the recovery note can appear while the groups
            // themselves are not ready to be listed.
            display.groupsQuarantined = groups.groupsQuarantined();
            if (groups.groupsReady()) {
                // Without a policy service the messages show unfiltered. The verdict decides a
                // group row's preview and unread count, since both are drawn from the visible
                // messages.
                const auto shows = [weakPolicy](const std::string& id, const std::string& author) {
                    const auto policy = weakPolicy.lock();
                    return !policy || policy->showsGroupMessage(id, author);
                };
                ConversationGroupSources listed = conversationGroupSources(groups.groups(), shows);
                display.sources.groups = std::move(listed.groups);
                display.groupInvitations += listed.invitations;
                // rowOf needs this id to leave the account's own messages out of a group's unread
                // count.
                display.sources.ownDeviceId = service->groupEntries().localGroupMemberId();
            }
        }
        return display;
    }

    std::weak_ptr<DevicesController> m_devices;
    std::weak_ptr<ContactAccessService> m_access;
    std::weak_ptr<const DatesController> m_dates;
    std::weak_ptr<TrustedPeersService> m_trusted;
    std::weak_ptr<PeopleScreensTransport> m_transport;
    std::weak_ptr<CommunityPolicyService> m_policy;
    std::weak_ptr<SociableRuntime> m_sociable;
};

// A cancelled renewal's retry through the transport, and the home's area
// tab through the user interface.
class GraphConversationRenewal final : public ConversationRenewalPort {
public:
    GraphConversationRenewal(std::weak_ptr<PeopleScreensTransport> transport, std::weak_ptr<AppUi> ui)
        : m_transport(std::move(transport)), m_ui(std::move(ui)) {}

    // Gives the function that repeats the renewal for this person. The build asks for it afresh
    // each time and hands it to the card, because the answer depends on the state of the
    // transport.
    std::function<QCoro::Task<bool>()> retry(const std::string& personId) override {
        return identityChangeRetry(m_transport, personId);
    }
    // Does nothing once the user interface has gone or while it has no handler set for opening the
    // people tab.
    void openPeople() override {
        const auto current = m_ui.lock();
        if (current && current->openPeople()) current->openPeople()(std::nullopt);
    }

private:
    std::weak_ptr<PeopleScreensTransport> m_transport;
    std::weak_ptr<AppUi> m_ui;
};

}  // namespace

// Connects the controller to whatever services the graph holds. Each is looked up with contains
// before it is read, so a missing one leaves its port unset or its data empty instead of failing.
// The notifiers come first, then the room ports, renewal port and navigation, then attach, which
// builds the first list.
void ConversationListController::bindGraph(AppServices& services) {
    std::shared_ptr<DevicesController> devices =
        services.contains<DevicesController>() ? services.read<DevicesController>() : nullptr;
    std::shared_ptr<ContactAccessService> access =
        services.contains<ContactAccessService>() ? services.read<ContactAccessService>() : nullptr;
    const std::shared_ptr<AppUi> ui = services.contains<AppUi>() ? services.read<AppUi>() : nullptr;
    auto rebuild = [this] { scheduleRebuild(); };
    if (devices) {
        // The cells a change of some conversations writes: those partners'
        // rows alone, when the controller names them.
        DevicesController* cells = devices.get();
        // The notifier is stored in the controller's own cells, so it captures a plain pointer; a
        // shared one would make the devices controller keep itself alive. changingPartners returns
        // null when the change cannot be tied to certain partners, and then the whole list is
        // built.
        auto summaries = [this, cells] {
            if (const std::vector<std::string>* partners = cells->changingPartners()) {
                schedulePartners(*partners);
            } else {
                scheduleRebuild();
            }
        };
        m_notifiers.push_back(devices->displayedDevices.addNotifier(summaries));
        // Changes of the nearby devices, and of the sort order and filters below, can move or
        // remove any row, so they ask for a whole build and not for single partners.
        m_notifiers.push_back(devices->nearbyDevices.addNotifier(rebuild));
        m_notifiers.push_back(devices->knownDevices.addNotifier(summaries));
        m_notifiers.push_back(devices->lastActivity.addNotifier(summaries));
        m_notifiers.push_back(devices->lastMessagePreviews.addNotifier(summaries));
        m_notifiers.push_back(devices->contactCardDevices.addNotifier(summaries));
        m_notifiers.push_back(devices->lastExpressCodes.addNotifier(summaries));
        m_notifiers.push_back(devices->unreadCounts.addNotifier(summaries));
        m_notifiers.push_back(devices->sortCriteria.addNotifier(rebuild));
        m_notifiers.push_back(devices->statusFilter.addNotifier(rebuild));
        m_notifiers.push_back(devices->typeFilter.addNotifier(rebuild));
        m_notifiers.push_back(devices->genderFilter.addNotifier(rebuild));
    }
    if (access) m_notifiers.push_back(access->restricted.addNotifier(rebuild));
    const std::weak_ptr<DevicesController> weakDevices = devices;
    const std::weak_ptr<ContactAccessService> weakAccess = access;
    const std::weak_ptr<DatesController> weakDates =
        services.contains<DatesController>() ? services.read<DatesController>() : nullptr;
    const std::shared_ptr<TrustedPeersService> trusted =
        services.contains<TrustedPeersService>() ? services.read<TrustedPeersService>() : nullptr;
    if (trusted) m_notifiers.push_back(trusted->peers.addNotifier(rebuild));
    const std::weak_ptr<TrustedPeersService> weakTrusted = trusted;
    const std::shared_ptr<PeopleScreensTransport> transport =
        services.contains<PeopleScreensTransport>() ? services.read<PeopleScreensTransport>() : nullptr;
    if (transport) {
        m_notifiers.push_back(transport->pairing().requests().connectionRequests.addNotifier(rebuild));
        // Identity changes raise the pairing revision as they come and go.
        m_notifiers.push_back(transport->contactState().bindablePairingRevision().addNotifier(rebuild));
        m_notifiers.push_back(transport->lifecycle().bindableIntroductionRevision().addNotifier(rebuild));
        transport::TransportGroups& groups = transport->groupState();
        // With this as the context object, the connections end with the controller, so the
        // captured pointer is not used after it.
        QObject::connect(&groups, &transport::TransportGroups::groupsChanged, this, rebuild);
        QObject::connect(&groups, &transport::TransportGroups::groupsReadyChanged, this, rebuild);
        QObject::connect(&groups, &transport::TransportGroups::groupsQuarantinedChanged, this, rebuild);
    }
    const std::weak_ptr<PeopleScreensTransport> weakTransport = transport;
    const std::weak_ptr<CommunityPolicyService> weakPolicy =
        services.contains<CommunityPolicyService>() ? services.read<CommunityPolicyService>() : nullptr;
    // Hellos: shown while sociable mode is the account's with an age band;
    // an incoming one while its page could answer it.
    const std::shared_ptr<SociableRuntime> sociable =
        services.contains<SociableRuntime>() ? services.read<SociableRuntime>() : nullptr;
    if (sociable) {
        QObject::connect(sociable.get(), &AppLifecycle::changed, this, rebuild);
        if (sociable->mode()) QObject::connect(sociable->mode().get(), &AppLifecycle::changed, this, rebuild);
        AppServices* graph = &services;
        // openWave passes on only incoming hellos that are still kept. Without a sociable runtime
        // the function stays empty and a tap on a hello does nothing.
        m_openWave = [graph](std::shared_ptr<PeerConnectionRequest> request) {
            openSociableIncoming(*graph, std::move(request));
        };
    }
    if (services.contains<BlacklistService>()) {
        m_notifiers.push_back(services.read<BlacklistService>()->blockedIds.addNotifier(rebuild));
    }
    if (services.contains<CommunityPolicyService>()) {
        m_notifiers.push_back(services.read<CommunityPolicyService>()->hiddenContent.addNotifier(rebuild));
    }
    const std::weak_ptr<SociableRuntime> weakSociable = sociable;
    ContactRenewalScene::Host host;
    if (ui) {
        const std::weak_ptr<AppUi> weakUi = ui;
        // The check is captured now and asked later. If the user interface has already gone, the
        // check answers false, so content that was not on screen does not count as visible.
        host.captureVisibleContent = [weakUi]() -> ContactRenewalScene::Check {
            const auto current = weakUi.lock();
            if (!current) return [] { return false; };
            return current->captureVisibleContent();
        };
    }
    // The rooms: the graph's room service, asked at each build, whose rows
    // open the room's page on the navigator.
    if (services.contains<PrivateRoomScreensTransport>()) {
        const std::weak_ptr<PrivateRoomScreensTransport> rooms = services.read<PrivateRoomScreensTransport>();
        RoomPorts roomPorts;
        // updateRooms asks this at each build. A null answer, whether the transport has gone or
        // has no rooms, removes the room list from the view.
        roomPorts.service = [rooms]() -> std::shared_ptr<PrivateRoomService> {
            const auto source = rooms.lock();
            return source ? source->privateRooms() : nullptr;
        };
        const std::weak_ptr<AppUi> roomUi = ui;
        AppServices* graph = &services;
        // The key is taken by value and copied into the screen's factory, so it does not depend on
        // the row that was tapped.
        roomPorts.open = [roomUi, graph](std::string key) {
            const auto current = roomUi.lock();
            if (!current || !current->root()) return;
            screensRootOf(*current).navigator().startScreen(
                [graph, key] { return showPrivateRoom(*graph, key); }, "private room");
        };
        setRoomPorts(std::move(roomPorts));
    }
    // A cancelled renewal's retry follows the person coming within reach
    // on the mesh and leaving it; the list is built again for that only
    // while such a card is recorded.
    if (transport) {
        QObject::connect(&transport->lifecycle(), &transport::TransportLifecycleState::meshRevisionChanged, this, [this] {
            if (m_scene && !m_scene->cancelledContactRenewalPeople().empty()) scheduleRebuild();
        });
    }
    // The renewal port and the navigation are set before attach because its first build reads
    // both, for the retry of cancelled cards and for offering the radar. Before attach,
    // setAccessibleNavigation queues no build of its own.
    setRenewalPort(std::make_shared<GraphConversationRenewal>(weakTransport, ui));
    setAccessibleNavigation(&desktopAccessibleNavigation());
    attach(std::make_shared<GraphConversationListSource>(weakDevices, weakAccess, weakDates, weakTrusted,
                                                         weakTransport, weakPolicy, weakSociable),
           graphTexts(services), std::move(host));

    setOpeningPorts(graphPersonOpeningPorts(services, m_tasks));
    const std::weak_ptr<MessagesController> messages =
        services.contains<MessagesController>() ? services.read<MessagesController>() : nullptr;
    const std::weak_ptr<AppUi> weakUi = ui;
    const AppLocalizations texts = graphTexts(services);

    PersonMenuPorts menu;
    if (ui) {
        // Waits for the dialogue and answers true only for the yes button. Cancelling, closing
        // without a choice and a user interface that has gone all count as no, so the action
        // behind the question does not run.
        menu.confirm = [weakUi, texts](QString title, QString message, QString confirm) -> QCoro::Task<bool> {
            const auto current = weakUi.lock();
            if (!current) co_return false;
            std::vector<AlertAction> actions{{QStringLiteral("cancel"), texts.cancel()},
                                             {QStringLiteral("yes"), confirm}};
            auto asking = showAlertDialogBox(*current, std::move(title), std::move(message), std::move(actions));
            const std::optional<QString> answer = co_await asking;
            co_return answer && *answer == QStringLiteral("yes");
        };
        menu.reportFailure = [weakUi, texts](const QString& title) {
            if (const auto current = weakUi.lock()) {
                current->message(title.toStdString(), texts.storageUnavailableBody().toStdString());
            }
        };
    }
    if (devices) {
        // The locked controller is held in the coroutine until the disconnect is done. The refresh
        // it passes along holds the controller weakly, so a stored callback cannot keep the
        // controller alive.
        menu.disconnect = [weakDevices](std::string id) -> QCoro::Task<void> {
            const auto controller = weakDevices.lock();
            if (!controller) co_return;
            const std::weak_ptr<DevicesController> held = controller;
            auto refresh = [held] {
                if (const auto current = held.lock()) current->refreshDisplayedList();
            };
            auto disconnecting = controller->disconnectDevice(std::move(id), refresh);
            co_await disconnecting;
        };
        menu.block = [weakDevices](std::string id) -> QCoro::Task<void> {
            const auto controller = weakDevices.lock();
            if (!controller) co_return;
            auto blocking = controller->blockDevice(std::move(id));
            co_await blocking;
        };
    }
    // Without a messages controller the port stays unset, and menuOf then leaves the entry for
    // clearing messages out of the menu.
    if (messages.lock()) {
        menu.clearHistory = [messages](std::string id) -> QCoro::Task<void> {
            const auto controller = messages.lock();
            if (!controller) co_return;
            auto clearing = controller->clearChatHistory(std::move(id));
            co_await clearing;
        };
    }
    if (transport) {
        // Any doubt, a transport that is gone or not yet initialized, counts as an unknown
        // identity, and the block question uses its anonymous wording.
        menu.hasKnownIdentity = [weakTransport](const std::string& id) {
            const auto service = weakTransport.lock();
            if (!service) return false;
            try {
                return service->contactBook().hasKnownIdentity(id);
            } catch (const StateError&) {
                return false;
            }
        };
        if (ui) {
            const std::weak_ptr<const int> alive = m_alive;
            // The user interface and the transport are locked for the whole reset, so both last
            // through its waits. The token goes along as a test of whether the list that asked
            // still exists.
            menu.resetContact = [weakUi, texts, weakTransport, alive](std::string id, bool untrust) -> QCoro::Task<void> {
                const auto current = weakUi.lock();
                const auto service = weakTransport.lock();
                if (!current || !service) co_return;
                auto resetting = confirmContactReset(*current, texts, contactResetPorts(service), std::move(id), untrust,
                                                     [alive] { return !alive.expired(); });
                co_await resetting;
            };
        }
    }
    // The person's social profile, while it may be opened.
    menu.profileAvailable = [graph = &services](const std::string& id) { return socialProfileEntryAvailable(*graph, id); };
    menu.openProfile = [graph = &services](const Device& person) {
        openSocialPeerProfile(*graph, SocialPeerProfileOpening{person, {}, {}});
    };
    // The port is set only while a report can be made, so the menu offers no entry that would lead
    // nowhere.
    if (socialProfileReportAvailable(services))
        menu.report = [graph = &services](const Device& person) { return reportSocialProfile(*graph, person); };
    setMenuPorts(std::move(menu));

    if (transport) {
        IntroductionPorts introductions;
        // The caller's test for being current is passed through to the transport, so the answer
        // can be checked against the list that gave it. A transport that has gone ends the answer
        // silently.
        introductions.answer = [weakTransport](std::string uid, bool accept,
                                               std::function<bool()> current) -> QCoro::Task<void> {
            const auto service = weakTransport.lock();
            if (!service) co_return;
            auto answering = service->answerIntroduction(std::move(uid), accept, std::move(current));
            co_await answering;
        };
        introductions.waiting = [weakUi, texts] {
            if (const auto current = weakUi.lock()) current->message(std::string(), texts.pairingWaiting().toStdString());
        };
        setIntroductionPorts(std::move(introductions));
        // Makes the controller of an identity-change card; updateContactNotices calls it once for
        // a new person or notice and reuses the result afterwards. The feedback function looks up
        // the scene when it is called, not when it is made, and yields an empty Feedback if there
        // is none.
        setNoticeCardFactory([this, texts, graph = &services](const std::string& personId, const std::string& name) {
            auto feedback = [this, personId] {
                return m_scene ? m_scene->captureContactRenewalFeedback(personId) : ContactRenewalScene::Feedback{};
            };
            return std::make_unique<ContactIdentityChangeCardController>(
                identityChangeCardPorts(*graph, personId, std::move(feedback)), texts, name);
        });
    }
}

namespace {

// Whole snapshots alone, with no worded times.
class SnapshotReadSource final : public ConversationListSource {
public:
    explicit SnapshotReadSource(std::function<ConversationDisplay()> read) : m_read(std::move(read)) {}

    ConversationDisplay read() override { return m_read(); }
    // The empty answer tells updatePartnersNow that single rows cannot be read, and it falls back
    // to a whole build.
    std::optional<ConversationDisplay> readPartners(const std::vector<std::string>&) override { return std::nullopt; }
    // Without a wording the rows get no time text and no deadline, so the wording timer is not
    // started for them.
    std::shared_ptr<const DateWording> wording() const override { return nullptr; }

private:
    std::function<ConversationDisplay()> m_read;
};

}  // namespace

void ConversationListController::attach(std::function<ConversationDisplay()> read, AppLocalizations texts,
                                        ContactRenewalScene::Host sceneHost) {
    attach(std::make_shared<SnapshotReadSource>(std::move(read)), std::move(texts), std::move(sceneHost));
}

// Sets the source, texts and scene and then builds at once, so the list is filled when this
// returns. The scene has to exist before that build because the cancelled renewal cards are read
// from it. Later changes of the scene are merely queued.
void ConversationListController::attach(std::shared_ptr<ConversationListSource> source, AppLocalizations texts,
                                        ContactRenewalScene::Host sceneHost) {
    m_attached = true;
    m_source = std::move(source);
    m_texts = std::move(texts);
    m_scene = std::make_unique<ContactRenewalScene>(std::move(sceneHost));
    connect(m_scene.get(), &ContactRenewalScene::changed, this, [this] { scheduleRebuild(); });
    rebuildNow();
}

// The build is queued, but changed goes out at once, so bindings see the new mode before its rows
// arrive. Leaving people mode also forgets the choice of the radar, and the next visit starts with
// the list.
void ConversationListController::setPeopleMode(bool peopleMode) {
    if (peopleMode == m_peopleMode) return;
    m_peopleMode = peopleMode;
    if (!peopleMode) m_radarChosen = false;
    scheduleRebuild();
    Q_EMIT changed();
}

// Hiding the tab drops the choice of the radar and retires the scene's feedback. The queued build
// then removes the cancelled renewal cards, which stand only while the list is active.
void ConversationListController::setActive(bool active) {
    if (active == m_active) return;
    m_active = active;
    if (!active) {
        m_radarChosen = false;
        // Feedback captured while shown must not land on a hidden tab.
        if (m_scene) m_scene->retireContactRenewalScene();
    }
    scheduleRebuild();
    Q_EMIT changed();
}

// Built directly, so that the rows follow the typing. A flush still waiting in the queue finds its
// work already done, since rebuildNow clears both marks.
void ConversationListController::setSearch(const QString& search) {
    if (search == m_search) return;
    m_search = search;
    rebuildNow();
}

// The earlier object's connection is cut first, or its changes would go on causing builds. Before
// attach no build is queued, because attach makes one itself.
void ConversationListController::setAccessibleNavigation(AccessibleNavigation* navigation) {
    if (navigation == m_navigation) return;
    QObject::disconnect(m_navigationConnection);
    m_navigation = navigation;
    if (navigation) {
        m_navigationConnection =
            connect(navigation, &AccessibleNavigation::activeChanged, this, [this] { scheduleRebuild(); });
    }
    if (m_attached) scheduleRebuild();
}

// Keeps the people shown on the radar and signals only when something it draws or opens has
// changed. Outside people mode the list becomes empty, so leaving the mode clears the radar once.
void ConversationListController::updateRadarPeople(const std::vector<ConversationEntry>& entries) {
    std::vector<Device> people;
    if (m_peopleMode) {
        for (const ConversationEntry& entry : entries) {
            if (entry.device) people.push_back(*entry.device);
        }
    }
    // What the radar shows of a person, and what a tap on it opens.
    const auto same = [](const Device& a, const Device& b) {
        return a.id == b.id && a.endpointId == b.endpointId && a.username == b.username &&
               a.serviceId == b.serviceId && a.isConnected == b.isConnected && a.socialProfile == b.socialProfile;
    };
    // The comparison goes by position and length. Two people who swap places therefore count as a
    // change, while a device that differs only in a field not listed above does not; m_radarPeople
    // then keeps the earlier copy.
    if (std::equal(people.begin(), people.end(), m_radarPeople.begin(), m_radarPeople.end(), same)) return;
    m_radarPeople = std::move(people);
    Q_EMIT radarPeopleChanged();
}

void ConversationListController::setRadarChosen(bool chosen) {
    if (chosen == m_radarChosen) return;
    m_radarChosen = chosen;
    Q_EMIT changed();
}

// A whole build covers the partners gathered so far, so they are dropped. schedulePartners adds
// none while it is pending.
void ConversationListController::scheduleRebuild() {
    m_rebuildScheduled = true;
    m_pendingPartners.clear();
    queueFlush();
}

// An empty list names nobody and is taken as a change of unknown extent, which needs the whole
// build. Partners from several calls gather in one set: a change for a and b, followed by one for
// b and c, updates a, b and c in a single flush.
void ConversationListController::schedulePartners(const std::vector<std::string>& partners) {
    if (partners.empty()) return scheduleRebuild();
    if (m_rebuildScheduled) return;
    m_pendingPartners.insert(partners.begin(), partners.end());
    queueFlush();
}

// Puts one call into the event loop however many changes arrive before it runs. It reads the marks
// when it runs, not when it was queued, so a whole build asked for in between takes precedence
// over the partners.
void ConversationListController::queueFlush() {
    if (m_flushQueued) return;
    m_flushQueued = true;
    const QPointer<ConversationListController> self(this);
    QMetaObject::invokeMethod(
        this,
        [self]() {
            if (!self) return;
            // Cleared before the work, so that a change raised during the build can queue the next
            // flush and is not lost.
            self->m_flushQueued = false;
            if (self->m_rebuildScheduled) {
                self->rebuildNow();
            } else if (!self->m_pendingPartners.empty()) {
                self->updatePartnersNow();
            }
        },
        Qt::QueuedConnection);
}

// Replaces the rows of the partners that changed and leaves the others alone. This holds only
// while the set of rows and the cards stay the same, so each sign of a wider change, or a source
// that cannot read partners, ends in rebuildNow. No row is touched before those tests are over.
void ConversationListController::updatePartnersNow() {
    // The set is taken out first, so partners that change from here on gather for the next flush.
    // If the controller is not attached yet they are dropped, and attach builds the whole list
    // anyway.
    const std::set<std::string> pending = std::exchange(m_pendingPartners, {});
    if (pending.empty() || !m_source || !m_texts) return;
    if (m_peopleMode) return rebuildNow();
    const std::vector<std::string> partners(pending.begin(), pending.end());
    std::optional<ConversationDisplay> read = m_source->readPartners(partners);
    if (!read) return rebuildNow();
    ConversationDisplay display = std::move(*read);
    display.sources.peopleMode = false;
    display.sources.search = m_search;
    // Group rows are not part of a partner update. With them in the entries, the count below would
    // no longer match the partners asked for.
    display.sources.groups.clear();
    const std::vector<ConversationEntry> entries = gatherConversationEntries(display.sources, &m_names);
    // A partner that came, went, left the search's rows or carries a card
    // (cards follow the rows' order) changes more than its row.
    if (entries.size() != partners.size()) return rebuildNow();
    for (const ConversationEntry& entry : entries) {
        const std::string& id = entry.id();
        const auto carded = [&id](const auto& card) { return card.personId == id; };
        if (!m_model.indexOf(entry.key()) || std::any_of(m_noticeCards.begin(), m_noticeCards.end(), carded) ||
            std::any_of(m_cancelledCards.begin(), m_cancelledCards.end(), carded)) {
            return rebuildNow();
        }
    }
    m_wording = m_source->wording();
    // Has to give the order that a whole build gives outside people mode; otherwise a row would
    // jump at the next rebuild.
    const auto before = [](const ConversationRow& a, const ConversationRow& b) {
        return conversationEntryBefore(a.entry, b.entry, false, SortCriteria::none);
    };
    for (const ConversationEntry& entry : entries) m_model.place(rowOf(entry, display), before);
    armWording();
}

// The old timer came from the earlier factory, so it is dropped before the switch and armWording
// makes a new one when a row has a deadline. The factory is kept by address and must outlive its
// use here.
void ConversationListController::setTimers(TimerFactory& timers) {
    m_wordingTimer.reset();
    m_timers = &timers;
    armWording();
}

// Both m_wording and m_texts must be set; the callers test m_wording first, and rows exist only
// after the texts were given.
QString ConversationListController::wordedTime(std::int64_t activity) const {
    return m_wording->getVerboseDateTimeRepresentation(timeOf(activity), *m_texts);
}

// Turns the time for which a wording holds into a deadline on the timers' clock. At 10,000 ms, a
// wording good for another 45,000 ms goes stale at 55,000 ms. No deadline means that the wording
// does not lapse or that there is none.
std::optional<std::chrono::milliseconds> ConversationListController::staleAt(std::int64_t activity) const {
    if (!m_wording) return std::nullopt;
    const std::optional<std::chrono::milliseconds> keeps = m_wording->verboseWordingKeepsFor(timeOf(activity));
    if (!keeps) return std::nullopt;
    return m_timers->now() + *keeps;
}

// Starts the one timer for the earliest deadline among the rows. At 10,000 ms, with deadlines of
// 55,000 and 200,000, it waits 45,000 ms; with 200,000 alone the wait of 190,000 is cut to 60,000.
// A deadline already past gives a wait of 0. Without any deadline the timer is stopped.
void ConversationListController::armWording() {
    std::optional<std::chrono::milliseconds> soonest;
    for (std::size_t index = 0; index < m_model.size(); ++index) {
        const auto& at = m_model.at(index).timeStaleAt;
        if (at && (!soonest || *at < *soonest)) soonest = at;
    }
    if (!soonest) {
        if (m_wordingTimer) m_wordingTimer->stop();
        return;
    }
    if (!m_wordingTimer) {
        // The zero is only a placeholder, as start below sets the real wait. The timer is made
        // once and then restarted.
        m_wordingTimer = m_timers->createSingleShot(std::chrono::milliseconds(0));
        connect(m_wordingTimer.get(), &Timer::fired, this, [this] { rewordStale(); });
    }
    // The deadlines count on the timers' monotonic clock, which stands still
    // while the machine sleeps: the wait is cut at a minute, so that after a
    // suspend a row whose wording the wall clock has moved on is worded again
    // within that minute instead of at the rest of its wait.
    const std::chrono::milliseconds due =
        std::clamp(*soonest - m_timers->now(), std::chrono::milliseconds(0), kWordingRecheck);
    // A later build that keeps the soonest time keeps the running wait.
    if (m_wordingTimer->isActive() && m_wordingDue == *soonest) return;
    // Stores the deadline itself and not the shortened wait, so the next build can recognise the
    // same deadline and leave the running timer alone. Otherwise frequent builds would keep
    // pushing the recheck back.
    m_wordingDue = *soonest;
    m_wordingTimer->start(due);
}

// Runs when the timer fires and words again the rows whose time has come. With the clock at 70,000
// ms, a row due at 55,000 is replaced, and one due at 200,000 is touched only if its text now
// reads differently.
void ConversationListController::rewordStale() {
    if (m_wording) {
        const std::chrono::milliseconds now = m_timers->now();
        for (std::size_t index = 0; index < m_model.size(); ++index) {
            const ConversationRow& row = m_model.at(index);
            if (!row.timeStaleAt) continue;
            QString wording = wordedTime(row.entry.activity);
            // Before its deadline a row changes only when the wall clock moved
            // past it unseen (a suspend); its deadline is then counted anew.
            if (*row.timeStaleAt > now && wording == row.timeText) continue;
            m_model.retime(index, std::move(wording), staleAt(row.entry.activity));
        }
    }
    // Needed even when no row changed: a wait cut short at a minute ends before the real deadline,
    // and the single-shot timer has to be started for the remainder.
    armWording();
}

// Makes the complete row for a person or a group out of the snapshot. Fields that do not apply
// stay at their defaults: people mode fills gender, age and menu, while the conversation list
// fills preview, time and unread count.
ConversationRow ConversationListController::rowOf(const ConversationEntry& entry,
                                                  const ConversationDisplay& display) const {
    ConversationRow row;
    row.entry = entry;
    if (entry.device) {
        const std::string& id = entry.device->id;
        const auto status = display.statuses.find(id);
        // A person without a recorded status counts as offline.
        const DeviceStatus deviceStatus = status == display.statuses.end() ? DeviceStatus::offline : status->second;
        row.online = deviceStatus == DeviceStatus::online;
        row.nearby = deviceStatus == DeviceStatus::nearby;
        row.verified = display.verified.count(id) != 0;
        if (row.verified) row.verifiedLabel = m_texts->verifiedContact();
        // In restricted mode the line depends on whether the person was added in person. The set
        // of authorized contacts is filled in that mode only, so the flag is false for everyone
        // outside it.
        const PersonStatusLine line =
            personStatusLine(deviceStatus, display.restricted, display.authorizedContacts.count(id) != 0);
        switch (line) {
        case PersonStatusLine::contactNeedsInPerson:
            row.statusText = m_texts->contactNeedsInPerson();
            break;
        case PersonStatusLine::online:
            row.statusText = m_texts->filter_online();
            break;
        case PersonStatusLine::nearby:
            row.statusText = m_texts->filter_nearby();
            break;
        case PersonStatusLine::offline:
            row.statusText = m_texts->filter_offline();
            break;
        }
        if (display.sources.peopleMode) {
            if (entry.device->gender != Gender::unspecified) {
                const std::string_view name = genderName(entry.device->gender);
                // The length is passed along because a string_view need not end in a null
                // character.
                row.gender = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
            }
            // An age of 0 or less is taken as not given and leaves the text empty.
            if (entry.device->age > 0) row.ageText = m_texts->peerAge(entry.device->age);
            const bool profileAvailable = m_menu.profileAvailable && m_menu.profileAvailable(id);
            row.menu = menuOf(PersonMenuInputs{profileAvailable, display.consented.count(id) != 0, deviceStatus,
                                               display.trusted.count(id) != 0});
        }
        if (!display.sources.peopleMode) {
            // A shared contact card takes precedence over a stored preview or an express code and
            // shows a fixed description.
            if (display.contactCards.count(id) != 0) {
                row.preview = m_texts->contactCardDetails();
            } else {
                const auto preview = display.previews.find(id);
                const QString fallback = preview == display.previews.end() ? QString() : preview->second;
                // An express code is worded in the app's language, with the stored preview handed
                // over as the fallback. Without a code the preview stands as it is, or stays empty
                // if there is none.
                const auto code = display.expressCodes.find(id);
                row.preview = code == display.expressCodes.end()
                                  ? fallback
                                  : expressText(*m_texts, Value(code->second), fallback);
            }
            if (entry.activity > 0 && m_wording) {
                row.timeText = wordedTime(entry.activity);
                row.timeStaleAt = staleAt(entry.activity);
            }
            const auto unread = display.unreadCounts.find(id);
            row.unreadCount = unread == display.unreadCounts.end() ? 0 : unread->second;
        }
        if (row.unreadCount > 0) row.unreadLabel = m_texts->groupUnreadCount(row.unreadCount);
    } else if (entry.group) {
        const ConversationGroup& group = *entry.group;
        // A group that was left shows that it is inactive, even if it still has visible messages.
        if (group.declined) {
            row.preview = m_texts->groupInactive();
        } else if (!group.visibleMessages.empty()) {
            // The last element supplies the preview, so the visible messages must come oldest
            // first.
            const auto& last = group.visibleMessages.back();
            row.preview = last.express ? expressText(*m_texts, Value(*last.express), last.text) : last.text;
        } else {
            row.preview = m_texts->groupMembersCount(group.joinedMembers);
        }
        if (entry.activity > 0 && m_wording) {
            row.timeText = wordedTime(entry.activity);
            row.timeStaleAt = staleAt(entry.activity);
        }
        for (const auto& message : group.visibleMessages) {
            // Messages the policy hides are not in this list and so do not count. Of three visible
            // messages, one read, one unread but the account's own and one unread from another
            // member, the count is 1.
            if (!message.read && message.author != display.sources.ownDeviceId) ++row.unreadCount;
        }
    }
    return row;
}

// Builds everything from one snapshot. The order matters: rows come first, then confirmations,
// identity notices and cancelled renewals, each of which gives way to the ones before it for the
// same person. The empty state is worked out last because it depends on all of them and on the
// rooms.
void ConversationListController::rebuildNow() {
    // Both marks are cleared at the start, so a flush still in the queue does no second build,
    // while a change that arrives during this one is marked anew.
    m_rebuildScheduled = false;
    m_pendingPartners.clear();
    if (!m_source || !m_texts) return;
    ConversationDisplay display = m_source->read();
    display.sources.peopleMode = m_peopleMode;
    display.sources.search = m_search;
    // Taken once per build and before the rows, so that their texts and deadlines come from the
    // same wording.
    m_wording = m_source->wording();
    const std::vector<ConversationEntry> entries = gatherConversationEntries(display.sources, &m_names);
    std::vector<ConversationRow> rows;
    rows.reserve(entries.size());
    for (const auto& entry : entries) rows.push_back(rowOf(entry, display));
    m_model.update(std::move(rows));
    armWording();
    updateRadarPeople(entries);

    // Confirmations: none in people mode.
    std::vector<ConfirmationCardSource> confirmations;
    if (!m_peopleMode) confirmations = display.contactConfirmations;
    for (const ConfirmationCardSource& confirmation : confirmations) {
        // The aliases have to be in place before keptConnectionRequests runs, which uses them to
        // leave out the request that a confirmation stands for.
        display.requestInputs.confirmationAliases.insert(confirmation.alias);
    }
    display.confirmations += static_cast<int>(confirmations.size());
    if (confirmations != m_confirmations) {
        // Stored before the notices are updated, because updateContactNotices and
        // updateCancelledRenewals read m_confirmations to skip people who already have that card.
        m_confirmations = std::move(confirmations);
        Q_EMIT confirmationsChanged();
    }

    // Holds the controllers of removed cards until contactNoticesChanged has gone out, so the view
    // is not left with pointers to deleted objects while it takes the new list.
    std::vector<NoticeCard> dropped;
    std::vector<CancelledCard> droppedCancelled;
    bool noticesChanged = updateContactNotices(entries, display, dropped);
    // A statement of its own, so it runs whether or not the notices changed. It comes second
    // because it reads the m_noticeCards that the call before has just set.
    if (updateCancelledRenewals(entries, droppedCancelled)) noticesChanged = true;
    if (noticesChanged) Q_EMIT contactNoticesChanged();
    dropped.clear();
    droppedCancelled.clear();
    display.contactNotices += static_cast<int>(m_noticeCards.size() + m_cancelledCards.size());
    if (updateIntroductions(display)) Q_EMIT introductionsChanged();
    display.introductions += static_cast<int>(m_introductions.size());

    display.requestInputs.peopleMode = m_peopleMode;
    auto requests = keptConnectionRequests(display.connectionRequests, display.requestInputs);
    // The read may count cards of its own (those the service does not
    // list as connection requests); the kept requests add theirs.
    display.requestCards += static_cast<int>(requests.size());
    if (requests != m_requests) {
        // The requests are shared pointers and compare by address, so the signal follows a
        // different set or order of request objects and not a change inside one of them.
        m_requests = std::move(requests);
        Q_EMIT requestsChanged();
    }

    const bool filtersActive = conversationFiltersActive(display.sources.filters);
    const QString query = conversationQuery(m_search);
    m_restricted = display.restricted;
    m_searchVisible = conversationSearchShown(display.sources);
    const bool cards = !m_peopleMode && (display.requestCards > 0 || display.confirmations > 0 ||
                                         display.contactNotices > 0 || display.introductions > 0 ||
                                         display.groupInvitations > 0);
    const bool bitchatMatch = m_peopleMode && !filtersActive && display.bitchatMatch;
    // Has to run before the next line: a room on show keeps the empty state away even when there
    // are no conversations and no cards.
    m_roomsShown = updateRooms();
    m_emptyShown = entries.empty() && !cards && !bitchatMatch && !m_roomsShown;
    m_emptyTitle = conversationEmptyTitle(m_peopleMode, filtersActive, query, display.restricted);
    m_groupRecovery = !m_peopleMode && display.groupsQuarantined;
    const bool screenReader = m_navigation && m_navigation->active();
    // The radar is offered in people mode, on the active tab, with support from the transport and
    // without a screen reader. While a screen reader is on, the earlier choice is dropped as well,
    // so the radar does not come back by itself once the reader stops.
    m_radarOffered = m_peopleMode && m_active && display.supportsRadar && !screenReader;
    if (screenReader) m_radarChosen = false;
    // Sent after every completed build without a comparison, as it covers the many small
    // properties set above. The card lists have signals of their own and stay quiet when
    // unchanged.
    Q_EMIT changed();
}

QString ConversationListController::groupRecoveryText() const {
    return m_texts ? m_texts->groupPartialRecovery() : QString();
}

QString ConversationListController::emptyTitle() const {
    if (!m_texts || !m_emptyTitle) return {};
    switch (*m_emptyTitle) {
    case ConversationEmptyTitle::noMatchingDevices:
        return m_texts->noMatchingDevices();
    case ConversationEmptyTitle::inPersonContactsOnly:
        return m_texts->inPersonContactsOnly();
    case ConversationEmptyTitle::noNearbyDevices:
        return m_texts->noNearbyDevices();
    case ConversationEmptyTitle::noDiscussions:
        // Leaves the switch for the shared return below, which words this case and also gives the
        // function a result for a value outside the enumeration.
        break;
    }
    return m_texts->noDiscussions();
}

QString ConversationListController::emptyHint() const {
    if (!m_texts) return {};
    return m_restricted ? m_texts->inPersonContactsOnlyHint() : m_texts->nearbyStartHint();
}

// Empty outside people mode as well as before the texts are set.
QString ConversationListController::emptyButtonText() const {
    if (!m_texts || !m_peopleMode) return {};
    return m_restricted ? m_texts->inPersonAddTitle() : m_texts->newConversation();
}

QString ConversationListController::selfTestText() const { return m_texts ? m_texts->selfTestTitle() : QString(); }
QString ConversationListController::searchLabel() const {
    return m_texts ? m_texts->searchConversations() : QString();
}
// Works out the identity-change cards in the order of the rows. A card whose person and notice are
// unchanged keeps its controller, and with it whatever that is doing; a new notice for the same
// person gets a new one. The result says whether the sequence of controllers changed, not whether
// the state inside one did.
bool ConversationListController::updateContactNotices(const std::vector<ConversationEntry>& entries,
                                                      const ConversationDisplay& display,
                                                      std::vector<NoticeCard>& dropped) {
    // Addresses are enough to compare. Old controllers stay alive in m_noticeCards or dropped
    // until the caller is done, so a new one cannot take the address of an old one.
    std::vector<const ContactIdentityChangeCardController*> before;
    for (const NoticeCard& card : m_noticeCards) before.push_back(card.card.get());
    std::vector<NoticeCard> kept;
    if (!m_peopleMode && display.identityNotice && m_makeNoticeCard) {
        for (const ConversationEntry& entry : entries) {
            if (!entry.device) continue;
            // A person awaiting confirmation has that card instead.
            const bool awaiting =
                std::any_of(m_confirmations.begin(), m_confirmations.end(),
                            [&](const ConfirmationCardSource& shown) { return shown.person == entry.device->id; });
            if (awaiting) continue;
            const std::optional<IdentityNoticeState> state = display.identityNotice(entry.device->id);
            if (!state) continue;
            // The last test skips entries whose controller was already moved into the kept list.
            const auto same = std::find_if(m_noticeCards.begin(), m_noticeCards.end(), [&](const NoticeCard& card) {
                return card.personId == entry.device->id && card.notice == state->notice && card.card;
            });
            NoticeCard card;
            if (same != m_noticeCards.end()) {
                card = std::move(*same);
            } else {
                card = NoticeCard{entry.device->id, state->notice, m_makeNoticeCard(entry.device->id, state->name)};
                // The factory may return nothing, and then the person simply has no card in this
                // build.
                if (!card.card) continue;
            }
            // Applied to reused cards too, since waiting, sending and the tab's visibility can
            // change while the card stays the same.
            card.card->setState(state->waiting, state->sending, m_active);
            kept.push_back(std::move(card));
        }
    }
    std::vector<const ContactIdentityChangeCardController*> after;
    for (const NoticeCard& card : kept) after.push_back(card.card.get());
    // Cards left behind go to the caller, which lets them go once the
    // screen has taken the new list; their destructor stops an acceptance.
    for (NoticeCard& card : m_noticeCards) {
        // Reused cards were moved out and are empty here, so only those without a place in the new
        // list are handed over.
        if (card.card) dropped.push_back(std::move(card));
    }
    m_noticeCards = std::move(kept);
    return after != before;
}

namespace {

// Answers one introduction for the list; by value, so that nothing it reads
// goes with the card's request while it waits.
QCoro::Task<void> answerListedIntroduction(QPointer<ConversationListController> list,
                                           ConversationListController::IntroductionPorts ports, std::string uid,
                                           bool accept) {
    if (!list || !ports.answer) co_return;
    // The answer counts as current while the list exists, is on the active tab and still shows
    // this introduction. The QPointer turns null when the list is destroyed, so the test may be
    // asked at any time during the wait.
    std::function<bool()> current = [list, uid] { return list && list->active() && list->showsIntroduction(uid); };
    auto answering = ports.answer(uid, accept, current);
    co_await answering;
    // Asked again after the wait: the notice about waiting appears only after an acceptance, and
    // not when the user has moved on or the card has gone meanwhile.
    if (accept && current() && ports.waiting) ports.waiting();
}

}  // namespace

bool ConversationListController::showsIntroduction(const std::string& uid) const {
    return std::any_of(m_introductions.begin(), m_introductions.end(),
                       [&uid](const IntroductionCard& card) { return card.source.uid == uid; });
}

// Wraps an introduction as a connection request, so that it can be shown and answered like one.
// The actions hold the list weakly and copy its ports at the moment of the answer. If the list has
// gone, empty ports are passed and the answer ends at once.
std::shared_ptr<PeerConnectionRequest> ConversationListController::introductionRequest(
    const IntroductionCardSource& source) {
    PeerConnectionRequest::Fields fields;
    fields.name = source.name;
    const QPointer<ConversationListController> self(this);
    const std::string uid = source.uid;
    PeerConnectionRequest::Actions actions;
    actions.accept = [self, uid] {
        return answerListedIntroduction(self, self ? self->m_introductionPorts : IntroductionPorts{}, uid, true);
    };
    actions.reject = [self, uid] {
        return answerListedIntroduction(self, self ? self->m_introductionPorts : IntroductionPorts{}, uid, false);
    };
    return std::make_shared<PeerConnectionRequest>(std::move(fields), std::move(actions));
}

// Keeps a card for each introduction whose presenter is a known contact; without a name to show
// there is none. People mode has no such cards, so switching to it empties the list.
bool ConversationListController::updateIntroductions(const ConversationDisplay& display) {
    std::vector<IntroductionCard> kept;
    if (!m_peopleMode) {
        for (const IntroductionCardSource& source : display.introductionRequests) {
            const auto presenter = display.contactNames.find(source.presenter);
            if (presenter == display.contactNames.end()) continue;
            const auto same = std::find_if(m_introductions.begin(), m_introductions.end(),
                                           [&source](const IntroductionCard& card) { return card.source.uid == source.uid; });
            IntroductionCard card{source, QString::fromStdString(presenter->second), nullptr};
            // The request object is reused for the same uid, so an answer under way stays tied to
            // the card on screen and a rebuild does not look like a change.
            card.request = same != m_introductions.end() ? same->request : introductionRequest(source);
            kept.push_back(std::move(card));
        }
    }
    const auto sameCards = [](const IntroductionCard& a, const IntroductionCard& b) {
        return a.request == b.request && a.introducer == b.introducer && a.source.note == b.source.note;
    };
    // The sizes are compared first because this form of std::equal takes its length from the first
    // range alone and would read past the end of a shorter second one.
    const bool changedCards =
        kept.size() != m_introductions.size() || !std::equal(kept.begin(), kept.end(), m_introductions.begin(), sameCards);
    m_introductions = std::move(kept);
    return changedCards;
}

QVariantList ConversationListController::introductions() const {
    QVariantList cards;
    for (const IntroductionCard& card : m_introductions) {
        // The view gets a plain pointer; the object belongs to the shared pointer in
        // m_introductions. A missing note becomes an empty string.
        cards.push_back(QVariantMap{{QStringLiteral("request"), QVariant::fromValue(static_cast<QObject*>(card.request.get()))},
                                    {QStringLiteral("uid"), QString::fromStdString(card.source.uid)},
                                    {QStringLiteral("introducer"), card.introducer},
                                    {QStringLiteral("note"), QString::fromStdString(card.source.note.value_or(std::string()))}});
    }
    return cards;
}

// Works out the cards for renewals that were cancelled and can be tried again. The scene names the
// people; the list, confirmations and notices decide who gets a card. As with the notices,
// controllers are reused where possible, the rest go to dropped, and the result tells whether the
// sequence changed.
bool ConversationListController::updateCancelledRenewals(const std::vector<ConversationEntry>& entries,
                                                         std::vector<CancelledCard>& dropped) {
    std::vector<const ContactRenewalCancelledCardController*> before;
    for (const CancelledCard& card : m_cancelledCards) before.push_back(card.card.get());
    std::vector<CancelledCard> kept;
    // Only while the list is shown: the scene drops the feedback of a
    // hidden tab.
    if (m_active && !m_peopleMode && m_scene && m_texts) {
        for (const std::string& personId : m_scene->cancelledContactRenewalPeople()) {
            // Under a person the list shows, who neither awaits
            // confirmation nor has an identity-change card.
            const bool listed = std::any_of(entries.begin(), entries.end(), [&](const ConversationEntry& entry) {
                return entry.device && entry.device->id == personId;
            });
            const bool awaiting =
                std::any_of(m_confirmations.begin(), m_confirmations.end(),
                            [&](const ConfirmationCardSource& shown) { return shown.person == personId; });
            const bool noticed = std::any_of(m_noticeCards.begin(), m_noticeCards.end(),
                                             [&](const NoticeCard& card) { return card.personId == personId; });
            if (!listed || awaiting || noticed) continue;
            // The scene may have nothing left for this person, and then no card is made.
            std::optional<ContactRenewalScene::CancelledCard> cancelled = m_scene->cancelledContactRenewal(personId);
            if (!cancelled) continue;
            // Asked at every build: the person comes within reach, or
            // leaves it, while the card stands.
            std::function<QCoro::Task<bool>()> retry;
            if (m_renewalPort) retry = m_renewalPort->retry(personId);
            // A card is reused only while its own feedback is still current. After another
            // cancelled renewal of the same person the old check fails, and a new card with the
            // new feedback takes its place.
            const auto same = std::find_if(m_cancelledCards.begin(), m_cancelledCards.end(), [&](const CancelledCard& card) {
                return card.personId == personId && card.card && card.current && card.current();
            });
            if (same != m_cancelledCards.end()) {
                // The retry is replaced even on a reused card, so that its button matches whether
                // the person can be reached now.
                same->card->setRetry(std::move(retry));
                kept.push_back(std::move(*same));
                continue;
            }
            RenewalCancelledPorts ports;
            ports.current = cancelled->current;
            ports.retry = std::move(retry);
            ports.dismiss = cancelled->dismiss;
            if (m_renewalPort) {
                // Captures the port itself and not the controller, so it goes on working for this
                // card even if the controller is given another port.
                ports.openPeople = [port = m_renewalPort] { port->openPeople(); };
            }
            const QPointer<ConversationListController> self(this);
            // Tells the card whether its tab is still the one on show; false once the list has
            // gone.
            ports.routeCurrent = [self] { return self && self->m_active; };
            kept.push_back(CancelledCard{personId, cancelled->current,
                                         std::make_unique<ContactRenewalCancelledCardController>(std::move(ports),
                                                                                                 *m_texts)});
        }
    }
    std::vector<const ContactRenewalCancelledCardController*> after;
    for (const CancelledCard& card : kept) after.push_back(card.card.get());
    for (CancelledCard& card : m_cancelledCards) {
        if (card.card) dropped.push_back(std::move(card));
    }
    m_cancelledCards = std::move(kept);
    return before != after;
}

QVariantList ConversationListController::renewalCancelledCards() const {
    QVariantList cards;
    for (const CancelledCard& card : m_cancelledCards) {
        cards.push_back(QVariantMap{{QStringLiteral("controller"), QVariant::fromValue(static_cast<QObject*>(card.card.get()))},
                                    {QStringLiteral("personId"), QString::fromStdString(card.personId)}});
    }
    return cards;
}

// The wording is made when the view reads the list, so the texts must be set; before that there
// are no cards to give.
QVariantList ConversationListController::confirmations() const {
    QVariantList cards;
    if (!m_texts) return cards;
    for (const ConfirmationCardSource& confirmation : m_confirmations) {
        cards.push_back(QVariantMap{{QStringLiteral("person"), QString::fromStdString(confirmation.person)},
                                    {QStringLiteral("text"), contactConfirmationText(confirmation.name, *m_texts)}});
    }
    return cards;
}

QVariantList ConversationListController::contactNotices() const {
    QVariantList cards;
    for (const NoticeCard& card : m_noticeCards) {
        cards.push_back(QVariantMap{{QStringLiteral("controller"), QVariant::fromValue(static_cast<QObject*>(card.card.get()))},
                                    {QStringLiteral("personId"), QString::fromStdString(card.personId)}});
    }
    return cards;
}

// One hello among the requests, sent or received, is enough for the heading. Ordinary requests
// alone leave it empty.
QString ConversationListController::requestsHeading() const {
    if (!m_texts) return {};
    const bool hello = std::any_of(m_requests.begin(), m_requests.end(),
                                   [](const auto& request) { return request && request->fields().wave; });
    return hello ? m_texts->sociableRequestsTitle() : QString();
}

QVariantList ConversationListController::requests() const {
    QVariantList cards;
    for (const auto& request : m_requests) {
        QVariantMap card;
        card.insert(QStringLiteral("request"), QVariant::fromValue(static_cast<QObject*>(request.get())));
        card.insert(QStringLiteral("verificationOnly"), request->fields().verificationOnly);
        // The keys added here exist for hellos only, so a reader has to expect them to be missing
        // on other cards. The title below is set for both kinds.
        if (request->fields().wave) {
            card.insert(QStringLiteral("wave"), true);
            card.insert(QStringLiteral("outgoing"), request->fields().outgoing);
            card.insert(QStringLiteral("name"), QString::fromStdString(request->name()));
            card.insert(QStringLiteral("waveText"),
                        m_texts ? (request->fields().outgoing ? m_texts->sociableWaveSent()
                                                              : m_texts->sociableWaveReceived())
                                : QString());
        }
        card.insert(QStringLiteral("title"),
                    m_texts ? connectionRequestTitle(request->fields(), *m_texts) : QString());
        cards.push_back(card);
    }
    return cards;
}

QString ConversationListController::listText() const { return m_texts ? m_texts->peopleList() : QString(); }
QString ConversationListController::radarText() const { return m_texts ? m_texts->peopleRadar() : QString(); }

}  // namespace ulvox
