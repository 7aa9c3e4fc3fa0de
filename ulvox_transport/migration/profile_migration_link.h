// The transport of a profile move between two devices on one local network.
//
// ProfileMigrationEndpoint: a mesh identity made fresh for one move.
// ProfileMigrationLink: a LAN transport limited to one session, with a
// second identity of its own as the rotating discovery identity. The
// receiving device shows transfer codes (one per local address, each an
// application invitation of the link); the source scans one and connects.
// ProfileMigrationPeer: the other device on the link's one session, with the
// code both users compare and, once both approved, the fingerprint of the
// other device's keys. The other device may send as soon as it is confirmed
// itself, before this side's owner has attached its channel: packets that
// arrive while nothing listens are held (24 at most) for the first listener.
//
// Every object takes its owner's guard: the first time it answers false the
// link retires for good, stops passing peers and packets, and every waiting
// operation that finds it retired fails with "Profile transfer withdrawn".
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>
#include <QObject>
#include <QPointer>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_transport/lan/lan_host.h"
#include "ulvox_transport/session/session_types.h"

namespace ulvox {

class AppInvitation;
class LanInvitationHost;
class LanTransport;
class MeshIdentity;
class ProfileMigrationLink;
class SecureSession;
struct SecureSessionOptions;
class TimerFactory;

inline constexpr const char* kProfileMigrationWithdrawn = "Profile transfer withdrawn";
inline constexpr const char* kProfileMigrationCodeUnavailable = "Profile transfer code unavailable";

class ProfileMigrationEndpoint {
public:
    explicit ProfileMigrationEndpoint(std::shared_ptr<const MeshIdentity> identity) : m_identity(std::move(identity)) {}
    static QCoro::Task<std::shared_ptr<ProfileMigrationEndpoint>> create();
    const std::shared_ptr<const MeshIdentity>& identity() const { return m_identity; }

private:
    std::shared_ptr<const MeshIdentity> m_identity;
};

// Where the link's transport runs: the platform's defaults, or loopback
// addresses and shorter session timings in tests.
struct ProfileMigrationLinkSettings {
    LanInterfaceAddresses interfaceAddresses;
    bool listLoopbackAliases = false;
    std::function<void(SecureSessionOptions&)> tuneSession;
};

// The profile an identity presents on the link: its id, "Ulvoxen", its keys,
// nothing else declared.
PeerProfile presentedMigrationProfile(const MeshIdentity& identity);

class ProfileMigrationPeer : public QObject, public std::enable_shared_from_this<ProfileMigrationPeer> {
    Q_OBJECT
public:
    // Packets held while no one listens to packetReceived.
    static constexpr std::size_t kMaxHeldPackets = 24;

    ProfileMigrationPeer(std::shared_ptr<ProfileMigrationLink> link, QPointer<SecureSession> session);
    ~ProfileMigrationPeer() override;

    // The link is current and the session connected with its peer verified.
    bool confirmed() const;
    // The session's comparison code while the link is current.
    std::optional<std::string> code() const;
    // The fingerprint of the other device's announced keys while confirmed.
    std::optional<Bytes> fingerprint() const;
    // Approves or declines the pending code. StateError
    // kProfileMigrationCodeUnavailable unless the link is current and the
    // session is pairing with a code.
    QCoro::Task<void> compareCode(bool approve);
    // StateError kProfileMigrationCodeUnavailable unless confirmed;
    // kProfileMigrationWithdrawn when no longer confirmed after the write.
    QCoro::Task<void> send(Bytes bytes);
    // Closes the link, its transport and with them every session.
    SharedResult<void> close();
    // The packets that arrived while confirmed and before anything listened
    // to packetReceived, in their order, handed over once; std::nullopt
    // when more than kMaxHeldPackets came (the rest were dropped). Call it
    // after connecting to packetReceived, so nothing falls between.
    std::optional<std::vector<Bytes>> takeHeldPackets();

    const std::shared_ptr<ProfileMigrationLink>& link() const { return m_link; }
    SecureSession* session() const;
    std::optional<SessionState> state() const;

Q_SIGNALS:
    void stateChanged(ulvox::SessionState state);
    // Only while confirmed.
    void packetReceived(const ulvox::Bytes& packet);
    // The session finished: no packet follows.
    void packetsEnded();

private:
    void arrived(const Bytes& packet);

    std::shared_ptr<ProfileMigrationLink> m_link;
    QPointer<SecureSession> m_session;
    std::vector<Bytes> m_held;
    bool m_heldOverflowed = false;
};

class ProfileMigrationLink : public QObject, public std::enable_shared_from_this<ProfileMigrationLink> {
    Q_OBJECT
public:
    using Guard = std::function<bool()>;

    // StateError kProfileMigrationWithdrawn when the guard answers false
    // before or after the link's identity is made. `timers` must outlive
    // the link.
    static QCoro::Task<std::shared_ptr<ProfileMigrationLink>> open(TimerFactory& timers,
                                                                   std::shared_ptr<ProfileMigrationEndpoint> endpoint,
                                                                   Guard guard,
                                                                   ProfileMigrationLinkSettings settings = {});
    ~ProfileMigrationLink() override;

    // False once retired; asks the guard otherwise and retires on false.
    bool current() const;
    // One transfer code per local address of the link's invitation host,
    // possibly none. StateError kProfileMigrationWithdrawn; the transport's
    // and the invitation's own errors.
    QCoro::Task<std::vector<std::string>> showCodes();
    // Connects to the device that shows `code`. FormatError "Profile
    // transfer code required" for a text without the prefix (the link stays
    // open); the link's and the transport's errors.
    QCoro::Task<std::shared_ptr<ProfileMigrationPeer>> scan(std::string code);
    // Retires the link and disposes of its transport once; later calls
    // answer the same result.
    SharedResult<void> close();

    const std::shared_ptr<ProfileMigrationEndpoint>& endpoint() const { return m_endpoint; }
    const std::shared_ptr<const MeshIdentity>& identity() const { return m_identity; }
    TimerFactory& timers() const { return m_timers; }
    LanTransport& transport() const { return *m_transport; }

Q_SIGNALS:
    // A peer for each new session of the transport while the link is current.
    void peerOpened(std::shared_ptr<ulvox::ProfileMigrationPeer> peer);

private:
    ProfileMigrationLink(TimerFactory& timers, std::shared_ptr<ProfileMigrationEndpoint> endpoint,
                         std::shared_ptr<const MeshIdentity> identity, Guard guard,
                         ProfileMigrationLinkSettings settings);
    void attach();
    QCoro::Task<std::vector<std::string>> hostedCodes();
    QCoro::Task<void> dispose();

    TimerFactory& m_timers;
    std::shared_ptr<ProfileMigrationEndpoint> m_endpoint;
    std::shared_ptr<const MeshIdentity> m_identity;
    Guard m_guard;
    mutable bool m_retired = false;
    std::unique_ptr<LanTransport> m_transport;
    std::shared_ptr<AppInvitation> m_invitation;
    std::optional<SharedResult<void>> m_closing;
    std::optional<SharedResult<std::vector<std::string>>> m_showing;
};

}  // namespace ulvox
