/*
 * Runs a small Bitchat peer on a test bed device, with fresh random keys for each owner. bind()
 * starts the BLE peripheral, listens to its events and hands the owner to the transport; every
 * link is then reserved, announced on and read from here. A recognised announcement creates a
 * route from a contact to a link, and private tunnel packets are sent and received only over such
 * routes. Links are opened and data is handled in background tasks whose failures are collected in
 * m_errors. current() is the common check that ends this work once the owner is closed or
 * replaced.
 */
#include "ulvoxen_app/transport_service/testing/bed/testbed_bitchat_owner.h"

#include <algorithm>
#include <set>
#include <utility>

#include <QCoroTask>

#include "ulvox_async/async_log.h"
#include "ulvox_protocol/bitchat/bitchat_frame.h"
#include "ulvox_protocol/bitchat/bitchat_records.h"
#include "ulvox_protocol/bitchat/bitchat_private_tunnel_packet.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/social_profile.h"
#include "ulvoxen_app/transport_service/core/transport_direct_links.h"
#include "ulvoxen_app/transport_service/transport_service.h"
#include "ulvoxen_app/links/ble/bitchat_ble_backend.h"
#include "ulvoxen_app/links/ble/ble_backend.h"
#include "ulvoxen_app/links/ble/ble_bitchat_link.h"
#include "ulvoxen_app/links/ble/ble_mesh_transport.h"
#include "ulvoxen_app/links/testing/memory_ble_air.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"

namespace ulvox {

namespace {

using bitchat::BitchatFrame;

constexpr const char* kOwnerUnavailable = "Testbed Bitchat owner unavailable";
constexpr int kAnnouncementType = 1;
constexpr int kTunnelType = 17;
constexpr int kFragmentType = 32;
constexpr int kAnnouncementTtl = 7;
constexpr std::size_t kKeySize = 32;
// The nickname budget of an announcement that carries a recognition tag.
constexpr std::int64_t kTaggedNicknameBytes = 16;

}  // namespace

// --- the private egress --------------------------------------------------------------

class TestbedBitchatOwner::Egress final : public transport::BitchatTunnelEgress {
public:
    // Keeps the contact's id and not its route, because a newer announcement may replace the route
    // and a disconnect may remove it while the egress is still held.
    Egress(std::weak_ptr<TestbedBitchatOwner> owner, std::string contactId)
        : m_owner(std::move(owner)), m_contactId(std::move(contactId)) {}

