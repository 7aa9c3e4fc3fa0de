// Joining a hotspot through the Windows WLAN service, against a simulated
// WLAN: the session on virtual time, the worker on its own thread by
// messages, the Windows hotspot service over it, and the temporary profile
// as xmllint reads it. No Windows call is made anywhere.
#include "ulvoxen_app/links/windows_wlan/windows_hotspot_session.h"

#include <mutex>

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <gtest/gtest.h>
#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/hotspot_errors.h"
#include "ulvoxen_app/links/platform_hotspot/hotspot_native_factory.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/links/windows_wlan/windows_hotspot_native.h"
#include "ulvoxen_app/links/windows_wlan/windows_wlan_worker.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

// The simulated methods ignore the interface id they are given, so tests check the order of calls,
// not which interface they went to.
const std::string kWlanInterface(32, 'a');
// Twenty-four characters, which the session accepts while "short" is refused; the simulated
// temporary profile is named "Ulvoxen-" plus this token.
const std::string kWlanToken(24, 'W');

// Polls real time while the worker's thread works; only a safety net.
QCoro::Task<bool> wlanWaitUntil(std::function<bool()> condition) {
    // The real clock is needed because the worker's thread makes progress on its own, unmoved by
    // the fixture's virtual timers.
    static SystemTimerFactory realTimers;
    const auto deadline = realTimers.now() + std::chrono::seconds(5);
    while (!condition()) {
        // Returning false after five seconds instead of hanging lets callers stop with
        // ASSERT_TRUE. Conditions run while the worker works, hence they read the simulation
        // through the locked callLog().
        if (realTimers.now() >= deadline) co_return false;
        co_await sleep(realTimers, std::chrono::milliseconds(2));
    }
    co_return true;
}

// connection() repeats this network name for the temporary profile, so a change here belongs there
// too.
HotspotParameters wlanHost() { return HotspotParameters("Ulvoxen 12", "password1", "192.168.49.1", 41000); }

// A Wi-Fi interface as the WLAN service shows it. The temporary connection
// associates after `associateAfter` reads of the connection, and the
// address follows after `addressAfter` reads of the address.
class SimulatedWlan final : public WindowsWlanApi {
public:
    std::vector<std::string> interfaces() override {
        const std::lock_guard lock(mutex);
        log("interfaces");
        return interfaceIds;
    }
    // Each read moves the simulation on: a move by the user is applied first, then a pending
    // association, which wins if both fall on the same read. Reads are not logged, so the expected
    // call logs hold whatever the number of polls.
    std::optional<WindowsWlanConnection> connection(const std::string&) override {
        const std::lock_guard lock(mutex);
        ++reads;
        // Reads are counted from 1 and include those made before connectTemporary; with moveAt =
        // 3, the third read and each later one switches to movesTo.
        if (movesTo && reads >= moveAt) current = *movesTo;
        // The short circuit keeps the countdown still until a connect is pending. With 2, the
        // first read after connectTemporary still shows the old connection (2 to 1) and the second
        // shows the temporary one (1 to 0).
        if (pendingTemporary && --associateAfter <= 0) {
            current = WindowsWlanConnection{"Ulvoxen-" + kWlanToken, "Ulvoxen 12", true, true};
            pendingTemporary = false;
        }
        // Whether a profile is temporary follows from `saved` at each read and overrides the flag
        // stored in `current`. Clearing `saved` thus turns "Home" into a temporary connection.
        if (current) current->temporary = !saved.contains(current->profileName);
        return current;
    }
    std::optional<WindowsWlanAddress> localAddress(const std::string&) override {
        const std::lock_guard lock(mutex);
        // With 1, the first read already yields the address (1 to 0); with 1000, the first 999
        // reads yield none.
        if (--addressAfter > 0) return std::nullopt;
        return address;
    }
    // Leaves `current` alone and marks the connect as pending; connection() completes it after
    // enough reads.
    void connectTemporary(const std::string&, const std::string& token, const HotspotParameters&) override {
        const std::lock_guard lock(mutex);
        log("connectTemporary " + token);
        pendingTemporary = true;
    }
    // Takes effect at once, unlike the temporary connect, and reports the network as "HomeNet"
    // whatever the profile is called.
    void connectProfile(const std::string&, const std::string& profileName) override {
        const std::lock_guard lock(mutex);
        log("connectProfile " + profileName);
        current = WindowsWlanConnection{profileName, "HomeNet", true, false};
    }
    void disconnect(const std::string&) override {
        const std::lock_guard lock(mutex);
        log("disconnect");
        current.reset();
        // Without this, a cancelled temporary connect could still associate on a later read.
        pendingTemporary = false;
    }
    std::optional<bool> readPublicNetwork(const std::string&) override {
        const std::lock_guard lock(mutex);
        return isPublic;
    }
    void close() override {
        const std::lock_guard lock(mutex);
        log("close");
    }

