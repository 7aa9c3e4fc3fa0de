/*
 * Builds the people list by merging known conversation partners with nearby devices, then
 * filtering and sorting them into displayedDevices. initialize(), started once through ready(),
 * creates the device service and the nearby manager and then observes the list's inputs, so that a
 * change to devices, filters, blocked or trusted identifiers ends in refreshDisplayedList(). Known
 * devices come from the summary feed, whose rowsChanged signal leads to applyKnownDevices().
 * Requests and disconnects go to the transport service or the nearby manager, depending on the
 * device and its endpoint. onClose() stops the observers first and then closes the objects they
 * draw on.
 */
#include "ulvoxen_app/devices/devices_controller.h"

#include <algorithm>
#include <exception>
#include <set>
#include <unordered_map>
#include <utility>
#include <variant>

#include <QCoroTask>
#include <QScopeGuard>
#include <QPointer>

#include "ulvox_async/async_errors.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/fast_lane_negotiation.h"
#include "ulvox_protocol/social_profile.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/reactive_cells.h"
#include "ulvoxen_app/transport_service/connections/connection_health_manager.h"
#include "ulvoxen_app/devices/conversation_summary_feed.h"
#include "ulvoxen_app/devices/discovered_device_list.h"
#include "ulvoxen_app/devices/nearby_connection_manager.h"
#include "ulvoxen_app/devices/payload_manager.h"
#include "ulvoxen_app/devices/user_identity_manager.h"
#include "ulvoxen_app/platform/android_discovery_service.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/contact_book/contacts/trusted_peers_service.h"
#include "ulvoxen_app/kernel/logging/graph_log.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/transport_service/ports/people_list_ports.h"
#include "ulvoxen_app/transport_service/ports/transport_peer_ports.h"
#include "ulvoxen_app/storage/history/conversation_partners.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/device_service.h"
#include "ulvoxen_app/storage/settings/preferences_store.h"
#include "ulvoxen_app/links/nearby/nearby_connections.h"

namespace ulvox {

namespace {

constexpr const char* kDevicesClosed = "Devices controller is closed";

// The nickname as the name sort compares it.
QString devicesSortName(const Device& device) {
    // Lower case makes cleaned names that differ only in case compare equal, so the stable sort
    // leaves them in their earlier order.
    return QString::fromStdString(sanitizeNickname(device.username)).toLower();
}

// The people list in the user's order; the list keeps its order otherwise.
void devicesSort(std::vector<Device>& devices, SortCriteria criteria) {
    switch (criteria) {
        case SortCriteria::none: return;
        case SortCriteria::ageAsc:
        case SortCriteria::ageDesc: {
            const bool ascending = criteria == SortCriteria::ageAsc;
            // Descending order swaps the operands instead of reversing the result, so devices of
            // equal age keep their earlier order in both directions.
            std::stable_sort(devices.begin(), devices.end(), [ascending](const Device& a, const Device& b) {
                return ascending ? a.age < b.age : b.age < a.age;
            });
            return;
        }
        case SortCriteria::nameAsc:
        case SortCriteria::nameDesc: {
            // Each name is cleaned once, not once per comparison.
            std::vector<std::pair<QString, std::size_t>> keys;
            keys.reserve(devices.size());
            // The key carries the device's index. Names "Cy", "al", "Bo" give (cy,0), (al,1),
            // (bo,2), which sort to the indexes 1, 2, 0.
            for (std::size_t i = 0; i < devices.size(); ++i) keys.emplace_back(devicesSortName(devices[i]), i);
            const bool ascending = criteria == SortCriteria::nameAsc;
            std::stable_sort(keys.begin(), keys.end(), [ascending](const auto& a, const auto& b) {
                return ascending ? a.first < b.first : b.first < a.first;
            });
            std::vector<Device> sorted;
            sorted.reserve(devices.size());
            // Each index occurs once among the keys, so no device is moved from twice.
            for (const auto& key : keys) sorted.push_back(std::move(devices[key.second]));
            devices = std::move(sorted);
            return;
        }
    }
}

bool devicesKeptByStatus(DeviceStatus filter, DeviceStatus status) {
    switch (filter) {
        case DeviceStatus::all: return true;
        // A device with a ready connection has the status online even when it is also nearby, so
        // the nearby filter has to accept both.
        case DeviceStatus::nearby: return status == DeviceStatus::nearby || status == DeviceStatus::online;
        case DeviceStatus::online:
        case DeviceStatus::offline: return status == filter;
    }
    return true;
}

// An ordered map from identifier to device: a later entry under a known
// identifier takes the earlier one's place.
class DevicesByIdentifier {
public:
    explicit DevicesByIdentifier(std::size_t expected) {
        m_devices.reserve(expected);
        m_positions.reserve(expected);
    }

    // The device already listed under the identifier, or null.
    Device* find(const std::string& id) {
        // The pointer goes into the vector, so it is good only until a later put() makes the
        // vector grow or take() empties it.
        const auto found = m_positions.find(id);
        return found == m_positions.end() ? nullptr : &m_devices[found->second];
    }