    QCoro::Task<void> write(TransmissionPriority priority, std::function<bool()> live, Build build) override {
        auto owner = m_owner.lock();
        // Looks the route up afresh on each call and gives null as soon as the owner, the link or
        // the contact no longer holds.
        const auto routeOf = [this, &owner]() -> const Route* {
            if (!owner || !owner->current()) return nullptr;
            const auto found = owner->m_routes.find(m_contactId);
            if (found == owner->m_routes.end()) return nullptr;
            const Route& route = found->second;
            if (!route.link->connected() || !route.link->current() || !route.contact.check()) return nullptr;
            return &route;
        };
        const Route* route = routeOf();
        if (route == nullptr || !live()) throw StateError(transport::kPrivateTunnelRouteRetired);
        // The link and recipient are copied before the build is awaited: the route in the map may
        // be gone by the time it resumes.
        const std::shared_ptr<BleBitchatLink> link = route->link;
        const Bytes recipient = route->sender;
        // The number is taken before building, so a build that fails leaves a gap and no number is
        // used twice.
        const std::int64_t sequence = owner->m_sequence++;
        auto building = build(owner->m_peerId, recipient, owner->nowMilliseconds(), sequence);
        Bytes frame = co_await building;
        route = routeOf();
        // The packet was built for the earlier recipient, so a route that has moved to another
        // link counts as retired too, even if the contact is reachable there.
        if (route == nullptr || route->link != link || !live()) {
            throw StateError(transport::kPrivateTunnelRouteRetired);
        }
        auto writing = owner->writeFrame(link, std::move(frame), priority);
        co_await writing;
        ++owner->m_counters.tunnelPacketsSent;
    }

private:
    std::weak_ptr<TestbedBitchatOwner> m_owner;
    std::string m_contactId;
};

// --- binding -------------------------------------------------------------------------

TestbedBitchatOwner::TestbedBitchatOwner(TestbedDevice& device)
    : m_device(device),
      m_transport(device.transport()),
      m_mesh(*device.transport().directLinks().ble()),
      m_backend(*device.transport().directLinks().ble()->backend().bitchat()),
      m_noiseKey(crypto::randomBytes(kKeySize)),
      m_signingKey(crypto::randomBytes(kKeySize)),
      m_peerId(bitchat::bitchatPeerId(m_noiseKey)),
      m_assembler(
          [this] { return current(); }, [this] { return m_transport.now(); },
          [](int, std::size_t, std::optional<std::size_t>) {}, [](bitchat::BitchatIngressRejection) {}) {}

// Only the event connection is cut here; links, tasks and the peripheral need awaiting and are
// ended by close().
TestbedBitchatOwner::~TestbedBitchatOwner() { QObject::disconnect(m_events); }

QCoro::Task<std::shared_ptr<TestbedBitchatOwner>> TestbedBitchatOwner::bind(TestbedDevice& device) {
    BleMeshTransport* mesh = device.running() ? device.transport().directLinks().ble() : nullptr;
    // The constructor dereferences the mesh and its Bitchat backend, so both must be present
    // before the owner is made.
    if (mesh == nullptr || mesh->backend().bitchat() == nullptr || device.radio() == nullptr) {
        throw StateError(kOwnerUnavailable);
    }
    std::shared_ptr<TestbedBitchatOwner> owner(new TestbedBitchatOwner(device));
    const std::weak_ptr<TestbedBitchatOwner> weak = owner;
    auto starting = owner->m_backend.startBitchatPeripheral([weak] {
        const auto held = weak.lock();
        // Only the closed flag is asked here. current() could not hold yet, because the transport
        // is given the owner further down.
        return held && !held->m_closed;
    });
    if (!co_await starting) throw StateError(kOwnerUnavailable);
    // The native side serves the Bitchat service once its peripheral runs.
    device.radio()->serveService(BleServiceInfo{
        ble_gatt::kBitchatService, {BleCharacteristicInfo{ble_gatt::kBitchatCharacteristic, true, true, true}}});
    // The handler holds the owner weakly, so listening does not keep it alive, and an event after
    // its end does nothing.
    owner->m_events =
        QObject::connect(&mesh->backend().events(), &BleEventStream::received, [weak](const BleEvent& event) {
            if (const auto held = weak.lock()) held->onEvent(event);
        });
    device.transport().bindBitchatOwner(
        owner,
        [weak]() -> QCoro::Task<void> {
            if (const auto held = weak.lock()) {
                auto closing = held->close();
                co_await closing;
            }
        },
        [weak](const std::string& contactId) -> std::shared_ptr<transport::BitchatTunnelEgress> {
            const auto held = weak.lock();
            return held ? held->egressFor(contactId) : nullptr;
        },
        [] { return MeshPublicTunnelEgress{}; }, []() -> QCoro::Task<void> { co_return; },
        [] { return std::set<std::string>{}; });
    co_return owner;
}

// False before bind() has handed the owner over, and again once the transport holds another owner
// or none, even if close() was not called.
bool TestbedBitchatOwner::current() const { return !m_closed && m_transport.bitchat().owner.get() == this; }

QCoro::Task<void> TestbedBitchatOwner::close() {
    if (m_closed) co_return;
    // Set before the first await, so no new link is reserved and no event handled while closing. A
    // second call returns at once and does not wait for the first to end.
    m_closed = true;
    QObject::disconnect(m_events);
    // Keeps the owner alive to the end of the coroutine, even if others drop their pointers during
    // the awaits.
    auto self = shared_from_this();
    // The links are moved into a local list, which stays unchanged while the loop waits for each
    // of them.
    const auto links = std::exchange(m_links, {});
    m_routes.clear();
    for (const auto& link : links) {
        link->retire();
        try {
            co_await link->close();
        } catch (...) {
            // A link that fails to close is recorded, and the remaining links and the peripheral
            // are still closed.
            fail("Bitchat link close", std::current_exception());
        }
    }
    // Background tasks still use the links and the backend, so they are ended before the
    // peripheral is stopped.
    auto draining = m_tasks.close();
    co_await draining;
    // The backend can only go once its Bitchat peripheral has.
    try {
        auto stopping = m_backend.stopBitchatPeripheral(false);
        co_await stopping;
    } catch (...) {
        fail("Bitchat peripheral stop", std::current_exception());
    }
    // The transport lets its owner go itself while it shuts down.
    if (!m_transport.closed()) m_transport.releaseBitchatOwner(self);
}

// --- links ----------------------------------------------------------------------------

bool TestbedBitchatOwner::connect(const TestbedDevice& peer) {
    // True means that a link was reserved; opening it and announcing on it go on in the
    // background, and a failure there appears in m_errors.
    return reserve(peer.bleAddress(), BleRole::central) != nullptr;
}

std::shared_ptr<BleBitchatLink> TestbedBitchatOwner::reserve(const std::string& device, BleRole role) {
    // Null when the owner is no longer current, and also when the mesh grants no link below.
    if (!current()) return nullptr;
    const std::weak_ptr<TestbedBitchatOwner> weak = weak_from_this();
    BleOwnerPredicate wanted = [weak] {
        const auto held = weak.lock();
        return held && held->current();
    };
    BitchatBleBackend* backend = &m_backend;
    auto open = [backend, device, role, wanted]() -> QCoro::Task<void> {
        // As central this device connects to the other one; as peripheral it accepts a central
        // that has already subscribed.
        if (role == BleRole::central) {
            auto connecting = backend->connectBitchat(device, wanted);
            co_await connecting;
        } else {
            auto accepting = backend->acceptBitchat(device, wanted);
            co_await accepting;
        }
    };
    auto release = [backend, device, role]() -> QCoro::Task<void> {
        auto disconnecting = backend->disconnectBitchat(device, role);
        co_await disconnecting;
    };
    auto link = m_mesh.reserveBitchatLink(wanted, device, std::move(release), std::move(open), role);
    if (!link) return nullptr;
    // Listed before its opening task starts, so that events arriving during the opening already
    // find the link.
    m_links.push_back(link);
    m_tasks.start(
        [self = shared_from_this(), link]() -> QCoro::Task<void> {
            try {
                co_await link->whenReady();
                auto announcing = self->announce(link);
                co_await announcing;
            } catch (...) {
                self->fail("Bitchat link opening", std::current_exception());
            }
        },
        "testbed Bitchat link");
    return link;
}

std::shared_ptr<BleBitchatLink> TestbedBitchatOwner::linkOf(const std::string& device, BleRole role) const {
    for (const auto& link : m_links) {
        // Retired links are skipped, so a device that comes back with the same address and role is
        // not matched to its old link.
        if (link->device() == device && link->role() == role && !link->isRetired()) return link;
    }
    return nullptr;
}

bool TestbedBitchatOwner::hasRoute(const std::string& contactId) const {
    const auto found = m_routes.find(contactId);
    // Looks at the link only; egressFor() also asks whether the contact itself still holds.
    return found != m_routes.end() && found->second.link->connected() && !found->second.link->isRetired();
}

void TestbedBitchatOwner::onEvent(const BleEvent& event) {
    if (event.protocol() != BleProtocol::bitchat || !current()) return;
    switch (event.type()) {
        case BleEventType::ready:
            // A foreign central subscribed to the Bitchat characteristic.
            if (event.role() == BleRole::peripheral && !linkOf(event.device(), BleRole::peripheral)) {
                // Reserved only when no live link exists for that device, so a repeated ready
                // event does not open a second one.
                reserve(event.device(), BleRole::peripheral);
            }
            break;
        case BleEventType::data:
            // Device and role together pick the link, since one device may be linked in both
            // roles. Data without a live link is dropped.
            if (auto link = linkOf(event.device(), event.role()))
                track(&TestbedBitchatOwner::receive, link, event.data());
            break;
        case BleEventType::disconnected:
            if (auto link = linkOf(event.device(), event.role())) {
                link->retire();
                // Routes are removed by link and not by contact: a contact whose route has already
                // moved to another link keeps it.
                std::erase_if(m_routes, [&link](const auto& entry) { return entry.second.link == link; });
                std::erase(m_links, link);
            }
            break;
        default: break;
    }
}

void TestbedBitchatOwner::track(QCoro::Task<void> (TestbedBitchatOwner::*step)(std::shared_ptr<BleBitchatLink>, Bytes),
                                std::shared_ptr<BleBitchatLink> link, Bytes bytes) {
    m_tasks.start(
        [self = shared_from_this(), step, link, bytes]() -> QCoro::Task<void> {
            try {
                auto running = (self.get()->*step)(link, bytes);
                co_await running;
            } catch (...) {
                self->fail("Bitchat receive", std::current_exception());
            }
        },
        "testbed Bitchat receive");
}

void TestbedBitchatOwner::fail(const std::string& what, std::exception_ptr error) {
    m_errors.push_back(what + ": " + describeException(error));
}

std::int64_t TestbedBitchatOwner::nowMilliseconds() const {
    // Uses the transport's clock, as the fragment assembler does, so that frame times and their
    // checks follow the same time.
    return std::chrono::duration_cast<std::chrono::milliseconds>(m_transport.now().time_since_epoch()).count();
}

// --- writing ---------------------------------------------------------------------------

QCoro::Task<void> TestbedBitchatOwner::announce(std::shared_ptr<BleBitchatLink> link) {
    auto self = shared_from_this();
    // One announcement per contact the transport lends a tag for, in its
    // order, so every contact on the other end can recognise this device.
    std::optional<std::string> last;
    // Ends the loop if the transport starts over with a contact already announced.
    std::set<std::string> announced;
    while (current() && link->connected()) {
        const auto lease = m_transport.bitchatTunnel().borrowBitchatTunnelAnnouncement(self, m_noiseKey, last);
        // With contacts lent as A and then B, the first pass announces A, the second asks after A
        // and gets B, and the third gets no lease or meets A again: two announcements in all.
        if (!lease || !announced.insert(lease->contactId).second) break;
        const std::string nickname = sanitizeNickname(m_device.name(), std::nullopt, kTaggedNicknameBytes);
        const auto payload =
            bitchat::BitchatAnnouncement::local(nickname, m_noiseKey, ByteView(lease->tag), m_signingKey);
        const BitchatFrame frame =
            BitchatFrame::v1(payload.encode(), m_peerId, nowMilliseconds(), kAnnouncementTtl, kAnnouncementType);
        auto writing =
            writeFrame(link, Bytes(frame.bytes().begin(), frame.bytes().end()), TransmissionPriority::message);
        co_await writing;
        ++m_counters.announcementsSent;
        // Moved on only after the write has ended, so the next lease follows the contact really
        // announced.
        last = lease->contactId;
    }
}

QCoro::Task<void> TestbedBitchatOwner::writeFrame(std::shared_ptr<BleBitchatLink> link, Bytes frame,
                                                  TransmissionPriority priority) {
    auto self = shared_from_this();
    const std::string device = link->device();
    const BleRole role = link->role();
    BitchatBleBackend* backend = &m_backend;
    auto measuring = backend->maximumBitchatPacketLength(device, role);
    // Asked anew for every frame, as the size that one write can take belongs to this device and
    // role.
    const auto maximum = static_cast<std::size_t>(co_await measuring);
    const auto send = [&](Bytes bytes) -> QCoro::Task<void> {
        // Measured before the bytes are moved into the closure below, which would leave nothing to
        // measure.
        const auto size = static_cast<std::int64_t>(bytes.size());
        auto writing = link->write(
            size,
            [backend, device, role, bytes = std::move(bytes)] { return backend->sendBitchat(device, role, bytes); },
            priority);
        co_await writing;
    };
    // The limit itself still fits: with a maximum of 180, a frame of 180 bytes is written whole
    // and one of 181 is split.
    if (frame.size() <= maximum) {
        auto sending = send(std::move(frame));
        co_await sending;
        co_return;
    }
    // Split into fragments that each fit one write of the link.
    const auto whole = BitchatFrame::tryDecode(frame);
    if (!whole) throw FormatError("Testbed Bitchat frame does not decode");
    const auto fragments = bitchat::BitchatFragments::split(
        *whole, bitchat::BitchatFragmentLimits::assemblyBytes(whole->type()), static_cast<std::int64_t>(maximum),
        crypto::randomBytes(bitchat::kBitchatFragmentIdSize));
    if (!fragments) throw StateError("Testbed Bitchat link writes too short");
    // Fragments are written one after another. The first failure ends the loop, so the counter
    // holds only fragments whose write has ended.
    for (const BitchatFrame& fragment : *fragments) {
        auto sending = send(Bytes(fragment.bytes().begin(), fragment.bytes().end()));
        co_await sending;
        ++m_counters.fragmentsSent;
    }
}

// --- receiving ---------------------------------------------------------------------------

QCoro::Task<void> TestbedBitchatOwner::receive(std::shared_ptr<BleBitchatLink> link, Bytes bytes) {
    auto frame = BitchatFrame::tryDecode(bytes);
    if (!frame) co_return;
    if (frame->type() == kFragmentType) {
        // While the assembler gives nothing back there is nothing to handle yet. A completed frame
        // takes the fragment's place and goes the same way as one that came whole.
        auto whole = m_assembler.append(*frame);
        if (!whole) co_return;
        frame = std::move(whole->frame);
    }
    auto receiving = receiveWhole(std::move(link), std::move(*frame));
    co_await receiving;
}

QCoro::Task<void> TestbedBitchatOwner::receiveWhole(std::shared_ptr<BleBitchatLink> link, BitchatFrame frame) {
    auto self = shared_from_this();
    const Bytes sender(frame.sender().begin(), frame.sender().end());
    if (frame.type() == kAnnouncementType) {
        const auto payload = frame.plainPayload();
        const auto announcement = payload ? bitchat::BitchatAnnouncement::tryDecode(*payload) : std::nullopt;
        // An announcement that does not match the frame's sender is dropped here, before it can
        // touch the link or the routes.
        if (!announcement || !announcement->matchesPeerId(sender)) co_return;
        link->observeBitchatAnnouncement(announcement->systemPeer());
        if (const auto tag = announcement->recognitionTag()) {
            const Bytes noiseKey(announcement->noiseKey().begin(), announcement->noiseKey().end());
            auto contact =
                m_transport.bitchatTunnel().recognizeBitchatTunnelContact(self, noiseKey, Bytes(tag->begin(), tag->end()));
            if (contact) {
                // The id is copied first, because the next line moves the contact it is read from.
                // The newest announcement wins: a contact heard on a second link is routed over
                // that one from then on.
                const std::string contactId = contact->profile.id;
                m_routes.insert_or_assign(contactId, Route{std::move(*contact), sender, link});
            }
        }
        // The first announcement heard on a link is answered with this
        // device's own, which the other end may have missed while it was
        // still accepting the link.
        if (m_heard.emplace(link.get(), true).second) {
            // Answering just once per link keeps two such devices from answering each other's
            // announcements without end.
            auto answering = announce(link);
            co_await answering;
        }
        co_return;
    }
    if (frame.type() != kTunnelType) co_return;
    const Route* route = nullptr;
    for (const auto& entry : m_routes) {
        // Both sender and link must match, so a packet from a known sender that arrives on another
        // link than its route's is dropped.
        if (entry.second.sender == sender && entry.second.link == link) route = &entry.second;
    }
    if (route == nullptr) co_return;
    auto packet = bitchat::BitchatPrivateTunnelPacket::tryDecode(frame, m_peerId, nowMilliseconds());
    if (!packet) co_return;
    // Counts every packet that decodes, while the last counter rises only when the transport takes
    // one: of three decoded packets with one refused, received is 3 and taken is 2.
    ++m_counters.tunnelPacketsReceived;
    const std::weak_ptr<TestbedBitchatOwner> weak = self;
    // Handed along so that the transport can ask later whether the packet's link and owner still
    // hold; the weak pointer keeps it from prolonging the owner's life.
    auto arrival = [weak, link] {
        const auto held = weak.lock();
        return held && held->current() && link->connected() && !link->isRetired();
    };
    auto receiving =
        m_transport.bitchatTunnel().receiveBitchatPrivateTunnel(self, std::move(*packet), route->contact, arrival);
    if (co_await receiving) ++m_counters.tunnelPacketsTaken;
}

// Null tells the transport that the contact has no usable route now. The egress checks the same
// conditions again on each write, as they may change after it is lent.
std::shared_ptr<transport::BitchatTunnelEgress> TestbedBitchatOwner::egressFor(const std::string& contactId) {
    if (!current()) return nullptr;
    const auto found = m_routes.find(contactId);
    if (found == m_routes.end()) return nullptr;
    const Route& route = found->second;
    if (!route.link->connected() || !route.link->current() || !route.contact.check()) return nullptr;
    return std::make_shared<Egress>(weak_from_this(), contactId);
}

}  // namespace ulvox
