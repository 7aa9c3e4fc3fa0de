// Images and voice notes of the history: the shared writer, the verifying
// readers and the changes of outgoing file parts.
#include "ulvoxen_app/bitchat/history/bitchat_media_history.h"

#include <utility>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvoxen_app/storage/history/bitchat_tables.h"
#include "ulvoxen_app/storage/sql/sql_statement.h"

namespace ulvox::bitchat {

namespace {

using Check = BitchatHistoryStore::Check;

// The media columns every writer stores besides the bytes; persona aside,
// two items are the same when all of them are equal.
struct MediaColumns {
    std::string account;
    std::string persona;
    std::int64_t scope = 0;
    // Holds the author for a public item and the fingerprint of the other side for a private one,
    // as the two key builders fill it.
    std::string peer;
    std::string messageId;
    // Stays 0 for every public item, even one this side sent; only private items tell the
    // directions apart.
    std::int64_t outgoing = 0;
    std::int64_t kind = 0;
    std::string fileName;
    std::int64_t byteLength = 0;
    std::string digest;
    // This and the next two fields keep their zeros for an image. They are stored and compared all
    // the same, so an image matches only a row that also has zeros there.
    std::int64_t sampleRate = 0;
    std::int64_t samples = 0;
    std::int64_t durationUs = 0;

