// The links of the Bluetooth mesh transport: connecting as central, opening
// a link on a ready event, sending the hello, closing, removal, back-off and
// the rule that keeps one link per pair of devices.
#include <algorithm>
#include <utility>

#include <QCoroTask>

#include "ulvox_async/async_log.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/ble/ble_framing.h"
#include "ulvox_protocol/ble/ble_reassembler.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvoxen_app/links/ble/ble_bitchat_link.h"
#include "ulvoxen_app/links/ble/ble_hello_proof.h"
#include "ulvoxen_app/links/ble/ble_mesh_transport.h"
#include "ulvoxen_app/links/ble/ble_send_queue.h"
#include "ulvoxen_app/links/ble/ble_signal_leases.h"

namespace ulvox {

namespace {

// A link drops out as soon as closeLink sets closing, though it stays in m_links until removeLink
// runs. Lookups in the map therefore need this test as well.
bool bleLinksTakesPart(const BleLink& link) { return !link.closing && !link.removed; }

// Four random bytes are joined with the first as the highest: 00 00 01 02 gives 258. An excluded
// value is drawn again rather than adjusted, which keeps the remaining values equally likely.
std::uint32_t bleLinksCentralNonce() {
    // Uniform in 1 .. 4294967294: 0 means "none" and the top value is kept out.
    for (;;) {
        const auto bytes = crypto::randomBytes(4);
        const std::uint32_t value = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                                    (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
        if (value != 0 && value != 0xFFFFFFFFu) return value;
    }
}

// Keeps a map bounded by dropping the device that was inserted first. The list must hold the same
// keys as the map. With limit 2 and order a, b, adding c drops a, while writing b again replaces
// its value without moving it in the order.
template <typename Map>
void bleLinksRemember(Map& map, std::list<std::string>& order, const std::string& device,
                      typename Map::mapped_type value, std::size_t limit) {
    if (map.find(device) == map.end()) {
        if (map.size() >= limit && !order.empty()) {
            // The map entry goes first, because pop_front destroys the string that names it.
            map.erase(order.front());
            order.pop_front();
        }
        order.push_back(device);
    }
    map[device] = std::move(value);
}

// The list is searched only when the map held the device, since both contain the same keys.
template <typename Map>
void bleLinksForget(Map& map, std::list<std::string>& order, const std::string& device) {
    if (map.erase(device) > 0) order.remove(device);
}

}  // namespace

BleLink::BleLink() = default;
BleLink::~BleLink() = default;

void BleMeshTransport::onEvent(const BleEvent& event) {
    if (m_disposed) return;
    // Runs at once: a data event reaches the router within this turn unless
    // something on the way has to wait.
    m_tasks.start([this, event]() { return handleEvent(event); }, "Bluetooth event");
}

// The event is taken by value because the coroutine reads it after suspending, when the caller's
// object may be gone.
QCoro::Task<void> BleMeshTransport::handleEvent(BleEvent event) {
    if (m_disposed || event.protocol() != BleProtocol::ulvox) co_return;
    // Before the start, a ready connection is dropped at the backend because no link will be made
    // for it. Disconnected and availability events still go through, so leftover links and the
    // radio state are kept up to date; the rest is ignored.
    if (!m_started) {
        if (event.type() == BleEventType::ready) {
            const auto device = event.device();
            const auto role = event.role();
            m_tasks.start(
                [this, device, role]() -> QCoro::Task<void> {
                    try {
                        {
                            auto awaited = m_backend.disconnect(device, role);
                            co_await awaited;
                        }
                    } catch (...) {
                    }
                },
                "Bluetooth disconnect");
            co_return;
        }
        if (event.type() != BleEventType::disconnected && event.type() != BleEventType::availability) co_return;
    }
    switch (event.type()) {
        case BleEventType::discovered: {
            // A scan names the device as the platform reports it, every other
            // event in the backend's canonical form: the links, peer ids and
            // back-offs a scan is weighed against are kept under the latter.
            // Weighed in the raw form, a neighbour already linked looked new
            // and was connected to again at every scan.
            if (const auto canonical = m_backend.canonicalDevice(event.device()); canonical != event.device()) {
                event = BleEvent::discovered(canonical, event.protocol(), event.rssi().value_or(0),
                                             event.seenAt().value_or(ProtocolTime{}), event.services());
            }
            // Each observer sees the reading even when an earlier one took it, and changed() runs
            // at most once per scan event. The leases are walked in a copy, so an observer that
            // alters m_findingSignals cannot invalidate the loop.
            bool tookReading = false;
            if (m_peopleSignals && m_peopleSignals->observe(event)) tookReading = true;
            const auto signals = m_findingSignals;
            for (const auto& [key, lease] : signals) {
                if (lease->observe(event)) tookReading = true;
            }
            if (tookReading) changed();
            if (const auto recorder = fieldRecorder()) recorder->bluetoothDiscovered(event.device(), fieldForeground());
            {
                auto awaited = connectDevice(event.device(), true);
                co_await awaited;
            }
            break;
        }
        case BleEventType::ready:
            openLink(event.device(), event.role());
            break;
        case BleEventType::disconnected: {
            // removeLink takes the pointer by value, so the link outlives the erasure of the map
            // entry it was read from.
            if (const auto found = m_links.find(event.key()); found != m_links.end()) removeLink(found->second);
            // While the device is still in m_connectAttempts, connectDevice is waiting on the
            // connect and retires the recorder's attempt itself if that fails. This branch handles
            // the gap after the connect succeeded and before a ready event arrived.
            if (event.role() == BleRole::central && !m_connectAttempts.contains(event.device())) {
                // A connect that ended before its link opened.
                if (const auto pending = m_fieldConnects.find(event.device()); pending != m_fieldConnects.end()) {
                    std::optional<std::int64_t> attempt = pending->second;
                    m_fieldConnects.erase(pending);
                    retireFieldAttempt(attempt);
                }
            }
            // The back-off is recorded whether or not a link was found, so a device that drops
            // early is not connected to again at the next scan. The peripheral role records none,
            // as the other side does the connecting there.
            if (event.role() == BleRole::central) recordBackoff(event.device(), false);
            break;
        }
        case BleEventType::data:
            try {
                {
                    auto awaited = receive(event);
                    co_await awaited;
                }
            } catch (...) {
                reportError(std::current_exception());
            }
            break;
        case BleEventType::availability:
            if (event.availability()) {
                auto changing = availabilityChanged(*event.availability());
                co_await changing;
            }
            break;
    }
}

QCoro::Task<void> BleMeshTransport::connectDevice(std::string device, bool fromScan) {
    (void)fromScan;
    if (!m_started || m_disposed) co_return;
    // m_peerIds, m_backoffs and m_connectAttempts are keyed by the canonical name, so the name is
    // converted here too for callers other than the scan.
    device = m_backend.canonicalDevice(device);
    std::optional<std::string> known;
    if (const auto found = m_peerIds.find(device); found != m_peerIds.end()) known = found->second;
    // An incoming link may be replaced by an outgoing one when the peer can also act as peripheral
    // and the finding leases agree that this device should be central. Such a link does not block
    // the connect below.
    const auto replaceable = [this](const BleLink& link) {
        return link.ready && link.role == BleRole::peripheral && link.peerId && link.peerPeripheral &&
               findingCentral(*link.peerId) == true;
    };
    bool replaceableMatch = false;
    // Any other link to the same device stops the connect, even one that is not ready yet. A link
    // under another device name stops it only when it is ready and carries the peer id remembered
    // for this device.
    for (const auto& [key, link] : m_links) {
        if (!bleLinksTakesPart(*link)) continue;
        const bool leads = link->device == device || (known && link->peerId == known);
        if (replaceable(*link)) {
            if (leads) replaceableMatch = true;
            continue;
        }
        if (link->device == device || (link->ready && known && link->peerId == known)) co_return;
    }
    const auto centralKey = blePhysicalKey(BleRole::central, device);
    const auto backingOff = [this, &device] {
        const auto found = m_backoffs.find(device);
        return found != m_backoffs.end() && found->second.after > now();
    };
    // Four things hold a connect back: an existing central link, a back-off still running, a
    // disconnect not yet finished after a write timeout, and a connect already under way.
    const auto busy = [&] {
        return m_links.contains(centralKey) || backingOff() || m_disconnects.contains(centralKey) ||
               m_connectAttempts.contains(device);
    };
    if (!m_bitchatLinks.empty()) {
        if (busy()) co_return;
        // A replacement gives no count of ready links, because the new link takes the place of one
        // already counted instead of adding to the total.
        const auto attached = replaceableMatch ? std::nullopt
                                               : std::optional<std::size_t>(linkCount() + m_connectAttempts.size());
        auto preempt = bitchatPreemptionsFor(attached, device, m_links.size() + m_connectAttempts.size());
        if (!preempt.empty()) {
            // The counter stays raised while the links are being closed and is lowered on success
            // and on failure alike, so an error cannot leave it up.
            ++m_bitchatPreemptions;
            try {
                {
                    auto awaited = closeBitchatLinks(std::move(preempt), false);
                    co_await awaited;
                }
                --m_bitchatPreemptions;
            } catch (...) {
                --m_bitchatPreemptions;
                recordBackoff(device, false);
                reportError(std::current_exception());
                co_return;
            }
            {
                // Closing suspends, and links, back-offs or the started state may change
                // meanwhile. Starting over repeats each check against the current state instead of
                // trusting the answers from before the wait.
                auto awaited = connectDevice(device, false);
                co_await awaited;
            }
            co_return;
        }
    }
    // Two limits apply. The first counts ready mesh links, running connects and Bitchat links, and
    // a replacement is exempt from it. The second counts links that are not ready as well and has
    // no exemption, because both links exist for a while during a replacement.
    if (!replaceableMatch && linkCount() + m_connectAttempts.size() + m_bitchatLinks.size() >= kReadyLimit) co_return;
    if (m_links.size() + m_connectAttempts.size() + m_bitchatLinks.size() >= kLinkLimit) co_return;
    if (busy()) co_return;
    // The attempt is entered before the first wait that follows, so a second scan of the same
    // device finds it busy and does not connect twice.
    m_connectAttempts.insert(device);
    if (const auto recorder = fieldRecorder()) {
        // An older handle for this device is retired before the new one is stored, so the recorder
        // is not left with an attempt that nothing refers to.
        std::optional<std::int64_t> earlier;
        if (const auto found = m_fieldConnects.find(device); found != m_fieldConnects.end()) earlier = found->second;
        retireFieldAttempt(earlier);
        m_fieldConnects.erase(device);
        if (const auto attempt = recorder->bluetoothAttempt(device, fieldForeground())) {
            m_fieldConnects.emplace(device, *attempt);
        }
    }
    // A connection that never opened retires its attempt.
    const auto abandon = [this, &device] {
        const auto found = m_fieldConnects.find(device);
        if (found == m_fieldConnects.end()) return;
        std::optional<std::int64_t> attempt = found->second;
        m_fieldConnects.erase(found);
        retireFieldAttempt(attempt);
    };
    try {
        // Success makes no link here. The ready event does that through openLink, which also takes
        // over the handle left in m_fieldConnects.
        auto connecting = withTimeout(m_timers, kConnectTimeout, m_backend.connect(device),
                                      "Bluetooth connect timed out", m_tasks.token());
        co_await connecting;
    } catch (const OperationCancelled&) {
        abandon();
        co_return;
    } catch (...) {
        m_connectAttempts.erase(device);
        abandon();
        // A failure after disposal is expected, so it adds no back-off and is not reported.
        if (!m_disposed) {
            recordBackoff(device, false);
            reportError(std::current_exception());
        }
        co_return;
    }
    m_connectAttempts.erase(device);
}

BleMeshTransport::LinkPtr BleMeshTransport::openLink(const std::string& device, BleRole role) {
    if (!m_started || m_disposed) return nullptr;
    // The attempt of the connect that opened this link goes with the link,
    // or ends here when no link is made.
    std::optional<std::int64_t> fieldAttempt;
    // Only a central link takes the handle. An incoming link from the same device leaves it for
    // the outgoing connect it belongs to.
    if (const auto found = m_fieldConnects.find(device); role == BleRole::central && found != m_fieldConnects.end()) {
        fieldAttempt = found->second;
        m_fieldConnects.erase(found);
    }
    const auto key = blePhysicalKey(role, device);
    // A key in m_disconnects still has a backend disconnect running. A link opened under it now
    // could be cut by that disconnect, which names just the device and role.
    if (m_links.contains(key) || m_disconnects.contains(key)) {
        retireFieldAttempt(fieldAttempt);
        return nullptr;
    }
    // At the limit this connection is given up even when Bitchat links can be closed, because
    // closing them takes time. The room they free serves a later connect.
    if (m_links.size() + m_bitchatLinks.size() >= kLinkLimit) {
        retireFieldAttempt(fieldAttempt);
        auto preempt = bitchatPreemptionsFor(std::nullopt, std::nullopt, m_links.size());
        if (!preempt.empty()) {
            m_tasks.start(
                [this, preempt]() -> QCoro::Task<void> {
                    try {
                        {
                            auto awaited = closeBitchatLinks(preempt, false);
                            co_await awaited;
                        }
                    } catch (...) {
                        reportError(std::current_exception());
                    }
                },
                "Bitchat preemption");
        }
        m_tasks.start(
            [this, device, role]() -> QCoro::Task<void> {
                try {
                    {
                        auto awaited = m_backend.disconnect(device, role);
                        co_await awaited;
                    }
                } catch (...) {
                    reportError(std::current_exception());
                }
            },
            "Bluetooth disconnect");
        return nullptr;
    }
    auto link = std::make_shared<BleLink>();
    link->device = device;
    link->role = role;
    link->openedAt = now();
    // The central draws the nonce. A peripheral starts with 0, meaning none, and until that
    // changes it can neither prove its id nor send a close notice.
    link->openingNonce = role == BleRole::central ? bleLinksCentralNonce() : 0;
    link->reassembler = std::make_unique<BleReassembler>([this] { return now(); });
    // The id is copied at opening, so preferredCentral compares the same own id for the life of
    // the link even if the router's id changes.
    link->localId = m_router.id();
    link->advertisesPeripheral = m_capabilities && m_capabilities->supportsPeripheral;
    if (role == BleRole::central) {
        link->fieldAttempt = fieldAttempt;
    } else if (const auto recorder = fieldRecorder()) {
        link->fieldAttempt = recorder->bluetoothIncoming(fieldForeground());
    }
    // The link owns the queue and the queue owns these hooks. A strong pointer in a hook would
    // close the circle and the link would never be freed.
    std::weak_ptr<BleLink> weak = link;
    BleSendQueueHooks hooks;
    hooks.packetLength = [this, device, role]() { return m_backend.maximumPacketLength(device, role); };
    // The backend may answer a write after its link, queue and this hook are gone: the waiting
    // frame keeps its own arguments instead of reaching into the hook's captures, and counts the
    // packet only while the transport lives.
    hooks.write = [this, device, role](Bytes fragment) {
        const auto size = fragment.size();
        auto sending = m_backend.send(device, role, std::move(fragment));
        return [](const BleMeshTransport* self, std::weak_ptr<bool> alive, QCoro::Task<void> awaited,
                  std::size_t bytes) -> QCoro::Task<void> {
            // The packet is counted after the backend has finished; a write that throws is not
            // counted.
            co_await awaited;
            if (alive.lock()) self->recordPacket(true, bytes);
        }(this, m_alive, std::move(sending), size);
    };
    hooks.openingNonce = [weak] {
        const auto locked = weak.lock();
        return locked ? locked->openingNonce : 0u;
    };
    hooks.now = [this] { return now(); };
    hooks.onPendingChanged = [this] { writePriorityChanged(); };
    hooks.onTimeout = [this, weak] { writeTimedOut(weak); };
    link->queue = std::make_unique<BleSendQueue>(m_timers, std::move(hooks), m_options.sendBytesPerSecond);
    // The link enters the map before the hello starts, since opened() and writeTimedOut both look
    // it up there.
    m_links.emplace(key, link);
    // The central speaks first. If its hello fails, the link is closed before the error is
    // reported, so whoever reacts to the error finds it gone.
    if (role == BleRole::central) {
        m_tasks.start(
            [this, link]() -> QCoro::Task<void> {
                std::exception_ptr error;
                try {
                    auto greeting = sendHello(link, std::nullopt, nullptr);
                    co_await greeting;
                } catch (...) {
                    error = std::current_exception();
                }
                if (!error) co_return;
                auto closing = closeLink(link, true);
                co_await closing;
                reportError(error);
            },
            "Bluetooth hello");
    }
    return link;
}

QCoro::Task<void> BleMeshTransport::writeFragment(std::string device, BleRole role, Bytes fragment) {
    // The size is read before the fragment is moved into the backend call.
    const auto size = fragment.size();
    auto sending = m_backend.send(std::move(device), role, std::move(fragment));
    co_await sending;
    recordPacket(true, size);
}

SharedResult<void> BleMeshTransport::helloResult(const LinkPtr& link, std::optional<std::string> nonce,
                                                 std::function<bool()> current) {
    // The time is taken when the hello is queued, so waiting in the send queue counts towards the
    // hello's age.
    link->helloSentAt = now();
    ValueMap hello;
    hello.set("version", kHelloVersion);
    hello.set("id", m_router.id());
    hello.set("peripheral", link->advertisesPeripheral);
    if (nonce) hello.set("nonce", *nonce);
    if (const auto proof = helloProof(*link, nonce)) bleAddHelloProof(hello, *proof);
    BleSendOptions options;
    options.kind = static_cast<int>(BleFrameKind::hello);
    options.current = std::move(current);
    return link->queue->send(BinaryCodec::frame(1, BinaryCodec::encodeMap(hello)), std::move(options));
}

// A peripheral proves its id over the central's opening nonce, known once
// the central's first hello arrived; a central only when it echoes the
// peripheral's challenge. A central's plain hello has nothing the peer drew
// to sign, so it goes without a proof.
std::optional<BleHelloProof> BleMeshTransport::helloProof(const BleLink& link,
                                                          const std::optional<std::string>& nonce) const {
    if (link.role == BleRole::peripheral) {
        // The peer is the id the link has settled on or, before that, the one the challenge was
        // issued to. With neither, there is nobody to address the proof to and the hello goes
        // without one.
        const auto* peer = link.peerId ? &*link.peerId : link.issuedChallenge ? &link.issuedChallenge->first : nullptr;
        if (peer == nullptr || link.openingNonce == 0) return std::nullopt;
        // When no challenge was issued, an empty one goes into the transcript.
        const auto challenge = link.issuedChallenge ? link.issuedChallenge->second : std::string();
        return m_router.proveHello(
            bleHelloTranscript(BleRole::peripheral, m_router.id(), *peer, link.openingNonce, challenge));
    }
    if (!nonce || !link.acceptedChallenge) return std::nullopt;
    return m_router.proveHello(bleHelloTranscript(BleRole::central, m_router.id(), link.acceptedChallenge->first,
                                                  link.openingNonce, *nonce));
}

QCoro::Task<void> BleMeshTransport::sendHello(LinkPtr link, std::optional<std::string> nonce,
                                              std::function<bool()> current) {
    auto sent = helloResult(link, std::move(nonce), std::move(current));
    co_await sent;
}

// Comparing the pointer as well as the key matters after a wait: the key is made of role and
// device, so a newer link to the same device can stand under it.
bool BleMeshTransport::opened(const LinkPtr& link) const {
    if (!m_started || m_disposed || !bleLinksTakesPart(*link)) return false;
    const auto found = m_links.find(link->key());
    return found != m_links.end() && found->second == link;
}

// Stricter than opened(): the link must also be ready.
bool BleMeshTransport::linkLive(const BleLink& link) const {
    if (!m_started || m_disposed || !link.ready || !bleLinksTakesPart(link)) return false;
    const auto found = m_links.find(link.key());
    return found != m_links.end() && found->second.get() == &link;
}

QCoro::Task<void> BleMeshTransport::closeLink(LinkPtr link, bool notify) {
    if (!bleLinksTakesPart(*link)) co_return;
    // Set before anything can suspend, so a second closeLink for the same link returns at once.
    link->closing = true;
    if (m_peopleSignals && m_peopleSignals->drop(*link)) changed();
    if (link->ready) {
        // The router lets go of the link before the wait for the notice, so it stops using it
        // meanwhile. Clearing ready also keeps removeLink from telling the router a second time.
        m_router.removeLink(link->meshLink());
        link->ready = false;
    }
    // The notice is a courtesy with a time limit. If it fails or times out, the link is closed all
    // the same.
    if (notify && link->openingNonce != 0) {
        try {
            BleSendOptions options;
            options.kind = static_cast<int>(BleFrameKind::closeNotice);
            auto notice = link->queue->send(Bytes{0}, std::move(options));
            {
                auto awaited = withTimeout(m_timers, kCloseNoticeWait, notice, "Close notice timed out", m_tasks.token());
                co_await awaited;
            }
        } catch (...) {
        }
    }
    // The link leaves the map before the backend disconnects, so the disconnected event that
    // follows finds nothing to remove.
    removeLink(link);
    try {
        {
            auto awaited = m_backend.disconnect(link->device, link->role);
            co_await awaited;
        }
    } catch (...) {
        reportError(std::current_exception());
    }
}

// Every way of ending a link comes through here, and the removed flag makes repeated calls
// harmless. The pointer is held by value because erasing the map entry may drop the last other
// owner.
void BleMeshTransport::removeLink(LinkPtr link) {
    if (link->removed) return;
    if (m_peopleSignals) m_peopleSignals->drop(*link);
    if (const auto lease = m_findingSignals.find(link->key()); lease != m_findingSignals.end()) {
        // The copy keeps the lease alive if closing it takes it out of m_findingSignals.
        const auto held = lease->second;
        held->close();
    }
    // Set before the queue closes, so a timeout hook fired by the closing returns early in
    // writeTimedOut.
    link->removed = true;
    retireFieldAttempt(link->fieldAttempt);
    const bool wasReady = link->ready;
    link->ready = false;
    link->queue->close();
    // An entry is erased only if it is this very link, not a newer one under the same key.
    if (const auto found = m_links.find(link->key()); found != m_links.end() && found->second == link) {
        m_links.erase(found);
    }
    // Runs after the erasure, because peer ids are kept according to the links still in the map.
    forgetStalePeerIds();
    if (wasReady) m_router.removeLink(link->meshLink());
    m_nextScanAt.reset();
    changed();
}

void BleMeshTransport::removeAllLinks() {
    // removeLink erases from m_links, which would break a loop over the map itself.
    const auto links = m_links;
    for (const auto& [key, link] : links) removeLink(link);
}

void BleMeshTransport::writeTimedOut(std::weak_ptr<BleLink> weak) {
    const auto link = weak.lock();
    if (!link || m_disposed || link->removed) return;
    const auto key = link->key();
    // A late timeout must not touch a newer link that has taken over the key.
    if (const auto found = m_links.find(key); found == m_links.end() || found->second != link) return;
    removeLink(link);
    if (link->role == BleRole::central) recordBackoff(link->device, false);
    SharedResult<void> disconnect;
    // The entry blocks both connectDevice and openLink for this key until the backend has
    // answered. It is made before the task starts and is erased on failure too, so the device does
    // not stay blocked.
    m_disconnects.insert_or_assign(key, disconnect);
    const auto device = link->device;
    const auto role = link->role;
    m_tasks.start(
        [this, key, device, role, disconnect]() -> QCoro::Task<void> {
            try {
                {
                    auto awaited = m_backend.disconnect(device, role);
                    co_await awaited;
                }
            } catch (...) {
                reportError(std::current_exception());
            }
            disconnect.complete();
            if (const auto found = m_disconnects.find(key); found != m_disconnects.end()) {
                m_disconnects.erase(found);
                m_nextScanAt.reset();
            }
        },
        "Bluetooth disconnect");
}

// The wait doubles with each record for the device: 2, 4, 8, 16, 32 and 64 seconds, then 128 cut
// to 120. The attempt number stops at 7, which also bounds the shift. A device pushed out of the
// bounded map starts again at 2 seconds.
void BleMeshTransport::recordBackoff(const std::string& device, bool foreign) {
    auto& map = foreign ? m_foreignBackoffs : m_backoffs;
    auto& order = foreign ? m_foreignBackoffOrder : m_backoffOrder;
    int attempts = 1;
    if (const auto found = map.find(device); found != map.end()) attempts = std::min(found->second.attempts + 1, 7);
    const auto seconds = std::min(1 << attempts, 120);
    bleLinksRemember(map, order, device, Backoff{now() + std::chrono::seconds(seconds), attempts}, kRememberedDevices);
}

std::optional<BleMeshTransport::Backoff> BleMeshTransport::backoff(const std::string& device) const {
    const auto found = m_backoffs.find(device);
    if (found == m_backoffs.end()) return std::nullopt;
    return found->second;
}

std::optional<BleMeshTransport::Backoff> BleMeshTransport::foreignBackoff(const std::string& device) const {
    const auto found = m_foreignBackoffs.find(device);
    if (found == m_foreignBackoffs.end()) return std::nullopt;
    return found->second;
}

void BleMeshTransport::rememberPeerId(const std::string& device, const std::string& id) {
    bleLinksRemember(m_peerIds, m_peerIdOrder, device, id, kRememberedDevices);
}

// A device keeps its remembered peer id while some link in the map has that id, even a link under
// another device name.
void BleMeshTransport::forgetStalePeerIds() {
    std::set<std::string> ids;
    for (const auto& [key, link] : m_links) {
        if (link->peerId) ids.insert(*link->peerId);
    }
    for (auto it = m_peerIds.begin(); it != m_peerIds.end();) {
        if (ids.contains(it->second)) {
            ++it;
        } else {
            // The list is updated first, because erasing the map entry destroys the key used here.
            m_peerIdOrder.remove(it->first);
            it = m_peerIds.erase(it);
        }
    }
}

// Gives an answer only when the leases for this peer agree. With no lease, or with leases for both
// roles, the two flags are equal and nothing is returned.
std::optional<bool> BleMeshTransport::findingCentral(const std::string& peer) const {
    bool central = false;
    bool opposite = false;
    const auto roles = m_findingRoles;
    for (const auto& lease : roles) {
        if (lease->peer() != peer) continue;
        (lease->central() ? central : opposite) = true;
    }
    if (central == opposite) return std::nullopt;
    return central;
}

// Returns the id of the side that should be central; link.peerId must be set. A side that cannot
// be peripheral has to be central, and its own limitation is weighed first. Without a finding role
// the smaller id wins: for "3a" and "7c" both devices arrive at "3a" without exchanging anything
// further.
std::string BleMeshTransport::preferredCentral(const BleLink& link) const {
    const auto& own = link.localId;
    const auto& peer = *link.peerId;
    if (!link.advertisesPeripheral) return own;
    if (!link.peerPeripheral) return peer;
    const auto finding = findingCentral(peer);
    if (!finding) return std::min(own, peer);
    return *finding ? own : peer;
}

// Errors from the callback or the recorder are swallowed, because counting a packet must not fail
// the write or the receive it belongs to.
void BleMeshTransport::recordPacket(bool outgoing, std::size_t bytes) const {
    try {
        if (m_options.onPacket) m_options.onPacket(outgoing, bytes);
        if (const auto recorder = fieldRecorder()) recorder->blePacket(outgoing, bytes);
    } catch (...) {
    }
}

void BleMeshTransport::writePriorityChanged() {
    // A listener may add or remove listeners while it runs, so the loop walks a copy.
    const auto listeners = m_writePriorityListeners;
    for (const auto& [id, listener] : listeners) listener();
}

// Counts ready links alone; m_links.size() also includes those still waiting for their hello.
std::size_t BleMeshTransport::linkCount() const {
    return static_cast<std::size_t>(
        std::count_if(m_links.begin(), m_links.end(), [](const auto& entry) { return entry.second->ready; }));
}

std::shared_ptr<const BleLink> BleMeshTransport::link(const std::string& key) const {
    const auto found = m_links.find(key);
    return found == m_links.end() ? nullptr : found->second;
}

bool BleMeshTransport::ownsPhysicalLink(const std::string& meshLinkId) const {
    if (!m_started || m_disposed || !meshLinkId.starts_with(kBluetoothLinkPrefix)) return false;
    const auto found = m_links.find(meshLinkId.substr(kBluetoothLinkPrefix.size()));
    return found != m_links.end() && found->second->ready && bleLinksTakesPart(*found->second);
}

std::optional<std::int64_t> BleMeshTransport::fieldAttempt(const std::string& meshLinkId,
                                                             const std::string& peer) const {
    const auto recorder = fieldRecorder();
    if (!recorder || !ownsPhysicalLink(meshLinkId)) return std::nullopt;
    // at() cannot throw here, since ownsPhysicalLink has just found the same key.
    const auto& link = *m_links.at(meshLinkId.substr(kBluetoothLinkPrefix.size()));
    if (!link.fieldAttempt || link.peerId != peer || !recorder->ownsBluetoothAttempt(*link.fieldAttempt)) {
        return std::nullopt;
    }
    return link.fieldAttempt;
}

BleFieldRecorder* BleMeshTransport::fieldRecorder() const {
    // Callers get a null pointer unless a recording is running, so one test covers both cases.
    const auto recorder = m_options.fieldDiagnostics;
    return recorder && recorder->recording() ? recorder : nullptr;
}

bool BleMeshTransport::fieldForeground() const {
    try {
        return m_options.foreground && m_options.foreground();
    } catch (...) {
        return false;
    }
}

// Clears the caller's own handle before calling the recorder, so the same attempt is not retired
// twice. It goes to the recorder directly rather than through fieldRecorder(), so a handle can be
// retired after recording has stopped.
void BleMeshTransport::retireFieldAttempt(std::optional<std::int64_t>& attempt) {
    if (!attempt) return;
    const auto held = *attempt;
    attempt.reset();
    if (m_options.fieldDiagnostics) m_options.fieldDiagnostics->retireBluetoothAttempt(held);
}

void BleMeshTransport::retireFieldRun() {
    // The single handles are dropped without being retired one by one, because the last call ends
    // the whole run.
    m_fieldConnects.clear();
    for (const auto& [key, link] : m_links) link->fieldAttempt.reset();
    if (m_options.fieldDiagnostics) m_options.fieldDiagnostics->retireBluetoothRun();
}

void BleMeshTransport::disconnectLink(const std::string& meshLinkId) {
    if (!meshLinkId.starts_with(kBluetoothLinkPrefix)) return;
    const auto found = m_links.find(meshLinkId.substr(kBluetoothLinkPrefix.size()));
    if (found == m_links.end()) return;
    // The shared pointer keeps the link alive until the close task has finished, even if it leaves
    // the map first.
    const auto link = found->second;
    m_tasks.start([this, link]() { return closeLink(link, true); }, "Bluetooth close");
}

// Queues one envelope and lowers its remaining lifetime by the time it spent waiting here. The
// queue gets a check for expiry and a function that builds the final bytes.
QCoro::Task<void> BleMeshTransport::meshWrite(std::weak_ptr<BleLink> weak, Bytes envelope,
                                              std::optional<TransmissionPriority> priority,
                                              std::function<bool()> current) {
    const auto link = weak.lock();
    if (!link || link->removed) throw StateError(kBleLinkClosed);
    auto frame = MeshWire::decode(envelope);
    const auto body = MeshWire::body(frame);
    const auto* id = body.get("id").text();
    if (id == nullptr) throw FormatError("Invalid mesh body");
    const auto* remaining = frame.get("remainingMs").integer();
    const auto lifetime = remaining ? std::optional<std::int64_t>(*remaining) : std::nullopt;
    // The time spent is measured from this point. The closures hold the timer factory rather than
    // the link, so they add no owner to it.
    const auto noted = m_timers.now();
    auto* timers = &m_timers;
    BleSendOptions options;
    options.kind = static_cast<int>(BleFrameKind::meshEnvelope);
    options.id = *id;
    options.bulk = body.get("bulk").isTrue();
    options.priority = priority;
    options.current = std::move(current);
    // An envelope without remainingMs does not expire in the queue.
    options.valid = [timers, noted, lifetime] {
        return !lifetime || (timers->now() - noted).count() < *lifetime;
    };
    // With remainingMs 5000 and 1200 spent waiting, the envelope is encoded again with 3800. At
    // 5000 spent nothing is left and no bytes are returned. The original bytes are reused when no
    // time has passed or no lifetime was given.
    options.prepare = [timers, noted, lifetime, frame, envelope]() -> std::optional<Bytes> {
        if (!lifetime) return envelope;
        const auto spent = (timers->now() - noted).count();
        if (*lifetime - spent < 1) return std::nullopt;
        if (spent == 0) return envelope;
        auto lowered = frame;
        lowered.set("remainingMs", *lifetime - spent);
        return MeshWire::encode(lowered);
    };
    auto sent = link->queue->send(std::move(envelope), std::move(options));
    co_await sent;
}

}  // namespace ulvox
