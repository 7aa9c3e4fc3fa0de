/*
 * Keeps the flags that people raise on public posts and on notices, and passes them on. A flag is
 * raised here by flagPublic, arrives through receiveFlag or is reloaded by restore, and all three
 * paths meet in retainFlag, which checks it against its target, writes the store and only then
 * changes m_flags. A kept flag never outlives the deadline its target had at that moment, and
 * prune and clearPostFlags remove it sooner when the target goes. Notices can be withdrawn while a
 * coroutine is suspended, so flags on them carry a `current` check that is asked again after waits
 * and in the store commit.
 */
#include "ulvox_transport/mesh/mesh_area_flags.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include <QCoroTask>

#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/iso_time.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_transport/mesh/mesh_admissions.h"
#include "ulvox_transport/mesh/mesh_area_notices.h"
#include "ulvox_transport/mesh/mesh_flooding.h"
#include "ulvox_transport/mesh/mesh_frame_tables.h"
#include "ulvox_transport/mesh/mesh_log.h"
#include "ulvox_transport/mesh/mesh_public_tunnel.h"
#include "ulvox_transport/mesh/mesh_router_context.h"
#include "ulvox_transport/mesh/mesh_store.h"

namespace ulvox {

namespace {

// Set only on the stored copy of a frame and erased again by restore, so the frames held in memory
// and sent to others do not carry it.
constexpr const char* kAreaFlagDeadlineKey = "_localDeadline";

// Rounds toward zero, so a remainder of less than one millisecond becomes 0 and flagPublic gives
// up.
std::int64_t areaFlagMs(std::chrono::microseconds duration) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

// A target whose body cannot be read yields a null value. That is no integer, so flagPublic stops,
// and it matches no flag's reach, so retainFlag refuses.
Value areaFlagTargetReach(const MeshFlagTarget& target) {
    try {
        return MeshWire::body(target.frame).get("reach");
    } catch (const Error&) {
        return Value();
    }
}

}  // namespace

MeshAreaFlags::MeshAreaFlags(Parts parts) : m(std::move(parts)) {}

MeshAreaFlags::~MeshAreaFlags() = default;

// Finds what a flag points at, with a retained post taking precedence over a notice of the same
// identifier. The deadline is returned unchecked, so callers that need a live target compare it
// with the clock themselves.
std::optional<MeshFlagTarget> MeshAreaFlags::flagSource(const std::string& id) const {
    if (const auto* frame = m.publicArea.retainedFrame(id)) {
        if (const auto deadline = m.publicArea.retainedDeadline(id)) return MeshFlagTarget{*deadline, *frame, false};
    }
    if (m.notices.live) {
        if (auto notice = m.notices.live(id)) {
            notice->notice = true;
            return notice;
        }
    }
    return std::nullopt;
}

// Asks `knows` rather than `live`, and only for a target that is not a retained post.
bool MeshAreaFlags::isNoticeFlag(const ValueMap& body) const {
    const auto* target = body.get("ack").text();
    return body.get("kind") == Value(AreaFlagBody::kKind) && target != nullptr && !m.publicArea.retains(*target) &&
           m.notices.knows && m.notices.knows(*target);
}

// Both callbacks hold `this`, so the returned source must not be used after this object is gone.
MeshNoticeFlagSource MeshAreaFlags::noticeFlagSource() const {
    MeshNoticeFlagSource source;
    source.noticeFlags = [this] {
        std::vector<MeshNoticeFlagSource::Flag> flags;
        const auto now = m.context.now();
        for (const auto& [id, entry] : m_flags) {
            if (!(entry->flag.deadline > now)) continue;
            const auto target = flagSource(entry->flag.target);
            // The target is resolved at each call, so a flag whose notice is no longer live is
            // left out even before prune removes it.
            if (!target || !target->notice) continue;
            flags.push_back({id, entry->flag.target, entry->frame, entry->flag.deadline});
        }
        return flags;
    };
    source.retained = [this](const std::string& id) { return m_flags.contains(id); };
    return source;
}

std::vector<AreaFlag> MeshAreaFlags::areaFlags() const {
    std::vector<AreaFlag> flags;
    flags.reserve(m_flags.size());
    for (const auto& [id, entry] : m_flags) flags.push_back(entry->flag);
    return flags;
}

bool MeshAreaFlags::flaggedBy(const std::string& target, const std::string& flaggerId) const {
    return std::any_of(m_flags.begin(), m_flags.end(), [&](const auto& item) {
        return item.second->flag.target == target && item.second->flaggerId == flaggerId;
    });
}

// The pointer leads into the kept entry, so a caller must not hold it across a suspension in which
// the flag may be removed.
const ValueMap* MeshAreaFlags::flagFrame(const std::string& id) const {
    const auto* entry = m_flags.find(id);
    return entry == nullptr ? nullptr : &(*entry)->frame;
}

// The identifier is taken by value because callers pass the key of the very entry that is erased
// below. The store goes first: if its removal throws, the flag stays in memory and matches the
// record.
QCoro::Task<void> MeshAreaFlags::removeFlag(std::string id) {
    auto removing = m.store->remove(id);
    co_await removing;
    m_flags.erase(id);
}

// --- Raising ----------------------------------------------------------------

QCoro::Task<void> MeshAreaFlags::flagPublic(std::string target, std::function<bool()> admission) {
    const auto source = flagSource(target);
    // The revision is taken before the first suspension; the later checks compare against it to
    // notice that the notices changed in the meantime.
    const auto epoch = m.context.noticeRevision();
    const auto now = m.context.now();
    if (!source || !(source->deadline > now)) co_return;
    // Flagging a notice needs both a revision and an admission check, while a post needs neither
    // at this point.
    if (source->notice && (!epoch || !admission)) co_return;
    if (!meshCurrencyHolds(admission, "flag")) co_return;
    const auto identity = m.context.sharedIdentity();
    const auto flaggerId = identity->id();
    // A flag on a notice never leaves by the tunnel.
    MeshPublicTunnelEgress egress;
    // Captured before mining suspends, so the later offer refers to the egress as it was when the
    // flag was raised.
    if (!source->notice && m_tunnel != nullptr) egress = m_tunnel->capturePublicTunnelEgress();
    // A repeated flag ends here quietly, before it can use up a rate claim. The claim comes before
    // the mining, so a refused request costs no work, and it is reported to the caller as an error
    // instead of a silent return.
    if (flaggedBy(target, flaggerId)) co_return;
    if (!m.admissions.claimPublicRate("local-flag", false, kLocalRate)) throw StateError(kRateLimit);

    auto* context = &m.context;
    auto mining = AreaFlag::mine(target, flaggerId, m.context.timers(), [context] { return !context->isDisposed(); });
    const auto nonce = co_await mining;
    if (!nonce || m.context.isDisposed()) co_return;
    // Mining takes time, so the lifetime is counted from its end. A post due in 90 s with 5 s of
    // mining gives a lifetime of 85000 ms and keeps the post's own deadline; for a notice the
    // lifetime is also capped, and the deadline follows from the capped value.
    const auto minedAt = m.context.now();
    auto lifetimeMs = areaFlagMs(source->deadline - minedAt);
    if (source->notice) lifetimeMs = std::min(lifetimeMs, kNoticeFlagLifetimeMs);
    if (lifetimeMs <= 0) co_return;
    const auto deadline = source->notice ? minedAt + std::chrono::milliseconds(lifetimeMs) : source->deadline;
    const auto reachValue = areaFlagTargetReach(*source);
    const auto* reach = reachValue.integer();
    if (reach == nullptr) co_return;

    const auto body =
        AreaFlagBody::build(m.context.newFrameId(), flaggerId, identity->publicKeys(), target, *nonce, *reach, lifetimeMs);
    MeshFrame frame;
    frame.map = MeshWire::sign(body, *identity);
    frame.key = MeshFrameKey{flaggerId, body.get("id").asText()};

    std::function<bool()> current;
    if (source->notice) {
        auto* publicArea = &m.publicArea;
        // Holds while the router runs, no clear is in progress, the revision is unchanged and the
        // target still resolves to the same frame. It copies what it needs, because retainFlag
        // also hands it to the store for the commit.
        current = [this, context, publicArea, epoch, target, frameMap = source->frame, admission] {
            if (context->isDisposed() || publicArea->clearsInProgress() != 0 || context->noticeRevision() != epoch) {
                return false;
            }
            const auto present = flagSource(target);
            return present && present->frame == frameMap && meshCurrencyHolds(admission, "flag");
        };
        if (!meshCurrencyHolds(current, "flag")) co_return;
    }
    m.frames.expiry().insert_or_assign(frame.key, deadline);
    auto retaining = retainFlag(frame.map, body, AreaFlag::kLocalLink, deadline, current);
    if (!co_await retaining) co_return;
    // Marked as seen only once kept, so that a copy coming back from a neighbour is dropped by
    // receiveFlag.
    m.frames.markSeen(frame.key, m.context.now());
    if (m_tunnel != nullptr) m_tunnel->offerPublicTunnel(egress, frame.map, body);
    MeshFloodOptions options;
    options.body = std::make_shared<const ValueMap>(body);
    // A post's flood is awaited by the caller. A notice's flood runs as an owned task that does
    // not wait for all links and is tied to the revision captured at the start.
    if (!source->notice) {
        auto flooding = m.flooding.flood(std::move(frame), std::move(options));
        co_await flooding;
        co_return;
    }
    options.waitForAllLinks = false;
    options.current = [context, epoch] { return context->noticeRevision() == epoch; };
    m.tasks.start(
        [this, frame = std::move(frame), options = std::move(options)]() mutable {
            return m.flooding.flood(std::move(frame), std::move(options));
        },
        "notice flag flood");
}

// --- Keeping ----------------------------------------------------------------

QCoro::Task<bool> MeshAreaFlags::retainFlag(ValueMap frame, ValueMap body, std::string linkId, ProtocolTime deadline,
                                            std::function<bool()> current, bool persist) {
    // Returns true only when the flag was kept; a refusal is false, while a store failure passes
    // to the caller. An empty `current` selects the unguarded path, and `persist` is false for a
    // record that is already in the store.
    const auto read = AreaFlagBody::tryRead(body);
    if (!read || !m.store) co_return false;
    const auto source = flagSource(read->target);
    const auto now = m.context.now();
    if (!source || !(deadline > now) || !(source->deadline > now)) co_return false;
    // A flag on a notice must state its lifetime, and one longer than the notice limit is refused,
    // not shortened.
    if (source->notice && (!read->lifetimeMs || *read->lifetimeMs > kNoticeFlagLifetimeMs)) co_return false;
    const auto* hops = frame.get("hops").integer();
    // The flag must carry the same reach as its target. Hops equal to the reach are still
    // accepted: such a flag is kept here but travels no further.
    if (areaFlagTargetReach(*source) != Value(read->reach) || hops == nullptr || *hops > read->reach) {
        co_return false;
    }
    if (flaggedBy(read->target, read->flaggerId)) co_return false;
    // flaggedBy sees only finished entries, and the store is awaited before the entry is added.
    // Without this mark, two copies arriving together would both pass; the destructor takes it
    // away on every exit, exceptions included.
    const auto inProgress = read->target + ":" + read->flaggerId;
    if (!m_inProgress.insert(inProgress).second) co_return false;
    struct Release {
        std::set<std::string>& keys;
        std::string key;
        ~Release() { keys.erase(key); }
    } release{m_inProgress, inProgress};

    // A flag that claims more time than its target has left is cut to the target's deadline, so it
    // cannot outlast what it reports on.
    const auto kept = std::min(deadline, source->deadline);
    std::vector<std::pair<std::string, std::shared_ptr<const Entry>>> evictions;
    // Without a guard, room is made at once, from the front of m_flags, before the write. With
    // one, the victims are only chosen here and removed by the commit, so a refusal costs no kept
    // flag. When the map holds exactly the limit, the loop picks one victim and stops.
    if (!current) {
        while (m_flags.size() >= kRetainedLimit) {
            auto removing = removeFlag(m_flags.begin()->first);
            co_await removing;
        }
    } else {
        for (const auto& [id, entry] : m_flags) {
            if (m_flags.size() - evictions.size() < kRetainedLimit) break;
            evictions.emplace_back(id, entry);
        }
    }
    // Compares the entry itself, not just its identifier. The shared pointer held in `evictions`
    // keeps the old entry alive, so a replacement under the same identifier cannot have its
    // address.
    const auto stillSame = [this](const std::pair<std::string, std::shared_ptr<const Entry>>& eviction) {
        const auto* entry = m_flags.find(eviction.first);
        return entry != nullptr && *entry == eviction.second;
    };
    if (persist) {
        ValueMap stored = frame;
        stored.set(kAreaFlagDeadlineKey, isoTimeText(kept));
        auto text = MeshWire::storedText(stored);
        if (!current) {
            auto putting = m.store->put(read->id, std::move(text));
            co_await putting;
        } else {
            MeshFrameRemovals removals;
            for (const auto& [id, entry] : evictions) removals.push_back(id);
            // Evaluated again for the commit, since the target, the clock and the map may have
            // changed during the wait. The last test covers growth: with a full map and one victim
            // the sum is exactly the limit, but one more flag added meanwhile exceeds it and the
            // write is refused.
            auto guard = [this, current, target = read->target, targetFrame = source->frame, kept, evictions,
                          stillSame] {
                if (!meshCurrencyHolds(current, "flag")) return false;
                const auto present = flagSource(target);
                if (!present || present->frame != targetFrame || !(kept > m.context.now())) return false;
                if (!std::all_of(evictions.begin(), evictions.end(), stillSame)) return false;
                return m_flags.size() - evictions.size() + 1 <= kRetainedLimit;
            };
            auto committing = m.store->putGuarded(read->id, std::move(text), guard, std::move(removals));
            if (!co_await committing) co_return false;
        }
    }
    // Checked once more, because an entry may have been replaced while the commit was awaited;
    // only the entries chosen above may go. The list is empty on the unguarded path.
    for (const auto& eviction : evictions) {
        if (stillSame(eviction)) m_flags.erase(eviction.first);
    }
    auto entry = std::make_shared<Entry>();
    entry->flag = AreaFlag{read->id, read->target, linkId, read->flagger, kept};
    entry->flaggerId = read->flaggerId;
    entry->frame = std::move(frame);
    m_flags.assign(read->id, std::move(entry));
    m.frames.expiry().insert_or_assign(MeshFrameKey{read->flaggerId, read->id}, kept);
    // A check that lapsed after the commit holds back only the change callback; the flag is kept
    // and the result is still true.
    if ((!current || meshCurrencyHolds(current, "flag")) && m.changed) m.changed();
    co_return true;
}

// --- Ingress ----------------------------------------------------------------

QCoro::Task<void> MeshAreaFlags::receiveFlag(MeshPublicArrival arrival) {
    auto& a = arrival;
    const bool notice = isNoticeFlag(a.body);
    // A flag from the tunnel stays current while the tunnel's packet does.
    std::function<bool()> check = a.tunnelCurrent;
    if (notice) {
        const auto epoch = m.context.noticeRevision();
        // Without a revision, or on a link that is not ready for notices, the flag is dropped
        // before it can touch a rate budget.
        if (!epoch || !m.notices.linkReady || !m.notices.linkReady(a.linkId)) co_return;
        auto* context = &m.context;
        auto* publicArea = &m.publicArea;
        check = [context, publicArea, epoch, linkReady = m.notices.linkReady, linkId = a.linkId] {
            return publicArea->clearsInProgress() == 0 && context->noticeRevision() == epoch && linkReady(linkId);
        };
    }
    // Known frames leave before the claims, so copies from several neighbours do not use up the
    // budgets. The link is charged before the sender, so a flag refused for its sender has still
    // cost its link one claim.
    if (m.frames.seen().contains(a.key)) co_return;
    if (!m.admissions.claimPublicRate("flag-link:" + a.linkId, false, kLinkRate)) co_return;
    if (!m.admissions.claimPublicRate("flag-alias:" + a.sender, false)) co_return;
    ValueMap forwarded = a.outer;
    // The hop count is raised before the flag is kept, so the stored frame already has the count
    // it is forwarded with. At reach 3, an arrival with 2 hops is kept with 3 and is not flooded
    // on, because 3 >= 3.
    forwarded.set("hops", a.hops + 1);
    if (a.tunnelCurrent) forwarded.set(MeshPublicTunnel::kOriginKey, true);
    auto retaining = retainFlag(forwarded, a.body, a.linkId, a.expiry, check);
    if (!co_await retaining) co_return;
    // A flag that was not kept is not marked, so a later copy gets another chance, for instance
    // once its target has arrived.
    m.frames.markSeen(a.key, m.context.now());
    if (!meshCurrencyHolds(check, "flag")) co_return;
    if (m_tunnel != nullptr) m_tunnel->offerPublicTunnel(a.egress, forwarded, a.body);
    const auto* reach = a.body.get("reach").integer();
    if (reach == nullptr || a.hops + 1 >= *reach) co_return;
    MeshFloodOptions options;
    options.except = a.linkId;
    options.current = check;
    options.body = std::make_shared<const ValueMap>(a.body);
    MeshFrame frame;
    frame.map = std::move(forwarded);
    frame.key = a.key;
    auto flooding = m.flooding.flood(std::move(frame), std::move(options));
    co_await flooding;
}

// Requests the flags a neighbour offered for posts kept here. An offer is removed when it is
// requested, so it is asked for once; one whose post is not retained stays for a later call.
QCoro::Task<void> MeshAreaFlags::requestKnownFlags(std::string linkId) {
    auto& offeredByLink = m.publicArea.offeredFlagPosts();
    const auto found = offeredByLink.find(linkId);
    if (found == offeredByLink.end()) co_return;
    std::vector<std::string> wanted;
    for (auto entry = found->second.begin(); entry != found->second.end();) {
        const std::string& flagId = entry->first;
        const std::string& postId = entry->second;
        // An offer names no flag's sender: an id seen under some sender may
        // be another sender's frame, so only a kept flag is known. The
        // ingress drops a requested flag already seen under its own sender.
        if (m.publicArea.retains(postId) && !m_flags.contains(flagId)) {
            // Copied before the erase, which would leave `flagId` pointing at a removed entry.
            wanted.push_back(flagId);
            entry = found->second.erase(entry);
        } else {
            ++entry;
        }
    }
    if (wanted.empty()) co_return;
    auto requesting = m.publicArea.sendPublicControl(linkId, "areaRequest", wanted);
    co_await requesting;
}

std::vector<std::pair<std::string, std::string>> MeshAreaFlags::inventoryFor(
    const std::set<std::string>& postIds) const {
    std::vector<std::pair<std::string, std::string>> chosen;
    const auto now = m.context.now();
    // Walks backwards, so when there are more matches than the inventory holds, those at the end
    // of m_flags win.
    for (auto item = m_flags.end(); item != m_flags.begin() && chosen.size() < MeshPublicArea::kInventoryFlags;) {
        --item;
        const auto& entry = *item->second;
        const auto* hops = entry.frame.get("hops").integer();
        const auto read = AreaFlagBody::tryRead(MeshWire::body(entry.frame));
        // A frame that has used its whole reach is not offered: at reach 3 with 3 hops, the
        // neighbour would raise it to 4 and its retainFlag would refuse it.
        if (!postIds.contains(entry.flag.target) || !(entry.flag.deadline > now) || hops == nullptr || !read ||
            *hops >= read->reach) {
            continue;
        }
        chosen.emplace_back(item->first, entry.flag.target);
    }
    return chosen;
}

// Flags on live notices stay; those on posts, and those whose target no longer resolves, go.
// Identifiers are collected first because removeFlag changes the map being walked.
QCoro::Task<void> MeshAreaFlags::clearPostFlags() {
    std::vector<std::string> onPosts;
    for (const auto& [id, entry] : m_flags) {
        const auto source = flagSource(entry->flag.target);
        if (!source || !source->notice) onPosts.push_back(id);
    }
    for (const auto& id : onPosts) {
        auto removing = removeFlag(id);
        co_await removing;
    }
}

// --- Start and tick -----------------------------------------------------------

QCoro::Task<void> MeshAreaFlags::restore() {
    if (!m.store) co_return;
    auto loading = m.store->load();
    const auto texts = co_await loading;
    for (const auto& text : texts) {
        // Declared outside the try block so that a record that fails later can still be removed
        // from the store by its identifier.
        std::optional<std::string> id;
        bool kept = false;
        try {
            auto frame = MeshWire::restore(text);
            const auto body = MeshWire::body(frame);
            if (const auto* bodyId = body.get("id").text()) id = *bodyId;
            const auto* deadlineText = frame.get(kAreaFlagDeadlineKey).text();
            const auto deadline = deadlineText == nullptr ? std::nullopt : parseIsoTime(*deadlineText);
            frame.erase(kAreaFlagDeadlineKey);
            const auto* profile = body.get("profile").map();
            const auto* keys = profile == nullptr ? nullptr : profile->get("identity").map();
            const auto* lifetime = body.get("lifetimeMs").integer();
            const auto now = m.context.now();
            // The saved deadline is a local value outside the signature, so it is held against the
            // signed lifetime. With a lifetime of 60000 ms, a deadline 90 s ahead is refused.
            if (keys == nullptr || !MeshWire::verify(frame, *keys) || !deadline || lifetime == nullptr ||
                areaFlagMs(*deadline - now) > *lifetime) {
                throw FormatError(kInvalidSavedFlag);
            }
            // Posts and notices must be available before this runs, since a flag whose target does
            // not resolve is not kept and its record is then removed.
            auto retaining = retainFlag(frame, body, AreaFlag::kRestoredLink, *deadline, {}, false);
            kept = co_await retaining;
            if (kept) {
                m.frames.markSeen(MeshFrameKey{MeshIdentity::publicId(*keys), *id}, m.context.now());
            }
        } catch (const Error& error) {
            // Caught per record, so one damaged flag does not stop the rest from loading.
            qCDebug(lcMesh) << "saved flag refused:" << error.what();
        }
        if (!kept && id) {
            auto removing = m.store->remove(*id);
            co_await removing;
        }
    }
}

// Removes flags that have expired or lost their target. As in clearPostFlags, the walk ends before
// the first removal, which may suspend and alters m_flags.
QCoro::Task<void> MeshAreaFlags::prune() {
    const auto now = m.context.now();
    std::vector<std::string> gone;
    for (const auto& [id, entry] : m_flags) {
        if (!(entry->flag.deadline > now) || !flagSource(entry->flag.target)) gone.push_back(id);
    }
    for (const auto& id : gone) {
        auto removing = removeFlag(id);
        co_await removing;
    }
}

}  // namespace ulvox
