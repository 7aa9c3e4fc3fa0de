/*
 * Carries one gathering exchange across one mesh link by running a secure session over direct mesh
 * frames and handling its states and packets in queued steps. When joining, the arriving side
 * sends a signed intent. The host then admits it through its own engine if it owns the group, or
 * else waits for a delegated challenge to be confirmed. Resume and recovery exchanges skip the
 * intent and acknowledge an epoch or pass a grant. Successful endings, failures and the deadline
 * all lead to close(), which settles m_closing once and refuses new steps. start() must run before
 * deliver() has any effect.
 */
#include "ulvoxen_app/transport_service/gatherings/gathering_exchange.h"

#include <algorithm>
#include <utility>

#include <QCoroTask>
#include <QObject>

#include "ulvox_async/async_errors.h"
#include "ulvox_async/cancellation.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/gathering_arrival_intent.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/groups/gathering_invitation.h"
#include "ulvox_transport/groups/gathering_membership_pairing.h"
#include "ulvox_transport/groups/gathering_pairing.h"
#include "ulvox_transport/groups/group_gathering_recovery.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvox_transport/link/frame_link.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/transport_service/contacts/mesh_pairing_exchange.h"
#include "ulvoxen_app/transport_service/gatherings/gathering_offers.h"

namespace ulvox::transport {

namespace {

constexpr const char* kArrivalUnavailable = "Gathering arrival unavailable";
constexpr const char* kArrivalRetired = "Gathering arrival retired";

// Yields an empty string for a missing identity, a missing key or a value that is not text, so a
// profile without a key puts an empty field into the intent instead of throwing here.
std::string keyText(const PeerProfile& profile, const char* name) {
    if (!profile.identity) return {};
    const Value* key = profile.identity->find(name);
    return key != nullptr && key->text() != nullptr ? *key->text() : std::string();
}

bool sessionLive(const SecureSession& session) { return session.state() == SessionState::connected; }

// The arriving side's signed intent for this very session, read back as a
// received one would be.
std::shared_ptr<const GatheringArrivalIntent> arrivalIntentFor(SecureSession& session) {
    // The cast gives null for a session without a gathering pairing. A pairing that carries an
    // invitation belongs to the hosting side, which must not sign an intent, so it is refused as
    // well.
    const auto pairing = std::dynamic_pointer_cast<GatheringPairing>(session.gathering());
    const std::optional<PeerProfile>& host = session.peerProfile();
    if (!pairing || pairing->invitation() || !pairing->current() || !sessionLive(session) || !host ||
        !host->identity || !session.deviceIdentity()) {
        throw StateError(kArrivalUnavailable);
    }
    // The identity in the copied profile is replaced by the device's own public keys, so the keys
    // named in the fields belong to the same identity that signs them below.
    const ValueMap keys = session.deviceIdentity()->publicKeys();
    PeerProfile arriving = session.localProfile();
    arriving.identity = keys;
    GatheringArrivalFields fields;
    fields.gathering = pairing->join().group();
    fields.open = pairing->join().open();
    fields.hostId = host->id;
    fields.hostSigning = keyText(*host, "signing");
    fields.hostRecipient = keyText(*host, "recipient");
    // The connection id ties the intent to this session: the host hands its own connection id to
    // belongsTo() when it checks what it received.
    fields.transcript = session.connectionId();
    fields.arrivingId = arriving.id;
    fields.arrivingName = arriving.name;
    fields.arrivingSigning = keyText(arriving, "signing");
    fields.arrivingRecipient = keyText(arriving, "recipient");
    auto intent = std::make_shared<const GatheringArrivalIntent>(
        GatheringArrivalIntent::sign(fields, *session.deviceIdentity()));
    // Checked again after signing, because an intent must not leave for a pairing or session that
    // ended meanwhile. The separate message tells this case from one that was unusable from the
    // start.
    if (!pairing->current() || !sessionLive(session)) throw StateError(kArrivalRetired);
    return intent;
}

// An unknown group, an empty record or a missing local profile counts as not owned, so
// admitArrival() takes the delegation path instead of failing.
bool ownsGroup(const PrivateGroupEngine& engine, const std::string& groupId) {
    const GroupRecord* record = engine.committedGroups().find(groupId);
    if (record == nullptr || !*record || !engine.inputs().localProfile) return false;
    return (*record)->owner() == engine.inputs().localProfile().id;
}

}  // namespace

GatheringExchange::Host::~Host() = default;

GatheringExchange::GatheringExchange(Host& host, Setup setup) : m_host(host), m_setup(std::move(setup)) {}

// Dropping the subscriptions first disconnects the timer and session signals. The purpose is
// retired here too, for an exchange destroyed without close(); write() gives that same purpose to
// the router as the currency test of its frames.
GatheringExchange::~GatheringExchange() {
    m_subscriptions.reset();
    if (m_setup.purpose) m_setup.purpose->retire();
}

// The exchange must already be held by a shared_ptr, otherwise weak_from_this() is empty and the
// callbacks below do nothing. They hold weak references because the exchange owns the link, timer
// and session that store them; strong ones would form a cycle. Signals are connected before the
// session starts, so its first state change is not missed.
void GatheringExchange::start() {
    const std::weak_ptr<GatheringExchange> weak = weak_from_this();
    m_link = std::make_shared<MeshPairingLink>([weak](Bytes frame) -> QCoro::Task<void> {
        const auto self = weak.lock();
        if (!self) throw StateError(kFrameLinkClosed);
        return self->write(std::move(frame));
    });
    m_session = m_setup.makeSession(*m_link);
    // One deadline covers the whole exchange, including the time the host's user takes to answer.
    // It is not extended by progress, and close() stops it.
    m_deadline = m_host.timers().createSingleShot(kLifetime);
    m_subscriptions = std::make_unique<QObject>();
    QObject::connect(m_deadline.get(), &Timer::fired, m_subscriptions.get(), [weak] {
        if (const auto self = weak.lock()) self->closeInBackground();
    });
    m_deadline->start();
    // The packet is captured by value because the step runs in a later turn of the event loop,
    // when the signal's reference may no longer be valid.
    m_session->connectGatheringPackets(m_subscriptions.get(), [weak](const ReceivedSessionPacket& packet) {
        const auto self = weak.lock();
        if (!self) return;
        self->run([self, packet]() { return self->onPacket(packet); });
    });
    QObject::connect(m_session.get(), &SecureSession::stateChanged, m_subscriptions.get(),
                     [weak](SessionState state) {
                         const auto self = weak.lock();
                         if (!self) return;
                         self->run([self, state]() { return self->onState(state); });
                     });
    // Starting the session is a step like the others, so an exception from it reaches failed() and
    // finishClose() waits for it.
    run([session = m_session]() { return session->start(); });
}

// A missing purpose means not current, while a missing allowed callback adds no condition. Steps
// ask this again after a suspension, since a close or a retired purpose can come in between.
bool GatheringExchange::current() const {
    return !m_closing && m_setup.purpose && m_setup.purpose->current() && (!m_setup.allowed || m_setup.allowed());
}

// A confirmation is accepted only after this was called: onArrivalControl() compares the token and
// epoch that come back with the challenge held here.
void GatheringExchange::holdChallenge(std::shared_ptr<const GatheringAdmissionChallenge> challenge) {
    m_challenge = std::move(challenge);
}

// Frames that come before start() has built the session, or after closing has begun, are dropped
// without an error.
void GatheringExchange::deliver(const SecureSessionFrame& frame) {
    if (m_closing || !m_session) return;
    m_session->deliverFrame(frame);
}

// --- steps --------------------------------------------------------------------------

void GatheringExchange::run(std::function<QCoro::Task<void>()> step) {
    // Each accepted step leaves a result in m_work for finishClose() to wait on. Steps are not
    // chained: nothing here waits for an earlier one, so a step can begin while another is
    // suspended.
    if (m_closing) return;
    SharedResult<void> done;
    m_work.push_back(done);
    const std::weak_ptr<GatheringExchange> weak = weak_from_this();
    const CancellationToken token = m_host.tasks().token();
    const bool started = m_host.tasks().start(
        [weak, step = std::move(step), done, token]() { return runStep(weak, step, done, token); },
        "gathering exchange step");
    // A refused start means runStep() will never run, so the result is completed here; otherwise
    // finishClose() would wait for it without end.
    if (!started) done.complete();
}

// The parameters are taken by value so the coroutine frame owns them across suspensions. The
// exchange is held weakly until the step's turn comes, so waiting in the queue does not itself
// prolong its life.
QCoro::Task<void> GatheringExchange::runStep(std::weak_ptr<GatheringExchange> weak,
                                             std::function<QCoro::Task<void>()> step, SharedResult<void> done,
                                             CancellationToken token) {
    // Each step starts on a queued call, so none runs inside the code that
    // scheduled it. The turn waits under the owner's token: an owner that
    // goes first ends the step that never began, right then.
    try {
        auto yielding = withCancellation(token, yieldToEventLoop());
        co_await yielding;
    } catch (const OperationCancelled&) {
        done.complete();
        throw;
    }
    // The exchange may have gone or begun closing while the step was queued. The step is then
    // skipped, but its result is still completed below.
    const auto self = weak.lock();
    if (self && !self->closing()) {
        try {
            auto stepping = step();
            co_await stepping;
        } catch (...) {
            // A step cut short by the close reports nothing: the close
            // answers for the exchange.
            if (!self->closing()) self->failed(std::current_exception());
        }
    }
    done.complete();
}

// The joined result gets the real error before the close starts, because finishClose() later fails
// it with a plain cancellation and the flow relies on the first outcome standing.
void GatheringExchange::failed(std::exception_ptr error) {
    m_joined.fail(std::move(error));
    closeInBackground();
}

// The session's outgoing bytes arrive here through the link's writer and are wrapped with the
// exchange's kind, session id and selector, which go with each frame.
QCoro::Task<void> GatheringExchange::write(Bytes frame) {
    MeshRouter* mesh = m_host.mesh();
    if (mesh == nullptr || !m_setup.discovery) throw StateError(kFrameLinkClosed);
    GatheringLinkFrame linkFrame;
    linkFrame.kind = m_setup.kind == GatheringExchangeKind::join     ? GatheringLinkFrame::Kind::join
                     : m_setup.kind == GatheringExchangeKind::resume ? GatheringLinkFrame::Kind::resume
                                                                     : GatheringLinkFrame::Kind::recovery;
    linkFrame.session = m_setup.sessionId;
    linkFrame.data = std::move(frame);
    linkFrame.selector = m_setup.selector;
    MeshDirectOptions options;
    // The filter answers true for the exchange's own link and false for the rest, never undecided,
    // so a frame cannot move to another path to the same peer.
    options.linkFilter = [linkId = m_setup.path.linkId](const std::string& candidate) -> std::optional<bool> {
        return candidate == linkId;
    };
    // This captures the purpose rather than the exchange, so a frame waiting in the router does
    // not keep the exchange alive, yet the router can still see that its purpose has ended.
    options.current = [purpose = m_setup.purpose] { return purpose && purpose->current(); };
    options.priority = TransmissionPriority::control;
    // Once a grant's end time is known, later frames may live no longer than the grant. With an
    // end of 10,000 ms and a clock at 7,500 ms, 2,500,000 microseconds remain; at 10,400 ms the
    // negative difference becomes zero. The callback computes this when asked, so time spent
    // queued counts.
    if (m_grantUntilMs) {
        const std::weak_ptr<GatheringExchange> weak = weak_from_this();
        const std::int64_t until = *m_grantUntilMs;
        options.remainingLifetime = [weak, until]() -> std::chrono::microseconds {
            const auto self = weak.lock();
            if (!self) return std::chrono::microseconds::zero();
            const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                self->m_host.now().time_since_epoch());
            return std::max(std::chrono::microseconds::zero(),
                            std::chrono::microseconds(std::chrono::milliseconds(until) - now));
        };
    }
    Bytes bytes = linkFrame.encode();
    auto sending = mesh->sendDirect(m_setup.path.peer, std::move(bytes), kFrameLifetime, m_setup.peer.profile,
                                    m_setup.discovery, std::move(options));
    // The wait ends when close() cancels m_closeWrites, so a step stuck on a slow send does not
    // hold up finishClose().
    co_await withCancellation(m_closeWrites.token(), std::move(sending));
}

