// The native finding host: the one owner of the platform channel
// "fr.korvaldi.ulvoxen/finding" for one profile. It claims the channel,
// learns what the native shell can do, ties the native clock to its own
// stopwatch, hands out the leased native resources (each bound to it by its
// host token and the account), routes the native side's calls back to them,
// and drains the native withdrawal journal.
//
// Every reply counts only when it echoes the caller's binding with "version"
// 1 and the call's confirmation flag. Where the native shell does not answer
// this channel the platform setting is false: the host then never claims and
// every capability stays off.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/value.h"
#include "ulvox_protocol/finding/finding_permission_records.h"

namespace ulvox {
class PlatformChannels;
class StorageOwnership;
}  // namespace ulvox

namespace ulvox::finding {

class FindingSearchWork;
class FindingRingWork;
class FindingUwbWork;
class FindingFeedbackWork;
class FindingPointCaptureWork;
class NativeFindingSearch;
class NativeFindingRing;
class NativeFindingBeacon;
class NativeFindingUwb;
class NativeFindingFeedback;
class NativeFindingPointCapture;
class NativeFindingLost;
class NativeFindingUwbPermission;
class FindingLostSessionPort;
struct FindingPresentation;
struct FindingLostPresentation;

inline constexpr const char* kFindingChannel = "fr.korvaldi.ulvoxen/finding";
inline constexpr const char* kInvalidNativeFindingWithdrawalJournal = "Invalid native finding withdrawal journal";

inline constexpr const char* kFindingProfileOwnershipUnavailable = "Finding profile ownership unavailable";
inline constexpr const char* kFindingWithdrawalCallbackAlreadyBound = "Finding withdrawal callback already bound";
inline constexpr const char* kFindingEngineAlreadyOwned = "Finding engine already owned";
inline constexpr const char* kFindingNativeClaimUnconfirmed = "Finding native claim unconfirmed";
inline constexpr const char* kFindingUwbSettingUnconfirmed = "Finding UWB setting unconfirmed";
inline constexpr const char* kBeaconClockOwnerUnavailable = "Beacon clock owner unavailable";
inline constexpr const char* kBeaconClockOwnerChanged = "Beacon clock owner changed";
inline constexpr const char* kBeaconClockUnavailable = "Beacon clock unavailable";
inline constexpr const char* kFindingNativeClockUnavailable = "Finding native clock unavailable";
inline constexpr const char* kFindingNativeDeadlineUnavailable = "Finding native deadline unavailable";
inline constexpr const char* kForeignFindingWithdrawalJournal = "Foreign finding withdrawal journal";
inline constexpr const char* kFindingJournalStateUnconfirmed = "Finding journal state unconfirmed";
inline constexpr const char* kFindingWithdrawalProfileUnavailable = "Finding withdrawal profile unavailable";
inline constexpr const char* kFindingWithdrawalProfileRetired = "Finding withdrawal profile retired";
inline constexpr const char* kFindingWithdrawalAckUnconfirmed = "Finding withdrawal acknowledgement unconfirmed";
inline constexpr const char* kFindingWithdrawalRemainsNativeOwned = "Finding withdrawal remains native-owned";
inline constexpr const char* kFindingJournalRetryUnconfirmed = "Finding journal retry unconfirmed";
inline constexpr const char* kBeaconNoticeOwnerUnavailable = "Beacon notice owner unavailable";
inline constexpr const char* kFindingFeedbackUnavailable = "Finding feedback unavailable";
inline constexpr const char* kFindingFeedbackAlreadyOwned = "Finding feedback already owned";
inline constexpr const char* kLocalPointCaptureUnavailable = "Local point capture unavailable";
inline constexpr const char* kLocalPointCaptureAlreadyOwned = "Local point capture already owned";
inline constexpr const char* kFindingSearchReservationUnavailable = "Finding search reservation unavailable";
inline constexpr const char* kFindingSearchAlreadyOwned = "Finding search already owned";
inline constexpr const char* kFindingNativeReservationUnavailable = "Finding native reservation unavailable";
inline constexpr const char* kInvalidFindingUwbPreparation = "Invalid finding UWB preparation";

// The hooks a resource is reserved with; the host runs them when the native
// side ends or withdraws the work, or when a refresh takes its ground away.
using FindingNativeCallback = std::function<QCoro::Task<void>()>;
using FindingWithdrawalHandler = std::function<QCoro::Task<void>(FindingNativeRevocation)>;
using FindingErrorSink = std::function<void(std::exception_ptr)>;

struct FindingBeaconClock {
    std::int64_t boot = 0;
    std::int64_t elapsedMs = 0;
    bool operator==(const FindingBeaconClock&) const = default;
};

class FindingNativeHost : public QObject, public std::enable_shared_from_this<FindingNativeHost> {
    Q_OBJECT

public:
    static constexpr std::int64_t kMaximum = 9223372036854775807LL;
    static constexpr std::int64_t kClockMargin = 20000;
    static constexpr std::int64_t kBeaconMargin = 3600000;
    static constexpr std::size_t kRevocationLimit = 1000;
    static constexpr std::size_t kLeaseLimit = 1000;
    static constexpr std::size_t kLeasesPerPeer = 100;

