/*
 * Turns service records found on the local network into people-list rows and outgoing connections,
 * and announces this device in return. Added records wait in m_services until refreshLanPeers
 * matches them with contacts and discovery, shows them and starts connectAutomatically for
 * recognized ones, which keeps back-off, address rotation and running claims per contact id.
 * Overlapping announceProfile calls share one loop. Tasks capture this object through a plain
 * pointer. The closed, publicProfile, mayCommunicate and now hooks are called untested and must be
 * set; the other hooks used here are tested first.
 */
#include "ulvoxen_app/service/transport/core/transport_lan_discovery.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <utility>

#include <QCoroTask>
#include <QUrl>

#include "ulvox_async/async_log.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/lan/lan_advertiser.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvoxen_app/model/device.h"
#include "ulvoxen_app/service/transport/contacts/contact_book.h"

namespace ulvox::transport {

namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Empty pieces are dropped, so "a,,b," gives a and b, and an empty value gives no tags.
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

std::string socketUrl(const std::string& host, std::uint16_t port) {
    QUrl url;
    url.setScheme(QStringLiteral("ws"));
    // QUrl puts the brackets round an IPv6 host that keep its colons apart from the port.
    url.setHost(QString::fromStdString(host));
    url.setPort(port);
    url.setPath(QString::fromLatin1(kLanSocketPath));
    return url.toString().toStdString();
}

}  // namespace

// Keys are compared exactly and the first match wins. The pointer leads into the record, so it is
// valid only while the record lives and its attributes stay unchanged.
const std::string* LanServiceRecord::attribute(const std::string& key) const {
    for (const auto& [attributeKey, value] : attributes) {
        if (attributeKey == key) return &value;
    }
    return nullptr;
}

// Type and name are lowercased, so records that differ only in letter case count as the same
// service.
std::string lanServiceKey(const LanServiceRecord& service) { return lower(service.type) + ":" + lower(service.name); }

// Reads a profile out of unverified attributes and puts a default in place of what is missing: an
// empty id, the service's own name, "unspecified" for the gender.
PeerProfile advertisedProfile(const LanServiceRecord& service) {
    PeerProfile profile;
    const std::string* id = service.attribute("id");
    profile.id = id != nullptr ? *id : std::string();
    const std::string* name = service.attribute("name");
    profile.name = name != nullptr ? *name : service.name;
    if (const std::string* age = service.attribute("age")) {
        std::int64_t value = 0;
        const auto [end, error] = std::from_chars(age->data(), age->data() + age->size(), value);
        // The whole text has to be a number: "42" gives 42, while "42x", an empty text or an
        // overflowing value gives 0.
        profile.age = error == std::errc() && end == age->data() + age->size() ? value : 0;
    }
    const std::string* gender = service.attribute("gender");
    profile.gender = gender != nullptr ? *gender : std::string("unspecified");
    const std::string* visible = service.attribute("visible");
    // Only the exact text "false" hides the peer; a missing attribute or "False" leaves it
    // visible.
    profile.visible = visible == nullptr || *visible != "false";
    for (const auto& [key, value] : service.attributes) {
        // Tags may be spread over several attributes; each key beginning with r adds its own, in
        // attribute order.
        if (!key.starts_with('r')) continue;
        for (auto& tag : splitTags(value)) profile.recognition.push_back(std::move(tag));
    }
    return profile;
}

// Callers treat the first URL as the primary one, so IPv4 addresses go before IPv6 ones, each
// group in its received order. The result is empty when there are no usable addresses.
std::vector<std::string> lanServiceUrls(const LanServiceRecord& service) {
    std::vector<std::string> ipv4;
    std::vector<std::string> ipv6;
    for (const auto& address : service.hostAddresses) {
        // Addresses with this link-local prefix need an interface scope to be reachable, so they
        // are left out.
        if (lower(address).starts_with("fe80:")) continue;
        (address.find(':') == std::string::npos ? ipv4 : ipv6).push_back(address);
    }
    std::vector<std::string> urls;
    for (const auto& address : ipv4) urls.push_back(socketUrl(address, service.port));
    for (const auto& address : ipv6) urls.push_back(socketUrl(address, service.port));
    return urls;
}

TransportLanDiscovery::TransportLanDiscovery(LanDiscoveryEnvironment environment) : m_env(std::move(environment)) {}

