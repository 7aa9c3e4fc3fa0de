// Live video over the LAN: the listener a filming device opens under a
// fresh live-video identifier (LanLiveVideoHost) and the link of one
// WebSocket connection on either side (LanLiveVideoPeer). Both ends speak as
// their anonymous alias (the discovery identity's current alias) in a
// SecureSession that carries nothing but live-video signals. A connecting
// watcher must send exactly one watch first (carrying a group proof exactly
// for a group live video) and within 30 seconds of the session's readiness;
// nothing else passes before it. A peer or host that stops being current
// (its owner, the remote alias' admission, the alias, the hosting pause)
// retires for good.
//
// Made only by LanTransport::hostLiveVideo and connectLiveVideo; peers count
// towards the transport's shared limits.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroFwd>
#include <QObject>
#include <QPointer>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/media/lan_live_video_session.h"
#include "ulvox_protocol/media/live_video_signal.h"
#include "ulvox_protocol/peer_profile.h"

namespace ulvox {

class LanHost;
class LanLiveVideoHost;
class LanTransport;
class LanPeerLink;
class MeshIdentity;
class SecureSession;
class Timer;
class WebSocketFrameLink;

// Whether a remote alias identifier is admitted.
using LiveVideoAdmission = std::function<bool(const std::string& remoteAlias)>;

class LanLiveVideoPeer : public QObject, public std::enable_shared_from_this<LanLiveVideoPeer> {
    Q_OBJECT
public:
    static constexpr const char* kAliasRetired = "Live video alias retired";
    static constexpr std::chrono::milliseconds kWatchTime{30000};
    static constexpr std::chrono::milliseconds kPairingTime{8000};

    ~LanLiveVideoPeer() override;

    // The profile each side presents: the alias' id and keys, "Ulvoxen",
    // nothing else.
    static PeerProfile aliasProfile(const MeshIdentity& alias);
    static bool isAliasProfile(const PeerProfile& profile);

    // Ready, the session connected, and live.
    bool current();
    // The pending send; StateError "Live video alias retired" when the
    // signal is not this live video's, the peer is not current, `current`
    // fails or the watch rule refuses it.
    SharedResult<void> send(const LiveVideoSignal& signal, std::function<bool()> current);
    std::optional<std::string> remoteAlias();
    std::optional<std::string> transcript();
    // Once; every call answers the same release.
    SharedResult<void> close();
    // Completes once current; fails when the opening fails.
    SharedResult<void> opening() const { return m_opening; }
    const std::optional<std::string>& source() const { return m_source; }
    bool ready() const { return m_ready; }
    bool retired() const { return m_retired; }
    bool watching() const { return m_wire.watching(); }

Q_SIGNALS:
    void signalReceived(const ulvox::LiveVideoSignal& signal);
    // The signals stream is over: the peer has been released.
    void ended();

private:
    friend class LanTransport;
    friend class LanLiveVideoHost;
    LanLiveVideoPeer(LanTransport& transport, std::unique_ptr<WebSocketFrameLink> socket, std::string liveVideoId,
                     bool group, LiveVideoAdmission admission, std::function<bool()> ownerCurrent,
                     std::shared_ptr<const MeshIdentity> alias, std::optional<std::string> source);
    void begin();
    bool live();
    QCoro::Task<void> open();
    void observe(int state);
    void receive(const Bytes& packet);
    bool allowControl(const LiveVideoSignal& signal, bool outgoing);
    void retire();
    SharedResult<void> closeSocket();
    QCoro::Task<void> release();

    QPointer<LanTransport> m_transport;
    std::unique_ptr<WebSocketFrameLink> m_socket;
    std::unique_ptr<LanPeerLink> m_link;
    std::string m_liveVideoId;
    bool m_group = false;
    LiveVideoAdmission m_admission;
    std::function<bool()> m_ownerCurrent;
    std::shared_ptr<const MeshIdentity> m_alias;
    std::optional<std::string> m_source;
    std::weak_ptr<LanLiveVideoHost> m_host;
    std::unique_ptr<SecureSession> m_session;
    std::optional<PeerProfile> m_remote;
    SharedResult<void> m_opening;
    SharedResult<void> m_readiness;
    // After m_liveVideoId, m_group and m_source, which it is made of.
    LanLiveVideoSession m_wire;
    bool m_ready = false;
    bool m_retired = false;
    bool m_checking = false;
    std::unique_ptr<Timer> m_watchTimer;
    std::optional<SharedResult<void>> m_consent;
    std::vector<SharedResult<void>> m_sends;
    std::optional<SharedResult<void>> m_socketClose;
    std::optional<SharedResult<void>> m_release;
    QMetaObject::Connection m_data;
    QMetaObject::Connection m_states;
    // Last: destroyed first, so the peer's work unwinds while the rest exists.
    TaskOwner m_tasks;
};

class LanLiveVideoHost : public QObject, public std::enable_shared_from_this<LanLiveVideoHost> {
    Q_OBJECT
public:
    static constexpr const char* kListenerRetired = "Live video listener retired";

    ~LanLiveVideoHost() override;

    // Not retired, the alias still current and the owner still current; the
    // first false answer retires the host.
    bool current();
    // StateError "Live video listener retired" without a started listener
    // or when not current.
    std::string notice();
    QCoro::Task<std::vector<std::string>> addresses();
    bool owns(const LanLiveVideoPeer& peer) const;
    SharedResult<void> close();
    const std::string& liveVideoId() const { return m_liveVideoId; }
    std::size_t peerCount() const { return m_peers.size(); }

Q_SIGNALS:
    // Each accepted peer; sockets are accepted only while something listens.
    void peerAccepted(std::shared_ptr<ulvox::LanLiveVideoPeer> peer);

private:
    friend class LanTransport;
    friend class LanLiveVideoPeer;
    LanLiveVideoHost(LanTransport& transport, std::string liveVideoId, std::shared_ptr<const MeshIdentity> alias,
                     LiveVideoAdmission admission, std::function<bool()> ownerCurrent, bool group);
    QCoro::Task<void> start();
    void accept(std::unique_ptr<WebSocketFrameLink> link, std::string source);
    QCoro::Task<void> release();

    QPointer<LanTransport> m_transport;
    std::string m_liveVideoId;
    std::shared_ptr<const MeshIdentity> m_alias;
    LiveVideoAdmission m_admission;
    std::function<bool()> m_ownerCurrent;
    bool m_group = false;
    std::unique_ptr<LanHost> m_host;
    std::optional<SharedResult<void>> m_start;
    std::set<std::shared_ptr<LanLiveVideoPeer>> m_peers;
    std::vector<SharedResult<void>> m_refusals;
    bool m_retired = false;
    bool m_checking = false;
    std::optional<SharedResult<void>> m_release;
    TaskOwner m_tasks;
};

}  // namespace ulvox
