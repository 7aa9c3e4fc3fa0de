// The devices controller over the real Nearby managers, health manager,
// blacklist and trusted peers, on the in-memory Nearby air where a test
// needs Nearby, with fakes of the history, the community policy and the
// transport: the people list built from the history's partners and the
// devices found now, the conversation devices, the order of loads, and the
// user's requests.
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
#include "ulvoxen_app/transport_service/connections/connection_health_manager.h"
#include "ulvoxen_app/devices/discovered_device_list.h"
#include "ulvoxen_app/devices/payload_manager.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/fast_lane_negotiation.h"
#include "ulvox_protocol/social_profile_wire.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/contact_book/contacts/trusted_peers_service.h"
#include "ulvoxen_app/devices/devices_controller.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/contact_book/ports/home_ports.h"
#include "ulvoxen_app/transport_service/ports/people_list_ports.h"
#include "ulvoxen_app/transport_service/ports/transport_peer_ports.h"
#include "ulvoxen_app/storage/history/conversation_partners.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/device_service.h"
#include "ulvoxen_app/kernel/testing/log_capture.h"
#include "ulvoxen_app/storage/testing/memory_preferences_store.h"
#include "ulvoxen_app/transport_service/testing/nearby_test_support.h"
#include "ulvoxen_app/links/testing/in_memory_nearby.h"

namespace ulvox {
namespace {

// Tests the controller through the cells it publishes. A test fills the fakes and services of a
// DevicesGraph, lets it build the controller, then writes a cell, emits a history signal or makes
// a request, and compares the cells and the calls the fakes recorded. A changed input cell shows
// in displayedDevices at once, whereas loads begun by a signal need settle() before their result
// can be read. Held answers in the history fake let a test decide in which order overlapping loads
// finish.
constexpr const char* kDevicesMe = "me";

// The history's partners as the test chooses them. A held answer waits
// until the test settles it.
class DevicesHistory final : public MessageRepository {
public:
    using MessageRepository::MessageRepository;

    // Every call is recorded and counted as running until it ends by any path, so maxRunning above
    // 1 would show two loads overlapping. The rows are copied before the wait: a test that changes
    // partners meanwhile affects later calls, not this one.
    QCoro::Task<std::vector<ConversationSummary>> getConversationPartners(std::string currentUserId) override {
        askedFor.push_back(currentUserId);
        ++running;
        maxRunning = std::max(maxRunning, running);
        std::optional<SharedResult<std::vector<ConversationSummary>>> held;
        if (!heldAnswers.empty()) {
            // The answer is taken off the queue before the wait, so a load started meanwhile gets
            // the next held answer or, with none left, the partners at once. The copy shares its
            // state with the test's own handle, which settles it.
            held = heldAnswers.front();
            heldAnswers.pop_front();
        }
        std::vector<ConversationSummary> rows = partners;
        if (held) {
            try {
                // A held answer can also be settled with an error; the catch takes the call off
                // the running count before passing it on, or the count would stay too high for the
                // rest of the test.
                rows = co_await *held;
            } catch (...) {
                --running;
                throw;
            }
        }
        --running;
        // Checked after the wait, so it fails held and plain loads alike, and it stays in force
        // for later loads until the test clears it.
        if (failWith) throw StateError(*failWith);
        co_return rows;
    }

    // Returns the rows in the order of partners, not of the wanted identifiers, and skips unknown
    // ones. Held answers, failWith and the running count do not apply here.
    QCoro::Task<std::vector<ConversationSummary>> getConversationSummaries(
        std::string currentUserId, std::vector<std::string> wanted) override {
        askedFor.push_back(currentUserId);
        std::vector<ConversationSummary> rows;
        for (const auto& row : partners) {
            if (std::find(wanted.begin(), wanted.end(), row.deviceId) != wanted.end()) rows.push_back(row);
        }
        co_return rows;
    }

    std::vector<ConversationSummary> partners;
    std::deque<SharedResult<std::vector<ConversationSummary>>> heldAnswers;
    std::optional<std::string> failWith;
    std::vector<std::string> askedFor;
    int running = 0;
    int maxRunning = 0;
};

class DevicesPolicy final : public HiddenProfiles {
public:
    // The bindable refers to the fake's own property, so a test that assigns hidden or muted
    // notifies whoever observes it through this interface.
    QBindable<std::vector<std::string>> hiddenContent() override {
        return QBindable<std::vector<std::string>>(&hidden);
    }
    QBindable<std::vector<std::string>> mutedAuthorList() override {
        return QBindable<std::vector<std::string>>(&muted);
    }
    // A hidden profile is listed with the prefix "profile:", a muted author by the bare
    // identifier. The entry "b" in hidden therefore leaves the profile of b visible, while the
    // same entry in muted hides it.
    bool showsProfile(const std::string& id) const override {
        const auto& h = hidden.value();
        const auto& m = muted.value();
        return std::find(h.begin(), h.end(), "profile:" + id) == h.end() &&
               std::find(m.begin(), m.end(), id) == m.end();
    }
    QProperty<std::vector<std::string>> hidden;
    QProperty<std::vector<std::string>> muted;
};

// Writes each request into calls in the order received, so one comparison checks both the chosen
// route and that permission for the peer came before it.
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
        // rfind with position 0 matches at the start alone, which makes each of these a prefix
        // test. An endpoint such as "E2" has none of the prefixes and therefore belongs to Nearby.
        return endpoint.rfind("lan:", 0) == 0 || endpoint.rfind("mesh:", 0) == 0 || endpoint.rfind("radio:", 0) == 0;
    }
    std::vector<NamedContact> contactIdentityChangeNotices() const override { return notices; }
    std::vector<NamedContact> introducedContactProfiles() const override { return introduced; }
    std::set<std::string> knownContactIds() const override {
        // Counts reads of the complete contact set, which a lookup for a few partners is expected
        // to avoid by asking isKnownContact. It is mutable because this method is const.
        ++wholeContactReads;
        return knownContacts;
    }
    bool isKnownContact(const std::string& id) const override { return knownContacts.count(id) != 0; }