    // Returns a copy made under the lock, since the worker's thread may append while a test
    // compares.
    std::vector<std::string> callLog() {
        const std::lock_guard lock(mutex);
        return calls;
    }

    // Shared by the worker's thread and the test. Tests write the fields below without it, so they
    // do so before a worker starts or while no request is in progress.
    std::mutex mutex;
    std::vector<std::string> interfaceIds{kWlanInterface};
    std::set<std::string> saved{"Home"};
    std::optional<WindowsWlanConnection> current = WindowsWlanConnection{"Home", "HomeNet", true, false};
    std::optional<WindowsWlanConnection> movesTo;
    int moveAt = 0;
    int reads = 0;
    bool pendingTemporary = false;
    int associateAfter = 2;
    int addressAfter = 1;
    std::optional<WindowsWlanAddress> address = WindowsWlanAddress{"192.168.49.2", 24};
    std::optional<bool> isPublic = true;

private:
    // The caller must already hold `mutex`, which one thread may not lock twice.
    void log(std::string call) { calls.push_back(std::move(call)); }
    std::vector<std::string> calls;
};

class WindowsHotspotSessionTest : public test::AsyncTest {
protected:
    // Declared before the session that keeps using it, so it is built first and destroyed last.
    SimulatedWlan wlan;
    // Clock and sleep both come from the fixture's virtual timers, so a deadline of many seconds
    // costs no real waiting and falls on an exact time.
    WindowsHotspotSession session{wlan, kWlanToken, wlanHost(), [this] { return timers.now(); },
                                  [this](std::chrono::milliseconds duration) { return sleep(timers, duration); }};

    // Polls run on virtual time: advance it in poll steps until the start ends.
    test::Outcome startUntilSettled(SharedResult<std::string> starting, std::chrono::milliseconds limit = 30s) {
        // Settling before each advance lets the session reach its next sleep; otherwise the clock
        // could move past a wait not yet begun. The default 30 s is twice the session's 15 s
        // deadline, leaving room for a start that times out.
        for (auto spent = 0ms; spent < limit && !starting.isFinished(); spent += kWindowsPollTime) {
            settle();
            advance(kWindowsPollTime);
        }
        // Lets work woken by the last advance finish before the outcome is captured.
        settle();
        return run(test::captureOutcome(starting));
    }
};

TEST_F(WindowsHotspotSessionTest, JoinsAndPutsTheSavedConnectionBack) {
    // Copies of a SharedResult share one outcome: the helper takes a copy, and the address can
    // still be read from this one afterwards.
    auto starting = SharedResult<std::string>::fromTask(session.start(true));
    EXPECT_EQ(startUntilSettled(starting), test::Outcome{});
    EXPECT_EQ(starting.value(), "192.168.49.2");
    auto stopping = SharedResult<void>::fromTask(session.stop());
    settle();
    // One poll step of virtual time lets a wait inside the stop end before the stop is awaited.
    advance(kWindowsPollTime);
    run(test::awaitResult(stopping));
    EXPECT_EQ(wlan.callLog(), (std::vector<std::string>{"interfaces", "connectTemporary " + kWlanToken, "disconnect",
                                                        "connectProfile Home"}));
    EXPECT_EQ(wlan.current->profileName, "Home");
}

