// The devices controller over fakes of its collaborators: the people list
// built from the history's partners and the devices found now, the
// conversation devices, the order of loads, and the user's requests.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/fast_lane_negotiation.h"
#include "ulvox_protocol/social/social_profile_wire.h"
#include "ulvoxen_app/app/app_services.h"
#include "ulvoxen_app/repository/message_repository.h"
#include "ulvoxen_app/service/connections/connection_service.h"
#include "ulvoxen_app/service/devices/devices_controller.h"
#include "ulvoxen_app/service/login/login_controller.h"
#include "ulvoxen_app/service/ports/home_ports.h"
#include "ulvoxen_app/service/ports/people_list_ports.h"
#include "ulvoxen_app/service/ports/transport_peer_ports.h"
#include "ulvoxen_app/service/storage/history/conversation_partners.h"
#include "ulvoxen_app/service/storage/history/device_service.h"
#include "ulvoxen_app/tests/log_capture.h"
#include "ulvoxen_app/tests/memory_preferences_store.h"

namespace ulvox {
namespace {

constexpr const char* kDevicesMe = "me";

class DevicesRows final : public ConnectionRowStore {
public:
    QCoro::Task<void> saveConnection(std::string, std::string, std::string) override { co_return; }
    QCoro::Task<void> updateConnection(std::string, std::string, std::string) override { co_return; }
    QCoro::Task<void> removeConnection(std::string) override { co_return; }
};

// The history's partners as the test chooses them. A held answer waits
// until the test settles it.
class DevicesHistory final : public MessageRepository {
public:
    using MessageRepository::MessageRepository;

    QCoro::Task<std::vector<ConversationSummary>> getConversationPartners(std::string currentUserId) override {
        askedFor.push_back(currentUserId);
        ++running;
        maxRunning = std::max(maxRunning, running);
        std::optional<SharedResult<std::vector<ConversationSummary>>> held;
        if (!heldAnswers.empty()) {
            held = heldAnswers.front();
            heldAnswers.pop_front();
        }
        std::vector<ConversationSummary> rows = partners;
        if (held) {
            try {
                rows = co_await *held;
            } catch (...) {
                --running;
                throw;
            }
        }
        --running;
        if (failWith) throw StateError(*failWith);
        co_return rows;
    }

    std::vector<ConversationSummary> partners;
    std::deque<SharedResult<std::vector<ConversationSummary>>> heldAnswers;
    std::optional<std::string> failWith;
    std::vector<std::string> askedFor;
    int running = 0;
    int maxRunning = 0;
};

class DevicesHealth final : public ConnectionHealthControl {
public:
    void start() override { events.push_back("start"); }
    void stop() override { events.push_back("stop"); }
    void onDeviceTimeout(std::function<void(const std::string&)> callback) override { timedOut = std::move(callback); }
    std::vector<std::string> events;
    std::function<void(const std::string&)> timedOut;
};

class DevicesBlacklist final : public BlockedDevices {
public:
    QBindable<std::vector<std::string>> blacklist() override { return QBindable<std::vector<std::string>>(&blocked); }
    bool isBlacklisted(const std::string& id) const override {
        const auto& list = blocked.value();
        return std::find(list.begin(), list.end(), id) != list.end();
    }
    QCoro::Task<void> add(std::string id) override {
        auto list = blocked.value();
        list.push_back(std::move(id));
        blocked = list;
        co_return;
    }
    QProperty<std::vector<std::string>> blocked;
};

class DevicesPolicy final : public HiddenProfiles {
public:
    QBindable<std::vector<std::string>> hiddenContent() override {
        return QBindable<std::vector<std::string>>(&hidden);
    }
    QBindable<std::vector<std::string>> mutedAuthorList() override {
        return QBindable<std::vector<std::string>>(&muted);
    }
    bool showsProfile(const std::string& id) const override {
        const auto& h = hidden.value();
        const auto& m = muted.value();
        return std::find(h.begin(), h.end(), "profile:" + id) == h.end() &&
               std::find(m.begin(), m.end(), id) == m.end();
    }
    QProperty<std::vector<std::string>> hidden;
    QProperty<std::vector<std::string>> muted;
};

class DevicesTrusted final : public TrustedPeerIds {
public:
    QBindable<std::vector<std::string>> trustedPeers() override {
        return QBindable<std::vector<std::string>>(&trusted);
    }
    QProperty<std::vector<std::string>> trusted;
};

class DevicesTransport final : public TransportPeerRequests {
public:
    void allowRequestedPeer(const std::string& id) override { calls.push_back("allow " + id); }
    bool canRequestPeer(const std::string& id) const override { return requestable.count(id) != 0; }
    QCoro::Task<void> requestPeer(std::string id) override {
        calls.push_back("requestPeer " + id);
        co_return;
    }
    QCoro::Task<bool> connect(std::string address) override {
        calls.push_back("connect " + address);
        co_return true;
    }
    QCoro::Task<void> disconnect(std::string endpoint) override {
        calls.push_back("disconnect " + endpoint);
        co_return;
    }
    bool isSecureEndpoint(const std::string& endpoint) const override {
        return endpoint.rfind("lan:", 0) == 0 || endpoint.rfind("mesh:", 0) == 0 || endpoint.rfind("radio:", 0) == 0;
    }
    std::vector<NamedContact> contactIdentityChangeNotices() const override { return notices; }
    std::vector<NamedContact> introducedContactProfiles() const override { return introduced; }
    std::set<std::string> knownContactIds() const override { return knownContacts; }

