// SurvivalGuidePassages: an article text cut into passages of bounded length
// for the search index. Paragraphs (split at runs of two or more line feeds)
// are grouped up to 1,500 characters; a paragraph longer than 3,000 is cut
// at a sentence end where one lies in reach, else at exactly 3,000; a
// heading ("#...") stays with the text after it unless the group before it
// is already above 200. Lengths count code points.
#pragma once

#include <QString>
#include <vector>

namespace ulvox {

struct SurvivalGuidePassage {
    QString text;
    bool operator==(const SurvivalGuidePassage&) const = default;
};

class SurvivalGuidePassages {
public:
    static constexpr qsizetype kGroupLimit = 1500;
    static constexpr qsizetype kPieceLimit = 3000;
    static constexpr qsizetype kHeadingGroupLimit = 200;

    // FormatError "Invalid guide article Unicode" on a broken surrogate.
    static std::vector<SurvivalGuidePassage> split(const QString& text);
};

}  // namespace ulvox
