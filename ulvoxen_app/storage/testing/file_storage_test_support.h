// Helpers of the local file storage tests: fixed keys, patterned content and
// raw file edits (flip, truncate, copy bytes), over the shared temporary
// folder and asynchronous fixture.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "test_support/async_test.h"
#include "test_support/temporary_folder.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"

namespace ulvox::test {

inline Bytes fixedKey(std::uint8_t first) {
    Bytes key(32);
    for (std::size_t index = 0; index < key.size(); ++index) key[index] = static_cast<std::uint8_t>(first + index);
    return key;
}

// Deterministic content that differs at every position of interest.
inline Bytes patterned(std::size_t size, std::uint32_t seed = 1) {
    Bytes bytes(size);
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

inline std::string sha256Hex(ByteView bytes) { return hexEncode(crypto::sha256(bytes)); }

inline Bytes readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void writeWholeFile(const std::string& path, ByteView bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::int64_t fileLength(const std::string& path) {
    return static_cast<std::int64_t>(std::filesystem::file_size(path));
}

// An encrypted history database at path, for the feature records of the vault.
inline std::unique_ptr<DatabaseService> openHistory(const std::string& path) {
    auto service = std::make_unique<DatabaseService>(encryptedHistoryOptions(path, SecretBytes(fixedKey(200))));
    runTask(service->open());
    return service;
}

}  // namespace ulvox::test
