/*
 * Feeds the app invitation entries from a live transport service and lets that service's events
 * reach them. One function fills a table of callbacks that read the service at the moment of each
 * call. Another builds the entries over that table, points the service's in-person window,
 * foreground and file lane hooks at them, and then gives ownership to the feature registration.
 * Callbacks and hooks hold raw pointers, so the registered entries have to live as long as the
 * hooks can be called.
 */
#include "ulvoxen_app/app_invitations/app_invitation_transport_binding.h"

#include <chrono>
#include <memory>
#include <utility>

#include <QCoroTask>

#include "ulvox_async/timeouts.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/contact_book/age/age_gate_service.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/transport_service/contacts/in_person_addition.h"
#include "ulvoxen_app/transport_service/contacts/secure_session_view.h"
#include "ulvoxen_app/transport_service/core/transport_direct_links.h"
#include "ulvoxen_app/transport_service/core/transport_direct_sessions.h"
#include "ulvoxen_app/transport_service/core/transport_fast_lanes.h"
#include "ulvoxen_app/transport_service/core/transport_identity.h"
#include "ulvoxen_app/transport_service/core/transport_lan_peers.h"
#include "ulvoxen_app/transport_service/core/transport_life_hooks.h"
#include "ulvoxen_app/transport_service/core/transport_lifecycle_state.h"
#include "ulvoxen_app/transport_service/transport_contact_trust.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::transport {

namespace {

// How often a pending direct binding is looked at, and how long it is
// waited for at most: a binding that never finishes must not hold the
// invitation's close for good.
constexpr std::chrono::milliseconds kBindingPoll{100};
// With a 100 ms poll this allows 300 sleeps.
constexpr std::chrono::seconds kBindingWait{30};

// Joins the access value and the birth date into one string, so that a change in either makes the
// strings differ: access 2 without a birth date gives "2|", and with one the ISO date follows the
// bar.
std::string decisionValue(const AgeGateService& gate) {
    std::string value = std::to_string(static_cast<int>(gate.access.value()));
    const auto birth = gate.birthDate.value();
    value += '|';
    if (birth) value += birth->toString(Qt::ISODate).toStdString();
    return value;
}

// Ends alike on success, on timeout and on loss of either object, so the caller has to look at the
// session again afterwards. The parameters are taken by value because the coroutine outlives the
// call that starts it.
QCoro::Task<void> waitForBinding(QPointer<TransportService> service, QPointer<SecureSession> session) {
    const auto begun = [&session] {
        return session && (session->state() == SessionState::connected || session->isVerified());
    };
    std::chrono::milliseconds waited{0};
    // Both pointers are tested first on each round, since the service or the session may be
    // destroyed during the sleep; a QPointer then reads null.
    while (service && session && service->directSessions().bindingJobRuns(*session) && begun() && waited < kBindingWait) {
        auto sleeping = sleep(service->timers(), kBindingPoll);
        co_await sleeping;
        waited += kBindingPoll;
    }
}

}  // namespace

