// The private transfer control between two in-process ends on virtual time:
// matching answers to requests, the answer memory, the rate limits both
// ways, the size bound, refusals and closing.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_protocol/transfer_control_message.h"
#include "ulvoxen_app/transport_service/channels/private_transfer_control.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;
using transport::PrivateTransferControl;

// A fixed start for the wall clock, so times derived from it are the same on each run.
const ProtocolTime kControlStart{std::chrono::seconds(1767225600)};

// Joins two controls directly: what one end sends is handed to the other's `receive`. Tests steer
// an end through its flags and read back its logs.
class TransferControlTest : public AsyncTest {
protected:
    struct End {
        std::string selfId;
        std::unique_ptr<PrivateTransferControl> control;
        // Filled before a send can fail or be withheld, so it counts attempts and not deliveries.
        std::vector<ValueMap> sent;
        // Method names, noted when the handler starts, even if it then waits at the gate.
        std::vector<std::string> handled;
        std::vector<std::string> errors;
        // Read at each permission question, so a test can add or remove a peer while a request is
        // under way.
        std::set<std::string> permitted{"alice", "bob"};
        End* other = nullptr;
        // When false, a map is logged but goes nowhere, which leaves the test free to make up the
        // answer.
        bool deliver = true;
        bool failSends = false;
        // The handler's answer; none answers with an empty body.
        std::function<std::optional<ValueMap>(const std::string& method, const ValueMap& body)> answer;
        // While set and pending, the handler waits for it.
        std::optional<SharedResult<void>> gate;
    };

    void SetUp() override {
        wire(alice, "alice", bob);
        wire(bob, "bob", alice);
    }

    void TearDown() override {
        // Both ends close while the base fixture can still run tasks.
        run(alice.control->close());
        run(bob.control->close());
        AsyncTest::TearDown();
    }

    // Gives the end a new control with an empty answer memory and fresh rate limits, but keeps its
    // logs, flags, gate and permitted peers. The hooks hold `end` by reference, so the `End` must
    // outlive its control.
    void wire(End& end, const std::string& selfId, End& other) {
        end.selfId = selfId;
        end.other = &other;
        PrivateTransferControl::Hooks hooks;
        hooks.timers = &timers;
        // Derived from the same timers that `advance` moves, so the wall clock and the timeouts
        // can't drift apart.
        hooks.clock = [this] {
            return kControlStart + std::chrono::duration_cast<std::chrono::microseconds>(timers.now());
        };
        hooks.permitted = [&end](const std::string& peerId) { return end.permitted.contains(peerId); };
        hooks.onError = [&end](std::exception_ptr error) {
            try {
                // An `exception_ptr` can only be read by throwing it again; the text is what the
                // tests compare.
                std::rethrow_exception(error);
            } catch (const std::exception& failure) {
                end.errors.emplace_back(failure.what());
            }
        };
        // The arguments are taken by value because the coroutine may be suspended after its
        // caller's arguments are gone. `end` is reached through the closure, so the closure must
        // outlive a waiting call.
        hooks.handler = [&end](std::string, std::string method, ValueMap body,
                               PrivateTransferControl::Current) -> QCoro::Task<std::optional<ValueMap>> {
            end.handled.push_back(method);
            if (end.gate) {
                // The copy shares its outcome with the gate, so `complete` on the original wakes
                // this call, and the coroutine doesn't depend on the optional while it waits.
                auto waiting = *end.gate;
                co_await waiting;
            }
            std::optional<ValueMap> answer;
            if (end.answer) answer = end.answer(method, body);
            co_return answer;
        };
        hooks.send = [&end](std::string peerId, ValueMap map) -> QCoro::Task<void> {
            (void)peerId;
            end.sent.push_back(map);
            // Thrown inside the coroutine, so it surfaces where the control awaits the send.
            if (end.failSends) throw StateError("Link down");
            if (end.deliver) {
                // The send ends only after the other end has taken the map, but `receive` doesn't
                // wait for a gated handler.
                auto receiving = end.other->control->receive(end.selfId, map);
                co_await receiving;
            }
        };
        end.control = std::make_unique<PrivateTransferControl>(std::move(hooks));
    }

    // Runs a request from `from` to the other end, advancing virtual time
    // until it ends.
    SharedResult<std::optional<ValueMap>> ask(End& from, const std::string& method, ValueMap body = {}) {
        auto result =
            SharedResult<std::optional<ValueMap>>::fromTask(from.control->request(from.other->selfId, method, body));
        // Runs what is ready without moving the clock. A request with no answer comes back
        // unfinished, and the test must advance the time itself.
        settle();
        return result;
    }

