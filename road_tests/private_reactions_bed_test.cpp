// Reactions to private messages between whole devices of the bed, each with
// its real message service joined to its transport: B texts A, A reacts, and
// both histories show A's reaction on that text, over whichever path the
// two devices share. A device whose transport hands out no channel (the
// contact blocked, the user no longer allowed to communicate) refuses the
// reaction, and neither side stores it. A frame from the LAN session whose
// payload is no reaction is refused.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ulvoxen_app/transport_service/testing/bed/bed_texts.h"
#include "ulvoxen_app/messaging/testing/bed/messaging_bed_fixture.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/mesh/mesh_routes.h"
#include "ulvox_transport/session/committed_channel.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/messaging/private_ack_service.h"
#include "ulvoxen_app/messaging/service/private_message_service.h"
#include "ulvoxen_app/messaging/private_side_records.h"
#include "ulvoxen_app/reactions/private_reactions_transport_binding.h"
#include "ulvoxen_app/storage/history/message_rows.h"
#include "ulvoxen_app/transport_service/contacts/pairing_requests.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"
#include "ulvoxen_app/transport_service/transport_pairing.h"
#include "ulvoxen_app/transport_service/core/transport_direct_sessions.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_privacy.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_private_channel.h"
#include "ulvoxen_app/transport_service/testing/feature_stand_in.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

// Runs two devices, A and B, through one exchange: B's text reaches A, A reacts, and the test
// reads the reactions back from the stored message on each side. The fixture's helpers do those
// steps while the bed advances, so a test sets its hooks and links first, then starts the devices,
// waits for a path and only then reacts. One parameterised suite varies the path, another the
// reason for a refusal. The last test goes round A's message service and writes raw frames on its
// LAN session, so that B's handling of payloads is tested alone.
class PrivateReactionsBedTest : public MessagingBedTest {
protected:
    // Every device takes part in private reactions, as the composition root
    // has it.
    void SetUp() override {
        // Set before a test adds its devices, because the tests later look the feature up on A's
        // transport and B needs it to take the reaction in.
        bed.attachFeatures = [](TestbedDevice&, transport::TransportService& service) {
            transport::attachPrivateReactions(service);
        };
    }

    // B's text as A stored it, once A has it.
    void receiveTextFromB(const std::string& text, Message& atA) {
        const Message sent = send("B", "A", text);
        // A fatal assertion only leaves this helper, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE; otherwise they would go on with an empty message and react to
        // an empty id. It also requires a void function, hence the result through atA.
        ASSERT_TRUE(advanceUntil([&] { return stored("A", sent.uniqueId).has_value(); })) << "A never stored " << text;
        atA = *stored("A", sent.uniqueId);
    }