QCoro::Task<void> GatheringExchange::onState(SessionState state) {
    // 1
    if (state == SessionState::closed) {
        closeInBackground();
        co_return;
    }
    // 2
    if (!current()) throw GroupAdmissionCancelled();
    // 3
    if (state == SessionState::pairing) {
        // Consent follows at once on the arriving side, which has no offer, and on a host whose
        // invitation needs no approval. Otherwise the step ends here with the session still
        // pairing, and accept() gives the consent later.
        const auto& offer = m_setup.offer;
        if (!offer || !offer->invitation() || !offer->invitation()->approval()) {
            auto consenting = m_session->consentGathering();
            co_await consenting;
        } else {
            m_awaitingApproval = true;
            m_host.bumpRevision();
        }
        co_return;
    }
    const std::weak_ptr<GatheringExchange> weak = weak_from_this();
    const std::function<bool()> check = [weak] {
        const auto self = weak.lock();
        return self && self->current();
    };
    // 4
    if (routeExchange()) {
        const std::shared_ptr<PrivateGroupEngine> engine = m_setup.engine;
        if (!engine) throw GroupAdmissionCancelled();
        if (m_setup.kind == GatheringExchangeKind::resume) {
            // The peer is remembered before the acknowledgement, whose failure is only logged, so
            // a resumed exchange keeps its result even if the epoch could not be acknowledged.
            m_host.rememberPeer(*this);
            if (m_setup.membership && m_setup.membership->scope() == GroupRouteScope::gathering) {
                try {
                    auto acknowledging = engine->gatheringRecovery().acknowledgeGatheringEpoch(*m_session, check);
                    co_await acknowledging;
                } catch (const std::exception& error) {
                    m_host.warn(std::string("Gathering epoch acknowledgement failed: ") + error.what());
                }
            }
            closeInBackground();
        } else if (m_setup.resumeInitiator) {
            const GatheringAdmission grant = engine->gatheringRecovery().gatheringRecoveryGrant(*m_session, check);
            // Must be set before the send, because write() reads it to limit the lifetime of the
            // frames that carry the grant.
            m_grantUntilMs = grant.carrierUntilMs;
            auto sending = m_session->sendGathering(grant.bytes, check, TransmissionPriority::message);
            co_await sending;
            m_host.holdRecovery(m_setup.group, m_setup.path.peer);
            m_host.rememberPeer(*this);
            closeInBackground();
        }
        // In a recovery, the side that did not initiate arrives here without having sent anything.
        // It stays open until onPacket() receives the grant or the deadline closes it.
        co_return;
    }
    // 5: the joining side speaks first; the host waits for its intent.
    if (!m_setup.offer) {
        auto intent = arrivalIntentFor(*m_session);
        if (!current()) throw GroupAdmissionCancelled();
        // Stored before sending, because the host's challenge can arrive while the send is still
        // suspended, and onArrivalControl() refuses a challenge when no intent is held.
        m_intent = intent;
        auto sending = sendArrivalControl(GatheringArrivalControl::Kind::intent, Value(intent->encoded()));
        co_await sending;
    }
}

