// BitchatPeerModeration: the user's block and mute choices for one Bitchat
// peer (by the fingerprint of its Noise static key) in one account's
// Bitchat history. It loads them from the peer's row, answers whether the
// peer is blocked or muted, hands out checks that die when the answer
// changes, and saves a new choice with a read-back.
//
// Until loaded, and once retired or stale, the peer counts as blocked and
// muted. A new block or mute applies at once, before it is stored; an
// unblock or unmute applies only once read back. A choice whose saving
// cannot be confirmed stays pending (ready() refuses until retry()
// succeeds) and can be handed to the next moderation of the peer.
//
// One operation runs at a time; another one started meanwhile fails with
// "Local choice is busy" rather than queueing. An erasure of the Bitchat
// history (a new database generation) ends every moderation.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/social/social_profile_action.h"
#include "ulvoxen_app/bitchat/history/bitchat_history_store.h"

namespace ulvox::bitchat {

struct BitchatModerationChoice {
    bool blocked = false;
    bool muted = false;
    bool operator==(const BitchatModerationChoice&) const = default;
};

class BitchatPeerModeration : public std::enable_shared_from_this<BitchatPeerModeration> {
public:
    static constexpr const char* kInvalidFingerprint = "Invalid foreign Noise fingerprint";
    static constexpr const char* kBusy = "Local choice is busy";
    static constexpr const char* kRetryPending = "Retry the original pending choice";
    static constexpr const char* kNotStored = "Local choice is not stored";
    static constexpr const char* kUnavailable = "Unavailable local Bitchat choices";

    // ArgumentError kInvalidFingerprint unless 64 lower-case hexadecimal
    // digits. `current` is the owner's currency; the store must stay open
    // while the moderation works.
    static std::shared_ptr<BitchatPeerModeration> create(std::function<bool()> current,
                                                         std::shared_ptr<BitchatHistoryStore> store,
                                                         std::string fingerprint,
                                                         std::optional<BitchatModerationChoice> pendingChoice = {});
    BitchatPeerModeration(const BitchatPeerModeration&) = delete;
    BitchatPeerModeration& operator=(const BitchatPeerModeration&) = delete;

    const std::string& fingerprint() const { return m_fingerprint; }
    // Latches false: a false answer of the owner, an exception, a
    // re-entering call or a new database generation retires it.
    bool current();
    bool known();
    bool blocked();
    bool muted();
    std::optional<BitchatModerationChoice> pendingChoice() const { return m_pending; }
    std::exception_ptr lastError() const { return m_lastError; }
    bool busy() const { return m_running; }

    // True while the peer stays unblocked (and, for notifications, unmuted)
    // under the choice it was captured under; false for good afterwards.
    std::function<bool()> captureAccess();
    std::function<bool()> captureNotification();

    // Loads the stored choices; a load in flight is shared. StateError
    // kRetryPending while a choice is pending; FormatError kUnavailable for
    // a corrupt row.
    SharedResult<void> ready();
    // Takes the stored choices from the peer's row (or its absence) that
    // the caller read through the same history store, as ready() would
    // read it: one read serves the moderations of many peers. False,
    // changing nothing, unless the moderation is current and could start
    // loading now (not loaded, nothing pending, no operation running);
    // FormatError kUnavailable for a corrupt row, kept as the last error.
    bool readyFrom(const std::optional<SqlRow>& row);
    // False without doing anything unless no choice is pending, the
    // moderation is current and loaded, and the action's claim succeeds.
    SharedResult<bool> choose(std::shared_ptr<SocialProfileAction> action, bool blocked, bool muted);
    // Saves the pending choice again; false when none is pending.
    SharedResult<bool> retry();
    // Retires, then completes once the running operation has ended.
    SharedResult<void> close();
    void retire();

private:
    BitchatPeerModeration(std::function<bool()> current, std::shared_ptr<BitchatHistoryStore> store,
                          std::string fingerprint, std::optional<BitchatModerationChoice> pendingChoice);

    // BitchatHistoryRetired ("moderation.owner", "owner") unless current.
    void check();
    BitchatHistoryPurpose guard();
    template <typename T>
    SharedResult<T> exclusive(std::function<QCoro::Task<T>()> body);
    QCoro::Task<bool> save();
    static BitchatModerationChoice decode(const std::optional<SqlRow>& row);

    std::function<bool()> m_hook;
    std::shared_ptr<BitchatHistoryStore> m_store;
    std::string m_fingerprint;
    std::int64_t m_generation = 0;
    bool m_loaded = false;
    BitchatModerationChoice m_stored{true, true};
    std::optional<BitchatModerationChoice> m_pending;
    // Replacing a token kills the checks captured under it.
    std::uint64_t m_accessToken = 1;
    std::uint64_t m_notificationToken = 1;
    bool m_running = false;
    SharedResult<void> m_runningDone = SharedResult<void>::completed();
    std::exception_ptr m_lastError;
    bool m_retired = false;
    bool m_checking = false;
    std::optional<SharedResult<void>> m_loading;
    std::optional<SharedResult<void>> m_closing;
};

}  // namespace ulvox::bitchat
