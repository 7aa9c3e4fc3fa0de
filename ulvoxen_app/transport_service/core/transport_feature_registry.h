// TransportFeatureRegistry: where a feature registers the handler for the
// payloads it owns, under the key the receive path sorts them by (a private
// application map's "type"), and removes it again when the feature goes.
//
// A registration is the handle the feature keeps: dropping it removes the
// entry. A later registration under the same key takes over from an earlier
// one (a test's stand-in over the feature's own); the earlier handle's
// disposal then leaves the later entry in place. Handles may outlive the
// registry: they hold it weakly.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "ulvoxen_app/transport_service/core/transport_private_ports.h"

namespace ulvox {
struct AreaVoiceLink;
}  // namespace ulvox

namespace ulvox::transport {

template <typename Handler>
class TransportFeatureRegistry {
    struct Entry {
        std::uint64_t id = 0;
        Handler handler;
    };
    struct Table {
        std::map<std::string, Entry, std::less<>> entries;
        std::uint64_t next = 0;
    };

public:
    class Registration {
    public:
        Registration() = default;
        Registration(Registration&& other) noexcept
            : m_table(std::move(other.m_table)), m_key(std::move(other.m_key)), m_id(other.m_id) {
            other.m_table.reset();
        }
        Registration& operator=(Registration&& other) noexcept {
            if (this != &other) {
                reset();
                m_table = std::move(other.m_table);
                m_key = std::move(other.m_key);
                m_id = other.m_id;
                other.m_table.reset();
            }
            return *this;
        }
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        ~Registration() { reset(); }

        void reset() {
            if (const auto table = m_table.lock()) {
                const auto found = table->entries.find(m_key);
                if (found != table->entries.end() && found->second.id == m_id) table->entries.erase(found);
            }
            m_table.reset();
        }

    private:
        friend class TransportFeatureRegistry;
        Registration(std::weak_ptr<Table> table, std::string key, std::uint64_t id)
            : m_table(std::move(table)), m_key(std::move(key)), m_id(id) {}

        std::weak_ptr<Table> m_table;
        std::string m_key;
        std::uint64_t m_id = 0;
    };

    [[nodiscard]] Registration add(std::string key, Handler handler) {
        const std::uint64_t id = ++m_table->next;
        m_table->entries.insert_or_assign(key, Entry{id, std::move(handler)});
        return Registration(m_table, std::move(key), id);
    }