    // Persona is left out because recordMedia may find the owning post under another persona of
    // the account. Each column is read as an optional, so a NULL never equals a wanted value and
    // makes the items differ. The bytes themselves are not compared; length and digest stand in
    // for them.
    bool sameItem(const SqlRow& row) const {
        return row.get("scope").optionalInteger() == scope && row.get("peer").optionalText() == peer &&
               row.get("message_id").optionalText() == messageId && row.get("outgoing").optionalInteger() == outgoing &&
               row.get("kind").optionalInteger() == kind && row.get("file_name").optionalText() == fileName &&
               row.get("byte_length").optionalInteger() == byteLength && row.get("digest").optionalText() == digest &&
               row.get("sample_rate").optionalInteger() == sampleRate &&
               row.get("samples").optionalInteger() == samples &&
               row.get("duration_us").optionalInteger() == durationUs && row.get("account").optionalText() == account;
    }
};

// Steps the statement once, so further rows are never looked at. All values must be bound before
// the call.
std::optional<SqlRow> firstRow(SqlStatement& statement) {
    if (!statement.step()) return std::nullopt;
    return statement.row();
}

// Joins the caller's purpose with the state of the prepared file. The file is asked on both sides
// of the call because it may stop being current while the purpose runs. An empty purpose counts as
// a refusal instead of throwing on the call. The captured pointer keeps the file alive as long as
// the purpose exists; it must not be null, which recordMedia checks first.
BitchatHistoryPurpose itemPurpose(std::shared_ptr<PreparedBitchatFile> prepared, BitchatHistoryPurpose purpose) {
    return [prepared = std::move(prepared), purpose = std::move(purpose)] {
        return prepared->current() && purpose && purpose() && prepared->current();
    };
}

// The media row of the key whose owning message row is of the kind, with
// its bytes read through a bounded substring; none when there is none.
std::optional<BitchatStoredMediaColumns> readStored(SqlTransaction& transaction, const Check& check,
                                                    const std::string& account, const BitchatMediaKey& key,
                                                    BitchatStoredKind kind, std::int64_t now) {
    // Only public messages are expired before a read, so one whose time has passed is not found by
    // the select below. Private items are read as they are.
    if (key.scope == BitchatMediaScope::publicScope) {
        BitchatHistoryStore::expirePublic(transaction, account, now);
        check();
    }
    // A media row counts only while its message row exists, so bytes left without a message are
    // not returned. The public form matches the author and has no direction; the private form also
    // matches outgoing. ?7 serves both as the media kind and as the message type, which therefore
    // must use the same numbers.
    const std::string owner = key.scope == BitchatMediaScope::publicScope
                                  ? "SELECT 1 FROM bitchat_public_messages o WHERE o.account = d.account AND "
                                    "o.persona = d.persona AND o.author = d.peer AND o.message_id = d.message_id AND "
                                    "o.message_type = ?7"
                                  : "SELECT 1 FROM bitchat_private_messages o WHERE o.account = d.account AND "
                                    "o.persona = d.persona AND o.noise = d.peer AND o.message_id = d.message_id AND "
                                    "o.outgoing = d.outgoing AND o.message_type = ?7";
    // The substring caps what is loaded at 1048576 bytes, and the conditions ensure it is never a
    // cut-off piece. A row of 1048577 bytes fails the range, and one that claims 10 bytes but
    // holds 12 fails the length test; both look absent to the caller.
    auto select = transaction.database().prepare(
        "SELECT d.file_name, d.byte_length, d.digest, d.sample_rate, d.samples, d.duration_us, "
        "substr(d.bytes, 1, 1048576) AS content FROM bitchat_media d WHERE d.account = ?1 AND d.persona = ?2 AND "
        "d.scope = ?3 AND d.peer = ?4 AND d.message_id = ?5 AND d.outgoing = ?6 AND d.kind = ?7 AND d.byte_length "
        "BETWEEN 1 AND 1048576 AND length(d.bytes) = d.byte_length AND EXISTS (" +
        owner + ") LIMIT 1");
    // A public key is always looked up with outgoing 0, matching what recordMedia writes, whatever
    // the flag in the key says.
    select.bindAll(account, key.persona, storedValue(key.scope), key.peer, key.messageId,
                   key.scope == BitchatMediaScope::publicScope ? 0 : (key.outgoing ? 1 : 0), storedValue(kind));
    const auto row = firstRow(select);
    check();
    if (!row) return std::nullopt;
    BitchatStoredMediaColumns columns;
    // The columns are handed on as optionals without judging them; a NULL reaches the verifying
    // function of the caller as an empty value.
    columns.fileName = row->get("file_name").optionalText();
    columns.byteLength = row->get("byte_length").optionalInteger();
    columns.digest = row->get("digest").optionalText();
    columns.sampleRate = row->get("sample_rate").optionalInteger();
    columns.samples = row->get("samples").optionalInteger();
    columns.durationUs = row->get("duration_us").optionalInteger();
    if (const auto* content = row->get("content").blob()) columns.content = *content;
    return columns;
}

}  // namespace

// The parts are checked before they are moved into the key. A public message id has to be hex of
// length 64, and the direction is fixed to false.
BitchatMediaKey BitchatMediaKey::forPublic(std::string author, std::string messageId, std::string persona) {
    BitchatHistoryStore::requireHex(persona, 16);
    BitchatHistoryStore::requireHex(author, 16);
    BitchatHistoryStore::requireHex(messageId, 64);
    return BitchatMediaKey{std::move(persona), std::move(author), std::move(messageId), BitchatMediaScope::publicScope,
                           false};
}

// Here the message id is text bounded by kFieldBytes, not hex as in the public key. The direction
// belongs to the key, so a received and a sent item with the same id and fingerprint are two
// different items.
BitchatMediaKey BitchatMediaKey::forPrivate(std::string messageId, std::string fingerprint, bool outgoing,
                                            std::string persona) {
    BitchatHistoryStore::requireHex(persona, 16);
    BitchatHistoryStore::requireHex(fingerprint, 64);
    BitchatHistoryStore::requireText(messageId, BitchatHistoryStore::kFieldBytes);
    return BitchatMediaKey{std::move(persona), std::move(fingerprint), std::move(messageId),
                           BitchatMediaScope::privateScope, outgoing};
}

// Yields true when the item was stored and false when the same item was there already; a clash
// with something else under the key throws BitchatHistoryConflict. The file is examined and hashed
// up front, and only the database part runs inside the transaction.
SharedResult<bool> BitchatMediaHistory::recordMedia(BitchatHistoryStore& store, const BitchatMediaKey& key,
                                                    std::shared_ptr<PreparedBitchatFile> prepared,
                                                    BitchatHistoryPurpose purpose, BitchatMediaRecordOptions options) {
    // Read before anything else, so that checkNow and run both receive the generation from the
    // start of the call and not one that appeared while the file was being hashed.
    const std::int64_t generation = store.database().bitchatHistoryGeneration();
    if (!prepared) throw BitchatHistoryConflict();
    MediaColumns columns;
    // The kind comes from the actual type of the prepared file, never from the caller, so the
    // stored kind cannot disagree with the object. A type that is neither voice nor image is
    // refused below.
    if (const auto* voice = dynamic_cast<const PreparedBitchatVoice*>(prepared.get())) {
        columns.kind = storedValue(BitchatStoredKind::voice);
        columns.sampleRate = voice->clip().sampleRate();
        columns.samples = voice->clip().samples();
        columns.durationUs = voice->clip().duration().count();
    } else if (dynamic_cast<const PreparedBitchatImage*>(prepared.get()) != nullptr) {
        columns.kind = storedValue(BitchatStoredKind::image);
    } else {
        throw BitchatHistoryConflict();
    }
    // The pointer is copied here, not moved, because the size and the packet are still read from
    // it further down.
    auto wanted = itemPurpose(prepared, std::move(purpose));
    store.checkNow(BitchatHistoryOperation::recordMedia, generation, wanted);
    // This flag only decides whether the size limit applies. A public post sent by this side is
    // limited like a private one, yet its stored outgoing column remains 0.
    const bool outgoing = key.scope == BitchatMediaScope::privateScope ? key.outgoing : options.outgoingPublic;
    // Writing is allowed only under the persona the store has now, although the readers accept a
    // key of another persona. The limit is measured on the whole prepared bytes, while byteLength
    // below counts the packet content alone.
    if (key.persona != store.persona() ||
        (outgoing && static_cast<std::int64_t>(prepared->bytes().size()) > kOutgoingBytes))
        throw BitchatHistoryConflict();
    const auto packet = prepared->packet();
    // The work needs its own copy of the content. Length and digest are taken from this same copy,
    // so the three stored values agree, as readStored demands for the length.
    Bytes content(packet.content().begin(), packet.content().end());
    columns.account = store.account();
    columns.persona = key.persona;
    columns.scope = storedValue(key.scope);
    columns.peer = key.peer;
    columns.messageId = key.messageId;
    columns.outgoing = key.scope == BitchatMediaScope::privateScope && key.outgoing ? 1 : 0;
    // A missing name becomes empty text, not NULL, because a NULL would make sameItem fail when
    // the same file is recorded again.
    columns.fileName = packet.fileName().value_or("");
    columns.byteLength = static_cast<std::int64_t>(content.size());
    columns.digest = hexEncode(crypto::sha256(content));
    // The lambda owns everything it uses and keeps no reference to the store or the key. The scope
    // is captured besides its stored number so that the branches can compare the enum.
    auto body = [columns = std::move(columns), content = std::move(content), scope = key.scope,
                 nickname = std::move(options.nickname), accountPresentation = options.accountPresentation](
                    SqlTransaction& transaction, const Check& check, std::int64_t now) {
        auto& database = transaction.database();
        std::optional<SqlRow> owner;
        if (scope == BitchatMediaScope::publicScope) {
            // Expiry has to come before the search for an owner; otherwise an outdated post would
            // count as existing and block a new record with its id.
            BitchatHistoryStore::expirePublic(transaction, columns.account, now);
            check();
            // With accountPresentation the post is sought under any persona of the account, so a
            // message already recorded under one persona is not stored again under another. That
            // text takes no persona, which is why slot 2 is skipped, while the account stays in 1
            // and the message id in 3.
            auto select = database.prepare(
                accountPresentation
                    ? BitchatHistoryStore::publicPostOfAnyPersona("posts.*", 3)
                    : std::string("SELECT * FROM bitchat_public_messages WHERE account = ?1 AND persona = ?2 AND "
                                  "message_id = ?3 LIMIT 1"));
            select.bind(1, columns.account);
            if (!accountPresentation) select.bind(2, columns.persona);
            select.bind(3, columns.messageId);
            owner = firstRow(select);
        } else {
            auto select = database.prepare(
                "SELECT * FROM bitchat_private_messages WHERE account = ?1 AND persona = ?2 AND noise = ?3 AND "
                "message_id = ?4 AND outgoing = ?5 LIMIT 1");
            select.bindAll(columns.account, columns.persona, columns.peer, columns.messageId, columns.outgoing);
            owner = firstRow(select);
        }
        check();
        // Once a message row exists nothing more is written: the branch ends either in false or in
        // a conflict. An existing message is never given media afterwards.
        if (owner) {
            // An id already used by a message of another type, such as a text, cannot be taken
            // over by a file.
            if (owner->get("message_type").optionalInteger() != columns.kind) throw BitchatHistoryConflict();
            // The public select does not filter by author, so the author is compared here. The
            // private select already had the peer in its condition.
            if (scope == BitchatMediaScope::publicScope && owner->get("author").optionalText() != columns.peer)
                throw BitchatHistoryConflict();
            auto media = database.prepare(
                "SELECT account, scope, peer, message_id, outgoing, kind, file_name, byte_length, digest, sample_rate, "
                "samples, duration_us FROM bitchat_media WHERE account = ?1 AND persona = ?2 AND scope = ?3 AND "
                "peer = ?4 AND message_id = ?5 AND outgoing = ?6 LIMIT 1");
            // The persona of the row found is used, not the one in the key, since the two can
            // differ under accountPresentation. Looking under the key's persona would miss the
            // media and turn a plain repeat into a conflict.
            media.bindAll(columns.account, owner->get("persona").optionalText().value_or(""), columns.scope,
                          columns.peer, columns.messageId, columns.outgoing);
            const auto stored = firstRow(media);
            check();
            // Recording the same item twice gives true, then false. The same bytes under a
            // different file name give a conflict, as does a message row without a media row.
            if (stored && columns.sameItem(*stored)) return false;
            throw BitchatHistoryConflict();
        }
        // Only private outgoing items pass through this step. It stands after the owner check, so
        // a repeat returns without reaching it, and ahead of the inserts.
        if (scope == BitchatMediaScope::privateScope && columns.outgoing == 1) {
            BitchatHistoryStore::room(transaction, check, now, columns.account, columns.peer, 1);
            check();
        }
        if (scope == BitchatMediaScope::publicScope) {
            // The body is empty because the content lives in the media table. The nickname is
            // written only for public posts; the private insert has no such column.
            database
                .prepare(
                    "INSERT INTO bitchat_public_messages (account, persona, message_id, author, nickname, body, "
                    "recorded_at, message_type) VALUES (?1, ?2, ?3, ?4, ?5, '', ?6, ?7)")
                .bindAll(columns.account, columns.persona, columns.messageId, columns.peer, nickname, now, columns.kind)
                .run();
        } else {
            // An outgoing file starts as queued with 0 attempts, which is the state
            // cancelUnsentFile accepts. A received one is delivered from the start. recorded_at
            // and queued_at share one bound value, so they begin equal.
            const auto state = columns.outgoing == 1 ? BitchatStoredState::queued : BitchatStoredState::delivered;
            database
                .prepare(
                    "INSERT INTO bitchat_private_messages (account, persona, noise, message_id, outgoing, body, "
                    "recorded_at, queued_at, attempts, state, message_type) VALUES (?1, ?2, ?3, ?4, ?5, '', ?6, ?6, "
                    "0, ?7, ?8)")
                .bindAll(columns.account, columns.persona, columns.peer, columns.messageId, columns.outgoing, now,
                         storedValue(state), columns.kind)
                .run();
        }
        check();
        // The media row repeats the account, persona, peer, message id and kind of the message
        // row, because readStored joins the two by these values. Both inserts use the same
        // transaction, and a change to one set of columns must be carried over to the other.
        database
            .prepare(
                "INSERT INTO bitchat_media (account, persona, scope, peer, message_id, outgoing, kind, file_name, "
                "byte_length, digest, sample_rate, samples, duration_us, bytes) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
                "?8, ?9, ?10, ?11, ?12, ?13, ?14)")
            .bindAll(columns.account, columns.persona, columns.scope, columns.peer, columns.messageId, columns.outgoing,
                     columns.kind, columns.fileName, columns.byteLength, columns.digest, columns.sampleRate,
                     columns.samples, columns.durationUs, content)
            .run();
        check();
        return true;
    };
    // The combined purpose goes on to run, so the state of the prepared file still counts there
    // and not only in the early check.
    return store.run(BitchatHistoryOperation::recordMedia, std::move(wanted), std::move(body), generation);
}

SharedResult<bool> BitchatMediaHistory::recordPublicVoice(BitchatHistoryStore& store, std::string author,
                                                          BitchatHistoryPurpose purpose, std::string messageId,
                                                          std::string nickname,
                                                          std::shared_ptr<PreparedBitchatVoice> voice,
                                                          bool accountPresentation, bool outgoing) {
    const auto key = BitchatMediaKey::forPublic(std::move(author), std::move(messageId), store.persona());
    // The nickname is checked here because recordMedia stores it as it is given.
    BitchatHistoryStore::requireText(nickname, BitchatHistoryStore::kFieldBytes, true);
    return recordMedia(store, key, std::move(voice), std::move(purpose),
                       {std::move(nickname), outgoing, accountPresentation});
}

// No options are passed, as the direction of a private item travels in the key and a nickname is
// not stored for it.
SharedResult<bool> BitchatMediaHistory::recordPrivateVoice(BitchatHistoryStore& store, BitchatHistoryPurpose purpose,
                                                           std::string messageId, std::string fingerprint,
                                                           bool outgoing, std::shared_ptr<PreparedBitchatVoice> voice) {
    const auto key = BitchatMediaKey::forPrivate(std::move(messageId), std::move(fingerprint), outgoing, store.persona());
    return recordMedia(store, key, std::move(voice), std::move(purpose));
}

SharedResult<bool> BitchatImageHistory::recordPublicImage(BitchatHistoryStore& store, std::string author,
                                                          BitchatHistoryPurpose purpose, std::string messageId,
                                                          std::shared_ptr<PreparedBitchatImage> image,
                                                          std::string nickname, bool accountPresentation,
                                                          bool outgoing) {
    // Taking the persona from the store makes the key satisfy the persona comparison in
    // recordMedia.
    const auto key = BitchatMediaKey::forPublic(std::move(author), std::move(messageId), store.persona());
    BitchatHistoryStore::requireText(nickname, BitchatHistoryStore::kFieldBytes, true);
    return BitchatMediaHistory::recordMedia(store, key, std::move(image), std::move(purpose),
                                            {std::move(nickname), outgoing, accountPresentation});
}

// Works like its voice counterpart; recordMedia recognises the image by its type, so no kind is
// passed.
SharedResult<bool> BitchatImageHistory::recordPrivateImage(BitchatHistoryStore& store, BitchatHistoryPurpose purpose,
                                                           std::string messageId,
                                                           std::shared_ptr<PreparedBitchatImage> image,
                                                           std::string fingerprint, bool outgoing) {
    const auto key = BitchatMediaKey::forPrivate(std::move(messageId), std::move(fingerprint), outgoing, store.persona());
    return BitchatMediaHistory::recordMedia(store, key, std::move(image), std::move(purpose));
}

// Yields nothing when no fitting row exists. The account is that of the store at the time of the
// call, while the persona comes from the key.
SharedResult<std::optional<BitchatStoredImage>> BitchatImageHistory::readImage(BitchatHistoryStore& store,
                                                                               BitchatMediaKey key,
                                                                               BitchatHistoryPurpose purpose) {
    auto body = [account = store.account(), key = std::move(key)](
                    SqlTransaction& transaction, const Check& check,
                    std::int64_t now) -> std::optional<BitchatStoredImage> {
        auto stored = readStored(transaction, check, account, key, BitchatStoredKind::image, now);
        if (!stored) return std::nullopt;
        // Verification takes over the loaded columns and happens inside the work, so the caller
        // receives the verified image and not the raw row. The check after it covers the time that
        // verification took.
        auto image = verifyStoredImage(std::move(*stored));
        check();
        return image;
    };
    return store.run(BitchatHistoryOperation::readImage, std::move(purpose), std::move(body));
}

SharedResult<std::optional<BitchatStoredVoice>> BitchatMediaHistory::readVoice(BitchatHistoryStore& store,
                                                                               BitchatMediaKey key,
                                                                               BitchatHistoryPurpose purpose) {
    auto body = [account = store.account(), key = std::move(key)](
                    SqlTransaction& transaction, const Check& check,
                    std::int64_t now) -> std::optional<BitchatStoredVoice> {
        // The kind is part of the search, so the key of an image gives no result here instead of
        // being read as a voice note.
        auto stored = readStored(transaction, check, account, key, BitchatStoredKind::voice, now);
        if (!stored) return std::nullopt;
        auto voice = verifyStoredVoice(std::move(*stored));
        check();
        return voice;
    };
    return store.run(BitchatHistoryOperation::readVoice, std::move(purpose), std::move(body));
}

// Marks a file that has been tried at least once as sentWithoutRetry. The method only supplies the
// rule; changeOutgoing gets it together with the kind and the identity of the message.
SharedResult<bool> BitchatMediaHistory::completeFileWithoutRetry(BitchatHistoryStore& store,
                                                                 BitchatHistoryPurpose purpose, std::string messageId,
                                                                 BitchatStoredKind kind, std::string fingerprint) {
    if (kind != BitchatStoredKind::voice && kind != BitchatStoredKind::image) throw BitchatHistoryConflict();
    BitchatHistoryStore::ChangeRule rule = [](const SqlRow& row,
                                              std::int64_t) -> std::optional<BitchatHistoryStore::OutgoingChange> {
        const auto state = row.get("state").optionalInteger();
        const bool left = state == storedValue(BitchatStoredState::sent) || state == storedValue(BitchatStoredState::failed);
        // Returning nothing means no change is requested. A failed row with 2 attempts gets the
        // new state; a failed row with 0 attempts does not, and neither does a queued or delivered
        // one. A NULL in attempts counts as 0 here.
        if (!left || row.get("attempts").optionalInteger().value_or(0) == 0) return std::nullopt;
        BitchatHistoryStore::OutgoingChange change;
        change.state = BitchatStoredState::sentWithoutRetry;
        return change;
    };
    return store.changeOutgoing(std::move(fingerprint), std::move(messageId), std::move(purpose), std::move(rule),
                                kind);
}

// Removes an outgoing private file that was never attempted. The caller has to give its digest and
// name besides the message id, so a different file stored under that id is not deleted.
SharedResult<void> BitchatMediaHistory::cancelUnsentFile(BitchatHistoryStore& store, BitchatHistoryPurpose purpose,
                                                         std::string digest, std::string fileName,
                                                         std::string messageId, BitchatStoredKind kind,
                                                         std::string fingerprint) {
    if (kind != BitchatStoredKind::voice && kind != BitchatStoredKind::image) throw BitchatHistoryConflict();
    BitchatHistoryStore::requireHex(fingerprint, 64);
    BitchatHistoryStore::requireHex(digest, 64);
    BitchatHistoryStore::requireText(messageId, BitchatHistoryStore::kFieldBytes);
    auto body = [account = store.account(), persona = store.persona(), digest = std::move(digest),
                 fileName = std::move(fileName), messageId = std::move(messageId), kind = storedValue(kind),
                 fingerprint = std::move(fingerprint)](SqlTransaction& transaction, const Check& check, std::int64_t) {
        auto& database = transaction.database();
        auto selectRow = database.prepare(
            "SELECT * FROM bitchat_private_messages WHERE account = ?1 AND persona = ?2 AND noise = ?3 AND "
            "message_id = ?4 AND outgoing = ?5 LIMIT 1");
        // The direction is fixed to 1, so a received message with the same id is never touched.
        selectRow.bindAll(account, persona, fingerprint, messageId, 1);
        const auto row = firstRow(selectRow);
        check();
        auto selectMedia = database.prepare(
            "SELECT file_name, digest, kind FROM bitchat_media WHERE account = ?1 AND persona = ?2 AND scope = ?3 AND "
            "peer = ?4 AND message_id = ?5 AND outgoing = ?6 LIMIT 1");
        selectMedia.bindAll(account, persona, storedValue(BitchatMediaScope::privateScope), fingerprint, messageId, 1);
        const auto media = firstRow(selectMedia);
        check();
        // When both rows are gone there is nothing to cancel, and a repeated call ends quietly. If
        // just one of them is left, the pair is inconsistent and the next line reports a conflict.
        if (!row && !media) return;
        if (!row || !media) throw BitchatHistoryConflict();
        const auto state = row->get("state").optionalInteger();
        // A single attempt is enough to rule out the cancel: failed with 0 attempts passes, failed
        // with 1 is a conflict. Unlike in the rule of completeFileWithoutRetry, a NULL in attempts
        // does not count as 0, because an empty optional differs from it.
        const bool unsent = row->get("message_type").optionalInteger() == kind &&
                            row->get("attempts").optionalInteger() == 0 &&
                            (state == storedValue(BitchatStoredState::queued) ||
                             state == storedValue(BitchatStoredState::failed));
        // The digest is compared as text, so it must be spelled exactly as hexEncode wrote it when
        // the file was recorded.
        const bool sameFile = media->get("kind").optionalInteger() == kind &&
                              media->get("file_name").optionalText() == fileName &&
                              media->get("digest").optionalText() == digest;
        if (!unsent || !sameFile) throw BitchatHistoryConflict();
        // Only the message row is deleted by name. Pruning the media has to follow it, since until
        // then the media row still has its owner.
        database
            .prepare(
                "DELETE FROM bitchat_private_messages WHERE account = ?1 AND persona = ?2 AND noise = ?3 AND "
                "message_id = ?4 AND outgoing = ?5 AND message_type = ?6")
            .bindAll(account, persona, fingerprint, messageId, 1, kind)
            .run();
        check();
        BitchatTables::pruneMedia(transaction, account);
        check();
    };
    return store.run(BitchatHistoryOperation::cancelUnsentFile, std::move(purpose), std::move(body));
}

SharedResult<void> BitchatMediaHistory::cancelUnsentImage(BitchatHistoryStore& store, BitchatHistoryPurpose purpose,
                                                          std::string digest, std::string fileName,
                                                          std::string messageId, std::string fingerprint) {
    // Apart from the store, the purpose and the kind, all arguments are strings, so the compiler
    // would not notice two of them swapped. The kind stands between message id and fingerprint;
    // keep this order in the voice variant too.
    return cancelUnsentFile(store, std::move(purpose), std::move(digest), std::move(fileName), std::move(messageId),
                            BitchatStoredKind::image, std::move(fingerprint));
}

SharedResult<void> BitchatMediaHistory::cancelUnsentVoice(BitchatHistoryStore& store, BitchatHistoryPurpose purpose,
                                                          std::string digest, std::string fileName,
                                                          std::string messageId, std::string fingerprint) {
    return cancelUnsentFile(store, std::move(purpose), std::move(digest), std::move(fileName), std::move(messageId),
                            BitchatStoredKind::voice, std::move(fingerprint));
}

}  // namespace ulvox::bitchat
