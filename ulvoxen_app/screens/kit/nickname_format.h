// The nickname views' rules: the formatter that cleans a nickname while it is
// typed (nothing while an input method composes; one trailing space kept so
// that two words can be typed; the caret mapped into the cleaned text), and
// the direction a nickname is laid out in, from its own first strong
// character. All cleaning is sanitizeNickname's; nothing is added here.
#pragma once

#include <functional>

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace ulvox {

// A text field's value: its text, its selection (base and extent, -1 when
// none) and its composing region (-1 when none).
struct NicknameEditValue {
    QString text;
    int selectionBase = -1;
    int selectionExtent = -1;
    int composingStart = -1;
    int composingEnd = -1;

    bool composing() const { return composingStart >= 0 && composingEnd >= 0 && composingStart != composingEnd; }
    bool operator==(const NicknameEditValue&) const = default;
};

class NicknameInputFormatter {
public:
    explicit NicknameInputFormatter(int maxCodeUnits = 40, std::function<void()> onAdjusted = {})
        : m_maxCodeUnits(maxCodeUnits), m_onAdjusted(std::move(onAdjusted)) {}

    // The value the field takes for an edit from `oldValue` to `newValue`.
    NicknameEditValue formatEditUpdate(const NicknameEditValue& oldValue, const NicknameEditValue& newValue) const;
    // The cleaned text with the trailing-space rule.
    QString clean(const QString& text) const;

private:
    int mapOffset(const QString& newText, const QString& cleaned, int offset) const;

    int m_maxCodeUnits;
    std::function<void()> m_onAdjusted;
};

// Right-to-left when, after a leading run of characters that are not
// strongly left-to-right, the first character is right-to-left; counted on
// UTF-16 code units, so characters beyond the first plane count as
// left-to-right.
bool nicknameIsRightToLeft(const QString& cleaned);

// The nickname views' side in QML: NicknameText's cleaned text and direction.
class Nicknames : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    using QObject::QObject;
    // sanitizeNickname with its default budget of 80 code units.
    Q_INVOKABLE QString clean(const QString& nickname) const;
    Q_INVOKABLE bool rightToLeft(const QString& nickname) const;
};

}  // namespace ulvox
