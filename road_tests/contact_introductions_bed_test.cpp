// Contact introductions on the bed, over the Bluetooth mesh only (no device
// announces a LAN host): P is a contact of A and of B, who do not know each
// other. P introduces them and both accept; P goes away and comes back
// while it waits for B's answer, and the introduction completes from its
// restored journal. A and B then hold each other as temporary contacts and
// texts flow between them, sealed, also after all three restarted. When the
// introduction expires both bindings retire: neither knows the other any
// more, no session between them stands, and what A sends is not admitted.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/introductions/contact_introduction_record.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/contact_book/introductions/contact_introduction_service.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/transport_service/contacts/transport_contact_introductions.h"
#include "ulvoxen_app/transport_service/core/transport_application_dispatch.h"
#include "ulvoxen_app/transport_service/core/transport_envelope_sender.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_privacy.h"
#include "ulvoxen_app/transport_service/core/transport_texts.h"
#include "ulvoxen_app/transport_service/transport_service.h"
#include "ulvoxen_app/transport_service/core/transport_subsystem_ports.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"
#include "ulvoxen_app/transport_service/testing/bed/bed_texts.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

// Introducing and answering are gestures on an attached screen.
class ContactIntroductionsBedTest : public ::testing::Test {
protected:
    void SetUp() override {
        bed.announceHosts = false;
        bed.strangers.insert({"A", "B"});
        bed.extendDevice = [](TestbedDevice&, transport::TransportDependencies& dependencies) {
            dependencies.discovery = std::make_shared<BedScreen>();
        };
        bed.addDevices({"P", "A", "B"});
        startAll();
    }

    void startAll() {
        for (TestbedDevice* device : bed.devices()) start(*device);
    }
    void start(TestbedDevice& device) {
        recordTexts(device, texts[device.name()]);
        bed.start(device);
    }

    TestbedDevice& p() { return bed.device("P"); }
    TestbedDevice& a() { return bed.device("A"); }
    TestbedDevice& b() { return bed.device("B"); }
    std::string id(const std::string& name) { return bed.device(name).identity().id(); }

    static ContactIntroductionService& service(TestbedDevice& device) {
        return *device.transport().contactIntroductions().introductionService();
    }
    // The device's one record of the introduction, or none.
    static std::optional<ContactIntroductionRecord> record(TestbedDevice& device, const std::string& uid) {
        auto* running = device.transport().contactIntroductions().introductionService();
        if (running == nullptr) return std::nullopt;
        for (const auto& candidate : running->records()) {
            if (candidate.id() == uid) return candidate;
        }
        return std::nullopt;
    }
    static bool decided(TestbedDevice& device, const std::string& uid, IntroductionDecision decision) {
        const auto found = record(device, uid);
        return found && found->decision() == decision;
    }

    // Records the texts the device's messaging receives, as "sender:text".
    static void recordTexts(TestbedDevice& device, std::vector<std::string>& into) {
        recordBedTexts(device, into);
    }

    void send(TestbedDevice& from, const std::string& to, const std::string& text) {
        sendBedText(bed, from, to, text);
    }

    bool received(TestbedDevice& device, const std::string& text) {
        const auto& got = texts[device.name()];
        return std::find(got.begin(), got.end(), text) != got.end();
    }

    // The introduction request the device shows, once it shows one.
    void awaitRequest(TestbedDevice& device, std::optional<IntroductionRequest>& shown) {
        ASSERT_TRUE(bed.advanceUntil([&] { return !device.transport().introductionRequests().empty(); }))
            << device.name() << " shows no introduction";
        const auto requests = device.transport().introductionRequests();
        ASSERT_EQ(requests.size(), 1u) << device.name();
        shown = requests.front();
    }

    void answer(TestbedDevice& device, const std::string& uid) {
        auto answering = SharedResult<void>::fromTask(device.transport().answerIntroduction(uid, true, {}));
        ASSERT_TRUE(bed.advanceUntil([&] { return answering.isFinished(); })) << device.name();
        answering.value();
    }

    // Both have each other as temporary contacts with consent.
    bool bound() {
        return a().transport().contactBook().hasConversationConsent(id("B")) &&
               b().transport().contactBook().hasConversationConsent(id("A"));
    }

    bool meshSessionOpen(TestbedDevice& device, const std::string& peer) {
        const auto* noise = device.transport().meshPrivacy().meshNoise(peer);
        return noise != nullptr && noise->session && noise->session->state() == SessionState::connected;
    }

