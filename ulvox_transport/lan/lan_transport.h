// LanTransport: peer sessions over WebSocket connections on the local
// network. It runs the device's LAN host, opens outgoing connections to
// addresses that discovery or the user supply, and turns every accepted or
// opened connection into a SecureSession, announced on sessionOpened just
// before it starts. It shares one set of limits over every LAN connection:
// at most maxSessions reservations, fewer than 6 unadmitted incoming
// connections and, counting the new one, fewer than 2 from one address (so
// one unadmitted connection per address); a refused connection is
// closed with code 4008, "Session limit". It can hand the local network to
// a temporary network by pausing itself.
//
// An incoming connection is admitted by its first frame: the peer's session
// commitment may carry a LAN admission proof (or a fixed-group rendezvous),
// checked before any session exists (LanAttachment).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroFwd>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/lan_announcement.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"
#include "ulvox_transport/lan/lan_content.h"
#include "ulvox_transport/lan/lan_host.h"
#include "ulvox_transport/lan/lan_invitation_host.h"
#include "ulvox_transport/session/secure_session.h"

namespace ulvox {

class AppInvitation;
class FixedGroupLanPurpose;
class LanFixedGroupPeer;
class LanLiveVideoHost;
class LanLiveVideoPeer;
class LanPrefix;
class MeshIdentity;
class SociableSessionSetup;
class TimerFactory;
class WebSocketFrameLink;

// What the transport needs of an application invitation link: where its
// host listens and whether a peer's announced profile carries its keys.
struct LanInvitationLink {
    QUrl socketAddress;
    std::function<bool(const PeerProfile&)> matches;
};

// The named options; every callback may be absent.
struct LanTransportOptions {
    // Protocol time; default: a clock over the timers.
    ProtocolClockFunction clock;
    int maxSessions = 16;
    bool supportsPrivateReactions = false;
    bool supportsContactCards = false;
    // Read as each session starts: whether it offers deferred prekeys and
    // private internet (which needs them); absent, neither.
    std::function<bool()> supportsDeferredPrekeys;
    std::function<bool()> supportsPrivateInternet;
    std::function<std::optional<CurrentDiscovery>()> currentDiscovery;
    std::function<bool(const PeerProfile&)> isTrusted;
    // Builds the proof an outgoing session puts in its commitment.
    std::function<std::optional<ValueMap>(const std::string& contactId, const std::string& recipientAlias,
                                          const Bytes& commitment)>
        createAdmission;
    // Checks the proof of an incoming session; may fail.
    std::function<std::optional<AdmittedContact>(const Bytes& commitment, const ValueMap& admission)> verifyAdmission;
    std::function<std::optional<PeerProfile>(const std::string& contactId)> publicProfileForContact;
    std::function<QCoro::Task<bool>(PeerProfile)> admitPeer;
    // May answer none; may fail.
    std::function<std::unique_ptr<SociableSessionSetup>()> createSociableSession;
    std::function<QCoro::Task<void>(SecureSession&, ContactConfirmation)> recordPrivateContact;
    // Answers the responding pairing of an incoming fixed-group rendezvous
    // (from, to, selector, commitment hash in padded base64url, the
    // rendezvous' currency check), or none. Its presence makes every incoming
    // connection of the main host a fixed-group candidate.
    std::function<std::shared_ptr<FixedGroupLanPurpose>(const std::string& from, const std::string& to,
                                                              const std::string& selector, const std::string& hash,
                                                              std::function<bool()> current)>
        admitFixedGroup;
    // Takes each fixed-group peer before its session starts.
    std::function<void(std::shared_ptr<LanFixedGroupPeer>)> onFixedGroupPeer;
    std::function<QCoro::Task<bool>(SecureSession&, PeerProfile publicProfile, PeerProfile privateProfile,
                                    bool automatic)>
        verifyPrivateSessionPeer;

