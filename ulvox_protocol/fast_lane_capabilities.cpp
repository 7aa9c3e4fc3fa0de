/*
 * Turns a device's fast-lane abilities into a map of names and back, picks the ordered media that
 * two sets of abilities allow, and remembers per peer which Wi-Fi Aware role to take. The name
 * functions serve both directions: writing calls them, and reading compares a peer's text with the
 * name of each member. The selection works only from its arguments and keeps no state. The role
 * memory does keep state: an update replaces the peer's whole entry and puts it last, so the entry
 * at the front is the first to go.
 */
#include "ulvox_protocol/fast_lane_capabilities.h"

#include <algorithm>

#include "ulvox_protocol/errors.h"

namespace ulvox {

namespace {

constexpr const char* kInvalidCapabilities = "Invalid private fast-lane capabilities";

template <typename Enum, std::size_t N>
std::optional<Enum> byName(const std::array<Enum, N>& members, const char* (*nameOf)(Enum), const Value& value) {
    // A value that is no text gives the same empty result as an unknown name; the caller decides
    // whether that is an error (platform) or is skipped (lists).
    const auto* text = value.text();
    if (text == nullptr) return std::nullopt;
    for (const Enum member : members) {
        if (*text == nameOf(member)) return member;
    }
    return std::nullopt;
}

// The members named in a peer's list; anything it does not name is dropped.
template <typename Enum, std::size_t N>
std::set<Enum> namedMembers(const std::array<Enum, N>& members, const char* (*nameOf)(Enum), const Value::List& list) {
    // A set, so a name the peer repeats counts once and the order it sent is lost.
    std::set<Enum> found;
    for (const auto& item : list) {
        if (const auto member = byName(members, nameOf, item)) found.insert(*member);
    }
    return found;
}

// Names come out in enumeration order, so equal sets always give equal lists.
template <typename Enum>
Value::List nameList(const std::set<Enum>& members, const char* (*nameOf)(Enum)) {
    Value::List names;
    names.reserve(members.size());
    for (const Enum member : members) names.emplace_back(nameOf(member));
    return names;
}

}  // namespace

// Peers exchange these strings, so changing one breaks reading on the other side. A new member
// needs a case here and a place in kFastLanePlatforms, because reading tries only the members of
// that array.
const char* fastLanePlatformName(FastLanePlatform platform) {
    switch (platform) {
        case FastLanePlatform::android: return "android";
        case FastLanePlatform::apple: return "apple";
        case FastLanePlatform::windows: return "windows";
        case FastLanePlatform::linux: return "linux";
        case FastLanePlatform::web: return "web";
    }
    return "unknown";
}

// Also the spelling of "medium" in an offer, so a change here reaches the negotiation messages
// too.
const char* fastLaneMediumName(FastLaneMedium medium) {
    switch (medium) {
        case FastLaneMedium::applePeerToPeer: return "applePeerToPeer";
        case FastLaneMedium::lan: return "lan";
        case FastLaneMedium::nearby: return "nearby";
        case FastLaneMedium::wifiAware: return "wifiAware";
        case FastLaneMedium::hotspot: return "hotspot";
    }
    return "unknown";
}

const char* fastLaneAwareModeName(FastLaneAwareMode mode) {
    switch (mode) {
        case FastLaneAwareMode::androidNan: return "androidNan";
        case FastLaneAwareMode::pairedR4: return "pairedR4";
    }
    return "unknown";
}

FastLaneCapabilities::FastLaneCapabilities(FastLanePlatform platform, std::set<FastLaneMedium> media,
                                           FastLaneCapabilityOptions options)
    : m_platform(platform), m_media(std::move(media)), m_options(std::move(options)) {}

ValueMap FastLaneCapabilities::toPrivateMap() const {
    ValueMap map;
    map.reserve(9);
    map.append("platform", fastLanePlatformName(m_platform));
    map.append("media", nameList(m_media, fastLaneMediumName));
    map.append("awareModes", nameList(m_options.awareModes, fastLaneAwareModeName));
    map.append("googlePlayServices", m_options.googlePlayServices);
    map.append("canHostHotspot", m_options.canHostHotspot);
    map.append("canJoinHotspot", m_options.canJoinHotspot);
    map.append("sharedNetworkInUse", m_options.sharedNetworkInUse);
    map.append("wifiAwareInUse", m_options.wifiAwareInUse);
    map.append("nearbyInUse", m_options.nearbyInUse);
    return map;
}

FastLaneCapabilities FastLaneCapabilities::fromPrivateMap(const ValueMap& map) {
    const auto platform = byName(kFastLanePlatforms, fastLanePlatformName, map.get("platform"));
    const auto* media = map.get("media").list();
    const auto* awareModes = map.get("awareModes").list();
    // Must come before the pointers are followed below. Empty lists pass: such a device is valid
    // and simply shares no medium with its peer.
    if (!platform || media == nullptr || awareModes == nullptr) throw FormatError(kInvalidCapabilities);

    FastLaneCapabilityOptions options;
    options.awareModes = namedMembers(kFastLaneAwareModes, fastLaneAwareModeName, *awareModes);
    options.googlePlayServices = map.get("googlePlayServices").isTrue();
    options.canHostHotspot = map.get("canHostHotspot").isTrue();
    options.canJoinHotspot = map.get("canJoinHotspot").isTrue();
    options.sharedNetworkInUse = map.get("sharedNetworkInUse").isTrue();
    options.wifiAwareInUse = map.get("wifiAwareInUse").isTrue();
    options.nearbyInUse = map.get("nearbyInUse").isTrue();
    return {*platform, namedMembers(kFastLaneMedia, fastLaneMediumName, *media), std::move(options)};
}

FastLaneCapabilities FastLaneCapabilities::fromPrivateMap(const Value& value) {
    const auto* map = value.map();
    if (map == nullptr) throw FormatError(kInvalidCapabilities);
    return fromPrivateMap(*map);
}

// Access facts can end the selection early; after that each medium must be declared by both sides
// and pass its own rule. Every rule treats local and peer alike, so a new condition must also give
// the same answer when the two are swapped.
std::vector<FastLaneMedium> selectFastLaneMedia(const FastLanePeerAccess& access, const FastLaneCapabilities& local,
                                                const FastLaneCapabilities& peer) {
    if (!access.allowed) return {};
    // A restricted device needs the peer to be both verified and authorized; one of the two is not
    // enough.
    if (access.restricted && !(access.verified && access.authorized)) return {};
    const auto& hops = access.routeHops;
    // An unknown route passes this test, but a known count below 1 rules out every medium, lan
    // included.
    if (hops && *hops < 1) return {};

    const bool direct = hops && *hops == 1;
    // Without a known route both direct and near are false, which leaves lan as the only possible
    // medium. Two hops are near but not direct.
    const bool near = hops && *hops <= 2;
    const bool bothAndroid =
        local.platform() == FastLanePlatform::android && peer.platform() == FastLanePlatform::android;
    const bool bothApple = local.platform() == FastLanePlatform::apple && peer.platform() == FastLanePlatform::apple;
    const bool nearbyBusy = local.nearbyInUse() || peer.nearbyInUse();
    const auto commonMode = [&](FastLaneAwareMode mode) {
        return local.awareModes().contains(mode) && peer.awareModes().contains(mode);
    };
    // The paired mode works across platforms, while androidNan counts only between two Android
    // devices even if both sides list it.
    const bool awareOk =
        commonMode(FastLaneAwareMode::pairedR4) || (bothAndroid && commonMode(FastLaneAwareMode::androidNan));
    // One side able to host and the other able to join is enough, in either direction.
    const bool hotspotPair =
        (peer.canHostHotspot() && local.canJoinHotspot()) || (local.canHostHotspot() && peer.canJoinHotspot());

    const auto usable = [&](FastLaneMedium medium) {
        switch (medium) {
            case FastLaneMedium::applePeerToPeer: return direct && bothApple;
            case FastLaneMedium::lan: return true;
            case FastLaneMedium::nearby:
                return near && bothAndroid && local.googlePlayServices() && peer.googlePlayServices() && !nearbyBusy;
            // Two Android devices may be two hops apart; any other pair must be direct. At 2 hops,
            // an Android and an Apple device sharing pairedR4 are therefore refused, and at 1 hop
            // they pass.
            case FastLaneMedium::wifiAware: return near && (bothAndroid || direct) && awareOk && !nearbyBusy;
            case FastLaneMedium::hotspot:
                // The strictest rule: a shared network, Wi-Fi Aware or Nearby already in use on
                // either side excludes the hotspot.
                return direct && !nearbyBusy && !local.sharedNetworkInUse() && !peer.sharedNetworkInUse() &&
                       !local.wifiAwareInUse() && !peer.wifiAwareInUse() && hotspotPair;
        }
        return false;
    };

    std::vector<FastLaneMedium> chosen;
    // The order of kFastLaneMedia is the order of preference, so rearranging that array changes
    // what devices try first.
    for (const FastLaneMedium medium : kFastLaneMedia) {
        if (local.media().contains(medium) && peer.media().contains(medium) && usable(medium)) {
            chosen.push_back(medium);
        }
    }
    return chosen;
}

bool WifiAwareRolePolicy::preferListener(std::string_view peer) const {
    const auto* entry = find(peer);
    return entry != nullptr && entry->preferListener;
}

// With two failures stored, the next one makes 3: the entry becomes {0, true} and the result is
// true. With one stored it becomes 2 and the preference is kept. Once listening is preferred,
// three more failures report true again.
bool WifiAwareRolePolicy::clientFailed(std::string_view peer) {
    const auto* entry = find(peer);
    const int failures = (entry != nullptr ? entry->failures : 0) + 1;
    if (failures >= kFailuresBeforeListening) {
        store(peer, {0, true});
        return true;
    }
    // The new entry is fully built before store runs, which matters because store removes the
    // element that entry points to.
    store(peer, {failures, entry != nullptr && entry->preferListener});
    return false;
}

// A peer not seen before gets an entry as well, and a known one moves to the newest place.
void WifiAwareRolePolicy::connected(std::string_view peer) {
    const auto* entry = find(peer);
    store(peer, {0, entry != nullptr && entry->preferListener});
}

// Clears the preference along with the count, so three new failures are needed before this device
// prefers to listen again.
void WifiAwareRolePolicy::peerRequestsClient(std::string_view peer) { store(peer, {0, false}); }

void WifiAwareRolePolicy::forget(std::string_view peer) {
    std::erase_if(m_entries, [&](const auto& entry) { return entry.first == peer; });
}

// The pointer is good only until m_entries next changes. The scan is linear, over at most
// kMaxPeers entries.
const WifiAwareRolePolicy::Entry* WifiAwareRolePolicy::find(std::string_view peer) const {
    const auto it =
        std::find_if(m_entries.begin(), m_entries.end(), [&](const auto& entry) { return entry.first == peer; });
    return it == m_entries.end() ? nullptr : &it->second;
}

void WifiAwareRolePolicy::store(std::string_view peer, Entry entry) {
    // Copied first: the caller's view may point into the entry removed here.
    std::string key(peer);
    forget(key);
    // The peer's old entry is already gone, so updating a known peer never pushes out another.
    // With 30 others held, the front one is dropped and the size stays 30.
    if (m_entries.size() >= kMaxPeers) m_entries.erase(m_entries.begin());
    m_entries.emplace_back(std::move(key), entry);
}

}  // namespace ulvox