    // The result says whether the control claimed the map, not whether it was served: a malformed
    // or repeated request can be claimed and dropped. Settling afterwards lets the handler and its
    // answer finish before the test looks at the logs.
    bool receive(End& end, const std::string& from, ValueMap map) {
        const bool taken = run(end.control->receive(from, std::move(map)));
        settle();
        return taken;
    }

    // The map must carry a `fastLane` map, as the lookup is dereferenced unchecked.
    static const ValueMap& control(const ValueMap& map) { return *map.get("fastLane").map(); }

    End alice;
    End bob;
};

TEST_F(TransferControlTest, AnswerReachesTheRequesterInTheWireOrder) {
    bob.answer = [](const std::string&, const ValueMap& body) -> std::optional<ValueMap> {
        return ValueMap{{"echo", body.get("n")}};
    };
    auto result = ask(alice, "capabilities", ValueMap{{"n", 7}});
    ASSERT_TRUE(result.isFinished());
    EXPECT_EQ(result.value(), (ValueMap{{"echo", 7}}));

    ASSERT_EQ(alice.sent.size(), 1u);
    const ValueMap& request = alice.sent[0];
    // The id is made anew for each request, so the expected maps have to be built from the one
    // that was sent.
    const std::string id = *control(request).get("id").text();
    EXPECT_EQ(request, transferControlRequest(id, "capabilities", ValueMap{{"n", 7}}));
    ASSERT_EQ(bob.sent.size(), 1u);
    EXPECT_EQ(bob.sent[0], transferControlResponse(id, "capabilities", ValueMap{{"echo", 7}}));
    EXPECT_EQ(alice.control->pendingCount(), 0u);
}

TEST_F(TransferControlTest, RequestIdsAreFreshTokensWithoutPadding) {
    std::set<std::string> ids;
    // Ten is also the most the outgoing limit allows here, as no time passes between the requests;
    // one more round would be throttled.
    for (int i = 0; i < 10; ++i) {
        auto result = ask(alice, "capabilities");
        ASSERT_TRUE(result.isFinished());
        const std::string id = *control(alice.sent.back()).get("id").text();
        EXPECT_EQ(id.size(), 24u);
        EXPECT_TRUE(isToken(id)) << id;
        EXPECT_EQ(id.find('='), std::string::npos);
        // The id travels a second time as the ping's timestamp. A plain pong that returns it can
        // thus be matched to its request.
        EXPECT_EQ(*alice.sent.back().get("payload")["timestamp"].text(), id);
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 10u);
}

TEST_F(TransferControlTest, MapsThatAreNotControlOrCarryABadHeader) {
    const std::string id = newToken();
    // Starts from a valid request and replaces single header entries, so each case built with it
    // has one deviation to blame.
    const auto withControl = [&id](ValueMap changes) {
        ValueMap map = transferControlRequest(id, "capabilities", {});
        ValueMap fastLane = *map.get("fastLane").map();
        for (const auto& [key, value] : changes) fastLane.set(key, value);
        map.set("fastLane", fastLane);
        return map;
    };
    struct Case {
        const char* name;
        ValueMap map;
        bool taken;
        // How many times the handler runs, and equally how many answers go out.
        std::size_t served;
    };
    // A wrong version or id means the map isn't taken at all. With a sound version and id, a bad
    // kind, method or body is taken but goes no further. The id with padding keeps its 24
    // characters, so the "=" and not the length rules it out, and a method may have 64 characters
    // but not 65.
    const std::vector<Case> cases = {
        {"chat", ValueMap{{"type", "chat"}, {"payload", ValueMap{}}}, false, 0},
        {"control not a map", ValueMap{{"type", "ping"}, {"fastLane", "x"}}, false, 0},
        {"version 2", withControl({{"version", 2}}), false, 0},
        {"version as text", withControl({{"version", "1"}}), false, 0},
        {"id of 23 characters", withControl({{"id", id.substr(1)}}), false, 0},
        {"id with padding", withControl({{"id", id.substr(1) + "="}}), false, 0},
        {"kind of neither", withControl({{"kind", "notice"}}), true, 0},
        {"method of 65 characters", withControl({{"method", std::string(65, 'm')}}), true, 0},
        {"method of 64 characters", withControl({{"method", std::string(64, 'm')}}), true, 1},
        {"body not a map", withControl({{"body", Value::List{}}}), true, 0},
        {"body with a number key", withControl({{"body", ValueMap{{1, "x"}}}}), true, 0},
        {"huge body", withControl({{"body", ValueMap{{"blob", std::string(7000, 'x')}}}}), true, 0},
        {"pong of no request", ValueMap{{"type", "pong"}, {"payload", ValueMap{{"timestamp", id}}}}, false, 0},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        bob.handled.clear();
        bob.sent.clear();
        EXPECT_EQ(receive(bob, "alice", item.map), item.taken);
        EXPECT_EQ(bob.handled.size(), item.served);
        EXPECT_EQ(bob.sent.size(), item.served);
        // Each case is a fresh request id.
        run(bob.control->close());
        // The cases share one `id`, so a control that remembered it could mistake a later case for
        // a repeat. The new one starts without memory.
        wire(bob, "bob", alice);
    }
}