    // A's reaction to the text; the failure it ended with, if any.
    std::exception_ptr reactOnA(const std::string& uniqueId, std::optional<PrivateReactionChoice> choice) {
        // Held as a shared result so that the bed can advance while the reaction is still under
        // way.
        auto reacting = SharedResult<void>::fromTask(
            messaging["A"].messages->sideRecords().sendPrivateReaction(id("B"), uniqueId, choice, {}));
        EXPECT_TRUE(advanceUntil([&] { return reacting.isFinished(); })) << "the reaction never ended";
        // A reaction that never ended returns nullptr just as a successful one does; the
        // expectation above has already failed the test by then.
        if (!reacting.isFinished()) return nullptr;
        try {
            // value() rethrows the task's failure, which is handed back as a pointer so that a
            // caller can either require none or check its type.
            reacting.value();
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }

    // A message that is not stored reads as one without reactions, so a poll may run before the
    // row is there.
    PrivateReactionChoices reactionsOn(const std::string& name, const std::string& uniqueId) {
        return stored(name, uniqueId).value_or(Message{}).privateReactions;
    }
};

// One case of the path test. The name becomes the suffix of the test's name, so it must be unique
// and made of letters, digits or underscores.
struct ReactionPath {
    const char* name;
    bool radio;
    bool lan;
};

class PrivateReactionPathTest : public PrivateReactionsBedTest, public ::testing::WithParamInterface<ReactionPath> {};

TEST_P(PrivateReactionPathTest, AReactionFromAToBsTextIsStoredOnBothSides) {
    const ReactionPath path = GetParam();
    // Over the radio alone, reactions take the mesh private session that a
    // pairing over the mesh leaves between the two.
    if (!path.lan) {
        bed.strangers = {{"A", "B"}};
        bed.extendDevice = [](TestbedDevice&, transport::TransportDependencies& dependencies) {
            dependencies.discovery = std::make_shared<BedScreen>();
        };
    }
    addDevices({"A", "B"});
    bed.setInRange("A", "B", path.radio);
    // The LAN flag is inverted here: LanOnly gives in range false and cut false, RadioOnly gives
    // in range true and cut true. Both links are set before the start, so no device comes up on a
    // path its case excludes.
    bed.setLanCut("A", "B", !path.lan);
    startAll();
    if (path.lan) {
        ASSERT_TRUE(advanceUntil([&] { return directlyJoined("A", "B"); }));
    } else {
        ASSERT_NO_FATAL_FAILURE(pairOverTheMesh());
    }

    Message atA;
    ASSERT_NO_FATAL_FAILURE(receiveTextFromB("a text to react to", atA));
    // The text's arrival alone does not show that A can send a reaction to B, and without a
    // channel the reaction would be refused, so the channel is awaited separately.
    ASSERT_TRUE(advanceUntil([&] {
        return registeredFeature<transport::TransportPrivateReactions>(transport("A").features()).privateReactionChannel(id("B")).has_value();
    })) << "A has no reaction channel to B";
    ASSERT_EQ(reactOnA(atA.uniqueId, PrivateReactionChoice::heart), nullptr);

    const PrivateReactionChoices expected{{id("A"), PrivateReactionChoice::heart}};
    // A's row is read without advancing the bed: the reaction has to be stored locally by the time
    // its sending ends. B's row is polled, since the frame still has to cross.
    EXPECT_EQ(reactionsOn("A", atA.uniqueId), expected);
    EXPECT_TRUE(advanceUntil([&] { return reactionsOn("B", atA.uniqueId) == expected; }))
        << "B never stored A's reaction";

    // A later reaction replaces it on both sides; a withdrawal clears it.
    ASSERT_EQ(reactOnA(atA.uniqueId, PrivateReactionChoice::thanks), nullptr);
    // Compared as a whole, so a heart left beside the thanks would fail the test.
    const PrivateReactionChoices thanks{{id("A"), PrivateReactionChoice::thanks}};
    EXPECT_TRUE(advanceUntil([&] { return reactionsOn("B", atA.uniqueId) == thanks; }));
    ASSERT_EQ(reactOnA(atA.uniqueId, std::nullopt), nullptr);
    // Empty means something here because B was just seen holding the thanks.
    EXPECT_TRUE(advanceUntil([&] { return reactionsOn("B", atA.uniqueId).empty(); }));
    EXPECT_TRUE(reactionsOn("A", atA.uniqueId).empty());
}

INSTANTIATE_TEST_SUITE_P(Paths, PrivateReactionPathTest,
                         ::testing::Values(ReactionPath{"LanAndRadio", true, true},
                                           ReactionPath{"LanOnly", false, true},
                                           ReactionPath{"RadioOnly", true, false}),
                         [](const auto& tested) { return std::string(tested.param.name); });

// One reason for a refusal. The action runs after both devices are joined and A holds the text, so
// it takes the channel away from a working pair.
struct ReactionRefusal {
    const char* name;
    std::function<void(TransportTestbed&, const std::string& peer)> apply;
};

class PrivateReactionRefusalTest : public PrivateReactionsBedTest,
                                   public ::testing::WithParamInterface<ReactionRefusal> {};

TEST_P(PrivateReactionRefusalTest, WithoutAChannelTheReactionIsRefusedAndNeitherSideStoresIt) {
    addDevices({"A", "B"});
    startAll();
    ASSERT_TRUE(advanceUntil([&] { return directlyJoined("A", "B"); }));
    Message atA;
    ASSERT_NO_FATAL_FAILURE(receiveTextFromB("not to be reacted to", atA));

    GetParam().apply(bed, id("B"));
    // Checked without advancing the bed, so the channel must be gone as soon as the action
    // returns.
    EXPECT_FALSE(registeredFeature<transport::TransportPrivateReactions>(transport("A").features()).privateReactionChannel(id("B")).has_value());
    const std::exception_ptr failure = reactOnA(atA.uniqueId, PrivateReactionChoice::laugh);
    // Stops the test on null, because rethrow_exception must not be given a null pointer.
    ASSERT_NE(failure, nullptr) << "the reaction went out";
    EXPECT_THROW(std::rethrow_exception(failure), MessageAdmissionCancelled);

    // An absence cannot be polled for, so the bed runs on to give a frame that did go out time to
    // reach B.
    bed.advance(5s);
    EXPECT_TRUE(reactionsOn("A", atA.uniqueId).empty());
    EXPECT_TRUE(reactionsOn("B", atA.uniqueId).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, PrivateReactionRefusalTest,
    ::testing::Values(ReactionRefusal{"ContactBlocked",
                                      [](TransportTestbed& bed, const std::string& peer) {
                                          const auto blacklist =
                                              bed.device("A").services().read<BlacklistService>();
                                          // Run to its end, so that the block is complete before
                                          // the channel is looked up.
                                          bed.run(awaitShared(blacklist->add(peer)));
                                      }},
                      ReactionRefusal{"UserMayNotCommunicate",
                                      [](TransportTestbed& bed, const std::string&) {
                                          bed.device("A").login().communicationAllowed().setValue(false);
                                      }}),
    [](const auto& tested) { return std::string(tested.param.name); });

// Frames as A's device writes them on its LAN session with B: B stores only
// a reaction frame whose payload parses.
TEST_F(PrivateReactionsBedTest, BStoresOnlyWellFormedReactionFramesFromTheLanSession) {
    addDevices({"A", "B"});
    // Out of radio range, the two have only the LAN session between them.
    bed.setInRange("A", "B", false);
    startAll();
    ASSERT_TRUE(advanceUntil([&] { return directlyJoined("A", "B"); }));
    Message atA;
    ASSERT_NO_FATAL_FAILURE(receiveTextFromB("framed", atA));
    // Builds a correct envelope around any payload, so a refusal comes from the payload and not
    // from the framing.
    const auto frame = [](Value payload) {
        return BinaryCodec::frame(BinaryFrameType::applicationFrame,
                                  BinaryCodec::encodeMap(ValueMap{{Value("type"), Value("reaction")},
                                                                  {Value("payload"), std::move(payload)}}));
    };
    // The payload list holds the text's id, a revision and a choice. Each entry carries the id of
    // a text B really has, so none is refused for naming an unknown message.
    const struct {
        const char* name;
        Bytes frame;
    } refused[] = {
        {"revision zero", frame(Value(ValueList{Value(atA.uniqueId), Value(std::int64_t{0}), Value()}))},
        {"choice out of range",
         frame(Value(ValueList{Value(atA.uniqueId), Value(std::int64_t{1}), Value(std::int64_t{6})}))},
        {"payload not a list", frame(Value(atA.uniqueId))},
    };
    // The channel is looked up anew for each frame, and the two seconds let B handle it before its
    // history is read.
    const auto sendRaw = [&](const Bytes& bytes) {
        const auto channel = transport("A").directSessions().committedChannel(endpoint("A", "B"));
        ASSERT_TRUE(channel);
        bed.run(channel->send(bytes, false));
        bed.advance(2s);
    };
    for (const auto& entry : refused) {
        ASSERT_NO_FATAL_FAILURE(sendRaw(entry.frame));
        EXPECT_TRUE(reactionsOn("B", atA.uniqueId).empty()) << entry.name;
    }
    // The valid frame goes last over the same path, which shows that the empty results before it
    // did not come from a dead link. It reuses revision 1 from the refused out-of-range entry, so
    // a refused frame must not use up its revision.
    ASSERT_NO_FATAL_FAILURE(sendRaw(PrivateReaction{atA.uniqueId, 1, PrivateReactionChoice::surprised}.encodeFrame()));
    // None of the values given to the frame names A, yet B must store the reaction under A's id.
    const PrivateReactionChoices expected{{id("A"), PrivateReactionChoice::surprised}};
    EXPECT_TRUE(advanceUntil([&] { return reactionsOn("B", atA.uniqueId) == expected; }));
}

}  // namespace
}  // namespace ulvox::test