QCoro::Task<void> GatheringExchange::onPacket(ReceivedSessionPacket packet) {
    const bool joining = m_setup.kind == GatheringExchangeKind::join;
    const bool recovered = m_setup.kind == GatheringExchangeKind::recovery && !m_setup.resumeInitiator;
    // Resume exchanges and the initiator of a recovery expect no packets and ignore them. A packet
    // that arrives after the joined result is settled is ignored too, rather than treated as an
    // error.
    if ((!joining && !recovered) || m_joined.isFinished()) co_return;
    // 1: only over the exchange's own link, while the router still owns it.
    const std::shared_ptr<const MeshDirectIngress> ingress =
        packet.frame ? packet.frame->directIngress() : std::shared_ptr<const MeshDirectIngress>();
    MeshRouter* mesh = m_host.mesh();
    // A mismatch throws instead of skipping the packet, so runStep() ends the whole exchange. A
    // packet without a frame has no ingress and fails here as well.
    if (!ingress || ingress->linkId != m_setup.path.linkId || ingress->peer != m_setup.path.peer || !current() ||
        mesh == nullptr || !mesh->ownsDirectIngress(*ingress)) {
        throw GroupAdmissionCancelled();
    }
    const std::weak_ptr<GatheringExchange> weak = weak_from_this();
    // Steps suspend, and the router may give up the link meanwhile, so this test looks up the
    // router and its ownership afresh on each call instead of reusing the answer above.
    const std::function<bool()> stepCurrent = [weak, ingress] {
        const auto self = weak.lock();
        if (!self || !self->current()) return false;
        MeshRouter* router = self->m_host.mesh();
        return router != nullptr && router->ownsDirectIngress(*ingress);
    };
    // 2
    if (joining) {
        // Bytes that do not read as an arrival control fall through. The joining side then treats
        // them as a grant, while a host reaches the final throw.
        if (auto control = GatheringArrivalControl::read(packet.bytes)) {
            auto handling = onArrivalControl(std::move(*control), stepCurrent);
            co_await handling;
            co_return;
        }
    }
    // 3: a grant reaches the joining side (or the member being recovered).
    if (!m_setup.offer) {
        const std::shared_ptr<PrivateGroupEngine> engine = m_setup.engine;
        if (!engine) throw GroupAdmissionCancelled();
        std::optional<GatheringLifetimeSample> sample;
        // The frame can be dereferenced because the ingress check above passes only when there is
        // one. Without a received lifetime, the grant is installed with no sample.
        if (const auto& lifetime = packet.frame->receivedLifetime()) sample = lifetime->sample();
        auto installing = engine->routes().installGatheringGrant(*m_session, packet, stepCurrent, sample);
        const GroupRecord record = co_await installing;
        // The order matters: the host learns of the peer before anyone waiting on the joined
        // result wakes, and that result is completed before the close, which would otherwise fail
        // it.
        m_host.rememberPeer(*this);
        m_joined.complete(record);
        closeInBackground();
        co_return;
    }
    // 4
    throw GroupAdmissionCancelled();
}