    void put(Device device) {
        // Replacing in place keeps the position of the first entry. Putting a, b and then a again
        // leaves the order a, b with the newer record for a.
        if (Device* listed = find(device.id)) {
            *listed = std::move(device);
            return;
        }
        // The current size is the index the device is about to get. The identifier has to be read
        // here, before the next line moves the device away.
        m_positions.emplace(device.id, m_devices.size());
        m_devices.push_back(std::move(device));
    }

    // The positions are not cleared, so the object is finished with once its devices are taken.
    std::vector<Device> take() { return std::move(m_devices); }

private:
    std::vector<Device> m_devices;
    std::unordered_map<std::string, std::size_t> m_positions;
};

Device devicesPlaceholder(const std::string& id, const std::string& name) {
    // Only the identifier and the name are known here, so the age is 0, the gender unspecified,
    // and the endpoint and service are empty.
    return Device::fromNearby(0, {}, Gender::unspecified, id, false, {}, name);
}

// Searching backwards from position 0 tests the start alone: "mesh:x" matches the prefix "mesh:",
// while "a mesh:x" does not.
bool devicesStartsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// The overlay of a request made without a screen.
class DevicesNoOverlay final : public LoadingOverlay {
public:
    void show() override {}
    void hide() override {}
};

}  // namespace

std::string_view sortCriteriaName(SortCriteria criteria) {
    switch (criteria) {
        case SortCriteria::none: return "none";
        case SortCriteria::ageAsc: return "ageAsc";
        case SortCriteria::ageDesc: return "ageDesc";
        case SortCriteria::nameAsc: return "nameAsc";
        case SortCriteria::nameDesc: return "nameDesc";
    }
    return "none";
}

std::string sortCriteriaText(SortCriteria criteria) {
    // For ageAsc this gives "SortCriteria.ageAsc".
    return "SortCriteria." + std::string(sortCriteriaName(criteria));
}

namespace {

Device knownDevicePlaceholder(const ConversationSummary& row) {
    // A gender text that names no known gender becomes unspecified, so the row still yields a
    // device.
    const Gender gender = genderFromName(row.gender).value_or(Gender::unspecified);
    return Device::fromNearby(row.age, {}, gender, row.deviceId, false, {}, row.username);
}

// Everything of the row but its place in the device list and among the
// contact cards.
// Each entry is put before the maps' ends: rows given in the partners'
// order go in without a search, others as before.
void putKnownSummary(KnownDeviceSummaries& known, const ConversationSummary& row) {
    // A preview that is present but empty stays empty.
    known.previews.insert_or_assign(known.previews.end(), row.deviceId,
                                    row.preview ? *row.preview : row.fileName.value_or(std::string()));
    // Express codes and activity times get an entry only when the row has one, so a reader has to
    // expect missing keys. Previews and unread counts are written for each row.
    if (row.express) known.expressCodes.insert_or_assign(known.expressCodes.end(), row.deviceId, *row.express);
    known.unreadCounts.insert_or_assign(known.unreadCounts.end(), row.deviceId, row.unread);
    if (row.lastActivity) {
        // A time that cannot be parsed is left out of the map, and the rest of the row is kept.
        if (const auto time = tryParseIsoDateTime(*row.lastActivity)) {
            known.lastActivity.insert_or_assign(known.lastActivity.end(), row.deviceId, *time);
        }
    }
}

}  // namespace

// Builds the whole set from scratch in two passes. The first keeps the rows' order for the devices
// and contact cards, and the second fills the maps in identifier order.
KnownDeviceSummaries KnownDeviceSummaries::of(const std::vector<ConversationSummary>& rows) {
    KnownDeviceSummaries known;
    known.devices.reserve(rows.size());
    std::vector<const ConversationSummary*> byPartner;
    byPartner.reserve(rows.size());
    for (const auto& row : rows) {
        known.devices.push_back(knownDevicePlaceholder(row));
        if (row.messageType == "contactCard") known.contactCardDevices.push_back(row.deviceId);
        // These pointers refer into the caller's rows, which stay unchanged until the function
        // returns.
        byPartner.push_back(&row);
    }
    // The maps filled in the partners' order: one sort of the rows, where a
    // search of four maps per row was most of the conversion. A partner
    // named twice keeps its later row's values, as in the rows' order.
    std::stable_sort(byPartner.begin(), byPartner.end(),
                     [](const ConversationSummary* a, const ConversationSummary* b) { return a->deviceId < b->deviceId; });
    // Identifiers now ascend, so each new key belongs at the end of its map, which is where the
    // insertion hint points.
    for (const ConversationSummary* row : byPartner) putKnownSummary(known, *row);
    return known;
}

// Brings an existing set in line with new rows by replacing the named partners' entries. The other
// devices must already match the remaining rows in content and order, since the inserts below go
// by row index.
void KnownDeviceSummaries::update(const std::vector<ConversationSummary>& rows,
                                  const std::vector<std::string>& partners) {
    const auto changed = [&partners](const std::string& id) {
        return std::find(partners.begin(), partners.end(), id) != partners.end();
    };
    // Old entries go first, also for partners that no longer have a row. Those are not inserted
    // again, so they disappear from the set.
    std::erase_if(devices, [&](const Device& device) { return changed(device.id); });
    std::erase_if(contactCardDevices, changed);
    // Erasing before refilling matters for the optional values: a partner whose new row has no
    // express code would otherwise keep the old one.
    for (const auto& partner : partners) {
        previews.erase(partner);
        expressCodes.erase(partner);
        unreadCounts.erase(partner);
        lastActivity.erase(partner);
    }
    // The devices keep the rows' order: each changed row goes in at its own
    // index, the earlier ones already in place. The contact cards keep it
    // as well, counted among the rows before.
    std::size_t cardsBefore = 0;
    // With rows A, B, C and B changed, the devices are A, C at this point. At index 1 B is
    // inserted between them, giving A, B, C again.
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const auto& row = rows[index];
        const bool card = row.messageType == "contactCard";
        if (changed(row.deviceId)) {
            devices.insert(devices.begin() + static_cast<std::ptrdiff_t>(index), knownDevicePlaceholder(row));
            // If A and C are cards and B has become one, cardsBefore is 1 when B is reached, so B
            // lands between A and C. A changed row that is no longer a card was removed above and
            // stays out.
            if (card) contactCardDevices.insert(contactCardDevices.begin() + static_cast<std::ptrdiff_t>(cardsBefore), row.deviceId);
            putKnownSummary(*this, row);
        }
        // Unchanged cards are counted as well, because they already hold their places in
        // contactCardDevices.
        if (card) ++cardsBefore;
    }
}

