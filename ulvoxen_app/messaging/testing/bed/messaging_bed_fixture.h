// A bed of whole messaging devices for end-to-end tests: each device has a
// connection registry over its history and its real acknowledgement and
// message services joined to its transport (messaging_devices.h). The
// fixture counts the texts each device's message service announces as
// received, sends texts as a user does, and reads the stored rows.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/messaging/testing/bed/messaging_devices.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"

namespace ulvox::transport {
class TransportService;
}

namespace ulvox::test {

class MessagingBedTest : public ::testing::Test {
protected:
    void TearDown() override;

    // Builds the devices with their connection registries (not started).
    void addDevices(const std::vector<std::string>& names);

    // Joins the device's messaging, records what it announces as received,
    // and starts it.
    void start(const std::string& name);
    void startAll();
    // A device that went away comes back over its folder and keys.
    void restart(const std::string& name);

    std::string id(const std::string& name);
    transport::TransportService& transport(const std::string& name);

    // The endpoint under which `on` registered `peer`; empty when none.
    std::string endpoint(const std::string& on, const std::string& peer);
    bool directlyJoined(const std::string& a, const std::string& b);

    bool advanceUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(60));

    // Whether `on` holds a connected private mesh session with `peer`.
    bool promoted(const std::string& on, const std::string& peer);
    // A asks B over the mesh once each hears the other, B's user accepts, and
    // both keep the session. Wrap the call in ASSERT_NO_FATAL_FAILURE.
    void pairOverTheMesh();

    // A text typed on `from` to `to`, as the message service stored it.
    Message send(const std::string& from, const std::string& to, const std::string& text);

    std::optional<Message> stored(const std::string& name, const std::string& uniqueId);
    MessageStatus statusOf(const std::string& name, const std::string& uniqueId);
    // Whether the message stored on `name` reaches `status` in time.
    bool reaches(const std::string& name, const std::string& uniqueId, MessageStatus status);

    TransportTestbed bed;
    std::map<std::string, MessagingDevice> messaging;
    // The texts each device's message service announced as received.
    std::map<std::string, std::vector<std::string>> received;
};

}  // namespace ulvox::test
