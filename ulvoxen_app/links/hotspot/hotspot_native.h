// The application's handle on temporary Wi-Fi networks: whether this device
// can host or join one, raising one (hosting) or joining one (joining) for an
// attempt token, releasing it, and hearing of tokens whose network the
// operating system took away. The native shell makes the network's name and
// password when it hosts; a joining device learns them from its peer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/hotspot_parameters.h"

namespace ulvox {

inline constexpr const char* kHotspotChannel = "fr.korvaldi.ulvoxen/hotspot";
inline constexpr const char* kHotspotUnavailableOrOwned = "Hotspot unavailable or already owned";
inline constexpr const char* kHotspotPreparationCancelled = "Hotspot preparation cancelled";
inline constexpr const char* kInvalidLocalHotspotNetwork = "Invalid local hotspot network";
inline constexpr const char* kInvalidLocalHotspotProxy = "Invalid local hotspot proxy";
inline constexpr const char* kInvalidJoinedHotspotInterface = "Invalid joined hotspot interface";
inline constexpr std::size_t kHotspotProxySecretSize = 32;

struct HotspotNativeState {
    bool canHost = false;
    bool canJoin = false;
    bool operator==(const HotspotNativeState&) const = default;
};

// A network this device hosts. The password lives in wiped memory; copies of
// the network share it and the last one wipes it.
class HotspotHostNetwork {
public:
    // FormatError "Invalid local hotspot network" unless the SSID and the
    // password follow the hotspot rules and there is at least one address,
    // each a hotspot address.
    HotspotHostNetwork(std::string ssid, const std::string& password, std::set<std::string> addresses);

    const std::string& ssid() const { return m_ssid; }
    // A plain copy, for the one place that needs the text (a QR code, the
    // parameters sent inside the private session).
    std::string password() const;
    const std::set<std::string>& addresses() const { return m_addresses; }

private:
    std::string m_ssid;
    std::shared_ptr<const SecretBytes> m_password;
    std::set<std::string> m_addresses;
};

// How to reach the host from a joined network: a local proxy of the shell
// (port and 32-byte secret) or a source address to bind to. The connector
// checks the combination; the secret lives in wiped memory.
struct HotspotJoinedNetwork {
    std::optional<std::int64_t> proxyPort;
    std::shared_ptr<const SecretBytes> proxySecret;
    std::optional<std::string> sourceAddress;
};

// A broadcast of tokens whose network was lost, delivered synchronously to
// every listener in the order they subscribed. Ends once, after which it
// delivers nothing more.
class HotspotLostTokens {
public:
    using Listener = std::function<void(const std::string& token)>;
    using EndListener = std::function<void()>;

    HotspotLostTokens() = default;
    HotspotLostTokens(const HotspotLostTokens&) = delete;
    HotspotLostTokens& operator=(const HotspotLostTokens&) = delete;

    // Dropping the returned handle (or calling reset on it) unsubscribes.
    std::shared_ptr<void> listen(Listener onToken, EndListener onEnded = {});
    void add(const std::string& token);
    void end();
    bool ended() const { return m_ended; }
    std::size_t listenerCount() const { return m_entries->size(); }

private:
    struct Entry {
        Listener onToken;
        EndListener onEnded;
    };
    std::shared_ptr<std::map<std::uint64_t, Entry>> m_entries = std::make_shared<std::map<std::uint64_t, Entry>>();
    std::uint64_t m_next = 0;
    bool m_ended = false;
};

class HotspotNative {
public:
    virtual ~HotspotNative();

    virtual QCoro::Task<HotspotNativeState> state() = 0;
    virtual QCoro::Task<HotspotHostNetwork> host(std::string token) = 0;
    virtual QCoro::Task<HotspotJoinedNetwork> join(std::string token, HotspotParameters parameters) = 0;
    virtual QCoro::Task<void> stop(std::string token) = 0;
    virtual HotspotLostTokens& lostTokens() = 0;
    virtual QCoro::Task<void> close() = 0;
};

}  // namespace ulvox
