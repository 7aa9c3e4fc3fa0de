/*
 * Drives a LatchedGate through each way it can shut: a false answer, a throwing condition, a
 * question from inside its own condition, an empty condition and close(). Once shut, it must stay
 * so, for its copies too.
 */
#include "ulvox_async/latched_gate.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace ulvox {
namespace {

TEST(LatchedGateTest, ClosesForGoodOnFalseErrorOrReentry) {
    bool open = true;
    LatchedGate gate([&] { return open; }, "test");
    const LatchedGate copy = gate;
    EXPECT_TRUE(gate());
    EXPECT_TRUE(copy());
    open = false;
    EXPECT_FALSE(gate());
    open = true;
    EXPECT_FALSE(gate());
    // The condition is true again here, so only a latch shared with the original makes the copy
    // refuse.
    EXPECT_FALSE(copy());
    EXPECT_FALSE(copy.isOpen());

    LatchedGate throwing([]() -> bool { throw std::runtime_error("gone"); });
    EXPECT_FALSE(throwing());
    EXPECT_FALSE(throwing.isOpen());

    // A condition that asks its own gate closes it, and the outer question
    // answers false too.
    LatchedGate* self = nullptr;
    int asked = 0;
    LatchedGate reentrant([&] {
        ++asked;
        return (*self)();
    });
    self = &reentrant;
    EXPECT_FALSE(reentrant());
    EXPECT_FALSE(reentrant());
    // The inner question and the second outer one were both answered without asking the condition.
    EXPECT_EQ(asked, 1);

    EXPECT_FALSE(LatchedGate::closed()());
    EXPECT_FALSE(LatchedGate(nullptr)());
    LatchedGate closing([] { return true; });
    closing.close();
    EXPECT_FALSE(closing());
}

}  // namespace
}  // namespace ulvox
