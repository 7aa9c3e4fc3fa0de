/*
 * Hands out lots of nine key pairs to contacts and opens the packets sealed to them. Each lot
 * lives as one record in a lots namespace, nine slots in the vault and up to eight proofs of use.
 * The published flag ties these together: it is set once all nine secrets are stored, cleared
 * before they are destroyed, and checked by reception before it goes on. Public operations queue
 * on m_chain, while the private coroutines they start call one another directly. Awaits separate
 * most steps, so the caller's check, the closed flag and the lot's validity are asked again after
 * them.
 */
#include "ulvoxen_app/messaging/deferred/deferred_prekey_inbox.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <map>
#include <set>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/deferred_packets.h"
#include "ulvox_protocol/deferred_prekeys.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh/private_application.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvoxen_app/messaging/deferred/deferred_file_inbox.h"
#include "ulvoxen_app/messaging/deferred/deferred_prekey_storage.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/storage/keys/deferred_prekey_vault.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/sql/sql_statement.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

namespace ulvox {

namespace {

using transport::DeferredCheck;

// Written by hand because this insert has to run inside the message's own transaction. Its columns
// must stay in step with what m_store reads back from the proofs namespace, since reception and
// maintenance look the same row up through the store.
constexpr const char* kInsertProof =
    "INSERT INTO feature_records (namespace, id, data, updated) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* kInvalidSequence = "Invalid deferred lot sequence";

// Wipes the private halves of freshly generated prekeys however issuing ends.
struct KeyPairs {
    std::vector<crypto::X25519KeyPair> pairs;
    ~KeyPairs() {
        for (crypto::X25519KeyPair& pair : pairs) pair.privateKey.wipe();
    }
};

// Accepts a whole string holding a number from 1 upwards. Empty text, "12x", "0", "-3" and a value
// too large for 64 bits all throw FormatError, so a damaged counter stops issuing instead of
// restarting it at a low number.
std::int64_t readSequence(const std::string& text) {
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size() || number < 1) throw FormatError(kInvalidSequence);
    return number;
}

}  // namespace

// The three namespaces are built from m_identity, so the identity must not be null and must stay
// declared before them in the class. Having the own id in the names keeps the records of different
// identities in one store apart.
DeferredPrekeyInbox::DeferredPrekeyInbox(ProtocolClockFunction clock, std::shared_ptr<DeferredFileInbox> files,
                                         std::shared_ptr<const MeshIdentity> identity, FeatureStore store,
                                         DeferredPrekeyStorage& vault)
    : m_clock(std::move(clock)),
      m_files(std::move(files)),
      m_identity(std::move(identity)),
      m_store(store),
      m_vault(vault),
      m_lots(kLotsPrefix + m_identity->id()),
      m_sequences(kSequencesPrefix + m_identity->id()),
      m_proofs(kProofsPrefix + m_identity->id()) {
    // Uses the members, because the clock and identity parameters have already been moved from
    // here.
    if (!m_files) m_files = std::make_shared<DeferredFileInbox>(m_store, m_vault, m_identity->id(), m_clock);
}

DeferredPrekeyInbox::~DeferredPrekeyInbox() = default;

std::shared_ptr<transport::DeferredFileInbox> DeferredPrekeyInbox::fileInbox() const { return m_files; }

// Vault names carry the own id in front, for example "me:LOT:3" for prekey 3. Proof ids leave it
// out, because their namespace already contains it.
std::string DeferredPrekeyInbox::slot(const IssuedLot& lot, std::int64_t prekeyId) const {
    return m_identity->id() + ":" + lot.id() + ":" + std::to_string(prekeyId);
}

std::string DeferredPrekeyInbox::proofId(const IssuedLot& lot, std::int64_t prekeyId) {
    return lot.id() + ":" + std::to_string(prekeyId);
}

std::int64_t DeferredPrekeyInbox::nowMs() const { return deferredMilliseconds(m_clock()); }

// An empty check counts as a refusal, so a caller has to pass a real one to get anything done.
bool DeferredPrekeyInbox::allowed(const DeferredCheck& current) const { return !*m_closed && current && current(); }

void DeferredPrekeyInbox::require(const DeferredCheck& current) const {
    if (!allowed(current)) throw FeatureAdmissionCancelled();
}

