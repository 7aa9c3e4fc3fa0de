/*
 * Takes a contact out of the transport, the contact book and the discovery identity, and carries
 * out the refusals that may lead there. A reset first makes running work stale by raising
 * revisions, then withdraws what the contact was granted, gathers its sessions, erases its records
 * and finally closes what was gathered. The profile is announced only after that. The refusals
 * identify the contact before they end the request, then hand over to the reset where one is due.
 * Failures inside a reset are collected rather than thrown at once, so each later step must
 * tolerate an earlier one having failed.
 */
#include "ulvoxen_app/transport_service/contacts/contact_revocation.h"

#include <exception>
#include <vector>

#include "ulvox_async/async_log.h"
#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/transport_service/contacts/pairing_requests.h"

namespace ulvox {

namespace {

// Runs every step of a revocation, keeping the first failure for the end.
class RevocationSteps {
public:
    explicit RevocationSteps(PairingHooks& hooks) : m_hooks(hooks) {}

    // For synchronous steps: an exception ends only the callable it came from, so work that must
    // happen regardless belongs in a step of its own.
    template <typename Step>
    void run(Step step) {
        try {
            step();
        } catch (...) {
            keep(std::current_exception());
        }
    }

    template <typename T>
    QCoro::Task<void> await(QCoro::Task<T> task) {
        try {
            co_await std::move(task);
        } catch (...) {
            keep(std::current_exception());
        }
    }

    // For work started earlier and shared; a result that is already completed passes straight
    // through.
    QCoro::Task<void> await(SharedResult<void> result) {
        try {
            co_await result;
        } catch (...) {
            keep(std::current_exception());
        }
    }

    // Has to be the last call of a revocation, since without it the caller would take a failed one
    // for a success.
    void finish() {
        if (m_first) std::rethrow_exception(m_first);
    }

private:
    // If the second and fifth steps fail, both are logged and the second one's error is thrown.
    // The description is made before the error is moved away.
    void keep(std::exception_ptr error) {
        m_hooks.warn("Revocation step failed: " + describeException(error));
        if (!m_first) m_first = std::move(error);
    }

