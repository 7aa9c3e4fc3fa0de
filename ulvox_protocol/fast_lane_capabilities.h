// Fast lanes for large transfers: what media a device can use now
// (FastLaneCapabilities, exchanged as a private map inside the session), the
// ordered list of media two devices try (selectFastLaneMedia, the same on both
// sides from the same facts) and the per-peer Wi-Fi Aware role memory
// (WifiAwareRolePolicy). Pure logic: radios and attempts live elsewhere.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ulvox_protocol/value.h"

// GNU dialects predefine the macro "linux"; the project builds strict C++20.
#if defined(linux)
#error "fast_lane_capabilities.h needs strict ISO C++ (the macro linux is defined)"
#endif

namespace ulvox {

// Each member travels as its name; lists of them are read in this order.
enum class FastLanePlatform : std::uint8_t { android, apple, windows, linux, web };
enum class FastLaneMedium : std::uint8_t { applePeerToPeer, lan, nearby, wifiAware, hotspot };
enum class FastLaneAwareMode : std::uint8_t { androidNan, pairedR4 };

inline constexpr std::array kFastLanePlatforms{FastLanePlatform::android, FastLanePlatform::apple,
                                               FastLanePlatform::windows, FastLanePlatform::linux,
                                               FastLanePlatform::web};
inline constexpr std::array kFastLaneMedia{FastLaneMedium::applePeerToPeer, FastLaneMedium::lan, FastLaneMedium::nearby,
                                           FastLaneMedium::wifiAware, FastLaneMedium::hotspot};
inline constexpr std::array kFastLaneAwareModes{FastLaneAwareMode::androidNan, FastLaneAwareMode::pairedR4};

const char* fastLanePlatformName(FastLanePlatform platform);
const char* fastLaneMediumName(FastLaneMedium medium);
const char* fastLaneAwareModeName(FastLaneAwareMode mode);

// What a device declares beside its platform and media; all off by default.
struct FastLaneCapabilityOptions {
    std::set<FastLaneAwareMode> awareModes{};
    // The platform's Nearby service is available.
    bool googlePlayServices = false;
    bool canHostHotspot = false;
    bool canJoinHotspot = false;
    // A hosted or joined shared network is in use now.
    bool sharedNetworkInUse = false;
    bool wifiAwareInUse = false;
    bool nearbyInUse = false;

    bool operator==(const FastLaneCapabilityOptions&) const = default;
};

// An immutable value: the sets are the object's own copies, iterated in
// enumeration order.
class FastLaneCapabilities {
public:
    FastLaneCapabilities(FastLanePlatform platform, std::set<FastLaneMedium> media,
                         FastLaneCapabilityOptions options = {});

    FastLanePlatform platform() const { return m_platform; }
    const std::set<FastLaneMedium>& media() const { return m_media; }
    const std::set<FastLaneAwareMode>& awareModes() const { return m_options.awareModes; }
    bool googlePlayServices() const { return m_options.googlePlayServices; }
    bool canHostHotspot() const { return m_options.canHostHotspot; }
    bool canJoinHotspot() const { return m_options.canJoinHotspot; }
    bool sharedNetworkInUse() const { return m_options.sharedNetworkInUse; }
    bool wifiAwareInUse() const { return m_options.wifiAwareInUse; }
    bool nearbyInUse() const { return m_options.nearbyInUse; }

    // "platform", "media", "awareModes" and the six flags, all always present.
    ValueMap toPrivateMap() const;

    // A peer's map. Throws FormatError "Invalid private fast-lane
    // capabilities" when it is no map, "platform" names no platform, or
    // "media" or "awareModes" is not a list. Unknown names in the lists are
    // dropped; a flag is set only by exactly true.
    static FastLaneCapabilities fromPrivateMap(const ValueMap& map);
    static FastLaneCapabilities fromPrivateMap(const Value& value);

    bool operator==(const FastLaneCapabilities&) const = default;

private:
    FastLanePlatform m_platform;
    std::set<FastLaneMedium> m_media;
    FastLaneCapabilityOptions m_options;
};

// What the transport service knows of the peer when a fast lane is asked for.
// The peer's identity key (the public id of its identity as known now)
// travels with the facts, so an attempt can tell when the contact changed.
struct FastLanePeerAccess {
    std::string identityKey{};
    // The transport service's verdict that the peer may use a fast lane now.
    bool allowed = false;
    // Contact access is restricted on this device.
    bool restricted = false;
    bool authorized = false;
    bool verified = false;
    // Hops of the known mesh route to the peer; none when no route is known.
    std::optional<std::int64_t> routeHops{};
};

// The media to try, in order; empty when none may be used. Symmetric in the
// two capability sets, so both devices derive the same list.
std::vector<FastLaneMedium> selectFastLaneMedia(const FastLanePeerAccess& access, const FastLaneCapabilities& local,
                                                const FastLaneCapabilities& peer);

// Remembers, per peer, whether this device should listen in Wi-Fi Aware
// after failing as a client three times in a row. Holds the 30 peers set
// most recently.
class WifiAwareRolePolicy {
public:
    static constexpr std::size_t kMaxPeers = 30;
    static constexpr int kFailuresBeforeListening = 3;

    bool preferListener(std::string_view peer) const;
    // Counts a failed client attempt; true when this one made the device
    // switch to listening (the count then starts again).
    bool clientFailed(std::string_view peer);
    // A connection succeeded: the failure count starts again, the preference
    // stays.
    void connected(std::string_view peer);
    // The peer wants this device as the client.
    void peerRequestsClient(std::string_view peer);
    void forget(std::string_view peer);

    std::size_t size() const { return m_entries.size(); }

private:
    struct Entry {
        int failures = 0;
        bool preferListener = false;
    };

    const Entry* find(std::string_view peer) const;
    void store(std::string_view peer, Entry entry);

    // Oldest first.
    std::vector<std::pair<std::string, Entry>> m_entries;
};

}  // namespace ulvox