// Returns unpublished lots too. Issuing counts them against its limits until maintenance removes
// them, and maintenance needs them to find what is left to clean up.
QCoro::Task<std::vector<IssuedLot>> DeferredPrekeyInbox::inventory() {
    auto listing = m_store.list(m_lots);
    const std::vector<FeatureRecord> records = co_await listing;
    std::vector<IssuedLot> lots;
    lots.reserve(records.size());
    for (const FeatureRecord& record : records) lots.push_back(IssuedLot::decode(record.data));
    co_return lots;
}

QCoro::Task<void> DeferredPrekeyInbox::write(std::vector<IssuedLot> lots, DeferredCheck current) {
    FeatureUpserts upserts;
    for (const IssuedLot& lot : lots) upserts.emplace_back(lot.id(), lot.encode());
    // The guard repeats allowed() without using this: it holds its own share of the closed flag,
    // so it sees a close that happens after the write was handed to the store.
    AdmissionCheck guard = [closed = m_closed, current] { return !*closed && current && current(); };
    auto committing = m_store.commitGuarded(m_lots, std::move(upserts), {}, std::move(guard));
    co_await committing;
}

// --- issuing ---------------------------------------------------------------------------

QCoro::Task<std::optional<transport::DeferredIssuedLot>> DeferredPrekeyInbox::issue(
    DeferredCheck current, ValueMap contactKeys, std::optional<std::int64_t> replenishing) {
    // The arguments move into the queued closure, since the operation may start long after this
    // call, and issueNow then takes its own copies by value for its awaits.
    auto running = m_chain.run([this, current = std::move(current), contactKeys = std::move(contactKeys),
                                replenishing] { return issueNow(current, contactKeys, replenishing); });
    std::optional<transport::DeferredIssuedLot> lot = co_await running;
    co_return lot;
}

QCoro::Task<std::optional<transport::DeferredIssuedLot>> DeferredPrekeyInbox::issueNow(
    DeferredCheck current, ValueMap contactKeys, std::optional<std::int64_t> replenishing) {
    require(current);
    const std::string peer = MeshIdentity::publicId(contactKeys);
    auto listing = inventory();
    const std::vector<IssuedLot> lots = co_await listing;
    require(current);
    const auto contactLots = static_cast<std::size_t>(
        std::count_if(lots.begin(), lots.end(), [&peer](const IssuedLot& lot) { return lot.peer == peer; }));
    if (lots.size() >= kMaxLots || contactLots >= kMaxContactLots) co_return std::nullopt;
    // Skips a request that has already been answered. If lot 1000 ran low and the contact already
    // has lot 1500, a second request with replenishing 1000 gets nothing.
    if (replenishing && std::any_of(lots.begin(), lots.end(), [&peer, &replenishing](const IssuedLot& lot) {
            return lot.peer == peer && lot.number > *replenishing;
        })) {
        co_return std::nullopt;
    }
    auto reading = m_store.read(m_sequences, peer);
    const std::optional<std::string> sequence = co_await reading;
    const std::int64_t next = sequence ? readSequence(*sequence) + 1 : 1;
    // Numbers follow the clock but never fall behind the stored sequence. With 1000 stored, a
    // clock at 5000 gives 5000, while a clock set back to 900 gives 1001. markEarlierLots relies
    // on this growth to tell older lots from newer ones.
    const std::int64_t number = std::max(next, nowMs());
    if (number > DeferredPrekeyBundle::kMaxNumber) throw StateError(kSequenceExhausted);

    // Held by the coroutine's frame, so the private keys are wiped on a normal return as well as
    // when a check or a write below throws.
    KeyPairs keys;
    // Runs from 0 to 8 inclusive and so makes nine pairs. Pair id - 1 belongs to prekey id: pairs
    // 0 to 7 are the one-time prekeys and the last, pair 8, is the refuge prekey 9.
    for (std::int64_t index = 0; index <= kOneTimeCount; ++index) {
        if (!allowed(current)) throw FeatureAdmissionCancelled();
        keys.pairs.push_back(crypto::X25519KeyPair::generate());
    }
    std::vector<DeferredPublicPrekey> oneTime;
    for (std::int64_t id = 1; id <= kOneTimeCount; ++id) {
        oneTime.emplace_back(id, keys.pairs[static_cast<std::size_t>(id - 1)].publicKey);
    }
    const DeferredPublicPrekey refuge(kRefugeId, keys.pairs.back().publicKey);
    const DeferredPrekeyBundle bundle = DeferredPrekeyBundle::sign(*m_identity, number, oneTime, contactKeys, refuge);
    require(current);

    // The sequence is written first, so a number is never issued twice even
    // when issuing fails later; a lot left unpublished is removed by the
    // next maintenance.
    AdmissionCheck guard = [closed = m_closed, current] { return !*closed && current && current(); };
    FeatureUpserts sequenceRecord;
    sequenceRecord.emplace_back(peer, std::to_string(number));
    auto sequencing = m_store.commitGuarded(m_sequences, std::move(sequenceRecord), {}, guard);
    co_await sequencing;
    // Recorded as unpublished before a secret enters the vault. If storing stops after, say, four
    // slots, the record still leads maintenance to them.
    IssuedLot lot{peer, number, nowMs(), std::nullopt, false};
    auto recording = write({lot}, current);
    co_await recording;
    // Covers the refuge prekey as well, which works because its id directly follows the last
    // one-time id.
    for (std::int64_t id = 1; id <= kRefugeId; ++id) {
        if (!allowed(current)) throw FeatureAdmissionCancelled();
        auto storing = storeDeferredPrekey(m_vault, slot(lot, id), keys.pairs[static_cast<std::size_t>(id - 1)]);
        co_await storing;
    }
    // Only now may reception use the lot: a published record means that all nine secrets were
    // stored.
    lot.published = true;
    auto publishing = write({lot}, current);
    co_await publishing;
    // A cancellation this late withholds the bundle from the caller, although the lot stays
    // recorded as published.
    require(current);
    co_return transport::DeferredIssuedLot{number, bundle.frame()};
}