TEST_F(WindowsHotspotSessionTest, ThePreviousConnectionIsRestoredOnlyWhenItWasSaved) {
    struct Case {
        const char* name;
        std::optional<WindowsWlanConnection> previous;
        std::vector<std::string> afterStart;  // the calls of the stop
    };
    const Case cases[] = {
        {"none before", std::nullopt, {"disconnect"}},
        {"a saved profile", WindowsWlanConnection{"Home", "HomeNet", true, false}, {"disconnect", "connectProfile Home"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh simulation for each case, because the read countdowns are used up by a start.
        SimulatedWlan sim;
        sim.current = c.previous;
        WindowsHotspotSession joined(sim, kWlanToken, wlanHost(), [this] { return timers.now(); },
                                     [this](std::chrono::milliseconds duration) { return sleep(timers, duration); });
        EXPECT_EQ(startUntilSettled(SharedResult<std::string>::fromTask(joined.start(true))), test::Outcome{});
        // The start has already logged its own calls; this size marks where those of the stop
        // begin.
        const auto before = sim.callLog().size();
        auto stopping = SharedResult<void>::fromTask(joined.stop());
        settle();
        advance(kWindowsPollTime);
        run(test::awaitResult(stopping));
        const auto calls = sim.callLog();
        EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()),
                  c.afterStart);
    }
    // A temporary connection of the user's own is never taken over.
    wlan.saved.clear();
    EXPECT_EQ(startUntilSettled(SharedResult<std::string>::fromTask(session.start(true))),
              test::errorOutcome<StateError>("Existing temporary Wi-Fi connection is in use"));
    run(session.stop());
    EXPECT_EQ(wlan.callLog(), std::vector<std::string>{"interfaces"});
}

TEST_F(WindowsHotspotSessionTest, OneFifteenSecondDeadlineCoversBothPhases) {
    // The 29th read falls at 14 s because 28 half-second polls lie before it. The address then
    // stays away, leaving the second phase 1 s of the shared 15 s.
    wlan.associateAfter = 29;  // associated at 14 s
    wlan.addressAfter = 1000;
    auto starting = SharedResult<std::string>::fromTask(session.start(true));
    // Twenty-nine steps bring the clock to 14.5 s, just short of the deadline, where the start
    // must still be waiting.
    for (int step = 0; step < 29; ++step) {
        settle();
        advance(kWindowsPollTime);
    }
    settle();
    EXPECT_FALSE(starting.isFinished());
    EXPECT_EQ(startUntilSettled(starting),
              test::errorOutcome<TimeoutError>("Temporary Wi-Fi address unavailable"));
    // Proves the deadline is shared: a fresh 15 s for the address phase would have ended at 29 s.
    EXPECT_EQ(timers.now(), 15s);

    SimulatedWlan never;
    // Association never comes within the deadline, so the error names the connection, not the
    // address.
    never.associateAfter = 1000;
    WindowsHotspotSession lonely(never, kWlanToken, wlanHost(), [this] { return timers.now(); },
                                 [this](std::chrono::milliseconds duration) { return sleep(timers, duration); });
    EXPECT_EQ(startUntilSettled(SharedResult<std::string>::fromTask(lonely.start(true))),
              test::errorOutcome<TimeoutError>("Temporary Wi-Fi connection timed out"));
}

TEST_F(WindowsHotspotSessionTest, AUserMovingToAnotherNetworkKeepsIt) {
    // Keeps the temporary profile from associating, so the move to "Cafe" on the third read is
    // what the session sees.
    wlan.associateAfter = 1000;
    wlan.movesTo = WindowsWlanConnection{"Cafe", "CafeNet", true, false};
    wlan.saved.insert("Cafe");
    wlan.moveAt = 3;
    EXPECT_EQ(startUntilSettled(SharedResult<std::string>::fromTask(session.start(true))),
              test::errorOutcome<StateError>("Wi-Fi changed by user"));
    // The session no longer owns the Wi-Fi, so its stop must neither disconnect nor bring "Home"
    // back.
    run(session.stop());
    const auto calls = wlan.callLog();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "disconnect"), 0);
    EXPECT_EQ(wlan.current->profileName, "Cafe");
}

TEST_F(WindowsHotspotSessionTest, StartRefusals) {
    // Refused before the session is claimed: the next start gets further instead of failing as
    // already owned.
    test::expectTaskError<StateError>(session.start(false), "Wi-Fi change requires confirmation");
    wlan.isPublic = false;
    EXPECT_EQ(startUntilSettled(SharedResult<std::string>::fromTask(session.start(true))),
              test::errorOutcome<WindowsPublicNetworkRequired>(WindowsPublicNetworkRequired::kMessage));
    // The failed start above still owns the session, since no stop has run in between.
    test::expectTaskError<StateError>(session.start(true), "Hotspot session already owned");

    SimulatedWlan none;
    none.interfaceIds.clear();
    WindowsHotspotSession bare(none, kWlanToken, wlanHost(), [this] { return timers.now(); },
                               [this](std::chrono::milliseconds duration) { return sleep(timers, duration); });
    test::expectTaskError<StateError>(bare.start(true), "No Wi-Fi interface available");
    // The token is checked in the constructor, so the clock and the sleep can be dummies that are
    // not put to use.
    test::expectError<FormatError>(
        [&] {
            WindowsHotspotSession bad(none, "short", wlanHost(), [] { return 0ms; },
                                      [](std::chrono::milliseconds) -> QCoro::Task<void> { co_return; });
        },
        "Invalid hotspot token");
}