// Running tasks hold a pointer to this object, hence the cancellation before the members go.
TransportLanDiscovery::~TransportLanDiscovery() { m_tasks.cancel(); }

void TransportLanDiscovery::warn(const std::string& text) const {
    if (m_env.warn) m_env.warn(text);
}

void TransportLanDiscovery::addService(LanServiceRecord service) {
    const std::string key = lanServiceKey(service);
    // Erasing and then appending moves a renewed record to the end, which refreshLanPeers relies
    // on to see the newest record first.
    std::erase_if(m_services, [&key](const LanServiceRecord& entry) { return lanServiceKey(entry) == key; });
    m_services.push_back(std::move(service));
}

// Expects a key in the lowercased form lanServiceKey builds; an unknown key changes nothing.
void TransportLanDiscovery::removeService(const std::string& key) {
    std::erase_if(m_services, [&key](const LanServiceRecord& entry) { return lanServiceKey(entry) == key; });
}

LanAttributes TransportLanDiscovery::lanDiscoveryAttributes() const {
    PeerProfile announced = m_env.publicProfile();
    // Copies field by field, so anything else the public profile carries stays out of the local
    // announcement.
    PeerProfile reduced;
    reduced.id = announced.id;
    reduced.name = announced.name;
    reduced.age = announced.age;
    reduced.ageShared = announced.ageShared;
    reduced.gender = announced.gender;
    reduced.visible = announced.visible;
    reduced.recognition = announced.recognition;
    // Sorted so that the same set of tags gives the same attributes whatever order the profile
    // held them in.
    std::sort(reduced.recognition.begin(), reduced.recognition.end());
    return DiscoveryIdentity::lanAttributes(reduced);
}

// --- announcements ------------------------------------------------------------

SharedResult<void> TransportLanDiscovery::announceProfile() {
    // Set before the running check, so a loop already under way makes another pass with the newest
    // profile. Three calls during one pass share its result and cause one further pass, not three.
    m_announceAgain = true;
    if (m_announcement) return *m_announcement;
    auto running = m_tasks.run([this]() { return announceLoop(); });
    // A loop that finished at once has already cleared m_announcement; storing its result now
    // would make later calls return it without announcing again.
    if (!running.isFinished()) m_announcement = running;
    return running;
}

QCoro::Task<void> TransportLanDiscovery::announceLoop() {
    try {
        while (m_announceAgain && !m_env.closed()) {
            // Cleared before the awaits, so a request that arrives while this pass is suspended is
            // kept for the next one.
            m_announceAgain = false;
            MeshRouter* router = m_env.router ? m_env.router() : nullptr;
            if (router != nullptr) {
                auto announcing = router->announce();
                co_await announcing;
            }
            if (lanHosting) {
                auto hosting = refreshHostAnnouncement();
                co_await hosting;
            }
        }
    } catch (...) {
        // Cleared on failure as well, or later calls would keep getting the failed result.
        m_announcement.reset();
        throw;
    }
    m_announcement.reset();
}

