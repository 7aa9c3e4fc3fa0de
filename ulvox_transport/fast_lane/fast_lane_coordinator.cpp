/*
 * Negotiates one fast radio lane at a time with a peer, either by offering media in turn or by
 * answering the peer's offer, and turns the raw link into an authenticated lane. Both sides place
 * their attempt in m_current, then a run prepares the radio, waits for the link, authenticates it
 * and installs the lane. Lease release, failure, timeout, the peer's cancel and revocation all
 * meet in finish, whose closeAttempt frees m_current. State can change during a co_await, so
 * permission and wantedness are asked again after resuming.
 */
#include "ulvox_transport/fast_lane/fast_lane_coordinator.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/fast_lane_negotiation.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_async/rendezvous.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_transport/fast_lane/authenticated_fast_lane.h"
#include "ulvox_transport/fast_lane/fast_lane_attempt.h"
#include "ulvox_transport/fast_lane/fast_lane_log.h"
#include "ulvox_transport/fast_lane/private_transfer_control.h"

namespace ulvox {

namespace {

constexpr const char* kCoordinatorClosed = "Fast-lane coordinator closed";

// Gates the fallback from applePeerToPeer to Wi-Fi Aware and the special prompt rule that goes
// with it; one non-Apple end switches both off.
bool coordinatorBothApple(const FastLaneCapabilities& local, const FastLaneCapabilities& peer) {
    return local.platform() == FastLanePlatform::apple && peer.platform() == FastLanePlatform::apple;
}

// The offerer's role: hotspot by the host and join abilities, Wi-Fi Aware by
// the role memory, connector for every other medium.
FastLaneRole coordinatorOffererRole(FastLaneMedium medium, const FastLaneCapabilities& local,
                                    const FastLaneCapabilities& peer, bool prefersListener) {
    // When both devices can host and join, joinPeer is true and the offerer becomes connector, so
    // the receiver hosts. Listener remains only when the offerer can host, the peer can join, and
    // the opposite direction is impossible. If neither direction works the answer is still
    // connector, and the receiver refuses the offer.
    if (medium == FastLaneMedium::hotspot) {
        const bool joinPeer = peer.canHostHotspot() && local.canJoinHotspot();
        const bool cannotHost = !local.canHostHotspot() || !peer.canJoinHotspot();
        return joinPeer || cannotHost ? FastLaneRole::connector : FastLaneRole::listener;
    }
    if (medium == FastLaneMedium::wifiAware) return prefersListener ? FastLaneRole::listener : FastLaneRole::connector;
    return FastLaneRole::connector;
}

// The role the receiver expects the hotspot offerer to take; none when
// neither side can host for the other.
std::optional<FastLaneRole> coordinatorExpectedHotspotRole(const FastLaneCapabilities& local,
                                                           const FastLaneCapabilities& offerer) {
    // Must agree with coordinatorOffererRole seen from the other end: hosting by the receiver is
    // tested first there too. If both can do everything, both functions name the offerer
    // connector; changing the order in one alone would make hotspot offers fail the role check.
    if (local.canHostHotspot() && offerer.canJoinHotspot()) return FastLaneRole::connector;
    if (offerer.canHostHotspot() && local.canJoinHotspot()) return FastLaneRole::listener;
    return std::nullopt;
}

// The distinctions the callers act on: deferred and throttled end the whole walk over the media,
// approval and connection change what the peer or the user is told, and other just ends the
// attempt.
enum class CoordinatorFailure { deferred, approval, connection, throttled, other };

// An exception_ptr can be examined by type only by rethrowing it. The pointer must not be null,
// which holds because callers pass one taken from std::current_exception.
CoordinatorFailure classifyCoordinatorFailure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const FastLaneDeferred&) {
        return CoordinatorFailure::deferred;
    } catch (const FastLaneApprovalRequired&) {
        return CoordinatorFailure::approval;
    } catch (const FastLaneConnectionException&) {
        return CoordinatorFailure::connection;
    } catch (const PrivateTransferControlThrottled&) {
        return CoordinatorFailure::throttled;
    } catch (...) {
        return CoordinatorFailure::other;
    }
}

// Used for log lines only; an exception not derived from std::exception has no text to show, so it
// gets a fixed one.
std::string coordinatorErrorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        return caught.what();
    } catch (...) {
        return "unknown failure";
    }
}

// Whichever of two pending links settles first.
QCoro::Task<std::shared_ptr<FastLaneLink>> firstLink(SharedResult<std::shared_ptr<FastLaneLink>> connection,
                                                     SharedResult<std::shared_ptr<FastLaneLink>> cancel,
                                                     CancellationToken token) {
    // One rendezvous is attached to both results, so the first to settle resumes the waiter. As
    // cancel can only fail, a link can come only from connection. The token is a third way out,
    // used when m_work is cancelled.
    auto rendezvous = std::make_shared<detail::Rendezvous<std::shared_ptr<FastLaneLink>>>();
    rendezvous->cancelWith(token);
    connection.attach(rendezvous);
    cancel.attach(rendezvous);
    co_return co_await detail::Rendezvous<std::shared_ptr<FastLaneLink>>::awaitable(std::move(rendezvous));
}

// A lane whose opening nobody awaits any more (its coordinator went while
// the session was still authenticating) is closed once it is open.
QCoro::Task<void> closeWhenOpened(SharedResult<std::shared_ptr<AuthenticatedFastLane>> opening) {
    // Takes nothing from the coordinator, only the shared result, so it can keep running after the
    // coordinator is destroyed. Errors end in the log since no caller is left to receive them.
    try {
        auto lane = co_await opening;
        if (lane) {
            const SharedResult<void> closing = lane->close();
            co_await closing;
        }
    } catch (const std::exception& error) {
        qCDebug(lcFastLane, "unawaited lane ended: %s", error.what());
    }
}

}  // namespace

// m_self is a shared cell holding this pointer. Callbacks that may outlive the coordinator keep a
// weak reference to the cell and check both that it still exists and that the pointer in it is not
// null.
FastLaneCoordinator::FastLaneCoordinator(std::shared_ptr<FastLaneBackend> backend,
                                         PrivateTransferControl& transferControl, TimerFactory& timers,
                                         FastLaneCoordinatorHooks hooks)
    : m_backend(std::move(backend)),
      m_control(transferControl),
      m_timers(timers),
      m_hooks(std::move(hooks)),
      m_self(std::make_shared<FastLaneCoordinator*>(this)),
      m_work(kCoordinatorClosed) {}

// The cell is nulled first, so a callback that has already locked it sees that the coordinator is
// gone. The timers are dropped explicitly because closures and coroutine frames may still hold the
// attempt, while the timer handlers capture a raw this.
FastLaneCoordinator::~FastLaneCoordinator() {
    *m_self = nullptr;
    m_work.cancel();
    if (m_current) {
        m_current->attemptTimer.reset();
        m_current->networkDeadline.reset();
    }
}

