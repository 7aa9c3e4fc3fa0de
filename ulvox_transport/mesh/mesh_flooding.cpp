/*
 * Seals payloads for one recipient, floods frames over the attached links and repeats queued ones
 * until they expire or leave the queue. A send checks its options, seals, registers deadline and
 * receipt waiter, queues the frame through retain() unless it is live-only, and then floods it.
 * flood() picks the eligible links and starts one floodLink() task for each, joined by a shared
 * FloodRun. Retry passes start from the same queue and go back through flood(). Deadlines live in
 * the frame tables shared with other mesh classes, so a frame's deadline must be set before it is
 * queued.
 */
#include "ulvox_transport/mesh/mesh_flooding.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QCoroTask>
#include <QFuture>
#include <QObject>

#include "ulvox_async/task_owner.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/area/area_notice.h"
#include "ulvox_transport/mesh/mesh_admissions.h"
#include "ulvox_transport/mesh/mesh_custody.h"
#include "ulvox_transport/mesh/mesh_data_seal.h"
#include "ulvox_transport/mesh/mesh_frame_tables.h"
#include "ulvox_transport/mesh/mesh_link_types.h"
#include "ulvox_transport/mesh/mesh_links.h"
#include "ulvox_transport/mesh/mesh_log.h"
#include "ulvox_transport/mesh/mesh_router_context.h"
#include "ulvox_transport/mesh/mesh_routes.h"
#include "ulvox_transport/mesh/mesh_store.h"
#include "ulvox_transport/mesh/mesh_transit_queue.h"
#include "ulvox_transport/mesh/transmission_scheduler.h"

namespace ulvox {

namespace {

using namespace std::chrono_literals;

// With 6 or more attached links a "public" frame travels at most 5 hops; with fewer it may use the
// full maximum.
constexpr std::size_t kFloodingPublicLinkThreshold = 6;
constexpr std::int64_t kFloodingPublicReducedLimit = 5;

// An absent check counts as yes. A check that throws a std::exception counts as no, so a broken
// check stops the frame rather than letting it out.
bool floodingAnswers(const MeshCurrency& check) {
    if (!check) return true;
    try {
        return check();
    } catch (const std::exception& error) {
        qCDebug(lcMesh) << "currency check failed:" << error.what();
        return false;
    }
}

// Puts four bytes together with the lowest first: 1, 2, 0, 0 gives 1 + 2 * 256 = 513. randomBytes
// must return at least four bytes.
std::uint32_t floodingRandom(const MeshRouterContext& context) {
    const auto bytes = context.randomBytes(4);
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// Bit 1 stands for Bluetooth and bit 2 for the local network, as flood() tests them. A missing or
// non-integer medium gives 0, which matches no link, so such a self-test is not sent.
int floodingMediumMask(const ValueMap& body) {
    const auto* test = body.get("selfTest").map();
    const auto* medium = test == nullptr ? nullptr : test->get("medium").integer();
    return medium == nullptr ? 0 : static_cast<int>(*medium);
}

}  // namespace

// One flood of one frame: its links run in parallel, each ending once.
struct MeshFlooding::FloodRun {
    std::shared_ptr<const MeshFrame> frame;
    std::shared_ptr<const ValueMap> body;
    MeshCurrency check;
    bool liveOnly = false;
    bool data = false;
    TransmissionPriority priority = TransmissionPriority::message;
    // Links that have not ended yet. It reaches 0 once, and that completes both results.
    std::size_t remaining = 0;
    // Completes with the first successful write, or when the last link ends without one.
    SharedResult<void> first;
    SharedResult<void> all;