    std::set<std::string> requestable;
    std::vector<NamedContact> notices;
    std::vector<NamedContact> introduced;
    std::set<std::string> knownContacts;
    std::vector<std::string> calls;
};

class DevicesIdentity final : public NearbyUserIdentity {
public:
    QBindable<QString> nickname() override { return QBindable<QString>(&name); }
    void dispose() override { disposed = true; }
    QProperty<QString> name{QStringLiteral("Announced")};
    bool disposed = false;
};

class DevicesLinks final : public NearbyDeviceLinks {
public:
    explicit DevicesLinks(QBindable<std::vector<Device>> devices, std::shared_ptr<std::vector<std::string>> calls)
        : m_devices(devices), m_calls(std::move(calls)) {}
    void onConnectionInitiated(const std::string& endpoint, const ValueMap&) override {
        m_calls->push_back("initiated " + endpoint);
    }
    void onConnectionResult(const std::string& endpoint, std::int64_t status) override {
        m_calls->push_back("result " + endpoint + " " + std::to_string(status));
    }
    void onDisconnected(const std::string& endpoint) override { m_calls->push_back("disconnected " + endpoint); }
    void onEndpointFound(const std::string& endpoint, const std::string& name, const std::string& service) override {
        m_calls->push_back("found " + endpoint + " " + name + " " + service);
    }
    QCoro::Task<void> requestDevice(std::string endpoint, std::function<void()>,
                                    std::function<void(const std::string&)> onFailure, QObject*) override {
        m_calls->push_back("request " + endpoint);
        onFailure(DeviceService::kNearbyUnsupported);
        co_return;
    }
    QCoro::Task<void> disconnectDevice(std::string id, std::function<void()> refresh) override {
        m_calls->push_back("nearby disconnect " + id);
        auto devices = m_devices.value();
        std::erase_if(devices, [&](const Device& d) { return d.id == id; });
        m_devices.setValue(devices);
        if (refresh) refresh();
        co_return;
    }

private:
    QBindable<std::vector<Device>> m_devices;
    std::shared_ptr<std::vector<std::string>> m_calls;
};

class DevicesNearbySide final : public NearbySideFactory {
public:
    explicit DevicesNearbySide(std::shared_ptr<LoggingService> logging) : m_logging(std::move(logging)) {}

    QCoro::Task<std::unique_ptr<DeviceService>> createDeviceService(NearbyCallbacks given) override {
        callbacks = given;
        DeviceServiceOptions options;
        options.logging = m_logging;
        options.ownDeviceId = [] { return std::string(kDevicesMe); };
        auto creating = DeviceService::create(std::move(options));
        auto service = co_await creating;
        co_return service;
    }
    std::unique_ptr<NearbyUserIdentity> makeUserIdentityManager(DeviceService&, PermissionService&) override {
        auto made = std::make_unique<DevicesIdentity>();
        identity = made.get();
        return made;
    }
    std::unique_ptr<NearbyDeviceLinks> makeConnectionManager(DeviceService&, ConnectionTimers& lent,
                                                             QBindable<std::vector<Device>> devices) override {
        timers = &lent;
        return std::make_unique<DevicesLinks>(devices, calls);
    }

