/*
 * Keeps one account's private rooms as rows of the feature_records table, where the namespace
 * tells what a row is and which room it belongs to. The account's writes go through change(),
 * which runs a set of steps in one transaction and commits only if the caller's check still holds
 * at the end. Changes built on a room record first compare the stored encoding with the one the
 * caller worked from, so work on an outdated record is refused. Rows that depend on each other,
 * such as a text, its replay window and its outbox packet, are saved in the same transaction.
 * Reads skip that machinery and return pages of up to 24 rows.
 */
#include "ulvoxen_app/rooms/private_room_store.h"

#include <memory>
#include <utility>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_replay_window.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/model/message_admission.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

namespace ulvox::rooms {

namespace {

// What every step of a change sees: the transaction's database, the
// caller's check asked from the worker, and the store clock's time.
struct RoomChange {
    SqlDatabase& db;
    AdmissionCheck ask;
    std::int64_t now;

    // Steps call this again after reads and before writes, so a change that is no longer wanted
    // stops early. The exception leaves the job before its commit is reached. An empty check
    // passes.
    void require() const {
        if (ask && !ask()) throw FeatureAdmissionCancelled();
    }
};

// No row gives nullopt, while a row with empty data gives an empty string, so callers can tell the
// two apart. Inside a change it also sees what earlier steps of the same transaction wrote, which
// is what confirm() relies on.
std::optional<std::string> readRow(SqlDatabase& db, const std::string& ns, const std::string& id) {
    auto statement = db.prepare("SELECT data FROM feature_records WHERE namespace = ?1 AND id = ?2");
    statement.bindAll(ns, id);
    if (!statement.step()) return std::nullopt;
    return statement.text(0);
}

// A plain INSERT on purpose where the row must be new: the pair of namespace and ID is unique (the
// ON CONFLICT clause in replaceRow() needs that), so a second insert under the same key fails
// instead of overwriting.
void insertRow(const RoomChange& change, const std::string& ns, const std::string& id, const std::string& data) {
    change.db.prepare("INSERT INTO feature_records (namespace, id, data, updated) VALUES (?1, ?2, ?3, ?4)")
        .bindAll(ns, id, data, change.now)
        .run();
}

// Writes the row whether or not it exists, and moves `updated` to this change's time as well.
// Callers that must not overwrite a row have to check it first or use insertRow().
void replaceRow(const RoomChange& change, const std::string& ns, const std::string& id, const std::string& data) {
    change.db
        .prepare("INSERT INTO feature_records (namespace, id, data, updated) VALUES (?1, ?2, ?3, ?4) "
                 "ON CONFLICT (namespace, id) DO UPDATE SET data = excluded.data, updated = excluded.updated")
        .bindAll(ns, id, data, change.now)
        .run();
}

// Deleting an absent row is no error, so a caller that needs the row to have existed must read it
// beforehand.
void deleteRow(const RoomChange& change, const std::string& ns, const std::string& id) {
    change.db.prepare("DELETE FROM feature_records WHERE namespace = ?1 AND id = ?2").bindAll(ns, id).run();
}

// The row must hold exactly `expected` (none: be gone).
void confirm(const RoomChange& change, const std::string& ns, const std::string& id,
             const std::optional<std::string>& expected, const char* message = nullptr) {
    // Two empty optionals compare equal, so an expected nullopt matches a missing row. Without a
    // message a mismatch counts as a cancelled change; with one it becomes a StateError that
    // carries the text.
    if (readRow(change.db, ns, id) == expected) return;
    if (message != nullptr) throw StateError(message);
    throw FeatureAdmissionCancelled();
}

// Builds the namespaces of one account. `rooms` is the namespace of the room records and also the
// root of the others, so a room's parts become root:room:part. That must stay the same layout as
// in privateRoomNamespace(), and dispatchPage() and eraseTextRows() depend on the endings :outbox
// and :messages.
struct Names {
    std::string rooms;