    std::set<std::string> requestable;
    std::vector<NamedContact> notices;
    std::vector<NamedContact> introduced;
    std::set<std::string> knownContacts;
    std::vector<std::string> calls;
    mutable int wholeContactReads = 0;
};

// Gender is a string here, as opposed to the enum of a found device, so that a test can also pass
// a name the controller does not know. Preview, file, counts and activity keep their defaults
// unless the test sets them.
ConversationSummary devicesPartner(const std::string& id, const std::string& name, std::int64_t age = 30,
                                   const std::string& gender = "unspecified") {
    ConversationSummary row;
    row.deviceId = id;
    row.username = name;
    row.age = age;
    row.gender = gender;
    return row;
}

// The found device is already connected and has the endpoint "mesh:" plus its identifier, so a
// test can tell from the endpoint whether an entry came from the live list or from the history.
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
// start(), after the test has set up its collaborators; withNearby() before
// it gives this device the in-memory air's Nearby, as on Android.
struct DevicesGraph {
    explicit DevicesGraph(TimerFactory& timerFactory) : timers(timerFactory) {
        services.registerService<LoggingService>(logs.service());
        services.registerService<PreferencesStore>(preferences);
        login = std::make_shared<LoginController>(services, *preferences, ProfileMigrationMode::ordinary);
        services.registerService<LoginController>(login);
        // The history fake records this identifier with each load, which is how a test sees for
        // whom the partners were read.
        login->userId = QString::fromUtf8(kDevicesMe);
        connections = std::make_shared<ConnectionService>(services, std::make_shared<test::NoConnectionRows>());
        services.registerService<ConnectionService>(connections);
        history = std::make_shared<DevicesHistory>(services);
        services.registerService<MessageRepository>(history);
        health = services.registerService(std::make_shared<ConnectionHealthManager>(services, timers));
        blacklist = services.registerService(std::make_shared<BlacklistService>(services));
        // Awaited here, like the trusted peers below, so that both services are initialized before
        // a test assigns their lists.
        test::runTask(blacklist->init());
        trusted = services.registerService(std::make_shared<TrustedPeersService>(services));
        test::runTask(trusted->init());
        services.registerService<HiddenProfiles>(policy);
        services.registerService<TransportPeerRequests>(transport);
        services.registerService<NearbyTransportOperations>(nearbyTransport);
        services.registerService<NearbyMessageEntries>(messages);
        // The payload manager receives the same discovered list as the controller made in
        // create(); two separate lists would let them disagree about the devices found.
        services.registerService(std::make_shared<PayloadManager>(services, discovered));
    }

    // Has to run before start() or create(), since the controller takes its services from the
    // graph when it is initialized. A test that leaves it out has no NearbyConnections registered,
    // as on Linux.
    void withNearby() {
        database = std::make_shared<DatabaseService>(HistoryDatabaseOptions{.configure = {}, .path = ":memory:"});
        test::runTask(database->open());
        services.registerService<DatabaseService>(database);
        services.registerService<NearbyConnections>(own);
    }

    // Resets the services while the fakes and the timer factory still exist. After close() this is
    // a second reset, so resetting an already empty graph has to remain possible.
    ~DevicesGraph() { test::runTask(test::awaitResult(services.reset())); }

    // Returns after the first load, so the cells already hold the history's partners. A failed
    // load is rethrown here.
    DevicesController& start() {
        create();
        test::runTask(test::awaitResult(controller->ready()));
        return *controller;
    }

    // Returns with the initialization possibly still running, for tests that look at the
    // controller during its first load or expect that load to fail.
    DevicesController& create() {
        controller = std::make_shared<DevicesController>(services, timers, discovered);
        services.registerService<DevicesController>(controller);
        return *controller;
    }

    // The graph keeps its own pointer to the controller, so a test can still read the cells after
    // the services have let go of it.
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

