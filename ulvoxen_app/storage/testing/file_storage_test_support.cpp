/*
 * Makes repeatable test input, reads and writes whole files, and opens an encrypted history
 * database under a fixed key. The generated bytes depend on the arguments alone, so a test can
 * build the expected content again rather than keep it.
 */
#include "ulvoxen_app/storage/testing/file_storage_test_support.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace ulvox::test {

Bytes fixedKey(std::uint8_t first) {
    Bytes key(32);
    // The cast wraps at 256: first = 250 gives 250 to 255, then 0 to 25.
    for (std::size_t index = 0; index < key.size(); ++index) key[index] = static_cast<std::uint8_t>(first + index);
    return key;
}

Bytes patterned(std::size_t size, std::uint32_t seed) {
    Bytes bytes(size);
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat after short
        // cycles.
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

std::string sha256Hex(ByteView bytes) { return hexEncode(crypto::sha256(bytes)); }

Bytes readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeWholeFile(const std::string& path, ByteView bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::int64_t fileLength(const std::string& path) {
    return static_cast<std::int64_t>(std::filesystem::file_size(path));
}

std::unique_ptr<DatabaseService> openHistory(const std::string& path) {
    // The key is the same on every call, bytes 200 to 231, so a test can open the same path again.
    auto service = std::make_unique<DatabaseService>(encryptedHistoryOptions(path, SecretBytes(fixedKey(200))));
    runTask(service->open());
    return service;
}

}  // namespace ulvox::test
