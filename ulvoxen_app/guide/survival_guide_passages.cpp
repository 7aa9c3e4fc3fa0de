/*
 * Splits a guide text into passages of limited size, measured in code points so that a character
 * outside the basic plane counts once. The text is checked, converted to UTF-32 and cut at blank
 * lines into trimmed paragraphs; long paragraphs are cut again, at a sentence end where one is
 * found in range. Headings and pieces then collect in one running group, which is joined with
 * blank lines and turned back into a QString each time it closes. The order of the text is kept
 * throughout, and a group must be closed once more at the end or its last parts would be lost.
 */
#include "ulvoxen_app/guide/survival_guide_passages.h"

#include <string>

#include "ulvoxen_app/guide/survival_guide_text.h"

namespace ulvox {

namespace {

// Work on code points: the limits count characters, not UTF-16 units.
using CodePoints = std::u32string;

// Joins each valid surrogate pair into one code point and copies every other unit as it is,
// including a surrogate without its partner. An emoji stored as two UTF-16 units thus becomes one
// element, and no later cut can fall inside it.
CodePoints toCodePoints(const QString& text) {
    CodePoints points;
    // The number of UTF-16 units is an upper bound, since a pair shrinks to one element, so the
    // loop never has to reallocate.
    points.reserve(static_cast<std::size_t>(text.size()));
    const auto units = text.size();
    for (qsizetype i = 0; i < units; ++i) {
        const QChar unit = text.at(i);
        // The bound on i + 1 comes before the read, so a high surrogate at the very end of the
        // text does not read past it.
        if (unit.isHighSurrogate() && i + 1 < units && text.at(i + 1).isLowSurrogate()) {
            points.push_back(QChar::surrogateToUcs4(unit, text.at(i + 1)));
            // Steps over the low half just used; without this it would be added again as a
            // character of its own.
            ++i;
        } else {
            points.push_back(unit.unicode());
        }
    }
    return points;
}

// Converts the half-open range from begin to end. The caller must keep begin at or below end,
// because fromUcs4 takes a size of -1 to mean a zero-terminated string.
QString fromCodePoints(const CodePoints& points, std::size_t begin, std::size_t end) {
    return QString::fromUcs4(points.data() + begin, static_cast<qsizetype>(end - begin));
}

// Returns a copy of the range without white space at either end. A range of nothing but white
// space gives an empty string, which split uses to drop blank paragraphs.
CodePoints trimmed(const CodePoints& points, std::size_t begin, std::size_t end) {
    while (begin < end && isGuideWhiteSpace(points[begin])) ++begin;
    while (end > begin && isGuideWhiteSpace(points[end - 1])) --end;
    return points.substr(begin, end - begin);
}

// Pieces of one trimmed paragraph: while more than 3,000 characters remain,
// the last ". " whose period lies 750 to 2,998 characters past the current
// position ends a piece; with none, the piece is exactly 3,000 characters.
std::vector<CodePoints> pieces(const CodePoints& paragraph) {
    constexpr std::size_t kLimit = SurvivalGuidePassages::kPieceLimit;
    // With more than 3,000 characters left, a period at offset 2,998 still has its following
    // character at offset 2,999, so the look-ahead stays inside the paragraph. The piece then
    // holds at most 2,999 characters, period included.
    constexpr std::size_t kLatestPeriod = kLimit - 2;
    // Keeps a sentence end near the start from producing a tiny piece: the shortest one cut at a
    // period has 751 characters before trimming. It also keeps the unsigned countdown below from
    // ever passing zero.
    constexpr std::size_t kEarliestPeriod = 750;
    std::vector<CodePoints> result;
    std::size_t position = 0;
    // Exactly 3,000 remaining characters are not cut. The subtraction cannot wrap, because
    // position never goes beyond the end of the paragraph.
    while (paragraph.size() - position > kLimit) {
        // The fallback when no period is found. A paragraph of 7,000 letters without spaces gives
        // pieces of 3,000, 3,000 and 1,000.
        std::size_t end = position + kLimit;
        // Searches backwards, so the first match is the latest sentence end and the piece is as
        // long as it can be.
        for (std::size_t period = position + kLatestPeriod; period >= position + kEarliestPeriod; --period) {
            if (paragraph[period] == U'.' && paragraph[period + 1] == U' ') {
                // The period stays with its sentence, while the space after it is left to be
                // skipped. With the match at offset 2,500 the piece has 2,501 characters and the
                // next one starts at 2,502 or later.
                end = period + 1;
                break;
            }
        }
        // Trimming matters for the fixed-length cut, which can fall just after a space.
        result.push_back(trimmed(paragraph, position, end));
        position = end;
        while (position < paragraph.size() && isGuideWhiteSpace(paragraph[position])) ++position;
    }
    // Never empty for a trimmed, non-empty paragraph: a cut leaves at least one character, and the
    // last character is not white space, so the skip above stops in time.
    result.push_back(paragraph.substr(position));
    return result;
}

// Collects the parts of the passage being built. It takes whatever it is given; split compares the
// sizes and decides when to close it.
class PassageGroup {
public:
    bool empty() const { return m_parts.empty(); }
    // Counts two characters of separator after every part, the last included, so adding the length
    // of a new part gives the exact joined length. Parts of 100 and 200 give 304, and a further 50
    // makes 354, which is 100 + 2 + 200 + 2 + 50.
    qsizetype size() const { return m_size; }
    void append(const CodePoints& part) {
        m_parts.push_back(part);
        m_size += static_cast<qsizetype>(part.size()) + 2;
    }
    // Adds one passage and leaves the group empty for reuse. Callers check empty() first, since
    // closing an empty group would add an empty passage.
    void closeInto(std::vector<SurvivalGuidePassage>& passages) {
        CodePoints joined;
        for (const auto& part : m_parts) {
            // An empty joined text marks the first part, so no separator leads the passage. This
            // relies on parts never being empty, which split and pieces ensure.
            if (!joined.empty()) joined += U"\n\n";
            joined += part;
        }
        passages.push_back({fromCodePoints(joined, 0, joined.size())});
        // Both fields must be reset together: a leftover size would make the next group close too
        // early.
        m_parts.clear();
        m_size = 0;
    }

private:
    std::vector<CodePoints> m_parts;
    qsizetype m_size = 0;
};

}  // namespace

// Walks the text paragraph by paragraph and returns the passages in reading order. A text that is
// empty or has only blank paragraphs gives an empty vector.
std::vector<SurvivalGuidePassage> SurvivalGuidePassages::split(const QString& text) {
    // Runs before the conversion, since toCodePoints passes a lone surrogate through without
    // reporting it.
    requireGuideUnicode(text);
    const CodePoints points = toCodePoints(text);
    std::vector<SurvivalGuidePassage> passages;
    PassageGroup group;
    std::size_t start = 0;
    // start may equal the size, after trailing line feeds or for an empty text; that last round
    // finds an empty paragraph and leaves through the break below.
    while (start <= points.size()) {
        // A paragraph ends at the next run of two or more line feeds.
        std::size_t end = start;
        // A single line feed stays inside its paragraph, and the two line feeds must be adjacent,
        // so a carriage return between them prevents a break. The bound on end + 1 comes before
        // the read, so a line feed at the very end is not looked past.
        while (end < points.size() && !(points[end] == U'\n' && end + 1 < points.size() && points[end + 1] == U'\n'))
            ++end;
        const CodePoints paragraph = trimmed(points, start, end);
        if (!paragraph.empty()) {
            // The whole paragraph counts as a heading, including lines that follow the heading
            // line after a single line feed. It is kept in one part and never goes through pieces.
            if (paragraph.front() == U'#') {
                // A heading opens a new passage only once the current group is larger than
                // kHeadingGroupLimit; otherwise short sections share a passage.
                if (!group.empty() && group.size() > kHeadingGroupLimit) group.closeInto(passages);
                group.append(paragraph);
            } else {
                for (const auto& piece : pieces(paragraph)) {
                    // The group closes before the piece that would push it over kGroupLimit, so a
                    // piece is never divided here. The empty() test lets a piece go into a fresh
                    // group whatever its length and avoids adding an empty passage.
                    if (!group.empty() && group.size() + static_cast<qsizetype>(piece.size()) > kGroupLimit)
                        group.closeInto(passages);
                    group.append(piece);
                }
            }
        }
        // The last paragraph has no line feeds after it to skip, so the walk ends here.
        if (end >= points.size()) break;
        // end points at the first of at least two line feeds, and the whole run is skipped, so
        // each round moves forward. For "a", three line feeds and "b", end is 1 and the next start
        // is 4.
        start = end;
        while (start < points.size() && points[start] == U'\n') ++start;
    }
    // The last group is still open when the walk ends, as the loop closes a group only to make
    // room for a following part.
    if (!group.empty()) group.closeInto(passages);
    return passages;
}

}  // namespace ulvox
