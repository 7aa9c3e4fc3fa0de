// BitchatRoomModerations: the room's moderation stores, one per Noise
// fingerprint of an author met, loaded on demand over the room's history
// store, with what ties authors to fingerprints and nicknames, the loans to
// private conversations and outboxes, the pruning of idle stores and the
// author choices (block, mute, restore) and their listings.
//
// A store is kept while it works, holds a pending or failed choice, or its
// fingerprint is in view (page, choice list), claimed by a receive, lent,
// or retained by the current binding's ingress; the others are closed by
// pruning.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/social/social_profile_action.h"
#include "ulvoxen_app/bitchat/room/bitchat_room_types.h"
#include "ulvoxen_app/storage/sql/sql_value.h"

namespace ulvox::bitchat {

class BitchatHistoryStore;
class BitchatModerationLoan;
class BitchatPeerModeration;

class BitchatRoomModerations : public std::enable_shared_from_this<BitchatRoomModerations> {
public:
    static constexpr const char* kAuthorUnavailable = "Original public author unavailable";
    static constexpr const char* kChoiceUnavailable = "Original local choice unavailable";
    static constexpr const char* kRetryRetired = "Original choice retry retired";

    struct Host {
        std::function<bool()> roomCurrent;
        // StateError "Original public room retired" unless current.
        std::function<void()> roomCheck;
        std::function<std::shared_ptr<BitchatHistoryStore>()> history;
        // The authors the current binding's ingress retains.
        std::function<std::vector<std::string>()> retainedAuthors;
        std::function<void()> changed;
    };

    explicit BitchatRoomModerations(Host host);
    BitchatRoomModerations(const BitchatRoomModerations&) = delete;
    BitchatRoomModerations& operator=(const BitchatRoomModerations&) = delete;

    // The fingerprint's store, created and loaded on first use; from
    // `read`, the peer's row the caller read already, when it can.
    QCoro::Task<std::shared_ptr<BitchatPeerModeration>> moderation(std::string fingerprint,
                                                                   std::optional<SqlRow> read = std::nullopt);
    std::shared_ptr<BitchatPeerModeration> loaded(const std::string& fingerprint) const;
    std::shared_ptr<BitchatPeerModeration> authorChoice(const std::string& author) const;
    std::optional<std::string> authorFingerprint(const std::string& author) const;
    void recordAuthor(const std::string& author, const std::string& fingerprint);
    void recordNickname(const std::string& author, const std::string& nickname);
    std::optional<std::string> authorNickname(const std::string& author) const;
    // Stores the recovered pending choices; needs the room's history store.
    void restore(const std::map<std::string, BitchatRoomChoice>& choices);

    std::set<std::string>& claimed() { return m_claimed; }
    void setPageAuthors(std::set<std::string> authors) { m_pageAuthors = std::move(authors); }
    void setListedFingerprints(std::set<std::string> fingerprints) { m_listed = std::move(fingerprints); }
    const std::set<std::string>& listedFingerprints() const { return m_listed; }
    // Fingerprints of stores with a pending choice, in load order.
    std::vector<std::string> pendingFingerprints() const;
    std::string inheritedNickname(const std::string& fingerprint) const;

    QCoro::Task<void> prune();

    // Author choices. The StateErrors kAuthorUnavailable, kChoiceUnavailable
    // and kRetryRetired, and the store's own failures.
    QCoro::Task<void> choose(std::string author, std::shared_ptr<SocialProfileAction> action,
                             std::optional<bool> blocked, std::optional<bool> muted);
    QCoro::Task<void> restoreAuthor(std::string author, std::shared_ptr<SocialProfileAction> action);
    QCoro::Task<void> restoreChoice(std::string fingerprint, std::shared_ptr<SocialProfileAction> action);
    std::vector<BitchatPendingLocalChoice> pendingLocalChoices() const;
    std::vector<BitchatHiddenPerson> hiddenPeople() const;
    // The pending choices for the next room, by fingerprint.
    std::map<std::string, BitchatRoomChoice> recoveryChoices() const;

    std::shared_ptr<BitchatModerationLoan> borrow(
        std::string fingerprint, std::function<SharedResult<std::shared_ptr<BitchatPeerModeration>>()> lookup);

    // Retires every loan and store without closing them.
    void retire();
    // Waits for every loan to be given back, then closes every store.
    QCoro::Task<void> close();

private:
    QCoro::Task<void> apply(std::shared_ptr<BitchatPeerModeration> store, bool blocked, bool muted,
                            std::shared_ptr<SocialProfileAction> action);
    QCoro::Task<void> restoreStore(std::shared_ptr<BitchatPeerModeration> store,
                                   std::shared_ptr<SocialProfileAction> action);
    std::string nicknameOf(const std::string& fingerprint) const;
    void forget(const std::string& fingerprint, const std::shared_ptr<BitchatPeerModeration>& store);

    Host m_host;
    std::map<std::string, std::shared_ptr<BitchatPeerModeration>> m_stores;
    std::vector<std::string> m_storeOrder;
    std::vector<std::shared_ptr<BitchatModerationLoan>> m_loans;
    std::map<std::string, std::string> m_recoveryNicknames;
    // Author peer id to fingerprint, in the order they became known.
    std::vector<std::pair<std::string, std::string>> m_authors;
    std::map<std::string, std::string> m_nicknames;
    std::set<std::string> m_pageAuthors;
    std::set<std::string> m_listed;
    std::map<std::string, SharedResult<void>> m_closingStores;
    std::set<std::string> m_claimed;
};

}  // namespace ulvox::bitchat