    // P introduces A to B and both accept; P restarts once A's acceptance
    // reached it, before B answers.
    void introduce(std::string& uid) {
        ASSERT_TRUE(bed.advanceUntil([&] {
            return p().transport().introductionChoices(id("A")).size() == 1 && p().transport().introductionsAvailable();
        })) << "P never could introduce A";
        EXPECT_EQ(p().transport().introductionChoices(id("A")).front().id, id("B"));
        EXPECT_TRUE(a().transport().introductionChoices(id("B")).empty()) << "A does not know B";

        auto introducing =
            SharedResult<std::string>::fromTask(p().transport().introduce(id("A"), id("B"), {}, "You two should talk"));
        ASSERT_TRUE(bed.advanceUntil([&] { return introducing.isFinished(); }));
        uid = introducing.value();

        std::optional<IntroductionRequest> atA;
        std::optional<IntroductionRequest> atB;
        ASSERT_NO_FATAL_FAILURE(awaitRequest(a(), atA));
        ASSERT_NO_FATAL_FAILURE(awaitRequest(b(), atB));
        EXPECT_EQ(atA->uid, uid);
        EXPECT_EQ(atA->name, "B");
        EXPECT_EQ(atA->presenter, id("P"));
        EXPECT_EQ(atA->note, "You two should talk");
        EXPECT_EQ(atB->uid, uid);
        EXPECT_EQ(atB->name, "A");

        ASSERT_NO_FATAL_FAILURE(answer(a(), uid));
        ASSERT_TRUE(bed.advanceUntil([&] {
            const auto onP = record(p(), uid);
            return onP && onP->incoming(IntroductionRole::first, IntroductionPhase::accept) != nullptr;
        })) << "A's acceptance never reached P";

        bed.restart(p());
        start(p());
        ASSERT_TRUE(bed.advanceUntil([&] { return record(p(), uid).has_value(); })) << "P lost the introduction";
        EXPECT_EQ(record(p(), uid)->decision(), IntroductionDecision::pending);

        ASSERT_NO_FATAL_FAILURE(answer(b(), uid));
        ASSERT_TRUE(bed.advanceUntil(
            [&] {
                return decided(p(), uid, IntroductionDecision::completed) &&
                       decided(a(), uid, IntroductionDecision::completed) &&
                       decided(b(), uid, IntroductionDecision::completed) && bound();
            },
            5min))
            << "the introduction did not complete";
    }

    TransportTestbed bed;
    std::map<std::string, std::vector<std::string>> texts;
};