    // Platform settings of the main host (tests bind 127.0.0.N).
    LanInterfaceAddresses interfaceAddresses;
    bool listLoopbackAliases = false;
    // Adjusts each session's options last (tests shorten its timings).
    std::function<void(SecureSessionOptions&)> tuneSession;
    // How long, and how many, admitted commitments are remembered: a proof
    // names no time, so a copy sent again from another connection within
    // that memory is refused instead of admitting its sender once more.
    std::chrono::milliseconds admissionMemory = std::chrono::hours(24);
    std::size_t admissionMemorySize = 4096;
};

struct LanConnectOptions {
    std::optional<std::string> contactId;
    std::optional<std::string> recipientAlias;
    std::function<void(SecureSession&)> onOwned;
    std::function<bool()> openingCurrent;
    bool requestedByUser = false;
    std::optional<ProtocolTime> requestedConversationAt;
};

class LanTransport;

// The handle of a hosting pause. Released once; a stale handle does nothing.
class LanHostingPause {
public:
    using HostInvitation = std::function<QCoro::Task<std::shared_ptr<LanInvitationHost>>(
        std::shared_ptr<AppInvitation>, LanInvitationHostOptions)>;

    // StateError "Temporary invitation still owns its listener" while an
    // invitation host of this pause is open (the handle stays then);
    // nothing after a release.
    void release();
    bool released() const { return !m_release; }
    // Hosts an invitation as the pause's own, the only host that works while
    // the pause holds. StateError "Temporary network reservation ended"
    // after a release.
    QCoro::Task<std::shared_ptr<LanInvitationHost>> hostInvitation(std::shared_ptr<AppInvitation> invitation,
                                                                  LanInvitationHostOptions options = {});

private:
    friend class LanTransport;
    LanHostingPause(std::function<void()> release, HostInvitation hostInvitation)
        : m_release(std::move(release)), m_hostInvitation(std::move(hostInvitation)) {}
    std::function<void()> m_release;
    HostInvitation m_hostInvitation;
};

class LanTransport : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxPendingInbound = 6;
    // Pending connections taken past kMaxPendingInbound on condition that
    // their first frame carries a contact's proof, so that strangers and
    // silent clients cannot keep contacts out.
    static constexpr int kPendingForContacts = 4;
    static constexpr const char* kAdmissionReplayed = "Admission proof already used";
    static constexpr int kMaxPendingFromAddress = 2;
    static constexpr int kMaxPairingSessions = 4;
    static constexpr int kSessionLimitCode = 4008;
    static constexpr const char* kSessionLimit = "Session limit";
    static constexpr std::chrono::milliseconds kAdmissionTime{8000};
    static constexpr std::chrono::milliseconds kConnectTime{10000};
    static constexpr const char* kDiscoveryPath = "/ulvox/discovery";

    LanTransport(TimerFactory& timers, std::function<bool()> canConnect, std::shared_ptr<const MeshIdentity> identity,
                 std::function<bool()> inPersonAdditionActive, std::function<PeerProfile()> localProfile,
                 std::function<std::shared_ptr<const MeshIdentity>()> currentAlias,
                 std::function<PeerProfile()> publicProfile, LanTransportOptions options = {},
                 QObject* parent = nullptr);
    ~LanTransport() override;

    // Starts hosting (one start shared by concurrent callers) or answers the
    // running host's addresses. StateError "Local hosting unavailable" while
    // disposed or paused.
    QCoro::Task<std::vector<std::string>> host(LanContentCallback content = {}, std::uint16_t port = 0);
    // What the main host answers for a GET or HEAD of `uri`: the discovery
    // document, else the owner's content; nothing while paused or disposed.
    QCoro::Task<std::optional<LanContent>> hostedContent(QUrl uri);
    // Closes the host and raises the first failure after every step ran.
    QCoro::Task<void> stopHosting();
    QCoro::Task<QPointer<SecureSession>> connect(std::string address, LanConnectOptions options = {});
    QCoro::Task<QPointer<SecureSession>> connectInvitation(LanInvitationLink link, std::function<bool()> stillWanted);
    // FormatError "Use an address such as 192.168.1.10:45821".
    static QUrl parseAddress(const std::string& address);
    // FormatError "Invalid live video ID".
    static std::string liveVideoPath(const std::string& liveVideoId);

