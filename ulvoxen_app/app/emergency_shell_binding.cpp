/*
 * Gives the emergency shell its view of the running application: SOS messages, area posts, groups,
 * contact policies and the list of dismissed alerts. The source looks its services up once, when
 * it is built, and afterwards locks them for each question; a service that has gone gives a fixed
 * answer instead of an error. Changes reach the shell through a watch that joins the signals of
 * the message repository and the groups with a repeating timer. Opening an alert goes back out
 * through the notification controller.
 */
#include "ulvoxen_app/app/emergency_shell_binding.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include <QCoroTask>
#include <QObject>
#include <QTimer>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/json.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/screens/notifications/notification_controller.h"
#include "ulvoxen_app/screens/safety/emergency_shell_ports.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/message_rows.h"
#include "ulvoxen_app/storage/settings/preferences_store.h"
#include "ulvoxen_app/transport_service/core/transport_groups.h"
#include "ulvoxen_app/transport_service/feature/transport_group_entries.h"
#include "ulvoxen_app/transport_service/ports/area_alert_ports.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {

namespace {

constexpr const char* kDismissedKey = "dismissed_public_sos";
// The transport raises no change for area posts or contact policies: the
// shell looks again this often while it is watched.
constexpr std::chrono::seconds kPollPeriod{1};

// One observation by the shell: destroying it ends the signals and the polling together. The timer
// is also the context object of the connections, so it has to stay at one address; the watch
// therefore lives on the heap and is handed over by pointer.
class GraphEmergencyWatch final : public EmergencyShellWatch {
public:
    ~GraphEmergencyWatch() override {
        // Disconnects while the timer still exists, since members are destroyed after this body
        // has run.
        for (const auto& connection : connections) QObject::disconnect(connection);
    }
    std::vector<QMetaObject::Connection> connections;
    QTimer poll;
};

template <typename T>
std::shared_ptr<T> optionalService(AppServices& graph) {
    return graph.contains<T>() ? graph.read<T>() : nullptr;
}

class GraphEmergencySource final : public EmergencyShellSource {
public:
    // The optional services are resolved here and not looked up again, so they must be in the
    // registry before the source is built; one registered later stays unseen. They are kept as
    // weak pointers, so the source, itself held by the registry, does not keep them alive. The
    // transport is the exception and is shared.
    GraphEmergencySource(AppServices& graph, std::shared_ptr<transport::TransportService> transport)
        : m_transport(std::move(transport)),
          m_login(optionalService<LoginController>(graph)),
          m_database(optionalService<DatabaseService>(graph)),
          m_repository(optionalService<MessageRepository>(graph)),
          m_area(optionalService<AreaAlertSource>(graph)),
          m_access(optionalService<ContactAccessService>(graph)),
          m_blacklist(optionalService<BlacklistService>(graph)),
          m_community(optionalService<CommunityPolicyService>(graph)),
          m_preferences(optionalService<PreferencesStore>(graph)),
          m_notifications(optionalService<NotificationController>(graph)) {}

