// The browser monitor on virtual time: a reservation with the real
// indicator over a scripted shell, the real microphone service over a
// scripted recorder, a monitor peer on the scripted native platform and the
// real LAN host on a loopback address; the test frames the browser's
// requests with the browser's key and hands them to the endpoint's handler.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QCoroTask>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "test_support/temporary_folder.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/lan/browser_monitor_endpoint.h"
#include "ulvox_transport/lan/browser_monitor_host.h"
#include "ulvox_transport/lan/lan_host.h"
#include "ulvox_transport/test_support/lan_test_support.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/kernel/testing/log_capture.h"
#include "ulvoxen_app/media/audio/audio_directory.h"
#include "ulvoxen_app/media/audio/audio_recorder.h"
#include "ulvoxen_app/media/audio/audio_recording_service.h"
#include "ulvoxen_app/media/live/local_audio_peer.h"
#include "ulvoxen_app/media/live/testing/scripted_native.h"
#include "ulvoxen_app/monitor/baby_monitor_alarm.h"
#include "ulvoxen_app/monitor/baby_monitor_capture.h"
#include "ulvoxen_app/monitor/browser_monitor_runtime.h"
#include "ulvoxen_app/monitor/leased_local_monitor_input.h"

namespace ulvox::browser_monitor_runtime_cases {
namespace {

using namespace std::chrono_literals;
using Kind = BrowserMonitorKind;

class Recorder final : public AudioRecorder {
public:
    QCoro::Task<bool> hasPermission() override { co_return granted; }
    QCoro::Task<void> start(AudioRecordSettings, std::string) override { co_return; }
    // Hands out a stream without data; these tests need the capture to be running, not to carry
    // sound.
    QCoro::Task<std::shared_ptr<AudioByteStream>> startStream(AudioRecordSettings) override {
        co_return std::make_shared<AudioByteStream>();
    }
    QCoro::Task<std::optional<std::string>> stop() override { co_return std::nullopt; }
    QCoro::Task<void> dispose() override { co_return; }
    bool granted = true;
};

class Host final : public BrowserMonitorRuntimeHost {
public:
    explicit Host(TimerFactory& timers) : m_timers(timers) {}
    bool allowed() override { return allowedFlag; }
    bool foreground() override { return foregroundFlag; }
    bool routeCurrent() override { return routeFlag; }
    std::chrono::microseconds now() override { return clock; }
    QCoro::Task<bool> prepareNotifications() override { co_return notifications; }
    // The interface list is copied into the callback, which may be called later than this
    // coroutine runs. With an empty list there is no address to bind.
    QCoro::Task<std::shared_ptr<LanHost>> openHost(std::shared_ptr<const BrowserMonitorHttpEndpoint> endpoint) override {
        const std::vector<LanInterface> listed{{"lo", interfaceAddresses}};
        std::shared_ptr<LanHost> host = co_await openBrowserMonitorHost(m_timers, endpoint, [listed] { return listed; });
        co_return host;
    }
    QCoro::Task<std::vector<std::string>> addresses(LanHost& host) override {
        // Counted so that a test can show that the runtime reads the address again while it runs.
        ++addressReads;
        // An empty list stands for an address that has gone, though the host still listens.
        if (addressLost) co_return std::vector<std::string>{};
        // The host lists no loopback alias as its own address; the bound
        // 127.0.0.N stands for the LAN address here.
        std::vector<std::string> uris;
        for (const auto& bound : host.boundAddresses()) {
            uris.push_back("ws://" + bound + ":" + std::to_string(host.port()) + LanHost::kDefaultPath);
        }
        co_return uris;
    }

