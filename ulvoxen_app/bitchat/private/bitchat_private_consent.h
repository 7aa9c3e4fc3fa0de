// The local user's consent to private Bitchat messages from one peer,
// decided once per pair of local persona and peer and kept as one feature
// record (see bitchat_consent_record.h). BitchatPrivateConsent belongs to
// one peer channel: it loads the stored decision, stores a new explicit one,
// tells the inbox whether a received message may be kept (an undecided
// peer's messages arrive as a request), and hands out checks that hold only
// while the decision they were captured under holds. Every decision replaces
// the consent's token first, so a check captured earlier fails from then on,
// even when the decision is an acceptance.
//
// BitchatConsentAction is the one-shot gesture a screen decides with.
// BitchatPrivateConsentRecovery carries a choice whose storing failed to the
// next consent of the same pair, where the user's next decision needs no
// load.
//
// All calls run on the event loop; loads and decisions run one after the
// other in call order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/operation_chain.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/bitchat/bitchat_consent_record.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_transport/bitchat/bitchat_outgoing_part.h"
#include "ulvox_transport/bitchat/bitchat_peer_channel.h"
#include "ulvoxen_app/model/message_admission.h"
#include "ulvoxen_app/storage/history/feature_store.h"

namespace ulvox::bitchat {

// unavailable: not loaded, being stored, failed, or retired.
enum class BitchatConsentState { undecided, accepted, refused, unavailable };

struct BitchatPrivateConsentRecovery {
    std::string account;
    std::string localNoise;
    std::string remoteNoise;
    // True to accept, false to refuse.
    bool accept = false;

    bool operator==(const BitchatPrivateConsentRecovery&) const = default;
};

// The gesture of one screen: it decides at most once, and only while the
// screen that made it still shows the same conversation.
class BitchatConsentAction {
public:
    // Whether the gesture's screen is still current; an exception counts as
    // false.
    using Check = std::function<bool()>;

    explicit BitchatConsentAction(Check check) : m_check(std::move(check)) {}
    BitchatConsentAction(const BitchatConsentAction&) = delete;
    BitchatConsentAction& operator=(const BitchatConsentAction&) = delete;

    // False once claimed; the first claim answers current().
    bool claim();
    // Latches false: a false answer, an exception or a re-entering call
    // retires the action.
    bool current();
    void retire() { m_retired = true; }

private:
    Check m_check;
    bool m_claimed = false;
    bool m_retired = false;
    bool m_checking = false;
};

// The key snapshot of the local persona the consent is made under: its
// identity (a persona hands out a new snapshot object whenever its keys
// change) and its Noise static public key.
struct BitchatConsentSnapshot {
    std::shared_ptr<const void> identity;
    Bytes noisePublicKey;
};

// The feature-store operations the consent uses; feature_store.h has their
// meaning.
struct BitchatConsentStore {
    std::function<QCoro::Task<std::optional<std::string>>(std::string nameSpace, std::string id)> read;
    std::function<QCoro::Task<void>(std::string nameSpace, FeatureUpserts upserts, FeatureDeletes removals,
                                    AdmissionCheck canCommit)>
        commitGuarded;

    // Both over one feature store, which the operations keep alive.
    static BitchatConsentStore over(std::shared_ptr<FeatureStore> store);
};

struct BitchatPrivateConsentSetup {
    // 64 lower-case hexadecimal digits.
    std::string account;
    std::shared_ptr<BitchatPeerChannel> channel;
    // Whether the owning conversation is still current; may throw.
    std::function<bool()> current;
    // The persona's current key snapshot identity; may throw.
    std::function<std::shared_ptr<const void>()> persona;
    BitchatConsentSnapshot snapshot;
    BitchatConsentStore store;
    std::optional<BitchatPrivateConsentRecovery> recovery;
};

class BitchatPrivateConsent : public std::enable_shared_from_this<BitchatPrivateConsent> {
public:
    static constexpr const char* kInvalidAccount = "Invalid original Bitchat account";
    static constexpr const char* kKeysUnavailable = "Original Bitchat keys unavailable";
    static constexpr const char* kOtherPersona = "Bitchat channel belongs to another local persona";
    static constexpr const char* kRecoveryMismatch = "Private choice requires its original Noise keys";
    static constexpr const char* kRetired = "Original Bitchat consent retired";
    static constexpr const char* kRetryChoice = "Retry the original Bitchat choice";
    static constexpr const char* kNeedsChoice = "Bitchat consent needs an explicit local choice";
    static constexpr const char* kGestureRetired = "Bitchat gesture retired";
    static constexpr const char* kStillOwned = "Original private choice still owned";

