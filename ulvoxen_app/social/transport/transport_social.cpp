/*
 * Ties the social profile, its photos and the contact moments to one transport service. The
 * constructor builds each companion over ports made of small closures that look up the service's
 * login, policy and access objects when called, so a dependency that changes later is seen on the
 * next call. bindToService then leaves hooks on the service's own parts; they carry raw pointers
 * beside a weak flag and test the flag before touching a pointer. Where a dependency is absent,
 * the access checks below answer the more closed way.
 */
#include "ulvoxen_app/social/transport/transport_social.h"

#include <exception>
#include <functional>
#include <utility>
#include <vector>

#include <QCoroTask>
#include <QProperty>

#include "ulvox_protocol/mesh_identity.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/social/transport/transport_contact_moments.h"
#include "ulvoxen_app/social/transport/transport_profile_photos.h"
#include "ulvoxen_app/social/transport/transport_social_profile.h"
#include "ulvoxen_app/transport_service/contacts/mesh_pairing_exchange.h"
#include "ulvoxen_app/transport_service/contacts/transport_sociable.h"
#include "ulvoxen_app/transport_service/core/transport_application_dispatch.h"
#include "ulvoxen_app/transport_service/core/transport_collaborators.h"
#include "ulvoxen_app/transport_service/core/transport_lan_discovery.h"
#include "ulvoxen_app/transport_service/core/transport_identity.h"
#include "ulvoxen_app/transport_service/core/transport_life_hooks.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_private_channel.h"
#include "ulvoxen_app/transport_service/core/transport_nearby_sessions.h"
#include "ulvoxen_app/transport_service/feature/transport_finding.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::transport {

namespace {

bool mayCommunicate(const TransportService& service) {
    const auto& login = service.dependencies().login;
    return login && login->canCommunicate();
}

// The polarity is opposite to the neighbouring checks: with no access service the answer is true,
// so contacts count as restricted rather than open.
bool contactsRestricted(const TransportService& service) {
    const auto& access = service.dependencies().contactAccess;
    return !access || access->restricted.value();
}

bool showsProfile(const TransportService& service, const std::string& contactId) {
    const auto& policy = service.dependencies().communityPolicy;
    return policy && policy->showsProfile(contactId);
}

void warn(const TransportService& service, const std::string& text) {
    if (const auto& logging = service.dependencies().logging) logging->logger().warning(text);
}

// The contact a public alias stands for, else the alias itself, as the
// public area resolves its authors.
std::string authorId(const TransportService& service, const std::string& alias) {
    // Without a discovery identity nothing is looked up. With one, an alias "a1" that resolves to
    // contact "c7" gives "c7", and an unresolved "a2" stays "a2".
    if (!service.identityState().hasDiscovery()) return alias;
    const auto resolved = service.nearbySessions().resolveDiscovery(alias);
    return resolved ? resolved->id : alias;
}

// Only a contact reached over the mesh can be asked for a new session.
QCoro::Task<bool> renewMeshSession(TransportMeshPrivateChannel* channel, std::string contactId) {
    // The endpoint must be a mesh one whose session is already secure; a direct endpoint or an
    // unready peer gives false without any renewal. True means the awaited renewal ended without
    // throwing.
    const auto endpoint = channel->endpointOf(contactId);
    if (!endpoint || !endpoint->starts_with("mesh:") || !channel->isSecureReady(contactId)) co_return false;
    auto renewing = channel->ensureMeshNoise(contactId, true);
    co_await renewing;
    co_return true;
}

// Observes the muted authors and hidden content of the community policy and
// the blocked ids, each read when the observation starts; answers the stop.
ContactMomentBinding::PolicyObservation policyObservation(const TransportService& service) {
    const TransportService* s = &service;
    return [s](std::function<void()> changed) -> std::function<void()> {
        // QPropertyNotifier can be moved but not copied, while std::function needs a copyable
        // target, so the stop closure shares the vector. Destroying a notifier ends its
        // subscription, hence clearing the vector stops the observation, and a second stop finds
        // it empty.
        auto notifiers = std::make_shared<std::vector<QPropertyNotifier>>();
        if (const auto policy = s->dependencies().communityPolicy) {
            notifiers->push_back(policy->mutedAuthors.addNotifier(changed));
            notifiers->push_back(policy->hiddenContent.addNotifier(changed));
        }
        if (const auto blocked = s->dependencies().blacklist) {
            notifiers->push_back(blocked->blockedIds.addNotifier(changed));
        }
        return [notifiers] { notifiers->clear(); };
    };
}

QCoro::Task<void> refreshMoments(std::weak_ptr<bool> alive, TransportContactMoments* moments) {
    if (!alive.expired()) moments->refreshConnections();
    co_return;
}

// Arguments are taken by value because the hook that starts this coroutine may be gone before it
// finishes. The flag is tested again after the awaits, since the feature can be destroyed during
// them and social would then dangle.
QCoro::Task<void> closeAroundOthers(std::weak_ptr<bool> alive, TransportSocial* social,
                                    std::function<QCoro::Task<void>()> others, const TransportService* service) {
    if (!alive.expired()) {
        auto closing = social->moments().close();
        co_await std::move(closing);
    }
    // An empty function means no closing hook was installed before this feature's.
    if (others) {
        auto rest = others();
        co_await std::move(rest);
    }
    if (alive.expired()) co_return;
    // A failing profile close ends in a warning, so it does not fail the shutdown step that awaits
    // this task.
    try {
        auto closing = social->profile().close();
        co_await closing;
    } catch (const std::exception& error) {
        warn(*service, std::string("Social profile endpoint could not be closed: ") + error.what());
    }
}

}  // namespace

