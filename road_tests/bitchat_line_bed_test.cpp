// Three devices of the bed running the application's own Bitchat runtime
// (installed as the application installs it, over each device's real
// transport service), hearing each other on the Bitchat service only.
// In a line, A and B are out of each other's range and C stands between
// them: A's public text and A's private conversation with B go through C's
// relay (C reads nothing of the conversation), A's SOS shows once in B's
// room, and A's area post reaches C's router through the public tunnel but
// goes no further (a frame of Bitchat origin never goes back into Bitchat).
// In a pair, A and B side by side with C away: A's area post reaches B's
// router through the public tunnel, and a private text of A takes the
// Bitchat tunnel, the highest path left to it. Facing, the same pair where
// each advertises the Bitchat service and takes the other for a Bitchat
// advertiser: both connect as central, and the one whose persona id is the
// higher gives its central link up for the other's, so they talk over one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QDate>

#include "ulvox_protocol/area/shared_location.h"
#include "ulvox_protocol/bitchat/bitchat_frame.h"
#include "ulvox_protocol/bitchat/bitchat_text_plan.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/social/social_profile_action.h"
#include "ulvox_transport/area/area_post.h"
#include "ulvox_transport/bitchat/bitchat_persona.h"
#include "ulvoxen_app/app/feature_installers.h"
#include "ulvoxen_app/bitchat/mode/bitchat_mode_runtime.h"
#include "ulvoxen_app/bitchat/mode/bitchat_mode_service.h"
#include "ulvoxen_app/bitchat/private/bitchat_private_consent.h"
#include "ulvoxen_app/bitchat/private/bitchat_private_conversation.h"
#include "ulvoxen_app/bitchat/private/bitchat_private_outbox.h"
#include "ulvoxen_app/bitchat/private_generation/bitchat_private_side.h"
#include "ulvoxen_app/bitchat/room/bitchat_public_room.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_discovery_generation.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_discovery_run.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_discovery_runtime.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_persona_scope.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_public_room_binding.h"
#include "ulvoxen_app/contact_book/age/age_gate_service.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/links/ble/ble_bitchat_link.h"
#include "ulvoxen_app/links/ble/ble_types.h"
#include "ulvoxen_app/links/testing/memory_bitchat_channel.h"
#include "ulvoxen_app/links/testing/memory_ble_air.h"
#include "ulvoxen_app/media/media_optimization_service.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/sql/storage_worker.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/sql/sql_statement.h"
#include "ulvoxen_app/transport_service/core/transport_application_dispatch.h"
#include "ulvoxen_app/transport_service/core/transport_send_routes.h"
#include "ulvoxen_app/area/public_area_transport_binding.h"
#include "ulvoxen_app/area/transport_public_area.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

enum class Shape {
    // A - C - B, A and B out of each other's range.
    line,
    // A - B side by side, C out of range of both.
    pair,
    // As a pair, both A and B advertising the Bitchat service.
    facing,
};

enum class Carried { publicText, privateConversation, areaPost, sos, privateTunnel };

struct LineRow {
    const char* name;
    Shape shape;
    Carried carried;
};

const LineRow kLineRows[] = {
    {"PublicTextThroughCsRelay", Shape::line, Carried::publicText},
    {"PrivateConversationThroughC", Shape::line, Carried::privateConversation},
    {"AreaPostThroughThePublicTunnel", Shape::pair, Carried::areaPost},
    {"AreaPostStopsAtC", Shape::line, Carried::areaPost},
    {"SosOnceInBsRoom", Shape::line, Carried::sos},
    {"PrivateTextOverTheTunnel", Shape::pair, Carried::privateTunnel},
    {"FacingAreaPostThroughThePublicTunnel", Shape::facing, Carried::areaPost},
    {"FacingPrivateTextOverTheTunnel", Shape::facing, Carried::privateTunnel},
};

constexpr int kPublicTunnel = static_cast<int>(bitchat::BitchatType::publicTunnel);

std::string textOf(const ValueMap& envelope) {
    const ValueMap* payload = envelope.get("payload").map();
    const std::string* text = payload == nullptr ? nullptr : payload->get("message").text();
    return text == nullptr ? std::string() : *text;
}

class BitchatLineBedTest : public ::testing::TestWithParam<LineRow> {
protected:
    const LineRow& row() const { return GetParam(); }

