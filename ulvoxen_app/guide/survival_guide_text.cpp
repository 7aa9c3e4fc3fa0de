/*
 * Holds a fixed white-space set, a trim built on it, and a scan for unpaired surrogates that comes
 * in two forms, one answering with a boolean and one throwing. The trim does not check pairing
 * itself.
 */
#include "ulvoxen_app/guide/survival_guide_text.h"

#include "ulvox_protocol/errors.h"

namespace ulvox {

bool isGuideWhiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool isWellFormedUtf16(const QString& text) {
    const auto size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const QChar unit = text.at(i);
        if (unit.isHighSurrogate()) {
            if (i + 1 >= size || !text.at(i + 1).isLowSurrogate()) return false;
            // Steps over the low half of a valid pair, which the branch below would otherwise
            // refuse as standing alone.
            ++i;
        } else if (unit.isLowSurrogate()) {
            return false;
        }
    }
    return true;
}

void requireGuideUnicode(const QString& text) {
    if (!isWellFormedUtf16(text)) throw FormatError(kInvalidGuideUnicode);
}

QString trimGuideWhiteSpace(const QString& text) {
    // Every member of the set is a single UTF-16 unit, so the ends can be
    // walked unit by unit.
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isGuideWhiteSpace(text.at(begin).unicode())) ++begin;
    while (end > begin && isGuideWhiteSpace(text.at(end - 1).unicode())) --end;
    // Text made only of white space leaves `begin` equal to `end` and gives an empty string.
    return text.mid(begin, end - begin);
}

}  // namespace ulvox
