/*
 * Runs the group media transfer's local work: incoming parcels go to the inbox and its store, and
 * outgoing bytes come back from the post's row and file. The public operations pass through run(),
 * which enters them in m_pending, waits for the source to be ready and wraps the work in a
 * repeatable admission check. The inner methods, such as receiveChecked() and sourceChecked(),
 * take that check and ask it again between steps. Voice-clip packets are cut from an archive
 * assembled through source(), so those reads nest. drainWhere() and close() see only what
 * m_pending holds, so new operations have to start through run() too.
 */
#include "ulvoxen_app/groups/group_media_database_files.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_attachment.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/voice/talkie_opus_archive.h"
#include "ulvox_protocol/voice/talkie_opus_transfer.h"
#include "ulvox_transport/groups/group_media_scopes.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvoxen_app/groups/group_attachment_inbox.h"
#include "ulvoxen_app/groups/group_attachment_source.h"
#include "ulvoxen_app/groups/group_attachment_store.h"
#include "ulvoxen_app/groups/group_source_row.h"
#include "ulvoxen_app/history/message_history_guards.h"
#include "ulvoxen_app/history/message_history_scope.h"
#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/sql/sql_statement.h"

namespace ulvox {

namespace {

// Taken from the protocol type rather than written as a number, so the offsets accepted by
// sourceChecked() and the steps of sourceOpusChecked() follow the protocol's block size.
constexpr std::int64_t kSourceBlockBytes = GroupAttachmentBlock::kBlockBytes;

// The column order is a contract with sourceChecked(), which reads positions 0 to 6 straight into
// the fields of GroupSourceRow. A column added or moved here has to move there as well.
constexpr const char* kReadSourcePost =
    "SELECT sent, fromDeviceId, messageType, filePath, fileSize, fileHash, groupData "
    "FROM messages WHERE conversationId = ?1 AND uniqueId = ?2 LIMIT 1";

}  // namespace

GroupMediaDatabaseFiles::GroupMediaDatabaseFiles(GroupAttachmentSource& source, PrivateGroupEngine& engine,
                                                 GroupAttachmentInbox& inbox, Received received, ReadRange readRange)
    : m_source(source), m_engine(engine), m_inbox(inbox), m_received(std::move(received)),
      m_readRange(std::move(readRange)) {
    // Readiness, guards and the database are reached through the source, while receptions and
    // local state go through the inbox. With two different inboxes, current() would ask about one
    // storage while the source worked on another.
    if (&source.inbox() != &inbox) throw ArgumentError(kSharedOwnership);
}

GroupMediaDatabaseFiles::~GroupMediaDatabaseFiles() = default;

bool GroupMediaDatabaseFiles::affected(const MessageHistoryScope& scope, const GroupMediaHeader& header,
                                       const std::string& local) {
    return affectedReference(scope, header.fields().groupId, header.fields().postId, local);
}

bool GroupMediaDatabaseFiles::affectedReference(const MessageHistoryScope& scope, const std::string& group,
                                                const std::string& reference, const std::string& local) {
    // The tests run from widest to narrowest and the first that applies decides. A scope that does
    // not cover groups reaches no post, whatever else it names.
    if (!scope.groups) return false;
    // As the inbox reads a scope: every private conversation with groups is
    // an erasure of all history.
    if (scope.allPrivate) return true;
    // A message id settles the answer alone, without looking at devices. For group "g1" and
    // reference "p7" the id must be exactly "group:g1:p7"; "group:g1:p8" leaves the post
    // untouched.
    if (scope.messageId) return *scope.messageId == "group:" + group + ":" + reference;
    return scope.namesDevices("group:" + group, local);
}

bool GroupMediaDatabaseFiles::current(const GroupMediaHeader& header, const Check& currentness) const {
    // An empty currentness function counts as a refusal, so a caller cannot gain admission by
    // leaving it out. The cheap flags come first, and the guards are asked only when they pass.
    if (m_closed || !m_inbox.storageCurrent() || !currentness || !currentness()) return false;
    const std::string local = m_source.localId();
    return !m_source.guards().erasingWhere(
        [&header, &local](const MessageHistoryScope& scope) { return affected(scope, header, local); });
}

template <typename T, typename Action>
QCoro::Task<T> GroupMediaDatabaseFiles::run(GroupMediaHeader header, Check currentness, Action action) {
    // Refuses before anything is entered in the table, so that once closeOnce() has set m_closed
    // no new entry can appear behind its drain.
    if (m_closed) throw GroupAdmissionCancelled();
    // Keys start at 1 and only grow, so an entry is not mistaken for an earlier one that has
    // already left the table.
    const std::uint64_t key = ++m_nextPending;
    const SharedResult<void> ended;
    // The header is stored beside the result because drainWhere() picks the operations to wait for
    // by testing it.
    m_pending.emplace(key, Pending{header, ended});
    // Leaves the table however the operation ends.
    struct Leave {
        GroupMediaDatabaseFiles& files;
        std::uint64_t key;
        SharedResult<void> ended;
        ~Leave() {
            // The entry goes before the result completes, so a waiter resumed by the completion no
            // longer finds this operation in the table. The guard keeps its own copy of the
            // result, because erasing destroys the one in the map.
            files.m_pending.erase(key);
            ended.complete();
        }
    };
    const Leave leave{*this, key, ended};

    auto ready = m_source.ready();
    co_await ready;
    // Captures the header and the scope's own currentness, so the action can repeat the full
    // admission test after each of its awaits without knowing what it consists of.
    const Check check = [this, header, currentness] { return current(header, currentness); };
    // Waiting for the source may have taken long enough for a close, an erasure or a stale scope
    // to arrive, so the first test comes after it and before the action starts.
    if (!check()) throw GroupAdmissionCancelled();
    if constexpr (std::is_void_v<T>) {
        auto acting = action(check);
        co_await acting;
        if (!check()) throw GroupAdmissionCancelled();
    } else {
        auto acting = action(check);
        T result = co_await acting;
        // A result obtained while admission was lost is dropped and reported as a cancellation. If
        // the action itself throws, its own error leaves instead and this test is not reached.
        if (!check()) throw GroupAdmissionCancelled();
        co_return result;
    }
}

GroupAttachmentBinding GroupMediaDatabaseFiles::bindingOf(const GroupMediaScope& scope) const {
    const auto& f = scope.parcel().header().fields();
    // Uses the header's recipient as the receiving device, which suits parcels that arrive here. A
    // stop sent from this device has the author as recipient, so cancelReceiving() builds its
    // binding by hand.
    return GroupAttachmentBinding(scope.attachment(), scope.author(), f.groupId, f.recipient, f.postId);
}

QCoro::Task<GroupMediaLocalState> GroupMediaDatabaseFiles::receive(GroupMediaScope scope) {
    const GroupMediaHeader header = scope.parcel().header();
    const Check currentness = scope.current();
    auto running = run<GroupMediaLocalState>(header, currentness, [this, scope](Check check) {
        return receiveChecked(scope, std::move(check));
    });
    GroupMediaLocalState state = co_await running;
    co_return state;
}

QCoro::Task<GroupMediaLocalState> GroupMediaDatabaseFiles::receiveChecked(GroupMediaScope scope, Check check) {
    GroupAttachmentStore& store = m_inbox.store();
    const GroupAttachmentBinding binding = bindingOf(scope);
    auto before = store.localState(binding, check);
    GroupMediaLocalState state = co_await before;
    // A stopped file takes no more parcels: the stored state is returned and the inbox never sees
    // this one.
    if (state.stopped) co_return state;

    const auto& f = scope.parcel().header().fields();
    // The last member opens the parcel's payload only when it is invoked. It holds its own copy of
    // the scope, so it does not depend on this coroutine's variables.
    GroupInboxParcel parcel{f.kind,
                            scope.towardAuthor(),
                            scope.attachment(),
                            scope.author(),
                            f.groupId,
                            f.recipient,
                            f.postId,
                            f.route,
                            scope.current(),
                            [scope]() -> QCoro::Task<Bytes> { co_return scope.open(); }};
    auto receiving = m_inbox.receive(std::move(parcel));
    const GroupAttachmentReception reception = co_await receiving;
    // Read again because the reception may have changed what the store holds; the state from
    // before it would report old progress to the caller.
    auto after = store.localState(binding, check);
    state = co_await after;

    // Announces only when the reception finished the file and the store agrees that it is complete
    // and not stopped. The check is repeated since admission may have ended during the awaits, and
    // an empty m_received simply means no announcement.
    if (reception.completed && reception.path && state.complete && !state.stopped && check() && m_received) {
        try {
            m_received(binding, *reception.path);
        } catch (const std::exception& error) {
            // The announcement is the service's; the file is complete either way.
            qCWarning(lcFileStorage) << "Group media announcement failed:" << error.what();
        }
    }
    // Filled only when the reception reports missing voice packets, so the encoded command travels
    // back to the caller together with the state.
    if (reception.missing) state.opusCommand = reception.missing->encode();
    co_return state;
}

QCoro::Task<GroupMediaLocalState> GroupMediaDatabaseFiles::inventory(GroupMediaScope scope) {
    const auto& f = scope.parcel().header().fields();
    if (f.kind == "query" && scope.attachment().talkieOpus()) {
        // The inbox takes a voice clip's query as part of its reception.
        auto receiving = receive(std::move(scope));
        GroupMediaLocalState state = co_await receiving;
        co_return state;
    }
    const GroupMediaHeader header = scope.parcel().header();
    const Check currentness = scope.current();
    // Other inventories only read the store. The binding is copied into the action, which
    // therefore does not need the scope after this point.
    auto running = run<GroupMediaLocalState>(
        header, currentness, [this, binding = bindingOf(scope)](Check check) -> QCoro::Task<GroupMediaLocalState> {
            return m_inbox.store().localState(binding, std::move(check));
        });
    GroupMediaLocalState state = co_await running;
    co_return state;
}

QCoro::Task<void> GroupMediaDatabaseFiles::stop(GroupMediaScope scope) {
    const GroupMediaHeader header = scope.parcel().header();
    const Check currentness = scope.current();
    auto running = run<void>(header, currentness, [this, binding = bindingOf(scope)](Check check) {
        return stopReception(binding, std::move(check));
    });
    co_await running;
}

QCoro::Task<void> GroupMediaDatabaseFiles::markRead(GroupMediaScope scope) {
    const GroupMediaHeader header = scope.parcel().header();
    const Check currentness = scope.current();
    auto running = run<void>(header, currentness, [this, binding = bindingOf(scope)](Check check) {
        // The two flags are read and stopped, in that order; stopReception() passes them the other
        // way round.
        return m_inbox.store().setLocalState(binding, std::move(check), true, false);
    });
    co_await running;
}

QCoro::Task<void> GroupMediaDatabaseFiles::cancelReceiving(GroupMediaSendScope scope) {
    const GroupMediaHeader header = scope.header();
    const Check currentness = [scope] { return scope.isCurrent(); };
    auto running = run<void>(header, currentness, [this, scope](Check check) -> QCoro::Task<void> {
        const auto& f = scope.header().fields();
        const std::string local = m_source.localId();
        // A local stop travels from this device to the post's author.
        if (f.kind != "stop" || !scope.towardAuthor() || f.sender != local) throw FormatError(kInvalidLocalStop);
        // The local device is named as the recipient although it sends the stop, because the
        // binding has to identify the stored reception, in which this device is the receiver.
        GroupAttachmentBinding binding(scope.attachment(), scope.author(), f.groupId, local, f.postId);
        return stopReception(std::move(binding), std::move(check));
    });
    co_await running;
}

QCoro::Task<void> GroupMediaDatabaseFiles::stopReception(GroupAttachmentBinding binding, Check check) {
    // Send scopes taken earlier for these bytes go stale at once.
    m_engine.retireMediaBytes(binding.group(), binding.reference());
    GroupAttachmentStore& store = m_inbox.store();
    // The stop is stored before the inbox is drained, so a parcel arriving meanwhile is turned
    // away by receiveChecked(). The slot is released last, after the drain has ended.
    auto stopping = store.setLocalState(binding, check, false, true);
    co_await stopping;
    auto draining = m_inbox.drainInvalid();
    co_await draining;
    auto releasing = store.releaseStoppedSlot(binding, check);
    co_await releasing;
}

QCoro::Task<Bytes> GroupMediaDatabaseFiles::source(GroupMediaSendScope scope, std::int64_t start, std::int64_t end) {
    const GroupMediaHeader header = scope.header();
    const Check currentness = [scope] { return scope.isCurrent(); };
    auto running = run<Bytes>(header, currentness, [this, scope, start, end](Check check) {
        return sourceChecked(scope, start, end, std::move(check));
    });
    Bytes bytes = co_await running;
    co_return bytes;
}

QCoro::Task<Bytes> GroupMediaDatabaseFiles::sourceChecked(GroupMediaSendScope scope, std::int64_t start,
                                                          std::int64_t end, Check check) {
    const auto& f = scope.header().fields();
    const std::int64_t size = scope.attachment().fileSize();
    const bool localStop = f.kind == "stop" && scope.towardAuthor();
    // Only whole blocks counted from zero are served, and just the last may be short. With block
    // size B and a file of 2B + 100 bytes, the accepted ranges are 0 to B, B to 2B, and 2B to 2B +
    // 100. An empty file has no valid range, because start must lie below the size.
    if (localStop || f.kind != "block" || f.sender != m_source.localId() || start < 0 || start >= size ||
        start % kSourceBlockBytes != 0 || end != std::min(start + kSourceBlockBytes, size)) {
        throw FormatError(kInvalidRange);
    }
    const std::string conversation = "group:" + f.groupId;
    auto job = [conversation, uniqueId = conversation + ":" + f.postId](SqlDatabase& db) {
        auto statement = db.prepare(kReadSourcePost);
        statement.bindAll(conversation, uniqueId);
        std::optional<GroupSourceRow> row;
        if (statement.step()) {
            // The optional readers keep NULL columns apart from empty values, and
            // checkGroupSourceRow() gets to judge them.
            row = GroupSourceRow{statement.optionalInteger(0), statement.optionalText(1), statement.optionalText(2),
                            statement.optionalText(3),    statement.optionalInteger(4), statement.optionalText(5),
                            statement.optionalText(6)};
        }
        return row;
    };
    auto reading = m_source.database().runQuick(std::move(job));
    const std::optional<GroupSourceRow> row = co_await reading;
    // The row was read across an await, so admission is asked again before its path is used to
    // open anything.
    if (!check()) throw GroupAdmissionCancelled();
    if (!row) throw StateError(kSourceUnavailable);
    // The row must still describe the post that the scope was issued for. The path is dereferenced
    // only after the bound answer; both other answers throw.
    switch (checkGroupSourceRow(*row, f.postId, f.sender, scope.attachment())) {
        case GroupSourceRowCheck::bindingChanged:
            throw StateError(kBindingChanged);
        case GroupSourceRowCheck::descriptorChanged:
            throw StateError(kDescriptorChanged);
        case GroupSourceRowCheck::bound:
            break;
    }
    auto ranging = m_readRange(*row->filePath, start, end);
    Bytes bytes = co_await ranging;
    // A file shortened since it was posted yields fewer bytes than asked for; that is an error
    // here, not a short block.
    if (static_cast<std::int64_t>(bytes.size()) != end - start) throw StateError(kBytesChanged);
    co_return bytes;
}

QCoro::Task<Bytes> GroupMediaDatabaseFiles::sourceOpus(GroupMediaSendScope scope, std::int64_t first,
                                                      std::int64_t count) {
    const GroupMediaHeader header = scope.header();
    const Check currentness = [scope] { return scope.isCurrent(); };
    auto running = run<Bytes>(header, currentness, [this, scope, first, count](Check check) {
        return sourceOpusChecked(scope, first, count, std::move(check));
    });
    Bytes bytes = co_await running;
    co_return bytes;
}

QCoro::Task<Bytes> GroupMediaDatabaseFiles::sourceOpusChecked(GroupMediaSendScope scope, std::int64_t first,
                                                              std::int64_t count, Check check) {
    const auto& offer = scope.attachment().talkieOpus();
    // Compares by subtraction so that first + count cannot overflow. With 10 packets and a count
    // of 4, first may be at most 6. A scope without an offer, or with one made for another post,
    // is refused as well.
    if (!offer || !offer->belongsToGroupPost(scope.header().fields().postId) || first < 0 || count <= 0 ||
        first > offer->packetCount() - count) {
        throw FormatError(kInvalidOpusSelection);
    }
    // The archive is at most 262,144 bytes: read whole and proven by its
    // digest before any packet of it is served.
    const std::int64_t size = offer->archiveBytes();
    Bytes archive;
    archive.reserve(static_cast<std::size_t>(size));
    for (std::int64_t offset = 0; offset < size; offset += kSourceBlockBytes) {
        // Each block is an operation of its own through source(), which tests the range, the row
        // and the admission again. A close that begins between two blocks therefore ends the whole
        // read with a cancellation.
        auto reading = source(scope, offset, std::min(offset + kSourceBlockBytes, size));
        const Bytes block = co_await reading;
        if (!check()) throw GroupAdmissionCancelled();
        archive.insert(archive.end(), block.begin(), block.end());
    }
    if (hexEncode(crypto::sha256(archive)) != scope.attachment().fileHash()) throw FormatError(kOpusBytesChanged);
    const TalkieOpusArchiveContents contents = readTalkieOpusArchive(archive, TalkieOpusTransfer::kMaxSamples);
    // The digest proves the bytes but not that the offer describes them, so the counts are
    // compared too. The indexing below relies on this: the requested range was tested against the
    // offer's packet count.
    if (static_cast<std::int64_t>(contents.packets.size()) != offer->packetCount() ||
        contents.samples != offer->samples() || contents.lookahead48k != offer->lookahead48k()) {
        throw FormatError(kOpusArchiveDiffers);
    }
    // A larger request is shortened, not refused: first 2 with count 10 returns packets 2 to 5.
    // The caller asks again for the rest.
    const std::int64_t served = std::clamp<std::int64_t>(count, 1, kMaxOpusPackets);
    std::vector<Bytes> packets;
    for (std::int64_t index = first; index < first + served; ++index) {
        const ByteView packet = contents.packets[static_cast<std::size_t>(index)];
        packets.emplace_back(packet.begin(), packet.end());
    }
    co_return TalkieOpusPackets(offer->transferId(), offer->digest(), first, std::move(packets)).encode();
}

QCoro::Task<void> GroupMediaDatabaseFiles::drainWhere(HeaderTest test) {
    // The results are copied out first, because operations erase their entries while this
    // coroutine waits and would invalidate a live walk over the map. Operations started after this
    // point are not waited for.
    std::vector<SharedResult<void>> waiting;
    for (const auto& [key, pending] : m_pending) {
        if (!test || test(pending.header)) waiting.push_back(pending.ended);
    }
    // `ended` completes however the operation ended, so nothing is raised here.
    for (const auto& ended : waiting) co_await ended;
}

QCoro::Task<void> GroupMediaDatabaseFiles::close() {
    // Callers share one close: the first starts it, and later ones wait for the same result,
    // including its failure if there is one.
    if (!m_closing) m_closing = SharedResult<void>::fromTask(closeOnce());
    const SharedResult<void> closing = *m_closing;
    co_await closing;
}

QCoro::Task<void> GroupMediaDatabaseFiles::closeOnce() {
    // Set before the drain so that the table can only shrink. Running operations are not
    // interrupted, but their next check fails and they end as cancelled.
    m_closed = true;
    // An empty test matches every entry.
    auto draining = drainWhere({});
    co_await draining;
}

}  // namespace ulvox
