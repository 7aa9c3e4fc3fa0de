/*
 * Answers the access policy's questions from the application's live services and turns their many
 * signals and property changes into one callback. The facts are read anew on each call and nothing
 * is cached, so an answer is current only when asked for. A watch returns a token that owns its
 * connections, and dropping the token ends them. The transport must be set, while the other
 * services may be null, each with its own default answer.
 */
#include "ulvoxen_app/safety/arrival_watch/arrival_watch_binding.h"

#include <algorithm>
#include <vector>

#include <QObject>
#include <QProperty>

#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/transport_service/core/transport_groups.h"
#include "ulvoxen_app/transport_service/feature/transport_group_entries.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::arrival {

namespace {

// The null defaults differ by question: without a login no alarms may be kept, without a blacklist
// nobody is blacklisted, and without a community policy profiles show and no content is hidden.
// Changing one of them changes what the policy sees in a graph that lacks that service.
class ApplicationArrivalFacts final : public ArrivalAccessFacts {
public:
    explicit ApplicationArrivalFacts(ArrivalWatchBindingInputs inputs) : m_inputs(std::move(inputs)) {}

    bool mayKeepAlarms() const override { return m_inputs.login && m_inputs.login->canMaintainArrivalAlarms(); }
    bool contactsRestricted() const override {
        return m_inputs.contactAccess && m_inputs.contactAccess->selectedRestriction();
    }
    bool authorizedContact(const std::string& author) const override {
        return m_inputs.transport->contactBook().isAuthorizedContact(author);
    }
    bool blacklisted(const std::string& author) const override {
        return m_inputs.blacklist && m_inputs.blacklist->isBlacklisted(author);
    }
    bool showsProfile(const std::string& author) const override {
        // The negation makes a missing policy answer true here, the opposite of contentHidden
        // below, where a missing policy answers false.
        return !m_inputs.community || m_inputs.community->showsProfile(author);
    }
    bool contentHidden(const std::string& contentId) const override {
        return m_inputs.community && m_inputs.community->isHidden(contentId);
    }
    bool knownIdentity(const std::string& author) const override {
        return m_inputs.transport->contactBook().hasKnownIdentity(author);
    }
    bool groupsReady() const override { return m_inputs.transport->groupState().groupsReady(); }
    bool groupQuarantined(const std::string& groupId) const override {
        const auto& groups = m_inputs.transport->groupState();
        // hasEngine() is asked before engine() is touched. Until there is an engine, no group is
        // reported as quarantined.
        return groups.hasEngine() && groups.engine().quarantinedGroups().count(groupId) > 0;
    }
    // Gives the same answer as contactsRestricted(), so the two cannot drift apart.
    bool contactRestrictionSelected() const override { return contactsRestricted(); }
    bool groupPermitted(const std::string& groupId) const override {
        return m_inputs.transport->groupEntries().groupPermitted(groupId);
    }
    std::optional<ArrivalGroupStanding> group(const std::string& groupId, const std::string& author) const override {
        for (const auto& record : m_inputs.transport->groupState().groups()) {
            // Empty entries in the group list are skipped, and the first record with the id
            // decides the answer.
            if (!record || record->id() != groupId) continue;
            const auto local = m_inputs.transport->groupEntries().localGroupMemberId();
            const auto joined = [&](const std::string& member) {
                return std::find(record->joined.begin(), record->joined.end(), member) != record->joined.end();
            };
            // Joined and listed are separate facts. With joined holding "a" and "b", local member
            // "a" and an author "c" who has a roster entry, localJoined is true, authorJoined
            // false and authorInRoster true.
            ArrivalGroupStanding standing;
            standing.accepted = record->accepted;
            standing.declined = record->declined;
            standing.localJoined = joined(local);
            standing.authorJoined = joined(author);
            standing.authorInRoster = record->hasRosterEntry(author);
            return standing;
        }
        // An unknown group gives no standing at all, which a caller can tell apart from a known
        // group whose flags are all false.
        return std::nullopt;
    }

private:
    ArrivalWatchBindingInputs m_inputs;
};

// Holds the connections and property notifiers of one watch.
struct Subscriptions {
    // The connections have no receiver object that would end them, so they are cut here by handle.
    // The notifiers unregister themselves when the vector is destroyed.
    ~Subscriptions() {
        for (const auto& connection : connections) QObject::disconnect(connection);
    }
    std::vector<QMetaObject::Connection> connections;
    std::vector<QPropertyNotifier> notifiers;
};

class ApplicationArrivalChanges final : public ArrivalChanges {
public:
    explicit ApplicationArrivalChanges(ArrivalWatchBindingInputs inputs) : m_inputs(std::move(inputs)) {}

    // Registers `changed` with each source present and does not call it for the state at that
    // moment, so a caller needs a first refresh of its own, as ArrivalRuntime::onInit does. One
    // action may fire several sources, and the callback must bear repeated calls.
    std::shared_ptr<void> watch(std::function<void()> changed) override {
        auto held = std::make_shared<Subscriptions>();
        auto& connections = held->connections;
        // Captures `connections` by reference, which is sound because it is used only within this
        // call. A null service adds no connection.
        const auto lifecycle = [&](AppLifecycle* source) {
            if (source) connections.push_back(QObject::connect(source, &AppLifecycle::changed, changed));
        };
        lifecycle(m_inputs.transport.get());
        lifecycle(m_inputs.blacklist.get());
        lifecycle(m_inputs.community.get());
        lifecycle(m_inputs.contactAccess.get());
        lifecycle(m_inputs.login.get());
        auto& groups = m_inputs.transport->groupState();
        // Group and pairing changes come from objects inside the transport with signals of their
        // own, so they are connected in addition to the transport's lifecycle signal.
        connections.push_back(QObject::connect(&groups, &transport::TransportGroups::groupsChanged, changed));
        connections.push_back(QObject::connect(&groups, &transport::TransportGroups::groupsReadyChanged, changed));
        connections.push_back(QObject::connect(&m_inputs.transport->contactState(),
                                               &ContactState::pairingRevisionChanged, changed));
        // addNotifier's result has to be stored: a QPropertyNotifier that is dropped unregisters
        // at once, and the change would go unnoticed.
        if (m_inputs.blacklist) held->notifiers.push_back(m_inputs.blacklist->blockedIds.addNotifier(changed));
        if (m_inputs.community) {
            held->notifiers.push_back(m_inputs.community->hiddenContent.addNotifier(changed));
            held->notifiers.push_back(m_inputs.community->mutedAuthors.addNotifier(changed));
            held->notifiers.push_back(m_inputs.community->termsAccepted.addNotifier(changed));
        }
        // The caller owns the sole reference to the token, so resetting it is what ends the watch.
        return held;
    }

private:
    ArrivalWatchBindingInputs m_inputs;
};

}  // namespace

std::shared_ptr<ArrivalAccessFacts> makeArrivalAccessFacts(const ArrivalWatchBindingInputs& inputs) {
    // The inputs are copied into the object, whose shared pointers keep the services alive as long
    // as the facts are held.
    return std::make_shared<ApplicationArrivalFacts>(inputs);
}

std::shared_ptr<ArrivalChanges> makeArrivalChanges(const ArrivalWatchBindingInputs& inputs) {
    return std::make_shared<ApplicationArrivalChanges>(inputs);
}

}  // namespace ulvox::arrival