    std::string tags() const { return rooms + ":tags"; }
    std::string part(const std::string& room, const std::string& name) const { return rooms + ":" + room + ":" + name; }
    std::string outbox(const std::string& room) const { return part(room, "outbox"); }
    std::string members(const std::string& room) const { return part(room, "members"); }
    std::string removed(const std::string& room) const { return part(room, "removed"); }
    std::string rotation(const std::string& room) const { return part(room, "rotation"); }
    std::string messages(const std::string& room) const { return part(room, "messages"); }
    // The revision is part of the namespace, so an author starts with no stored window in each new
    // revision and sequence numbers of different revisions never meet.
    std::string replay(const std::string& room, std::int64_t revision) const {
        return part(room, "replay:" + std::to_string(revision));
    }
    // Ends in :outbox-index and not in :outbox, so the suffix test in dispatchPage() does not take
    // the cursor row for a queued packet.
    std::string cursor() const { return part("dispatch", "outbox-index"); }
};

// Works as compare and swap on the room record: `expected` is the encoding the caller read
// earlier, and a record that was changed or is gone since then cancels the change. It must run
// before the steps that write, because they were computed from that encoding.
void expectRoom(const RoomChange& change, const Names& names, const std::string& room, const std::string& expected) {
    change.require();
    if (readRow(change.db, names.rooms, room) != expected) throw FeatureAdmissionCancelled();
    change.require();
}

std::int64_t countRows(SqlDatabase& db, const char* sql, const std::string& ns) {
    auto statement = db.prepare(sql);
    statement.bindAll(ns);
    if (!statement.step()) throw StateError(kRoomSendQueueFull);
    return statement.integer(0);
}

// Puts a packet into the room's outbox within the running change, so it is queued only if the rest
// of the change commits. Repeating the call with the same packet does nothing, even when the
// outbox is full; a different packet under the same ID is an error.
void reserve(const RoomChange& change, const Names& names, const std::string& room,
             const PrivateRoomQueuedPacket& entry) {
    const std::string ns = names.outbox(room);
    const std::string id = entry.storageId();
    const std::string data = entry.encoding();
    if (const auto existing = readRow(change.db, ns, id)) {
        if (*existing != data) throw StateError(kSendReservationChanged);
        return;
    }
    // Only packets of kind message are held to the limits, and the count leaves out rows whose ID
    // starts with k:. Key updates therefore neither use up the room for messages nor get refused
    // because messages fill the outbox.
    if (entry.kind() == PrivateRoomMeshKind::message) {
        std::int64_t queued = 0;
        try {
            queued = countRows(change.db, "SELECT COUNT(*) FROM feature_records WHERE namespace = ?1 AND "
                                          "substr(id, 1, 2) != 'k:'", ns);
        } catch (const Error&) {
            throw StateError(kRoomSendQueueFull);
        }
        // Refuses once the count has reached the limit: with a limit of 10, 9 queued rows let one
        // more in and 10 do not.
        if (queued > kRoomOutboxLimit - 1) throw StateError(kRoomSendQueueFull);
        // Message packets that are not texts have a second limit of their own, counted without the
        // k: and t: rows. They pass both limits, so they can take only a part of the outbox and
        // leave the rest to texts.
        if (!entry.isText()) {
            const std::int64_t frames = countRows(
                change.db,
                "SELECT COUNT(*) FROM feature_records WHERE namespace = ?1 AND substr(id, 1, 2) NOT IN ('k:', 't:')",
                ns);
            if (frames > kRoomMembershipFrameLimit - 1) throw StateError(kRoomSendQueueFull);
        }
    }
    insertRow(change, ns, id, data);
    confirm(change, ns, id, data, kRoomWriteUnconfirmed);
}

// Makes a room reachable under a new tag and no longer under the old one, in the same transaction
// as the record that uses it. The new tag is inserted and not replaced, so a tag that already
// leads to a room makes the change fail instead of redirecting it.
void moveTag(const RoomChange& change, const Names& names, const std::string& room, const Bytes& oldTag,
             const Bytes& newTag) {
    const std::string oldId = base64Encode(oldTag);
    const std::string newId = base64Encode(newTag);
    // A missing row compares unequal to `room`, so this covers an unknown old tag as well as one
    // that leads to another room. Equal tags are refused because the insert below would collide
    // with the row still present.
    if (oldId == newId || readRow(change.db, names.tags(), oldId) != room)
        throw StateError(kOriginalRevisionUnavailable);
    change.require();
    insertRow(change, names.tags(), newId, room);
    deleteRow(change, names.tags(), oldId);
    confirm(change, names.tags(), newId, room);
    confirm(change, names.tags(), oldId, std::nullopt);
}

// Records a text and its sequence number together; sendText() and receiveText() share it and
// differ in `own`. False means that the text was already stored or the replay window did not
// accept its sequence, and in both cases nothing has been written.
bool insertText(const RoomChange& change, const Names& names, const std::string& room, const PrivateRoomText& text,
                bool own) {
    if (text.membership.room() != room) throw FormatError(kWrongRoom);
    const std::string messages = names.messages(room);
    if (readRow(change.db, messages, text.id)) return false;
    // The window belongs to one author in one revision, taken from the membership inside the text
    // and not from the current room record.
    const std::string replay = names.replay(room, text.membership.revision());
    const auto stored = readRow(change.db, replay, text.author());
    std::optional<Value> window;
    if (stored) window = parseJson(*stored);
    // Points into `window`, which must stay alive and unchanged until advance() has used it. It is
    // null for the first text of an author in a revision; a stored value that is not a map is an
    // error and is not treated as a first text.
    const ValueMap* windowMap = window ? window->map() : nullptr;
    if (window && windowMap == nullptr) throw FormatError("Invalid group replay window");
    const auto advanced = GroupReplayWindow::advance(windowMap, text.sequence);
    change.require();
    if (!advanced) return false;
    // The order name, text, own is the stored format that messages() checks item by item when it
    // reads the row back. A change here makes existing lines unreadable unless that reader accepts
    // both forms.
    const std::string line =
        toJsonText(Value(Value::List{Value(text.membership.name()), Value(text.text), Value(own)}));
    const std::string windowText = toJsonText(Value(*advanced));
    insertRow(change, messages, text.id, line);
    replaceRow(change, replay, text.author(), windowText);
    confirm(change, messages, text.id, line, kRoomWriteUnconfirmed);
    confirm(change, replay, text.author(), windowText, kRoomWriteUnconfirmed);
    change.require();
    return true;
}

// A room has at most one rotation, because its row uses the fixed ID "active"; nullopt means that
// none is running.
std::optional<PrivateRoomRotation> readRotation(SqlDatabase& db, const Names& names, const std::string& room) {
    const auto row = readRow(db, names.rotation(room), "active");
    if (!row) return std::nullopt;
    return PrivateRoomRotation::decode(*row);
}

// Reads up to 24 rows in ID order. `after` is the last ID of the page before and is itself left
// out, so 60 rows come as 24, 24 and 12. Since the ID is only compared, a page can continue from a
// row that has been deleted meanwhile.
std::vector<std::pair<std::string, std::string>> page(SqlDatabase& db, const std::string& ns,
                                                      const std::optional<std::string>& after) {
    auto statement =
        after ? db.prepare("SELECT id, data FROM feature_records WHERE namespace = ?1 AND id > ?2 ORDER BY id ASC "
                           "LIMIT 24")
              : db.prepare("SELECT id, data FROM feature_records WHERE namespace = ?1 ORDER BY id ASC LIMIT 24");
    statement.bind(1, ns);
    if (after) statement.bind(2, *after);
    std::vector<std::pair<std::string, std::string>> rows;
    while (statement.step()) rows.emplace_back(statement.text(0), statement.text(1));
    return rows;
}

}  // namespace

std::string privateRoomNamespace(const std::string& account, const std::string& room, const std::string& part) {
    return std::string(kRoomNamespacePrefix) + account + ":" + room + ":" + part;
}

// An empty account is refused because its name is what separates the namespaces of different
// accounts. Without a clock the system wall clock is used.
PrivateRoomStore::PrivateRoomStore(DatabaseService& database, std::string account, ProtocolClockFunction clock)
    : m_database(database), m_account(std::move(account)), m_clock(std::move(clock)) {
    if (m_account.empty()) throw ArgumentError(kMissingRoomAccount);
    if (!m_clock) m_clock = &ProtocolClock::systemWallClock;
    m_rooms = kRoomNamespacePrefix + m_account;
}

std::int64_t PrivateRoomStore::nowMilliseconds() const { return roomMilliseconds(m_clock()); }

// Runs `steps` as one transaction on the database and hands back their result. The check is asked
// before the job is queued, when the transaction has opened, and after the last step, so waiting
// in the queue cannot carry an unwanted change through. Any exception skips the commit.
template <typename R, typename Steps>
QCoro::Task<R> PrivateRoomStore::change(Check current, Steps steps) {
    // Lives in the coroutine frame, so it covers the whole change from before the first check
    // until the job has finished.
    const DatabaseService::MessageMutation mutation(m_database);
    if (!admits(current)) throw FeatureAdmissionCancelled();
    const auto check = std::make_shared<const AdmissionCheck>(std::move(current));
    // The time is taken here, before the job is queued, so all rows of a change get the same
    // `updated` value however long the job waits. The job holds its own copies and no pointer to
    // the store.
    auto job = [steps = std::move(steps), ask = m_database.checkOnLoop(check),
                now = nowMilliseconds()](SqlDatabase& db) -> R {
        const RoomChange change{db, ask, now};
        SqlTransaction transaction(db);
        change.require();
        if constexpr (std::is_void_v<R>) {
            steps(change);
            change.require();
            transaction.commit();
        } else {
            // The result is built before the commit but returned only after it, so a caller that
            // receives a value knows the change was saved.
            R result = steps(change);
            change.require();
            transaction.commit();
            return result;
        }
    };
    auto running = m_database.run(std::move(job));
    if constexpr (std::is_void_v<R>) {
        co_await running;
    } else {
        co_return co_await running;
    }
}

// Finds out whether the account has a room at all, so that rooms() can answer without the database
// when it has none. One row is enough to tell.
QCoro::Task<void> PrivateRoomStore::readInitialPresence(std::function<bool()> current) {
    if (!admits(current)) throw FeatureAdmissionCancelled();
    auto reading = m_database.runQuick([ns = m_rooms](SqlDatabase& db) {
        auto statement = db.prepare("SELECT id FROM feature_records WHERE namespace = ?1 LIMIT 1");
        statement.bind(1, ns);
        return statement.step();
    });
    const bool any = co_await reading;
    if (!admits(current)) throw FeatureAdmissionCancelled();
    // Set only while still unknown: createRoom() may have finished during the wait, and writing an
    // older "none" over its "some" would make rooms() hide the new room.
    if (m_presence == Presence::unknown) m_presence = any ? Presence::some : Presence::none;
}

QCoro::Task<std::optional<std::string>> PrivateRoomStore::room(std::string id, Check current) {
    if (!admits(current)) throw FeatureAdmissionCancelled();
    auto reading = m_database.runQuick([ns = m_rooms, id](SqlDatabase& db) { return readRow(db, ns, id); });
    co_return co_await reading;
}

QCoro::Task<std::vector<PrivateRoomStore::RoomRow>> PrivateRoomStore::rooms(std::optional<std::string> after,
                                                                            Check current) {
    // This shortcut comes before the check, so a caller that is no longer wanted gets an empty
    // list here instead of an exception. An unknown presence still goes to the database.
    if (m_presence == Presence::none) co_return std::vector<RoomRow>{};
    if (!admits(current)) throw FeatureAdmissionCancelled();
    auto reading = m_database.run([ns = m_rooms, after](SqlDatabase& db) { return page(db, ns, after); });
    const auto rows = co_await reading;
    std::vector<RoomRow> out;
    out.reserve(rows.size());
    for (const auto& [id, data] : rows) out.push_back(RoomRow{data, id});
    co_return out;
}

QCoro::Task<std::optional<std::string>> PrivateRoomStore::roomForTag(Bytes tag) {
    auto reading = m_database.runQuick(
        [ns = Names{m_rooms}.tags(), id = base64Encode(tag)](SqlDatabase& db) { return readRow(db, ns, id); });
    co_return co_await reading;
}

// Saves the record, its tag and an optional join packet together, so there is no room without a
// tag and no queued join for a room that was not saved. An ID already in use is refused.
QCoro::Task<void> PrivateRoomStore::createRoom(std::string id, std::string encoding, Check current, Bytes tag,
                                               std::optional<PrivateRoomQueuedPacket> join) {
    const Names names{m_rooms};
    auto creating = change<void>(std::move(current), [names, id, encoding, tag, join](const RoomChange& change) {
        if (readRow(change.db, names.rooms, id)) throw StateError(kRoomAlreadyExists);
        change.require();
        const std::string tagId = base64Encode(tag);
        insertRow(change, names.rooms, id, encoding);
        insertRow(change, names.tags(), tagId, id);
        if (join) reserve(change, names, id, *join);
        confirm(change, names.rooms, id, encoding);
        confirm(change, names.tags(), tagId, id);
    });
    co_await creating;
    // Reached only when the change has committed; a failed creation leaves the presence as it was.
    m_presence = Presence::some;
}

// Replaces the record if it still has the encoding `expected`, along with the optional parts of
// the replacement. The tag moves only when both the original and the new one are given.
QCoro::Task<void> PrivateRoomStore::replaceRoom(std::string id, std::string expected, std::string encoding,
                                                Check current, Replacement replacement) {
    const Names names{m_rooms};
    auto replacing = change<void>(std::move(current), [names, id, expected, encoding,
                                                       replacement](const RoomChange& change) {
        expectRoom(change, names, id, expected);
        if (replacement.originalTag && replacement.newTag)
            moveTag(change, names, id, *replacement.originalTag, *replacement.newTag);
        // The old request goes before the new one is reserved, so it no longer takes up a place in
        // the count or the ID that reserve() looks at.
        if (replacement.joinedRequest) {
            deleteRow(change, names.outbox(id), *replacement.joinedRequest);
            confirm(change, names.outbox(id), *replacement.joinedRequest, std::nullopt);
            change.require();
        }
        if (replacement.join) reserve(change, names, id, *replacement.join);
        replaceRow(change, names.rooms, id, encoding);
        confirm(change, names.rooms, id, encoding);
    });
    co_await replacing;
}

// Returns a page of certificates in the order of their signing keys. The rows hold base64, and a
// single row that is not in canonical form fails the whole page instead of being left out.
QCoro::Task<std::vector<PrivateRoomStore::MemberRow>> PrivateRoomStore::members(std::string id,
                                                                                std::optional<std::string> after) {
    auto reading =
        m_database.run([ns = Names{m_rooms}.members(id), after](SqlDatabase& db) { return page(db, ns, after); });
    const auto rows = co_await reading;
    std::vector<MemberRow> out;
    for (const auto& [key, data] : rows) {
        const auto bytes = decodeCanonicalBase64(data);
        if (!bytes) throw FormatError(kInvalidRoomMembership);
        out.push_back(MemberRow{*bytes, key});
    }
    co_return out;
}

QCoro::Task<std::optional<Bytes>> PrivateRoomStore::member(std::string id, std::string signing) {
    auto reading = m_database.runQuick(
        [ns = Names{m_rooms}.members(id), signing](SqlDatabase& db) { return readRow(db, ns, signing); });
    const auto row = co_await reading;
    if (!row) co_return std::nullopt;
    const auto bytes = decodeCanonicalBase64(*row);
    if (!bytes) throw FormatError(kInvalidRoomMembership);
    co_return bytes;
}

QCoro::Task<bool> PrivateRoomStore::removed(std::string id, std::string signing) {
    auto reading = m_database.runQuick(
        [ns = Names{m_rooms}.removed(id), signing](SqlDatabase& db) { return readRow(db, ns, signing).has_value(); });
    co_return co_await reading;
}

// Adds a member and queues the packet in one step. True means the member is new; the same
// certificate again gives false but still makes sure the packet is queued. A different certificate
// for the same signing key is an error, so an existing one is never overwritten here.
QCoro::Task<bool> PrivateRoomStore::certify(std::string id, std::string expected, PrivateRoomMembership certificate,
                                            Check current, PrivateRoomQueuedPacket packet) {
    if (!certificate.certified() || certificate.room() != id) throw FormatError(kRoomMemberCertificateRequired);
    const Names names{m_rooms};
    auto certifying = change<bool>(std::move(current), [names, id, expected, certificate,
                                                        packet](const RoomChange& change) {
        expectRoom(change, names, id, expected);
        const std::string ns = names.members(id);
        const std::string data = base64Encode(certificate.bytes());
        const auto existing = readRow(change.db, ns, certificate.signing());
        change.require();
        if (existing && *existing != data) throw StateError(kMemberHasAnotherCertificate);
        if (!existing) insertRow(change, ns, certificate.signing(), data);
        reserve(change, names, id, packet);
        confirm(change, ns, certificate.signing(), data);
        return !existing.has_value();
    });
    co_return co_await certifying;
}

// Saves the own text, its packet and the new room encoding together: a full outbox also undoes the
// recorded line and the advanced window. Unlike in receiveText(), a text that insertText()
// declines is an error here.
QCoro::Task<void> PrivateRoomStore::sendText(std::string id, std::string expected, std::string encoding,
                                             PrivateRoomText text, PrivateRoomQueuedPacket packet, Check current) {
    const Names names{m_rooms};
    auto sending = change<void>(std::move(current), [names, id, expected, encoding, text,
                                                     packet](const RoomChange& change) {
        expectRoom(change, names, id, expected);
        if (!insertText(change, names, id, text, true)) throw StateError(kRoomTextAlreadyRecorded);
        reserve(change, names, id, packet);
        replaceRow(change, names.rooms, id, encoding);
        confirm(change, names.rooms, id, encoding);
    });
    co_await sending;
}

// False tells that the text was a repeat or its sequence was not accepted, which is no error. The
// room record must match `expected` but is not written.
QCoro::Task<bool> PrivateRoomStore::receiveText(std::string id, std::string expected, PrivateRoomText text,
                                                Check current) {
    const Names names{m_rooms};
    auto receiving = change<bool>(std::move(current), [names, id, expected, text](const RoomChange& change) {
        expectRoom(change, names, id, expected);
        return insertText(change, names, id, text, false);
    });
    co_return co_await receiving;
}

// Pages from the newest line to older ones. Lines can share one `updated` value, so the ID decides
// between them: with (100, a), (100, b) and (90, c) the order is b, a, c, and a page before b
// holds a and c. Comparing the time alone would skip a.
QCoro::Task<std::vector<PrivateRoomLine>> PrivateRoomStore::messages(std::string id,
                                                                     std::optional<PrivateRoomLine> before) {
    auto reading = m_database.run([ns = Names{m_rooms}.messages(id), before](SqlDatabase& db) {
        auto statement =
            before ? db.prepare("SELECT id, data, updated FROM feature_records WHERE namespace = ?1 AND "
                                "(updated < ?2 OR (updated = ?2 AND id < ?3)) ORDER BY updated DESC, id DESC LIMIT 24")
                   : db.prepare("SELECT id, data, updated FROM feature_records WHERE namespace = ?1 "
                                "ORDER BY updated DESC, id DESC LIMIT 24");
        statement.bind(1, ns);
        if (before) statement.bind(2, before->updated).bind(3, before->id);
        std::vector<PrivateRoomLine> lines;
        while (statement.step()) {
            Value value;
            try {
                value = parseJson(statement.text(1));
            } catch (const Error&) {
                throw FormatError(kRoomMessageUnavailable);
            }
            const auto* items = value.list();
            if (items == nullptr || items->size() != 3 || !(*items)[0].isText() || !(*items)[1].isText() ||
                !(*items)[2].isBool())
                throw FormatError(kRoomMessageUnavailable);
            lines.push_back(PrivateRoomLine{statement.text(0), (*items)[0].asText(), (*items)[1].asText(),
                                            (*items)[2].asBool(), statement.integer(2)});
        }
        return lines;
    });
    co_return co_await reading;
}

QCoro::Task<std::vector<PrivateRoomQueuedPacket>> PrivateRoomStore::pending(std::string id,
                                                                            std::optional<std::string> after) {
    auto reading =
        m_database.run([ns = Names{m_rooms}.outbox(id), after](SqlDatabase& db) { return page(db, ns, after); });
    const auto rows = co_await reading;
    std::vector<PrivateRoomQueuedPacket> out;
    for (const auto& [storageId, data] : rows) out.push_back(PrivateRoomQueuedPacket::decode(storageId, data));
    co_return out;
}

QCoro::Task<std::optional<PrivateRoomQueuedPacket>> PrivateRoomStore::pendingPacket(std::string id,
                                                                                    std::string storageId) {
    auto reading = m_database.runQuick(
        [ns = Names{m_rooms}.outbox(id), storageId](SqlDatabase& db) { return readRow(db, ns, storageId); });
    const auto row = co_await reading;
    if (!row) co_return std::nullopt;
    co_return PrivateRoomQueuedPacket::decode(storageId, *row);
}

// Deletes the packet only if the row still holds exactly this entry. A row that is gone or holds
// something else is left alone without an error, so calling it twice does no harm.
QCoro::Task<void> PrivateRoomStore::removePending(std::string id, PrivateRoomQueuedPacket entry, Check current) {
    const Names names{m_rooms};
    auto removing = change<void>(std::move(current), [ns = names.outbox(id), entry](const RoomChange& change) {
        const auto row = readRow(change.db, ns, entry.storageId());
        change.require();
        if (row == entry.encoding()) deleteRow(change, ns, entry.storageId());
    });
    co_await removing;
}

// Reads the next 24 packets over all outboxes of the account, ordered by namespace and then ID, so
// one room's packets come together. The cursor is only compared, so it still works after its
// packet has been removed.
QCoro::Task<std::vector<PrivateRoomStore::DispatchEntry>> PrivateRoomStore::dispatchPage(
    std::optional<DispatchCursor> after) {
    // The closing colon keeps account "ab" out of the results for account "a". The queries compare
    // the prefix with substr and not LIKE, so signs such as % in an account have no special
    // meaning.
    const std::string prefix = m_rooms + ":";
    auto reading = m_database.run([prefix, cursorNs = after ? Names{m_rooms}.outbox(after->room) : std::string(),
                                   after](SqlDatabase& db) {
        auto statement =
            after ? db.prepare("SELECT namespace, id, data FROM feature_records WHERE substr(namespace, 1, length(?1)) "
                               "= ?1 AND substr(namespace, -7) = ':outbox' AND (namespace > ?2 OR (namespace = ?2 AND "
                               "id > ?3)) ORDER BY namespace ASC, id ASC LIMIT 24")
                  : db.prepare("SELECT namespace, id, data FROM feature_records WHERE substr(namespace, 1, length(?1)) "
                               "= ?1 AND substr(namespace, -7) = ':outbox' ORDER BY namespace ASC, id ASC LIMIT 24");
        statement.bind(1, prefix);
        if (after) statement.bind(2, cursorNs).bind(3, after->id);
        std::vector<std::tuple<std::string, std::string, std::string>> rows;
        while (statement.step()) rows.emplace_back(statement.text(0), statement.text(1), statement.text(2));
        return rows;
    });
    const auto rows = co_await reading;
    std::vector<DispatchEntry> out;
    for (const auto& [ns, id, data] : rows) {
        // Cuts the room out between the prefix and the 7 characters of ":outbox". With a prefix of
        // 10 characters and a namespace of 22, that leaves 22 - 10 - 7 = 5 characters for the
        // room.
        const std::string room = ns.substr(prefix.size(), ns.size() - prefix.size() - 7);
        out.push_back(DispatchEntry{PrivateRoomQueuedPacket::decode(id, data), room});
    }
    co_return out;
}

// Reads the saved place of the dispatch, or nullopt if there is none. The row holds the room first
// and the ID second, while DispatchCursor takes them the other way round.
QCoro::Task<std::optional<PrivateRoomStore::DispatchCursor>> PrivateRoomStore::dispatchCursor() {
    auto reading = m_database.runQuick(
        [ns = Names{m_rooms}.cursor()](SqlDatabase& db) { return readRow(db, ns, "cursor"); });
    const auto row = co_await reading;
    if (!row) co_return std::nullopt;
    Value value;
    try {
        value = parseJson(*row);
    } catch (const Error&) {
        throw FormatError(kRoomSendCursorUnavailable);
    }
    const auto* items = value.list();
    if (items == nullptr || items->size() != 2 || !(*items)[0].isText() || !(*items)[1].isText())
        throw FormatError(kRoomSendCursorUnavailable);
    const std::string& room = (*items)[0].asText();
    const std::string& id = (*items)[1].asText();
    // Drops the two characters of a k: or t: mark, since only the rest has the form of an
    // inventory ID. The view points into `value`, which must outlive it.
    const std::string_view reference =
        (id.starts_with("k:") || id.starts_with("t:")) ? std::string_view(id).substr(2) : std::string_view(id);
    if (!InventoryIds::isValid(room) || !InventoryIds::isValid(reference)) throw FormatError(kRoomSendCursorUnavailable);
    co_return DispatchCursor{id, room};
}

// Saving no cursor deletes the row, so dispatchCursor() then gives nullopt, with which
// dispatchPage() begins again at the first outbox.
QCoro::Task<void> PrivateRoomStore::saveDispatchCursor(std::optional<DispatchCursor> cursor, Check current) {
    auto saving = change<void>(std::move(current), [ns = Names{m_rooms}.cursor(), cursor](const RoomChange& change) {
        if (!cursor) {
            deleteRow(change, ns, "cursor");
            return;
        }
        const std::string data = toJsonText(Value(Value::List{Value(cursor->room), Value(cursor->id)}));
        replaceRow(change, ns, "cursor", data);
        confirm(change, ns, "cursor", data);
        change.require();
    });
    co_await saving;
}

// Removes a member and opens the key change in one transaction: the tag moves, the new record is
// stored, the member row becomes a removed mark and the rotation is saved. If any of it fails, the
// member stays and the old revision remains in force.
QCoro::Task<void> PrivateRoomStore::startRotation(std::string id, std::string expected, std::string encoding,
                                                  std::string removedSigning, Check current, Bytes oldTag,
                                                  Bytes newTag, PrivateRoomRotation rotation) {
    const Names names{m_rooms};
    auto starting = change<void>(std::move(current), [names, id, expected, encoding, removedSigning, oldTag, newTag,
                                                      rotation](const RoomChange& change) {
        expectRoom(change, names, id, expected);
        // Only one rotation may run at a time, and the key to remove must belong to a current
        // member. A second removal has to wait until finishRotation() has deleted the active row.
        if (readRow(change.db, names.rotation(id), "active") || !readRow(change.db, names.members(id), removedSigning))
            throw StateError(kRoomMembershipLocked);
        change.require();
        moveTag(change, names, id, oldTag, newTag);
        replaceRow(change, names.rooms, id, encoding);
        // removed() asks only whether this row exists, so its content carries no meaning.
        insertRow(change, names.removed(id), removedSigning, "1");
        deleteRow(change, names.members(id), removedSigning);
        insertRow(change, names.rotation(id), "active", rotation.encoding());
        confirm(change, names.members(id), removedSigning, std::nullopt);
        confirm(change, names.rooms, id, encoding);
        confirm(change, names.rotation(id), "active", rotation.encoding());
        change.require();
    });
    co_await starting;
}

// Serves one member of a running rotation: it queues the key update, stores the renewed
// certificate and moves the rotation past that member. Since these commit together, an
// interruption leaves the member either fully served or untouched, and the work can go on from the
// stored rotation.
QCoro::Task<void> PrivateRoomStore::advanceRotation(std::string id, std::string expected, PrivateRoomRotation rotation,
                                                    Check current, PrivateRoomMembership certificate,
                                                    PrivateRoomMembership renewed, PrivateRoomQueuedPacket entry) {
    const Names names{m_rooms};
    auto advancing = change<void>(std::move(current), [names, id, expected, rotation, certificate, renewed,
                                                       entry](const RoomChange& change) {
        expectRoom(change, names, id, expected);
        const auto active = readRotation(change.db, names, id);
        const auto row = readRow(change.db, names.members(id), certificate.signing());
        // The stored rotation and certificate must be the ones the caller started from, so a step
        // cannot be applied to a member whose row has changed. Requiring a key update also means
        // that reserve() applies no queue limit, and a full outbox does not hold up the rotation.
        if (!active || !(*active == rotation) || row != base64Encode(certificate.bytes()) ||
            renewed.signing() != certificate.signing() || entry.kind() != PrivateRoomMeshKind::keyUpdate)
            throw StateError(kOriginalKeyChangeUnavailable);
        change.require();
        reserve(change, names, id, entry);
        const std::string renewedData = base64Encode(renewed.bytes());
        const std::string next = rotation.after(certificate.signing()).encoding();
        replaceRow(change, names.members(id), certificate.signing(), renewedData);
        replaceRow(change, names.rotation(id), "active", next);
        confirm(change, names.members(id), certificate.signing(), renewedData);
        confirm(change, names.rotation(id), "active", next);
    });
    co_await advancing;
}

// Ends the rotation by deleting its row, which lets startRotation() accept the next removal. It
// checks only that the stored rotation equals the given one; whether all members have been served
// is for the caller to know.
QCoro::Task<void> PrivateRoomStore::finishRotation(std::string id, PrivateRoomRotation rotation, Check current) {
    const Names names{m_rooms};
    auto finishing = change<void>(std::move(current), [names, id, rotation](const RoomChange& change) {
        const auto active = readRotation(change.db, names, id);
        if (!active || !(*active == rotation)) throw StateError(kRoomKeyChangeUnavailable);
        change.require();
        deleteRow(change, names.rotation(id), "active");
        confirm(change, names.rotation(id), "active", std::nullopt);
    });
    co_await finishing;
}

QCoro::Task<std::optional<PrivateRoomRotation>> PrivateRoomStore::rotation(std::string id) {
    auto reading = m_database.runQuick([names = Names{m_rooms}, id](SqlDatabase& db) {
        return readRow(db, names.rotation(id), "active");
    });
    const auto row = co_await reading;
    if (!row) co_return std::nullopt;
    co_return PrivateRoomRotation::decode(*row);
}

// Deletes the stored lines and the queued texts of all accounts, as it filters by the common
// prefix alone; 9 and 7 are the lengths of ":messages" and ":outbox". Rooms, members, key updates
// and replay windows stay, so insertText() still tests a repeated text against the stored window
// although its line is gone. The commit is left to the owner of the transaction.
void PrivateRoomStore::eraseTextRows(SqlTransaction& transaction) {
    transaction.database()
        .prepare("DELETE FROM feature_records WHERE substr(namespace, 1, length(?1)) = ?2 AND "
                 "(substr(namespace, -9) = ?3 OR (substr(namespace, -7) = ?4 AND substr(id, 1, 2) = ?5))")
        .bindAll(kRoomNamespacePrefix, kRoomNamespacePrefix, ":messages", ":outbox", "t:")
        .run();
}

// The callback captures nothing, so it does not depend on any store being alive when the database
// calls it.
void PrivateRoomStore::registerEraser(DatabaseService& database) {
    database.setPrivateRoomTextEraser([](SqlTransaction& transaction) { eraseTextRows(transaction); });
}

}  // namespace ulvox::rooms