// --- confirming and grace ends -------------------------------------------------------

QCoro::Task<void> DeferredPrekeyInbox::confirm(DeferredCheck current, std::int64_t number,
                                               std::string contactPublicId) {
    auto running =
        m_chain.run([this, current = std::move(current), number, contactPublicId = std::move(contactPublicId)] {
            return markEarlierLots(contactPublicId, number, current);
        });
    co_await running;
}

// Must run inside an operation that already holds the chain. Reception calls it directly and not
// through confirm(), which would queue behind the reception that is waiting for it.
QCoro::Task<void> DeferredPrekeyInbox::markEarlierLots(std::string contactPublicId, std::int64_t number,
                                                       DeferredCheck current) {
    require(current);
    auto listing = inventory();
    const std::vector<IssuedLot> lots = co_await listing;
    require(current);
    const std::int64_t now = nowMs();
    const auto newer = std::find_if(lots.begin(), lots.end(), [&](const IssuedLot& lot) {
        return lot.peer == contactPublicId && lot.number == number;
    });
    // The lot named must itself be known, published and valid. Otherwise older lots would start to
    // run out with no usable successor.
    if (newer == lots.end() || !newer->published || !newer->validAt(now)) throw StateError(kLotUnavailable);
    std::vector<IssuedLot> changed;
    for (const IssuedLot& lot : lots) {
        // Only live, published lots with a lower number are changed. With lots 100, 200 and 300
        // and number 200, lot 100 gets a grace end and 300 is left alone. A lot that already has
        // one keeps it, so repeated confirmations don't push the end further away.
        if (lot.peer != contactPublicId || lot.number >= number || !lot.published || lot.created > now ||
            lot.expiredAt(now) || lot.graceEnd) {
            continue;
        }
        IssuedLot graced = lot;
        graced.graceEnd = now + IssuedLot::kGraceMs;
        changed.push_back(std::move(graced));
    }
    if (changed.empty()) co_return;
    auto writing = write(std::move(changed), current);
    co_await writing;
    require(current);
}

// --- maintenance -------------------------------------------------------------------------

QCoro::Task<void> DeferredPrekeyInbox::maintain(std::function<bool(const std::string&)> permitted) {
    auto running = m_chain.run([this, permitted = std::move(permitted)] { return maintainNow(permitted); });
    co_await running;
}

QCoro::Task<void> DeferredPrekeyInbox::withdraw(std::string contactPublicId) {
    // This is a full maintenance run whose permission refuses one contact, so expired lots of
    // other contacts are cleaned up along with it.
    auto maintaining = maintain([contactPublicId](const std::string& id) { return id != contactPublicId; });
    co_await maintaining;
}