// Works on its arguments alone. Visibility, blocking, trust and status are asked through the
// callbacks in sources, so all four of them must be set.
std::vector<Device> buildPeopleList(const std::vector<Device>& known, const std::vector<Device>& nearby,
                                    const PeopleListFilters& filters, const PeopleListSources& sources) {
    DevicesByIdentifier merged(known.size() + nearby.size());
    // Known devices go in first and so take the leading places. A nearby device that is not among
    // them is appended after them.
    for (const auto& device : known) merged.put(device);
    for (const auto& found : nearby) {
        if (merged.find(found.id) == nullptr) {
            merged.put(found);
            continue;
        }
        // The listed place keeps the identifier and takes what the nearby
        // record says of the link and the profile; an announced social
        // profile is not carried over.
        merged.put(Device::fromNearby(found.age, found.endpointId, found.gender, found.id, found.isConnected,
                                      found.serviceId, found.username));
    }
    std::vector<Device> devices = merged.take();
    // The blacklisted type lists blocked devices alone, and every other type leaves them out. One
    // comparison with this flag below covers both cases.
    const bool blockedOnly = filters.type == DeviceType::blacklisted;
    std::erase_if(devices, [&](const Device& device) {
        if (!sources.shown(device.id)) return true;
        if (sources.blocked(device.id) != blockedOnly) return true;
        if (filters.type == DeviceType::trusted && !sources.trusted(device.id)) return true;
        if (!devicesKeptByStatus(filters.status, sources.status(device.id))) return true;
        // An empty gender list means no restriction. Otherwise the device's gender has to be among
        // those chosen.
        return !filters.genders.empty() &&
               std::find(filters.genders.begin(), filters.genders.end(), device.gender) == filters.genders.end();
    });
    // Sorting after the filters spares the name preparation for devices that are dropped. With
    // SortCriteria::none the merged order stays.
    devicesSort(devices, filters.sort);
    return devices;
}

DevicesController::DevicesController(AppServices& services, TimerFactory& timers,
                                     std::shared_ptr<DiscoveredDeviceList> nearby)
    : AppComponent(services),
      m_nearbyList(nearby ? std::move(nearby) : std::make_shared<DiscoveredDeviceList>()),
      nearbyDevices(m_nearbyList->devices),
      connectionTimers(std::make_shared<EndpointLostTimers>()),
      m_timers(timers),
      m_noOverlay(std::make_unique<DevicesNoOverlay>()),
      m_owned(kDevicesClosed) {}

DevicesController::~DevicesController() {
    // The observers call back into this object, so they must end before it does. After onClose()
    // the list is empty and nothing is disposed twice.
    for (const auto& dispose : m_observerDisposers) dispose();
    if (m_stopNickname) m_stopNickname();
}

void DevicesController::log(LogLevel level, const std::string& text) const { logInGraph(services(), level, text); }

LoginController& DevicesController::login() const {
    // The service is looked up at first use and then kept. The accessors for connections,
    // blacklist and trusted peers work the same way.
    if (!m_login) m_login = services().read<LoginController>();
    return *m_login;
}

