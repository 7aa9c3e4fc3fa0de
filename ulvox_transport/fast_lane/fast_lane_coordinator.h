// FastLaneCoordinator: lets two contacts who share a private session agree on
// a second, faster link for one file transfer and bring it up. The offering
// side (open) exchanges capabilities over the private transfer control,
// tries each common medium in order, lets the backend prepare the radio,
// binds the link to the contact as an AuthenticatedFastLane and installs it;
// the other side answers in handle. One attempt at a time for all peers,
// because the backend owns one temporary radio.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_protocol/fast_lane_capabilities.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_transport/fast_lane/fast_lane_backend.h"
#include "ulvox_transport/session/session_types.h"

namespace ulvox {

class AuthenticatedFastLane;
class PrivateTransferControl;
class TimerFactory;
struct FastLaneAttempt;
enum class FastLaneAppleFallback : std::uint8_t;

inline constexpr const char* kFastOfferUnavailable = "Fast offer unavailable";
inline constexpr const char* kFastTransferClosed = "Fast transfer closed";
inline constexpr const char* kFastTransferCancelled = "Fast transfer cancelled";

inline constexpr std::chrono::milliseconds kFastLaneAttemptTimeout = std::chrono::seconds(120);
inline constexpr std::chrono::milliseconds kFastLaneNetworkDeadline = std::chrono::seconds(20);
// How long a cancelled token or an ended hotspot attempt is remembered.
inline constexpr std::chrono::milliseconds kFastLaneMemory = std::chrono::seconds(120);
inline constexpr std::size_t kFastLaneMemoryEntries = 60;

// What the coordinator needs to open an authenticated lane over a link.
struct FastLaneLinkBinding {
    std::string peerId;
    std::string identityKey;
    CurrentDiscovery proof;
    PeerProfile discovery;
    std::shared_ptr<FastLaneLink> link;
    bool initiator = false;
    std::function<void()> onClosed;
};

// The transport service's side of the coordinator.
struct FastLaneCoordinatorHooks {
    // None when no identity key is known for the peer or its verified key differs.
    std::function<std::optional<FastLanePeerAccess>(const std::string& peerId)> accessOf;
    std::function<CurrentDiscovery()> discoveryProof;
    // Whether this device expects that file from the peer (false on any error).
    std::function<QCoro::Task<bool>(std::string peerId, std::string uniqueId, std::int64_t fileSize,
                                    std::string fileHash)>
        incomingFileWanted;
    std::function<QCoro::Task<std::shared_ptr<AuthenticatedFastLane>>(FastLaneLinkBinding binding)> openAuthenticated;
    std::function<void(const std::string& peerId, const std::shared_ptr<AuthenticatedFastLane>& lane)> install;
    // A null lane when the attempt never installed one.
    std::function<void(const std::string& peerId, const std::shared_ptr<AuthenticatedFastLane>& lane)> uninstall;
    std::function<void(const std::string& peerId, const std::string& uniqueId)> approvalRequired;
    ProtocolClockFunction now;
};

struct FastLaneOpenOptions {
    std::optional<std::string> networkPromptId{};
    std::function<void()> onPreparationStarted{};
    // None counts as wanted; only false ends the attempt.
    std::function<bool()> stillWanted{};
    bool userInitiated = false;
};

class FastLaneCoordinator;

// What open gives the transfer that asked: the installed lane until close.
class FastLaneLease {
public:
    FastLaneLease(std::shared_ptr<AuthenticatedFastLane> lane, std::function<SharedResult<void>()> close)
        : m_lane(std::move(lane)), m_close(std::move(close)) {}

    const std::shared_ptr<AuthenticatedFastLane>& lane() const { return m_lane; }
    // Finishes the attempt and tells the peer.
    SharedResult<void> close() { return m_close(); }

private:
    std::shared_ptr<AuthenticatedFastLane> m_lane;
    std::function<SharedResult<void>()> m_close;
};

class FastLaneCoordinator {
public:
    FastLaneCoordinator(std::shared_ptr<FastLaneBackend> backend, PrivateTransferControl& transferControl,
                        TimerFactory& timers, FastLaneCoordinatorHooks hooks);
    ~FastLaneCoordinator();
    FastLaneCoordinator(const FastLaneCoordinator&) = delete;
    FastLaneCoordinator& operator=(const FastLaneCoordinator&) = delete;

