// Device records: announced endpoint names taken apart, temporary
// identifiers and their replacement, copies of a device, and the text forms
// of the device enums.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_protocol/social_profile_wire.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/model/device.h"
#include "ulvoxen_app/model/device_id_manager.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/device_state/connections/temporary_device_ids.h"
#include "ulvoxen_app/storage/history/device_service.h"
#include "ulvoxen_app/kernel/testing/log_capture.h"

namespace ulvox {
namespace {

// The three helpers split at the first '@' only. "nick|34|F@a@b" gives the display part
// "nick|34|F" and the identifier "a@b". A name with no '@' has no identifier, while one that ends
// in '@' has an empty one; the optional keeps the two apart.
TEST(EndpointNames, PartsOfAnAnnouncedName) {
    struct Case {
        std::string name;
        std::string display;
        std::optional<std::string> deviceId;
        // The expected parse needs at least three '|' fields in front of the first '@'. With
        // fewer, the whole announced name, identifier included, becomes the username, with age 0
        // and Gender::other: "nick|@a1b2c3" stays as it is. Fields after the third are ignored, so
        // "ni|ck|34|F@id" reads "ck" as the age and "34" as the gender.
        EndpointDisplayName parsed;
    };
    // An age that is not a plain decimal number becomes 0: " 34", "-" and "0x1F" do, while "+34"
    // gives 34 and "-3" gives -3. The largest signed 64-bit value is kept and the next one up
    // falls to 0 instead of wrapping. Only the exact letters F, M and O name a gender; "f",
    // "Female" or an empty field give unspecified, which differs from the Gender::other of a name
    // that could not be split.
    const Case cases[] = {
        {"nick|34|F@a1b2c3", "nick|34|F", "a1b2c3", {"nick", 34, Gender::female}},
        {"nick|34|M@a1b2c3", "nick|34|M", "a1b2c3", {"nick", 34, Gender::male}},
        {"nick|34|O@a1b2c3", "nick|34|O", "a1b2c3", {"nick", 34, Gender::other}},
        {"nick|x4|Q@a1b2c3", "nick|x4|Q", "a1b2c3", {"nick", 0, Gender::unspecified}},
        {"nick|34|f@a1b2c3", "nick|34|f", "a1b2c3", {"nick", 34, Gender::unspecified}},
        {"nick|34|@a1b2c3", "nick|34|", "a1b2c3", {"nick", 34, Gender::unspecified}},
        {"nick|34|Female@a1b2c3", "nick|34|Female", "a1b2c3", {"nick", 34, Gender::unspecified}},
        {"nick|@a1b2c3", "nick|", "a1b2c3", {"nick|@a1b2c3", 0, Gender::other}},
        {"nick@a1b2c3", "nick", "a1b2c3", {"nick@a1b2c3", 0, Gender::other}},
        {"nick|34|F", "nick|34|F", std::nullopt, {"nick", 34, Gender::female}},
        {"nick|34|F@", "nick|34|F", "", {"nick", 34, Gender::female}},
        {"nick|34|F@a@b", "nick|34|F", "a@b", {"nick", 34, Gender::female}},
        {"@a1b2c3", "", "a1b2c3", {"@a1b2c3", 0, Gender::other}},
        {"", "", std::nullopt, {"", 0, Gender::other}},
        {"||", "||", std::nullopt, {"", 0, Gender::unspecified}},
        {"nick|34|F|extra|more@id", "nick|34|F|extra|more", "id", {"nick", 34, Gender::female}},
        {"ni|ck|34|F@id", "ni|ck|34|F", "id", {"ni", 0, Gender::unspecified}},
        {"n@ck|34|F@id", "n", "ck|34|F@id", {"n@ck|34|F@id", 0, Gender::other}},
        {"nick| 34|F@id", "nick| 34|F", "id", {"nick", 0, Gender::female}},
        {"nick|+34|F@id", "nick|+34|F", "id", {"nick", 34, Gender::female}},
        {"nick|-3|F@id", "nick|-3|F", "id", {"nick", -3, Gender::female}},
        {"nick|-|F@id", "nick|-|F", "id", {"nick", 0, Gender::female}},
        {"nick|0x1F|F@id", "nick|0x1F|F", "id", {"nick", 0, Gender::female}},
        {"nick|9223372036854775807|F@id",
         "nick|9223372036854775807|F",
         "id",
         {"nick", 9223372036854775807, Gender::female}},
        {"nick|9223372036854775808|F@id", "nick|9223372036854775808|F", "id", {"nick", 0, Gender::female}},
        {"Zoë 🦊|21|O@id", "Zoë 🦊|21|O", "id", {"Zoë 🦊", 21, Gender::other}},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(DeviceIdManager::extractDisplayName(entry.name), entry.display);
        EXPECT_EQ(DeviceIdManager::extractDeviceIdFromName(entry.name), entry.deviceId);
        const auto parsed = DeviceIdManager::parseDisplayName(entry.name);
        EXPECT_EQ(parsed.username, entry.parsed.username);
        EXPECT_EQ(parsed.age, entry.parsed.age);
        EXPECT_EQ(parsed.gender, entry.parsed.gender);
    }
}

// A temporary identifier is "temp_" followed by the first six hex digits of the SHA-256 of the
// endpoint, so the same endpoint gets the same identifier each time without anything being stored.
TEST(TemporaryDeviceIds, StandInsForUnknownIdentifiers) {
    // SHA-256("lan:1") begins with these digits.
    const std::string id = DeviceIdManager::generateTemporaryId("lan:1");
    // Five characters of prefix and six digits make 11.
    EXPECT_EQ(id.size(), 11U);
    EXPECT_EQ(id, DeviceIdManager::generateTemporaryId("lan:1"));
    EXPECT_NE(id, DeviceIdManager::generateTemporaryId("lan:2"));
    EXPECT_EQ(DeviceIdManager::generateTemporaryId(""), "temp_e3b0c4");
    // The SHA-256 of "abc" starts with ba7816bf, and the first six digits are kept.
    EXPECT_EQ(DeviceIdManager::generateTemporaryId("abc"), "temp_ba7816");
    EXPECT_TRUE(DeviceIdManager::isTemporary(id));
    // Only the prefix is tested, not the digits after it: a bare "temp_" counts, "tempa1b2c3"
    // lacks the underscore, and in "a1b2c3temp_" the prefix is not at the start.
    EXPECT_TRUE(DeviceIdManager::isTemporary("temp_"));
    EXPECT_FALSE(DeviceIdManager::isTemporary("tempa1b2c3"));
    EXPECT_FALSE(DeviceIdManager::isTemporary("a1b2c3temp_"));
}

TEST(DeviceRecords, CopiesKeepEverythingButWhatIsReplaced) {
    Device device;
    device.id = "a1b2c3";
    device.endpointId = "lan:7";
    device.username = "nick";
    device.age = 34;
    device.gender = Gender::female;
    device.serviceId = kMeshServiceId;
    device.isConnected = true;
    // The record holds the profile through a shared pointer to const, so copies can share one
    // announcement without being able to change it.
    device.socialProfile = std::make_shared<const SocialProfileAnnouncement>();
    device.supportsSocialProfile = true;

    // The first argument replaces the identifier and the second the connected flag. An empty
    // optional means "keep", which is how the flag can change alone.
    const Device offline = device.copyWith(std::nullopt, false);
    EXPECT_FALSE(offline.isConnected);
    EXPECT_EQ(offline.id, "a1b2c3");
    EXPECT_EQ(offline.endpointId, "lan:7");
    EXPECT_EQ(offline.username, "nick");
    EXPECT_EQ(offline.age, 34);
    EXPECT_EQ(offline.gender, Gender::female);
    // The literal pins the value of kMeshServiceId too, so changing the constant breaks this line.
    EXPECT_EQ(offline.serviceId, "ulvox.mesh.v1");
    // This compares pointers, not contents: the copy must refer to the same announcement object.
    EXPECT_EQ(offline.socialProfile, device.socialProfile);
    EXPECT_TRUE(offline.supportsSocialProfile);

    // Leaving out the second argument keeps the flag, so the renamed device is still connected.
    const Device renamed = device.copyWith("real");
    EXPECT_EQ(renamed.id, "real");
    EXPECT_TRUE(renamed.isConnected);

    // The arguments run age, endpoint, gender, identifier, connected, service, username. Several
    // neighbours are strings, so a swap would still compile; the distinct values below are what
    // reveal it.
    const Device nearby =
        Device::fromNearby(21, "nearby-1", Gender::male, "temp_abcdef", true, "nick|21|M@real", "nick");
    EXPECT_EQ(nearby.id, "temp_abcdef");
    EXPECT_EQ(nearby.endpointId, "nearby-1");
    EXPECT_EQ(nearby.username, "nick");
    EXPECT_EQ(nearby.age, 21);
    EXPECT_EQ(nearby.gender, Gender::male);
    // The full announced name ends up as the service identifier. The "real" inside it does not
    // replace the temporary identifier that was passed in.
    EXPECT_EQ(nearby.serviceId, "nick|21|M@real");
    EXPECT_TRUE(nearby.isConnected);
    EXPECT_FALSE(nearby.socialProfile);
    EXPECT_FALSE(nearby.supportsSocialProfile);
}

// The text forms carry the enum's type name as a prefix, but genderFromName takes the bare name.
// "Gender.other" is therefore refused, and the output of genderText cannot be fed back into it.
TEST(DeviceRecords, TextFormsOfTheEnums) {
    EXPECT_EQ(genderText(Gender::unspecified), "Gender.unspecified");
    EXPECT_EQ(genderFromName("other"), Gender::other);
    EXPECT_EQ(genderFromName("Gender.other"), std::nullopt);
    EXPECT_EQ(deviceStatusText(DeviceStatus::nearby), "DeviceStatus.nearby");
    EXPECT_EQ(deviceStatusText(DeviceStatus::all), "DeviceStatus.all");
    EXPECT_EQ(deviceTypeText(DeviceType::blacklisted), "DeviceType.blacklisted");
    EXPECT_EQ(deviceTypeText(DeviceType::trusted), "DeviceType.trusted");
}

class TemporaryIdUpdateTest : public test::AsyncTest {
protected:
    void SetUp() override {
        // Logging goes into the registry before the connection service is built from that same
        // registry.
        services.registerService<LoggingService>(logs.service());
        connections = services.registerService(std::make_shared<ConnectionService>(services, rows));
        DeviceServiceOptions options;
        options.logging = logs.service();
        options.ownDeviceId = [] { return std::string("own"); };
        mappings = test::runTask(DeviceService::create(std::move(options)));
    }
    // The mappings are disposed of first and the registry is reset next. The base class is torn
    // down last because run() belongs to it.
    void TearDown() override {
        run(mappings->dispose());
        run(test::awaitResult(services.reset()));
        test::AsyncTest::TearDown();
    }

