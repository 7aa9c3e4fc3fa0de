/*
 * Hosts one public live video on the local network, keeps the videos that discovered services
 * announce, and connects to them as a viewer. The public-video conditions are read afresh on each
 * call, while choice fixes device, age data and alias at the start and gives a check that stays
 * false once it failed; opening, listing and watching build their own checks on it. The hosted
 * record is set by opening and cleared by stopping, and the advertisement is refreshed after
 * either, since it takes its notice from that record. Announcements are stored by service name,
 * and their notices are read only when the videos are listed.
 */
#include "ulvoxen_app/live_video/transport_public_live_video.h"

#include <algorithm>
#include <exception>

#include <QCoreApplication>
#include <QCoroTask>
#include <QMetaObject>
#include <QObject>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/media/live_video_lan_notice.h"
#include "ulvox_protocol/media/local_media_policy.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/lan/lan_live_video.h"
#include "ulvox_transport/lan/lan_transport.h"
#include "ulvoxen_app/contact_book/age/age_gate_service.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/transport_service/core/transport_texts.h"

namespace ulvox::transport {

namespace {

// Compared with a strict greater-than: 17 is refused and 18 is accepted.
constexpr int kAdultAfter = 17;

// An empty function counts as a refusal; calling it would throw.
bool videoHolds(const std::function<bool()>& check) { return check && check(); }

// Once false, false for good.
std::function<bool()> latching(std::function<bool()> check) {
    // The flag is shared by the copies of the returned function, so a failure seen through one
    // copy ends them all. After it the wrapped check is not run again.
    auto failed = std::make_shared<bool>(false);
    return [failed, check = std::move(check)] {
        if (*failed) return false;
        if (check && check()) return true;
        *failed = true;
        return false;
    };
}

bool numericLocal(const std::string& address) { return LocalMediaPolicy::localAddress(address, false, true); }

// The colons of an IPv6 literal would be read as the start of the port in a URI, so a:b becomes
// [a:b]; an address without a colon stays as it is.
std::string uriHost(const std::string& address) {
    return address.find(':') == std::string::npos ? address : "[" + address + "]";
}

}  // namespace

TransportPublicLiveVideo::TransportPublicLiveVideo(std::unique_ptr<Ports> ports) : m_ports(std::move(ports)) {}

TransportPublicLiveVideo::~TransportPublicLiveVideo() {
    *m_alive = false;
    // The peers are shared with their callers and may outlive this object. Their ended handlers
    // hold a bare this, so they are cut before the members go.
    for (const auto& watch : m_watches) QObject::disconnect(watch->ended);
}

// Missing data refuses: the decision must be settled and both birth date and age present. A stored
// 18 is refused while today's computed age is 17, and a stored 18 is also refused once the
// computed age is 19, until the stored value is brought up to date.
bool TransportPublicLiveVideo::ageAllowed() const {
    const std::shared_ptr<AgeGateService> gate = m_ports->ageGate();
    if (!gate || !gate->decisionSettled()) return false;
    const std::optional<QDate> born = gate->birthDate.value();
    const std::optional<int> age = gate->age.value();
    // An age stored before a birthday that has not come yet this year is
    // one too many: the age computed today decides as well.
    return born && age && *age > kAdultAfter && *age == gate->ageToday(*born);
}

bool TransportPublicLiveVideo::publicLiveVideoEntryAllowed() const {
    return m_ports->liveMediaSupported() && m_ports->running() && m_ports->foreground() &&
           m_ports->canCommunicate() && !m_ports->restricted() && m_ports->discoverable() &&
           ageAllowed();
}

// Kept apart from the entry conditions so that entry can be allowed while the notice is still
// unacknowledged. Opening, listing and the checks from choice require this stricter form.
bool TransportPublicLiveVideo::publicLiveVideoAllowed() const {
    return publicLiveVideoEntryAllowed() && m_ports->publicNoticeAcknowledged();
}

// A missing LAN transport is thrown, while the other unmet conditions answer false, so callers
// have to handle both.
bool TransportPublicLiveVideo::canPublishPublicLiveVideo() const {
    LanTransport* lan = m_ports->lan();
    if (lan == nullptr) throw UnsupportedError(kLocalNetworkUnavailable);
    return publicLiveVideoAllowed() && m_ports->lanHosting() && lan->port().has_value();
}

// Copies the device id, the age gate with its values and the alias at the moment of the call; the
// returned check requires them unchanged. A change that is undone again ends the check only if it
// was asked in between.
TransportPublicLiveVideo::Check TransportPublicLiveVideo::choice(Check current) const {
    const std::string device = m_ports->localDeviceId();
    const std::shared_ptr<AgeGateService> gate = m_ports->ageGate();
    const auto access = gate ? std::optional<AgeAccess>(gate->access.value()) : std::nullopt;
    const auto born = gate ? gate->birthDate.value() : std::nullopt;
    const auto age = gate ? gate->age.value() : std::nullopt;
    const std::shared_ptr<const MeshIdentity> alias = m_ports->currentAlias();
    const std::weak_ptr<bool> alive = m_alive;
    return latching([this, alive, current = std::move(current), device, gate, access, born, age, alias] {
        if (alive.expired() || !publicLiveVideoAllowed() || !videoHolds(current)) return false;
        if (m_ports->localDeviceId() != device) return false;
        const std::shared_ptr<AgeGateService> now = m_ports->ageGate();
        // The gate is compared by address, and so is the alias below. The captured shared pointers
        // keep the old objects alive, so a new one cannot turn up at the same address and pass for
        // the old.
        if (now != gate || !gate || gate->access.value() != access || gate->birthDate.value() != born ||
            gate->age.value() != age) {
            return false;
        }
        return m_ports->currentAlias() == alias;
    });
}

// A block may be set on the alias itself or on the author id it maps to, so both are looked up.
bool TransportPublicLiveVideo::peerAllowed(const Ports& ports, const std::string& alias) {
    if (ports.ownsAlias(alias) || ports.departed(alias)) return false;
    if (ports.blocked(alias)) return false;
    const std::string author = ports.areaAuthorId(alias);
    return !ports.blocked(author);
}

// Refuses early, stops an earlier video, starts the host, then lists its addresses, stores it and
// refreshes the advertisement. Conditions can change during each wait, so the host's check is
// asked again after them. A failure once the host exists stops that host and is passed on to the
// caller.
QCoro::Task<std::shared_ptr<LanLiveVideoHost>> TransportPublicLiveVideo::openPublicLiveVideo(
    std::string videoId, std::function<void(const std::shared_ptr<LanLiveVideoHost>&)> onHost,
    std::function<bool(const std::string& alias)> peerFilter, Check current) {
    if (!publicLiveVideoAllowed() || !m_ports->lanHosting()) throw StateError(kLiveVideoRequiresLocalWifi);
    LanTransport* lan = m_ports->lan();
    if (lan == nullptr) throw UnsupportedError(kLocalNetworkUnavailable);
    if (!lan->port()) throw StateError(kLiveVideoRequiresLocalWifi);
    // One public video at a time: the earlier host would otherwise keep
    // streaming the camera with nothing left to stop it.
    if (m_hosted) {
        auto stopping = stopPublicLiveVideo(m_hosted->host);
        co_await stopping;
    }
    // Stopping the earlier video may have suspended, so the transport and its port are fetched
    // again and not carried over from before the wait.
    lan = m_ports->lan();
    if (lan == nullptr) throw UnsupportedError(kLocalNetworkUnavailable);
    const std::optional<std::uint16_t> port = lan->port();
    if (!port) throw StateError(kLiveVideoRequiresLocalWifi);
    // Made after that wait, so the device, age data and alias it fixes are those in force when the
    // host starts.
    const Check chosen = choice(std::move(current));
    const std::weak_ptr<bool> alive = m_alive;
    // Also fixes the listening port, because viewers take the port from the notice: if the
    // listener moves from port 5000 to 5001, the host stops being current.
    Check hostCurrent = [this, alive, chosen, port] {
        if (alive.expired() || !chosen() || !m_ports->lanHosting()) return false;
        LanTransport* now = m_ports->lan();
        return now != nullptr && now->port() == port;
    };
    // The caller's filter can only narrow the choice, as it is asked after the public rules.
    // Without a filter those rules decide alone.
    std::function<bool(const std::string&)> admission = [this, alive,
                                                         peerFilter = std::move(peerFilter)](const std::string& alias) {
        return !alive.expired() && publicVideoPeerAllowed(alias) && (!peerFilter || peerFilter(alias));
    };
    auto hosting = lan->hostLiveVideo(std::move(admission), m_ports->currentAlias(),
                                      std::move(videoId), std::move(hostCurrent));
    std::shared_ptr<LanLiveVideoHost> host = co_await hosting;
    std::exception_ptr failure;
    try {
        auto listing = host->addresses();
        const std::vector<std::string> addresses = co_await listing;
        if (addresses.empty()) throw StateError(kLiveVideoRequiresLocalWifi);
        if (!host->current()) throw MessageAdmissionCancelled();
        // The caller sees the host before it is stored or advertised. The callback may itself end
        // the video, which is why the check follows it at once.
        if (onHost) onHost(host);
        if (!host->current()) throw MessageAdmissionCancelled();
        std::string notice = host->notice();
        if (!host->current()) throw MessageAdmissionCancelled();
        if (m_hosted) {
            // Another opening hosted meanwhile; it goes as the first did.
            auto stopping = stopPublicLiveVideo(m_hosted->host);
            co_await stopping;
        }
        m_hosted = std::make_unique<Hosted>();
        m_hosted->host = host;
        m_hosted->notice = std::move(notice);
        // The binding holds the host strongly and is evaluated again when a property it read
        // changes, so the end of the host is noticed without polling.
        m_hosted->current.setBinding([host] { return host->current(); });
        m_hosted->watcher = m_hosted->current.addNotifier([this, alive, host] {
            // Passes over a notification for a host that has since been replaced, and one that
            // finds the video still current.
            if (alive.expired() || !m_hosted || m_hosted->host != host || m_hosted->current.value()) return;
            // Stopped from the loop, after this notification: the stop
            // destroys the property that notifies, and a property destroyed
            // inside its own notification keeps its binding (and the host
            // the binding holds) for ever.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [this, alive, host] {
                    if (alive.expired()) return;
                    // Another video may be hosted by the time the queued call runs; stopIfHosted
                    // compares the host again and then does nothing.
                    m_ports->start([this, host] { return stopIfHosted(host); });
                },
                Qt::QueuedConnection);
        });
        // Must come after the record is stored, because advertisedNotice reads the notice from
        // there.
        auto refreshing = m_ports->refreshAdvertisement();
        co_await refreshing;
        if (!host->current()) throw MessageAdmissionCancelled();
        co_return host;
    } catch (...) {
        // C++ does not allow co_await inside a catch handler, so the exception is kept and the
        // cleanup runs after the block.
        failure = std::current_exception();
    }
    try {
        // Also covers a host that was never stored: it is closed and the advertisement is left
        // alone. An error in this cleanup is only reported, so the caller gets the first failure.
        auto stopping = stopPublicLiveVideo(host);
        co_await stopping;
    } catch (const std::exception& error) {
        m_ports->warn(std::string("Public live video not stopped: ") + error.what());
    }
    std::rethrow_exception(failure);
}