QCoro::Task<void> DeferredPrekeyInbox::maintainNow(std::function<bool(const std::string&)> permitted) {
    if (*m_closed) co_return;
    auto listing = inventory();
    const std::vector<IssuedLot> lots = co_await listing;
    const std::int64_t now = nowMs();
    std::set<std::string> withdrawn;
    FeatureUpserts unpublished;
    for (const IssuedLot& lot : lots) {
        // Lots already unpublished need no new record. They come from an interrupted issue or an
        // earlier withdrawal, and the second loop destroys them.
        if (!lot.published) continue;
        // Permission is asked only of lots that are still alive.
        if (lot.expiredAt(now) || (permitted && !permitted(lot.peer))) {
            IssuedLot copy = lot;
            copy.published = false;
            unpublished.emplace_back(copy.id(), copy.encode());
            withdrawn.insert(lot.id());
        }
    }
    if (!unpublished.empty()) {
        // All withdrawals are committed before a secret is removed. If the run stops halfway, the
        // lots are found unpublished next time and no packet is accepted on a lot that has lost
        // some of its keys.
        auto committing = m_store.commit(m_lots, std::move(unpublished), {});
        co_await committing;
    }
    auto proofListing = m_store.list(m_proofs);
    const std::vector<FeatureRecord> proofRecords = co_await proofListing;
    std::map<std::string, ConsumptionProof> open;
    for (const FeatureRecord& record : proofRecords) {
        ConsumptionProof proof = ConsumptionProof::decode(record.data);
        // Proofs left open here belong to prekeys whose use was recorded but whose retirement did
        // not finish, for example because the app stopped between the two.
        if (!proof.retired) open.emplace(record.id, std::move(proof));
    }
    // Maintenance has no caller's check to pass on. Closing still stops the retirements, because
    // require() looks at the closed flag as well.
    const DeferredCheck always = [] { return true; };
    for (const IssuedLot& lot : lots) {
        if (*m_closed) co_return;
        // The list was read before the withdrawals, so its copies still say published. The set of
        // withdrawn ids corrects that, and without it those lots would be kept until the next run.
        if (lot.published && !withdrawn.contains(lot.id())) {
            for (std::int64_t id = 1; id <= kOneTimeCount; ++id) {
                const auto found = open.find(proofId(lot, id));
                if (found == open.end()) continue;
                auto retiring = retireConsumed(found->first, slot(lot, id), found->second, always);
                co_await retiring;
            }
            continue;
        }
        // Secrets first, then proofs, then the record: an interrupted run
        // leaves a record the next run finds again.
        for (std::int64_t id = 1; id <= kRefugeId; ++id) {
            auto removing = m_vault.remove(slot(lot, id));
            co_await removing;
        }
        FeatureDeletes proofs;
        // Names all eight ids without asking which prekeys were used. The refuge prekey is absent
        // because its use writes no proof.
        for (std::int64_t id = 1; id <= kOneTimeCount; ++id) proofs.push_back(proofId(lot, id));
        auto deleting = m_store.commit(m_proofs, {}, std::move(proofs));
        co_await deleting;
        auto removing = m_store.remove(m_lots, lot.id());
        co_await removing;
    }
}

QCoro::Task<void> DeferredPrekeyInbox::retireConsumed(std::string proofKey, std::string slotName,
                                                      ConsumptionProof proof, DeferredCheck current) {
    if (proof.retired) co_return;
    require(current);
    // The secret is destroyed before the proof says so.
    auto removing = m_vault.remove(std::move(slotName));
    co_await removing;
    // The proof stays after the secret is gone, with its digest and message id, so a repeated
    // packet can still be recognized. If the run stops before this is saved, maintenance finds the
    // proof open and retires it again.
    proof.retired = true;
    FeatureUpserts upserts;
    upserts.emplace_back(std::move(proofKey), proof.encode());
    AdmissionCheck guard = [closed = m_closed, current] { return !*closed && current && current(); };
    auto committing = m_store.commitGuarded(m_proofs, std::move(upserts), {}, std::move(guard));
    co_await committing;
}

// --- receiving ---------------------------------------------------------------------------

