// The container each member of a language pack holds once unpacked: a small
// bounded archive of named files. Layout: "UVXC", version 1, a 16-bit count
// of files, then per file a one-byte name length, the name (letters, digits,
// ".", "_", "-", not starting with "."), a 32-bit length and the bytes, all
// integers little-endian, nothing after the last file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace ulvox::translation_engine {

inline constexpr std::size_t kMaxContainerFiles = 32;
inline constexpr std::size_t kMaxContainerNameBytes = 64;

struct ContainerFile {
    std::string name;
    std::span<const std::uint8_t> bytes;
};

// The files, refused whole (std::invalid_argument "Invalid translation
// member container") on any defect: a wrong head, a bad or repeated name,
// a length beyond the end, bytes after the last file.
std::vector<ContainerFile> readMemberContainer(std::span<const std::uint8_t> bytes);

std::vector<std::uint8_t> writeMemberContainer(const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& files);

bool isContainerName(const std::string& name);

}  // namespace ulvox::translation_engine
