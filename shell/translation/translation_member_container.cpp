/*
 * Reads and writes a small archive of named files held in one block of bytes. Reading goes through
 * a Reader that moves forward only and checks every length against what is left; any defect
 * throws, so a caller gets the complete list or nothing. The entries returned point into the input
 * block instead of copying it.
 */
#include "shell/translation/translation_member_container.h"

#include <set>
#include <stdexcept>

namespace ulvox::translation_engine {

namespace {

[[noreturn]] void refuseContainer() { throw std::invalid_argument("Invalid translation member container"); }

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}
    std::span<const std::uint8_t> take(std::size_t count) {
        // m_position never passes the end, so the subtraction cannot wrap, whereas adding a huge
        // count to the position could.
        if (count > m_bytes.size() - m_position) refuseContainer();
        const auto out = m_bytes.subspan(m_position, count);
        m_position += count;
        return out;
    }
    // Lowest byte first: the bytes 2, 1 read with width 2 give 2 + 256 = 258. The width must not
    // exceed 4, the size of the result.
    std::uint32_t integer(std::size_t width) {
        const auto raw = take(width);
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < width; ++i) value |= static_cast<std::uint32_t>(raw[i]) << (8 * i);
        return value;
    }
    bool done() const { return m_position == m_bytes.size(); }

private:
    std::span<const std::uint8_t> m_bytes;
    std::size_t m_position = 0;
};

// The counterpart of Reader::integer: 258 with width 2 becomes 2, 1. Bits above the width are
// dropped, so callers check the range first.
void putInteger(std::vector<std::uint8_t>& out, std::uint32_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

// With no slash and no leading dot, neither "a/b" nor ".." passes, so a name joined to a folder
// stays directly inside it.
bool isContainerName(const std::string& name) {
    if (name.empty() || name.size() > kMaxContainerNameBytes || name.front() == '.') return false;
    for (const char c : name) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '.' || c == '_' || c == '-';
        if (!allowed) return false;
    }
    return true;
}

std::vector<ContainerFile> readMemberContainer(std::span<const std::uint8_t> bytes) {
    Reader reader(bytes);
    const auto magic = reader.take(4);
    if (magic[0] != 'U' || magic[1] != 'V' || magic[2] != 'X' || magic[3] != 'C') refuseContainer();
    if (reader.integer(1) != 1) refuseContainer();
    const auto count = reader.integer(2);
    if (count == 0 || count > kMaxContainerFiles) refuseContainer();
    std::vector<ContainerFile> files;
    std::set<std::string> names;
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto nameBytes = reader.take(reader.integer(1));
        std::string name(nameBytes.begin(), nameBytes.end());
        if (!isContainerName(name) || !names.insert(name).second) refuseContainer();
        const auto length = reader.integer(4);
        // The span stays valid only as long as the caller's buffer. A length of 0 is allowed and
        // gives an empty file.
        files.push_back({std::move(name), reader.take(length)});
    }
    // The smallest accepted input is one empty file with a one-letter name: 7 bytes of head, then
    // 1 + 1 + 4, 13 in all.
    if (!reader.done()) refuseContainer();
    return files;
}

std::vector<std::uint8_t> writeMemberContainer(
    const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& files) {
    if (files.empty() || files.size() > kMaxContainerFiles) refuseContainer();
    std::vector<std::uint8_t> out{'U', 'V', 'X', 'C', 1};
    putInteger(out, static_cast<std::uint32_t>(files.size()), 2);
    for (const auto& [name, content] : files) {
        // These limits make the casts below lossless: a name has at most 64 bytes and fits one
        // byte, a content length fits four.
        if (!isContainerName(name) || content.size() > 0xffffffffu) refuseContainer();
        putInteger(out, static_cast<std::uint32_t>(name.size()), 1);
        out.insert(out.end(), name.begin(), name.end());
        putInteger(out, static_cast<std::uint32_t>(content.size()), 4);
        out.insert(out.end(), content.begin(), content.end());
    }
    return out;
}

}  // namespace ulvox::translation_engine
