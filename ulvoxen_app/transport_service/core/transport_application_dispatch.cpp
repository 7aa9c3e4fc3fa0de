/*
 * Sorts a decoded application map to the handler that owns its type, in a fixed order: registered
 * features under their own rule, then the consent gate, the typed rows, transfer control, and last
 * the message handler as fallback. Typed rows look their receiver up at delivery time, so what
 * counts is who is attached then. Prefixed payloads take the separate path through receiveFeature,
 * which strips the prefix and hands the body to the group receiver. Failed gates throw, while an
 * unattached receiver or a missing session ends the delivery quietly.
 */
#include "ulvoxen_app/transport_service/core/transport_application_dispatch.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh/private_application.h"
#include "ulvox_protocol/voice/talkie_floor_signal.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/transport_service/core/transport_features.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_privacy.h"
#include "ulvoxen_app/transport_service/core_ports/talkie_floor_observation.h"
#include "ulvoxen_app/transport_service/core_ports/transport_core_ports.h"
#include "ulvoxen_app/transport_service/core/transport_collaborators.h"

namespace ulvox::transport {

namespace {

// Static storage lets member() return a reference for an absent key; a local value would dangle.
const Value kNull;

const Value& member(const ValueMap& map, std::string_view key) {
    const Value* value = map.find(key);
    return value == nullptr ? kNull : *value;
}

}  // namespace

TransportApplicationDispatch::TransportApplicationDispatch(Ports ports) : m_ports(std::move(ports)) {}

TransportApplicationDispatch::~TransportApplicationDispatch() = default;

void TransportApplicationDispatch::debug(const std::string& text) const {
    // Without a logging service the text is simply lost.
    if (const auto& logging = m_ports.dependencies.logging) logging->logger().debug(text);
}

QCoro::Task<void> TransportApplicationDispatch::receiveApplicationData(std::string peer, ValueMap map,
                                                                       PrivateDelivery delivery) {
    const ContactBook& book = m_ports.contacts.contactBook();
    const Value& typeValue = member(map, "type");
    // Copied out because typeValue refers into the map, which is moved into a handler below. A
    // missing or non-text type becomes empty and matches none of the typed rows.
    const std::string type = typeValue.text() == nullptr ? std::string() : *typeValue.text();
    // A peer that is not in the book still gets a profile, holding just its id, so that a
    // registered feature can judge it by its own rule.
    const PeerProfile sender = [&] {
        PeerProfile profile;
        for (const PeerProfile& contact : book.knownContacts()) {
            if (contact.id == peer) return contact;
        }
        profile.id = peer;
        return profile;
    }();
    // A registered feature's rule says whose consent its maps need.
    if (m_ports.registered.claims(type, delivery.ingress)) {
        FeatureFrame frame;
        // Read before the delivery is moved into the frame.
        frame.ingress = delivery.ingress;
        frame.sender = sender;
        frame.map = std::move(map);
        frame.delivery = std::move(delivery);
        auto delivering = m_ports.registered.deliver(std::move(frame));
        co_await delivering;
        co_return;
    }
    // The rows below need all three: permission, no block and conversation consent. The gate has
    // to stay after the registered features, whose own rule replaces it, and before the first
    // typed row.
    if (!book.contactPermitted(peer) || book.blocked(peer) || !book.hasConversationConsent(peer)) {
        throw StateError(kUnapprovedApplicationPeer);
    }
    if (type == "moment") {
        auto receiving =
            handOn("moment", "Contact moment", sender, std::move(map), std::move(delivery));
        co_await receiving;
        co_return;
    }
    if (type == "profilePhoto") {
        SecureSession* session = delivery.socialSession.data();
        if (session == nullptr) co_return;
        // The match is by session object. A photo over the mesh session on record is taken only if
        // it came in directly; a session other than that one passes without this condition.
        const auto* record = m_ports.mesh.meshPrivacy().meshNoise(peer);
        const bool ownMeshSession = record != nullptr && record->session.get() == session;
        if (ownMeshSession && !delivery.directIngress) co_return;
        auto receiving =
            handOn("profilePhoto", "Profile photo", sender, std::move(map), std::move(delivery));
        co_await receiving;
        co_return;
    }
    if (type == "profile") {
        if (delivery.socialSession.isNull()) co_return;
        const PrivateProfileReceiver profile = profiles.find("profile");
        if (!profile) {
            debug("Social profile dropped");
            co_return;
        }
        // Both answers must be yes for the chosen audience: a peer with a verified identity that
        // is not an authorized contact still counts as merely consented.
        const auto audience = book.hasVerifiedIdentity(peer) && book.isAuthorizedContact(peer)
                                  ? PrivateProfileAudience::chosenVerifiedContact
                                  : PrivateProfileAudience::consentedContact;
        auto receiving = profile(sender, std::move(map), std::move(delivery), audience);
        co_await receiving;
        co_return;
    }
    // With another ingress the map is not claimed here and falls through to transfer control and
    // the message handler.
    if (type == "privateInternet" && delivery.ingress == FeatureIngress::directSession) {
        // An agreement message inside the contact's direct LAN session; the
        // mesh receive path hands its own on before this dispatch.
        auto receiving =
            handOn("privateInternet", "Private internet control", sender, std::move(map), std::move(delivery));
        co_await receiving;
        co_return;
    }
    if (type == "finding") {
        auto receiving = handOn("finding", "Finding data", sender, std::move(map), std::move(delivery));
        co_await receiving;
        co_return;
    }
    if (type == "talkieFloor") {
        std::optional<TalkieFloorSignal> signal;
        // Caught here so that a malformed signal is logged and dropped without failing the
        // delivery that carried it.
        try {
            signal = TalkieFloorSignal::parse(member(map, "payload"));
        } catch (const Error& error) {
            debug(std::string("Talkie floor signal dropped: ") + error.what());
        }
        if (!signal) co_return;
        // The contact supplies the display name, and the conversation key is built from the id:
        // peer "ab12" gives "private:ab12". A peer absent from the book is dropped without a log
        // line.
        for (const PeerProfile& contact : book.knownContacts()) {
            if (contact.id != peer) continue;
            m_ports.talkieFloorObserved(
                TalkieFloorObservation{"private:" + peer, peer, contact.name, *signal});
            co_return;
        }
        co_return;
    }
    // Swallowed on purpose of order: without this row the map would reach the message handler at
    // the bottom.
    if (type == "talkieLive") co_return;
    if (type == "groupMedia") {
        // An admission answers with a bool, unlike a receiver. A payload that is not bytes, a
        // missing admission and a false answer end in the same error.
        const PrivateFeatureAdmission media = admissions.find("groupMedia");
        if (!member(map, "payload").isBytes() || !media) throw StateError(kGroupMediaUnavailable);
        auto receiving = media(sender, std::move(map), std::move(delivery));
        if (!co_await receiving) throw StateError(kGroupMediaUnavailable);
        co_return;
    }
    if (features.receiveTransferControl) {
        // The map is not moved here, because after a false answer the same map goes on to the
        // message handler.
        auto controlling = features.receiveTransferControl(peer, map);
        if (co_await controlling) co_return;
    }
    if (!features.receiveMessage) throw StateError(kPrivateMessagingUnavailable);
    auto receiving = features.receiveMessage(peer, std::move(map), std::move(delivery.onTextStored));
    co_await receiving;
}

QCoro::Task<void> TransportApplicationDispatch::handOn(const PrivateFeatureReceiver& receiver, std::string feature,
                                                       PeerProfile sender, ValueMap map, PrivateDelivery delivery) {
    if (!receiver) {
        debug(feature + " dropped: not attached");
        co_return;
    }
    auto receiving = receiver(std::move(sender), std::move(map), std::move(delivery));
    co_await receiving;
}

QCoro::Task<void> TransportApplicationDispatch::handOn(std::string key, std::string feature, PeerProfile sender,
                                                       ValueMap map, PrivateDelivery delivery) {
    // The local copy stays in this coroutine's frame until the inner call ends; that overload
    // keeps only a reference to it.
    const PrivateFeatureReceiver receiver = receivers.find(key);
    auto receiving = handOn(receiver, std::move(feature), std::move(sender), std::move(map), std::move(delivery));
    co_await receiving;
}

QCoro::Task<void> TransportApplicationDispatch::receiveFeature(PeerProfile sender, Bytes bytes,
                                                               std::function<bool()> reactionIngressCurrent,
                                                               std::function<bool()> tunnelAdmission) {
    const ContactBook& book = m_ports.contacts.contactBook();
    const auto& capabilities = m_ports.contacts.contactState().groupCapabilities.value();
    const auto capability = capabilities.find(sender.id);
    const FeaturePayloadReceiver groups = payloads.find(kGroupEnvelopePrefix);
    // The order of terms matters: ready is tested for presence before it is called, and the
    // capability for the end before it is read. A capability recorded as false is refused like an
    // absent one.
    if (!groups.ready || !groups.receive || !groups.ready() || !book.hasConversationConsent(sender.id) ||
        book.blocked(sender.id) ||
        capability == capabilities.end() || !capability->second) {
        throw StateError(kUnsupportedFeatureSender);
    }
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!isValidUtf8(text) || !isGroupEnvelope(text)) throw FormatError(kUnknownPrivateFeature);
    // Relies on the envelope check above, since the start offset is the prefix size: "GROUP:abc"
    // leaves "abc".
    Bytes body(bytes.begin() + static_cast<std::ptrdiff_t>(kGroupEnvelopePrefixSize), bytes.end());
    FeaturePayloadRoute route;
    // Neither check is called here; both travel with the body to the group receiver.
    route.tunnelAdmission = std::move(tunnelAdmission);
    route.reactionIngressCurrent = std::move(reactionIngressCurrent);
    auto receiving = groups.receive(std::move(sender), std::move(body), std::move(route));
    co_await receiving;
}

}  // namespace ulvox::transport
