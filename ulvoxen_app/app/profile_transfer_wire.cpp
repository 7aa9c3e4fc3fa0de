/*
 * Wraps the transport's endpoint, link, peer and channel in handles for the page and the flow, and
 * finds the wire object behind a handle again by its class. A move runs from an endpoint through
 * openLink to a peer, which comes from scan or the link's peers stream, and from that peer to
 * openChannel. State changes and opened peers arrive as Qt signals and are republished on the
 * page's streams. Frames in both directions are shown to the page by kind, together with their
 * encoding.
 */
#include "ulvoxen_app/app/profile_transfer_wire.h"

#include <utility>

#include <QCoroTask>
#include <QObject>
#include <QString>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/migration/profile_migration_frame.h"
#include "ulvox_transport/migration/profile_migration_channel.h"

namespace ulvox {

namespace {

constexpr const char* kUnknownEndpoint = "Unknown transfer endpoint";

// An opaque handle to its holders: the class is local to this file, so only endpointOf reaches the
// endpoint inside.
class WireTransferEndpoint final : public ProfileMigrationEndpointHandle {
public:
    explicit WireTransferEndpoint(std::shared_ptr<ProfileMigrationEndpoint> endpoint)
        : m_endpoint(std::move(endpoint)) {}
    const std::shared_ptr<ProfileMigrationEndpoint>& endpoint() const { return m_endpoint; }

private:
    std::shared_ptr<ProfileMigrationEndpoint> m_endpoint;
};

// A connected session counts as verified only once its code comparison is confirmed: connected
// with false gives pending, connected with true gives verified.
ProfileTransferSessionState transferStateOf(SessionState state, bool confirmed) {
    switch (state) {
        case SessionState::pairing: return ProfileTransferSessionState::pending;
        case SessionState::connected:
            return confirmed ? ProfileTransferSessionState::verified : ProfileTransferSessionState::pending;
        case SessionState::closed: return ProfileTransferSessionState::closed;
    }
    // Reached only for a value outside the enumerators, which is treated as closed. As the switch
    // has no default label, a compiler can warn when a new enumerator is left out.
    return ProfileTransferSessionState::closed;
}

class WireTransferPeer final : public ProfileTransferPeer {
public:
    explicit WireTransferPeer(std::shared_ptr<ProfileMigrationPeer> peer) : m_peer(std::move(peer)) {
        m_connection = QObject::connect(m_peer.get(), &ProfileMigrationPeer::stateChanged, m_peer.get(),
                                        [this](SessionState state) {
                                            // confirmed() is read at the moment of the signal. If
                                            // connected is signalled once before and once after
                                            // the confirmation, the page sees pending and then
                                            // verified.
                                            m_states.publish(transferStateOf(state, m_peer->confirmed()));
                                        });
    }
    // The callback captures this as a raw pointer, and the wire peer can outlive the wrapper
    // through other owners, such as a channel. Without the disconnect a later signal would reach a
    // destroyed object.
    ~WireTransferPeer() override { QObject::disconnect(m_connection); }

    std::optional<QString> code() const override {
        const auto code = m_peer->code();
        if (!code) return std::nullopt;
        return QString::fromStdString(*code);
    }
    bool confirmed() const override { return m_peer->confirmed(); }
    std::optional<Bytes> fingerprint() const override { return m_peer->fingerprint(); }
    ProfileTransferStream<ProfileTransferSessionState>& states() override { return m_states; }
    SharedResult<void> compareCode(bool match) override {
        return SharedResult<void>::fromTask(m_peer->compareCode(match));
    }

    const std::shared_ptr<ProfileMigrationPeer>& peer() const { return m_peer; }

private:
    std::shared_ptr<ProfileMigrationPeer> m_peer;
    ProfileTransferStream<ProfileTransferSessionState> m_states;
    QMetaObject::Connection m_connection;
};

// Has to be owned by a shared_ptr, because attach takes a weak reference to itself. It hears of
// opened peers only after attach has run.
class WireTransferLink final : public ProfileTransferLink, public std::enable_shared_from_this<WireTransferLink> {
public:
    explicit WireTransferLink(std::shared_ptr<ProfileMigrationLink> link) : m_link(std::move(link)) {}
    ~WireTransferLink() override { QObject::disconnect(m_connection); }

