/*
 * Keeps the sending side of offline delivery for one identity: contacts' prekey lots, sealed texts
 * and file offers. A lot taken in by acceptLot feeds reserve and reserveFile, which pick a prekey,
 * seal, and commit the result together with the prekey's used mark. A reserved file then goes
 * through borrowFile for its parts, reserveFileFinish for the last one and retireFile for its end.
 * Methods that change records queue their work on m_chain, so one job's read and write are not
 * split by another. m_shared carries the closed flag and the open writers.
 */
#include "ulvoxen_app/messaging/deferred/deferred_text_outbox.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/deferred_packets.h"
#include "ulvox_protocol/deferred_prekeys.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/messaging/deferred/deferred_records.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/history/message_rows.h"
#include "ulvoxen_app/storage/keys/deferred_prekey_vault.h"

namespace ulvox {

namespace {

using transport::DeferredCheck;
using transport::DeferredFileReservation;

// What a caller of reserve holds: a copy of the packet and its deadline, which stays readable when
// the stored record changes later.
class OutboxTextReservation final : public transport::DeferredTextReservation {
public:
    OutboxTextReservation(std::int64_t expiresMs, Bytes sealed)
        : m_expires(std::chrono::milliseconds(expiresMs)), m_sealed(std::move(sealed)) {}
    ProtocolTime expiresAt() const override { return m_expires; }
    const Bytes& reserved() const override { return m_sealed; }

private:
    ProtocolTime m_expires;
    Bytes m_sealed;
};

// The record has to hold its sealed packet, which is dereferenced here. reserveNow passes either a
// record that has not expired or one it has just sealed.
std::shared_ptr<transport::DeferredTextReservation> outboxReservationFrom(const TextReservationRecord& record) {
    return std::make_shared<OutboxTextReservation>(record.expires, *record.sealed);
}

// A delivery time is enough on its own, whatever the status says.
bool outboxDelivered(const Message& message) {
    return message.status == MessageStatus::delivered || message.status == MessageStatus::read ||
           message.deliveredAt.has_value();
}

// The part of a record id after its prefix, when it has that prefix.
std::optional<std::string> outboxKeyAfter(const std::string& id, std::string_view prefix) {
    // An id that equals the prefix gives an empty key, which differs from nullopt.
    if (!id.starts_with(prefix)) return std::nullopt;
    return id.substr(prefix.size());
}

}  // namespace

// --- the writer of a file's parts ----------------------------------------------------

class DeferredTextOutbox::Writer final : public transport::DeferredFileWriter,
                                         public std::enable_shared_from_this<Writer> {
public:
    // The writer owns its copy of the transfer key until settle() wipes it. The outbox lists
    // writers through weak pointers, so a caller that drops its writer lets it go, while retireNow
    // and close() can still reach the ones in use.
    Writer(DeferredFileReservation reservation, SecretBytes key, ValueMap senderKeys, ValueMap contactKeys,
           DeferredCheck check, std::shared_ptr<Shared> shared)
        : m_reservation(std::move(reservation)),
          m_key(std::move(key)),
          m_senderKeys(std::move(senderKeys)),
          m_contactKeys(std::move(contactKeys)),
          m_check(std::move(check)),
          m_shared(std::move(shared)),
          m_offerDigest(crypto::sha256(m_reservation.offer)) {}

    const DeferredFileReservation& reservation() const override { return m_reservation; }

    // Turns false as soon as closing starts, which may be before the key is wiped, so no new seal
    // begins while the last ones end. m_check adds the outbox's state, the caller's permission and
    // the deadline, as built in borrowNow.
    bool current() const override { return !m_closing && m_check(); }

    QCoro::Task<Bytes> seal(Bytes frame, std::int64_t index, DeferredMediaPart part, bool direct) override {
        if (!current()) throw FeatureAdmissionCancelled();
        // The key stays until every seal that started has ended.
        ++m_pending;
        Bytes sealed;
        // Kept and rethrown below, so that the count goes down after a failed seal too. With
        // m_pending stuck above 0, settle() would not finish and close() would wait for good.
        std::exception_ptr failure;
        try {
            sealed = DeferredMediaPacket::seal(frame, direct, m_offerDigest, index, part, m_contactKeys, m_senderKeys,
                                               m_key);
        } catch (...) {
            failure = std::current_exception();
        }
        --m_pending;
        // When close() was called during this seal, the last seal to end does the wiping here.
        settle();
        if (failure) std::rethrow_exception(failure);
        co_return sealed;
    }

    QCoro::Task<void> close() override {
        // A second close() finds m_closed set and waits for the same result instead of starting
        // again.
        if (!m_closed) {
            // Has to be set before settle(), which does nothing while it is false. With no seal
            // pending, settle() completes the result at once and the wait below does not block.
            m_closing = true;
            m_closed = SharedResult<void>();
            settle();
        }
        const SharedResult<void> closed = *m_closed;
        co_await closed;
    }

private:
    // Runs from close() and after a seal, and does its work once: closing has begun, no seal is
    // pending and the result is still open. It wipes the key, takes this writer and entries of
    // dead ones out of the shared list, and then completes the result that callers of close() wait
    // for.
    void settle() {
        if (!m_closing || m_pending > 0 || !m_closed || m_closed->isFinished()) return;
        // Comes before complete(), because retireNow removes the vault's copy after this wait and
        // counts on the writers having given up theirs.
        m_key.wipe();
        const auto found = m_shared->writers.find(m_reservation.metadata.uniqueId);
        if (found != m_shared->writers.end()) {
            std::erase_if(found->second, [this](const std::weak_ptr<Writer>& entry) {
                const auto writer = entry.lock();
                return !writer || writer.get() == this;
            });
            if (found->second.empty()) m_shared->writers.erase(found);
        }
        m_closed->complete();
    }

    DeferredFileReservation m_reservation;
    SecretBytes m_key;
    ValueMap m_senderKeys;
    ValueMap m_contactKeys;
    DeferredCheck m_check;
    std::shared_ptr<Shared> m_shared;
    Bytes m_offerDigest;
    int m_pending = 0;
    bool m_closing = false;
    std::optional<SharedResult<void>> m_closed;
};

// --- the prekey chosen from a held lot ------------------------------------------------

struct DeferredTextOutbox::Selection {
    // Held by value, since prekey() returns a reference into it; the Selection has to live as long
    // as that reference is used.
    DeferredPrekeyBundle bundle;
    // The index of the first unused one-time prekey; none: the refuge.
    std::optional<std::size_t> oneTime;