    TimerFactory& timers;
    test::LogCapture logs;
    // Members are initialized in the order of their declaration: the air has to stand before the
    // two devices that are added to it, and all of them are ready before the constructor's body
    // registers services.
    test::InMemoryNearbyAir air;
    std::shared_ptr<test::InMemoryNearby> own = air.addDevice("OWN", "Me||@own-alias");
    // The part after the @ becomes the identifier under which the controller lists the device,
    // here "eve", while "E2" is the endpoint that requests and disconnections use.
    std::shared_ptr<test::InMemoryNearby> eve = air.addDevice("E2", "Eve|30|F@eve");
    std::shared_ptr<DatabaseService> database;
    AppServices services;
    std::shared_ptr<test::MemoryPreferencesStore> preferences = std::make_shared<test::MemoryPreferencesStore>(
        std::map<std::string, PreferenceValue>{{"username", PreferenceValue(std::string("Me"))}});
    std::shared_ptr<LoginController> login;
    std::shared_ptr<ConnectionService> connections;
    std::shared_ptr<DevicesHistory> history;
    std::shared_ptr<ConnectionHealthManager> health;
    std::shared_ptr<BlacklistService> blacklist;
    std::shared_ptr<TrustedPeersService> trusted;
    std::shared_ptr<DevicesPolicy> policy = std::make_shared<DevicesPolicy>();
    std::shared_ptr<DevicesTransport> transport = std::make_shared<DevicesTransport>();
    std::shared_ptr<test::RecordingNearbyTransport> nearbyTransport =
        std::make_shared<test::RecordingNearbyTransport>();
    std::shared_ptr<test::RecordingNearbyMessages> messages = std::make_shared<test::RecordingNearbyMessages>();
    std::shared_ptr<DiscoveredDeviceList> discovered = std::make_shared<DiscoveredDeviceList>();
    std::shared_ptr<DevicesController> controller;
};

// The timers, run(), settle() and advance() come from AsyncTest. Each test builds its graph on
// those timers, so time-outs pass through advance() and not by waiting.
class DevicesControllerTest : public test::AsyncTest {};

// The rows fill these fields by position, and several neighbours have the same type, so reordering
// the fields would still compile and silently change what the rows mean.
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

// GCC 12 at -O3 reports the rows' filter vectors as used after they are freed
// when it destroys the table's initializer list, a false report: nothing here
// frees by hand, each vector is destroyed once.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuse-after-free"
#endif
// Three rules carry most rows. Blocking beats the live state: c is found and ready, yet counts as
// offline once blocked. Nearby includes ready devices, online means ready alone. Ties keep their
// order: with ages 40, 20 and 40 for a, b and c, ascending gives b, a, c.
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
        // A new graph for each row, so that no filter, blocked identifier or connection of one row
        // reaches the next.
        DevicesGraph graph(timers);
        graph.history->partners = entry.known;
        graph.blacklist->blockedIds = entry.blocked;
        graph.trusted->peers = entry.trusted;
        graph.policy->hidden = entry.hidden;
        graph.policy->muted = entry.muted;
        // These devices become ready before the controller exists, so it has to read their state
        // from the connection service and cannot depend on having seen the event.
        for (const auto& id : entry.ready) {
            graph.connections->cacheMapping("lan:" + id, id);
            graph.connections->markDeviceAsReadyForHeartbeat(id);
        }
        auto& devices = graph.start();
        // Assigned after the start, like the filters below, so the expected list can only come
        // from rebuilding after a change. An empty set of genders means that gender filters
        // nothing.
        devices.nearbyDevices = entry.nearby;
        devices.applyTypeFilter(entry.filters.type);
        devices.applyStatusFilter(entry.filters.status);
        devices.genderFilter = entry.filters.genders;
        devices.applySort(entry.filters.sort);
        EXPECT_EQ(devicesIds(devices.displayedDevices.value()), entry.expected);
    }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// For b the history says Bob, 41, male and the live list Bobby, 42, other. The live values win,
// but b stays second, where the history put it, so a known person does not jump about the list on
// being found.
TEST_F(DevicesControllerTest, AKnownDeviceAlsoNearbyTakesTheNearbyLinkInItsOwnPlace) {
    DevicesGraph graph(timers);
    graph.history->partners = {devicesPartner("a", "Ann", 30), devicesPartner("b", "Bob", 41, "male")};
    auto& devices = graph.start();
    Device found = devicesFound("b", "Bobby", 42, Gender::other);
    // Set so that the merge has something to drop: a known device's entry keeps neither the social
    // profile nor the flag for it, as the checks below require.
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
    // Found but without a finished key exchange, b counts as nearby and not as online, although
    // its entry says connected.
    EXPECT_EQ(devices.getDeviceStatus("b"), DeviceStatus::nearby);
    EXPECT_EQ(devices.getDeviceStatus("a"), DeviceStatus::offline);
}