    // A row store that completes every call at once and remembers only the updates, so a test can
    // tell whether an identifier change reached storage.
    class QuietRows final : public ConnectionRowStore {
    public:
        QCoro::Task<void> saveConnection(std::string, std::string, std::string) override { co_return; }
        // The strings are taken by value so that they live in the coroutine's own frame. Each
        // update is recorded as "endpoint from to".
        QCoro::Task<void> updateConnection(std::string endpointId, std::string from, std::string to) override {
            updates.push_back(endpointId + " " + from + " " + to);
            co_return;
        }
        QCoro::Task<void> removeConnection(std::string) override { co_return; }
        std::vector<std::string> updates;
    };

    test::LogCapture logs;
    AppServices services;
    // Shared with the connection service, so the test reads the same object the service writes to.
    std::shared_ptr<QuietRows> rows = std::make_shared<QuietRows>();
    std::shared_ptr<ConnectionService> connections;
    std::unique_ptr<DeviceService> mappings;
};

TEST_F(TemporaryIdUpdateTest, MovesTheConnectionOfATemporaryIdentifierOnly) {
    const std::string temporary = DeviceIdManager::generateTemporaryId("nearby-1");
    run(connections->registerConnection("nearby-1", temporary, "nick|34|F@real"));
    run(connections->registerConnection("nearby-2", "plain", "other|20|M@plain"));

    // Neither of these calls may change anything: "plain" lacks the temporary prefix, and
    // "temp_ffffff" has it but belongs to no registered connection.
    run(DeviceIdManager::updateTemporaryId("plain", "real", *mappings, *connections));
    run(DeviceIdManager::updateTemporaryId("temp_ffffff", "real", *mappings, *connections));
    EXPECT_EQ(connections->getDeviceId("nearby-1"), temporary);
    EXPECT_EQ(connections->getDeviceId("nearby-2"), "plain");
    EXPECT_TRUE(rows->updates.empty());

    run(DeviceIdManager::updateTemporaryId(temporary, "real", *mappings, *connections));
    // Lets work that is still queued finish before the lookups and the recorded rows are checked.
    settle();
    EXPECT_EQ(connections->getDeviceId("nearby-1"), "real");
    EXPECT_EQ(connections->getEndpointId("real"), "nearby-1");
    // Both directions of the lookup have to move. A leftover entry for the old identifier would
    // still lead to the endpoint.
    EXPECT_FALSE(connections->getEndpointId(temporary).has_value());
    EXPECT_EQ(connections->getConnectionMetadata("real")->endpointName, "nick|34|F@real");
    // Exactly one row update is expected, which also shows that the two earlier calls wrote
    // nothing.
    EXPECT_EQ(rows->updates, std::vector<std::string>({"nearby-1 " + temporary + " real"}));
}

}  // namespace
}  // namespace ulvox