    bool allowedFlag = true;
    bool foregroundFlag = true;
    bool routeFlag = true;
    bool notifications = true;
    bool addressLost = false;
    int addressReads = 0;
    std::vector<std::string> interfaceAddresses{"127.0.0.7"};
    // Moved by hand and separate from the virtual timers: advance() fires timers but leaves this
    // clock alone, and the poll limits read this clock.
    std::chrono::microseconds clock{1000s};

private:
    TimerFactory& m_timers;
};

// Several passes, since handling one event may queue the next.
void pumpEvents() {
    for (int i = 0; i < 4; ++i) QCoreApplication::processEvents();
}

struct Reply {
    // 0 marks an answer too short to be a frame.
    std::uint8_t kind = 0;
    Bytes payload;
};

class BrowserRuntimeTest : public test::AsyncTest {
protected:
    BrowserRuntimeTest() {
        services.registerService(log.service());
        channels.setNativeHandler(LocalMediaIndicators::kChannel, [this](std::string method, Value) -> QCoro::Task<Value> {
            // Plays the shell's part: "state" tells whether the indicator is still shown,
            // "release" returns nothing, and any other call succeeds.
            shell.push_back(method);
            if (method == "state") co_return Value(shellShows);
            if (method == "release") co_return Value();
            co_return Value(true);
        });
        indicators->initialize();
        sdk->onConnection = [](test::ScriptedConnection& connection) {
            // A complete offer: its candidate gathered into the description.
            std::string sdp = test::testDescription(true, false);
            const std::string rtpmap = "a=rtpmap:111 opus/48000/2\r\n";
            // The candidate line goes right behind the rtpmap line, inside the audio section, as
            // the browser gets one complete description and no candidates afterwards.
            sdp.insert(sdp.find(rtpmap) + rtpmap.size(), "a=" + test::testCandidate(1, "127.0.0.1") + "\r\n");
            connection.gatheredLocal = sdp;
        };
    }

    // The runtime is closed first, as it uses the audio service, the indicator and the host; the
    // audio service follows, and the base class with its timers comes last.
    void TearDown() override {
        if (runtime) run(runtime->onClose());
        runtime.reset();
        run(services.remove<BrowserMonitorRuntime>());
        test::runTask(audio->onClose());
        test::AsyncTest::TearDown();
    }

    void reserve(bool video = false) {
        BabyMonitorIndicatorCopy copy;
        copy.title = "Baby monitor";
        copy.microphone = "Microphone in use";
        copy.camera = "Camera in use";
        copy.stop = "Stop";
        copy.stopping = "Stopping";
        // If the reservation throws, the assignment does not happen and `runtime` keeps what it
        // held, which the refusal tests rely on.
        runtime = reserveBrowserMonitor(
            BrowserMonitorReservation{services, host, *indicators, *audio, sdk, timers, copy, "account-1", video});
    }

    void openRuntime() {
        reserve();
        run(test::awaitResult(runtime->open()));
        // An assertion in a helper leaves the helper, not the test; the message adds the runtime's
        // error to show why the stage is wrong.
        ASSERT_EQ(runtime->stage(), BrowserMonitorStage::invitation) << describe(runtime->error());
        // Kept because the runtime gives out no code after the join.
        secret = runtime->invitationCode().value_or("");
    }

    // The text of an error, or an empty string for none.
    static std::string describe(std::exception_ptr error) {
        try {
            if (error) std::rethrow_exception(error);
        } catch (const std::exception& e) {
            return e.what();
        }
        return {};
    }

    // The next request as the browser frames it.
    Bytes frame(std::uint8_t kind, const Bytes& payload = {}) {
        // Session id and key come from the runtime's own wire, so the frame fits whichever runtime
        // is open now.
        const auto& wire = runtime->wire();
        Bytes out{1, 1, kind};
        const Bytes id = base64Decode(wire.sessionId());
        out.insert(out.end(), id.begin(), id.end());
        // The time grows with every frame, so none is refused for going back.
        time += 10;
        // Taking the number also moves the counter on. To repeat a request, keep its bytes; a
        // second call makes a new one.
        for (const std::uint32_t v : {sequence++, static_cast<std::uint32_t>(time >> 32),
                                      static_cast<std::uint32_t>(time), static_cast<std::uint32_t>(payload.size())}) {
            for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
        }
        out.insert(out.end(), payload.begin(), payload.end());
        const std::string label("ulvoxen/browser-monitor/v1\0frame\0", 33);
        Bytes input(label.begin(), label.end());
        input.insert(input.end(), out.begin(), out.end());
        // The key of the browser's direction; the tag is made over the label and the frame, as the
        // monitor checks it.
        const Bytes tag = crypto::hmacSha256(wire.key(BrowserMonitorDirection::toMonitor), input);
        out.insert(out.end(), tag.begin(), tag.end());
        return out;
    }

