/*
 * Answers the composer's questions with pure functions that keep no state, so equal inputs give
 * equal answers. Whether there is text is decided on the trimmed draft in one place, and the
 * button and both send paths build on that. Positions count UTF-16 units, as QString does.
 */
#include "ulvoxen_app/screens/conversation/composer_rules.h"

#include <algorithm>

namespace ulvox {

bool needsCompactLayout(const ComposerScreen& screen) {
    if (!(screen.keyboardInset > 0)) return false;
    // Strictly less: height 640 with inset 420 and top inset 24 leaves 196 and is compact, while
    // exactly 200 left is not.
    return screen.height - screen.keyboardInset - screen.topSafeInset < ComposerMetrics::kCompactRoom;
}

double composerMaximumHeight(const ComposerScreen& screen, bool compact) {
    if (compact) return ComposerMetrics::kCompactHeight;
    return std::clamp(screen.height * ComposerMetrics::kHeightShare, ComposerMetrics::kMinimumHeight,
                      ComposerMetrics::kMaximumHeight);
}

bool ComposerValue::validSelection() const {
    const int length = static_cast<int>(text.size());
    // A position equal to the length is valid, being the cursor after the last character.
    return selectionBase >= 0 && selectionExtent >= 0 && selectionBase <= length && selectionExtent <= length;
}

bool composerHasText(const QString& text) { return !text.trimmed().isEmpty(); }

bool composerVoiceMode(const QString& text, const ComposerFlags& flags) {
    return !composerHasText(text) && flags.hasVoice;
}

ComposerAction composerButtonAction(const QString& text, const ComposerFlags& flags) {
    // Tested before voice mode, so a blocked composer doesn't start a recording either.
    if (flags.sending || !flags.canSend) return ComposerAction::none;
    if (composerVoiceMode(text, flags)) return ComposerAction::recordVoice;
    return composerHasText(text) ? ComposerAction::send : ComposerAction::none;
}

bool composerSendAllowed(const ComposerValue& value, const ComposerFlags& flags, bool fromKeyboard) {
    if (!composerHasText(value.text)) return false;
    if (flags.sending || !flags.canSend) return false;
    if (fromKeyboard && value.composing()) return false;
    return true;
}

std::optional<ComposerValue> composerInsertNewline(const ComposerValue& value) {
    if (value.composing()) return std::nullopt;
    ComposerValue next;
    int start = static_cast<int>(value.text.size());
    int end = start;
    if (value.validSelection()) {
        // A selection made backwards has its base after its extent. With "hello", base 4 and
        // extent 1, the result is "h\no" with the cursor at 2.
        start = std::min(value.selectionBase, value.selectionExtent);
        end = std::max(value.selectionBase, value.selectionExtent);
    }
    next.text = value.text.left(start) + QLatin1Char('\n') + value.text.mid(end);
    next.selectionBase = next.selectionExtent = start + 1;
    return next;
}

int quotedMessageMaxLines(bool compact, bool removable) { return compact || removable ? 1 : 2; }

}  // namespace ulvox
