/*
 * Builds the two lists from rows of the history store joined with the moderation stores, which
 * hold the choices as they stand now. Both methods wait for the room to be ready, read rows, tell
 * the moderations which authors or fingerprints are on screen, load the stores they need, and then
 * prune. Being in view protects a store from pruning, so that set must be in place before prune()
 * runs. The room can retire during a suspension, so the room is checked again between the steps.
 */
#include "ulvoxen_app/bitchat/room/bitchat_room_reads.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/bitchat/history/bitchat_history_store.h"
#include "ulvoxen_app/bitchat/moderation/bitchat_peer_moderation.h"
#include "ulvoxen_app/bitchat/room/bitchat_public_room.h"
#include "ulvoxen_app/bitchat/room/bitchat_room_moderations.h"

namespace ulvox::bitchat {

BitchatRoomReads::BitchatRoomReads(Host host, std::shared_ptr<BitchatRoomModerations> moderations)
    : m_host(std::move(host)), m_moderations(std::move(moderations)) {}

// A room without a history store answers with an empty page, not an error. `self` keeps the object
// alive while the coroutine is suspended.
QCoro::Task<BitchatRoomHistoryPage> BitchatRoomReads::page(std::optional<std::int64_t> beforeSequence) {
    const std::shared_ptr<BitchatRoomReads> self = shared_from_this();
    const SharedResult<void> readying = self->m_host.ready();
    co_await readying;
    self->m_host.roomCheck();
    const std::shared_ptr<BitchatHistoryStore> history = self->m_host.history();
    if (!history) co_return BitchatRoomHistoryPage{};
    const SharedResult<BitchatHistoryPage> reading = history->publicPage(beforeSequence, self->m_host.roomCurrent);
    const BitchatHistoryPage read = co_await reading;

    std::set<std::string> authors;
    for (const SqlRow& row : read.rows) {
        if (const auto author = row.get("author").optionalText()) authors.insert(*author);
    }
    BitchatRoomModerations& moderations = *self->m_moderations;
    // Replaces the previous page's authors before the first store is loaded, so that a prune
    // running during the waits below spares the stores this page filters by.
    moderations.setPageAuthors(authors);
    // The authors not tied to a loaded moderation yet, in row order; their
    // peer rows, which hold their choices too, come in one read.
    std::vector<std::string> unknown;
    // Keeps `unknown` free of duplicates: an author with forty rows on the page is looked up once,
    // at the place of the first row.
    std::set<std::string> asked;
    for (const SqlRow& row : read.rows) {
        const std::string author = row.get("author").optionalText().value_or(std::string());
        moderations.recordNickname(author, row.get("nickname").optionalText().value_or(std::string()));
        if (BitchatPublicRoom::ownRow(row)) continue;
        const std::optional<std::string> known = moderations.authorFingerprint(author);
        // Knowing the fingerprint is not enough, since its store may have been pruned since; such
        // an author is read and loaded again.
        if (known && moderations.loaded(*known)) continue;
        BitchatHistoryStore::requireHex(author, 16);
        if (asked.insert(author).second) unknown.push_back(author);
    }
    if (!unknown.empty()) {
        const SharedResult<std::map<std::string, SqlRow>> looking =
            history->publicAuthors(unknown, self->m_host.roomCurrent);
        const std::map<std::string, SqlRow> peers = co_await looking;
        self->m_host.roomCheck();
        for (const std::string& author : unknown) {
            const auto peer = peers.find(author);
            // An author without a peer row gets no store from this loop.
            if (peer == peers.end()) continue;
            const std::string fingerprint = peer->second.get("noise").optionalText().value_or(std::string());
            QCoro::Task<std::shared_ptr<BitchatPeerModeration>> loading =
                moderations.moderation(fingerprint, peer->second);
            (void)co_await std::move(loading);
            // The tie is recorded once the store is loaded; authorChoice() below depends on it to
            // get from a row's author to the choice.
            moderations.recordAuthor(author, fingerprint);
        }
    }
    self->m_host.roomCheck();
    QCoro::Task<void> pruning = moderations.prune();
    co_await std::move(pruning);

    BitchatRoomHistoryPage answer;
    for (const SqlRow& row : read.rows) {
        if (BitchatPublicRoom::ownRow(row)) {
            answer.rows.push_back(row);
            continue;
        }
        // Own rows passed above without a choice. For the others a missing store hides the row
        // just as a block or mute does, so an author whose choice is unknown is not shown.
        const auto store = moderations.authorChoice(row.get("author").optionalText().value_or(std::string()));
        if (store && !store->blocked() && !store->muted()) answer.rows.push_back(row);
    }
    // Taken from the rows as read, not as filtered, so a page whose rows are all hidden still
    // gives a position to go on from.
    if (!read.rows.empty()) answer.oldestSequence = read.rows.front().get("sequence").optionalInteger();
    // Also counts before filtering: with 256 rows read and 10 hidden, the answer holds 246 rows
    // and `more` is still true.
    answer.more = read.rows.size() >= kPageRows;
    co_return answer;
}

QCoro::Task<std::vector<BitchatLocalChoice>> BitchatRoomReads::localChoices(std::string after) {
    const std::shared_ptr<BitchatRoomReads> self = shared_from_this();
    const SharedResult<void> readying = self->m_host.ready();
    co_await readying;
    self->m_host.roomCheck();
    const std::shared_ptr<BitchatHistoryStore> history = self->m_host.history();
    if (!history) co_return std::vector<BitchatLocalChoice>{};
    const SharedResult<std::vector<SqlRow>> reading = history->moderatedPeers(after, self->m_host.roomCurrent);
    const std::vector<SqlRow> rows = co_await reading;
    self->m_host.roomCheck();

    std::map<std::string, std::string> nicknames;
    std::set<std::string> candidates;
    for (const SqlRow& row : rows) {
        const std::string fingerprint = row.get("noise").optionalText().value_or(std::string());
        candidates.insert(fingerprint);
        nicknames[fingerprint] = row.get("nickname").optionalText().value_or(std::string());
    }
    BitchatRoomModerations& moderations = *self->m_moderations;
    // Choices still pending may be absent from the rows read, so they are merged in. The set drops
    // duplicates, and `after` is exclusive here.
    for (const std::string& fingerprint : moderations.pendingFingerprints()) {
        if (fingerprint > after) candidates.insert(fingerprint);
    }
    // The set is sorted, so the cut keeps the lowest fingerprints: 256 rows plus 3 other pending
    // ones make 259 candidates, and the 3 highest are dropped.
    std::vector<std::string> kept(candidates.begin(), candidates.end());
    if (kept.size() > kPageRows) kept.resize(kPageRows);
    moderations.setListedFingerprints(std::set<std::string>(kept.begin(), kept.end()));

    std::vector<BitchatLocalChoice> choices;
    for (const std::string& fingerprint : kept) {
        QCoro::Task<std::shared_ptr<BitchatPeerModeration>> loading = moderations.moderation(fingerprint);
        const std::shared_ptr<BitchatPeerModeration> store = co_await std::move(loading);
        // Each load may suspend, so the room is asked in every round before the store's answers
        // are used.
        if (!self->m_host.roomCurrent()) throw StateError(BitchatPublicRoom::kRetired);
        // An empty nickname in the row counts as none. A pending fingerprint that had no row also
        // falls back to the inherited nickname.
        const auto named = nicknames.find(fingerprint);
        std::string nickname = named != nicknames.end() && !named->second.empty()
                                   ? named->second
                                   : moderations.inheritedNickname(fingerprint);
        choices.push_back(
            BitchatLocalChoice{store->blocked(), fingerprint, std::move(nickname), store->pendingChoice().has_value()});
    }
    QCoro::Task<void> pruning = moderations.prune();
    co_await std::move(pruning);
    self->m_host.roomCheck();
    co_return choices;
}

}  // namespace ulvox::bitchat
