/*
 * Keeps the signed updates that authors publish about their own earlier area posts, in memory and
 * in a store. An update whose original is known and live is held as associated and shown with that
 * post; one whose original is unknown waits as an orphan until link() is called with it. Changes
 * run through m_chain one after another, and admit() is the shared gate for restored, recovered
 * and newly retained frames, with write() and remove() below it. The store changes first and
 * m_frames and m_entries follow, so a failed write leaves memory as it was. Originals should be
 * answerable through m_originalPost before start() runs, because restored updates are matched
 * against them there.
 */
#include "ulvox_transport/mesh/area_update_journal.h"

#include <algorithm>
#include <exception>
#include <set>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/iso_time.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/mesh/mesh_log.h"
#include "ulvox_transport/mesh/mesh_store.h"

namespace ulvox {

namespace {

// Local bookkeeping that write() sets on the stored frame beside the body. start() and admit()
// read it back, so deadline, reception time, association and order survive a restart.
constexpr const char* kUpdateDeadlineKey = "_localDeadline";
constexpr const char* kUpdateReceivedKey = "_localReceivedAt";
constexpr const char* kUpdateAssociatedKey = "_localAssociated";
constexpr const char* kUpdateOrderKey = "_localUpdateOrder";

// A missing, non-integer, negative or too large order gives none, and the callers then fall back
// to a position of their own.
std::optional<std::int64_t> updateJournalOrder(const ValueMap& frame) {
    const auto* order = frame.get(kUpdateOrderKey).integer();
    if (order == nullptr || *order < 0 || *order > AreaUpdateJournal::kMaximumOrder) return std::nullopt;
    return *order;
}

// Missing keys never count as equal: without the null checks, two identities that both lack a key
// would match.
bool updateJournalSameKeys(const PeerProfile& a, const PeerProfile& b) {
    if (!a.identity || !b.identity) return false;
    const auto& signingA = a.identity->get("signing");
    const auto& recipientA = a.identity->get("recipient");
    return !signingA.isNull() && !recipientA.isNull() && signingA == b.identity->get("signing") &&
           recipientA == b.identity->get("recipient");
}

}  // namespace

AreaUpdateJournal::AreaUpdateJournal(ProtocolClockFunction now, OriginalPost originalPost,
                                     std::shared_ptr<GuardedMeshStore> store)
    : m_now(std::move(now)), m_originalPost(std::move(originalPost)), m_store(std::move(store)) {}

AreaUpdateJournal::~AreaUpdateJournal() = default;

// The rule that ties an update to its original: same author id and keys, same reach, alert and
// sos, and no degrees, location or express of its own. The original must not be an update itself,
// so updates cannot form chains.
bool AreaUpdateJournal::belongsTo(const AreaPost& original, const AreaPost& update) {
    return !original.update && update.update && update.id != original.id &&
           update.update->reference == original.id && update.author.id == original.author.id &&
           updateJournalSameKeys(original.author, update.author) && update.reach == original.reach &&
           update.alert == original.alert && update.sos == original.sos && !update.degrees && !update.location &&
           !update.express;
}

// Counts the associated updates of the original and refuses once a closing one (any status but
// info) is among them. The count therefore holds info updates alone when the limits are compared.
bool AreaUpdateJournal::hasRoom(const AreaPost& original, const AreaPost& update) const {
    std::size_t linked = 0;
    for (const auto& [id, entry] : m_entries) {
        if (!entry.associated || !belongsTo(original, entry.post)) continue;
        // Nothing follows a closing update.
        if (entry.post.update->status != AuthorUpdateStatus::info) return false;
        ++linked;
    }
    if (linked >= kUpdatesPerOriginal) return false;
    // For an alert or aid post, a further info update meets the tighter kInfoUpdatesPerAlert,
    // while a closing update is measured against kUpdatesPerOriginal only.
    if ((original.alert || original.aid) && update.update->status == AuthorUpdateStatus::info) {
        return linked < kInfoUpdatesPerAlert;
    }
    return true;
}

// Names the orphans that must go so that one more fits, first for this author and then for the
// whole journal. It removes nothing itself; admit() or write() does that.
std::vector<std::string> AreaUpdateJournal::orphanRoom(const std::string& author) const {
    std::set<std::string> chosen;
    std::vector<std::string> evictions;
    std::vector<std::string> ofAuthor;
    for (const auto& [id, entry] : m_entries) {
        if (!entry.associated && entry.post.author.id == author) ofAuthor.push_back(id);
    }
    if (ofAuthor.size() >= kOrphansPerAuthor) {
        // Leaves one place below the limit for the newcomer. With a limit of 3 and 4 held, 4 - (3
        // - 1) = 2 go, taken from the front of the map.
        for (std::size_t i = 0; i < ofAuthor.size() - (kOrphansPerAuthor - 1); ++i) {
            chosen.insert(ofAuthor[i]);
            evictions.push_back(ofAuthor[i]);
        }
    }
    std::vector<std::string> others;
    for (const auto& [id, entry] : m_entries) {
        // Orphans already chosen above are left out, so they are neither counted against the
        // overall limit nor named twice.
        if (!entry.associated && !chosen.contains(id)) others.push_back(id);
    }
    if (others.size() >= kOrphanLimit) {
        for (std::size_t i = 0; i < others.size() - (kOrphanLimit - 1); ++i) evictions.push_back(others[i]);
    }
    return evictions;
}

std::size_t AreaUpdateJournal::associatedCount() const {
    return static_cast<std::size_t>(
        std::count_if(m_entries.begin(), m_entries.end(), [](const auto& entry) { return entry.second.associated; }));
}

std::optional<ProtocolTime> AreaUpdateJournal::relayDeadline(const std::string& id) const {
    const auto* entry = m_entries.find(id);
    if (entry == nullptr) return std::nullopt;
    return entry->deadline;
}

std::vector<std::string> AreaUpdateJournal::ids() const {
    std::vector<std::string> ids;
    for (const auto& [id, entry] : m_entries) ids.push_back(id);
    return ids;
}

// An expired post gets no updates, even while its entries still wait for prune().
std::vector<AreaPost> AreaUpdateJournal::updatesFor(const AreaPost& post) const {
    std::vector<AreaPost> updates;
    if (!(post.deadline > m_now())) return updates;
    for (const auto& [id, entry] : m_entries) {
        if (entry.associated && belongsTo(post, entry.post)) updates.push_back(entry.post);
    }
    return updates;
}

AreaPost AreaUpdateJournal::decorate(const AreaPost& post) const { return post.withUpdates(updatesFor(post)); }

QCoro::Task<void> AreaUpdateJournal::start() {
    auto started = m_chain.run([this]() -> QCoro::Task<void> {
        if (m_closed) throw StateError(kClosed);
        auto loading = m_store->load();
        const auto texts = co_await loading;
        struct Collected {
            std::int64_t order = 0;
            std::string id;
            ValueMap frame;
        };
        // Everything is read before anything is admitted, because admission depends on the order
        // among updates and the store's listing need not follow it.
        std::vector<Collected> collected;
        for (const auto& text : texts) {
            std::optional<std::string> id;
            bool unreadable = false;
            try {
                auto frame = MeshWire::restore(text);
                const auto body = MeshWire::body(frame);
                const auto* bodyId = body.get("id").text();
                if (bodyId == nullptr) throw FormatError("Invalid saved update");
                id = *bodyId;
                // Without a usable stored order the update takes its position among those read so
                // far: the third readable one gets 2.
                const auto order = updateJournalOrder(frame).value_or(static_cast<std::int64_t>(collected.size()));
                collected.push_back(Collected{order, *id, std::move(frame)});
            } catch (const Error& error) {
                qCDebug(lcMesh) << "saved update unreadable:" << error.what();
                unreadable = true;
            }
            // The removal waits until after the handler because co_await is not allowed inside a
            // catch block. A text whose id could not be read stays in the store, since there is no
            // key to remove it by.
            if (unreadable && id) {
                auto removing = m_store->remove(*id);
                co_await removing;
            }
        }
        // Replays the earlier order. If a closing update came back first, hasRoom() would refuse
        // the info updates that preceded it, and they would be removed below.
        std::stable_sort(collected.begin(), collected.end(),
                         [](const Collected& a, const Collected& b) { return a.order < b.order; });
        for (auto& record : collected) {
            bool admitted = false;
            try {
                const auto* deadlineText = record.frame.get(kUpdateDeadlineKey).text();
                const auto deadline = deadlineText == nullptr ? std::nullopt : parseIsoTime(*deadlineText);
                if (deadline) {
                    auto admitting = admit(record.frame, *deadline, {}, true);
                    const auto admission = co_await admitting;
                    admitted = admission.admitted;
                }
            } catch (const Error& error) {
                qCDebug(lcMesh) << "saved update refused:" << error.what();
            }
            // A missing or malformed deadline, a refusal and a caught error all end here, and the
            // saved copy is dropped.
            if (!admitted) {
                auto removing = remove(record.id);
                co_await removing;
            }
        }
    });
    co_await started;
}

QCoro::Task<void> AreaUpdateJournal::recover(ValueMap frame, ProtocolTime deadline) {
    auto recovered = m_chain.run([this, frame = std::move(frame), deadline]() -> QCoro::Task<void> {
        if (m_closed) throw StateError(kClosed);
        auto admitting = admit(frame, deadline, {}, true);
        co_await admitting;
    });
    co_await recovered;
}

// Unlike start() and recover(), this passes restoring as false, so an expired update is refused
// and the reception time is now. The ingress is asked several times on the way, since the caller
// may stop while the work waits.
QCoro::Task<AreaUpdateAdmission> AreaUpdateJournal::retain(ValueMap frame, ProtocolTime deadline, Ingress ingress) {
    auto retained = m_chain.run(
        [this, frame = std::move(frame), deadline, ingress = std::move(ingress)]() -> QCoro::Task<AreaUpdateAdmission> {
            if (m_closed) throw StateError(kClosed);
            auto admitting = admit(frame, deadline, ingress, false);
            auto admission = co_await admitting;
            co_return admission;
        });
    auto admission = co_await retained;
    co_return admission;
}

QCoro::Task<AreaUpdateAdmission> AreaUpdateJournal::admit(ValueMap frame, ProtocolTime deadline, Ingress ingress,
                                                          bool restoring) {
    if (ingress && !ingress()) co_return AreaUpdateAdmission::refused();
    const auto body = MeshWire::body(frame);
    const auto* id = body.get("id").text();
    const auto* lifetime = body.get("lifetimeMs").integer();
    if (body.get("version") != Value(4) || body.get("kind") != Value("public") || id == nullptr || id->empty() ||
        utf16Length(*id) > kMaximumIdLength || lifetime == nullptr || *lifetime < 1 ||
        *lifetime > kMaximumLifetimeMs) {
        co_return AreaUpdateAdmission::refused();
    }
    const auto now = m_now();
    // The deadline may not lie further ahead than the lifetime stated in the body. With lifetimeMs
    // 60000, a deadline 61 seconds away gives 61000 and is refused. A past deadline gives a
    // negative number, passes here and is judged further down.
    const auto ahead = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    if (ahead > *lifetime) co_return AreaUpdateAdmission::refused();

    // A restored update keeps its stored reception time; otherwise a restart would make it look
    // newly received.
    ProtocolTime receivedAt = now;
    if (restoring) {
        if (const auto* text = frame.get(kUpdateReceivedKey).text()) {
            if (const auto stored = parseIsoTime(*text)) receivedAt = *stored;
        }
    }
    const auto post = AreaPost::parse(body, receivedAt, deadline);
    if (!post.isUpdate() || !post.author.identity) co_return AreaUpdateAdmission::refused();
    // The author id must be the one derived from the identity in the body, and the signature is
    // then checked with that same identity. An identity from which no id can be derived is a
    // refusal, not an error.
    try {
        if (MeshIdentity::publicId(*post.author.identity) != post.author.id) co_return AreaUpdateAdmission::refused();
    } catch (const Error&) {
        co_return AreaUpdateAdmission::refused();
    }
    if (!MeshWire::verify(frame, *post.author.identity)) co_return AreaUpdateAdmission::refused();
    if (ingress && !ingress()) co_return AreaUpdateAdmission::refused();

    // An id already held is never overwritten. The same canonical body counts as admitted, a
    // different one is refused, and in both cases nothing is written and no post is returned.
    if (const auto* kept = m_frames.find(post.id)) {
        AreaUpdateAdmission repeated;
        repeated.admitted = kept->get("_canonicalBody") == frame.get("_canonicalBody");
        co_return repeated;
    }
    const auto original = m_originalPost(post.update->reference);
    const bool linkable = original && original->deadline > now && belongsTo(*original, post);
    // An expired update comes back only during a restore, when it was saved as associated and its
    // original is still live. This agrees with prune(), where an associated update lasts as long
    // as its original.
    if (!(deadline > now)) {
        if (!restoring || !linkable || !frame.get(kUpdateAssociatedKey).isTrue()) {
            co_return AreaUpdateAdmission::refused();
        }
    }
    // A known original that does not fit, has expired or has no room means refusal; waiting as an
    // orphan is for updates whose original is unknown.
    if (original && (!linkable || !hasRoom(*original, post))) co_return AreaUpdateAdmission::refused();

    if (linkable) {
        if (associatedCount() >= kAssociatedLimit) co_return AreaUpdateAdmission::refused();
        // Passed on no longer than the original lives: an update until 12:00 on a post until 11:30
        // gets 11:30.
        const auto relay = std::min(deadline, original->deadline);
        auto writing = write(frame, post, relay, true, {}, ingress);
        if (!co_await writing) co_return AreaUpdateAdmission::refused();
        // The original may have gone while the store wrote.
        const auto again = m_originalPost(post.update->reference);
        if (again && again->deadline > m_now() && belongsTo(*again, post)) {
            AreaUpdateAdmission linked;
            linked.admitted = true;
            linked.post = decorate(*again);
            co_return linked;
        }
        // The write already succeeded, so the update has to be taken out of store and memory again
        // before refusing.
        auto removing = remove(post.id);
        co_await removing;
        co_return AreaUpdateAdmission::refused();
    }

    // Limits how many orphans one author may have waiting for the same reference. This refuses the
    // newcomer, whereas the wider limits in orphanRoom() evict held ones.
    std::size_t sameReference = 0;
    for (const auto& [keptId, entry] : m_entries) {
        if (!entry.associated && entry.post.author.id == post.author.id &&
            entry.post.update->reference == post.update->reference) {
            ++sameReference;
        }
    }
    if (sameReference >= kOrphansPerReference) co_return AreaUpdateAdmission::refused();
    auto evictions = orphanRoom(post.author.id);
    // Without an ingress the evicted orphans are removed one by one before the write. With one,
    // they travel with the guarded put, so a refused commit leaves them in memory.
    if (!ingress) {
        for (const auto& evicted : evictions) {
            auto removing = remove(evicted);
            co_await removing;
        }
        evictions.clear();
    }
    auto writing = write(frame, post, deadline, false, std::move(evictions), ingress);
    AreaUpdateAdmission orphan;
    orphan.admitted = co_await writing;
    co_return orphan;
}

QCoro::Task<bool> AreaUpdateJournal::write(ValueMap frame, AreaPost post, ProtocolTime deadline, bool associated,
                                           std::vector<std::string> evictions, Ingress ingress) {
    // An update already held keeps its order, then a valid order in the frame counts, and
    // otherwise the next free one is used. Linking an orphan therefore does not change its place
    // after a restart.
    std::int64_t order = m_nextOrder;
    const auto* kept = m_frames.find(post.id);
    if (const auto keptOrder = kept == nullptr ? std::nullopt : updateJournalOrder(*kept)) {
        order = *keptOrder;
    } else if (const auto givenOrder = updateJournalOrder(frame)) {
        order = *givenOrder;
    }
    ValueMap stored = frame;
    stored.set(kUpdateDeadlineKey, isoTimeText(deadline));
    stored.set(kUpdateReceivedKey, isoTimeText(post.receivedAt));
    stored.set(kUpdateAssociatedKey, associated);
    stored.set(kUpdateOrderKey, order);
    auto text = MeshWire::storedText(stored);
    if (!ingress) {
        auto putting = m_store->put(post.id, std::move(text));
        co_await putting;
    } else {
        // Returning false, here or after the commit, leaves m_frames, m_entries and m_nextOrder
        // untouched.
        if (!ingress()) co_return false;
        auto committing = m_store->putGuarded(post.id, std::move(text), ingress, evictions);
        if (!co_await committing) co_return false;
        for (const auto& evicted : evictions) {
            m_frames.erase(evicted);
            m_entries.erase(evicted);
        }
    }
    // Stays above every order written so far: with 4 next, a restored order 9 makes it 10, and a
    // later rewrite of order 2 leaves it at 10.
    m_nextOrder = std::max(m_nextOrder, order + 1);
    // Copied because post is moved into its entry below, while the id is still needed as the key.
    const auto id = post.id;
    m_frames.assign(id, std::move(stored));
    m_entries.assign(id, Entry{std::move(post), deadline, associated});
    co_return true;
}

// Memory forgets the update after the store has; if the store throws, the entry stays and a later
// prune() can try again.
QCoro::Task<void> AreaUpdateJournal::remove(std::string id) {
    auto removing = m_store->remove(id);
    co_await removing;
    m_frames.erase(id);
    m_entries.erase(id);
}

// Called with an original that has become known: its waiting orphans are associated where they fit
// and dropped where they do not. Returns the original with its updates.
QCoro::Task<AreaPost> AreaUpdateJournal::link(AreaPost original) {
    auto linked = m_chain.run([this, original = std::move(original)]() -> QCoro::Task<AreaPost> {
        if (m_closed) throw StateError(kClosed);
        // Walks a snapshot of the ids, since write() and remove() change the map during the loop.
        // Post and deadline are copied for the same reason.
        for (const auto& id : ids()) {
            const auto* entry = m_entries.find(id);
            if (entry == nullptr || entry->associated || entry->post.update->reference != original.id) continue;
            const auto post = entry->post;
            const auto deadline = entry->deadline;
            // hasRoom() is asked anew for each orphan, so those linked earlier in this loop
            // already count, and a closing update shuts out the ones after it.
            if (belongsTo(original, post) && deadline > m_now() && hasRoom(original, post)) {
                auto writing = write(*m_frames.find(id), post, std::min(deadline, original.deadline), true, {}, {});
                co_await writing;
            } else {
                auto removing = remove(id);
                co_await removing;
            }
        }
        auto decorated = decorate(original);
        co_return decorated;
    });
    auto decorated = co_await linked;
    co_return decorated;
}

QCoro::Task<void> AreaUpdateJournal::prune() {
    // The router prunes every second: an empty journal with nothing queued
    // has nothing to look at.
    if (!m_closed && m_chain.isIdle() && m_entries.empty()) co_return;
    auto pruned = m_chain.run([this]() -> QCoro::Task<void> {
        if (m_closed) throw StateError(kClosed);
        for (const auto& id : ids()) {
            const auto* entry = m_entries.find(id);
            if (entry == nullptr) continue;
            const auto now = m_now();
            bool drop = false;
            if (!entry->associated) {
                drop = !(entry->deadline > now);
            } else {
                // An associated update depends on its original alone; its own relay deadline is
                // not looked at. It goes when the original is gone, expired or no longer matches.
                const auto original = m_originalPost(entry->post.update->reference);
                drop = !original || !(original->deadline > now) || !belongsTo(*original, entry->post);
            }
            if (drop) {
                auto removing = remove(id);
                co_await removing;
            }
        }
    });
    co_await pruned;
}

// Adds the accepted map to a held frame and returns the new frame, or none when the id is not
// held. The work is done on a copy, so a failed put leaves the kept frame unchanged.
QCoro::Task<std::optional<ValueMap>> AreaUpdateJournal::recordCustody(std::string id, ValueMap accepted) {
    auto recorded = m_chain.run(
        [this, id = std::move(id), accepted = std::move(accepted)]() -> QCoro::Task<std::optional<ValueMap>> {
            if (m_closed) throw StateError(kClosed);
            std::optional<ValueMap> updated;
            const auto* kept = m_frames.find(id);
            if (kept == nullptr) co_return updated;
            ValueMap copy = *kept;
            copy.set("_accepted", accepted);
            auto putting = m_store->put(id, MeshWire::storedText(copy));
            co_await putting;
            m_frames.assign(id, copy);
            updated = std::move(copy);
            co_return updated;
        });
    auto updated = co_await recorded;
    co_return updated;
}

QCoro::Task<void> AreaUpdateJournal::clear() {
    auto cleared = m_chain.run([this]() -> QCoro::Task<void> {
        if (m_closed) throw StateError(kClosed);
        auto clearing = m_store->clear();
        co_await clearing;
        m_frames.clear();
        m_entries.clear();
        // Lists the store again after clearing, so that entries which survived are reported as an
        // error instead of passing for an empty journal.
        auto listing = m_store->load();
        const auto remaining = co_await listing;
        if (!remaining.empty()) throw StateError(kUnreadableRemain);
    });
    co_await cleared;
}

QCoro::Task<void> AreaUpdateJournal::close() {
    const auto drained = m_chain.drained();
    co_await drained;
    // Set after the wait, so work that runs during it is not refused; operations that run later
    // throw kClosed.
    m_closed = true;
}

}  // namespace ulvox
