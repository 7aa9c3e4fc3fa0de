/*
 * Keeps public voice clips in the area_voice_cache table, first as verified blocks in the incoming
 * file tables and then as one assembled blob. Operations on a binding go through guarded(), which
 * runs their body in a single transaction and tests history generation and authorization before
 * and after it. admit() makes the row, inventory() prepares the partial file, persistBlock() fills
 * it and complete() joins the blocks, while admitSource() stores an own clip whole. Expiry and
 * retirement work on the tables without a binding. Retired ids stay in feature_records until their
 * deadline, so that an erased post cannot be admitted again.
 */
#include "ulvoxen_app/area_voice/area_voice_store.h"

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/files/transfer/incoming/incoming_file_records.h"
#include "ulvoxen_app/files/transfer/incoming/incoming_file_slots.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/sql/sql_statement.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

namespace ulvox {

namespace {

std::int64_t millisecondsOf(ProtocolTime time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

void requireCheck(const AdmissionCheck& check, const char* message) {
    if (!admits(check)) throw StateError(message);
}

// What a job on the storage worker needs of a binding: copies only.
struct Target {
    std::string account;
    std::string id;
    std::string partialId;
    std::string metadata;
    std::string author;
    AreaVoiceDescriptor descriptor;
    std::int64_t deadlineMs = 0;
    // Taken once, before the job is queued, so the statements of one job judge deadlines by the
    // same moment.
    std::int64_t nowMs = 0;
    MessageTime fileNow;
};

// A cache row without its clip. complete is true when the bytes column is not null; only its
// length is selected, so the blob is not copied out for a status lookup.
struct Row {
    std::string descriptor;
    std::int64_t deadline = 0;
    std::int64_t source = 0;
    std::int64_t played = 0;
    bool complete = false;
};

// A plain lookup that passes no judgement: an expired row, or one with another descriptor, is
// returned as well. Callers that rely on the row use requireRow().
std::optional<Row> findRow(SqlDatabase& db, const Target& target) {
    auto statement = db.prepare(
        "SELECT descriptor, deadline, source, played, length(bytes) AS byteLength FROM area_voice_cache "
        "WHERE account = ?1 AND id = ?2 LIMIT 1");
    statement.bindAll(target.account, target.id);
    if (!statement.step()) return std::nullopt;
    return Row{statement.text(0), statement.integer(1), statement.integer(2), statement.integer(3),
               !statement.isNull(4)};
}

// A missing row, a changed descriptor and a passed deadline all give the same error. The deadline
// is exclusive: with deadline 5000 the row is usable at 4999 and refused at 5000.
Row requireRow(SqlDatabase& db, const Target& target) {
    std::optional<Row> row = findRow(db, target);
    if (!row || row->descriptor != target.metadata || row->deadline <= target.nowMs) {
        throw StateError(AreaVoiceStore::kBindingUnavailable);
    }
    return *row;
}

bool publicFileExists(SqlDatabase& db, const std::string& partialId) {
    auto statement = db.prepare("SELECT 1 FROM incoming_files WHERE id = ?1 AND domain = 2 LIMIT 1");
    statement.bindAll(partialId);
    return statement.step();
}

// For a complete row the offsets are computed, since its data lies in the blob and not in chunk
// rows. A file of two and a half blocks yields three offsets: zero, one block size and two block
// sizes.
FileChunkInventory heldInventory(SqlDatabase& db, const Target& target, const Row& row) {
    const AreaVoiceDescriptor& descriptor = target.descriptor;
    std::vector<std::int64_t> offsets;
    if (row.complete) {
        for (std::int64_t offset = 0; offset < descriptor.fileSize(); offset += AreaVoiceDescriptor::kBlockSize) {
            offsets.push_back(offset);
        }
    } else {
        auto statement = db.prepare(
            "SELECT offset FROM incoming_chunks WHERE id = ?1 AND EXISTS (SELECT 1 FROM incoming_files AS f "
            "WHERE f.id = incoming_chunks.id AND f.domain = 2) LIMIT ?2");
        // The limit is one above the expected number of blocks. It bounds the scan, yet a surplus
        // chunk still reaches fromOffsets instead of being cut off unnoticed.
        statement.bindAll(target.partialId, descriptor.blockCount() + 1);
        while (statement.step()) offsets.push_back(statement.integer(0));
    }
    return FileChunkInventory::fromOffsets(descriptor.fileHash(), offsets, descriptor.fileSize());
}

void removePartial(SqlTransaction& transaction, const std::string& partialId) {
    // A file of another local scope under the same id is not the store's.
    if (!publicFileExists(transaction.database(), partialId)) return;
    IncomingFileRecords::deleteFile(transaction, partialId);
}

// Must run inside the caller's transaction, since it removes partial files and cache rows
// together. It commits nothing itself.
void pruneRows(SqlTransaction& transaction, std::int64_t nowMs) {
    SqlDatabase& db = transaction.database();
    // For retired records the updated column holds the erased post's deadline, as written by
    // retireHistory(), and not the time of a change. The record goes once that deadline has come.
    db.prepare("DELETE FROM feature_records WHERE namespace = ?1 AND updated <= ?2")
        .bindAll(AreaVoiceStore::kRetiredNamespace, nowMs)
        .run();
    std::vector<std::pair<std::string, std::string>> expired;
    {
        // The expired keys are collected first and the statement is closed before the deletes, so
        // the loop does not change the table it is reading. One pass handles at most kMaximumRows
        // rows.
        auto statement =
            db.prepare("SELECT account, id FROM area_voice_cache WHERE deadline <= ?1 LIMIT ?2");
        statement.bindAll(nowMs, AreaVoiceStore::kMaximumRows);
        while (statement.step()) expired.emplace_back(statement.text(0), statement.text(1));
    }
    for (const auto& [account, id] : expired) {
        removePartial(transaction, AreaVoiceBinding::partialIdOf(account, id));
        db.prepare("DELETE FROM area_voice_cache WHERE account = ?1 AND id = ?2").bindAll(account, id).run();
    }
}

// Makes sure a live row exists for the target and may be called repeatedly. The steps are ordered:
// retirement is tested first, an existing row needs no room, and only a new row leads to pruning
// and the capacity test.
void admitRow(SqlTransaction& transaction, const Target& target) {
    SqlDatabase& db = transaction.database();
    {
        // Retired records are keyed by the partial id, which is derived from account and post id,
        // so retirement under one account does not block another.
        auto retired = db.prepare(
            "SELECT 1 FROM feature_records WHERE namespace = ?1 AND id = ?2 AND updated > ?3 LIMIT 1");
        retired.bindAll(AreaVoiceStore::kRetiredNamespace, target.partialId, target.nowMs);
        if (retired.step()) throw StateError(AreaVoiceStore::kHistoryRetired);
    }
    // An existing row is accepted unchanged if requireRow() agrees. The same post id with another
    // descriptor, or a row already expired, throws here and is not overwritten.
    if (findRow(db, target)) {
        requireRow(db, target);
        return;
    }
    // Expired rows are cleared before counting, so they cannot make a full cache refuse a new
    // clip.
    pruneRows(transaction, target.nowMs);
    auto count = db.prepare("SELECT COUNT(*) FROM area_voice_cache");
    count.step();
    if (count.integer(0) >= AreaVoiceStore::kMaximumRows) throw IncomingFileCapacityReached();
    db.prepare(
          "INSERT INTO area_voice_cache (account, id, descriptor, deadline, received_at) VALUES (?1, ?2, ?3, ?4, ?5)")
        .bindAll(target.account, target.id, target.metadata, target.deadlineMs, target.nowMs)
        .run();
}

// A complete row is served from its blob, so the domain of a partial file under the same id does
// not matter to it.
void requirePublicDomain(SqlTransaction& transaction, const Target& target, const Row& row) {
    if (!row.complete) IncomingFileRecords::requireDomain(transaction, target.partialId, IncomingFileDomain::public_);
}

}  // namespace

// The account and authorized functions may be empty, and authorizedNow() allows for that. The
// clock is called unconditionally and has to be set.
AreaVoiceStore::AreaVoiceStore(DatabaseService& database, std::function<std::string()> account,
                               ProtocolClockFunction now, std::function<bool(const AreaVoiceBinding&)> authorized)
    : m_database(database), m_account(std::move(account)), m_now(std::move(now)),
      m_authorized(std::move(authorized)) {}

std::int64_t AreaVoiceStore::nowMs() const { return millisecondsOf(m_now()); }

// The tests stop at the first failure, so the caller's check is asked last and only for a binding
// that is otherwise acceptable. The clock is read afresh on each call, which lets a deadline
// passing during a job be noticed.
bool AreaVoiceStore::authorizedNow(const AreaVoiceBinding& binding, const AdmissionCheck& check) const {
    const AreaPost& post = binding.post();
    return (m_account ? m_account() : std::string()) == binding.account() && binding.valid() &&
           post.deadline > m_now() && !post.ended() && (!m_authorized || m_authorized(binding)) && admits(check);
}

// Runs body on the storage worker inside one transaction and returns its result after the commit.
// Anything thrown by the body or a check leaves the job before the commit. R has to be a real
// value type, which is why operations with nothing to return use bool.
template <typename R, typename Body>
QCoro::Task<R> AreaVoiceStore::guarded(AreaVoiceBinding binding, AdmissionCheck check, Body body,
                                       std::optional<std::int64_t> generation) {
    // Callers that did work beforehand pass the generation they started from; otherwise the
    // present one is taken. If history was removed in between, the job is not even queued.
    const std::int64_t noted = generation.value_or(m_database.publicHistoryGeneration());
    if (noted != m_database.publicHistoryGeneration()) throw StateError(kHistoryRemoved);
    if (!authorizedNow(binding, check)) throw StateError(kAuthorizationChanged);
    DatabaseService& database = m_database;
    // The checks read state that belongs to the service side, so the job receives them only
    // through checkOnLoop. The shared pointers stay in this coroutine's frame until the awaited
    // job is done.
    const auto current = std::make_shared<const AdmissionCheck>(
        [&database, noted] { return database.publicHistoryGeneration() == noted; });
    const auto authorized =
        std::make_shared<const AdmissionCheck>([this, binding, check] { return authorizedNow(binding, check); });
    // The body gets copies and never touches the binding. The post must carry a voice, because its
    // descriptor is dereferenced here. nowMs is fixed now, while the authorization check reads the
    // clock again when it is asked.
    Target target{binding.account(),  binding.id(),   binding.partialId(),
                  binding.metadata(), binding.post().author.id, *binding.post().voice,
                  millisecondsOf(binding.post().deadline), nowMs(), m_database.incomingFileNow()};
    auto job = [currentOnLoop = m_database.checkOnLoop(current), authorizedOnLoop = m_database.checkOnLoop(authorized),
                target = std::move(target), body = std::move(body)](SqlDatabase& db) mutable -> R {
        SqlTransaction transaction(db);
        requireCheck(currentOnLoop, kHistoryRemoved);
        requireCheck(authorizedOnLoop, kAuthorizationChanged);
        R result = body(transaction, target);
        // Both questions are asked again because the answers may change while the body runs. A
        // removal or lost authorization at this point discards the writes instead of committing
        // them for a post that is no longer allowed.
        requireCheck(currentOnLoop, kHistoryRemoved);
        requireCheck(authorizedOnLoop, kAuthorizationChanged);
        transaction.commit();
        return result;
    };
    auto running = m_database.run(std::move(job));
    R result = co_await running;
    co_return result;
}

QCoro::Task<void> AreaVoiceStore::admit(AreaVoiceBinding binding, AdmissionCheck check) {
    auto running = guarded<bool>(std::move(binding), std::move(check), [](SqlTransaction& transaction,
                                                                          const Target& target) {
        admitRow(transaction, target);
        return true;
    });
    co_await running;
}

// False means that there is no row at all. A row that has expired or carries another descriptor
// throws kBindingUnavailable, so callers can tell absent from unusable. True also covers a row
// whose clip is still incomplete.
QCoro::Task<bool> AreaVoiceStore::contains(AreaVoiceBinding binding, AdmissionCheck canUse) {
    auto running = guarded<bool>(std::move(binding), std::move(canUse),
                                 [](SqlTransaction& transaction, const Target& target) {
                                     if (!findRow(transaction.database(), target)) return false;
                                     requireRow(transaction.database(), target);
                                     return true;
                                 });
    const bool found = co_await running;
    co_return found;
}

// Reports which blocks are held. With prepare it also readies the partial file for writing, which
// for a complete row does nothing because no block is missing.
QCoro::Task<FileChunkInventory> AreaVoiceStore::inventory(AreaVoiceBinding binding, AdmissionCheck check,
                                                          bool prepare) {
    auto running = guarded<FileChunkInventory>(
        std::move(binding), std::move(check), [prepare](SqlTransaction& transaction, const Target& target) {
            SqlDatabase& db = transaction.database();
            const Row row = requireRow(db, target);
            requirePublicDomain(transaction, target, row);
            if (prepare && !row.complete) {
                auto existing = db.prepare("SELECT 1 FROM incoming_files WHERE id = ?1 LIMIT 1");
                existing.bindAll(target.partialId);
                // The file record is created only when absent, so preparing again keeps the blocks
                // already held. The slot is claimed each time, for new and existing records alike.
                if (!existing.step()) {
                    IncomingFileRecords::create(transaction, target.partialId, target.author,
                                                target.descriptor.fileSize(), target.descriptor.fileHash(),
                                                target.fileNow, IncomingFileDomain::public_);
                }
                IncomingFileClaim claim;
                claim.replacingDomain = IncomingFileDomain::public_;
                IncomingFileSlots::claim(transaction, target.partialId, target.fileNow, claim);
            }
            return heldInventory(db, target, row);
        });
    FileChunkInventory held = co_await running;
    co_return held;
}

QCoro::Task<FileChunkInventory> AreaVoiceStore::persistBlock(AreaVoiceBinding binding, std::int64_t offset,
                                                             Bytes bytes, AdmissionCheck check) {
    // The block is tested before any database work, so a damaged one costs no job and never
    // reaches the table. The test also has to precede the moves of binding and bytes below.
    if (!binding.post().voice->matchesBlock(offset, bytes)) throw FormatError(kBlockIntegrity);
    auto running = guarded<FileChunkInventory>(
        std::move(binding), std::move(check),
        [offset, bytes = std::move(bytes)](SqlTransaction& transaction, const Target& target) {
            SqlDatabase& db = transaction.database();
            const Row row = requireRow(db, target);
            // A block arriving after completion is ignored, and the caller gets the full
            // inventory. Writing it would need a partial file that complete() has already removed.
            if (!row.complete) {
                const IncomingFileChunk chunk{bytes, offset};
                IncomingFileRecords::persistChunks(transaction, target.partialId, target.author,
                                                   std::span<const IncomingFileChunk>(&chunk, 1), target.fileNow,
                                                   IncomingFileDomain::public_);
            }
            return heldInventory(db, target, row);
        });
    FileChunkInventory held = co_await running;
    co_return held;
}

// Joins the blocks into the final blob. True goes only to the call that did the joining; a later
// call finds the row complete and gets false. Missing blocks throw kBlocksMissing and leave the
// partial file as it was.
QCoro::Task<bool> AreaVoiceStore::complete(AreaVoiceBinding binding, AdmissionCheck check) {
    auto running = guarded<bool>(std::move(binding), std::move(check), [](SqlTransaction& transaction,
                                                                          const Target& target) {
        SqlDatabase& db = transaction.database();
        const Row row = requireRow(db, target);
        if (row.complete) return false;
        requirePublicDomain(transaction, target, row);
        if (!heldInventory(db, target, row).complete()) throw StateError(kBlocksMissing);
        const AreaVoiceDescriptor& descriptor = target.descriptor;
        // The buffer has the exact file size, and each stored chunk is tested against the
        // descriptor again before it is copied to its offset. The inner scope closes the read
        // statement before the partial file is removed.
        Bytes clip(static_cast<std::size_t>(descriptor.fileSize()));
        {
            auto chunks = db.prepare(
                "SELECT offset, bytes FROM incoming_chunks WHERE id = ?1 AND EXISTS (SELECT 1 FROM incoming_files "
                "AS f WHERE f.id = incoming_chunks.id AND f.domain = 2) ORDER BY offset LIMIT ?2");
            chunks.bindAll(target.partialId, descriptor.blockCount() + 1);
            while (chunks.step()) {
                const std::int64_t offset = chunks.integer(0);
                const Bytes bytes = chunks.blob(1);
                if (!descriptor.matchesBlock(offset, bytes)) throw FormatError(kBlockIntegrity);
                std::copy(bytes.begin(), bytes.end(), clip.begin() + offset);
            }
        }
        // Matching blocks are not taken as proof of the whole: the joined file is tested against
        // the descriptor too. The inspection result is dropped, since only a failure matters here,
        // and it comes before the row is marked complete.
        if (!descriptor.matchesFile(clip)) throw FormatError(kIntegrity);
        LocalAacClip::inspect(clip);
        // Setting bytes is what makes the row complete. The partial file is removed in the same
        // transaction, so no moment is visible in which the clip is in neither place.
        db.prepare("UPDATE area_voice_cache SET bytes = ?1 WHERE account = ?2 AND id = ?3")
            .bindAll(clip, target.account, target.id)
            .run();
        removePartial(transaction, target.partialId);
        return true;
    });
    const bool completed = co_await running;
    co_return completed;
}

QCoro::Task<std::optional<LocalAacClip>> AreaVoiceStore::read(AreaVoiceBinding binding, AdmissionCheck canUse) {
    // Copied before the binding is moved into guarded(), because the clip is compared with it
    // after the await.
    const AreaVoiceDescriptor descriptor = *binding.post().voice;
    auto running = guarded<std::optional<Bytes>>(
        std::move(binding), std::move(canUse),
        [](SqlTransaction& transaction, const Target& target) -> std::optional<Bytes> {
            SqlDatabase& db = transaction.database();
            const Row row = requireRow(db, target);
            // An incomplete clip is an ordinary empty answer, whereas a missing or expired row has
            // already thrown in requireRow().
            if (!row.complete) return std::nullopt;
            auto statement = db.prepare("SELECT bytes FROM area_voice_cache WHERE account = ?1 AND id = ?2 LIMIT 1");
            statement.bindAll(target.account, target.id);
            if (!statement.step()) return std::nullopt;
            return statement.blob(0);
        });
    std::optional<Bytes> bytes = co_await running;
    if (!bytes) co_return std::nullopt;
    // The clip is checked again as it leaves the database.
    if (!descriptor.matchesFile(*bytes)) throw FormatError(kIntegrity);
    co_return LocalAacClip::inspect(*bytes);
}

QCoro::Task<std::optional<Bytes>> AreaVoiceStore::readBlock(AreaVoiceBinding binding, std::int64_t offset) {
    const AreaVoiceDescriptor descriptor = *binding.post().voice;
    // Only the start of an existing block is accepted. An offset half a block in fails the
    // remainder test, and one past the last block fails on its length; the negative test comes
    // first, so no negative index is formed.
    if (offset < 0 || offset % AreaVoiceDescriptor::kBlockSize != 0 ||
        descriptor.blockLength(offset / AreaVoiceDescriptor::kBlockSize) <= 0) {
        throw FormatError(kInvalidOffset);
    }
    auto running = guarded<std::optional<Bytes>>(
        std::move(binding), {}, [offset](SqlTransaction& transaction, const Target& target) -> std::optional<Bytes> {
            SqlDatabase& db = transaction.database();
            const Row row = requireRow(db, target);
            // Single blocks can be read before the clip is complete, straight from the chunk
            // table. A block not held yet gives an empty result, not an error.
            if (!row.complete) {
                requirePublicDomain(transaction, target, row);
                auto statement = db.prepare(
                    "SELECT bytes FROM incoming_chunks WHERE id = ?1 AND offset = ?2 AND EXISTS (SELECT 1 FROM "
                    "incoming_files AS f WHERE f.id = incoming_chunks.id AND f.domain = 2) LIMIT 1");
                statement.bindAll(target.partialId, offset);
                if (!statement.step()) return std::nullopt;
                return statement.blob(0);
            }
            const std::int64_t length = target.descriptor.blockLength(offset / AreaVoiceDescriptor::kBlockSize);
            auto statement = db.prepare(
                "SELECT substr(bytes, ?1, ?2) AS bytes FROM area_voice_cache WHERE account = ?3 AND id = ?4 LIMIT 1");
            // SQL substr counts from 1 while offsets count from 0, so offset 0 becomes start 1.
            // The length comes from the descriptor for that block, and just that slice of the blob
            // is returned.
            statement.bindAll(offset + 1, length, target.account, target.id);
            if (!statement.step() || statement.isNull(0)) return std::nullopt;
            return statement.blob(0);
        });
    std::optional<Bytes> bytes = co_await running;
    // The check covers both origins, chunk row and slice of the blob. An empty result passes
    // through untested.
    if (bytes && !descriptor.matchesBlock(offset, *bytes)) throw FormatError(kBlockIntegrity);
    co_return bytes;
}

// Grants playback of a complete clip once. An incomplete clip gives false without using up the
// claim, so it can still be made after complete().
QCoro::Task<bool> AreaVoiceStore::claimPlayback(AreaVoiceBinding binding, AdmissionCheck check) {
    auto running = guarded<bool>(std::move(binding), std::move(check), [](SqlTransaction& transaction,
                                                                          const Target& target) {
        SqlDatabase& db = transaction.database();
        const Row row = requireRow(db, target);
        if (!row.complete || row.played != 0) return false;
        // The condition on played is repeated in the update, and the claim counts only if exactly
        // one row changed. The answer therefore rests on the write itself and not just on the row
        // read above.
        db.prepare("UPDATE area_voice_cache SET played = 1 WHERE account = ?1 AND id = ?2 AND played = 0")
            .bindAll(target.account, target.id)
            .run();
        return db.changes() == 1;
    });
    const bool claimed = co_await running;
    co_return claimed;
}

// --- Own clips, expiry and retirement -----------------------------------------

QCoro::Task<void> AreaVoiceStore::admitSource(AreaVoiceBinding binding, LocalAacClip clip, std::string frameText,
                                              AdmissionCheck check) {
    // Noted before the clip and frame are examined and handed to guarded(), which refuses the
    // write if public history was removed since.
    const std::int64_t generation = m_database.publicHistoryGeneration();
    const AreaPost& post = binding.post();
    const AreaVoiceDescriptor& descriptor = *post.voice;
    if (!descriptor.matchesFile(clip.bytes())) throw StateError(kSourceChanged);

    const ValueMap frame = MeshWire::restore(frameText);
    const ValueMap body = MeshWire::body(frame);
    // The post's own receipt time and deadline are passed in, so the parsed copy is built on the
    // same times as the post it is compared with.
    const AreaPost parsed = AreaPost::parse(body, post.receivedAt, post.deadline);
    // Decides whether the frame really announces this post. The signature must verify with the
    // author's identity, and kind, id, voice, fast reach and author name must agree with the post.
    // Each missing or mistyped field counts as a mismatch.
    const auto announced = [&] {
        if (!post.author.identity || !MeshWire::verify(frame, *post.author.identity)) return false;
        const Value* kind = body.find("kind");
        const Value* id = body.find("id");
        if (!kind || !kind->text() || *kind->text() != "public" || !id || !id->text() || *id->text() != post.id) {
            return false;
        }
        if (!parsed.voice || parsed.voiceFastReach != post.voiceFastReach || parsed.author.name != post.author.name) {
            return false;
        }
        if (!parsed.author.identity) return false;
        const Value* profile = body.find("profile");
        const Value* profileId = profile && profile->map() ? profile->map()->find("id") : nullptr;
        if (!profileId || !profileId->text()) return false;
        // Three ids have to equal the author's: the one derived from the identity in the body, the
        // profile id in the body and the one derived from the post's identity. A failed derivation
        // is turned into a mismatch, so the caller sees kAnnouncementChanged and not an unrelated
        // error.
        try {
            if (MeshIdentity::publicId(*parsed.author.identity) != post.author.id ||
                *profileId->text() != post.author.id || MeshIdentity::publicId(*post.author.identity) != post.author.id) {
                return false;
            }
        } catch (const std::exception&) {
            return false;
        }
        const Value* voice = body.find("areaVoice");
        if (!voice) return false;
        const auto described = AreaVoiceDescriptor::tryParse(*voice);
        // Both descriptors are written out by the same toJson and compared as text, so spacing or
        // key order in the received frame makes no difference.
        return described && toJsonText(described->toJson()) == toJsonText(descriptor.toJson());
    };
    if (!announced()) throw StateError(kAnnouncementChanged);

    // Extracted here because frameText is moved into the job. An absent field becomes a null
    // value, while on the stored side an absent field is refused outright.
    const Value* canonical = frame.find("_canonicalBody");
    const Value* signature = frame.find("signature");
    const Value canonicalBody = canonical ? *canonical : Value(nullptr);
    const Value signatureValue = signature ? *signature : Value(nullptr);
    Bytes bytes(clip.bytes().begin(), clip.bytes().end());
    auto running = guarded<bool>(
        std::move(binding), std::move(check),
        [bytes = std::move(bytes), frameText = std::move(frameText), canonicalBody,
         signatureValue](SqlTransaction& transaction, const Target& target) {
            SqlDatabase& db = transaction.database();
            // The row must exist before the update below, which would otherwise match nothing and
            // lose the clip silently. A retired post or a full cache also stops here, before the
            // mesh record is written.
            admitRow(transaction, target);
            auto stored = db.prepare("SELECT data FROM feature_records WHERE namespace = ?1 AND id = ?2 LIMIT 1");
            stored.bindAll(kMeshNamespace, target.id);
            if (stored.step()) {
                const ValueMap kept = MeshWire::restore(stored.text(0));
                const Value* keptBody = kept.find("_canonicalBody");
                const Value* keptSignature = kept.find("signature");
                // Only the signed body and the signature must agree, since other fields of a kept
                // frame may differ from this one. A matching record is left as it is.
                if (!keptBody || *keptBody != canonicalBody || !keptSignature || *keptSignature != signatureValue) {
                    throw StateError(kAnnouncementChanged);
                }
            } else {
                db.prepare("INSERT OR REPLACE INTO feature_records (namespace, id, data, updated) VALUES (?1, ?2, ?3, ?4)")
                    .bindAll(kMeshNamespace, target.id, frameText, target.nowMs)
                    .run();
            }
            // The clip goes in whole, so the row is complete without passing through blocks, and
            // source marks it as the device's own. Mesh record and clip share the transaction:
            // either both are stored or neither is.
            db.prepare("UPDATE area_voice_cache SET bytes = ?1, source = 1 WHERE account = ?2 AND id = ?3")
                .bindAll(bytes, target.account, target.id)
                .run();
            return true;
        },
        generation);
    co_await running;
}

QCoro::Task<void> AreaVoiceStore::prune() {
    auto running = m_database.run([nowMs = nowMs()](SqlDatabase& db) {
        SqlTransaction transaction(db);
        pruneRows(transaction, nowMs);
        transaction.commit();
    });
    co_await running;
}

// Gives the earliest time at which pruneRows() has something to remove. If the first cache
// deadline is 5000 and the first retired record ends at 3000, the result is 3000. MIN over no rows
// is NULL, so with both sources empty the result is empty.
QCoro::Task<std::optional<ProtocolTime>> AreaVoiceStore::nextExpiry() {
    auto running = m_database.run([](SqlDatabase& db) -> std::optional<std::int64_t> {
        auto statement = db.prepare(
            "SELECT MIN(deadline) AS deadline FROM (SELECT MIN(deadline) AS deadline FROM area_voice_cache "
            "UNION ALL SELECT MIN(updated) AS deadline FROM feature_records WHERE namespace = ?1)");
        statement.bindAll(kRetiredNamespace);
        if (!statement.step()) return std::nullopt;
        return statement.optionalInteger(0);
    });
    const std::optional<std::int64_t> ms = co_await running;
    if (!ms) co_return std::nullopt;
    co_return ProtocolTime(std::chrono::milliseconds(*ms));
}

// The account is compared inside the decoded data because the record's key is a derived partial id
// and not the post id. Records whose deadline has come are left out even before they are pruned.
QCoro::Task<std::set<std::string>> AreaVoiceStore::retiredIds(std::string account) {
    auto running = m_database.run([nowMs = nowMs(), account = std::move(account)](SqlDatabase& db) {
        std::set<std::string> ids;
        auto statement =
            db.prepare("SELECT data FROM feature_records WHERE namespace = ?1 AND updated > ?2 LIMIT ?3");
        statement.bindAll(kRetiredNamespace, nowMs, kMaximumRetired);
        while (statement.step()) {
            try {
                const Value data = parseJson(statement.text(0));
                const ValueMap* map = data.map();
                if (!map) continue;
                const Value* owner = map->find("account");
                const Value* id = map->find("id");
                if (owner && owner->text() && *owner->text() == account && id && id->text()) ids.insert(*id->text());
            } catch (const FormatError&) {
                // A record that does not decode retires nothing.
            }
        }
        return ids;
    });
    std::set<std::string> ids = co_await running;
    co_return ids;
}

QCoro::Task<void> AreaVoiceStore::retireHistory() {
    // Comes before the erasing job is queued and before the first await. Jobs in guarded() compare
    // the public history generation on both sides of their body.
    m_database.retirePublicHistory();
    auto running = m_database.run([nowMs = nowMs()](SqlDatabase& db) {
        SqlTransaction transaction(db);
        // Expired rows and records go first, so they neither gain a retired record nor take up
        // room in the limit below.
        pruneRows(transaction, nowMs);
        struct Cached {
            std::string account;
            std::string id;
            std::int64_t deadline;
        };
        std::vector<Cached> rows;
        {
            auto statement = db.prepare("SELECT account, id, deadline FROM area_voice_cache");
            while (statement.step()) rows.push_back({statement.text(0), statement.text(1), statement.integer(2)});
        }
        std::set<std::string> retired;
        {
            auto statement = db.prepare("SELECT id FROM feature_records WHERE namespace = ?1");
            statement.bindAll(kRetiredNamespace);
            while (statement.step()) retired.insert(statement.text(0));
        }
        // Only rows without a retired record need a new one. With 10 records and 3 rows, one of
        // them already retired, the total tested is 12. The test precedes the writes, and
        // exceeding the limit leaves the cache as it was.
        std::size_t added = 0;
        for (const auto& row : rows) {
            if (!retired.contains(AreaVoiceBinding::partialIdOf(row.account, row.id))) ++added;
        }
        if (retired.size() + added > static_cast<std::size_t>(kMaximumRetired)) throw IncomingFileCapacityReached();
        for (const auto& row : rows) {
            const std::string partialId = AreaVoiceBinding::partialIdOf(row.account, row.id);
            const std::string data = toJsonText(Value(ValueMap{{"account", row.account}, {"id", row.id}}));
            // The post's deadline is stored as updated, so the record blocks readmission for just
            // as long as the post could have lived. An existing record for the same id is kept.
            db.prepare("INSERT OR IGNORE INTO feature_records (namespace, id, data, updated) VALUES (?1, ?2, ?3, ?4)")
                .bindAll(kRetiredNamespace, partialId, data, row.deadline)
                .run();
            // Has to happen while the rows are still at hand, since the partial ids are derived
            // from them. Deleting the cache rows first would leave no way to find their partial
            // files.
            removePartial(transaction, partialId);
        }
        db.prepare("DELETE FROM area_voice_cache").run();
        transaction.commit();
    });
    co_await running;
}

}  // namespace ulvox
