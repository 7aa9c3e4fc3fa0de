#include "ulvox_transport/groups/media/group_media_pumps.h"

#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/async_errors.h"
#include "ulvox_async/cancellation.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_transport/groups/group_media_scopes.h"
#include "ulvox_transport/groups/media/group_media_preparation.h"
#include "ulvox_transport/groups/media/group_media_transfer_state.h"
#include "ulvox_transport/groups/private_group_engine.h"

namespace ulvox {

namespace {

QCoro::Task<void> pumpSettled(SharedResult<void> result) {
    try {
        co_await result;
    } catch (...) {
    }
}

bool pumpDataKind(const std::string& kind) { return kind == "query" || kind == "block" || kind == "complete"; }

bool pumpNotice(GroupMediaWorkMode mode) {
    return mode == GroupMediaWorkMode::notice || mode == GroupMediaWorkMode::noticeDone;
}

}  // namespace

GroupMediaPumps::GroupMediaPumps(GroupMediaContext& context, GroupMediaPreparation& preparation)
    : m_context(context), m_preparation(preparation) {}

TransmissionPriority GroupMediaPumps::priorityOf(const GroupMediaHeader& header) {
    return header.fields().kind == "block" ? TransmissionPriority::media : TransmissionPriority::control;
}

QCoro::Task<void> GroupMediaPumps::flush() {
    auto steps = flushSteps();
    co_await steps;
}

QCoro::Task<void> GroupMediaPumps::prepareOnce(std::uint64_t token) {
    std::exception_ptr error;
    try {
        auto preparing = m_preparation.prepare();
        co_await preparing;
    } catch (...) {
        error = std::current_exception();
    }
    if (m_preparingToken == token) m_preparing.reset();
    if (error) std::rethrow_exception(error);
}

QCoro::Task<void> GroupMediaPumps::flushSteps() {
    auto starting = m_context.start();
    co_await starting;
    const GroupMediaTransferState& state = m_context.state;
    if (state.closing() || state.closed()) co_return;
    auto givingUp = giveUpClosedLinks();
    co_await givingUp;
    if (state.closing() || state.closed()) co_return;
    if (!m_preparing) {
        const std::uint64_t token = ++m_preparingToken;
        SharedResult<void> pass = m_context.tasks.run([this, token] { return prepareOnce(token); });
        if (!pass.isFinished()) m_preparing = pass;
        try {
            co_await pass;
        } catch (...) {
            if (m_context.report) m_context.report(std::current_exception());
        }
    } else {
        const SharedResult<void> pass = *m_preparing;
        try {
            co_await pass;
        } catch (...) {
            if (m_context.report) m_context.report(std::current_exception());
        }
    }
    std::vector<SharedResult<void>> pumps;
    if (m_context.links) {
        for (const GroupMediaLink& link : m_context.links()) {
            if (!link.current || !link.current()) continue;
            pumps.push_back(pump(link, TransmissionPriority::control));
            pumps.push_back(pump(link, TransmissionPriority::media));
        }
    }
    for (const auto& running : pumps) {
        auto waiting = pumpSettled(running);
        co_await waiting;
    }
}

QCoro::Task<void> GroupMediaPumps::giveUpClosedLinks() {
    // A committed send over a session whose link went waits for its receipt
    // until that session ends; its pump would hold the peer's place the
    // while, and a new session to the same peer would carry nothing.
    std::vector<SendInFlight> stale;
    for (const auto& [token, send] : m_sendsInFlight) {
        if (!send.linkCurrent || !send.linkCurrent()) stale.push_back(send);
    }
    for (SendInFlight& send : stale) send.cancellation.cancel();
    for (const SendInFlight& send : stale) {
        if (auto running = m_context.runningLinkWrite(send.peerId, send.priority)) {
            auto waiting = pumpSettled(*running);
            co_await waiting;
        }
    }
}

SharedResult<void> GroupMediaPumps::pump(GroupMediaLink link, TransmissionPriority priority) {
    if (auto running = m_context.runningLinkWrite(link.peer.id, priority)) return *running;
    std::string peer = link.peer.id;
    return m_context.trackLinkWrite(std::move(peer), priority, sendPending(std::move(link), priority));
}

bool GroupMediaPumps::selects(const GroupMediaLink& link, const GroupMediaWork& work, const std::string& local) const {
    const std::string& peerId = link.peer.id;
    const auto& h = work.packet.header().fields();
    const auto probe = m_preparation.route(h.route);
    const bool sameSide = probe && h.sender == probe->packet.header().fields().sender;
    std::optional<std::string> target;
    if (h.kind != "query") {
        if (work.mode == GroupMediaWorkMode::relay) {
            target = work.child;
        } else if (probe) {
            target = sameSide && probe->child ? probe->child : probe->via;
        }
    }
    if (pumpNotice(work.mode)) {
        if (h.kind != "stop" || work.via == peerId) return false;
        return !work.forwarded.contains(peerId);
    }
    if (h.kind == "query") {
        if (work.via == peerId) return false;
        if (work.child) return *work.child == peerId;
        // A mesh link's frame is flooded to every device of the mesh, and
        // the probe's recipient has its own link: the same probe sealed to
        // each other member over the mesh would only be flooded again from
        // each of them, every copy waiting in every device's transit queue
        // until its receipt (a day for a probe), so that a field of members
        // fills those queues with probes and no block finds room. Without a
        // link to the recipient the probe floods to every neighbour.
        return link.highBandwidth || peerId == h.recipient || !m_preparation.link(h.recipient);
    }
    if (target && *target == peerId) return true;
    const bool fallback = h.sender == local && h.kind == "ack" &&
                          !(target && m_preparation.link(*target));
    return fallback;
}

QCoro::Task<void> GroupMediaPumps::sendPending(GroupMediaLink link, TransmissionPriority priority) {
    std::set<std::string> attempted;
    GroupMediaTransferState& state = m_context.state;
    for (;;) {
        if (!link.current || !link.current() || state.closing() || state.closed()) co_return;
        const SharedResult<void> tail = state.journalTail();
        co_await tail;
        if (!link.current() || state.closing() || state.closed()) co_return;
        std::string pickedId;
        std::shared_ptr<const GroupMediaWork> picked;
        // Read once per pick: the local profile is built anew on each read.
        const std::string local = m_preparation.localId();
        for (const auto& [id, work] : state.works()) {
            if (!work->queued() && work->mode != GroupMediaWorkMode::noticeDone) continue;
            const GroupMediaHeader& header = work->packet.header();
            if (attempted.contains(id) || priorityOf(header) != priority || !m_preparation.valid(*work)) continue;
            if (pumpDataKind(header.fields().kind) && m_context.dataCancelled(header)) continue;
            if (!selects(link, *work, local)) continue;
            pickedId = id;
            picked = work;
            break;
        }
        if (!picked) co_return;
        attempted.insert(pickedId);
        std::exception_ptr error;
        try {
            auto trying = attempt(link, priority, pickedId, picked);
            co_await trying;
        } catch (...) {
            error = std::current_exception();
        }
        // A send that failed once its link was gone ("Link closed before
        // commit" of a session that ended) lost nothing: its work stays
        // queued for the next link, and the loss is the link's, expected.
        if (error && m_context.report && !state.closing() && link.current()) m_context.report(error);
    }
}

QCoro::Task<void> GroupMediaPumps::attempt(GroupMediaLink link, TransmissionPriority priority, std::string id,
                                           std::shared_ptr<const GroupMediaWork> work) {
    PrivateGroupEngine& engine = m_context.engine;
    const GroupMediaHeader header = work->packet.header();
    const auto& f = header.fields();
    const bool query = f.kind == "query";
    if (f.sender == m_preparation.localId()) {
        const auto scope = engine.mediaSendScope(header, link.peer, link.highBandwidth);
        if (!scope || !scope->isCurrent()) co_return;
        if (query && !link.highBandwidth && scope->attachment().fileSize() > kGroupMediaMeshBlockLimit) co_return;
        const PeerProfile local = engine.inputs().localProfile ? engine.inputs().localProfile() : PeerProfile{};
        if (!work->packet.authenticate(local)) throw FormatError("Invalid stored media signature");
    } else {
        const GroupRecord* group = engine.state().tables.groups.find(f.groupId);
        if (group == nullptr) co_return;
        const PeerProfile* member = (*group)->member(work->via.value_or(std::string()));
        if (member == nullptr) co_return;
        const auto memberLink = m_preparation.link(member->id);
        const auto scope = engine.mediaRelayScope(work->packet, *member, link.peer,
                                                  memberLink && memberLink->highBandwidth, link.highBandwidth);
        if (!scope) co_return;
        if (query && scope->attachment().fileSize() > kGroupMediaMeshBlockLimit &&
            !(memberLink && memberLink->highBandwidth && link.highBandwidth)) {
            co_return;
        }
        (void)scope->authenticatedBytes();
    }
    if (!link.current() || m_preparation.nowMs() >= work->expiry || !m_context.live(header)) co_return;
    if (!link.send) throw GroupAdmissionCancelled();
    const ByteView view = work->packet.bytes();
    // A close, a retirement covering the header, or (at the next flush) the
    // link's going does not wait for a peer's receipt: the wait ends with
    // this send's source, and the link's own send runs on to its end.
    const CancellationSource cancellation;
    const std::uint64_t inFlight = ++m_nextSend;
    m_sendsInFlight.insert_or_assign(inFlight, SendInFlight{link.current, cancellation, link.peer.id, priority});
    auto sending = m_context.trackSend(header, cancellation, link.send(Bytes(view.begin(), view.end()), priority));
    bool givenUp = false;
    std::exception_ptr failure;
    try {
        co_await sending;
    } catch (const OperationCancelled&) {
        // The work is retired, the transfer closes or the link went:
        // nothing to settle or report.
        if (cancellation.isCancelled()) {
            givenUp = true;
        } else {
            failure = std::current_exception();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    m_sendsInFlight.erase(inFlight);
    if (failure) std::rethrow_exception(failure);
    if (givenUp) co_return;
    auto settling = settle(std::move(link), std::move(id), std::move(work));
    co_await settling;
}

QCoro::Task<void> GroupMediaPumps::settle(GroupMediaLink link, std::string id,
                                          std::shared_ptr<const GroupMediaWork> work) {
    GroupMediaTransferState& state = m_context.state;
    const auto* held = state.works().find(id);
    if (held == nullptr) co_return;
    const auto& f = work->packet.header().fields();
    const bool own = f.sender == m_preparation.localId();
    GroupMediaTransferState::Changes changes;
    std::set<std::string> removals;
    if (pumpNotice(work->mode)) {
        GroupMediaWork next = **held;
        next.forwarded.insert(link.peer.id);
        next.mode = GroupMediaWorkMode::noticeDone;
        changes.assign(id, std::move(next));
    } else if (own && f.kind == "ack") {
        GroupMediaWork next = **held;
        next.mode = GroupMediaWorkMode::inbound;
        changes.assign(id, std::move(next));
    } else if (work->mode == GroupMediaWorkMode::relay || (own && (f.kind == "inventory" || f.kind == "stop"))) {
        removals.insert(id);
    } else {
        co_return;
    }
    auto saving = state.save(std::move(changes), std::move(removals));
    co_await saving;
}

}  // namespace ulvox