TEST_F(TransferControlTest, ARepeatedRequestIsServedOnceWithinTheMinute) {
    struct Case {
        std::chrono::milliseconds gap;
        std::size_t served;
    };
    // The memory ends exactly at the minute: after 59999 ms the repeat is still recognized and
    // dropped, at 60 s it is served as new.
    for (const Case item : {Case{1s, 1}, Case{59999ms, 1}, Case{60s, 2}}) {
        SCOPED_TRACE(item.gap.count());
        wire(bob, "bob", alice);
        const ValueMap map = transferControlRequest(newToken(), "capabilities", {});
        EXPECT_TRUE(receive(bob, "alice", map));
        advance(item.gap);
        EXPECT_TRUE(receive(bob, "alice", map));
        EXPECT_EQ(bob.handled.size(), item.served);
        EXPECT_EQ(bob.sent.size(), item.served);
        bob.handled.clear();
        bob.sent.clear();
        run(bob.control->close());
    }
    // The loop closed its last control, so `TearDown` gets an open one.
    wire(bob, "bob", alice);
}

TEST_F(TransferControlTest, ARequestBeingServedIsNotServedAgain) {
    bob.gate.emplace();
    const ValueMap map = transferControlRequest(newToken(), "fileInventory", {});
    // Returns although the handler is still held at the gate, which makes it possible to send the
    // repeat while the first is being served.
    EXPECT_TRUE(receive(bob, "alice", map));
    EXPECT_TRUE(receive(bob, "alice", map));
    EXPECT_EQ(bob.handled.size(), 1u);
    bob.gate->complete();
    settle();
    // Opening the gate yields one answer for the two deliveries.
    EXPECT_EQ(bob.sent.size(), 1u);
}

TEST_F(TransferControlTest, AResponseOfAnotherMethodIsIgnoredUntilTheTimeOut) {
    alice.deliver = false;
    auto result = ask(alice, "fileInventory");
    const std::string id = *control(alice.sent[0]).get("id").text();
    // The id fits but the method doesn't: the map is taken, yet the request goes on waiting.
    EXPECT_TRUE(receive(alice, "bob", transferControlResponse(id, "fileReady", ValueMap{{"x", 1}})));
    // The right answer from another peer is not this request's answer either.
    alice.permitted.insert("eve");
    // Eve has to be permitted first; otherwise the missing permission, not the wrong sender, could
    // explain why her answer doesn't count.
    EXPECT_TRUE(receive(alice, "eve", transferControlResponse(id, "fileInventory", ValueMap{{"x", 1}})));
    // The limit is 10 s from the request: 9999 ms leave it waiting and one more millisecond ends
    // it. The two stray answers didn't extend it.
    advance(9999ms);
    EXPECT_FALSE(result.isFinished());
    advance(1ms);
    settle();
    ASSERT_TRUE(result.isFinished());
    expectError<TimeoutError>([&] { result.value(); }, kPrivateTransferControlTimedOut);
    EXPECT_EQ(alice.control->pendingCount(), 0u);
}

