// The seeker's search client on virtual time: acknowledgements (refusing,
// late, repeated, from another key), probes and their replies, the 20-second
// life of a session and of its stop, renewals, the end of the sequence
// space, replacing a contact's search, the limits, one timer for all, the
// feedback and ultra-wideband hooks of a session.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/mesh/mesh_link_types.h"
#include "ulvoxen_app/finding/search/finding_search_client.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox::finding {

// Drives a FindingSearchClient through fake ports, a virtual clock and a recorded wire. The
// fixture gives the client a contact port whose send lands in Wire; a test then feeds hand-built
// acknowledgements and probe replies back through receive and reads the outcome from the session,
// the client's counters and the fakes. Sends are started asynchronously, so settle() has to run
// before their messages can be counted, and advance() moves timers and clock together because the
// clock is built on the same timer factory. The class below writes two private session fields,
// which spares a test the walk through the whole sequence space.
class FindingSeekerTestAccess {
public:
    static void setSequence(FindingSeekerSession& session, std::int64_t sequence) {
        session.m_sequence = sequence;
        // Rebuilt after the sequence is set, so that the search waiting to go out carries the new
        // number and not the old one.
        session.m_pendingSearch = session.control(FindingMethod::search);
    }
};

namespace seeker_cases {
namespace {

using namespace std::chrono_literals;
using ulvox::test::expectError;

// 64 lower-case characters; BoundsAndAdmission swaps the first for a capital and expects the
// constructor to refuse the result.
const std::string kAccount(64, 'a');
// Grant and ticket are 24 characters long, the length numbered() pads to as well.
const std::string kGrant = "GrantGrantGrantGrantGran";
const std::string kTicket = "TicketTicketTicketTicket";

// Pads the stem with zeros to 24 characters and writes the number over the last of them: "Probe"
// and 12 give "Probe", seventeen zeros and "12". The stem must not be longer than 24 characters,
// since the subtraction is unsigned.
std::string numbered(const char* stem, int n) {
    std::string id = std::string(stem) + std::string(24 - std::string(stem).size(), '0');
    const std::string digits = std::to_string(n);
    id.replace(id.size() - digits.size(), digits.size(), digits);
    return id;
}

class Reporter final : public FindingErrorReporter {
public:
    void report(std::exception_ptr error) noexcept override {
        try {
            // An exception_ptr does not give out its text, so the error is thrown again to read
            // it. Errors are expected to derive from std::exception; another type would leave a
            // noexcept function and end the process.
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            messages.emplace_back(e.what());
        }
    }
    std::vector<std::string> messages;
};

// A captured signal that a test steers through value and renewable and watches through renewals
// and closed.
class Signal final : public FindingSeekerSignal {
public:
    bool renew(const MeshDirectIngress&) override {
        // Counted before the answer is given, so renewals tells how often the client asked, not
        // how often it succeeded.
        ++renewals;
        return renewable;
    }
    std::optional<FindingSignalReading> reading() override { return value; }
    void close() override { closed = true; }

    std::optional<FindingSignalReading> value = FindingSignalReading{FindingSignalBand::warm,
                                                                     FindingSignalTrend::steady, 0us};
    bool renewable = true;
    int renewals = 0;
    bool closed = false;
};

class Radio final : public FindingSeekerRadio {
public:
    void close() override { closed = true; }
    bool closed = false;
};

// Keeps each signal, scan and role it hands out, so a test can count the openings and see later
// whether the client closed them. The checks passed along with a request are ignored.
class Ports final : public FindingSeekerPorts {
public:
    bool profileCurrent() override { return profile; }
    FindingAccessRevision accessRevision(const std::string& peer) override {
        FindingAccessRevision revision;
        // A peer that was not set yet is inserted with 0, so it reads as revision 0, and a later
        // access[peer] = 7 counts as a change.
        revision.conversation = access[peer];
        return revision;
    }
    std::shared_ptr<FindingSeekerSignal> captureSignal(const FindingContactPort&, std::function<bool()>) override {
        signals.push_back(std::make_shared<Signal>());
        return signals.back();
    }
    std::shared_ptr<FindingSeekerRadio> openScan(std::function<bool()>) override {
        if (failScan) throw StateError("Finding scan unavailable");
        scans.push_back(std::make_shared<Radio>());
        return scans.back();
    }
    std::shared_ptr<FindingSeekerRadio> openRole(const FindingContactPort&, std::function<bool()>) override {
        if (failRole) throw StateError("Finding role unavailable");
        roles.push_back(std::make_shared<Radio>());
        return roles.back();
    }
    std::function<void()> watchSignals(std::function<void()> changed) override {
        watcher = std::move(changed);
        // The returned function ends the watch and refers to the ports, which therefore have to
        // outlive whoever holds it.
        return [this] { watcher = nullptr; };
    }