    NearbyCallbacks callbacks;
    DevicesIdentity* identity = nullptr;
    ConnectionTimers* timers = nullptr;
    std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();

private:
    std::shared_ptr<LoggingService> m_logging;
};

ConversationSummary devicesPartner(const std::string& id, const std::string& name, std::int64_t age = 30,
                                   const std::string& gender = "unspecified") {
    ConversationSummary row;
    row.deviceId = id;
    row.username = name;
    row.age = age;
    row.gender = gender;
    return row;
}

Device devicesFound(const std::string& id, const std::string& name, std::int64_t age = 30,
                    Gender gender = Gender::unspecified) {
    return Device::fromNearby(age, "mesh:" + id, gender, id, true, kMeshServiceId, name);
}

std::vector<std::string> devicesIds(const std::vector<Device>& devices) {
    std::vector<std::string> ids;
    for (const auto& device : devices) ids.push_back(device.id);
    return ids;
}

// One graph around a devices controller. The controller is registered by
// start(), after the test has set up its collaborators.
struct DevicesGraph {
    DevicesGraph() {
        services.registerService<LoggingService>(logs.service());
        services.registerService<PreferencesStore>(preferences);
        login = std::make_shared<LoginController>(services, *preferences, ProfileMigrationMode::ordinary);
        services.registerService<LoginController>(login);
        login->userId = QString::fromUtf8(kDevicesMe);
        connections = std::make_shared<ConnectionService>(services, std::make_shared<DevicesRows>());
        services.registerService<ConnectionService>(connections);
        history = std::make_shared<DevicesHistory>(services);
        services.registerService<MessageRepository>(history);
        services.registerService<ConnectionHealthControl>(health);
        services.registerService<BlockedDevices>(blacklist);
        services.registerService<HiddenProfiles>(policy);
        services.registerService<TrustedPeerIds>(trusted);
        services.registerService<TransportPeerRequests>(transport);
        services.registerService<NearbySideFactory>(nearbySide);
    }

    ~DevicesGraph() { test::runTask(test::awaitResult(services.reset())); }

    DevicesController& start() {
        controller = std::make_shared<DevicesController>(services);
        services.registerService<DevicesController>(controller);
        test::runTask(test::awaitResult(controller->ready()));
        return *controller;
    }

    void close() { test::runTask(test::awaitResult(services.reset())); }

    // The records at `level` whose text holds `part`: the collaborators
    // log as well.
    std::vector<test::LogRecord> logged(LogLevel level, std::string_view part) const {
        std::vector<test::LogRecord> records;
        for (const auto& record : logs.records()) {
            if (record.level == level && record.text.find(part) != std::string::npos) records.push_back(record);
        }
        return records;
    }

