/*
 * Runs waves and their photo exchange on top of secure sessions, for mesh pairings as well as
 * direct links. One SociableEndpoint can be attached at a time; it issues request scopes whose
 * owner check ties them to that endpoint, the discovery key, the account and the peer's admission.
 * The tables sociableScopes and wavePhotoChannels map a session's address to its scope and channel
 * and drop the entry when the session is destroyed. Other parts of the transport get here through
 * the hooks set in bindHooks. At shutdown closeEndpoint retires the waves, then settleWaves awaits
 * the closures still pending and empties the tables.
 */
#include "ulvoxen_app/transport_service/contacts/transport_sociable.h"

#include <exception>
#include <utility>

#include <QObject>

#include "ulvox_async/async_log.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/noise_session_policy.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/mesh/mesh_routes.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvox_transport/session/sociable_session_setup.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/transport_service/contacts/mesh_pairing_exchange.h"
#include "ulvoxen_app/transport_service/contacts/mesh_pairing_promotion.h"
#include "ulvoxen_app/transport_service/contacts/pairing_ports.h"
#include "ulvoxen_app/transport_service/contacts/pairing_requests.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"
#include "ulvoxen_app/transport_service/contacts/secure_session_view.h"
#include "ulvoxen_app/transport_service/core/transport_direct_sessions.h"
#include "ulvoxen_app/transport_service/core/transport_life_hooks.h"
#include "ulvoxen_app/transport_service/core/transport_lifecycle_state.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_private_channel.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_privacy.h"
#include "ulvoxen_app/transport_service/core_ports/transport_core_ports.h"
#include "ulvoxen_app/transport_service/core/transport_collaborators.h"
#include "ulvoxen_app/transport_service/channels/wave_photo_channel.h"
#include "ulvoxen_app/transport_service/contacts/wave_photo_mesh_link.h"