    void SetUp() override {
        bed.bitchatChannel = [this](TestbedDevice& device) { return &channels[device.name()]; };
        // The public area takes part on each device, as the composition
        // attaches it.
        bed.attachFeatures = [](TestbedDevice&, transport::TransportService& service) {
            transport::attachPublicArea(service);
        };
        bed.addDevices({"A", "B", "C"});
        shapeTheAir();
        for (TestbedDevice* device : bed.devices()) {
            std::vector<std::string>& inbox = inboxes[device->name()];
            device->transport().applicationDispatch().features.receiveMessage =
                [&inbox](std::string, ValueMap map, std::function<void()>) -> QCoro::Task<void> {
                inbox.push_back(textOf(map));
                co_return;
            };
            bed.start(*device);
        }
        for (TestbedDevice* device : bed.devices()) {
            // In the user's hands: announcements go at the foreground pace.
            device->transport().setUiForeground(true);
            installBitchat(*device);
        }
    }

    void TearDown() override {
        // What the runtimes logged while they ran; their closing may log
        // work it cut short.
        for (const auto& [name, errors] : failures) {
            for (const auto& error : errors) ADD_FAILURE() << name << ": " << error;
        }
        runtimes.clear();
        bed.shutdownAll();
    }

    // Only the Bitchat service is heard between the devices in range, and
    // the LAN is cut between every pair, so nothing but Bitchat links them.
    void shapeTheAir() {
        const auto address = [this](const char* name) { return bed.device(name).bleAddress(); };
        const std::vector<std::string> bitchatOnly{ble_gatt::kBitchatService};
        // Phones in range negotiate a wide ATT MTU, so a public envelope
        // fits one write.
        const auto hear = [&](const char* first, const char* second) {
            bed.air().setCarriedServices(address(first), address(second), bitchatOnly);
            bed.air().setMtu(address(first), address(second), 517);
        };
        if (row().shape == Shape::line) {
            bed.setInRange("A", "B", false);
            hear("A", "C");
            hear("B", "C");
        } else {
            bed.setInRange("A", "C", false);
            bed.setInRange("B", "C", false);
            hear("A", "B");
        }
        if (row().shape == Shape::facing) {
            // Connections take a while, so that each has found the other
            // and connects as central before either connection is up.
            for (const auto& [central, peripheral] : {std::pair{"A", "B"}, std::pair{"B", "A"}}) {
                bed.air().setConnect(address(central), address(peripheral), MemoryConnect::stall, 3s);
            }
        }
        for (const auto& [first, second] : {std::pair{"A", "B"}, std::pair{"A", "C"}, std::pair{"B", "C"}}) {
            bed.setLanCut(first, second, true);
        }
    }

    // Installs the feature as the application does, then turns Bitchat on
    // as the user does: an adult who accepted the community rules.
    void installBitchat(TestbedDevice& device) {
        AppServices& services = device.services();
        // The bed keeps the history itself; the graph only lends it, as the
        // application's graph registers the one it opened.
        services.registerService(std::shared_ptr<DatabaseService>(std::shared_ptr<void>(), &device.database()));
        services.registerService(std::make_shared<MediaOptimizationService>());
        std::vector<std::string>& errors = failures[device.name()];
        auto runtime = installBitchatFeature(services, [&errors](const std::string& text) { errors.push_back(text); });
        ASSERT_TRUE(runtime) << device.name() << " speaks no Bitchat";
        runtimes[device.name()] = runtime;
        const auto mode = services.read<bitchat::BitchatModeRuntime>();
        bed.run(awaitShared(mode->ready()));
        const auto gate = services.read<LoginController>()->ageGate();
        ASSERT_TRUE(gate);
        bed.run(awaitShared(gate->ready()));
        if (!gate->decisionSettled()) bed.run(gate->submit(QDate(1990, 1, 1)));
        const auto policy = services.read<CommunityPolicyService>();
        bed.run(awaitShared(policy->ready()));
        if (!policy->termsAccepted.value()) bed.run(policy->agree());
        ASSERT_TRUE(mode->eligible()) << device.name();
        const auto gesture = std::make_shared<SocialProfileAction>([] { return true; });
        EXPECT_TRUE(bed.run(awaitShared(mode->mode()->setEnabled(true, gesture)))) << device.name();
    }