TEST_F(WindowsHotspotSessionTest, AStopDuringTheStartCancelsIt) {
    wlan.associateAfter = 1000;
    auto starting = SharedResult<std::string>::fromTask(session.start(true));
    // Lets the start issue its connect first, so that the stop meets a join in progress.
    settle();
    auto stopping = SharedResult<void>::fromTask(session.stop());
    EXPECT_EQ(startUntilSettled(starting), test::errorOutcome<StateError>("Hotspot session cancelled"));
    // The stop may need a few more polls after the start has ended; the bound keeps a stuck stop
    // from looping forever.
    for (int step = 0; step < 4 && !stopping.isFinished(); ++step) {
        advance(kWindowsPollTime);
        settle();
    }
    run(test::awaitResult(stopping));
    const auto calls = wlan.callLog();
    // The Wi-Fi is put back even though the temporary connection never associated.
    EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
              (std::vector<std::string>{"disconnect", "connectProfile Home"}));
}

// --- the worker on its own thread ------------------------------------------

class WindowsWlanWorkerTest : public test::AsyncTest {
protected:
    std::shared_ptr<WindowsWlanWorker> spawn(std::shared_ptr<SimulatedWlan> wlan) {
        // The worker wants sole ownership of its WLAN object, while the test needs the simulation
        // for its log even after the worker is gone. The factory therefore hands over a forwarding
        // object that shares the simulation.
        return run(WindowsWlanWorker::spawn([wlan]() -> std::unique_ptr<WindowsWlanApi> {
            struct Shared final : WindowsWlanApi {
                explicit Shared(std::shared_ptr<SimulatedWlan> inner) : sim(std::move(inner)) {}
                std::vector<std::string> interfaces() override { return sim->interfaces(); }
                std::optional<WindowsWlanConnection> connection(const std::string& id) override {
                    return sim->connection(id);
                }
                std::optional<WindowsWlanAddress> localAddress(const std::string& id) override {
                    return sim->localAddress(id);
                }
                void connectTemporary(const std::string& id, const std::string& token,
                                      const HotspotParameters& parameters) override {
                    sim->connectTemporary(id, token, parameters);
                }
                void connectProfile(const std::string& id, const std::string& name) override {
                    sim->connectProfile(id, name);
                }
                void disconnect(const std::string& id) override { sim->disconnect(id); }
                std::optional<bool> readPublicNetwork(const std::string& id) override {
                    return sim->readPublicNetwork(id);
                }
                void close() override { sim->close(); }
                std::shared_ptr<SimulatedWlan> sim;
            };
            return std::make_unique<Shared>(wlan);
        }));
    }

    // The same body WindowsHotspotNative::join sends, except that `confirmed` can be turned off
    // here.
    static ValueMap joinBody(bool confirmed = true) {
        ValueMap body = wlanHost().toPrivateMap();
        body.append("token", kWlanToken);
        body.append("confirmed", confirmed);
        return body;
    }

    // Cuts the code out of the failure text: "Windows WLAN unavailable (BUSY)" has 31 characters,
    // the prefix 26, so 31 - 26 - 1 = 4 characters remain, "BUSY". Another message comes back
    // whole, which makes a mismatch readable.
    static std::string failureCode(const test::Outcome& outcome) {
        const std::string prefix = "Windows WLAN unavailable (";
        if (outcome.message.rfind(prefix, 0) != 0) return outcome.message;
        return outcome.message.substr(prefix.size(), outcome.message.size() - prefix.size() - 1);
    }

    std::string codeOf(QCoro::Task<Value> task) { return failureCode(run(test::captureOutcome(std::move(task)))); }
};