QCoro::Task<void> GatheringExchange::onArrivalControl(GatheringArrivalControl control,
                                                      std::function<bool()> stepCurrent) {
    using Kind = GatheringArrivalControl::Kind;
    // The offer decides the role. Each branch also requires its stage: a second intent finds
    // m_intent already set, matches no branch and reaches the throw at the end.
    const bool host = static_cast<bool>(m_setup.offer);
    if (!host && control.kind == Kind::challenge && m_intent && control.objectBytes() != nullptr) {
        const Bytes received = *control.objectBytes();
        const GatheringAdmissionChallenge challenge = GatheringAdmissionChallenge::decode(received);
        // The arriving side signs only a challenge bound to the intent it sent itself, so its
        // signature cannot be drawn onto another arrival.
        if (!challenge.binds(*m_intent) || !m_session->deviceIdentity()) throw GroupAdmissionCancelled();
        const std::string signature = challenge.sign(*m_session->deviceIdentity(), false);
        if (!stepCurrent()) co_return;
        // The challenge goes back as the very bytes received, not encoded anew, together with the
        // signature over it.
        auto sending = sendArrivalControl(Kind::confirmed, Value(Value::List{Value(received), Value(signature)}));
        co_await sending;
        co_return;
    }
    if (host && control.kind == Kind::intent && !m_intent && control.objectBytes() != nullptr) {
        auto intent = std::make_shared<const GatheringArrivalIntent>(
            GatheringArrivalIntent::decode(*control.objectBytes()));
        const auto pairing = std::dynamic_pointer_cast<GatheringPairing>(m_session->gathering());
        const std::optional<PeerProfile>& remote = m_session->peerProfile();
        const PeerProfile& local = m_session->localProfile();
        PeerProfile hostProfile = local;
        if (m_session->deviceIdentity()) hostProfile.identity = m_session->deviceIdentity()->publicKeys();
        // The intent must name the invited group and its open setting, this host, this session's
        // connection id and the peer the session authenticated. One signed for an earlier session
        // carries another connection id. The null tests come first because belongsTo()
        // dereferences the pairing and the remote profile.
        if (!pairing || !pairing->invitation() || !remote || !sessionLive(*m_session) ||
            !intent->belongsTo(pairing->join().group(), pairing->join().open(), local.id, m_session->connectionId(),
                               *remote) ||
            !intent->verifies(hostProfile)) {
            throw GroupAdmissionCancelled();
        }
        if (!stepCurrent()) throw GroupAdmissionCancelled();
        // Set only after the checks and before admission, so a refused intent is never kept and a
        // second one is turned away while the first is being admitted.
        m_intent = intent;
        auto admitting = admitArrival(intent);
        co_await admitting;
        co_return;
    }
    if (host && control.kind == Kind::confirmed && m_awaitingDelegation && m_challenge && m_intent) {
        const auto confirmation = control.confirmation();
        if (!confirmation) throw GroupAdmissionCancelled();
        auto challenge =
            std::make_shared<const GatheringAdmissionChallenge>(GatheringAdmissionChallenge::decode(confirmation->challenge));
        // A valid signature alone is not enough: if the held challenge has epoch 7, a correctly
        // signed confirmation for epoch 6 is refused. The signature is checked against the
        // arriving profile named in the stored intent.
        if (challenge->token() != m_challenge->token() || challenge->epoch() != m_challenge->epoch() ||
            !challenge->binds(*m_intent) || !challenge->verifies(m_intent->arriving(), confirmation->signature, false)) {
            throw GroupAdmissionCancelled();
        }
        if (!stepCurrent()) throw GroupAdmissionCancelled();
        auto confirming = m_host.confirmDelegation(shared_from_this(), challenge, confirmation->signature);
        co_await confirming;
        co_return;
    }
    throw GroupAdmissionCancelled();
}