QCoro::Task<void> TransportLanDiscovery::refreshHostAnnouncement(bool reportFailure) {
    if (m_env.closed() || !lanHosting) co_return;
    try {
        // Thrown inside the try so that a missing network part takes the same path as a failed
        // publication: a warning, and an exception only if reportFailure is set.
        if (!m_env.connect || m_env.advertiser == nullptr) throw UnsupportedError(kLocalNetworkUnavailable);
        const std::optional<std::uint16_t> port = m_env.hostPort ? m_env.hostPort() : std::nullopt;
        std::optional<DnsSdService> service;
        // While paused or without a port, the advertiser is still called, but with an empty
        // service.
        if (!(m_env.lanPaused && m_env.lanPaused()) && port) {
            DnsSdService described;
            described.name = std::string(LanAdvertiser::kNamePrefix) + m_env.publicProfile().id.substr(0, 10);
            described.type = LanAdvertiser::kServiceType;
            described.port = *port;
            described.attributes = lanDiscoveryAttributes();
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
    if (m_env.closed()) return;
    // 1
    if (m_env.expireConversationConsents) m_env.expireConversationConsents();
    // Records of departed peers go before the listing, so they can neither be shown nor dialled
    // again; a record without an id is asked about with an empty one.
    if (MeshRouter* router = m_env.router ? m_env.router() : nullptr) {
        std::erase_if(m_services, [router](const LanServiceRecord& service) {
            const std::string* id = service.attribute("id");
            return router->isDeparted(id != nullptr ? *id : std::string());
        });
    }
    ContactBook* contacts = m_env.contacts ? m_env.contacts() : nullptr;
    DiscoveryIdentity* discovery = m_env.discovery ? m_env.discovery() : nullptr;
    const std::shared_ptr<TransportPeopleList> people = m_env.people ? m_env.people() : nullptr;
    // 2
    std::set<std::string> seen;
    // Works on a copy, because the hooks and the tasks started below may change m_services during
    // the loop.
    const std::vector<LanServiceRecord> services = m_services;
    // Newest first: when two records stand for the same person, the later one supplies the row and
    // the address.
    for (auto service = services.rbegin(); service != services.rend(); ++service) {
        const std::vector<std::string> urls = lanServiceUrls(*service);
        if (urls.empty()) continue;
        const PeerProfile advertised = advertisedProfile(*service);
        const std::string& alias = advertised.id;
        const std::optional<PeerProfile> recognized =
            contacts != nullptr ? contacts->recognized(advertised) : std::nullopt;
        std::optional<PeerProfile> authenticated =
            discovery != nullptr ? discovery->authenticated(alias) : std::nullopt;
        std::optional<PeerProfile> matched = authenticated;
        if (!matched && discovery != nullptr) matched = discovery->recognize(advertised);
        // The filters below test the contact behind the alias where one is known, so a blocked or
        // declined contact is also skipped under a new alias.
        const std::string matchedId = matched ? matched->id : alias;
        if ((m_env.blacklisted && m_env.blacklisted(matchedId)) || (m_env.declined && m_env.declined(matchedId))) {
            continue;
        }
        // A peer that asks to be hidden still appears to a device whose contact book recognizes
        // it.
        if (!advertised.visible && !recognized) continue;
        const PeerProfile shown = authenticated ? *authenticated : recognized ? *recognized : advertised;
        // Once a peer is shown under its contact id, the row under its alias would be a duplicate.
        if (shown.id != alias && people != nullptr) {
            std::vector<Device> rows = people->rows();
            const auto before = rows.size();
            std::erase_if(rows, [&alias](const Device& row) { return row.id == alias; });
            if (rows.size() != before) {
                people->setRows(std::move(rows));
                people->refreshDisplayed();
            }
        }
        // Entered only after all filters, so a skipped record does not protect its old row from
        // the clean-up in step 3.
        if (!seen.insert(shown.id).second) continue;
        if (m_env.showDevice) m_env.showDevice(shown, kJoinPrefix + urls.front(), false);
        if (!recognized) continue;
        const std::string localId = discovery != nullptr ? discovery->keyring().current()->id() : std::string();
        // Both devices see each other, so the smaller id dials: with ids a1 and b2, a1 connects
        // and b2 waits. With retryConnections set, either side dials.
        if (!retryConnections && !(localId < alias)) continue;
        std::vector<std::string> further(urls.begin() + 1, urls.end());
        // Everything is captured by value because the task may outlive this iteration.
        m_tasks.start([this, id = recognized->id, primary = urls.front(), further, alias]() {
            return connectAutomatically(id, primary, further, alias);
        });
    }
    // 3
    if (people == nullptr) return;
    std::vector<Device> rows = people->rows();
    const auto before = rows.size();
    // Only rows with a local-network join address are dropped when unseen; rows reached in other
    // ways are kept.
    std::erase_if(
        rows, [&seen](const Device& row) { return row.endpointId.starts_with(kJoinPrefix) && !seen.contains(row.id); });
    if (rows.size() != before) people->setRows(std::move(rows));
    people->refreshDisplayed();
}

void TransportLanDiscovery::rememberAttempt(const std::string& contactId, ProtocolTime at) {
    // A repeated attempt keeps its old place, so eviction follows the first attempt of each
    // contact, not the latest.
    if (!m_autoConnectAt.contains(contactId)) m_autoConnectOrder.push_back(contactId);
    m_autoConnectAt.insert_or_assign(contactId, at);
    while (m_autoConnectOrder.size() > kAutoConnectLimit) {
        const std::string oldest = m_autoConnectOrder.front();
        m_autoConnectOrder.erase(m_autoConnectOrder.begin());
        m_autoConnectAt.erase(oldest);
        // The attempt count goes with the time, which bounds this map too; an evicted contact
        // starts again at its first address.
        m_autoConnectAttempts.erase(oldest);
    }
}

std::optional<ProtocolTime> TransportLanDiscovery::autoConnectAt(const std::string& contactId) const {
    const auto found = m_autoConnectAt.find(contactId);
    if (found == m_autoConnectAt.end()) return std::nullopt;
    return found->second;
}

QCoro::Task<void> TransportLanDiscovery::connectAutomatically(std::string contactId, std::string primaryUrl,
                                                              std::vector<std::string> furtherUrls, std::string alias) {
    // 1
    if (m_env.closed()) co_return;
    if (!m_env.connect) throw UnsupportedError(kLocalNetworkUnavailable);
    ContactBook* contacts = m_env.contacts ? m_env.contacts() : nullptr;
    // Checked here although the refresh filtered already, since permission, blocking or a pause
    // may have changed before the task runs.
    if ((m_env.lanPaused && m_env.lanPaused()) || !m_env.mayCommunicate() || contacts == nullptr ||
        !contacts->contactPermitted(contactId) || contacts->blocked(contactId) ||
        (m_env.declined && m_env.declined(contactId))) {
        co_return;
    }
    // 2
    const ProtocolTime now = m_env.now();
    // The stored time is the earliest next attempt; one made exactly at that moment is allowed.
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
        if (std::find(candidates.begin(), candidates.end(), url) == candidates.end()) candidates.push_back(url);
    }
    const int attempts = m_autoConnectAttempts[contactId];
    m_autoConnectAttempts[contactId] = attempts + 1;
    // Each attempt takes the next address: with three candidates, attempts 0, 1, 2 and 3 use
    // indexes 0, 1, 2 and 0. The primary address is always present, so the divisor is never zero.
    const std::string address = candidates[static_cast<std::size_t>(attempts) % candidates.size()];
    // 7
    try {
        // The contact id is passed along only when an identity is stored for it; otherwise the
        // connection starts without an expected contact.
        std::optional<std::string> known =
            contacts->hasKnownIdentity(contactId) ? std::optional<std::string>(contactId) : std::nullopt;
        auto connecting = m_env.connect(address, known, alias);
        co_await connecting;
    } catch (const OperationCancelled&) {
        // Released before the cancellation passes on, or the contact could not be dialled
        // automatically again.
        m_pairingPeers.erase(contactId);
        throw;
    } catch (...) {
        // The back-off and the address rotation govern the next attempt.
    }
    // 8
    m_pairingPeers.erase(contactId);
}

QCoro::Task<void> TransportLanDiscovery::promoteDiscovery(std::string discoveredId, std::string knownId) {
    if (m_env.recognizePeer) {
        auto recognizing = m_env.recognizePeer(discoveredId, knownId);
        co_await recognizing;
    }
    const std::shared_ptr<TransportPeopleList> people = m_env.people ? m_env.people() : nullptr;
    if (people == nullptr) co_return;
    // Read after the await above, so changes made to the list in the meantime are not overwritten.
    std::vector<Device> rows = people->rows();
    const auto found =
        std::find_if(rows.begin(), rows.end(), [&](const Device& row) { return row.id == discoveredId; });
    if (found != rows.end()) {
        const bool knownRow =
            std::any_of(rows.begin(), rows.end(), [&](const Device& row) { return row.id == knownId; });
        // Ids must stay unique in the list: if the contact already has a row, the discovered one
        // is dropped, otherwise it takes over the contact's id in place.
        if (knownRow) {
            rows.erase(found);
        } else {
            *found = found->copyWith(knownId);
        }
        people->setRows(std::move(rows));
    }
    // Runs even when no row matched, so the records are matched again after the recognition.
    refreshLanPeers();
}

QCoro::Task<void> TransportLanDiscovery::dispose() {
    // Awaits the close of the task group, which the destructor cannot do: it can only cancel.
    auto closing = m_tasks.close();
    co_await closing;
}

}  // namespace ulvox::transport