    std::optional<Reply> send(const Bytes& request) {
        auto answer = run(runtime->receiveRequest(request));
        // Lets the work that the request set off, such as a withdrawal, go ahead before the test
        // looks at the stage.
        settle();
        pumpEvents();
        if (!answer) return std::nullopt;
        const Bytes& bytes = *answer;
        if (bytes.size() < BrowserMonitorWire::kMinFrameBytes) return Reply{0, {}};
        // The payload length stands at offset 33, behind 3 + 18 + 4 + 8 bytes, highest byte first:
        // 00 00 00 01 is a length of 1.
        const std::size_t length = (std::size_t{bytes[33]} << 24) | (std::size_t{bytes[34]} << 16) |
                                   (std::size_t{bytes[35]} << 8) | std::size_t{bytes[36]};
        // Takes the payload from offset 37 and leaves off the tag behind it, which is not checked
        // here.
        return Reply{bytes[2], Bytes(bytes.begin() + 37, bytes.begin() + 37 + static_cast<std::ptrdiff_t>(length))};
    }

    // The join carries the session id a second time, as its payload.
    std::optional<Reply> join() { return send(frame(1, base64Decode(runtime->wire().sessionId()))); }
    // The browser's answer, with the candidate it gathered.
    static std::string browserAnswer() {
        std::string sdp = test::testDescription(false, false);
        const std::string rtpmap = "a=rtpmap:111 opus/48000/2\r\n";
        sdp.insert(sdp.find(rtpmap) + rtpmap.size(), "a=" + test::testCandidate(7, "192.168.1.30") + "\r\n");
        return sdp;
    }
    std::optional<Reply> answer(const std::string& sdp = browserAnswer()) {
        return send(frame(3, toBytes(sdp)));
    }
    std::optional<Reply> poll() { return send(frame(4)); }

    void reachComparison() {
        openRuntime();
        ASSERT_TRUE(join()) << describe(runtime->error());
        const auto status = answer();
        ASSERT_TRUE(status) << describe(runtime->error());
        ASSERT_EQ(runtime->stage(), BrowserMonitorStage::comparison);
    }

    // Walks the whole way to a running session: comparison, first poll, start, capture and
    // connection.
    void reachActive() {
        reachComparison();
        ASSERT_TRUE(poll());
        ASSERT_TRUE(runtime->canStart());
        // Not awaited yet: the start finishes only after the connection is reported, which the
        // test itself does below.
        auto started = runtime->startCompared();
        EXPECT_EQ(runtime->stage(), BrowserMonitorStage::starting);
        // A bounded wait: if no connection appears within eight turns, the assertion below fails
        // instead of the test hanging.
        for (int i = 0; i < 8 && sdk->connections.empty(); ++i) {
            settle();
            pumpEvents();
        }
        // Waits for the capture as well, so that the connection is reported to a runtime that is
        // already sending.
        for (int i = 0; i < 8 && !runtime->capture()->captureStarted(); ++i) {
            settle();
            pumpEvents();
        }
        ASSERT_FALSE(sdk->connections.empty());
        connect(NativeConnectionState::connected);
        run(test::awaitResult(started));
        ASSERT_EQ(runtime->stage(), BrowserMonitorStage::active) << describe(runtime->error());
    }

    // Reports a state as the platform would, on the oldest connection in the list; there must be
    // one.
    void connect(NativeConnectionState state) {
        sdk->connections.front()->events->connectionState(state);
        settle();
        pumpEvents();
    }

    // Turns of the event loop until the withdrawal's stop ran.
    void drain() {
        for (int i = 0; i < 8; ++i) {
            settle();
            pumpEvents();
        }
    }

