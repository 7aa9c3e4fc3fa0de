/*
 * A frame goes out in two steps. wireForLink applies the per-link rules, stamps the link's own
 * fields through forLink and lets wireFrame check the deadline and encode; write then takes those
 * bytes, claims a slot in m_writes and starts runWrite as a task, which calls invoke to reach the
 * link's writer. The generation handed out by attach ties the steps together: callers pass it
 * back, and it is compared again after each suspension because m_links may have changed meanwhile.
 * Callbacks and awaits can re-enter this object, so state is copied or taken out of the maps
 * before control leaves.
 */
#include "ulvox_transport/mesh/mesh_links.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <QCoroTask>

#include "ulvox_async/async_log.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_transport/area/area_notice.h"
#include "ulvox_transport/area/area_post.h"
#include "ulvox_transport/mesh/mesh_log.h"
#include "ulvox_transport/mesh/mesh_router_context.h"

namespace ulvox {

namespace {

// Applies only when the link is already gone as runWrite starts; an attached link brings its own
// sendTimeout.
constexpr std::chrono::milliseconds kMeshLinksDefaultSendTimeout{5000};

// An empty check answers false here, as does one that throws. Where a check is optional, callers
// must test for its presence first, as runWrite does with "current &&".
bool meshLinksAnswers(const MeshCurrency& check) {
    try {
        return check && check();
    } catch (...) {
        return false;
    }
}

// One bit per medium, so forLink can OR them into a path: a frame that crossed bluetooth and
// localNetwork carries 1 | 2 = 3. Media that leave no trace give 0.
int meshLinksMediumBit(MeshLinkMedium medium) {
    switch (medium) {
        case MeshLinkMedium::bluetooth: return 1;
        case MeshLinkMedium::localNetwork: return 2;
        case MeshLinkMedium::unspecified:
        case MeshLinkMedium::accelerator: return 0;
    }
    // Reached only by a value outside the enumerators; without a default label the compiler can
    // still warn when a new medium is not handled above.
    return 0;
}

}  // namespace

MeshLinks::MeshLinks(MeshRouterContext& context, TaskOwner& tasks, RemoveLink removeLink, FrameExpiry frameExpiry)
    : m_context(context), m_tasks(tasks), m_removeLink(std::move(removeLink)), m_frameExpiry(std::move(frameExpiry)) {}

std::uint64_t MeshLinks::attach(const std::string& linkId, MeshLinkWriters writers, MeshLinkOptions options) {
    // The plain writer is mandatory because invoke falls back to it when there is no prioritized
    // one.
    if (!writers.plain) throw ArgumentError("Mesh link requires a writer");
    // Generations start at 1 and are not reused, so a number held from an earlier attachment
    // cannot match a later one.
    const auto generation = m_nextGeneration++;
    m_links.insert_or_assign(
        linkId, Link{generation, std::move(writers), options, std::make_shared<const std::uint64_t>(generation)});
    // A new neighbour may sit behind the same id: what the previous one announced is void.
    forgetAnnouncements(linkId);
    return generation;
}

bool MeshLinks::detach(const std::string& linkId) {
    const auto found = m_links.find(linkId);
    if (found == m_links.end()) return false;
    // Entries in m_writes stay until their runWrite ends. They carry the old generation, so they
    // take no slot from a later attachment of the same id.
    m_links.erase(found);
    m_greetedLinks.erase(linkId);
    m_packedInventoryLinks.erase(linkId);
    forgetAnnouncements(linkId);
    return true;
}

void MeshLinks::clear() {
    m_links.clear();
    // The map is emptied before anything completes: a waiter that resumes and calls writeEnded
    // again then inserts into the fresh map, not into the one being walked.
    for (auto& [linkId, ended] : std::exchange(m_writeEnded, {})) ended.complete();
    m_noticeLinks.clear();
    m_areaVoicePeers.clear();
    m_fastVoiceLinks.clear();
}

void MeshLinks::forgetAnnouncements(const std::string& linkId) {
    m_noticeLinks.erase(linkId);
    m_areaVoicePeers.erase(linkId);
    m_fastVoiceLinks.erase(linkId);
}

std::set<std::string> MeshLinks::activeLinkIds() const {
    std::set<std::string> ids;
    for (const auto& [id, link] : m_links) ids.insert(id);
    return ids;
}

std::vector<std::pair<std::string, std::uint64_t>> MeshLinks::linkIdsInAttachOrder() const {
    std::vector<std::pair<std::string, std::uint64_t>> ids;
    ids.reserve(m_links.size());
    for (const auto& [id, link] : m_links) ids.emplace_back(id, link.generation);
    // The map is ordered by id, so the generation restores the attach order: "b" attached as 1 and
    // "a" as 2 come out as b, a.
    std::sort(ids.begin(), ids.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    return ids;
}

// Everyone waiting on the same link shares one result until runWrite takes it out of the map and
// completes it. The key is the id alone, so a write of an earlier attachment wakes the waiters
// too.
SharedResult<void> MeshLinks::writeEnded(const std::string& linkId) {
    const auto found = m_writeEnded.find(linkId);
    if (found != m_writeEnded.end()) return found->second;
    SharedResult<void> ended;
    m_writeEnded.emplace(linkId, ended);
    return ended;
}

std::shared_ptr<const void> MeshLinks::attachment(const std::string& linkId) const {
    const auto found = m_links.find(linkId);
    if (found == m_links.end()) return nullptr;
    return found->second.attachment;
}

std::optional<std::uint64_t> MeshLinks::generation(const std::string& linkId) const {
    const auto found = m_links.find(linkId);
    if (found == m_links.end()) return std::nullopt;
    return found->second.generation;
}

bool MeshLinks::isAttached(const std::string& linkId, std::uint64_t generation) const {
    const auto found = m_links.find(linkId);
    return found != m_links.end() && found->second.generation == generation;
}

std::optional<MeshLinkOptions> MeshLinks::options(const std::string& linkId) const {
    const auto found = m_links.find(linkId);
    if (found == m_links.end()) return std::nullopt;
    return found->second.options;
}

bool MeshLinks::isHighBandwidth(const std::string& linkId) const {
    const auto found = m_links.find(linkId);
    return found != m_links.end() && found->second.options.bandwidth == LinkBandwidth::high;
}

bool MeshLinks::sessionPeerIs(const std::string& linkId, const std::string& peer) const {
    const auto found = m_links.find(linkId);
    // A link without a peer matches no name, not even an empty one.
    return found != m_links.end() && found->second.options.peer == peer;
}

void MeshLinks::setPeerRenewal(const std::string& owner, PeerRenewal renewal, PeerRenewed renewed) {
    if (!renewal) {
        m_peerRenewals.erase(owner);
        return;
    }
    m_peerRenewals.insert_or_assign(owner, PeerRenewalOwner{std::move(renewal), std::move(renewed)});
}

std::optional<std::string> MeshLinks::renewPeer(const std::string& linkId, const PeerProfile& announced) {
    const auto found = m_links.find(linkId);
    if (found == m_links.end() || m_peerRenewals.empty()) return std::nullopt;
    const auto& peer = found->second.options.peer;
    if (!peer || *peer == announced.id || announced.id.empty()) return std::nullopt;
    // Remembered by value, since the owners asked below may detach or replace the link and leave
    // found and peer dangling.
    const std::uint64_t generation = found->second.generation;
    // A copy: an owner may come or go while another one is asked.
    const auto owners = m_peerRenewals;
    // Points into the local copy, so it stays valid even if the owner unregisters itself during
    // the call.
    const PeerRenewalOwner* vouching = nullptr;
    for (const auto& [name, owner] : owners) {
        try {
            if (owner.renewal(linkId, announced)) {
                vouching = &owner;
                break;
            }
        } catch (...) {
            // An owner that throws counts as one that refuses; the next one is still asked.
            qCWarning(lcMesh) << "link peer renewal failed:" << name.c_str()
                              << describeException(std::current_exception()).c_str();
        }
    }
    // The answer holds for the attachment it was asked about only.
    const auto still = m_links.find(linkId);
    if (vouching == nullptr || still == m_links.end() || still->second.generation != generation ||
        !still->second.options.peer) {
        return std::nullopt;
    }
    // The new alias is stored before the owner is told, so a lookup from within renewed already
    // sees it. A failure there is logged and does not undo the change.
    std::string previous = std::exchange(*still->second.options.peer, announced.id);
    if (vouching->renewed) {
        try {
            vouching->renewed(linkId, previous, announced.id);
        } catch (...) {
            qCWarning(lcMesh) << "link peer renewal not followed:"
                              << describeException(std::current_exception()).c_str();
        }
    }
    return previous;
}

bool MeshLinks::hasGuardedWriter(const std::string& linkId) const {
    const auto found = m_links.find(linkId);
    return found != m_links.end() && static_cast<bool>(found->second.writers.guarded);
}

std::size_t MeshLinks::countBandwidth(LinkBandwidth bandwidth) const {
    return static_cast<std::size_t>(std::count_if(m_links.begin(), m_links.end(), [bandwidth](const auto& entry) {
        return entry.second.options.bandwidth == bandwidth;
    }));
}

std::size_t MeshLinks::writesInFlight(const std::string& linkId, std::uint64_t generation) const {
    std::size_t count = 0;
    for (const auto& [key, result] : m_writes) {
        // Matching the generation keeps writes left over from a replaced attachment out of the
        // count that limits the present one.
        if (std::get<0>(key) == linkId && std::get<1>(key) == generation) ++count;
    }
    return count;
}

// The parameters are taken by value because the coroutine outlives the caller's expression. The
// lambdas below refer to bytes inside this frame and move it out, so call may run only once.
QCoro::Task<void> MeshLinks::invoke(std::string linkId, std::uint64_t generation, Bytes bytes,
                                    TransmissionPriority priority, MeshCurrency current,
                                    std::optional<std::chrono::milliseconds> timeout) {
    const auto found = m_links.find(linkId);
    if (found == m_links.end() || found->second.generation != generation) throw StateError(kGenerationRetired);
    // Copies: the link may be replaced while its write runs.
    const MeshLinkWriters writers = found->second.writers;
    const bool guarded = static_cast<bool>(current);
    std::function<QCoro::Task<void>()> call;
    if (!guarded) {
        if (writers.prioritized) {
            call = [writer = writers.prioritized, &bytes, priority] { return writer(std::move(bytes), priority); };
        } else {
            call = [writer = writers.plain, &bytes] { return writer(std::move(bytes)); };
        }
    } else {
        // A guarded write never falls back to another writer: without a guarded one, or with a
        // check that has lapsed, nothing is sent.
        if (!writers.guarded || !meshLinksAnswers(current)) throw MeshDirectRouteUnavailable();
        call = [writer = writers.guarded, &bytes, priority, current] {
            return writer(std::move(bytes), priority, current);
        };
    }
    const auto lifetime = m_tasks.token();
    auto writing = call();
    if (timeout) {
        auto bounded = withTimeout(m_context.timers(), *timeout, std::move(writing), kDispatchTimedOut, lifetime);
        co_await bounded;
    } else {
        // Without a time-out the write is still tied to the owner's lifetime, so a cancellation
        // ends the wait.
        auto owned = withCancellation(lifetime, std::move(writing));
        co_await owned;
    }
    // The bytes may already have left. The exception only tells the caller that this route can no
    // longer be counted on as a direct one.
    if (guarded && (!isAttached(linkId, generation) || !meshLinksAnswers(current))) {
        throw MeshDirectRouteUnavailable();
    }
}

std::optional<SharedResult<void>> MeshLinks::write(const std::string& linkId, std::uint64_t generation,
                                                   const MeshFrameKey& key, Bytes bytes, MeshCurrency current,
                                                   TransmissionPriority priority) {
    WriteKey writeKey{linkId, generation, key};
    // Looked up before the slot limit, so a saturated link still returns the running write of the
    // same frame. The new bytes, check and priority are then dropped.
    if (const auto found = m_writes.find(writeKey); found != m_writes.end()) return found->second;
    const auto rank = static_cast<std::size_t>(transmissionPriorityRank(priority));
    // A higher rank leaves more slots free for more urgent frames: rank 0 may fill all 16, while
    // rank 2 is refused once 14 writes are in flight.
    if (writesInFlight(linkId, generation) >= kWriteSlots - rank) return std::nullopt;
    SharedResult<void> result;
    // Registered before the task starts, so that runWrite finds the entry to erase even if the
    // write ends at once.
    m_writes.emplace(writeKey, result);
    const bool started = m_tasks.start(
        [this, writeKey, bytes = std::move(bytes), current = std::move(current), priority, result]() mutable {
            return runWrite(writeKey, std::move(bytes), std::move(current), priority, result);
        },
        "mesh link write");
    // runWrite will not run in this case, so its two duties, freeing the slot and settling the
    // result, are done here.
    if (!started) {
        m_writes.erase(writeKey);
        result.fail(std::make_exception_ptr(StateError(kGenerationRetired)));
    }
    return result;
}

QCoro::Task<void> MeshLinks::runWrite(WriteKey key, Bytes bytes, MeshCurrency current, TransmissionPriority priority,
                                      SharedResult<void> result) {
    const auto lifetime = m_tasks.token();
    const auto& [linkId, generation, frameKey] = key;
    std::exception_ptr error;
    try {
        if (current && !meshLinksAnswers(current)) throw MeshDirectRouteUnavailable();
        const auto found = m_links.find(linkId);
        const bool hasGuarded = found != m_links.end() && static_cast<bool>(found->second.writers.guarded);
        const auto timeout = found != m_links.end() ? found->second.options.sendTimeout : kMeshLinksDefaultSendTimeout;
        // A link without a guarded writer gets an empty check, since invoke would refuse it
        // otherwise. The check is then made only here, before and after the write.
        MeshCurrency passed = hasGuarded ? current : MeshCurrency{};
        try {
            auto writing = invoke(linkId, generation, std::move(bytes), priority, std::move(passed), timeout);
            co_await writing;
        } catch (const TimeoutError&) {
            // If the id was attached again while the write hung, the new link must not pay for the
            // old one's time-out.
            if (!lifetime.isCancelled() && isAttached(linkId, generation)) {
                m_removeLink(linkId);
                m_context.reportLinkFailed(linkId);
            }
            throw;
        }
        if (current && !meshLinksAnswers(current)) throw MeshDirectRouteUnavailable();
    } catch (...) {
        error = std::current_exception();
    }
    // After a cancellation the router may be going away: touch nothing of it.
    if (!lifetime.isCancelled()) {
        // The slot is freed before the result settles, so a caller resumed by it can write the
        // same frame again. The waiters' entry is likewise extracted before it completes.
        m_writes.erase(key);
        // Floods waiting for room on this link try again.
        if (const auto waiting = m_writeEnded.extract(linkId)) waiting.mapped().complete();
    }
    // Settled even after a cancellation, because callers may still be waiting on it.
    if (error) {
        result.fail(error);
    } else {
        result.complete();
    }
}

ValueMap MeshLinks::forLink(const ValueMap& frame, const ValueMap& body, const std::string& linkId) const {
    ValueMap copy = frame;
    // Can only go from true to false: one slow link on the way clears it for the rest of the path.
    copy.set("highPath", frame.get("highPath").isTrue() && isHighBandwidth(linkId));
    const auto* steps = frame.get("testSteps").integer();
    const auto* path = frame.get("testPath").integer();
    if (body.get("kind") == Value("selfTest") && steps != nullptr && path != nullptr) {
        const auto found = m_links.find(linkId);
        const int bit = found == m_links.end() ? 0 : meshLinksMediumBit(found->second.options.medium);
        // With testPath 1 and testSteps 1, a localNetwork link writes 3 and 2. A link that is gone
        // adds no bit but still counts a step.
        copy.set("testPath", *path | bit);
        copy.set("testSteps", *steps + 1);
    }
    return copy;
}

std::optional<Bytes> MeshLinks::wireFrame(const MeshFrame& frame, const ValueMap& body) const {
    if (!frame.isCurrent()) return std::nullopt;
    const auto& kind = body.get("kind");
    // Only presence and departures leave the device under another limited mode
    // than the one the frame was made under.
    if (kind != Value("presence") && kind != Value("leave") && frame.limitedOwner != m_context.currentLimitedOwner()) {
        return std::nullopt;
    }
    // Without a known deadline the frame is not written at all.
    auto deadline = m_frameExpiry ? m_frameExpiry(frame.key) : std::nullopt;
    // A notice lives as long as the board still offers that very frame.
    if (kind == Value("notice") && AreaNoticeEnvelope::tryParse(body)) {
        deadline = m_noticeDeadline ? m_noticeDeadline(frame.map, body) : std::nullopt;
    }
    if (!deadline) return std::nullopt;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - m_context.now()).count();
    // The cast drops fractions, so less than a whole millisecond left counts as expired.
    if (left <= 0) return std::nullopt;
    const auto* lifetime = body.get("lifetimeMs").integer();
    ValueMap copy = frame.map;
    // Never more than the body's own lifetime: 12000 ms left with lifetimeMs 10000 gives 10000. A
    // missing or negative lifetime gives 0.
    copy.set("remainingMs", std::clamp<std::int64_t>(left, 0, lifetime == nullptr ? 0 : std::max<std::int64_t>(0, *lifetime)));
    Bytes bytes = MeshWire::encode(copy);
    if (bytes.size() > MeshWire::kMaximumWireSize) throw ArgumentError(kFrameTooLarge);
    return bytes;
}

std::optional<Bytes> MeshLinks::wireForLink(const MeshFrame& frame, const ValueMap& body,
                                            const std::string& linkId) const {
    const auto& kind = body.get("kind");
    if (kind == Value("notice") && AreaNoticeEnvelope::tryParse(body)) {
        const auto* hops = frame.map.get("hops").integer();
        // A notice that has used up its hops stops here, and an unset readiness callback counts as
        // not ready.
        if (hops == nullptr || *hops > MeshWire::kMaximumHops - 1 || !m_noticeLinkReady ||
            !m_noticeLinkReady(linkId)) {
            return std::nullopt;
        }
    }
    if (kind == Value("public") && !publicLinkAllowed(frame.map, body, linkId)) return std::nullopt;
    if (kind == Value("talkieFloor") && !floorLinkAllowed(frame.map, body, linkId)) return std::nullopt;
    // Everything but the map, which forLink copies once with this link's fields.
    MeshFrame copy;
    copy.key = frame.key;
    copy.current = frame.current;
    copy.limitedOwner = frame.limitedOwner;
    copy.queueOrder = frame.queueOrder;
    copy.localDeadline = frame.localDeadline;
    copy.body = frame.body;
    copy.map = forLink(frame.map, body, linkId);
    return wireFrame(copy, body);
}

bool MeshLinks::floorLinkAllowed(const ValueMap& frame, const ValueMap& body, const std::string& linkId,
                                 bool incoming) const {
    const auto* hops = frame.get("hops").integer();
    if (body.get("reach") != Value(1) || body.get("voiceFastReach") != Value(7) || hops == nullptr) return false;
    // A frame with no hops yet may use any link; from the first hop on only high-bandwidth links
    // carry it.
    if (*hops == 0) return true;
    if (*hops >= MeshWire::kMaximumHops) return false;
    if (!isHighBandwidth(linkId)) return false;
    // Freshness matters for sending only; a received frame is judged by hops and bandwidth.
    return incoming || freshFastLink(linkId);
}

bool MeshLinks::publicLinkAllowed(const ValueMap& frame, const ValueMap& body, const std::string& linkId,
                                  bool incoming) const {
    const auto* reach = body.get("reach").integer();
    const auto* hops = frame.get("hops").integer();
    if (reach == nullptr || hops == nullptr || !areaReachFromHops(*reach)) return false;
    // With reach 1, hops 0 passes on any link, while hops 1 must meet the fast voice conditions
    // below.
    if (*hops < *reach) return true;
    // Beyond its reach only a fast voice post goes on.
    const auto* fastReach = body.get("voiceFastReach").integer();
    const auto* alert = body.get("alert").boolean();
    // A key set to null counts as absent.
    const auto hasValue = [&](std::string_view key) {
        const auto* value = body.find(key);
        return value != nullptr && !value->isNull();
    };
    // With voiceFastReach 3, a post at hops 2 may go on and one at hops 3 may not.
    if (*reach != 1 || alert == nullptr || *alert || hasValue("aid") || hasValue("update") ||
        !AreaVoiceDescriptor::tryParse(body.get("areaVoice")) || fastReach == nullptr || *fastReach < 1 ||
        *fastReach > MeshWire::kMaximumHops || *fastReach <= *hops || !isHighBandwidth(linkId)) {
        return false;
    }
    return incoming || freshFastLink(linkId);
}

bool MeshLinks::freshFastLink(const std::string& linkId) const {
    const auto found = m_fastVoiceLinks.find(linkId);
    // The limit is exclusive: an announcement exactly 90 seconds old no longer counts, nor does a
    // link that never announced.
    return found != m_fastVoiceLinks.end() && m_context.now() - found->second < kFastLinkFreshness;
}

}  // namespace ulvox
