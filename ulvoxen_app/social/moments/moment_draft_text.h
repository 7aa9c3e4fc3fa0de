// MomentDraftText: the text a user typed for a moment, brought into the form
// that is signed: every kind of line break made LF, each line cleaned like
// a nickname (without its length budget), the whole trimmed, and then held
// to the moment's limits.
#pragma once

#include <string>
#include <string_view>

namespace ulvox {

class MomentDraftText {
public:
    static constexpr const char* kOversized = "Oversized moment draft";
    static constexpr const char* kInvalid = "Invalid moment draft text";

    // FormatError kOversized above 2048 UTF-16 code units before cleaning;
    // kInvalid when the result is empty or beyond 700 grapheme clusters, 13
    // lines or 2048 UTF-8 bytes.
    static MomentDraftText prepare(std::string_view typed);

    const std::string& text() const { return m_text; }

private:
    explicit MomentDraftText(std::string text) : m_text(std::move(text)) {}
    std::string m_text;
};

}  // namespace ulvox