// ---- rules

bool FastLaneCoordinator::permitted(const FastLanePeerAccess& access) {
    // A peer that is not restricted needs only allowed. A restricted one needs both flags as well:
    // verified but not authorized gives false.
    return access.allowed && (!access.restricted || (access.verified && access.authorized));
}

// Asks the access hook afresh on each call and compares the identity key with the one pinned when
// the negotiation began. If the same peerId later carries another key, the running attempt loses
// its permission.
bool FastLaneCoordinator::allowed(const std::string& peerId, const std::string& identityKey) const {
    if (m_closed) return false;
    const auto access = m_hooks.accessOf(peerId);
    return access && permitted(*access) && access->identityKey == identityKey;
}

// The check to repeat after a suspension. Attempts made from an incoming offer have no stillWanted
// callback, so for them only closing and access count.
bool FastLaneCoordinator::usable(const FastLaneAttempt& attempt) const {
    return !attempt.closed && attempt.wanted() && allowed(attempt.peerId, attempt.identityKey);
}

// The recordable flag is set only in offerMedia, so this is false for every attempt on the
// receiving side. Once a link was up the failure no longer counts against Apple peer-to-peer.
bool FastLaneCoordinator::canRecordApplePeerFailure(const FastLaneAttempt& attempt) const {
    return attempt.applePeerFailureRecordable && attempt.preparationStarted && !attempt.connected && usable(attempt);
}

// ---- capabilities

QCoro::Task<ValueMap> FastLaneCoordinator::capabilities() {
    // The answer carries the same two keys that offerMedia checks in a peer's reply; without a
    // matching version the peer's capabilities are ignored there.
    auto asking = m_backend->capabilities();
    const FastLaneCapabilities local = co_await asking;
    ValueMap map;
    map.append(kFastLaneVersionKey, kFastLaneVersion);
    map.append(kFastLaneCapabilitiesKey, local.toPrivateMap());
    co_return map;
}

// ---- the offering side

QCoro::Task<std::shared_ptr<FastLaneLease>> FastLaneCoordinator::open(std::string peerId, std::string uniqueId,
                                                                      std::int64_t fileSize, std::string fileHash,
                                                                      FastLaneOpenOptions options) {
    // A null lease means that no fast lane is available and is an ordinary result. Deferral and
    // throttling leave offerMedia as exceptions instead.
    if (m_closed) co_return std::shared_ptr<FastLaneLease>();
    const auto access = m_hooks.accessOf(peerId);
    if (!access || !permitted(*access)) co_return std::shared_ptr<FastLaneLease>();
    // A live attempt is not displaced. A closed one that is still current has a teardown under way
    // or a failed one behind it: finish joins the first and starts the second again, so that the
    // radio is released before a new offer.
    if (m_current) {
        if (!m_current->closed) co_return std::shared_ptr<FastLaneLease>();
        auto previous = m_current;
        auto finishing = finish(previous, false, FastLaneAppleFallback::none);
        try {
            co_await finishing;
        } catch (const std::exception& error) {
            qCDebug(lcFastLane, "previous attempt failed to finish: %s", error.what());
            co_return std::shared_ptr<FastLaneLease>();
        }
    }
    auto offering = offerMedia(std::move(peerId), std::move(uniqueId), fileSize, std::move(fileHash), std::move(options));
    auto lease = co_await offering;
    co_return lease;
}