    // Completes first as well as all: if no link took the frame, a caller waiting for the first
    // write would otherwise wait until cancelled.
    void linkEnded() {
        if (remaining > 0 && --remaining == 0) {
            first.complete();
            all.complete();
        }
    }
};

// The default random source holds the context by reference, so the context must outlive this
// object unless setRandom() has replaced the source.
MeshFlooding::MeshFlooding(MeshRouterContext& context, TaskOwner& tasks, QObject& owner, MeshLinks& links,
                           MeshRoutes& routes, MeshAdmissions& admissions, MeshTransitQueue& queue,
                           MeshFrameTables& frames, MeshCustody& custody, std::shared_ptr<MeshStore> store)
    : m_context(context),
      m_tasks(tasks),
      m_owner(owner),
      m_links(links),
      m_routes(routes),
      m_admissions(admissions),
      m_queue(queue),
      m_frames(frames),
      m_custody(custody),
      m_store(std::move(store)),
      m_random([&context] { return floodingRandom(context); }) {}

// The kind decides the ceiling, and the ceiling itself is allowed: a presence of 90000 ms passes
// and one of 90001 ms throws. A version other than 4, or a lifetime that is missing, zero or
// negative, is refused before the kind is looked at.
std::int64_t MeshFlooding::lifetimeMs(const ValueMap& body) {
    const auto* version = body.get("version").integer();
    const auto* lifetime = body.get("lifetimeMs").integer();
    if (version == nullptr || *version != 4 || lifetime == nullptr || *lifetime <= 0) {
        throw FormatError(MeshTransitQueue::kInvalidLifetime);
    }
    const auto& kind = body.get("kind");
    if (kind == Value("presence") || kind == Value("leave")) {
        if (*lifetime > kControlLifetimeMs) throw FormatError("Invalid control lifetime");
    } else if (kind == Value("receipt") || kind == Value("custodyReceipt")) {
        if (*lifetime > kReceiptLifetimeMs) throw FormatError("Invalid control lifetime");
    } else if (kind == Value("selfTest")) {
        if (*lifetime > kSelfTestLifetimeMs) throw FormatError("Invalid self-test lifetime");
    } else if (kind == Value("notice")) {
        // A notice lives its own days, beyond the one day of other frames.
        const auto envelope = AreaNoticeEnvelope::tryParse(body);
        // A notice whose envelope does not parse falls back to the general maximum, so it cannot
        // claim a longer life.
        const auto maximum = envelope ? noticeLifetimeMs(envelope->lifetime) : MeshWire::kMaximumLifetimeMs;
        if (*lifetime > maximum) throw FormatError(MeshTransitQueue::kInvalidLifetime);
    } else if (*lifetime > MeshWire::kMaximumLifetimeMs) {
        throw FormatError(MeshTransitQueue::kInvalidLifetime);
    }
    return *lifetime;
}

// Without a profile callback the sender shows just its own id and the public name.
PeerProfile MeshFlooding::ownProfile() const {
    const auto& callbacks = m_context.callbacks();
    if (callbacks.publicProfile) return callbacks.publicProfile();
    PeerProfile profile;
    profile.id = m_context.ownId();
    profile.name = mesh_seal::kPublicName;
    return profile;
}

// Presence and leave frames go out in either mode. Any other frame needs the owner it was made
// under to be the current one, so ordinary frames are held back in limited mode and limited frames
// outside it.
bool MeshFlooding::canBroadcastInMode(const MeshFrame& frame, const ValueMap& body) const {
    const auto& kind = body.get("kind");
    if (kind == Value("presence") || kind == Value("leave")) return true;
    return frame.limitedOwner == m_context.currentLimitedOwner();
}

QCoro::Task<void> MeshFlooding::send(std::string recipient, Bytes data, std::shared_ptr<const MeshIdentity> identity,
                                     MeshSendOptions options) {
    if (!identity) identity = m_context.sharedIdentity();
    // Remembered so that a change of limited owner during sealing is noticed before the frame is
    // registered.
    const auto owner = m_context.currentLimitedOwner();
    const bool scoped = static_cast<bool>(options.current);
    if (options.cancelled && !options.waitForReceipt) throw ArgumentError("Cancellation requires a receipt wait");
    // A scoped delivery is tied to a session that can end, so it must wait for its receipt and
    // cannot carry a local custody reference.
    if (scoped && (!options.waitForReceipt || options.localReference)) {
        throw ArgumentError("Guarded delivery requires a session receipt");
    }
    if (options.limitedMode && !scoped) throw ArgumentError("Limited mode requires a scoped delivery");
    // Since noStore demands a scope and a scope demands a receipt wait, a live-only send is sure
    // to have a receipt waiter further down.
    if (options.noStore && (!scoped || options.limitedMode)) {
        throw ArgumentError("Live-only delivery requires an ordinary scoped receipt");
    }
    // The requested mode must match the router's mode in both directions: an ordinary send fails
    // while limited mode is on, just as a limited one fails while it is off.
    if ((scoped && !floodingAnswers(options.current)) || options.limitedMode != (owner != nullptr)) {
        throw MeshDirectRouteUnavailable();
    }
    if (options.localReference && (options.localReference->empty() ||
                                   utf16Length(*options.localReference) > kLocalReferenceLimit || options.bulk)) {
        throw ArgumentError("Invalid local custody reference");
    }

    // Lifetime.
    const auto started = m_context.now();
    // Starts at 24 hours or the caller's value and is cut to expiresAt. An expiresAt 10 seconds
    // ahead gives 10 seconds; one already past gives a negative lifetime, which the range test
    // below refuses.
    std::chrono::microseconds lifetime = options.lifetime.value_or(kMaximumLifetime);
    if (options.expiresAt) {
        lifetime = std::min(lifetime, std::chrono::duration_cast<std::chrono::microseconds>(*options.expiresAt - started));
    }
    if (lifetime < 1us || lifetime > kMaximumLifetime) throw ArgumentError("Invalid packet lifetime");
    if (options.waitForReceipt) {
        if (options.receiptTimeout <= 0ms) throw ArgumentError("Invalid receipt timeout");
        // The frame lives no longer than the sender waits: 24 hours with a 30 second receipt
        // timeout becomes 30 seconds. A bulk frame with a 5 minute timeout is cut to 60 seconds.
        lifetime = std::min<std::chrono::microseconds>(lifetime, options.receiptTimeout);
        if (options.bulk) lifetime = std::min<std::chrono::microseconds>(lifetime, kBulkReceiptLifetime);
    }
    // Whole milliseconds, at least one: receivers refuse a lifetime of zero.
    const std::int64_t lifetimeMs =
        std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(lifetime).count());