QCoro::Task<void> TransportPublicLiveVideo::stopHostedPublicLiveVideo() {
    if (!m_hosted) co_return;
    auto stopping = stopIfHosted(m_hosted->host);
    co_await stopping;
}

// For stops that nobody waits on with an error handler: a host that is no longer the hosted one is
// left alone, and a standard exception becomes a warning.
QCoro::Task<void> TransportPublicLiveVideo::stopIfHosted(std::shared_ptr<LanLiveVideoHost> host) {
    if (!m_hosted || m_hosted->host != host) co_return;
    try {
        auto stopping = stopPublicLiveVideo(std::move(host));
        co_await stopping;
    } catch (const std::exception& error) {
        m_ports->warn(std::string("Public live video not stopped: ") + error.what());
    }
}

// Takes the host by value because callers pass the pointer inside m_hosted, which is destroyed
// below while the host is still needed.
QCoro::Task<void> TransportPublicLiveVideo::stopPublicLiveVideo(std::shared_ptr<LanLiveVideoHost> host) {
    if (!host) co_return;
    const bool hosted = m_hosted && m_hosted->host == host;
    // Cleared before the first wait, so the refreshed advertisement finds no notice and a second
    // stop of the same host does not refresh again.
    if (hosted) m_hosted.reset();
    const SharedResult<void> closing = host->close();
    std::optional<SharedResult<void>> refreshing;
    if (hosted) {
        // Started before the close is awaited, so the notice does not stay advertised for as long
        // as the close takes.
        refreshing = SharedResult<void>::fromTask(m_ports->refreshAdvertisement());
    }
    std::exception_ptr failure;
    try {
        co_await closing;
    } catch (...) {
        failure = std::current_exception();
    }
    // Awaited even when the close failed; the close error is thrown only afterwards.
    if (refreshing) co_await *refreshing;
    if (failure) std::rethrow_exception(failure);
}