// Tries the common media one after another, each with its own attempt and token, until one yields
// a connected lane. Each failed attempt is completely finished before the next medium starts.
QCoro::Task<std::shared_ptr<FastLaneLease>> FastLaneCoordinator::offerMedia(std::string peerId, std::string uniqueId,
                                                                            std::int64_t fileSize,
                                                                            std::string fileHash,
                                                                            FastLaneOpenOptions options) {
    auto asking = m_backend->capabilities();
    const FastLaneCapabilities local = co_await asking;
    // The answer from open may be stale after the capabilities call. The key read here is the one
    // that all later checks in the loop compare against.
    const auto access = m_hooks.accessOf(peerId);
    if (!access || !permitted(*access) || m_closed) co_return std::shared_ptr<FastLaneLease>();
    const std::string identityKey = access->identityKey;

    auto requesting = m_control.request(peerId, "capabilities", ValueMap{});
    const std::optional<ValueMap> reply = co_await requesting;
    // An empty stillWanted function means the caller sets no such condition, so it has to be
    // tested before being called.
    if (options.stillWanted && !options.stillWanted()) co_return std::shared_ptr<FastLaneLease>();
    if (!reply) co_return std::shared_ptr<FastLaneLease>();
    const std::int64_t* version = reply->get(kFastLaneVersionKey).integer();
    const ValueMap* remoteMap = reply->get(kFastLaneCapabilitiesKey).map();
    // The version must match exactly; a missing or wrongly typed value shows up as a null pointer
    // and is treated like a different version.
    if (version == nullptr || *version != kFastLaneVersion || remoteMap == nullptr || !hasTextKeys(*remoteMap)) {
        co_return std::shared_ptr<FastLaneLease>();
    }
    const FastLaneCapabilities remote = FastLaneCapabilities::fromPrivateMap(*remoteMap);

    const auto media = selectFastLaneMedia(*access, local, remote);
    const bool bothApple = coordinatorBothApple(local, remote);
    // Falling back only makes sense if Wi-Fi Aware is in the common list, so that there is a
    // medium to fall back to.
    const bool fallbackPossible = options.userInitiated && bothApple &&
                                  std::find(media.begin(), media.end(), FastLaneMedium::wifiAware) != media.end();
    // Shared with the callback below, which clears it when a radio preparation starts. If the
    // first medium's offer is refused, nothing was prepared and the second may still prompt; once
    // one preparation has begun, later media get false.
    auto promptPermission = std::make_shared<bool>(options.userInitiated);
    bool previousEndedWithOffer = false;

    for (const FastLaneMedium medium : media) {
        if (medium == FastLaneMedium::lan) continue;
        // When access is lost midway, each remaining medium is skipped and the loop ends with a
        // null lease.
        if (!allowed(peerId, identityKey)) continue;
        // An incoming offer may have become current during the awaits, or the last attempt may
        // have failed to close. Nothing suspends between this test and makeCurrent, so two
        // attempts cannot both pass it.
        if (m_current) co_return std::shared_ptr<FastLaneLease>();

        auto attempt = std::make_shared<FastLaneAttempt>();
        attempt->peerId = peerId;
        attempt->identityKey = identityKey;
        // A new token per medium keeps late notes about an earlier medium from matching this
        // attempt.
        attempt->token = newToken();
        attempt->medium = medium;
        attempt->offerer = true;
        attempt->proof = m_hooks.discoveryProof();
        // Between two Apple devices Wi-Fi Aware may prompt only as the fallback. For example, a
        // user-initiated applePeerToPeer attempt prepares, which uses up promptPermission, and
        // then times out with the offer fallback; the Wi-Fi Aware attempt after it gets mayPrompt
        // true all the same.
        attempt->mayPrompt =
            (medium == FastLaneMedium::wifiAware && bothApple) ? previousEndedWithOffer : *promptPermission;
        attempt->applePeerFailureRecordable = fallbackPossible && medium == FastLaneMedium::applePeerToPeer;
        // Changing the device's network requires that the user started the transfer or that the
        // caller passes a network prompt id.
        attempt->mayChangeNetwork = options.userInitiated || options.networkPromptId.has_value();
        attempt->networkPromptId = options.networkPromptId;
        attempt->uniqueId = uniqueId;
        attempt->fileSize = fileSize;
        attempt->fileHash = fileHash;
        attempt->stillWanted = options.stillWanted;
        // Called by runSteps just before the backend's prepare, so an offer that the peer refuses
        // does not consume the permission to prompt.
        attempt->onPreparationStarted = [promptPermission, started = options.onPreparationStarted] {
            *promptPermission = false;
            if (started) started();
        };
        attempt->physicalRole = coordinatorOffererRole(medium, local, remote, m_awareRoles.preferListener(peerId));
        makeCurrent(attempt);

        std::exception_ptr failure;
        std::shared_ptr<FastLaneLease> lease;
        // The failure is stored and handled after the handler, because C++ forbids co_await inside
        // a catch block and the cleanup has to be awaited.
        try {
            // Only a negotiating backend adds parameters to the offer; with any other the map
            // stays empty.
            if (auto* negotiating = dynamic_cast<NegotiatingFastLaneBackend*>(m_backend.get())) {
                auto creating = negotiating->createOfferParameters(medium);
                attempt->parameters = co_await creating;
            }
            // The attempt was already visible as current during the await, so it may have been
            // cancelled or yielded to a crossing offer since.
            if (!usable(*attempt)) throw StateError(kFastPeerRevoked);
            FastLaneOffer offer;
            offer.token = attempt->token;
            offer.medium = medium;
            offer.capabilities = local.toPrivateMap();
            offer.discovery = attempt->proof.profile.toJson();
            offer.uniqueId = uniqueId;
            offer.fileSize = fileSize;
            offer.fileHash = fileHash;
            offer.mayPrompt = attempt->mayPrompt;
            offer.mayChangeNetwork = attempt->mayChangeNetwork;
            offer.networkPromptId = attempt->networkPromptId;
            // For the other media the role is left out. The receiver then makes itself listener,
            // which fits the connector role the offerer takes for them.
            if (medium == FastLaneMedium::wifiAware || medium == FastLaneMedium::hotspot) {
                offer.role = attempt->physicalRole;
            }
            offer.parameters = attempt->parameters;
            auto offering = m_control.request(peerId, "fastOffer", offer.write());
            const std::optional<ValueMap> answer = co_await offering;
            if (!attempt->wanted() || !answer) throw StateError(kFastOfferUnavailable);
            FastLaneOfferReply accepted;
            // A malformed reply is handled like a refusal, so the loop goes on to the next medium
            // instead of passing a format error to the caller.
            try {
                accepted = FastLaneOfferReply::read(*answer);
            } catch (const FormatError&) {
                throw StateError(kFastOfferUnavailable);
            }
            if (!accepted.accepted) throw StateError(kFastOfferUnavailable);
            attempt->discovery = PeerProfile::fromJson(accepted.discovery);
            // The backend's prepare is reached only after the peer has accepted. The run completes
            // attempt->lane on success, and closeAttempt fails it otherwise, so the wait below
            // ends either way.
            startRun(attempt);
            auto laneResult = attempt->lane;
            auto lane = co_await laneResult;
            // The link can drop or access can change between the run completing the result and
            // this coroutine resuming; a lane in that state must not be handed out.
            if (!allowed(peerId, identityKey) || !lane->connected() || m_current != attempt) {
                throw StateError(kFastPeerRevoked);
            }
            std::weak_ptr<FastLaneCoordinator*> weakSelf = m_self;
            std::weak_ptr<FastLaneAttempt> weakAttempt = attempt;
            // Releasing the lease ends the attempt and tells the peer. The weak references let a
            // lease outlive both coordinator and attempt, in which case there is nothing left to
            // stop and the release counts as completed.
            lease = std::make_shared<FastLaneLease>(lane, [weakSelf, weakAttempt]() -> SharedResult<void> {
                auto self = weakSelf.lock();
                auto held = weakAttempt.lock();
                if (!self || *self == nullptr || !held) return SharedResult<void>::completed();
                return (*self)->finish(held, true, FastLaneAppleFallback::none);
            });
        } catch (...) {
            failure = std::current_exception();
        }
        // The attempt stays current while the lease is in use, so further calls to open get a null
        // lease until it is released or the lane closes.
        if (lease) co_return lease;

        const auto kind = classifyCoordinatorFailure(failure);
        // Neither failure is answered by trying another medium, so the walk stops. The attempt is
        // finished first, and an error from that is only logged so that the caller receives the
        // original exception.
        if (kind == CoordinatorFailure::deferred || kind == CoordinatorFailure::throttled) {
            auto finishing = finish(attempt, true, FastLaneAppleFallback::none);
            try {
                co_await finishing;
            } catch (const std::exception& error) {
                qCDebug(lcFastLane, "attempt failed to finish: %s", error.what());
            }
            std::rethrow_exception(failure);
        }
        qCDebug(lcFastLane, "medium %s gave no lane: %s", fastLaneMediumName(medium),
                coordinatorErrorText(failure).c_str());
        // The next round returns early while m_current is set, so the teardown has to be over
        // before the loop goes on.
        auto waiting = awaitFinishing(attempt, true, FastLaneAppleFallback::none);
        co_await waiting;
        // Read only after the finishing: a failed teardown, or another caller that joined with
        // none, has reset the value to none by then.
        previousEndedWithOffer = attempt->appleFallback == FastLaneAppleFallback::offer;
    }
    co_return std::shared_ptr<FastLaneLease>();
}

// ---- the receiving side

QCoro::Task<std::optional<ValueMap>> FastLaneCoordinator::handle(std::string peerId, std::string method,
                                                                 ValueMap body) {
    // An empty optional marks a method this class does not serve, while an empty map is the normal
    // answer to a note.
    if (method == "fastOffer") {
        auto answering = handleOffer(std::move(peerId), std::move(body));
        ValueMap reply = co_await answering;
        co_return reply;
    }
    if (method == "fastReady" || method == "fastParameters" || method == "fastCancel") {
        co_return handleNote(peerId, method, body);
    }
    co_return std::nullopt;
}