ConnectionService& DevicesController::connections() const {
    if (!m_connections) m_connections = services().read<ConnectionService>();
    return *m_connections;
}

BlacklistService& DevicesController::blacklist() const {
    if (!m_blacklist) m_blacklist = services().read<BlacklistService>();
    return *m_blacklist;
}

TrustedPeersService& DevicesController::trustedPeers() const {
    if (!m_trustedPeers) m_trustedPeers = services().read<TrustedPeersService>();
    return *m_trustedPeers;
}

TransportPeerRequests& DevicesController::transport() const { return *services().read<TransportPeerRequests>(); }

NearbyConnectionManager& DevicesController::nearbyLinks() const {
    // The manager exists only once initialize() has created it, so this also throws when called
    // too early, not just after a close.
    if (!m_nearbyLinks) throw StateError(kDevicesClosed);
    return *m_nearbyLinks;
}

bool DevicesController::isBlocked(const std::string& deviceId) const { return blacklist().isBlacklisted(deviceId); }

void DevicesController::onInit() { ready(); }

SharedResult<void> DevicesController::ready() {
    // The first call starts initialize() and stores its result. Later calls return the stored one,
    // so the set-up runs once however many callers wait for it.
    if (!m_ready) m_ready = m_owned.run([this] { return initialize(); });
    return *m_ready;
}

QCoro::Task<std::unique_ptr<DeviceService>> DevicesController::createDeviceService() {
    // This also sets m_nearby, which initialize() and onClose() later test to see whether there
    // are handlers to install or remove.
    if (services().contains<NearbyConnections>()) m_nearby = services().read<NearbyConnections>();
    DeviceServiceOptions options;
    options.nearby = m_nearby;
    options.logging = services().read<LoggingService>();
    // Without a database service the option keeps its default.
    if (services().contains<DatabaseService>()) options.database = services().read<DatabaseService>().get();
    // FIXME: the own device identifier is the transport service's mesh
    // identity, which none of the ports this controller reads reaches yet.
    // Only a Nearby connection manager over a platform's Nearby handle asks
    // the device service for it, and none exists here; until then it answers
    // that the transport is unavailable.
    auto creating = DeviceService::create(std::move(options));
    auto created = co_await creating;
    co_return created;
}

// Takes the nearby manager's handlers and wraps the one for a disconnect, so that the manager
// handles the loss first and the list is rebuilt afterwards. m_nearbyLinks must exist by then.
NearbyEventHandlers DevicesController::nearbyHandlers() {
    NearbyEventHandlers handlers = m_nearbyLinks->eventHandlers();
    // The handlers are handed to the Nearby service and may be called after this object is gone.
    // The guarded pointer then reads as null and the call does nothing.
    const QPointer<DevicesController> self(this);
    handlers.connections.onDisconnected = [self, forward = std::move(handlers.connections.onDisconnected)](
                                              const std::string& endpointId) {
        if (!self || self->isClosed()) return;
        forward(endpointId);
        self->refreshDisplayedList();
        self->m_owned.start([controller = self.data()] { return controller->restartAdvertisingAndDiscovery(); },
                            "Nearby disconnect");
    };
    return handlers;
}

void DevicesController::followNickname(QBindable<QString> source) {
    // Ending the previous observation first leaves one source writing currentUsername.
    // initialize() uses this to move from the announced name to the login's name.
    if (m_stopNickname) m_stopNickname();
    // The present value is copied directly, so the name is right before the source next changes.
    currentUsername = source.value();
    m_stopNickname = observe(source, [this](const QString& nickname) { currentUsername = nickname; });
}

