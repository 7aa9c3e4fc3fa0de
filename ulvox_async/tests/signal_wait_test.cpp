// Waiting on broadcast streams (signals): the next emission's value, a
// time-out as std::nullopt, filters, emissions caught from arming on, a
// destroyed sender and cancellation.
#include "ulvox_async/signal_wait.h"

#include <memory>
#include <string>
#include <tuple>

#include "test_support/async_test.h"
#include "ulvox_async/tests/test_emitter.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;
using test::Emitter;

class SignalWaitTest : public test::AsyncTest {
protected:
    Emitter emitter;
};

TEST_F(SignalWaitTest, ValueOfTheNextEmission) {
    // The wait listens from the call on, not from the await, as the signals below are emitted
    // before anything is awaited. The result's shape follows the signal: a bare value for one
    // argument, a tuple for several, and for none just an optional that is set.
    auto single = nextEmission(&emitter, &Emitter::valueChanged, timers, 5s);
    auto several = nextEmission(&emitter, &Emitter::pair, timers, 5s);
    auto none = nextEmission(&emitter, &Emitter::pinged, timers, 5s);
    Q_EMIT emitter.valueChanged(7);
    Q_EMIT emitter.pair(1, std::string("one"));
    Q_EMIT emitter.pinged();
    Q_EMIT emitter.valueChanged(8);  // only the first emission counts
    EXPECT_EQ(run(std::move(single)), std::optional<int>(7));
    EXPECT_EQ(run(std::move(several)), std::optional(std::make_tuple(1, std::string("one"))));
    EXPECT_TRUE(run(std::move(none)).has_value());
    // The emission also ends the time-out: none of the three 5 s timers is left running.
    EXPECT_EQ(timers.activeTimerCount(), 0u);
}

TEST_F(SignalWaitTest, TimeOutYieldsNothingAndDisconnects) {
    auto task = nextEmission(&emitter, &Emitter::valueChanged, timers, 5s);
    advance(5s);
    EXPECT_EQ(run(std::move(task)), std::nullopt);
    EXPECT_EQ(emitter.valueChangedReceivers(), 0);
}

TEST_F(SignalWaitTest, FilterSkipsEmissionsItRefuses) {
    // The empty braces stand for a token that is not used here, so that the filter can follow it.
    // Of 1, 2 and 3, only 3 is greater than 2.
    auto task = nextEmission(&emitter, &Emitter::valueChanged, timers, 5s, {}, [](int value) { return value > 2; });
    Q_EMIT emitter.valueChanged(1);
    Q_EMIT emitter.valueChanged(2);
    Q_EMIT emitter.valueChanged(3);
    EXPECT_EQ(run(std::move(task)), std::optional<int>(3));
}

TEST_F(SignalWaitTest, ArmedWaitCatchesAnEmissionBeforeTheAwait) {
    // Connects when constructed, which lets a caller arm first and then take the step that causes
    // the signal. The emission is kept through settle() until wait() asks for it.
    NextEmission next(&emitter, &Emitter::valueChanged);
    Q_EMIT emitter.valueChanged(4);  // caused by the caller's own next step
    settle();
    EXPECT_TRUE(next.hasEmission());
    EXPECT_EQ(run(next.wait(timers, 1s)), std::optional<int>(4));
}

TEST_F(SignalWaitTest, UnawaitedArmedWaitDisconnects) {
    {
        NextEmission next(&emitter, &Emitter::valueChanged);
        // Shows that the connection existed, so that the zero after the block proves the
        // destructor removed it.
        EXPECT_EQ(emitter.valueChangedReceivers(), 1);
    }
    EXPECT_EQ(emitter.valueChangedReceivers(), 0);
}

TEST_F(SignalWaitTest, DestroyedSenderFailsTheWait) {
    auto sender = std::make_unique<Emitter>();
    auto task = nextEmission(sender.get(), &Emitter::valueChanged, timers, 5s);
    // No time is advanced after this: the wait has to fail because its sender went, not by running
    // into the 5 s limit.
    sender.reset();
    test::expectTaskError<StateError>(std::move(task), "Event source destroyed");
    EXPECT_EQ(timers.activeTimerCount(), 0u);
}

TEST_F(SignalWaitTest, CancelEndsTheWait) {
    CancellationSource source;
    auto task = nextEmission(&emitter, &Emitter::valueChanged, timers, 5s, source.token());
    // Cancelling surfaces as an error, unlike a time-out, which yields std::nullopt. Both leave no
    // receiver connected.
    source.cancel();
    test::expectTaskError<OperationCancelled>(std::move(task), "Operation cancelled");
    EXPECT_EQ(emitter.valueChangedReceivers(), 0);
}

}  // namespace
}  // namespace ulvox
