// Feeds arbitrary UTF-16 to the cutting of guide texts into passages. The
// splitter refuses broken surrogates with its format error and nothing
// else; what it keeps is every character of the text that is not white
// space, in order, and no passage is empty or starts or ends with white
// space.
//
// Input: the bytes are UTF-16 code units, little-endian.
#include <cstddef>
#include <cstdint>

#include <QString>

#include "fuzz/support/fuzz_support.h"
#include "ulvoxen_app/guide/survival_guide_passages.h"
#include "ulvoxen_app/guide/survival_guide_text.h"

namespace {

using ulvox::fuzz::require;

QString withoutWhiteSpace(const QString& text) {
    QString kept;
    for (const QChar unit : text) {
        if (!ulvox::isGuideWhiteSpace(unit.unicode())) kept.append(unit);
    }
    return kept;
}

void splitText(const QString& text) {
    std::vector<ulvox::SurvivalGuidePassage> passages;
    try {
        passages = ulvox::SurvivalGuidePassages::split(text);
    } catch (const ulvox::FormatError&) {
        require(!ulvox::isWellFormedUtf16(text));
        return;
    }
    require(ulvox::isWellFormedUtf16(text));
    QString joined;
    for (const auto& passage : passages) {
        require(!passage.text.isEmpty());
        require(ulvox::trimGuideWhiteSpace(passage.text) == passage.text);
        joined += passage.text;
    }
    require(withoutWhiteSpace(joined) == withoutWhiteSpace(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    QString text;
    text.reserve(static_cast<qsizetype>(size / 2));
    for (std::size_t i = 0; i + 1 < size; i += 2)
        text.append(QChar(static_cast<char16_t>(data[i] | data[i + 1] << 8)));
    splitText(text);
    return 0;
}