TEST_F(WindowsWlanWorkerTest, RoundTrips) {
    auto wlan = std::make_shared<SimulatedWlan>();
    auto worker = spawn(wlan);
    EXPECT_EQ(run(worker->request("state")), Value(ValueMap{{"canJoin", true}}));
    EXPECT_EQ(codeOf(worker->request("unknown")), "INVALID");
    ValueMap noToken = joinBody();
    // A token that is a number instead of text is refused as INVALID and claims nothing, as the
    // joins below show.
    noToken.set("token", 7);
    EXPECT_EQ(codeOf(worker->request("join", noToken)), "INVALID");
    // An unconfirmed join fails and still holds the session until "stop".
    EXPECT_EQ(codeOf(worker->request("join", joinBody(false))), "UNAVAILABLE");
    EXPECT_EQ(codeOf(worker->request("join", joinBody())), "BUSY");
    // A stop with a foreign token ends without an error but releases nothing, so the next join is
    // still BUSY.
    run(worker->request("stop", ValueMap{{"token", std::string(24, 'O')}}));
    EXPECT_EQ(codeOf(worker->request("join", joinBody())), "BUSY");
    // The owner's token frees the worker for a new join.
    run(worker->request("stop", ValueMap{{"token", kWlanToken}}));
    EXPECT_EQ(run(worker->request("join", joinBody())), Value(ValueMap{{"sourceAddress", "192.168.49.2"}}));
    run(worker->close());
    EXPECT_EQ(codeOf(worker->request("state")), "CLOSED");
    const auto calls = wlan->callLog();
    // The worker is closed while joined; whatever it does to the Wi-Fi must come before it closes
    // the WLAN.
    EXPECT_EQ(calls.back(), "close");
}

TEST_F(WindowsWlanWorkerTest, OutsideWindowsTheWlanIsUnavailable) {
    // Spawned without a factory, the worker still starts; the missing WLAN shows up as a failure
    // of each request.
    auto worker = run(WindowsWlanWorker::spawn());
    EXPECT_EQ(codeOf(worker->request("state")), "UNAVAILABLE");
    EXPECT_EQ(codeOf(worker->request("join", joinBody())), "UNAVAILABLE");
    run(worker->close());
}

TEST_F(WindowsWlanWorkerTest, AWorkerThatDiesFailsWhatWaitsWithWorker) {
    auto wlan = std::make_shared<SimulatedWlan>();
    // Keeps the join waiting for association for the whole test.
    wlan->associateAfter = 1'000'000;
    auto worker = spawn(wlan);
    auto joining = SharedResult<Value>::fromTask(worker->request("join", joinBody()));
    // The connect in the log proves the join is under way; ending the thread earlier could test a
    // request not yet begun.
    ASSERT_TRUE(run(wlanWaitUntil([&] {
        const auto calls = wlan->callLog();
        return std::count(calls.begin(), calls.end(), "connectTemporary " + kWlanToken) == 1;
    })));
    worker->endWorkerThread();
    EXPECT_EQ(failureCode(run(test::captureOutcome(joining))), "WORKER");
    EXPECT_TRUE(worker->isClosed());
    // WORKER is for requests that were waiting when the thread ended; later ones get CLOSED.
    EXPECT_EQ(codeOf(worker->request("state")), "CLOSED");
    // Closing must still complete when the thread is already gone.
    run(worker->close());
}

TEST_F(WindowsWlanWorkerTest, DisposeDuringAStartRestoresTheWifiBeforeItsReply) {
    auto wlan = std::make_shared<SimulatedWlan>();
    wlan->associateAfter = 1'000'000;
    auto worker = spawn(wlan);
    auto joining = SharedResult<Value>::fromTask(worker->request("join", joinBody()));
    // Two entries, "interfaces" and "connectTemporary", mean the join is now polling for its
    // association.
    ASSERT_TRUE(run(wlanWaitUntil([&] { return wlan->callLog().size() == 2; })));
    run(worker->close());
    // UNAVAILABLE, not WORKER or CLOSED: the cancelled join is still answered while the worker
    // shuts down in order.
    EXPECT_EQ(failureCode(run(test::captureOutcome(joining))), "UNAVAILABLE");
    EXPECT_EQ(wlan->callLog(), (std::vector<std::string>{"interfaces", "connectTemporary " + kWlanToken, "disconnect",
                                                         "connectProfile Home", "close"}));
}

