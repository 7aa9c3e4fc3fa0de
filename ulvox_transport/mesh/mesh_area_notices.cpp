/*
 * Carries notices and their withdrawals between the local board and the neighbours' links. A
 * frame, whether published here or received, is first kept by the board's guarded write and only
 * then flooded; what a flood misses is offered by per-link inventories, which the other side
 * answers with requests. Nearly every step captures the notice epoch or a link's state object
 * before it suspends and checks it again afterwards, so work begun under an older policy or link
 * generation ends quietly. Flags on notices ride in the same inventories, and a neighbour's flags
 * are requested once their notice is on the board.
 */
#include "ulvox_transport/mesh/mesh_area_notices.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <QCoroTask>

#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_transport/mesh/mesh_admissions.h"
#include "ulvox_transport/mesh/mesh_flooding.h"
#include "ulvox_transport/mesh/mesh_frame_tables.h"
#include "ulvox_transport/mesh/mesh_links.h"
#include "ulvox_transport/mesh/mesh_log.h"
#include "ulvox_transport/mesh/mesh_public_area.h"
#include "ulvox_transport/mesh/mesh_router_context.h"
#include "ulvox_transport/mesh/mesh_routes.h"
#include "ulvox_transport/mesh/mesh_store.h"

namespace ulvox {

namespace {

// An empty check counts as a refusal, and so does one that throws a standard exception. Callers
// can therefore ask after every suspension without a handler of their own.
bool noticeBoardAsk(const std::function<bool()>& check) {
    try {
        return check && check();
    } catch (const std::exception& error) {
        qCDebug(lcMesh) << "notice check failed:" << error.what();
        return false;
    }
}

// A frame with a missing or non-integer hop count is treated as having used up its hops, so it is
// neither flooded nor offered.
std::int64_t noticeBoardHops(const ValueMap& frame) {
    const auto* hops = frame.get("hops").integer();
    return hops == nullptr ? MeshWire::kMaximumHops : *hops;
}

}  // namespace

// `m` is declared before `m_board`, so `m.store` is already set when the journal is built. The
// clock callback captures the address of the context that the reference names, not of this object,
// so the context has to outlive the journal.
MeshAreaNotices::MeshAreaNotices(Parts parts)
    : m(std::move(parts)),
      m_board(std::make_unique<AreaNoticeJournal>(m.store, [context = &m.context] { return context->now(); })) {}

MeshAreaNotices::~MeshAreaNotices() = default;

std::optional<std::int64_t> MeshAreaNotices::noticeEpoch() const { return m.context.noticeRevision(); }

bool MeshAreaNotices::clearing() const { return m.publicArea.clearsInProgress() > 0; }

bool MeshAreaNotices::flagRetained(const std::string& id) const {
    return m_flags.retained && m_flags.retained(id);
}

std::vector<MeshNoticeFlagSource::Flag> MeshAreaNotices::noticeFlags() const {
    if (!m_flags.noticeFlags) return {};
    return m_flags.noticeFlags();
}

std::shared_ptr<MeshNoticeLinkState> MeshAreaNotices::linkState(const std::string& linkId) const {
    const auto& noticeLinks = m.links.noticeLinks();
    const auto found = noticeLinks.find(linkId);
    return found == noticeLinks.end() ? nullptr : found->second.state;
}

// Ready takes three things: the link has a notice entry, its epoch equals the current one, and it
// is still among the direct links of the sender that entry names. Without a current epoch no link
// is ready, whatever epoch the entry holds.
bool MeshAreaNotices::noticeLinkReady(const std::string& linkId) const {
    const auto& noticeLinks = m.links.noticeLinks();
    const auto found = noticeLinks.find(linkId);
    if (found == noticeLinks.end()) return false;
    const auto epoch = noticeEpoch();
    return epoch && *epoch == found->second.epoch && m.routes.directLinkIds(found->second.sender).contains(linkId);
}

std::set<std::string> MeshAreaNotices::activeNoticeLinkIds() const {
    std::set<std::string> ready;
    for (const auto& [linkId, link] : m.links.noticeLinks()) {
        if (noticeLinkReady(linkId)) ready.insert(linkId);
    }
    return ready;
}

std::function<bool()> MeshAreaNotices::sameLink(const std::string& linkId,
                                                std::shared_ptr<MeshNoticeLinkState> state) const {
    // The guard owns the captured state through its shared pointer, so that address can't be
    // reused while the guard lives. A link that comes back under the same id with a new state
    // object therefore fails the comparison.
    return [this, linkId, state = std::move(state)] {
        return !m.context.isDisposed() && linkState(linkId) == state && noticeLinkReady(linkId);
    };
}

ValueMap MeshAreaNotices::publicAuthor(const MeshIdentity& identity) const {
    std::string name = "Ulvoxen";
    if (const auto& profile = m.context.callbacks().publicProfile) name = profile().name;
    return ValueMap{{"id", identity.id()}, {"name", name}, {"identity", identity.publicKeys()}};
}

// Matches on canonical body and signature rather than on the whole frame, so a copy that differs
// only in its hop count still finds its deadline. Another frame under the same id gets none.
std::optional<ProtocolTime> MeshAreaNotices::writableUntil(const ValueMap& frame, const ValueMap& body) const {
    const auto* id = body.get("id").text();
    if (id == nullptr) return std::nullopt;
    const auto record = m_board->offered(*id);
    if (!record || record->frame.get("_canonicalBody") != frame.get("_canonicalBody") ||
        record->frame.get("signature") != frame.get("signature")) {
        return std::nullopt;
    }
    return m_board->deadline(*record);
}

// --- Own notices ------------------------------------------------------------

QCoro::Task<AreaNotice> MeshAreaNotices::publishNotice(AreaNoticeContent content, Admission admission) {
    const auto epoch = noticeEpoch();
    const auto identity = m.context.sharedIdentity();
    // Asked before the rate claim, again after signing, by the board around its write and once
    // more before spreading. A changed epoch, a replaced identity or a running clear stops the
    // publication at whichever of these comes next.
    const std::function<bool()> admitted = [this, epoch, identity, admission] {
        return !m.context.isDisposed() && !clearing() && epoch && noticeEpoch() == epoch &&
               m.context.sharedIdentity() == identity && noticeBoardAsk(admission);
    };
    // The order matters: the rate is claimed only once admission holds, so a refused attempt uses
    // up none of the local allowance.
    if (!admitted() || !m.admissions.claimPublicRate("local-notice", false, kLocalRate)) {
        throw StateError(kPublicationUnavailable);
    }
    const auto now = m.context.now();
    const auto deadline = now + noticeLifetimeDuration(content.lifetime);
    const auto author = publicAuthor(*identity);
    // A notice and its withdrawal share their first keys; each has its own id.
    const auto bodyStart = [&] {
        ValueMap start;
        start.append("version", 4);
        start.append("kind", "notice");
        start.append("profile", author);
        start.append("reach", 7);
        start.append("lifetimeMs", noticeLifetimeMs(content.lifetime));
        // Each call draws a fresh frame id, so this has to be called once per body. Sharing one
        // result would give the withdrawal the id of the notice it refers to.
        start.append("id", m.context.newFrameId());
        return start;
    };
    auto body = bodyStart();
    body.append("notice", content.toWire());
    auto frame = MeshWire::sign(body, *identity);
    // The hop count is added after signing and so is not part of the signed body.
    frame.set("hops", 0);
    if (!admitted() || !(deadline > m.context.now())) throw StateError(kPublicationRetired);

    auto withdrawalBody = bodyStart();
    withdrawalBody.append("update", ValueMap{{"ref", body.get("id")}});
    // The withdrawal carries the digest of the signed notice frame, so it can only be built after
    // `frame`, and before `frame` is moved into the board. It is signed now and stored beside the
    // notice, which lets withdrawNotice work later without signing anything.
    withdrawalBody.append("notice", AreaNoticeWithdrawal::forBody(areaNoticeDigest(frame)).toWire());
    auto withdrawal = MeshWire::sign(withdrawalBody, *identity);
    withdrawal.set("hops", 0);

    auto envelope = AreaNoticeEnvelope::tryParse(body);
    if (!envelope) throw StateError(kPublicationRefused);
    auto retaining = m_board->retain(std::move(frame), std::move(*envelope), PeerProfile::fromJson(author), now,
                                     deadline, admitted, std::move(withdrawal));
    const auto record = co_await retaining;
    if (!record) throw StateError(kPublicationRefused);
    // If admission ended during the write, the notice is still kept and returned, but no flood
    // starts from here.
    if (admitted()) startDissemination(record);
    auto notice = record->notice();
    co_return notice;
}

QCoro::Task<void> MeshAreaNotices::withdrawNotice(std::string id, Admission admission) {
    const auto record = m_board->post(id);
    const auto epoch = noticeEpoch();
    const std::function<bool()> eligible = [this, epoch, admission] {
        return !m.context.isDisposed() && !clearing() && epoch && noticeEpoch() == epoch && noticeBoardAsk(admission);
    };
    // Adds to `eligible` that the board still holds the very record read at the start, so a notice
    // replaced or removed meanwhile is not withdrawn by its old frame.
    const std::function<bool()> admitted = [this, eligible, id, record] {
        return eligible() && m_board->post(id) == record;
    };
    if (!record || !record->prepared || !admitted()) throw StateError(kWithdrawalUnavailable);
    std::optional<AreaNoticeEnvelope> envelope;
    try {
        envelope = AreaNoticeEnvelope::tryParse(MeshWire::body(*record->prepared));
    } catch (const Error&) {
        envelope.reset();
    }
    // The stored frame must parse and must name this notice, otherwise it could withdraw another
    // one.
    if (!envelope || envelope->reference != id) throw StateError(kWithdrawalRefused);
    auto retaining = m_board->retain(*record->prepared, std::move(*envelope), record->author, m.context.now(),
                                     record->deadline, admitted);
    const auto kept = co_await retaining;
    if (!kept) throw StateError(kWithdrawalRefused);
    // Uses `eligible` and not `admitted`: once the withdrawal is kept, the board may no longer
    // return the original record for this id, and the comparison would then stop the spreading.
    if (eligible()) startDissemination(kept);
}

void MeshAreaNotices::startDissemination(AreaNoticeJournal::Record record) {
    // Not awaited: the publication is done once the board keeps the frame.
    m.tasks.start(
        [this, record = std::move(record)]() -> QCoro::Task<void> {
            // Nobody awaits this task, so a failed flood is logged here; the frame stays on the
            // board, where the inventories can still offer it.
            try {
                auto spreading = disseminateNotice(record);
                co_await spreading;
            } catch (const Error& error) {
                qCDebug(lcMesh) << "notice flood failed:" << error.what();
            }
        },
        "notice flood");
}

// --- Spreading --------------------------------------------------------------

QCoro::Task<void> MeshAreaNotices::disseminateNotice(AreaNoticeJournal::Record record,
                                                     std::optional<std::string> except) {
    const auto epoch = noticeEpoch();
    if (!record || m.context.isDisposed() || clearing() || !epoch) co_return;
    // Comes before the deadline and hop checks, so listeners hear of a kept record even when it is
    // not flooded any further.
    if (m.changed) m.changed();
    const auto deadline = m_board->deadline(*record);
    if (!(deadline > m.context.now()) || noticeBoardHops(record->frame) >= MeshWire::kMaximumHops) co_return;
    MeshFrame frame;
    frame.map = record->frame;
    frame.key = MeshFrameKey{record->author.id, record->envelope.id};
    // The deadline is entered under the frame's key before the flood, which may suspend, so the
    // entry is there while the frame is being sent.
    m.frames.expiry().insert_or_assign(frame.key, deadline);
    MeshFloodOptions options;
    options.except = std::move(except);
    options.waitForAllLinks = false;
    options.current = [this, epoch] { return noticeEpoch() == epoch; };
    auto flooding = m.flooding.flood(std::move(frame), std::move(options));
    co_await flooding;
}

// --- The inventory ----------------------------------------------------------

QCoro::Task<void> MeshAreaNotices::sendNoticeInventory(std::string linkId) {
    const auto state = linkState(linkId);
    if (!state || !noticeLinkReady(linkId)) co_return;
    const auto now = m.context.now();
    if (state->nextInventoryAt && *state->nextInventoryAt > now) co_return;
    // The slot is taken before the first suspension and even if there turns out to be nothing to
    // offer, so a second call within the interval returns at once.
    state->nextInventoryAt = now + kInventoryInterval;

    std::vector<std::string> candidates;
    for (const auto& id : m_board->liveIds()) {
        const auto record = m_board->offered(id);
        if (record && noticeBoardHops(record->frame) < MeshWire::kMaximumHops) candidates.push_back(id);
    }
    const auto noticeCount = candidates.size();
    std::map<std::string, std::string> flagTargets;
    for (const auto& flag : noticeFlags()) {
        if (!(flag.deadline > now) || noticeBoardHops(flag.frame) >= MeshWire::kMaximumHops) continue;
        // Flags follow the notices, so an index from `noticeCount` on is a flag. Two flags sharing
        // an id are offered once, with the target of the first.
        if (flagTargets.emplace(flag.id, flag.notice).second) candidates.push_back(flag.id);
    }
    // Ids that are gone are forgotten first; then, if everything left was offered, a new cycle
    // starts. With 30 notices and no changes the rounds offer 24, then 6, then the first 24 again.
    std::erase_if(state->cycleOffered, [&](const std::string& id) {
        return std::find(candidates.begin(), candidates.end(), id) == candidates.end();
    });
    if (std::all_of(candidates.begin(), candidates.end(),
                    [&](const std::string& id) { return state->cycleOffered.contains(id); })) {
        state->cycleOffered.clear();
    }
    std::vector<std::string> chosen;
    ValueMap flagPosts;
    std::size_t flags = 0;
    for (std::size_t i = 0; i < candidates.size() && chosen.size() < kInventoryIds; ++i) {
        const auto& id = candidates[i];
        if (state->cycleOffered.contains(id)) continue;
        if (i >= noticeCount) {
            // Flags over the limit stay unmarked and wait for a later round. With 10 notices and
            // 12 flags, the first round takes 10 and 8, the next the remaining 4 flags.
            if (flags >= kInventoryFlags) continue;
            ++flags;
            flagPosts.set(id, flagTargets.at(id));
        }
        chosen.push_back(id);
    }
    // Replaced even when nothing was chosen, so requests are honoured for the latest round only.
    state->lastOffered = std::set<std::string>(chosen.begin(), chosen.end());
    state->cycleOffered.insert(chosen.begin(), chosen.end());
    if (chosen.empty()) co_return;
    auto sending = m.publicArea.sendPublicControl(linkId, "noticeInventory", chosen,
                                                  flags > 0 ? std::optional<ValueMap>(flagPosts) : std::nullopt,
                                                  std::nullopt, sameLink(linkId, state));
    co_await sending;
}

QCoro::Task<void> MeshAreaNotices::sendInventories() {
    std::vector<std::string> linkIds;
    // The ids are copied because each send may suspend and the link table may change meanwhile,
    // which could invalidate an iterator into it.
    for (const auto& [linkId, link] : m.links.noticeLinks()) linkIds.push_back(linkId);
    for (const auto& linkId : linkIds) {
        if (m.context.isDisposed()) co_return;
        auto sending = sendNoticeInventory(linkId);
        co_await sending;
    }
}

QCoro::Task<void> MeshAreaNotices::receiveNoticeControl(std::string linkId, ValueMap body, std::string sender,
                                                        std::int64_t hops) {
    const auto state = linkState(linkId);
    // Control frames count only with zero hops, that is, when they were not relayed.
    if (!state || hops != 0) co_return;
    const std::function<bool()> current = [this, linkId, state, sender] {
        const auto& noticeLinks = m.links.noticeLinks();
        const auto found = noticeLinks.find(linkId);
        return !m.context.isDisposed() && !clearing() && found != noticeLinks.end() && found->second.state == state &&
               found->second.sender == sender && noticeLinkReady(linkId);
    };
    if (!current() || !m.admissions.claimPublicRate("notice-control:" + linkId, false, kControlRate)) co_return;

    std::vector<std::string> ids;
    if (const auto& packed = body.get("packedIds"); !packed.isNull()) {
        ids = InventoryIds::unpack(packed);
    } else if (const auto* list = body.get("ids").list(); list != nullptr && list->size() <= InventoryIds::kMaxIds) {
        const bool valid = std::all_of(list->begin(), list->end(), [](const Value& item) {
            return item.text() != nullptr && InventoryIds::isValid(*item.text());
        });
        // A plain list is taken whole or not at all: one invalid id leaves `ids` empty.
        if (valid) {
            for (const auto& item : *list) ids.push_back(*item.text());
        }
    }

    const auto& kind = body.get("kind");
    if (kind == Value("noticeInventory")) {
        // Each inventory replaces the flags remembered from the one before, even if it lists no
        // ids.
        state->peerOfferedFlags.clear();
        const auto* flagPosts = body.get("flagPosts").map();
        const bool flagsReadable = flagPosts != nullptr && flagPosts->size() <= kInventoryFlags;
        // An inventory names no senders: an id seen under some sender may be
        // another sender's frame, so only what the board holds is known. The
        // ingress drops a requested frame already seen under its own sender.
        std::vector<std::string> wanted;
        for (const auto& id : ids) {
            const auto* target = flagPosts == nullptr ? nullptr : flagPosts->find(std::string_view(id));
            if (target != nullptr) {
                const auto* notice = target->text();
                if (flagsReadable && notice != nullptr && InventoryIds::isValid(*notice) && !flagRetained(id)) {
                    state->peerOfferedFlags.insert_or_assign(id, *notice);
                }
                // An id named as a flag never falls through to the notices, even if its target is
                // invalid or the map is too large. It would otherwise be requested as a notice.
                continue;
            }
            if (m_board->knows(id) || m_board->offered(id)) continue;
            if (std::find(wanted.begin(), wanted.end(), id) == wanted.end()) wanted.push_back(id);
        }
        if (!wanted.empty()) {
            auto requesting = m.publicArea.sendPublicControl(linkId, "noticeRequest", wanted, std::nullopt,
                                                             std::nullopt, current);
            co_await requesting;
        }
        // Asks at once for flags whose notice is already here; the others stay remembered until
        // receiveNotice has kept theirs.
        if (current()) {
            auto flags = requestKnownNoticeFlags(linkId);
            co_await flags;
        }
        co_return;
    }
    if (kind != Value("noticeRequest")) co_return;
    std::set<std::string> answered;
    for (const auto& id : ids) {
        if (!current()) co_return;
        // Erasing the id makes each offer good for one answer, and an id that was not in the
        // latest inventory gets none. `answered` also covers a new inventory offering the same id
        // again while this loop is suspended.
        if (!answered.insert(id).second || state->lastOffered.erase(id) == 0) continue;
        std::optional<MeshFrame> frame;
        if (const auto record = m_board->offered(id)) {
            frame = MeshFrame{};
            frame->map = record->frame;
            frame->key = MeshFrameKey{record->author.id, record->envelope.id};
        } else {
            for (const auto& flag : noticeFlags()) {
                if (flag.id != id) continue;
                frame = MeshFrame{};
                frame->map = flag.frame;
                frame->key = MeshFrameKey::ofBody(MeshWire::body(flag.frame));
                break;
            }
        }
        if (!frame) continue;
        MeshFloodOptions options;
        options.only = linkId;
        options.current = current;
        auto flooding = m.flooding.flood(std::move(*frame), std::move(options));
        co_await flooding;
    }
}

QCoro::Task<void> MeshAreaNotices::requestKnownNoticeFlags(std::string linkId) {
    const auto state = linkState(linkId);
    if (!state || !noticeLinkReady(linkId) || clearing()) co_return;
    std::vector<std::string> wanted;
    for (auto entry = state->peerOfferedFlags.begin(); entry != state->peerOfferedFlags.end();) {
        // An entry is dropped as it is requested, so one offer leads to one request. Flags whose
        // notice is not on the board stay for a later call.
        if (!flagRetained(entry->first) && m_board->post(entry->second)) {
            wanted.push_back(entry->first);
            entry = state->peerOfferedFlags.erase(entry);
        } else {
            ++entry;
        }
    }
    if (wanted.empty()) co_return;
    auto requesting = m.publicArea.sendPublicControl(linkId, "noticeRequest", wanted, std::nullopt, std::nullopt,
                                                     sameLink(linkId, state));
    co_await requesting;
}

// --- Ingress ----------------------------------------------------------------

QCoro::Task<void> MeshAreaNotices::receiveNotice(MeshNoticeArrival arrival) {
    auto& a = arrival;
    if (!noticeBoardAsk(a.current) || a.hops > kMaximumHops) co_return;
    if (!m.admissions.claimPublicRate("link:" + a.linkId, false, kLinkRate)) co_return;
    // Read before the envelope is moved into the board.
    const bool withdrawal = a.envelope.isWithdrawal();
    auto retaining = m_board->retain(std::move(a.forwarded), std::move(a.envelope), a.profile, m.context.now(),
                                     a.expiry, a.current);
    const auto record = co_await retaining;
    if (!record || !noticeBoardAsk(a.current)) co_return;
    // The link it came from is passed as the exception, so the notice is not flooded back there.
    auto spreading = disseminateNotice(record, a.linkId);
    co_await spreading;
    // A withdrawal leaves no notice to flag, so flags are asked for only after a notice.
    if (withdrawal || !noticeBoardAsk(a.current)) co_return;
    auto flags = requestKnownNoticeFlags(a.linkId);
    co_await flags;
}

// --- Life cycle -------------------------------------------------------------

QCoro::Task<void> MeshAreaNotices::restore() {
    // Nothing is flooded at start; what is live on the board afterwards reaches neighbours through
    // the inventories.
    auto restoring = m_board->restore();
    co_await restoring;
}

QCoro::Task<void> MeshAreaNotices::prune() {
    auto pruning = m_board->prune();
    co_await pruning;
}

QCoro::Task<void> MeshAreaNotices::close() {
    auto closing = m_board->close();
    co_await closing;
}

}  // namespace ulvox