QCoro::Task<std::optional<std::int64_t>> DeferredPrekeyInbox::receiveText(Bytes packet, TextAcceptor accept,
                                                                          DeferredCheck current, Repeater repeat,
                                                                          ValueMap senderKeys) {
    // The road carries what differs between texts and offers, so both kinds pass through the same
    // checks, proof and retirement in receive().
    Road road = TextRoad{std::move(accept), std::move(repeat)};
    auto running =
        m_chain.run([this, packet = std::move(packet), road = std::move(road), current = std::move(current),
                     senderKeys = std::move(senderKeys)] { return receive(packet, road, current, senderKeys); });
    std::optional<std::int64_t> replenish = co_await running;
    co_return replenish;
}

QCoro::Task<std::optional<std::int64_t>> DeferredPrekeyInbox::receiveFileOffer(
    Bytes packet, OfferAcceptor accept, DeferredCheck current, std::string ownProfileId, OfferRepeater repeat,
    ValueMap senderKeys, std::string senderId) {
    Road road = OfferRoad{std::move(accept), std::move(repeat), std::move(ownProfileId), std::move(senderId)};
    auto running =
        m_chain.run([this, packet = std::move(packet), road = std::move(road), current = std::move(current),
                     senderKeys = std::move(senderKeys)] { return receive(packet, road, current, senderKeys); });
    std::optional<std::int64_t> replenish = co_await running;
    co_return replenish;
}

