/*
 * Runs private rooms over the store, from creating and joining them to flooding the outbox.
 * Changes go through inTurn one after another, each under a guard that stays failed once an
 * erasure, the closing or a new transport generation has come between. Operations leave packets in
 * the store and call startFlush, which wakes a single loop; each round does one rotation step in a
 * turn and one dispatch pass outside the turns. A per-room epoch tells dispatch when a room's keys
 * change. Erasure and closing first make the guards fail, then wait for the turns and the loop.
 */
#include "ulvoxen_app/rooms/private_room_runtime.h"

#include <utility>
#include <variant>

#include <QCoroTask>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/unicode_text.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/model/message_admission.h"

namespace ulvox::rooms {

namespace {

constexpr const char* kRuntimeClosed = "Private room service is closed";

void require(const PrivateRoomService::Check& guard) {
    if (!guard()) throw FeatureAdmissionCancelled();
}

std::string newIdentifier() { return base64UrlEncode(crypto::randomBytes(18), true); }

// Every request of one member for one room shares one outbox row.
std::string joinReference(ByteView signingKey) { return base64UrlEncode(signingKey.subspan(0, 18), true); }

std::string certificateReference(const PrivateRoomMembership& certificate) {
    // The reference follows from the certificate alone, so answering a member again with the same
    // certificate leads to the same outbox row.
    const Bytes digest = crypto::sha256(certificate.bytes());
    return base64UrlEncode(ByteView(digest).subspan(0, 18), true);
}

::ulvox::PrivateRoomInvitation portInvitation(const PrivateRoomInvitation& invitation) {
    return {invitation.link(), invitation.name(), invitation.room(), invitation.revision(),
            base64Encode(invitation.ownerKey())};
}

::ulvox::PrivateRoomMembership portMembership(const PrivateRoomMembership& membership) {
    return {membership.room(),    membership.revision(),  membership.name(),
            membership.signing(), membership.recipient(), membership.certified()};
}

::ulvox::PrivateRoomRecord portRecord(const PrivateRoomRecord& record) {
    return {portInvitation(record.invitation()), record.signing(), portMembership(record.membership())};
}

}  // namespace

PrivateRoomRuntime::PrivateRoomRuntime(std::shared_ptr<PrivateRoomStore> store, PrivateRoomHooks hooks)
    : m_store(std::move(store)), m_hooks(std::move(hooks)), m_tasks(kRuntimeClosed) {}

PrivateRoomRuntime::~PrivateRoomRuntime() {
    *m_alive = false;
    m_tasks.cancel();
}

bool PrivateRoomRuntime::available() const {
    return !m_closed && m_erasures == 0 && (!m_hooks.eligible || m_hooks.eligible());
}

PrivateRoomService::Check PrivateRoomRuntime::guard(Check extra) {
    // Both generations are read now and compared at each later check, so the guard must be made
    // when the call comes in: an erasure that starts while the call waits for its turn then
    // cancels it.
    const std::int64_t generation = m_generation;
    const std::int64_t transport = m_hooks.generation ? m_hooks.generation() : 0;
    auto failed = std::make_shared<bool>(false);
    std::weak_ptr<bool> alive = m_alive;
    return [this, alive, generation, transport, extra = std::move(extra), failed] {
        // Once one check has failed, all copies of this guard stay failed, even if eligibility
        // comes back a moment later.
        if (*failed) return false;
        // The alive test stands first, as the terms after it reach into the service.
        const bool holds = !alive.expired() && available() && m_generation == generation &&
                           (m_hooks.generation ? m_hooks.generation() : 0) == transport && admits(extra);
        if (!holds) *failed = true;
        return holds;
    };
}

template <typename R, typename Operation>
QCoro::Task<R> PrivateRoomRuntime::inTurn(Check guard, Operation operation) {
    // Checked before queueing, so a call that is already void takes no turn, and again when the
    // turn begins, because earlier turns may have taken long. Code running in a turn calls its
    // helpers directly; a nested inTurn would wait behind itself.
    require(guard);
    auto turn = m_chain.run([guard, operation = std::move(operation)]() mutable -> QCoro::Task<R> {
        require(guard);
        if constexpr (std::is_void_v<R>) {
            co_await operation();
        } else {
            co_return co_await operation();
        }
    });
    if constexpr (std::is_void_v<R>) {
        co_await turn;
    } else {
        co_return co_await turn;
    }
}

void PrivateRoomRuntime::announce(const std::string& id) {
    if (!m_closed) Q_EMIT changes(id);
}

// Tokens are compared by address and the number in them means nothing. Whoever holds an old token
// keeps it allocated, so a new one cannot get the same address.
PrivateRoomRuntime::Token PrivateRoomRuntime::epoch(const std::string& id) {
    auto& token = m_epochs[id];
    if (!token) token = std::make_shared<const int>(0);
    return token;
}

// Comes before the store write that swaps the invitation, so a dispatch already holding the old
// token fails its checks from that moment on, even if the write then throws.
void PrivateRoomRuntime::replaceEpoch(const std::string& id) { m_epochs[id] = std::make_shared<const int>(0); }

void PrivateRoomRuntime::startFlush() {
    m_tasks.start(
        [this]() -> QCoro::Task<void> {
            // No caller waits for this task, so a failure goes to the hook; a cancelled flush is
            // an expected end and is not reported.
            try {
                co_await flush();
            } catch (const FeatureAdmissionCancelled&) {
            } catch (...) {
                if (m_hooks.reportFailure) m_hooks.reportFailure(std::current_exception());
            }
        },
        "private room flush");
}

QCoro::Task<std::optional<PrivateRoomRecord>> PrivateRoomRuntime::stored(std::string id, Check guard) {
    auto reading = m_store->room(id, guard);
    const auto encoding = co_await reading;
    require(guard);
    if (!encoding) co_return std::nullopt;
    co_return PrivateRoomRecord::restore(*encoding);
}

QCoro::Task<::ulvox::PrivateRoomInvitation> PrivateRoomRuntime::openInvitation(std::string link) {
    try {
        co_return portInvitation(PrivateRoomInvitation::open(link));
    } catch (const Error&) {
        throw FormatError(kInvalidPrivateRoomLink);
    }
}

QCoro::Task<::ulvox::PrivateRoomRecord> PrivateRoomRuntime::create(std::string name, std::string nickname,
                                                                   Check check) {
    const Check g = guard(std::move(check));
    co_return co_await inTurn<::ulvox::PrivateRoomRecord>(
        g, [this, g, name, nickname]() -> QCoro::Task<::ulvox::PrivateRoomRecord> {
            auto identity = std::make_shared<const MeshIdentity>(MeshIdentity::create());
            const std::string id = newIdentifier();
            const Bytes secret = crypto::randomBytes(32);
            const auto invitation = PrivateRoomInvitation::issue(*identity, secret, 1, id, name);
            // The owner certifies a request of its own, so the new room can be written to at once
            // and needs no join packet in the outbox.
            const auto certificate =
                PrivateRoomMembership::request(invitation, *identity, nickname).certify(*identity, invitation);
            const auto record = PrivateRoomRecord::create(invitation, identity, certificate);
            const auto cipher = PrivateRoomCipher::fromInvitation(invitation);
            // The cipher's tag is stored with the room because arriving packets name their room by
            // tag, and roomForTag finds it that way.
            auto creating = m_store->createRoom(id, record.encoded(), g, cipher.tag());
            co_await creating;
            announce(id);
            co_return portRecord(record);
        });
}

QCoro::Task<::ulvox::PrivateRoomRecord> PrivateRoomRuntime::join(::ulvox::PrivateRoomInvitation given,
                                                                 std::string nickname, Check check) {
    const Check g = guard(std::move(check));
    co_return co_await inTurn<::ulvox::PrivateRoomRecord>(g, [this, g, given,
                                                              nickname]() -> QCoro::Task<::ulvox::PrivateRoomRecord> {
        const auto invitation = PrivateRoomInvitation::open(given.link);
        auto reading = stored(invitation.room(), g);
        const std::optional<PrivateRoomRecord> known = co_await reading;
        if (known) {
            // Opening the same link again asks for nothing new; it only wakes the loop, so a
            // request still in the outbox goes out again.
            if (known->invitation().link() == invitation.link()) {
                startFlush();
                co_return portRecord(*known);
            }
            // With revision 3 known, a link of revision 4 by the same owner renews; revision 2,
            // another owner's link or a different link of revision 3 is refused.
            const bool renews = !known->owner() && known->invitation().revision() < invitation.revision() &&
                                sameBytes(known->invitation().ownerKey(), invitation.ownerKey());
            if (!renews) throw StateError(kRoomUsesDifferentInvitation);
        }
        // A renewal keeps the old identity, so the owner meets the same signing key and
        // joinReference gives the same row as before.
        auto identity = known ? known->sharedIdentity() : std::make_shared<const MeshIdentity>(MeshIdentity::create());
        const auto request = PrivateRoomMembership::request(invitation, *identity, nickname);
        const auto record = PrivateRoomRecord::create(invitation, identity, request);
        const auto cipher = PrivateRoomCipher::fromInvitation(invitation);
        const PrivateRoomQueuedPacket entry(joinReference(request.signingKey()), PrivateRoomMeshKind::message, false,
                                            invitation.revision(), cipher.sealMembership(request).bytes(),
                                            now() + kRoomPacketLifetime);
        if (!known) {
            auto creating = m_store->createRoom(invitation.room(), record.encoded(), g, cipher.tag(), entry);
            co_await creating;
        } else {
            replaceEpoch(invitation.room());
            PrivateRoomStore::Replacement replacement;
            replacement.join = entry;
            replacement.joinedRequest = entry.storageId();
            replacement.newTag = cipher.tag();
            replacement.originalTag = PrivateRoomCipher::fromInvitation(known->invitation()).tag();
            auto replacing =
                m_store->replaceRoom(invitation.room(), known->encoded(), record.encoded(), g, replacement);
            co_await replacing;
        }
        announce(invitation.room());
        startFlush();
        co_return portRecord(record);
    });
}

QCoro::Task<std::optional<::ulvox::PrivateRoomRecord>> PrivateRoomRuntime::room(std::string id) {
    auto reading = m_store->room(id);
    const auto encoding = co_await reading;
    if (!encoding) co_return std::nullopt;
    co_return portRecord(PrivateRoomRecord::restore(*encoding));
}

QCoro::Task<std::vector<PrivateRoomLine>> PrivateRoomRuntime::messages(std::string id,
                                                                       std::optional<PrivateRoomLine> before) {
    auto reading = m_store->messages(std::move(id), std::move(before));
    co_return co_await reading;
}

QCoro::Task<void> PrivateRoomRuntime::write(std::string id, std::string text, Check check) {
    const Check g = guard(std::move(check));
    co_await inTurn<void>(g, [this, g, id, text]() -> QCoro::Task<void> {
        auto reading = stored(id, g);
        const std::optional<PrivateRoomRecord> record = co_await reading;
        if (!record || !record->membership().certified()) throw FeatureAdmissionCancelled();
        // Counted up before sealing, so the sealed text carries the new number; the first text of
        // a new record is 1.
        const PrivateRoomRecord next = record->nextText();
        const std::string textId = newIdentifier();
        const auto cipher = PrivateRoomCipher::fromInvitation(next.invitation());
        const auto sealed = cipher.sealText(next.membership(), next.identity(), textId, next.sequence(),
                                            std::string(trimWhiteSpace(text)));
        const PrivateRoomQueuedPacket entry(textId, PrivateRoomMeshKind::message, true, next.invitation().revision(),
                                            sealed.packet.bytes(), now() + kRoomPacketLifetime);
        // The raised sequence, the text and its outbox entry go to the store in one call, and
        // textId names both the text and the entry.
        auto sending = m_store->sendText(id, record->encoded(), next.encoded(), sealed.text, entry, g);
        co_await sending;
        announce(id);
        startFlush();
    });
}

QCoro::Task<std::optional<std::vector<::ulvox::PrivateRoomMembership>>> PrivateRoomRuntime::members(
    std::string id, std::optional<std::string> after) {
    using Page = std::vector<::ulvox::PrivateRoomMembership>;
    auto reading = m_store->room(id);
    const auto encoding = co_await reading;
    if (!encoding) co_return Page{};
    const auto record = PrivateRoomRecord::restore(*encoding);
    if (!record.owner()) co_return Page{};
    auto rotating = m_store->rotation(id);
    // Past the rotation's cursor the rows still hold certificates of the previous invitation,
    // while the loop below opens them with the current one.
    if (co_await rotating) co_return std::nullopt;
    auto listing = m_store->members(id, after);
    const auto rows = co_await listing;
    Page page;
    for (const auto& row : rows)
        page.push_back(portMembership(PrivateRoomMembership::openCertificate(record.invitation(), row.certificate)));
    co_return page;
}

QCoro::Task<void> PrivateRoomRuntime::removeMember(std::string id, std::string signingKey, Check check) {
    const Check g = guard(std::move(check));
    co_await inTurn<void>(g, [this, g, id, signingKey]() -> QCoro::Task<void> {
        auto reading = stored(id, g);
        const std::optional<PrivateRoomRecord> record = co_await reading;
        if (!record || !record->owner() || signingKey == record->signing()) throw FeatureAdmissionCancelled();
        const auto& current = record->invitation();
        // The new secret gives the next revision keys that the removed member does not hold.
        const auto next = PrivateRoomInvitation::issue(record->identity(), crypto::randomBytes(32),
                                                       current.revision() + 1, id, current.name());
        const auto renewed = record->membership().renew(record->identity(), current, next);
        const PrivateRoomRecord updated = record->update(next, renewed);
        const auto oldCipher = PrivateRoomCipher::fromInvitation(current);
        const auto newCipher = PrivateRoomCipher::fromInvitation(next);
        replaceEpoch(id);
        // The old link is kept because the members still hold that revision and their updates are
        // issued from it. All updates share this one deadline, however late they are queued.
        const PrivateRoomRotation rotation{current.link(), now() + kRoomPacketLifetime, std::nullopt};
        auto starting = m_store->startRotation(id, record->encoded(), updated.encoded(), signingKey, g,
                                               oldCipher.tag(), newCipher.tag(), rotation);
        co_await starting;
        announce(id);
        startFlush();
    });
}

QCoro::Task<std::vector<::ulvox::PrivateRoomRecord>> PrivateRoomRuntime::rooms(std::optional<std::string> after,
                                                                               Check check) {
    const Check g = guard(std::move(check));
    co_return co_await inTurn<std::vector<::ulvox::PrivateRoomRecord>>(
        g, [this, g, after]() -> QCoro::Task<std::vector<::ulvox::PrivateRoomRecord>> {
            std::vector<::ulvox::PrivateRoomRecord> page;
            if (m_store->presence() == PrivateRoomStore::Presence::none) co_return page;
            auto listing = m_store->rooms(after, g);
            const auto rows = co_await listing;
            for (const auto& row : rows) {
                page.push_back(portRecord(PrivateRoomRecord::restore(row.data)));
                require(g);
            }
            co_return page;
        });
}

QCoro::Task<std::optional<::ulvox::PrivateRoomRecord>> PrivateRoomRuntime::roomForList(std::string id, Check check) {
    const Check g = guard(std::move(check));
    co_return co_await inTurn<std::optional<::ulvox::PrivateRoomRecord>>(
        g, [this, g, id]() -> QCoro::Task<std::optional<::ulvox::PrivateRoomRecord>> {
            auto reading = stored(id, g);
            const auto record = co_await reading;
            if (!record) co_return std::nullopt;
            co_return portRecord(*record);
        });
}

// ---- receiving ----

QCoro::Task<void> PrivateRoomRuntime::receive(PrivateRoomMeshKind kind, Bytes data, ProtocolTime expires,
                                              Check check) {
    // The expiry becomes part of the guard, so a frame that grows too old while waiting for its
    // turn is dropped there as cancelled.
    const Check g = guard([this, check = std::move(check), expires] { return admits(check) && now() < expires; });
    co_await inTurn<void>(g, [this, g, kind, data = std::move(data)]() -> QCoro::Task<void> {
        if (kind == PrivateRoomMeshKind::keyUpdate) {
            co_await receiveKeyUpdate(data, g);
        } else {
            co_await receivePacket(data, g);
        }
    });
}

QCoro::Task<void> PrivateRoomRuntime::receiveKeyUpdate(Bytes data, Check g) {
    const auto update = PrivateRoomKeyUpdate::parse(data);
    auto finding = m_store->roomForTag(update.tag());
    const auto id = co_await finding;
    require(g);
    // Frames are flooded through the mesh, so one for a room not stored here is ordinary and is
    // dropped without an error.
    if (!id) co_return;
    auto reading = stored(*id, g);
    const std::optional<PrivateRoomRecord> record = co_await reading;
    if (!record || !record->membership().certified()) co_return;
    const auto cipher = PrivateRoomCipher::fromInvitation(record->invitation());
    // An update is made for one member, but the flood brings it to the others too.
    if (!update.targets(cipher, record->membership())) co_return;
    const auto opened = update.open(record->invitation(), record->identity(), record->membership());
    const PrivateRoomRecord updated = record->update(opened.invitation, opened.membership);
    replaceEpoch(*id);
    PrivateRoomStore::Replacement replacement;
    replacement.newTag = PrivateRoomCipher::fromInvitation(opened.invitation).tag();
    replacement.originalTag = cipher.tag();
    auto replacing = m_store->replaceRoom(*id, record->encoded(), updated.encoded(), g, replacement);
    co_await replacing;
    announce(*id);
}

QCoro::Task<void> PrivateRoomRuntime::receivePacket(Bytes data, Check g) {
    const auto packet = PrivateRoomPacket::parse(data);
    auto finding = m_store->roomForTag(packet.tag());
    const auto id = co_await finding;
    require(g);
    if (!id) co_return;
    auto reading = stored(*id, g);
    const std::optional<PrivateRoomRecord> record = co_await reading;
    if (!record) co_return;
    auto cipher = PrivateRoomCipher::fromInvitation(record->invitation());
    PrivateRoomEvent event = cipher.open(packet);
    require(g);
    if (auto* text = std::get_if<PrivateRoomText>(&event)) {
        // Own texts come back with the flood but were stored by write already, and a pending
        // member keeps no texts.
        if (!record->membership().certified() || text->author() == record->signing()) co_return;
        auto receiving = m_store->receiveText(*id, record->encoded(), *text, g);
        if (co_await receiving) announce(*id);
        co_return;
    }
    auto& change = std::get<PrivateRoomMembershipChange>(event);
    co_await considerMembership(*record, std::move(cipher), std::move(change.membership), g);
}

QCoro::Task<void> PrivateRoomRuntime::considerMembership(PrivateRoomRecord record, PrivateRoomCipher cipher,
                                                         PrivateRoomMembership membership, Check g) {
    // Refers to this coroutine's own copy of the record, so it stays valid over the waits.
    const std::string& id = record.id();
    if (membership.certified()) {
        const auto& own = record.membership();
        if (own.certified() || membership.signing() != own.signing() || membership.recipient() != own.recipient())
            co_return;
        const PrivateRoomRecord accepted = record.accept(membership);
        PrivateRoomStore::Replacement replacement;
        // Equals the storageId join gave its request, because a membership frame is stored under
        // the bare reference.
        replacement.joinedRequest = joinReference(own.signingKey());
        auto replacing = m_store->replaceRoom(id, record.encoded(), accepted.encoded(), g, replacement);
        co_await replacing;
        announce(id);
        co_return;
    }
    if (!record.owner() || membership.signing() == record.signing()) co_return;
    auto rotating = m_store->rotation(id);
    if (co_await rotating) co_return;
    auto removal = m_store->removed(id, membership.signing());
    if (co_await removal) co_return;
    auto known = m_store->member(id, membership.signing());
    const std::optional<Bytes> existing = co_await known;
    require(g);
    // A known member gets its stored certificate again instead of a fresh one, which keeps
    // certificateReference the same for a repeated request.
    const PrivateRoomMembership certificate =
        existing ? PrivateRoomMembership::openCertificate(record.invitation(), *existing)
                 : membership.certify(record.identity(), record.invitation());
    // A known signing key with a different recipient key is ignored, and the stored certificate
    // stays as it is.
    if (certificate.recipient() != membership.recipient()) co_return;
    const std::string reference = certificateReference(certificate);
    auto queued = m_store->pendingPacket(id, reference);
    if (const auto pending = co_await queued) {
        // A repeated request does not pile up answers: one still alive is flushed again, and an
        // expired one is removed first because its successor uses the same storage id.
        if (pending->expiresAt() > now()) {
            startFlush();
            co_return;
        }
        auto removing = m_store->removePending(id, *pending, g);
        co_await removing;
    }
    const PrivateRoomQueuedPacket entry(reference, PrivateRoomMeshKind::message, false,
                                        record.invitation().revision(), cipher.sealMembership(certificate).bytes(),
                                        now() + kRoomPacketLifetime);
    auto certifying = m_store->certify(id, record.encoded(), certificate, g, entry);
    co_await certifying;
    announce(id);
    startFlush();
}

// ---- the outbox ----

QCoro::Task<void> PrivateRoomRuntime::flush() {
    const Check g = guard({});
    if (!g() || m_store->presence() == PrivateRoomStore::Presence::none) co_return;
    // Set before looking for a loop, so a running one takes another round. Three flushes during
    // one round cost a single extra round, not three.
    m_again = true;
    SharedResult<void> loop;
    if (m_loop) {
        loop = *m_loop;
    } else {
        loop = m_tasks.run([this, g]() -> QCoro::Task<void> { return runLoop(g); }, "private room outbox");
        // A loop that ended before its first wait has already let go.
        if (!loop.isFinished()) m_loop = loop;
    }
    co_await loop;
}

QCoro::Task<void> PrivateRoomRuntime::runLoop(Check g) {
    try {
        while (m_again && g()) {
            // Cleared before the work, not after: a flush that arrives during the steps sets it
            // again and would otherwise be lost.
            m_again = false;
            co_await inTurn<void>(g, [this, g]() -> QCoro::Task<void> { return rotationStep(g); });
            co_await dispatchStep(g);
        }
    } catch (const FeatureAdmissionCancelled&) {
    } catch (...) {
        // Let go before rethrowing, or later flushes would join this finished loop and nothing
        // would be sent again.
        m_loop.reset();
        throw;
    }
    m_loop.reset();
}

QCoro::Task<void> PrivateRoomRuntime::rotationStep(Check g) {
    std::optional<std::string> after;
    for (;;) {
        auto listing = m_store->rooms(after, g);
        const auto rows = co_await listing;
        for (const auto& row : rows) {
            auto reading = m_store->rotation(row.id);
            if (auto rotation = co_await reading) {
                // At most one room is advanced per round, by one page, so other operations get
                // their turns in between.
                co_await advanceRotation(row.id, std::move(*rotation), g);
                co_return;
            }
        }
        if (rows.size() < kRoomPage) co_return;
        after = rows.back().id;
    }
}

QCoro::Task<void> PrivateRoomRuntime::advanceRotation(std::string id, PrivateRoomRotation rotation, Check g) {
    const auto old = PrivateRoomInvitation::open(rotation.link);
    auto reading = stored(id, g);
    const std::optional<PrivateRoomRecord> record = co_await reading;
    // The rotation only makes sense while its link directly precedes the room's invitation;
    // anything else ends the loop as cancelled, without a report.
    if (!record || !record->owner() || !old.isPreviousRevisionOf(record->invitation()))
        throw FeatureAdmissionCancelled();
    auto listing = m_store->members(id, rotation.cursor);
    const auto rows = co_await listing;
    PrivateRoomRotation at = rotation;
    for (const auto& row : rows) {
        const auto certificate = PrivateRoomMembership::openCertificate(old, row.certificate);
        const auto issued = PrivateRoomKeyUpdate::issue(record->identity(), old, record->invitation(), certificate);
        // Marked with the old revision, which its receiver still holds. Dispatch drops only
        // messages for an outdated revision, so this entry still goes out.
        const PrivateRoomQueuedPacket entry(newIdentifier(), PrivateRoomMeshKind::keyUpdate, false, old.revision(),
                                            issued.packet.bytes(), rotation.deadline);
        auto advancing =
            m_store->advanceRotation(id, record->encoded(), at, g, certificate, issued.membership, entry);
        co_await advancing;
        // The position moves with each stored member. If the guard fails after B in a page A, B,
        // C, the next step starts at C.
        at = at.after(certificate.signing());
    }
    if (rows.size() < kRoomPage) {
        auto finishing = m_store->finishRotation(id, at, g);
        co_await finishing;
        announce(id);
    } else {
        // A full page may not be the last, so another round is asked for; with no member left it
        // finds an empty page and finishes.
        m_again = true;
    }
}

QCoro::Task<void> PrivateRoomRuntime::dispatchStep(Check g) {
    const ProtocolTime started = now();
    while (!m_sent.empty() && m_sent.front() <= started - kRoomSendWindow) m_sent.pop_front();
    auto reading = m_store->dispatchCursor();
    const auto cursor = co_await reading;
    auto paging = m_store->dispatchPage(cursor);
    auto page = co_await paging;
    // An empty page behind a cursor is the end of the outbox, so the pass wraps round to the
    // start. Without a cursor it means an empty outbox.
    if (page.empty() && cursor) {
        auto clearing = m_store->saveDispatchCursor(std::nullopt, g);
        co_await clearing;
        auto first = m_store->dispatchPage(std::nullopt);
        page = co_await first;
    }
    for (const auto& entry : page) {
        if (!g()) co_return;
        const std::string room = entry.room;
        // Taken before the read, so a key change that starts during it shows up as a different
        // token and ends the pass.
        const Token token = epoch(room);
        auto roomReading = m_store->room(room);
        const auto encoding = co_await roomReading;
        if (!g() || epoch(room) != token) co_return;
        const Check steady = [this, g, token, room] { return g() && epoch(room) == token; };
        const std::optional<PrivateRoomRecord> record =
            encoding ? std::optional<PrivateRoomRecord>(PrivateRoomRecord::restore(*encoding)) : std::nullopt;
        const auto remaining =
            std::chrono::duration_cast<std::chrono::microseconds>(entry.packet.expiresAt() - now());
        // Once the room is at revision 4, a text sealed at 3 is removed unsent, while a key update
        // at 3 still goes out to the members who need it.
        const bool superseded = record && entry.packet.kind() == PrivateRoomMeshKind::message &&
                                entry.packet.revision() != record->invitation().revision();
        if (!record || superseded || remaining < std::chrono::milliseconds(1)) {
            auto removing = m_store->removePending(room, entry.packet, steady);
            co_await removing;
        } else if (m_hooks.hasLinks && m_hooks.hasLinks()) {
            // Returns without moving the cursor, so the next pass starts with this very entry.
            if (m_sent.size() >= kRoomFramesPerWindow) co_return;
            m_sent.push_back(now());
            if (m_hooks.send) {
                const ProtocolTime expires = entry.packet.expiresAt();
                auto hasLinks = m_hooks.hasLinks;
                // Goes with the packet, so the transport can still drop it when the room's keys
                // change, the links go or the expiry passes.
                Check stillLive = [this, steady, hasLinks, expires] {
                    return steady() && hasLinks() && now() < expires;
                };
                auto sending = m_hooks.send(entry.packet.kind(), entry.packet.bytes(), remaining, stillLive);
                co_await sending;
            }
        }
        // Reached after a removal, after a send and with no links alike. A sent entry stays in the
        // outbox and goes out again on later passes until it expires or something else removes it.
        auto saving =
            m_store->saveDispatchCursor(PrivateRoomStore::DispatchCursor{entry.packet.storageId(), room}, steady);
        co_await saving;
    }
}

// ---- life ----

QCoro::Task<void> PrivateRoomRuntime::duringHistoryErasure(Action action) {
    // Makes the earlier guards fail before the waiting begins; otherwise the queue would first run
    // to its end.
    ++m_generation;
    // Two overlapping erasures count 1, 2, 1, 0 and signal only on the first and last step.
    if (++m_erasures == 1 && !m_closed) Q_EMIT availabilityChanges();
    std::exception_ptr failure;
    try {
        const SharedResult<void> tail = m_chain.drained();
        co_await tail;
        if (m_loop) {
            // Copied, because runLoop resets m_loop when it ends. A failure of the loop must not
            // keep the erasure from running, so it is dropped here.
            const SharedResult<void> loop = *m_loop;
            try {
                co_await loop;
            } catch (...) {
            }
        }
        if (action) co_await action();
    } catch (...) {
        // Held back until the count is lowered, or the service would stay unavailable after a
        // failed action.
        failure = std::current_exception();
    }
    if (--m_erasures == 0 && !m_closed) Q_EMIT availabilityChanges();
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> PrivateRoomRuntime::close() {
    if (m_closed) co_return;
    // Set before the waits, since it makes the guards fail and stops further change signals. A
    // second call returns at once, without waiting for the first.
    m_closed = true;
    // Errors of the last work are dropped here, so that the chain and the tasks still get closed.
    try {
        const SharedResult<void> tail = m_chain.drained();
        co_await tail;
        if (m_loop) {
            const SharedResult<void> loop = *m_loop;
            co_await loop;
        }
    } catch (...) {
    }
    m_chain.close(kRuntimeClosed);
    co_await m_tasks.close();
}

std::shared_ptr<PrivateRoomService> makePrivateRoomService(std::shared_ptr<transport::TransportPrivateRoomStore> store,
                                                           PrivateRoomHooks hooks) {
    // The runtime works on the concrete store, so another implementation of the interface gets
    // null.
    auto rooms = std::dynamic_pointer_cast<PrivateRoomStore>(std::move(store));
    if (!rooms) return nullptr;
    return std::make_shared<PrivateRoomRuntime>(std::move(rooms), std::move(hooks));
}

}  // namespace ulvox::rooms