// Sets the controller up in steps that depend on each other: device service, then the managers
// built on it, then the observers, then the first load. Since it suspends, the closed flag is
// tested after the waits.
QCoro::Task<void> DevicesController::initialize() {
    m_health = services().read<ConnectionHealthManager>();
    m_health->start();

    // Connected before the first wait, so that connection events arriving while the device service
    // is being made are handled too.
    m_connectionEvents =
        connect(&connections(), &ConnectionService::connectionEvent, this, [this](const ConnectionEvent& event) {
            if (const auto* lost = std::get_if<DeviceLost>(&event)) {
                log(LogLevel::debug, "Received connection event: DeviceLost");
                log(LogLevel::debug, "DeviceLost event received for " + lost->deviceId);
                auto devices = nearbyDevices.value();
                // A lost device leaves the nearby devices only. If it is also a known partner it
                // stays in the list, with its status worked out anew.
                std::erase_if(devices, [&](const Device& d) { return d.id == lost->deviceId; });
                nearbyDevices = devices;
            } else {
                log(LogLevel::debug, "Received connection event: DeviceReady");
            }
            // A ready device changes no list, but its status turns to online, which can change
            // what the status filter lets through. The rebuild therefore follows both kinds of
            // event.
            refreshDisplayedList();
        });

    m_health->onDeviceTimeout(
        [this](const std::string& deviceId) { log(LogLevel::warning, "Device health check timed out: " + deviceId); });

    auto creating = createDeviceService();
    auto created = co_await creating;
    m_deviceService = std::move(created);
    // A close that ran during the wait found m_deviceService still null and could not dispose of
    // it, so that has to happen here. Nothing further may be built on the service then.
    if (isClosed()) {
        // The close ran while the service was being made.
        co_await m_deviceService->dispose();
        co_return;
    }

    m_payloads = services().read<PayloadManager>();
    m_userIdentity = std::make_unique<UserIdentityManager>(*m_deviceService, services());
    // The manager gets the same timer map and device list that this controller holds, so its
    // changes to them are seen here, and onClose() can stop the timers.
    m_nearbyLinks = std::make_unique<NearbyConnectionManager>(*m_deviceService, connectionTimers, m_nearbyList,
                                                              *m_payloads, services(), m_timers);
    // The handlers can be made only now, because nearbyHandlers() dereferences m_nearbyLinks.
    if (m_nearby) m_nearby->setEventHandlers(nearbyHandlers());
    followNickname(QBindable<QString>(&m_userIdentity->announcedName));

    // The properties observed below are the inputs refreshDisplayedList() reads. An input added
    // there needs an observer here as well, or the displayed list goes stale when it changes.
    const auto rebuild = [this](const auto&) { refreshDisplayedList(); };
    m_observerDisposers.push_back(observe(QBindable<std::vector<Device>>(&nearbyDevices), rebuild));
    m_observerDisposers.push_back(observe(QBindable<std::vector<Device>>(&knownDevices), rebuild));
    m_observerDisposers.push_back(observe(QBindable<std::vector<Gender>>(&genderFilter), rebuild));
    m_observerDisposers.push_back(observe(QBindable<SortCriteria>(&sortCriteria), rebuild));
    m_observerDisposers.push_back(observe(QBindable<DeviceStatus>(&statusFilter), rebuild));
    m_observerDisposers.push_back(observe(QBindable<DeviceType>(&typeFilter), rebuild));
    m_observerDisposers.push_back(observe(QBindable<std::vector<std::string>>(&blacklist().blockedIds), rebuild));
    m_observerDisposers.push_back(observe(QBindable<std::vector<std::string>>(&trustedPeers().peers), rebuild));

    if (services().contains<HiddenProfiles>()) {
        const auto hidden = services().read<HiddenProfiles>();
        // A change to the hidden or muted profiles first refilters the devices at hand, and then
        // reads the known devices again in the background.
        const auto rebuildAndLoad = [this](const auto&) {
            refreshDisplayedList();
            m_owned.start([this] { return loadKnownDevices(); }, "Known devices load");
        };
        m_observerDisposers.push_back(observe(hidden->hiddenContent(), rebuildAndLoad));
        m_observerDisposers.push_back(observe(hidden->mutedAuthorList(), rebuildAndLoad));
    }

    // The history's changes reload the summaries; their failures are only logged.
    summaries().follow([this](const std::string& error) {
        log(LogLevel::warning, "Conversation list refresh failed: " + error);
    });

    // The feed is already following the repository here, so a change announced during this first
    // load is not missed. The feed itself sorts out which of the overlapping reads stands.
    co_await loadKnownDevices();
    if (isClosed()) co_return;
    // The device service is ready once created: nothing is left to wait for.

    if (services().contains<AndroidDiscoveryService>()) {
        m_discoveryChanges = connect(services().read<AndroidDiscoveryService>().get(),
                                     &AndroidDiscoveryService::changes, this, [this] { onDiscoveryChanged(); });
    }

    // From here on the login's username replaces the announced name as the source of
    // currentUsername.
    followNickname(QBindable<QString>(&login().username));
}

bool DevicesController::hasUi() const {
    // Where no discovery service is registered, the controller counts as having a screen.
    if (!services().contains<AndroidDiscoveryService>()) return true;
    return services().read<AndroidDiscoveryService>()->showUi().value();
}

void DevicesController::onDiscoveryChanged() {
    // Nothing here writes "nearby_enabled": while it is absent a change does
    // nothing.
    if (!services().contains<PreferencesStore>()) return;
    // The comparison below treats an absent value like false, so a refresh needs a stored true.
    const auto enabled = services().read<PreferencesStore>()->getBool(kNearbyEnabledKey);
    if (enabled != true || !hasUi() || isClosed()) return;
    m_owned.start([this] { return refreshDiscovery(); }, "Discovery refresh");
}

ConversationSummaryFeed& DevicesController::summaries() {
    // The feed is made at first use, and its signal is connected at the same moment, so no rows
    // can be announced before applyKnownDevices() listens.
    if (!m_summaries) {
        m_summaries = std::make_unique<ConversationSummaryFeed>(
            services().read<MessageRepository>(), [this] { return login().userId.value().toStdString(); });
        connect(m_summaries.get(), &ConversationSummaryFeed::rowsChanged, this,
                [this](const std::vector<std::string>& partners) { applyKnownDevices(partners); });
    }
    return *m_summaries;
}