TEST_F(WindowsWlanWorkerTest, TheWindowsServiceJoinsByInterfaceAndNeverHosts) {
    auto wlan = std::make_shared<SimulatedWlan>();
    // The service gets its worker from this function, so the simulation takes the place of the
    // real WLAN beneath the full path.
    WindowsHotspotNative native([this, wlan]() -> QCoro::Task<std::shared_ptr<WindowsWlanWorker>> {
        co_return spawn(wlan);
    });
    EXPECT_EQ(run(native.state()), (HotspotNativeState{false, true}));
    test::expectTaskError<UnsupportedError>(native.host(kWlanToken), kWindowsDoesNotHost);
    const HotspotJoinedNetwork joined = run(native.join(kWlanToken, wlanHost()));
    EXPECT_EQ(joined.sourceAddress, "192.168.49.2");
    EXPECT_FALSE(joined.proxyPort.has_value());
    // The first join still holds the worker, whose BUSY reaches the caller as this StateError.
    test::expectTaskError<StateError>(native.join(kWlanToken, wlanHost()), kWindowsWlanUnavailableOrOwned);
    run(native.stop(kWlanToken));
    wlan->isPublic = false;
    test::expectTaskError<HotspotPermissionRequired>(native.join(kWlanToken, wlanHost()),
                                                     HotspotPermissionRequired::kMessage);
    // A join refused for its permission still holds the session, so it has to be stopped like a
    // successful one.
    run(native.stop(kWlanToken));
    run(native.close());
    EXPECT_TRUE(native.lostTokens().ended());

    PlatformChannels channels;
    // The factory's own service runs without a simulation here: its state falls back to the
    // default and a join fails as unavailable.
    auto onLinux = createHotspotNative(FastLanePlatform::windows, channels);
    EXPECT_EQ(run(onLinux->state()), HotspotNativeState{});
    test::expectTaskError<StateError>(onLinux->join(kWlanToken, wlanHost()), kWindowsWlanUnavailableOrOwned);
    run(onLinux->close());
}

// --- the temporary profile ----------------------------------------------------

TEST(WindowsWlanProfileTest, XmllintReadsTheTemporaryProfile) {
    const QString xmllint = QStandardPaths::findExecutable(QStringLiteral("xmllint"));
    if (xmllint.isEmpty()) GTEST_SKIP() << "xmllint (libxml2-utils) is not installed";
    // Holds all five characters that XML reserves, so a missed escape would break the document or
    // change the password read back.
    const std::string password = "a&b<c>\"d'e/f1";
    // The accented letter takes two bytes in UTF-8, which tells a byte-wise hex encoding from one
    // by characters.
    const HotspotParameters parameters("Caf\xc3\xa9 12", password, "192.168.49.1", 41000);
    const std::string profile = temporaryWindowsWlanProfile(kWlanToken, parameters);
    EXPECT_EQ(profile.find_first_of("\n\r\t"), std::string::npos);
    QTemporaryFile file;
    ASSERT_TRUE(file.open());
    file.write(profile.data(), static_cast<qint64>(profile.size()));
    // xmllint opens the file by name while it is still open here, so buffered bytes must be
    // written out first.
    file.flush();
    const auto xpath = [&](const char* path) {
        QProcess process;
        process.start(xmllint, {QStringLiteral("--xpath"), QString::fromUtf8(path), file.fileName()});
        process.waitForFinished();
        EXPECT_EQ(process.exitCode(), 0) << path << process.readAllStandardError().toStdString();
        std::string output = process.readAllStandardOutput().toStdString();
        // Drops the one newline xmllint ends its output with, so values compare exactly.
        if (!output.empty() && output.back() == '\n') output.pop_back();
        return output;
    };
    QProcess check;
    check.start(xmllint, {QStringLiteral("--noout"), file.fileName()});
    check.waitForFinished();
    EXPECT_EQ(check.exitCode(), 0) << check.readAllStandardError().toStdString();
    // The profile has a default namespace, so a plain element name in XPath would match nothing;
    // local-name() gets round that, and the namespace is checked separately below.
    EXPECT_EQ(xpath("string(/*[local-name()='WLANProfile']/*[local-name()='name'])"), "Ulvoxen-" + kWlanToken);
    // C, a, f are 43 61 66, the accented e is c3 a9, the space 20, and "12" is 31 32.
    EXPECT_EQ(xpath("string(//*[local-name()='SSID']/*[local-name()='hex'])"), "436166c3a9203132");
    EXPECT_EQ(xpath("string(//*[local-name()='keyMaterial'])"), password);
    EXPECT_EQ(xpath("string(//*[local-name()='authentication'])"), "WPA2PSK");
    EXPECT_EQ(xpath("namespace-uri(/*)"), "http://www.microsoft.com/networking/WLAN/profile/v1");
    test::expectError<FormatError>([&] { temporaryWindowsWlanProfile("short", parameters); },
                                   kInvalidTemporaryWifiProfileToken);
}

}  // namespace
}  // namespace ulvox