    std::shared_ptr<bitchat::BitchatDiscoveryGeneration> generationOf(const std::string& name) {
        const auto run = runtimes[name]->activeRun();
        return run ? run->activeGeneration() : nullptr;
    }
    std::size_t linksOf(const std::string& name) {
        const auto generation = generationOf(name);
        return generation ? generation->usableLinks().size() : 0;
    }
    bool sideBySide() const { return row().shape != Shape::line; }
    // The devices of the shape whose Bitchat peripheral the others find.
    bool advertises(const std::string& name) const {
        switch (row().shape) {
            case Shape::line:
                return name == "C";
            case Shape::pair:
                return name == "B";
            case Shape::facing:
                return name == "A" || name == "B";
        }
        return false;
    }

    std::string linkRoles(const std::string& name) {
        std::string roles;
        const auto generation = generationOf(name);
        if (!generation) return roles;
        for (const auto& link : generation->usableLinks()) {
            roles += (link->role() == BleRole::central ? "central:" : "peripheral:") + link->device() + " ";
        }
        return roles;
    }
    std::shared_ptr<bitchat::BitchatPublicRoom> roomOf(const std::string& name) {
        const auto bound = std::dynamic_pointer_cast<bitchat::BitchatPublicRoomBinding>(runtimes[name]->room());
        return bound ? bound->room() : nullptr;
    }

    // Real work on the loop and virtual time in small steps while it is quiet.
    bool pump(const std::function<bool()>& condition, std::chrono::milliseconds limit = 60s) {
        return bed.pumpUntil(condition, limit);
    }

    // Every device runs its generation with a link to each device in range
    // and has heard each neighbour announce itself.
    void awaitTheLinks() {
        // The native side serves the Bitchat service once the runtime has
        // started its peripheral.
        for (TestbedDevice* device : bed.devices()) {
            MemoryBitchatChannel& channel = channels[device->name()];
            ASSERT_TRUE(pump([&channel] { return channel.count("start") > 0; }))
                << device->name() << " never started its Bitchat peripheral; visible "
                << device->services().read<bitchat::BitchatModeRuntime>()->canBeVisible();
            device->radio()->serveService(BleServiceInfo{
                ble_gatt::kBitchatService, {BleCharacteristicInfo{ble_gatt::kBitchatCharacteristic, true, true, true}}});
            // Its advertisement sits beside the own mesh's, as a phone's
            // native side puts it on the air. In a line or a pair only one
            // device of each pair advertises, so the other connects to it as
            // central; facing, both do.
            if (advertises(device->name())) {
                device->radio()->setAdvertisedServices({ble_gatt::kOwnService, ble_gatt::kBitchatService});
            }
        }
        // Links, and people heard (in a line A and B hear each other's
        // announcements through C's relay).
        std::map<std::string, std::pair<std::size_t, std::size_t>> wanted;
        if (row().shape == Shape::line) {
            wanted = {{"A", {1, 2}}, {"B", {1, 2}}, {"C", {2, 2}}};
        } else {
            wanted = {{"A", {1, 1}}, {"B", {1, 1}}, {"C", {0, 0}}};
        }
        for (const auto& [name, counts] : wanted) {
            ASSERT_TRUE(pump([&, name = name, links = counts.first, people = counts.second] {
                return runtimes[name]->running() && roomOf(name) && linksOf(name) >= links &&
                       generationOf(name)->presence().people().size() >= people;
            }))
                << name << ": running " << runtimes[name]->running() << ", failed " << runtimes[name]->failed()
                << ", links " << linkRoles(name) << ", people "
                << (generationOf(name) ? generationOf(name)->presence().people().size() : 0);
        }
        if (row().shape == Shape::facing) {
            // One link joins the pair: the lower persona id is its central.
            const bool aCentral = personaOf("A") < personaOf("B");
            const std::string a = bed.device("A").bleAddress();
            const std::string b = bed.device("B").bleAddress();
            const auto role = [](bool central) { return std::string(central ? "central:" : "peripheral:"); };
            ASSERT_TRUE(pump([&] {
                return linkRoles("A") == role(aCentral) + b + " " && linkRoles("B") == role(!aCentral) + a + " ";
            })) << "A holds " << linkRoles("A") << ", B holds " << linkRoles("B");
        }
    }