namespace ulvox::transport {

namespace {

// A declined session may still be in the connected state, so the state alone is not enough.
bool sociableConnected(const SecureSession& session) {
    return session.state() == SessionState::connected && !session.declined();
}

bool sociableHasBand(const SecureSession& session) {
    return session.localWaveBand().has_value() || session.peerWaveBand().has_value();
}

// Past the wave: connected, closed, or without a band and with its code.
bool sociablePastWave(const SecureSession& session) {
    // A session with a band counts as a wave until it is connected or closed, even if it already
    // has a code. Without a band on either side, a ready code marks it as an ordinary pairing that
    // has left the wave stage.
    return sociableConnected(session) || session.state() == SessionState::closed ||
           (!sociableHasBand(session) && session.readyCode().has_value());
}

std::string sociablePublicId(const PeerProfile& profile) {
    // Profiles without identity keys, or with keys that give no public id, keep their own id, so
    // callers always get something to look up.
    if (!profile.identity) return profile.id;
    try {
        return MeshIdentity::publicId(*profile.identity);
    } catch (const Error&) {
        return profile.id;
    }
}

// Awaits both, then rethrows the first failure.
QCoro::Task<void> sociableBothEnded(SharedResult<void> first, SharedResult<void> second) {
    // A failure of the first must not skip the second, so it is kept until both have ended. If
    // both fail, the first one is reported and the second is dropped.
    std::exception_ptr failure;
    try {
        co_await first;
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        co_await second;
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

// The hooks capture this object's address, so it must stay in place and outlive their use. The
// hooks it chains to are taken over here, so they must have been set before.
TransportSociable::TransportSociable(Ports ports) : m_ports(ports) { bindHooks(); }

TransportSociable::~TransportSociable() {
    *m_alive = false;
    // The connections have no receiver object that would cut them, and their handlers refer to the
    // tables destroyed next, while the sessions may live on.
    for (auto& [key, entry] : sociableScopes) QObject::disconnect(entry.destroyed);
    for (auto& [key, entry] : wavePhotoChannels) QObject::disconnect(entry.destroyed);
}

// --- answers of the service ----------------------------------------------------------

bool TransportSociable::serviceClosed() const { return m_ports.life.closed() || m_ports.life.lifecycle().disposed; }

std::string TransportSociable::accountId() const {
    const auto& login = m_ports.dependencies.login;
    return login ? login->userId.value().toStdString() : std::string();
}

std::shared_ptr<const MeshIdentity> TransportSociable::discoveryKey() const {
    // Callers keep this pointer and compare it later by address, so a replaced key ends the scopes
    // captured under the earlier one.
    return m_ports.contacts.discoveryIdentity().keyring().current();
}

std::size_t TransportSociable::pendingPairingCount() const {
    return m_ports.pairingRequests.pendingPairingCount();
}

std::optional<std::string> TransportSociable::resolvedContact(const PeerProfile& profile) const {
    // An authenticated identity takes precedence over what the contact book recognises. No result
    // means that the profile belongs to no contact known by either route.
    if (const auto authenticated = m_ports.contacts.discoveryIdentity().authenticated(profile.id)) return authenticated->id;
    if (const auto recognized = m_ports.contacts.contactBook().recognized(profile)) return recognized->id;
    return std::nullopt;
}

// --- admission predicates ------------------------------------------------------------

bool TransportSociable::waveProfileAllowed(const std::optional<PeerProfile>& profile, bool ignoreSuppression) {
    try {
        if (m_ports.life.closed()) return false;
        const auto& login = m_ports.dependencies.login;
        if (!login || !login->canCommunicate()) return false;
        // A missing login or contact access service refuses the wave just as a restriction does,
        // and so does any exception thrown here.
        const auto& access = m_ports.dependencies.contactAccess;
        if (!access || access->restricted.value()) return false;
        // A profile not known yet passes every profile test.
        if (!profile) return true;
        ContactBook& book = m_ports.contacts.contactBook();
        const std::string& alias = profile->id;
        const auto resolved = resolvedContact(*profile);
        // A block is tested under the announced id and under the contact it resolves to, and it
        // applies even when suppression is ignored. If "x1" resolves to contact "c7", blocking
        // either of them refuses the profile.
        if (book.blocked(alias) || (resolved && book.blocked(*resolved))) return false;
        if (ignoreSuppression) return true;
        const auto& suppressed = m_ports.contacts.contactState().suppressedPeers;
        // Without a resolved contact the second test repeats the alias and changes nothing.
        return !suppressed.contains(alias) && !suppressed.contains(resolved.value_or(alias));
    } catch (...) {
        return false;
    }
}

bool TransportSociable::wavePeerAllowed(const std::string& id, bool ignoreSuppression) {
    try {
        if (m_ports.contacts.contactBook().blocked(id)) return false;
        if (!ignoreSuppression && m_ports.contacts.contactState().suppressedPeers.contains(id)) return false;
        // A peer the mesh does not know has no profile to judge; waveProfileAllowed then checks
        // only the transport, the login and the restriction.
        const MeshPeer* peer = m_ports.mesh.mesh().routes().peers().find(id);
        return waveProfileAllowed(peer ? std::optional<PeerProfile>(peer->profile) : std::nullopt, ignoreSuppression);
    } catch (...) {
        return false;
    }
}

bool TransportSociable::waveGestureCurrent(const std::function<bool()>& check) {
    // No gesture check means that nothing limits the request; a check that throws counts as no
    // longer current.
    if (!check) return true;
    try {
        return check();
    } catch (...) {
        return false;
    }
}

// --- waves ---------------------------------------------------------------------------

std::optional<WaveTarget> TransportSociable::targetOf(const SociableRequestScope* scope) {
    std::erase_if(waveTargets, [](const auto& entry) { return entry.first.expired(); });
    for (const auto& [weak, target] : waveTargets) {
        // Expired entries were removed just before, so a lock here gives a live scope and its
        // address cannot be that of an earlier, destroyed one.
        if (weak.lock().get() == scope) return target;
    }
    return std::nullopt;
}

bool TransportSociable::canRequestWave(const std::string& deviceId) {
    try {
        // 1: a reactive caller re-evaluates on pairing and mesh changes.
        (void)m_ports.contacts.contactState().pairingRevision();
        (void)m_ports.life.lifecycle().meshRevision();
        // 2
        PairingRequests& requests = m_ports.pairingRequests;
        const auto peer = requests.requestablePeer(deviceId);
        // 3
        if (serviceClosed() || !sociableEndpoint || !sociableEndpoint->canSend() || !peer) return false;
        // 4
        const std::string id = sociablePublicId(peer->profile);
        // Suppression is ignored because the request itself lifts it; a blocked peer is still
        // refused here.
        if (!wavePeerAllowed(id, true)) return false;
        // 5
        if (wavePending(deviceId)) return false;
        // 6
        if (m_ports.meshPairing.pairingSessions.contains(id) || requests.awaitedInvites.contains(id) ||
            requests.outgoingRequests.contains(id)) {
            return false;
        }
        // 7
        return pendingPairingCount() < kPairingCapacity;
    } catch (...) {
        return false;
    }
}

// The gesture can go stale while the request is under way, so it is checked now and also passed on
// for later checks. The peer is looked up again after canRequestWave, which returns only a yes or
// no.
QCoro::Task<bool> TransportSociable::requestWave(std::string deviceId, std::function<bool()> gestureCheck) {
    // 1
    if (!waveGestureCurrent(gestureCheck) || !canRequestWave(deviceId)) co_return false;
    PairingRequests& requests = m_ports.pairingRequests;
    const auto peer = requests.requestablePeer(deviceId);
    if (!peer) co_return false;
    // 2
    MeshPeerRequest options;
    options.requestedByUser = true;
    options.wave = true;
    // Holds its own copy of the check, since the options are moved into the request and may be
    // used after this call.
    options.waveGestureCurrent = [gestureCheck] { return waveGestureCurrent(gestureCheck); };
    auto requesting = requests.requestMeshPeer(sociablePublicId(peer->profile), std::move(options));
    co_return co_await std::move(requesting);
}

bool TransportSociable::wavePending(const std::string& deviceId) {
    // 1
    (void)m_ports.contacts.contactState().pairingRevision();
    (void)m_ports.life.lifecycle().meshRevision();
    // 2
    PairingRequests& requests = m_ports.pairingRequests;
    // Stays the given id if no requestable peer is found. Otherwise it becomes the id of the
    // recognised contact, then that of the authenticated one, and failing both the id in the
    // profile.
    std::string resolved = deviceId;
    if (const auto peer = requests.requestablePeer(deviceId)) {
        if (const auto recognized = m_ports.contacts.contactBook().recognized(peer->profile)) {
            resolved = recognized->id;
        } else if (const auto authenticated =
                       m_ports.contacts.discoveryIdentity().authenticated(sociablePublicId(peer->profile))) {
            resolved = authenticated->id;
        } else {
            resolved = peer->profile.id;
        }
    }
    // 3
    const auto matches = [&](const std::shared_ptr<SociableRequestScope>& scope) {
        const auto target = scope ? targetOf(scope.get()) : std::nullopt;
        // Matches the alias the wave was sent to or the person behind it. A wave recorded with
        // alias "m1" and person "p7" is found through "m1", through "p7", and through another
        // alias that resolves to "p7".
        return target &&
               (target->alias == deviceId || target->person == deviceId || target->person == resolved);
    };
    // 4
    for (const auto& [alias, outgoing] : requests.outgoingWaveScopes) {
        if (matches(outgoing.scope)) return true;
    }
    for (const auto& [key, entry] : sociableScopes) {
        const SecureSession* session = entry.session.data();
        // Scopes captured for incoming or ordinary pairings are not waves from this side, so they
        // do not block a new request.
        if (session == nullptr || !entry.scope->wave()) continue;
        if (sociableConnected(*session) || session->state() == SessionState::closed) continue;
        if (matches(entry.scope)) return true;
    }
    return false;
}

void TransportSociable::refreshSociableRequests() {
    // Works on a copy, because retiring a request can change the table. The QPointer in each
    // copied entry turns null if its session is destroyed during the loop.
    const auto entries = sociableScopes;
    for (const auto& [key, entry] : entries) {
        SecureSession* session = entry.session.data();
        if (session == nullptr || !session->supportsSociable()) continue;
        // 1
        if (sociablePastWave(*session)) continue;
        // 2
        if (!entry.scope->current() || !entry.scope->band()) (void)retireWaveRequest(*session);
    }
}

// Ends a wave in a fixed order: the scope first, so that checks fail at once, then the visible
// request, then the session's wave and its photo channel. The result completes when both of the
// latter have ended. It is also tracked in waveClosures, so a caller may ignore it without losing
// the wait at shutdown or the logged failure.
SharedResult<void> TransportSociable::retireWaveRequest(SecureSession& session) {
    // 1: the entry stays until its owner removes it.
    if (const auto scope = scopeOf(session)) scope->retire();
    // 2
    PairingRequests& requests = m_ports.pairingRequests;
    const auto& pairingSessions = m_ports.meshPairing.pairingSessions;
    // Copied because entries are erased inside the loop; request keeps referring to the copy and
    // stays usable after the erase.
    const auto shown = requests.pairingRequests;
    for (const auto& [key, request] : shown) {
        const auto pairing = pairingSessions.find(key);
        // The key may name a mesh pairing or a direct session, so the session is looked for under
        // both.
        const bool ofSession = (pairing != pairingSessions.end() && pairing->second.get() == &session) ||
                               m_ports.directSessions.session(key) == &session;
        if (!ofSession) continue;
        requests.pairingRequests.erase(key);
        auto listed = requests.connectionRequests.value();
        // The list is assigned back only if something was removed, so a request that was not
        // listed causes no change.
        if (std::erase(listed, request) > 0) {
            requests.connectionRequests = std::move(listed);
        }
    }
    // 3
    SharedResult<void> wave = session.retireWave();
    // The channel may be missing, for example on a direct link that never had one; a completed
    // result then takes its place.
    const auto channel = channelOf(session);
    SharedResult<void> closing = channel ? channel->close() : SharedResult<void>::completed();
    auto operation = SharedResult<void>::fromTask(sociableBothEnded(std::move(wave), std::move(closing)));
    // 4
    trackWaveClosure(operation);
    return operation;
}

void TransportSociable::trackWaveClosure(SharedResult<void> operation) {
    const std::uint64_t id = ++m_nextToken;
    // Entered before the task starts, since a task whose operation is already complete can run
    // straight through and has to find its entry to erase.
    waveClosures.emplace(id, operation);
    const bool started = m_ports.life.lifecycle().tasks().start(
        [this, alive = std::weak_ptr<bool>(m_alive), id, operation]() -> QCoro::Task<void> {
            std::exception_ptr failure;
            try {
                co_await operation;
            } catch (...) {
                failure = std::current_exception();
            }
            // The operation can outlast this object, so the tables and the logger are touched only
            // after this check.
            if (alive.expired()) co_return;
            waveClosures.erase(id);
            if (failure) {
                if (const auto& logging = m_ports.dependencies.logging) {
                    logging->logger().warning("Wave closing failed: " + describeException(failure));
                }
            }
        },
        "wave closing");
    // Without the owner's tasks the shutdown awaits it with the others.
    (void)started;
}

// --- sociable sessions of direct links ---------------------------------------------

std::unique_ptr<SociableSessionSetup> TransportSociable::createSociableSession(
    std::optional<std::string> expectedDeviceId) {
    // 1
    const std::shared_ptr<SociableEndpoint> endpoint = sociableEndpoint;
    // No endpoint means that the direct link is set up without sociable support; that is not an
    // error, unlike a full pairing table.
    if (!endpoint) return nullptr;
    // 2
    if (serviceClosed() || pendingPairingCount() >= kPairingCapacity) throw StateError(kPairingCapacityReached);
    // 3
    const std::uint64_t token = ++m_nextToken;
    // The token holds a place from here on, and the sociableSetups hook reports how many are held.
    // It is given back by release, or below if the capture fails.
    sociableSetups.insert(token);
    const std::string account = accountId();
    const auto key = discoveryKey();
    // 4: the profile seen so far by the hooks.
    auto seen = std::make_shared<std::optional<PeerProfile>>();
    const std::weak_ptr<bool> alive = m_alive;
    // The scope lapses when the endpoint, key or account changes. seen is shared with the
    // callbacks below: while it is empty, waveProfileAllowed judges no profile, and as soon as a
    // hello has arrived that peer's blocks and suppression count too.
    auto owner = [this, alive, endpoint, key, account, seen] {
        if (alive.expired()) return false;
        return sociableEndpoint == endpoint && discoveryKey() == key && accountId() == account &&
               waveProfileAllowed(*seen);
    };
    std::shared_ptr<SociableRequestScope> scope;
    try {
        scope = endpoint->capture(std::move(owner), false, false);
    } catch (...) {
        sociableSetups.erase(token);
        throw;
    }
    // 5
    auto band = [seen, scope](const PeerProfile& profile) -> std::optional<WaveAgeBand> {
        *seen = profile;
        return scope->currentBand();
    };
    auto admit = [this, alive, seen, expectedDeviceId, key, account](const PeerProfile& profile) {
        if (alive.expired()) return false;
        *seen = profile;
        const auto resolved = resolvedContact(profile);
        // The peer may be expected under its contact id while it announces another one. With "c1"
        // expected, a hello from "x9" passes if "x9" resolves to "c1" and is refused if it
        // resolves to nothing.
        if (expectedDeviceId && profile.id != *expectedDeviceId && resolved != expectedDeviceId) return false;
        if (serviceClosed() || accountId() != account || discoveryKey() != key) return false;
        // Comes last, so a peer that was refused above makes no claim on the noise policy. The
        // claim is made under the contact id where there is one.
        return m_ports.mesh.meshPrivacy().noisePolicy().claim(resolved.value_or(profile.id));
    };
    auto bind = [this, alive, scope](SecureSession& session) {
        if (!alive.expired()) setScope(session, scope);
    };
    // Remembers the bound session weakly, so release can find its table entry and does nothing to
    // the table once the session is gone.
    auto bound = std::make_shared<QPointer<SecureSession>>();
    auto bindRemembering = [bind, bound](SecureSession& session) {
        *bound = &session;
        bind(session);
    };
    auto release = [this, alive, scope, token, bound] {
        // Retired before the check for this object, because the scope has a life of its own and
        // must end in either case.
        scope->retire();
        if (alive.expired()) return;
        if (const SecureSession* session = bound->data()) {
            const auto found = sociableScopes.find(session);
            // The session may have been given another scope since; only the entry that still holds
            // this one is removed.
            if (found != sociableScopes.end() && found->second.scope == scope) {
                QObject::disconnect(found->second.destroyed);
                sociableScopes.erase(found);
            }
        }
        sociableSetups.erase(token);
        // The place is free only after the token was erased, so the signal follows it. It is left
        // out once the transport is closed.
        if (!m_ports.life.closed()) m_ports.pairingRequests.signalPairingSlot();
    };
    return std::make_unique<SociableSessionSetup>(std::move(band), std::move(admit), m_ports.life.timers(),
                                                  std::move(bindRemembering), std::move(release));
}

// --- the tables ----------------------------------------------------------------------

void TransportSociable::setScope(SecureSession& session, std::shared_ptr<SociableRequestScope> scope) {
    auto& entry = sociableScopes[&session];
    // A second call for the same session replaces the scope; without this the handler of the first
    // call would stay connected as well.
    QObject::disconnect(entry.destroyed);
    entry.session = &session;
    entry.scope = std::move(scope);
    // Serves only as a lookup key. When destroyed is emitted the SecureSession part no longer
    // exists, so the handler must not dereference it.
    const SecureSession* key = &session;
    entry.destroyed = QObject::connect(&session, &QObject::destroyed, [this, alive = std::weak_ptr<bool>(m_alive), key] {
        if (!alive.expired()) sociableScopes.erase(key);
    });
}

void TransportSociable::setChannel(SecureSession& session, std::shared_ptr<WavePhotoChannel> channel) {
    auto& entry = wavePhotoChannels[&session];
    QObject::disconnect(entry.destroyed);
    entry.session = &session;
    entry.channel = std::move(channel);
    const SecureSession* key = &session;
    entry.destroyed = QObject::connect(&session, &QObject::destroyed, [this, alive = std::weak_ptr<bool>(m_alive), key] {
        if (!alive.expired()) wavePhotoChannels.erase(key);
    });
}

std::shared_ptr<SociableRequestScope> TransportSociable::scopeOf(const SecureSession& session) const {
    const auto found = sociableScopes.find(&session);
    // An entry whose QPointer is null belongs to a destroyed session, so it is not taken for a new
    // one at the same address.
    if (found == sociableScopes.end() || found->second.session.isNull()) return nullptr;
    return found->second.scope;
}

std::shared_ptr<WavePhotoChannel> TransportSociable::channelOf(const SecureSession& session) const {
    const auto found = wavePhotoChannels.find(&session);
    if (found == wavePhotoChannels.end() || found->second.session.isNull()) return nullptr;
    return found->second.channel;
}

void TransportSociable::forgetSession(const SecureSession& session) {
    if (const auto found = sociableScopes.find(&session); found != sociableScopes.end()) {
        if (found->second.scope) found->second.scope->retire();
        QObject::disconnect(found->second.destroyed);
        sociableScopes.erase(found);
    }
    if (const auto found = wavePhotoChannels.find(&session); found != wavePhotoChannels.end()) {
        // Copied before the entry is erased, which may otherwise drop the last reference to the
        // channel that is still to be closed.
        const auto channel = found->second.channel;
        QObject::disconnect(found->second.destroyed);
        wavePhotoChannels.erase(found);
        if (channel) trackWaveClosure(channel->close());
    }
}

// --- mesh pairings -------------------------------------------------------------------

std::shared_ptr<TransportSociable::WavePairing> TransportSociable::beginPairing(
    const std::string& alias, const PeerProfile& peer, const std::string& sessionId, bool verificationOnly,
    bool inPerson, std::shared_ptr<const MeshIdentity> discovery, bool& refused) {
    // Collects what configurePairing and registerPairing need later; the steps must run in that
    // order. A null result with refused false means an ordinary pairing without sociable parts,
    // while refused set to true means that the pairing must not go on.
    auto wave = std::make_shared<WavePairing>();
    wave->endpoint = sociableEndpoint;
    // 14
    PairingRequests& requests = m_ports.pairingRequests;
    if (const auto outgoing = requests.outgoingWaveScopes.find(alias);
        outgoing != requests.outgoingWaveScopes.end()) {
        wave->scope = outgoing->second.scope;
        // Taken out of the table in either case, so an outgoing scope serves a single pairing.
        requests.outgoingWaveScopes.erase(outgoing);
        // A wave sent through an endpoint that has since been detached or replaced cannot be
        // completed. Once detach() has cleared the endpoint, a leftover scope ends here and is not
        // carried on as an ordinary pairing.
        if (wave->scope && wave->scope->endpoint() != wave->endpoint) {
            wave->scope->retire();
            refused = true;
            return nullptr;
        }
    }
    // 15
    if (wave->endpoint && !wave->scope && !verificationOnly && !inPerson) {
        const std::string account = accountId();
        auto owner = [this, alive = std::weak_ptr<bool>(m_alive), endpoint = wave->endpoint, discovery, account,
                      alias] {
            if (alive.expired()) return false;
            return sociableEndpoint == endpoint && discoveryKey() == discovery && accountId() == account &&
                   wavePeerAllowed(alias);
        };
        wave->scope = wave->endpoint->capture(std::move(owner), false, false);
    }
    if (wave->scope) {
        // The owner check above made its own copy of discovery, so it can be moved here.
        wave->link = WavePhotoMeshLink::capture(wave->scope->currentCheck(), std::move(discovery), peer,
                                                m_ports.sendRoutes, sessionId);
    }
    if (!wave->endpoint && !wave->scope) return nullptr;
    return wave;
}

void TransportSociable::configurePairing(const std::shared_ptr<WavePairing>& wave, SecureSessionOptions& options,
                                         std::function<bool()> additionStillAllowed) {
    // Without an endpoint the options stay as they are and the session does not offer sociable
    // support.
    if (!wave || !wave->endpoint) return;
    options.supportsSociable = true;
    const auto scope = wave->scope;
    if (scope) {
        // A band is announced only for a wave sent from this side. For an incoming one just the
        // check is installed, which gives the session the band when it asks.
        if (scope->wave()) options.localWaveBand = scope->band();
        options.currentWaveBand = scope->bandCheck();
    } else {
        options.currentWaveBand = [] { return std::optional<WaveAgeBand>(); };
    }
    if (const auto link = wave->link) {
        // These three callbacks share the link, so sending, receiving and writing photos all
        // depend on the same captured route.
        options.wavePhotoEgressCurrent = [link] { return link->current(); };
        options.wavePhotoIngressCurrent = [link](const std::shared_ptr<const MeshDirectIngress>& ingress) {
            return link->acceptsIngress(ingress);
        };
        options.writeWavePhoto = [link](Bytes bytes, std::function<bool()> check) -> QCoro::Task<void> {
            auto writing = link->write(std::move(bytes), std::move(check));
            co_await std::move(writing);
        };
    }
    // The callbacks hold the pairing weakly, so they do not keep it alive; once it has gone they
    // finish nothing and admit nobody.
    const std::weak_ptr<WavePairing> weak = wave;
    const std::weak_ptr<bool> alive = m_alive;
    options.finishWavePhotos = [this, alive, weak]() -> QCoro::Task<void> {
        const auto locked = weak.lock();
        if (alive.expired() || !locked || locked->session.isNull()) co_return;
        if (const auto channel = channelOf(*locked->session)) {
            auto finishing = channel->finish();
            co_await finishing;
        }
    };
    options.admitPeer = [this, alive, weak, additionStillAllowed](PeerProfile hello) -> QCoro::Task<bool> {
        const auto locked = weak.lock();
        if (alive.expired() || !locked) co_return false;
        const SecureSession* session = locked->session.data();
        // The band is read when the hello arrives. With a band on either side the wave rules
        // decide alone, and the contact rules further down are not consulted. Before
        // registerPairing has stored the session, the contact rules apply.
        if (session != nullptr && sociableHasBand(*session)) {
            co_return locked->scope && locked->scope->currentBand() && wavePeerAllowed(hello.id);
        }
        ContactBook& book = m_ports.contacts.contactBook();
        const auto contact = resolvedContact(hello);
        // A block or suppression of the contact comes before every way of being admitted below.
        if (contact && (book.blocked(*contact) || m_ports.contacts.contactState().suppressedPeers.contains(*contact))) {
            co_return false;
        }
        const auto& access = m_ports.dependencies.contactAccess;
        // Unrestricted access admits anyone left. Under restriction, or without the access
        // service, the peer needs a still valid permission to be added or has to be a permitted
        // contact; an unknown peer without that permission is refused.
        if (access && !access->restricted.value()) co_return true;
        if (additionStillAllowed && additionStillAllowed()) co_return true;
        co_return contact && book.contactPermitted(*contact);
    };
}

void TransportSociable::registerPairing(const std::shared_ptr<WavePairing>& wave, const std::string& alias,
                                        const std::shared_ptr<SecureSession>& session) {
    if (!wave || !session) return;
    // Stored even if there is no scope, because the callbacks from configurePairing read the
    // session from here.
    wave->session = session.get();
    if (!wave->scope || !wave->endpoint) return;
    setScope(*session, wave->scope);
    const std::weak_ptr<SecureSession> weakSession = session;
    const std::weak_ptr<bool> alive = m_alive;
    auto onChanged = [this, alive, alias, weakSession] {
        if (alive.expired()) return;
        const auto current = weakSession.lock();
        const auto& sessions = m_ports.meshPairing.pairingSessions;
        const auto pairing = sessions.find(alias);
        // The alias may have been given to a newer pairing by now, so the shown request is
        // refreshed only while this session is still the one registered for it.
        if (!current || pairing == sessions.end() || pairing->second != current) return;
        const auto& shown = m_ports.pairingRequests.pairingRequests;
        if (const auto request = shown.find(alias); request != shown.end()) request->second->raiseRevision();
    };
    auto requestCurrent = [scope = wave->scope, link = wave->link] {
        // A scope without a link has no route for photos, so its request never counts as current
        // here.
        return scope->current() && link && link->current();
    };
    // Needs the session's scope and link, so it comes after both are known; the channel is then
    // found through channelOf by announce, detach and the exchange hooks.
    setChannel(*session, WavePhotoChannel::create(std::move(onChanged), std::move(requestCurrent),
                                                  wave->endpoint->photos, alias, *session, wave->scope->photo()));
}

QCoro::Task<void> TransportSociable::announce(SecureSession& session) {
    const auto channel = channelOf(session);
    if (!channel) co_return;
    // The session can be destroyed while the announcement is awaited, so it is reached only
    // through this pointer afterwards. The channel is held by the local copy.
    const QPointer<SecureSession> guarded = &session;
    try {
        auto announcing = channel->announce();
        co_await announcing;
    } catch (const ProfilePhotoCancelled&) {
        // A cancelled or unavailable photo is no reason to end a wave that is already ready: only
        // the channel is closed. Before that point the wave cannot go on without its photo, and
        // the whole request is retired.
        if (!guarded.isNull() && guarded->waveReady()) {
            trackWaveClosure(channel->close());
            co_return;
        }
        if (!guarded.isNull()) (void)retireWaveRequest(*guarded);
    } catch (const WavePhotoUnavailable&) {
        if (!guarded.isNull() && guarded->waveReady()) {
            trackWaveClosure(channel->close());
            co_return;
        }
        if (!guarded.isNull()) (void)retireWaveRequest(*guarded);
    } catch (...) {
        // Any other failure ends the request whether or not the wave was ready.
        if (!guarded.isNull()) (void)retireWaveRequest(*guarded);
    }
}

// --- attaching and detaching ---------------------------------------------------------

std::function<QCoro::Task<void>()> TransportSociable::attachSociable(std::shared_ptr<SociableEndpoint> endpoint) {
    // 1
    const auto network = socialPhotoNetwork ? socialPhotoNetwork() : nullptr;
    // A single endpoint at a time, and it must use the very photo network this transport has now;
    // an equal but separate one is refused.
    if (serviceClosed() || sociableEndpoint || !endpoint || !network || endpoint->photos != network) {
        throw StateError(kSociableEndpointUnavailable);
    }
    // 2
    sociableEndpoint = endpoint;
    // The returned function is tied to this endpoint. Calling it again, or after another endpoint
    // was attached, does nothing, as detach compares the endpoint first.
    return [this, alive = std::weak_ptr<bool>(m_alive), endpoint]() -> QCoro::Task<void> {
        if (alive.expired()) co_return;
        auto detaching = detach(endpoint);
        co_await detaching;
    };
}

QCoro::Task<void> TransportSociable::detach(std::shared_ptr<SociableEndpoint> endpoint) {
    if (sociableEndpoint != endpoint) co_return;
    const std::weak_ptr<bool> alive = m_alive;
    // 1
    endpoint->closed = true;
    // 2
    if (momentBindingRunsOn(*endpoint)) {
        auto closing = closeMomentBinding();
        co_await closing;
        // Every await here may outlast this object, so the check is repeated before members are
        // used again.
        if (alive.expired()) co_return;
    }
    // 3
    const auto entries = sociableScopes;
    for (const auto& [key, entry] : entries) {
        if (alive.expired()) co_return;
        // Scopes of another endpoint are left alone.
        if (entry.scope->endpoint() != endpoint) continue;
        entry.scope->retire();
        SecureSession* session = entry.session.data();
        if (session == nullptr) continue;
        // A session past its wave, such as a connected one, goes on as a session; only its photo
        // channel is closed. A wave still in progress is retired as a whole.
        if (!session->supportsSociable() || sociablePastWave(*session)) {
            if (const auto channel = channelOf(*session)) {
                auto closing = channel->close();
                co_await closing;
            }
            continue;
        }
        auto retiring = retireWaveRequest(*session);
        co_await retiring;
    }
    if (alive.expired()) co_return;
    // 4: the entries stay.
    for (const auto& [alias, outgoing] : m_ports.pairingRequests.outgoingWaveScopes) {
        // Since the entries stay, a pairing that begins later still finds the scope, and
        // beginPairing refuses it because its endpoint is no longer the attached one.
        if (outgoing.scope) outgoing.scope->retire();
    }
    // 5
    if (sociableEndpoint == endpoint) sociableEndpoint = nullptr;
}

// The shutdown counterpart of detach. It retires the wave of every live session in the table,
// whichever endpoint its scope came from and whether or not the wave is over, and then empties the
// outgoing scopes.
QCoro::Task<void> TransportSociable::closeEndpoint() {
    const std::weak_ptr<bool> alive = m_alive;
    const std::shared_ptr<SociableEndpoint> endpoint = sociableEndpoint;
    if (endpoint) endpoint->closed = true;
    if (endpoint && momentBindingRunsOn(*endpoint)) {
        auto closing = closeMomentBinding();
        co_await closing;
        if (alive.expired()) co_return;
    }
    auto& outgoing = m_ports.pairingRequests.outgoingWaveScopes;
    for (const auto& [alias, scope] : outgoing) {
        if (scope.scope) scope.scope->retire();
    }
    const auto entries = sociableScopes;
    // One failed session must not keep the others from being retired, nor the endpoint from being
    // cleared. The first failure is kept and rethrown at the very end.
    std::exception_ptr failure;
    for (const auto& [key, entry] : entries) {
        if (alive.expired()) co_return;
        SecureSession* session = entry.session.data();
        if (session == nullptr) continue;
        try {
            auto retiring = retireWaveRequest(*session);
            co_await retiring;
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (alive.expired()) co_return;
    m_ports.pairingRequests.outgoingWaveScopes.clear();
    if (sociableEndpoint == endpoint) sociableEndpoint = nullptr;
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> TransportSociable::settleWaves() {
    const std::weak_ptr<bool> alive = m_alive;
    // Other closures can be added while one is awaited, so the map is taken out and read again
    // until it stays empty. Tasks that finish meanwhile erase an id that is no longer there, which
    // has no effect.
    while (!waveClosures.empty()) {
        const auto pending = std::exchange(waveClosures, {});
        for (const auto& [id, operation] : pending) {
            // A failed closure has ended as well, so its error is dropped here and the wait goes
            // on with the next.
            try {
                co_await operation;
            } catch (...) {
            }
            if (alive.expired()) co_return;
        }
    }
    // Cut before the tables are cleared, because sessions that live on would otherwise still call
    // handlers for entries that have gone.
    for (auto& [key, entry] : sociableScopes) QObject::disconnect(entry.destroyed);
    for (auto& [key, entry] : wavePhotoChannels) QObject::disconnect(entry.destroyed);
    sociableScopes.clear();
    wavePhotoChannels.clear();
}

// --- hooks ---------------------------------------------------------------------------

void TransportSociable::bindHooks() {
    PairingHooks& hooks = m_ports.pairingHooks;
    hooks.sociableSetups = [this] { return sociableSetups.size(); };
    hooks.waveAllowed = [this](const std::string& alias) {
        return sociableEndpoint && sociableEndpoint->canSend() && !wavePending(alias) && wavePeerAllowed(alias, true);
    };
    hooks.captureWave = [this](const std::string& alias, const std::string& person) -> std::optional<WaveRequestScope> {
        const std::shared_ptr<SociableEndpoint> endpoint = sociableEndpoint;
        if (!endpoint) return std::nullopt;
        const auto key = discoveryKey();
        const std::string account = accountId();
        // Suppression is ignored until the request has lifted it.
        auto lifted = std::make_shared<bool>(false);
        auto owner = [this, alive = std::weak_ptr<bool>(m_alive), endpoint, key, account, alias, lifted] {
            if (alive.expired()) return false;
            // During the capture lifted is false, so the owner check ignores suppression; from the
            // moment it is set, suppressing the peer again ends the wave.
            return sociableEndpoint == endpoint && discoveryKey() == key && accountId() == account &&
                   wavePeerAllowed(alias, !*lifted);
        };
        std::shared_ptr<SociableRequestScope> scope;
        try {
            scope = endpoint->capture(std::move(owner), true, true);
        } catch (const Error& error) {
            // An endpoint that refuses the capture means no wave rather than a failed request;
            // exceptions other than Error still reach the caller.
            if (const auto& logging = m_ports.dependencies.logging) {
                logging->logger().warning(std::string("Wave not captured: ") + error.what());
            }
            return std::nullopt;
        }
        *lifted = true;
        // Records whom the wave is for, so wavePending can find it by alias or person. The table
        // refers to the scope weakly and does not prolong it.
        waveTargets.emplace_back(scope, WaveTarget{alias, person});
        WaveRequestScope captured;
        captured.scope = scope;
        captured.retire = [scope] { scope->retire(); };
        return captured;
    };
    hooks.retireWaveRequest = [this](SessionHandle handle) -> QCoro::Task<void> {
        // Handles that are not views of a SecureSession, or whose session is gone, have no wave to
        // retire. The handle stays in the coroutine frame, so a shared session lives until the
        // retiring has ended.
        const auto* view = dynamic_cast<const SecureSessionView*>(handle.get());
        SecureSession* session = view ? view->session() : nullptr;
        if (session == nullptr) co_return;
        auto retiring = retireWaveRequest(*session);
        co_await retiring;
    };

    MeshPairingExchange& exchange = m_ports.meshPairing;
    exchange.requests.retireWaveRequest = [this](SecureSession& session) -> QCoro::Task<void> {
        auto retiring = retireWaveRequest(session);
        co_await retiring;
    };
    exchange.waves.begin = [this](const MeshPeer& peer, const std::string& sessionId, bool verificationOnly,
                                  bool inPerson, std::shared_ptr<const MeshIdentity> discovery,
                                  bool& refused) -> std::shared_ptr<void> {
        // The pairing crosses this interface as shared_ptr<void>. The casts in the next two hooks
        // are valid only for pointers that came from here, so the exchange must hand them back
        // unchanged.
        return beginPairing(peer.profile.id, peer.profile, sessionId, verificationOnly, inPerson, std::move(discovery),
                            refused);
    };
    exchange.waves.configure = [this](const std::shared_ptr<void>& wave, SecureSessionOptions& options,
                                      std::function<bool()> additionStillAllowed) {
        configurePairing(std::static_pointer_cast<WavePairing>(wave), options, std::move(additionStillAllowed));
    };
    exchange.waves.registerSession = [this](const std::shared_ptr<void>& wave, const std::string& alias,
                                            const std::shared_ptr<SecureSession>& session) {
        registerPairing(std::static_pointer_cast<WavePairing>(wave), alias, session);
    };
    exchange.waves.bandCurrent = [this](const SecureSession& session) {
        const auto scope = scopeOf(session);
        return scope && scope->currentBand().has_value();
    };
    exchange.waves.channel = [this](const SecureSession& session) { return channelOf(session); };
    exchange.waves.announce = [this](SecureSession& session) { return announce(session); };
    exchange.waves.forget = [this](const SecureSession& session) { forgetSession(session); };

    m_ports.meshPrivate.pairing.sociableAttached = [this] { return attached(); };

    TransportLifeHooks& life = m_ports.lifeHooks;
    life.refreshSociableRequests = [this] { refreshSociableRequests(); };
    // The caller does not wait; the closure is tracked and awaited by settleWaves.
    life.retireWaveRequest = [this](SecureSession& session) { (void)retireWaveRequest(session); };
    life.carriesWave = [](const SecureSession& session) { return sociableHasBand(session); };
    // The other feature endpoints close after the sociable one.
    auto closeOthers = std::move(life.closeFeatureEndpoints);
    life.closeFeatureEndpoints = [this, closeOthers]() -> QCoro::Task<void> {
        // The hook set earlier was moved into closeOthers and runs after the endpoint has closed.
        // A hook assigned after this point would replace the whole chain, not join it.
        auto closing = closeEndpoint();
        co_await closing;
        if (closeOthers) {
            auto others = closeOthers();
            co_await others;
        }
    };
    auto settleOthers = std::move(life.settleWaves);
    life.settleWaves = [this, settleOthers]() -> QCoro::Task<void> {
        // The order is the reverse of closing: the earlier hook settles first, and the sociable
        // tables are emptied last.
        if (settleOthers) {
            auto others = settleOthers();
            co_await others;
        }
        auto settling = settleWaves();
        co_await settling;
    };
}

}  // namespace ulvox::transport