    // Recipient.
    std::optional<PeerProfile> profile = options.recipientProfile;
    if (!profile) {
        if (const auto* peer = m_routes.peers().find(recipient)) profile = peer->profile;
    }
    // The recipient id must be the one derived from the profile's identity. Otherwise the payload
    // would be sealed for a key that does not belong to the named peer. An identity that cannot be
    // turned into an id counts as no match.
    bool bound = false;
    if (profile && profile->identity) {
        try {
            bound = MeshIdentity::publicId(*profile->identity) == recipient;
        } catch (const Error&) {
            bound = false;
        }
    }
    if (!bound) throw StateError("Unknown recipient");
    if (options.large && !m_routes.hasHighBandwidthRoute(recipient)) throw StateError("No high bandwidth route");

    MeshSealFlags flags;
    flags.bulk = options.bulk;
    flags.large = options.large;
    flags.noStore = options.noStore;
    flags.wantCustody = options.localReference.has_value();
    MeshFrame frame = mesh_seal::encryptedDataFrame(recipient, *profile, data, *identity, ownProfile(), lifetimeMs,
                                                    flags, m_context.newFrameId());
    const auto key = frame.key;
    // Asked again now that the frame is sealed. Nothing has been registered yet, so throwing here
    // leaves nothing to undo.
    if ((scoped && !floodingAnswers(options.current)) || m_context.currentLimitedOwner() != owner) {
        throw MeshDirectRouteUnavailable();
    }

    if (options.limitedMode) frame.limitedOwner = owner;
    if (options.localReference) frame.map.set("_localReference", *options.localReference);
    const auto priority = options.priority.value_or(options.bulk ? TransmissionPriority::media
                                                                 : TransmissionPriority::message);
    // Kept in the frame's map because retryPending() reads the priority from there to rank the
    // frame.
    frame.map.set("_localPriority", std::string(transmissionPriorityName(priority)));

