// What contact introductions ask of the rest of the transport service: the
// conditions of the introduction policy, the contact book's answers about a
// peer, the user interface probes, the routes to a peer and the two ways a
// packet travels (a direct session's committed channel or a sealed mesh
// message), the discovery identity's temporary introductions and the
// conversation consents. Every hook has an inert answer (introductions not
// allowed, no route, nothing bound), so the introductions run in a graph
// where a concern is absent; the service binds each hook to the member that
// answers it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/cancellation.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/contact_book/introductions/contact_introduction_service.h"

namespace ulvox::transport {

// A direct session with a committed channel at the peer's endpoint, as it
// was found: `current` holds while the same session and channel are
// registered for the same endpoint, the session is connected, not closing
// and not for verification only, speaks for the peer and the router has a
// link for the endpoint.
struct IntroductionDirectPath {
    std::function<bool()> current;
    // Writes the frame on the channel at message priority and waits for its
    // receipt, keeping the channel when the receipt times out.
    std::function<QCoro::Task<void>(Bytes frame, std::function<bool()> guard, CancellationToken cancel)> send;
};

// A prepared mesh send to the peer: `current` holds while the peer's private
// mesh session is still the one read when it was prepared (none, or
// connected and not closing).
struct IntroductionMeshPath {
    PeerProfile publicProfile;
    std::function<bool()> current;
    // Seals the frame for the peer with the current discovery identity and
    // sends it through the mesh router to the public profile, waiting for the
    // receipt at most `remaining`; a closing mesh session stops it as well.
    std::function<QCoro::Task<void>(Bytes frame, ProtocolTime expires, std::chrono::microseconds remaining,
                                    std::function<bool()> guard, CancellationToken cancel)>
        send;
};

struct IntroductionTransportHooks {
    ProtocolClockFunction now = [] { return ProtocolTime(); };
    std::function<void(const std::string& text)> warn = [](const std::string&) {};
    std::function<void()> raiseRevision = [] {};

    // --- the policy
    // The transport's shutdown has not begun and it is not closed.
    std::function<bool()> open = [] { return false; };
    std::function<bool()> identityStored = [] { return false; };
    std::function<bool()> mayCommunicate = [] { return false; };
    std::function<bool()> contactsRestricted = [] { return true; };
    std::function<bool()> discoverable = [] { return false; };
    std::function<std::string()> localDeviceId = [] { return std::string(); };
    // Raised by the shutdown when a beacon hand-over withdraws every
    // introduction.
    std::function<std::int64_t()> shutdownGeneration = [] { return std::int64_t{0}; };

    // --- peers
    std::function<bool(const std::string& peer)> blocked = [](const std::string&) { return true; };
    std::function<bool(const std::string& peer)> mutedAuthor = [](const std::string&) { return false; };
    std::function<bool(const std::string& peer)> hasConversationConsent = [](const std::string&) { return false; };
    // The peer's current public discovery profile.
    std::function<std::optional<PeerProfile>(const std::string& peer)> publicProfile = [](const std::string&) {
        return std::optional<PeerProfile>();
    };
    std::function<std::vector<PeerProfile>()> knownContacts = [] { return std::vector<PeerProfile>(); };
    // The public id of this device's own identity keys.
    std::function<std::string()> ownFingerprint = [] { return std::string(); };

    // --- the screens
    std::function<bool()> uiForeground = [] { return false; };
    std::function<bool()> hasUi = [] { return false; };
    // The application's foreground focus; none when the shell cannot tell.
    std::function<std::optional<bool>()> appHasForegroundFocus = [] { return std::optional<bool>(); };
    // Discovery generation, own profile and public discovery profile.
    std::function<std::optional<IntroductionDiscoveryProof>()> discoveryProof = [] {
        return std::optional<IntroductionDiscoveryProof>();
    };

    // --- routes and sends
    std::function<bool(const std::string& peer)> fastLaneConnected = [](const std::string&) { return false; };
    // The direct session at the peer's endpoint is connected and not closing.
    std::function<bool(const std::string& peer)> directSessionOpen = [](const std::string&) { return false; };
    std::function<bool()> meshHasLinks = [] { return false; };
    std::function<std::optional<IntroductionDirectPath>(const std::string& peer)> directPath = [](const std::string&) {
        return std::optional<IntroductionDirectPath>();
    };
    std::function<QCoro::Task<std::optional<IntroductionMeshPath>>(std::string peer)> prepareMeshPath =
        [](std::string) -> QCoro::Task<std::optional<IntroductionMeshPath>> { co_return std::nullopt; };

    // --- the contact book
    // The discovery identity's temporary introductions.
    std::function<bool(const PeerProfile& alias, const PeerProfile& contact, ByteView secret,
                       const std::string& introductionId, std::int64_t generation)>
        addTemporaryIntroduction =
            [](const PeerProfile&, const PeerProfile&, ByteView, const std::string&, std::int64_t) { return false; };
    std::function<bool(const std::string& peer, const std::string& introductionId)> retireTemporaryIntroduction =
        [](const std::string&, const std::string&) { return false; };
    // Closes the sessions that no longer have conversation consent.
    std::function<void()> expireConversationConsents = [] {};
};

}  // namespace ulvox::transport