    bool profile = true;
    std::map<std::string, std::uint64_t> access;
    std::vector<std::shared_ptr<Signal>> signals;
    std::vector<std::shared_ptr<Radio>> scans;
    std::vector<std::shared_ptr<Radio>> roles;
    bool failScan = false;
    bool failRole = false;
    std::function<void()> watcher;
};

// What the ports sent, and how sends fail.
struct Wire {
    struct Sent {
        std::string peer;
        FindingControl control;
        ProtocolTime at;
    };
    std::vector<Sent> sent;
    // The time of each stop handed to send, including those that then fail; sent holds only what
    // went through.
    std::vector<ProtocolTime> stopAttempts;
    bool failStops = false;
    // Probes can fail in two ways because the client treats them differently: a missing direct
    // route is passed over in silence, another error is reported.
    bool failProbesNoRoute = false;
    bool failProbesOtherwise = false;
    // Answers every search with a granting acknowledgement.
    FindingSearchClient* acknowledge = nullptr;

    // Keeps the order of sending, so [0] is the first control of that method and back() the
    // latest. Both need at least one match.
    std::vector<FindingControl> of(FindingMethod method) const {
        std::vector<FindingControl> out;
        for (const auto& s : sent) {
            if (s.control.method() == method) out.push_back(s.control);
        }
        return out;
    }
};

class FindingSearchClientTest : public ulvox::test::AsyncTest {
protected:
    FindingSearchClientTest() {
        // The token source counts up, so the first probe carries numbered("Probe", 1) as its
        // challenge, which a test can predict.
        client = std::make_unique<FindingSearchClient>(ports, timers, [this] { return clock.now(); }, kAccount,
                                                       reporter, [this] { return numbered("Probe", ++tokens); });
    }
    void TearDown() override {
        // The client is disposed of and destroyed while the timers, ports and reporter it refers
        // to still exist.
        ulvox::test::runTask(client->dispose());
        client.reset();
        AsyncTest::TearDown();
    }

    // Builds a fresh port at each call, so a test can hand receive one that differs in a single
    // point, such as the key, and see whether the client notices.
    FindingContactPort port(const std::string& peer, const std::string& key = std::string(64, 'b')) {
        FindingContactPort out;
        out.peerId = peer;
        out.fingerprint = key;
        // Looks the peer up at each call, so a name added to refused also takes effect on ports
        // already handed out.
        out.allowed = [this, peer] { return !refused.contains(peer); };
        Wire* sink = &wire;
        ProtocolClock* at = &clock;
        // The address of the pointer is captured, not its value, so acknowledge is read at the
        // time of each send.
        FindingSearchClient** target = &sink->acknowledge;
        // There is no co_await inside, so the body runs to its end within the call and does not
        // outlive its captures. A throw is kept in the task and surfaces where that is awaited.
        out.send = [sink, at, peer, target, this](FindingControl control,
                                                  std::function<bool()>) -> QCoro::Task<void> {
            if (control.method() == FindingMethod::stop) {
                sink->stopAttempts.push_back(at->now());
                if (sink->failStops) throw StateError("Finding route unavailable");
            }
            if (control.method() == FindingMethod::probe) {
                if (sink->failProbesNoRoute) throw MeshDirectRouteUnavailable();
                if (sink->failProbesOtherwise) throw StateError("Finding direct send retired");
            }
            sink->sent.push_back({peer, control, at->now()});
            // The acknowledgement arrives from inside the send of its own search, so the client
            // has to take an answer before that send has returned.
            if (*target && control.method() == FindingMethod::search) {
                (*target)->receive(this->port(peer), ack(control, true));
            }
            co_return;
        };
        return out;
    }

