// Attachment and admission of LAN connections.
#include "ulvox_transport/lan/lan_attachment.h"

#include <exception>
#include <utility>

#include <QCoroTask>

#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/lan/app_invitation.h"
#include "ulvox_transport/lan/fixed_group_lan_purpose.h"
#include "ulvox_transport/lan/lan_commitment.h"
#include "ulvox_transport/lan/lan_invitation_host.h"
#include "ulvox_transport/lan/lan_log.h"
#include "ulvox_transport/lan/lan_transport_state.h"

namespace ulvox {

// What the session's callbacks know of their attachment.
struct LanAttachState {
    bool invitation = false;
    bool incoming = false;
    // The contact whose proof was accepted in step 4. It is cleared again when the proof was used
    // before, and admitPeer() holds the peer to its alias.
    std::optional<AdmittedContact> verified;
    // Outgoing: the contact being called. When the first frame of an incoming connection is read,
    // this becomes the contact its proof established, or none.
    std::optional<std::string> contactId;
    // Set just before an invitation's contact is recorded; from then on contactRecordingCurrent no
    // longer asks whether the invitation is live.
    bool recorded = false;
    std::optional<LanInvitationLink> invitationQr;
    // Asked for an invitation that has no host; when empty, that invitation counts as not live.
    std::function<bool()> invitationCurrent;
    // The opener's own check; when empty, it raises no objection.
    std::function<bool()> openingCurrent;
    std::weak_ptr<LanInvitationHost> invitationHost;
    // Whether the connection came through an invitation host (which may be gone).
    bool hosted = false;
    // Taken from the host at the start, so hostGate can still ask with it after the host is gone.
    std::shared_ptr<const int> temporaryOwner;
    // Empty until the session is built and again once it is destroyed, so the callbacks test it
    // before use.
    QPointer<SecureSession> session;
};

namespace {

// With a wave band on either side, admitPeer() does not compare the alias with the proof and does
// not let a trusted peer skip the pairing limit.
bool lanWaveExchange(const SecureSession& session) {
    return session.localWaveBand().has_value() || session.peerWaveBand().has_value();
}

// A missing check is no objection; just a check that is there and says no counts.
bool lanAnswersFalse(const std::function<bool()>& check) { return check && !check(); }

// Awaits a close and drops its failure: the caller's own failure matters.
QCoro::Task<void> closeLanQuietly(SharedResult<void> closing) {
    try {
        co_await closing;
    } catch (const std::exception& error) {
        qCDebug(lcLan) << "close after a failed attachment failed:" << error.what();
    }
}

}  // namespace

// Takes a socket through the gate, the first frame, the building of the session, its registration
// and its start. A failure closes what exists at that point and is then thrown to the caller. A
// fixed-group connection leaves early, with the session of its own peer.
QCoro::Task<QPointer<SecureSession>> LanAttachment::attach(LanTransport::Impl& t,
                                                           std::unique_ptr<WebSocketFrameLink> socket,
                                                           LanAttachOptions options) {
    // Shared, because the session's callbacks hold it and are called after this coroutine has
    // returned.
    auto state = std::make_shared<LanAttachState>();
    const auto host = options.invitationHost.lock();
    state->hosted = host != nullptr;
    state->invitationHost = options.invitationHost;
    state->temporaryOwner = host ? host->temporaryOwner() : nullptr;
    state->invitation = options.invitationQr.has_value() || state->hosted;
    state->incoming = !options.outgoing;
    state->contactId = options.connect.contactId;
    state->invitationQr = options.invitationQr;
    state->invitationCurrent = options.invitationCurrent;
    state->openingCurrent = options.connect.openingCurrent;
    // The callbacks can outlive the transport, so they go through this pointer and refuse when it
    // is empty.
    QPointer<LanTransport> transport(&t.q);
    const auto token = t.tasks.token();

    // Asked again after each wait that matters, since an invitation can end at any moment. A
    // connection without an invitation passes; one with an invitation needs the in-person addition
    // to be active, and a missing check for that counts as inactive.
    const auto invitationLive = [transport, state]() -> bool {
        if (!state->invitation) return true;
        if (!transport || !transport->d->inPersonAdditionActive || !transport->d->inPersonAdditionActive()) return false;
        if (state->hosted) {
            const auto invitationHost = state->invitationHost.lock();
            return invitationHost && invitationHost->current();
        }
        return state->invitationCurrent && state->invitationCurrent();
    };
    const auto hostGate = [transport, state]() -> bool {
        return transport && transport->d->canHostInvitation(state->temporaryOwner);
    };

    // 1. The gate.
    const bool incoming = state->incoming;
    // Past the shared pending limit, a connection of the main host may still
    // come in to show a contact's proof; it goes if its first frame has none.
    const bool mayProve = incoming && !state->invitation && t.options.verifyAdmission;
    const int pending = incoming ? t.pendingInbound() : 0;
    // The count does not include this connection. Were the limit 8 and the extra places 2, the
    // ninth and tenth would come in for contacts only and the eleventh would be closed at the
    // gate.
    const bool forContactsOnly = pending >= LanTransport::kMaxPendingInbound;
    const int pendingLimit = LanTransport::kMaxPendingInbound + (mayProve ? LanTransport::kPendingForContacts : 0);
    // A canConnect that says no refuses only hosted connections here. For an ordinary incoming one
    // it makes step 4 read the first frame, where a verified contact or a sociable setup can still
    // carry it on.
    const bool gateOpen = hostGate() && invitationLive() && !(state->hosted && lanAnswersFalse(t.canConnect)) &&
                          t.sessionReservations() < t.options.maxSessions &&
                          (!incoming || (pending < pendingLimit &&
                                         // Counting this one: one unadmitted connection per address.
                                         t.pendingFrom(options.source) + 1 < LanTransport::kMaxPendingFromAddress));
    // Whichever condition failed, the peer sees the session limit and the caller too many
    // connections.
    if (!gateOpen) {
        auto closing = socket->close(LanTransport::kSessionLimitCode, LanTransport::kSessionLimit);
        co_await std::move(closing);
        throw StateError(kTooManyConnections);
    }

    // 2 and 3. Fixed-group candidates and the sociable setup.
    const bool fixedCandidate =
        incoming && !state->invitation && options.fixedGroupGeneration.has_value() && t.options.admitFixedGroup;
    auto entry = std::make_shared<LanSessionEntry>();
    // The prefix stands between socket and session: step 4 takes the first frame from it, and
    // replay() later hands the session what arrived meanwhile. A caller that already holds one
    // passes it in.
    entry->prefix = options.holding ? std::move(options.holding) : std::make_unique<LanPrefix>(*socket);
    // A fixed-group candidate gets its setup only after its first frame turns out not to ask for a
    // group. An invitation gets none.
    if (!state->invitation && !fixedCandidate && t.options.createSociableSession) {
        std::exception_ptr failure;
        try {
            entry->setup = t.options.createSociableSession();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            auto closing = socket->close(LanTransport::kSessionLimitCode, LanTransport::kSessionLimit);
            co_await std::move(closing);
            std::rethrow_exception(failure);
        }
    }

    // 4. The first frame of an incoming connection.
    auto handshakeTimeout = LanTransport::kAdmissionTime;
    // Read only when the first frame can decide something. Otherwise the session is built at once
    // and has the whole admission time for its handshake.
    const bool readFirst = incoming && !state->invitation &&
                           (fixedCandidate || entry->setup || t.options.verifyAdmission ||
                            lanAnswersFalse(t.canConnect));
    if (readFirst) {
        const auto started = t.timers.now();
        LanPrefix* prefix = entry->prefix.get();
        // Listed under its source address while the frame is awaited. Each way out below has to
        // take it off again.
        t.pendingPrefixes[prefix] = options.source;
        std::exception_ptr failure;
        try {
            auto waiting = withTimeout(t.timers, LanTransport::kAdmissionTime, prefix->firstItem(),
                                       std::string("Handshake timed out"), token);
            auto first = co_await std::move(waiting);
            // The transport can be disposed of during the wait.
            if (t.disposed) throw StateError("Transport disposed");
            const auto commitment = readLanCommitment(first);
            // The first frame and the handshake share one allowance. Were it 10 seconds and the
            // frame took 3, the session would get 7. The cast cuts to whole milliseconds, so a
            // rest of less than one counts as timed out.
            const auto remaining =
                std::chrono::duration_cast<std::chrono::milliseconds>(LanTransport::kAdmissionTime - (t.timers.now() - started));
            if (remaining <= std::chrono::milliseconds::zero()) throw TimeoutError("Handshake timed out");
            handshakeTimeout = remaining;
            // Only an admission that names a fixed group goes this way; a candidate without it
            // carries on as an ordinary connection.
            if (fixedCandidate && commitment && commitment->admission.contains("fixedGroup")) {
                if (!commitment->hash.isBytes()) throw FormatError("Invalid local group admission");
                auto pairing = t.fixedGroupPurpose(*commitment->admission.find("fixedGroup"),
                                                   *commitment->hash.bytes(), *options.fixedGroupGeneration);
                if (t.fixedGroupSlotInUse(*pairing)) throw StateError(LanFixedGroupPeer::kUnavailable);
                // Taken off the list first, because the reservation takes over both socket and
                // prefix. Steps 5 and 6 are not run for this connection.
                t.pendingPrefixes.erase(prefix);
                auto peer = t.reserveFixedGroup(std::move(socket), std::move(pairing), *options.fixedGroupGeneration,
                                                remaining, std::move(entry->prefix), options.source);
                co_return QPointer<SecureSession>(&peer->session());
            }
            if (fixedCandidate && t.options.createSociableSession) entry->setup = t.options.createSociableSession();
            const bool presented = commitment.has_value();
            bool replayed = false;
            if (presented && commitment->hash.isBytes() && t.options.verifyAdmission) {
                try {
                    state->verified = t.options.verifyAdmission(*commitment->hash.bytes(), commitment->admission);
                } catch (...) {
                    // With a sociable setup a failed proof is not fatal: the connection goes on
                    // with no verified contact. Without one, the error ends it.
                    if (!entry->setup) throw;
                    qCDebug(lcLan) << "admission proof unverified; taken as a sociable connection";
                }
                // Asked only for a proof that verified. A repeated proof loses its contact, so it
                // cannot bring a second connection in under that contact's name.
                if (state->verified && !t.firstAdmission(*commitment->hash.bytes())) {
                    state->verified.reset();
                    replayed = true;
                    if (entry->setup) qCInfo(lcLan) << "admission proof used again; taken as a sociable connection";
                }
            }
            // Comes first because past the pending limit a sociable setup does not help; only a
            // verified contact stays.
            if (forContactsOnly && !state->verified) throw StateError(kTooManyConnections);
            // Has to precede the next check: a replay has also lost its verified contact and would
            // otherwise be reported as an unavailable proof.
            if (replayed && !entry->setup) throw StateError(LanTransport::kAdmissionReplayed);
            if (presented && !state->verified && !entry->setup) throw StateError("Recognition proof unavailable");
            // Reached without a setup only by a verified contact or by a peer that showed no
            // proof. The latter may go on as a stranger unless canConnect says no.
            if (!entry->setup && lanAnswersFalse(t.canConnect) && !state->verified) {
                throw StateError("Contact permission required");
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            if (entry->setup) entry->setup->release();
            t.pendingPrefixes.erase(prefix);
            if (entry->prefix) entry->prefix->cancel();
            // Socket and prefix may already have been moved into a fixed-group reservation that
            // then threw, hence the null checks.
            if (socket) {
                auto closing = socket->close();
                co_await std::move(closing);
            }
            std::rethrow_exception(failure);
        }
        // Replaces what the caller passed in: for an incoming connection that was read, only the
        // proof says who the contact is.
        state->contactId = state->verified ? std::optional<std::string>(state->verified->contactId) : std::nullopt;
        t.pendingPrefixes.erase(prefix);
    }

    // 5. The session.
    FrameLink& link = *entry->prefix;
    const auto& o = t.options;
    auto sessionOptions = SecureSessionOptions::lan(handshakeTimeout);
    sessionOptions.supportsPrivateReactions = o.supportsPrivateReactions;
    sessionOptions.supportsContactCards = o.supportsContactCards;
    sessionOptions.supportsDeferredPrekeys = o.supportsDeferredPrekeys && o.supportsDeferredPrekeys();
    // Offered only together with deferred prekeys, whatever its own check says.
    sessionOptions.supportsPrivateInternet =
        sessionOptions.supportsDeferredPrekeys && o.supportsPrivateInternet && o.supportsPrivateInternet();
    sessionOptions.supportsSociable = entry->setup != nullptr;
    sessionOptions.requestedByUser = options.connect.requestedByUser;
    if (options.connect.requestedByUser) sessionOptions.requestedConversationAt = options.connect.requestedConversationAt;
    // Required outright for an invitation, and for a call the user asked for while an in-person
    // addition is active. The callback below decides the other cases by profile, when the session
    // asks.
    sessionOptions.requireCodeApproval =
        state->invitation || (options.outgoing && options.connect.requestedByUser && t.inPersonAdditionActive &&
                              t.inPersonAdditionActive());
    sessionOptions.requireCodeApprovalFor = [transport](const PeerProfile& profile) {
        if (!transport) return false;
        const auto& d = *transport->d;
        const bool trusted = d.options.isTrusted && d.options.isTrusted(profile);
        return d.inPersonAdditionActive && d.inPersonAdditionActive() && !trusted;
    };
    // Only an automatic call to a known contact with a known alias carries a proof. The proof is
    // made over the hash the session supplies, and none is sent when the transport is gone or
    // createAdmission gives none.
    if (options.outgoing && !options.connect.requestedByUser && options.connect.contactId &&
        options.connect.recipientAlias) {
        sessionOptions.commitAdmission = [transport, contactId = *options.connect.contactId,
                                          alias = *options.connect.recipientAlias](const Bytes& hash) -> std::optional<Value> {
            if (!transport || !transport->d->options.createAdmission) return std::nullopt;
            auto admission = transport->d->options.createAdmission(contactId, alias, hash);
            if (!admission) return std::nullopt;
            return Value(std::move(*admission));
        };
    }
    sessionOptions.currentDiscovery = o.currentDiscovery;
    sessionOptions.authorizeAutomatic = o.isTrusted;
    // Applied before the callbacks below are set, so that the setup cannot replace the invitation
    // checks. Its own admitPublicPeer is kept aside and asked after them.
    if (entry->setup) entry->setup->applyTo(sessionOptions);
    const auto setupPublicPeer = sessionOptions.admitPublicPeer;
    sessionOptions.admitPublicPeer = [state, invitationLive, setupPublicPeer](const PeerProfile& profile) {
        if (!invitationLive()) return false;
        // A scanned invitation admits only the profile it matches; one that has no way to match
        // refuses everybody.
        if (state->invitationQr && (!state->invitationQr->matches || !state->invitationQr->matches(profile))) {
            return false;
        }
        return setupPublicPeer ? setupPublicPeer(profile) : true;
    };
    sessionOptions.admitPeer = [transport, state, invitationLive](PeerProfile profile) {
        return admitPeer(transport, state, invitationLive, std::move(profile));
    };
    sessionOptions.verifyPrivatePeer = [transport, state, invitationLive](PeerProfile publicPeer, PeerProfile privatePeer,
                                                                          bool automatic) {
        return verifyPrivatePeer(transport, state, invitationLive, std::move(publicPeer), std::move(privatePeer),
                                 automatic);
    };
    // Stays false until step 6 enters the session in t.sessions, and turns false again when it is
    // removed. Once the contact is being recorded, the invitation and its claim may end without
    // stopping it.
    const auto contactRecordingCurrent = [transport, state, invitationLive, hostGate]() -> bool {
        if (!transport || transport->d->disposed || !state->session) return false;
        const auto& d = *transport->d;
        if (!d.sessions.contains(state->session.data()) || !hostGate()) return false;
        if (state->recorded) return true;
        return invitationLive() && claimCurrent(*state);
    };
    sessionOptions.contactRecordingCurrent = contactRecordingCurrent;
    // The opener may withdraw until the contact is recorded; after that, consent holds for as long
    // as the recording is current.
    sessionOptions.localConsentCurrent = [state, contactRecordingCurrent] {
        return (state->recorded && contactRecordingCurrent()) || !lanAnswersFalse(state->openingCurrent);
    };
    if (o.recordPrivateContact) {
        sessionOptions.recordPrivateContact = [transport, state, contactRecordingCurrent](
                                                  SecureSession& session, ContactConfirmation confirmation) {
            return recordContact(transport, state, contactRecordingCurrent, QPointer<SecureSession>(&session),
                                 std::move(confirmation));
        };
    }
    // Runs last, so it sees the finished options and can override any of them.
    if (o.tuneSession) o.tuneSession(sessionOptions);

    PeerProfile announced = t.publicProfile();
    // A known contact may be shown a profile of its own. With a sociable setup, or when the option
    // has none for this contact, the public profile stays.
    if (state->contactId && !entry->setup && o.publicProfileForContact) {
        if (auto forContact = o.publicProfileForContact(*state->contactId)) announced = std::move(*forContact);
    }
    std::exception_ptr buildFailure;
    try {
        entry->session = std::make_unique<SecureSession>(
            t.timers, o.clock, link, t.identity, options.outgoing, t.localProfile(), t.currentAlias(),
            std::move(announced), std::move(sessionOptions));
    } catch (...) {
        buildFailure = std::current_exception();
    }
    if (buildFailure) {
        const auto failure = buildFailure;
        // No session exists yet to close the link, so setup, prefix and socket are each ended
        // here.
        if (entry->setup) entry->setup->release();
        if (entry->prefix) entry->prefix->cancel();
        auto closing = socket->close();
        co_await std::move(closing);
        std::rethrow_exception(failure);
    }
    // Moving the pointer leaves the socket object where it is, so the prefix built on it still
    // reaches it. From here on the connection is closed through the session.
    entry->socket = std::move(socket);
    SecureSession* session = entry->session.get();
    state->session = session;
    // The session listens now: what waited behind the first frame follows it.
    entry->prefix->replay();

    // 6. Ownership.
    if (!(hostGate() && invitationLive())) {
        // The right to connect may have lapsed while the first frame was awaited, so both checks
        // are repeated before the session is registered.
        if (entry->setup) entry->setup->release();
        if (entry->prefix) entry->prefix->cancel();
        auto retiring = closeLanQuietly(session->close("Connection retired"));
        co_await std::move(retiring);
        throw StateError("Local connection unavailable");
    }
    std::exception_ptr ownFailure;
    try {
        if (lanAnswersFalse(options.connect.openingCurrent)) throw StateError("Original local connection retired");
        // Binding and onOwned come before registration. If either throws, there is no entry to
        // take back: the session is closed and dies with the local entry.
        if (entry->setup) entry->setup->bind(*session);
        if (options.connect.onOwned) options.connect.onOwned(*session);
    } catch (...) {
        ownFailure = std::current_exception();
    }
    if (ownFailure) {
        if (entry->setup) entry->setup->release();
        auto retiring = closeLanQuietly(session->close("Session setup unavailable"));
        co_await std::move(retiring);
        std::rethrow_exception(ownFailure);
    }
    if (incoming) {
        // Counted as inbound until admitPeer() takes it out.
        t.inboundSessions.insert(session);
        t.sessionSources[session] = options.source;
    }
    entry->invitationHost = options.invitationHost;
    entry->invitationChannel = options.invitationChannel;
    if (options.invitationChannel) options.invitationChannel->setSession(session);
    // From here the transport's map keeps the entry, and with it the session, beyond this
    // coroutine.
    t.sessions[session] = entry;
    LanTransport* owner = &t.q;
    // Connected before start(), so that no state change of the handshake is missed. The transport
    // is the context object, so the connection ends with it.
    QObject::connect(session, &SecureSession::stateChanged, owner, [owner, session](SessionState changed) {
        owner->d->onSessionState(session, changed);
    });
    Q_EMIT t.q.sessionOpened(QPointer<SecureSession>(session));

    std::exception_ptr startFailure;
    try {
        auto starting = withCancellation(token, session->start());
        co_await std::move(starting);
    } catch (...) {
        startFailure = std::current_exception();
    }
    if (startFailure) {
        // Transport or session may have gone during the wait, so the raw pointer is used only
        // while both still exist.
        if (transport && state->session) {
            auto failing = closeLanQuietly(session->close("Connection failed"));
            co_await std::move(failing);
        }
        std::rethrow_exception(startFailure);
    }
    co_return QPointer<SecureSession>(session);
}

QCoro::Task<bool> LanAttachment::admitPeer(QPointer<LanTransport> transport, std::shared_ptr<LanAttachState> state,
                                           std::function<bool()> invitationLive, PeerProfile profile) {
    // A verified proof names an alias, and the peer has to present that same one. Without this, a
    // proof made for one contact could carry in a different profile.
    if (state->session && !lanWaveExchange(*state->session) && state->verified && profile.id != state->verified->alias) {
        co_return false;
    }
    if (transport && transport->d->options.admitPeer) {
        auto asking = transport->d->options.admitPeer(profile);
        const bool admitted = co_await std::move(asking);
        if (!admitted) co_return false;
    }
    // Everything is checked again, because the question above may have waited while the session
    // closed or the invitation ended.
    if (!transport || !state->session || state->session->state() == SessionState::closed || !invitationLive()) {
        co_return false;
    }
    auto& d = *transport->d;
    SecureSession* session = state->session.data();
    if (state->hosted) {
        const auto host = state->invitationHost.lock();
        if (!host) co_return false;
        const auto& invitation = host->invitation();
        // The invitation is claimed for this session with its token; no claim means no admission.
        // The host keeps the claim, and claimCurrent() later asks the host about it.
        auto claim = invitation->claim(*session, invitation->token());
        if (!claim) co_return false;
        host->keepClaim(session, std::move(claim));
    }
    // No longer pending, even if the pairing limit below refuses it.
    d.inboundSessions.erase(session);
    const bool trusted = d.options.isTrusted && d.options.isTrusted(profile);
    // A trusted peer takes no pairing place. An invitation or a wave band does need one, trusted
    // or not.
    if (!state->invitation && trusted && !lanWaveExchange(*session)) co_return true;
    // Were the limit 4, the fourth session would find 3 in the set and get in, and the fifth would
    // be refused.
    if (static_cast<int>(d.pairingSessions.size()) < LanTransport::kMaxPairingSessions) {
        d.pairingSessions.insert(session);
        co_return true;
    }
    co_return false;
}

QCoro::Task<bool> LanAttachment::verifyPrivatePeer(QPointer<LanTransport> transport,
                                                   std::shared_ptr<LanAttachState> state,
                                                   std::function<bool()> invitationLive, PeerProfile publicPeer,
                                                   PeerProfile privatePeer, bool automatic) {
    // Invitation and claim are tested before the question and again in the return, since either
    // can end while the answer is awaited.
    if (!invitationLive() || !claimCurrent(*state)) co_return false;
    // The private identity has to be the contact that was called or proved; with no contact known,
    // any identity passes this line.
    if (state->contactId && privatePeer.id != *state->contactId) co_return false;
    if (transport && transport->d->options.verifyPrivateSessionPeer && state->session) {
        auto asking = transport->d->options.verifyPrivateSessionPeer(*state->session, std::move(publicPeer),
                                                                     std::move(privatePeer), automatic);
        const bool verified = co_await std::move(asking);
        if (!verified) co_return false;
    }
    co_return invitationLive() && claimCurrent(*state);
}

bool LanAttachment::claimCurrent(const LanAttachState& state) {
    // Only a hosted connection has a claim to lose.
    if (!state.hosted) return true;
    const auto host = state.invitationHost.lock();
    return host && state.session && host->claimCurrent(state.session.data());
}

QCoro::Task<void> LanAttachment::recordContact(QPointer<LanTransport> transport, std::shared_ptr<LanAttachState> state,
                                               std::function<bool()> contactRecordingCurrent,
                                               QPointer<SecureSession> session, ContactConfirmation confirmation) {
    if (!transport || !session) throw StateError("Original local invitation retired");
    if (state->invitation) {
        // An invitation records its contact only while it is still current, the opener has not
        // withdrawn and the session's mesh relay is ready.
        if (!contactRecordingCurrent() || lanAnswersFalse(state->openingCurrent) || !session->meshRelayReady()) {
            throw StateError("Original local invitation retired");
        }
        // Set before the wait below, so that an invitation ending while the contact is being
        // stored does not retire the recording.
        state->recorded = true;
    }
    // Called without a test for empty, because attach() installs this path only when the option is
    // set.
    auto recording = transport->d->options.recordPrivateContact(*session, std::move(confirmation));
    co_await std::move(recording);
}

}  // namespace ulvox