    // The refuge steps in when the one-time prekeys are used up. It can serve again and again,
    // since marked() notes nothing for it.
    const DeferredPublicPrekey& prekey() const { return oneTime ? bundle.prekeys().at(*oneTime) : bundle.refuge(); }
    DeferredPrekeyLevel level() const { return oneTime ? DeferredPrekeyLevel::oneTime : DeferredPrekeyLevel::refuge; }
    // The lot with the chosen one-time prekey marked used.
    PublicLot marked(PublicLot lot) const {
        // Works on its own copy, so the lot that was read stays as it was until the caller commits
        // the marked one.
        if (oneTime) lot.used.push_back(prekey().id());
        return lot;
    }
};

// --- construction and shared steps ----------------------------------------------------

DeferredTextOutbox::DeferredTextOutbox(ProtocolClockFunction clock, std::shared_ptr<const MeshIdentity> identity,
                                       FeatureStore store, DeferredPrekeyStorage* vault)
    : m_clock(std::move(clock)),
      m_identity(std::move(identity)),
      m_store(store),
      m_vault(vault),
      m_namespace(kNamespacePrefix + m_identity->id()) {}

DeferredTextOutbox::~DeferredTextOutbox() = default;

// Names the vault slot of a file's transfer key. The vault takes a plain name and no namespace, so
// the identity's id is part of it and keeps the files of two identities apart.
std::string DeferredTextOutbox::fileSlot(const std::string& uniqueId) const {
    return kFileSlotPrefix + m_identity->id() + ":" + kMediaPrefix + uniqueId;
}

std::int64_t DeferredTextOutbox::nowMs() const { return deferredMilliseconds(m_clock()); }

// An empty check refuses; it does not count as permission. A closed outbox refuses whatever the
// check says.
bool DeferredTextOutbox::allowed(const DeferredCheck& check) const { return !m_shared->closed && check && check(); }

// Repeated after waits, because the caller may take back its permission, or the outbox may close,
// while a coroutine is suspended.
void DeferredTextOutbox::require(const DeferredCheck& check) const {
    if (!allowed(check)) throw FeatureAdmissionCancelled();
}

// The same test as allowed(), in a form that commitGuarded can take. It captures m_shared and not
// this, so it can still be asked when the outbox itself is gone.
AdmissionCheck DeferredTextOutbox::guard(DeferredCheck check) const {
    return [shared = m_shared, check = std::move(check)] { return !shared->closed && check && check(); };
}

QCoro::Task<std::optional<std::string>> DeferredTextOutbox::read(std::string id) {
    auto reading = m_store.read(m_namespace, std::move(id));
    std::optional<std::string> text = co_await reading;
    co_return text;
}

QCoro::Task<std::optional<PublicLot>> DeferredTextOutbox::loadLot(std::string contactPublicId) {
    auto reading = read(kLotPrefix + contactPublicId);
    const std::optional<std::string> text = co_await reading;
    if (!text) co_return std::nullopt;
    co_return PublicLot::decode(*text);
}

QCoro::Task<std::optional<TextReservationRecord>> DeferredTextOutbox::loadText(std::string uniqueId) {
    auto reading = read(kTextPrefix + uniqueId);
    const std::optional<std::string> text = co_await reading;
    if (!text) co_return std::nullopt;
    co_return TextReservationRecord::decode(*text);
}

QCoro::Task<std::optional<OutgoingFileRecord>> DeferredTextOutbox::loadFile(std::string uniqueId) {
    auto reading = read(kMediaPrefix + uniqueId);
    const std::optional<std::string> text = co_await reading;
    if (!text) co_return std::nullopt;
    co_return OutgoingFileRecord::decode(*text);
}

// Picks the first prekey in bundle order that the lot does not list as used. With ids 11, 12 and
// 13 and 11 used, oneTime becomes 1, which is id 12; with all three used it stays empty and the
// refuge is taken. Nothing is marked here: the choice counts once the caller commits marked().
DeferredTextOutbox::Selection DeferredTextOutbox::select(const PublicLot& lot, const ValueMap& contactKeys) const {
    // Verified again: the contact's keys may have changed since it was held.
    Selection chosen{DeferredPrekeyBundle::verify(base64Decode(lot.encoded), contactKeys, *m_identity), std::nullopt};
    // The number is kept twice, beside the bundle text and inside it. acceptNow compares the outer
    // one and sealing uses the inner one, so the two have to agree.
    if (chosen.bundle.number() != lot.number) throw FormatError(kInvalidStoredLot);
    const auto& prekeys = chosen.bundle.prekeys();
    for (std::size_t index = 0; index < prekeys.size(); ++index) {
        if (!lot.uses(prekeys[index].id())) {
            chosen.oneTime = index;
            break;
        }
    }
    return chosen;
}

// --- lots -------------------------------------------------------------------------------

QCoro::Task<bool> DeferredTextOutbox::hasAcceptedLot() {
    // Tells whether a lot was accepted at some time, from whichever contact. acceptNow writes this
    // mark in the same commit as the lot, and withdrawing a lot does not clear it.
    auto reading = read(kUsedId);
    const std::optional<std::string> used = co_await reading;
    co_return used == std::string("true");
}

QCoro::Task<void> DeferredTextOutbox::acceptLot(Bytes lot, DeferredCheck allowed, ValueMap contactKeys) {
    // The lambda is not mutable, so its captures are const and acceptNow receives copies. They
    // live in acceptNow's own frame for as long as it runs. The other jobs that call a ...Now
    // method work in the same way.
    auto running = m_chain.run([this, lot = std::move(lot), allowed = std::move(allowed),
                                contactKeys = std::move(contactKeys)] { return acceptNow(lot, allowed, contactKeys); });
    co_await running;
}

QCoro::Task<void> DeferredTextOutbox::acceptNow(Bytes lot, DeferredCheck allowed, ValueMap contactKeys) {
    require(allowed);
    const DeferredPrekeyBundle bundle = DeferredPrekeyBundle::verify(lot, contactKeys, *m_identity);
    const std::string peer = MeshIdentity::publicId(contactKeys);
    auto loading = loadLot(peer);
    const std::optional<PublicLot> stored = co_await loading;
    require(allowed);
    const std::string encoded = base64Encode(lot);
    if (stored) {
        // Lot numbers go up per contact. With 5 stored, a lot numbered 4 is refused, and so is
        // another lot that is also numbered 5; the same 5 again is a repeat, and 6 is stored.
        if (bundle.number() < stored->number || (bundle.number() == stored->number && stored->encoded != encoded)) {
            throw FormatError(kConflictingLot);
        }
        // A repeat must not be written again: the fresh record would have an empty used list and
        // offer spent one-time prekeys a second time.
        if (bundle.number() == stored->number) co_return;
    }
    // A newer lot replaces the held one whole, with nothing used.
    const PublicLot held{bundle.number(), encoded, nowMs(), {}};
    FeatureUpserts upserts{{kUsedId, "true"}, {kLotPrefix + peer, held.encode()}};
    auto committing = m_store.commitGuarded(m_namespace, std::move(upserts), {}, guard(allowed));
    co_await committing;
    require(allowed);
}

// --- texts ----------------------------------------------------------------------------

QCoro::Task<std::shared_ptr<transport::DeferredTextReservation>> DeferredTextOutbox::reserve(
    DeferredCheck skip, DeferredCheck allowed, ValueMap contactKeys, std::string uniqueId, Bytes frame) {
    // Checked before queueing, so a bad id fails without waiting for other jobs. The length counts
    // UTF-16 units: a character beyond the basic plane counts as two.
    if (uniqueId.empty() || utf16Length(uniqueId) > kMaxUniqueIdLength) throw ArgumentError(kInvalidTextId);
    auto running =
        m_chain.run([this, skip = std::move(skip), allowed = std::move(allowed), contactKeys = std::move(contactKeys),
                     uniqueId = std::move(uniqueId),
                     frame = std::move(frame)] { return reserveNow(skip, allowed, contactKeys, uniqueId, frame); });
    std::shared_ptr<transport::DeferredTextReservation> reservation = co_await running;
    co_return reservation;
}

// Gives back the stored packet of a text reserved before, a null pointer when no lot can be used
// or skip says so, and otherwise seals a new packet. Packet and used mark go into one commit.
// Stored one after the other, a stop in between could let one prekey serve two packets or spend it
// for none.
QCoro::Task<std::shared_ptr<transport::DeferredTextReservation>> DeferredTextOutbox::reserveNow(
    DeferredCheck skip, DeferredCheck allowed, ValueMap contactKeys, std::string uniqueId, Bytes frame) {
    require(allowed);
    const std::string peer = MeshIdentity::publicId(contactKeys);
    auto reading = loadText(uniqueId);
    const std::optional<TextReservationRecord> existing = co_await reading;
    require(allowed);
    if (existing) {
        // A text is sealed once; every later send carries the same packet.
        if (existing->peer != peer) throw StateError(kRecipientUnavailable);
        if (!existing->expiredAt(m_clock())) co_return outboxReservationFrom(*existing);
        // The expired text keeps a record under its id, so a later call finds it and does not take
        // the text for a new one. A tombstone that is already stored needs no second write.
        if (!existing->tombstone()) {
            FeatureUpserts upserts{{kTextPrefix + uniqueId, existing->asTombstone().encode()}};
            auto committing = m_store.commitGuarded(m_namespace, std::move(upserts), {}, guard(allowed));
            co_await committing;
        }
        throw DeferredTextExpired();
    }
    // Unlike allowed, skip may be empty, and then nothing is skipped. A skipped text leaves no
    // record, so a later call can still reserve it.
    const auto skipping = [&skip] { return skip && skip(); };
    auto loading = loadLot(peer);
    const std::optional<PublicLot> lot = co_await loading;
    require(allowed);
    if (!lot || skipping() || !lot->availableAt(nowMs()))
        co_return std::shared_ptr<transport::DeferredTextReservation>();
    const Selection chosen = select(*lot, contactKeys);
    require(allowed);
    Bytes sealed = DeferredTextPacket::seal(frame, chosen.prekey(), chosen.level(), chosen.bundle.number(), contactKeys,
                                            *m_identity);
    require(allowed);
    const std::int64_t now = nowMs();
    // Asked again with a fresh time, since conditions may have changed since the first test.
    // Returning here drops the sealed packet, and its prekey stays unused because nothing is
    // committed yet.
    if (skipping() || !lot->availableAt(now)) co_return std::shared_ptr<transport::DeferredTextReservation>();
    const TextReservationRecord record{now + kReservationMs, std::move(sealed), peer};
    FeatureUpserts upserts{{kTextPrefix + uniqueId, record.encode()}};
    if (chosen.oneTime) upserts.emplace_back(kLotPrefix + peer, chosen.marked(*lot).encode());
    auto committing = m_store.commitGuarded(m_namespace, std::move(upserts), {}, guard(allowed));
    co_await committing;
    // Throwing at this point does not undo the commit. A later reserve for the same text finds the
    // record and returns this packet.
    require(allowed);
    co_return outboxReservationFrom(record);
}

// Reads the deadline once and returns a check that can be asked later without the store. With no
// record it is true until the outbox closes, for a tombstone it is false from the start, and
// otherwise it holds until the stored expiry or the closing. A record written afterwards does not
// change a check already handed out.
QCoro::Task<DeferredCheck> DeferredTextOutbox::captureTextLifetime(std::string textId) {
    // This lambda is itself a coroutine, so its captures live in the lambda object and not in the
    // coroutine frame. The object has to stay alive until the task has ended.
    auto running = m_chain.run([this, textId = std::move(textId)]() -> QCoro::Task<DeferredCheck> {
        if (m_shared->closed) throw FeatureAdmissionCancelled();
        auto reading = loadText(textId);
        const std::optional<TextReservationRecord> record = co_await reading;
        const std::shared_ptr<Shared> shared = m_shared;
        if (!record) co_return DeferredCheck([shared] { return !shared->closed; });
        if (record->tombstone()) co_return DeferredCheck([] { return false; });
        // Takes copies of the clock and the expiry and leaves this out, so the caller may keep the
        // check longer than the outbox.
        co_return DeferredCheck([shared, clock = m_clock, expires = record->expires] {
            return !shared->closed && deferredDeadlineCurrent(expires, clock());
        });
    });
    DeferredCheck check = co_await running;
    co_return check;
}

// A text without a record counts as not expired.
QCoro::Task<bool> DeferredTextOutbox::expired(std::string textId) {
    auto running = m_chain.run([this, textId = std::move(textId)]() -> QCoro::Task<bool> {
        if (m_shared->closed) throw FeatureAdmissionCancelled();
        auto reading = loadText(textId);
        const std::optional<TextReservationRecord> record = co_await reading;
        co_return record && record->expiredAt(m_clock());
    });
    const bool expired = co_await running;
    co_return expired;
}

// --- withdrawal and sweeps -------------------------------------------------------------

QCoro::Task<void> DeferredTextOutbox::withdraw(std::optional<std::string> contactPublicId) {
    auto running =
        m_chain.run([this, contactPublicId = std::move(contactPublicId)] { return withdrawNow(contactPublicId); });
    co_await running;
}

// Takes back what is held for one contact, or for all contacts when no id is given. Files are
// retired inside the loop, because their writers and vault keys have to go as well. Lots and texts
// are gathered and rewritten in one commit after it.
QCoro::Task<void> DeferredTextOutbox::withdrawNow(std::optional<std::string> contactPublicId) {
    if (m_shared->closed) co_return;
    const auto matches = [&contactPublicId](const std::string& peer) {
        return !contactPublicId || peer == *contactPublicId;
    };
    auto listing = m_store.list(m_namespace);
    const std::vector<FeatureRecord> records = co_await listing;
    FeatureUpserts rewrites;
    for (const FeatureRecord& entry : records) {
        if (const auto peer = outboxKeyAfter(entry.id, kLotPrefix)) {
            if (!matches(*peer)) continue;
            const PublicLot lot = PublicLot::decode(entry.data);
            // The number outlives the bundle text and the used list, so acceptNow still has
            // something to compare with and refuses a lot older than the withdrawn one.
            rewrites.emplace_back(entry.id, PublicLot{lot.number, std::string(), lot.received, {}}.encode());
        } else if (const auto uniqueId = outboxKeyAfter(entry.id, kMediaPrefix)) {
            const OutgoingFileRecord file = OutgoingFileRecord::decode(entry.data);
            if (!matches(file.peer)) continue;
            // Ordinary and retired files get here too; retireNow returns for them without a write.
            // It is called directly, since this code already runs as a job of the chain.
            auto retiring = retireNow(*uniqueId, file);
            co_await retiring;
        } else if (outboxKeyAfter(entry.id, kTextPrefix)) {
            const TextReservationRecord text = TextReservationRecord::decode(entry.data);
            if (matches(text.peer) && !text.tombstone()) rewrites.emplace_back(entry.id, text.asTombstone().encode());
        }
    }
    auto rewriting = rewrite(std::move(rewrites));
    co_await rewriting;
}

QCoro::Task<void> DeferredTextOutbox::discardExpired() {
    auto running = m_chain.run([this] { return discardNow(); });
    co_await running;
}

// Turns expired texts into tombstones, removes staged files with their keys, and sends expired or
// half-retired files through retireNow. The time is taken once, before listing, so the whole sweep
// judges by the same moment.
QCoro::Task<void> DeferredTextOutbox::discardNow() {
    if (m_shared->closed) co_return;
    const ProtocolTime now = m_clock();
    auto listing = m_store.list(m_namespace);
    const std::vector<FeatureRecord> records = co_await listing;
    FeatureUpserts tombstones;
    for (const FeatureRecord& entry : records) {
        if (outboxKeyAfter(entry.id, kTextPrefix)) {
            const TextReservationRecord text = TextReservationRecord::decode(entry.data);
            if (!text.tombstone() && text.expiredAt(now))
                tombstones.emplace_back(entry.id, text.asTombstone().encode());
        } else if (const auto uniqueId = outboxKeyAfter(entry.id, kMediaPrefix)) {
            const OutgoingFileRecord file = OutgoingFileRecord::decode(entry.data);
            if (file.state == OutgoingFileState::staged) {
                // Left by an interrupted reservation: staging and this sweep
                // never overlap on the chain.
                if (m_vault) {
                    // The key goes before the record. Should the run stop between the two, the
                    // staged record is still there and leads the next sweep to the slot.
                    auto removing = m_vault->remove(fileSlot(*uniqueId));
                    co_await removing;
                }
                auto deleting = m_store.remove(m_namespace, entry.id);
                co_await deleting;
            } else if (file.state == OutgoingFileState::retiring ||
                       (file.state == OutgoingFileState::active && file.expiredAt(now))) {
                auto retiring = retireNow(*uniqueId, file);
                co_await retiring;
            }
        }
    }
    auto rewriting = rewrite(std::move(tombstones));
    co_await rewriting;
}

QCoro::Task<void> DeferredTextOutbox::rewrite(FeatureUpserts upserts) {
    // Sweeps and withdrawals write without a caller's guard.
    if (upserts.empty()) co_return;
    auto committing = m_store.commit(m_namespace, std::move(upserts), {});
    co_await committing;
}

QCoro::Task<void> DeferredTextOutbox::recoverFiles() {
    auto running = m_chain.run([this] { return recoverNow(); });
    co_await running;
}

// Retires active files that their message no longer needs, and carries on retirements that were
// begun but not completed. For the latter the message is not looked up, because the decision has
// already been stored.
QCoro::Task<void> DeferredTextOutbox::recoverNow() {
    if (m_shared->closed) co_return;
    auto listing = m_store.list(m_namespace);
    const std::vector<FeatureRecord> records = co_await listing;
    for (const FeatureRecord& entry : records) {
        const auto uniqueId = outboxKeyAfter(entry.id, kMediaPrefix);
        if (!uniqueId) continue;
        const OutgoingFileRecord file = OutgoingFileRecord::decode(entry.data);
        if (file.state != OutgoingFileState::active && file.state != OutgoingFileState::retiring) continue;
        bool retire = file.state == OutgoingFileState::retiring;
        if (!retire) {
            auto reading = MessageRows(m_store.service()).readMessageByUniqueId(*uniqueId);
            const std::optional<Message> message = co_await reading;
            // Delivery alone is not enough: a delivered message whose file has no stored finishing
            // part leaves the file active. A missing or cancelled message retires it in either
            // case.
            retire = !message || message->status == MessageStatus::cancelled ||
                     (outboxDelivered(*message) && file.finish.has_value());
        }
        if (!retire) continue;
        auto retiring = retireNow(*uniqueId, file);
        co_await retiring;
    }
}

// --- files ------------------------------------------------------------------------------

void DeferredTextOutbox::requireFile(const OutgoingFileRecord& record, const DeferredFileMetadata& metadata,
                                     const std::string& contactPublicId) {
    // A unique id stands for one contact, size and hash. Accepting other content under it would
    // send a different file with the stored offer and key.
    if (record.peer != contactPublicId || record.size != metadata.fileSize || record.hash != metadata.fileHash) {
        throw StateError(kFileChanged);
    }
}

// Needs an active record, because offer and expires are dereferenced; the callers have checked the
// state or just built the record. The deadline is the stored one, so asking again does not buy
// more time.
DeferredFileReservation DeferredTextOutbox::reservationOf(const OutgoingFileRecord& record,
                                                          const DeferredFileMetadata& metadata,
                                                          const std::string& contactPublicId) const {
    if (record.expiredAt(m_clock())) throw DeferredFileExpired();
    return DeferredFileReservation{metadata, contactPublicId, ProtocolTime(std::chrono::milliseconds(*record.expires)),
                                   *record.offer};
}

QCoro::Task<std::optional<DeferredFileReservation>> DeferredTextOutbox::reserveFile(DeferredCheck ordinaryRoute,
                                                                                    Bytes frame, DeferredCheck allowed,
                                                                                    DeferredFileMetadata metadata,
                                                                                    ValueMap contactKeys) {
    auto running = m_chain.run([this, ordinaryRoute = std::move(ordinaryRoute), frame = std::move(frame),
                                allowed = std::move(allowed), metadata = std::move(metadata),
                                contactKeys = std::move(contactKeys)] {
        return reserveFileNow(ordinaryRoute, frame, allowed, metadata, contactKeys);
    });
    std::optional<DeferredFileReservation> reservation = co_await running;
    co_return reservation;
}

// Chooses between ordinary sending and an offline offer, and stores the choice. nullopt means
// ordinary; that is committed too, so a later call gives the same answer even if a lot has come in
// since. An offer goes from a staged record over the stored key to an active record. The
// conditions are asked again on the way, because a route may appear or the lot may run out while
// the job waits.
QCoro::Task<std::optional<DeferredFileReservation>> DeferredTextOutbox::reserveFileNow(DeferredCheck ordinaryRoute,
                                                                                       Bytes frame,
                                                                                       DeferredCheck allowed,
                                                                                       DeferredFileMetadata metadata,
                                                                                       ValueMap contactKeys) {
    require(allowed);
    const std::string peer = MeshIdentity::publicId(contactKeys);
    const std::string id = kMediaPrefix + metadata.uniqueId;
    const std::string slot = fileSlot(metadata.uniqueId);
    auto reading = loadFile(metadata.uniqueId);
    const std::optional<OutgoingFileRecord> existing = co_await reading;
    require(allowed);
    if (existing) {
        requireFile(*existing, metadata, peer);
        switch (existing->state) {
            case OutgoingFileState::ordinary: co_return std::nullopt;
            case OutgoingFileState::active: co_return reservationOf(*existing, metadata, peer);
            case OutgoingFileState::staged:
                // An interrupted reservation: its key goes, then as new.
                if (m_vault) {
                    auto removing = m_vault->remove(slot);
                    co_await removing;
                }
                require(allowed);
                break;
            // A file whose retirement has begun is not offered anew under the same id.
            case OutgoingFileState::retiring:
            case OutgoingFileState::retired: throw DeferredFileExpired();
        }
    }
    auto loading = loadLot(peer);
    const std::optional<PublicLot> lot = co_await loading;
    OutgoingFileRecord base;
    base.peer = peer;
    base.size = metadata.fileSize;
    base.hash = metadata.fileHash;
    require(allowed);
    const auto routed = [&ordinaryRoute] { return ordinaryRoute && ordinaryRoute(); };
    // An offer needs a vault for the key, a lot that is still available and no ordinary route. The
    // later tests set the same flag, and once it is true the code drops to the ordinary commit at
    // the end.
    bool ordinary = m_vault == nullptr || !lot || routed() || !lot->availableAt(nowMs());
    if (!ordinary) {
        const Selection chosen = select(*lot, contactKeys);
        require(allowed);
        ordinary = routed();
        if (!ordinary) {
            // Fresh random bytes for this file. The same key goes into sealing the offer and into
            // the vault, where borrowNow finds it for sealing the parts.
            SecretBytes key(DeferredFileOffer::kTransferKeySize);
            crypto::randomFill(key.span());
            const Bytes offer = DeferredFileOffer::seal(frame, chosen.prekey(), chosen.level(), chosen.bundle.number(),
                                                        contactKeys, *m_identity, key);
            require(allowed);
            ordinary = routed() || !lot->availableAt(nowMs());
            if (!ordinary) {
                // Staged before the key is stored, so that a restart in
                // between leaves a record the sweep finds with its slot.
                auto staging = m_store.commitGuarded(m_namespace, {{id, base.base(OutgoingFileState::staged).encode()}},
                                                     {}, guard(allowed));
                co_await staging;
                require(allowed);
                // The vault gets a copy, and the local key is wiped as soon as the vault has it,
                // before the next test can throw.
                auto storing = m_vault->storeSecret(slot, key.copy());
                co_await storing;
                key.wipe();
                require(allowed);
                ordinary = routed() || !lot->availableAt(nowMs());
                if (ordinary) {
                    // The offer is no longer wanted although its key is stored. The slot is
                    // emptied here, and the ordinary commit below overwrites the staged record.
                    auto removing = m_vault->remove(slot);
                    co_await removing;
                } else {
                    OutgoingFileRecord active = base.base(OutgoingFileState::active);
                    active.offer = offer;
                    active.expires = nowMs() + kReservationMs;
                    FeatureUpserts upserts{{id, active.encode()}};
                    // Activating the file and marking the prekey happen in one commit. Until then
                    // the lot still shows the prekey as unused, so giving up earlier costs
                    // nothing.
                    if (chosen.oneTime) upserts.emplace_back(kLotPrefix + peer, chosen.marked(*lot).encode());
                    // Adds the route to the usual guard, so a route that appears between the last
                    // test and the commit keeps the file from becoming active.
                    AdmissionCheck activating = [committable = guard(allowed), ordinaryRoute] {
                        return committable() && !(ordinaryRoute && ordinaryRoute());
                    };
                    auto committing = m_store.commitGuarded(m_namespace, std::move(upserts), {}, std::move(activating));
                    co_await committing;
                    require(allowed);
                    co_return reservationOf(active, metadata, peer);
                }
            }
        }
    }
    // Replaces a staged record under the same id, whether this call or an interrupted one left it.
    auto committing =
        m_store.commitGuarded(m_namespace, {{id, base.base(OutgoingFileState::ordinary).encode()}}, {}, guard(allowed));
    co_await committing;
    co_return std::nullopt;
}

QCoro::Task<std::optional<DeferredFileReservation>> DeferredTextOutbox::resumeFile(DeferredFileMetadata metadata,
                                                                                   std::string contactPublicId) {
    auto running = m_chain.run([this, metadata = std::move(metadata), contactPublicId = std::move(contactPublicId)] {
        return resumeNow(metadata, contactPublicId);
    });
    std::optional<DeferredFileReservation> reservation = co_await running;
    co_return reservation;
}

// Finds a reservation but does not make one. An unknown or ordinary file gives nullopt, a staged,
// retiring or retired one throws DeferredFileExpired, and an active one returns its stored offer
// while the deadline holds.
QCoro::Task<std::optional<DeferredFileReservation>> DeferredTextOutbox::resumeNow(DeferredFileMetadata metadata,
                                                                                  std::string contactPublicId) {
    auto reading = loadFile(metadata.uniqueId);
    const std::optional<OutgoingFileRecord> record = co_await reading;
    if (!record) co_return std::nullopt;
    requireFile(*record, metadata, contactPublicId);
    if (record->state == OutgoingFileState::ordinary) co_return std::nullopt;
    if (record->state != OutgoingFileState::active) throw DeferredFileExpired();
    co_return reservationOf(*record, metadata, contactPublicId);
}

QCoro::Task<std::shared_ptr<transport::DeferredFileWriter>> DeferredTextOutbox::borrowFile(
    DeferredFileReservation reservation, DeferredCheck allowed, ValueMap contactKeys) {
    auto running =
        m_chain.run([this, reservation = std::move(reservation), allowed = std::move(allowed),
                     contactKeys = std::move(contactKeys)] { return borrowNow(reservation, allowed, contactKeys); });
    std::shared_ptr<transport::DeferredFileWriter> writer = co_await running;
    co_return writer;
}

QCoro::Task<std::shared_ptr<transport::DeferredFileWriter>> DeferredTextOutbox::borrowNow(
    DeferredFileReservation reservation, DeferredCheck allowed, ValueMap contactKeys) {
    const std::string uniqueId = reservation.metadata.uniqueId;
    auto reading = loadFile(uniqueId);
    const std::optional<OutgoingFileRecord> record = co_await reading;
    require(allowed);
    if (!record || record->expiredAt(m_clock()) || record->peer != reservation.contactPublicId) {
        throw DeferredFileExpired();
    }
    if (m_vault == nullptr) throw StateError(kKeyUnavailable);
    auto keyReading = m_vault->readSecret(fileSlot(uniqueId));
    std::optional<SecretBytes> key = co_await keyReading;
    if (!key) throw StateError(kKeyUnavailable);
    // Plain require() will not do here: the key is already in memory and has to be wiped before
    // throwing. The parameter hides the member function of the same name, hence this->.
    if (!this->allowed(allowed)) {
        key->wipe();
        throw FeatureAdmissionCancelled();
    }
    // The writer asks this before a seal, long after this job has ended, so it captures shared
    // state and copies instead of this. It reads the expiry before the reservation is moved into
    // the writer below.
    DeferredCheck current = [shared = m_shared, allowed, clock = m_clock, expires = reservation.expiresAt] {
        return !shared->closed && allowed && allowed() && expires > clock();
    };
    auto writer = std::make_shared<Writer>(std::move(reservation), std::move(*key), m_identity->publicKeys(),
                                           std::move(contactKeys), std::move(current), m_shared);
    // Listed under the file's id so that retireNow and close() can find it. A file may have
    // several writers at once.
    m_shared->writers[uniqueId].push_back(writer);
    co_return writer;
}

QCoro::Task<Bytes> DeferredTextOutbox::reserveFileFinish(DeferredFileReservation reservation, FinishSealer sealer,
                                                         DeferredCheck allowed) {
    auto running = m_chain.run([this, reservation = std::move(reservation), sealer = std::move(sealer),
                                allowed = std::move(allowed)] { return finishNow(reservation, sealer, allowed); });
    Bytes finish = co_await running;
    co_return finish;
}

// Sealing happens inside the chain job, so of two requests for one file the second finds the part
// stored by the first. For the same reason the sealer must not wait for another job of this chain,
// which could not start before this one ends.
QCoro::Task<Bytes> DeferredTextOutbox::finishNow(DeferredFileReservation reservation, FinishSealer sealer,
                                                 DeferredCheck allowed) {
    const std::string uniqueId = reservation.metadata.uniqueId;
    auto reading = loadFile(uniqueId);
    const std::optional<OutgoingFileRecord> record = co_await reading;
    require(allowed);
    if (!record || record->expiredAt(m_clock()) || record->peer != reservation.contactPublicId) {
        throw DeferredFileExpired();
    }
    // Sealed once, so every retry sends the same finishing part.
    if (record->finish) co_return *record->finish;
    auto sealing = sealer();
    Bytes finish = co_await sealing;
    OutgoingFileRecord finished = *record;
    finished.finish = finish;
    // Stored before it is returned: a part that may already have been sent is then found again
    // after a restart.
    auto committing =
        m_store.commitGuarded(m_namespace, {{kMediaPrefix + uniqueId, finished.encode()}}, {}, guard(allowed));
    co_await committing;
    co_return finish;
}

QCoro::Task<void> DeferredTextOutbox::retireFile(std::string uniqueId) {
    auto running = m_chain.run([this, uniqueId = std::move(uniqueId)]() -> QCoro::Task<void> {
        auto reading = loadFile(uniqueId);
        const std::optional<OutgoingFileRecord> record = co_await reading;
        if (!record) co_return;
        auto retiring = retireNow(uniqueId, *record);
        co_await retiring;
    });
    co_await running;
}

// Retires the files of all contacts but leaves lots and texts alone, unlike withdraw. A failure
// ends the loop, and the files after it keep their state.
QCoro::Task<void> DeferredTextOutbox::retireAllFiles() {
    auto running = m_chain.run([this]() -> QCoro::Task<void> {
        auto listing = m_store.list(m_namespace);
        const std::vector<FeatureRecord> records = co_await listing;
        for (const FeatureRecord& entry : records) {
            const auto uniqueId = outboxKeyAfter(entry.id, kMediaPrefix);
            if (!uniqueId) continue;
            auto retiring = retireNow(*uniqueId, OutgoingFileRecord::decode(entry.data));
            co_await retiring;
        }
    });
    co_await running;
}

// Ends a file in steps that can be taken up again: the record says retiring, the writers close,
// the key leaves the vault, and the record says retired. After a stop in between it still says
// retiring, and discardNow or recoverNow repeats the steps. A retired or ordinary file is left as
// it is. The writes ask no caller's permission, so retiring also goes ahead while the outbox
// closes.
QCoro::Task<void> DeferredTextOutbox::retireNow(std::string uniqueId, OutgoingFileRecord record) {
    if (record.state == OutgoingFileState::retired || record.state == OutgoingFileState::ordinary) co_return;
    const std::string id = kMediaPrefix + uniqueId;
    auto marking = m_store.put(m_namespace, id, record.base(OutgoingFileState::retiring).encode());
    co_await marking;
    // No seal may still hold the key once it is gone from the vault.
    auto closing = closeWriters(uniqueId);
    co_await closing;
    // Without a vault the key cannot be removed, so the record stays at retiring and does not
    // claim more than was done.
    if (m_vault == nullptr) throw StateError(kVaultUnavailable);
    auto removing = m_vault->remove(fileSlot(uniqueId));
    co_await removing;
    auto retiring = m_store.put(m_namespace, id, record.base(OutgoingFileState::retired).encode());
    co_await retiring;
}

QCoro::Task<void> DeferredTextOutbox::closeWriters(std::string uniqueId) {
    // Strong pointers are gathered first, because close() leads to settle(), which edits this same
    // list and may erase its map entry; looping over the list itself would leave a dangling
    // iterator. They also keep the writers alive during the wait.
    std::vector<std::shared_ptr<Writer>> open;
    if (const auto found = m_shared->writers.find(uniqueId); found != m_shared->writers.end()) {
        for (const auto& entry : found->second) {
            if (auto writer = entry.lock()) open.push_back(std::move(writer));
        }
    }
    for (const auto& writer : open) {
        auto closing = writer->close();
        co_await closing;
    }
    // Needed when the list held just dead entries: then no writer was closed, and no settle() has
    // removed it.
    m_shared->writers.erase(uniqueId);
}

// Reads the store directly and not through the chain, as do the two methods below, so a job still
// queued can make the answer out of date.
QCoro::Task<bool> DeferredTextOutbox::hasActiveFile(std::string uniqueId, std::string contactPublicId) {
    auto reading = loadFile(std::move(uniqueId));
    const std::optional<OutgoingFileRecord> record = co_await reading;
    co_return record && record->peer == contactPublicId && !record->expiredAt(m_clock());
}

QCoro::Task<bool> DeferredTextOutbox::hasFileLot(std::string contactPublicId) {
    auto loading = loadLot(std::move(contactPublicId));
    const std::optional<PublicLot> lot = co_await loading;
    co_return lot && lot->availableAt(nowMs());
}

// Staged, retiring and retired files count as well as active ones; just the ordinary state does
// not.
QCoro::Task<bool> DeferredTextOutbox::ownsProtectedFile(std::string uniqueId, std::string contactPublicId) {
    auto reading = loadFile(std::move(uniqueId));
    const std::optional<OutgoingFileRecord> record = co_await reading;
    co_return record && record->peer == contactPublicId && record->state != OutgoingFileState::ordinary;
}

QCoro::Task<bool> DeferredTextOutbox::fileExpired(std::string fileId) {
    auto running = m_chain.run([this, fileId = std::move(fileId)]() -> QCoro::Task<bool> {
        auto reading = loadFile(fileId);
        const std::optional<OutgoingFileRecord> record = co_await reading;
        if (!record) co_return false;
        // The clock matters for an active file alone. A file being retired counts as expired at
        // once, while staged, ordinary and unknown files do not.
        switch (record->state) {
            case OutgoingFileState::active: co_return record->expiredAt(m_clock());
            case OutgoingFileState::retiring:
            case OutgoingFileState::retired: co_return true;
            case OutgoingFileState::staged:
            case OutgoingFileState::ordinary: break;
        }
        co_return false;
    });
    const bool expired = co_await running;
    co_return expired;
}

// Counts living writers and not list entries: one dropped without close() leaves a dead entry
// behind until another writer of the file settles or closeWriters runs.
std::size_t DeferredTextOutbox::openWriters(const std::string& uniqueId) const {
    const auto found = m_shared->writers.find(uniqueId);
    if (found == m_shared->writers.end()) return 0;
    return static_cast<std::size_t>(std::count_if(found->second.begin(), found->second.end(),
                                                  [](const std::weak_ptr<Writer>& entry) { return !entry.expired(); }));
}

// --- closing ----------------------------------------------------------------------------

QCoro::Task<void> DeferredTextOutbox::close() {
    // Set before waiting, so checks already handed out turn false and queued jobs stop where they
    // ask for permission. Writers are closed after the chain has drained, when no earlier job is
    // working on the same lists.
    m_shared->closed = true;
    const SharedResult<void> tail = m_chain.drained();
    co_await tail;
    // The ids are copied first, because closeWriters erases from the map and would invalidate an
    // iterator over it.
    std::vector<std::string> files;
    for (const auto& entry : m_shared->writers) files.push_back(entry.first);
    for (const std::string& uniqueId : files) {
        auto closing = closeWriters(uniqueId);
        co_await closing;
    }
}

}  // namespace ulvox
