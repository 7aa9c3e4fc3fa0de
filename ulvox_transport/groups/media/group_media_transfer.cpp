/*
 * Runs the attachment transfer of group posts by joining the state, preparation, pumps and
 * reception through one shared context of references and callbacks. Incoming bytes are parsed in
 * receive and handed to the reception; outgoing work is woken by kick, which starts a flush over
 * the pumps. Receptions and sends put their header into a map of the state and their future into
 * m_inFlight under one token, and retirement waits on these. Stops and retirements first run
 * start, then wait for the journal tail, so that they read works no earlier save can still change,
 * and then write through m_state.save. Once the close has begun, kicks do nothing and live answers
 * false.
 */
#include "ulvox_transport/groups/media/group_media_transfer.h"

#include <set>
#include <utility>

#include <QCoroTask>

#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_transport/groups/group_media_scopes.h"
#include "ulvox_transport/groups/media/group_media_ports.h"
#include "ulvox_transport/groups/private_group_engine.h"

namespace ulvox {

namespace {

// Returns its argument so that it can stand in the initializer list, ahead of the first
// dereference: m_state is built from *engine, *journal and *files. The callbacks are not demanded
// here.
const GroupMediaTransferInputs& checked(const GroupMediaTransferInputs& inputs) {
    if (!inputs.engine || !inputs.files || !inputs.journal) throw ArgumentError("Group media collaborators incomplete");
    return inputs;
}

// Waits for a future whose failure is not the waiter's to report.
QCoro::Task<void> settled(SharedResult<void> result) {
    try {
        co_await result;
    } catch (...) {
    }
}

// A notice that is done counts too, so stopSteps finds it and reuses its packet instead of sealing
// a second stop under a fresh route.
bool isStopNotice(const GroupMediaWork& work) {
    return (work.mode == GroupMediaWorkMode::notice || work.mode == GroupMediaWorkMode::noticeDone) &&
           work.packet.header().fields().kind == "stop";
}

// The modes whose works stopSteps deletes once a stop covers their job. A work in another mode,
// such as noticeDone, stays in the journal.
bool stoppable(GroupMediaWorkMode mode) {
    return mode == GroupMediaWorkMode::query || mode == GroupMediaWorkMode::send || mode == GroupMediaWorkMode::relay ||
           mode == GroupMediaWorkMode::notice;
}

}  // namespace

// Member order matters here. m_inputs is moved in first because the rest reads it, and the context
// is given m_tasks although that member, declared last, is not constructed yet. Nothing that
// receives the context may therefore run a task during construction. The callbacks capture this,
// which ties them to this one object.
GroupMediaTransfer::GroupMediaTransfer(GroupMediaTransferInputs inputs)
    : m_inputs(std::move(inputs)),
      m_state(*checked(m_inputs).engine, *m_inputs.journal, *m_inputs.files),
      m_context{*m_inputs.engine,
                *m_inputs.files,
                m_state,
                m_tasks,
                m_inputs.links,
                [this](const GroupMediaHeader& header) { return live(header); },
                [this](const GroupMediaHeader& header) { return dataCancelled(header); },
                [this](std::exception_ptr error) {
                    if (m_inputs.report) m_inputs.report(error);
                },
                [this] {
                    if (m_inputs.changed) m_inputs.changed();
                },
                [this] { kick(); },
                m_inputs.random,
                [this] { return start(); },
                [this](GroupMediaHeader header, CancellationSource cancellation, QCoro::Task<void> work) {
                    return trackSend(std::move(header), std::move(cancellation), std::move(work));
                },
                [this](const std::string& peerId, TransmissionPriority priority) -> std::optional<SharedResult<void>> {
                    const auto found = m_linkWrites.find(std::make_pair(peerId, priority));
                    // A write that has finished counts as none, so the caller gets back only a
                    // write it can still wait for.
                    if (found == m_linkWrites.end() || found->second.second.isFinished()) return std::nullopt;
                    return found->second.second;
                },
                [this](std::string peerId, TransmissionPriority priority, QCoro::Task<void> work) {
                    return trackLinkWrite(std::move(peerId), priority, std::move(work));
                }},
      m_preparation(m_context,
                    [this](std::string groupId, std::string postId) {
                        // m_reception is constructed after m_preparation, which it takes as an
                        // argument. Going through this callback closes the circle between the two,
                        // provided it is not called before the constructor is through.
                        return m_reception.markRead(std::move(groupId), std::move(postId));
                    }),
      m_pumps(m_context, m_preparation),
      m_reception(m_context, m_preparation) {
    // A post's bytes may follow once the post has reached the member, and
    // nothing else would wake the transfer before the next maintenance flush.
    m_unwatchReceipts = m_inputs.engine->mediaScopes().watchPostReached([this] { kick(); });
}

// The watch calls kick on this object, so it has to be detached before the members go.
GroupMediaTransfer::~GroupMediaTransfer() {
    if (m_unwatchReceipts) m_unwatchReceipts();
}

std::string GroupMediaTransfer::localId() const {
    const auto& local = m_inputs.engine->inputs().localProfile;
    return local ? local().id : std::string();
}

bool GroupMediaTransfer::live(const GroupMediaHeader& header) const {
    if (m_state.closing() || m_state.closed() || m_state.restoring() || m_inputs.engine->closed()) return false;
    // Without a current function no header is live.
    return m_inputs.current && m_inputs.current(header);
}

bool GroupMediaTransfer::dataCancelled(const GroupMediaHeader& header) const {
    // There is no job key when the group or post is unknown or the post names no author; such a
    // header counts as not cancelled.
    const auto job = m_state.dataJobKey(header);
    return job && m_state.stoppedJobs.contains(*job);
}

QCoro::Task<void> GroupMediaTransfer::start() {
    std::optional<SharedResult<void>> running;
    if (m_state.restoring()) {
        // The state can be restoring although m_start succeeded: a save whose commit and reload
        // both failed leaves it so. The next call then lands here, and the restart brings memory
        // back in line with the journal.
        if (!m_restart) m_restart = SharedResult<void>::fromTask(restart());
        running = m_restart;
    } else {
        if (!m_start) m_start = SharedResult<void>::fromTask(m_state.start());
        running = m_start;
    }
    // A copy is awaited because m_start or m_restart may be reset while this call is suspended.
    const SharedResult<void> result = *running;
    std::exception_ptr error;
    try {
        co_await result;
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        // The next call starts over.
        if (m_start && m_start->isFailed()) m_start.reset();
        std::rethrow_exception(error);
    }
}

QCoro::Task<void> GroupMediaTransfer::restart() {
    // After the restore that runs, so two restores never interleave, and
    // after every save queued meanwhile.
    std::exception_ptr error;
    try {
        // A failure of the first restore is swallowed by settled, since m_state.start below loads
        // the journal afresh anyway. Errors from the tail or from that new restore are passed on.
        if (m_start) {
            auto waiting = settled(*m_start);
            co_await waiting;
        }
        const SharedResult<void> tail = m_state.journalTail();
        co_await tail;
        auto restoring = m_state.start();
        co_await restoring;
    } catch (...) {
        error = std::current_exception();
    }
    m_restart.reset();
    if (error) std::rethrow_exception(error);
}

QCoro::Task<void> GroupMediaTransfer::close() {
    if (!m_close) m_close = SharedResult<void>::fromTask(closeSteps());
    const SharedResult<void> closing = *m_close;
    co_await closing;
}

// The order carries the close. Marking the state first turns away new kicks and saves, cancelling
// next ends the waits on peers, and only then is the running work awaited. The journal tail comes
// after the work that may still have queued saves, and the closed mark comes last.
QCoro::Task<void> GroupMediaTransfer::closeSteps() {
    // Every save already queued finds its generation changed and does nothing.
    m_state.beginClose();
    // Sends in flight stop waiting for their receipts.
    m_tasks.cancel();
    // load throws when it finds the state closing, which is an expected end here, so settled keeps
    // it from failing the close.
    for (const auto* memo : {&m_start, &m_restart}) {
        if (*memo) {
            auto waiting = settled(**memo);
            co_await waiting;
        }
    }
    // The futures are copied out before the first wait, because each reception erases its own
    // entries from both maps as it ends. Sends are not collected: the cancel above reaches them
    // through the registration made in trackSend.
    std::vector<SharedResult<void>> receptions;
    for (const auto& [token, header] : m_state.receiving) receptions.push_back(m_inFlight.at(token));
    for (const auto& reception : receptions) {
        auto waiting = settled(reception);
        co_await waiting;
    }
    // m_flush is only the latest unfinished kick; earlier ones are left to the drain of m_tasks
    // below.
    if (m_flush) {
        auto waiting = settled(*m_flush);
        co_await waiting;
    }
    if (const auto pass = m_pumps.preparing()) {
        auto waiting = settled(*pass);
        co_await waiting;
    }
    // Copied for the same reason as the receptions: a write removes its entry from m_linkWrites
    // when it ends.
    std::vector<SharedResult<void>> writes;
    for (const auto& [key, write] : m_linkWrites) writes.push_back(write.second);
    for (const auto& write : writes) {
        auto waiting = settled(write);
        co_await waiting;
    }
    const SharedResult<void> tail = m_state.journalTail();
    co_await tail;
    // The kicks still running find the transfer closing and end.
    auto draining = m_tasks.close();
    co_await draining;
    m_state.markClosed();
}

SharedResult<void> GroupMediaTransfer::track(std::map<std::uint64_t, GroupMediaHeader>& headers,
                                             std::uint64_t token, GroupMediaHeader header, QCoro::Task<void> work) {
    // The header goes in before the body is made, because the body erases it and may end before
    // fromTask returns. Put in afterwards, the header of such a work would stay for good, and a
    // retirement would look for a future that does not exist.
    headers.emplace(token, std::move(header));
    // This lambda captures nothing and takes all it needs as parameters. A coroutine copies its
    // parameters into its frame but not the captures of its lambda, which would be gone once track
    // returns.
    auto body = [](GroupMediaTransfer* self, std::map<std::uint64_t, GroupMediaHeader>* held, std::uint64_t id,
                   QCoro::Task<void> task) -> QCoro::Task<void> {
        std::exception_ptr error;
        try {
            co_await task;
        } catch (...) {
            error = std::current_exception();
        }
        // Header, future and cancellation go together, on success and failure alike, and before
        // the outcome reaches a waiter. Receptions have no cancellation entry, so for them the
        // last erase finds nothing.
        held->erase(id);
        self->m_inFlight.erase(id);
        self->m_sendCancellations.erase(id);
        if (error) std::rethrow_exception(error);
    };
    SharedResult<void> result = SharedResult<void>::fromTask(body(this, &headers, token, std::move(work)));
    // A work that already ended has left nothing to track.
    if (headers.contains(token)) m_inFlight.emplace(token, result);
    return result;
}

SharedResult<void> GroupMediaTransfer::trackReception(GroupMediaHeader header, QCoro::Task<void> work) {
    // Receptions, sends and link writes draw from one counter, so a token in m_inFlight, shared by
    // receptions and sends, stands for a single work.
    return track(m_state.receiving, ++m_nextToken, std::move(header), std::move(work));
}

SharedResult<void> GroupMediaTransfer::trackSend(GroupMediaHeader header, CancellationSource cancellation,
                                                 QCoro::Task<void> work) {
    const std::uint64_t token = ++m_nextToken;
    // The close ends the wait too: it does not wait for a peer's receipt.
    auto onClose = m_tasks.token().onCancel([cancellation]() mutable { cancellation.cancel(); });
    // Taken now because the source is moved into the map below, while the wait still needs its
    // token.
    const CancellationToken ends = cancellation.token();
    // Before the send starts, so that one ending at once leaves nothing behind.
    m_sendCancellations.insert_or_assign(token, SendCancellation{std::move(cancellation), std::move(onClose)});
    return track(m_state.sending, token, std::move(header), withCancellation(ends, std::move(work)));
}

SharedResult<void> GroupMediaTransfer::trackLinkWrite(std::string peerId, TransmissionPriority priority,
                                                      QCoro::Task<void> work) {
    const std::uint64_t token = ++m_nextToken;
    auto key = std::make_pair(std::move(peerId), priority);
    // One writer per peer and priority: the entry goes when its own write ends.
    auto body = [](GroupMediaTransfer* self, std::pair<std::string, TransmissionPriority> at, std::uint64_t id,
                   QCoro::Task<void> task) -> QCoro::Task<void> {
        std::exception_ptr error;
        try {
            co_await task;
        } catch (...) {
            error = std::current_exception();
        }
        // The token check protects a newer writer under the same key. If write 7 ends after write
        // 9 has taken the entry, the stored token is 9, not 7, and the entry stays.
        if (auto found = self->m_linkWrites.find(at); found != self->m_linkWrites.end() && found->second.first == id) {
            self->m_linkWrites.erase(found);
        }
        if (error) std::rethrow_exception(error);
    };
    // The outer lambda is no coroutine but a plain call into body, so its captures have to last
    // only for that call. It moves the task out, hence mutable, and is good for one run.
    SharedResult<void> result = m_tasks.run([this, body, key, token, task = std::move(work)]() mutable {
        return body(this, key, token, std::move(task));
    });
    // A write that ended inside run found no entry to erase; storing it now would leave one that
    // nothing takes out.
    if (!result.isFinished()) m_linkWrites.insert_or_assign(std::move(key), std::make_pair(token, result));
    return result;
}

void GroupMediaTransfer::kick() {
    if (m_state.closing() || m_state.closed()) return;
    SharedResult<void> flushing = m_tasks.run([this] { return kickSteps(); });
    if (!flushing.isFinished()) m_flush = flushing;
}

// Nobody is handed the failure of a kick, so it ends here in report instead of being rethrown.
// Without a report function it is dropped.
QCoro::Task<void> GroupMediaTransfer::kickSteps() {
    std::exception_ptr error;
    try {
        auto flushing = m_inputs.flush ? m_inputs.flush() : flush();
        co_await flushing;
    } catch (...) {
        error = std::current_exception();
    }
    if (error && m_inputs.report) m_inputs.report(error);
}

QCoro::Task<void> GroupMediaTransfer::flush() {
    auto flushing = m_pumps.flush();
    co_await flushing;
}

QCoro::Task<void> GroupMediaTransfer::receive(GroupMediaLink link, Bytes bytes) {
    // Parsing comes first because bytes is moved away below, and because a malformed parcel then
    // throws before it is tracked under any header.
    const GroupMediaParcel parcel = GroupMediaParcel::parse(bytes);
    const SharedResult<void> handling =
        trackReception(parcel.header(), m_reception.receive(std::move(link), std::move(bytes)));
    co_await handling;
}

QCoro::Task<void> GroupMediaTransfer::markRead(std::string groupId, std::string postId) {
    auto marking = m_reception.markRead(std::move(groupId), std::move(postId));
    co_await marking;
}

QCoro::Task<void> GroupMediaTransfer::retireWhere(std::function<bool(const GroupMediaHeader& header)> test) {
    auto retiring = retireSteps(std::move(test));
    co_await retiring;
}

// Works in stages: restore, collect the matching work in flight, give up the matching sends, wait
// for all of it, and only then choose and delete the journaled works. Choosing earlier would miss
// works that the running receptions still add.
QCoro::Task<void> GroupMediaTransfer::retireSteps(std::function<bool(const GroupMediaHeader& header)> test) {
    auto starting = start();
    co_await starting;
    std::vector<SharedResult<void>> running;
    std::vector<std::uint64_t> givenUp;
    for (const auto& [token, header] : m_state.receiving) {
        if (test(header)) running.push_back(m_inFlight.at(token));
    }
    for (const auto& [token, header] : m_state.sending) {
        if (!test(header)) continue;
        running.push_back(m_inFlight.at(token));
        givenUp.push_back(token);
    }
    // A send of a retired work settles nothing, and its receipt may never
    // come (a member out of reach, a copy the member refused): a retirement
    // the user asked for gives it up instead of waiting on the member.
    // Each cancellation resumes its pump at once, which may end other sends,
    // so the tokens are looked up again one by one.
    for (const std::uint64_t token : givenUp) {
        const auto found = m_sendCancellations.find(token);
        if (found == m_sendCancellations.end()) continue;
        // A copy of the source is cancelled, because the send resumed by it erases this very entry
        // from m_sendCancellations.
        CancellationSource source = found->second.source;
        source.cancel();
    }
    // A send given up ends with an error, which settled swallows so that the remaining waits still
    // happen.
    for (const auto& work : running) {
        auto waiting = settled(work);
        co_await waiting;
    }
    if (const auto pass = m_pumps.preparing()) {
        auto waiting = settled(*pass);
        co_await waiting;
    }
    // Saves queued by the work that has just ended must be in memory before the loop below picks
    // the ids.
    const SharedResult<void> tail = m_state.journalTail();
    co_await tail;

    std::set<std::string> retired;
    std::set<std::string> jobs;
    for (const auto& [id, work] : m_state.works()) {
        if (!test(work->packet.header())) continue;
        retired.insert(id);
        jobs.insert(GroupMediaTransferState::jobKey(work->packet.header()));
    }
    // Memory and journal together: a row deleted only from the journal
    // would come back with the next save of memory.
    if (!retired.empty()) {
        // No changes and no guard are passed, so only the save's own checks for closing, restoring
        // and generation can refuse it.
        auto saving = m_state.save({}, std::move(retired));
        co_await saving;
    }
    for (const auto& job : jobs) m_state.sourceRoutes.erase(job);
    // Needed after the removal: a stopped job whose stop work is gone would otherwise keep
    // dataCancelled true for its post.
    m_state.pruneMemory();
}

QCoro::Task<void> GroupMediaTransfer::stopFile(std::string groupId, std::string postId) {
    auto stopping = stopSteps(std::move(groupId), std::move(postId));
    co_await stopping;
}

// Prepares one stop per target and writes all of them, together with the deletion of the works
// they end, in one save. A refusal for one target throws before that save, so no target is stopped
// on its own.
QCoro::Task<void> GroupMediaTransfer::stopSteps(std::string groupId, std::string postId) {
    auto starting = start();
    co_await starting;
    // The works of the file as they are once the saves queued so far are
    // through, so that none of them outlives the stop.
    const SharedResult<void> tail = m_state.journalTail();
    co_await tail;
    PrivateGroupEngine& engine = *m_inputs.engine;
    const GroupRecord* group = engine.state().tables.groups.find(groupId);
    if (group == nullptr) throw GroupAdmissionCancelled();
    std::optional<ValueMap> post;
    for (const auto& entry : (*group)->messages) {
        if (entry->get("id") == Value(postId)) post = *entry;
    }
    if (!post) throw GroupAdmissionCancelled();
    const std::string local = localId();
    const std::int64_t epoch = (*group)->epoch();

    // With an own post whose statuses are a pending, b something else and c pending, the targets
    // are a and c. For another member's post the author is the only target. A post without author
    // text gives no targets, and the method returns at the empty check below without saving.
    std::vector<std::string> targets;
    const auto* author = post->get("author").text();
    if (author != nullptr && *author == local) {
        if (const auto* statuses = post->get("attachmentStatus").map()) {
            for (const auto& [member, status] : *statuses) {
                if (status == Value("pending") && member.text()) targets.push_back(*member.text());
            }
        }
    } else if (author != nullptr) {
        targets.push_back(*author);
    }

    GroupMediaTransferState::Changes writes;
    std::set<std::string> deletions;
    std::vector<GroupMediaSendScope> scopes;
    std::vector<GroupMediaHeader> headers;
    for (const auto& target : targets) {
        std::shared_ptr<const GroupMediaWork> found;
        for (const auto& [id, work] : m_state.works()) {
            const auto& f = work->packet.header().fields();
            // Epoch and route are left out of the match, so a stop sealed in an earlier epoch is
            // found as well and keeps its old header.
            if (isStopNotice(*work) && f.sender == local && f.recipient == target && f.groupId == groupId &&
                f.postId == postId) {
                found = work;
                break;
            }
        }
        std::optional<GroupMediaHeader> header;
        if (found) {
            header = found->packet.header();
        } else {
            // Only a new stop draws a route; the 32 bytes become 64 hex digits in the header.
            const Bytes route = m_inputs.random ? m_inputs.random(32) : crypto::randomBytes(32);
            header.emplace(GroupMediaHeader::Fields{1, groupId, epoch, local, target, postId, "stop", std::nullopt,
                                                    hexEncode(route), 1});
        }
        std::optional<GroupMediaSendScope> scope = engine.mediaStopScope(*header);
        if (!scope || m_state.closing() || m_state.closed() || m_state.restoring() || engine.closed()) {
            throw GroupAdmissionCancelled();
        }
        if (!m_inputs.current || !m_inputs.current(*header)) throw GroupAdmissionCancelled();
        // Reusing the journaled packet keeps its id, so the save below replaces that row instead
        // of adding a second stop.
        const GroupMediaParcel parcel =
            found ? found->packet : scope->seal(CanonicalCbor::encode(Value(ValueList{Value(std::int64_t{1})})));

        // dataJobKey is the same for both directions between the author and the other member, so
        // works going either way are dropped together. Those for other recipients have another key
        // and stay. Without a job nothing is deleted.
        const auto job = m_state.dataJobKey(*header);
        for (const auto& [id, work] : m_state.works()) {
            if (work->packet.header().fields().kind == "stop" || !stoppable(work->mode)) continue;
            if (job && m_state.dataJobKey(work->packet.header()) == job) deletions.insert(id);
        }
        std::optional<GroupMediaWork> work;
        if (found) {
            work.emplace(*found);
        } else {
            // A new notice carries the expires value of its post; without an integer there, the
            // stop is refused.
            const auto* expires = post->get("expires").integer();
            if (expires == nullptr) throw GroupAdmissionCancelled();
            work.emplace(GroupMediaWork{parcel, *expires, GroupMediaWorkMode::notice, std::nullopt, std::nullopt,
                                        std::nullopt, std::nullopt, std::nullopt, 0, {}});
        }
        writes.assign(parcel.id(), std::move(*work));
        scopes.push_back(std::move(*scope));
        headers.push_back(*header);
    }
    if (writes.empty()) co_return;

    // The save may wait behind others, so admission is asked again when its turn comes and around
    // the commit. One scope or header that no longer holds refuses the whole stop.
    auto guard = [this, scopes, headers] {
        for (const auto& scope : scopes) {
            if (!scope.isCurrent()) return false;
        }
        for (const auto& header : headers) {
            if (!live(header)) return false;
        }
        return true;
    };
    // Collected here because writes is moved into the save.
    std::vector<GroupMediaHeader> written;
    for (const auto& [id, work] : writes) written.push_back(work.packet.header());
    auto saving = m_state.save(std::move(writes), std::move(deletions), std::move(guard));
    co_await saving;
    // Marked only after the save went through; a failed stop must not make dataCancelled true.
    for (const auto& header : written) {
        if (const auto job = m_state.dataJobKey(header)) m_state.stoppedJobs.insert(*job);
    }
    // Carries out the new stops on this device. It walks the journaled works, so it has to follow
    // the save.
    auto replaying = m_state.restoreLocalStops();
    co_await replaying;
    if (m_inputs.changed) m_inputs.changed();
    kick();
}

bool GroupMediaTransfer::linkTest(const GroupMediaLink& link, const GroupMediaHeader& header) const {
    return link.current && link.current() && live(header);
}

// A check that is not set counts as failed, here as in linkTest and replyTest.
bool GroupMediaTransfer::scopeTest(const GroupMediaLink& link, const GroupMediaHeader& header,
                                   const std::function<bool()>& scopeCurrent) const {
    return linkTest(link, header) && scopeCurrent && scopeCurrent();
}

bool GroupMediaTransfer::replyTest(const GroupMediaLink& link, const GroupMediaParcel& parcel,
                                   const std::function<bool()>& scopeCurrent,
                                   const std::function<bool()>& replyCurrent) const {
    const GroupMediaHeader& header = parcel.header();
    if (!scopeTest(link, header, scopeCurrent) || !replyCurrent || !replyCurrent()) return false;
    if (header.fields().kind != "query") return true;
    // A journaled query without via equals no peer id, so a reply for it is refused on every link.
    if (const auto* journaled = m_state.works().find(parcel.id())) return (*journaled)->via == link.peer.id;
    // With revision 3 of a probe journaled, revision 2 is refused while 3 or 4 passes, because
    // only a strictly higher revision supersedes.
    const std::string probe = GroupMediaTransferState::probeKey(header);
    for (const auto& [id, work] : m_state.works()) {
        const auto& other = work->packet.header();
        if (other.fields().kind == "query" && GroupMediaTransferState::probeKey(other) == probe &&
            other.fields().routeRevision > header.fields().routeRevision) {
            return false;
        }
    }
    return true;
}

bool GroupMediaTransfer::requeueTest(const GroupMediaLink& link, const std::shared_ptr<const GroupMediaWork>& work) const {
    if (!work || !linkTest(link, work->packet.header())) return false;
    const auto* journaled = m_state.works().find(work->packet.id());
    // Pointers are compared, not contents. Each save stores a new object for a changed work and
    // each load makes new ones, so equality shows that the work was not replaced since the caller
    // read it.
    return journaled != nullptr && *journaled == work;
}

// The shared pointer keeps the work alive across later saves and can be given to requeueTest,
// which then tells whether it is still the journaled one.
std::shared_ptr<const GroupMediaWork> GroupMediaTransfer::acknowledgementOf(const GroupMediaParcel& parcel) const {
    const std::string id = parcel.id();
    for (const auto& [key, work] : m_state.works()) {
        const auto& f = work->packet.header().fields();
        if (f.kind == "ack" && f.acknowledged == id) return work;
    }
    return nullptr;
}

}  // namespace ulvox
