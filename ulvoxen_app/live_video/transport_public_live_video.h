// TransportPublicLiveVideo: a grown-up user's live video for everybody on
// the same local network. The publishing device hosts a LAN live-video
// listener, signs a notice of it (video id and port) and carries the notice
// in its DNS-SD advertisement as "liveVideo"; other devices list the
// advertisements that carry one and connect to the host as watchers. This
// decides who may publish and watch, keeps the one hosted video (a second
// host first stops the earlier one, so no camera keeps streaming unowned),
// stops it once it stops being current, and keeps the observed videos.
//
// Every check copies what it depends on and latches; the hosted video's
// watcher is a reactive binding over the host's check, so whatever that
// check reads as a property (LAN hosting, the login, the age gate) ends it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QCoroFwd>
#include <QMetaObject>
#include <QProperty>

#include "ulvox_transport/lan/dns_sd_browser.h"

namespace ulvox {

class AgeGateService;
class LanLiveVideoHost;
class LanLiveVideoPeer;
class LanTransport;
class MeshIdentity;

namespace transport {

inline constexpr const char* kLiveVideoRequiresLocalWifi = "Live video requires local Wi-Fi";
inline constexpr const char* kInvalidLiveVideoLanAddress = "Invalid live video LAN address";
inline constexpr const char* kLiveVideoAttribute = "liveVideo";
// A transport that carries no public live video.
inline constexpr const char* kPublicLiveVideoUnavailable = "Public live video unavailable";

struct NearbyLiveVideo {
    std::string publisherAlias;
    std::string name;
    std::string videoId;
    // "ws://" the first numeric local address, the notice's port, then
    // "/ulvox/v1/" and the video id.
    std::string address;
    std::function<bool()> current;
};

class TransportPublicLiveVideo {
public:
    using Check = std::function<bool()>;
    // As many as the LAN discovery keeps services.
    static constexpr std::size_t kMaxObservations = 512;

    // What the live video reads of the transport, implemented by its
    // transport binding; every answer is asked when needed.
    class Ports {
    public:
        virtual ~Ports() = default;

        virtual bool liveMediaSupported() const = 0;
        // Initialized, neither closed nor shutting down.
        virtual bool running() const = 0;
        // A user interface is attached and in the foreground.
        virtual bool foreground() const = 0;
        virtual bool canCommunicate() const = 0;
        virtual bool restricted() const = 0;
        virtual bool discoverable() const = 0;
        virtual std::shared_ptr<AgeGateService> ageGate() const = 0;
        virtual bool publicNoticeAcknowledged() const = 0;
        virtual bool lanHosting() const = 0;
        virtual LanTransport* lan() const = 0;
        virtual std::string localDeviceId() const = 0;
        virtual std::shared_ptr<const MeshIdentity> currentAlias() const = 0;
        virtual bool ownsAlias(const std::string& alias) const = 0;
        virtual bool departed(const std::string& alias) const = 0;
        virtual bool blocked(const std::string& id) const = 0;
        virtual bool muted(const std::string& id) const = 0;
        virtual bool hidden(const std::string& contentId) const = 0;
        virtual std::string areaAuthorId(const std::string& alias) const = 0;
        // The discovered LAN services by service name, in discovery order.
        virtual std::vector<std::pair<std::string, DnsSdDiscoveredService>> discoveredServices() const = 0;
        // Refreshes the LAN advertisement, reporting failures itself.
        virtual QCoro::Task<void> refreshAdvertisement() = 0;
        // Runs work the live video does not await (owned by the transport).
        virtual void start(std::function<QCoro::Task<void>()> work) = 0;
        virtual void warn(const std::string& text) = 0;
    };

    explicit TransportPublicLiveVideo(std::unique_ptr<Ports> ports);
    ~TransportPublicLiveVideo();
    TransportPublicLiveVideo(const TransportPublicLiveVideo&) = delete;
    TransportPublicLiveVideo& operator=(const TransportPublicLiveVideo&) = delete;