TEST_F(DevicesControllerTest, TheListFollowsEveryCellItIsBuiltFrom) {
    DevicesGraph graph(timers);
    graph.history->partners = {devicesPartner("a", "Ann"), devicesPartner("b", "Bob")};
    auto& devices = graph.start();
    // Reads the cell anew on each call. No settle() stands between a change and the next reading,
    // which proves that the list is rebuilt as part of the write.
    const auto shown = [&] { return devicesIds(devices.displayedDevices.value()); };
    EXPECT_EQ(shown(), (std::vector<std::string>{"a", "b"}));
    graph.blacklist->blockedIds = std::vector<std::string>{"a"};
    EXPECT_EQ(shown(), (std::vector<std::string>{"b"}));
    graph.blacklist->blockedIds = std::vector<std::string>{};
    devices.applyTypeFilter(DeviceType::trusted);
    // Choosing the trusted category with no trusted peers gives an empty list, not an unfiltered
    // one.
    EXPECT_EQ(shown(), (std::vector<std::string>{}));
    graph.trusted->peers = std::vector<std::string>{"b"};
    EXPECT_EQ(shown(), (std::vector<std::string>{"b"}));
    devices.applyTypeFilter(DeviceType::all);
    // Both partners have an unspecified gender, so adding male empties the list. The second toggle
    // removes male again, and with no gender chosen everybody is back.
    devices.toggleGenderFilter(Gender::male);
    EXPECT_EQ(shown(), (std::vector<std::string>{}));
    devices.toggleGenderFilter(Gender::male);
    EXPECT_EQ(shown(), (std::vector<std::string>{"a", "b"}));

    // A newly hidden profile leaves the list at once and the partners are
    // read again.
    const auto asked = graph.history->askedFor.size();
    // Changed before the policy, because hiding a profile starts a new read that has to find the
    // shorter history. The check right after the assignment still runs on the old partners, so a
    // leaves the list by the policy alone.
    graph.history->partners = {devicesPartner("b", "Bob")};
    graph.policy->hidden = std::vector<std::string>{"profile:a"};
    EXPECT_EQ(shown(), (std::vector<std::string>{"b"}));
    settle();
    EXPECT_EQ(graph.history->askedFor.size(), asked + 1);
    EXPECT_EQ(devicesIds(devices.knownDevices.value()), (std::vector<std::string>{"b"}));
}

// Each of the four partners covers one way to a preview: a has text, which beats its file name; b
// has just a file, whose name is shown; c has an empty text, which still beats the file name; d
// has neither and shows an empty string.
TEST_F(DevicesControllerTest, KnownDevicesCarryTheirConversationSummaries) {
    DevicesGraph graph(timers);
    auto text = devicesPartner("a", "Ann", 25, "female");
    text.preview = "hello";
    text.fileName = "ignored.jpg";
    text.unread = 3;
    text.express = 7;
    text.lastActivity = "2024-05-01T12:30:45.123000Z";
    auto file = devicesPartner("b", "Bob");
    file.fileName = "photo.jpg";
    // Not a timestamp: the device is still listed, but gets no entry in lastActivity instead of
    // failing the whole load.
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
    // A missing express code leaves no entry, unlike the unread count, which is listed as 0 for a
    // partner without unread texts.
    EXPECT_EQ(devices.lastExpressCodes.value(), (std::map<std::string, std::int64_t>{{"a", 7}}));
    EXPECT_EQ(devices.unreadCounts.value(),
              (std::map<std::string, std::int64_t>{{"a", 3}, {"b", 0}, {"c", 0}, {"d", 0}}));
    // Only a has a time that can be parsed. The size is asserted because at() below would throw on
    // an empty map.
    ASSERT_EQ(devices.lastActivity.value().size(), 1u);
    EXPECT_EQ(encodeMessageTimestamp(devices.lastActivity.value().at("a")), "2024-05-01T12:30:45.123000Z");
}

// While the cells are written after a stored text, the controller names the
// text's partner (its entries alone changed in every cell); a reload of
// every conversation names nobody, and neither does a write afterwards.
TEST_F(DevicesControllerTest, ACellWriteAfterOneConversationChangedNamesItsPartner) {
    DevicesGraph graph(timers);
    graph.history->partners = {devicesPartner("a", "Ann"), devicesPartner("b", "Bob")};
    auto& devices = graph.start();
    std::vector<std::string> seen;
    const auto record = [&devices, &seen] {
        // Read inside the notifier because the names are there only while the cells are being
        // written. A null pointer means that any partner may have changed, and the "+" would
        // reveal a second name.
        const std::vector<std::string>* partners = devices.changingPartners();
        seen.push_back(partners ? "partners:" + (partners->empty() ? std::string() : partners->front()) +
                                      (partners->size() > 1 ? "+" : "")
                                : "anyone");
    };
    // A QPropertyNotifier ends its subscription when it is destroyed, so both have to be kept in
    // variables until the last comparison.
    const QPropertyNotifier activity = devices.lastActivity.addNotifier(record);
    const QPropertyNotifier previews = devices.lastMessagePreviews.addNotifier(record);

    auto text = devicesPartner("b", "Bob");
    text.preview = "new";
    text.lastActivity = "2024-05-01T12:30:45.123000Z";
    // The stored row has to change before the signal, since the signal carries just the
    // identifiers and the controller reads the new values from the history.
    graph.history->partners[1] = text;
    Q_EMIT graph.history->changes(kDevicesMe, "b");
    settle();
    // One entry for each of the two observed cells: b gained a time and a preview, and both writes
    // named b alone.
    EXPECT_EQ(seen, (std::vector<std::string>{"partners:b", "partners:b"}));
    EXPECT_EQ(devices.lastMessagePreviews.value().at("b"), "new");
    EXPECT_EQ(devices.changingPartners(), nullptr);

    seen.clear();
    graph.history->partners[0].preview = "erased everywhere";
    // Without identifiers the signal asks for a reload of everything. The activity map comes out
    // equal and does not notify, which leaves the single entry of the previews.
    Q_EMIT graph.history->changes();
    settle();
    EXPECT_EQ(seen, std::vector<std::string>{"anyone"}) << "only the previews changed";
}