    PairingHooks& m_hooks;
    std::exception_ptr m_first;
};

// Catches its own failure because no caller awaits it; the hooks must live until the close ends.
QCoro::Task<void> closeRevokedSession(SessionHandle session, PairingHooks& hooks) {
    try {
        co_await session->close(kPairingRevoked);
    } catch (...) {
        hooks.warn("Revoked session did not close: " + describeException(std::current_exception()));
    }
}

}  // namespace

ContactRevocation::ContactRevocation(ContactState& state, PairingRequests& requests, PairingHooks& hooks,
                                     RevocationCollaborators& collaborators)
    : m_state(state), m_requests(requests), m_hooks(hooks), m_collaborators(collaborators) {}

ContactRevocation::~ContactRevocation() = default;

// An empty result never equals a contact id, so a session without a profile simply does not match
// in the comparisons of resetPairing.
std::optional<std::string> ContactRevocation::recognizedAs(const std::optional<PeerProfile>& profile) const {
    if (!profile) return std::nullopt;
    return m_hooks.recognizedContact(*profile);
}

QCoro::Task<void> ContactRevocation::resetPairing(std::string contactId) {
    const std::string id = contactId;
    RevocationSteps steps(m_hooks);
    steps.run([&] { m_hooks.retireContactIdentityChange(id); });
    steps.run([&] {
        if (m_collaborators.hasHotspotApprovals()) m_collaborators.revokeHotspotApprovals(id);
    });
    steps.run([&] { m_collaborators.clearResumeCapabilities(id); });
    // Raised before the first await. A contact recording admitted under the previous generation
    // then fails its check at its next step instead of recording the contact anew while the reset
    // is suspended.
    m_state.raiseContactGeneration(id);
    m_state.raiseConversationRevision(id);
    steps.run([&] { m_collaborators.withdrawIntroductions(id); });
    // Started here because the fingerprint comes from the known identities, which are erased
    // below. It is awaited further down; for an unknown contact it stays completed.
    SharedResult<void> withdrawal = SharedResult<void>::completed();
    steps.run([&] {
        if (const std::string* fingerprint = m_state.knownIdentities.value().find(id)) {
            withdrawal = SharedResult<void>::fromTask(m_collaborators.withdrawDeferredPrekeys(*fingerprint));
        }
    });
    m_state.raisePairingRevision();
    if (m_collaborators.hasFastLaneCoordinator()) co_await steps.await(m_collaborators.revokeFastLanes(id));
    co_await steps.await(m_collaborators.revokeFileAccess(id));
    co_await steps.await(m_hooks.closePrivateMeshSession(id, kPairingRevoked));
    // Suppressed from here until the sessions are dealt with. The awaits between go through the
    // steps, so a failing one does not keep the suppression from being lifted.
    m_state.suppressedPeers.insert(id);

    std::vector<SessionHandle> directs;
    std::vector<std::string> aliases;
    // Only gathers, while the identity records still exist. A session matches by its authenticated
    // id or by the contact its profile is recognized as, which also finds one that has not
    // authenticated yet.
    steps.run([&] {
        for (const auto& entry : m_hooks.directSessions()) {
            if (!entry.session) continue;
            if (entry.session->authenticatedPeerId() == id || recognizedAs(entry.session->helloProfile()) == id) {
                directs.push_back(entry.session);
            }
        }
        for (const auto& alias : m_hooks.pairingSessionAliases()) {
            const auto session = m_hooks.pairingSession(alias);
            if (!session) continue;
            auto profile = session->helloProfile();
            // A pairing that has not received a hello is judged by the profile the mesh peer
            // shows.
            if (!profile) {
                if (auto peer = m_hooks.meshPeer(alias)) profile = peer->profile;
            }
            if (session->authenticatedPeerId() == id || recognizedAs(profile) == id) aliases.push_back(alias);
        }
        for (const auto& peer : m_hooks.knownPeers()) {
            if (m_hooks.authenticatedContact(peer.alias) == id || m_hooks.recognizedContact(peer.profile) == id) {
                m_hooks.removeInviteCooldown(peer.alias);
            }
        }
    });

    steps.run([&] {
        auto verified = m_state.verifiedIdentities.value();
        if (verified.erase(id)) m_state.verifiedIdentities = std::move(verified);
        auto known = m_state.knownIdentities.value();
        if (known.erase(id)) m_state.knownIdentities = std::move(known);
        m_state.consentDeadlines.erase(id);
        m_requests.removeVerificationUnderWay(id);
    });
    // A step of its own, so a verification waiting for a slot is woken even if the erasing failed;
    // it then sees the changed contact and gives up.
    steps.run([&] { m_requests.signalPairingSlot(); });
    steps.run([&] {
        auto choices = m_state.recognitionChoices.value();
        if (choices.erase(id)) m_state.recognitionChoices = std::move(choices);
    });
    co_await steps.await(m_collaborators.unregisterConnection(id));
    co_await steps.await(m_collaborators.forgetContact(id));
    co_await steps.await(m_collaborators.removeTrustedPeer(id));
    co_await steps.await(withdrawal);
    steps.run([&] {
        // The loop over known peers cleared cooldowns by alias; this one is stored under the
        // contact id itself.
        m_hooks.removeInviteCooldown(id);
        m_hooks.removePairedAliases(id);
    });

    for (const auto& session : directs) {
        if (session->runsAsWaveRequest()) {
            co_await steps.await(m_hooks.retireWaveRequest(session));
        } else {
            // Not waited for; a failed close is only logged.
            m_owner.start([session, this] { return closeRevokedSession(session, m_hooks); }, "revoked session close");
        }
    }
    for (const auto& alias : aliases) {
        // Looked up again because the session may have gone during the awaits since the alias was
        // gathered. The request under the alias is removed even then.
        const auto session = m_hooks.pairingSession(alias);
        if (session && session->runsAsWaveRequest()) {
            co_await steps.await(m_hooks.retireWaveRequest(session));
        } else {
            steps.run([&] { m_requests.removeRequest(alias); });
        }
    }
    co_await steps.await(m_collaborators.deleteMeshPeerPins());
    m_state.suppressedPeers.erase(id);
    co_await steps.await(m_hooks.announceProfile());
    co_await steps.await(m_collaborators.refreshPeers());
    steps.finish();
}

// Declining normally refuses one conversation and leaves the pairing alone. The full reset follows
// only when the authenticated peer is not the one its hello named.
QCoro::Task<void> ContactRevocation::declineConversation(SessionHandle session) {
    const auto hello = session->helloProfile();
    if (hello) m_state.suppressedPeers.insert(hello->id);
    if (session->isWaveRequest() && !session->connectedAndOpen()) {
        co_await m_hooks.retireWaveRequest(session);
        co_return;
    }
    const auto authenticated = session->authenticatedPeerId();
    // Example: a hello from "a" on a session authenticated as "b" revokes "b"; with "a" in both
    // places only the conversation is declined. A missing hello also revokes, and without
    // authentication nothing does.
    const bool revoke = authenticated && (!hello || hello->id != *authenticated);
    if (authenticated) {
        m_state.raiseConversationRevision(*authenticated);
    } else if (hello) {
        m_state.raiseConversationRevision(hello->id);
    }
    // Raised before the decline suspends, so work begun under the old generation is stale by then;
    // resetPairing raises it once more.
    if (revoke) {
        m_state.raiseContactGeneration(*authenticated);
        m_state.raisePairingRevision();
    }
    co_await session->decline();
    if (revoke) co_await resetPairing(*authenticated);
}

// A wave request that never connected is retired; a connected one is declined like any other
// session.
QCoro::Task<void> ContactRevocation::declineOrRetire(SessionHandle session) {
    if (!session->isWaveRequest() || session->connectedAndOpen()) {
        co_await session->decline();
    } else {
        co_await m_hooks.retireWaveRequest(session);
    }
}

QCoro::Task<void> ContactRevocation::resetRequest(SessionHandle session) {
    // The contact is resolved before the session ends. A hello that leads to no authenticated
    // contact gets the refusal but no reset.
    const auto helloId = session->helloProfileId();
    const auto contact = helloId ? m_hooks.authenticatedContact(*helloId) : std::nullopt;
    co_await declineOrRetire(session);
    if (contact) co_await resetPairing(*contact);
}

QCoro::Task<void> ContactRevocation::blockRequest(SessionHandle session) {
    const auto helloId = session->helloProfileId();
    auto id = helloId ? m_hooks.authenticatedContact(*helloId) : std::nullopt;
    if (!id) id = session->authenticatedPeerId();
    SharedResult<void> waveRetired = SharedResult<void>::completed();
    // Started before the blacklisting and awaited after the decline, so the wave does not stay up
    // while the blacklist is written.
    if (session->isWaveRequest()) waveRetired = SharedResult<void>::fromTask(m_hooks.retireWaveRequest(session));
    // Without a known peer there is nobody to blacklist: the request is
    // still declined.
    if (id) co_await m_collaborators.addToBlacklist(*id);
    co_await session->decline();
    co_await waveRetired;
    // A sender who is not a known contact has no pairing to reset, so blacklisting and declining
    // are enough.
    if (id && m_state.knownIdentities.value().contains(*id)) co_await resetPairing(*id);
}

}  // namespace ulvox
