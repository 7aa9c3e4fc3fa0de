// CompositeFastLaneBackend: one owner of the temporary radio across media,
// cancel and close order, and merged capabilities.
#include "ulvox_transport/fast_lane/composite_fast_lane_backend.h"

#include <gtest/gtest.h>

#include "test_support/async_test.h"
#include "ulvox_transport/test_support/loopback_fast_lane_backend.h"
#include "ulvox_transport/tests/fast_lane_test_support.h"

namespace ulvox {
namespace {

using test::ScriptedFastLaneBackend;
using test::scriptedPreparation;

const std::string kCompositeAppleToken = "AAAAAAAAAAAAAAAAAAAAAAAA";
const std::string kCompositeHotspotToken = "BBBBBBBBBBBBBBBBBBBBBBBB";

// One scripted backend is registered for two media, applePeerToPeer and wifiAware, and a second
// one for hotspot. The shared object lets the tests tell a conflict inside one backend from a
// conflict between two, and a close counted per backend from a close counted per medium.
class CompositeFastLaneBackendTest : public test::AsyncTest {
protected:
    CompositeFastLaneBackendTest()
        : apple(std::make_shared<ScriptedFastLaneBackend>(FastLaneCapabilities(
              FastLanePlatform::apple, {FastLaneMedium::applePeerToPeer, FastLaneMedium::wifiAware}))),
          hotspot(std::make_shared<ScriptedFastLaneBackend>(FastLaneCapabilities(
              FastLanePlatform::apple, {FastLaneMedium::hotspot}, {.canHostHotspot = true}))),
          composite(FastLanePlatform::apple, {{FastLaneMedium::applePeerToPeer, apple},
                                              {FastLaneMedium::wifiAware, apple},
                                              {FastLaneMedium::hotspot, hotspot}}) {}