TEST_F(DevicesControllerTest, ANewerLoadWinsOverALateOlderOne) {
    DevicesGraph graph(timers);
    auto& devices = graph.start();
    SharedResult<std::vector<ConversationSummary>> older;
    // Queued after the start, or the controller's first load would take this answer and start()
    // would not return.
    graph.history->heldAnswers.push_back(older);
    // The task runs up to its first wait as soon as it is called, so this load has taken the held
    // answer before the next one begins. The second then finds the queue empty and finishes first.
    auto first = devices.loadKnownDevices();
    graph.history->partners = {devicesPartner("new", "New")};
    run(devices.loadKnownDevices());
    EXPECT_EQ(devicesIds(devices.knownDevices.value()), std::vector<std::string>{"new"});

    older.complete(std::vector<ConversationSummary>{devicesPartner("old", "Old")});
    // Waits for the overtaken load to end before looking again; otherwise the test could pass just
    // because the old rows had not arrived yet. They must be dropped, not written over the newer
    // ones.
    run(std::move(first));
    EXPECT_EQ(devicesIds(devices.knownDevices.value()), std::vector<std::string>{"new"});
    EXPECT_EQ(devicesIds(devices.displayedDevices.value()), std::vector<std::string>{"new"});
}

TEST_F(DevicesControllerTest, HistoryChangesLoadOneAfterAnotherAndOnlyLogTheirFailures) {
    DevicesGraph graph(timers);
    graph.history->partners = {devicesPartner("a", "Ann")};
    auto& devices = graph.start();
    SharedResult<std::vector<ConversationSummary>> slow;
    graph.history->heldAnswers.push_back(slow);
    // Cleared because the load during start() has already raised it to 1; the later comparison is
    // to describe only the two loads that follow.
    graph.history->maxRunning = 0;
    Q_EMIT graph.history->changes();
    Q_EMIT graph.history->changes();
    settle();
    EXPECT_EQ(graph.history->running, 1) << "the second load waits for the first";
    // The first load delivers b. The waiting one then starts with no held answer left, reads the
    // partners and restores a, so the final list shows that both ran, in this order.
    slow.complete(std::vector<ConversationSummary>{devicesPartner("b", "Bob")});
    settle();
    EXPECT_EQ(graph.history->maxRunning, 1);
    EXPECT_EQ(devicesIds(devices.knownDevices.value()), std::vector<std::string>{"a"}) << "the later load wins";

    graph.history->failWith = "History unavailable";
    Q_EMIT graph.history->changes();
    settle();
    // A refresh begun by a signal has no caller to receive its error. It is logged and the earlier
    // list stays, so a failed read does not empty the screen.
    EXPECT_EQ(devicesIds(devices.knownDevices.value()), std::vector<std::string>{"a"});
    EXPECT_EQ(
        graph.logged(LogLevel::warning, "refresh"),
        std::vector<test::LogRecord>({{LogLevel::warning, "Conversation list refresh failed: History unavailable"}}));
    // A load of any other origin lets its failure through.
    test::expectTaskError<StateError>(devices.loadKnownDevices(), "History unavailable");
}

TEST_F(DevicesControllerTest, AFailedFirstLoadFailsTheInitialization) {
    DevicesGraph graph(timers);
    graph.history->failWith = "History unavailable";
    // Not start(), which would itself throw while waiting for the controller. The graph's
    // destructor then also covers resetting the services after a failed initialization.
    graph.create();
    test::expectTaskError<StateError>(test::awaitResult(graph.controller->ready()), "History unavailable");
}