    test::LogCapture logs;
    AppServices services;
    std::shared_ptr<test::MemoryPreferencesStore> preferences = std::make_shared<test::MemoryPreferencesStore>(
        std::map<std::string, PreferenceValue>{{"username", PreferenceValue(std::string("Me"))}});
    std::shared_ptr<LoginController> login;
    std::shared_ptr<ConnectionService> connections;
    std::shared_ptr<DevicesHistory> history;
    std::shared_ptr<DevicesHealth> health = std::make_shared<DevicesHealth>();
    std::shared_ptr<DevicesBlacklist> blacklist = std::make_shared<DevicesBlacklist>();
    std::shared_ptr<DevicesPolicy> policy = std::make_shared<DevicesPolicy>();
    std::shared_ptr<DevicesTrusted> trusted = std::make_shared<DevicesTrusted>();
    std::shared_ptr<DevicesTransport> transport = std::make_shared<DevicesTransport>();
    std::shared_ptr<DevicesNearbySide> nearbySide = std::make_shared<DevicesNearbySide>(logs.service());
    std::shared_ptr<DevicesController> controller;
};

class DevicesControllerTest : public test::AsyncTest {};

struct DevicesPeopleCase {
    const char* label;
    std::vector<ConversationSummary> known;
    std::vector<Device> nearby;
    std::vector<std::string> blocked;
    std::vector<std::string> trusted;
    std::vector<std::string> hidden;
    std::vector<std::string> muted;
    // Devices whose connection finished its key exchange.
    std::vector<std::string> ready;
    PeopleListFilters filters;
    std::vector<std::string> expected;
};

TEST_F(DevicesControllerTest, PeopleListMergesFiltersAndSorts) {
    const std::vector<ConversationSummary> ab = {devicesPartner("a", "Ann"), devicesPartner("b", "Bob")};
    // One row a line: label, known, nearby, blocked, trusted, hidden, muted,
    // ready, filters, expected.
    // clang-format off
    const std::vector<DevicesPeopleCase> cases = {
        {"known first, a nearby stranger after them", ab, {devicesFound("c", "Cy"), devicesFound("b", "Bo")}, {}, {}, {}, {}, {}, {}, {"a", "b", "c"}},
        {"a nearby device twice is listed once", {}, {devicesFound("c", "Cy"), devicesFound("c", "Cyd")}, {}, {}, {}, {}, {}, {}, {"c"}},
        {"hidden profile", ab, {devicesFound("c", "Cy")}, {}, {}, {"profile:b"}, {}, {}, {}, {"a", "c"}},
        {"muted author", ab, {devicesFound("c", "Cy")}, {}, {}, {}, {"c"}, {}, {}, {"a", "b"}},
        {"a hidden message of a device hides nothing", ab, {}, {}, {}, {"b"}, {}, {}, {}, {"a", "b"}},
        {"blocked devices are left out", ab, {devicesFound("c", "Cy")}, {"a", "c"}, {}, {}, {}, {}, {}, {"b"}},
        {"the blocked category shows only them", ab, {devicesFound("c", "Cy")}, {"a", "c"}, {}, {}, {}, {}, {.type = DeviceType::blacklisted}, {"a", "c"}},
        {"blocked and offline", ab, {devicesFound("c", "Cy")}, {"a", "c"}, {}, {}, {}, {"c"}, {.type = DeviceType::blacklisted, .status = DeviceStatus::offline}, {"a", "c"}},
        {"blocked devices are never nearby", ab, {devicesFound("c", "Cy")}, {"a", "c"}, {}, {}, {}, {"c"}, {.type = DeviceType::blacklisted, .status = DeviceStatus::nearby}, {}},
        {"a hidden blocked device stays hidden", ab, {}, {"a"}, {}, {"profile:a"}, {}, {}, {.type = DeviceType::blacklisted}, {}},
        {"trusted among the unblocked", ab, {devicesFound("c", "Cy")}, {"b"}, {"b", "c"}, {}, {}, {}, {.type = DeviceType::trusted}, {"c"}},
        {"nearby shows the ready ones too", ab, {devicesFound("c", "Cy")}, {}, {}, {}, {}, {"a"}, {.status = DeviceStatus::nearby}, {"a", "c"}},
        {"online: ready only", ab, {devicesFound("c", "Cy")}, {}, {}, {}, {}, {"a"}, {.status = DeviceStatus::online}, {"a"}},
        {"offline: neither nearby nor ready", ab, {devicesFound("c", "Cy")}, {}, {}, {}, {}, {"a"}, {.status = DeviceStatus::offline}, {"b"}},
        {"gender", {devicesPartner("a", "Ann", 30, "female"), devicesPartner("b", "Bob", 30, "male")}, {devicesFound("c", "Cy", 30, Gender::other)}, {}, {}, {}, {}, {}, {.genders = {Gender::other, Gender::female}}, {"a", "c"}},
        {"an unknown gender name reads as unspecified", {devicesPartner("a", "Ann", 30, "Female")}, {}, {}, {}, {}, {}, {}, {.genders = {Gender::unspecified}}, {"a"}},
        {"name ascending ignores case", {devicesPartner("a", "beta"), devicesPartner("b", "Alpha")}, {}, {}, {}, {}, {}, {}, {.sort = SortCriteria::nameAsc}, {"b", "a"}},
        {"name descending ignores case", {devicesPartner("a", "Alpha"), devicesPartner("b", "beta")}, {}, {}, {}, {}, {}, {}, {.sort = SortCriteria::nameDesc}, {"b", "a"}},
        {"names compare cleaned", {devicesPartner("a", "\x01Zed"), devicesPartner("b", "Yan")}, {}, {}, {}, {}, {}, {}, {.sort = SortCriteria::nameAsc}, {"b", "a"}},
        {"age ascending, ties keep their order", {devicesPartner("a", "A", 40), devicesPartner("b", "B", 20), devicesPartner("c", "C", 40)}, {}, {}, {}, {}, {}, {}, {.sort = SortCriteria::ageAsc}, {"b", "a", "c"}},
        {"age descending uses the nearby age", {devicesPartner("a", "A", 40), devicesPartner("b", "B", 20)}, {devicesFound("b", "B", 50)}, {}, {}, {}, {}, {}, {.sort = SortCriteria::ageDesc}, {"b", "a"}},
    };
    // clang-format on
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.label);
        DevicesGraph graph;
        graph.history->partners = entry.known;
        graph.blacklist->blocked = entry.blocked;
        graph.trusted->trusted = entry.trusted;
        graph.policy->hidden = entry.hidden;
        graph.policy->muted = entry.muted;
        for (const auto& id : entry.ready) {
            graph.connections->cacheMapping("lan:" + id, id);
            graph.connections->markDeviceAsReadyForHeartbeat(id);
        }
        auto& devices = graph.start();
        devices.nearbyDevices = entry.nearby;
        devices.applyTypeFilter(entry.filters.type);
        devices.applyStatusFilter(entry.filters.status);
        devices.genderFilter = entry.filters.genders;
        devices.applySort(entry.filters.sort);
        EXPECT_EQ(devicesIds(devices.displayedDevices.value()), entry.expected);
    }
}