    test::TemporaryFolder folder;
    test::LogCapture log;
    AppServices services;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    // Built from the folder, the services and the recorder, so those are declared above it;
    // members are built in order and destroyed in reverse.
    std::unique_ptr<AudioRecordingService> audio = std::make_unique<AudioRecordingService>(
        services, recorder, fixedAudioDirectory(folder.file("audio")), timers, [] { return 1; });
    PlatformChannels channels;
    std::shared_ptr<LocalMediaIndicators> indicators = std::make_shared<LocalMediaIndicators>(channels, true);
    std::vector<std::string> shell;
    // Set to false, it makes the shell say that the indicator is gone.
    bool shellShows = true;
    std::shared_ptr<test::ScriptedSdk> sdk = std::make_shared<test::ScriptedSdk>();
    std::shared_ptr<Host> host = std::make_shared<Host>(timers);
    std::shared_ptr<BrowserMonitorRuntime> runtime;
    std::string secret;
    // Numbering begins at 1 for each runtime, so a test that opens another one sets this back
    // first.
    std::uint32_t sequence = 1;
    std::uint64_t time = 0;
};

TEST_F(BrowserRuntimeTest, StagesHaveTheirTextForm) {
    EXPECT_EQ(browserMonitorStageText(BrowserMonitorStage::opening), "BrowserMonitorStage.opening");
    EXPECT_EQ(browserMonitorStageText(BrowserMonitorStage::comparison), "BrowserMonitorStage.comparison");
    EXPECT_EQ(browserMonitorStageText(BrowserMonitorStage::closed), "BrowserMonitorStage.closed");
}

TEST_F(BrowserRuntimeTest, OpensOnOneAddressAndShowsTheInvitationCodeUntilTheJoin) {
    reserve();
    EXPECT_EQ(runtime->stage(), BrowserMonitorStage::opening);
    EXPECT_FALSE(runtime->invitationCode()) << "no address yet";
    EXPECT_TRUE(services.contains<BrowserMonitorRuntime>());
    // One reservation at a time: the first is still registered, so the second is refused and
    // changes nothing.
    test::expectError<StateError>([&] { reserve(); }, "Browser monitor unavailable");
    run(test::awaitResult(runtime->open()));
    ASSERT_EQ(runtime->stage(), BrowserMonitorStage::invitation);
    ASSERT_TRUE(runtime->hostAddress());
    const auto code = runtime->invitationCode();
    ASSERT_TRUE(code);
    const std::string prefix = "127.0.0.7:" + std::to_string(runtime->lanHost()->port()) + " ";
    // rfind with position 0 tests for a prefix. Asserted, because the cut below relies on it.
    ASSERT_EQ(code->rfind(prefix, 0), 0u) << *code;
    const std::string groups = code->substr(prefix.size());
    // 24 characters in six groups and five spaces between them: 24 + 5 = 29.
    ASSERT_EQ(groups.size(), 29u) << "six groups of four, single spaces";
    // The spaces fall on 4, 9, 14, 19 and 24.
    for (std::size_t i = 4; i < groups.size(); i += 5) EXPECT_EQ(groups[i], ' ');
    EXPECT_TRUE(runtime->holdsInvitationSecret());

    ASSERT_TRUE(join());
    EXPECT_FALSE(runtime->invitationCode()) << "no code once joined";
    EXPECT_FALSE(runtime->holdsInvitationSecret()) << "the join drops the secret";
}

TEST_F(BrowserRuntimeTest, AReservationNeedsAFreeIndicatorAndItsScreen) {
    // Someone else holds the one indicator, which is reason enough to refuse; once it is released,
    // the other conditions are tried one by one.
    auto other = indicators->reserve("account-1", true, {}, "OtherOtherOtherOtherOthe");
    ASSERT_TRUE(other);
    test::expectError<StateError>([&] { reserve(); }, "Browser monitor unavailable");
    run(test::awaitResult(other->releaseAfterMediaStopped()));
    host->routeFlag = false;
    test::expectError<StateError>([&] { reserve(); }, "Browser monitor unavailable");
    host->routeFlag = true;
    host->foregroundFlag = false;
    test::expectError<StateError>([&] { reserve(); }, "Browser monitor unavailable");
    // The refused attempts leave nothing registered behind.
    EXPECT_FALSE(services.contains<BrowserMonitorRuntime>());
    host->foregroundFlag = true;
    // Succeeds, which also shows that none of the refusals kept the indicator.
    reserve();
    EXPECT_EQ(indicators->current().get(), runtime->indicator());
}

TEST_F(BrowserRuntimeTest, NoUsableAddressFailsTheOpening) {
    host->interfaceAddresses = {};
    reserve();
    // The opening ends without throwing even though it failed; the failure is read from error()
    // and the stage.
    run(test::awaitResult(runtime->open()));
    drain();
    EXPECT_EQ(runtime->stage(), BrowserMonitorStage::closed);
    EXPECT_EQ(describe(runtime->error()), "Local browser monitor address unavailable");
    EXPECT_FALSE(indicators->current()) << "the indicator went back";
}

// What each out-of-order request does; `before` requests lead up to it.
struct AnswerCase {
    const char* name;
    std::vector<Kind> before;
    Kind kind;
    // Whether the request ends the session; in no case is there a reply.
    bool withdrawn;
};

TEST_F(BrowserRuntimeTest, RequestsOutOfOrderWithdrawWithoutAReply) {
    const AnswerCase cases[] = {
        {"join twice", {Kind::join}, Kind::join, true},
        {"join after the answer", {Kind::join, Kind::answer}, Kind::join, true},
        {"answer before the join", {}, Kind::answer, true},
        {"answer twice", {Kind::join, Kind::answer}, Kind::answer, true},
        {"poll before the comparison", {Kind::join}, Kind::poll, true},
        {"stop before the join", {}, Kind::stop, false},
        {"stop after the join", {Kind::join}, Kind::stop, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The former runtime has to be closed and taken out of the services, or the next
        // reservation would be refused.
        if (runtime) run(runtime->onClose());
        runtime.reset();
        run(services.remove<BrowserMonitorRuntime>());
        sequence = 1;
        time = 0;
        openRuntime();
        for (const Kind kind : c.before) {
            // The lead-up holds joins and answers only; any other kind would be sent as an answer
            // here.
            const auto leading = kind == Kind::join ? join() : answer();
            ASSERT_TRUE(leading) << describe(runtime->error());
        }
        std::optional<Reply> got;
        switch (c.kind) {
            case Kind::join:
                got = join();
                break;
            case Kind::answer:
                got = answer();
                break;
            case Kind::poll:
                got = poll();
                break;
            default:
                // Kind 6 is the browser's stop.
                got = send(frame(6));
                break;
        }
        EXPECT_FALSE(got);
        EXPECT_EQ(runtime->retired(), c.withdrawn);
        // A withdrawal for a request out of turn is not a failure, so no error is kept.
        EXPECT_FALSE(runtime->error()) << describe(runtime->error());
        if (c.withdrawn) {
            drain();
            EXPECT_EQ(runtime->stage(), BrowserMonitorStage::closed);
        }
    }
}

TEST_F(BrowserRuntimeTest, OfferAndStatusFromTheBrowserWithdraw) {
    for (const Kind kind : {Kind::offer, Kind::status}) {
        if (runtime) run(runtime->onClose());
        runtime.reset();
        run(services.remove<BrowserMonitorRuntime>());
        openRuntime();
        // Handed to respond() directly, past the framing, since these two kinds belong to the
        // monitor's direction. No frame is sent, so the counters need no reset.
        EXPECT_FALSE(run(runtime->respond(BrowserMonitorFrame{kind, 1, 10, Bytes{0}})));
        EXPECT_TRUE(runtime->retired());
    }
}

TEST_F(BrowserRuntimeTest, TheAnswerGivesBothSidesTheComparisonCodeAndPollsMakeItStartable) {
    openRuntime();
    const auto offer = join();
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->kind, 2);
    EXPECT_NE(std::string(offer->payload.begin(), offer->payload.end()).find("a=fingerprint"), std::string::npos);
    const auto status = answer();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->kind, 5);
    // 0 means not yet active; a poll during an active session gets 1.
    EXPECT_EQ(status->payload, Bytes{0});
    const auto code = runtime->comparisonCode();
    ASSERT_TRUE(code);
    EXPECT_EQ(code->size(), 6u);
    // The browser derives the same code from the same two fingerprints.
    const Bytes fingerprint(32, 0xAB);
    // The code depends on the wire and the two fingerprints, so both sides can work it out without
    // sending it.
    EXPECT_EQ(*code, runtime->wire().compareCode(fingerprint, fingerprint));