    // The bodies of the public or private Bitchat messages the device's
    // history stored. Inside a wait, read on the loop thread while the
    // history has no job of its own pending, else the last reading; for a
    // final count, read on the storage worker behind every pending job.
    std::vector<std::string> bodies(const std::string& name, bool publicRoom, bool settled = false) {
        const std::string sql = publicRoom ? "SELECT body FROM bitchat_public_messages"
                                           : "SELECT body FROM bitchat_private_messages";
        const auto read = [sql](SqlDatabase& database) {
            auto statement = database.prepare(sql);
            std::vector<std::string> found;
            while (statement.step()) found.push_back(statement.text(0));
            return found;
        };
        DatabaseService& database = bed.device(name).database();
        std::vector<std::string>& last = readings[name + (publicRoom ? ":public" : ":private")];
        if (settled) {
            last = bed.run(database.run(read));
        } else if (database.connection().canRunHere()) {
            last = read(database.database());
        }
        return last;
    }
    std::vector<std::string> roomBodies(const std::string& name, bool settled = false) {
        return bodies(name, true, settled);
    }
    std::vector<std::string> privateBodies(const std::string& name, bool settled = false) {
        return bodies(name, false, settled);
    }
    std::int64_t privateMessages(const std::string& name, const std::string& body, bool settled = false) {
        const auto found = privateBodies(name, settled);
        return std::count(found.begin(), found.end(), body);
    }
    std::string personaOf(const std::string& name) { return hexEncode(generationOf(name)->snapshot()->peerId); }
    std::shared_ptr<bitchat::BitchatPersonaPrivates> privatesOf(const std::string& name) {
        const auto generation = generationOf(name);
        const auto scope = runtimes[name]->personaScope();
        if (!generation || !scope) return nullptr;
        return std::dynamic_pointer_cast<bitchat::BitchatPersonaPrivates>(
            scope->privateGeneration(generation->generation()));
    }
    std::shared_ptr<bitchat::BitchatPrivateConversation> conversationOf(const std::string& name,
                                                                       const std::string& with) {
        const auto privates = privatesOf(name);
        return privates ? privates->conversation(personaOf(with)) : nullptr;
    }

    std::int64_t roomMessages(const std::string& name, const std::string& body, bool settled = false) {
        const auto found = roomBodies(name, settled);
        return std::count(found.begin(), found.end(), body);
    }

    std::size_t airPackets(const char* service, const std::string& a, const std::string& b) {
        const std::string first = bed.device(a).bleAddress();
        const std::string second = bed.device(b).bleAddress();
        std::size_t count = 0;
        for (const auto& packet : bed.air().traceOf(service)) {
            if ((packet.from == first && packet.to == second) || (packet.from == second && packet.to == first)) {
                ++count;
            }
        }
        return count;
    }

    // The types of the Bitchat packets that went from one device to the
    // other since tracing began, in order.
    std::vector<int> sentTypes(const std::string& from, const std::string& to) {
        std::vector<int> types;
        for (const auto& packet : bed.air().traceOf(ble_gatt::kBitchatService)) {
            if (packet.from != bed.device(from).bleAddress() || packet.to != bed.device(to).bleAddress()) continue;
            const auto frame = bitchat::BitchatFrame::tryDecode(packet.value);
            types.push_back(frame ? frame->type() : -1);
        }
        return types;
    }
    bool sent(const std::string& from, const std::string& to, int type) {
        const auto types = sentTypes(from, to);
        return std::find(types.begin(), types.end(), type) != types.end();
    }
    // The same, for failure messages.
    std::string bitchatTypes(const std::string& from, const std::string& to) {
        std::string shown;
        for (const int type : sentTypes(from, to)) shown += std::to_string(type) + " ";
        return shown;
    }

    std::string id(const std::string& name) { return bed.device(name).identity().id(); }
    transport::TransportService& transportOf(const std::string& name) { return bed.device(name).transport(); }

    static std::string envelope(const std::string& uniqueId, const std::string& words) {
        ValueMap payload{{"messageType", std::string("text")}, {"message", words}, {"uniqueId", uniqueId}};
        return toJsonText(Value(ValueMap{{"type", std::string("text")}, {"payload", payload}}));
    }