    struct Options {
        // Only where the native shell answers the finding channel.
        bool platformSupported = false;
        // The stopwatch in microseconds; a monotonic one started with the
        // host by default.
        std::function<std::int64_t()> stopwatch;
        std::function<std::string()> newToken;
    };

    // StateError kFindingProfileOwnershipUnavailable unless the account is 64
    // lowercase hexadecimal characters and the ownership holds its lock.
    static std::shared_ptr<FindingNativeHost> create(PlatformChannels& channels, std::string account,
                                                     FindingErrorSink report,
                                                     std::shared_ptr<StorageOwnership> ownership, Options options);
    ~FindingNativeHost() override;

    const std::string& account() const { return m_account; }
    const std::string& hostToken() const { return m_hostToken; }

    // Before `initialize` only; StateError kFindingWithdrawalCallbackAlreadyBound.
    void bindNativeWithdrawals(FindingWithdrawalHandler handler);
    SharedResult<bool> initialize();
    SharedResult<bool> refresh();
    SharedResult<bool> configureUwb(bool enabled);
    QCoro::Task<FindingBeaconClock> readBeaconClock();
    QCoro::Task<bool> retryRevocations();
    // Sets closed, removes the call handler and closes every lease held.
    QCoro::Task<void> close();

    bool profileHeld() const;
    bool registered() const { return m_registered; }
    bool claimed() const { return m_claimed; }
    bool ready() const { return m_ready; }
    bool available() const;
    bool canFeedback() const;
    bool canCapturePoint() const;
    bool canLost() const;
    bool canSearch() const;
    bool canUwb() const;
    bool canRequestUwbPermission() const;
    bool canPrepareSearch() const;
    // Whether this platform's shell answers the finding channel at all.
    bool platformSupported() const { return m_platformSupported; }
    bool searchCapable() const { return m_searchCapable; }
    bool lostCapable() const { return m_lostCapable; }
    bool clockBroken() const { return m_clockBroken; }
    std::optional<std::int64_t> clockMs() const { return m_clockMs; }
    std::optional<std::int64_t> uwbRevision() const { return m_uwbRevision; }
    bool revocationJournalAvailable() const;
    // The platform reports ultra-wideband hardware and the host has neither
    // failed nor closed: whether a precise-ranging choice means anything.
    bool uwbUsable() const { return m_uwbHardware && !m_failed && !m_closed; }
    std::size_t pendingRevocationCount() const { return m_pendingRevocations.size(); }

    // Reservations (the refusals' texts above).
    std::shared_ptr<NativeFindingBeacon> reserveBeacon(std::string title, std::string body,
                                                       std::function<void()> retired);
    std::shared_ptr<NativeFindingSearch> reserveSearch(std::shared_ptr<FindingSearchWork> work,
                                                       FindingPresentation presentation, FindingNativeCallback stop,
                                                       FindingNativeCallback withdraw);
    std::shared_ptr<NativeFindingRing> reserveRing(std::shared_ptr<FindingRingWork> work,
                                                   FindingPresentation presentation, FindingNativeCallback stop,
                                                   FindingNativeCallback withdraw);
    // None in every refusal but ArgumentError kInvalidFindingUwbPreparation.
    std::shared_ptr<NativeFindingUwb> reserveUwb(std::shared_ptr<FindingUwbWork> work,
                                                 std::function<std::chrono::microseconds()> clock,
                                                 std::optional<Bytes> offer, std::optional<std::string> preciseBody);
    std::shared_ptr<NativeFindingFeedback> reserveFeedback(std::shared_ptr<FindingFeedbackWork> work,
                                                           FindingNativeCallback retired);
    std::shared_ptr<NativeFindingPointCapture> reservePointCapture(std::shared_ptr<FindingPointCaptureWork> work,
                                                                   FindingNativeCallback retired);
    // StateError kLostIndicationUnavailable.
    std::shared_ptr<NativeFindingLost> reserveLost(std::shared_ptr<FindingLostSessionPort> session,
                                                   FindingLostPresentation presentation);
    // None when refused.
    std::shared_ptr<NativeFindingUwbPermission> reserveUwbPermission(std::function<bool()> check);