    // None when no fast lane can be had now; FastLaneDeferred,
    // PrivateTransferControlThrottled and failures of the capability
    // exchange reach the caller.
    QCoro::Task<std::shared_ptr<FastLaneLease>> open(std::string peerId, std::string uniqueId, std::int64_t fileSize,
                                                     std::string fileHash, FastLaneOpenOptions options);
    // A transfer-control request from a peer; none for methods it does not serve.
    QCoro::Task<std::optional<ValueMap>> handle(std::string peerId, std::string method, ValueMap body);
    // "fastLaneVersion" and "fastLaneCapabilities" for the capabilities reply.
    QCoro::Task<ValueMap> capabilities();
    QCoro::Task<void> cancelFile(std::string peerId, std::string uniqueId);
    QCoro::Task<void> revoke(std::string peerId);
    QCoro::Task<void> refreshAccess();
    QCoro::Task<void> close();

    bool isClosed() const { return m_closed; }
    bool hasCurrentAttempt() const { return m_current != nullptr; }
    std::size_t cancelledOfferCount() const { return m_cancelledOffers.size(); }
    std::size_t recentHotspotAttemptCount() const { return m_recentHotspotAttempts.size(); }
    const WifiAwareRolePolicy& awareRoles() const { return m_awareRoles; }

private:
    using AttemptPtr = std::shared_ptr<FastLaneAttempt>;

    struct CancelledOffer {
        std::string peerId;
        std::string token;
        ProtocolTime at;
    };
    struct RecentHotspotAttempt {
        std::string peerId;
        std::string token;
        ProtocolTime at;
        std::string file;
        std::string identityKey;
    };

    static bool permitted(const FastLanePeerAccess& access);
    bool allowed(const std::string& peerId, const std::string& identityKey) const;
    bool usable(const FastLaneAttempt& attempt) const;
    bool canRecordApplePeerFailure(const FastLaneAttempt& attempt) const;

    QCoro::Task<std::shared_ptr<FastLaneLease>> offerMedia(std::string peerId, std::string uniqueId,
                                                           std::int64_t fileSize, std::string fileHash,
                                                           FastLaneOpenOptions options);
    QCoro::Task<ValueMap> handleOffer(std::string peerId, ValueMap body);
    ValueMap handleNote(const std::string& peerId, const std::string& method, const ValueMap& body);

    void makeCurrent(const AttemptPtr& attempt);
    void startRun(AttemptPtr attempt);
    QCoro::Task<void> run(AttemptPtr attempt);
    QCoro::Task<void> runSteps(AttemptPtr attempt);
    FastLanePreparation preparationFor(const AttemptPtr& attempt);
    QCoro::Task<void> publishParameters(std::weak_ptr<FastLaneAttempt> weak, ValueMap parameters);

    SharedResult<void> finish(const AttemptPtr& attempt, bool sendCancel, FastLaneAppleFallback appleFallback);
    QCoro::Task<void> finishOperation(AttemptPtr attempt, bool sendCancel, SharedResult<void> finishing);
    QCoro::Task<void> closeAttempt(AttemptPtr attempt, bool sendCancel);
    // Starts the finishing without waiting; its failure is only logged.
    void finishDetached(const AttemptPtr& attempt, bool sendCancel, FastLaneAppleFallback appleFallback);
    // Waits for the finishing under way, or starts it; failures are logged.
    QCoro::Task<void> awaitFinishing(AttemptPtr attempt, bool sendCancel, FastLaneAppleFallback appleFallback);
    void requireNetworkApproval(FastLaneAttempt& attempt);
    void armNetworkDeadline(const AttemptPtr& attempt);
    void onAttemptTimer(const AttemptPtr& attempt);
    void sendDetached(std::string peerId, std::string method, ValueMap body);

    void rememberCancelled(const std::string& peerId, const std::string& token);
    bool recentlyCancelled(const std::string& peerId, const std::string& token);
    void rememberHotspotAttempt(const FastLaneAttempt& attempt);

    std::shared_ptr<FastLaneBackend> m_backend;
    PrivateTransferControl& m_control;
    TimerFactory& m_timers;
    FastLaneCoordinatorHooks m_hooks;
    AttemptPtr m_current;
    std::vector<CancelledOffer> m_cancelledOffers;
    std::vector<RecentHotspotAttempt> m_recentHotspotAttempts;
    WifiAwareRolePolicy m_awareRoles;
    bool m_closed = false;
    // Leases answer only while the coordinator lives.
    std::shared_ptr<FastLaneCoordinator*> m_self;
    // Every run and every detached send or finishing; close waits for them.
    TaskOwner m_work;
};

}  // namespace ulvox