TEST_F(DevicesControllerTest, AKnownDeviceAlsoNearbyTakesTheNearbyLinkInItsOwnPlace) {
    DevicesGraph graph;
    graph.history->partners = {devicesPartner("a", "Ann", 30), devicesPartner("b", "Bob", 41, "male")};
    auto& devices = graph.start();
    Device found = devicesFound("b", "Bobby", 42, Gender::other);
    found.supportsSocialProfile = true;
    found.socialProfile = std::make_shared<const SocialProfileAnnouncement>();
    devices.nearbyDevices = std::vector<Device>{found};

    const auto listed = devices.displayedDevices.value();
    ASSERT_EQ(devicesIds(listed), (std::vector<std::string>{"a", "b"}));
    const Device& merged = listed[1];
    EXPECT_EQ(merged.username, "Bobby");
    EXPECT_EQ(merged.age, 42);
    EXPECT_EQ(merged.gender, Gender::other);
    EXPECT_EQ(merged.endpointId, "mesh:b");
    EXPECT_EQ(merged.serviceId, kMeshServiceId);
    EXPECT_TRUE(merged.isConnected);
    EXPECT_FALSE(merged.supportsSocialProfile);
    EXPECT_EQ(merged.socialProfile, nullptr);
    EXPECT_EQ(devices.getDeviceStatus("b"), DeviceStatus::nearby);
    EXPECT_EQ(devices.getDeviceStatus("a"), DeviceStatus::offline);
}

TEST_F(DevicesControllerTest, TheListFollowsEveryCellItIsBuiltFrom) {
    DevicesGraph graph;
    graph.history->partners = {devicesPartner("a", "Ann"), devicesPartner("b", "Bob")};
    auto& devices = graph.start();
    const auto shown = [&] { return devicesIds(devices.displayedDevices.value()); };
    EXPECT_EQ(shown(), (std::vector<std::string>{"a", "b"}));
    graph.blacklist->blocked = std::vector<std::string>{"a"};
    EXPECT_EQ(shown(), (std::vector<std::string>{"b"}));
    graph.blacklist->blocked = std::vector<std::string>{};
    devices.applyTypeFilter(DeviceType::trusted);
    EXPECT_EQ(shown(), (std::vector<std::string>{}));
    graph.trusted->trusted = std::vector<std::string>{"b"};
    EXPECT_EQ(shown(), (std::vector<std::string>{"b"}));
    devices.applyTypeFilter(DeviceType::all);
    devices.toggleGenderFilter(Gender::male);
    EXPECT_EQ(shown(), (std::vector<std::string>{}));
    devices.toggleGenderFilter(Gender::male);
    EXPECT_EQ(shown(), (std::vector<std::string>{"a", "b"}));

    // A newly hidden profile leaves the list at once and the partners are
    // read again.
    const auto asked = graph.history->askedFor.size();
    graph.history->partners = {devicesPartner("b", "Bob")};
    graph.policy->hidden = std::vector<std::string>{"profile:a"};
    EXPECT_EQ(shown(), (std::vector<std::string>{"b"}));
    settle();
    EXPECT_EQ(graph.history->askedFor.size(), asked + 1);
    EXPECT_EQ(devicesIds(devices.knownDevices.value()), (std::vector<std::string>{"b"}));
}

TEST_F(DevicesControllerTest, KnownDevicesCarryTheirConversationSummaries) {
    DevicesGraph graph;
    auto text = devicesPartner("a", "Ann", 25, "female");
    text.preview = "hello";
    text.fileName = "ignored.jpg";
    text.unread = 3;
    text.express = 7;
    text.lastActivity = "2024-05-01T12:30:45.123000Z";
    auto file = devicesPartner("b", "Bob");
    file.fileName = "photo.jpg";
    file.lastActivity = "yesterday";
    auto emptied = devicesPartner("c", "Cy");
    emptied.preview = "";
    emptied.fileName = "card.vcf";
    emptied.messageType = "contactCard";
    auto bare = devicesPartner("d", "Dee");
    graph.history->partners = {text, file, emptied, bare};
    auto& devices = graph.start();

    EXPECT_EQ(graph.history->askedFor, std::vector<std::string>{kDevicesMe});
    EXPECT_EQ(devicesIds(devices.knownDevices.value()), (std::vector<std::string>{"a", "b", "c", "d"}));
    const Device& ann = devices.knownDevices.value()[0];
    EXPECT_EQ(ann.username, "Ann");
    EXPECT_EQ(ann.age, 25);
    EXPECT_EQ(ann.gender, Gender::female);
    EXPECT_EQ(ann.endpointId, "");
    EXPECT_FALSE(ann.isConnected);
    EXPECT_EQ(devices.lastMessagePreviews.value(),
              (std::map<std::string, std::string>{{"a", "hello"}, {"b", "photo.jpg"}, {"c", ""}, {"d", ""}}));
    EXPECT_EQ(devices.contactCardDevices.value(), std::vector<std::string>{"c"});
    EXPECT_EQ(devices.lastExpressCodes.value(), (std::map<std::string, std::int64_t>{{"a", 7}}));
    EXPECT_EQ(devices.unreadCounts.value(),
              (std::map<std::string, std::int64_t>{{"a", 3}, {"b", 0}, {"c", 0}, {"d", 0}}));
    ASSERT_EQ(devices.lastActivity.value().size(), 1u);
    EXPECT_EQ(encodeMessageTimestamp(devices.lastActivity.value().at("a")), "2024-05-01T12:30:45.123000Z");
}