// Returns no rows: they arrive through the feed's rowsChanged signal, which runs
// applyKnownDevices() before the load ends. A failed read reaches the caller as an exception.
QCoro::Task<void> DevicesController::loadKnownDevices() {
    if (isClosed()) co_return;
    auto loading = summaries().load();
    co_await loading;
}

void DevicesController::applyKnownDevices(const std::vector<std::string>& partners) {
    // The feed is closed after this controller, so rows may still be announced once the controller
    // counts as closed. They are ignored.
    if (isClosed()) return;
    // A change of some conversations touches their entries alone.
    if (partners.empty()) {
        // An empty partner list means that any row may have changed, so a partial update would not
        // be enough.
        m_known = KnownDeviceSummaries::of(m_summaries->rows());
    } else {
        m_known.update(m_summaries->rows(), partners);
        // Points at the caller's argument, so it holds only during this call. While the
        // assignments below run, observers can see through it which partners are changing. After a
        // whole reload it stays null.
        m_changingPartners = &partners;
    }
    // Clears the pointer on every way out, exceptions included, before the argument it points at
    // can go away.
    const auto scoped = qScopeGuard([this] { m_changingPartners = nullptr; });
    lastMessagePreviews = m_known.previews;
    contactCardDevices = m_known.contactCardDevices;
    lastExpressCodes = m_known.expressCodes;
    unreadCounts = m_known.unreadCounts;
    lastActivity = m_known.lastActivity;
    // Assigned after the previews, codes, counts and times, because its observer rebuilds the
    // displayed list, and whoever reacts to that finds the matching values in place.
    knownDevices = m_known.devices;
    refreshDisplayedList();
}

std::vector<Device> DevicesController::discoveredDevices() const { return nearbyDevices.value(); }

void DevicesController::setDiscoveredDevices(std::vector<Device> devices) { nearbyDevices = std::move(devices); }

// Gathers the current inputs and hands them to buildPeopleList(). The result is computed from
// scratch each time, so extra calls cost work but do not change the outcome.
void DevicesController::refreshDisplayedList() {
    const auto& nearby = nearbyDevices.value();
    // Sets are built once per rebuild, so the status and trust questions for each device need no
    // walk through the lists.
    std::set<std::string> nearbyIds;
    for (const auto& device : nearby) nearbyIds.insert(device.id);
    const auto& trustedList = trustedPeers().peers.value();
    const std::set<std::string> trusted(trustedList.begin(), trustedList.end());
    std::shared_ptr<HiddenProfiles> hidden;
    if (services().contains<HiddenProfiles>()) hidden = services().read<HiddenProfiles>();

    PeopleListSources sources;
    // The callbacks capture locals of this function by reference, which holds because
    // buildPeopleList() uses them before this function returns. Without HiddenProfiles every
    // device is shown.
    sources.shown = [&](const std::string& id) { return !hidden || hidden->showsProfile(id); };
    sources.blocked = [&](const std::string& id) { return isBlocked(id); };
    sources.trusted = [&](const std::string& id) { return trusted.count(id) != 0; };
    sources.status = [&](const std::string& id) {
        // The order of the tests ranks the answers: blocked comes before ready, and ready before
        // nearby. A blocked device with a live connection thus counts as offline.
        // getDeviceStatus() follows the same ranking, and the two have to agree.
        if (isBlocked(id)) return DeviceStatus::offline;
        if (connections().isReady(id)) return DeviceStatus::online;
        return nearbyIds.count(id) != 0 ? DeviceStatus::nearby : DeviceStatus::offline;
    };
    PeopleListFilters filters{typeFilter.value(), statusFilter.value(), genderFilter.value(), sortCriteria.value()};
    displayedDevices = buildPeopleList(knownDevices.value(), nearby, filters, sources);
}

// Sets the property alone. The rebuild comes from the observer that initialize() registers.
void DevicesController::applySort(SortCriteria criteria) { sortCriteria = criteria; }

void DevicesController::applyTypeFilter(DeviceType type) {
    typeFilter = type;
    // Rebuilds directly, so the filter takes effect even before initialize() has registered the
    // observers.
    refreshDisplayedList();
}

void DevicesController::applyStatusFilter(DeviceStatus status) {
    statusFilter = status;
    refreshDisplayedList();
}

void DevicesController::toggleGenderFilter(Gender gender) {
    auto genders = genderFilter.value();
    // Toggling a gender on an empty filter restricts the list to it, and toggling it again empties
    // the filter, which lets every gender through.
    const auto found = std::find(genders.begin(), genders.end(), gender);
    if (found != genders.end()) {
        genders.erase(found);
    } else {
        genders.push_back(gender);
    }
    genderFilter = genders;
}

