// LanInvitationHost: the temporary listener of one application invitation.
// It is a LanHost on its own port whose only WebSocket path carries the
// invitation's token and which passes the owner's invitation page and
// package through its currency checks. Each accepted WebSocket becomes an
// invitation channel that the LAN transport attaches as an incoming
// invitation session; the first session that proves the invitation claims
// it. Once its HTTP side has ended (the owner's check answered false, the
// transport's pause changed, or it closed) it serves nothing again: content
// answers 404, downloads fail with "Local sharing ended", sockets close.
//
// Made and started only by LanTransport::hostInvitation, which keeps at
// most one; closing it without a temporary owner keeps its connected
// sessions as ordinary LAN sessions.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroFwd>
#include <QPointer>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_transport/lan/lan_content.h"
#include "ulvox_transport/lan/lan_host.h"

namespace ulvox {

class AppInvitation;
class AppInvitationClaim;
class LanTransport;
class SecureSession;
class WebSocketFrameLink;

// The owner's check of the invitation's HTTP side: true, false, or no
// answer (then the transport's in-person addition and the invitation's
// liveness decide).
using InvitationHttpCurrent = std::function<std::optional<bool>()>;

struct LanInvitationHostOptions {
    std::optional<std::set<std::string>> bindAddresses;
    LanContentCallback content;
    LanStreamContentCallback streamContent;
    InvitationHttpCurrent httpCurrent;
};

// One accepted WebSocket of an invitation host, and the session the
// transport built on it.
class LanInvitationChannel {
public:
    explicit LanInvitationChannel(WebSocketFrameLink* link);
    // Once: closes the session with "Invitation ended" when one was built,
    // else the WebSocket. Every call answers the same result.
    SharedResult<void> close();
    void setSession(SecureSession* session);
    SecureSession* session() const;

private:
    QPointer<WebSocketFrameLink> m_link;
    QPointer<SecureSession> m_session;
    std::optional<SharedResult<void>> m_close;
};

class LanInvitationHost : public std::enable_shared_from_this<LanInvitationHost> {
public:
    static constexpr const char* kInvitationEnded = "Invitation ended";
    static constexpr const char* kLocalInvitationEnded = "Local invitation ended";
    static constexpr const char* kLocalSharingEnded = "Local sharing ended";

    LanInvitationHost(LanTransport& transport, std::shared_ptr<AppInvitation> invitation,
                      std::shared_ptr<const int> temporaryOwner, InvitationHttpCurrent httpCurrent);
    ~LanInvitationHost();
    LanInvitationHost(const LanInvitationHost&) = delete;
    LanInvitationHost& operator=(const LanInvitationHost&) = delete;

    // Starts the listener (run by the transport, which keeps the start).
    // StateError "Local invitation ended" when not current before, "Local
    // sharing ended" when no longer current after.
    QCoro::Task<void> start(LanContentCallback content, LanStreamContentCallback streamContent,
                            std::optional<std::set<std::string>> bindAddresses);
    void setPendingStart(SharedResult<void> start) { m_pendingStart = std::move(start); }

    // The HTTP side serves; latches false for good.
    bool httpCurrent();
    // httpCurrent, the in-person addition, and the invitation live.
    bool current();
    // The invitation link of each listening address, or none.
    QCoro::Task<std::vector<std::string>> addresses();
    // Single-flight; every step runs, the first failure is raised last.
    SharedResult<void> close();

    bool ownsSession(const SecureSession& session) const;
    // The session of the claim, while there is one.
    SecureSession* claimedSession() const;

    const std::shared_ptr<AppInvitation>& invitation() const { return m_invitation; }
    const std::shared_ptr<const int>& temporaryOwner() const { return m_temporaryOwner; }
    bool isClosing() const { return m_closing; }
    bool isClosed() const { return m_closed; }
    LanHost* lanHost() const { return m_host.get(); }
    std::size_t channelCount() const { return m_channels.size(); }

    // Kept by the transport's attachment.
    void keepClaim(SecureSession* session, std::shared_ptr<AppInvitationClaim> claim);
    void dropClaim(SecureSession* session);
    bool claimCurrent(SecureSession* session) const;
    void dropChannel(const std::shared_ptr<LanInvitationChannel>& channel);

private:
    bool transportAllows() const;
    void end() { m_ended = true; }
    void accept(std::unique_ptr<WebSocketFrameLink> link, std::string remote);
    QCoro::Task<void> attachChannel(std::unique_ptr<WebSocketFrameLink> link, std::string remote,
                                    std::shared_ptr<LanInvitationChannel> channel);
    QCoro::Task<void> closeSteps();

    QPointer<LanTransport> m_transport;
    std::shared_ptr<AppInvitation> m_invitation;
    std::shared_ptr<const int> m_temporaryOwner;
    InvitationHttpCurrent m_httpCurrent;
    std::unique_ptr<LanHost> m_host;
    std::optional<SharedResult<void>> m_pendingStart;
    std::optional<SharedResult<void>> m_close;
    bool m_closing = false;
    bool m_closed = false;
    bool m_ended = false;
    bool m_evaluating = false;
    std::vector<std::shared_ptr<LanInvitationChannel>> m_channels;
    std::vector<SharedResult<void>> m_accepts;
    std::map<SecureSession*, std::shared_ptr<AppInvitationClaim>> m_claims;
    // Last: destroyed first, so accepts unwind while the rest exists.
    TaskOwner m_tasks;
};

}  // namespace ulvox
