// The receive path of the Bluetooth mesh links: a data event goes through
// the link's reassembler, and a complete frame is a hello, a mesh envelope
// for the router or a close notice. Nothing on the way queues a hop: an
// envelope reaches the router in the event-loop turn of its last fragment.
#include <algorithm>
#include <utility>

#include <QCoroTask>

#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/ble/ble_framing.h"
#include "ulvox_protocol/ble/ble_reassembler.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvoxen_app/links/ble/ble_bitchat_link.h"
#include "ulvoxen_app/links/ble/ble_hello_proof.h"
#include "ulvoxen_app/links/ble/ble_link_slots.h"
#include "ulvoxen_app/links/ble/ble_mesh_transport.h"
#include "ulvoxen_app/links/ble/ble_send_queue.h"
#include "ulvoxen_app/links/ble/ble_signal_leases.h"

namespace ulvox {

namespace {

bool bleReceiveIsHelloFragment(const Bytes& data) { return !data.empty() && (data[0] & 0x7F) == 1; }

std::uint32_t bleReceiveFragmentNonce(const Bytes& data) {
    if (data.size() < 5) return 0;
    return (std::uint32_t{data[1]} << 24) | (std::uint32_t{data[2]} << 16) | (std::uint32_t{data[3]} << 8) |
           std::uint32_t{data[4]};
}

bool bleReceiveLowerHex(const std::string& text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// Exactly 24 characters of standard base64 for exactly 16 bytes, in the one
// form that encodes back to the same text.
bool bleValidOpeningNonce(const std::string& nonce) {
    if (nonce.size() != 24) return false;
    const auto decoded = tryBase64Decode(nonce);
    return decoded && decoded->size() == 16 && base64Encode(*decoded) == nonce;
}

QCoro::Task<void> BleMeshTransport::receive(BleEvent event) {
    const auto& data = event.data();
    recordPacket(false, data.size());
    const auto key = event.key();
    LinkPtr link;
    if (const auto found = m_links.find(key); found != m_links.end()) {
        link = found->second;
    } else if (event.role() == BleRole::peripheral && data.size() >= BleFraming::kMinimumFragmentSize &&
               data.size() <= BleFraming::kMaximumFragmentSize && data[0] == 0x81 &&
               bleReceiveFragmentNonce(data) != 0 && m_backend.hasPeripheralSubscription(event.device())) {
        // A subscribed central whose ready event this side never saw.
        link = openLink(event.device(), BleRole::peripheral);
    }
    if (!link || !bleLinksTakesPartOf(*link)) co_return;
    std::optional<std::uint32_t> expected;
    if (!(link->role == BleRole::peripheral && bleReceiveIsHelloFragment(data)) && link->openingNonce != 0) {
        expected = link->openingNonce;
    }
    auto frame = link->reassembler->receive(data, expected);
    if (!frame) co_return;
    link->lastReceivedAt = now();
    switch (frame->kind) {
        case static_cast<int>(BleFrameKind::closeNotice):
            {
                auto awaited = closeLink(link, false);
                co_await awaited;
            }
            break;
        case static_cast<int>(BleFrameKind::meshEnvelope):
            {
                auto awaited = deliverEnvelope(link, std::move(*frame));
                co_await awaited;
            }
            break;
        case static_cast<int>(BleFrameKind::hello):
            {
                auto awaited = handleHello(link, key, std::move(*frame));
                co_await awaited;
            }
            break;
        default:
            break;
    }
}

bool BleMeshTransport::bleLinksTakesPartOf(const BleLink& link) { return !link.closing && !link.removed; }

QCoro::Task<void> BleMeshTransport::deliverEnvelope(LinkPtr link, BleFrame frame) {
    if (!link->ready || !opened(link)) co_return;
    auto envelope = MeshWire::decode(frame.bytes);
    // Without a lifetime to lower, the time spent here could not be taken
    // off: such an envelope is no mesh frame and goes no further.
    const auto* remaining = envelope.get("remainingMs").integer();
    if (remaining == nullptr) co_return;
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(frame.age).count();
    if (age >= *remaining) co_return;
    Bytes bytes;
    if (age == 0) {
        bytes = std::move(frame.bytes);
    } else {
        envelope.set("remainingMs", *remaining - age);
        bytes = MeshWire::encode(envelope);
    }
    const auto id = m_nextDelivery++;
    SharedResult<void> delivery;
    m_deliveries.emplace(id, delivery);
    const auto finish = [this, id, delivery] {
        m_deliveries.erase(id);
        delivery.complete();
    };
    try {
        {
            auto awaited = m_router.receive(link->meshLink(), std::move(bytes));
            co_await awaited;
        }
    } catch (...) {
        finish();
        throw;
    }
    finish();
    if (opened(link) && m_peopleSignals) m_peopleSignals->refresh(*link);
}

QCoro::Task<void> BleMeshTransport::handleHello(LinkPtr link, std::string key, BleFrame frame) {
    if (frame.bytes.size() > kLargestHello) co_return;
    // One error for whatever is wrong with the frame, as the peer sees it:
    // the codec's own messages name its internals.
    ValueMap hello;
    try {
        const auto parsed = BinaryCodec::parse(frame.bytes);
        if (parsed.type != 1) throw FormatError(kInvalidBleHello);
        hello = BinaryCodec::decodeMap(parsed.payload);
    } catch (const Error&) {
        throw FormatError(kInvalidBleHello);
    }
    const auto* version = hello.get("version").integer();
    const auto* idValue = hello.get("id").text();
    const auto* peripheralValue = hello.get("peripheral").boolean();
    if (version == nullptr || *version != kHelloVersion || idValue == nullptr || !bleReceiveLowerHex(*idValue) ||
        *idValue == m_router.id() || peripheralValue == nullptr) {
        {
            auto awaited = closeLink(link, false);
            co_await awaited;
        }
        co_return;
    }
    const std::string id = *idValue;
    const bool peerPeripheral = *peripheralValue;
    const auto* nonceValue = hello.find("nonce");
    const bool hasNonce = nonceValue != nullptr;
    const std::string nonce = nonceValue != nullptr && nonceValue->text() ? *nonceValue->text() : std::string();
    const auto guard = [this, weak = std::weak_ptr<BleLink>(link)] {
        const auto locked = weak.lock();
        return locked && opened(locked);
    };

    if (link->role == BleRole::central) {
        if (hasNonce) {
            if (!peerPeripheral || nonceValue->text() == nullptr || !bleValidOpeningNonce(nonce)) co_return;
            const auto challenge = std::make_pair(id, nonce);
            if (link->acceptedChallenge && *link->acceptedChallenge != challenge) co_return;
            if (link->peerId && *link->peerId != id) co_return;
            link->acceptedChallenge = challenge;
            {
                auto awaited = sendHello(link, nonce, guard);
                co_await awaited;
            }
            if (!opened(link)) co_return;
        } else if (link->acceptedChallenge && !link->ready) {
            co_return;
        }
    } else if (challengesCentrals()) {
        // Without a notification addressed to one central, every subscribed
        // central hears this side's hellos: the central proves it holds this
        // connection by echoing a challenge sent after its own hello.
        if (!link->issuedChallenge) {
            if (hasNonce) co_return;
            for (const auto& [otherKey, other] : m_links) {
                if (other != link && other->role == BleRole::peripheral && bleLinksTakesPartOf(*other) &&
                    other->openingNonce == frame.nonce) {
                    co_return;
                }
            }
            const auto challenge = base64Encode(crypto::randomBytes(16));
            link->openingNonce = frame.nonce;
            link->issuedChallenge = std::make_pair(id, challenge);
        }
        if (frame.nonce != link->openingNonce || id != link->issuedChallenge->first) co_return;
        if (!hasNonce) {
            {
                auto awaited = sendHello(link, link->issuedChallenge->second, guard);
                co_await awaited;
            }
            co_return;
        }
        if (nonceValue->text() == nullptr || nonce != link->issuedChallenge->second) co_return;
    }

    if (link->role == BleRole::peripheral && link->peerId && frame.nonce != link->openingNonce) {
        // The central reconnected: its old connection's link goes.
        const auto device = link->device;
        removeLink(link);
        link = openLink(device, BleRole::peripheral);
        if (!link || !opened(link)) co_return;
        link->lastReceivedAt = now();
    }

    if (!link->peerId) {
        link->peerProved = helloProved(*link, hello, id, hasNonce ? nonce : std::string());
        link->peerId = id;
        rememberPeerId(link->device, id);
        link->peerPeripheral = peerPeripheral;
        link->openingNonce = frame.nonce;
        if (link->role == BleRole::peripheral) {
            auto answering = sendHello(link, std::nullopt, nullptr);
            co_await answering;
        }
        if (!opened(link)) co_return;
        const auto preferred = preferredCentral(*link);
        while (opened(link)) {
            LinkPtr other;
            for (const auto& [otherKey, candidate] : m_links) {
                if (candidate != link && candidate->peerId == id && candidate->ready &&
                    bleLinksTakesPartOf(*candidate)) {
                    other = candidate;
                    break;
                }
            }
            if (!other) {
                if (m_bitchatLinks.empty()) break;
                auto preempt = bitchatPreemptionsFor(linkCount(), link->device, std::nullopt);
                if (preempt.empty()) break;
                ++m_bitchatPreemptions;
                std::exception_ptr error;
                try {
                    auto preempting = closeBitchatLinks(std::move(preempt), false);
                    co_await preempting;
                } catch (...) {
                    error = std::current_exception();
                }
                --m_bitchatPreemptions;
                if (!error) continue;
                if (!opened(link)) co_return;
                auto closing = closeLink(link, true);
                co_await closing;
                std::rethrow_exception(error);
            }
            // A claim never displaces a proof: whoever names a proven
            // neighbour's id without proving it loses its own link, so a
            // stranger cannot close the honest link by naming its peer. Only
            // where this side challenges its centrals: there two honest
            // devices prove both of their links to each other, so both sides
            // see the same two proofs and keep the same link. A peripheral
            // that does not challenge takes its central's id on trust, and
            // an older central proves nothing: weighing trust against proof
            // there could make the two sides keep different links.
            if (challengesCentrals() && other->peerProved != link->peerProved) {
                const auto unproven = other->peerProved ? link : other;
                {
                    auto awaited = closeLink(unproven, true);
                    co_await awaited;
                }
                if (unproven == link) co_return;
                continue;
            }
            const auto centralOf = [](const BleLink& candidate) {
                return candidate.role == BleRole::central ? candidate.localId : *candidate.peerId;
            };
            if (centralOf(*other) != preferred && centralOf(*link) == preferred) {
                {
                    auto awaited = closeLink(other, true);
                    co_await awaited;
                }
                continue;
            }
            {
                auto awaited = closeLink(link, true);
                co_await awaited;
            }
            co_return;
        }
        if (!opened(link)) co_return;
        if (!bleLinkSlotAdmits(readyPlusBitchat(), kReadyLimit, m_router.reaches(id))) {
            {
                auto awaited = closeLink(link, true);
                co_await awaited;
            }
            co_return;
        }
        {
            auto awaited = makeReady(link);
            co_await awaited;
        }
        co_return;
    }

    if (link->role == BleRole::peripheral && *link->peerId == id) {
        {
            auto awaited = sendHello(link, std::nullopt, nullptr);
            co_await awaited;
        }
        if (opened(link) && link->ready) {
            auto announcing = m_router.announce();
            co_await announcing;
        }
    }
    (void)key;
}

// The proof the peer's id-setting hello must carry: a peripheral's signs
// this central's opening nonce (and the challenge it sent, if any); a
// central's signs the challenge this peripheral issued, so a central can
// prove itself only to a peripheral that challenged it.
bool BleMeshTransport::helloProved(const BleLink& link, const ValueMap& hello, const std::string& id,
                                   const std::string& nonce) const {
    if (link.role == BleRole::central) {
        return bleHelloProves(hello, id,
                              bleHelloTranscript(BleRole::peripheral, id, m_router.id(), link.openingNonce, nonce));
    }
    // A peripheral that addresses one central issues no challenge, so its
    // central has nothing to prove the id over: the link keeps the id its
    // hello named, as it did before hellos carried proofs. (Linux has no such
    // peripheral: there every central is challenged and proves itself.)
    if (!challengesCentrals()) return true;
    if (!link.issuedChallenge || nonce != link.issuedChallenge->second) return false;
    return bleHelloProves(hello, id,
                          bleHelloTranscript(BleRole::central, id, m_router.id(), link.openingNonce, nonce));
}

QCoro::Task<void> BleMeshTransport::makeReady(LinkPtr link) {
    link->ready = true;
    if (const auto recorder = fieldRecorder(); recorder && link->fieldAttempt) {
        recorder->bluetoothHello(*link->fieldAttempt, link->device, fieldForeground());
    }
    bleLinksForgetBackoff(link->device);
    changed();
    std::weak_ptr<BleLink> weak = link;
    MeshLinkWriters writers;
    writers.plain = [this, weak](Bytes bytes) { return meshWrite(weak, std::move(bytes), std::nullopt, nullptr); };
    writers.prioritized = [this, weak](Bytes bytes, TransmissionPriority priority) {
        return meshWrite(weak, std::move(bytes), priority, nullptr);
    };
    writers.guarded = [this, weak](Bytes bytes, TransmissionPriority priority, MeshCurrency current) {
        return meshWrite(weak, std::move(bytes), priority, std::move(current));
    };
    MeshLinkOptions options;
    options.medium = MeshLinkMedium::bluetooth;
    options.bandwidth = LinkBandwidth::low;
    options.sendTimeout = kRouterSendTimeout;
    // Only a proven peer: a direct send over a link whose peer only named an
    // id would go to whoever named it, reported as delivered.
    if (link->peerProved) options.peer = link->peerId;
    {
        auto awaited = m_router.addLink(link->meshLink(), std::move(writers), options);
        co_await awaited;
    }
}

// What the hello proved is the alias the link was bound to; a presence
// under another alias renames the link's peer only when it is recognised as
// the contact behind that alias, on a ready link this transport still holds.
bool BleMeshTransport::vouchesForPeer(const std::string& meshLinkId, const PeerProfile& announced) const {
    if (!m_options.sameContact || !meshLinkId.starts_with(kBluetoothLinkPrefix)) return false;
    const auto found = m_links.find(meshLinkId.substr(kBluetoothLinkPrefix.size()));
    if (found == m_links.end() || !linkLive(*found->second) || !found->second->peerId) return false;
    return m_options.sameContact(*found->second->peerId, announced);
}

// The router renamed the peer: the link's own binding follows, so that a
// second connection of the same device, the finding roles and the people
// signals (at the next envelope) name the neighbour under its new alias.
void BleMeshTransport::followPeer(const std::string& meshLinkId, const std::string& previous, const std::string& next) {
    if (!meshLinkId.starts_with(kBluetoothLinkPrefix)) return;
    const auto found = m_links.find(meshLinkId.substr(kBluetoothLinkPrefix.size()));
    if (found == m_links.end() || !linkLive(*found->second) || found->second->peerId != previous) return;
    const LinkPtr link = found->second;
    link->peerId = next;
    rememberPeerId(link->device, next);
    forgetStalePeerIds();
    changed();
}

void BleMeshTransport::bleLinksForgetBackoff(const std::string& device) {
    if (m_backoffs.erase(device) > 0) m_backoffOrder.remove(device);
}

}  // namespace ulvox