TransportSocial::TransportSocial(TransportService& service) {
    TransportService* s = &service;
    TransportApplicationDispatch& dispatch = service.applicationDispatch();
    // The ports are filled by position. The communicate, discoverable and restricted closures
    // share one shape, so swapping two of them would still compile and would change who gets a
    // public link.
    m_profile = std::make_unique<TransportSocialProfile>(TransportSocialProfile::Ports{
        service, service, service, service.directSessions(), [s] { return mayCommunicate(*s); },
        [s] {
            const auto& login = s->dependencies().login;
            return login && login->discoverable.value();
        },
        [s] { return contactsRestricted(*s); },
        [s](const std::string& id) { return s->finding().findingAccessRevision(id); },
        [s](const std::string& id) { return showsProfile(*s, id); },
        [s](const std::string& alias) { return authorId(*s, alias); },
        [s](std::string id) { return s->meshPrivate().prepareMeshSend(std::move(id), false); },
        [s] { return s->lanDiscovery().announceProfile(); }, &dispatch.profiles, &dispatch.publicControls});
    // Photo links are built on the profile companion, which is borrowed by reference, so it must
    // be built before this one.
    m_photos = std::make_unique<TransportProfilePhotos>(TransportProfilePhotos::Ports{
        service, service, service, *m_profile, &dispatch.receivers, &dispatch.publicControls});
    m_moments = std::make_unique<TransportContactMoments>(TransportContactMoments::Ports{
        service, service, service, [s] { return s->sociable().sociableEndpoint; },
        [s] {
            // With no login controller the user id is the empty string.
            const auto& login = s->dependencies().login;
            return login ? login->userId.value().toStdString() : std::string();
        },
        [s] { return s->localProfile().id; }, [s] { return contactsRestricted(*s); },
        [s](const std::string& id) { return s->finding().findingAccessRevision(id); },
        [s](const std::string& id) { return showsProfile(*s, id); }, policyObservation(service),
        [s](std::string id) { return s->meshPrivate().prepareMeshSend(std::move(id), false); },
        [channel = &service.meshPrivate()](std::string id) { return renewMeshSession(channel, std::move(id)); },
        [s](const std::string& text) { warn(*s, text); }, &dispatch.receivers, &dispatch.sessionScopes,
        &service.directSessions()});
    bindToService(service);
}

// Defined here, where the companion types are complete, as unique_ptr needs. Members go in reverse
// order of declaration: the flag first, so the hooks fall silent before the moments, the photos
// and at last the profile the photos refer to are destroyed.
TransportSocial::~TransportSocial() = default;

void TransportSocial::bindToService(TransportService& service) {
    const std::weak_ptr<bool> alive = m_alive;
    TransportSocialProfile* profile = m_profile.get();
    TransportContactMoments* moments = m_moments.get();
    // The sociable waves read photos over the social profile's network, and
    // the sociable endpoint's close closes the moment binding that runs on
    // it.
    TransportSociable& sociable = service.sociable();
    // Null has two causes here: the feature is gone, or no profile endpoint is attached.
    sociable.socialPhotoNetwork = [alive, profile]() -> std::shared_ptr<ProfilePhotoNetwork> {
        return alive.expired() ? nullptr : profile->photos();
    };
    sociable.momentBindingRunsOn = [alive, moments](const SociableEndpoint& endpoint) {
        return !alive.expired() && moments->runsOn(endpoint);
    };
    sociable.closeMomentBinding = [alive, moments]() -> QCoro::Task<void> {
        if (alive.expired()) return life_hooks::nothing();
        return moments->close();
    };
    // The profile this device shows carries the social profile's support
    // and announcement.
    service.meshPrivate().socialProfile = [alive, profile](PeerProfile& shown) {
        if (!alive.expired()) profile->describe(shown);
    };
    // The moments' ports follow the service's hook-up, and a contact's
    // session brought up by a mesh pairing.
    TransportLifeHooks& life = service.lifeHooks();
    life.refreshMomentConnections = [alive, moments] {
        if (!alive.expired()) moments->refreshConnections();
    };
    service.meshPairing().promotion.refreshMomentConnections = [alive, moments] {
        return refreshMoments(alive, moments);
    };
    // Shutdown closes the moment binding before the other feature endpoints,
    // and the attached social-profile endpoint after them.
    auto closeOthers = std::move(life.closeFeatureEndpoints);
    // The hook found in place was moved out and now runs in the middle of the new one, so binding
    // twice would nest the hooks and close the moments twice. The task gets copies of the captures
    // and does not depend on this closure staying alive.
    life.closeFeatureEndpoints = [alive, self = this, others = std::move(closeOthers), s = &service] {
        return closeAroundOthers(alive, self, others, s);
    };
}

FeatureRegistration TransportSocial::registration() { return {"Social", {}}; }

void TransportSocial::meshSessionLost(const std::string& peer) { m_moments->resumeReadyPeer(peer); }

}  // namespace ulvox::transport