// The order follows the sources: n and a from the notices, i from the introductions, m from the
// live list. Being found or introduced is not enough: z and s are neither contacts nor partners
// and are left out. Blocked x and hidden h are left out although the history knows them.
TEST_F(DevicesControllerTest, ConversationDevicesAreKnownShownAndUnblocked) {
    DevicesGraph graph(timers);
    graph.history->partners = {devicesPartner("a", "Ann"), devicesPartner("h", "Hidden"),
                               devicesPartner("x", "Blocked")};
    graph.transport->notices = {{"n", "Renamed"}, {"a", "Notice of Ann"}};
    graph.transport->introduced = {{"i", "Introduced"}, {"s", "Stranger's introduction"}};
    graph.transport->knownContacts = {"n", "i", "m"};
    graph.blacklist->blockedIds = std::vector<std::string>{"x"};
    graph.policy->hidden = std::vector<std::string>{"profile:h"};
    auto& devices = graph.start();
    devices.nearbyDevices = std::vector<Device>{devicesFound("m", "Mesh peer"), devicesFound("z", "Stranger"),
                                                devicesFound("a", "Ann nearby")};

    const auto listed = devices.conversationDevices();
    EXPECT_EQ(devicesIds(listed), (std::vector<std::string>{"n", "a", "i", "m"}));
    EXPECT_EQ(listed[0].username, "Renamed");
    // A device known from a notice alone has no age to report, so it is listed with 0, just as an
    // introduced one has an unspecified gender.
    EXPECT_EQ(listed[0].age, 0);
    EXPECT_EQ(listed[1].username, "Ann nearby") << "the nearby record replaces the others in their place";
    EXPECT_EQ(listed[1].endpointId, "mesh:a");
    EXPECT_EQ(listed[2].username, "Introduced");
    EXPECT_EQ(listed[2].gender, Gender::unspecified);
    EXPECT_FALSE(listed[2].isConnected);
    // The displayed list is built from other sources: it holds the stranger z, who is nearby, but
    // not n or i, who are neither in the history nor found now.
    EXPECT_EQ(devicesIds(devices.displayedDevices.value()), (std::vector<std::string>{"a", "m", "z"}));

    // Some partners alone: the same devices as the whole list holds of
    // them, without reading every contact.
    const std::vector<std::vector<std::string>> partners{{"a"}, {"n", "m"}, {"z"}, {"x"}, {"h"}, {"i", "a", "q"}};
    for (const auto& only : partners) {
        SCOPED_TRACE(only.front());
        // Reset for each selection, since building the whole list above has already read the
        // complete contact set.
        graph.transport->wholeContactReads = 0;
        std::vector<std::string> expected;
        for (const auto& device : listed) {
            // Filtering the whole list keeps its order, so asking for i, a and q expects a, i: the
            // order of the request does not matter, and the unknown q adds nothing.
            if (std::find(only.begin(), only.end(), device.id) != only.end()) expected.push_back(device.id);
        }
        EXPECT_EQ(devicesIds(devices.conversationDevices(&only)), expected);
        EXPECT_EQ(graph.transport->wholeContactReads, 0);
    }
}

// With the online filter on, each step shows in the list: a appears once it is ready, while b is
// registered but has not finished its key exchange and stays out. Nothing but connection events
// triggers these changes, as the live list is not assigned again.
TEST_F(DevicesControllerTest, ConnectionEventsRebuildAndALostDeviceLeavesTheLiveList) {
    DevicesGraph graph(timers);
    auto& devices = graph.start();
    devices.nearbyDevices = std::vector<Device>{devicesFound("a", "Ann"), devicesFound("b", "Bob")};
    devices.applyStatusFilter(DeviceStatus::online);
    EXPECT_TRUE(devices.displayedDevices.value().empty());

    graph.connections->cacheMapping("lan:a", "a");
    graph.connections->markDeviceAsReadyForHeartbeat("a");
    run(graph.connections->registerConnection("lan:b", "b", "Bob"));
    EXPECT_EQ(devicesIds(devices.displayedDevices.value()), std::vector<std::string>{"a"});

    // Ending the connection takes b out of nearbyDevices itself, not just out of the filtered
    // view, so b would not come back under another filter.
    run(graph.connections->unregisterConnection("b"));
    EXPECT_EQ(devicesIds(devices.nearbyDevices.value()), std::vector<std::string>{"a"});
    EXPECT_EQ(graph.logged(LogLevel::debug, "event"),
              (std::vector<test::LogRecord>{{LogLevel::debug, "Received connection event: DeviceReady"},
                                            {LogLevel::debug, "Received connection event: DeviceLost"},
                                            {LogLevel::debug, "DeviceLost event received for b"}}));

    // The health manager's time-out ends the connection; its loss takes the
    // device off the live list.
    graph.health->markDeviceReady("a");
    // The timers are moved by exactly as many check periods as heartbeats may be missed, with no
    // heartbeat in between; that is enough for the health manager to give the device up.
    advance(ConnectionHealthManager::kCheckPeriod * ConnectionHealthManager::kMaxMissedHeartbeats);
    settle();
    EXPECT_EQ(graph.logged(LogLevel::warning, "health"),
              std::vector<test::LogRecord>({{LogLevel::warning, "Device health check timed out: a"}}));
    EXPECT_EQ(graph.nearbyTransport->calls, std::vector<std::string>{"unavailable a"});
    EXPECT_TRUE(devices.nearbyDevices.value().empty());
}

// The transport field lists the expected calls in order, and an empty list of failures means that
// the failure callback must not be called.
struct DevicesRequestCase {
    const char* label;
    std::string endpoint;
    bool requestable;
    std::vector<std::string> transport;
    // What the failure callback received.
    std::vector<std::string> failures;
};

TEST_F(DevicesControllerTest, RequestsGoToTheMeshTheNetworkOrNearby) {
    const std::vector<DevicesRequestCase> cases = {
        {"mesh endpoint", "mesh:p", false, {"allow p", "requestPeer p"}, {}},
        {"a requestable mesh peer", "nearby-7", true, {"allow p", "requestPeer p"}, {}},
        {"local network address", "join:192.168.1.20:7410", false, {"allow p", "connect 192.168.1.20:7410"}, {}},
        {"a requestable peer wins over an address", "join:10.0.0.1:7410", true, {"allow p", "requestPeer p"}, {}},
        {"anything else is a Nearby endpoint, which Linux lacks", "nearby-7", false, {"allow p"},
         {DeviceService::kNearbyUnsupported}},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.label);
        DevicesGraph graph(timers);
        if (entry.requestable) graph.transport->requestable.insert("p");
        auto& devices = graph.start();
        std::vector<std::string> failures;
        // The empty success callback and the null overlay have to be accepted. A missing Nearby
        // arrives through the failure callback, so run() itself does not throw.
        run(devices.requestDevice(
            "p", entry.endpoint, {}, [&](const std::string& error) { failures.push_back(error); }, nullptr));
        settle();
        EXPECT_EQ(graph.transport->calls, entry.transport);
        EXPECT_EQ(failures, entry.failures);
    }
}