// Answers for a single device without building the identifier set that refreshDisplayedList()
// uses. An identifier found nowhere is offline.
DeviceStatus DevicesController::getDeviceStatus(const std::string& deviceId) const {
    if (isBlocked(deviceId)) return DeviceStatus::offline;
    if (connections().isReady(deviceId)) return DeviceStatus::online;
    const auto& nearby = nearbyDevices.value();
    const bool found = std::any_of(nearby.begin(), nearby.end(), [&](const Device& d) { return d.id == deviceId; });
    return found ? DeviceStatus::nearby : DeviceStatus::offline;
}

// Collects the devices a conversation can be held with, from contacts, known partners and nearby
// records. A null `only` asks for all of them, while an empty list yields an empty result.
std::vector<Device> DevicesController::conversationDevices(const std::vector<std::string>* only) const {
    const auto& known = knownDevices.value();
    const auto& nearby = nearbyDevices.value();
    const auto wanted = [only](const std::string& id) {
        return !only || std::find(only->begin(), only->end(), id) != only->end();
    };
    DevicesByIdentifier devices(only ? only->size() : known.size() + nearby.size());
    const auto put = [&devices, &wanted](Device device) {
        if (wanted(device.id)) devices.put(std::move(device));
    };
    // Being put in the map is not enough to be returned. The identifier must also be here, which
    // takes a known contact or an existing conversation.
    std::set<std::string> allowed;
    if (services().contains<TransportPeerRequests>()) {
        const auto& peers = transport();
        // The sources run from the poorest record to the richest. A placeholder made from a notice
        // gives way to the known device and then to the nearby one, yet keeps its place in the
        // order.
        for (const auto& notice : peers.contactIdentityChangeNotices()) put(devicesPlaceholder(notice.deviceId, notice.name));
        for (const auto& profile : peers.introducedContactProfiles()) put(devicesPlaceholder(profile.deviceId, profile.name));
        if (only) {
            // With a short list it is enough to ask about each identifier, and the full set of
            // contacts need not be fetched.
            for (const auto& id : *only) {
                if (peers.isKnownContact(id)) allowed.insert(id);
            }
        } else {
            allowed = peers.knownContactIds();
        }
    }
    for (const auto& device : known) {
        put(device);
        allowed.insert(device.id);
    }
    // Nearby devices are not added to `allowed`: one that is neither a contact nor a known partner
    // is dropped again below. For the others the nearby record replaces the earlier one.
    for (const auto& device : nearby) put(device);
    std::shared_ptr<HiddenProfiles> hidden;
    if (services().contains<HiddenProfiles>()) hidden = services().read<HiddenProfiles>();
    auto result = devices.take();
    std::erase_if(result, [&](const Device& device) {
        // Three tests in turn: the device must be allowed, must not be hidden, and must not be
        // blocked.
        if (allowed.count(device.id) == 0) return true;
        if (hidden && !hidden->showsProfile(device.id)) return true;
        return isBlocked(device.id);
    });
    return result;
}

// Picks one of three routes by the endpoint's prefix and the transport's answer. On the first two
// the outcome is that of the returned task, and the callbacks are not called. On the Nearby route
// the task ends once the request has started, and the callbacks report the rest.
QCoro::Task<void> DevicesController::requestDevice(std::string deviceId, std::string endpoint,
                                                   std::function<void()> onSuccess,
                                                   std::function<void(const std::string& error)> onFailure,
                                                   LoadingOverlay* overlay) {
    auto& peers = transport();
    // Comes before the choice of route, so the permission is given whichever one is taken.
    peers.allowRequestedPeer(deviceId);
    if (devicesStartsWith(endpoint, "mesh:") || peers.canRequestPeer(deviceId)) {
        auto requesting = peers.requestPeer(deviceId);
        co_await requesting;
        co_return;
    }
    if (devicesStartsWith(endpoint, "join:")) {
        // Five is the length of "join:", so "join:abc" connects to "abc".
        auto connecting = peers.connect(endpoint.substr(5));
        co_await connecting;
        co_return;
    }
    // Throws StateError if the nearby manager does not exist, before anything is started on this
    // route.
    auto& links = nearbyLinks();
    if (overlay == nullptr && !m_screenOverlay && services().contains<LoadingOverlay>()) {
        m_screenOverlay = services().read<LoadingOverlay>();
    }
    // The caller's overlay comes first, then the registered one, then one that shows nothing, so
    // the request has an overlay in every case.
    LoadingOverlay& shown = overlay ? *overlay : m_screenOverlay ? *m_screenOverlay : *m_noOverlay;
    NearbyConnectionManager::ResultHandler onResult = [onSuccess = std::move(onSuccess)](const std::string&,
                                                                                         NearbyStatus status) {
        // The manager may report other statuses as well. Only connected counts as success, and an
        // empty callback is skipped.
        if (status == NearbyStatus::connected && onSuccess) onSuccess();
    };
    // The work outlives this call and holds the overlay by reference, so an overlay passed in by
    // the caller has to live until the request ends.
    m_owned.start(
        [&links, &shown, endpoint = std::move(endpoint), onResult = std::move(onResult),
         onFailure = std::move(onFailure)]() { return links.requestDevice(endpoint, onResult, {}, shown, onFailure); },
        "Nearby request");
}