    // Hosts an invitation on a listener of its own. StateError "Local
    // invitation unavailable" unless the transport may host, has no other
    // invitation host, the in-person addition is active and the invitation
    // is available; "Local invitation ended" when the host does not serve
    // after its start (the host is closed then).
    QCoro::Task<std::shared_ptr<LanInvitationHost>> hostInvitation(std::shared_ptr<AppInvitation> invitation,
                                                                  LanInvitationHostOptions options = {});
    // Opens a fixed group's LAN route to `uri` ("ws", a private address,
    // the form parseAddress makes) with an initiating pairing for the LAN
    // alias only, and answers its peer at once; the peer opens in the
    // background. StateError "Local group connection unavailable" when a
    // condition fails or the pairing's slot is taken.
    std::shared_ptr<LanFixedGroupPeer> connectFixedGroup(QUrl uri, std::shared_ptr<FixedGroupLanPurpose> pairing);
    std::size_t fixedGroupPeerCount() const;

    // Opens the listener of a live video as `alias` (the current discovery
    // alias). FormatError "Invalid live video ID"; StateError "Live video
    // listener unavailable" when the alias is not current, a listener exists
    // or the owner is gone; "Live video listener retired" when it stopped
    // being current during its start.
    QCoro::Task<std::shared_ptr<LanLiveVideoHost>> hostLiveVideo(std::function<bool(const std::string&)> admission,
                                                                 std::shared_ptr<const MeshIdentity> alias,
                                                                 std::string liveVideoId, std::function<bool()> current,
                                                                 bool group = false);
    // Connects to a live video's listener as `alias`, admitting only the
    // expected remote alias; the peer opens in the background. FormatError
    // "Invalid live video LAN address"; StateError "Live video connection
    // unavailable".
    std::shared_ptr<LanLiveVideoPeer> connectLiveVideo(const std::string& address,
                                                       std::shared_ptr<const MeshIdentity> alias,
                                                       const std::string& liveVideoId, std::function<bool()> current,
                                                       const std::string& expectedRemoteAlias, bool group = false);
    std::size_t liveVideoPeerCount() const;

    // Retires the invitation and closes its host when it is the one hosted.
    QCoro::Task<void> closeInvitation(std::shared_ptr<AppInvitation> invitation);
    // The invitation host, until it has finished closing.
    std::shared_ptr<LanInvitationHost> invitationHost() const;

    // StateError "Local network is in use" while disposed, paused or in use.
    QCoro::Task<std::shared_ptr<LanHostingPause>> pauseForTemporaryNetwork();

    std::optional<std::uint16_t> port() const;
    // The running main host's loopback URI (LanHost::loopbackAddress).
    std::optional<std::string> loopbackAddress() const;
    bool hasConnections() const;
    bool isPaused() const;
    bool isDisposed() const;
    // Closes everything, raising the first failure after every step ran.
    QCoro::Task<void> dispose();

    // The shared counts (for the owner's view and tests).
    int sessionReservations() const;
    int pendingInbound() const;
    int pendingFrom(const std::string& address) const;
    int pairingSessions() const;
    // The running main host, if any (tests watch its requests).
    LanHost* lanHost() const;

Q_SIGNALS:
    // Every new session of an ordinary or invitation connection, in order
    // of creation, just before it starts. The transport owns it; it is
    // destroyed from the event loop once it has closed.
    void sessionOpened(QPointer<ulvox::SecureSession> session);

private:
    friend class LanAttachment;
    friend class LanInvitationHost;
    friend class LanFixedGroupPeer;
    friend class LanFixedGroupLink;
    friend class LanLiveVideoPeer;
    friend class LanLiveVideoHost;
    friend class LanLiveVideoLink;
    class Impl;
    std::unique_ptr<Impl> d;
};

}  // namespace ulvox