TEST_F(DevicesControllerTest, ANewerLoadWinsOverALateOlderOne) {
    DevicesGraph graph;
    auto& devices = graph.start();
    SharedResult<std::vector<ConversationSummary>> older;
    graph.history->heldAnswers.push_back(older);
    auto first = devices.loadKnownDevices();
    graph.history->partners = {devicesPartner("new", "New")};
    run(devices.loadKnownDevices());
    EXPECT_EQ(devicesIds(devices.knownDevices.value()), std::vector<std::string>{"new"});

    older.complete(std::vector<ConversationSummary>{devicesPartner("old", "Old")});
    run(std::move(first));
    EXPECT_EQ(devicesIds(devices.knownDevices.value()), std::vector<std::string>{"new"});
    EXPECT_EQ(devicesIds(devices.displayedDevices.value()), std::vector<std::string>{"new"});
}

TEST_F(DevicesControllerTest, HistoryChangesLoadOneAfterAnotherAndOnlyLogTheirFailures) {
    DevicesGraph graph;
    graph.history->partners = {devicesPartner("a", "Ann")};
    auto& devices = graph.start();
    SharedResult<std::vector<ConversationSummary>> slow;
    graph.history->heldAnswers.push_back(slow);
    graph.history->maxRunning = 0;
    Q_EMIT graph.history->changes();
    Q_EMIT graph.history->changes();
    settle();
    EXPECT_EQ(graph.history->running, 1) << "the second load waits for the first";
    slow.complete(std::vector<ConversationSummary>{devicesPartner("b", "Bob")});
    settle();
    EXPECT_EQ(graph.history->maxRunning, 1);
    EXPECT_EQ(devicesIds(devices.knownDevices.value()), std::vector<std::string>{"a"}) << "the later load wins";

    graph.history->failWith = "History unavailable";
    Q_EMIT graph.history->changes();
    settle();
    EXPECT_EQ(devicesIds(devices.knownDevices.value()), std::vector<std::string>{"a"});
    EXPECT_EQ(
        graph.logged(LogLevel::warning, "refresh"),
        std::vector<test::LogRecord>({{LogLevel::warning, "Conversation list refresh failed: History unavailable"}}));
    // A load of any other origin lets its failure through.
    test::expectTaskError<StateError>(devices.loadKnownDevices(), "History unavailable");
}

TEST_F(DevicesControllerTest, AFailedFirstLoadFailsTheInitialization) {
    DevicesGraph graph;
    graph.history->failWith = "History unavailable";
    graph.controller = std::make_shared<DevicesController>(graph.services);
    graph.services.registerService<DevicesController>(graph.controller);
    test::expectTaskError<StateError>(test::awaitResult(graph.controller->ready()), "History unavailable");
}

TEST_F(DevicesControllerTest, ConversationDevicesAreKnownShownAndUnblocked) {
    DevicesGraph graph;
    graph.history->partners = {devicesPartner("a", "Ann"), devicesPartner("h", "Hidden"),
                               devicesPartner("x", "Blocked")};
    graph.transport->notices = {{"n", "Renamed"}, {"a", "Notice of Ann"}};
    graph.transport->introduced = {{"i", "Introduced"}, {"s", "Stranger's introduction"}};
    graph.transport->knownContacts = {"n", "i", "m"};
    graph.blacklist->blocked = std::vector<std::string>{"x"};
    graph.policy->hidden = std::vector<std::string>{"profile:h"};
    auto& devices = graph.start();
    devices.nearbyDevices = std::vector<Device>{devicesFound("m", "Mesh peer"), devicesFound("z", "Stranger"),
                                                devicesFound("a", "Ann nearby")};

    const auto listed = devices.conversationDevices();
    EXPECT_EQ(devicesIds(listed), (std::vector<std::string>{"n", "a", "i", "m"}));
    EXPECT_EQ(listed[0].username, "Renamed");
    EXPECT_EQ(listed[0].age, 0);
    EXPECT_EQ(listed[1].username, "Ann nearby") << "the nearby record replaces the others in their place";
    EXPECT_EQ(listed[1].endpointId, "mesh:a");
    EXPECT_EQ(listed[2].username, "Introduced");
    EXPECT_EQ(listed[2].gender, Gender::unspecified);
    EXPECT_FALSE(listed[2].isConnected);
    EXPECT_EQ(devicesIds(devices.displayedDevices.value()), (std::vector<std::string>{"a", "m", "z"}));
}

