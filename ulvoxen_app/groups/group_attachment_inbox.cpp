/*
 * Receives the parcels of group attachments, stores their blocks and turns a complete, verified
 * set into a file on disk. A reception waits for the previous one of the same attachment, then
 * decrypts, persists, verifies and writes, checking after its waits that it has not been retired.
 * Voice clips can also be rebuilt from repair packets, gathered per group, author and transfer.
 * File writes are journaled first, so start-up, erasure, a failed reception and close can all roll
 * an unfinished one back through cleanupRecord. Work needs the storage ownership that ready()
 * acquires and a successful close releases.
 */
#include "ulvoxen_app/groups/group_attachment_inbox.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <variant>
#include <vector>

#include <QObject>

#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/voice/talkie_ble_signal.h"
#include "ulvox_async/timer_factory.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/files/storage_ownership.h"

namespace ulvox {

namespace {

// The size test must come first: the sizes are unsigned, so for a text of 3 and an ending of 5 the
// subtraction would wrap round instead of going negative.
bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The packets of a voice clip's repair block, for the clip of the offer.
TalkieOpusPackets opusRepairBlock(ByteView plaintext, const TalkieOpusOffer& offer) {
    // Declared outside the try so that the pointer taken from it below stays valid; the packets
    // are returned as a copy because the command dies with this function.
    std::optional<TalkieOpusCommand> command;
    try {
        command.emplace(TalkieOpusTransfer::decode(plaintext));
    } catch (const FormatError&) {
        throw FormatError(GroupAttachmentInbox::kInvalidOpusBlock);
    }
    const auto* packets = std::get_if<TalkieOpusPackets>(&*command);
    // A well-formed command of another type, or packets for another file, counts as an invalid
    // block just like bytes that do not decode.
    if (packets == nullptr || !packets->sameFile(offer)) throw FormatError(GroupAttachmentInbox::kInvalidOpusBlock);
    return *packets;
}

}  // namespace

// The buffer is bounded by the protocol's own limits, since no offer is known yet. The clip's real
// figures arrive later through markEnd.
GroupAttachmentInbox::TalkieReception::TalkieReception()
    : packets(static_cast<std::int64_t>(TalkieOpusTransfer::kMaxPacketBytes), TalkieOpusTransfer::maxPacketCount(),
              TalkieBleSignal::kMaximumSamples) {}

// After close() the timer pointer is already null, so this matters for a reception dropped without
// being closed.
GroupAttachmentInbox::TalkieReception::~TalkieReception() {
    if (expiry) expiry->stop();
}

void GroupAttachmentInbox::TalkieReception::close() {
    // The timer may be the one firing this close: it goes once its signal is done.
    if (expiry) {
        expiry->stop();
        expiry.release()->deleteLater();
    }
    // With the requests gone, a holder that still has this reception finds no route that asked for
    // packets.
    requested.clear();
    packets.close();
}

GroupAttachmentInbox::GroupAttachmentInbox(AttachmentStore& attachments, MessageHistoryGuards& guards,
                                           GroupAttachmentStore& store, TimerFactory& timers)
    : m_attachments(attachments), m_guards(guards), m_store(store), m_timers(timers) {
    // A message guard, not a storage guard: it must stop touching group
    // media before the storage guards and the erasure itself run.
    m_removeGuard = m_guards.registerGuard(
        [this](MessageHistoryScope scope, MessageHistoryContinuation next) {
            return duringHistoryErasure(std::move(scope), std::move(next));
        });
}

// The guard goes first so that no erasure can call into a dying object. Destroying the timers also
// cuts their connections, whose lambdas hold a bare this.
GroupAttachmentInbox::~GroupAttachmentInbox() {
    if (auto remove = std::exchange(m_removeGuard, nullptr)) remove();
    for (auto& [key, reception] : m_talkies) {
        reception->expiry.reset();
        reception->packets.close();
    }
}

// Asks only whether an ownership is held; requireOwnership also asks whether its lock still
// stands.
bool GroupAttachmentInbox::storageCurrent() const {
    return !m_closing && !m_closed && m_ownership != nullptr;
}

// Takes the function that close() will run to stop the source, and returns one that detaches it. A
// second source is refused until the first is detached.
std::function<void()> GroupAttachmentInbox::attachSource(SourceClose close) {
    if (m_closing || m_closed || m_sourceClose) throw StateError(kSourceAttached);
    const std::uint64_t token = ++m_sourceToken;
    m_sourceClose = std::move(close);
    return [this, token] {
        // The token keeps an old detach function from removing a newer source: after attaching 1,
        // detaching it and attaching 2, calling the first function again changes nothing.
        if (m_sourceToken == token) m_sourceClose = nullptr;
    };
}

// The narrowest rule that applies decides: a scope with a message ID looks at that ID alone and
// ignores its devices.
bool GroupAttachmentInbox::affects(const MessageHistoryScope& scope, const GroupAttachmentBinding& binding) {
    if (!scope.groups) return false;
    if (scope.allPrivate) return true;
    if (scope.messageId) return *scope.messageId == binding.id();
    return scope.namesDevices(binding.recipient(), binding.conversation());
}

// The same question as affects(), for journal records of which only the identifier is at hand. It
// relies on identifiers that begin with the conversation.
bool GroupAttachmentInbox::coversWrite(const MessageHistoryScope& scope, const std::string& id) {
    if (!scope.groups) return false;
    if (scope.allPrivate) return true;
    if (scope.messageId) return *scope.messageId == id;
    for (const auto& end : {scope.firstDeviceId, scope.secondDeviceId}) {
        // The added colon stops one group from matching another whose name merely starts the same:
        // "group:ab" covers "group:ab:x" but not "group:abc:x".
        if (end && end->rfind("group:", 0) == 0 && id.rfind(*end + ":", 0) == 0) return true;
    }
    return false;
}

void GroupAttachmentInbox::checkCompletion(ByteView plaintext) {
    // Exactly [1]: any other shape is a sender speaking another version.
    bool valid = false;
    try {
        const Value value = CanonicalCbor::decode(plaintext);
        const auto* list = value.list();
        valid = list && list->size() == 1 && (*list)[0].integer() && *(*list)[0].integer() == 1;
    } catch (const FormatError&) {
        valid = false;
    }
    if (!valid) throw FormatError(kInvalidCompletion);
}

// Decides whether a reception may go on. It is asked again after waits because closing, a drain,
// an erasure or the parcel's own test can turn against it in the meantime. A parcel without a test
// counts as current.
bool GroupAttachmentInbox::eligible(const ReceiveWork& work) const {
    if (m_closing || m_closed || work.retired) return false;
    const std::string id = work.binding.id();
    // A drain holds the identifier, so even a newly arrived parcel for it is refused until the
    // drain ends.
    if (m_drains.count(id)) return false;
    if (work.parcel.current && !work.parcel.current()) return false;
    const auto& binding = work.binding;
    return !m_guards.erasingWhere([&binding](const MessageHistoryScope& scope) { return affects(scope, binding); });
}

// Retirement is reported before missing ownership, so a reception stopped by a close or an erasure
// says so.
void GroupAttachmentInbox::check(const ReceiveWork& work) const {
    if (!eligible(work)) throw StateError(kRetired);
    if (!m_ownership) throw StateError(kNotOwned);
}

void GroupAttachmentInbox::requireOwnership() const {
    if (!m_ownership || !m_ownership->holdsLock()) throw StateError(kNotOwned);
}

// Start-up runs once and is shared: callers that arrive during it wait for the same result, and
// later ones find it finished.
QCoro::Task<void> GroupAttachmentInbox::ready() {
    if (m_closing || m_closed) throw StateError(kClosed);
    if (!m_startup) m_startup = SharedResult<void>::fromTask(recoverStartup());
    // A copy, because another waiter may reset the member while this one is suspended.
    const SharedResult<void> startup = *m_startup;
    std::exception_ptr error;
    try {
        co_await startup;
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        // The next call starts over.
        if (m_startup && m_startup->isFailed()) m_startup.reset();
        std::rethrow_exception(error);
    }
}

QCoro::Task<void> GroupAttachmentInbox::recoverStartup() {
    // An ownership acquired by an earlier attempt is kept, so a retry does not ask for a second
    // one.
    if (!m_ownership) {
        auto acquiring = m_attachments.acquireOwnership();
        m_ownership = co_await acquiring;
    }
    requireOwnership();
    // Files of writes a crash interrupted are discarded; their blocks stay
    // and the attachment completes again on a later reception.
    std::exception_ptr ignored;
    try {
        auto cleaning = cleanupJournal([](const std::string&) { return true; });
        co_await cleaning;
    } catch (...) {
        // A failed clean-up does not block start-up. cleanupRecord has noted the identifier in
        // m_failedCleanups, and the next reception of it tries again.
        ignored = std::current_exception();
    }
}

// Refuses what can be refused without waiting, registers the work and hands it to run(). A query
// is accepted for voice clips only.
QCoro::Task<GroupAttachmentReception> GroupAttachmentInbox::receive(GroupInboxParcel parcel) {
    if (m_closing || m_closed) throw StateError(kClosed);
    const bool voice = parcel.attachment.talkieOpus().has_value();
    const bool knownKind =
        parcel.kind == "block" || parcel.kind == "complete" || (parcel.kind == "query" && voice);
    if (parcel.reverse || !knownKind) throw FormatError(kNotIncoming);
    // Receptions that are queued behind another one count towards this limit too.
    if (m_active.size() >= kMaxReceptions) throw IncomingFileCapacityReached();
    // The binding must be built before the parcel is moved into the work on the next statement.
    GroupAttachmentBinding binding(parcel.attachment, parcel.author, parcel.group, parcel.recipient,
                                   parcel.reference);
    auto work = std::make_shared<ReceiveWork>(ReceiveWork{std::move(parcel), std::move(binding), {}, false});
    if (!eligible(*work)) throw StateError(kRetired);
    m_active.insert(work);
    const std::string id = work->binding.id();
    std::optional<SharedResult<void>> previous;
    // The earlier reception's result is taken before the entry is replaced, which links the new
    // work behind the old. For three parcels of one attachment, the third waits for the second and
    // the second for the first.
    if (auto found = m_chain.find(id); found != m_chain.end()) previous = found->second.ended;
    m_chain.insert_or_assign(id, ChainEntry{work, work->done});
    auto running = run(work, std::move(previous));
    GroupAttachmentReception reception = co_await running;
    co_return reception;
}

QCoro::Task<GroupAttachmentReception> GroupAttachmentInbox::run(std::shared_ptr<ReceiveWork> work,
                                                                std::optional<SharedResult<void>> previous) {
    // Behind the previous reception of the same attachment, whatever its
    // outcome.
    if (previous) {
        try {
            co_await *previous;
        } catch (...) {
        }
    }
    std::optional<GroupAttachmentReception> reception;
    std::exception_ptr error;
    try {
        auto receiving = receiveOne(work);
        reception = co_await receiving;
    } catch (...) {
        error = std::current_exception();
    }
    // The work leaves both registries before its result completes, so whoever wakes on it no
    // longer finds it there. The chain entry is removed only if no later reception has taken its
    // place.
    m_active.erase(work);
    const std::string id = work->binding.id();
    if (auto found = m_chain.find(id); found != m_chain.end() && found->second.work == work) m_chain.erase(found);
    // Completed after a failure as well; the error itself goes to the caller alone, and neither
    // the next reception nor a drain sees it.
    work->done.complete();
    if (error) std::rethrow_exception(error);
    GroupAttachmentReception result = *reception;
    co_return result;
}

// The whole path of one parcel. Each stage may suspend, so check() follows the waits before
// anything is built on their result.
QCoro::Task<GroupAttachmentReception> GroupAttachmentInbox::receiveOne(std::shared_ptr<ReceiveWork> work) {
    const GroupAttachmentBinding binding = work->binding;
    const std::string id = binding.id();
    // Passed to the store with its operations as the test of whether this reception is still
    // wanted. It holds the work by shared pointer, so the test stays valid across suspensions.
    const GroupAttachmentStore::Current current = [this, work] { return eligible(*work) && m_ownership != nullptr; };

    auto starting = ready();
    co_await starting;
    requireOwnership();
    check(*work);

    auto opening = work->parcel.open();
    const Bytes plaintext = co_await opening;
    check(*work);

    // Leftovers of an earlier write of this attachment go first. If the roll-back fails again,
    // this reception fails with it rather than writing over an unsettled file.
    if (m_owned.count(id) || m_failedCleanups.count(id)) {
        auto rolling = cleanupRecord(id);
        co_await rolling;
        check(*work);
    }

    const std::optional<TalkieOpusOffer>& offer = binding.attachment().talkieOpus();
    std::optional<GroupAttachmentBlock> block;
    std::optional<TalkieOpusPackets> opusPackets;
    if (work->parcel.kind != "block") {
        // A query goes through here as well as a completion, so both must carry exactly [1].
        checkCompletion(plaintext);
    } else if (offer) {
        // For a voice clip a block parcel holds repair packets, not a piece of the file.
        opusPackets.emplace(opusRepairBlock(plaintext, *offer));
    } else {
        GroupAttachmentBlock decoded = GroupAttachmentBlock::decode(plaintext);
        // The block names the post it belongs to; one for another post is refused before it
        // reaches the store.
        if (decoded.postId() != binding.reference()) throw FormatError(kReferenceChanged);
        binding.attachment().checkBlock(decoded);
        block.emplace(std::move(decoded));
    }

    auto asking = m_store.completedPath(binding, current);
    const std::optional<std::string> completedPath = co_await asking;
    // The post already has its file, so a repeated parcel answers with that path and false for
    // "completed now", and writes nothing.
    if (completedPath) {
        if (m_owned.count(id)) {
            auto rolling = cleanupRecord(id);
            co_await rolling;
        }
        auto refreshing = m_store.inventory(binding, current);
        co_await refreshing;
        check(*work);
        co_return GroupAttachmentReception{completedPath, false, std::nullopt};
    }

    std::optional<FileChunkInventory> inventory;
    if (block) {
        auto persisting = m_store.persistBlock(binding, std::move(*block), current);
        inventory.emplace(co_await persisting);
    } else {
        auto reading = m_store.inventory(binding, current, true);
        inventory.emplace(co_await reading);
    }
    check(*work);
    // A plain completion never enters the repair. It falls through to the inventory test below and
    // ends without a path if blocks are missing.
    if (offer && !inventory->complete() && (opusPackets || work->parcel.kind == "query")) {
        OpusRepair repair = opusArchive(*work, opusPackets);
        if (!repair.archive) co_return GroupAttachmentReception{std::nullopt, false, std::move(repair.missing)};
        // The rebuilt clip is kept like any attachment, block by block.
        const Bytes archive = std::move(*repair.archive);
        const auto total = static_cast<std::int64_t>(archive.size());
        for (std::int64_t offset = 0; offset < total; offset += GroupAttachmentBlock::kBlockBytes) {
            // The last piece may be shorter: an archive of two blocks and one byte gives three
            // pieces, the third holding a single byte.
            const std::int64_t end = std::min(total, offset + GroupAttachmentBlock::kBlockBytes);
            GroupAttachmentBlock piece(Bytes(archive.begin() + offset, archive.begin() + end),
                                       binding.attachment().fileHash(), offset, binding.reference(), total);
            auto persisting = m_store.persistBlock(binding, std::move(piece), current);
            inventory.emplace(co_await persisting);
            check(*work);
        }
        const TalkieKey key{binding.group(), binding.author(), offer->transferId()};
        // The clip is now kept as blocks, so its repair slot and timer are freed without waiting
        // for the expiry.
        if (auto found = m_talkies.find(key); found != m_talkies.end()) {
            const std::shared_ptr<TalkieReception> done = found->second;
            m_talkies.erase(found);
            done->close();
        }
    }
    // Blocks are still missing: an empty reception, not an error, and a later parcel carries on
    // from what is stored.
    if (!inventory->complete()) co_return GroupAttachmentReception{};

    std::optional<VerifiedGroupAttachment> verified;
    // The error is carried out of the handler because co_await is not allowed inside a catch
    // block, and discarding has to wait.
    std::exception_ptr corrupt;
    try {
        auto verifying = m_store.verify(binding, current);
        verified.emplace(co_await verifying);
    } catch (const FormatError&) {
        corrupt = std::current_exception();
    }
    if (corrupt) {
        // Corrupt chunks are discarded before the error goes on, so that a later reception does
        // not fail on the same ones. Errors other than FormatError skip this step.
        auto discarding = m_store.discardCorruptChunks(binding, current);
        co_await discarding;
        std::rethrow_exception(corrupt);
    }
    check(*work);
    auto writing = writeVerified(work, std::move(*verified));
    GroupAttachmentReception reception = co_await writing;
    co_return reception;
}

// Turns verified bytes into the final file in a fixed order: reserve a target, journal the intent,
// write, mark the post complete. A failure before the last step is rolled back here.
QCoro::Task<GroupAttachmentReception> GroupAttachmentInbox::writeVerified(std::shared_ptr<ReceiveWork> work,
                                                                          VerifiedGroupAttachment verified) {
    const GroupAttachmentBinding binding = work->binding;
    const std::string id = binding.id();
    const GroupAttachmentStore::Current current = [this, work] { return eligible(*work) && m_ownership != nullptr; };

    std::shared_ptr<OwnedWrite> owned;
    if (auto found = m_owned.find(id); found != m_owned.end()) {
        owned = found->second;
        // A write already held under this identifier is taken over only if author, recipient and
        // the attachment's JSON agree. Its currency test is then replaced, so a drain judges it by
        // the newer parcel.
        const auto& held = owned->binding;
        if (held.author() != binding.author() || held.recipient() != binding.recipient() ||
            toJsonText(Value(held.attachment().toJson())) != toJsonText(Value(binding.attachment().toJson()))) {
            throw StateError(kDescriptorChanged);
        }
        owned->current = work->parcel.current;
    } else {
        if (m_owned.size() >= kMaxOwnedWrites) throw IncomingFileCapacityReached();
        auto preparing = m_attachments.prepare(ownerKey(id), binding.attachment().fileName(),
                                               AttachmentStorageDomain::group);
        OwnedAttachmentTarget target = co_await preparing;
        check(*work);
        // Counted again because other attachments may have taken the last places while prepare was
        // pending.
        if (m_owned.size() >= kMaxOwnedWrites) throw IncomingFileCapacityReached();
        owned = std::make_shared<OwnedWrite>(OwnedWrite{binding, verified, work->parcel.current, std::move(target), false});
        m_owned.insert_or_assign(id, owned);
    }

    std::exception_ptr error;
    try {
        const std::string path = owned->target.path;
        // The record must exist before the first byte is written. After a crash in between,
        // start-up finds the record and can discard the file.
        auto recording = m_store.prepareWrite(binding, verified, path, current);
        co_await recording;
        check(*work);
        // Set before the write, not after it: even a write that fails halfway may have left bytes,
        // and rollBack uses this flag when the journal has no record.
        owned->started = true;
        const ByteView view = verified.bytes();
        auto storing = owned->target.write(Bytes(view.begin(), view.end()));
        co_await storing;
        check(*work);
        auto completing = m_store.complete(binding, verified, path, current);
        const bool completedNow = co_await completing;
        std::optional<std::string> resultPath = path;
        if (completedNow) {
            // Leaving m_owned hands the file over to the completed post, so neither the failure
            // path below nor a drain will roll it back.
            if (auto found = m_owned.find(id); found != m_owned.end() && found->second == owned) m_owned.erase(found);
        } else {
            // Another reception completed the post first: its file stays, ours goes.
            auto rolling = cleanupRecord(id);
            co_await rolling;
            auto asking = m_store.completedPath(binding, current);
            // The path returned is that of the reception that won, since our own file has just
            // been cleaned up.
            resultPath = co_await asking;
        }
        check(*work);
        co_return GroupAttachmentReception{resultPath, completedNow, std::nullopt};
    } catch (...) {
        error = std::current_exception();
    }
    // Runs only while this write is still ours and unfinished. It stands outside the handler
    // because the roll-back must be awaited.
    if (auto found = m_owned.find(id); found != m_owned.end() && found->second == owned) {
        try {
            auto rolling = cleanupRecord(id);
            co_await rolling;
        } catch (...) {
            // Kept as the identifier's failed clean-up; the next reception retries it.
        }
    }
    std::rethrow_exception(error);
}

// Feeds one query or packet block into the clip's repair state. It returns the finished archive,
// the list of what is missing, or neither when packets were taken but gaps remain.
GroupAttachmentInbox::OpusRepair GroupAttachmentInbox::opusArchive(const ReceiveWork& work,
                                                                    const std::optional<TalkieOpusPackets>& packets) {
    const GroupAttachmentBinding& binding = work.binding;
    const TalkieOpusOffer& offer = *binding.attachment().talkieOpus();
    // The transfer must be the one named at the end of the post's reference, which ties the offer
    // to its post; without a route there is nobody to ask.
    if (!work.parcel.route || !endsWith(binding.reference(), ":" + offer.transferId())) {
        throw FormatError(kUnboundOpusOffer);
    }
    const TalkieKey key{binding.group(), binding.author(), offer.transferId()};
    std::shared_ptr<TalkieReception> reception;
    // Only a query may open a repair. Packets must find one that is already open, otherwise they
    // answer a request that was never made.
    if (!packets) {
        reception = talkie(key);
    } else if (auto found = m_talkies.find(key); found != m_talkies.end()) {
        reception = found->second;
    }
    if (!reception || (packets && !reception->offer)) throw FormatError(kNoOriginalRequest);
    // The first offer fixes the clip. A later one must be the same, and its figures must also
    // agree with the packets gathered so far.
    if ((reception->offer && !reception->offer->sameOffer(offer)) ||
        !reception->packets.markEnd(offer.packetCount(), offer.lookahead48k(), offer.digest(), offer.samples())) {
        throw FormatError(kConflictingOpusOffer);
    }
    reception->offer = offer;

    const std::string& route = *work.parcel.route;
    if (packets) {
        // Only what this route asked for: another route cannot fill the clip.
        const auto asked = reception->requested.find(route);
        bool requested = asked != reception->requested.end() && !asked->second.empty() && packets->sameFile(offer);
        const auto count = static_cast<std::int64_t>(packets->packets().size());
        for (std::int64_t index = packets->first(); requested && index < packets->first() + count; ++index) {
            // One index that was not asked for refuses the whole block before anything is added:
            // with 4, 5 and 6 requested, a block starting at 6 with two packets fails on 7.
            requested = asked->second.count(index) != 0;
        }
        if (!requested || !reception->packets.add(packets->first(), packets->packets())) {
            throw FormatError(kUnrequestedPackets);
        }
    }
    const std::vector<TalkieOpusRange> missing = reception->packets.missing();
    if (missing.empty()) {
        std::optional<Bytes> archive = reception->packets.archive();
        if (!archive) return {};
        // The rebuilt clip must be exactly as long as the offer announced, checked before any of
        // it is stored.
        if (static_cast<std::int64_t>(archive->size()) != offer.archiveBytes()) throw FormatError(kArchiveLengthChanged);
        return {std::move(archive), std::nullopt};
    }
    if (work.parcel.kind == "query") {
        // Limits the number of routes per clip. A route that has asked before may go on asking
        // when the limit is reached.
        if (reception->requested.size() >= kMaxTalkieRoutes && !reception->requested.count(route)) {
            throw IncomingFileCapacityReached();
        }
        auto& asked = reception->requested[route];
        for (const auto& range : missing) {
            // Ranges are noted as single indexes so that incoming packets can be checked one by
            // one: first 4 and count 3 become 4, 5 and 6. Earlier requests of the route stay
            // valid.
            for (std::int64_t index = range.first; index < range.first + range.count; ++index) asked.insert(index);
        }
        return {std::nullopt, TalkieOpusMissing(offer.transferId(), offer.digest(), missing)};
    }
    // The packets were accepted but the clip still has gaps. Only a query reports these, so the
    // caller gets nothing to send.
    return {};
}

// Finds the repair state of a clip or opens one. The limit applies to new clips alone, so a repair
// in progress is not cut off by it.
std::shared_ptr<GroupAttachmentInbox::TalkieReception> GroupAttachmentInbox::talkie(const TalkieKey& key) {
    if (auto found = m_talkies.find(key); found != m_talkies.end()) return found->second;
    if (m_talkies.size() >= kMaxTalkieReceptions) throw IncomingFileCapacityReached();
    auto reception = std::make_shared<TalkieReception>();
    // Counted from the first query and never renewed, so a peer cannot hold
    // a slot by trickling packets.
    reception->expiry = m_timers.createSingleShot(kTalkieLife);
    // A weak pointer, because the reception owns the timer; a strong one in the timer's own
    // connection would keep both alive.
    const std::weak_ptr<TalkieReception> weak = reception;
    QObject::connect(reception->expiry.get(), &Timer::fired, reception->expiry.get(), [this, key, weak] {
        const std::shared_ptr<TalkieReception> held = weak.lock();
        const auto found = m_talkies.find(key);
        // Checks identity as well as the key: if this clip was dropped and opened again, a timer
        // of the old state must not remove the new one.
        if (!held || found == m_talkies.end() || found->second != held) return;
        m_talkies.erase(found);
        held->close();
    });
    reception->expiry->start();
    m_talkies.emplace(key, reception);
    return reception;
}

// Takes the matching entries out of the map first and closes them afterwards, so that no close
// runs in the middle of the iteration.
void GroupAttachmentInbox::dropTalkies(const std::function<bool(const TalkieKey&)>& test) {
    std::vector<std::shared_ptr<TalkieReception>> dropped;
    for (auto entry = m_talkies.begin(); entry != m_talkies.end();) {
        if (test(entry->first)) {
            dropped.push_back(entry->second);
            entry = m_talkies.erase(entry);
        } else {
            ++entry;
        }
    }
    for (const auto& reception : dropped) reception->close();
}

// Drops the author's open repairs in every group. Blocks already in the store and running
// receptions are not touched.
void GroupAttachmentInbox::revokeTalkiePeer(const std::string& author) {
    dropTalkies([&author](const TalkieKey& key) { return std::get<1>(key) == author; });
}

// Allows one roll-back per identifier at a time: a second caller waits for the running one and
// shares its outcome, including its error.
QCoro::Task<void> GroupAttachmentInbox::cleanupRecord(std::string id) {
    if (auto found = m_cleanups.find(id); found != m_cleanups.end()) {
        const SharedResult<void> running = found->second;
        co_await running;
        co_return;
    }
    // Entered in the map before the first wait, so a caller arriving during the roll-back finds
    // it.
    const SharedResult<void> result;
    m_cleanups.insert_or_assign(id, result);
    std::exception_ptr error;
    try {
        auto rolling = rollBack(id);
        co_await rolling;
    } catch (...) {
        error = std::current_exception();
    }
    // Removed before the result is settled, so a waiter that wants to retry starts a new roll-back
    // instead of joining the finished one.
    m_cleanups.erase(id);
    if (error) {
        m_failedCleanups.insert_or_assign(id, error);
        result.fail(error);
        std::rethrow_exception(error);
    }
    result.complete();
}

// Undoes one write, by its journal record if there is one, otherwise by what memory holds.
// Repeating it after a failure works because the record and the memory entries go last.
QCoro::Task<void> GroupAttachmentInbox::rollBack(std::string id) {
    requireOwnership();
    auto listing = m_store.writeRecords();
    const std::map<std::string, std::string> records = co_await listing;
    if (auto record = records.find(id); record != records.end()) {
        const GroupAttachmentWrite write = GroupAttachmentWrite::restore(id, record->second);
        auto preparing = m_attachments.prepare(ownerKey(id), write.binding().attachment().fileName(),
                                               AttachmentStorageDomain::group);
        const OwnedAttachmentTarget target = co_await preparing;
        // The destination is worked out afresh and must equal the recorded path; on a mismatch
        // nothing is discarded.
        if (target.path != write.path()) throw StateError(kDestinationChanged);
        auto asking = m_store.retainsPath(write.path());
        // The store says whether this path is still needed, and the answer goes along with the
        // discard.
        const bool keep = co_await asking;
        auto discarding = m_attachments.discardPrepared(write.path(), keep);
        co_await discarding;
        auto removing = m_store.removeWrite(write);
        co_await removing;
    } else if (auto owned = m_owned.find(id); owned != m_owned.end() && owned->second->started) {
        const std::string path = owned->second->target.path;
        auto asking = m_store.retainsPath(path);
        const bool keep = co_await asking;
        auto discarding = m_attachments.discardPrepared(path, keep);
        co_await discarding;
    }
    m_owned.erase(id);
    m_failedCleanups.erase(id);
}

// Rolls back every journal record whose identifier passes the test. One failure does not stop the
// others; the first error is raised at the end.
QCoro::Task<void> GroupAttachmentInbox::cleanupJournal(std::function<bool(const std::string&)> test) {
    auto listing = m_store.writeRecords();
    const std::map<std::string, std::string> records = co_await listing;
    for (auto failed = m_failedCleanups.begin(); failed != m_failedCleanups.end();) {
        // A noted failure with neither a record nor a held write has nothing left to undo, so it
        // must not make the next reception clean up again.
        if (!records.count(failed->first) && !m_owned.count(failed->first)) {
            failed = m_failedCleanups.erase(failed);
        } else {
            ++failed;
        }
    }
    std::exception_ptr first;
    for (const auto& [id, text] : records) {
        if (!test(id)) continue;
        try {
            auto rolling = cleanupRecord(id);
            co_await rolling;
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

// Stops the receptions that match and waits for them, then rolls back their unfinished writes. The
// identifiers stay blocked meanwhile, so no new parcel can slip in behind.
QCoro::Task<void> GroupAttachmentInbox::drain(BindingTest test) {
    std::vector<std::shared_ptr<ReceiveWork>> taken;
    std::set<std::string> ids;
    for (const auto& work : m_active) {
        if (!test(work->binding, work->parcel.current)) continue;
        taken.push_back(work);
        ids.insert(work->binding.id());
    }
    for (const auto& [id, owned] : m_owned) {
        if (test(owned->binding, owned->current)) ids.insert(id);
    }
    // A count rather than a flag, since drains may overlap: with two on one identifier, the first
    // to end lowers 2 to 1 and the block remains. Blocking and retiring both happen before the
    // first wait.
    for (const auto& id : ids) ++m_drains[id];
    for (const auto& work : taken) work->retired = true;
    std::exception_ptr error;
    try {
        for (const auto& work : taken) {
            try {
                const SharedResult<void> done = work->done;
                co_await done;
            } catch (...) {
            }
        }
        std::vector<std::string> writes;
        // Collected anew, because the receptions waited for above may have finished or undone
        // their writes. The list is separate since cleanupRecord erases from m_owned.
        for (const auto& [id, owned] : m_owned) {
            if (test(owned->binding, owned->current)) writes.push_back(id);
        }
        for (const auto& id : writes) {
            auto rolling = cleanupRecord(id);
            co_await rolling;
        }
    } catch (...) {
        error = std::current_exception();
    }
    // Reached after a failure as well; otherwise the identifiers would refuse parcels from then
    // on.
    for (const auto& id : ids) {
        if (auto found = m_drains.find(id); found != m_drains.end() && --found->second == 0) m_drains.erase(found);
    }
    if (error) std::rethrow_exception(error);
}

// A parcel without a currency test cannot become invalid this way and is left alone.
QCoro::Task<void> GroupAttachmentInbox::drainInvalid() {
    auto draining = drain([](const GroupAttachmentBinding&, const std::function<bool()>& current) {
        return current && !current();
    });
    co_await draining;
}

// Clears what the scope covers and only then lets the erasure go on. An error on the way means
// next() is not called. Scopes without groups pass straight through.
QCoro::Task<void> GroupAttachmentInbox::duringHistoryErasure(MessageHistoryScope scope,
                                                             MessageHistoryContinuation next) {
    if (scope.groups) {
        dropTalkies([&scope](const TalkieKey& key) {
            if (scope.allPrivate) return true;
            const std::string conversation = "group:" + std::get<0>(key);
            if (scope.messageId) {
                // A repair key has no message ID, so the ID is matched by its two ends: the
                // conversation at the front and the transfer at the back.
                return scope.messageId->rfind(conversation + ":", 0) == 0 &&
                       endsWith(*scope.messageId, ":" + std::get<2>(key));
            }
            return scope.firstDeviceId == conversation || scope.secondDeviceId == conversation;
        });
        auto starting = ready();
        co_await starting;
        // Capturing the scope by reference works because it is a parameter kept in this
        // coroutine's frame, which lives until the drain has been awaited.
        auto draining = drain([&scope](const GroupAttachmentBinding& binding, const std::function<bool()>&) {
            return affects(scope, binding);
        });
        co_await draining;
        // The drain covers writes known to memory; this pass also finds records left in the
        // journal by failed clean-ups.
        auto cleaning = cleanupJournal([&scope](const std::string& id) { return coversWrite(scope, id); });
        co_await cleaning;
    }
    auto erasing = next();
    co_await erasing;
}

QCoro::Task<void> GroupAttachmentInbox::close() {
    if (m_closed) co_return;
    // Set before anything is awaited, so new receptions are refused from here on. It stays set
    // after a failed close too.
    m_closing = true;
    dropTalkies([](const TalkieKey&) { return true; });
    // Calls that overlap share one run of the steps.
    if (!m_closeRun) m_closeRun = SharedResult<void>::fromTask(closeSteps());
    const SharedResult<void> running = *m_closeRun;
    std::exception_ptr error;
    try {
        co_await running;
    } catch (...) {
        error = std::current_exception();
    }
    // A failed close may be tried again.
    if (m_closeRun && m_closeRun->isFinished()) m_closeRun.reset();
    if (error) std::rethrow_exception(error);
}

QCoro::Task<void> GroupAttachmentInbox::closeSteps() {
    std::exception_ptr failure;
    if (!m_journalCleaned) {
        try {
            // A start-up in progress may still be acquiring the ownership, so it is awaited first.
            // Its failure does not matter for closing.
            if (m_startup) {
                try {
                    const SharedResult<void> startup = *m_startup;
                    co_await startup;
                } catch (...) {
                }
            }
            if (m_sourceClose) {
                // Called through a copy, because the detach function may clear the member while
                // the close is still running.
                const SourceClose closeSource = m_sourceClose;
                auto closing = closeSource();
                co_await closing;
            }
            auto draining = drain([](const GroupAttachmentBinding&, const std::function<bool()>&) { return true; });
            co_await draining;
            // Without an ownership no journal can be cleaned, for example when ready() was never
            // called; closing then goes on without this step.
            if (m_ownership) {
                requireOwnership();
                auto cleaning = cleanupJournal([](const std::string&) { return true; });
                co_await cleaning;
            }
            // Remembered across attempts, so a later close does not stop the source or drain again
            // once that part has succeeded.
            m_journalCleaned = true;
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (!failure) {
        if (auto ownership = std::exchange(m_ownership, nullptr)) ownership->release();
    }
    // Whatever the roll-back did: a guard left behind while ready() refuses
    // would fail every later erasure that covers groups.
    if (auto remove = std::exchange(m_removeGuard, nullptr)) remove();
    // The ownership stays held after a failure, so a retried close can
    // still roll the intents back.
    if (failure) std::rethrow_exception(failure);
    // Reached only without a failure; until then close() can be called again, and afterwards it
    // returns at once.
    m_closed = true;
}

}  // namespace ulvox
