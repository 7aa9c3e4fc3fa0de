/*
 * Cleans what is typed into the about and avatar fields and moves the selection to match. Both
 * formatters pass composing text through and hand other text to projectSocialEdit, which runs the
 * field's rule on the whole text and again on the part before each selection end. Nothing is kept
 * between edits, and the former value is not looked at.
 */
#include "ulvoxen_app/screens/social/social_input_rules.h"

#include <algorithm>
#include <string>

#include "ulvox_protocol/social_profile.h"

namespace ulvox {

namespace {

// Both limits are tested before the trailing space is put back: after 139 characters in 511 bytes
// it fits, at 140 characters or 512 bytes it does not.
constexpr std::size_t kAboutCharacters = 140;
constexpr std::size_t kAboutBytes = 512;

}  // namespace

QString socialAboutRule(const QString& text) {
    const std::string about = sanitizeProfileAbout(text.toStdString());
    QString result = QString::fromStdString(about);
    // The trailing space is what lets the next word be typed; it stays only
    // while a further character could still fit.
    if (text.endsWith(u' ') && !about.empty() && countGraphemeClusters(about) < kAboutCharacters &&
        about.size() < kAboutBytes)
        result += u' ';
    return result;
}

QString socialAvatarRule(const QString& text) {
    const std::string utf8 = text.toStdString();
    const auto symbol = cleanSymbol(std::string_view(utf8));
    return symbol ? QString::fromStdString(*symbol) : QString();
}

SocialEditValue projectSocialEdit(const SocialEditValue& value, const SocialTextRule& rule,
                                  const std::function<void()>& adjusted) {
    const QString result = rule(value.text);
    if (result == value.text) return value;
    if (adjusted) adjusted();
    // An offset past the text is clamped first: 12 in a text of 10 becomes 10. The part before it
    // is cleaned by itself and may come out longer than the whole cleaned text, so the smaller
    // length wins: 7 against a result of 5 gives 5.
    const auto map = [&](int offset) {
        if (offset < 0) return static_cast<int>(result.size());
        const int clamped = std::clamp(offset, 0, static_cast<int>(value.text.size()));
        return static_cast<int>(std::min(rule(value.text.left(clamped)).size(), result.size()));
    };
    SocialEditValue projected;
    projected.text = result;
    projected.selectionBase = map(value.selectionBase);
    projected.selectionExtent = map(value.selectionExtent);
    return projected;
}

SocialEditValue SocialAboutInputFormatter::formatEditUpdate(const SocialEditValue&,
                                                            const SocialEditValue& newValue) const {
    if (newValue.composing()) return newValue;
    return projectSocialEdit(newValue, socialAboutRule, m_adjusted);
}

SocialEditValue SocialAvatarInputFormatter::formatEditUpdate(const SocialEditValue&,
                                                             const SocialEditValue& newValue) const {
    if (newValue.composing()) return newValue;
    return projectSocialEdit(newValue, socialAvatarRule, m_adjusted);
}

int socialCharacterCount(const QString& text) { return static_cast<int>(countGraphemeClusters(text.toStdString())); }

}  // namespace ulvox