// Checks access, file, capabilities and medium, resolves a conflict with a current attempt, and
// then repeats the checks that the awaits may have made stale. Only after that does it create the
// attempt.
QCoro::Task<ValueMap> FastLaneCoordinator::handleOffer(std::string peerId, ValueMap body) {
    // A default reply is a refusal. The peer gets the same one whatever the reason, which is
    // written to the local log only.
    const ValueMap refused = FastLaneOfferReply{}.write();
    if (m_closed) co_return refused;
    const auto access = m_hooks.accessOf(peerId);
    if (!access || !permitted(*access)) co_return refused;
    FastLaneOffer offer;
    PeerProfile discovery;
    try {
        offer = FastLaneOffer::read(body);
        discovery = PeerProfile::fromJson(offer.discovery);
    } catch (const FormatError& error) {
        qCDebug(lcFastLane, "offer refused: %s", error.what());
        co_return refused;
    }
    const std::string identityKey = access->identityKey;
    // Captures by reference, which holds because the closure and the captured locals live in this
    // coroutine's frame while both checks are awaited. A check that throws counts as not wanted.
    const auto wantedNow = [this, &peerId, &offer]() -> QCoro::Task<bool> {
        try {
            auto asking = m_hooks.incomingFileWanted(peerId, offer.uniqueId, offer.fileSize, offer.fileHash);
            const bool wanted = co_await asking;
            co_return wanted;
        } catch (const std::exception& error) {
            qCDebug(lcFastLane, "incoming file check failed: %s", error.what());
            co_return false;
        }
    };
    auto firstCheck = wantedNow();
    const bool wantedFirst = co_await firstCheck;
    if (!wantedFirst || !allowed(peerId, identityKey)) {
        qCDebug(lcFastLane, "offer refused: file not wanted or peer not allowed");
        co_return refused;
    }

    auto asking = m_backend->capabilities();
    const FastLaneCapabilities local = co_await asking;
    const FastLaneCapabilities remote = FastLaneCapabilities::fromPrivateMap(offer.capabilities);
    // Both ends derive the role from the two capability sets. A role that is missing or differs
    // would leave two hosts or two clients, and an empty expectation means that neither can host
    // for the other.
    if (offer.medium == FastLaneMedium::hotspot) {
        const auto expected = coordinatorExpectedHotspotRole(local, remote);
        if (!expected || offer.role != expected) {
            qCDebug(lcFastLane, "offer refused: hotspot role");
            co_return refused;
        }
    }
    const auto media = selectFastLaneMedia(*access, local, remote);
    // The receiver computes the common media itself and does not rely on the offerer's choice.
    if (std::find(media.begin(), media.end(), offer.medium) == media.end()) {
        qCDebug(lcFastLane, "offer refused: medium not common");
        co_return refused;
    }

    if (m_current) {
        const auto current = m_current;
        // Recognises the Wi-Fi Aware offer that follows a failed Apple attempt while this side is
        // still tearing that attempt down. Peer, key and all three file fields have to match; such
        // an offer waits for the radio instead of being refused as busy.
        const bool appleWait = current->appleFallback == FastLaneAppleFallback::receive && current->finishing &&
                               offer.medium == FastLaneMedium::wifiAware && offer.mayPrompt &&
                               coordinatorBothApple(local, remote) && current->peerId == peerId &&
                               current->identityKey == identityKey && current->uniqueId == offer.uniqueId &&
                               current->fileSize == offer.fileSize && current->fileHash == offer.fileHash;
        if (appleWait) {
            // Copied out of the optional, because a failing finishOperation resets
            // current->finishing while this coroutine is waiting on it.
            auto finishing = *current->finishing;
            try {
                co_await finishing;
            } catch (const std::exception& error) {
                qCDebug(lcFastLane, "fallback wait failed: %s", error.what());
                co_return refused;
            }
            // Another caller may have joined the finishing with none, for instance through
            // cancelFile or revoke, which withdraws the fallback.
            if (current->appleFallback != FastLaneAppleFallback::receive) co_return refused;
            // The fallback is good for one offer only.
            current->appleFallback = FastLaneAppleFallback::none;
        } else if (current->offerer && current->peerId == peerId && current->token > offer.token) {
            // Between two crossing offers the smaller token wins.
            auto finishing = finish(current, false, FastLaneAppleFallback::none);
            // With own token "b" and offered token "a", the own attempt yields here without a
            // cancel note. With the tokens swapped, the offer falls to the branch below and is
            // refused.
            try {
                co_await finishing;
            } catch (const std::exception& error) {
                qCDebug(lcFastLane, "own crossing attempt failed to finish: %s", error.what());
                co_return refused;
            }
        } else {
            qCDebug(lcFastLane, "offer refused: another attempt is current");
            co_return refused;
        }
    }
    // The file may have arrived or been dropped while capabilities and finishing were awaited.
    auto secondCheck = wantedNow();
    const bool wantedSecond = co_await secondCheck;
    // recentlyCancelled covers a fastCancel that arrived while this offer was still being
    // examined: no attempt existed for it to end, so only the remembered token shows it. Nothing
    // suspends from here to makeCurrent.
    if (!wantedSecond || m_current || !allowed(peerId, identityKey) ||
        recentlyCancelled(peerId, offer.token)) {
        qCDebug(lcFastLane, "offer refused after the checks: busy, unwanted or cancelled");
        co_return refused;
    }

    auto attempt = std::make_shared<FastLaneAttempt>();
    attempt->peerId = peerId;
    attempt->identityKey = identityKey;
    attempt->token = offer.token;
    attempt->medium = offer.medium;
    attempt->offerer = false;
    attempt->proof = m_hooks.discoveryProof();
    attempt->discovery = std::move(discovery);
    attempt->mayPrompt = offer.mayPrompt;
    attempt->mayChangeNetwork = offer.mayChangeNetwork;
    attempt->networkPromptId = offer.networkPromptId;
    attempt->uniqueId = offer.uniqueId;
    attempt->fileSize = offer.fileSize;
    attempt->fileHash = offer.fileHash;
    attempt->parameters = offer.parameters;
    // Takes the opposite of the offerer's role. An offer without a role is read as connector, so
    // this side listens.
    attempt->physicalRole = offer.role == FastLaneRole::listener ? FastLaneRole::connector : FastLaneRole::listener;
    makeCurrent(attempt);
    // The run yields to the event loop before its first step, so the acceptance below can be
    // returned before radio work begins.
    startRun(attempt);
    FastLaneOfferReply reply;
    reply.accepted = true;
    reply.discovery = attempt->proof.profile.toJson();
    co_return reply.write();
}

