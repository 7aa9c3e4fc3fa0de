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

// 32 key bytes counting up from `first`.
Bytes fixedKey(std::uint8_t first);

// Deterministic content that differs at every position of interest.
Bytes patterned(std::size_t size, std::uint32_t seed = 1);

std::string sha256Hex(ByteView bytes);
Bytes readWholeFile(const std::string& path);
void writeWholeFile(const std::string& path, ByteView bytes);
std::int64_t fileLength(const std::string& path);

// An encrypted history database at path, for the feature records of the vault.
std::unique_ptr<DatabaseService> openHistory(const std::string& path);

}  // namespace ulvox::test
