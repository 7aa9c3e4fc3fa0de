// LanFixedGroupPeer: one WebSocket session of a fixed group's LAN route,
// between two members' discovery aliases, bound to the membership pairing
// the group side supplied. The initiator opens it with
// LanTransport::connectFixedGroup and puts a rendezvous in its commitment;
// the responder recognises that rendezvous in an incoming connection's first
// frame. Either way the transport reserves the peer (it counts towards the
// shared limits), opens it in the background and hands it to its owner
// before the session starts. A peer lives only while the transport hosts the
// same generation, is not paused or disposed, and the pairing is current;
// otherwise it retires itself at its next state change or send.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>
#include <QPointer>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"

namespace ulvox {

class FixedGroupLanPurpose;
class LanPeerLink;
class LanPrefix;
class LanTransport;
class SecureSession;
class WebSocketFrameLink;

class LanFixedGroupPeer : public std::enable_shared_from_this<LanFixedGroupPeer> {
public:
    static constexpr const char* kRetired = "Local group connection retired";
    static constexpr const char* kUnavailable = "Local group connection unavailable";
    static constexpr std::chrono::milliseconds kReadyTime{8000};

    ~LanFixedGroupPeer();
    LanFixedGroupPeer(const LanFixedGroupPeer&) = delete;
    LanFixedGroupPeer& operator=(const LanFixedGroupPeer&) = delete;

    // Connected, the session connected and not declined, and live.
    bool current() const;
    // Once: retires the pairing, fails a pending connection and answers the
    // release (every step runs; the first failure is raised last).
    SharedResult<void> close();
    SecureSession& session() const { return *m_session; }
    // Completes once connected; fails when the opening fails.
    SharedResult<void> opening() const { return m_opening; }
    const std::shared_ptr<FixedGroupLanPurpose>& pairing() const { return m_pairing; }
    const std::optional<std::string>& source() const { return m_source; }
    bool connected() const { return m_connected; }
    bool isClosed() const { return m_closed; }

private:
    friend class LanTransport;
    LanFixedGroupPeer(LanTransport& transport, std::unique_ptr<WebSocketFrameLink> socket,
                      std::shared_ptr<FixedGroupLanPurpose> pairing, std::int64_t generation,
                      std::optional<std::string> source, std::unique_ptr<LanPrefix> prefix);
    // Builds the session and starts the opening.
    void begin(std::chrono::milliseconds handshakeTimeout);
    bool live() const;
    QCoro::Task<void> open();
    void observe();
    void retire();
    SharedResult<void> closeSocket();
    QCoro::Task<void> release();

    QPointer<LanTransport> m_transport;
    std::unique_ptr<WebSocketFrameLink> m_socket;
    std::unique_ptr<LanPrefix> m_prefix;
    std::unique_ptr<LanPeerLink> m_link;
    std::shared_ptr<FixedGroupLanPurpose> m_pairing;
    std::int64_t m_generation = 0;
    std::optional<std::string> m_source;
    std::unique_ptr<SecureSession> m_session;
    SharedResult<void> m_opening;
    SharedResult<void> m_connectedSignal;
    bool m_connected = false;
    bool m_closed = false;
    QMetaObject::Connection m_stateSubscription;
    std::optional<SharedResult<void>> m_consent;
    std::optional<SharedResult<void>> m_release;
    std::optional<SharedResult<void>> m_socketClose;
    // Last: destroyed first, so the peer's work unwinds while the rest exists.
    TaskOwner m_tasks;
};

}  // namespace ulvox
