/*
 * Works out what the local member still owes the recipients of its own attachments and saves it as
 * sealed works: a query first, then the blocks an answer reported missing, then a completion
 * notice. One pass drops expired works, restores local stops and passes on read marks, then takes
 * a limited number of posts and runs one step per recipient still waiting. What a step does
 * depends on the works held and on the source routes in the shared transfer state, which it reads
 * afresh at its start. Links, scopes and state can change at each wait, so results are tested
 * again after a read, and saves of new works carry a check. GroupAdmissionCancelled is the
 * ordinary way for a recipient's step to end early.
 */
#include "ulvox_transport/groups/media/group_media_preparation.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <utility>
#include <variant>

#include <QCoroTask>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/file_transfer.h"
#include "ulvox_protocol/groups/group_attachment.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvox_protocol/groups/group_media_inventory.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/voice/talkie_opus_transfer.h"
#include "ulvox_transport/groups/group_media_scopes.h"
#include "ulvox_transport/groups/media/group_media_ports.h"
#include "ulvox_transport/groups/media/group_media_transfer_state.h"
#include "ulvox_transport/groups/private_group_engine.h"

namespace ulvox {

namespace {

// "delivered" still counts as sending, because the completion notice to that member may not be
// confirmed yet; a member at "read" needs nothing more.
bool sendingStatus(const Value& status) { return status == Value("pending") || status == Value("delivered"); }

// Applied to the post's own status, not the attachment's: a member is offered the attachment only
// once the post itself has arrived.
bool postReached(const Value& status) { return status == Value("delivered") || status == Value("read"); }

}  // namespace

GroupMediaPreparation::GroupMediaPreparation(
    GroupMediaContext& context, std::function<QCoro::Task<void>(std::string groupId, std::string postId)> markRead)
    : m_context(context), m_markRead(std::move(markRead)) {}

std::string GroupMediaPreparation::localId() const {
    const auto& local = m_context.engine.inputs().localProfile;
    return local ? local().id : std::string();
}

// The clock's ticks are taken as microseconds. Without a clock the time is 0, so a positive expiry
// never counts as passed.
std::int64_t GroupMediaPreparation::nowMicros() const {
    const auto& now = m_context.engine.inputs().now;
    return now ? now().time_since_epoch().count() : 0;
}

std::int64_t GroupMediaPreparation::nowMs() const { return nowMicros() / 1000; }

Bytes GroupMediaPreparation::controlPayload() { return group_media_control::encode(); }

void GroupMediaPreparation::control(ByteView payload) { group_media_control::check(payload); }

// Takes the first link to the member that still stands. The result is a snapshot: whoever keeps it
// across a wait must ask its current again.
std::optional<GroupMediaLink> GroupMediaPreparation::link(const std::string& memberId) const {
    if (!m_context.links) return std::nullopt;
    for (GroupMediaLink& candidate : m_context.links()) {
        if (candidate.peer.id == memberId && candidate.current && candidate.current()) return std::move(candidate);
    }
    return std::nullopt;
}

// Finds the held query that opened a route; its child and via name the neighbours on either side.
// Null when the header names no route or the query is no longer held.
GroupMediaPreparation::WorkPtr GroupMediaPreparation::route(const std::optional<std::string>& routeId) const {
    if (!routeId) return nullptr;
    for (const auto& [id, work] : m_context.state.works()) {
        const auto& f = work->packet.header().fields();
        if (f.kind == "query" && f.route == routeId) return work;
    }
    return nullptr;
}

// Tests one header against one link without sealing anything, so it can be asked of several links
// in turn. The link must stand, the engine must grant a send scope, and the size limit below must
// hold.
bool GroupMediaPreparation::maySend(const GroupMediaHeader& header, const GroupMediaLink& link) const {
    if (!link.current || !link.current()) return false;
    const std::string& kind = header.fields().kind;
    // Cancelling the data stops only these three kinds; a stop, inventory or ack is still let
    // through to its remaining tests.
    if ((kind == "query" || kind == "block" || kind == "complete") && m_context.dataCancelled(header)) return false;
    const auto scope = m_context.engine.mediaSendScope(header, link.peer, link.highBandwidth);
    if (!scope) return false;
    // On a link that is not high-bandwidth, a query for a file above the mesh limit is refused, so
    // no route for it starts there. A file of exactly the limit passes, and other kinds are not
    // held to it.
    return !(kind == "query" && !link.highBandwidth && scope->attachment().fileSize() > kGroupMediaMeshBlockLimit);
}

// Keeps the order in which the links were lent; seal takes the first entry when the route names no
// usable neighbour.
std::vector<GroupMediaLink> GroupMediaPreparation::outgoing(const GroupMediaHeader& header) const {
    std::vector<GroupMediaLink> result;
    if (!m_context.links) return result;
    for (GroupMediaLink& candidate : m_context.links()) {
        if (maySend(header, candidate)) result.push_back(std::move(candidate));
    }
    return result;
}

// Chooses the link, seals the payload for it and returns the parcel with a check that stays usable
// after this call. A given edge is binding: if it may not carry the header the call fails, whereas
// without one the route's neighbour is tried first and then the first link that may.
GroupMediaSealed GroupMediaPreparation::seal(const GroupMediaHeader& header, ByteView payload,
                                             const std::optional<GroupMediaLink>& edge) const {
    std::optional<GroupMediaLink> chosen = edge;
    if (!edge) {
        if (const WorkPtr probe = route(header.fields().route)) {
            // A header from the query's own sender travels onward to the child, and one from the
            // other side goes back through via. If A's query reached B, A's blocks go to child and
            // B's inventory goes to via.
            const bool sameSide = header.fields().sender == probe->packet.header().fields().sender;
            const std::optional<std::string>& next = sameSide ? probe->child : probe->via;
            if (next) chosen = link(*next);
        }
    }
    if (!chosen || !maySend(header, *chosen)) {
        chosen.reset();
        if (!edge) {
            auto candidates = outgoing(header);
            if (!candidates.empty()) chosen = std::move(candidates.front());
        }
    }
    if (!chosen || !m_context.live(header)) throw GroupAdmissionCancelled();
    auto scope = m_context.engine.mediaSendScope(header, chosen->peer, chosen->highBandwidth);
    if (!scope) throw GroupAdmissionCancelled();
    GroupMediaParcel packet = scope->seal(payload);
    auto linkCurrent = chosen->current;
    auto live = m_context.live;
    // Holds copies of the header, scope and callbacks, because it is asked during a later save,
    // when this call's locals are gone.
    std::function<bool()> current = [linkCurrent, scope = *scope, live, header] {
        return linkCurrent() && scope.isCurrent() && live(header);
    };
    if (!current()) throw GroupAdmissionCancelled();
    return GroupMediaSealed{std::move(current), std::move(packet)};
}

// Builds a header from the local member that stays on the same route and revision, so that route
// can still find its query. With reply set it is addressed to the sender of the given header,
// otherwise to that header's recipient.
GroupMediaHeader GroupMediaPreparation::header(const GroupMediaHeader& from, const std::string& kind,
                                               std::optional<std::string> acknowledged, bool reply) const {
    const auto& f = from.fields();
    return GroupMediaHeader(GroupMediaHeader::Fields{1, f.groupId, f.epoch, localId(), reply ? f.sender : f.recipient,
                                                     f.postId, kind, std::move(acknowledged), f.route,
                                                     f.routeRevision});
}

// Reads the post's expiry from the group as it stands now. A missing group, a missing post or an
// expiry that is not an integer cancels; after the first post with a matching id no further one is
// tried.
std::int64_t GroupMediaPreparation::expiry(const GroupMediaHeader& header) const {
    const auto& f = header.fields();
    const GroupRecord* group = m_context.engine.state().tables.groups.find(f.groupId);
    if (group == nullptr) throw GroupAdmissionCancelled();
    for (const auto& entry : (*group)->messages) {
        if (entry->get("id") != Value(f.postId)) continue;
        if (const auto* expires = entry->get("expires").integer()) return *expires;
        break;
    }
    throw GroupAdmissionCancelled();
}

bool GroupMediaPreparation::supersededProbe(const GroupMediaHeader& header) const {
    return newerProbeHeld(GroupMediaTransferState::probeKey(header), header.fields().routeRevision);
}

// Only a strictly higher revision counts, so a query never supersedes itself: with revision 3
// held, 2 is superseded and 3 is not. Packets that are not supported are left out.
bool GroupMediaPreparation::newerProbeHeld(const std::string& probe, std::int64_t revision) const {
    for (const auto& [id, work] : m_context.state.works()) {
        const auto& other = work->packet.header();
        if (work->packet.supported() && other.fields().kind == "query" &&
            GroupMediaTransferState::probeKey(other) == probe && other.fields().routeRevision > revision) {
            return true;
        }
    }
    return false;
}

// True when the query of this header's route is gone and a newer one between the same author and
// recipient is held. A block of revision 1 is abandoned once only query 2 remains; with no query
// held at all it is not.
bool GroupMediaPreparation::abandonedRoute(const GroupMediaHeader& header) const {
    const auto& f = header.fields();
    if (f.kind == "query" || f.kind == "stop" || route(f.route)) return false;
    // Answers travel from the recipient back to the author; the probe they
    // answer was the author's.
    const bool towardAuthor = f.kind == "inventory" || f.kind == "ack";
    const std::string& author = towardAuthor ? f.recipient : f.sender;
    const std::string& recipient = towardAuthor ? f.sender : f.recipient;
    // The probe key of the author's query (GroupMediaTransferState::probeKey).
    return newerProbeHeld(f.groupId + "|" + std::to_string(f.epoch) + "|" + author + "|" + recipient + "|" + f.postId,
                          f.routeRevision);
}

// The expiry itself is already too late, which matches the pass below dropping works whose expiry
// is equal to now.
bool GroupMediaPreparation::valid(const GroupMediaWork& work) const {
    return nowMs() < work.expiry && m_context.live(work.packet.header());
}

// Rebuilds the receiving scope of a stored work from the neighbour it came through. Works created
// in this code have no via and so give none.
std::optional<GroupMediaScope> GroupMediaPreparation::incoming(const GroupMediaWork& work) const {
    const GroupRecord* group = m_context.engine.state().tables.groups.find(work.packet.header().fields().groupId);
    if (group == nullptr || !work.via) return std::nullopt;
    const PeerProfile* member = (*group)->member(*work.via);
    if (member == nullptr) return std::nullopt;
    // A lost link does not rule the scope out; it only makes the scope count as not
    // high-bandwidth.
    const auto through = link(*work.via);
    return m_context.engine.mediaScope(work.packet, *member, through && through->highBandwidth);
}

// Decides whether a post enters the pass at all. One recipient at "pending" is enough; one at
// "delivered" counts until a completion notice to it is held in delivered mode. With one member at
// "read" and another whose notice is confirmed, the answer is false.
bool GroupMediaPreparation::needsSource(const PrivateGroup& group, const ValueMap& entry) const {
    const std::string local = localId();
    const auto* author = entry.get("author").text();
    const auto* statuses = entry.get("attachmentStatus").map();
    const auto* expires = entry.get("expires").integer();
    const auto* postId = entry.get("id").text();
    if (author == nullptr || *author != local || !entry.get("attachment").isMap() || statuses == nullptr ||
        expires == nullptr || nowMs() >= *expires || postId == nullptr) {
        return false;
    }
    for (const auto& [member, status] : *statuses) {
        if (status == Value("pending")) return true;
        if (status != Value("delivered") || member.text() == nullptr) continue;
        bool done = false;
        // Must have the same form as GroupMediaTransferState::jobKey, since ownWorks compares the
        // two as text; a difference would keep confirmed posts coming back.
        const std::string job = group.id() + "|" + *postId + "|" + *member.text();
        for (const auto& work : ownWorks(job, "complete")) done = done || work->mode == GroupMediaWorkMode::delivered;
        if (!done) return true;
    }
    return false;
}

// Works passed on for other senders are left out, so relaying never counts as progress of the
// local member's own delivery.
std::vector<GroupMediaPreparation::WorkPtr> GroupMediaPreparation::ownWorks(const std::string& job,
                                                                            const std::string& kind) const {
    std::vector<WorkPtr> result;
    const std::string local = localId();
    for (const auto& [id, work] : m_context.state.works()) {
        const auto& header = work->packet.header();
        if (header.fields().kind == kind && header.fields().sender == local &&
            GroupMediaTransferState::jobKey(header) == job) {
            result.push_back(work);
        }
    }
    return result;
}

// The local member's queued, unexpired blocks that at least one link could carry now. Both block
// makers use the list to limit their number and to avoid queueing the same data twice.
std::vector<GroupMediaPreparation::WorkPtr> GroupMediaPreparation::blocksInFlight() const {
    std::vector<WorkPtr> result;
    const std::string local = localId();
    // Every block of one route has one header, so whether some link may
    // carry it is one question per route, over one reading of the links:
    // nothing waits in between, so the answer is the same for each block.
    std::optional<std::vector<GroupMediaLink>> links;
    std::map<std::string, bool> carried;
    for (const auto& [id, work] : m_context.state.works()) {
        const auto& header = work->packet.header();
        const auto& f = header.fields();
        if (f.kind != "block" || f.sender != local || !work->queued() || !valid(*work)) continue;
        // Holds the header fields that could change the answer, so blocks share one only when
        // their headers agree: ten queued blocks of one route test the links once.
        const std::string key = GroupMediaTransferState::routeKey(header) + "|" + std::to_string(f.routeRevision) +
                                "|" + std::to_string(f.version) + "|" + f.acknowledged.value_or("");
        auto [answer, added] = carried.try_emplace(key, false);
        if (added) {
            // Read only when the first block needs it, so a journal without queued blocks never
            // asks for the links.
            if (!links) links = m_context.links ? m_context.links() : std::vector<GroupMediaLink>{};
            answer->second = std::any_of(links->begin(), links->end(),
                                         [&](const GroupMediaLink& link) { return maySend(header, link); });
        }
        if (answer->second) result.push_back(work);
    }
    return result;
}

// Serves blocks and completion notices alike. Route and revision come from the probe, which lets
// seal and the receiving side tie the parcel to that query.
GroupMediaHeader GroupMediaPreparation::blockHeader(const GroupMediaWork& probe, const std::string& kind) const {
    const auto& f = probe.packet.header().fields();
    return GroupMediaHeader(GroupMediaHeader::Fields{1, f.groupId, f.epoch, localId(), f.recipient, f.postId, kind,
                                                     std::nullopt, f.route, f.routeRevision});
}

QCoro::Task<void> GroupMediaPreparation::prepare() {
    auto steps = prepareSteps();
    co_await steps;
}

QCoro::Task<void> GroupMediaPreparation::prepareSteps() {
    GroupMediaTransferState& state = m_context.state;
    // The ids are gathered first and removed in one save, so the loop never runs over the map
    // while works leave it.
    std::set<std::string> expired;
    const std::int64_t now = nowMs();
    for (const auto& [id, work] : state.works()) {
        if (work->expiry <= now) expired.insert(id);
    }
    if (!expired.empty()) {
        auto saving = state.save({}, std::move(expired));
        co_await saving;
    }
    auto replaying = state.restoreLocalStops();
    co_await replaying;
    state.pruneMemory();

    // Read marks of received attachments that the user opened meanwhile.
    std::vector<WorkPtr> completed;
    // Collected before the first wait, because the map of works may change while an inventory is
    // read.
    for (const auto& [id, work] : state.works()) {
        if (work->mode == GroupMediaWorkMode::complete) completed.push_back(work);
    }
    for (const WorkPtr& work : completed) {
        // Scope and validity are tested at each work's turn, not when it was collected: the waits
        // for earlier works may have ended either.
        auto scope = incoming(*work);
        if (!scope || !valid(*work)) continue;
        auto reading = m_context.files.inventory(std::move(*scope));
        const GroupMediaLocalState local = co_await reading;
        if (local.complete && local.read && m_markRead) {
            const auto& f = work->packet.header().fields();
            auto marking = m_markRead(f.groupId, f.postId);
            co_await marking;
        }
    }

    std::vector<Candidate> candidates;
    for (const auto& [groupId, group] : m_context.engine.state().tables.groups) {
        for (const auto& entry : group->messages) {
            if (needsSource(*group, *entry)) candidates.push_back(Candidate{group, entry});
        }
    }
    if (candidates.empty()) {
        // With no post left to serve, what recipients reported is dropped as a whole; a later post
        // starts again with a query.
        state.sourceRoutes.clear();
        co_return;
    }
    const auto n = static_cast<std::int64_t>(candidates.size());
    // The remainder is taken twice so that a negative cursor also lands in range: with 5
    // candidates, 7 starts at index 2 and -1 at index 4. Moving the cursor on before the work
    // starts gives later posts their turn even if this pass ends early.
    const std::int64_t start = ((m_cursor % n) + n) % n;
    m_cursor = (start + static_cast<std::int64_t>(kPostsPerPass)) % n;
    const std::string local = localId();
    std::size_t counted = 0;
    for (std::int64_t step = 0; step < n; ++step) {
        const Candidate& candidate = candidates[static_cast<std::size_t>((start + step) % n)];
        const ValueMap& post = *candidate.post;
        const auto* author = post.get("author").text();
        const auto* attachment = post.get("attachment").map();
        const auto* statuses = post.get("attachmentStatus").map();
        const auto* expires = post.get("expires").integer();
        // Asked again although needsSource tested it, because a post can expire while earlier
        // candidates wait.
        if (author == nullptr || *author != local || attachment == nullptr || statuses == nullptr ||
            expires == nullptr || nowMs() >= *expires) {
            continue;
        }
        bool sending = false;
        for (const auto& [member, status] : *statuses) sending = sending || sendingStatus(status);
        if (!sending) continue;
        // A descriptor that cannot be read is reported and skipped, so one such post does not hold
        // up those behind it.
        std::optional<GroupAttachment> descriptor;
        try {
            descriptor.emplace(GroupAttachment::fromJson(*attachment));
        } catch (const FormatError&) {
            if (m_context.report) m_context.report(std::current_exception());
            continue;
        } catch (const UnsupportedError&) {
            if (m_context.report) m_context.report(std::current_exception());
            continue;
        }
        // Counted only here, so a post skipped above uses up no place in the pass.
        if (++counted > kPostsPerPass) break;
        std::vector<std::string> members;
        for (const auto& [member, status] : *statuses) {
            if (member.text() != nullptr && sendingStatus(status)) members.push_back(*member.text());
        }
        for (const std::string& member : members) {
            // A member's delivery can end while its step waits (its stop
            // lands during a block read, its link goes): that ends its own
            // step, quietly, and the members after it keep their turn.
            try {
                auto sendingTo = recipient(candidate, *descriptor, member);
                co_await sendingTo;
            } catch (const GroupAdmissionCancelled&) {
            }
            // Asked after each member, since any step may have waited long enough for the transfer
            // to begin closing.
            if (state.closing() || state.closed()) co_return;
        }
    }
}

// One member's step: it saves a query if one is due, then follows the route that last answered,
// queueing either missing blocks or the completion notice. Returning early is normal; a later pass
// picks the delivery up again from the state.
QCoro::Task<void> GroupMediaPreparation::recipient(Candidate candidate, GroupAttachment attachment,
                                                   std::string member) {
    GroupMediaTransferState& state = m_context.state;
    const ValueMap& post = *candidate.post;
    const auto* statuses = post.get("status").map();
    if (statuses == nullptr) co_return;
    const Value* postStatus = statuses->find(std::string_view(member));
    if (postStatus == nullptr || !postReached(*postStatus)) co_return;
    const std::string postId = post.get("id").asText();
    // The caller has just checked that the expiry is an integer, and nothing waits between that
    // check and this line for the pass's first member; the post handle keeps the same entry.
    const std::int64_t expires = *post.get("expires").integer();
    // Never sealed or saved: it has no route and serves only to test the delivery and its links
    // and to form the job key.
    const GroupMediaHeader job(GroupMediaHeader::Fields{1, candidate.group->id(), candidate.group->epoch(), localId(),
                                                        member, postId, "query", std::nullopt, std::nullopt, 0});
    if (!m_context.live(job) || outgoing(job).empty()) co_return;
    const std::string jobKey = GroupMediaTransferState::jobKey(job);
    // Taken as a copy, so the waits below do not change it under this step; opusBlocks compares
    // its serial with the state's to notice a newer answer.
    std::optional<GroupMediaSourceRoute> source;
    if (const auto found = state.sourceRoutes.find(jobKey); found != state.sourceRoutes.end()) source = found->second;

    if (post.get("attachmentStatus").asMap().get(member) == Value("delivered")) {
        for (const auto& work : ownWorks(jobKey, "complete")) {
            if (work->mode == GroupMediaWorkMode::delivered) co_return;
        }
    }

    WorkPtr newest;
    for (const auto& work : ownWorks(jobKey, "query")) {
        // On equal revisions the later one in the map wins.
        if (!newest || work->packet.header().fields().routeRevision >= newest->packet.header().fields().routeRevision) {
            newest = work;
        }
    }
    const bool stale = !source || nowMicros() - source->updated >= kStaleRouteMicros;
    // A first query goes out at once. A further one needs both a route that is missing or has gone
    // quiet and a last query old enough to have had its chance of an answer. The route's age is
    // measured in microseconds, the query's in milliseconds.
    if (!newest || (stale && nowMs() - newest->created >= kProbeRenewalMs)) {
        const Bytes random = m_context.random ? m_context.random(32) : crypto::randomBytes(32);
        // Counting up is what lets the new query supersede the old: after revision 4 comes 5, and
        // newerProbeHeld then answers true for 4.
        const std::int64_t revision = newest ? newest->packet.header().fields().routeRevision + 1 : 0;
        const GroupMediaHeader probe(GroupMediaHeader::Fields{1, candidate.group->id(), candidate.group->epoch(),
                                                              localId(), member, postId, "query", std::nullopt,
                                                              hexEncode(random), revision});
        // The new route is not held yet, so seal finds no neighbour for it and takes the first
        // link that may carry the query.
        GroupMediaSealed sealed = seal(probe, controlPayload());
        GroupMediaTransferState::Changes changes;
        changes.assign(sealed.packet.id(), GroupMediaWork{sealed.packet, expires, GroupMediaWorkMode::query,
                                                          std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                          std::nullopt, 0, {}});
        auto saving = state.save(std::move(changes), {}, sealed.current);
        co_await saving;
    }
    // Without an answer there is nothing to send yet. With a stale one the step goes on over the
    // old route while the new query looks for another.
    if (!source) co_return;
    const WorkPtr probe = route(source->route);
    if (!probe || !probe->child || !link(*probe->child)) co_return;
    if (!source->inventory) co_return;
    if (!source->inventory->complete()) {
        // A set of missing packets means the answer counted Opus packets, so the gaps are filled
        // by packet ranges instead of byte offsets.
        if (!source->missingPackets) {
            auto blocks = fileBlocks(jobKey, probe, attachment);
            co_await blocks;
        } else {
            auto blocks = opusBlocks(jobKey, *source, probe, attachment);
            co_await blocks;
        }
        co_return;
    }
    for (const auto& work : ownWorks(jobKey, "complete")) {
        // One notice per route: a recipient that answers over a new route gets another, while the
        // same route never queues a second.
        if (work->packet.header().fields().route == source->route) co_return;
    }
    const GroupMediaHeader completion = blockHeader(*probe, "complete");
    GroupMediaSealed sealed = seal(completion, controlPayload());
    GroupMediaTransferState::Changes changes;
    changes.assign(sealed.packet.id(), GroupMediaWork{sealed.packet, probe->expiry, GroupMediaWorkMode::send,
                                                      std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                      std::nullopt, 0, {}});
    auto saving = state.save(std::move(changes), {}, sealed.current);
    co_await saving;
}

// Queues the missing chunks one at a time, each read, sealed and saved before the next, until the
// list ends or the places run out.
QCoro::Task<void> GroupMediaPreparation::fileBlocks(std::string job, WorkPtr probe, GroupAttachment attachment) {
    GroupMediaTransferState& state = m_context.state;
    const auto found = state.sourceRoutes.find(job);
    if (found == state.sourceRoutes.end() || !found->second.inventory) co_return;
    // The offsets as the route held them when the pass came to it.
    std::vector<std::int64_t> missing;
    for (const std::int64_t offset : found->second.inventory->missingOffsets()) missing.push_back(offset);
    // Read again after every wait, when other work may have changed the map;
    // an offset already queued passes on without one, so the list stands.
    std::optional<std::vector<WorkPtr>> inFlight;
    std::size_t queuedOwn = 0;
    const std::string local = localId();
    for (const std::int64_t offset : missing) {
        if (!inFlight) {
            inFlight = blocksInFlight();
            queuedOwn = state.queuedBlocksFrom(local);
        }
        // Blocks no link may carry for now (a delivery whose stop is still
        // being applied) hold their places in the journal all the same.
        if (inFlight->size() >= kMaxOwnBlocks || queuedOwn >= GroupMediaTransferState::kMaxSourceBlocks) co_return;
        bool queued = false;
        for (const auto& work : *inFlight) {
            // Compared by job and not by route, so a block queued under an earlier route is not
            // queued again under a new one.
            queued = queued || (work->offset == offset && GroupMediaTransferState::jobKey(work->packet.header()) == job);
        }
        if (queued) continue;
        // Cleared before the waits below, which makes the next offset count the places anew,
        // including the block saved in this turn.
        inFlight.reset();
        const auto through = probe->child ? link(*probe->child) : std::nullopt;
        if (!through) throw GroupAdmissionCancelled();
        const GroupMediaHeader block = blockHeader(*probe, "block");
        auto scope = m_context.engine.mediaSendScope(block, through->peer, through->highBandwidth);
        if (!scope) co_return;
        // The last block ends with the file: one byte beyond a full block leaves a second block of
        // a single byte.
        const std::int64_t end = std::min(offset + kBlockBytes, attachment.fileSize());
        auto reading = m_context.files.source(*scope, offset, end);
        Bytes bytes = co_await reading;
        // A short read would put wrong bytes under this offset, and the scope, link or delivery
        // may have ended during the read; each of these ends the member's step before anything is
        // sealed.
        if (static_cast<std::int64_t>(bytes.size()) != end - offset || !scope->isCurrent() || !through->current() ||
            !m_context.live(block)) {
            throw GroupAdmissionCancelled();
        }
        const Bytes encoded =
            GroupAttachmentBlock(std::move(bytes), attachment.fileHash(), offset, block.fields().postId,
                                 attachment.fileSize())
                .encode();
        const GroupMediaParcel parcel = scope->seal(encoded);
        GroupMediaTransferState::Changes changes;
        changes.assign(parcel.id(), GroupMediaWork{parcel, probe->expiry, GroupMediaWorkMode::send, std::nullopt,
                                                   std::nullopt, offset, std::nullopt, std::nullopt, 0, {}});
        auto live = m_context.live;
        // Passed to the save as its check, covering the time between the test above and the write.
        auto guard = [scope = *scope, linkCurrent = through->current, live, block] {
            return scope.isCurrent() && linkCurrent() && live(block);
        };
        auto saving = state.save(std::move(changes), {}, std::move(guard));
        co_await saving;
    }
}

QCoro::Task<void> GroupMediaPreparation::opusBlocks(std::string job, GroupMediaSourceRoute source, WorkPtr probe,
                                                    GroupAttachment attachment) {
    GroupMediaTransferState& state = m_context.state;
    const auto through = probe->child ? link(*probe->child) : std::nullopt;
    if (!through) co_return;
    std::vector<WorkPtr> inFlight = blocksInFlight();
    // As for file blocks: the journal's places, carriable or not, bound it too.
    const std::size_t queuedOwn = state.queuedBlocksFrom(localId());
    if (inFlight.size() >= kMaxOwnBlocks || queuedOwn >= GroupMediaTransferState::kMaxSourceBlocks) co_return;
    // The tighter limit decides: with 6 places left among carriable blocks and 2 in the journal, 2
    // blocks are made. Both differences are above zero because of the return just before.
    std::size_t free = std::min(kMaxOwnBlocks - inFlight.size(), GroupMediaTransferState::kMaxSourceBlocks - queuedOwn);
    std::set<std::int64_t> missing = *source.missingPackets;
    for (const auto& work : inFlight) {
        if (!work->packets || GroupMediaTransferState::jobKey(work->packet.header()) != job) continue;
        // Packets are held as first and count: 10 and 4 take 10 to 13 off the list, so packets
        // already queued are not sent twice.
        for (std::int64_t index = work->packets->first; index < work->packets->first + work->packets->second; ++index) {
            missing.erase(index);
        }
    }
    while (free > 0 && !missing.empty()) {
        const std::int64_t first = *missing.begin();
        // Extends the run while packet numbers follow on, up to the limit per request: with 3, 4,
        // 5 and 9 missing and a limit of at least 3, this turn asks for 3 to 5 and a later one for
        // 9.
        std::int64_t count = 0;
        while (count < kOpusPacketsAsked && missing.contains(first + count)) ++count;
        const GroupMediaHeader block = blockHeader(*probe, "block");
        auto scope = m_context.engine.mediaSendScope(block, through->peer, through->highBandwidth);
        if (!scope) co_return;
        auto reading = m_context.files.sourceOpus(*scope, first, count);
        const Bytes encoded = co_await reading;
        const auto held = state.sourceRoutes.find(job);
        // The missing set came from one answer. If the route was dropped or its serial changed
        // during the read, the set is out of date and the step ends.
        if (!scope->isCurrent() || !through->current() || !m_context.live(block) || held == state.sourceRoutes.end() ||
            held->second.serial != source.serial || !attachment.talkieOpus()) {
            throw GroupAdmissionCancelled();
        }
        const TalkieOpusCommand command = TalkieOpusTransfer::decode(encoded);
        const auto* packets = std::get_if<TalkieOpusPackets>(&command);
        // The source may return fewer packets than asked, but they must belong to this file and
        // begin at the first one asked for.
        if (packets == nullptr || !packets->sameFile(*attachment.talkieOpus()) || packets->first() != first ||
            static_cast<std::int64_t>(packets->packets().size()) > count) {
            throw GroupAdmissionCancelled();
        }
        // Only what was really returned is recorded and taken off the list: if 3 to 7 were asked
        // for and three came, 6 and 7 stay missing for the next turn.
        const auto carried = static_cast<std::int64_t>(packets->packets().size());
        const GroupMediaParcel parcel = scope->seal(packets->encode());
        GroupMediaTransferState::Changes changes;
        changes.assign(parcel.id(), GroupMediaWork{parcel, probe->expiry, GroupMediaWorkMode::send, std::nullopt,
                                                   std::nullopt, std::nullopt, std::pair{first, carried},
                                                   std::nullopt, 0, {}});
        auto live = m_context.live;
        auto guard = [scope = *scope, linkCurrent = through->current, live, block] {
            return scope.isCurrent() && linkCurrent() && live(block);
        };
        auto saving = state.save(std::move(changes), {}, std::move(guard));
        co_await saving;
        for (std::int64_t index = first; index < first + carried; ++index) missing.erase(index);
        --free;
    }
}

}  // namespace ulvox