TEST_F(ContactIntroductionsBedTest, PresenterRestartsHalfwayAndTheIntroducedTalkUntilItExpires) {
    ASSERT_FALSE(a().transport().contactBook().hasKnownIdentity(id("B")));
    std::string uid;
    ASSERT_NO_FATAL_FAILURE(introduce(uid));

    const auto onA = record(a(), uid);
    const auto onB = record(b(), uid);
    ASSERT_NE(onA->recognition(), nullptr);
    ASSERT_NE(onB->recognition(), nullptr);
    EXPECT_EQ(onA->recognition()->view().size(), 32u);
    EXPECT_TRUE(std::equal(onA->recognition()->view().begin(), onA->recognition()->view().end(),
                           onB->recognition()->view().begin()))
        << "A and B derived different recognition keys";
    EXPECT_EQ(onA->seed(), nullptr);
    for (auto [self, other] : {std::pair{&a(), std::string("B")}, std::pair{&b(), std::string("A")}}) {
        const ContactBook& book = self->transport().contactBook();
        EXPECT_TRUE(book.hasKnownIdentity(id(other))) << self->name();
        EXPECT_FALSE(book.hasVerifiedIdentity(id(other))) << self->name();
        EXPECT_TRUE(self->transport().discoveryIdentity().isTemporaryIntroduction(id(other))) << self->name();
        EXPECT_EQ(self->transport().introducedBy(id(other)), id("P")) << self->name();
        EXPECT_EQ(self->transport().contactState().consentDeadlines.at(id(other)), onA->expires()) << self->name();
    }
    EXPECT_EQ(onA->expires(), onB->expires());

    ASSERT_NO_FATAL_FAILURE(send(a(), id("B"), "hello B"));
    ASSERT_TRUE(bed.advanceUntil([&] { return !texts["B"].empty(); }));
    ASSERT_NO_FATAL_FAILURE(send(b(), id("A"), "hello A"));
    ASSERT_TRUE(bed.advanceUntil([&] { return !texts["A"].empty(); }));
    EXPECT_EQ(texts["B"], std::vector<std::string>{id("A") + ":hello B"});
    EXPECT_EQ(texts["A"], std::vector<std::string>{id("B") + ":hello A"});

    // A day of ticks of three devices takes many minutes, and nothing of the
    // expiry needs them running through it: they are off until ten minutes
    // before it and find the completed introduction in their journals.
    const ProtocolTime expires = onA->expires();
    const auto untilExpiry = std::chrono::duration_cast<std::chrono::milliseconds>(expires - a().transport().now());
    bed.shutdownAll();
    bed.timers().advance(untilExpiry - 10min);
    for (TestbedDevice* device : bed.devices()) bed.restart(*device);
    texts.clear();
    startAll();
    ASSERT_TRUE(bed.advanceUntil([&] { return bound(); })) << "the restored journals bound nobody";
    // Sealed, as an introduced contact announces no recognition tag for
    // the other: neither can ask for the other, so no session opens. A
    // sealed text needs B's presence on the mesh, which the restarted
    // devices announce on their own time.
    ASSERT_TRUE(bed.advanceUntil([&] { return a().transport().canQueueSealed(id("B")); }))
        << "A never could seal a text for B";
    ASSERT_NO_FATAL_FAILURE(send(a(), id("B"), "still there?"));
    // The mesh may hand over an earlier text again after the restarts.
    ASSERT_TRUE(bed.advanceUntil([&] { return received(b(), id("A") + ":still there?"); }))
        << "the text after the restart never came";

    bed.advance(std::chrono::duration_cast<std::chrono::milliseconds>(expires - a().transport().now()) + 20s, 1s);
    // The pruning's commit runs on the storage worker.
    ASSERT_TRUE(bed.advanceUntil([&] { return !record(p(), uid) && !record(a(), uid) && !record(b(), uid); }))
        << "the expired records stay";
    for (auto [self, other] : {std::pair{&a(), std::string("B")}, std::pair{&b(), std::string("A")}}) {
        const ContactBook& book = self->transport().contactBook();
        EXPECT_FALSE(book.hasKnownIdentity(id(other))) << self->name();
        EXPECT_FALSE(book.hasConversationConsent(id(other))) << self->name();
        EXPECT_FALSE(self->transport().discoveryIdentity().isTemporaryIntroduction(id(other))) << self->name();
        EXPECT_FALSE(self->transport().contactState().consentDeadlines.contains(id(other))) << self->name();
        EXPECT_FALSE(record(*self, uid).has_value()) << self->name() << " keeps the expired record";
        EXPECT_FALSE(meshSessionOpen(*self, id(other))) << self->name();
    }
    // What A sends now is refused on the way out or never admitted.
    try {
        send(a(), id("B"), "too late");
    } catch (const std::exception&) {
        // Refused on the way out is as good as refused on arrival.
    }
    bed.advance(10s);
    EXPECT_FALSE(received(b(), id("A") + ":too late"));
    EXPECT_FALSE(record(p(), uid).has_value());
    EXPECT_EQ(service(p()).presentationFor(id("A")), IntroductionStatus::accepted);
    EXPECT_TRUE(p().transport().contactBook().hasConversationConsent(id("A"))) << "P's own contacts stay";
}

// Turning recognition of the introduced contact off withdraws the
// introduction on that side at once and retires its binding; the other side
// keeps its own until it decides for itself.
TEST_F(ContactIntroductionsBedTest, TurningRecognitionOfTheIntroducedContactOffRetiresIt) {
    std::string uid;
    ASSERT_NO_FATAL_FAILURE(introduce(uid));
    auto turning = SharedResult<void>::fromTask(a().transport().setRecognition(id("B"), false));
    ASSERT_TRUE(bed.advanceUntil([&] {
        return turning.isFinished() && decided(a(), uid, IntroductionDecision::withdrawn);
    })) << "A's introduction was not withdrawn";
    turning.value();
    EXPECT_FALSE(a().transport().contactBook().hasKnownIdentity(id("B")));
    EXPECT_FALSE(a().transport().discoveryIdentity().isTemporaryIntroduction(id("B")));
    EXPECT_EQ(a().transport().introducedBy(id("B")), std::nullopt);
    EXPECT_TRUE(decided(b(), uid, IntroductionDecision::completed));
    EXPECT_TRUE(b().transport().contactBook().hasKnownIdentity(id("A")));
}

}  // namespace
}  // namespace ulvox