    std::shared_ptr<NativeFindingBeacon> beacon() const { return m_beacon; }
    std::shared_ptr<NativeFindingUwb> uwb() const { return m_uwb; }
    std::shared_ptr<NativeFindingFeedback> feedback() const { return m_feedback; }
    std::shared_ptr<NativeFindingPointCapture> pointCapture() const { return m_pointCapture; }
    std::shared_ptr<NativeFindingLost> lost() const { return m_lost; }
    std::shared_ptr<NativeFindingUwbPermission> uwbPermission() const { return m_uwbPermission; }
    bool canPrepareLost() const;
    std::shared_ptr<NativeFindingSearch> search(const std::string& token) const;
    std::shared_ptr<NativeFindingRing> ring(const std::string& token) const;
    std::size_t searchCount() const { return m_searches.size(); }
    std::size_t ringCount() const { return m_rings.size(); }

    // For the leases: the host's binding, the echo rule, the native deadline
    // of a remaining time, the stopwatch, a call on the channel and the
    // error sink.
    ValueMap binding() const;
    static bool echo(const Value& reply, const ValueMap& binding, const char* key);
    std::int64_t deadline(std::chrono::microseconds remaining) const;
    std::int64_t elapsedNow() const;
    QCoro::Task<Value> invoke(std::string method, ValueMap arguments);
    void report(std::exception_ptr error) const;
    // Empties the slot or map entry when it still holds this lease.
    void vacate(const NativeFindingSearch* lease);
    void vacate(const NativeFindingRing* lease);
    void vacate(const NativeFindingBeacon* lease);
    void vacate(const NativeFindingUwb* lease);
    void vacate(const NativeFindingFeedback* lease);
    void vacate(const NativeFindingPointCapture* lease);
    void vacate(const NativeFindingLost* lease);
    void vacate(const NativeFindingUwbPermission* lease);

Q_SIGNALS:
    // The journal's availability changed.
    void revocationChanges();

private:
    FindingNativeHost(PlatformChannels& channels, std::string account, FindingErrorSink report,
                      std::shared_ptr<StorageOwnership> ownership, Options options);

    QCoro::Task<bool> runInitialize();
    QCoro::Task<bool> runRefresh();
    QCoro::Task<bool> runConfigure(bool enabled);
    QCoro::Task<Value> receive(std::string method, Value arguments);
    QCoro::Task<void> runCallbacks(std::vector<FindingNativeCallback> callbacks, bool reportFailures);
    void unregister();
    bool observeClock(const Value& state);
    void observeUwbState(const Value* state, bool clockValid);
    void fenceWhatLostItsGround();
    QCoro::Task<void> fenceLeases();

    // The withdrawal journal.
    QCoro::Task<Value> processRevocations(Value reply);
    void observeRevocations(const Value& reply);
    QCoro::Task<void> drainRevocations();
    bool revocationsReady() const;
    void notifyRevocationChange();
    std::size_t peerCount(const std::string& peer, bool rings) const;

    PlatformChannels* m_channels;
    std::string m_account;
    std::shared_ptr<StorageOwnership> m_ownership;
    FindingErrorSink m_report;
    bool m_platformSupported = false;
    std::string m_hostToken;
    std::function<std::int64_t()> m_stopwatch;
    std::function<std::string()> m_newToken;

    std::map<std::string, std::shared_ptr<NativeFindingRing>> m_rings;
    std::map<std::string, std::shared_ptr<NativeFindingSearch>> m_searches;
    std::shared_ptr<NativeFindingFeedback> m_feedback;
    std::shared_ptr<NativeFindingPointCapture> m_pointCapture;
    std::shared_ptr<NativeFindingBeacon> m_beacon;
    std::shared_ptr<NativeFindingUwb> m_uwb;
    std::shared_ptr<NativeFindingLost> m_lost;
    std::shared_ptr<NativeFindingUwbPermission> m_uwbPermission;

    bool m_nativeCanRequestUwbPermission = false;
    std::optional<SharedResult<bool>> m_configuring;
    bool m_uwbHardware = false;
    bool m_uwbEnabled = false;
    bool m_nativeCanUwb = false;
    bool m_canFence = false;
    std::optional<std::int64_t> m_uwbRevision;

    FindingWithdrawalHandler m_withdrawalHandler;
    std::vector<FindingNativeRevocation> m_pendingRevocations;
    std::optional<SharedResult<void>> m_revocationDrain;
    bool m_journalObserved = false;
    bool m_revocationStoreReady = false;
    std::exception_ptr m_journalError;
    bool m_lastJournalAvailable = false;

    std::optional<SharedResult<bool>> m_initializing;
    std::optional<SharedResult<bool>> m_refreshing;

    bool m_registered = false;
    bool m_claimed = false;
    bool m_ready = false;
    bool m_searchCapable = false;
    bool m_feedbackCapable = false;
    bool m_pointCapable = false;
    bool m_lostCapable = false;

    std::optional<std::int64_t> m_clockMs;
    std::int64_t m_clockObservedAt = 0;
    bool m_clockBroken = false;
    bool m_closed = false;
    bool m_failed = false;
};

}  // namespace ulvox::finding