    {
        // Measures a copy with remainingMs added, so the limit covers that field while the frame
        // itself stays without it.
        ValueMap sized = frame.map;
        sized.set("remainingMs", lifetimeMs);
        if (MeshWire::encode(sized).size() > MeshWire::kMaximumWireSize) throw ArgumentError("Mesh frame too large");
    }

    const auto now = m_context.now();
    auto deadline = now + lifetime;
    if (options.expiresAt && !(*options.expiresAt > now)) throw StateError("Packet lifetime ended before dispatch");
    if (options.noStore && m_liveDeliveries.size() >= kLiveDeliveryLimit) throw StateError("Too many live deliveries");
    // The lifetime was measured before sealing but is counted from after it. With expiresAt 10
    // seconds away and 0.2 seconds spent sealing, the deadline would land 0.2 seconds late without
    // this cap.
    if (options.expiresAt && deadline > *options.expiresAt) deadline = *options.expiresAt;
    // Must come before retain(), which copies this deadline into the stored record. A queued frame
    // without a deadline is treated as expired by the retry pass.
    m_frames.expiry().insert_or_assign(key, deadline);

    std::optional<SharedResult<void>> receipt;
    // Registered before the flood, so that even a very quick receipt finds its waiter.
    if (options.waitForReceipt) receipt = m_queue.awaitReceipt(key);
    if (options.noStore) {
        m_liveDeliveries.insert_or_assign(key, MeshLiveDelivery{recipient, identity->id()});
    } else if (scoped) {
        // Retries look the check up here by key. A live-only frame is never queued, so its check
        // travels in the flood options alone.
        m_scopedChecks.insert_or_assign(key, options.current);
    }