std::shared_ptr<LanLiveVideoHost> TransportPublicLiveVideo::hostedPublicLiveVideo() const {
    return m_hosted ? m_hosted->host : nullptr;
}

std::optional<std::string> TransportPublicLiveVideo::advertisedNotice() const {
    // The host is asked directly because its stop is queued: between the end of the video and that
    // stop the record still exists, but its notice is already withheld.
    if (!m_hosted || !m_hosted->host->current()) return std::nullopt;
    return m_hosted->notice;
}

// Stores, replaces or removes the entry of one service. A service that has lost its notice, has
// become invisible or has no usable address left loses its entry, so its video disappears from the
// next listing.
void TransportPublicLiveVideo::observeLiveVideo(const std::string& serviceName, const DnsSdDiscoveredService& service) {
    const std::string* id = service.attribute("id");
    const std::string* notice = service.attribute(kLiveVideoAttribute);
    const std::string* visible = service.attribute("visible");
    std::vector<std::string> ordered;
    // A missing visible attribute counts as visible; only the exact text "false" hides the
    // service.
    const bool candidate = !m_ports->restricted() && id != nullptr && notice != nullptr &&
                           (visible == nullptr || *visible != "false");
    if (candidate) {
        for (const std::string& address : service.addresses) {
            // Keeps the announced order and drops repeats, so A, B, A becomes A, B. The order
            // matters because the first address is the one offered for connecting.
            if (numericLocal(address) && std::find(ordered.begin(), ordered.end(), address) == ordered.end()) {
                ordered.push_back(address);
            }
        }
    }
    if (ordered.empty()) {
        if (m_observed.erase(serviceName) > 0) m_revision = m_revision.value() + 1;
        return;
    }
    // A change is stored as a new object and never written into the old one: the checks of videos
    // already listed compare the object's address and thereby go stale.
    auto observed = std::make_shared<Observed>();
    observed->id = *id;
    const std::string* name = service.attribute("name");
    observed->name = name != nullptr ? *name : service.name;
    observed->notice = *notice;
    observed->addresses = std::set<std::string>(ordered.begin(), ordered.end());
    observed->ordered = std::move(ordered);
    // The limit concerns only names not yet stored, so a known service can still be updated when
    // the table is full. Pruning is tried first, and the newcomer is dropped if that frees no
    // place.
    if (!m_observed.contains(serviceName) && m_observed.size() >= kMaxObservations) {
        pruneLiveVideoObservations();
        if (m_observed.size() >= kMaxObservations) return;
    }
    const auto stored = m_observed.find(serviceName);
    // Addresses are compared as sets, so a mere reordering is no change: an entry stored with A, B
    // stays when B, A is announced, and A remains its first address. Listed videos and watches
    // therefore survive it.
    if (stored != m_observed.end() && stored->second->id == observed->id &&
        stored->second->notice == observed->notice && stored->second->name == observed->name &&
        stored->second->addresses == observed->addresses) {
        return;
    }
    m_observed.insert_or_assign(serviceName, std::move(observed));
    m_revision = m_revision.value() + 1;
}