    EXPECT_FALSE(runtime->canStart()) << "not before the first poll";
    int changes = 0;
    // The context of the connection. Declared after the counter, it is destroyed first and
    // disconnects, so a change reported during TearDown cannot write to a counter that is gone.
    QObject listening;
    QObject::connect(runtime.get(), &AppLifecycle::changed, &listening, [&changes] { ++changes; });
    const auto first = poll();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->payload, Bytes{0});
    EXPECT_EQ(changes, 1);
    poll();
    EXPECT_EQ(changes, 1) << "only the first poll notifies";
    EXPECT_TRUE(runtime->canStart());
    // Being startable is worked out anew on each call: going to the background takes it back
    // without ending the session.
    host->foregroundFlag = false;
    EXPECT_FALSE(runtime->canStart());
}

TEST_F(BrowserRuntimeTest, AnAnswerWithoutFingerprintIsTheKeptFailure) {
    openRuntime();
    ASSERT_TRUE(join());
    std::string sdp = browserAnswer();
    // Cuts out the whole fingerprint line; the 2 takes its line break along, so that the rest
    // stays well formed.
    sdp.erase(sdp.find("a=fingerprint"), sdp.find("\r\n", sdp.find("a=fingerprint")) - sdp.find("a=fingerprint") + 2);
    EXPECT_FALSE(answer(sdp));
    EXPECT_TRUE(runtime->retired());
    // Unlike a request out of turn, a malformed answer leaves an error behind.
    test::expectError<FormatError>([&] { std::rethrow_exception(runtime->error()); }, "Invalid browser monitor answer");
    const auto kept = runtime->error();
    runtime->fail(std::make_exception_ptr(StateError("later")));
    EXPECT_EQ(runtime->error(), kept) << "the first failure stays";
}