    // Kept out of the constructor, where no shared_ptr owns the object yet and shared_from_this
    // would throw std::bad_weak_ptr.
    void attach() {
        const std::weak_ptr<WireTransferLink> weak = shared_from_this();
        m_connection = QObject::connect(m_link.get(), &ProfileMigrationLink::peerOpened, m_link.get(),
                                        [weak](std::shared_ptr<ProfileMigrationPeer> peer) {
                                            // A peer opened while the wrapper is going away is
                                            // dropped here. Capturing a strong pointer instead
                                            // would let the connection keep the wrapper alive.
                                            const auto link = weak.lock();
                                            if (!link) return;
                                            const std::shared_ptr<ProfileTransferPeer> wrapped =
                                                std::make_shared<WireTransferPeer>(std::move(peer));
                                            link->m_peers.publish(wrapped);
                                        });
    }

    SharedResult<std::shared_ptr<ProfileTransferPeer>> scan(std::string code) override {
        // The static coroutines get their own share of the link, so a scan or a code display under
        // way does not depend on this wrapper staying alive.
        return SharedResult<std::shared_ptr<ProfileTransferPeer>>::fromTask(scanning(m_link, std::move(code)));
    }
    SharedResult<std::vector<std::string>> showCodes() override {
        return SharedResult<std::vector<std::string>>::fromTask(showing(m_link));
    }
    ProfileTransferStream<std::shared_ptr<ProfileTransferPeer>>& peers() override { return m_peers; }
    SharedResult<void> close() override { return m_link->close(); }

private:
    static QCoro::Task<std::shared_ptr<ProfileTransferPeer>> scanning(std::shared_ptr<ProfileMigrationLink> link,
                                                                      std::string code) {
        auto connecting = link->scan(std::move(code));
        auto peer = co_await std::move(connecting);
        // The peer goes back as the result of the scan; nothing here publishes it on m_peers,
        // which is fed by the signal in attach.
        co_return std::make_shared<WireTransferPeer>(std::move(peer));
    }
    static QCoro::Task<std::vector<std::string>> showing(std::shared_ptr<ProfileMigrationLink> link) {
        auto codes = link->showCodes();
        co_return co_await std::move(codes);
    }

