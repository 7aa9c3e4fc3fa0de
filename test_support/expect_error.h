// Error expectations shared by every test tree: an operation must throw
// exactly the named type (not a subclass, not a base) with exactly the
// message the code promises.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>

namespace ulvox::test {

// Runs the operation and expects an error of exactly type E whose what() is message.
template <typename E, typename Operation>
void expectError(Operation&& operation, const std::string& message) {
    try {
        std::forward<Operation>(operation)();
        ADD_FAILURE() << "expected an error: " << message;
    } catch (const E& error) {
        EXPECT_EQ(typeid(error), typeid(E)) << "error of another type (" << typeid(error).name()
                                            << "): " << error.what();
        EXPECT_EQ(std::string(error.what()), message);
    } catch (const std::exception& error) {
        ADD_FAILURE() << "wrong error type (" << typeid(error).name() << "): " << error.what()
                      << " instead of " << message;
    }
}

// The message of the E the operation throws, or none when it throws nothing.
template <typename E, typename Operation>
std::optional<std::string> errorOf(Operation&& operation) {
    try {
        std::forward<Operation>(operation)();
    } catch (const E& error) {
        return std::string(error.what());
    }
    return std::nullopt;
}

}  // namespace ulvox::test