TEST_F(BrowserRuntimeTest, NoFirstPollIn120SecondsOrNoPollFor30SecondsEndsTheSession) {
    openRuntime();
    host->clock += 119s;
    EXPECT_TRUE(runtime->current());
    // 120 seconds after the opening is already too late; at 119 the session still stood.
    host->clock += 1s;
    // Asking is what ends it: current() finds the limit passed and retires the runtime, which the
    // next check reads.
    EXPECT_FALSE(runtime->current());
    EXPECT_TRUE(runtime->retired());

    run(runtime->onClose());
    runtime.reset();
    run(services.remove<BrowserMonitorRuntime>());
    sequence = 1;
    reachComparison();
    ASSERT_TRUE(poll());
    host->clock += 29s;
    // Starts the 30 seconds afresh. At the next check 58 seconds have passed since the first poll
    // but 29 since this one.
    ASSERT_TRUE(poll());
    host->clock += 29s;
    EXPECT_TRUE(runtime->current());
    host->clock += 1s;
    EXPECT_FALSE(runtime->current());
    EXPECT_FALSE(poll());
}

TEST_F(BrowserRuntimeTest, RouteAndPermissionEndTheSession) {
    openRuntime();
    host->routeFlag = false;
    // The lost route is noticed when current() is asked; the permission further down is reported
    // by permissionChanged() and needs no such question.
    EXPECT_FALSE(runtime->current());
    EXPECT_TRUE(runtime->retired());
    run(runtime->onClose());
    runtime.reset();
    run(services.remove<BrowserMonitorRuntime>());
    // Put back before the next runtime, since a reservation needs the route as well.
    host->routeFlag = true;
    openRuntime();
    host->allowedFlag = false;
    runtime->permissionChanged();
    EXPECT_TRUE(runtime->retired());
}

TEST_F(BrowserRuntimeTest, AStartCapturesSendsAndPollsAnswerActive) {
    reachActive();
    EXPECT_FALSE(runtime->comparisonCode()) << "dropped once active";
    EXPECT_TRUE(runtime->connected());
    EXPECT_TRUE(runtime->input()->holdsMicrophone());
    EXPECT_FALSE(sdk->captures.empty());
    const auto status = poll();
    ASSERT_TRUE(status);
    // The same poll that got 0 during the comparison now gets 1.
    EXPECT_EQ(status->payload, Bytes{1});

    // The browser's stop ends it, and the stop gives everything back.
    EXPECT_FALSE(send(frame(6)));
    drain();
    EXPECT_EQ(runtime->stage(), BrowserMonitorStage::closed);
    // Microphone, audio service and indicator must all be free again, or the next reservation or
    // recording would be refused.
    EXPECT_FALSE(runtime->input()->holdsMicrophone());
    EXPECT_TRUE(audio->captureAvailable());
    EXPECT_FALSE(indicators->current());
    EXPECT_FALSE(runtime->error()) << describe(runtime->error());
}