    std::shared_ptr<ScriptedFastLaneBackend> apple;
    std::shared_ptr<ScriptedFastLaneBackend> hotspot;
    // Must stay declared after both backends: members are initialised in declaration order, and
    // the constructor passes the two pointers into the medium map.
    CompositeFastLaneBackend composite;
};

TEST_F(CompositeFastLaneBackendTest, OneOwnerAcrossMediaUntilTheLaneIsClosed) {
    auto prepared = run(composite.prepare(scriptedPreparation(kCompositeAppleToken, FastLaneMedium::applePeerToPeer)));
    EXPECT_EQ(composite.ownerToken(), kCompositeAppleToken);
    // The two refused media differ in kind: hotspot belongs to the idle backend, wifiAware to the
    // very backend that holds the radio. Ownership is therefore one per composite, not one per
    // backend or per medium.
    for (const auto medium : {FastLaneMedium::hotspot, FastLaneMedium::wifiAware}) {
        test::expectTaskError<StateError>(composite.prepare(scriptedPreparation(kCompositeHotspotToken, medium)),
                                          kTemporaryRadioUnavailable);
    }
    // Zero calls show that the composite refuses by itself, before it asks the backend of the
    // requested medium.
    EXPECT_EQ(hotspot->count("prepare:"), 0);
    // Closing the lane handed out by the composite does the whole release: the backend gets a
    // cancel for the token, its own lane is closed once, and the owner is cleared.
    run(prepared->close());
    EXPECT_FALSE(composite.ownerToken().has_value());
    EXPECT_EQ(apple->count("cancel:" + kCompositeAppleToken), 1);
    EXPECT_EQ(apple->last->closes, 1);
    auto second = run(composite.prepare(scriptedPreparation(kCompositeHotspotToken, FastLaneMedium::hotspot)));
    EXPECT_EQ(composite.ownerToken(), kCompositeHotspotToken);
}

TEST_F(CompositeFastLaneBackendTest, UnservedMediumIsRefused) {
    test::expectTaskError<StateError>(composite.prepare(scriptedPreparation(kCompositeAppleToken, FastLaneMedium::nearby)),
                                      kTemporaryRadioUnavailable);
    // A refused medium must not leave its token behind as owner, or every later prepare would meet
    // a busy radio.
    EXPECT_FALSE(composite.ownerToken().has_value());
}

TEST_F(CompositeFastLaneBackendTest, CancelDuringPrepareFailsItAndFreesTheRadio) {
    // An unfinished gate holds the scripted prepare open, so that the cancel below arrives while
    // the preparation is still running.
    apple->gate = SharedResult<void>();
    auto preparing = SharedResult<std::shared_ptr<PreparedFastLane>>::fromTask(
        composite.prepare(scriptedPreparation(kCompositeAppleToken, FastLaneMedium::applePeerToPeer)));
    settle();
    auto cancelling = SharedResult<void>::fromTask(composite.cancel(kCompositeAppleToken));
    settle();
    EXPECT_FALSE(cancelling.isFinished()) << "the stop waits for the preparation under way";
    // Opening the gate lets the backend produce a lane although the token is already cancelled.
    // The composite then has to close that lane and report the cancellation instead of handing it
    // out.
    apple->gate->complete();
    run(test::awaitResult(cancelling));
    test::expectTaskError<StateError>(test::awaitResult(preparing), kTemporaryPreparationCancelled);
    // At least one, not exactly one: the test leaves open how often the cancel and the ending
    // preparation each close the lane.
    EXPECT_GE(apple->last->closes, 1) << "the fresh lane is closed";
    EXPECT_FALSE(composite.ownerToken().has_value());
    run(composite.prepare(scriptedPreparation(kCompositeHotspotToken, FastLaneMedium::hotspot)));
}

TEST_F(CompositeFastLaneBackendTest, BackendErrorsPassAfterTheRadioIsReleased) {
    // The scripted error is keyed by medium. It must reach the caller with its own type, so that a
    // deferral can be told from the StateError of a busy radio.
    apple->prepareErrors[FastLaneMedium::applePeerToPeer] = std::make_exception_ptr(FastLaneDeferred());
    test::expectTaskError<FastLaneDeferred>(
        composite.prepare(scriptedPreparation(kCompositeAppleToken, FastLaneMedium::applePeerToPeer)),
        FastLaneDeferred::kMessage);
    EXPECT_FALSE(composite.ownerToken().has_value());
    // A prepare that failed is still followed by one cancel for its token at the backend.
    EXPECT_EQ(apple->count("cancel:" + kCompositeAppleToken), 1);
}

TEST_F(CompositeFastLaneBackendTest, ForeignTokenChangesNothing) {
    // The returned lane is dropped at once, yet the composite keeps its owner and the backend's
    // lane stays open. Discarding the pointer is not a release; that takes a close or a cancel
    // with the owner's token.
    run(composite.prepare(scriptedPreparation(kCompositeAppleToken, FastLaneMedium::applePeerToPeer)));
    // Completes without an error: a token that is not the owner's is ignored, not refused, and
    // does not reach the backend.
    run(composite.cancel(kCompositeHotspotToken));
    EXPECT_EQ(composite.ownerToken(), kCompositeAppleToken);
    EXPECT_EQ(apple->count("cancel:"), 0);
    EXPECT_EQ(apple->last->closes, 0);
}

TEST_F(CompositeFastLaneBackendTest, CloseCancelsTheOwnerBeforeClosingBackends) {
    run(composite.prepare(scriptedPreparation(kCompositeAppleToken, FastLaneMedium::applePeerToPeer)));
    run(composite.close());
    // Takes the last two entries, because the call list also holds the earlier prepare. With the
    // order reversed, the backend would be asked to cancel after it had been closed.
    const std::vector<std::string> appleCalls(apple->calls.end() - 2, apple->calls.end());
    EXPECT_EQ(appleCalls, (std::vector<std::string>{"cancel:" + kCompositeAppleToken, "close"}));
    EXPECT_EQ(apple->count("close"), 1) << "a backend serving two media closes once";
    EXPECT_EQ(hotspot->count("close"), 1);
    // A closed composite still answers, with no media, while prepare fails with the same error as
    // for a radio in use.
    const auto capabilities = run(composite.capabilities());
    EXPECT_TRUE(capabilities.media().empty());
    test::expectTaskError<StateError>(composite.prepare(scriptedPreparation(kCompositeHotspotToken, FastLaneMedium::hotspot)),
                                      kTemporaryRadioUnavailable);
}

TEST_F(CompositeFastLaneBackendTest, CapabilitiesMergeTheAnsweringBackends) {
    auto merged = run(composite.capabilities());
    EXPECT_EQ(merged.platform(), FastLanePlatform::apple);
    // The union of both backends: two media from the first and one from the second. The hosting
    // flag is true although just the hotspot backend was built with it.
    EXPECT_EQ(merged.media(), (std::set<FastLaneMedium>{FastLaneMedium::applePeerToPeer, FastLaneMedium::wifiAware,
                                                        FastLaneMedium::hotspot}));
    EXPECT_TRUE(merged.canHostHotspot());
    EXPECT_FALSE(merged.wifiAwareInUse());

    // The same fixture reported the flag as false a moment ago, so it follows from the medium the
    // radio is now owned for.
    run(composite.prepare(scriptedPreparation(kCompositeAppleToken, FastLaneMedium::wifiAware)));
    EXPECT_TRUE(run(composite.capabilities()).wifiAwareInUse()) << "owned for Wi-Fi Aware";

    // A backend that fails to answer is left out instead of failing the whole merge. Its medium
    // and its hosting flag go together, and the other backend's media stay.
    hotspot->capabilitiesFail = true;
    merged = run(composite.capabilities());
    EXPECT_FALSE(merged.media().contains(FastLaneMedium::hotspot));
    EXPECT_FALSE(merged.canHostHotspot());
    EXPECT_TRUE(merged.media().contains(FastLaneMedium::applePeerToPeer));
}

TEST_F(CompositeFastLaneBackendTest, OfferParametersComeFromNegotiatingBackendsOnly) {
    apple->offerParameters = ValueMap{{"psk", "secret"}};
    // A radio that does not shape offers, as the hotspot's.
    auto plain = std::make_shared<LoopbackFastLaneBackend>(
        FastLaneCapabilities(FastLanePlatform::apple, {FastLaneMedium::hotspot}));
    CompositeFastLaneBackend mixed(FastLanePlatform::apple,
                                   {{FastLaneMedium::applePeerToPeer, apple}, {FastLaneMedium::hotspot, plain}});
    EXPECT_EQ(run(mixed.createOfferParameters(FastLaneMedium::applePeerToPeer)), apple->offerParameters);
    EXPECT_TRUE(run(mixed.createOfferParameters(FastLaneMedium::hotspot)).empty());
    // A medium without a backend gives empty parameters here, whereas prepare refuses it with an
    // error.
    EXPECT_TRUE(run(mixed.createOfferParameters(FastLaneMedium::nearby)).empty());
}

}  // namespace
}  // namespace ulvox