    std::shared_ptr<ProfileMigrationLink> m_link;
    ProfileTransferStream<std::shared_ptr<ProfileTransferPeer>> m_peers;
    QMetaObject::Connection m_connection;
};

// Holds the wire channel for the page, which can close it; channelOf gets it back when the flow's
// transfer has to send over it.
class WireTransferChannel final : public ProfileTransferChannel {
public:
    explicit WireTransferChannel(std::shared_ptr<ProfileMigrationChannel> channel) : m_channel(std::move(channel)) {}
    SharedResult<void> close() override { return m_channel->close(); }
    const std::shared_ptr<ProfileMigrationChannel>& channel() const { return m_channel; }

private:
    std::shared_ptr<ProfileMigrationChannel> m_channel;
};

QCoro::Task<std::shared_ptr<ProfileTransferLink>> openedLink(TimerFactory& timers,
                                                             std::shared_ptr<ProfileMigrationEndpoint> endpoint,
                                                             std::function<bool()> current,
                                                             ProfileMigrationLinkSettings settings) {
    // timers is a reference and is not copied into the coroutine, so the factory has to outlive
    // the opening as well as the link.
    auto opening = ProfileMigrationLink::open(timers, std::move(endpoint), std::move(current), std::move(settings));
    auto link = co_await std::move(opening);
    auto wrapped = std::make_shared<WireTransferLink>(std::move(link));
    // Follows the wrapping with no await in between, so no caller gets a link that is not yet
    // listening for peers.
    wrapped->attach();
    co_return wrapped;
}

QCoro::Task<std::shared_ptr<ProfileMigrationEndpointHandle>> createdEndpoint() {
    auto creating = ProfileMigrationEndpoint::create();
    auto endpoint = co_await std::move(creating);
    co_return std::make_shared<WireTransferEndpoint>(std::move(endpoint));
}

}  // namespace

// The kind is only for the page to look at; the body holds the full encoding, from which the
// receiving side decodes the frame again. Kinds are found by asking the frame for each content
// type in turn.
ProfileTransferFrame profileTransferFrameOf(const ProfileMigrationFrame& frame) {
    using Kind = ProfileTransferFrame::Kind;
    ProfileTransferFrame seen;
    seen.body = frame.encode();
    if (frame.get<ProfileMigrationOffer>()) {
        seen.kind = Kind::offer;
    } else if (const auto* part = frame.get<ProfileMigrationRecordPart>()) {
        // Record parts are split further by record type, so the page can tell profile, contact and
        // message records apart; parts of files have a branch of their own below.
        switch (part->type()) {
            case ProfileMigrationRecordType::profile: seen.kind = Kind::profile; break;
            case ProfileMigrationRecordType::contact: seen.kind = Kind::contact; break;
            case ProfileMigrationRecordType::message: seen.kind = Kind::message; break;
        }
    } else if (frame.get<ProfileMigrationFilePart>()) {
        seen.kind = Kind::file;
    } else if (frame.get<ProfileMigrationPrepared>()) {
        seen.kind = Kind::prepared;
    } else if (frame.get<ProfileMigrationRetirement>()) {
        seen.kind = Kind::retirement;
    } else {
        // Takes whatever the tests above did not match. A new frame type would show up as a proof
        // until it gets its own branch before this one.
        seen.kind = Kind::proof;
    }
    return seen;
}

ProfileTransferWire::ProfileTransferWire(TimerFactory& timers, ProfileMigrationLinkSettings settings)
    : m_timers(timers), m_settings(std::move(settings)) {}

QCoro::Task<std::shared_ptr<ProfileMigrationEndpointHandle>> ProfileTransferWire::createEndpoint() {
    return createdEndpoint();
}

std::shared_ptr<ProfileMigrationEndpointHandle> ProfileTransferWire::endpointHandle(
    std::shared_ptr<ProfileMigrationEndpoint> endpoint) {
    // Gives an endpoint that already exists the same handle class as createdEndpoint does, so
    // endpointOf and openLink accept both.
    return std::make_shared<WireTransferEndpoint>(std::move(endpoint));
}

SharedResult<std::shared_ptr<ProfileTransferLink>> ProfileTransferWire::openLink(
    std::shared_ptr<ProfileMigrationEndpointHandle> endpoint, std::function<bool()> current) {
    auto wire = endpoint ? endpointOf(*endpoint) : nullptr;
    // A null handle and one of another class fail alike. The error comes back inside the result,
    // whereas openChannel throws its error at the caller.
    if (!wire) return SharedResult<std::shared_ptr<ProfileTransferLink>>::failed(ArgumentError(kUnknownEndpoint));
    // The settings are copied for each link, so the same wire can open several with equal
    // settings.
    return SharedResult<std::shared_ptr<ProfileTransferLink>>::fromTask(
        openedLink(m_timers, std::move(wire), std::move(current), m_settings));
}

std::shared_ptr<ProfileTransferChannel> ProfileTransferWire::openChannel(std::shared_ptr<ProfileTransferPeer> peer,
                                                                         ProfileTransferChannelCallbacks callbacks) {
    auto wire = peer ? peerOf(*peer) : nullptr;
    if (!wire) throw StateError(ProfileMigrationChannel::kNotConfirmed);
    // Both callbacks are moved into locals that the lambdas copy, so the channel's handlers do not
    // refer to the callbacks parameter after this call returns.
    auto incoming = std::move(callbacks.incoming);
    auto accepted = std::move(callbacks.accepted);
    ProfileMigrationChannel::FrameHandler handler = [incoming](ProfileMigrationFrame frame) -> QCoro::Task<void> {
        if (!incoming) co_return;
        // The page gets the frame's view and answers with a result. Awaiting it makes the
        // handler's task last until the page has dealt with the frame; without an incoming
        // callback the task ends at once.
        const SharedResult<void> handled = incoming(profileTransferFrameOf(frame));
        co_await handled;
    };
    // Shows a delivered frame to the page in the same form as an incoming one, but as a plain call
    // with no result to wait for.
    ProfileMigrationChannel::Delivered delivered = [accepted](const ProfileMigrationFrame& frame) {
        if (accepted) accepted(profileTransferFrameOf(frame));
    };
    return std::make_shared<WireTransferChannel>(ProfileMigrationChannel::create(
        std::move(wire), std::move(delivered), std::move(callbacks.failed), std::move(handler)));
}

// A reference dynamic_cast would throw on another class; the pointer form gives null, which
// callers turn into their own error. The shared pointer returned keeps the endpoint alive apart
// from its handle.
std::shared_ptr<ProfileMigrationEndpoint> ProfileTransferWire::endpointOf(const ProfileMigrationEndpointHandle& endpoint) {
    const auto* wire = dynamic_cast<const WireTransferEndpoint*>(&endpoint);
    return wire ? wire->endpoint() : nullptr;
}

std::shared_ptr<ProfileMigrationPeer> ProfileTransferWire::peerOf(const ProfileTransferPeer& peer) {
    const auto* wire = dynamic_cast<const WireTransferPeer*>(&peer);
    return wire ? wire->peer() : nullptr;
}

// Takes the flow's handle type, so a channel opened for the page can be passed through the flow
// and still be resolved to its wire channel here.
std::shared_ptr<ProfileMigrationChannel> ProfileTransferWire::channelOf(const ProfileMigrationChannelHandle& channel) {
    const auto* wire = dynamic_cast<const WireTransferChannel*>(&channel);
    return wire ? wire->channel() : nullptr;
}

}  // namespace ulvox
