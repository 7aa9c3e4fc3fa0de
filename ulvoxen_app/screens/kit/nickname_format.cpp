/*
 * Cleans nicknames as they are typed and as they are shown, and finds the direction they are laid
 * out in. A typed edit goes through formatEditUpdate, which cleans the text and then moves both
 * selection ends into it, while the QML calls clean with their own budget and scan the result for
 * its first strong unit.
 */
#include "ulvoxen_app/screens/kit/nickname_format.h"

#include <algorithm>

#include "ulvox_protocol/social_profile.h"

namespace ulvox {

namespace {

QString sanitized(const QString& text, int budget) {
    return QString::fromStdString(sanitizeNickname(text.toStdString(), budget));
}

bool stronglyLeftToRight(char16_t unit) {
    // The range from 0x2C00 to 0xFB1C takes in the UTF-16 surrogates. ASCII digits and spaces are
    // in neither this test nor the next, so they decide no direction.
    return (unit >= u'A' && unit <= u'Z') || (unit >= u'a' && unit <= u'z') || (unit >= 0x00C0 && unit <= 0x00D6) ||
           (unit >= 0x00D8 && unit <= 0x00F6) || (unit >= 0x00F8 && unit <= 0x02B8) ||
           (unit >= 0x0300 && unit <= 0x0590) || (unit >= 0x0800 && unit <= 0x1FFF) ||
           (unit >= 0x2C00 && unit <= 0xFB1C) || (unit >= 0xFDFE && unit <= 0xFE6F) || unit >= 0xFEFD;
}

bool rightToLeftUnit(char16_t unit) {
    return (unit >= 0x0591 && unit <= 0x07FF) || (unit >= 0xFB1D && unit <= 0xFDFD) ||
           (unit >= 0xFE70 && unit <= 0xFEFC);
}

}  // namespace

QString NicknameInputFormatter::clean(const QString& text) const {
    QString cleaned = sanitized(text, m_maxCodeUnits);
    if (text.endsWith(u' ') && !cleaned.isEmpty() && cleaned.size() < m_maxCodeUnits) cleaned += u' ';
    return cleaned;
}

// Cleans the text before the offset and takes its length, capped so that the result stays inside
// the cleaned text; a negative offset goes to the end.
int NicknameInputFormatter::mapOffset(const QString& newText, const QString& cleaned, int offset) const {
    if (offset < 0) return static_cast<int>(cleaned.size());
    const QString before = clean(newText.left(offset));
    return static_cast<int>(std::min(before.size(), cleaned.size()));
}

NicknameEditValue NicknameInputFormatter::formatEditUpdate(const NicknameEditValue&,
                                                           const NicknameEditValue& newValue) const {
    if (newValue.composing()) return newValue;
    const QString cleaned = clean(newValue.text);
    if (cleaned == newValue.text) return newValue;
    if (m_onAdjusted) m_onAdjusted();
    NicknameEditValue result;
    result.text = cleaned;
    result.selectionBase = mapOffset(newValue.text, cleaned, newValue.selectionBase);
    result.selectionExtent = mapOffset(newValue.text, cleaned, newValue.selectionExtent);
    return result;
}

bool nicknameIsRightToLeft(const QString& cleaned) {
    for (const QChar unit : cleaned) {
        if (stronglyLeftToRight(unit.unicode())) return false;
        if (rightToLeftUnit(unit.unicode())) return true;
    }
    // Text without a strong unit is left-to-right; "12" followed by U+05D0 skips both digits and
    // gives true.
    return false;
}

QString Nicknames::clean(const QString& nickname) const { return sanitized(nickname, 80); }

bool Nicknames::rightToLeft(const QString& nickname) const { return nicknameIsRightToLeft(clean(nickname)); }

}  // namespace ulvox
