// The local media indicators against a scripted native side of
// "fr.korvaldi.ulvoxen/local_media".
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/monitor/local_media_indicators.h"
#include "ulvoxen_app/monitor/tests/monitor_test_hosts.h"

namespace ulvox::local_media_indicators_cases {
namespace {

// The token passed to reserve(). It has 24 characters, as do kRecording and the "Another..." token
// used further down, so a test that swaps one for another is refused for its identity and not for
// its format.
const std::string kSession = "SessionSessionSessionSes";
const std::string kAccount = "account-1";
const std::string kRecording = "RecordingRecordingRecord";

// One call as it reached the shell, noted before an answer is chosen, so a call that is still
// waiting already counts.
struct Call {
    std::string method;
    Value arguments;
};

// The shell's side: answers true to everything by default; a held method
// waits for the test.
class ScriptedShell {
public:
    // The handler captures this, so the object must stay at its address for as long as the channel
    // can still be called.
    explicit ScriptedShell(PlatformChannels& channels) {
        channels.setNativeHandler(LocalMediaIndicators::kChannel,
                                  [this](std::string method, Value arguments) -> QCoro::Task<Value> {
                                      // Recorded ahead of any wait, so methods() gives the order
                                      // of arrival and not the order of the answers.
                                      calls.push_back({method, arguments});
                                      // A hold is used up by one call: it is copied out and erased
                                      // before the wait, so a second call of the same method
                                      // meanwhile gets the ordinary answer.
                                      if (auto held = holds.find(method); held != holds.end()) {
                                          auto pending = held->second;
                                          holds.erase(held);
                                          Value answer = co_await pending;
                                          co_return answer;
                                      }
                                      // This and release are answered before the map of scripted
                                      // answers is looked at, so an entry there for either of them
                                      // has no effect; change the capabilities field instead.
                                      if (method == "recordingCapabilities") co_return Value(capabilities);
                                      if (method == "release") co_return Value();
                                      // Unlike a hold, a scripted answer stays in force until the
                                      // test erases it, after which the method answers true again.
                                      if (auto scripted = answers.find(method); scripted != answers.end()) {
                                          // A copy: QCoro's co_return moves out of a non-const lvalue.
                                          co_return Value(scripted->second);
                                      }
                                      co_return Value(true);
                                  });
    }

    // The stored copy and the returned one share their state, so completing the returned result
    // resumes the waiting call. Set the hold before the call is made; a second hold for the same
    // method replaces an unused first one.
    SharedResult<Value> hold(const std::string& method) {
        SharedResult<Value> pending;
        holds[method] = pending;
        return pending;
    }
    // Repeated calls stay in the list, so a test can compare the whole sequence or count one name
    // in it.
    std::vector<std::string> methods() const {
        std::vector<std::string> names;
        for (const auto& call : calls) names.push_back(call.method);
        return names;
    }
    // Searches from the newest call backwards. The reference points into the calls vector, so read
    // it before the next call is recorded, which may move the elements.
    const Call& last(const std::string& method) const {
        for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
            if (it->method == method) return *it;
        }
        // A missing call throws with its method name, so the test fails there and has no stale or
        // empty call to compare with.
        throw StateError("no call of " + method);
    }

    std::vector<Call> calls;
    std::map<std::string, Value> answers;
    std::map<std::string, SharedResult<Value>> holds;
    // The one value of those tried below (0, 1, 2 and 3) with which a typed recording indication
    // is supported.
    std::int64_t capabilities = 2;
};

// The order of the members matters: the shell and the indicators are both built from channels, so
// it comes first and is destroyed last.
struct IndicatorsFixture : ::testing::Test {
    PlatformChannels channels;
    ScriptedShell shell{channels};
    // The second argument says whether the platform is supported; the test with false gets no
    // indicator even after initialize().
    std::shared_ptr<LocalMediaIndicators> indicators = std::make_shared<LocalMediaIndicators>(channels, true);
    int stops = 0;
    bool failStop = false;
    bool current = true;