// Returns the lot's number when the contact should be sent a fresh lot, otherwise nothing. The
// road's callbacks are awaited while the chain is held, so they must not wait for another chained
// operation of this inbox.
QCoro::Task<std::optional<std::int64_t>> DeferredPrekeyInbox::receive(Bytes packet, Road road, DeferredCheck current,
                                                                      ValueMap senderKeys) {
    const bool fileOffer = std::holds_alternative<OfferRoad>(road);
    // 1, 2
    require(current);
    std::optional<DeferredTextPacket> text;
    std::optional<DeferredFileOffer> offer;
    if (fileOffer) {
        offer.emplace(DeferredFileOffer::read(packet));
    } else {
        text.emplace(DeferredTextPacket::read(packet));
    }
    const DeferredPrekeyPacket& sealed = fileOffer ? offer->packet() : text->packet();
    const std::int64_t number = sealed.lot();
    const std::int64_t prekeyId = sealed.prekeyId();
    const bool oneTime = sealed.level() == DeferredPrekeyLevel::oneTime;
    // 3
    const std::string peer = MeshIdentity::publicId(senderKeys);
    // Spells out the id under which write() stored the lot, so it must keep matching
    // IssuedLot::id(). The peer comes from the sender's keys, which means a packet can only reach
    // lots issued to that sender.
    auto reading = m_store.read(m_lots, peer + ":" + std::to_string(number));
    const std::optional<std::string> record = co_await reading;
    const std::optional<IssuedLot> lot = record ? std::optional<IssuedLot>(IssuedLot::decode(*record)) : std::nullopt;
    // 4, 5
    const bool levelHolds = oneTime ? prekeyId >= 1 && prekeyId <= kOneTimeCount : prekeyId == kRefugeId;
    if (!lot || !lot->published || !lot->validAt(nowMs()) || lot->peer != peer || lot->number != number ||
        !levelHolds) {
        throw StateError(kPrekeyUnavailable);
    }
    // Shared because the afterCommit callback also holds it, and its committed flag is how this
    // coroutine learns that the callback ran to its end.
    const auto reception = std::make_shared<Reception>();
    reception->current = current;
    reception->lot = *lot;
    reception->oneTime = oneTime;
    const auto stillValid = [this, reception] { check(*reception); };
    // 6
    stillValid();
    const std::string slotName = slot(*lot, prekeyId);
    const std::string proofKey = proofId(*lot, prekeyId);
    // Taken over the whole sealed packet, so a repeat can be recognized without opening it, even
    // after the prekey has been destroyed.
    const std::string digest = hexEncode(crypto::sha256(packet));
    reception->slotName = slotName;
    reception->proofKey = proofKey;
    // 7
    std::optional<ConsumptionProof> proof;
    if (oneTime) {
        auto proofReading = m_store.read(m_proofs, proofKey);
        const std::optional<std::string> proofText = co_await proofReading;
        if (proofText) proof = ConsumptionProof::decode(*proofText);
    }
    stillValid();
    // 8: a packet seen before; another packet on the same prekey is refused.
    if (proof) {
        // A repeat has the same bytes and is of the same kind as the packet that used the prekey.
        // Anything else on that prekey is refused.
        if (proof->digest != digest || proof->file != fileOffer) throw StateError(kAlreadyConsumed);
        auto retiring = retireConsumed(proofKey, slotName, *proof, current);
        co_await retiring;
        stillValid();
        // Retiring and marking are done again because the first reception may have stopped after
        // its commit. The sender's repeat then finishes what was left.
        auto marking = markEarlierLots(peer, number, current);
        co_await marking;
        stillValid();
        if (fileOffer) {
            auto repeating = std::get<OfferRoad>(road).repeat(proof->uid, digest);
            co_await repeating;
        } else {
            auto repeating = std::get<TextRoad>(road).repeat(proof->uid);
            co_await repeating;
        }
        // A repeat never asks for a new lot, even if the lot has run low.
        co_return std::nullopt;
    }
    // 9.1: a refuge offer whose file is already beyond staging is a repeat.
    if (fileOffer && !oneTime) {
        // Refuge prekeys leave no proof, so a repeated offer is looked up by its digest among the
        // files. One that is still staged goes on below and is opened and offered again.
        auto finding = m_files->find(digest);
        const std::optional<DeferredIncomingFile> file = co_await finding;
        stillValid();
        if (file && file->peer == peer && file->state != IncomingFileState::staged) {
            auto marking = markEarlierLots(peer, number, current);
            co_await marking;
            stillValid();
            auto repeating = std::get<OfferRoad>(road).repeat(file->uid, digest);
            co_await repeating;
            co_return std::nullopt;
        }
    }
    // 9.2, 9.3
    auto keyReading = readDeferredPrekey(m_vault, slotName);
    std::optional<crypto::X25519KeyPair> prekey = co_await keyReading;
    if (!prekey) throw StateError(kPrekeyUnavailable);
    Bytes application;
    SecretBytes transferKey;
    // The failure is held back so that the private key is wiped first, whether opening worked or
    // threw.
    std::exception_ptr openFailure;
    try {
        stillValid();
        if (fileOffer) {
            DeferredFileOffer::Opened opened = offer->open(*prekey, *m_identity, senderKeys);
            application = std::move(opened.application);
            transferKey = std::move(opened.transferKey);
        } else {
            application = text->open(*prekey, *m_identity, senderKeys);
        }
    } catch (...) {
        openFailure = std::current_exception();
    }
    prekey->privateKey.wipe();
    if (openFailure) std::rethrow_exception(openFailure);
    // 9.4
    stillValid();
    DeferredApplication read = DeferredApplication::read(application, fileOffer);
    const std::string uniqueId = std::move(read.uniqueId);
    ValueMap map = std::move(read.map);
    // 9.5
    reception->proof = ConsumptionProof{uniqueId, digest, fileOffer, false};
    reception->proofText = reception->proof.encode();
    const std::string proofText = reception->proofText;
    // 9.6: the commit step runs on the storage worker inside the message's
    // transaction; it asks the inbox's checks on the loop.
    const auto allowedOnLoop = std::make_shared<const AdmissionCheck>(
        [closed = m_closed, current] { return !*closed && current && current(); });
    const auto validOnLoop = std::make_shared<const AdmissionCheck>(
        [clock = m_clock, lot] { return lot->validAt(deferredMilliseconds(clock())); });
    DatabaseService& database = m_store.service();
    DeferredApplicationAdmission admission;
    admission.uniqueId = uniqueId;
    admission.file = fileOffer;
    // Captures values and the two loop checks but not the inbox itself, because it runs on another
    // thread. The timestamp is taken here for the same reason.
    admission.commit = [workerAllowed = database.checkOnLoop(allowedOnLoop),
                        workerValid = database.checkOnLoop(validOnLoop), oneTime, nameSpace = m_proofs, proofKey,
                        proofText, updated = nowMs()](SqlTransaction& transaction) {
        const auto workerCheck = [&] {
            if (!admits(workerAllowed)) throw FeatureAdmissionCancelled();
            if (!admits(workerValid)) throw StateError(kLotExpired);
        };
        // Asked before and after the insert, since permission or validity can end while the worker
        // is busy. A throw leaves the step before the message's transaction is complete.
        workerCheck();
        if (oneTime) {
            transaction.database().prepare(kInsertProof).bindAll(nameSpace, proofKey, proofText, updated).run();
        }
        workerCheck();
    };
    admission.afterCommit = [this, reception] { return afterCommit(reception); };
    // 9.7
    std::exception_ptr admitFailure;
    try {
        if (fileOffer) {
            const OfferRoad& offerRoad = std::get<OfferRoad>(road);
            transport::DeferredFileOfferAdmission opened;
            // The metadata must be read before the map is moved into the admission on the next
            // line.
            opened.metadata = DeferredFileMetadata::read(Value(map), offerRoad.ownProfileId, offerRoad.senderId);
            opened.map = std::move(map);
            opened.admission = std::move(admission);
            opened.offerDigest = digest;
            opened.transferKey = std::move(transferKey);
            std::exception_ptr failure;
            try {
                auto admitting = offerRoad.accept(opened);
                co_await admitting;
            } catch (...) {
                failure = std::current_exception();
            }
            // Wiped before a failure is passed on. The outer wipe further down covers the case
            // where reading the metadata throws and the key has not been moved here yet.
            opened.transferKey.wipe();
            if (failure) std::rethrow_exception(failure);
        } else {
            auto admitting = std::get<TextRoad>(road).accept(std::move(map), std::move(admission));
            co_await admitting;
        }
    } catch (...) {
        admitFailure = std::current_exception();
    }
    transferKey.wipe();
    if (admitFailure) std::rethrow_exception(admitFailure);
    // 9.8
    stillValid();
    // An acceptor that returns without running afterCommit to its end is treated as a failure,
    // even though it threw nothing.
    if (!reception->committed) throw StateError(kNotCommitted);
    // 9.9
    if (!oneTime || lot->graceEnd) co_return std::nullopt;
    std::int64_t consumed = 0;
    // Counts proofs, including the one just written, and stops at the fifth. If prekeys 1, 2, 3, 5
    // and 6 are used, it returns at id 6 with three prekeys left and doesn't read 7 and 8.
    for (std::int64_t id = 1; id <= kOneTimeCount; ++id) {
        auto counting = m_store.read(m_proofs, proofId(*lot, id));
        if (co_await counting) ++consumed;
        stillValid();
        if (consumed >= kReplenishAt) co_return number;
    }
    co_return std::nullopt;
}

