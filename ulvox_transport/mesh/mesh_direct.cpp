/*
 * Sends frames to peers that are reachable in one hop, answers such frames with receipts, and
 * floods short-lived transient frames. Links, clock, limited owner and the caller's permission can
 * all change while a coroutine is suspended, so each send notes them at its start and tests them
 * again before it writes. A link is identified by its id together with its generation. A send that
 * wants a receipt registers a waiter with the transit queue before writing and counts as done only
 * once that waiter completes.
 */
#include "ulvox_transport/mesh/mesh_direct.h"

#include <algorithm>
#include <exception>
#include <map>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_transport/mesh/mesh_admissions.h"
#include "ulvox_transport/mesh/mesh_data_seal.h"
#include "ulvox_transport/mesh/mesh_flooding.h"
#include "ulvox_transport/mesh/mesh_frame_tables.h"
#include "ulvox_transport/mesh/mesh_link_types.h"
#include "ulvox_transport/mesh/mesh_links.h"
#include "ulvox_transport/mesh/mesh_log.h"
#include "ulvox_transport/mesh/mesh_router_context.h"
#include "ulvox_transport/mesh/mesh_routes.h"
#include "ulvox_transport/mesh/mesh_transit_queue.h"

namespace ulvox {

namespace {

using namespace std::chrono_literals;

// A missing check counts as no, and so does one that throws, so callers can use this as a plain
// condition.
bool directAnswers(const MeshCurrency& check) {
    try {
        return check && check();
    } catch (const std::exception&) {
        return false;
    }
}

// The id must be the one derived from the profile's own public keys. An identity that cannot be
// read counts as unbound instead of ending the caller with a parse error.
bool directBound(const PeerProfile& profile, const std::string& id) {
    if (!profile.identity) return false;
    try {
        return MeshIdentity::publicId(*profile.identity) == id;
    } catch (const Error&) {
        return false;
    }
}

// The send's two checks: the lifetime it may still claim, which never grows,
// and its authorization, which once lost never returns.
struct DirectSendScope {
    MeshRouterContext* context = nullptr;
    std::chrono::microseconds lifetime{0};
    // When empty, remaining() returns the plain lifetime and neither the clock nor earliestEnd is
    // consulted.
    std::function<std::chrono::microseconds()> granted;
    std::optional<ProtocolTime> previous;
    std::optional<ProtocolTime> earliestEnd;
    // A latch: authorized() sets it and nothing clears it, so a check that would pass again later
    // cannot revive the send.
    bool revoked = false;
    // Why it was revoked, when a clock going back was the cause: the send
    // ends with that error whichever check noticed it.
    bool clockMovedBack = false;
    bool limitedMode = false;
    MeshLimitedOwner owner;
    MeshCurrency current;