TEST_F(TransferControlTest, RetryAfterOutsideItsBoundsIsNoRefusal) {
    struct Case {
        Value retryAfter;
        std::optional<std::chrono::milliseconds> refused;
    };
    // Both bounds count as refusals, so 0 and 60000 throw. 60001, -1 and the text "5" are passed
    // over, and the map is then read as an ordinary answer.
    const std::vector<Case> cases = {
        {0, 0ms}, {60000, 60000ms}, {60001, std::nullopt}, {-1, std::nullopt}, {"5", std::nullopt}};
    for (const Case& item : cases) {
        SCOPED_TRACE(item.retryAfter.debugString());
        alice.deliver = false;
        auto result = ask(alice, "capabilities");
        const std::string id = *control(alice.sent.back()).get("id").text();
        // The body is there to tell the two readings apart: it comes back as the value when the
        // retry time is ignored.
        ValueMap answer = transferControlResponse(id, "capabilities", ValueMap{{"ok", true}});
        ValueMap fastLane = *answer.get("fastLane").map();
        fastLane.append("retryAfterMs", item.retryAfter);
        answer.set("fastLane", fastLane);
        EXPECT_TRUE(receive(alice, "bob", answer));
        ASSERT_TRUE(result.isFinished());
        if (item.refused) {
            try {
                result.value();
                ADD_FAILURE() << "not refused";
            } catch (const PrivateTransferControlThrottled& error) {
                EXPECT_EQ(error.retryAfter(), *item.refused);
            }
        } else {
            EXPECT_EQ(result.value(), (ValueMap{{"ok", true}}));
        }
    }
}

TEST_F(TransferControlTest, APlainPongEndsTheRequestWithoutAnswer) {
    alice.deliver = false;
    auto result = ask(alice, "capabilities");
    const std::string id = *control(alice.sent[0]).get("id").text();
    const ValueMap pong{{"type", "pong"}, {"payload", ValueMap{{"timestamp", id}}}};
    // Carries the right id but comes from a peer that wasn't asked, so it isn't taken and the
    // request stays open.
    EXPECT_FALSE(receive(alice, "eve", pong));
    EXPECT_FALSE(result.isFinished());
    EXPECT_TRUE(receive(alice, "bob", pong));
    ASSERT_TRUE(result.isFinished());
    // No value at all, in contrast to a handler without an answer, whose reply has an empty body.
    EXPECT_EQ(result.value(), std::nullopt);
}

TEST_F(TransferControlTest, TheEleventhRequestOfAPeerIsRefusedWithTheExactRetryTime) {
    std::vector<std::string> ids;
    for (int i = 0; i < 10; ++i) {
        // A fresh id each time, since a repeated one would be dropped as known and not exercise
        // the limit.
        ids.push_back(newToken());
        EXPECT_TRUE(receive(bob, "alice", transferControlRequest(ids.back(), "capabilities", {})));
        advance(1s);
    }
    // Ten claims at 0 s to 9 s; now is 10 s, so the oldest ages out at 60 s.
    advance(500ms);
    const std::string eleventh = newToken();
    EXPECT_TRUE(receive(bob, "alice", transferControlRequest(eleventh, "fileInventory", {})));
    EXPECT_EQ(bob.handled.size(), 10u);
    ASSERT_EQ(bob.sent.size(), 11u);
    // The clock stands at 10.5 s and the first claim leaves the window at 60 s, so 60000 - 10500 =
    // 49500 ms. The refusal is sent without calling the handler, hence 11 maps sent for 10
    // handled.
    EXPECT_EQ(bob.sent.back(), transferControlResponse(eleventh, "fileInventory", ValueMap{}, 49500));
    // The refusal is remembered like an answer.
    EXPECT_TRUE(receive(bob, "alice", transferControlRequest(eleventh, "fileInventory", {})));
    EXPECT_EQ(bob.sent.size(), 11u);
    // Another peer still has its own budget.
    EXPECT_FALSE(receive(bob, "carol", transferControlRequest(newToken(), "capabilities", {})));
    EXPECT_EQ(bob.handled.size(), 10u);
    bob.permitted.insert("carol");
    EXPECT_TRUE(receive(bob, "carol", transferControlRequest(newToken(), "capabilities", {})));
    EXPECT_EQ(bob.handled.size(), 11u);
}

TEST_F(TransferControlTest, TheOutgoingBudgetRefusesTheEleventhRequest) {
    for (int i = 0; i < 10; ++i) {
        auto result = ask(alice, "capabilities");
        // These requests were all answered, and they still count: an answer doesn't give the
        // budget back.
        ASSERT_TRUE(result.isFinished());
        advance(2s);
    }
    try {
        run(alice.control->request("bob", "capabilities", {}));
        ADD_FAILURE() << "not throttled";
    } catch (const PrivateTransferControlThrottled& error) {
        // The requests went out at 0 s to 18 s and the clock is at 20 s, so the first one frees
        // its place after another 40 s.
        EXPECT_EQ(error.retryAfter(), 40000ms);
    }
}