    // What the devices' services reach outlives the bed.
    std::map<std::string, MemoryBitchatChannel> channels;
    std::map<std::string, std::vector<std::string>> inboxes;
    std::map<std::string, std::vector<std::string>> failures;
    std::map<std::string, std::vector<std::string>> readings;
    TransportTestbed bed;
    std::map<std::string, std::shared_ptr<bitchat::BitchatDiscoveryRuntime>> runtimes;
};

TEST_P(BitchatLineBedTest, WhatASendsReachesBOnce) {
    awaitTheLinks();
    if (HasFatalFailure()) return;
    bed.air().setTracing(true);
    // A user's gesture is claimed once: each operation gets its own.
    const auto gesture = [] { return std::make_shared<SocialProfileAction>([] { return true; }); };
    switch (row().carried) {
        case Carried::publicText: {
            const std::string words = "Water at the town hall";
            bed.run(awaitShared(roomOf("A")->send(bitchat::BitchatTextPlan::publicMessage(words), gesture())));
            ASSERT_TRUE(pump([&] { return roomMessages("B", words) > 0; }))
                << "B's room never showed A's text; C holds " << roomMessages("C", words) << ", types A-C "
                << bitchatTypes("A", "C") << ", types C-B " << bitchatTypes("C", "B");
            bed.advance(5s);
            EXPECT_EQ(roomMessages("B", words, true), 1);
            EXPECT_EQ(roomMessages("C", words, true), 1) << "C heard it on its way";
            EXPECT_TRUE(sent("C", "B", static_cast<int>(bitchat::BitchatType::message))) << "C's relay repeated it";
            break;
        }
        case Carried::privateConversation: {
            // A opens a conversation with B's persona and accepts it; every
            // packet of it goes through C's relay, which cannot open any.
            bed.run(bitchat::BitchatPrivateServices(runtimes["A"]).startPrivate(personaOf("B"), gesture()));
            ASSERT_TRUE(pump([&] { return conversationOf("A", "B") && conversationOf("B", "A"); }))
                << "no conversation; types A-C " << bitchatTypes("A", "C") << ", types C-B " << bitchatTypes("C", "B");
            const auto accept = [] { return std::make_shared<bitchat::BitchatConsentAction>([] { return true; }); };
            bed.run(awaitShared(conversationOf("A", "B")->decide(true, accept())));
            const std::string words = "Are you safe?";
            const auto outbox = privatesOf("A")->outbox(conversationOf("A", "B"));
            ASSERT_TRUE(outbox);
            bed.run(awaitShared(outbox->send(bitchat::BitchatTextPlan::privateMessage(words), gesture())));
            ASSERT_TRUE(pump([&] { return privateMessages("B", words) > 0; }))
                << "B never stored A's text; types A-C " << bitchatTypes("A", "C") << ", types C-B "
                << bitchatTypes("C", "B");
            // B accepts and answers the same way.
            bed.run(awaitShared(conversationOf("B", "A")->decide(true, accept())));
            const std::string answer = "Yes, at the station";
            bed.run(awaitShared(
                privatesOf("B")->outbox(conversationOf("B", "A"))->send(bitchat::BitchatTextPlan::privateMessage(answer),
                                                                         gesture())));
            ASSERT_TRUE(pump([&] { return privateMessages("A", answer) > 0; })) << "A never stored B's answer";
            bed.advance(5s);
            EXPECT_EQ(privateMessages("B", words, true), 1);
            EXPECT_EQ(privateMessages("A", answer, true), 1);
            EXPECT_TRUE(privateBodies("C", true).empty()) << "C stored nothing private";
            EXPECT_EQ(conversationOf("C", "A"), nullptr);
            EXPECT_EQ(conversationOf("C", "B"), nullptr);
            EXPECT_TRUE(sent("C", "B", 16)) << "C relayed the handshake: " << bitchatTypes("C", "B");
            EXPECT_TRUE(sent("C", "B", 17)) << "C relayed the messages: " << bitchatTypes("C", "B");
            break;
        }
        case Carried::areaPost: {
            const AreaPost post = bed.run(transport::publicAreaIn(transportOf("A")).publishArea(
                "Free soup at the station", std::nullopt, AreaReach::zone, std::nullopt));
            const auto heldBy = [&](const std::string& name) {
                const auto& posts = transport::publicAreaIn(transportOf(name)).areaPosts();
                return static_cast<std::size_t>(std::count_if(posts.begin(), posts.end(), [&post](const AreaPost& held) {
                    return held.id == post.id;
                }));
            };
            if (sideBySide()) {
                ASSERT_TRUE(pump([&] { return heldBy("B") > 0; }))
                    << "B's router never received A's post; types A-B " << bitchatTypes("A", "B");
                bed.advance(5s);
                EXPECT_EQ(heldBy("B"), 1u);
                EXPECT_TRUE(sent("A", "B", kPublicTunnel)) << "a public envelope carried it";
            } else {
                // C's router takes the post from the tunnel but never sends a
                // frame of Bitchat origin back into Bitchat, and its relay
                // does not repeat tunnel packets: the post stops at C.
                ASSERT_TRUE(pump([&] { return heldBy("C") > 0; }))
                    << "C's router never received A's post; types A-C " << bitchatTypes("A", "C");
                bed.advance(5s);
                EXPECT_EQ(heldBy("C"), 1u);
                EXPECT_EQ(heldBy("B"), 0u);
                EXPECT_FALSE(sent("C", "B", kPublicTunnel)) << bitchatTypes("C", "B");
            }
            break;
        }
        case Carried::sos: {
            transport::TransportPublicArea& area = transport::publicAreaIn(transportOf("A"));
            const AreaPost post = bed.run(area.publishSos("Trapped on the second floor", area.publicSosAlias(),
                                                          area.areaNow(), "sosAlarmOnTheSecondFloor", "A",
                                                          SharedLocation(488'500'000, 23'500'000)));
            const auto copies = [this](const std::string& name, bool settled = false) {
                std::int64_t found = 0;
                for (const auto& body : roomBodies(name, settled)) {
                    if (body.starts_with("SOS \u2014 Trapped on the second floor \u2014 geo:")) ++found;
                }
                return found;
            };
            ASSERT_TRUE(pump([&] { return copies("B") > 0; }))
                << "B's room never showed the SOS; it holds " << roomBodies("B").size() << " messages";
            bed.advance(5s);
            EXPECT_EQ(copies("B", true), 1);
            std::int64_t relayedCopies = 0;
            for (const auto& body : roomBodies("B", true)) {
                if (body.find("Trapped on the second floor") != std::string::npos) ++relayedCopies;
            }
            EXPECT_EQ(relayedCopies, 1) << "no second copy of the same SOS";
            EXPECT_TRUE(post.sos);
            break;
        }
        case Carried::privateTunnel: {
            // Each learns the other's route from its announcements: A's to
            // send, B's to take what arrives over it as a tunnel packet.
            ASSERT_TRUE(pump([&] {
                return transportOf("A").canQueueSealed(id("B")) && transportOf("B").canQueueSealed(id("A"));
            })) << "A and B never learnt their routes";
            const std::string words = "over the Bitchat tunnel";
            auto sending = SharedResult<void>::fromTask(
                transportOf("A").sendEnvelope(id("B"), envelope("u-1", words), transport::EnvelopeSendOptions{}));
            ASSERT_TRUE(pump([&] {
                return sending.isFinished() &&
                       std::count(inboxes["B"].begin(), inboxes["B"].end(), words) > 0;
            })) << "B never received the text; sent " << sending.isFinished() << ", failed " << sending.isFailed()
                 << ", types A-B " << bitchatTypes("A", "B") << ", types B-A " << bitchatTypes("B", "A");
            sending.value();
            bed.advance(3s);
            EXPECT_EQ(std::count(inboxes["B"].begin(), inboxes["B"].end(), words), 1);
            EXPECT_GT(airPackets(ble_gatt::kBitchatService, "A", "B"), 0u);
            break;
        }
    }
    // Nothing crossed the air but Bitchat.
    for (const auto& [first, second] : {std::pair{"A", "B"}, std::pair{"A", "C"}, std::pair{"B", "C"}}) {
        EXPECT_EQ(airPackets(ble_gatt::kOwnService, first, second), 0u) << first << second;
    }
    if (row().shape == Shape::line) EXPECT_EQ(airPackets(ble_gatt::kBitchatService, "A", "B"), 0u);
}

INSTANTIATE_TEST_SUITE_P(BitchatLine, BitchatLineBedTest, ::testing::ValuesIn(kLineRows),
                         [](const ::testing::TestParamInfo<LineRow>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace ulvox::test
