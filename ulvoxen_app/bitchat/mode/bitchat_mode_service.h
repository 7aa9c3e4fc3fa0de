// BitchatModeService: the Bitchat mode choice of one account (whether the
// user takes part in Bitchat, the nickname shown there, whether the
// information about Bitchat was read), kept as one feature record (see
// bitchat_mode_record.h) and changed only through saves that run one after
// the other.
//
// The service belongs to the mode runtime, which hands it three callbacks:
// whether the runtime is still current, whether the account is eligible,
// and the runtime's policy generation. Captures of `enabled` hold while the
// service's access generation and the runtime's policy generation they were
// taken under are unchanged; the access generation moves on retirement,
// after each read, on retryRead and at the start of each save that can grant
// or revoke access, so such a save ends every capture taken before it.
//
// All calls run on the event loop.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/operation_chain.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/social/social_profile_action.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvoxen_app/storage/history/feature_store.h"

namespace ulvox::bitchat {

// Asked before each use; once it answers false it answers false for ever.
using BitchatCapture = std::function<bool()>;

// A capture that always answers false.
BitchatCapture closedBitchatCapture();

// The feature-store operations the mode uses; feature_store.h has their
// meaning.
struct BitchatModeStore {
    std::function<QCoro::Task<std::optional<std::string>>(std::string nameSpace, std::string id)> read;
    std::function<QCoro::Task<void>(std::string nameSpace, FeatureUpserts upserts, FeatureDeletes removals,
                                    AdmissionCheck canCommit)>
        commitGuarded;

    // Both over one feature store, which the operations keep alive.
    static BitchatModeStore over(std::shared_ptr<FeatureStore> store);
};

// What the service asks of its runtime; each may throw, which counts as
// false (for policyGeneration: as a changed policy).
struct BitchatModeOwner {
    std::function<bool()> isCurrent;
    std::function<bool()> eligible;
    std::function<std::uint64_t()> policyGeneration;
};

// The choice in memory. The two flags describe a save in progress and are
// never stored: `affectsAccess` (the save can grant or revoke access, so it
// ends the captures and reads as disabled while pending) and `setsNickname`.
struct BitchatModeChoice {
    bool enabled = true;
    bool informationSeen = false;
    std::optional<std::string> nickname;
    bool affectsAccess = false;
    bool setsNickname = false;
};

class BitchatModeService : public AppComponent, public std::enable_shared_from_this<BitchatModeService> {
    Q_OBJECT
public:
    static constexpr const char* kInvalidOwner = "Invalid Bitchat choice owner";
    static constexpr const char* kStillOwned = "A Bitchat choice is still owned";
    static constexpr const char* kInvalidNickname = "Invalid Bitchat nickname";

    // ArgumentError kInvalidOwner unless the owner is 64 lower-case
    // hexadecimal digits.
    BitchatModeService(BitchatModeOwner owner, std::string ownerId, AppServices& services, BitchatModeStore store);
    ~BitchatModeService() override;

    // Completes once the account's record has been read (at once when it
    // has); a read in flight is shared. FeatureAdmissionCancelled when the
    // account is no longer current; FormatError "Oversized local Bitchat
    // choice" or "Unavailable local Bitchat choice" for a record that cannot
    // be used.
    SharedResult<void> ready();
    // Reads again. StateError kStillOwned while a read runs or a change is
    // pending.
    SharedResult<void> retryRead();

    bool known();
    bool enabled();
    bool informationPending();
    std::optional<std::string> nickname();
    std::string nameSpace() const;
    BitchatCapture captureEnabled();

    // Each completes with the `enabled` of the saved choice; every failure
    // comes back as the result's. FeatureAdmissionCancelled when the account
    // changed, the action cannot be claimed, the account is not eligible for
    // an enabling or nickname save, or the save's guard fails.
    SharedResult<bool> setEnabled(bool enabled, std::shared_ptr<SocialProfileAction> action);
    // FormatError kInvalidNickname for an invalid nickname.
    SharedResult<bool> setNickname(std::string nickname, std::shared_ptr<SocialProfileAction> action);
    // FeatureAdmissionCancelled unless enabled, with no pending change or a
    // failed one.
    SharedResult<bool> acknowledgeInformation(std::shared_ptr<SocialProfileAction> action);

    // Views for the screens and the runtime.
    const BitchatModeChoice& choice() const { return m_choice; }
    std::shared_ptr<const BitchatModeChoice> pendingChoice() const { return m_pending; }
    bool retired() const { return m_retired; }
    std::exception_ptr lastError() const { return m_lastError; }
    // A read of the stored choice is running.
    bool reading() const { return m_reading.has_value(); }
    // The pending choice's save failed; it stays pending until it is saved
    // again or replaced.
    bool pendingFailed() const { return m_pending != nullptr && m_pendingFailed; }
    std::uint64_t accessGeneration() const { return m_accessGeneration; }

    // Synchronous and idempotent: ends the captures and refuses everything
    // from now on.
    void retire();
    // Retires, waits for the read in flight and every queued save, closes.
    QCoro::Task<void> onClose() override;
    // The runtime is going away: its callbacks are asked no more.
    void detachOwner();

private:
    // The account check: false for good once retired, closed, or once the
    // owner's currency failed.
    bool account();
    bool eligibleNow();
    std::optional<std::uint64_t> policyNow();
    SharedResult<bool> save(BitchatModeChoice choice, const std::shared_ptr<SocialProfileAction>& action);
    static QCoro::Task<void> load(std::shared_ptr<BitchatModeService> self, std::uint64_t serial);
    static QCoro::Task<bool> persist(std::shared_ptr<BitchatModeService> self,
                                     std::shared_ptr<const BitchatModeChoice> choice, std::uint64_t policy,
                                     std::shared_ptr<SocialProfileAction> action);
    static QCoro::Task<void> closeSteps(std::shared_ptr<BitchatModeService> self);

    BitchatModeOwner m_owner;
    std::string m_ownerId;
    BitchatModeStore m_store;
    BitchatModeChoice m_choice;
    std::shared_ptr<const BitchatModeChoice> m_pending;
    bool m_pendingFailed = false;
    bool m_known = false;
    bool m_retired = false;
    bool m_checking = false;
    std::exception_ptr m_lastError;
    std::uint64_t m_accessGeneration = 1;
    std::uint64_t m_readSerial = 0;
    std::optional<SharedResult<void>> m_reading;
    std::optional<SharedResult<void>> m_closing;
    OperationChain m_saves;
};

}  // namespace ulvox::bitchat