    // ArgumentError kInvalidAccount or kRecoveryMismatch; StateError
    // kKeysUnavailable when the channel is not current or the snapshot is
    // no longer the persona's, kOtherPersona when the channel's local static
    // key is not the snapshot's. A matching recovery's choice is pending.
    static std::shared_ptr<BitchatPrivateConsent> create(BitchatPrivateConsentSetup setup);
    BitchatPrivateConsent(const BitchatPrivateConsent&) = delete;
    BitchatPrivateConsent& operator=(const BitchatPrivateConsent&) = delete;

    // Latches false: asks the owner, the persona and the channel; a false
    // answer, an exception or a re-entering call retires the consent.
    bool current();
    BitchatConsentState state();
    // The stored decision in force when the consent retired (undecided,
    // accepted or refused); unavailable while it is current, when none was
    // loaded or while a choice was being stored. An outbox that lost its
    // route keeps admitting texts under an acceptance it retired with.
    BitchatConsentState lastDecision() const { return m_lastDecision; }
    bool requested();
    // The explicit choice not yet confirmed as stored, for the conversation
    // to show and hand on.
    std::optional<bool> pendingChoice() const { return m_pendingChoice; }
    // The identity of the persona snapshot the consent was made under.
    const std::shared_ptr<const void>& snapshot() const { return m_snapshot; }
    const BitchatConsentPair& pair() const { return m_pair; }
    const std::shared_ptr<BitchatPeerChannel>& channel() const { return m_channel; }

    // Completes once the stored decision is loaded; a load in flight is
    // shared. StateError kRetryChoice while a choice is pending.
    SharedResult<void> ready();
    // Stores an explicit decision; every failure comes back as the result's.
    SharedResult<void> decide(bool accept, std::shared_ptr<BitchatConsentAction> action);
    // Whether a private message received on the channel may be kept (false
    // for any other event): always
    // from an accepted peer, as a request from an undecided one.
    bool receive(const BitchatChannelEvent& message);
    // True while the consent stays in the decision it was captured under:
    // undecided or accepted for receiving, accepted alone for sending.
    std::function<bool()> captureReceive();
    std::function<bool()> captureAccepted();
    // What an outgoing part is made under: the channel and an accepted check
    // captured now.
    BitchatOutgoingConsent captureOutgoing();
    // After close: the pending choice for the next consent of the pair.
    // StateError kStillOwned before close has completed.
    std::optional<BitchatPrivateConsentRecovery> recovery() const;

    // Retires, then completes once every running operation has ended.
    SharedResult<void> close();
    void retire();

private:
    BitchatPrivateConsent(BitchatPrivateConsentSetup setup, BitchatConsentPair pair);

    // StateError kRetired unless the token is the consent's and it is current.
    void check(std::uint64_t token);
    SharedResult<void> runSerial(std::uint64_t token, std::function<QCoro::Task<void>()> body);
    std::function<bool()> capture(bool allowUndecided);
    bool allows(bool allowUndecided) const;
    static QCoro::Task<void> finishClose(std::shared_ptr<BitchatPrivateConsent> self, SharedResult<void> drained);

    std::shared_ptr<BitchatPeerChannel> m_channel;
    std::function<bool()> m_owner;
    std::function<std::shared_ptr<const void>()> m_persona;
    std::shared_ptr<const void> m_snapshot;
    BitchatConsentStore m_store;
    BitchatConsentPair m_pair;
    BitchatConsentState m_state = BitchatConsentState::unavailable;
    BitchatConsentState m_lastDecision = BitchatConsentState::unavailable;
    bool m_requested = false;
    std::optional<bool> m_pendingChoice;
    std::uint64_t m_token = 1;
    bool m_retired = false;
    bool m_checking = false;
    bool m_closed = false;
    std::optional<SharedResult<void>> m_loading;
    std::optional<SharedResult<void>> m_closing;
    OperationChain m_chain;
};

}  // namespace ulvox::bitchat