    bool canCommunicate() const override {
        const auto login = m_login.lock();
        return login && login->canCommunicate();
    }
    bool canShowSafetyAlerts() const override {
        const auto login = m_login.lock();
        return login && login->canShowSafetyAlerts();
    }
    std::string localDeviceId() const override {
        const auto login = m_login.lock();
        return login ? login->userId.value().toStdString() : std::string();
    }
    // An empty device id or a missing database gives an empty list without a query. The locked
    // database pointer and the row reader both stay in the coroutine's frame, so they last until
    // the read is complete.
    QCoro::Task<std::vector<Message>> incomingSos(std::string deviceId) override {
        const auto database = m_database.lock();
        if (!database || deviceId.empty()) co_return std::vector<Message>{};
        MessageRows rows(*database);
        auto reading = rows.incomingSos(std::move(deviceId));
        co_return co_await reading;
    }
    std::vector<AreaPost> visibleAreaPosts() const override {
        const auto area = m_area.lock();
        return area ? area->visibleAreaPosts() : std::vector<AreaPost>{};
    }
    // Without the area service a post counts as one's own, and as hidden below. Neither answer
    // presents it as a visible post from somebody else.
    bool isOwnAreaPost(const AreaPost& post) const override {
        const auto area = m_area.lock();
        return !area || area->isOwnAreaPost(post);
    }
    bool areaPostHidden(const std::string& postId) const override {
        const auto area = m_area.lock();
        return !area || area->areaPostHidden(postId);
    }
    // A missing access service counts as restricted, the cautious answer when the policy cannot be
    // read.
    bool contactsRestricted() const override {
        const auto access = m_access.lock();
        return !access || access->selectedRestriction();
    }
    bool hasKnownIdentity(const std::string& deviceId) const override {
        // A null book means that the transport's contact book is not available; the contact is
        // then neither known nor authorized.
        return book() != nullptr && book()->hasKnownIdentity(deviceId);
    }
    bool isAuthorizedContact(const std::string& deviceId) const override {
        return book() != nullptr && book()->isAuthorizedContact(deviceId);
    }
    bool isBlacklisted(const std::string& deviceId) const override {
        const auto blacklist = m_blacklist.lock();
        return blacklist && blacklist->isBlacklisted(deviceId);
    }
    // Without a community policy nothing is filtered out, here or for group messages.
    bool showsPrivateMessage(const Message& message) const override {
        const auto community = m_community.lock();
        return !community || community->showsPrivateMessage(message);
    }
    bool showsGroupMessage(const std::string& messageId, const std::string& author) const override {
        const auto community = m_community.lock();
        return !community || community->showsGroupMessage(messageId, author);
    }
    // Builds plain copies, so the shell holds no pointer into the transport's records. A group the
    // person has not joined, or has declined, still gets a view, but without posts. For example,
    // an accepted and joined group with three messages, one of them marked as SOS, gives a view
    // with one post; if declined is also set, the same group gives none.
    std::vector<SosGroupView> groups() const override {
        std::vector<SosGroupView> views;
        if (!m_transport || !m_transport->groupState().groupsReady()) return views;
        // Empty when nobody is signed in or the login controller has gone, in which case the id
        // matches no ordinary member below.
        const std::string self = localDeviceId();
        for (const auto& record : m_transport->groupState().groups()) {
            if (!record) continue;
            SosGroupView view;
            view.id = record->id();
            view.name = record->name();
            view.permitted = m_transport->groupEntries().groupPermitted(*record);
            view.accepted = record->accepted;
            view.declined = record->declined;
            view.joined = std::find(record->joined.begin(), record->joined.end(), self) != record->joined.end();
            // Checks all three flags, because accepted and declined are separate fields and one
            // does not rule out the other.
            if (view.accepted && !view.declined && view.joined) {
                for (const auto& entry : record->messages) {
                    if (!entry || !entry->get("sos").isTrue()) continue;
                    SosGroupPostView post;
                    post.sos = true;
                    // A field that holds no text leaves the post's default in place, so an
                    // incomplete entry is still listed and does not end the loop.
                    if (const auto* id = entry->get("id").text()) post.id = *id;
                    if (const auto* author = entry->get("author").text()) post.author = *author;
                    if (const auto* name = entry->get("authorName").text()) post.authorName = *name;
                    if (const auto* status = entry->get("sosFinalStatus").text()) post.sosFinalStatus = *status;
                    post.read = entry->get("read").isTrue();
                    view.posts.push_back(std::move(post));
                }
            }
            views.push_back(std::move(view));
        }
        return views;
    }
    QCoro::Task<std::vector<std::string>> readDismissed() override {
        const auto preferences = m_preferences.lock();
        if (!preferences) co_return std::vector<std::string>{};
        // A key that was never written reads as an empty list, the same as a missing store.
        co_return preferences->getStringList(kDismissedKey).value_or(std::vector<std::string>{});
    }
    QCoro::Task<void> writeDismissed(std::vector<std::string> ids) override {
        const auto preferences = m_preferences.lock();
        // Without a store there is nothing to write to and the call ends quietly. A store that
        // reports false raises an error below, so a refused save does not pass for a finished one.
        if (!preferences) co_return;
        auto writing = preferences->setStringList(kDismissedKey, std::move(ids));
        if (!co_await writing) throw StateError("Dismissed SOS not saved");
    }
    std::unique_ptr<EmergencyShellWatch> watch(EmergencyShellListener& listener) override {
        auto watch = std::make_unique<GraphEmergencyWatch>();
        // The callbacks keep this bare pointer, so the listener must outlive the returned watch.
        EmergencyShellListener* told = &listener;
        if (const auto repository = m_repository.lock()) {
            // The timer serves as context, so this connection also ends with the watch. The
            // repository is locked just for this block and is not kept alive by the subscription;
            // when it is destroyed, Qt drops the connection.
            watch->connections.push_back(QObject::connect(repository.get(), &MessageRepository::changes,
                                                          &watch->poll, [told] { told->messagesChanged(); }));
        }
        if (m_transport) {
            auto& groups = m_transport->groupState();
            const auto redraw = [told] { told->stateChanged(); };
            watch->connections.push_back(
                QObject::connect(&groups, &transport::TransportGroups::groupsChanged, &watch->poll, redraw));
            watch->connections.push_back(
                QObject::connect(&groups, &transport::TransportGroups::engineChanged, &watch->poll, redraw));
        }
        // Not added to the list of connections: the timer is both sender and receiver, so the
        // connection disappears with it.
        QObject::connect(&watch->poll, &QTimer::timeout, &watch->poll, [told] { told->stateChanged(); });
        // The first tick comes one full period after the start, so the shell has to read the
        // initial state itself and not wait for a callback.
        watch->poll.start(kPollPeriod);
        return watch;
    }
    // Private chats are opened directly by sender; groups and area posts go through the same
    // handler as a selected notification, using a payload built for it.
    void openPrivate(const std::string& senderId) override {
        if (const auto notifications = m_notifications.lock()) notifications->navigateToChat(senderId);
    }
    void openGroup(const std::string& groupId) override {
        open(ValueMap{{Value("action"), Value(notification_action::kGroup)}, {Value("groupId"), Value(groupId)}});
    }
    void openPublic(const std::string& postId) override {
        open(ValueMap{{Value("action"), Value(notification_action::kArea)}, {Value("postId"), Value(postId)}});
    }

private:
    // Turns the StateError of an unavailable contact book into null, so the contact checks can
    // answer false. The pointer is borrowed from the transport and is fetched again for each use.
    ContactBook* book() const {
        try {
            return m_transport ? &m_transport->contactBook() : nullptr;
        } catch (const StateError&) {
            return nullptr;
        }
    }
    // The handler takes text, so the map is written out as JSON: opening group "g1" sends an
    // object with the group action and a groupId of "g1". Without a controller the request is
    // dropped.
    void open(ValueMap payload) {
        const auto notifications = m_notifications.lock();
        if (!notifications) return;
        // No owner: the banner is this profile's own, not a notification's.
        notifications->onSelectNotification(toJsonText(Value(std::move(payload))));
    }

    std::shared_ptr<transport::TransportService> m_transport;
    std::weak_ptr<LoginController> m_login;
    std::weak_ptr<DatabaseService> m_database;
    std::weak_ptr<MessageRepository> m_repository;
    std::weak_ptr<AreaAlertSource> m_area;
    std::weak_ptr<ContactAccessService> m_access;
    std::weak_ptr<BlacklistService> m_blacklist;
    std::weak_ptr<CommunityPolicyService> m_community;
    std::weak_ptr<PreferencesStore> m_preferences;
    std::weak_ptr<NotificationController> m_notifications;
};

}  // namespace

// Call this after the services that the source reads have been registered, because its constructor
// takes them from the same registry straight away.
void registerEmergencyShellSource(AppServices& graph, std::shared_ptr<transport::TransportService> transport) {
    graph.registerService<EmergencyShellSource>(std::make_shared<GraphEmergencySource>(graph, std::move(transport)));
}

}  // namespace ulvox
