/*
 * Connects the talkie floors to one transport service through a table of callbacks, each of which
 * asks the service at call time, so the answers follow parts that come or go later.
 * attachTalkieFloors fills the table, builds the floors over it, links the service's observation
 * signal to them and hands floors and link together to the feature registration. From then on
 * observations come in through that signal, while claims go out through the mesh router or the
 * group engine. The lookups at the end find the floors again through the registration.
 */
#include "ulvoxen_app/talkie/talkie_floors_transport_binding.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>
#include <QObject>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/transport_service/core/transport_collaborators.h"
#include "ulvoxen_app/transport_service/core/transport_groups.h"
#include "ulvoxen_app/transport_service/core/transport_identity.h"
#include "ulvoxen_app/transport_service/feature/transport_group_entries.h"
#include "ulvoxen_app/area/public_area_transport_binding.h"
#include "ulvoxen_app/area/transport_public_area.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::transport {

// Takes the connection along with the floors because its handler holds a plain pointer to them.
// The destructor's body runs before the members are destroyed, so the signal is cut while the
// floors still exist.
TalkieFloorsFeature::TalkieFloorsFeature(std::unique_ptr<TransportTalkieFloors> floors,
                                         QMetaObject::Connection observing)
    : m_floors(std::move(floors)), m_observing(std::move(observing)) {}

// No observation reaches floors that are gone.
TalkieFloorsFeature::~TalkieFloorsFeature() { QObject::disconnect(m_observing); }

// Waits for nothing. The floors object and its signal connection last until the destructor, so a
// reference from floors() stays valid after the close.
QCoro::Task<void> TalkieFloorsFeature::close() {
    m_floors->close();
    co_return;
}

TransportTalkieFloors& attachTalkieFloors(TransportService& service) {
    // The callbacks keep this plain pointer, so the service must outlive the floors.
    TransportService* s = &service;
    TransportTalkieFloors::Ports ports{.model = service.featureModel()};
    ports.closed = [s] { return s->closed(); };
    // No contact is blocked before the contact book is built.
    ports.blocked = [s](const std::string& id) {
        try {
            return s->contactBook().blocked(id);
        } catch (const StateError&) {
            // Only StateError is read as "not built yet"; another exception passes on to the
            // caller.
            return false;
        }
    };
    // Without a community policy nobody is muted. The list is read on each call, so a mute made
    // after attaching counts at the next check.
    ports.muted = [s](const std::string& id) {
        const auto& community = s->dependencies().communityPolicy;
        if (!community) return false;
        const std::vector<std::string> muted = community->mutedAuthors.value();
        return std::find(muted.begin(), muted.end(), id) != muted.end();
    };
    // The public area registered on the service decides area voice and
    // names authors; none registered, no public floor is carried.
    ports.areaVoicePermitted = [s] {
        const TransportPublicArea* area = publicAreaOf(*s);
        return area != nullptr && area->areaVoicePermitted();
    };
    ports.canPublishAreaVoice = [s] {
        const TransportPublicArea* area = publicAreaOf(*s);
        return area != nullptr && area->canPublishAreaVoice();
    };
    // Without a public area the alias comes back unchanged, so the caller gets a usable id either
    // way.
    ports.areaAuthorId = [s](const std::string& alias) {
        const TransportPublicArea* area = publicAreaOf(*s);
        return area != nullptr ? area->areaAuthorId(alias) : alias;
    };
    // Answers none in two cases: discovery is not set up, or its keyring has no current identity.
    ports.discoveryId = [s]() -> std::optional<std::string> {
        if (!s->identityState().hasDiscovery()) return std::nullopt;
        const std::shared_ptr<const MeshIdentity> current = s->discoveryIdentity().keyring().current();
        if (!current) return std::nullopt;
        return current->id();
    };
    // Looks the identity up by id instead of taking the current one, since the id asked for need
    // not be the one discoveryId names now.
    ports.discoveryIdentity = [s](const std::string& id) -> std::shared_ptr<const MeshIdentity> {
        if (!s->identityState().hasDiscovery()) return nullptr;
        return s->discoveryIdentity().keyring().recipient(id);
    };
    ports.publicProfile = [s] { return s->publicProfile(); };
    ports.floodFloor = [s](TalkieFloorSignal signal, std::function<bool()> current, PeerProfile profile,
                           std::shared_ptr<const MeshIdentity> identity) {
        return s->mesh().sendTalkieFloor(std::move(signal), std::move(current), std::move(profile),
                                         std::move(identity));
    };
    ports.groupsReady = [s] { return s->groupState().groupsReady(); };
    // The order of the tests matters: the engine must exist before its groups are read, and the
    // record must be found and set before its accepted flag is. None means there is no accepted
    // group, which differs from an accepted group whose joined list is empty.
    ports.acceptedMembers = [s](const std::string& groupId) -> std::optional<std::vector<std::string>> {
        if (!s->groupState().hasEngine()) return std::nullopt;
        const GroupRecord* record = s->groupState().engine().committedGroups().find(groupId);
        if (record == nullptr || !*record || !(*record)->accepted) return std::nullopt;
        return (*record)->joined;
    };
    // Without an engine this answers false, but acceptedMembers then answers none for the same
    // group.
    ports.quarantined = [s](const std::string& groupId) {
        return s->groupState().hasEngine() && s->groupState().engine().quarantinedGroups().contains(groupId);
    };
    ports.groupPermitted = [s](const std::string& groupId) { return s->groupEntries().groupPermitted(groupId); };
    ports.sendGroupFloor = [s](std::string groupId, TalkieFloorSignal signal,
                               std::function<bool()> current) -> QCoro::Task<void> {
        // Without an engine the claim ends quietly, with no send and no exception. The captured
        // pointer is used only before the co_await: captures live in the lambda object, while the
        // parameters and the engine pointer live in the coroutine's frame.
        if (!s->groupState().hasEngine()) co_return;
        // The engine stays while its sends end, whatever happens meanwhile.
        std::shared_ptr<PrivateGroupEngine> engine = s->groupState().sharedEngine();
        auto sending = engine->sendTalkieFloor(std::move(groupId), std::move(signal), std::move(current));
        co_await sending;
    };
    auto floors = std::make_unique<TransportTalkieFloors>(std::move(ports));
    // Both this pointer and the reference below are taken before the unique_ptr is moved. The move
    // passes on ownership but leaves the object where it is, so they stay valid.
    TransportTalkieFloors* heard = floors.get();
    QMetaObject::Connection observing = QObject::connect(
        &service, &TransportService::talkieFloorObserved, &service,
        [heard](const TalkieFloorObservation& observation) { heard->observe(observation); });
    TransportTalkieFloors& registered = *floors;
    service.features().add(std::make_unique<TalkieFloorsFeature>(std::move(floors), std::move(observing)));
    return registered;
}

// The pointer is borrowed from the registered feature and must not be kept beyond it.
TransportTalkieFloors* talkieFloorsOf(const TransportService& service) {
    const auto* feature = service.features().find<TalkieFloorsFeature>();
    return feature != nullptr ? &feature->floors() : nullptr;
}

TransportTalkieFloors& registeredTalkieFloors(const TransportService& service) {
    TransportTalkieFloors* floors = talkieFloorsOf(service);
    if (floors == nullptr) throw StateError(kTalkieFloorsNotRegistered);
    return *floors;
}

}  // namespace ulvox::transport
