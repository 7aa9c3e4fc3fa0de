/*
 * Connects two devices for one profile move and exposes the result as a link and its peer. The
 * receiving side hosts an invitation through showCodes and meets its peer through peerOpened,
 * while the scanning side gets its peer from scan. A peer forwards the signals and calls of one
 * session and holds the link strongly, whereas the link keeps no peer. Both sides rest on
 * ProfileMigrationLink::current(), which is asked again after awaits because the link can retire
 * during them. Closing a peer closes the whole link.
 */
#include "ulvox_transport/migration/profile_migration_link.h"

#include <utility>

#include <QCoroTask>
#include <QMetaMethod>

#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/migration/profile_migration_binding.h"
#include "ulvox_protocol/migration/profile_migration_transfer_code.h"
#include "ulvox_transport/lan/app_invitation.h"
#include "ulvox_transport/lan/lan_invitation_host.h"
#include "ulvox_transport/lan/lan_transport.h"
#include "ulvox_transport/session/secure_session.h"

namespace ulvox {

namespace {

// Takes an answer already worked out, so a caller must evaluate current() or confirmed() afresh
// after each wait instead of reusing an earlier value.
void requireMigrationCurrent(bool current) {
    if (!current) throw StateError(kProfileMigrationWithdrawn);
}

}  // namespace

QCoro::Task<std::shared_ptr<ProfileMigrationEndpoint>> ProfileMigrationEndpoint::create() {
    co_return std::make_shared<ProfileMigrationEndpoint>(std::make_shared<const MeshIdentity>(MeshIdentity::create()));
}

// Serves both identities of a link: the endpoint's own one and the alias that the transport
// announces.
PeerProfile presentedMigrationProfile(const MeshIdentity& identity) {
    PeerProfile profile;
    profile.id = identity.id();
    profile.name = "Ulvoxen";
    profile.identity = identity.publicKeys();
    return profile;
}

// --- peer

ProfileMigrationPeer::ProfileMigrationPeer(std::shared_ptr<ProfileMigrationLink> link, QPointer<SecureSession> session)
    : m_link(std::move(link)), m_session(std::move(session)) {
    // With no session the peer is still usable: confirmed() is false, and state(), code() and
    // fingerprint() answer std::nullopt.
    if (!m_session) return;
    QObject::connect(m_session.data(), &SecureSession::stateChanged, this,
                     [this](SessionState state) { Q_EMIT stateChanged(state); });
    QObject::connect(m_session.data(), &SecureSession::packetReceived, this,
                     [this](const Bytes& packet) { arrived(packet); });
    QObject::connect(m_session.data(), &SecureSession::finished, this, [this] { Q_EMIT packetsEnded(); });
    // Covers a session deleted without finishing. If both signals come, packetsEnded is emitted
    // twice, so a listener has to bear a repeat. Qt clears the QPointer before destroyed is
    // emitted, so m_session is already null here.
    QObject::connect(m_session.data(), &QObject::destroyed, this, [this] { Q_EMIT packetsEnded(); });
}

ProfileMigrationPeer::~ProfileMigrationPeer() = default;

void ProfileMigrationPeer::arrived(const Bytes& packet) {
    if (!confirmed()) return;
    // The other side sends its first frame right after its own approval; on
    // this side the owner opens its channel when it sees the confirmation,
    // which may be after that frame came. Dropping it would leave the other
    // side waiting for a receipt that never comes.
    if (isSignalConnected(QMetaMethod::fromSignal(&ProfileMigrationPeer::packetReceived))) {
        Q_EMIT packetReceived(packet);
        return;
    }
    // After an overflow everything is dropped until takeHeldPackets reports it. A list with a gap
    // would be of no use to a receiver that needs the packets in order.
    if (m_heldOverflowed) return;
    // With 24 packets held, the 25th discards them all and only the flag remains.
    if (m_held.size() >= kMaxHeldPackets) {
        m_heldOverflowed = true;
        m_held.clear();
        return;
    }
    m_held.push_back(packet);
}

std::optional<std::vector<Bytes>> ProfileMigrationPeer::takeHeldPackets() {
    // Reading the flag also resets it, so an overflow is reported once. An empty vector means that
    // nothing was waiting, which is different from std::nullopt.
    if (std::exchange(m_heldOverflowed, false)) return std::nullopt;
    return std::exchange(m_held, {});
}

SecureSession* ProfileMigrationPeer::session() const { return m_session.data(); }

bool ProfileMigrationPeer::confirmed() const {
    // Asking the link first has an effect of its own: current() runs the guard and may retire the
    // link.
    return m_link->current() && m_session && m_session->isVerified();
}

std::optional<SessionState> ProfileMigrationPeer::state() const {
    if (!m_session) return std::nullopt;
    return m_session->state();
}

std::optional<std::string> ProfileMigrationPeer::code() const {
    if (!m_link->current() || !m_session) return std::nullopt;
    return m_session->readyCode();
}

std::optional<Bytes> ProfileMigrationPeer::fingerprint() const {
    if (!confirmed()) return std::nullopt;
    const auto& profile = m_session->peerProfile();
    if (!profile || !profile->identity) return std::nullopt;
    try {
        return ProfileMigrationBinding::fingerprint(*profile->identity);
    } catch (const FormatError&) {
        return std::nullopt;
    }
}

QCoro::Task<void> ProfileMigrationPeer::compareCode(bool approve) {
    // Keeps the peer, and through it the link, alive while the session handles the answer.
    const auto self = shared_from_this();
    const QPointer<SecureSession> session = m_session;
    // The state is checked as well as the code, so a decision is taken only while the session is
    // pairing.
    if (!m_link->current() || !session || !session->readyCode() || session->state() != SessionState::pairing) {
        throw StateError(kProfileMigrationCodeUnavailable);
    }
    if (approve) {
        co_await session->approve();
    } else {
        co_await session->decline();
    }
}

QCoro::Task<void> ProfileMigrationPeer::send(Bytes bytes) {
    const auto self = shared_from_this();
    if (!confirmed()) throw StateError(kProfileMigrationCodeUnavailable);
    const QPointer<SecureSession> session = m_session;
    const std::weak_ptr<ProfileMigrationPeer> weak = self;
    // Lets the session ask again whether the bytes are still wanted. The weak pointer keeps this
    // callback from extending the peer's life; an expired peer counts as not confirmed.
    std::function<bool()> stillConfirmed = [weak] {
        const auto peer = weak.lock();
        return peer && peer->confirmed();
    };
    co_await session->send(std::move(bytes), TransmissionPriority::message, std::move(stillConfirmed));
    // The write itself may have succeeded, yet the caller gets an error if the link retired or the
    // session lost its verified state meanwhile.
    requireMigrationCurrent(confirmed());
}

SharedResult<void> ProfileMigrationPeer::close() { return m_link->close(); }

// --- link

ProfileMigrationLink::ProfileMigrationLink(TimerFactory& timers, std::shared_ptr<ProfileMigrationEndpoint> endpoint,
                                           std::shared_ptr<const MeshIdentity> identity, Guard guard,
                                           ProfileMigrationLinkSettings settings)
    : m_timers(timers), m_endpoint(std::move(endpoint)), m_identity(std::move(identity)), m_guard(std::move(guard)) {
    LanTransportOptions options;
    // The move is between two devices, so the transport is held to a single session.
    options.maxSessions = 1;
    options.interfaceAddresses = std::move(settings.interfaceAddresses);
    options.listLoopbackAliases = settings.listLoopbackAliases;
    options.tuneSession = std::move(settings.tuneSession);
    // The endpoint's identity is the device the session proves in private;
    // the link's own identity is the rotating one whose keys the session
    // announces, as the invitation requires of its host.
    const auto device = m_endpoint->identity();
    const auto alias = m_identity;
    // The guards capture a plain this, as shared_from_this is not available in a constructor. That
    // holds because the link owns the transport, and m_transport is declared after m_guard and
    // m_retired, so it is destroyed before the members that current() reads.
    m_transport = std::make_unique<LanTransport>(
        timers, [this] { return current(); }, device, [this] { return current(); },
        [device] { return presentedMigrationProfile(*device); }, [alias] { return alias; },
        [alias] { return presentedMigrationProfile(*alias); }, std::move(options));
}

// Defined here because the header only forward-declares LanTransport, and destroying the
// unique_ptr needs the complete type.
ProfileMigrationLink::~ProfileMigrationLink() = default;

void ProfileMigrationLink::attach() {
    const std::weak_ptr<ProfileMigrationLink> weak = shared_from_this();
    QObject::connect(m_transport.get(), &LanTransport::sessionOpened, this, [weak](QPointer<SecureSession> session) {
        const auto link = weak.lock();
        if (!link || !link->current()) return;
        // The link stores no peer, since the peer owns the link and the two would keep each other
        // alive. A listener must keep the pointer it receives.
        Q_EMIT link->peerOpened(std::make_shared<ProfileMigrationPeer>(link, std::move(session)));
    });
}

QCoro::Task<std::shared_ptr<ProfileMigrationLink>> ProfileMigrationLink::open(
    TimerFactory& timers, std::shared_ptr<ProfileMigrationEndpoint> endpoint, Guard guard,
    ProfileMigrationLinkSettings settings) {
    requireMigrationCurrent(guard());
    auto identity = std::make_shared<const MeshIdentity>(MeshIdentity::create());
    requireMigrationCurrent(guard());
    // The constructor is private, so std::make_shared cannot reach it. The shared_ptr must exist
    // before attach, which takes a weak pointer to the link.
    std::shared_ptr<ProfileMigrationLink> link(new ProfileMigrationLink(
        timers, std::move(endpoint), std::move(identity), std::move(guard), std::move(settings)));
    link->attach();
    co_return link;
}

bool ProfileMigrationLink::current() const {
    if (m_retired) return false;
    // Retirement sticks: a guard answering true, false, true gives true, false, false, and is not
    // asked again after the false. This only sets the flag; the transport is disposed of by
    // close().
    if (!m_guard()) m_retired = true;
    // Reads the flag again instead of answering true, because the guard may itself have closed the
    // link.
    return !m_retired;
}

QCoro::Task<std::vector<std::string>> ProfileMigrationLink::showCodes() {
    // One showing for every caller while it runs.
    if (m_showing && !m_showing->isFinished()) co_return co_await *m_showing;
    const auto self = shared_from_this();
    auto showing = SharedResult<std::vector<std::string>>::fromTask(hostedCodes());
    m_showing = showing;
    co_return co_await showing;
}

QCoro::Task<std::vector<std::string>> ProfileMigrationLink::hostedCodes() {
    const auto self = shared_from_this();
    requireMigrationCurrent(current());
    auto host = m_transport->invitationHost();
    // A live invitation keeps its host; an ended one makes way for a new one.
    if (!host || !m_invitation || !m_invitation->available()) {
        if (m_invitation) co_await m_transport->closeInvitation(m_invitation);
        requireMigrationCurrent(current());
        const auto started = m_timers.now();
        TimerFactory* timers = &m_timers;
        const std::weak_ptr<ProfileMigrationLink> weak = self;
        m_invitation = AppInvitation::create(
            m_endpoint->identity()->id(), *m_endpoint->identity(),
            [weak] {
                const auto link = weak.lock();
                return link && link->current();
            },
            *m_identity,
            [timers, started] {
                return std::chrono::duration_cast<std::chrono::microseconds>(timers->now() - started);
            });
        host = co_await m_transport->hostInvitation(m_invitation);
    }
    const auto links = co_await host->addresses();
    requireMigrationCurrent(current());
    std::vector<std::string> codes;
    codes.reserve(links.size());
    // Each address gives its own code, so two addresses give two codes that lead to the same
    // invitation.
    for (const auto& link : links) {
        codes.push_back(std::string(ProfileMigrationTransferCode::kPrefix) + link);
    }
    co_return codes;
}

QCoro::Task<std::shared_ptr<ProfileMigrationPeer>> ProfileMigrationLink::scan(std::string code) {
    const auto self = shared_from_this();
    requireMigrationCurrent(current());
    // Parsed before anything is connected, so a bad code costs nothing and another can be scanned.
    const AppInvitationQr invitation = ProfileMigrationTransferCode::parse(code);
    LanInvitationLink target;
    target.socketAddress = QUrl(QString::fromStdString(invitation.socket()));
    // The keys are copied into the callback, so it does not depend on the local invitation. They
    // tie the connection to the device that showed the code, not just to its address.
    target.matches = [keys = invitation.keys()](const PeerProfile& profile) { return keys.matches(profile); };
    const std::weak_ptr<ProfileMigrationLink> weak = self;
    std::function<bool()> wanted = [weak] {
        const auto link = weak.lock();
        return link && link->current();
    };
    const QPointer<SecureSession> session = co_await m_transport->connectInvitation(std::move(target), wanted);
    // The QPointer is null if the session was destroyed in the meantime; that is reported as a
    // withdrawal too.
    requireMigrationCurrent(current() && session);
    co_return std::make_shared<ProfileMigrationPeer>(self, session);
}

SharedResult<void> ProfileMigrationLink::close() {
    // Set before the disposal starts, so operations still waiting see a retired link at their next
    // check, however long the transport takes.
    m_retired = true;
    if (!m_closing) m_closing = SharedResult<void>::fromTask(dispose());
    return *m_closing;
}

QCoro::Task<void> ProfileMigrationLink::dispose() {
    // Keeps the link, and so the transport it owns, alive until the disposal is done, even if the
    // caller drops its last reference.
    const auto self = shared_from_this();
    co_await m_transport->dispose();
}

}  // namespace ulvox
