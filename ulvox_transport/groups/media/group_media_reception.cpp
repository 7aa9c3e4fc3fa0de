/*
 * Takes one parcel from a neighbour and turns it into changes of the shared work table in
 * m_context.state, which it hands to save(). receive() checks and filters the parcel, then gives
 * it to relay() or, as its addressee, to one of four handlers by kind. Works are keyed by parcel
 * id, source routes by job. A query lays the route that later blocks, answers and notices must
 * match. Other tasks may run at a co_await, so works are held by shared pointer, looked up again
 * afterwards, and saves carry guards that repeat the checks.
 */
#include "ulvox_transport/groups/media/group_media_reception.h"

#include <optional>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/file_transfer.h"
#include "ulvox_protocol/groups/group_attachment.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvox_protocol/groups/group_media_ack.h"
#include "ulvox_protocol/groups/group_media_inventory.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_transport/groups/group_media_scopes.h"
#include "ulvox_transport/groups/media/group_media_ports.h"
#include "ulvox_transport/groups/media/group_media_preparation.h"
#include "ulvox_transport/groups/media/group_media_transfer_state.h"
#include "ulvox_transport/groups/private_group_engine.h"

namespace ulvox {

namespace {

using Check = std::function<bool()>;
using Changes = GroupMediaTransferState::Changes;
using WorkPtr = std::shared_ptr<const GroupMediaWork>;

// The kinds that receive() drops once their job is cancelled. An ack, inventory or stop passes
// that test and is still handled.
bool receivedDataKind(const std::string& kind) { return kind == "query" || kind == "block" || kind == "complete"; }

// The modes of work that a stop takes out of the table. Works in route, inbound, complete, read or
// delivered mode stay, so their parcels are still recognised by id when they come again.
bool stoppedByStop(GroupMediaWorkMode mode) {
    return mode == GroupMediaWorkMode::query || mode == GroupMediaWorkMode::send || mode == GroupMediaWorkMode::relay ||
           mode == GroupMediaWorkMode::notice;
}

// Builds the table entry for a parcel. The callers pass as via the neighbour the parcel came from,
// or for an answer the neighbour that sent the request, and as child the next hop when it is
// known. A reply is the sealed answer kept for repeats.
GroupMediaWork receivedWork(GroupMediaParcel packet, std::int64_t expiry, GroupMediaWorkMode mode,
                      std::optional<std::string> via = std::nullopt, std::optional<std::string> child = std::nullopt,
                      std::optional<GroupMediaParcel> reply = std::nullopt) {
    // The values are positional and must follow the order in which GroupMediaWork takes them. The
    // work describes no piece of a file, so its offset and packets stay empty, which
    // acknowledgement() tests.
    return GroupMediaWork{std::move(packet), expiry, mode, std::move(via), std::move(child), std::nullopt,
                          std::nullopt,      std::move(reply), 0, {}};
}

Changes oneWork(const GroupMediaWork& work) {
    Changes changes;
    // The key is the packet's own id, so a changed copy of a work goes under the same key as the
    // work it was copied from.
    changes.assign(work.packet.id(), work);
    return changes;
}

// A read mark counts only on a complete copy: complete=false with read=true still gives stored,
// complete=true with read=false gives delivered, and both true give read.
GroupMediaAckState localAckState(const GroupMediaLocalState& local) {
    if (local.complete && local.read) return GroupMediaAckState::read;
    return local.complete ? GroupMediaAckState::delivered : GroupMediaAckState::stored;
}

}  // namespace

// Both arguments are kept as references, so they must outlive this object and its unfinished
// coroutines.
GroupMediaReception::GroupMediaReception(GroupMediaContext& context, GroupMediaPreparation& preparation)
    : m_context(context), m_preparation(preparation) {}

// Reads the table as it is at the moment of the call, without waiting for queued saves; relay()
// therefore awaits the journal tail first. A header without a job key gives an empty set.
std::set<std::string> GroupMediaReception::queuedForStop(const GroupMediaHeader& header) const {
    std::set<std::string> ids;
    const GroupMediaTransferState& state = m_context.state;
    const auto job = state.dataJobKey(header);
    if (!job) return ids;
    for (const auto& [id, work] : state.works()) {
        // Stop parcels are skipped whatever their mode, because a stop waiting to be carried on
        // belongs to the same job and would otherwise be removed with the data it ends.
        if (work->packet.header().fields().kind == "stop" || !stoppedByStop(work->mode)) continue;
        if (state.dataJobKey(work->packet.header()) == job) ids.insert(id);
    }
    return ids;
}

// The order of the tests matters: signature first, then the silent drops, then scope, repeats and
// routing, and the payload is opened last. A plain co_return means the parcel needs nothing more,
// while an exception refuses it. Link and bytes are taken by value because the coroutine outlives
// the caller's expression.
QCoro::Task<void> GroupMediaReception::receive(GroupMediaLink link, Bytes bytes) {
    auto starting = m_context.start();
    co_await starting;
    GroupMediaTransferState& state = m_context.state;
    PrivateGroupEngine& engine = m_context.engine;
    const GroupMediaParcel parcel = GroupMediaParcel::parse(bytes);
    const GroupMediaHeader header = parcel.header();
    const auto& f = header.fields();
    const auto live = m_context.live;
    const Check linkCurrent = link.current;
    // The function is tested before it is called, since calling an empty std::function throws
    // bad_function_call. The route is required here so that inventoryReply() can dereference it
    // without asking again.
    if (!linkCurrent || !linkCurrent() || !live(header) || !f.route) throw GroupAdmissionCancelled();

    const GroupRecord* group = engine.state().tables.groups.find(f.groupId);
    const PeerProfile* sender = group ? (*group)->member(f.sender) : nullptr;
    // An unknown group leaves sender null just as a non-member does, so both end in the same error
    // as a bad signature. The pointer comes from the engine's tables and is last used here, ahead
    // of the next co_await.
    if (sender == nullptr || !parcel.authenticate(*sender)) throw FormatError("Invalid group media signature");
    if (receivedDataKind(f.kind) && m_context.dataCancelled(header)) co_return;
    const std::string local = m_preparation.localId();
    const bool addressee = f.recipient == local;
    // The request is gone, for instance because an earlier ack already removed it, so there is
    // nothing left to apply this one to.
    if (f.kind == "ack" && addressee && f.acknowledged && !state.works().contains(*f.acknowledged)) co_return;

    std::optional<GroupMediaScope> scope;
    if (addressee) scope = engine.mediaScope(parcel, link.peer, link.highBandwidth);
    // Past this point an addressee has a scope, which the dereferences below depend on. For a
    // parcel to be relayed the scope stays empty.
    if (!linkCurrent() || !live(header) || (addressee && !scope)) throw GroupAdmissionCancelled();
    // The limit itself is still allowed on a slow link; one byte more needs high bandwidth.
    // relay() applies the same limit to both of its hops.
    if (scope && f.kind == "query" && scope->attachment().fileSize() > kGroupMediaMeshBlockLimit &&
        !link.highBandwidth) {
        throw GroupAdmissionCancelled();
    }

    // The receipt cache: a block acknowledged before gets the same answer.
    if (scope && f.kind == "block") {
        const std::string id = parcel.id();
        WorkPtr cached;
        for (const auto& [key, work] : state.works()) {
            const auto& w = work->packet.header().fields();
            // The ack names the block by id, and request() does not save the block itself, so this
            // scan over the works is how a repeated block is recognised.
            if (w.kind == "ack" && w.acknowledged == id) {
                cached = work;
                break;
            }
        }
        if (cached) {
            // Works in the table are const, so a copy is put back into send mode. The block is
            // neither opened nor stored a second time.
            GroupMediaWork again = *cached;
            again.mode = GroupMediaWorkMode::send;
            auto guard = [linkCurrent, scope = *scope, live, header] {
                return linkCurrent() && scope.isCurrent() && live(header);
            };
            auto saving = state.save(oneWork(again), {}, std::move(guard));
            co_await saving;
            m_context.kick();
            co_return;
        }
    }

    const std::string id = parcel.id();
    const WorkPtr* knownEntry = state.works().find(id);
    // The shared pointer is copied out at once: the table entry may be replaced during a later
    // await, but this work then stays alive and can be compared with the new one.
    const WorkPtr known = knownEntry ? *knownEntry : nullptr;
    const bool query = f.kind == "query";
    if (parcel.supported() && query && !known && m_preparation.supersededProbe(header)) co_return;
    if (f.sender == local) co_return;
    // The neighbour that brought the query first remains its way back, because answers are relayed
    // to via. Taking the same query from a second neighbour would redirect them.
    if (known && query && known->via && *known->via != link.peer.id) co_return;
    // A repeated query addressed to this peer is the exception and goes on to request(), so that
    // it gets an inventory of what is held now and not the one from the first time.
    if (known && !(query && addressee)) {
        if (query) {
            // This query is being relayed, since the condition above excludes one addressed here.
            // The copy keeps its via and child and returns to query mode to be sent again.
            GroupMediaWork again = *known;
            again.mode = GroupMediaWorkMode::query;
            auto guard = [linkCurrent, live, header, known, &state, id] {
                const WorkPtr* held = state.works().find(id);
                // Compares pointers, not contents: if another save replaced the work meanwhile,
                // for example with a newly learned child, this older copy must not overwrite it.
                return linkCurrent() && live(header) && held != nullptr && *held == known;
            };
            auto saving = state.save(oneWork(again), {}, std::move(guard));
            co_await saving;
        } else if (known->reply) {
            auto guard = [linkCurrent, live, header] { return linkCurrent() && live(header); };
            // The stored answer goes out again with the expiry of the work it belongs to, so
            // repeats do not prolong its life.
            auto saving = state.save(oneWork(receivedWork(*known->reply, known->expiry, GroupMediaWorkMode::send)), {},
                                     std::move(guard));
            co_await saving;
        }
        m_context.kick();
        co_return;
    }
    // Data and answers of a route given up for a newer one are dropped, not
    // refused: nothing waits for them any more, and a refusal would leave the
    // neighbour that carried them without its receipt, holding its copy (and
    // its place in that neighbour's budget for the sender) until the post
    // expires, so that the newer route's blocks find no room there.
    if (m_preparation.abandonedRoute(header)) co_return;
    if (!addressee) {
        auto relaying = relay(link, parcel);
        co_await relaying;
        m_context.kick();
        co_return;
    }

    Bytes payload = scope->open();
    if (!linkCurrent() || !scope->isCurrent() || !live(header)) throw GroupAdmissionCancelled();
    if (f.kind == "inventory") {
        auto replying = inventoryReply(link, parcel, *scope, std::move(payload));
        co_await replying;
        // inventoryReply() and relay() can return without a kick, so it is given here; stop() and
        // request() give their own.
        m_context.kick();
    } else if (f.kind == "ack") {
        auto applying = acknowledgement(link, parcel, *scope, std::move(payload));
        co_await applying;
    } else if (f.kind == "stop") {
        auto stopping = stop(link, parcel, *scope, std::move(payload));
        co_await stopping;
    } else {
        auto answering = request(link, parcel, *scope, std::move(payload));
        co_await answering;
    }
}

// Finds the request that the ack names, lets the engine apply the receipt, then updates what the
// recipient is known to hold and removes the request. The ack is decoded before the engine is
// called, so a payload that fails there changes nothing.
QCoro::Task<void> GroupMediaReception::acknowledgement(GroupMediaLink link, GroupMediaParcel parcel,
                                                       GroupMediaScope scope, Bytes payload) {
    GroupMediaTransferState& state = m_context.state;
    const GroupMediaHeader header = parcel.header();
    const auto& f = header.fields();
    const auto live = m_context.live;
    const Check check = [linkCurrent = link.current, scope, live, header] {
        return linkCurrent() && scope.isCurrent() && live(header);
    };
    const WorkPtr* requestEntry = state.works().find(*f.acknowledged);
    if (requestEntry == nullptr) co_return;
    const WorkPtr requestWork = *requestEntry;
    const GroupMediaParcel requestParcel = requestWork->packet;
    const GroupMediaAck ack = GroupMediaAck::decode(payload);
    auto applying = m_context.engine.applyMediaReceipt(scope, check, requestParcel);
    co_await applying;
    const std::string requestId = requestParcel.id();
    // The work may have been removed or replaced while the engine was busy, so the table is asked
    // again and the pointer from before the await is not reused.
    const WorkPtr* again = state.works().find(requestId);
    if (again == nullptr) {
        m_context.kick();
        co_return;
    }
    const WorkPtr held = *again;
    // A work with neither offset nor packets carries no piece of the file. A delivered ack keeps
    // it in delivered mode, because a later read ack is dropped by receive() unless its request is
    // still in the table. The read ack then removes it, and a stored ack leaves it as it is.
    if (!held->offset && !held->packets) {
        if (ack.state() == GroupMediaAckState::delivered) {
            GroupMediaWork delivered = *held;
            delivered.mode = GroupMediaWorkMode::delivered;
            auto saving = state.save(oneWork(delivered), {}, check);
            co_await saving;
            if (m_context.changed) m_context.changed();
        } else if (ack.state() == GroupMediaAckState::read) {
            auto saving = state.save({}, {requestId}, check);
            co_await saving;
            if (m_context.changed) m_context.changed();
        }
        m_context.kick();
        co_return;
    }
    const std::string job = GroupMediaTransferState::jobKey(requestParcel.header());
    // Progress counts only for the route now in use. An ack that came by another route leaves this
    // inventory alone, though its request is still removed below.
    if (auto source = state.sourceRoutes.find(job);
        source != state.sourceRoutes.end() && source->second.route == f.route) {
        GroupMediaSourceRoute& route = source->second;
        if (held->packets && route.missingPackets) {
            // The pair is a first index and a count: first 4 and second 3 erase 4, 5 and 6.
            for (std::int64_t index = held->packets->first; index < held->packets->first + held->packets->second;
                 ++index) {
                route.missingPackets->erase(index);
            }
        }
        // A stored ack for packets says nothing about whole blocks, so the inventory is rebuilt
        // only for an acknowledged block or once the whole file has arrived.
        if (held->offset || ack.state() != GroupMediaAckState::stored) {
            const GroupAttachment& attachment = scope.attachment();
            std::vector<std::int64_t> kept;
            for (std::int64_t offset = 0; offset < attachment.fileSize();
                 offset += GroupMediaPreparation::kBlockBytes) {
                const bool holds = route.inventory && route.inventory->contains(offset);
                // Keeps what was held and adds the acknowledged offset. With three blocks, 0 held
                // and an ack for kBlockBytes, kept becomes 0 and kBlockBytes. A delivered or read
                // ack for packets keeps all three. A missing inventory counts as nothing held.
                if (holds || held->offset == offset || (held->packets && ack.state() != GroupMediaAckState::stored)) {
                    kept.push_back(offset);
                }
            }
            route.inventory = FileChunkInventory::fromOffsets(attachment.fileHash(), kept, attachment.fileSize());
        }
        // inventoryReply() measures staleness from this time, so a route that keeps getting acks
        // is not given up for a newer one.
        route.updated = m_preparation.nowMicros();
    }
    auto saving = state.save({}, {requestId}, check);
    co_await saving;
    if (ack.state() != GroupMediaAckState::stored && m_context.changed) m_context.changed();
    m_context.kick();
}

// Toward the author, the engine applies the stop and the queued works for that one recipient are
// collected for removal. In the other direction the local files are stopped and no works are
// removed.
QCoro::Task<void> GroupMediaReception::stop(GroupMediaLink link, GroupMediaParcel parcel, GroupMediaScope scope,
                                            Bytes payload) {
    GroupMediaTransferState& state = m_context.state;
    const GroupMediaHeader header = parcel.header();
    const auto& f = header.fields();
    const auto live = m_context.live;
    // The result is not used. The call stands ahead of the changes, so if it throws, nothing of
    // the stop has been applied.
    GroupMediaPreparation::control(payload);
    std::set<std::string> removals;
    if (scope.towardAuthor()) {
        const Check check = [linkCurrent = link.current, scope, live, header] {
            return linkCurrent() && scope.isCurrent() && live(header);
        };
        auto applying = m_context.engine.applyMediaStop(scope, check);
        co_await applying;
        // A save queued before the stop took effect (a preparing pass's
        // block) may still add work of this delivery: the works are read
        // once every such save is through, and later ones find it stopped.
        const SharedResult<void> tail = state.journalTail();
        co_await tail;
        const std::string local = m_preparation.localId();
        for (const auto& [id, work] : state.works()) {
            const auto& w = work->packet.header().fields();
            // The stop's sender is the recipient of the data, so deliveries of the same post to
            // other members are left alone.
            if (w.groupId != f.groupId || w.postId != f.postId || w.sender != local || w.recipient != f.sender ||
                !stoppedByStop(work->mode)) {
                continue;
            }
            removals.insert(id);
            // Entries are stored under jobKey(), so this key must keep the same form: group g,
            // post p and recipient r erase "g|p|r".
            state.sourceRoutes.erase(w.groupId + "|" + w.postId + "|" + w.recipient);
        }
    } else {
        auto stopping = m_context.files.stop(scope);
        co_await stopping;
    }
    const std::int64_t expiry = m_preparation.expiry(header);
    auto guard = [linkCurrent = link.current, live, header] { return linkCurrent() && live(header); };
    // The stop is saved as inbound work in the same save that removes the data. Inbound is not a
    // mode that a stop clears, so when the parcel comes again it is already known and goes no
    // further.
    auto saving = state.save(oneWork(receivedWork(parcel, expiry, GroupMediaWorkMode::inbound, link.peer.id)),
                             std::move(removals), std::move(guard));
    co_await saving;
    if (const auto job = state.dataJobKey(header)) state.stoppedJobs.insert(*job);
    if (m_context.changed) m_context.changed();
    m_context.kick();
}

// Handles query, block and complete alike: bring the local state up to date, choose the answer
// from it, seal the answer and save it for sending. A block or complete must also fit the route
// laid by an earlier query.
QCoro::Task<void> GroupMediaReception::request(GroupMediaLink link, GroupMediaParcel parcel, GroupMediaScope scope,
                                               Bytes payload) {
    GroupMediaTransferState& state = m_context.state;
    const GroupMediaHeader header = parcel.header();
    const auto& f = header.fields();
    const auto live = m_context.live;
    const Check check = [linkCurrent = link.current, scope, live, header] {
        return linkCurrent() && scope.isCurrent() && live(header);
    };
    const bool query = f.kind == "query";
    if (!query) {
        auto reading = m_context.files.inventory(scope);
        const GroupMediaLocalState before = co_await reading;
        // A delivery already stopped here gets no new answer to its data. A stop that shows up
        // only in the state read or stored below is answered with a stop parcel.
        if (before.stopped) {
            m_context.kick();
            co_return;
        }
        const WorkPtr again = m_preparation.route(f.route);
        const auto* s = again ? &again->packet.header().fields() : nullptr;
        // The data must come from the neighbour that brought the query, with the same sender,
        // recipient and route revision. An empty via differs from any peer id and is refused too.
        if (s == nullptr || again->via != link.peer.id || s->sender != f.sender || s->recipient != f.recipient ||
            s->routeRevision != f.routeRevision) {
            throw GroupAdmissionCancelled();
        }
    }
    if (f.kind != "block") GroupMediaPreparation::control(payload);
    GroupMediaLocalState local;
    if (query) {
        auto reading = m_context.files.inventory(scope);
        local = co_await reading;
    } else {
        // The block's data reaches the files through the scope; the payload argument is not passed
        // on.
        auto storing = m_context.files.receive(scope);
        local = co_await storing;
    }
    // The link or scope may have ended while the files were read or written, and nothing should be
    // sealed or saved for them then.
    if (!check()) throw GroupAdmissionCancelled();

    // Stopped wins over the kind of request: a query then gets a stop and not an inventory, and a
    // block gets a stop and not an ack.
    const std::string kind = local.stopped ? "stop" : query ? "inventory" : "ack";
    const GroupMediaHeader answerHeader =
        m_preparation.header(header, kind, kind == "ack" ? std::optional<std::string>(parcel.id()) : std::nullopt, true);
    Bytes answerPayload;
    if (kind == "stop") {
        answerPayload = GroupMediaPreparation::controlPayload();
    } else if (kind == "inventory") {
        const GroupAttachment& attachment = scope.attachment();
        // With nothing stored yet the answer is an empty inventory for this file's hash and size,
        // which tells the author that every block is wanted.
        const FileChunkInventory inventory =
            local.inventory ? *local.inventory
                            : FileChunkInventory::fromOffsets(attachment.fileHash(), {}, attachment.fileSize());
        answerPayload = GroupMediaInventory::encode(inventory, local.opusCommand);
    } else {
        answerPayload = GroupMediaAck(localAckState(local)).encode();
    }
    const GroupMediaSealed sealed = m_preparation.seal(answerHeader, answerPayload, link);
    const std::int64_t expiry = m_preparation.expiry(header);
    Changes changes;
    changes.assign(sealed.packet.id(), receivedWork(sealed.packet, expiry, GroupMediaWorkMode::send, link.peer.id));
    // A block leaves only its ack in the table, where receive() finds it for a repeat. A query or
    // complete is saved together with its answer, and markRead() later looks for those in inbound
    // and complete mode.
    if (f.kind != "block") {
        const GroupMediaWorkMode mode = query                             ? GroupMediaWorkMode::inbound
                                        : localAckState(local) == GroupMediaAckState::read ? GroupMediaWorkMode::read
                                                                                      : GroupMediaWorkMode::complete;
        changes.assign(parcel.id(), receivedWork(parcel, expiry, mode, link.peer.id, std::nullopt, sealed.packet));
    }
    const std::string peer = link.peer.id;
    const std::string id = parcel.id();
    const GroupMediaPreparation& preparation = m_preparation;
    auto guard = [check, sealedCurrent = sealed.current, query, &state, &preparation, id, peer, header] {
        if (!check() || !sealedCurrent()) return false;
        if (!query) return true;
        // The same query may have come in through another neighbour during the awaits. Whoever was
        // saved first keeps the route, so this save stands only if via is this peer.
        if (const WorkPtr* held = state.works().find(id)) return (*held)->via == peer;
        return !preparation.supersededProbe(header);
    };
    auto saving = state.save(std::move(changes), {}, std::move(guard));
    co_await saving;
    if (m_context.changed) m_context.changed();
    m_context.kick();
}

// Runs at the author: ties the inventory to the query it sent, notes the neighbour as the route's
// next hop, and makes it the source route if the current one no longer serves. Blocks queued for
// other routes of the job are then removed.
QCoro::Task<void> GroupMediaReception::inventoryReply(GroupMediaLink link, GroupMediaParcel parcel,
                                                      GroupMediaScope scope, Bytes payload) {
    GroupMediaTransferState& state = m_context.state;
    const GroupMediaHeader header = parcel.header();
    const auto& f = header.fields();
    const std::string local = m_preparation.localId();
    const WorkPtr stored = m_preparation.route(f.route);
    const auto* s = stored ? &stored->packet.header().fields() : nullptr;
    // The sides are swapped between the two parcels: the saved query was sent by this peer to the
    // one now replying. Everything else must be equal, or the inventory belongs to another
    // request.
    if (s == nullptr || s->sender != local || s->recipient != f.sender || s->groupId != f.groupId ||
        s->epoch != f.epoch || s->postId != f.postId || s->routeRevision != f.routeRevision) {
        throw FormatError("Unbound group inventory");
    }
    GroupMediaInventory read = GroupMediaInventory::decode(payload, scope.attachment());
    FileChunkInventory inventory = std::move(read.inventory);
    std::optional<std::set<std::int64_t>> missingPackets = std::move(read.missingPackets);
    const PeerProfile localProfile =
        m_context.engine.inputs().localProfile ? m_context.engine.inputs().localProfile() : PeerProfile{};
    if (!stored->packet.authenticate(localProfile)) throw FormatError("Invalid saved inventory request");
    const std::string peer = link.peer.id;
    // The first neighbour to bring an inventory fixes the path of this route; the same answer
    // arriving by another path is dropped.
    if (stored->child && *stored->child != peer) co_return;

    const std::string job = GroupMediaTransferState::jobKey(stored->packet.header());
    bool wanted = true;
    if (const auto current = state.sourceRoutes.find(job); current != state.sourceRoutes.end()) {
        const WorkPtr probe = m_preparation.route(current->second.route);
        // The current route is kept while its query is stored, its next hop is known and linked,
        // and its last update is recent. An age of exactly kStaleRouteMicros already counts as
        // stale. Without a current route the new one is taken.
        wanted = !probe || !probe->child || !m_preparation.link(*probe->child) ||
                 m_preparation.nowMicros() - current->second.updated >= GroupMediaPreparation::kStaleRouteMicros;
    }
    // Saved even when the route is not wanted now, so its next hop is on record.
    GroupMediaWork routed = *stored;
    routed.mode = GroupMediaWorkMode::route;
    routed.child = peer;
    const std::string storedId = stored->packet.id();
    const auto live = m_context.live;
    auto guard = [linkCurrent = link.current, scope, live, header, &state, storedId, peer] {
        if (!linkCurrent() || !scope.isCurrent() || !live(header)) return false;
        const WorkPtr* held = state.works().find(storedId);
        return held != nullptr && (!(*held)->child || *(*held)->child == peer);
    };
    auto saving = state.save(oneWork(routed), {}, std::move(guard));
    co_await saving;
    if (!wanted) co_return;
    // Replaces the whole entry, so the inventory and missing packets of the former route do not
    // mix with the new ones. The serial is raised first and gives each adopted route a higher
    // number than the last.
    state.sourceRoutes[job] = GroupMediaSourceRoute{*f.route, std::move(inventory), m_preparation.nowMicros(),
                                                    std::move(missingPackets), ++state.sourceRouteSerial};
    std::set<std::string> older;
    for (const auto& [id, work] : state.works()) {
        const auto& w = work->packet.header().fields();
        // These blocks were sealed for a route that is no longer the source route. The job key
        // includes the recipient, so blocks for other members stay queued.
        if (w.kind == "block" && w.sender == local && GroupMediaTransferState::jobKey(work->packet.header()) == job &&
            w.route != f.route) {
            older.insert(id);
        }
    }
    if (!older.empty()) {
        // The ids are gathered first and removed in one save, since the table must not change
        // while it is being walked.
        auto dropping = state.save({}, std::move(older));
        co_await dropping;
    }
}

// Three cases: a stop is carried without a stored route, a query starts one, and the remaining
// kinds must follow a route that a query has already laid.
QCoro::Task<void> GroupMediaReception::relay(GroupMediaLink link, GroupMediaParcel parcel) {
    GroupMediaTransferState& state = m_context.state;
    PrivateGroupEngine& engine = m_context.engine;
    const GroupMediaHeader header = parcel.header();
    const auto& f = header.fields();
    const auto live = m_context.live;
    const Check linkCurrent = link.current;
    const std::string peer = link.peer.id;
    const std::string id = parcel.id();
    const WorkPtr stored = m_preparation.route(f.route);

    if (f.kind == "stop") {
        auto scope = engine.mediaStopCarryScope(parcel, link.peer);
        if (!scope) throw GroupAdmissionCancelled();
        (void)scope->authenticatedBytes();
        const std::int64_t expiry = m_preparation.expiry(header);
        auto guard = [linkCurrent, scope = *scope, live, header] {
            return linkCurrent() && scope.isCurrent() && live(header);
        };
        // The works of the stopped job as they are once the saves queued so far are through.
        const SharedResult<void> tail = state.journalTail();
        co_await tail;
        // One save adds the stop as a notice and removes the data it ends, so the two changes
        // belong together.
        auto saving = state.save(oneWork(receivedWork(parcel, expiry, GroupMediaWorkMode::notice, peer)), queuedForStop(header),
                                 std::move(guard));
        co_await saving;
        if (const auto job = state.dataJobKey(header)) state.stoppedJobs.insert(*job);
        co_return;
    }

    if (f.kind == "query") {
        std::optional<GroupMediaRelayScope> scope;
        if (m_context.links) {
            // One suitable neighbour is enough to accept the query. The choice is not saved as
            // child, because the next hop is settled only when an inventory comes back through it.
            for (const GroupMediaLink& candidate : m_context.links()) {
                if (!candidate.current || !candidate.current() || candidate.peer.id == peer) continue;
                auto granted = engine.mediaRelayScope(parcel, link.peer, candidate.peer, link.highBandwidth,
                                                      candidate.highBandwidth);
                if (!granted) continue;
                if (granted->attachment().fileSize() > kGroupMediaMeshBlockLimit &&
                    !(link.highBandwidth && candidate.highBandwidth)) {
                    continue;
                }
                scope = std::move(granted);
                break;
            }
        }
        if (!scope) throw GroupAdmissionCancelled();
        (void)scope->authenticatedBytes();
        const std::int64_t expiry = m_preparation.expiry(header);
        const GroupMediaPreparation& preparation = m_preparation;
        const bool supported = parcel.supported();
        auto guard = [linkCurrent, scope = *scope, live, header, &state, &preparation, supported, id] {
            // If the same query was saved from another neighbour in the meantime, this save must
            // not replace its via.
            return linkCurrent() && scope.isCurrent() && live(header) &&
                   !(supported && preparation.supersededProbe(header)) && !state.works().contains(id);
        };
        auto saving = state.save(oneWork(receivedWork(parcel, expiry, GroupMediaWorkMode::query, peer)), {}, std::move(guard));
        co_await saving;
        co_return;
    }

    if (!stored) throw GroupAdmissionCancelled();
    const auto& s = stored->packet.header().fields();
    // Seen from the query's sender: after a query from p1 to p2, a block from p1 to p2 goes away
    // and leaves by child, while an ack from p2 to p1 goes toward and leaves by via.
    const bool toward = f.recipient == s.sender && f.sender == s.recipient;
    const bool away = f.sender == s.sender && f.recipient == s.recipient;
    if ((!toward && !away) || f.routeRevision != s.routeRevision || f.groupId != s.groupId || f.epoch != s.epoch ||
        f.postId != s.postId) {
        throw FormatError("Unbound group route");
    }
    const std::optional<std::string> next = toward ? stored->via : stored->child;
    // No child is known until an inventory has passed, so data travelling away before that is
    // refused here, as is a parcel whose next neighbour has no link.
    const auto outgoing = next ? m_preparation.link(*next) : std::nullopt;
    if (!outgoing) throw GroupAdmissionCancelled();
    // The parcel must enter at the opposite end from where it leaves. Toward the author a still
    // unknown child is accepted, because the first inventory is what makes it known.
    const bool rightNeighbour = toward ? (!stored->child || *stored->child == peer) : stored->via == peer;
    if (!rightNeighbour) throw GroupAdmissionCancelled();
    auto scope = engine.mediaRelayScope(parcel, link.peer, outgoing->peer, link.highBandwidth,
                                        outgoing->highBandwidth);
    if (!scope) throw GroupAdmissionCancelled();
    (void)scope->authenticatedBytes();
    const std::int64_t expiry = m_preparation.expiry(header);
    Changes changes;
    changes.assign(id, receivedWork(parcel, expiry, GroupMediaWorkMode::relay, peer, outgoing->peer.id));
    const bool inventory = f.kind == "inventory";
    // The passing inventory opens the way for the blocks: its neighbour becomes the child. Route
    // and relayed parcel are saved together, so the parcel is not sent on without the route being
    // recorded.
    if (inventory) {
        GroupMediaWork routed = *stored;
        routed.mode = GroupMediaWorkMode::route;
        routed.child = peer;
        routed.reply = parcel;
        changes.assign(stored->packet.id(), std::move(routed));
    }
    const std::string storedId = stored->packet.id();
    const std::optional<std::string> storedVia = stored->via;
    auto guard = [linkCurrent, outCurrent = outgoing->current, scope = *scope, live, header, &state, storedId,
                  storedVia, inventory, peer] {
        if (!linkCurrent() || !outCurrent() || !scope.isCurrent() || !live(header)) return false;
        const WorkPtr* held = state.works().find(storedId);
        // The route must still lead back to the same neighbour. For an inventory, another one may
        // have set the child first, and that choice stands.
        if (held == nullptr || (*held)->via != storedVia) return false;
        return !inventory || !(*held)->child || *(*held)->child == peer;
    };
    auto saving = state.save(std::move(changes), {}, std::move(guard));
    co_await saving;
}

// Marks the copy read for each matching work, but sends an ack only for a complete notice. An
// inbound query has nothing to acknowledge; its copy is still marked, so a complete notice handled
// later can be answered with read at once.
QCoro::Task<void> GroupMediaReception::markRead(std::string groupId, std::string postId) {
    auto starting = m_context.start();
    co_await starting;
    GroupMediaTransferState& state = m_context.state;
    const std::string local = m_preparation.localId();
    // The works are copied out first because the loop below awaits, and the table may change
    // meanwhile. The shared pointers keep these works alive.
    std::vector<WorkPtr> works;
    for (const auto& [id, work] : state.works()) {
        const auto& f = work->packet.header().fields();
        if (f.recipient != local || f.groupId != groupId || f.postId != postId) continue;
        if (work->mode == GroupMediaWorkMode::complete ||
            (work->mode == GroupMediaWorkMode::inbound && f.kind == "query")) {
            works.push_back(work);
        }
    }
    const auto live = m_context.live;
    for (const WorkPtr& work : works) {
        auto scope = m_preparation.incoming(*work);
        if (!scope) continue;
        const GroupMediaHeader header = work->packet.header();
        if (m_preparation.nowMs() >= work->expiry || !live(header)) continue;
        auto marking = m_context.files.markRead(*scope);
        co_await marking;
        auto reading = m_context.files.inventory(*scope);
        const GroupMediaLocalState local_ = co_await reading;
        // The state is read back after marking, so a copy that is still incomplete produces no
        // read ack.
        if (!(local_.complete && local_.read && header.fields().kind == "complete")) continue;
        const auto& f = header.fields();
        // Sender and recipient are swapped and the notice's id is the one acknowledged, which is
        // how acknowledgement() finds the waiting work at the author.
        const GroupMediaHeader ackHeader(GroupMediaHeader::Fields{1, f.groupId, f.epoch, local, f.sender, f.postId,
                                                                  "ack", work->packet.id(), f.route,
                                                                  f.routeRevision});
        const GroupMediaSealed sealed =
            m_preparation.seal(ackHeader, GroupMediaAck(GroupMediaAckState::read).encode());
        Changes changes;
        changes.assign(sealed.packet.id(), receivedWork(sealed.packet, work->expiry, GroupMediaWorkMode::send));
        // In read mode the work is not picked up by the next markRead(), so one reading gives one
        // ack. Its reply becomes the read ack, and a repeated notice gets that instead of the
        // earlier answer.
        GroupMediaWork read = *work;
        read.mode = GroupMediaWorkMode::read;
        read.reply = sealed.packet;
        changes.assign(work->packet.id(), std::move(read));
        auto guard = [scope = *scope, live, header, sealedCurrent = sealed.current] {
            return scope.isCurrent() && live(header) && sealedCurrent();
        };
        auto saving = state.save(std::move(changes), {}, std::move(guard));
        co_await saving;
    }
    m_context.kick();
}

}  // namespace ulvox
