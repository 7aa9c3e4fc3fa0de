// The frame gate's unmasking reader.
#include "ulvox_transport/lan/lan_frame_unmasker.h"

#include <algorithm>
#include <cstring>

namespace ulvox {

bool LanFrameUnmasker::headComplete() {
    if (m_headSize < 2) return false;
    const std::uint64_t code = m_head[1] & 0x7fu;
    const std::size_t lengthBytes = code == 126 ? 2 : code == 127 ? 8 : 0;
    const std::size_t maskBytes = (m_head[1] & 0x80) != 0 ? 4 : 0;
    if (m_headSize < 2 + lengthBytes + maskBytes) return false;
    m_payload = code;
    if (lengthBytes > 0) {
        m_payload = 0;
        for (std::size_t i = 0; i < lengthBytes; ++i) m_payload = m_payload << 8 | m_head[2 + i];
    }
    return true;
}

bool LanFrameUnmasker::take(std::span<const char> chunk, const HeadCheck& check, std::vector<char>& out) {
    if (m_refused) return false;
    const char* at = chunk.data();
    const char* const end = chunk.data() + chunk.size();
    out.reserve(out.size() + chunk.size());
    while (at != end) {
        const auto left = static_cast<std::uint64_t>(end - at);
        if (m_raw > 0) {
            const auto taken = static_cast<std::size_t>(std::min(left, m_raw));
            out.insert(out.end(), at, at + taken);
            at += taken;
            m_raw -= taken;
            continue;
        }
        if (m_payload > 0) {
            const auto taken = static_cast<std::size_t>(std::min(left, m_payload));
            const std::size_t start = out.size();
            out.resize(start + taken);
            char* to = out.data() + start;
            std::memcpy(to, at, taken);
            if (m_masked) {
                // The key from the current phase on, twice: a word of it
                // lines up with every eight payload bytes from here.
                std::uint8_t keyBytes[8];
                for (std::size_t i = 0; i < 8; ++i) keyBytes[i] = m_key[(m_phase + i) % 4];
                std::uint64_t key;
                std::memcpy(&key, keyBytes, sizeof(key));
                std::size_t i = 0;
                for (; i + 8 <= taken; i += 8) {
                    std::uint64_t word;
                    std::memcpy(&word, to + i, sizeof(word));
                    word ^= key;
                    std::memcpy(to + i, &word, sizeof(word));
                }
                for (; i < taken; ++i) to[i] = static_cast<char>(to[i] ^ keyBytes[i % 8]);
                m_phase = (m_phase + taken) % 4;
            }
            at += taken;
            m_payload -= taken;
            continue;
        }
        m_head[m_headSize++] = static_cast<std::uint8_t>(*at++);
        if (!headComplete()) continue;
        const std::size_t headSize = m_headSize;
        m_headSize = 0;
        if (!check(m_head[0], m_head[1], m_payload)) {
            m_refused = true;
            return false;
        }
        m_masked = (m_head[1] & 0x80) != 0;
        if (!m_masked) {
            out.insert(out.end(), m_head.begin(), m_head.begin() + static_cast<std::ptrdiff_t>(headSize));
            continue;
        }
        const std::size_t lengthBytes = headSize - 6;
        out.push_back(static_cast<char>(m_head[0]));
        out.push_back(static_cast<char>(m_head[1] & 0x7f));
        out.insert(out.end(), m_head.begin() + 2, m_head.begin() + 2 + static_cast<std::ptrdiff_t>(lengthBytes));
        std::copy(m_head.begin() + 2 + static_cast<std::ptrdiff_t>(lengthBytes),
                  m_head.begin() + static_cast<std::ptrdiff_t>(headSize), m_key.begin());
        m_phase = 0;
    }
    return true;
}

}  // namespace ulvox