// Applies a peer's note to the current attempt if peer, token and pinned key match. The answer is
// the same empty map in every case, so the peer does not learn whether the note had an effect.
ValueMap FastLaneCoordinator::handleNote(const std::string& peerId, const std::string& method, const ValueMap& body) {
    const bool cancelling = method == "fastCancel";
    std::optional<FastLaneCancelNote> cancelNote;
    std::optional<FastLaneParametersNote> parametersNote;
    if (cancelling) {
        cancelNote = FastLaneCancelNote::read(body);
        // Remembered before looking for an attempt, since the offer with this token may still be
        // waiting in handleOffer. Strings that are not tokens are kept out of the memory.
        if (cancelNote && isToken(cancelNote->token)) rememberCancelled(peerId, cancelNote->token);
    } else {
        parametersNote = FastLaneParametersNote::read(body);
    }
    const std::optional<std::string> token =
        cancelNote ? std::optional(cancelNote->token)
                   : (parametersNote ? std::optional(parametersNote->token) : std::nullopt);
    // A copy of the pointer, so the attempt stays alive here even if finishing it resets
    // m_current.
    const auto attempt = m_current;
    if (token && attempt && attempt->peerId == peerId && attempt->token == *token &&
        allowed(peerId, attempt->identityKey)) {
        if (cancelNote) {
            // With this flag closeAttempt fails the lane result with FastLaneDeferred, which makes
            // offerMedia stop instead of trying further media.
            if (!attempt->connected && cancelNote->deferred) attempt->deferred = true;
            if (attempt->medium == FastLaneMedium::hotspot && cancelNote->networkApprovalRequired &&
                attempt->forFile()) {
                requireNetworkApproval(*attempt);
            }
            if (attempt->medium == FastLaneMedium::wifiAware && attempt->physicalRole == FastLaneRole::listener &&
                cancelNote->reverseRole) {
                // Only the listening side takes the request to swap, and it affects later offers
                // through the role memory, not this attempt.
                m_awareRoles.peerRequestsClient(peerId);
            }
            // Normally a cancel is not answered with another one. The exception is a hotspot
            // attempt caught while this device is switching networks: the reply can carry the
            // approval flag to the peer. If the peer's note already has the flag, no reply is
            // needed, which also keeps the two from answering each other.
            const bool answer = attempt->medium == FastLaneMedium::hotspot && attempt->networkChanging &&
                                !attempt->connected && !cancelNote->networkApprovalRequired;
            // Marks the attempt so that a matching Wi-Fi Aware offer arriving during its teardown
            // is held back by handleOffer rather than refused.
            const bool receiveFallback = attempt->medium == FastLaneMedium::applePeerToPeer && !attempt->offerer &&
                                         attempt->mayPrompt && !attempt->closed && !attempt->connected;
            finishDetached(attempt, answer,
                           receiveFallback ? FastLaneAppleFallback::receive : FastLaneAppleFallback::none);
        } else if (parametersNote) {
            // Keys fixed by the offer cannot be replaced by a note. If the offer has key a and the
            // note brings a and b, only b is taken over.
            if (parametersNote->parameters) {
                for (const auto& [key, value] : *parametersNote->parameters) {
                    if (!attempt->parameters.contains(*key.text())) attempt->remoteParameters.set(key, value);
                }
                // Publishes everything gathered so far, not just the latest note's entries.
                attempt->parameterUpdates->publish(attempt->remoteParameters);
            }
            // A fastReady is a parameters note that also reports readiness, so its parameters are
            // stored first.
            if (method == "fastReady") {
                attempt->peerReady = true;
                armNetworkDeadline(attempt);
            }
        }
        return ValueMap{};
    }
    // The attempt may already be gone when the peer reports that approval is needed. The hotspot
    // memory still knows which file it was for, so the request can be raised afterwards.
    if (cancelNote && cancelNote->networkApprovalRequired) {
        const auto found =
            std::find_if(m_recentHotspotAttempts.begin(), m_recentHotspotAttempts.end(), [&](const auto& entry) {
                return entry.peerId == peerId && entry.token == cancelNote->token;
            });
        if (found != m_recentHotspotAttempts.end()) {
            // Copied before the erase invalidates the iterator. Erasing makes the entry usable
            // once, so a repeated note raises no second request.
            const RecentHotspotAttempt entry = *found;
            m_recentHotspotAttempts.erase(found);
            // Age is tested here because old entries are purged only when a new one is added. The
            // stored key must still be the peer's current one.
            if (m_hooks.now() - entry.at < kFastLaneMemory && allowed(peerId, entry.identityKey) &&
                m_hooks.approvalRequired) {
                m_hooks.approvalRequired(peerId, entry.file);
            }
        }
    }
    return ValueMap{};
}

// ---- running an attempt

void FastLaneCoordinator::makeCurrent(const AttemptPtr& attempt) {
    // Callers must have found m_current empty. The timer starts now, so it covers the offer
    // exchange, the preparation, the link and the handshake, and runSteps stops it once the lane
    // is authenticated.
    m_current = attempt;
    attempt->attemptTimer = m_timers.createSingleShot(kFastLaneAttemptTimeout);
    std::weak_ptr<FastLaneAttempt> weak = attempt;
    // The attempt owns the timer; a strong reference in the handler would form a cycle and keep
    // both alive.
    QObject::connect(attempt->attemptTimer.get(), &Timer::fired, [this, weak] {
        if (auto held = weak.lock()) onAttemptTimer(held);
    });
    attempt->attemptTimer->start();
}

void FastLaneCoordinator::onAttemptTimer(const AttemptPtr& attempt) {
    if (attempt->closed) return;
    // The device was stopped in the middle of a network change, so approval is recorded before
    // finishing and the cancel note can carry it.
    if (attempt->medium == FastLaneMedium::hotspot && attempt->networkChanging && !attempt->connected) {
        requireNetworkApproval(*attempt);
    }
    // A timeout during the backend's prepare is no evidence against the peer, so the fallback
    // additionally needs a prepared radio.
    const bool recordable = attempt->prepared && canRecordApplePeerFailure(*attempt);
    finishDetached(attempt, true, recordable ? FastLaneAppleFallback::offer : FastLaneAppleFallback::none);
}

// Called both when the local radio is prepared and when the peer's fastReady arrives, in whichever
// order; the second event starts the deadline. The armed flag keeps a repeated fastReady from
// extending it.
void FastLaneCoordinator::armNetworkDeadline(const AttemptPtr& attempt) {
    if (attempt->medium != FastLaneMedium::lan && attempt->medium != FastLaneMedium::nearby) return;
    if (!attempt->prepared || !attempt->peerReady || attempt->connected || attempt->closed ||
        attempt->networkDeadlineArmed) {
        return;
    }
    attempt->networkDeadlineArmed = true;
    attempt->networkDeadline = m_timers.createSingleShot(kFastLaneNetworkDeadline);
    std::weak_ptr<FastLaneAttempt> weak = attempt;
    QObject::connect(attempt->networkDeadline.get(), &Timer::fired, [this, weak] {
        if (auto held = weak.lock(); held && !held->closed) finishDetached(held, true, FastLaneAppleFallback::none);
    });
    attempt->networkDeadline->start();
}

// The closure holds the attempt by shared pointer, so it exists for as long as the run does.
void FastLaneCoordinator::startRun(AttemptPtr attempt) {
    m_work.start([this, attempt]() { return run(attempt); }, "fast lane run");
}

