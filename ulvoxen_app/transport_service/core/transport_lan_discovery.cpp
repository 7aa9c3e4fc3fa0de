/*
 * Turns found LAN services and the router's known mesh peers into rows of the people list,
 * registered connections and automatic dials, and announces this device in return. Announcements
 * and peer refreshes each run as one shared loop: a request during a run sets an "again" flag and
 * joins the running result. refreshPeers takes either the beacon pass or the ordinary pass, and
 * the ordinary pass ends in refreshLanPeers. The LAN pass and the mesh pass each remove rows with
 * their own endpoint prefix. Hooks, router and closed state are read again after waits, because
 * they can change while a coroutine is suspended.
 */
#include "ulvoxen_app/transport_service/core/transport_lan_discovery.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <utility>

#include <QCoroTask>
#include <QUrl>

#include "ulvox_async/async_log.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/lan/lan_advertiser.h"
#include "ulvox_transport/mesh/mesh_peer.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/mesh/mesh_routes.h"
#include "ulvoxen_app/model/device.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"

namespace ulvox::transport {

namespace {

// The unsigned char parameter matters: passing a negative char to std::tolower is undefined.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Empty pieces are skipped: "a,,b" gives "a" and "b", and "a," gives "a". In the second case start
// reaches 2, the size of the text, where find still works and reports no further comma, so the
// loop ends.
std::vector<std::string> splitTags(const std::string& value) {
    std::vector<std::string> tags;
    std::size_t start = 0;
    while (start <= value.size()) {
        const std::size_t comma = value.find(',', start);
        const std::size_t end = comma == std::string::npos ? value.size() : comma;
        if (end > start) tags.push_back(value.substr(start, end - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return tags;
}

// Built through QUrl because it puts an IPv6 host in brackets; plain joining would leave the
// port's colon indistinguishable from those of the address.
std::string socketUrl(const std::string& host, std::uint16_t port) {
    QUrl url;
    url.setScheme(QStringLiteral("ws"));
    url.setHost(QString::fromStdString(host));
    url.setPort(port);
    url.setPath(QString::fromLatin1(kLanSocketPath));
    return url.toString().toStdString();
}

}  // namespace

// Returns the first match as a pointer into this record, so it must not be kept once the record
// changes or goes away. Null means the key is absent, which differs from an empty value.
const std::string* LanServiceRecord::attribute(const std::string& key) const {
    for (const auto& [attributeKey, value] : attributes) {
        if (attributeKey == key) return &value;
    }
    return nullptr;
}

std::string lanServiceKey(const LanServiceRecord& service) { return lower(service.type) + ":" + lower(service.name); }

// Reads what the service claims about itself, with nothing proven yet. A missing id becomes empty
// and a missing name falls back to the service name. Visibility defaults to true: just the exact
// text "false" hides the peer.
PeerProfile advertisedProfile(const LanServiceRecord& service) {
    PeerProfile profile;
    const std::string* id = service.attribute("id");
    profile.id = id != nullptr ? *id : std::string();
    const std::string* name = service.attribute("name");
    profile.name = name != nullptr ? *name : service.name;
    if (const std::string* age = service.attribute("age")) {
        std::int64_t value = 0;
        const auto [end, error] = std::from_chars(age->data(), age->data() + age->size(), value);
        // The whole text must be a number: "42" gives 42, while "42x" stops early and gives 0, as
        // does a value that overflows.
        profile.age = error == std::errc() && end == age->data() + age->size() ? value : 0;
    }
    const std::string* gender = service.attribute("gender");
    profile.gender = gender != nullptr ? *gender : std::string("unspecified");
    const std::string* visible = service.attribute("visible");
    profile.visible = visible == nullptr || *visible != "false";
    for (const auto& [key, value] : service.attributes) {
        // The tags may be spread over several attributes, so the pieces of each key beginning with
        // r are gathered in attribute order.
        if (!key.starts_with('r')) continue;
        for (auto& tag : splitTags(value)) profile.recognition.push_back(std::move(tag));
    }
    return profile;
}

// The order of the result matters to refreshLanPeers: the first URL becomes the row's endpoint and
// the first address dialled, so IPv4 goes ahead of IPv6. The result is empty when no address is
// left, and the service is then passed over.
std::vector<std::string> lanServiceUrls(const LanServiceRecord& service) {
    std::vector<std::string> ipv4;
    std::vector<std::string> ipv6;
    for (const auto& address : service.hostAddresses) {
        // A link-local IPv6 address cannot be dialled without naming a network interface, and none
        // is carried here.
        if (lower(address).starts_with("fe80:")) continue;
        (address.find(':') == std::string::npos ? ipv4 : ipv6).push_back(address);
    }
    std::vector<std::string> urls;
    for (const auto& address : ipv4) urls.push_back(socketUrl(address, service.port));
    for (const auto& address : ipv6) urls.push_back(socketUrl(address, service.port));
    return urls;
}

TransportLanDiscovery::TransportLanDiscovery(LanDiscoveryEnvironment environment) : m_env(std::move(environment)) {}

// The tasks capture this object, so they are cancelled before its members go.
TransportLanDiscovery::~TransportLanDiscovery() { m_tasks.cancel(); }

void TransportLanDiscovery::warn(const std::string& text) const {
    if (m_env.warn) m_env.warn(text);
}

void TransportLanDiscovery::addService(LanServiceRecord service) {
    const std::string key = lanServiceKey(service);
    // Removing the old record and appending the new one keeps one record per key and puts the
    // latest at the end, where refreshLanPeers starts reading.
    std::erase_if(m_services, [&key](const LanServiceRecord& entry) { return lanServiceKey(entry) == key; });
    m_services.push_back(std::move(service));
}

void TransportLanDiscovery::removeService(const std::string& key) {
    std::erase_if(m_services, [&key](const LanServiceRecord& entry) { return lanServiceKey(entry) == key; });
}

LanAttributes TransportLanDiscovery::lanDiscoveryAttributes() const {
    // Only the seven fields copied here reach the attribute builder. Whatever else the public
    // profile holds, such as its identity keys, stays out of the LAN announcement, and a new field
    // stays out until it is copied here too.
    PeerProfile announced = m_env.publicProfile();
    PeerProfile reduced;
    reduced.id = announced.id;
    reduced.name = announced.name;
    reduced.age = announced.age;
    reduced.ageShared = announced.ageShared;
    reduced.gender = announced.gender;
    reduced.visible = announced.visible;
    reduced.recognition = announced.recognition;
    if (adjustLanRecognition) adjustLanRecognition(reduced.recognition);
    // Sorted after the hook has made its changes, so the same set of tags gives the same order
    // however it was collected.
    std::sort(reduced.recognition.begin(), reduced.recognition.end());
    return DiscoveryIdentity::lanAttributes(reduced);
}

// --- announcements ------------------------------------------------------------

SharedResult<void> TransportLanDiscovery::announceProfile() {
    // Set before the check for a running loop: a caller that joins one still gets a pass that
    // starts after its request.
    m_announceAgain = true;
    if (m_announcement) return *m_announcement;
    auto running = m_tasks.run([this]() { return announceLoop(); });
    // A loop that ended without suspending has already reset m_announcement. Storing its finished
    // result here would hand it to each later caller, and no new loop would start.
    if (!running.isFinished()) m_announcement = running;
    return running;
}

QCoro::Task<void> TransportLanDiscovery::announceLoop() {
    try {
        while (m_announceAgain && !m_env.closed()) {
            // Cleared before the waits, not after. A request that arrives during them sets it
            // again and causes one more pass, however many requests there were.
            m_announceAgain = false;
            MeshRouter* router = m_env.router ? m_env.router() : nullptr;
            if (router != nullptr) {
                auto announcing = router->announce();
                co_await announcing;
            }
            if (hosting()) {
                auto hostAnnouncement = refreshHostAnnouncement();
                co_await hostAnnouncement;
            }
        }
    } catch (...) {
        // Reset on failure as well, so the next request starts a new loop instead of receiving the
        // old failure.
        m_announcement.reset();
        throw;
    }
    m_announcement.reset();
}

// Publishes the current description of the hosted service. Cancellation always passes through to
// the caller; another failure is logged, and is passed on just when reportFailure is set.
QCoro::Task<void> TransportLanDiscovery::refreshHostAnnouncement(bool reportFailure) {
    if (m_env.closed() || !hosting()) co_return;
    try {
        if (!m_env.connect || m_env.advertiser == nullptr) throw UnsupportedError(kLocalNetworkUnavailable);
        const std::optional<std::uint16_t> port = m_env.hostPort ? m_env.hostPort() : std::nullopt;
        std::optional<DnsSdService> service;
        // While LAN use is paused or no port is known, service stays empty and is still passed to
        // the advertiser, so that it learns there is nothing to advertise.
        if (!(m_env.lanPaused && m_env.lanPaused()) && port) {
            DnsSdService described;
            described.name = std::string(LanAdvertiser::kNamePrefix) + m_env.publicProfile().id.substr(0, 10);
            described.type = LanAdvertiser::kServiceType;
            described.port = *port;
            described.attributes = lanDiscoveryAttributes();
            if (featureAttributes) {
                for (auto& attribute : featureAttributes()) described.attributes.push_back(std::move(attribute));
            }
            service = std::move(described);
        }
        auto publishing = m_env.advertiser->publish(std::move(service));
        co_await publishing;
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        warn(kLocalAdvertisementUnavailable + describeException(std::current_exception()));
        if (reportFailure) throw;
    }
}

// --- LAN peers ----------------------------------------------------------------

void TransportLanDiscovery::refreshLanPeers(bool retryConnections) {
    // Works through the services from newest to oldest, shows one row per person, starts automatic
    // connections to recognized contacts, and finally removes LAN rows that this pass did not see.
    // It never waits itself; the dialling runs as separate tasks.
    if (m_env.closed()) return;
    // 1
    if (m_env.expireConversationConsents) m_env.expireConversationConsents();
    if (MeshRouter* router = m_env.router ? m_env.router() : nullptr) {
        std::erase_if(m_services, [router](const LanServiceRecord& service) {
            const std::string* id = service.attribute("id");
            return router->isDeparted(id != nullptr ? *id : std::string());
        });
    }
    if (retireFixedGroupLanRoutes) retireFixedGroupLanRoutes();
    ContactBook* contacts = m_env.contacts ? m_env.contacts() : nullptr;
    DiscoveryIdentity* discovery = m_env.discovery ? m_env.discovery() : nullptr;
    const std::shared_ptr<TransportPeopleList> people = m_env.people ? m_env.people() : nullptr;
    // 2
    std::set<std::string> seen;
    // A copy, because the hooks called in the loop may add or remove services, which would
    // invalidate iterators into m_services.
    const std::vector<LanServiceRecord> services = m_services;
    const std::string localId =
        discovery != nullptr && discovery->keyring().current() ? discovery->keyring().current()->id() : std::string();
    const ProtocolTime now = m_env.now();
    for (auto service = services.rbegin(); service != services.rend(); ++service) {
        const std::vector<std::string> urls = lanServiceUrls(*service);
        if (urls.empty()) continue;
        const PeerProfile advertised = advertisedProfile(*service);
        const std::string& alias = advertised.id;
        if (refreshFixedGroupLan && m_env.connect && !(m_env.lanPaused && m_env.lanPaused()) && hosting()) {
            // A failed group connection is logged here, so that this service and the ones after it
            // are still handled as ordinary peers.
            try {
                refreshFixedGroupLan(*service, advertised);
            } catch (const std::exception& error) {
                warn(std::string("Local group connection unavailable: ") + error.what());
            }
        }
        const std::optional<PeerProfile> recognized =
            contacts != nullptr ? contacts->recognized(advertised) : std::nullopt;
        std::optional<PeerProfile> authenticated =
            discovery != nullptr ? discovery->authenticated(alias) : std::nullopt;
        // Used for the exclusion test below: the authenticated profile wins, then a recognized
        // one, and the bare alias serves when neither exists. A person excluded under a contact id
        // is thus also excluded under a changing alias.
        std::optional<PeerProfile> matched = authenticated;
        if (!matched && discovery != nullptr) matched = discovery->recognize(advertised);
        const std::string matchedId = matched ? matched->id : alias;
        if ((m_env.blacklisted && m_env.blacklisted(matchedId)) || (m_env.declined && m_env.declined(matchedId))) {
            // Left before the id enters seen, so an existing LAN row of this person is removed at
            // the end of the pass.
            continue;
        }
        // A peer that asks not to be visible is shown only when the contact book recognizes it.
        if (!advertised.visible && !recognized) continue;
        const PeerProfile shown = authenticated ? *authenticated : recognized ? *recognized : advertised;
        // The person now appears under the contact id, so a row still standing under the alias
        // would show the same person twice.
        if (shown.id != alias && people != nullptr) {
            std::vector<Device> rows = people->rows();
            const auto before = rows.size();
            std::erase_if(rows, [&alias](const Device& row) { return row.id == alias; });
            if (rows.size() != before) {
                people->setRows(std::move(rows));
                people->refreshDisplayed();
            }
        }
        // Services are read newest first, so the first one for a person supplies the row and the
        // addresses, and older ones are skipped.
        if (!seen.insert(shown.id).second) continue;
        if (m_env.showDevice) m_env.showDevice(shown, kJoinPrefix + urls.front(), false);
        if (!recognized) continue;
        // Two contacts that see each other would otherwise both dial. The one whose id sorts lower
        // does it: with local id "a1" and alias "b2", this device dials and the other waits. A
        // pass with retryConnections set ignores the order.
        if (!retryConnections && !(localId < alias)) continue;
        // Every refresh walks every service: a contact still in its back-off,
        // being connected or already in session is passed by here rather
        // than in a connection attempt started only to end at once.
        if (const auto at = autoConnectAt(recognized->id); at && *at > now) continue;
        if (m_pairingPeers.contains(recognized->id)) continue;
        if (m_env.sessionOpenFor && m_env.sessionOpenFor(recognized->id)) continue;
        std::vector<std::string> further(urls.begin() + 1, urls.end());
        // The captures are values, since the task may run on after this loop and its service
        // copies are gone.
        m_tasks.start([this, id = recognized->id, primary = urls.front(), further, alias]() {
            return connectAutomatically(id, primary, further, alias);
        });
    }
    notePeersSeen(m_seenLanPeers, seen);
    // 3
    if (people == nullptr) return;
    std::vector<Device> rows = people->rows();
    const auto before = rows.size();
    // Limited to endpoints with the LAN prefix; the mesh rows are left to refreshOrdinaryPeers,
    // which knows which of them are still present.
    std::erase_if(
        rows, [&seen](const Device& row) { return row.endpointId.starts_with(kJoinPrefix) && !seen.contains(row.id); });
    if (rows.size() != before) people->setRows(std::move(rows));
    people->refreshDisplayed();
}

void TransportLanDiscovery::notePeersSeen(std::set<std::string>& last, std::set<std::string> seen) {
    // The revision rises only when the set differs from the last one, so repeated refreshes with
    // the same peers cause no change. The LAN and the mesh pass each hand in a set of their own to
    // compare with, so they do not overwrite each other's.
    if (seen == last) return;
    last = std::move(seen);
    m_peerRevision = m_peerRevision.value() + 1;
}

void TransportLanDiscovery::rememberAttempt(const std::string& contactId, ProtocolTime at) {
    // The order list holds each contact once, at the place of its first attempt; a repeat changes
    // the time but not the place.
    if (!m_autoConnectAt.contains(contactId)) m_autoConnectOrder.push_back(contactId);
    m_autoConnectAt.insert_or_assign(contactId, at);
    while (m_autoConnectOrder.size() > kAutoConnectLimit) {
        const std::string oldest = m_autoConnectOrder.front();
        m_autoConnectOrder.erase(m_autoConnectOrder.begin());
        m_autoConnectAt.erase(oldest);
        // Time, count and order entry leave together. A contact that returns after this starts
        // again with no back-off and with its first address.
        m_autoConnectAttempts.erase(oldest);
    }
}

std::optional<ProtocolTime> TransportLanDiscovery::autoConnectAt(const std::string& contactId) const {
    const auto found = m_autoConnectAt.find(contactId);
    if (found == m_autoConnectAt.end()) return std::nullopt;
    return found->second;
}

// One attempt to dial a recognized contact. The parameters are values because the coroutine
// outlives the caller's strings. The checks of refreshLanPeers are made again here, since
// sessions, consent or the pause may have changed before the task ran.
QCoro::Task<void> TransportLanDiscovery::connectAutomatically(std::string contactId, std::string primaryUrl,
                                                              std::vector<std::string> furtherUrls, std::string alias) {
    // 1
    if (m_env.closed()) co_return;
    if (!m_env.connect) throw UnsupportedError(kLocalNetworkUnavailable);
    ContactBook* contacts = m_env.contacts ? m_env.contacts() : nullptr;
    if ((m_env.lanPaused && m_env.lanPaused()) || !m_env.mayCommunicate() || contacts == nullptr ||
        !contacts->contactPermitted(contactId) || contacts->blocked(contactId) ||
        (m_env.declined && m_env.declined(contactId))) {
        co_return;
    }
    // 2
    const ProtocolTime now = m_env.now();
    // A time equal to now counts as expired, so the attempt goes ahead at exactly that moment.
    if (const auto at = autoConnectAt(contactId); at && *at > now) co_return;
    // 3
    if (m_env.sessionOpenFor && m_env.sessionOpenFor(contactId)) co_return;
    // 4
    if (!m_pairingPeers.insert(contactId).second) co_return;
    // 5
    rememberAttempt(contactId, now + kAutoConnectBackOff);
    // 6
    std::vector<std::string> candidates{primaryUrl};
    for (auto& url : furtherUrls) {
        // A repeated URL would take an extra turn in the rotation below.
        if (std::find(candidates.begin(), candidates.end(), url) == candidates.end()) candidates.push_back(url);
    }
    const int attempts = m_autoConnectAttempts[contactId];
    m_autoConnectAttempts[contactId] = attempts + 1;
    // Successive attempts rotate through the addresses: with three candidates, attempts 0, 1, 2
    // and 3 use indexes 0, 1, 2 and 0. One unreachable address therefore does not block the
    // others. The list is never empty, as it starts with the primary URL.
    const std::string address = candidates[static_cast<std::size_t>(attempts) % candidates.size()];
    // 7
    try {
        // The contact id is passed as the expected identity only if the contact book already holds
        // that identity; otherwise the connection is given just the alias.
        std::optional<std::string> known =
            contacts->hasKnownIdentity(contactId) ? std::optional<std::string>(contactId) : std::nullopt;
        auto connecting = m_env.connect(address, known, alias);
        co_await connecting;
    } catch (const OperationCancelled&) {
        // Cancellation skips the release at the end of the method, so the claim is given up here
        // before it is passed on.
        m_pairingPeers.erase(contactId);
        throw;
    } catch (...) {
        // The back-off and the address rotation govern the next attempt.
    }
    // 8
    m_pairingPeers.erase(contactId);
}

// Moves a discovered peer's row over to the contact it turned out to be. A failure of
// recognizePeer leaves the method before the list is touched.
QCoro::Task<void> TransportLanDiscovery::promoteDiscovery(std::string discoveredId, std::string knownId) {
    if (m_env.recognizePeer) {
        auto recognizing = m_env.recognizePeer(discoveredId, knownId);
        co_await recognizing;
    }
    const std::shared_ptr<TransportPeopleList> people = m_env.people ? m_env.people() : nullptr;
    if (people == nullptr) co_return;
    // Read after the wait above, so that changes made to the list meanwhile are not overwritten by
    // setRows.
    std::vector<Device> rows = people->rows();
    const auto found =
        std::find_if(rows.begin(), rows.end(), [&](const Device& row) { return row.id == discoveredId; });
    if (found != rows.end()) {
        const bool knownRow =
            std::any_of(rows.begin(), rows.end(), [&](const Device& row) { return row.id == knownId; });
        // When the contact already has a row, the discovered one is dropped; otherwise it is kept
        // under the known id, so the person does not vanish in between.
        if (knownRow) {
            rows.erase(found);
        } else {
            *found = found->copyWith(knownId);
        }
        people->setRows(std::move(rows));
    }
    refreshLanPeers();
}

// --- the peer refresh ------------------------------------------------------------

SharedResult<void> TransportLanDiscovery::refreshPeers() {
    // Follows the pattern of announceProfile: the flag is set first, a running drain is joined,
    // and the result is stored only while it is unfinished.
    m_peerRefreshAgain = true;
    if (m_peerRefresh) return *m_peerRefresh;
    auto running = m_tasks.run([this]() { return drainPeerRefresh(); });
    if (!running.isFinished()) m_peerRefresh = running;
    return running;
}

QCoro::Task<void> TransportLanDiscovery::drainPeerRefresh() {
    try {
        while (m_peerRefreshAgain && !m_env.closed()) {
            // Lowered before the pass, so that a request made while the pass waits leads to
            // another full pass over the new state.
            m_peerRefreshAgain = false;
            auto pass = refreshPeersNow();
            co_await pass;
        }
    } catch (...) {
        m_peerRefresh.reset();
        throw;
    }
    m_peerRefresh.reset();
}

QCoro::Task<void> TransportLanDiscovery::refreshPeersNow() {
    // The beacon pass replaces the ordinary one completely: while the fence holds, no rows are
    // pruned and no connections are registered or removed.
    if (m_env.beaconFencesOrdinary && m_env.beaconFencesOrdinary()) {
        auto beacon = refreshBeaconPeers();
        co_await beacon;
        co_return;
    }
    auto ordinary = refreshOrdinaryPeers();
    co_await ordinary;
}

// Generation, identity and profile are read without a wait between them, so they belong to the
// same moment. Without a discovery identity the first two keep their default values.
CurrentDiscovery TransportLanDiscovery::currentDiscoveryProof() const {
    CurrentDiscovery proof;
    DiscoveryIdentity* discovery = m_env.discovery ? m_env.discovery() : nullptr;
    if (discovery != nullptr) {
        proof.generation = discovery->keyring().generation();
        proof.identity = discovery->keyring().current();
    }
    proof.profile = m_env.publicProfile();
    return proof;
}

namespace {

// The router's known peers with their public ids, newest presence first.
std::vector<std::pair<std::string, MeshPeer>> peersNewestFirst(MeshRouter& router) {
    std::vector<std::pair<std::string, MeshPeer>> peers;
    // The peers are copied out, which lets callers suspend inside their loops while the router's
    // own table changes.
    for (const auto& [id, peer] : router.routes().peers()) peers.emplace_back(id, peer);
    // The stable sort keeps the router's order among peers observed at the same time.
    std::stable_sort(peers.begin(), peers.end(),
                     [](const auto& a, const auto& b) { return a.second.observedAt > b.second.observedAt; });
    return peers;
}

// The identity fingerprint of a profile's keys; none when they are unreadable.
std::optional<std::string> fingerprintOf(const PeerProfile& profile) {
    if (!profile.identity) return std::nullopt;
    try {
        return MeshIdentity::publicId(*profile.identity);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

// Does no more than let the discovery identity remember recognized contacts that have a route. It
// leaves the people list and the connections alone.
QCoro::Task<void> TransportLanDiscovery::refreshBeaconPeers() {
    MeshRouter* router = m_env.router ? m_env.router() : nullptr;
    ContactBook* contacts = m_env.contacts ? m_env.contacts() : nullptr;
    DiscoveryIdentity* discovery = m_env.discovery ? m_env.discovery() : nullptr;
    if (router == nullptr || contacts == nullptr || discovery == nullptr) co_return;
    const std::shared_ptr<const void> beacon = m_env.findingBeacon ? m_env.findingBeacon() : nullptr;
    std::set<std::string> handled;
    for (const auto& [id, peer] : peersNewestFirst(*router)) {
        const std::shared_ptr<const void> now = m_env.findingBeacon ? m_env.findingBeacon() : nullptr;
        // The beacon is compared by pointer with the one the pass began with. If it was replaced
        // or ended during a wait, or its radio is no longer current, the rest of this pass belongs
        // to an outdated state and is given up.
        if (m_env.closed() || now != beacon || (m_env.beaconRadioCurrent && !m_env.beaconRadioCurrent())) co_return;
        router = m_env.router ? m_env.router() : nullptr;
        if (router == nullptr || !router->hasRoute(id)) continue;
        const std::optional<PeerProfile> recognized = contacts->recognized(peer.profile);
        // Several aliases can belong to one contact. The peers come newest first, so the most
        // recent alias is remembered and the older ones are skipped.
        if (!recognized || !handled.insert(recognized->id).second) continue;
        auto remembering = discovery->rememberRecognized(peer.profile);
        co_await remembering;
    }
}

// Refreshes in-person peers, fast lanes and mesh peers in that order, then prunes mesh rows and
// mesh connections that this pass no longer supports. The order matters: the pruning relies on the
// seen set being complete, so an early return also skips the pruning.
QCoro::Task<void> TransportLanDiscovery::refreshOrdinaryPeers() {
    // 1
    if (m_env.refreshInPersonPeers) {
        auto inPerson = m_env.refreshInPersonPeers();
        co_await inPerson;
    }
    const std::shared_ptr<ConnectionService> connections = m_env.connections ? m_env.connections() : nullptr;
    const std::shared_ptr<TransportPeopleList> people = m_env.people ? m_env.people() : nullptr;
    if (m_env.closed() || !connections || !people) co_return;
    if (m_env.expireConversationConsents) m_env.expireConversationConsents();
    ContactBook* contacts = m_env.contacts ? m_env.contacts() : nullptr;
    DiscoveryIdentity* discovery = m_env.discovery ? m_env.discovery() : nullptr;
    if (contacts == nullptr || discovery == nullptr) co_return;
    // Two sets with different jobs: seen decides which rows and connections survive the pruning,
    // and registered keeps one person from being handled twice under different aliases.
    std::set<std::string> seen;
    std::set<std::string> registered;
    // 2
    const std::vector<LanDiscoveryEnvironment::FastLanePeer> lanes =
        m_env.fastLanePeers ? m_env.fastLanePeers() : std::vector<LanDiscoveryEnvironment::FastLanePeer>();
    for (const auto& lane : lanes) {
        if (m_env.declined && m_env.declined(lane.peerId)) continue;
        if (!contacts->hasConversationConsent(lane.peerId)) continue;
        seen.insert(lane.peerId);
        // Entered here, the lane takes precedence: a mesh candidate for the same person is skipped
        // later and cannot replace the lane's endpoint.
        registered.insert(lane.peerId);
        std::optional<std::string> endpoint = connections->getEndpointId(lane.peerId);
        // An endpoint whose connection is still up is kept; otherwise the peer is registered under
        // its mesh endpoint.
        if (!endpoint || !m_env.endpointConnected || !m_env.endpointConnected(*endpoint)) {
            endpoint = kMeshEndpointPrefix + lane.discoveryId;
        }
        if (m_env.registerPeer) {
            auto registering = m_env.registerPeer(lane.profile, *endpoint);
            co_await registering;
        }
        if (m_env.closed()) co_return;
    }
    // 3
    MeshRouter* router = m_env.router ? m_env.router() : nullptr;
    if (router == nullptr) co_return;
    struct Candidate {
        std::string id;
        MeshPeer peer;
        std::optional<PeerProfile> authenticated;
        std::optional<PeerProfile> recognized;
        int rank = 0;
    };
    std::vector<Candidate> candidates;
    for (auto& [id, peer] : peersNewestFirst(*router)) {
        Candidate candidate{id, peer, discovery->authenticated(id), contacts->recognized(peer.profile), 3};
        const bool route = router->hasRoute(id);
        // Lower ranks go first, and the first candidate shown for a person supplies the endpoint.
        // Rank 0 is a recognized contact with a route but no authentication yet, 1 an
        // authenticated current alias, 2 another authenticated alias with a route, and 3 the rest.
        if (candidate.recognized && !candidate.authenticated && route) {
            candidate.rank = 0;
        } else if (candidate.authenticated && discovery->isCurrentAlias(id, candidate.authenticated->id)) {
            candidate.rank = 1;
        } else if (candidate.authenticated && route) {
            candidate.rank = 2;
        }
        candidates.push_back(std::move(candidate));
    }
    // Stability keeps the newest-first order within a rank: of two rank 2 aliases, the one
    // observed later is used.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.rank < b.rank; });
    const auto blacklisted = [this](const std::string& id) { return m_env.blacklisted && m_env.blacklisted(id); };
    for (Candidate& candidate : candidates) {
        if (m_env.closed()) co_return;
        const PeerProfile& profile = candidate.peer.profile;
        // 3.1
        std::optional<PeerProfile> matched = candidate.recognized;
        // The exclusion test also covers peers that only the discovery identity can recognize. The
        // authenticated and contact-book results alone count as known further down.
        if (!matched) matched = discovery->recognize(profile);
        if (blacklisted(matched ? matched->id : candidate.id)) continue;
        // 3.2
        const std::optional<PeerProfile> known =
            candidate.authenticated ? candidate.authenticated : candidate.recognized;
        const bool restricted = m_env.contactsRestricted && m_env.contactsRestricted();
        // In restricted mode an unknown peer is dropped as well, since there is no contact whose
        // permission could be checked.
        if (restricted && !(known && contacts->contactPermitted(known->id))) continue;
        if (!profile.visible && !known) continue;
        // 3.3
        PeerProfile shown = profile;
        if (known) {
            shown.id = known->id;
            shown.identity = known->identity;
            // A visible peer keeps the name, age and gender it currently announces. For a hidden
            // one they come from the known profile, and the row itself is then marked visible.
            if (!profile.visible) {
                shown.name = known->name;
                shown.age = known->age;
                shown.gender = known->gender;
            }
            shown.visible = true;
            // The tags have done their work of recognizing the contact, so the shown profile does
            // not carry them further.
            shown.recognition.clear();
            shown.supportsSocialProfile = known->supportsSocialProfile || profile.supportsSocialProfile;
            shown.supportsTalkieLive = false;
            shown.supportsLiveVideo = false;
        }
        // 3.4
        if (blacklisted(shown.id) || (m_env.declined && m_env.declined(shown.id))) continue;
        seen.insert(shown.id);
        if (!registered.insert(shown.id).second) continue;
        // 3.5
        router = m_env.router ? m_env.router() : nullptr;
        if (router == nullptr) co_return;
        if (candidate.recognized && router->hasRoute(candidate.id)) {
            auto remembering = discovery->rememberRecognized(profile);
            co_await remembering;
            // The wait may have let the owner close or the router be replaced, so both are read
            // again before the route is used.
            if (m_env.closed()) co_return;
            router = m_env.router ? m_env.router() : nullptr;
            if (router == nullptr) co_return;
        }
        // 3.6
        const std::optional<std::string> direct =
            m_env.connectedEndpointOf ? m_env.connectedEndpointOf(shown.id) : std::nullopt;
        if (direct) {
            // A peer that already has a direct connection is not registered over the mesh, which
            // would replace its endpoint; its row is updated only if this alias is authenticated.
            if (candidate.authenticated && m_env.showDevice) m_env.showDevice(shown, *direct, true);
            continue;
        }
        const std::string endpoint = kMeshEndpointPrefix + candidate.id;
        const std::optional<std::string> stored =
            known && m_env.contactKey ? m_env.contactKey(known->id) : std::nullopt;
        // Registration needs consent, a route and a stored key equal to the fingerprint of the
        // known profile. Unreadable keys give an empty optional, which never equals the stored
        // text. A peer that fails one of these tests is merely shown in the list.
        if (known && contacts->hasConversationConsent(known->id) && stored && *stored == fingerprintOf(*known) &&
            router->hasRoute(candidate.id) && m_env.registerPeer) {
            auto registering = m_env.registerPeer(shown, endpoint);
            co_await registering;
            continue;
        }
        if (m_env.showDevice) m_env.showDevice(shown, endpoint, false);
    }
    if (m_env.closed()) co_return;
    notePeersSeen(m_seenPeers, seen);
    // 4
    std::vector<Device> rows = people->rows();
    const auto before = rows.size();
    // Rows with other endpoint prefixes are kept, because this pass gathered no evidence about
    // them.
    std::erase_if(rows, [&seen](const Device& row) {
        return row.endpointId.starts_with(kMeshEndpointPrefix) && !seen.contains(row.id);
    });
    if (rows.size() != before) {
        people->setRows(std::move(rows));
        people->refreshDisplayed();
    }
    // 5
    // Read again: the lanes may have changed during the waits above.
    std::set<std::string> laneDevices;
    if (m_env.fastLanePeers) {
        for (const auto& lane : m_env.fastLanePeers()) {
            if (!(m_env.declined && m_env.declined(lane.peerId))) laneDevices.insert(lane.peerId);
        }
    }
    router = m_env.router ? m_env.router() : nullptr;
    for (const std::string& device : connections->getConnectedDevices()) {
        const std::optional<std::string> endpoint = connections->getEndpointId(device);
        // Connections over other endpoints do not depend on a mesh route, so a missing route is no
        // reason to end them.
        if (!endpoint || !endpoint->starts_with(kMeshEndpointPrefix)) continue;
        if (laneDevices.contains(device)) continue;
        const std::string meshPeer = endpoint->substr(std::string_view(kMeshEndpointPrefix).size());
        // A mesh connection stays only with a route, a sighting in this pass and consent together;
        // losing one of them, for example by withdrawn consent, unregisters it.
        if ((router != nullptr && router->hasRoute(meshPeer)) && seen.contains(device) &&
            contacts->hasConversationConsent(device)) {
            continue;
        }
        try {
            auto unregistering = connections->unregisterConnection(device);
            co_await unregistering;
        } catch (const OperationCancelled&) {
            throw;
        } catch (...) {
            // One connection that cannot be unregistered is logged, and the loop goes on to the
            // remaining devices.
            warn("Connection not unregistered: " + describeException(std::current_exception()));
        }
        if (m_env.closed()) co_return;
    }
    // 6
    refreshLanPeers(false);
}

// Waits for the task owner to close, which the destructor cannot do: there the tasks are merely
// cancelled.
QCoro::Task<void> TransportLanDiscovery::dispose() {
    auto closing = m_tasks.close();
    co_await closing;
}

}  // namespace ulvox::transport
