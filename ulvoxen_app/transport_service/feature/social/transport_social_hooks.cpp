/*
 * Wires the contact moments into the transport's hook records and builds the callbacks that
 * refresh them and watch policy changes. Binding puts the moments' close in front of whatever
 * endpoint close was installed before, so the order of binding decides the order of closing. The
 * hooks and the refresh callback refer to the moments without owning them, so the moments must
 * outlive every call made through them.
 */
#include "ulvoxen_app/transport_service/feature/social/transport_social_hooks.h"

#include <utility>
#include <vector>

#include <QCoroTask>
#include <QProperty>

#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/transport_service/contacts/transport_sociable.h"
#include "ulvoxen_app/transport_service/core/transport_life_hooks.h"
#include "ulvoxen_app/transport_service/feature/social/transport_contact_moments.h"

#include "ulvox_transport/mesh/mesh_peer.h"
#include "ulvoxen_app/transport_service/core/transport_private_ports.h"
#include "ulvoxen_app/transport_service/feature/social/transport_profile_photos.h"
#include "ulvoxen_app/transport_service/feature/social/transport_social_profile.h"

namespace ulvox::transport::social_binding {

QCoro::Task<void> closeMomentsFirst(TransportContactMoments* moments, std::function<QCoro::Task<void>()> others);
QCoro::Task<void> refreshNow(TransportContactMoments* moments);

void bindMoments(TransportLifeHooks& life, TransportSociable& sociable, TransportContactMoments& moments) {
    life.refreshMomentConnections = [&moments] { moments.refreshConnections(); };
    sociable.momentBindingRunsOn = [&moments](const SociableEndpoint& endpoint) { return moments.runsOn(endpoint); };
    sociable.closeMomentBinding = [&moments] { return moments.close(); };
    // The earlier hook is moved out before the slot is reassigned and runs second. A later plain
    // assignment to this slot would drop the moments' close.
    auto closeOthers = std::move(life.closeFeatureEndpoints);
    life.closeFeatureEndpoints = [&moments, closeOthers = std::move(closeOthers)] {
        return closeMomentsFirst(&moments, closeOthers);
    };
}

// Parameters taken by value live in the coroutine frame, so `others` can still be called after the
// first await, even if the hook was replaced meanwhile.
QCoro::Task<void> closeMomentsFirst(TransportContactMoments* moments, std::function<QCoro::Task<void>()> others) {
    auto closing = moments->close();
    co_await std::move(closing);
    if (others) {
        auto rest = others();
        co_await std::move(rest);
    }
}

QCoro::Task<void> refreshNow(TransportContactMoments* moments) {
    moments->refreshConnections();
    co_return;
}

std::function<QCoro::Task<void>()> momentRefresh(TransportContactMoments& moments) {
    return [&moments] { return refreshNow(&moments); };
}

std::function<std::function<void()>(std::function<void()> changed)> policyObservation(
    std::function<std::shared_ptr<CommunityPolicyService>()> community,
    std::function<std::shared_ptr<BlacklistService>()> blacklist) {
    return [community, blacklist](std::function<void()> changed) -> std::function<void()> {
        // A notifier unregisters when destroyed, and the returned stop function shares ownership
        // of this vector: calling it clears the vector, and dropping its last copy ends the
        // observation too. `changed` runs on later changes, not at the start, and is not told
        // which list changed.
        auto notifiers = std::make_shared<std::vector<QPropertyNotifier>>();
        if (const auto policy = community ? community() : nullptr) {
            notifiers->push_back(policy->mutedAuthors.addNotifier(changed));
            notifiers->push_back(policy->hiddenContent.addNotifier(changed));
        }
        if (const auto blocked = blacklist ? blacklist() : nullptr) {
            notifiers->push_back(blocked->blockedIds.addNotifier(changed));
        }
        return [notifiers] { notifiers->clear(); };
    };
}

}  // namespace ulvox::transport::social_binding