QCoro::Task<void> DevicesController::disconnectDevice(std::string deviceId, std::function<void()> onGone) {
    const auto endpoint = connections().getEndpointId(deviceId);
    // Without a registered endpoint, or with one the transport does not call secure, the nearby
    // manager handles the disconnect.
    if (endpoint && transport().isSecureEndpoint(*endpoint)) {
        auto disconnecting = transport().disconnect(*endpoint);
        co_await disconnecting;
        // Unregistering runs in the background, so onGone may be called before it has finished.
        // The disconnect itself has finished by then.
        m_owned.start([this, deviceId] { return connections().unregisterConnection(deviceId); }, "Unregister");
        if (onGone) onGone();
        co_return;
    }
    // On this route onGone is handed over to the manager, which decides when to call it.
    auto disconnecting = nearbyLinks().disconnectDevice(deviceId, std::move(onGone));
    co_await disconnecting;
    co_await restartAdvertisingAndDiscovery();
}

QCoro::Task<void> DevicesController::blockDevice(std::string deviceId) {
    // The endpoint is read before the unregistering below is started, since it is looked up from
    // the connection. The task gets its own copy, because it can outlast this scope.
    if (const auto endpoint = connections().getEndpointId(deviceId)) {
        m_owned.start([this, endpoint = *endpoint] { return transport().disconnect(endpoint); }, "Block disconnect");
    }
    m_owned.start([this, deviceId] { return connections().unregisterConnection(deviceId); }, "Block unregister");
    auto adding = blacklist().add(deviceId);
    // Only the blacklist entry is waited for. The disconnect and the unregistering go on
    // independently, so a slow one does not delay the block, and a failed add reaches the caller.
    co_await adding;
    refreshDisplayedList();
}

QCoro::Task<void> DevicesController::restartAdvertisingAndDiscovery() {
    // No advertising or discovery runs here to restart; only the permission
    // to communicate is consulted.
    (void)login().canCommunicate();
    co_return;
}

QCoro::Task<void> DevicesController::refreshDiscovery() { co_await restartAdvertisingAndDiscovery(); }

QCoro::Task<bool> DevicesController::prepareHotspotTransfer(std::string peerDeviceId, FastLaneRole role,
                                                            std::function<bool()> isCurrent) {
    // Both roles wait for ready() before they answer, so a call made early also starts the
    // controller's set-up.
    if (role == FastLaneRole::connector) {
        auto preparing = prepareWifiAwareTransfer(std::move(peerDeviceId), std::move(isCurrent));
        const bool prepared = co_await preparing;
        co_return prepared;
    }
    const auto initialized = ready();
    co_await initialized;
    if (isCurrent) (void)isCurrent();
    (void)login().canCommunicate();
    co_return false;
}

QCoro::Task<bool> DevicesController::prepareWifiAwareTransfer(std::string peerDeviceId,
                                                              std::function<bool()> isCurrent) {
    (void)peerDeviceId;
    const auto initialized = ready();
    co_await initialized;
    if (isCurrent) (void)isCurrent();
    (void)login().canCommunicate();
    co_return false;
}

QCoro::Task<void> DevicesController::onClose() {
    // The flag is set by closeLifecycle() further down, so this stops a second close that begins
    // after that point.
    if (isClosed()) co_return;
    // The observers end first, so the teardown below sets off no rebuilds. Exchanging the list for
    // an empty one keeps the destructor from disposing of them again.
    for (const auto& dispose : std::exchange(m_observerDisposers, {})) dispose();
    if (m_stopNickname) std::exchange(m_stopNickname, {})();
    disconnect(m_discoveryChanges);
    disconnect(m_connectionEvents);
    if (m_userIdentity) m_userIdentity->dispose();
    for (auto& [endpoint, timer] : *connectionTimers) {
        // An entry may hold no timer. Those that do are stopped before the map lets go of them.
        if (timer) timer->stop();
    }
    connectionTimers->clear();
    if (m_nearbyLinks) {
        // The handlers are removed before the manager closes, so that a late Nearby event does not
        // reach a manager that is shutting down.
        if (m_nearby) m_nearby->setEventHandlers({});
        co_await m_nearbyLinks->close();
    }
    // The nearby manager and the user identity were built on the device service, so it is disposed
    // of after them.
    if (m_deviceService) co_await m_deviceService->dispose();
    if (m_health) {
        // The timeout callback captures this controller, while the health manager is a service
        // that can live on, so the callback has to be taken back.
        m_health->onDeviceTimeout({});
        m_health->stop();
    }
    closeLifecycle();
    // Work already started ends at its next check of the closed flag.
    if (m_summaries) co_await m_summaries->close();
    // Comes last, after the feed has closed, because tasks owned here, such as a load of the known
    // devices, may be waiting on the feed.
    co_await m_owned.close();
}

}  // namespace ulvox