    // Live media here, a running foreground transport, a user who may
    // communicate, is discoverable, has unrestricted contacts and an age
    // above 17 both as stored and as computed today from the stored birth
    // date.
    bool publicLiveVideoEntryAllowed() const;
    // The same, and the public-area notice acknowledged.
    bool publicLiveVideoAllowed() const;
    // Allowed, LAN hosting on and the LAN host has a port.
    // UnsupportedError "Local network unavailable" without a LAN transport.
    bool canPublishPublicLiveVideo() const;

    // Hosts the video (stopping one hosted before), signs its notice and
    // advertises it. StateError "Live video requires local Wi-Fi",
    // UnsupportedError "Local network unavailable",
    // MessageAdmissionCancelled once it is no longer current; any failure
    // after the host exists stops it first.
    QCoro::Task<std::shared_ptr<LanLiveVideoHost>> openPublicLiveVideo(
        std::string videoId, std::function<void(const std::shared_ptr<LanLiveVideoHost>&)> onHost,
        std::function<bool(const std::string& alias)> peerFilter, Check current);
    QCoro::Task<void> stopPublicLiveVideo(std::shared_ptr<LanLiveVideoHost> host);
    std::shared_ptr<LanLiveVideoHost> hostedPublicLiveVideo() const;
    // Stops the hosted video, if any, when the interface leaves the
    // foreground and at shutdown; a failure is only reported.
    QCoro::Task<void> stopHostedPublicLiveVideo();
    // The notice the advertisement carries as "liveVideo": the hosted
    // video's while its host is current.
    std::optional<std::string> advertisedNotice() const;

    // The observed videos whose notices verify, of allowed peers, neither
    // hidden nor muted. FormatError "Invalid live video LAN address" when an
    // observation's first address is not a numeric local one.
    QCoro::Task<std::vector<NearbyLiveVideo>> nearbyLiveVideos(Check current);
    // MessageAdmissionCancelled when not current now; UnsupportedError
    // "Local network unavailable" without a LAN transport.
    std::shared_ptr<LanLiveVideoPeer> watchPublicLiveVideo(const NearbyLiveVideo& video, Check current);
    std::optional<std::string> publicLiveVideoWatcherName(const std::string& alias) const;
    // Not an own alias, not departed, neither it nor its author id blocked.
    bool publicVideoPeerAllowed(const std::string& alias) const { return peerAllowed(*m_ports, alias); }
    // The same rule over the ports alone: the group live video admits its
    // viewers by it as well.
    static bool peerAllowed(const Ports& ports, const std::string& alias);

    // A resolved service of the own type, after the discovery's own checks.
    // A new service beyond kMaxObservations, once the lost ones are pruned,
    // is not observed.
    void observeLiveVideo(const std::string& serviceName, const DnsSdDiscoveredService& service);
    void pruneLiveVideoObservations();
    std::size_t observations() const { return m_observed.size(); }
    std::int64_t observationRevision() const { return m_revision.value(); }
    // Screens that list nearby videos watch it through its bindable.
    QBindable<std::int64_t> bindableObservationRevision() { return QBindable<std::int64_t>(&m_revision); }

private:
    struct Observed {
        std::string id;
        std::string name;
        std::string notice;
        std::set<std::string> addresses;
        std::vector<std::string> ordered;
    };
    struct Hosted {
        std::shared_ptr<LanLiveVideoHost> host;
        std::string notice;
        QProperty<bool> current;
        QPropertyNotifier watcher;
    };

    struct PeerWatch {
        std::weak_ptr<LanLiveVideoPeer> peer;
        QProperty<bool> current;
        QPropertyNotifier watcher;
        QMetaObject::Connection ended;
    };

    bool ageAllowed() const;
    QCoro::Task<void> stopIfHosted(std::shared_ptr<LanLiveVideoHost> host);
    // The latching check of a public live video choice.
    Check choice(Check current) const;
    QCoro::Task<void> closeHost(std::shared_ptr<LanLiveVideoHost> host, bool refresh);

    std::unique_ptr<Ports> m_ports;
    std::map<std::string, std::shared_ptr<const Observed>> m_observed;
    QProperty<std::int64_t> m_revision{0};
    std::unique_ptr<Hosted> m_hosted;
    std::vector<std::unique_ptr<PeerWatch>> m_watches;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace transport
}  // namespace ulvox