FastLanePreparation FastLaneCoordinator::preparationFor(const AttemptPtr& attempt) {
    FastLanePreparation preparation;
    preparation.token = attempt->token;
    preparation.medium = attempt->medium;
    preparation.physicalRole = attempt->physicalRole;
    preparation.mayPrompt = attempt->mayPrompt;
    preparation.mayChangeNetwork = attempt->mayChangeNetwork;
    preparation.networkPromptId = attempt->networkPromptId;
    std::weak_ptr<FastLaneAttempt> weak = attempt;
    // A weak reference, so a backend that keeps the callback does not keep the attempt alive;
    // calls after its end do nothing.
    preparation.onNetworkChanging = [weak](bool changing) {
        if (auto held = weak.lock()) held->networkChanging = changing;
    };
    preparation.peerId = attempt->peerId;
    preparation.peerPin = attempt->identityKey;
    preparation.uniqueId = attempt->uniqueId;
    preparation.fileHash = attempt->fileHash;
    preparation.fileSize = attempt->fileSize;
    preparation.parameters = attempt->parameters;
    // Adds what the peer sent before the run reached this point. Later notes get to the backend
    // through the shared parameterUpdates stream. No offer key is overwritten, because handleNote
    // filtered those out.
    for (const auto& [key, value] : attempt->remoteParameters) preparation.parameters.set(key, value);
    preparation.parameterUpdates = attempt->parameterUpdates;
    std::weak_ptr<FastLaneCoordinator*> weakSelf = m_self;
    // Checks only that the coordinator still exists; whether the attempt may still publish is
    // decided in publishParameters.
    preparation.publishParameters = [weakSelf, weak](ValueMap parameters) -> QCoro::Task<void> {
        auto self = weakSelf.lock();
        if (!self || *self == nullptr) throw StateError(kFastPeerRevoked);
        auto publishing = (*self)->publishParameters(weak, std::move(parameters));
        co_await publishing;
    };
    return preparation;
}

QCoro::Task<void> FastLaneCoordinator::publishParameters(std::weak_ptr<FastLaneAttempt> weak, ValueMap parameters) {
    auto attempt = weak.lock();
    // Being alive is not enough: the attempt must still be the current one, so a backend that
    // publishes late cannot send on behalf of a finished attempt.
    if (!attempt || m_current != attempt || !usable(*attempt)) throw StateError(kFastPeerRevoked);
    FastLaneParametersNote note{attempt->token, std::move(parameters)};
    ValueMap body;
    body.append("token", note.token);
    body.append("parameters", *note.parameters);
    auto sending = m_control.request(attempt->peerId, "fastParameters", std::move(body));
    co_await sending;
}