// The endpoint of the registered connection decides the route: "lan:a" goes to the transport,
// although the live list gives a as "mesh:a", and "E2" goes to Nearby. In both cases the
// registration is gone and the callback has run once.
TEST_F(DevicesControllerTest, DisconnectsThroughTheTransportOrNearby) {
    DevicesGraph graph(timers);
    graph.withNearby();
    auto& devices = graph.start();
    devices.nearbyDevices = std::vector<Device>{devicesFound("a", "Ann"), devicesFound("b", "Bob")};
    run(graph.connections->registerConnection("lan:a", "a", "Ann"));
    int gone = 0;
    run(devices.disconnectDevice("a", [&] { ++gone; }));
    settle();
    EXPECT_EQ(graph.transport->calls, std::vector<std::string>{"disconnect lan:a"});
    EXPECT_EQ(graph.connections->getEndpointId("a"), std::nullopt);
    EXPECT_EQ(gone, 1);
    // Nearby must not have been asked for a local network endpoint; the same record later holds
    // just E2.
    EXPECT_TRUE(graph.own->disconnected.empty());

    run(graph.connections->registerConnection("E2", "b", "Bob"));
    run(devices.disconnectDevice("b", [&] { ++gone; }));
    EXPECT_EQ(graph.own->disconnected, std::vector<std::string>{"E2"});
    EXPECT_EQ(graph.connections->getEndpointId("b"), std::nullopt);
    EXPECT_EQ(gone, 2);
    EXPECT_TRUE(devices.nearbyDevices.value().empty()) << "the lost device left with its connection";
}

// Blocking has to work for someone who is not connected: a has no endpoint, so nothing is sent to
// the transport. For b the open connection is ended too, or a blocked device could go on using it.
TEST_F(DevicesControllerTest, BlockingListsTheDeviceAsBlockedWithOrWithoutAnEndpoint) {
    DevicesGraph graph(timers);
    graph.history->partners = {devicesPartner("a", "Ann"), devicesPartner("b", "Bob")};
    auto& devices = graph.start();
    run(graph.connections->registerConnection("lan:b", "b", "Bob"));

    run(devices.blockDevice("a"));
    settle();
    EXPECT_EQ(graph.blacklist->blockedIds.value(), std::vector<std::string>{"a"});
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
    DevicesGraph graph(timers);
    auto& devices = graph.start();
    int asked = 0;
    const auto current = [&] {
        ++asked;
        return true;
    };
    // The callback says that the request is still current, so the refusal cannot come from there.
    // It is asked once in each of the three calls, which gives the count of 3.
    EXPECT_FALSE(run(devices.prepareHotspotTransfer("p", FastLaneRole::connector, current)));
    EXPECT_FALSE(run(devices.prepareHotspotTransfer("p", FastLaneRole::listener, current)));
    EXPECT_FALSE(run(devices.prepareWifiAwareTransfer("p", current)));
    EXPECT_EQ(asked, 3);
}

TEST_F(DevicesControllerTest, TheNicknameFollowsTheAnnouncedOneThenTheProfile) {
    DevicesGraph graph(timers);
    SharedResult<std::vector<ConversationSummary>> firstLoad;
    // Holding the first load keeps the controller in its initialization, the only time in this
    // test when the announced form of the name is shown.
    graph.history->heldAnswers.push_back(firstLoad);
    auto& devices = graph.create();
    auto starting = test::awaitResult(devices.ready());
    settle();
    // The announced text is empty until the profile first changes.
    EXPECT_EQ(devices.currentUsername.value(), QString());
    graph.login->username = QStringLiteral("Renamed");
    // The announced text holds the name followed by two separators, with nothing between or after
    // them. Once the load has ended, the same profile shows as the bare name.
    EXPECT_EQ(devices.currentUsername.value(), QStringLiteral("Renamed||"));

    firstLoad.complete(std::vector<ConversationSummary>{});
    run(std::move(starting));
    EXPECT_EQ(devices.currentUsername.value(), QStringLiteral("Renamed"));
    // Sharing the gender concerns the announcement; the nickname shown after the initialization
    // stays the plain name when it changes again.
    graph.login->shareGender = true;
    graph.login->username = QStringLiteral("Myself");
    EXPECT_EQ(devices.currentUsername.value(), QStringLiteral("Myself"));
}

