// Helpers shared by the protocol tests: public vector files and hex literals.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"

namespace ulvox::test {

// Reads a JSON file under the public vector folder (testdata/vectors).
inline nlohmann::json readVectors(const std::string& relativePath) {
    const std::string path = std::string(ULVOX_VECTORS_DIR) + "/" + relativePath;
    std::ifstream in(path);
    if (!in) throw std::runtime_error("missing vector file " + path);
    return nlohmann::json::parse(in);
}

inline Bytes hex(const std::string& text) {
    auto bytes = hexDecode(text);
    if (!bytes) throw std::invalid_argument("bad hex in test: " + text);
    return *bytes;
}

// Asserts that the operation throws ErrorType with exactly this message.
template <typename ErrorType = Error, typename Operation>
void expectError(Operation&& operation, const std::string& message) {
    try {
        std::forward<Operation>(operation)();
        ADD_FAILURE() << "expected \"" << message << "\"";
    } catch (const ErrorType& error) {
        EXPECT_EQ(error.message(), message);
    }
}

// The message of the ErrorType the operation throws, or none.
template <typename ErrorType = Error, typename Operation>
std::optional<std::string> errorOf(Operation&& operation) {
    try {
        std::forward<Operation>(operation)();
    } catch (const ErrorType& error) {
        return error.message();
    }
    return std::nullopt;
}

inline Bytes flipBit(Bytes bytes, std::size_t bit) {
    bytes[bit / 8] = static_cast<std::uint8_t>(bytes[bit / 8] ^ (1u << (bit % 8)));
    return bytes;
}

}  // namespace ulvox::test
