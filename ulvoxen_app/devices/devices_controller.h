// DevicesController: the people around and the people with a conversation
// history. It keeps the devices discovered now (nearbyDevices, written by
// the transport and the Nearby connection manager), one placeholder per
// conversation partner of the history with a summary of each conversation
// (knownDevices and the maps beside it), and the people list built from both
// with the user's category, status and gender filters and sort
// (displayedDevices). It answers a device's status, the devices that can
// have a conversation, and carries the user's connect, disconnect and block
// requests to the transport, the connection registry and the Nearby side:
// it makes and owns the device service, the user identity manager and the
// Nearby connection manager, and lends the last its live list and timers.
//
// Collaborators come from the registry: the login controller, the connection
// registry, the message repository, the connection health manager, the
// blacklist, the trusted peers, the payload manager, the transport's Nearby
// operations and the logging service are required; the platform's Nearby
// connections (none on Linux), the history database (needed with Nearby),
// the community policy's hidden profiles, the discovery bridge and the
// preferences are used when registered; the transport's peer requests when
// a request needs them.
//
// Loads of the known devices carry a generation: a newer load wins over an
// older one that ends later. Those started by the history's changes run one
// after another, and their failures are only logged. Rebuilds are
// synchronous and always start from the current cells.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QCoroFwd>
#include <QMetaObject>
#include <QProperty>
#include <QString>

#include "ulvox_async/operation_chain.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/contact_book/ports/contacts_ports.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvoxen_app/model/device.h"
#include "ulvoxen_app/model/message_time.h"
#include "ulvoxen_app/transport_service/ports/nearby_ports.h"
#include "ulvoxen_app/transport_service/core_ports/transport_devices.h"

namespace ulvox {

class BlacklistService;
class ConnectionHealthManager;
class ConversationSummaryFeed;
class ConnectionService;
class DeviceService;
class DiscoveredDeviceList;
class LoginController;
class MessageRepository;
class NearbyConnectionManager;
class NearbyConnections;
class PayloadManager;
class TimerFactory;
class TransportPeerRequests;
class TrustedPeersService;
class UserIdentityManager;
struct ConversationSummary;
struct NearbyEventHandlers;
enum class FastLaneRole : std::uint8_t;
enum class LogLevel : std::uint8_t;

enum class SortCriteria : std::uint8_t { none, ageAsc, ageDesc, nameAsc, nameDesc };

std::string_view sortCriteriaName(SortCriteria criteria);
// "SortCriteria." and the name.
std::string sortCriteriaText(SortCriteria criteria);

// What the people list shows of the history: a placeholder per partner and
// the conversation summaries beside it, in the history's order.
struct KnownDeviceSummaries {
    std::vector<Device> devices;
    std::map<std::string, std::string> previews;
    std::vector<std::string> contactCardDevices;
    std::map<std::string, std::int64_t> expressCodes;
    std::map<std::string, std::int64_t> unreadCounts;
    std::map<std::string, MessageTime> lastActivity;

    static KnownDeviceSummaries of(const std::vector<ConversationSummary>& rows);
    // Brings these summaries of an earlier set of rows to `rows`, where only
    // the rows of `partners` changed (came, went or moved): what of(rows)
    // gives, at the cost of those partners alone.
    void update(const std::vector<ConversationSummary>& rows, const std::vector<std::string>& partners);
};

// What the people list is built from, apart from the two device lists.
struct PeopleListFilters {
    DeviceType type = DeviceType::all;
    DeviceStatus status = DeviceStatus::all;
    std::vector<Gender> genders{};
    SortCriteria sort = SortCriteria::none;
};

// The people list of `known` and `nearby` under the filters. `shown` is
// whether the community policy shows the device's profile, `blocked` and
// `trusted` the two categories, `status` the device's status.
struct PeopleListSources {
    std::function<bool(const std::string&)> shown;
    std::function<bool(const std::string&)> blocked;
    std::function<bool(const std::string&)> trusted;
    std::function<DeviceStatus(const std::string&)> status;
};
std::vector<Device> buildPeopleList(const std::vector<Device>& known, const std::vector<Device>& nearby,
                                    const PeopleListFilters& filters, const PeopleListSources& sources);

// Registered under its own class and as the contact services'
// DiscoveryRefresh, which unblocking a person awaits.
class DevicesController : public AppComponent, public transport::TransportDevices, public DiscoveryRefresh {
    Q_OBJECT
    // First, as nearbyDevices refers to its cell.
    std::shared_ptr<DiscoveredDeviceList> m_nearbyList;

public:
    static constexpr const char* kNearbyEnabledKey = "nearby_enabled";

    // `timers` runs the Nearby connection manager's timers. `nearby` is the
    // list of discovered devices the payload manager edits as well; without
    // one the controller keeps its own.
    DevicesController(AppServices& services, TimerFactory& timers, std::shared_ptr<DiscoveredDeviceList> nearby = {});
    ~DevicesController() override;

    // Starts the initialization.
    void onInit() override;
    QCoro::Task<void> onClose() override;

    // The one initialization: the first call starts it.
    SharedResult<void> ready();

    // Rebuilds displayedDevices now.
    void refreshDisplayedList() override;
    bool closed() const override { return isClosed(); }
    // The value of nearbyDevices, and a write of it.
    std::vector<Device> discoveredDevices() const override;
    void setDiscoveredDevices(std::vector<Device> devices) override;
    // The list follows through its observer.
    void applySort(SortCriteria criteria);
    void applyTypeFilter(DeviceType type);
    void applyStatusFilter(DeviceStatus status);
    void toggleGenderFilter(Gender gender);