QCoro::Task<void> GatheringExchange::admitArrival(std::shared_ptr<const GatheringArrivalIntent> intent) {
    const std::shared_ptr<PrivateGroupEngine> engine = m_setup.engine;
    if (!engine) throw GroupAdmissionCancelled();
    // Only the owner's engine admits directly. Otherwise the flag is raised before the host is
    // asked to advance delegations, and the step returns with the exchange open. The confirmed
    // branch requires that flag.
    if (!ownsGroup(*engine, intent->fields().gathering)) {
        m_awaitingDelegation = true;
        m_host.bumpRevision();
        m_host.advanceDelegations();
        co_return;
    }
    const std::weak_ptr<GatheringExchange> weak = weak_from_this();
    const std::function<bool()> check = [weak] {
        const auto self = weak.lock();
        return self && self->current();
    };
    auto admitting = engine->routes().admitGatheringMember(*m_session, check);
    const GatheringAdmission admission = co_await admitting;
    m_grantUntilMs = admission.carrierUntilMs;
    auto sending = m_session->sendGathering(admission.bytes, check, TransmissionPriority::message);
    // The send is awaited before the close below, because close() cancels writes that are still
    // waiting and could cut the grant off.
    co_await sending;
    m_host.rememberPeer(*this);
    closeInBackground();
}