    // Without this call reserve() lends nothing, so each test starts from an initialised owner
    // with no indicator out.
    IndicatorsFixture() { indicators->initialize(); }
    // A stop a test asked for and never awaited runs its hook (which
    // counts on this fixture) on the next turn of the loop: here, not in
    // the next test.
    void TearDown() override { VirtualTimerFactory::settle(); }

    // Answers null while another indicator is lent. The token is the same each time, so a test
    // that needs a second indicator releases the first one and not merely drops its pointer.
    std::shared_ptr<LocalMediaIndicator> reserve(bool monitor = true, std::string account = kAccount) {
        return indicators->reserve(
            std::move(account), monitor,
            [this]() -> QCoro::Task<void> {
                // Counted before the failure, so a run of the hook that throws is included in the
                // total.
                ++stops;
                if (failStop) throw StateError("Stop failed");
                co_return;
            },
            kSession);
    }
    // Reads the flag when it is called and not when it is made, so a test can turn it false while
    // a call to the shell is still open.
    LocalMediaIndicator::Check check() {
        return [this] { return current; };
    }
    void present(LocalMediaIndicator& indicator, bool camera = false) {
        test::runTask(indicator.present("body", camera, check(), true, false, "Stop", "Stopping", "Title"));
    }
    // Presented, confirmed and with its purpose active.
    std::shared_ptr<LocalMediaIndicator> activeIndicator(bool monitor = true) {
        // The three steps must keep this order: active() refuses an indicator whose presentation
        // is not confirmed.
        auto indicator = reserve(monitor);
        present(*indicator);
        test::runTask(indicator->active(check()));
        return indicator;
    }
    // Sends a stop as the platform would. The events are settled afterwards because the hook runs
    // on a later turn of the loop, and the callers read the counter straight away.
    void stopFromShell(const std::string& token, const std::string& account) {
        ValueMap binding;
        binding.append("token", token);
        binding.append("account", account);
        test::runTask(channels.invokeApplication(LocalMediaIndicators::kChannel, "stop", Value(std::move(binding))));
        test::settleEvents();
    }
};

TEST_F(IndicatorsFixture, ReservesOneIndicatorAtATimeForAValidBinding) {
    // The format error comes straight out of reserve() and occupies nothing: the valid reservation
    // that follows succeeds.
    test::expectError<FormatError>([&] { indicators->reserve(kAccount, true, {}, "short"); },
                                   "Invalid inventory ID");
    auto first = reserve();
    ASSERT_TRUE(first);
    EXPECT_EQ(indicators->current(), first);
    // Being busy is no error: the second reservation answers null, even for the same account and
    // token.
    EXPECT_FALSE(reserve());
}

TEST_F(IndicatorsFixture, RefusesAccountBindingsOutsideOneTo256Characters) {
    // The two lengths just outside the range, 0 and 257.
    for (const std::string& account : {std::string(), std::string(257, 'a')}) {
        test::expectError<ArgumentError>([&] { reserve(true, account); }, "Invalid local media account binding");
    }
    // 256 two-byte characters are 256 characters.
    std::string wide;
    // Each round adds one character of two UTF-8 bytes, giving 512 bytes in the end. A limit
    // counted in bytes would refuse this account.
    for (int i = 0; i < 256; ++i) wide += "\xc3\xa9";
    EXPECT_TRUE(reserve(true, wide));
}

TEST_F(IndicatorsFixture, NothingIsLentBeforeInitialisationOrWhenUnsupported) {
    auto fresh = std::make_shared<LocalMediaIndicators>(channels, true);
    // Before initialize() the answer is null and not an exception, although the binding is valid.
    EXPECT_FALSE(fresh->reserve(kAccount, true, {}, kSession));
    auto unsupported = std::make_shared<LocalMediaIndicators>(channels, false);
    unsupported->initialize();
    EXPECT_FALSE(unsupported->reserve(kAccount, true, {}, kSession));
    EXPECT_FALSE(test::runTask(unsupported->supportsTypedRecordingIndication()));
}

TEST_F(IndicatorsFixture, PresentSendsTheBindingAndTexts) {
    auto indicator = reserve();
    present(*indicator, true);
    EXPECT_TRUE(indicator->confirmed());
    // Both identifiers must travel with the texts, since a stop from the shell is later matched
    // against token and account.
    const Value& sent = shell.last("present").arguments;
    EXPECT_EQ(*sent["token"].text(), kSession);
    EXPECT_EQ(*sent["account"].text(), kAccount);
    EXPECT_EQ(*sent["role"].text(), "monitor");
    EXPECT_TRUE(sent["normalMode"].isTrue());
    EXPECT_EQ(*sent["title"].text(), "Title");
    EXPECT_EQ(*sent["stopping"].text(), "Stopping");
    EXPECT_TRUE(sent["camera"].isTrue());
}

TEST_F(IndicatorsFixture, PresentRefusesBeforeSendingAnything) {
    struct Case {
        const char* name;
        bool monitor;
        bool camera;
        bool normalMode;
        bool check;
    };
    // Each row breaks one condition and meets the others, so each refusal can be put down to that
    // condition.
    for (const Case& c : {Case{"camera on a listener", false, true, true, true},
                          Case{"normal mode off", true, false, false, true},
                          Case{"check false", true, false, true, false}}) {
        SCOPED_TRACE(c.name);
        auto indicator = reserve(c.monitor);
        test::expectTaskError<StateError>(
            indicator->present("body", c.camera, [&] { return c.check; }, c.normalMode, false, "S", "S", "T"),
            "Local media indicator unavailable");
        EXPECT_FALSE(indicator->presented());
        // Frees the owner for the next round, where reserve() would otherwise answer null. As
        // nothing was presented, this sends no release either, which the last line of the test
        // relies on.
        test::runTask(indicator->releaseAfterMediaStopped().wait({}));
    }
    EXPECT_TRUE(shell.calls.empty());
}

TEST_F(IndicatorsFixture, ALateOrFalsePresentationIsRetiredAndStillReleased) {
    auto indicator = reserve();
    // Held before present() is called, so the check can change while the shell's answer is
    // outstanding.
    auto answer = shell.hold("present");
    auto presenting = indicator->present("body", false, check(), true, false, "S", "S", "T");
    current = false;
    // The shell says yes, but the check has turned false in the meantime. The check counts after
    // the answer too, so the presentation is retired.
    answer.complete(Value(true));
    test::expectTaskError<StateError>(std::move(presenting), "Local media presentation retired");
    // The request did go out, so the shell may be showing something. That is why presented() is
    // true without confirmed(), and why the release below is sent.
    EXPECT_TRUE(indicator->presented());
    EXPECT_FALSE(indicator->confirmed());
    test::runTask(indicator->releaseAfterMediaStopped().wait({}));
    EXPECT_EQ(shell.methods(), (std::vector<std::string>{"present", "release"}));
    EXPECT_FALSE(indicators->current());

    current = true;
    // The number 1 is not taken for true: a presentation is confirmed by the boolean alone.
    shell.answers["present"] = Value(1);
    auto refused = reserve();
    test::expectTaskError<StateError>(refused->present("body", false, check(), true, false, "S", "S", "T"),
                                      "Local media presentation retired");
}

TEST_F(IndicatorsFixture, PurposesNeedAConfirmedPresentationAndATrueAnswer) {
    auto listener = reserve(false);
    // Asked before any presentation, so it is refused at once.
    test::expectTaskError<StateError>(listener->active(check()), "Local media purpose unavailable");
    present(*listener);
    // A confirmed presentation is not enough here: the microphone purpose also needs the monitor
    // role, and this indicator was reserved as a listener.
    test::expectTaskError<StateError>(listener->beforeCapture(check()), "Local microphone purpose unavailable");
    // A false answer fails this one request and leaves the indicator usable: with the entry
    // erased, the same indicator becomes active below.
    shell.answers["active"] = Value(false);
    test::expectTaskError<StateError>(listener->active(check()), "Local media purpose retired");
    EXPECT_FALSE(listener->purposeActive());
    shell.answers.erase("active");
    test::runTask(listener->active(check()));
    EXPECT_TRUE(listener->purposeActive());
    test::runTask(listener->releaseAfterMediaStopped().wait({}));

    auto monitor = reserve(true);
    present(*monitor);
    auto answer = shell.hold("capture");
    auto capture = monitor->beforeCapture(check());
    // The same race as for a presentation: the check fails between the request and its positive
    // answer, and the capture is refused.
    current = false;
    answer.complete(Value(true));
    test::expectTaskError<StateError>(std::move(capture), "Local microphone purpose retired");
}

TEST_F(IndicatorsFixture, RecordingMarkIsShownOnceAndItsIndicationLatches) {
    auto indicator = activeIndicator(false);
    // The token's format is checked before anything is stored or sent, so no recording token is
    // held afterwards.
    test::expectTaskError<FormatError>(
        indicators->current()->showRecording("rec", check(), MonitorRecordingKind::audio, "other token!"),
        "Invalid inventory ID");
    EXPECT_FALSE(indicator->recordingToken());
    test::runTask(indicator->showRecording("rec", check(), MonitorRecordingKind::audioVideo, kRecording));
    const Value& on = shell.last("recording").arguments;
    EXPECT_EQ(*on["recordingKind"].text(), "audioVideo");
    EXPECT_TRUE(on["on"].isTrue());
    auto indication = indicator->recordingIndication();
    ASSERT_TRUE(indication);
    // The indication ties the recording to the indicator that shows it, by that indicator's token
    // and account and the recording's own token.
    EXPECT_EQ(indication->fields(), (ValueMap{{"localMediaToken", kSession},
                                              {"localMediaAccount", kAccount},
                                              {"localRecordingToken", kRecording}}));

    // Again with the same token and kind: sent again, the same indication.
    test::runTask(indicator->showRecording("rec", check(), MonitorRecordingKind::audioVideo, kRecording));
    // Compares pointers: the repeated call must return the very same object, so that holders of
    // the first one stay valid.
    EXPECT_EQ(indicator->recordingIndication(), indication);
    const auto methods = shell.methods();
    // Two calls for the two accepted requests; the one with the malformed token never reached the
    // shell.
    EXPECT_EQ(std::count(methods.begin(), methods.end(), "recording"), 2);
    // Another token, or the same token of another kind, while one is held.
    for (auto kind : {MonitorRecordingKind::audio, MonitorRecordingKind::audioVideo}) {
        // One thing differs in each round: first the held token with kind audio, then the held
        // kind with a different token.
        const std::string token = kind == MonitorRecordingKind::audio ? kRecording : "AnotherAnotherAnotherAno";
        test::expectTaskError<StateError>(indicator->showRecording("rec", check(), kind, token),
                                          "Recording indicator unavailable");
    }

    // Once the indicator is retired the indication never comes back.
    EXPECT_TRUE(indication->current());
    (void)indicator->requestStop();
    // The stop was not awaited, so its hook may not have run yet. The indication must end with the
    // request itself and not with the hook.
    EXPECT_FALSE(indication->current());
    EXPECT_FALSE(indicator->recordingIndication());
}

TEST_F(IndicatorsFixture, TypedRecordingNeedsCapabilitiesTwo) {
    EXPECT_TRUE(test::runTask(indicators->supportsTypedRecordingIndication()));
    // The value 3 is refused as well, so this is a test for equality and not for a minimum.
    for (std::int64_t capabilities : {0, 1, 3}) {
        shell.capabilities = capabilities;
        EXPECT_FALSE(test::runTask(indicators->supportsTypedRecordingIndication()));
    }
    shell.capabilities = 1;
    auto indicator = activeIndicator();
    // Not free any more: the query answers false without asking.
    const auto asked = shell.calls.size();
    EXPECT_FALSE(test::runTask(indicators->supportsTypedRecordingIndication()));
    EXPECT_EQ(shell.calls.size(), asked);
    test::expectTaskError<StateError>(
        indicator->showRecording("rec", check(), MonitorRecordingKind::audioVideo, kRecording),
        "Typed recording indication unavailable");
    // The refused video mark leaves no token behind; otherwise the audio mark below would be
    // refused as a second recording.
    EXPECT_FALSE(indicator->recordingToken());
    // Audio alone needs no capability.
    test::runTask(indicator->showRecording("rec", check(), MonitorRecordingKind::audio, kRecording));
    // An audio mark is sent without the kind field, which is how it works with a shell of
    // capability 1.
    EXPECT_FALSE(shell.last("recording").arguments.asMap().contains("recordingKind"));
}

TEST_F(IndicatorsFixture, AnUnconfirmedRecordingMarkKeepsItsTokenUntilHidden) {
    auto indicator = activeIndicator();
    shell.answers["recording"] = Value(false);
    test::expectTaskError<StateError>(
        indicator->showRecording("rec", check(), MonitorRecordingKind::audio, kRecording),
        "Recording indicator not confirmed");
    // Without a confirmation it is unknown whether the shell shows the mark, so the token is kept
    // until a hide is confirmed, while no indication is given out.
    EXPECT_EQ(indicator->recordingToken(), kRecording);
    EXPECT_FALSE(indicator->recordingIndication());
    // The release refuses while the token is held; the owner stays occupied.
    auto refused = indicator->releaseAfterMediaStopped();
    test::settleEvents();
    ASSERT_TRUE(refused.isFailed());
    EXPECT_EQ(indicators->current(), indicator);
    // A hide the shell does not confirm keeps it; another token sends nothing.
    auto uncertain = indicator->hideRecording(kRecording);
    test::settleEvents();
    ASSERT_TRUE(uncertain.isFailed());
    EXPECT_EQ(indicator->recordingToken(), kRecording);
    // The number of calls before a hide with a foreign token. That hide succeeds without doing
    // anything, so the number must not change.
    const auto sent = shell.calls.size();
    test::runTask(indicator->hideRecording("AnotherAnotherAnotherAno").wait({}));
    EXPECT_EQ(shell.calls.size(), sent);
    shell.answers.erase("recording");
    test::runTask(indicator->hideRecording(kRecording).wait({}));
    EXPECT_FALSE(shell.last("recording").arguments["on"].isTrue());
    EXPECT_FALSE(indicator->recordingToken());
    // Possible only now: the same release failed while the recording token was held.
    test::runTask(indicator->releaseAfterMediaStopped().wait({}));
    EXPECT_FALSE(indicators->current());
}

TEST_F(IndicatorsFixture, ShellStopReachesTheOwnerOnlyForItsBinding) {
    auto indicator = activeIndicator();
    // One half of the binding is wrong in each of these two calls; a match on the token or the
    // account alone must not stop anything.
    stopFromShell(kSession, "another account");
    stopFromShell("AnotherAnotherAnotherAno", kAccount);
    EXPECT_EQ(stops, 0);
    EXPECT_FALSE(indicator->retired());
    stopFromShell(kSession, kAccount);
    EXPECT_EQ(stops, 1);
    EXPECT_TRUE(indicator->retired());
    EXPECT_TRUE(indicator->stopDone());
    // Retired but still lent until its session releases it.
    EXPECT_EQ(indicators->current(), indicator);
    // The indicator is still lent, so the binding matches again, but the finished stop must not
    // run the hook a second time.
    stopFromShell(kSession, kAccount);
    EXPECT_EQ(stops, 1);
}

TEST_F(IndicatorsFixture, RefreshAsksTheShellAndStopsWhenItNoLongerShows) {
    auto unconfirmed = reserve();
    // With nothing confirmed there is nothing to ask about, so refresh() answers false without a
    // call.
    EXPECT_FALSE(test::runTask(unconfirmed->refresh()));
    EXPECT_TRUE(shell.calls.empty());
    present(*unconfirmed);
    EXPECT_TRUE(test::runTask(unconfirmed->refresh()));
    // The text "true" counts as no just as false does; the shell must answer with the boolean.
    for (Value answer : {Value(false), Value("true")}) {
        shell.answers["state"] = answer;
        EXPECT_FALSE(test::runTask(unconfirmed->refresh()));
    }
    test::settleEvents();
    // Two refreshes answered false, yet the hook ran once.
    EXPECT_EQ(stops, 1);
    EXPECT_TRUE(unconfirmed->retired());
}

TEST_F(IndicatorsFixture, AFailedStopHookMayBeRequestedAgain) {
    auto indicator = activeIndicator();
    failStop = true;
    auto first = indicator->requestStop();
    // A request made while a stop is running joins it and gets the same result, so the hook is not
    // started twice.
    EXPECT_TRUE(first.sameAs(indicator->requestStop()));
    test::settleEvents();
    EXPECT_TRUE(first.isFailed());
    EXPECT_FALSE(indicator->stopDone());
    failStop = false;
    // The failed result is not kept: a new request runs the hook again, taking the counter from 1
    // to 2, and this time the stop is done.
    test::runTask(indicator->requestStop().wait({}));
    EXPECT_EQ(stops, 2);
    EXPECT_TRUE(indicator->stopDone());
}

TEST_F(IndicatorsFixture, ReleasingANeverPresentedIndicatorFreesTheOwnerSilently) {
    auto indicator = reserve();
    auto first = indicator->releaseAfterMediaStopped();
    // The second release joins the first one, so the owner is freed once.
    EXPECT_TRUE(first.sameAs(indicator->releaseAfterMediaStopped()));
    test::runTask(first.wait({}));
    EXPECT_TRUE(shell.calls.empty());
    EXPECT_FALSE(indicators->current());
    EXPECT_TRUE(reserve());
}

TEST_F(IndicatorsFixture, DisposalStopsReleasesAndRemovesTheHandler) {
    auto indicator = activeIndicator();
    test::runTask(indicators->dispose().wait({}));
    EXPECT_EQ(stops, 1);
    // The release is the last call, so nothing is sent to the shell once the indicator has been
    // given back.
    EXPECT_EQ(shell.methods().back(), "release");
    EXPECT_FALSE(indicators->current());
    // Disposal is final: the owner is free, but it lends nothing any more.
    EXPECT_FALSE(reserve());
    // The handler is gone: the shell's stop finds no one.
    EXPECT_THROW(test::runTask(channels.invokeApplication(LocalMediaIndicators::kChannel, "stop", Value())),
                 MissingPluginException);
}

TEST_F(IndicatorsFixture, DisposalAfterTheStopRanDoesNotCallTheHookAgain) {
    auto indicator = activeIndicator();
    test::runTask(indicator->requestStop().wait({}));
    // Set after the successful stop, so a second run of the hook would show twice: in the counter
    // and as a failed disposal.
    failStop = true;
    test::runTask(indicators->dispose().wait({}));
    EXPECT_EQ(stops, 1);
    EXPECT_FALSE(indicators->current());
}

TEST(BabyMonitorIndicatorCopy, BlankTextsTurnRecordingAndVideoOff) {
    BabyMonitorIndicatorCopy copy;
    // Blank means whitespace as well as empty, so a space and a tab do not offer video.
    copy.camera = " \t";
    EXPECT_FALSE(copy.recordingOffered());
    EXPECT_FALSE(copy.videoOffered());
    copy.recording = " ";
    EXPECT_FALSE(copy.recordingOffered());
    copy.recording = "Recording";
    copy.camera = "Camera on";
    EXPECT_TRUE(copy.recordingOffered());
    EXPECT_TRUE(copy.videoOffered());
}

}  // namespace
}  // namespace ulvox::local_media_indicators_cases
