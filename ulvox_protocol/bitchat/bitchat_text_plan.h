// BitchatTextPlan: a text cut into numbered parts that each fit one Bitchat
// message (99 bytes in the public room, 255 in a private conversation). A
// part ends at a grapheme cluster boundary, preferably just after white
// space, and carries the suffix " (i/m)" when there is more than one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ulvox::bitchat {

struct BitchatTextPart {
    std::string text;
};

class BitchatTextPlan {
public:
    static constexpr std::size_t kPublicLimit = 99;
    static constexpr std::size_t kPrivateLimit = 255;

    // FormatError "Bitchat preview input too long" above 131072 UTF-16 code
    // units, "Invalid Bitchat preview text" above 131072 UTF-8 bytes or for
    // text that is not UTF-8, "Bitchat text grapheme too long" for a cluster
    // that fits no part, "Bitchat preview suffix too long".
    static BitchatTextPlan publicMessage(std::string_view text) { return prepare(text, kPublicLimit); }
    static BitchatTextPlan privateMessage(std::string_view text) { return prepare(text, kPrivateLimit); }

    const std::string& text() const { return m_text; }
    std::size_t limit() const { return m_limit; }
    const std::vector<BitchatTextPart>& parts() const { return m_parts; }

private:
    BitchatTextPlan(std::string text, std::size_t limit, std::vector<BitchatTextPart> parts)
        : m_text(std::move(text)), m_limit(limit), m_parts(std::move(parts)) {}
    static BitchatTextPlan prepare(std::string_view text, std::size_t limit);

    std::string m_text;
    std::size_t m_limit;
    std::vector<BitchatTextPart> m_parts;
};

}  // namespace ulvox::bitchat