TransportAppInvitations::Ports appInvitationPortsFor(TransportService& service) {
    TransportService* s = &service;
    TransportAppInvitations::Ports ports;
    ports.closed = [s] { return s->closed(); };
    ports.disposed = [s] { return s->lifecycle().disposed; };
    ports.lanSubscribed = [s] { return s->lanPeers().lanTransport() != nullptr; };
    ports.hasUi = [s] { return s->hasUi(); };
    ports.uiForeground = [s] { return s->directLinks().uiForeground; };
    ports.appHasForegroundFocus = [s] { return s->contactTrust().inPersonHooks().appHasForegroundFocus(); };
    // Without a login the answer is no.
    ports.canCommunicate = [s] {
        const auto& login = s->dependencies().login;
        return login && login->canCommunicate();
    };
    // The gate's address travels with the decision, so equal values from two gates can still be
    // told apart.
    ports.ageDecision = [s]() -> std::optional<AgeDecisionView> {
        const auto& login = s->dependencies().login;
        const auto gate = login ? login->ageGate() : nullptr;
        if (!gate) return std::nullopt;
        return AgeDecisionView{gate.get(), decisionValue(*gate), gate->decisionSettled()};
    };
    ports.account = [s] {
        const auto& login = s->dependencies().login;
        return login ? login->userId.value().toStdString() : std::string();
    };
    // Held back until discovery exists, under the same test as the discovery identity below.
    ports.transportIdentity = [s]() -> std::shared_ptr<const MeshIdentity> {
        if (!s->identityState().hasDiscovery()) return nullptr;
        return s->identity();
    };
    ports.discoveryIdentity = [s]() -> std::shared_ptr<const MeshIdentity> {
        if (!s->identityState().hasDiscovery()) return nullptr;
        return s->discoveryIdentity().keyring().current();
    };
    ports.lan = [s] { return s->lanPeers().lanTransport(); };
    ports.fastLaneAttempt = [s] { return s->fastLaneState().fileNetworkBusy(); };
    ports.beginInPersonAddition = [s](std::shared_ptr<const void> network) {
        return s->contactTrust().inPerson().beginInPersonAddition(std::move(network));
    };
    ports.endInPersonAddition = [s](std::optional<std::uint64_t> generation) {
        s->contactTrust().inPerson().endInPersonAddition(generation);
    };
    ports.inPersonGeneration = [s] { return s->contactTrust().inPerson().inPersonAdditionGeneration(); };
    ports.inPersonActive = [s] { return s->inPersonAdditionActive(); };
    ports.now = [s] { return s->now(); };
    // Builds a fresh snapshot on each call. The known and verified identities are read once before
    // the loop, so the views are all judged by the same contact state.
    ports.sessions = [s] {
        std::vector<InvitationSessionView> views;
        auto& direct = s->directSessions();
        const ContactState& state = s->contactState();
        const ContactFingerprints known = state.knownIdentities.value();
        const ContactFingerprints verified = state.verifiedIdentities.value();
        for (const auto& endpoint : direct.endpointIds()) {
            SecureSession* session = direct.session(endpoint);
            if (session == nullptr) continue;
            InvitationSessionView view;
            view.session = session;
            view.profile = session->peerProfile();
            view.bindingPending = direct.bindingJobRuns(*session);
            view.connectedAndOpen = SecureSessionView(*session).connectedAndOpen();
            const auto& consent = session->consentState();
            // Consent counts when both sides gave it on a verified session that is not for
            // verification alone; local yes and remote no gives false.
            view.consented = session->isVerified() && consent.localVerified() && consent.remoteVerified() &&
                             !session->verificationOnly();
            // Without a peer profile there is no id to look up, so the contact fields keep their
            // defaults.
            if (view.profile) {
                const std::string& peer = view.profile->id;
                view.peerVerified = verified.contains(peer);
                view.conversationConsent = s->contactBook().hasConversationConsent(peer);
                if (const std::string* fingerprint = known.find(peer)) view.knownFingerprint = *fingerprint;
                view.secureReady = s->isSecureReady(peer);
            }
            views.push_back(std::move(view));
        }
        return views;
    };
    // Unlike the sessions above, a request whose endpoint has no session is kept, paired with a
    // null pointer.
    ports.requests = [s] {
        std::vector<std::pair<SecureSession*, std::shared_ptr<PeerConnectionRequest>>> requests;
        auto& direct = s->directSessions();
        for (const auto& [endpoint, request] : direct.connectionRequests()) {
            requests.emplace_back(direct.session(endpoint), request);
        }
        return requests;
    };
    // This lambda is not a coroutine: the wait holds its own guarded pointers and does not depend
    // on the lambda living on.
    ports.waitForDirectBinding = [s](SecureSession* session) { return waitForBinding(QPointer<TransportService>(s), QPointer<SecureSession>(session)); };
    ports.warn = [s](const std::string& text) {
        if (s->dependencies().logging) s->dependencies().logging->logger().warning(text);
    };
    ports.timers = &s->timers();
    return ports;
}

TransportAppInvitations& attachAppInvitations(TransportService& service) {
    auto invitations = std::make_unique<TransportAppInvitations>(appInvitationPortsFor(service));
    // Taken before ownership moves away at the end; moving the unique_ptr leaves the object where
    // it is, so the hooks' copies of this pointer stay valid.
    TransportAppInvitations* registered = invitations.get();
    // A new in-person window retires a sharing network held for another
    // reservation; an ended one retires the invitation that ends with it.
    auto& window = service.contactTrust().inPersonHooks();
    window.retireAppSharingNetwork = [registered](const std::shared_ptr<const void>& keep) {
        registered->retireSharingNetworkUnless(keep);
    };
    window.retireAppInvitation = [registered](bool generationGiven) {
        registered->inPersonWindowEnded(generationGiven);
    };
    TransportLifeHooks& life = service.lifeHooks();
    // Wraps the handler already installed rather than replacing it, and runs that one first. It is
    // called without a test for emptiness, so one must be installed beforehand.
    life.uiForegroundChanged = [registered, others = std::move(life.uiForegroundChanged)](bool foreground) {
        others(foreground);
        registered->uiForegroundChanged(foreground);
    };
    // Either side can withhold the lanes; the earlier handler is asked first, and a yes from it
    // settles the answer.
    life.fileLanesWithheld = [registered, others = std::move(life.fileLanesWithheld)] {
        return others() || registered->sharingNetworkOwned();
    };
    // Comes last, because it empties the local pointer.
    service.features().add(std::move(invitations));
    return *registered;
}

TransportAppInvitations* appInvitationsOf(const TransportService& service) {
    return service.features().find<TransportAppInvitations>();
}

}  // namespace ulvox::transport
