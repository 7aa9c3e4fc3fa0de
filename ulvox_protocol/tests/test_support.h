// Helpers shared by the protocol tests: public vector files and hex literals.
#pragma once

#include <fstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/encoding.h"

namespace ulvox::test {

// Reads a JSON file under the public vector folder (../shared/vectors).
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

}  // namespace ulvox::test