TEST_F(TransferControlTest, TheSizeBoundHoldsBothWays) {
    expectTaskError<FormatError>(
        alice.control->request("bob", "capabilities", ValueMap{{"blob", std::string(6200, 'x')}}),
        kOversizedTransferControl);
    // The size is checked before anything goes out, and the refused request leaves no pending
    // entry behind.
    EXPECT_TRUE(alice.sent.empty());
    EXPECT_EQ(alice.control->pendingCount(), 0u);

    // An oversized answer is not sent, and the request stays unanswered.
    bob.answer = [](const std::string&, const ValueMap&) -> std::optional<ValueMap> {
        return ValueMap{{"blob", std::string(6200, 'x')}};
    };
    const ValueMap map = transferControlRequest(newToken(), "capabilities", {});
    EXPECT_TRUE(receive(bob, "alice", map));
    EXPECT_TRUE(bob.sent.empty());
    // The requester isn't told; the failure shows up only in the answering end's error hook.
    EXPECT_EQ(bob.errors, std::vector<std::string>{kOversizedTransferControl});
    bob.answer = {};
    // The very same map is served this time, because an answer that was too large to send isn't
    // remembered.
    EXPECT_TRUE(receive(bob, "alice", map));
    EXPECT_EQ(bob.sent.size(), 1u);
}

TEST_F(TransferControlTest, AFailedSendFailsTheRequestAndAFailedAnswerIsRemembered) {
    alice.failSends = true;
    // The sender's own failure reaches the caller directly, and the pending entry is removed.
    expectTaskError<StateError>(alice.control->request("bob", "capabilities", {}), "Link down");
    EXPECT_EQ(alice.control->pendingCount(), 0u);

    bob.failSends = true;
    const ValueMap map = transferControlRequest(newToken(), "capabilities", {});
    EXPECT_TRUE(receive(bob, "alice", map));
    EXPECT_EQ(bob.errors, std::vector<std::string>{"Link down"});
    EXPECT_TRUE(receive(bob, "alice", map));
    // Unlike the oversized answer, one whose send failed counts as given, so the repeat doesn't
    // reach the handler again.
    EXPECT_EQ(bob.handled.size(), 1u);
}

TEST_F(TransferControlTest, ClosingEndsWaitingRequestsAndRefusesNewOnes) {
    alice.deliver = false;
    auto result = ask(alice, "capabilities");
    EXPECT_FALSE(result.isFinished());
    // Ends the waiting request without any time passing. It fails with the closed error, while a
    // request made afterwards fails as unavailable, so the two can be told apart.
    alice.control->beginClose();
    settle();
    ASSERT_TRUE(result.isFinished());
    expectError<StateError>([&] { result.value(); }, transport::kPrivateControlClosed);
    expectTaskError<StateError>(alice.control->request("bob", "capabilities", {}), kPrivateTransferControlUnavailable);
    EXPECT_FALSE(receive(alice, "bob", transferControlRequest(newToken(), "capabilities", {})));
}

TEST_F(TransferControlTest, APeerThatIsNotPermittedIsNeitherAskedNorServed) {
    // The same permission guards both directions, so Alice can neither ask Bob nor be asked by
    // him.
    alice.permitted.erase("bob");
    expectTaskError<StateError>(alice.control->request("bob", "capabilities", {}), kPrivateTransferControlUnavailable);
    EXPECT_FALSE(receive(alice, "bob", transferControlRequest(newToken(), "capabilities", {})));
    // A current check that fails keeps the map from being taken.
    const bool taken = run(
        bob.control->receive("alice", transferControlRequest(newToken(), "capabilities", {}), [] { return false; }));
    // Bob still permits Alice, so this refusal comes from the failing check alone.
    EXPECT_FALSE(taken);
}

TEST_F(TransferControlTest, AServiceThatLosesItsPeerMidwayDoesNotAnswer) {
    bob.gate.emplace();
    EXPECT_TRUE(receive(bob, "alice", transferControlRequest(newToken(), "capabilities", {})));
    // Withdrawn while the handler waits, so it must come before the gate opens. The request had
    // already been accepted; permission is needed again when the answer is due.
    bob.permitted.erase("alice");
    bob.gate->complete();
    settle();
    EXPECT_TRUE(bob.sent.empty());
}

}  // namespace
}  // namespace ulvox::test