TEST_F(BrowserRuntimeTest, PeerEventsAfterTheStart) {
    struct Case {
        const char* name;
        LocalAudioEvent event;
        bool withdrawn;
    };
    const Case cases[] = {
        {"connecting", LocalAudioConnection{NativeConnectionState::connecting}, false},
        {"disconnected after connected", LocalAudioConnection{NativeConnectionState::disconnected}, true},
        {"failed", LocalAudioConnection{NativeConnectionState::failed}, true},
        {"closed", LocalAudioConnection{NativeConnectionState::closed}, true},
        {"received track", LocalAudioTrack{NativeTrack{"t1", "audio", nullptr}, {}}, true},
        {"peer failure", LocalAudioFailure{std::make_exception_ptr(StateError("peer broke"))}, true},
        {"candidate", LocalAudioCandidate{0, "c", "0"}, false},
        {"video ended", LocalVideoEnded{}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (runtime) run(runtime->onClose());
        runtime.reset();
        run(services.remove<BrowserMonitorRuntime>());
        // Removes the former runtime's connections. reachActive() waits for the list to fill and
        // connect() takes its first entry, which would otherwise be the old one.
        sdk->connections.clear();
        sequence = 1;
        reachActive();
        // Given to the runtime directly. reachActive() has already reported a connection, which is
        // why a disconnect counts as a loss here.
        runtime->audioEvent(c.event);
        EXPECT_EQ(runtime->retired(), c.withdrawn);
    }
}

TEST_F(BrowserRuntimeTest, ADisconnectBeforeTheFirstConnectionIsIgnored) {
    reachComparison();
    ASSERT_TRUE(poll());
    // Same event as in the table above, but no connection has been reported yet, so there is
    // nothing to lose.
    runtime->audioEvent(LocalAudioConnection{NativeConnectionState::disconnected});
    EXPECT_FALSE(runtime->retired());
}

TEST_F(BrowserRuntimeTest, ALostHostAddressOrAGoneIndicatorWithdraws) {
    reachActive();
    // Five seconds of virtual time set off the regular check; the address has then been read at
    // least twice.
    advance(5s);
    drain();
    EXPECT_FALSE(runtime->retired());
    EXPECT_GE(host->addressReads, 2);
    ASSERT_TRUE(poll());
    // The shell now says that the indicator is gone. The next check must end the session, as the
    // microphone may not stay in use unseen.
    shellShows = false;
    advance(5s);
    drain();
    EXPECT_TRUE(runtime->retired()) << "the indicator is no longer shown";

    run(runtime->onClose());
    runtime.reset();
    run(services.remove<BrowserMonitorRuntime>());
    shellShows = true;
    sequence = 1;
    openRuntime();
    // This time the indicator is fine and the address is missing; the check runs in the invitation
    // stage too, before any browser has joined.
    host->addressLost = true;
    advance(5s);
    drain();
    EXPECT_TRUE(runtime->retired());
    EXPECT_EQ(runtime->stage(), BrowserMonitorStage::closed);
}

TEST_F(BrowserRuntimeTest, RefusedPermissionsAreTheStartsFailure) {
    struct Case {
        const char* name;
        bool notifications;
        bool microphone;
        const char* error;
    };
    const Case cases[] = {
        {"notifications", false, true, "BabyMonitorNotificationRequired"},
        {"microphone", true, false, "BabyMonitorMicrophoneRequired"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (runtime) run(runtime->onClose());
        runtime.reset();
        run(services.remove<BrowserMonitorRuntime>());
        sequence = 1;
        // Both permissions are set for each case, so the refusal of the former one does not last
        // into the next.
        host->notifications = c.notifications;
        recorder->granted = c.microphone;
        reachComparison();
        ASSERT_TRUE(poll());
        // The start's result ends without throwing; the refusal is read from error().
        run(test::awaitResult(runtime->startCompared()));
        drain();
        EXPECT_EQ(describe(runtime->error()), c.error);
        EXPECT_EQ(runtime->stage(), BrowserMonitorStage::closed);
        // A refused start must give the microphone back.
        EXPECT_TRUE(audio->captureAvailable());
    }
}

// The browser's requests over the host's HTTP endpoint: the last one
// repeated gets the same answer; an older, an altered or an oversized one
// gets none and changes nothing.
TEST_F(BrowserRuntimeTest, TheEndpointAnswersInOrderOverHttp) {
    openRuntime();
    const std::string address = *runtime->hostAddress();
    const auto port = runtime->lanHost()->port();
    const std::string path = std::string(BrowserMonitorHttpEndpoint::kPathPrefix) + runtime->sessionId();
    // Opens a new connection per request, so the order is kept by the frames' numbers and not by
    // the connection.
    auto post = [&](const Bytes& body) {
        test::RawHttpClient client("127.0.0.7", port);
        EXPECT_TRUE(client.connected) << address;
        // "Origin: null" is what a browser sends for a page without an ordinary origin, such as
        // one opened from a file.
        const std::string head = "POST " + path +
                                 " HTTP/1.1\r\nOrigin: null\r\nContent-Type: application/octet-stream\r\n"
                                 "Content-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n";
        return client.request(head + std::string(body.begin(), body.end()));
    };
    // Kept to be sent twice, byte for byte; calling frame() again would take a new number.
    const Bytes joinFrame = frame(1, base64Decode(runtime->wire().sessionId()));
    const auto offer = post(joinFrame);
    ASSERT_EQ(offer.status, 200) << offer.body;
    ASSERT_GE(offer.body.size(), BrowserMonitorWire::kMinFrameBytes);
    EXPECT_EQ(static_cast<std::uint8_t>(offer.body[2]), 2) << "an offer frame";
    EXPECT_TRUE(runtime->joined());

    const auto again = post(joinFrame);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, offer.body) << "the same answer, the responder not run again";

    const Bytes answerFrame = frame(3, toBytes(browserAnswer()));
    Bytes altered = answerFrame;
    // Byte 40 lies in the payload, which begins at 37, so the header still reads well and the tag
    // no longer matches.
    altered[40] ^= 1;
    Bytes oversized = answerFrame;
    // One byte above the limit of 65536, filled up with zeros.
    oversized.resize(65537, 0);
    // A correctly tagged frame with the number 1 that the join has used, but with other content,
    // so it is no repetition. The counter is put back for the frames that follow.
    const Bytes older = [&] {
        const auto saved = sequence;
        sequence = 1;
        Bytes made = frame(3, toBytes(browserAnswer()));
        sequence = saved;
        return made;
    }();
    for (const auto& refused : {altered, oversized, older}) {
        const auto reply = post(refused);
        EXPECT_NE(reply.status, 200);
        EXPECT_TRUE(reply.body.size() < BrowserMonitorWire::kMinFrameBytes);
        // A refused request must leave the session as it was, neither moved on nor withdrawn.
        EXPECT_EQ(runtime->stage(), BrowserMonitorStage::invitation);
        EXPECT_FALSE(runtime->retired());
    }
    // The genuine answer still goes through with its number 2, so the refused requests did not use
    // it up.
    const auto status = post(answerFrame);
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(runtime->stage(), BrowserMonitorStage::comparison) << describe(runtime->error());
}

TEST_F(BrowserRuntimeTest, RetirementWipesTheSecretAndNothingLogsIt) {
    openRuntime();
    // The code is the address, a space and the token's groups, so everything behind the first
    // space is the token.
    const std::string token = secret.substr(secret.find(' ') + 1);
    ASSERT_FALSE(token.empty());
    runtime->withdraw();
    // Checked before any turn of the event loop: the secret has to be gone as soon as withdraw()
    // returns, not when the closing is done.
    EXPECT_FALSE(runtime->holdsInvitationSecret());
    EXPECT_TRUE(runtime->wire().retired());
    drain();
    std::string compact;
    for (char ch : token) {
        // Joins the groups, because a log line would hold the token in one piece and a search with
        // the spaces would miss it.
        if (ch != ' ') compact += ch;
    }
    for (const auto& record : log.records()) EXPECT_EQ(record.text.find(compact), std::string::npos) << record.text;
}

}  // namespace
}  // namespace ulvox::browser_monitor_runtime_cases