    // The end may move closer but not further away. If 5 s are granted at time 0, the end is 5 s;
    // if 8 s are granted at time 1, the end stays at 5 s and the result is 4 s. Past the end the
    // result is negative, so callers compare it with zero.
    std::chrono::microseconds remaining() {
        if (!granted) return lifetime;
        const auto now = context->now();
        // An equal time is accepted; only an earlier one revokes. When authorized() is the caller
        // it swallows this exception, which is why the cause is also kept in a flag.
        if (previous && now < *previous) {
            revoked = true;
            clockMovedBack = true;
            throw StateError(MeshDirect::kClockBackwards);
        }
        previous = now;
        const auto bounded = std::min(granted(), lifetime);
        const auto end = now + bounded;
        earliestEnd = earliestEnd ? std::min(*earliestEnd, end) : end;
        return std::min(bounded, std::chrono::duration_cast<std::chrono::microseconds>(*earliestEnd - now));
    }
    // Runs the caller's callbacks, so it is evaluated afresh at each decision point. Once revoked
    // it returns before calling them again.
    bool authorized() {
        if (revoked) return false;
        try {
            const auto inForce = context->currentLimitedOwner();
            // The owner must be the very one seen when the send began, and present exactly when
            // limited mode was asked for. Less than 1 ms counts as expired, since 999 microseconds
            // would round down to 0 ms on the wire.
            if (context->isDisposed() || limitedMode != (owner != nullptr) || inForce != owner ||
                (current && !current()) || (granted && remaining() < 1ms)) {
                revoked = true;
            }
        } catch (const std::exception&) {
            revoked = true;
        }
        return !revoked;
    }
};

}  // namespace

// The collaborators are held by reference and must outlive this object. The weak anchor lets
// checks handed out by directEgress find out that the router is gone before they touch those
// references.
MeshDirect::MeshDirect(MeshRouterContext& context, std::weak_ptr<const MeshRouterContext> anchor, MeshLinks& links,
                       MeshRoutes& routes, MeshAdmissions& admissions, MeshTransitQueue& queue,
                       MeshFrameTables& frames, MeshFlooding& flooding, RemoveLink removeLink)
    : m_context(context),
      m_anchor(std::move(anchor)),
      m_links(links),
      m_routes(routes),
      m_admissions(admissions),
      m_queue(queue),
      m_frames(frames),
      m_flooding(flooding),
      m_removeLink(std::move(removeLink)) {}

// The fallback can leave id and identity empty, because sealing takes both from the signer.
PeerProfile MeshDirect::ownProfile() const {
    const auto& callbacks = m_context.callbacks();
    if (callbacks.publicProfile) return callbacks.publicProfile();
    PeerProfile profile;
    profile.name = mesh_seal::kPublicName;
    return profile;
}

// Picks one direct link to the peer and returns it with a check that tells whether it may still be
// used. No usable link gives an empty result, not an error.
std::optional<MeshDirectEgress> MeshDirect::directEgress(const std::string& peer,
                                                         const std::optional<std::string>& linkId,
                                                         bool requireGuardedWriter) const {
    if (m_context.isDisposed()) return std::nullopt;
    std::vector<std::string> candidates;
    for (const auto& id : m_routes.directLinkIds(peer)) {
        if (linkId && id != *linkId) continue;
        if (requireGuardedWriter && !m_links.hasGuardedWriter(id)) continue;
        candidates.push_back(id);
    }
    if (candidates.empty()) return std::nullopt;
    // Sorting makes the choice depend only on the set of links: from b and a it takes a, in
    // whichever order they are listed.
    std::sort(candidates.begin(), candidates.end());
    const auto& taken = candidates.front();
    const auto generation = m_links.generation(taken);
    const auto heard = m_routes.directRouteTime(peer, taken);
    if (!generation || !heard) return std::nullopt;
    // Shared by all copies of the check, so once one copy finds the link stale the others answer
    // no as well.
    auto stale = std::make_shared<bool>(false);
    MeshDirectEgress egress;
    egress.router = m_anchor;
    egress.peer = peer;
    egress.linkId = taken;
    egress.medium = m_links.options(taken).value_or(MeshLinkOptions{}).medium;
    // The raw pointers are used only after the anchor has been locked, and the lock is held until
    // the check returns. The generation and route time are captured by value, so hearing the peer
    // again does not extend this egress.
    egress.current = [stale, anchor = m_anchor, context = &m_context, links = &m_links, routes = &m_routes, peer,
                      link = taken, generation = *generation, heard = *heard] {
        if (*stale) return false;
        const auto alive = anchor.lock();
        if (!alive || context->isDisposed()) {
            *stale = true;
            return false;
        }
        const auto now = context->now();
        // The route counts from the moment it was heard up to, but not including, the end of the
        // window. A clock reading before that moment ends it too.
        if (links->generation(link) != generation || now < heard || !(now < heard + kRouteWindow) ||
            !routes->directLinkIds(peer).contains(link)) {
            *stale = true;
        }
        return !*stale;
    };
    if (!egress.current()) return std::nullopt;
    return egress;
}

// Tries the recipient's direct links one after another until one write succeeds, and its receipt
// arrives if one was asked for. Everything that can be refused up front is refused before the
// first write.
QCoro::Task<void> MeshDirect::sendDirect(std::string recipient, Bytes data, std::chrono::microseconds lifetime,
                                         std::optional<PeerProfile> recipientProfile,
                                         std::shared_ptr<const MeshIdentity> identity, MeshDirectOptions options) {
    const auto owner = m_context.currentLimitedOwner();
    if (options.limitedMode && !options.current) throw ArgumentError("Limited mode requires a scoped direct write");
    const auto& path = options.receiptPath;
    // A receipt needs all of this together: limited mode with an owner, a Bluetooth ingress from
    // this same peer that is still owned, a bounded time to wait, and room among the waiters.
    if (path && !(options.limitedMode && owner && path->peer == recipient &&
                  path->medium == MeshLinkMedium::bluetooth && mesh_received::ownsDirectIngress(m_context, *path) &&
                  options.remainingLifetime && m_queue.directReceiptCount() < kReceiptWaiterLimit)) {
        throw MeshDirectRouteUnavailable();
    }
    // Fixes which links this send may use. One attached later, or attached again under a new
    // generation, fails the comparison in permitted.
    std::map<std::string, std::uint64_t> snapshot;
    for (const auto& [linkId, generation] : m_links.linkIdsInAttachOrder()) snapshot.emplace(linkId, generation);
    auto scope = std::make_shared<DirectSendScope>();
    scope->context = &m_context;
    scope->lifetime = lifetime;
    scope->granted = options.remainingLifetime;
    scope->limitedMode = options.limitedMode;
    scope->owner = owner;
    scope->current = options.current;
    const bool scoped = options.current || options.remainingLifetime;
    // No filter and no answer both allow the link; only an explicit false excludes it.
    const auto filterAllows = [filter = options.linkFilter](const std::string& linkId) {
        if (!filter) return true;
        const auto answer = filter(linkId);
        return !answer || *answer;
    };
    // Asked when the links are gathered and again before each write, since awaiting an earlier
    // link gives the state time to change.
    const auto permitted = [&](const std::string& linkId) {
        if (!scope->authorized()) return false;
        if (path && (linkId != path->linkId || !directAnswers(path->current))) return false;
        const auto found = snapshot.find(linkId);
        if (found == snapshot.end() || m_links.generation(linkId) != found->second) return false;
        // A scoped send passes its check along with the write, so it uses only links that have a
        // guarded writer.
        if (scoped && !m_links.hasGuardedWriter(linkId)) return false;
        return filterAllows(linkId);
    };
    std::vector<std::string> links;
    for (const auto& linkId : m_routes.directLinkIds(recipient)) {
        if (permitted(linkId)) links.push_back(linkId);
    }
    // A clock that went back also empties the list, so this has to come first or the caller would
    // be told that the route is missing.
    if (scope->clockMovedBack) throw StateError(kClockBackwards);
    if (m_context.isDisposed() || links.empty()) throw MeshDirectRouteUnavailable();
    if (lifetime < 1us || lifetime > std::chrono::microseconds(24h)) throw ArgumentError("Invalid packet lifetime");
    if (!recipientProfile) {
        if (const auto* peer = m_routes.peers().find(recipient)) recipientProfile = peer->profile;
    }
    if (!recipientProfile || !directBound(*recipientProfile, recipient)) throw StateError("Unknown recipient");
    if (!identity) identity = m_context.sharedIdentity();

    const auto remaining = scope->remaining();
    MeshSealFlags flags;
    flags.directOnly = true;
    flags.directReceipt = path.has_value();
    flags.bulk = options.priority == TransmissionPriority::media;
    flags.publicVoice = options.publicVoice;
    // The signed lifetime is at least 1 ms: 500 microseconds would otherwise round down to 0.
    const auto lifetimeMs =
        std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count());
    MeshFrame frame = mesh_seal::encryptedDataFrame(recipient, *recipientProfile, data, *identity, ownProfile(),
                                                    lifetimeMs, flags, m_context.newFrameId());
    // Encodes a fresh copy for each write, because the time left shrinks between links while the
    // signed frame stays as it is. With 5000 ms signed and 3800 ms left, remainingMs is 3800. The
    // trial call right after this lambda makes an oversized frame fail before a waiter is
    // registered or anything is sent.
    const auto wire = [&]() -> Bytes {
        std::chrono::microseconds left = remaining;
        if (options.remainingLifetime) {
            if (!scope->authorized()) throw MeshDirectRouteUnavailable();
            left = scope->remaining();
            if (left <= 0us) throw MeshDirectRouteUnavailable();
        }
        ValueMap copy = frame.map;
        copy.set("hopLimit", 1);
        copy.set("remainingMs", std::min<std::int64_t>(
                                    lifetimeMs, std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
        auto bytes = MeshWire::encode(copy);
        if (bytes.size() > MeshWire::kMaximumWireSize) throw ArgumentError("Mesh frame too large");
        return bytes;
    };
    (void)wire();

    std::optional<SharedResult<void>> receipt;
    if (path) {
        if (!scope->authorized()) throw MeshDirectRouteUnavailable();
        // Registered before the write, so a receipt that comes back at once still finds its
        // waiter.
        receipt = m_queue.awaitDirectReceipt(frame.key, path->linkId, owner, recipient, path->current,
                                             [scope] { return scope->authorized(); });
        if (receipt->isFailed()) throw MeshDirectRouteUnavailable();
    }
    std::exception_ptr failure;
    bool sent = false;
    for (const auto& linkId : links) {
        if (sent) break;
        try {
            if (!permitted(linkId)) continue;
            const auto generation = snapshot.at(linkId);
            MeshCurrency check;
            if (scoped) {
                // Captures the scope by shared pointer and the rest by value or plain pointer, so
                // it does not depend on this coroutine's local variables.
                check = [scope, links = &m_links, linkId, generation, filterAllows] {
                    return scope->authorized() && links->generation(linkId) == generation && filterAllows(linkId);
                };
            }
            const auto timeout = m_links.options(linkId).value_or(MeshLinkOptions{}).sendTimeout;
            try {
                auto writing = m_links.invoke(linkId, generation, wire(), options.priority, check, timeout);
                co_await writing;
            } catch (const TimeoutError&) {
                // The link is dropped only if it is still the one written to; a newer attachment
                // under the same id stays.
                if (m_links.generation(linkId) == generation) {
                    m_removeLink(linkId);
                    m_context.reportLinkFailed(linkId);
                }
                throw TimeoutError(kDispatchTimedOut);
            }
            // Permission lost during the write ends the send even though the bytes may have gone
            // out.
            if (options.remainingLifetime && !scope->authorized()) throw MeshDirectRouteUnavailable();
            if (receipt) {
                // The wait gets only what is left of the granted time, and zero when it has run
                // out.
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(scope->remaining());
                auto waiting = withTimeout(m_context.timers(), std::max(left, 0ms), *receipt, kReceiptTimedOut);
                co_await waiting;
            }
            sent = true;
        } catch (...) {
            // Without a receipt or a revocation the loop goes on to the next link, and a later
            // failure replaces this one.
            failure = std::current_exception();
            // A clock going back or a receipt path ends the send here.
            if (receipt || scope->revoked) break;
        }
    }
    // Reached after success and failure alike, since the loop catches whatever its body throws;
    // the waiter does not outlive the send.
    if (receipt) m_queue.dropDirectReceipt(frame.key, *receipt);
    if (sent) co_return;
    if (scope->clockMovedBack) throw StateError(kClockBackwards);
    // Ordinary link failures are not passed on: if two links both time out, the caller gets
    // kUnavailable and not a TimeoutError.
    if (failure && (receipt || scope->revoked)) std::rethrow_exception(failure);
    throw StateError(kUnavailable);
}

// Ends quietly when the check fails or the limited mode does not match, as a transient frame that
// is no longer wanted is no error. Only an unbound recipient throws.
QCoro::Task<void> MeshDirect::sendTransient(std::string recipient, Bytes data, MeshCurrency current,
                                            std::shared_ptr<const MeshIdentity> identity, PeerProfile recipientProfile,
                                            bool limitedMode) {
    if (m_context.isDisposed() || !directAnswers(current)) co_return;
    const auto owner = m_context.currentLimitedOwner();
    if (limitedMode != (owner != nullptr)) co_return;
    // The profile comes from the caller here and is not looked up in the routes, so its stated id
    // is compared as well as its keys.
    if (recipientProfile.id != recipient || !directBound(recipientProfile, recipient)) {
        throw ArgumentError("Unbound transient recipient");
    }
    if (!identity) identity = m_context.sharedIdentity();
    MeshSealFlags flags;
    flags.publicVoice = true;
    flags.transient = true;
    MeshFrame frame = mesh_seal::encryptedDataFrame(
        recipient, recipientProfile, data, *identity, ownProfile(),
        std::chrono::duration_cast<std::chrono::milliseconds>(kTransientLifetime).count(), flags,
        m_context.newFrameId());
    // The first tests are repeated because the state may have changed while the frame was being
    // sealed.
    if (m_context.isDisposed() || !directAnswers(current) || m_context.currentLimitedOwner() != owner) co_return;
    const auto until = m_context.now() + kTransientLifetime;
    // Admission and expiry use the same end time. A key that is not admitted stops here, before it
    // is entered in the expiry table or flooded.
    if (!m_admissions.admitTransient(frame.key, until)) co_return;
    m_frames.expiry().insert_or_assign(frame.key, until);
    frame.current = current;
    if (limitedMode) frame.limitedOwner = owner;
    MeshFloodOptions floodOptions;
    floodOptions.current = current;
    floodOptions.waitForAllLinks = false;
    auto flooding = m_flooding.flood(std::move(frame), std::move(floodOptions));
    co_await flooding;
}

// Answers over the link the acknowledged frame came in on and no other. A failed write is logged,
// not thrown.
QCoro::Task<void> MeshDirect::sendDirectReceipt(MeshFrameKey acknowledged,
                                                std::shared_ptr<const MeshIdentity> answering,
                                                std::shared_ptr<MeshDirectIngress> ingress, ProtocolTime deadline,
                                                MeshLimitedOwner ownerAtIngress) {
    const auto linkId = ingress->linkId;
    const auto generation = m_links.generation(linkId);
    if (!generation) co_return;
    auto* context = &m_context;
    // Passed on to the write as well, so the receipt is bound to the owner at ingress, the ingress
    // itself and the deadline.
    const MeshCurrency current = [context, ingress, deadline, ownerAtIngress] {
        return context->currentLimitedOwner() == ownerAtIngress &&
               mesh_received::ownsDirectIngress(*context, *ingress) && deadline > context->now();
    };
    const auto leftMs = [context, deadline] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - context->now()).count();
    };
    if (!current() || leftMs() < 1) co_return;
    // The route may last up to 90 seconds, a receipt at most 60: a longer
    // lifetime would make the sender's ingress refuse the receipt.
    const auto lifetimeMs = std::min(leftMs(), MeshFlooding::kReceiptLifetimeMs);
    ValueMap body;
    body.append("version", 4);
    body.append("kind", "receipt");
    body.append("id", m_context.newFrameId());
    // Together with "to" this names the sender and id that make up the key of the acknowledged
    // frame, the same kind of key sendDirect registers its waiter under.
    body.append("ack", acknowledged.id);
    body.append("profile", ValueMap{{"id", answering->id()},
                                    {"name", mesh_seal::kPublicName},
                                    {"identity", answering->publicKeys()}});
    body.append("to", acknowledged.sender);
    body.append("directOnly", true);
    body.append("directReceipt", true);
    body.append("lifetimeMs", lifetimeMs);
    auto frame = MeshWire::sign(body, *answering);
    // Signing takes time, so the check and the deadline are tested once more before the frame is
    // completed.
    if (!current() || leftMs() <= 0) co_return;
    frame.set("hopLimit", 1);
    // With 75 s left the lifetime is 60000 ms and remainingMs is capped at the same value, so it
    // cannot exceed what was signed.
    frame.set("remainingMs", std::min(leftMs(), lifetimeMs));
    try {
        const auto timeout = m_links.options(linkId).value_or(MeshLinkOptions{}).sendTimeout;
        // A link without a guarded writer gets an empty check; for it the test after signing is
        // the last one made here.
        auto writing = m_links.invoke(linkId, *generation, MeshWire::encode(frame), TransmissionPriority::control,
                                      m_links.hasGuardedWriter(linkId) ? current : MeshCurrency{}, timeout);
        co_await writing;
    } catch (const std::exception& error) {
        qCDebug(lcMesh) << "direct receipt not written:" << error.what();
    }
}

}  // namespace ulvox