    // Held until after the catch blocks: the cleanup has to await the store, and C++ does not
    // allow co_await inside a handler.
    std::exception_ptr failure;
    try {
        if (!options.noStore) {
            MeshRetainOptions retainOptions;
            retainOptions.ephemeral = scoped;
            auto retaining = retain(frame, options.bulk, std::move(retainOptions));
            co_await retaining;
            if (options.queued) options.queued(key);
        }
        // retain() may have waited for the store, and the session may have ended meanwhile.
        if (scoped && !floodingAnswers(options.current)) throw MeshDirectRouteUnavailable();
        m_frames.markSeen(key, m_context.now());
        if (!options.noStore) scheduleRetry(key);
        MeshFloodOptions floodOptions;
        floodOptions.current = options.current;
        floodOptions.waitForAllLinks = options.waitForAllLinks;
        if (!receipt) {
            auto flooding = flood(frame, std::move(floodOptions));
            co_await flooding;
        } else {
            // Floods in a task of its own, so a slow link does not hold up the receipt wait. The
            // task owns copies of frame and options because send() may finish first.
            m_tasks.start([this, frame, floodOptions]() { return flood(frame, floodOptions); }, "mesh send flood");
            if (options.cancelled) {
                // The receipt waiter fails as soon as the caller's session closes.
                // The session can outlive the router, so the continuation runs in
                // the application's context, not the router's: a context destroyed
                // before the future settles is a failed assertion in Qt.
                options.cancelled->future().then(QCoreApplication::instance(), [waiter = *receipt] {
                    waiter.fail(std::make_exception_ptr(StateError(kSessionClosed)));
                });
            }
            auto waiting = withTimeout(m_context.timers(), options.receiptTimeout, *receipt, kReceiptTimedOut,
                                       m_tasks.token());
            co_await waiting;
            // A receipt that arrives after the scope has ended is still reported as a failure.
            if (scoped && !floodingAnswers(options.current)) throw MeshDirectRouteUnavailable();
        }
    } catch (const OperationCancelled&) {
        // Dispose cancels the router's waits: the sender learns why.
        failure = m_context.isDisposed() ? std::make_exception_ptr(StateError(MeshTransitQueue::kRouterDisposed))
                                         : std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (!m_context.isDisposed()) {
            // Ends the frame's life at once, so whatever still asks for its deadline finds it
            // expired.
            m_frames.expiry().insert_or_assign(key, m_context.now());
            forgetQueued(key);
        }
        // Scoped and live-only frames never reached the store, so there is no record to remove.
        if (!scoped && !options.noStore) {
            auto removing = removeStored(key);
            co_await removing;
        }
    }
    // Runs after success and failure alike, so no waiter or check outlives the call.
    m_liveDeliveries.erase(key);
    m_queue.dropReceiptWaiter(key);
    m_scopedChecks.erase(key);
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> MeshFlooding::flood(MeshFrame frame, MeshFloodOptions options) {
    if (m_context.isDisposed()) co_return;
    const auto linkIds = m_links.linkIdsInAttachOrder();
    // Without a link nobody hears the frame: its body is not even read (a
    // lone device retries and announces every few seconds).
    if (linkIds.empty()) co_return;
    // The caller may pass a decoded body, which saves decoding it again on each retry.
    auto body = options.body ? options.body : std::make_shared<const ValueMap>(MeshWire::body(frame.map));
    if (!canBroadcastInMode(frame, *body)) co_return;
    const auto& kind = body->get("kind");
    if (kind == Value("areaVoiceData")) co_return;
    const auto* hopsValue = frame.map.get("hops").integer();
    const std::int64_t hops = hopsValue == nullptr ? 0 : *hopsValue;
    const std::int64_t hopLimit = MeshWire::hopLimit(frame.map);
    // A frame that has used up its hops stops here: hops 3 with limit 3 is not sent, hops 2 is.
    if (hops >= hopLimit) co_return;
    const bool selfTest = kind == Value("selfTest");
    const int mediumMask = selfTest ? floodingMediumMask(*body) : 0;
    if (kind == Value("public")) {
        // Counts all attached links, before any are filtered out. With 6 links and a frame limit
        // of 7, the limit becomes 5: a frame at hops 4 goes out carrying hopLimit 5, one at hops 5
        // stops. Taking the minimum keeps a lower limit set by the sender.
        std::int64_t limit = linkIds.size() < kFloodingPublicLinkThreshold ? MeshWire::kMaximumHops
                                                                           : kFloodingPublicReducedLimit;
        limit = std::min(limit, hopLimit);
        if (hops >= limit) co_return;
        // Changes this call's own copy; the queued frame keeps its limit for later retries.
        if (limit < MeshWire::kMaximumHops) frame.map.set("hopLimit", limit);
    }
    const bool large = body->get("large").isTrue();

    // Shared with the link tasks, which may still be writing after flood() has returned on the
    // first success. The priority is read from the map before the frame is moved into the run.
    auto run = std::make_shared<FloodRun>();
    run->priority = framePriority(frame.map, body.get());
    run->liveOnly = body->get("noStore").isTrue();
    run->data = kind == Value("data");
    run->check = options.current;
    run->body = body;
    run->frame = std::make_shared<const MeshFrame>(std::move(frame));

    std::vector<std::pair<std::string, std::uint64_t>> eligible;
    for (const auto& [linkId, generation] : linkIds) {
        if (options.except && *options.except == linkId) continue;
        if (options.only && *options.only != linkId) continue;
        const auto linkOptions = m_links.options(linkId);
        if (!linkOptions) continue;
        if (selfTest) {
            const bool bluetooth = linkOptions->medium == MeshLinkMedium::bluetooth && (mediumMask & 1) != 0;
            const bool local = linkOptions->medium == MeshLinkMedium::localNetwork && (mediumMask & 2) != 0;
            if (!bluetooth && !local) continue;
        }
        if (large && linkOptions->bandwidth != LinkBandwidth::high) continue;
        eligible.emplace_back(linkId, generation);
    }
    // A run without links would never complete its results, so waiting on it must be avoided.
    if (eligible.empty()) co_return;
    // Set in full before any task starts. Counting up inside the loop could let a link that ends
    // early complete the run while others are still to come.
    run->remaining = eligible.size();
    for (const auto& [linkId, generation] : eligible) {
        const bool started = m_tasks.start(
            [this, run, linkId = linkId, generation = generation]() { return floodLink(run, linkId, generation); },
            "mesh flood");
        // A refused task never reaches its own linkEnded(), so it is counted here and the waiter
        // does not hang.
        if (!started) run->linkEnded();
    }
    // Both results also complete when every link has ended without a write, so returning normally
    // does not prove that a link took the frame.
    const auto waited = options.waitForAllLinks ? run->all : run->first;
    co_await waited.wait(m_tasks.token());
}

QCoro::Task<void> MeshFlooding::floodLink(std::shared_ptr<FloodRun> run, std::string linkId,
                                          std::uint64_t generation) {
    const auto lifetime = m_tasks.token();
    // A live-only frame is written only while its link stays the same attachment.
    MeshCurrency check = run->check;
    if (run->liveOnly) {
        check = [this, linkId, generation, current = run->check] {
            return m_links.isAttached(linkId, generation) && floodingAnswers(current);
        };
    }
    try {
        while (!m_context.isDisposed()) {
            if (!m_links.isAttached(linkId, generation)) break;
            if (check && !floodingAnswers(check)) break;
            // Built anew in each round, because the previous attempt moved its wire into write().
            auto wire = m_links.wireForLink(*run->frame, *run->body, linkId);
            if (!wire) break;
            auto write = m_links.write(linkId, generation, run->frame->key, std::move(*wire), check, run->priority);
            if (write) {
                co_await write->wait(lifetime);
                const auto* hops = run->frame->map.get("hops").integer();
                // Hops above 0 mark a frame relayed for someone else. The count is per link: one
                // frame written to three links adds three.
                if (hops != nullptr && *hops > 0) m_queue.countRelayed();
                run->first.complete();
                break;
            }
            // A busy link: data frames come again with the retries; anything
            // else waits for a write on that link to end.
            if (run->data) break;
            const auto ended = m_links.writeEnded(linkId);
            try {
                // The awaited write belongs to another frame, so its failure does not matter here
                // and the loop tries again. Cancellation is passed on, or the loop would keep
                // going during shutdown.
                co_await ended.wait(lifetime);
            } catch (const OperationCancelled&) {
                throw;
            } catch (const std::exception&) {
            }
        }
    } catch (const std::exception& error) {
        if (!lifetime.isCancelled()) qCDebug(lcMesh) << "flood write ended:" << error.what();
    }
    // Reached after success, an early break and a logged error alike; the run's waiters depend on
    // it.
    run->linkEnded();
}

QCoro::Task<void> MeshFlooding::retain(MeshFrame frame, bool bulk, MeshRetainOptions options) {
    const auto key = frame.key;
    // A frame already queued is left untouched, and the caller sees success.
    if (m_queue.contains(key)) co_return;
    // Bulk frames are refused once 448 frames of any kind are queued, while other frames may still
    // fill the queue up to its own limit.
    if (m_queue.size() >= MeshTransitQueue::kQueueLimit || (bulk && m_queue.size() >= kBulkQueueLimit)) {
        throw StateError(kTransitQueueFull);
    }
    // The queued frame keeps its body read once, for its receipts, retries and custody.
    if (!frame.body) frame.body = std::make_shared<const ValueMap>(MeshWire::body(frame.map));
    const auto body = frame.body;
    // Asked after the capacity test, so a frame refused for a full queue does not use up the
    // sender's quota.
    if (!m_admissions.admitRelayDeposit(key, *body)) throw StateError(kRelayQuotaFull);
    frame.queueOrder = m_queue.nextQueueOrder();
    // Keeps the retry pass away from the frame until the store has finished with it.
    m_queue.retaining().insert(key);
    if (options.ingressLink && options.ingressGeneration &&
        m_links.isAttached(*options.ingressLink, *options.ingressGeneration)) {
        m_queue.frameIngress().insert_or_assign(key, MeshFrameIngress{*options.ingressLink, *options.ingressGeneration});
    }
    // The reference is used only up to the wait for the store; by the time that ends, the frame
    // may have left the queue.
    auto& queued = m_queue.frames().assign(key, std::move(frame));
    std::exception_ptr failure;
    try {
        m_custody.prepare(queued.map, options.custodyIncoming ? *options.custodyIncoming : queued.map, *body);
        if (bulk) m_queue.bulkIds().insert(key);
        if (!options.ephemeral && m_store) {
            // The store gets a copy of its own: the queued frame may change or
            // leave while the store works.
            auto stored = std::make_shared<MeshFrame>(queued);
            stored->localDeadline = m_frames.expiryOf(key);
            auto putting = m_store->putFrame(key.storeId(), MeshStoredFrame(std::move(stored)));
            co_await putting;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Undoes the queue entry, ingress, quota and bulk mark together, so a failed retain leaves no
    // half-registered frame.
    if (failure && !m_context.isDisposed()) {
        m_queue.frames().erase(key);
        m_queue.frameIngress().erase(key);
        m_admissions.forgetRelayDeposit(key);
        m_queue.bulkIds().erase(key);
    }
    m_queue.retaining().erase(key);
    if (failure) std::rethrow_exception(failure);
}

void MeshFlooding::scheduleRetry(const MeshFrameKey& key) {
    if (!m_queue.contains(key)) return;
    // The wait doubles from 1 second: 1, 2, 4, 8, 16, 32, then 64 cut to 60, where it stays. Up to
    // 249 ms of jitter is added so that frames queued together do not all come due at once.
    const int count = std::clamp(m_retryCounts[key], 0, kRetryExponentLimit);
    m_retryCounts[key] = count + 1;
    const auto backoff = std::min<std::chrono::milliseconds>(std::chrono::seconds(1LL << count), kRetryCeiling);
    const auto jitter = std::chrono::milliseconds(m_random() % kRetryJitterMs);
    m_nextRetry.insert_or_assign(key, m_context.now() + backoff + jitter);
}

void MeshFlooding::retryPendingSoon(bool force) {
    if (m_context.isDisposed()) return;
    m_tasks.start([this, force] { return retryPending(force); }, "mesh retry");
}

QCoro::Task<void> MeshFlooding::retryPending(bool force) {
    // One pass at a time. A request made during a pass is dropped, even a forced one.
    if (m_context.isDisposed() || m_retrying) co_return;
    m_retrying = true;
    // Clears the flag on every way out, including an exception or the coroutine being destroyed
    // while it waits.
    struct Running {
        bool& flag;
        ~Running() { flag = false; }
    } running{m_retrying};

    struct Candidate {
        int rank;
        std::int64_t order;
        MeshFrameKey key;
    };
    // Holds copies of the keys, because the pass removes expired frames and may wait for the store
    // while the queue changes.
    std::vector<Candidate> candidates;
    // forgetQueued() leaves the decoded bodies alone, so those of departed frames are dropped
    // here.
    std::erase_if(m_retryBodies, [this](const auto& entry) { return !m_queue.contains(entry.first); });
    const auto passStart = m_context.now();
    for (const auto& [key, frame] : m_queue.frames()) {
        // Most frames wait out their back-off: only those due, and those
        // whose life ended, take part in the pass.
        if (!force) {
            const auto next = m_nextRetry.find(key);
            const auto deadline = m_frames.expiryOf(key);
            if (next != m_nextRetry.end() && next->second > passStart && deadline && *deadline > passStart) continue;
        }
        if (m_queue.retaining().contains(key)) continue;
        TransmissionPriority priority = TransmissionPriority::message;
        if (m_queue.bulkIds().contains(key)) {
            priority = TransmissionPriority::media;
        } else if (const auto* name = frame.map.get("_localPriority").text()) {
            priority = transmissionPriorityFromName(*name).value_or(TransmissionPriority::message);
        }
        candidates.push_back({transmissionPriorityRank(priority), frame.queueOrder.value_or(0), key});
    }
    // Lower rank goes first, and within a rank the frame queued earlier.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return a.rank != b.rank ? a.rank < b.rank : a.order < b.order;
    });

    std::size_t flooded = 0;
    for (const auto& candidate : candidates) {
        if (m_context.isDisposed()) co_return;
        const auto& key = candidate.key;
        // Looked up again, since the frame may have left while an earlier candidate's record was
        // being removed.
        const auto* frame = m_queue.frames().find(key);
        if (frame == nullptr) continue;
        const auto now = m_context.now();
        const auto deadline = m_frames.expiryOf(key);
        if (!deadline || !(*deadline > now)) {
            // Read before the receipt fails: that can wake the sender, and send() erases the check
            // as it ends.
            const bool scoped = m_scopedChecks.contains(key);
            forgetQueued(key);
            m_queue.failReceipt(key, std::make_exception_ptr(TimeoutError(kPacketExpired)));
            if (!scoped) {
                auto removing = removeStored(key);
                co_await removing;
            }
            continue;
        }
        // With 40 frames due, 32 are flooded and the other 8 stay due for the next pass. Expired
        // frames met before that point do not count towards the 32.
        if (flooded >= kRetriesPerPass) break;
        // Stays queued with its retry time unchanged, so it can go out once its own mode is
        // current again.
        if (frame->limitedOwner != m_context.currentLimitedOwner()) continue;
        if (!force) {
            const auto next = m_nextRetry.find(key);
            if (next != m_nextRetry.end() && next->second > now) continue;
        }
        MeshFloodOptions options;
        // Does not send a relayed frame back over the link that brought it. If that link has since
        // been attached anew, the generation differs and the link is used like any other.
        if (const auto ingress = m_queue.frameIngress().find(key); ingress != m_queue.frameIngress().end()) {
            if (m_links.isAttached(ingress->second.linkId, ingress->second.generation)) {
                options.except = ingress->second.linkId;
            }
        }
        if (const auto scoped = m_scopedChecks.find(key); scoped != m_scopedChecks.end()) {
            options.current = scoped->second;
        }
        options.body = frame->body ? frame->body : retryBody(key, frame->map);
        ++flooded;
        // The pass never waits for a slow link: each retry floods on its own.
        m_tasks.start([this, copy = *frame, options]() { return flood(copy, options); }, "mesh retry flood");
        scheduleRetry(key);
    }
}

// Dropping the retry count means a frame queued again under this key starts over at 1 second.
// Deadline, receipt waiter and scoped check are left to the caller.
void MeshFlooding::forgetQueued(MeshFrameKey key) {
    m_queue.frames().erase(key);
    m_queue.frameIngress().erase(key);
    m_queue.bulkIds().erase(key);
    m_admissions.forgetRelayDeposit(key);
    m_nextRetry.erase(key);
    m_retryCounts.erase(key);
}

QCoro::Task<void> MeshFlooding::removeStored(MeshFrameKey key) {
    if (!m_store) co_return;
    // Errors stop here so that they cannot replace the send's own failure, which send() rethrows
    // after this call.
    try {
        auto removing = m_store->remove(key.storeId());
        co_await removing;
    } catch (const std::exception& error) {
        qCWarning(lcMesh) << "queued mesh frame not removed from its store:" << error.what();
    }
}

void MeshFlooding::clear() {
    m_liveDeliveries.clear();
    m_scopedChecks.clear();
    m_retryBodies.clear();
}

std::shared_ptr<const ValueMap> MeshFlooding::retryBody(const MeshFrameKey& key, const ValueMap& frame) {
    const auto* text = frame.get("body").text();
    // Unreadable: the flood reads it itself and fails as it would.
    if (text == nullptr) return nullptr;
    // Hash and size of the text show whether the cached body still fits, so a changed frame is
    // decoded again without keeping a second copy of its text.
    const std::size_t hash = std::hash<std::string>{}(*text);
    auto& cached = m_retryBodies[key];
    if (cached.body && cached.textHash == hash && cached.textSize == text->size()) return cached.body;
    try {
        cached.body = std::make_shared<const ValueMap>(MeshWire::body(frame));
    } catch (const Error&) {
        // Removes the empty entry made by the lookup above. The reference to it is invalid from
        // here on.
        m_retryBodies.erase(key);
        return nullptr;
    }
    cached.textHash = hash;
    cached.textSize = text->size();
    return cached.body;
}

}  // namespace ulvox