    // A copy of the handler under the key, empty when none is registered: the
    // caller keeps it while it runs, even if the feature goes meanwhile.
    Handler find(std::string_view key) const {
        const auto found = m_table->entries.find(key);
        return found == m_table->entries.end() ? Handler() : found->second.handler;
    }

private:
    std::shared_ptr<Table> m_table = std::make_shared<Table>();
};

// The features that take a contact's private application map, and those that
// answer whether they admitted it, by the map's "type".
using PrivateFeatureReceivers = TransportFeatureRegistry<PrivateFeatureReceiver>;
using PrivateFeatureAdmissions = TransportFeatureRegistry<PrivateFeatureAdmission>;
// The admission of a private transfer control request for the talkie Opus
// transfer (a map whose "fastLane" method is "talkieOpusTransfer"): the
// Opus repair's, ahead of every "type".
inline constexpr const char* kOpusRepairRequest = "fastLane.talkieOpusTransfer";
// A feature that takes a whole private binary frame of its own type (a
// contact card's committed message), by the frame's name.
using PrivateFrameReceiver = std::function<QCoro::Task<void>(PeerProfile sender, Bytes frame, PrivateDelivery delivery)>;
using PrivateFrameReceivers = TransportFeatureRegistry<PrivateFrameReceiver>;

// A feature carried as a prefixed text payload (a group's "GROUP:" text):
// whether it takes payloads now, and the receive of the body after the
// prefix with the checks of the path that carried it.
struct FeaturePayloadRoute {
    // Set for the Bitchat private tunnel: whether the delivery may still be
    // admitted.
    std::function<bool()> tunnelAdmission;
    // Whether the session or mesh delivery that carried it is current.
    std::function<bool()> reactionIngressCurrent;
};
struct FeaturePayloadReceiver {
    std::function<bool()> ready;
    std::function<QCoro::Task<void>(PeerProfile sender, Bytes body, FeaturePayloadRoute route)> receive;
};
using FeaturePayloadReceivers = TransportFeatureRegistry<FeaturePayloadReceiver>;

// The social profile, which takes a "profile" map with the audience the
// dispatcher read for its sender.
using PrivateProfileReceiver = std::function<QCoro::Task<void>(PeerProfile sender, ValueMap map,
                                                               PrivateDelivery delivery,
                                                               PrivateProfileAudience audience)>;
using PrivateProfileReceivers = TransportFeatureRegistry<PrivateProfileReceiver>;

// The beacon radio, which owns every mesh delivery while it is current,
// under kBeaconReceiver.
inline constexpr const char* kBeaconReceiver = "beacon";
struct BeaconReceiver {
    std::function<bool()> current;
    std::function<QCoro::Task<void>(MeshPeer peer, Bytes bytes)> receive;
};
using BeaconReceivers = TransportFeatureRegistry<BeaconReceiver>;

// A feature of the mesh's pairing-exchange frames that are its own (the
// gatherings' exchange frames, under kGatheringExchange), handed on without
// waiting.
inline constexpr const char* kGatheringExchange = "gatheringExchange";
using MeshExchangeReceiver = std::function<void(MeshPeer peer, ValueMap frame)>;
using MeshExchangeReceivers = TransportFeatureRegistry<MeshExchangeReceiver>;
// The features of public application maps a mesh peer sends (the
// gatherings' delegations, group parcels and announcements), by the map's
// "type": the map's payload.
using PublicApplicationReceiver = std::function<QCoro::Task<void>(MeshPeer peer, Value payload)>;
using PublicApplicationReceivers = TransportFeatureRegistry<PublicApplicationReceiver>;
// The features of public binary controls, tried in this order: public
// profile photos (kPublicProfilePhoto), then public social profiles
// (kPublicSocialProfile). The decoder answers none for a frame that is not
// the feature's; a decoded control is the feature's even when it then
// takes nothing.
inline constexpr const char* kPublicProfilePhoto = "publicProfilePhoto";
inline constexpr const char* kPublicSocialProfile = "publicSocialProfile";
struct PublicControlReceiver {
    std::function<std::optional<Value>(ByteView frame)> decode;
    std::function<QCoro::Task<void>(MeshPeer peer, Value control)> receive;
};
using PublicControlReceivers = TransportFeatureRegistry<PublicControlReceiver>;
// Public area voice, under kAreaVoiceReceiver: the author id a public id
// stands for, whether the endpoint takes controls now (attached, area voice
// permitted, active), the link back to the sender a control came from, and
// the endpoint's transfer, which answers over that link. A control it does
// not take is still dropped as its own.
inline constexpr const char* kAreaVoiceReceiver = "areaVoice";
struct AreaVoiceReceiver {
    std::function<std::string(const std::string& publicId)> authorId;
    std::function<bool()> taking;
    std::function<std::optional<AreaVoiceLink>(const MeshPeer& peer)> ingress;
    std::function<QCoro::Task<void>(AreaVoiceLink link, AreaVoiceControl control)> receive;
};
using AreaVoiceReceivers = TransportFeatureRegistry<AreaVoiceReceiver>;

// What a feature captures of a contact's mesh session as a datagram comes
// in, handed on with every payload of it: the contact moments' scope, under
// kMomentScope.
inline constexpr const char* kMomentScope = "moment";
using SessionScopeCapture = std::function<std::optional<std::int64_t>(SecureSession& session)>;
using SessionScopeCaptures = TransportFeatureRegistry<SessionScopeCapture>;

// The features of a direct session's routed application frames, by the
// frame's "type" (DirectFeatureHooks holds them).
// Deferred delivery takes "deferred" frames whole: the sender, the frame,
// whether the attachment still carries it, the session, and that it came
// directly.
using DirectDeferredReceiver = std::function<QCoro::Task<void>(PeerProfile peer, Bytes packet,
                                                               std::function<bool()> current,
                                                               SecureSession* session, bool direct)>;
using DirectDeferredReceivers = TransportFeatureRegistry<DirectDeferredReceiver>;
// Private live video takes "liveVideo" and "liveVideoInvitation" frames,
// both under "liveVideo", without waiting.
using DirectLiveVideoReceiver =
    std::function<void(std::string endpointId, SecureSession& session, Value payload, bool invitation)>;
using DirectLiveVideoReceivers = TransportFeatureRegistry<DirectLiveVideoReceiver>;
// Live talkie takes the signal bytes of "talkieLive" frames; FormatError for
// a bad signal.
using DirectTalkieReceiver = std::function<void(SecureSession& session, Bytes signal)>;
using DirectTalkieReceivers = TransportFeatureRegistry<DirectTalkieReceiver>;

}  // namespace ulvox::transport
