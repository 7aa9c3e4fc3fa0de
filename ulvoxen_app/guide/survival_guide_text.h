// The text rules the survival guide shares between its catalogue, its
// passages and its search: well-formed UTF-16, the one white-space set used
// for trimming and skipping, and counting in code points.
#pragma once

#include <QString>

namespace ulvox {

inline constexpr const char* kInvalidGuideUnicode = "Invalid guide article Unicode";

// Whether the code point belongs to the guide's white-space set (the
// Unicode white space a trim removes; U+FEFF is not in it).
bool isGuideWhiteSpace(char32_t codePoint);

bool isWellFormedUtf16(const QString& text);
// FormatError "Invalid guide article Unicode" unless every high surrogate is
// followed by a low one and no low surrogate stands alone.
void requireGuideUnicode(const QString& text);

// The text without the guide's white space at either end.
QString trimGuideWhiteSpace(const QString& text);

}  // namespace ulvox