TEST_F(DevicesControllerTest, ConnectionEventsRebuildAndALostDeviceLeavesTheLiveList) {
    DevicesGraph graph;
    auto& devices = graph.start();
    devices.nearbyDevices = std::vector<Device>{devicesFound("a", "Ann"), devicesFound("b", "Bob")};
    devices.applyStatusFilter(DeviceStatus::online);
    EXPECT_TRUE(devices.displayedDevices.value().empty());

    graph.connections->cacheMapping("lan:a", "a");
    graph.connections->markDeviceAsReadyForHeartbeat("a");
    run(graph.connections->registerConnection("lan:b", "b", "Bob"));
    EXPECT_EQ(devicesIds(devices.displayedDevices.value()), std::vector<std::string>{"a"});

    run(graph.connections->unregisterConnection("b"));
    EXPECT_EQ(devicesIds(devices.nearbyDevices.value()), std::vector<std::string>{"a"});
    EXPECT_EQ(graph.logged(LogLevel::debug, "event"),
              (std::vector<test::LogRecord>{{LogLevel::debug, "Received connection event: DeviceReady"},
                                            {LogLevel::debug, "Received connection event: DeviceLost"},
                                            {LogLevel::debug, "DeviceLost event received for b"}}));

    graph.health->timedOut("a");
    EXPECT_EQ(graph.logged(LogLevel::warning, "health"),
              std::vector<test::LogRecord>({{LogLevel::warning, "Device health check timed out: a"}}));
    EXPECT_EQ(devicesIds(devices.nearbyDevices.value()), std::vector<std::string>{"a"}) << "a time-out only logs";
}

struct DevicesRequestCase {
    const char* label;
    std::string endpoint;
    bool requestable;
    std::vector<std::string> transport;
    std::vector<std::string> nearby;
};

TEST_F(DevicesControllerTest, RequestsGoToTheMeshTheNetworkOrNearby) {
    const std::vector<DevicesRequestCase> cases = {
        {"mesh endpoint", "mesh:p", false, {"allow p", "requestPeer p"}, {}},
        {"a requestable mesh peer", "nearby-7", true, {"allow p", "requestPeer p"}, {}},
        {"local network address", "join:192.168.1.20:7410", false, {"allow p", "connect 192.168.1.20:7410"}, {}},
        {"a requestable peer wins over an address", "join:10.0.0.1:7410", true, {"allow p", "requestPeer p"}, {}},
        {"anything else is a Nearby endpoint", "nearby-7", false, {"allow p"}, {"request nearby-7"}},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.label);
        DevicesGraph graph;
        if (entry.requestable) graph.transport->requestable.insert("p");
        auto& devices = graph.start();
        std::vector<std::string> failures;
        run(devices.requestDevice(
            "p", entry.endpoint, {}, [&](const std::string& error) { failures.push_back(error); }, nullptr));
        settle();
        EXPECT_EQ(graph.transport->calls, entry.transport);
        EXPECT_EQ(*graph.nearbySide->calls, entry.nearby);
        EXPECT_EQ(failures.size(), entry.nearby.size());
    }
}

TEST_F(DevicesControllerTest, DisconnectsThroughTheTransportOrNearby) {
    DevicesGraph graph;
    auto& devices = graph.start();
    devices.nearbyDevices = std::vector<Device>{devicesFound("a", "Ann"), devicesFound("b", "Bob")};
    run(graph.connections->registerConnection("lan:a", "a", "Ann"));
    int gone = 0;
    run(devices.disconnectDevice("a", [&] { ++gone; }));
    settle();
    EXPECT_EQ(graph.transport->calls, std::vector<std::string>{"disconnect lan:a"});
    EXPECT_EQ(graph.connections->getEndpointId("a"), std::nullopt);
    EXPECT_EQ(gone, 1);
    EXPECT_TRUE(graph.nearbySide->calls->empty());

    graph.connections->cacheMapping("nearby-ep", "b");
    run(devices.disconnectDevice("b", [&] { ++gone; }));
    EXPECT_EQ(*graph.nearbySide->calls, std::vector<std::string>{"nearby disconnect b"});
    EXPECT_EQ(gone, 2);
    EXPECT_TRUE(devices.nearbyDevices.value().empty()) << "the lost device left with its connection";
}