// Follows one device through its whole life: found but unconnected, requested, connected when the
// other side accepts, and gone when it leaves. The displayed list and the recorded transport calls
// are compared after each stage.
TEST_F(DevicesControllerTest, NearbyFindsConnectsAndLosesADeviceThroughTheConnectionManager) {
    DevicesGraph graph(timers);
    graph.withNearby();
    // Marks eve as having a secure session in the transport fake before the controller starts,
    // since the fake runs no key exchange of its own.
    graph.nearbyTransport->secureReady.insert("eve");
    auto& devices = graph.start();

    graph.air.discover(*graph.own, *graph.eve);
    settle();
    // Asserted, because the next lines index the first entry of the live list.
    ASSERT_EQ(devicesIds(devices.displayedDevices.value()), std::vector<std::string>{"eve"});
    EXPECT_EQ(devices.nearbyDevices.value()[0].endpointId, "E2");
    EXPECT_FALSE(devices.nearbyDevices.value()[0].isConnected);
    EXPECT_EQ(devices.getDeviceStatus("eve"), DeviceStatus::nearby);

    test::RecordingLoadingOverlay overlay;
    int connected = 0;
    std::vector<std::string> failures;
    run(devices.requestDevice(
        "eve", "E2", [&] { ++connected; }, [&](const std::string& error) { failures.push_back(error); },
        &overlay));
    settle();
    ASSERT_EQ(graph.own->requests.size(), 1u);
    EXPECT_EQ(graph.own->requests[0], (test::InMemoryNearby::Request{"Me||@own-alias", "E2"}));
    // The overlay is hidden as soon as the request is out, before eve accepts; a person who never
    // answers must not leave the screen covered.
    EXPECT_EQ(overlay.calls, (std::vector<std::string>{"show", "hide"}));
    run(graph.eve->acceptConnection("OWN", {}));
    settle();
    EXPECT_EQ(connected, 1);
    EXPECT_TRUE(failures.empty());
    // The session is prepared with the endpoint, the identifier and the announced text, and only
    // then started. This side asked for the connection, so it is the initiator.
    EXPECT_EQ(graph.nearbyTransport->calls,
              (std::vector<std::string>{"prepare E2 eve Eve|30|F@eve", "start E2 initiator"}));
    ASSERT_EQ(devicesIds(devices.displayedDevices.value()), std::vector<std::string>{"eve"});
    EXPECT_TRUE(devices.displayedDevices.value()[0].isConnected);

    // The remote side leaves: the endpoint and its entry go.
    run(graph.eve->disconnectFromEndpoint("OWN"));
    settle();
    // The transport has to drop its state for the endpoint as well, not just the lists; back()
    // looks at the last call, as the earlier ones were compared above.
    EXPECT_EQ(graph.nearbyTransport->calls.back(), "remove E2");
    EXPECT_TRUE(devices.nearbyDevices.value().empty());
    EXPECT_TRUE(devices.displayedDevices.value().empty());
}

TEST_F(DevicesControllerTest, ARequestWithoutAnOverlayOfItsOwnShowsTheGraphsOverlay) {
    DevicesGraph graph(timers);
    graph.withNearby();
    graph.nearbyTransport->secureReady.insert("eve");
    const auto overlay = std::make_shared<test::RecordingLoadingOverlay>();
    // Registered before the start, so it is already in the graph when the request with a null
    // overlay falls back to it.
    graph.services.registerService<LoadingOverlay>(overlay);
    auto& devices = graph.start();
    graph.air.discover(*graph.own, *graph.eve);
    settle();
    run(devices.requestDevice("eve", "E2", [] {}, [](const std::string&) {}, nullptr));
    settle();
    EXPECT_EQ(overlay->calls, (std::vector<std::string>{"show", "hide"}));
}

TEST_F(DevicesControllerTest, CloseUndoesEverythingTheInitializationSetUp) {
    DevicesGraph graph(timers);
    graph.withNearby();
    auto& devices = graph.start();
    auto timer = timers.createSingleShot(std::chrono::seconds(15));
    timer->start();
    // A plain pointer kept to check that the timer runs after it has moved into the map. It must
    // not be used once close() has emptied the map, which destroys the timer.
    auto* lentTimer = timer.get();
    devices.connectionTimers->emplace("ep", std::move(timer));
    EXPECT_TRUE(lentTimer->isActive());
    EXPECT_TRUE(graph.health->isRunning());
    graph.close();

    // The reference still points to a living object because the graph holds the controller too;
    // closing ends its work, not its lifetime.
    EXPECT_TRUE(devices.isClosed());
    EXPECT_TRUE(devices.connectionTimers->empty());
    EXPECT_FALSE(graph.health->isRunning());
    // Nearby's reports reach nobody.
    graph.air.discover(*graph.own, *graph.eve);
    settle();
    EXPECT_TRUE(devices.nearbyDevices.value().empty());
    // Nothing follows the cells or the history any more.
    const auto asked = graph.history->askedFor.size();
    // Each source the controller followed is touched once more: the history signal, the blocked
    // list and its own live list. An unchanged number of reads and an empty displayed list show
    // that no subscription was left behind.
    Q_EMIT graph.history->changes();
    graph.blacklist->blockedIds = std::vector<std::string>{"a"};
    devices.nearbyDevices = std::vector<Device>{devicesFound("a", "Ann")};
    settle();
    EXPECT_EQ(graph.history->askedFor.size(), asked);
    EXPECT_TRUE(devices.displayedDevices.value().empty());
}

}  // namespace
}  // namespace ulvox