void TransportPublicLiveVideo::pruneLiveVideoObservations() {
    const std::size_t before = m_observed.size();
    if (m_ports->restricted()) {
        m_observed.clear();
    } else {
        std::set<std::string> names;
        for (const auto& entry : m_ports->discoveredServices()) names.insert(entry.first);
        std::erase_if(m_observed, [&names](const auto& entry) { return !names.contains(entry.first); });
    }
    // Entries are only removed here, so an equal size means nothing changed and watchers of the
    // revision are not woken.
    if (m_observed.size() != before) m_revision = m_revision.value() + 1;
}

QCoro::Task<std::vector<NearbyLiveVideo>> TransportPublicLiveVideo::nearbyLiveVideos(Check current) {
    std::vector<NearbyLiveVideo> videos;
    if (!publicLiveVideoAllowed()) co_return videos;
    const Check chosen = choice(std::move(current));
    // The copy shares the entries but not the map, so the loop stays valid if a check called
    // inside it leads to a change of the stored table.
    const auto copied = m_observed;
    const std::weak_ptr<bool> alive = m_alive;
    for (const auto& [serviceName, entry] : copied) {
        const std::string name = serviceName;
        const std::shared_ptr<const Observed> observed = entry;
        // Reading the revision makes a property binding that evaluates this check depend on the
        // table, which is a plain map and notifies nobody. That is how a watch notices that its
        // service has gone or changed.
        const Check still = [this, alive, chosen, name, observed] {
            if (alive.expired()) return false;
            (void)m_revision.value();
            const auto stored = m_observed.find(name);
            return chosen() && stored != m_observed.end() && stored->second == observed &&
                   publicVideoPeerAllowed(observed->id);
        };
        if (!still()) continue;
        const std::optional<LiveVideoLanNotice> notice = LiveVideoLanNotice::read(observed->notice, observed->id);
        if (!notice || !still()) continue;
        const std::string videoId = notice->liveVideoId();
        const std::string alias = observed->id;
        // Adds the hidden and muted tests and latches the whole, so a video muted and then unmuted
        // stays stale if it was asked in between, until it is listed again.
        Check videoCurrent = latching([this, alive, still, videoId, alias] {
            if (alive.expired() || !still() || m_ports->hidden(videoId)) return false;
            const std::string author = m_ports->areaAuthorId(alias);
            return !m_ports->muted(alias) && !m_ports->muted(author);
        });
        if (!videoCurrent()) continue;
        // An entry is stored only with at least one address, so front is valid here.
        const std::string& first = observed->ordered.front();
        if (!numericLocal(first)) throw FormatError(kInvalidLiveVideoLanAddress);
        NearbyLiveVideo video;
        video.publisherAlias = alias;
        video.name = observed->name;
        video.videoId = videoId;
        // The host part comes from discovery, while the port and the video id come from the
        // notice.
        video.address = "ws://" + uriHost(first) + ":" + std::to_string(notice->port()) + "/ulvox/v1/" + videoId;
        video.current = std::move(videoCurrent);
        videos.push_back(std::move(video));
    }
    // Checks made for later entries may find that the conditions have changed, so all collected
    // videos are asked once more before they are handed out.
    std::erase_if(videos, [](const NearbyLiveVideo& video) { return !video.current(); });
    co_return videos;
}