TEST_F(DevicesControllerTest, BlockingListsTheDeviceAsBlockedWithOrWithoutAnEndpoint) {
    DevicesGraph graph;
    graph.history->partners = {devicesPartner("a", "Ann"), devicesPartner("b", "Bob")};
    auto& devices = graph.start();
    run(graph.connections->registerConnection("lan:b", "b", "Bob"));

    run(devices.blockDevice("a"));
    settle();
    EXPECT_EQ(graph.blacklist->blocked.value(), std::vector<std::string>{"a"});
    EXPECT_TRUE(graph.transport->calls.empty());
    EXPECT_EQ(devicesIds(devices.displayedDevices.value()), std::vector<std::string>{"b"});

    run(devices.blockDevice("b"));
    settle();
    EXPECT_EQ(graph.transport->calls, std::vector<std::string>{"disconnect lan:b"});
    EXPECT_EQ(graph.connections->getEndpointId("b"), std::nullopt);
    EXPECT_TRUE(devices.displayedDevices.value().empty());
    EXPECT_EQ(devices.getDeviceStatus("b"), DeviceStatus::offline);
}

TEST_F(DevicesControllerTest, NoFastLaneIsPrepared) {
    DevicesGraph graph;
    auto& devices = graph.start();
    int asked = 0;
    const auto current = [&] {
        ++asked;
        return true;
    };
    EXPECT_FALSE(run(devices.prepareHotspotTransfer("p", FastLaneRole::connector, current)));
    EXPECT_FALSE(run(devices.prepareHotspotTransfer("p", FastLaneRole::listener, current)));
    EXPECT_FALSE(run(devices.prepareWifiAwareTransfer("p", current)));
    EXPECT_EQ(asked, 3);
}

TEST_F(DevicesControllerTest, TheNicknameFollowsTheAnnouncedOneThenTheProfile) {
    DevicesGraph graph;
    SharedResult<std::vector<ConversationSummary>> firstLoad;
    graph.history->heldAnswers.push_back(firstLoad);
    graph.controller = std::make_shared<DevicesController>(graph.services);
    graph.services.registerService<DevicesController>(graph.controller);
    auto& devices = *graph.controller;
    auto starting = test::awaitResult(devices.ready());
    settle();
    EXPECT_EQ(devices.currentUsername.value(), QStringLiteral("Announced"));
    graph.nearbySide->identity->name = QStringLiteral("Renamed");
    EXPECT_EQ(devices.currentUsername.value(), QStringLiteral("Renamed"));

    firstLoad.complete(std::vector<ConversationSummary>{});
    run(std::move(starting));
    EXPECT_EQ(devices.currentUsername.value(), QStringLiteral("Me"));
    graph.nearbySide->identity->name = QStringLiteral("Ignored");
    graph.login->username = QStringLiteral("Myself");
    EXPECT_EQ(devices.currentUsername.value(), QStringLiteral("Myself"));
}

TEST_F(DevicesControllerTest, NearbyReportsReachTheConnectionManager) {
    DevicesGraph graph;
    auto& devices = graph.start();
    devices.nearbyDevices = std::vector<Device>{devicesFound("a", "Ann")};
    const auto& callbacks = graph.nearbySide->callbacks;
    callbacks.connectionInitiated("ep", ValueMap());
    callbacks.connectionResult("ep", 0);
    callbacks.endpointFound("ep", "Ann|30|f@a", "svc");
    callbacks.disconnected("ep");
    settle();
    EXPECT_EQ(*graph.nearbySide->calls,
              (std::vector<std::string>{"initiated ep", "result ep 0", "found ep Ann|30|f@a svc", "disconnected ep"}));
}

TEST_F(DevicesControllerTest, CloseUndoesEverythingTheInitializationSetUp) {
    DevicesGraph graph;
    auto& devices = graph.start();
    auto timer = timers.createSingleShot(std::chrono::seconds(15));
    timer->start();
    auto* lentTimer = timer.get();
    graph.nearbySide->timers->emplace("ep", std::move(timer));
    EXPECT_EQ(&devices.connectionTimers, graph.nearbySide->timers);
    EXPECT_TRUE(lentTimer->isActive());
    graph.close();

    EXPECT_TRUE(devices.isClosed());
    EXPECT_TRUE(devices.connectionTimers.empty());
    EXPECT_TRUE(graph.nearbySide->identity->disposed);
    EXPECT_EQ(graph.health->events, (std::vector<std::string>{"start", "stop"}));
    // Nothing follows the cells or the history any more.
    const auto asked = graph.history->askedFor.size();
    Q_EMIT graph.history->changes();
    graph.blacklist->blocked = std::vector<std::string>{"a"};
    devices.nearbyDevices = std::vector<Device>{devicesFound("a", "Ann")};
    settle();
    EXPECT_EQ(graph.history->askedFor.size(), asked);
    EXPECT_TRUE(devices.displayedDevices.value().empty());
}

}  // namespace
}  // namespace ulvox