    // Mirrors the id, revision, sequence and grant of the search, so it matches that search by
    // construction; a stale acknowledgement is made by passing an older search.
    static FindingControl ack(const FindingControl& search, bool state) {
        FindingControlFields fields;
        fields.sequence = search.sequence();
        fields.grant = search.grant();
        fields.state = state;
        return FindingControl(search.id(), FindingMethod::searchAck, search.revision(), fields);
    }
    static FindingControl reply(const FindingControl& probe, std::optional<std::string> challenge = std::nullopt) {
        FindingControlFields fields;
        fields.sequence = probe.sequence();
        fields.grant = probe.grant();
        // The probe must carry a challenge even when another one is given, because the argument of
        // value_or is evaluated in either case.
        fields.challenge = challenge.value_or(*probe.challenge());
        return FindingControl(probe.id(), FindingMethod::probeReply, probe.revision(), fields);
    }

    std::shared_ptr<FindingSeekerSession> begin(const std::string& peer = "alice", std::string id = kTicket) {
        auto session = client->start(port(peer), [] { return true; }, kGrant, 3, std::move(id));
        // Lets the first search go out, so on return the wire holds it at sequence 0 and nothing
        // is pending.
        settle();
        return session;
    }

    // A session acknowledged at sequence 0 and probed.
    std::shared_ptr<FindingSeekerSession> probed(const std::string& peer = "alice") {
        auto session = begin(peer);
        EXPECT_TRUE(client->receive(port(peer), ack(session->control(FindingMethod::search), true)));
        settle();
        // The last probe on the wire belongs to this session, because the acknowledgement just
        // above caused it.
        EXPECT_TRUE(client->receive(port(peer), reply(wire.of(FindingMethod::probe).back())));
        return session;
    }

