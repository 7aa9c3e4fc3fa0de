// Public test vectors kept in testdata/vectors, the AAC clips of testdata/aac,
// hex literals and bit flips.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/encoding.h"

namespace ulvox::test {

// Reads a JSON file under the repository's public vector folder.
inline nlohmann::json readVectors(const std::string& relativePath) {
    const std::string path = std::string(ULVOX_VECTORS_DIR) + "/" + relativePath;
    std::ifstream in(path);
    if (!in) throw std::runtime_error("missing vector file " + path);
    return nlohmann::json::parse(in);
}

// One of the AAC clips GStreamer made (testdata/aac, README there).
inline Bytes readAacClip(const std::string& name) {
    const std::string path = std::string(ULVOX_VECTORS_DIR) + "/../aac/" + name;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("missing AAC clip " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline Bytes hex(const std::string& text) {
    auto bytes = hexDecode(text);
    if (!bytes) throw std::invalid_argument("bad hex in test: " + text);
    return *bytes;
}

inline Bytes flipBit(Bytes bytes, std::size_t bit) {
    bytes[bit / 8] = static_cast<std::uint8_t>(bytes[bit / 8] ^ (1u << (bit % 8)));
    return bytes;
}

}  // namespace ulvox::test