// Uses the lot as it was read at the start of the reception, but with the current time. Marking
// cannot make that copy stale, because it changes only lots with lower numbers.
void DeferredPrekeyInbox::check(const Reception& reception) const {
    require(reception.current);
    if (!reception.lot.validAt(nowMs())) throw StateError(kLotExpired);
}

QCoro::Task<void> DeferredPrekeyInbox::afterCommit(std::shared_ptr<Reception> reception) {
    check(*reception);
    if (reception->oneTime) {
        auto reading = m_store.read(m_proofs, reception->proofKey);
        const std::optional<std::string> stored = co_await reading;
        // A missing row compares unequal too. The secret is therefore destroyed only once the
        // stored proof is exactly the one this reception wrote.
        if (stored != reception->proofText) throw StateError(kNotCommitted);
        check(*reception);
        auto retiring = retireConsumed(reception->proofKey, reception->slotName, reception->proof, reception->current);
        co_await retiring;
        check(*reception);
    }
    auto marking = markEarlierLots(reception->lot.peer, reception->lot.number, reception->current);
    co_await marking;
    check(*reception);
    // Set last, so a failure in retiring or marking leaves it false. The message is already stored
    // by then, and a repeat of the packet can complete the rest.
    reception->committed = true;
}

QCoro::Task<void> DeferredPrekeyInbox::close(bool closeFiles) {
    *m_closed = true;
    // The flag is raised first, so running and queued operations stop at their next check, and
    // then the chain is waited for. The file inbox closes after that because a reception may still
    // be using it.
    const SharedResult<void> tail = m_chain.drained();
    co_await tail;
    if (closeFiles && m_files) {
        auto closing = m_files->close();
        co_await closing;
    }
}

}  // namespace ulvox
