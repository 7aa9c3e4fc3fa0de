// The input rules of the profile's two free-text fields, run on every edit:
// the about text (one line of at most 140 characters and 512 UTF-8 bytes,
// one trailing space kept while typing so that words can follow) and the
// avatar symbol (one cleaned character). Nothing is changed while an input
// method composes; once the rule changes the text the adjusted callback is
// told and the caret is mapped into the new text.
#pragma once

#include <functional>

#include <QString>

#include "ulvoxen_app/screens/kit/nickname_format.h"

namespace ulvox {

// A text field's value: text, selection and composing range (UTF-16 offsets).
using SocialEditValue = NicknameEditValue;
using SocialTextRule = std::function<QString(const QString&)>;

// The about text as the field keeps it while it is typed.
QString socialAboutRule(const QString& text);
// The avatar symbol as the field keeps it: one cleaned character or nothing.
QString socialAvatarRule(const QString& text);

// `value` with `rule` applied: unchanged when the rule keeps its text;
// otherwise `adjusted` is called and the selection is mapped (a negative
// offset to the end, any other to the length of the rule applied to the
// text before it), and the composing range dropped.
SocialEditValue projectSocialEdit(const SocialEditValue& value, const SocialTextRule& rule,
                                  const std::function<void()>& adjusted);

class SocialAboutInputFormatter {
public:
    explicit SocialAboutInputFormatter(std::function<void()> adjusted = {}) : m_adjusted(std::move(adjusted)) {}
    SocialEditValue formatEditUpdate(const SocialEditValue& oldValue, const SocialEditValue& newValue) const;

private:
    std::function<void()> m_adjusted;
};

class SocialAvatarInputFormatter {
public:
    explicit SocialAvatarInputFormatter(std::function<void()> adjusted = {}) : m_adjusted(std::move(adjusted)) {}
    SocialEditValue formatEditUpdate(const SocialEditValue& oldValue, const SocialEditValue& newValue) const;

private:
    std::function<void()> m_adjusted;
};

// The number of characters (grapheme clusters) the about counter shows.
int socialCharacterCount(const QString& text);

}  // namespace ulvox