// Sends a grant supplied by the caller. The caller's check is optional and is joined with the
// exchange's own currency; the pair is tested now and again whenever the session asks.
QCoro::Task<void> GatheringExchange::forwardGrant(Bytes grant, std::function<bool()> check) {
    const std::weak_ptr<GatheringExchange> weak = weak_from_this();
    const std::function<bool()> both = [weak, check] {
        const auto self = weak.lock();
        return self && self->current() && (!check || check());
    };
    if (!both()) throw GroupAdmissionCancelled();
    auto sending = m_session->sendGathering(std::move(grant), both, TransmissionPriority::message);
    co_await sending;
    m_host.rememberPeer(*this);
    closeInBackground();
}

QCoro::Task<void> GatheringExchange::sendArrivalControl(GatheringArrivalControl::Kind kind, Value value) {
    const std::weak_ptr<GatheringExchange> weak = weak_from_this();
    Bytes bytes = GatheringArrivalControl::write(kind, std::move(value));
    auto sending = m_session->sendGathering(
        std::move(bytes),
        [weak] {
            const auto self = weak.lock();
            return self && self->current();
        },
        TransmissionPriority::message);
    co_await sending;
}

// --- the host user's answer ------------------------------------------------------------

SharedResult<void> GatheringExchange::accept() {
    // Clearing the flag makes acceptance a single event: a second call finds it down and gets a
    // failed result at once.
    if (!m_awaitingApproval || !current()) return SharedResult<void>::failed(GroupAdmissionCancelled());
    m_awaitingApproval = false;
    m_host.bumpRevision();
    SharedResult<void> consent;
    run([self = shared_from_this(), consent]() { return consentStep(self, consent); });
    // run() ignores steps once closing has begun. If the revision bump led to a close, the consent
    // step never started, so its result is failed here rather than left open.
    if (m_closing && !consent.isFinished()) consent.fail(std::make_exception_ptr(GroupAdmissionCancelled()));
    return consent;
}

