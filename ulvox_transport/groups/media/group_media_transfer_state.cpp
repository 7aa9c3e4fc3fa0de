/*
 * Keeps the works of the media transfer in memory in step with the journal and decides which of
 * them may be stored. A change goes through save, which queues it on m_chain; saveBody then builds
 * the next works on a copy, retires outdated queries, evicts receipt caches, checks the limits,
 * commits, and only then replaces m_works. When that commit fails, load reads the journal again,
 * the same path that start takes. The closing, restoring and generation marks make a save refuse
 * when its moment has passed. The job, route and probe keys define which headers belong together,
 * and the stop and retirement logic is built on them.
 */
#include "ulvox_transport/groups/media/group_media_transfer_state.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_transport/groups/media/group_media_ports.h"
#include "ulvox_transport/groups/private_group_engine.h"

namespace ulvox {

namespace {

bool isStop(const GroupMediaWork& work) { return work.packet.header().fields().kind == "stop"; }

bool isNotice(const GroupMediaWork& work) {
    return work.mode == GroupMediaWorkMode::notice || work.mode == GroupMediaWorkMode::noticeDone;
}

// An unsupported packet is not ranked by revision, so it neither supersedes another query nor
// counts as superseded.
bool isSupportedQuery(const GroupMediaWork& work) {
    return work.packet.supported() && work.packet.header().fields().kind == "query";
}

}  // namespace

GroupMediaTransferState::GroupMediaTransferState(PrivateGroupEngine& engine, GroupMediaJournal& journal,
                                                 GroupMediaFiles& files)
    : m_engine(engine), m_journal(journal), m_files(files) {}

GroupMediaTransferState::~GroupMediaTransferState() = default;

std::string GroupMediaTransferState::localId() const {
    return m_engine.inputs().localProfile ? m_engine.inputs().localProfile().id : std::string();
}

// Without a clock the result is 0, which saveBody reads as not yet stamped, so such a work is
// stamped by a later save that has a clock.
std::int64_t GroupMediaTransferState::nowMs() const {
    if (!m_engine.inputs().now) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(m_engine.inputs().now().time_since_epoch()).count();
}

std::size_t GroupMediaTransferState::pending() const {
    std::size_t count = 0;
    for (const auto& [id, work] : m_works) count += work->queued() ? 1 : 0;
    return count;
}

// A block counts against the peer it came through, or against its sender if via is empty: one from
// a via b counts for b. The source limits in saveBody count the same way.
std::size_t GroupMediaTransferState::queuedBlocksFrom(const std::string& source) const {
    std::size_t count = 0;
    for (const auto& [id, work] : m_works) {
        const auto& f = work->packet.header().fields();
        if (work->queued() && f.kind == "block" && work->via.value_or(f.sender) == source) ++count;
    }
    return count;
}

// Names the recipient but not the sender, so unlike dataJobKey it differs between the two
// directions of a transfer.
std::string GroupMediaTransferState::jobKey(const GroupMediaHeader& header) {
    const auto& f = header.fields();
    return f.groupId + "|" + f.postId + "|" + f.recipient;
}

// The author always comes before the other member, so both directions share one key: for a post p
// by a in group g, headers from a to b and from b to a both give g|p|a|b. The result is empty when
// the group, the post or its author text is missing.
std::optional<std::string> GroupMediaTransferState::dataJobKey(const GroupMediaHeader& header) const {
    const auto& f = header.fields();
    const GroupRecord* group = m_engine.state().tables.groups.find(f.groupId);
    if (group == nullptr) return std::nullopt;
    for (const auto& entry : (*group)->messages) {
        if (entry->get("id") != Value(f.postId)) continue;
        const auto* author = entry->get("author").text();
        if (author == nullptr) return std::nullopt;
        const std::string& other = f.sender == *author ? f.recipient : f.sender;
        return f.groupId + "|" + f.postId + "|" + *author + "|" + other;
    }
    return std::nullopt;
}

// The two members are sorted, so a query and what travels back on its route share a key: with
// epoch 3 and route r, a to b and b to a both give g|3|p|a|b|r.
std::string GroupMediaTransferState::routeKey(const GroupMediaHeader& header) {
    const auto& f = header.fields();
    // Member ids are ASCII here, so byte order is UTF-16 order.
    const bool senderFirst = f.sender < f.recipient;
    const std::string& lower = senderFirst ? f.sender : f.recipient;
    const std::string& higher = senderFirst ? f.recipient : f.sender;
    return f.groupId + "|" + std::to_string(f.epoch) + "|" + f.postId + "|" + lower + "|" + higher + "|" +
           f.route.value_or("");
}

// Keeps the direction but leaves out route and revision, so repeats of a query over other routes
// fall under one key and can be ranked by revision.
std::string GroupMediaTransferState::probeKey(const GroupMediaHeader& header) {
    const auto& f = header.fields();
    return f.groupId + "|" + std::to_string(f.epoch) + "|" + f.sender + "|" + f.recipient + "|" + f.postId;
}

// The pointer belongs to m_works, so it must not be kept across a save or load, which may drop the
// work.
const GroupMediaWork* GroupMediaTransferState::route(const std::string& routeId) const {
    for (const auto& [id, work] : m_works) {
        const auto& f = work->packet.header().fields();
        if (f.kind == "query" && f.route == routeId) return work.get();
    }
    return nullptr;
}

std::string GroupMediaTransferState::budgetOwner(const GroupMediaWork& work) const {
    return budgetOwner(work, localId());
}

// Storage is charged to the sender, except that inventories, acknowledgements and send-mode stops
// from this device are charged to their recipient and so do not use up the local member's own
// budget. If the group lists an identity with a signing text, that text is the owner, and works
// under it add up whatever the member id. The result therefore depends on the roster, which tally
// has to watch.
std::string GroupMediaTransferState::budgetOwner(const GroupMediaWork& work, const std::string& local) const {
    const auto& f = work.packet.header().fields();
    std::string owner = f.sender;
    if (f.sender == local && (f.kind == "inventory" || f.kind == "ack" ||
                                  (f.kind == "stop" && work.mode == GroupMediaWorkMode::send))) {
        owner = f.recipient;
    }
    if (const GroupRecord* group = m_engine.state().tables.groups.find(f.groupId)) {
        if (const PeerProfile* member = (*group)->member(owner); member != nullptr && member->identity) {
            if (const auto* signing = member->identity->get("signing").text()) return *signing;
        }
    }
    return owner;
}

// Takes the older queries of each probe out of next, unless their route is still needed, along
// with the receipt caches on the routes removed. The returned ids let saveBody delete the rows
// too. With revisions 1, 2 and 3, where only 2 has a delivered inventory, 3 stays as the newest, 2
// for its answer, and 1 goes if nothing else protects it.
std::vector<std::string> GroupMediaTransferState::retireSupersededProbes(Works& next) const {
    // The newest revision of each probe; most saves find none superseded
    // and need no route keys at all.
    std::map<std::string, std::int64_t> newest;
    bool superseded = false;
    for (const auto& [id, work] : next) {
        if (!isSupportedQuery(*work)) continue;
        const std::int64_t revision = work->packet.header().fields().routeRevision;
        // try_emplace leaves an existing entry alone and reports added as false. Revision 4
        // followed by 6 thus sets superseded, and the maximum becomes 6. Two queries of equal
        // revision do not supersede each other.
        const auto [top, added] = newest.try_emplace(probeKey(work->packet.header()), revision);
        if (!added && top->second != revision) superseded = true;
        top->second = std::max(top->second, revision);
    }
    if (!superseded) return {};
    // A route must outlive its older query while other work still travels on it; receipt caches
    // alone do not hold it.
    std::set<std::string> protectedRoutes;
    for (const auto& [id, work] : next) {
        if (work->packet.header().fields().kind != "query" && !work->receiptCache()) {
            protectedRoutes.insert(routeKey(work->packet.header()));
        }
    }
    // Parcels in flight are added on their own, since their headers need not belong to a work in
    // next.
    for (const auto* inFlight : {&receiving, &sending}) {
        for (const auto& [token, header] : *inFlight) protectedRoutes.insert(routeKey(header));
    }
    // Per probe, the answered query that protects its route.
    std::map<std::string, std::pair<std::int64_t, std::string>> answered;
    for (const auto& [id, work] : next) {
        if (!isSupportedQuery(*work)) continue;
        const auto& header = work->packet.header();
        const std::string probe = probeKey(header);
        const std::int64_t revision = header.fields().routeRevision;
        if (!work->reply) continue;
        // The kind of an unsupported reply is not judged; its route is simply kept.
        if (!work->reply->supported()) {
            protectedRoutes.insert(routeKey(header));
            continue;
        }
        if (work->reply->header().fields().kind != "inventory") continue;
        // An inventory still queued does not count as an answer yet, so an older answered query
        // keeps its protection until the newer answer is no longer waiting.
        const WorkPtr* replyWork = next.find(work->reply->id());
        if (replyWork != nullptr && (*replyWork)->queued()) continue;
        const auto found = answered.find(probe);
        // Of several answered queries only the highest revision protects its route: with 2 and 5
        // answered, the route of 5 is held here.
        if (found == answered.end() || revision > found->second.first) answered[probe] = {revision, routeKey(header)};
    }
    for (const auto& [probe, best] : answered) protectedRoutes.insert(best.second);

    std::vector<std::string> retired;
    std::set<std::string> retiredRoutes;
    for (const auto& [id, work] : next) {
        if (!isSupportedQuery(*work)) continue;
        const auto& header = work->packet.header();
        if (header.fields().routeRevision >= newest[probeKey(header)]) continue;
        // The route recorded as the source of this job stays, however old its query is.
        const auto source = sourceRoutes.find(jobKey(header));
        if (source != sourceRoutes.end() && header.fields().route == source->second.route) continue;
        const std::string key = routeKey(header);
        if (protectedRoutes.contains(key)) continue;
        retired.push_back(id);
        retiredRoutes.insert(key);
    }
    for (const auto& [id, work] : next) {
        if (work->receiptCache() && retiredRoutes.contains(routeKey(work->packet.header()))) retired.push_back(id);
    }
    // Erased only now, because the loops above were still walking next.
    for (const auto& id : retired) next.erase(id);
    return retired;
}

QCoro::Task<void> GroupMediaTransferState::save(Changes changes, std::set<std::string> removals, Check guard) {
    // The generation is read when the save is queued, not when it runs, so a close that begins in
    // between makes it refuse.
    const std::uint64_t generation = m_generation;
    Check current = [this, generation, guard] {
        if (m_restoring || m_closing || m_closed || m_generation != generation) return false;
        return !guard || guard();
    };
    // The chain runs one save after another, so each starts from the works the previous one left.
    // The captures are all handed to saveBody before the first wait.
    SharedResult<void> saving = m_chain.run(
        [this, changes = std::move(changes), removals = std::move(removals), current]() mutable -> QCoro::Task<void> {
            auto body = saveBody(std::move(changes), std::move(removals), current);
            co_await body;
        });
    co_await saving;
}

// Up to the commit, all changes are made to next and nextTally, so a refusal for a limit or a
// superseded query leaves works and journal as they were.
QCoro::Task<void> GroupMediaTransferState::saveBody(Changes changes, std::set<std::string> removals, Check current) {
    if (!current()) throw GroupAdmissionCancelled();
    // The text of a row that could not be restored is kept as it is; writing under its id would
    // lose it.
    for (const auto& [id, work] : changes) {
        if (m_unreadable.contains(id)) throw StateError("Stored group media needs an update");
    }
    const std::int64_t now = nowMs();
    Works next = m_works;
    for (const auto& id : removals) next.erase(id);
    for (auto& [id, work] : changes) {
        // The time is set once; a work that is saved again keeps its first one.
        if (work.created == 0) work.created = now;
        // The forwarded entries of the held work are merged in, so a change built from an older
        // copy cannot lose some. They are read from m_works because a removal may already have
        // taken the id out of next.
        if (isNotice(work)) {
            if (const WorkPtr* held = m_works.find(id)) work.forwarded.insert((*held)->forwarded.begin(), (*held)->forwarded.end());
        }
        next.assign(id, std::make_shared<const GroupMediaWork>(work));
    }
    const std::vector<std::string> retired = retireSupersededProbes(next);
    // Saving revision 2 of a query while 3 is held would retire it at once; the caller is told so
    // by an exception. A receipt cache that goes this way is dropped quietly.
    for (const auto& id : retired) {
        if (const auto* work = changes.find(id); work != nullptr && !work->receiptCache()) {
            throw GroupAdmissionCancelled();
        }
    }

    // Budgets: per owner before and after, the overall count and bytes.
    // Before is the tally of the works as they stand; after is that tally
    // with the works this save takes out or replaces taken off and the
    // works it puts in added, so a save costs what it changes.
    std::size_t unreadableBytes = 0;
    // Unreadable rows still take up storage, so they count toward the total, though no owner is
    // charged for them.
    for (const auto& [id, text] : m_unreadable) unreadableBytes += text.size();
    const std::string local = localId();
    const Tally& standing = tally(local);
    const std::map<std::string, Usage> before = standing.owners;
    const std::size_t oldTotal = unreadableBytes + standing.bytes;
    Tally nextTally{local, standing.rosters, standing.owners, standing.bytes, standing.others};
    std::map<std::string, Usage>& after = nextTally.owners;
    // The counters are unsigned, so a work has to be taken off under the same owner it was added
    // to. This is why tally is rebuilt whenever a roster has changed.
    const auto charge = [&](const GroupMediaWork& work, bool adding) {
        Usage& usage = after[budgetOwner(work, local)];
        const std::size_t bytes = work.bytes();
        if (adding) {
            ++usage.records;
            usage.bytes += bytes;
            nextTally.bytes += bytes;
            nextTally.others += work.queued() ? 0 : 1;
        } else {
            --usage.records;
            usage.bytes -= bytes;
            nextTally.bytes -= bytes;
            nextTally.others -= work.queued() ? 0 : 1;
        }
    };
    // A set, so that an id both removed and changed is taken off once.
    std::set<std::string> leaving(removals.begin(), removals.end());
    leaving.insert(retired.begin(), retired.end());
    for (const auto& [id, work] : changes) leaving.insert(id);
    for (const auto& id : leaving) {
        if (const WorkPtr* held = m_works.find(id)) charge(**held, false);
    }
    // A changed work was taken off in its old form above and is added in its new one: growing from
    // 100 to 140 bytes leaves the record count alone and adds 40 bytes.
    for (const auto& [id, work] : changes) {
        const WorkPtr* entering = next.find(id);
        if (entering == nullptr) continue;
        charge(**entering, true);
        const std::string& groupId = (*entering)->packet.header().fields().groupId;
        // The roster is noted beside the usage worked out under it, so that tally can tell later
        // whether the owners still hold.
        if (!nextTally.rosters.contains(groupId)) nextTally.rosters.emplace(groupId, roster(groupId));
    }
    std::erase_if(after, [](const auto& entry) { return entry.second.records == 0 && entry.second.bytes == 0; });
    // total includes the unreadable bytes and nextTally.bytes does not, so eviction lowers both.
    // others is a reference and updates the tally directly.
    std::size_t total = unreadableBytes + nextTally.bytes;
    std::size_t& others = nextTally.others;
    const auto full = [](const Usage& usage) {
        return usage.records > kMaxOwnerRecords || usage.bytes > kMaxOwnerBytes;
    };
    std::size_t fullOwners = 0;
    for (const auto& [owner, usage] : after) fullOwners += full(usage) ? 1 : 0;

    // Each work of the next state, in its order, with its owner's usage:
    // only a save past a limit walks them to evict receipt caches.
    std::vector<std::pair<std::string, Usage*>> visit;
    if (others > kMaxOther || total > kMaxTotalBytes || fullOwners > 0) {
        visit.reserve(next.size());
        // The pointers stay good because a std::map does not move its entries and none is erased
        // from after below this point.
        for (const auto& [id, work] : next) visit.emplace_back(id, &after[budgetOwner(*work, local)]);
    }
    std::vector<std::string> evicted;
    // Evicts in the order of the works and stops as soon as the limits hold. While an overall
    // limit is exceeded, a cache of any owner may go; after that, only those of owners still over
    // their own limit. Caches written by this save are spared.
    for (const auto& [id, owner] : visit) {
        const bool overallHolds = others <= kMaxOther && total <= kMaxTotalBytes;
        if (overallHolds && fullOwners == 0) break;
        const WorkPtr work = *next.find(id);
        if (!work->receiptCache() || changes.contains(id)) continue;
        Usage& usage = *owner;
        if (overallHolds && !full(usage)) continue;
        const bool wasFull = full(usage);
        --usage.records;
        usage.bytes -= work->bytes();
        // An owner two records over its limit is still full after the first eviction and leaves
        // the count at the second, provided its bytes fit as well.
        if (wasFull && !full(usage)) --fullOwners;
        total -= work->bytes();
        nextTally.bytes -= work->bytes();
        --others;
        next.erase(id);
        evicted.push_back(id);
    }

    std::size_t queued = 0;
    std::size_t queuedBlocks = 0;
    std::map<std::string, std::pair<std::size_t, std::size_t>> sources;
    for (const auto& [id, work] : next) {
        if (!work->queued()) continue;
        const bool block = work->packet.header().fields().kind == "block";
        ++queued;
        queuedBlocks += block ? 1 : 0;
        auto& counts = sources[work->via.value_or(work->packet.header().fields().sender)];
        (block ? counts.first : counts.second) += 1;
    }
    // The byte limit refuses only growth. With the total 50 over the limit, a save ending 20 over
    // passes and one ending 60 over throws, so a store that is too large can still shrink. The
    // counts have no such allowance.
    if (queued > kMaxQueued || queuedBlocks > kMaxQueuedBlocks || others > kMaxOther ||
        (total > kMaxTotalBytes && total > oldTotal)) {
        throw StateError("Group media storage busy");
    }
    // Every owner is held to the same rule, so the order they are asked in
    // does not change the outcome.
    for (const auto& [owner, grown] : after) {
        const auto held = before.find(owner);
        const Usage was = held == before.end() ? Usage{} : held->second;
        if ((grown.records > kMaxOwnerRecords && grown.records > was.records) ||
            (grown.bytes > kMaxOwnerBytes && grown.bytes > was.bytes)) {
            throw StateError("Group media sender storage busy");
        }
    }
    for (const auto& [source, counts] : sources) {
        if (counts.first > kMaxSourceBlocks || counts.second > kMaxSourceOther) throw StateError("Group media sender busy");
    }

    std::exception_ptr failure;
    try {
        std::map<std::string, std::string> writes;
        for (const auto& [id, work] : changes) {
            if (const WorkPtr* kept = next.find(id)) writes.emplace(id, (*kept)->toJson());
        }
        // Retired and evicted rows go in the same commit as the changes; left in the journal, they
        // would return with the next load.
        std::vector<std::string> deletes(removals.begin(), removals.end());
        deletes.insert(deletes.end(), retired.begin(), retired.end());
        deletes.insert(deletes.end(), evicted.begin(), evicted.end());
        auto committing = m_journal.commit(std::move(writes), std::move(deletes), current);
        co_await committing;
        // Asked once more because the close may have begun during the commit. A refusal here takes
        // the same path as a failed commit.
        if (!current()) throw GroupAdmissionCancelled();
    } catch (...) {
        failure = std::current_exception();
    }
    // Handled outside the catch block, since co_await is not allowed inside a handler.
    if (failure) {
        // Memory follows the journal again, whatever the commit left there.
        m_restoring = true;
        // An error of the reload is dropped in favour of the first failure. m_restoring then stays
        // true and later saves are refused until a start succeeds.
        try {
            auto reloading = load();
            co_await reloading;
        } catch (...) {
        }
        std::rethrow_exception(failure);
    }
    // Works and tally change with no wait in between, so nobody sees one without the other.
    m_works = std::move(next);
    m_tally = std::move(nextTally);
}

// An empty result means the group is missing, which keeps it apart from a group that has a
// manifest.
std::optional<std::string> GroupMediaTransferState::roster(const std::string& groupId) const {
    const GroupRecord* group = m_engine.state().tables.groups.find(groupId);
    if (group == nullptr || !*group) return std::nullopt;
    return (*group)->manifest();
}

// Returns the kept tally as long as the local id and the manifest of each group it counted are
// unchanged. A roster change can turn an owner from a member id into a signing text, and taking
// works off under the new name would miss the old entry. Otherwise all works are counted again.
const GroupMediaTransferState::Tally& GroupMediaTransferState::tally(const std::string& local) {
    bool valid = m_tally && m_tally->local == local;
    if (valid) {
        for (const auto& [groupId, manifest] : m_tally->rosters) {
            const GroupRecord* group = m_engine.state().tables.groups.find(groupId);
            const bool present = group != nullptr && *group;
            if (present != manifest.has_value() || (present && (*group)->manifest() != *manifest)) {
                valid = false;
                break;
            }
        }
    }
    if (valid) return *m_tally;
    Tally fresh{local, {}, {}, 0, 0};
    for (const auto& [id, work] : m_works) {
        Usage& usage = fresh.owners[budgetOwner(*work, local)];
        ++usage.records;
        usage.bytes += work->bytes();
        fresh.bytes += work->bytes();
        fresh.others += work->queued() ? 0 : 1;
        const std::string& groupId = work->packet.header().fields().groupId;
        if (!fresh.rosters.contains(groupId)) fresh.rosters.emplace(groupId, roster(groupId));
    }
    m_tally = std::move(fresh);
    return *m_tally;
}

QCoro::Task<void> GroupMediaTransferState::start() {
    auto loading = load();
    co_await loading;
}

QCoro::Task<void> GroupMediaTransferState::load() {
    auto reading = m_journal.load();
    const std::vector<std::pair<std::string, std::string>> rows = co_await reading;
    // Checked after the read, before memory is touched: a close that began meanwhile leaves the
    // works as they are.
    if (m_closing || m_closed) throw StateError("Group media closed");
    Works works;
    std::map<std::string, std::string> unreadable;
    for (const auto& [id, text] : rows) {
        try {
            works.assign(id, std::make_shared<const GroupMediaWork>(GroupMediaWork::restore(id, text)));
        } catch (const std::exception&) {
            unreadable.emplace(id, text);
        }
    }
    m_works = std::move(works);
    // The old tally described the works just replaced.
    m_tally.reset();
    m_unreadable = std::move(unreadable);
    // Set together with the new works, so live stays false until the stops below have been applied
    // to them.
    m_restoring = true;
    stoppedJobs.clear();
    for (const auto& [id, work] : m_works) {
        if (!isStop(*work)) continue;
        const auto& f = work->packet.header().fields();
        const GroupRecord* group = m_engine.state().tables.groups.find(f.groupId);
        if (group == nullptr) continue;
        const PeerProfile* sender = (*group)->member(f.sender);
        // A stop marks its job only if its sender is still a member and the packet authenticates
        // against that member's profile.
        if (sender == nullptr || !work->packet.authenticate(*sender)) continue;
        if (const auto job = dataJobKey(work->packet.header())) stoppedJobs.insert(*job);
    }
    auto replaying = restoreLocalStops();
    co_await replaying;
    // Reached only when the replay went through; an error there leaves the state restoring, and
    // the next start loads again.
    m_restoring = false;
}

// Applies this device's own stop notices, each once while its work is held; appliedLocalStops
// remembers which are done. Both load and a new stop call it, so it has to bear repeated runs.
QCoro::Task<void> GroupMediaTransferState::restoreLocalStops() {
    std::erase_if(appliedLocalStops, [this](const std::string& id) { return !m_works.contains(id); });
    const std::string local = localId();
    // Copied out first, because m_works may be replaced during the waits below.
    std::vector<std::pair<std::string, WorkPtr>> stops;
    for (const auto& [id, work] : m_works) {
        if (isNotice(*work) && isStop(*work) && work->packet.header().fields().sender == local) stops.emplace_back(id, work);
    }
    const PeerProfile localProfile = m_engine.inputs().localProfile ? m_engine.inputs().localProfile() : PeerProfile{};
    for (const auto& [id, work] : stops) {
        if (appliedLocalStops.contains(id)) continue;
        auto scope = m_engine.mediaStopScope(work->packet.header());
        // A stop without a scope is passed over but not marked as applied, so a later run tries it
        // again.
        if (!scope) continue;
        if (!work->packet.authenticate(localProfile)) throw FormatError("Invalid local stop intent");
        // Toward the author, this device was receiving and ends that; otherwise the post is its
        // own and the recipient is cancelled.
        if (scope->towardAuthor()) {
            auto cancelling = m_files.cancelReceiving(std::move(*scope));
            co_await cancelling;
        } else {
            auto cancelling = m_engine.cancelMediaRecipient(std::move(*scope));
            co_await cancelling;
        }
        // Marked only after the cancelling succeeded, so that a failure leaves the stop to the
        // next run.
        appliedLocalStops.insert(id);
    }
}

// Drops what memory remembers about works that are gone. Stops are not authenticated here as they
// are in load, but the set only narrows stoppedJobs and cannot add a job to it.
void GroupMediaTransferState::pruneMemory() {
    std::set<std::string> stopJobs;
    for (const auto& [id, work] : m_works) {
        if (!isStop(*work)) continue;
        if (const auto job = dataJobKey(work->packet.header())) stopJobs.insert(*job);
    }
    std::erase_if(stoppedJobs, [&stopJobs](const std::string& job) { return !stopJobs.contains(job); });
    std::erase_if(sourceRoutes, [this](const auto& entry) { return route(entry.second.route) == nullptr; });
    std::erase_if(appliedLocalStops, [this](const std::string& id) { return !m_works.contains(id); });
}

// Returns without waiting. A save still queued refuses when its turn comes, and one in the middle
// of its commit finds out at the check after it.
void GroupMediaTransferState::beginClose() {
    m_closing = true;
    ++m_generation;
}

}  // namespace ulvox