    DeviceStatus getDeviceStatus(const std::string& deviceId) const;
    // The devices a conversation can be had with: known from the history or
    // a known contact, shown by the community policy and not blocked; with
    // `only`, those of them alone.
    std::vector<Device> conversationDevices(const std::vector<std::string>* only = nullptr) const;
    // While the cells are being written after a change of some
    // conversations alone: those conversations' partners, whose entries
    // alone changed in every cell. Null at any other time, when a change may
    // touch anyone.
    const std::vector<std::string>* changingPartners() const { return m_changingPartners; }

    // A mesh peer or a local network address goes to the transport; any
    // other endpoint to the Nearby connection manager, not awaited, which
    // shows `overlay` (the screen's loading overlay; without one the graph's
    // LoadingOverlay, and without that nothing) while it asks. `onSuccess` runs once the endpoint connected,
    // `onFailure` with the error when the request failed.
    QCoro::Task<void> requestDevice(std::string deviceId, std::string endpoint, std::function<void()> onSuccess,
                                    std::function<void(const std::string& error)> onFailure,
                                    LoadingOverlay* overlay);
    // `onGone` runs once the device is gone.
    QCoro::Task<void> disconnectDevice(std::string deviceId, std::function<void()> onGone);
    QCoro::Task<void> blockDevice(std::string deviceId);
    // Restarts advertising and discovery.
    QCoro::Task<void> refreshDiscovery() override;
    // This build prepares no fast lane of either kind: both answer false.
    QCoro::Task<bool> prepareHotspotTransfer(std::string peerDeviceId, FastLaneRole role,
                                             std::function<bool()> isCurrent) override;
    QCoro::Task<bool> prepareWifiAwareTransfer(std::string peerDeviceId, std::function<bool()> isCurrent);

    // A load of the known devices; its failure reaches the caller.
    QCoro::Task<void> loadKnownDevices();

    QProperty<QString> currentUsername;
    // The cell of the list of discovered devices.
    QProperty<std::vector<Device>>& nearbyDevices;
    QProperty<std::vector<Device>> knownDevices;
    QProperty<std::vector<Device>> displayedDevices;
    // Lent to the Nearby connection manager; stopped and cleared at close.
    std::shared_ptr<EndpointLostTimers> connectionTimers;
    QProperty<std::map<std::string, MessageTime>> lastActivity;
    QProperty<std::map<std::string, std::string>> lastMessagePreviews;
    QProperty<std::vector<std::string>> contactCardDevices;
    QProperty<std::map<std::string, std::int64_t>> lastExpressCodes;
    QProperty<std::map<std::string, std::int64_t>> unreadCounts;
    // Empty: every gender.
    QProperty<std::vector<Gender>> genderFilter;
    QProperty<SortCriteria> sortCriteria{SortCriteria::none};
    QProperty<DeviceStatus> statusFilter{DeviceStatus::all};
    QProperty<DeviceType> typeFilter{DeviceType::all};

private:
    QCoro::Task<void> initialize();
    QCoro::Task<void> restartAdvertisingAndDiscovery();
    void onDiscoveryChanged();
    bool hasUi() const;
    bool isBlocked(const std::string& deviceId) const;
    QCoro::Task<std::unique_ptr<DeviceService>> createDeviceService();
    NearbyEventHandlers nearbyHandlers();
    void followNickname(QBindable<QString> source);
    void log(LogLevel level, const std::string& text) const;

    LoginController& login() const;
    ConnectionService& connections() const;
    BlacklistService& blacklist() const;
    TrustedPeersService& trustedPeers() const;
    TransportPeerRequests& transport() const;
    NearbyConnectionManager& nearbyLinks() const;
    // The history's conversation summaries, made at their first use.
    ConversationSummaryFeed& summaries();
    // The feed's rows into the cells; `partners` as the feed reports them.
    void applyKnownDevices(const std::vector<std::string>& partners);

    TimerFactory& m_timers;
    mutable std::shared_ptr<LoginController> m_login;
    mutable std::shared_ptr<ConnectionService> m_connections;
    mutable std::shared_ptr<BlacklistService> m_blacklist;
    mutable std::shared_ptr<TrustedPeersService> m_trustedPeers;
    std::shared_ptr<ConnectionHealthManager> m_health;
    // The platform's Nearby, read at initialization; none on Linux.
    std::shared_ptr<NearbyConnections> m_nearby;
    std::unique_ptr<DeviceService> m_deviceService;
    std::unique_ptr<UserIdentityManager> m_userIdentity;
    std::unique_ptr<NearbyConnectionManager> m_nearbyLinks;
    std::shared_ptr<PayloadManager> m_payloads;
    // Shown for a request made without a screen's overlay.
    std::unique_ptr<LoadingOverlay> m_noOverlay;
    // The graph's overlay, held while a request may show it.
    std::shared_ptr<LoadingOverlay> m_screenOverlay;

    QMetaObject::Connection m_discoveryChanges;
    QMetaObject::Connection m_connectionEvents;
    std::optional<SharedResult<void>> m_ready;
    std::vector<std::function<void()>> m_observerDisposers;
    std::function<void()> m_stopNickname;
    std::unique_ptr<ConversationSummaryFeed> m_summaries;
    const std::vector<std::string>* m_changingPartners = nullptr;
    KnownDeviceSummaries m_known;
    // Declared last, so its work ends before the members it uses.
    TaskOwner m_owned;
};

}  // namespace ulvox