// The exchange is a parameter so the coroutine frame keeps it alive. A failure goes to the caller
// through the result and is thrown on, so runStep() ends the exchange too.
QCoro::Task<void> GatheringExchange::consentStep(std::shared_ptr<GatheringExchange> self, SharedResult<void> consent) {
    try {
        auto consenting = self->m_session->consentGathering();
        co_await consenting;
        consent.complete();
    } catch (...) {
        consent.fail(std::current_exception());
        throw;
    }
}

// --- closing -----------------------------------------------------------------------

SharedResult<void> GatheringExchange::close() {
    // Later calls share the first call's result. Setting m_closing before anything else makes
    // run(), deliver() and current() refuse at once, even if the host calls back in during
    // signalRetirement().
    if (m_closing) return *m_closing;
    // 1
    m_closing = SharedResult<void>();
    m_awaitingApproval = false;
    m_awaitingDelegation = false;
    m_ended.complete();
    if (m_deadline) m_deadline->stop();
    if (m_setup.purpose) m_setup.purpose->retire();
    m_host.signalRetirement();
    const SharedResult<void> closing = *m_closing;
    // This reference keeps the exchange alive to the end of the function, even if exchangeEnded()
    // makes the host let go of it.
    const auto self = shared_from_this();
    if (!m_host.tasks().start([self] { return finishClose(self); }, "gathering exchange close")) {
        // The transport's work has ended: nothing may wait any more.
        m_subscriptions.reset();
        if (m_session) (void)m_session->close(kGatheringExchangeEnded);
        m_joined.fail(std::make_exception_ptr(GroupAdmissionCancelled()));
        m_host.exchangeEnded(*this);
        closing.complete();
    }
    m_closeWrites.cancel();
    return closing;
}

QCoro::Task<void> GatheringExchange::finishClose(std::shared_ptr<GatheringExchange> self) {
    // 2
    self->m_subscriptions.reset();
    // The waits on the session and the exchange's work carry the owner's
    // token: an owner that goes before they end (a transport released
    // while its shutdown still ran) ends the close here, and it never
    // resumes into the owner later.
    const CancellationToken token = self->m_host.tasks().token();
    std::exception_ptr error;
    try {
        if (self->m_session) {
            const SharedResult<void> sessionClosing = self->m_session->close(kGatheringExchangeEnded);
            co_await sessionClosing.wait(token);
        }
        // Waits for the steps already accepted; run() adds none after closing began. A step must
        // therefore never await close() itself, since each would wait for the other. Steps call
        // closeInBackground(), which does not wait.
        for (std::size_t i = 0; i < self->m_work.size(); ++i) {
            const SharedResult<void> step = self->m_work[i];
            co_await step.wait(token);
        }
        if (self->m_link) {
            auto closingLink = self->m_link->close();
            co_await closingLink;
        }
    } catch (...) {
        if (token.isCancelled()) {
            // The owner is going: the exchange ends without reaching it.
            self->m_joined.fail(std::make_exception_ptr(GroupAdmissionCancelled()));
            self->m_closing->fail(std::make_exception_ptr(OperationCancelled()));
            throw;
        }
        // 3
        error = std::current_exception();
        self->m_closeFailed = true;
        if (self->m_backgroundClose) self->m_host.warn("Gathering exchange close failed");
    }
    // 4
    self->m_joined.fail(std::make_exception_ptr(GroupAdmissionCancelled()));
    // The host is told before the close result settles, so whoever awaits the close finds the
    // exchange already ended there.
    self->m_host.exchangeEnded(*self);
    if (error) {
        self->m_closing->fail(error);
    } else {
        self->m_closing->complete();
    }
}

void GatheringExchange::closeInBackground() {
    // A failure is logged; the close future reports it to whoever waits.
    m_backgroundClose = true;
    // The flag above is set first so that finishClose() logs a failure that comes later. The check
    // below covers a close that had already failed before this call.
    const SharedResult<void> closing = close();
    if (closing.isFailed()) m_host.warn("Gathering exchange close failed");
}

// --- the holds ---------------------------------------------------------------------

const SharedResult<GroupRecord>& GatheringParticipation::joined() const { return m_exchange->joined(); }

SharedResult<void> GatheringParticipation::close() const { return m_exchange->close(); }

SharedResult<void> GatheringArrival::accept() const { return m_exchange->accept(); }

// Declining sends no message of its own: it closes the exchange, and the session with it.
SharedResult<void> GatheringArrival::decline() const { return m_exchange->close(); }

}  // namespace ulvox::transport