    // The base time is a constant, so the difference between two readings comes from the virtual
    // timers alone: after advance(10s) a reading is 10 seconds later.
    ProtocolClock clock = makeProtocolClock(timers, [] { return ProtocolTime(std::chrono::hours(500000)); });
    Ports ports;
    Reporter reporter;
    Wire wire;
    std::set<std::string> refused;
    int tokens = 0;
    std::unique_ptr<FindingSearchClient> client;
};

// Each refusal is caused by one thing at a time: the port, the caller's check, the profile, the
// id. None of them may leave a session behind, which the empty list near the end shows for all at
// once.
TEST_F(FindingSearchClientTest, BoundsAndAdmission) {
    expectError<ArgumentError>(
        [&] { FindingSearchClient(ports, timers, [this] { return clock.now(); }, "A" + kAccount.substr(1), reporter); },
        kInvalidFindingSeekerBounds);
    refused.insert("alice");
    EXPECT_THROW(client->start(port("alice"), [] { return true; }, kGrant, 3, kTicket), FeatureAdmissionCancelled);
    EXPECT_THROW(client->start(port("bob"), [] { return false; }, kGrant, 3, kTicket), FeatureAdmissionCancelled);
    ports.profile = false;
    EXPECT_THROW(client->start(port("bob"), [] { return true; }, kGrant, 3, kTicket), FeatureAdmissionCancelled);
    // With the profile current again, the malformed id is all that is left to refuse.
    ports.profile = true;
    expectError<FormatError>([&] { client->start(port("bob"), [] { return true; }, kGrant, 3, "short"); },
                             "Invalid inventory ID");
    EXPECT_TRUE(client->sessions().empty());
    // A control of the wrong method is a caller's error and throws, whereas a stale or foreign
    // response only makes receive return false.
    expectError<ArgumentError>(
        [&] { client->receive(port("bob"), FindingControl(kTicket, FindingMethod::query, 0)); },
        kNotAFindingSearchResponse);
}

TEST_F(FindingSearchClientTest, StartSendsTheFirstSearchAndHoldsAScan) {
    const auto session = begin();
    ASSERT_EQ(wire.of(FindingMethod::search).size(), 1u);
    const auto search = wire.of(FindingMethod::search)[0];
    EXPECT_EQ(search.id(), kTicket);
    EXPECT_EQ(search.grant(), kGrant);
    EXPECT_EQ(search.revision(), 3u);
    EXPECT_EQ(search.sequence(), 0u);
    EXPECT_TRUE(session->holdsScan());
    EXPECT_FALSE(session->pendingSearch());
    // -1 stands for no acknowledgement, since 0 is a real sequence, that of the first search.
    EXPECT_EQ(session->acknowledged(), -1);
    EXPECT_EQ(session->remaining(), 20s);
}

TEST_F(FindingSearchClientTest, ARefusingAcknowledgementEndsTheSessionAsDenied) {
    const auto session = begin();
    // A refusal is a valid response, so receive returns true although the session ends with it.
    EXPECT_TRUE(client->receive(port("alice"), ack(session->control(FindingMethod::search), false)));
    EXPECT_EQ(session->reason(), FindingSeekerEnd::denied);
    EXPECT_EQ(client->sessionOf("alice"), nullptr);
    // Slot and scan are given up within receive; only the stop has to wait for settle().
    EXPECT_TRUE(ports.scans[0]->closed);
    settle();
    const auto stops = wire.of(FindingMethod::stop);
    ASSERT_EQ(stops.size(), 1u);
    // The stop takes the number after the last search: 0 was the search, so 1 is the stop. A
    // receiver leaves a search at 0 running when the stop carries 0 too.
    EXPECT_EQ(stops[0].sequence(), 1u);
    EXPECT_EQ(stops[0].id(), kTicket);
    EXPECT_EQ(client->pendingStops(), 0u);
}

TEST_F(FindingSearchClientTest, AnAcknowledgementAfterTheDeadlineIsIgnored) {
    const auto session = begin();
    // Kept from before the renewal, because control() builds from the sequence the session has at
    // the time of the call.
    const auto first = session->control(FindingMethod::search);
    advance(20s);
    EXPECT_EQ(session->reason(), FindingSeekerEnd::expired);
    EXPECT_FALSE(client->receive(port("alice"), ack(first, true)));
    // An acknowledgement for the session's present sequence comes too late as well; an expired
    // session does not come back.
    EXPECT_FALSE(client->receive(port("alice"), ack(session->control(FindingMethod::search), true)));
    EXPECT_TRUE(wire.of(FindingMethod::probe).empty());
}

TEST_F(FindingSearchClientTest, OneProbePerAcknowledgedSequenceAndItsReplyCapturesTheSignal) {
    const auto session = begin();
    const auto search = session->control(FindingMethod::search);
    EXPECT_TRUE(client->receive(port("alice"), ack(search, true)));
    settle();
    // The repeated acknowledgement is still accepted, but sequence 0 has had its probe, so one
    // probe and one role remain.
    EXPECT_TRUE(client->receive(port("alice"), ack(search, true)));
    settle();
    ASSERT_EQ(wire.of(FindingMethod::probe).size(), 1u);
    EXPECT_EQ(ports.roles.size(), 1u);
    const auto probe = wire.of(FindingMethod::probe)[0];
    EXPECT_EQ(probe.challenge(), numbered("Probe", 1));
    EXPECT_EQ(session->acknowledged(), 0);

    // A wrong challenge, and a port under another key, count for nothing.
    EXPECT_FALSE(client->receive(port("alice"), reply(probe, numbered("Probe", 9))));
    EXPECT_FALSE(client->receive(port("alice", std::string(64, 'c')), reply(probe)));
    // Had this refusal counted, it would have ended the session as denied, and the valid reply
    // below would be turned away.
    EXPECT_FALSE(client->receive(port("alice", std::string(64, 'c')), ack(search, false)));
    EXPECT_FALSE(session->reading());

    EXPECT_TRUE(client->receive(port("alice"), reply(probe)));
    ASSERT_EQ(ports.signals.size(), 1u);
    EXPECT_EQ(session->reading()->band, FindingSignalBand::warm);
    // The second reply of the same probe is stale.
    EXPECT_FALSE(client->receive(port("alice"), reply(probe)));
    EXPECT_EQ(ports.signals.size(), 1u);
}

TEST_F(FindingSearchClientTest, ANewProbeReplyOverADirectLinkRenewsTheSignalOrCapturesAgain) {
    const auto session = probed();
    ASSERT_EQ(ports.signals.size(), 1u);
    // Runs one round: ten seconds on, the renewed search is acknowledged, a new probe goes out and
    // its reply arrives over a direct link. The acknowledgement also extends the session's life,
    // so the second round does not run into the 20 seconds.
    const auto reopen = [&](bool renewable) {
        ports.signals.back()->renewable = renewable;
        advance(10s);  // renewal, sequence 1
        EXPECT_TRUE(client->receive(port("alice"), ack(session->control(FindingMethod::search), true)));
        settle();
        auto direct = port("alice");
        // An empty ingress will do, since the fake signal's renew does not look at it.
        direct.ingress = MeshDirectIngress{};
        EXPECT_TRUE(client->receive(direct, reply(wire.of(FindingMethod::probe).back())));
    };
    reopen(true);
    EXPECT_EQ(ports.signals.size(), 1u);
    EXPECT_EQ(ports.signals[0]->renewals, 1);
    reopen(false);
    // The refused renewal closes the old signal and captures a second one; the session itself goes
    // on.
    ASSERT_EQ(ports.signals.size(), 2u);
    EXPECT_TRUE(ports.signals[0]->closed);
    EXPECT_TRUE(session->current());
}

TEST_F(FindingSearchClientTest, WithoutAcknowledgementASessionExpiresAtTwentySecondsDespiteItsRenewal) {
    const auto session = begin();
    advance(10s);
    ASSERT_EQ(wire.of(FindingMethod::search).size(), 2u);
    EXPECT_EQ(wire.of(FindingMethod::search)[1].sequence(), 1u);
    EXPECT_TRUE(session->current());
    // Sending a renewal does not extend the life by itself: without an acknowledgement the
    // deadline stays at 20 seconds after the start, so 10 are left.
    EXPECT_EQ(session->remaining(), 10s);
    // Pins the deadline to the millisecond: current at 19.999 seconds, over at 20.
    advance(9999ms);
    EXPECT_TRUE(session->current());
    advance(1ms);
    EXPECT_EQ(session->reason(), FindingSeekerEnd::expired);
    EXPECT_EQ(session->remaining(), 0us);
    EXPECT_EQ(wire.of(FindingMethod::stop).size(), 1u);
    // The two searches used 0 and 1, so the stop carries 2.
    EXPECT_EQ(wire.of(FindingMethod::stop)[0].sequence(), 2u);
}

TEST_F(FindingSearchClientTest, AcknowledgedRenewalsKeepTheSessionGoing) {
    wire.acknowledge = client.get();
    const auto session = begin();
    advance(60s);
    EXPECT_TRUE(session->current());
    // One renewal every 10 seconds makes six in 60, numbered 1 to 6. With the first search at 0
    // that is seven acknowledged sequences, hence seven probes, while the role opened for the
    // first is kept.
    EXPECT_EQ(session->sequence(), 6);
    EXPECT_EQ(session->acknowledged(), 6);
    EXPECT_EQ(wire.of(FindingMethod::probe).size(), 7u);
    EXPECT_EQ(ports.roles.size(), 1u);
}

TEST_F(FindingSearchClientTest, AnUndeliverableStopIsTriedAtZeroAndTenAndDroppedAtTwenty) {
    wire.failStops = true;
    const auto session = begin();
    const auto started = clock.now();
    client->stop(session);
    settle();
    EXPECT_EQ(client->pendingStops(), 1u);
    advance(10s);
    // The second attempt fell at 10 seconds. A third would be due at 20, but there the life of the
    // stop ends, so it is dropped untried.
    advance(9999ms);
    EXPECT_EQ(client->pendingStops(), 1u);
    advance(1ms);
    EXPECT_EQ(client->pendingStops(), 0u);
    ASSERT_EQ(wire.stopAttempts.size(), 2u);
    EXPECT_EQ(wire.stopAttempts[0] - started, 0us);
    EXPECT_EQ(wire.stopAttempts[1] - started, 10s);
    EXPECT_EQ(reporter.messages, (std::vector<std::string>{"Finding route unavailable", "Finding route unavailable"}));
    advance(30s);
    EXPECT_EQ(wire.stopAttempts.size(), 2u);
    // With no session and no queued stop left, the client must not keep a timer running.
    EXPECT_FALSE(client->timerArmed());
}

TEST_F(FindingSearchClientTest, TheLastSequenceEndsTheSessionWithoutAStop) {
    const auto session = begin();
    // At the highest counter a control can carry, the renewal at 10 seconds has no next number to
    // take. A stop would need one too, so the session ends with none queued.
    FindingSeekerTestAccess::setSequence(*session, FindingControl::kCounterMax);
    advance(10s);
    EXPECT_EQ(session->reason(), FindingSeekerEnd::local);
    EXPECT_EQ(client->pendingStops(), 0u);
    EXPECT_TRUE(wire.of(FindingMethod::stop).empty());
}

TEST_F(FindingSearchClientTest, StoppingTwiceQueuesOneStop) {
    const auto session = begin();
    client->stop(session);
    // The first stop settles the reason; the second call neither overwrites it with revoked nor
    // queues another stop.
    client->stop(session, FindingSeekerEnd::revoked);
    EXPECT_EQ(session->reason(), FindingSeekerEnd::local);
    EXPECT_EQ(client->pendingStops(), 1u);
    settle();
    EXPECT_EQ(wire.of(FindingMethod::stop).size(), 1u);
}

TEST_F(FindingSearchClientTest, AProbeWithoutDirectRouteIsQuietAndOtherFailuresAreReported) {
    wire.failProbesNoRoute = true;
    const auto quiet = begin("alice");
    EXPECT_TRUE(client->receive(port("alice"), ack(quiet->control(FindingMethod::search), true)));
    settle();
    EXPECT_TRUE(reporter.messages.empty());
    // The missing route costs only the probe: the session goes on and may probe again after its
    // next renewal.
    EXPECT_TRUE(quiet->current());
    wire.failProbesNoRoute = false;
    wire.failProbesOtherwise = true;
    // A second contact takes the other kind of failure, so the quiet session is left as it was.
    const auto session = begin("bob");
    EXPECT_TRUE(client->receive(port("bob"), ack(session->control(FindingMethod::search), true)));
    settle();
    EXPECT_EQ(reporter.messages, std::vector<std::string>{"Finding direct send retired"});
    // Not sent again before the next renewal.
    EXPECT_FALSE(session->pendingProbe());
}

TEST_F(FindingSearchClientTest, ASecondSearchStopsTheFirst) {
    const auto first = begin("alice", numbered("Ticket", 1));
    const auto second = begin("alice", numbered("Ticket", 2));
    EXPECT_EQ(first->reason(), FindingSeekerEnd::local);
    EXPECT_EQ(client->sessionOf("alice"), second);
    EXPECT_TRUE(second->current());
    const auto stops = wire.of(FindingMethod::stop);
    ASSERT_EQ(stops.size(), 1u);
    // The stop names the replaced ticket, so the contact can tell it from the search that follows.
    EXPECT_EQ(stops[0].id(), numbered("Ticket", 1));
    // The first session's checks no longer pass for its successor's slot.
    EXPECT_FALSE(first->current());
}

TEST_F(FindingSearchClientTest, SessionsAndQueuedStopsShareTheLimit) {
    wire.failStops = true;
    // One undelivered stop and 999 sessions make 1000 together, which is why the next start is
    // refused with only 999 sessions listed.
    begin("peer-stop");
    client->stop(client->sessionOf("peer-stop"));
    // The same ticket serves for every peer, since the sessions are told apart by peer and not by
    // id.
    for (int i = 0; i < 999; ++i) client->start(port("peer-" + std::to_string(i)), [] { return true; }, kGrant, 3, kTicket);
    EXPECT_EQ(client->sessions().size(), 999u);
    expectError<StateError>([&] { client->start(port("late"), [] { return true; }, kGrant, 3, kTicket); },
                            kFindingSearchesFull);
    EXPECT_EQ(client->sessionOf("late"), nullptr);
}

// A limit for each contact, apart from the shared thousand; without it one contact, restarted
// again and again, could fill that alone.
TEST_F(FindingSearchClientTest, APeerWithAHundredQueuedStopsCannotBeSearched) {
    wire.failStops = true;
    for (int i = 0; i < 100; ++i) {
        client->start(port("alice"), [] { return true; }, kGrant, 3, numbered("Ticket", i));
    }
    // Each start stopped its predecessor: 99 stops plus the running session.
    client->stop(client->sessionOf("alice"));
    EXPECT_EQ(client->pendingStops("alice"), 100u);
    expectError<StateError>([&] { client->start(port("alice"), [] { return true; }, kGrant, 3, kTicket); },
                            kFindingSearchesFull);
    // No virtual time passed between the starts, so all 100 stops reach the end of their 20
    // seconds together and the contact can be searched again.
    advance(20s);
    EXPECT_EQ(client->pendingStops("alice"), 0u);
    EXPECT_NO_THROW(client->start(port("alice"), [] { return true; }, kGrant, 3, kTicket));
}

TEST_F(FindingSearchClientTest, OneTimerWakesForTwoSessions) {
    wire.acknowledge = client.get();
    begin("alice");
    begin("bob");
    EXPECT_EQ(timers.activeTimerCount(), 1u);
    advance(60s);
    // Both sessions started at the same virtual time and renew at 10, 20 and so on up to 60
    // seconds. One wake-up serves both, giving 6 and not 12.
    EXPECT_EQ(client->wakeups(), 6u);
    EXPECT_EQ(client->sessions().size(), 2u);
    EXPECT_EQ(timers.activeTimerCount(), 1u);
}

TEST_F(FindingSearchClientTest, AChangedAccessRevisionRevokesTheSession) {
    const auto session = begin();
    ports.access["alice"] = 7;
    // Nothing tells the client of the change. Asking current() compares the revision with the one
    // from the start and revokes the session there and then, so this query changes state.
    EXPECT_FALSE(session->current());
    EXPECT_EQ(session->reason(), FindingSeekerEnd::revoked);
    EXPECT_EQ(client->pendingStops(), 1u);
}

TEST_F(FindingSearchClientTest, ARoleThatCannotOpenRevokesTheSession) {
    ports.failRole = true;
    const auto session = begin();
    // The acknowledgement itself is in order, but the role it calls for fails to open, so receive
    // returns false and the error goes to the reporter instead of the caller.
    EXPECT_FALSE(client->receive(port("alice"), ack(session->control(FindingMethod::search), true)));
    EXPECT_EQ(session->reason(), FindingSeekerEnd::revoked);
    EXPECT_EQ(reporter.messages, std::vector<std::string>{"Finding role unavailable"});
}

TEST_F(FindingSearchClientTest, AScanThatCannotOpenFailsTheStart) {
    ports.failScan = true;
    // The scan is opened within start, so its error reaches the caller directly, unlike that of a
    // role, and no session is kept.
    expectError<StateError>([&] { client->start(port("alice"), [] { return true; }, kGrant, 3, kTicket); },
                            "Finding scan unavailable");
    EXPECT_EQ(client->sessionOf("alice"), nullptr);
}

TEST_F(FindingSearchClientTest, FeedbackNeedsAnAcknowledgedSessionAndOneOwner) {
    const auto session = begin();
    // A running session is not enough: until the contact has granted the search, feedback is
    // refused.
    EXPECT_THROW(client->feedback(session, true, false), FeatureAdmissionCancelled);
    EXPECT_TRUE(client->receive(port("alice"), ack(session->control(FindingMethod::search), true)));
    const auto work = client->feedback(session, true, false);
    EXPECT_TRUE(work->current());
    EXPECT_EQ(work->peer(), "alice");
    EXPECT_EQ(work->id(), kTicket);
    EXPECT_TRUE(work->haptic());
    EXPECT_FALSE(work->sound());
    // From here a native object owns the feedback, so the next request is refused although it asks
    // for other settings.
    ASSERT_TRUE(work->bindNative(std::make_shared<int>(1), [] {}));
    expectError<StateError>([&] { client->feedback(session, true, true); }, kFindingFeedbackStillOwned);
    client->stop(session);
    EXPECT_TRUE(work->retired());
}

TEST_F(FindingSearchClientTest, OneUltraWidebandAttemptPerSessionReleasedAtItsStop) {
    std::vector<std::shared_ptr<FindingSeekerSession>> admitted;
    // Set before begin(), because the hook is called when a session is admitted.
    client->setSessionHook([&](const auto& session) { admitted.push_back(session); });
    const auto session = begin();
    ASSERT_EQ(admitted.size(), 1u);
    int released = 0;
    EXPECT_TRUE(session->claimUwbAttempt([&] { ++released; }));
    // The first claim uses up the attempt. This callback is dropped without being called, so the
    // stop below brings released to 1, not 2.
    EXPECT_FALSE(session->claimUwbAttempt([&] { ++released; }));
    client->stop(session);
    EXPECT_EQ(released, 1);
    EXPECT_FALSE(session->claimUwbAttempt([] {}));
}

TEST_F(FindingSearchClientTest, SignalChangesRefreshTheSessions) {
    const auto session = probed();
    ASSERT_TRUE(ports.watcher);
    // Changing the fake does not reach the client by itself; it reads the new value once the
    // watcher is called.
    ports.signals[0]->value = FindingSignalReading{FindingSignalBand::hot, FindingSignalTrend::strengthening, 0us};
    int changes = 0;
    QObject::connect(client.get(), &FindingSearchClient::changed, [&] { ++changes; });
    ports.watcher();
    EXPECT_GE(changes, 1);
    EXPECT_EQ(session->reading()->band, FindingSignalBand::hot);
}

}  // namespace
}  // namespace seeker_cases
}  // namespace ulvox::finding