// Drives runSteps and turns its failure into notes, role memory and a finishing. The reason has to
// be recorded on the attempt before the finishing starts, since closeAttempt builds the cancel
// note from those fields.
QCoro::Task<void> FastLaneCoordinator::run(AttemptPtr attempt) {
    std::exception_ptr failure;
    try {
        // Lets the caller of startRun continue first: handleOffer can return its reply and
        // offerMedia can reach its wait on the lane.
        co_await yieldToEventLoop();
        auto steps = runSteps(attempt);
        co_await steps;
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    qCDebug(lcFastLane, "attempt run failed: %s", coordinatorErrorText(failure).c_str());
    const auto kind = classifyCoordinatorFailure(failure);
    // An attempt already closed or revoked keeps its flags as they are, so a late error does not
    // turn into a deferral or an approval request.
    if (kind == CoordinatorFailure::deferred && usable(*attempt)) attempt->deferred = true;
    if (kind == CoordinatorFailure::approval && usable(*attempt)) requireNetworkApproval(*attempt);
    // The connector could not reach the peer over Wi-Fi Aware. The answer of the role memory
    // travels as reverseRole in the cancel note, and the listening peer hands it to its own
    // memory.
    if (kind == CoordinatorFailure::connection && attempt->medium == FastLaneMedium::wifiAware &&
        attempt->physicalRole == FastLaneRole::connector && !attempt->closed &&
        allowed(attempt->peerId, attempt->identityKey)) {
        attempt->reverseRole = m_awareRoles.clientFailed(attempt->peerId);
    }
    // Deferral and a missing approval are not failures of the Apple radio, so they do not open the
    // way to Wi-Fi Aware.
    FastLaneAppleFallback fallback = FastLaneAppleFallback::none;
    if (kind != CoordinatorFailure::deferred && kind != CoordinatorFailure::approval &&
        canRecordApplePeerFailure(*attempt)) {
        fallback = FastLaneAppleFallback::offer;
    }
    auto waiting = awaitFinishing(attempt, true, fallback);
    co_await waiting;
}

// Prepares the radio, announces readiness, waits for the link, authenticates it and installs the
// lane. Failures are thrown to run; each resource is stored on the attempt or closed here before
// the throw.
QCoro::Task<void> FastLaneCoordinator::runSteps(AttemptPtr attempt) {
    if (!usable(*attempt)) throw StateError(kFastPeerRevoked);
    if (attempt->onPreparationStarted) attempt->onPreparationStarted();
    attempt->preparationStarted = true;
    auto preparing = m_backend->prepare(preparationFor(attempt));
    auto prepared = co_await preparing;
    // Stored before the check that may throw: if access was lost during prepare, the finishing
    // started by run finds the lane here and closes it.
    attempt->preparedLane = prepared;
    if (!usable(*attempt)) throw StateError(kFastPeerRevoked);
    attempt->prepared = true;
    armNetworkDeadline(attempt);
    FastLaneParametersNote ready{attempt->token, prepared->parameters()};
    // Sent without waiting for delivery, so a slow control channel does not delay the wait for the
    // link.
    sendDetached(attempt->peerId, "fastReady", ready.write());

    // Ends with a link, with the radio's own failure, with linkCancel when closeAttempt runs, or
    // with the cancellation of m_work.
    auto waitingLink = firstLink(prepared->connection(), attempt->linkCancel, m_work.token());
    auto link = co_await waitingLink;
    // Set before the check below. From here on a failure no longer counts for the Apple fallback,
    // and the network deadline has served its purpose.
    attempt->connected = true;
    if (attempt->networkDeadline) attempt->networkDeadline->stop();
    // No authenticated lane owns the raw link yet and closeAttempt does not know it, so it has to
    // be closed on the spot.
    if (!usable(*attempt)) {
        auto closing = link->close();
        co_await closing;
        throw StateError(kFastPeerRevoked);
    }
    std::weak_ptr<FastLaneCoordinator*> weakSelf = m_self;
    std::weak_ptr<FastLaneAttempt> weak = attempt;
    FastLaneLinkBinding binding;
    binding.peerId = attempt->peerId;
    binding.identityKey = attempt->identityKey;
    binding.proof = attempt->proof;
    binding.discovery = attempt->discovery.value_or(PeerProfile{});
    binding.link = link;
    // The offerer initiates and the accepting side responds, so the two ends take different parts
    // in the handshake.
    binding.initiator = attempt->offerer;
    // When the lane closes by itself, the attempt is finished without a cancel note. If finish
    // caused the closing, this call merely joins the finishing already stored.
    binding.onClosed = [weakSelf, weak] {
        auto self = weakSelf.lock();
        auto held = weak.lock();
        if (self && *self != nullptr && held) (*self)->finishDetached(held, false, FastLaneAppleFallback::none);
    };
    // The session's handshake runs until the peer answers or its own time
    // limit: a coordinator destroyed meanwhile must not be resumed by it.
    const auto opening =
        SharedResult<std::shared_ptr<AuthenticatedFastLane>>::fromTask(m_hooks.openAuthenticated(std::move(binding)));
    std::shared_ptr<AuthenticatedFastLane> lane;
    try {
        // Only the waiting ends on cancellation, not the handshake itself, whose shared result
        // goes on to settle later.
        auto waiting = opening.wait(m_work.token());
        lane = co_await waiting;
    } catch (const OperationCancelled&) {
        // Hands the unfinished handshake to a coroutine independent of the coordinator; otherwise
        // a lane that opens later would stay open with no owner.
        auto closing = SharedResult<void>::fromTask(closeWhenOpened(opening));
        (void)closing;
        throw;
    }
    // Stored before the check, so that a closeAttempt starting from now on can reach the lane.
    attempt->authenticatedLane = lane;
    if (!usable(*attempt)) {
        auto closing = lane->close();
        // A close error is logged and swallowed so that the reported reason remains the
        // revocation.
        try {
            co_await closing;
        } catch (const std::exception& error) {
            qCDebug(lcFastLane, "revoked lane close failed: %s", error.what());
        }
        throw StateError(kFastPeerRevoked);
    }
    // The time limit applies to setting up the lane, not to the transfer that then uses it.
    if (attempt->attemptTimer) attempt->attemptTimer->stop();
    if (attempt->medium == FastLaneMedium::wifiAware) m_awareRoles.connected(attempt->peerId);
    // Installed before the result completes, so that the coroutine waiting in offerMedia finds the
    // lane in place when it hands out the lease.
    if (m_hooks.install) m_hooks.install(attempt->peerId, lane);
    attempt->lane.complete(lane);
}

// ---- finishing

SharedResult<void> FastLaneCoordinator::finish(const AttemptPtr& attempt, bool sendCancel,
                                               FastLaneAppleFallback appleFallback) {
    // The first call decides on the cancel note and starts the teardown; later ones share its
    // result. A later none still withdraws the recorded fallback, while a later offer or receive
    // cannot add one.
    if (attempt->finishing) {
        if (appleFallback == FastLaneAppleFallback::none) attempt->appleFallback = FastLaneAppleFallback::none;
        return *attempt->finishing;
    }
    attempt->appleFallback = appleFallback;
    // Stored before the close starts: anything the close sets off (the lane's
    // onClosed, say) joins this finishing instead of starting another.
    SharedResult<void> finishing;
    attempt->finishing = finishing;
    // The task is not awaited here; the outcome reaches callers only through the shared result.
    finishOperation(attempt, sendCancel, finishing);
    return finishing;
}

// Settles the shared result in both cases, so those who joined the finishing are not left waiting
// when closeAttempt throws.
QCoro::Task<void> FastLaneCoordinator::finishOperation(AttemptPtr attempt, bool sendCancel,
                                                       SharedResult<void> finishing) {
    std::exception_ptr failure;
    try {
        auto closing = closeAttempt(attempt, sendCancel);
        co_await closing;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        finishing.complete();
        co_return;
    }
    // A failed teardown may leave the radio in use, so no fallback may build on it. Clearing
    // finishing lets a later finish try again, and it is cleared before fail resumes the waiters
    // so that they already see it empty.
    attempt->appleFallback = FastLaneAppleFallback::none;
    if (attempt->finishing && attempt->finishing->sameAs(finishing)) attempt->finishing.reset();
    finishing.fail(failure);
}

// For callers that cannot wait, such as timers and notes. The teardown starts at once, and the
// extra work only observes the result to log a failure.
void FastLaneCoordinator::finishDetached(const AttemptPtr& attempt, bool sendCancel,
                                         FastLaneAppleFallback appleFallback) {
    auto finishing = finish(attempt, sendCancel, appleFallback);
    m_work.start(
        [finishing]() -> QCoro::Task<void> {
            try {
                co_await finishing;
            } catch (const std::exception& error) {
                qCDebug(lcFastLane, "attempt finishing failed: %s", error.what());
            }
        },
        "fast lane finishing");
}

// Differs from finish when a finishing exists: joining it here leaves the recorded fallback alone,
// so offerMedia can wait and still read offer afterwards. Failures are logged, never thrown.
QCoro::Task<void> FastLaneCoordinator::awaitFinishing(AttemptPtr attempt, bool sendCancel,
                                                      FastLaneAppleFallback appleFallback) {
    // The arguments only shape a finishing that this call starts.
    auto finishing = attempt->finishing ? *attempt->finishing : finish(attempt, sendCancel, appleFallback);
    try {
        co_await finishing;
    } catch (const std::exception& error) {
        qCDebug(lcFastLane, "attempt finishing failed: %s", error.what());
    }
}

// Marks the attempt closed, wakes its waiters, informs the peer, and then releases lane, radio and
// m_current in that order. Everything up to the first co_await happens in one go, so other code
// does not see a half-closed attempt.
QCoro::Task<void> FastLaneCoordinator::closeAttempt(AttemptPtr attempt, bool sendCancel) {
    // Done first because the cancel note below reads networkApprovalRequired, and because the
    // peer's own approval notice may arrive after m_current is gone.
    if (attempt->medium == FastLaneMedium::hotspot && attempt->forFile()) {
        rememberHotspotAttempt(*attempt);
        if (attempt->networkChanging && !attempt->connected) requireNetworkApproval(*attempt);
    }
    attempt->closed = true;
    if (attempt->attemptTimer) attempt->attemptTimer->stop();
    if (attempt->networkDeadline) attempt->networkDeadline->stop();
    attempt->parameterUpdates->close();
    // The exception type is what offerMedia classifies: FastLaneDeferred ends its walk over the
    // media, while the plain state error lets it try the next one.
    if (attempt->deferred) {
        attempt->lane.fail(std::make_exception_ptr(FastLaneDeferred()));
    } else {
        attempt->lane.fail(std::make_exception_ptr(StateError(kFastTransferClosed)));
    }
    // Releases a run that is still waiting for the radio link in firstLink.
    attempt->linkCancel.fail(std::make_exception_ptr(StateError(kFastTransferCancelled)));
    // Nothing is sent to a peer whose access or key no longer fits, and nothing while the
    // coordinator is closing.
    if (sendCancel && !m_closed && allowed(attempt->peerId, attempt->identityKey)) {
        FastLaneCancelNote note{attempt->token, attempt->reverseRole, attempt->networkApprovalRequired,
                                attempt->deferred};
        sendDetached(attempt->peerId, "fastCancel", note.write());
    }
    if (attempt->authenticatedLane) {
        auto closing = attempt->authenticatedLane->close();
        try {
            co_await closing;
        } catch (const std::exception& error) {
            qCDebug(lcFastLane, "lane close failed: %s", error.what());
        }
    }
    // An exception from this call or from the prepared lane's close leaves m_current set, so no
    // new attempt starts on a radio that may be in use. The next finish repeats the teardown.
    auto cancelling = m_backend->cancel(attempt->token);
    co_await cancelling;
    if (attempt->preparedLane) {
        auto prepared = attempt->preparedLane;
        auto closing = prepared->close();
        co_await closing;
    }
    // Freed only now that the radio has stopped.
    if (m_current == attempt) m_current.reset();
    // Receives the lane of this very attempt, which is null when authentication was not reached.
    if (m_hooks.uninstall) m_hooks.uninstall(attempt->peerId, attempt->authenticatedLane);
}

// Raises the request at most once per attempt, although timer, note, run and closeAttempt may all
// ask for it. Without a file only the flag is set.
void FastLaneCoordinator::requireNetworkApproval(FastLaneAttempt& attempt) {
    if (attempt.networkApprovalRequired) return;
    attempt.networkApprovalRequired = true;
    if (attempt.forFile() && m_hooks.approvalRequired) m_hooks.approvalRequired(attempt.peerId, attempt.uniqueId);
}

// The closure owns copies of its arguments, so callers may pass temporaries. An undelivered note
// is logged and has no effect on the attempt.
void FastLaneCoordinator::sendDetached(std::string peerId, std::string method, ValueMap body) {
    m_work.start(
        [this, peerId = std::move(peerId), method = std::move(method), body = std::move(body)]() -> QCoro::Task<void> {
            try {
                auto sending = m_control.request(peerId, method, body);
                co_await sending;
            } catch (const std::exception& error) {
                qCDebug(lcFastLane, "%s not delivered: %s", method.c_str(), error.what());
            }
        },
        "fast lane note");
}

// ---- the transport service's calls

QCoro::Task<void> FastLaneCoordinator::cancelFile(std::string peerId, std::string uniqueId) {
    // Peer and file must both match, so cancelling one file leaves an attempt for another
    // untouched. A teardown error reaches the caller.
    const auto attempt = m_current;
    if (!attempt || attempt->peerId != peerId || attempt->uniqueId != uniqueId) co_return;
    auto finishing = finish(attempt, true, FastLaneAppleFallback::none);
    co_await finishing;
}

QCoro::Task<void> FastLaneCoordinator::revoke(std::string peerId) {
    // The role memory is cleared even when no attempt is running. The finishing sends no cancel
    // note, as the peer has lost its access.
    m_awareRoles.forget(peerId);
    const auto attempt = m_current;
    if (!attempt || attempt->peerId != peerId) co_return;
    auto finishing = finish(attempt, false, FastLaneAppleFallback::none);
    co_await finishing;
}

// To be called after access rules changed: it ends the current attempt if its peer or pinned key
// no longer passes, and otherwise does nothing.
QCoro::Task<void> FastLaneCoordinator::refreshAccess() {
    const auto attempt = m_current;
    if (!attempt || allowed(attempt->peerId, attempt->identityKey)) co_return;
    auto finishing = finish(attempt, false, FastLaneAppleFallback::none);
    co_await finishing;
}

// m_closed comes first, so new offers are refused and allowed fails everywhere. The attempt is
// finished before its backend closes, and m_work closes after both. Each step runs even if an
// earlier one failed; the first error is rethrown at the end.
QCoro::Task<void> FastLaneCoordinator::close() {
    m_closed = true;
    std::exception_ptr failure;
    if (m_current) {
        auto finishing = finish(m_current, false, FastLaneAppleFallback::none);
        try {
            co_await finishing;
        } catch (...) {
            failure = std::current_exception();
        }
    }
    auto backendClosing = m_backend->close();
    try {
        co_await backendClosing;
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    auto working = m_work.close();
    co_await working;
    m_recentHotspotAttempts.clear();
    if (failure) std::rethrow_exception(failure);
}

// ---- memories

void FastLaneCoordinator::rememberCancelled(const std::string& peerId, const std::string& token) {
    // Expired entries go first, then an earlier entry for the same offer, and only then is the
    // oldest evicted if the list is still full. Entries are appended in time order, so the front
    // is the oldest, and a repeated cancel moves to the back with a new time.
    const ProtocolTime now = m_hooks.now();
    std::erase_if(m_cancelledOffers, [&](const CancelledOffer& entry) { return now - entry.at >= kFastLaneMemory; });
    std::erase_if(m_cancelledOffers,
                  [&](const CancelledOffer& entry) { return entry.peerId == peerId && entry.token == token; });
    if (m_cancelledOffers.size() >= kFastLaneMemoryEntries) m_cancelledOffers.erase(m_cancelledOffers.begin());
    m_cancelledOffers.push_back({peerId, token, now});
}

bool FastLaneCoordinator::recentlyCancelled(const std::string& peerId, const std::string& token) {
    const ProtocolTime now = m_hooks.now();
    // Purging before the search means that a hit is younger than kFastLaneMemory; an entry of
    // exactly that age is already gone.
    std::erase_if(m_cancelledOffers, [&](const CancelledOffer& entry) { return now - entry.at >= kFastLaneMemory; });
    return std::any_of(m_cancelledOffers.begin(), m_cancelledOffers.end(), [&](const CancelledOffer& entry) {
        return entry.peerId == peerId && entry.token == token;
    });
}

void FastLaneCoordinator::rememberHotspotAttempt(const FastLaneAttempt& attempt) {
    // Follows the same order as rememberCancelled. The file and the identity key are kept too,
    // since handleNote needs them to raise the request once the attempt itself no longer exists.
    const ProtocolTime now = m_hooks.now();
    std::erase_if(m_recentHotspotAttempts,
                  [&](const RecentHotspotAttempt& entry) { return now - entry.at >= kFastLaneMemory; });
    std::erase_if(m_recentHotspotAttempts, [&](const RecentHotspotAttempt& entry) {
        return entry.peerId == attempt.peerId && entry.token == attempt.token;
    });
    if (m_recentHotspotAttempts.size() >= kFastLaneMemoryEntries) {
        m_recentHotspotAttempts.erase(m_recentHotspotAttempts.begin());
    }
    m_recentHotspotAttempts.push_back({attempt.peerId, attempt.token, now, attempt.uniqueId, attempt.identityKey});
}

}  // namespace ulvox