std::shared_ptr<LanLiveVideoPeer> TransportPublicLiveVideo::watchPublicLiveVideo(const NearbyLiveVideo& video,
                                                                                 Check current) {
    // Joins the caller's check with the video's own inside a new choice, so the watch ends when
    // either fails, when the public conditions fail, or when device, age data or alias change.
    const Check chosen = choice([current = std::move(current), videoCurrent = video.current] {
        return videoHolds(current) && videoHolds(videoCurrent);
    });
    if (!chosen()) throw MessageAdmissionCancelled();
    LanTransport* lan = m_ports->lan();
    if (lan == nullptr) throw UnsupportedError(kLocalNetworkUnavailable);
    std::shared_ptr<LanLiveVideoPeer> peer =
        lan->connectLiveVideo(video.address, m_ports->currentAlias(), video.videoId,
                              chosen, video.publisherAlias);
    auto watch = std::make_unique<PeerWatch>();
    // The vector holds the watch by unique pointer, so this address stays valid while the vector
    // grows or other watches are removed.
    PeerWatch* watching = watch.get();
    watching->peer = peer;
    // Evaluating the check here subscribes to the properties it reads, among them the observation
    // revision through the video's check.
    watching->current.setBinding([chosen] { return chosen(); });
    watching->watcher = watching->current.addNotifier([watching] {
        if (watching->current.value()) return;
        // The watch holds the peer weakly and does not prolong the connection. The close is
        // started without waiting, since a notifier cannot suspend.
        if (const auto live = watching->peer.lock()) (void)live->close();
    });
    // The end of the peer removes its watch, and with it the binding and the notifier, so
    // m_watches holds no entry for a peer that has reported its end.
    watching->ended = QObject::connect(peer.get(), &LanLiveVideoPeer::ended, peer.get(), [this, watching] {
        std::erase_if(m_watches, [watching](const std::unique_ptr<PeerWatch>& held) { return held.get() == watching; });
    });
    m_watches.push_back(std::move(watch));
    return peer;
}

// The first discovered service with this alias decides: if it has no name attribute the answer is
// none, even if a later service with the same alias has one.
std::optional<std::string> TransportPublicLiveVideo::publicLiveVideoWatcherName(const std::string& alias) const {
    for (const auto& [name, service] : m_ports->discoveredServices()) {
        const std::string* id = service.attribute("id");
        if (id == nullptr || *id != alias) continue;
        const std::string* shown = service.attribute("name");
        if (shown == nullptr) return std::nullopt;
        return *shown;
    }
    return std::nullopt;
}

}  // namespace ulvox::transport
