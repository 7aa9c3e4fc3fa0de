// The rules of the message composer, kept apart from its QML so that every
// host and test reads the same answers: when a host shrinks its layout above
// the keyboard, how tall the composer may grow, whether a press sends, and
// how a line break goes into the draft.
#pragma once

#include <cstdint>
#include <optional>

#include <QString>

namespace ulvox {

struct ComposerMetrics {
    static constexpr double kCompactRoom = 200;
    static constexpr double kCompactHeight = 64;
    static constexpr double kMinimumHeight = 96;
    static constexpr double kMaximumHeight = 180;
    static constexpr double kHeightShare = 0.3;
    static constexpr int kAnimationMs = 180;
};

// What the screen's geometry says, in logical units.
struct ComposerScreen {
    double height = 0;
    // The keyboard's bottom inset; 0 while it is down.
    double keyboardInset = 0;
    double topSafeInset = 0;
};

// True while the keyboard is up and leaves less than 200 units above it.
bool needsCompactLayout(const ComposerScreen& screen);
// 64 when compact, else 30 % of the screen height kept between 96 and 180.
double composerMaximumHeight(const ComposerScreen& screen, bool compact = false);

// The draft as the text field holds it: UTF-16 text, a selection (base and
// extent, -1 when there is none) and the input method's composing range.
struct ComposerValue {
    QString text;
    int selectionBase = -1;
    int selectionExtent = -1;
    int composingStart = -1;
    int composingEnd = -1;

    bool composing() const { return composingStart >= 0 && composingEnd >= 0 && composingStart != composingEnd; }
    bool validSelection() const;
    bool collapsed() const { return selectionBase == selectionExtent; }
    bool operator==(const ComposerValue&) const = default;
};

// The flags of the host that decide what the controls do.
struct ComposerFlags {
    bool canSend = false;
    bool sending = false;
    bool attachmentBusy = false;
    bool hasVoice = false;
    bool hasAttach = false;
    bool hasQuickMessage = false;
};

// The text, trimmed of white space, is not empty.
bool composerHasText(const QString& text);
// No text and a voice action given: the action button records.
bool composerVoiceMode(const QString& text, const ComposerFlags& flags);

enum class ComposerAction : std::uint8_t { none, send, recordVoice };
// What the action button does now.
ComposerAction composerButtonAction(const QString& text, const ComposerFlags& flags);
// Whether a send request goes to the host: text, not sending, canSend, and
// from the keyboard no composition in progress.
bool composerSendAllowed(const ComposerValue& value, const ComposerFlags& flags, bool fromKeyboard);

// The value after Shift+Enter: the selection replaced by "\n" (appended at
// the end without a valid selection), the cursor collapsed after it; none
// while an input method composes.
std::optional<ComposerValue> composerInsertNewline(const ComposerValue& value);

// The quote's line limit: 1 when compact or removable, else 2.
int quotedMessageMaxLines(bool compact, bool removable);

}  // namespace ulvox
