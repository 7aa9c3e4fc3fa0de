/*
 * Keeps the composer's text, selection and flags, and answers whether a press sends, records or
 * does nothing. Field reports and local edits meet in `store`, which passes them on to the mention
 * draft if one is set. The decisions themselves come from the composer rule functions, and the
 * outcome leaves as request signals for the host.
 */
#include "ulvoxen_app/screens/conversation/composer_model.h"

#include "ulvoxen_app/screens/conversation/conversation_texts.h"
#include "ulvoxen_app/screens/conversation/mention_draft_model.h"

namespace ulvox {

ComposerModel::ComposerModel(QObject* parent) : QObject(parent) {}

ComposerModel::~ComposerModel() = default;

// Texts are looked up once the QML object is complete; until then the labels are empty strings.
void ComposerModel::componentComplete() {
    m_texts = conversationTexts(this);
    Q_EMIT textsChanged();
    // The action's tooltip follows the text and the flags too.
    Q_EMIT changed();
}

QString ComposerModel::text() const { return m_mentionDraft ? m_mentionDraft->text() : m_value.text; }

// Puts the cursor at the end and clears selection and composing state: "hello" leaves it at 5. The
// early return stops a binding that writes the same text back from moving the cursor.
void ComposerModel::setText(const QString& text) {
    if (text == this->text()) return;
    ComposerValue value;
    value.text = text;
    value.selectionBase = value.selectionExtent = static_cast<int>(text.size());
    store(std::move(value));
    Q_EMIT textReplaced(text, static_cast<int>(text.size()));
}

// Generates one setter per flag; an unchanged value emits nothing, which keeps bindings from
// looping.
#define ULVOX_COMPOSER_FLAG(setter, field)  \
    void ComposerModel::setter(bool value) { \
        if (m_flags.field == value) return;  \
        m_flags.field = value;               \
        Q_EMIT changed();                    \
    }
ULVOX_COMPOSER_FLAG(setCanSend, canSend)
ULVOX_COMPOSER_FLAG(setSending, sending)
ULVOX_COMPOSER_FLAG(setAttachmentBusy, attachmentBusy)
ULVOX_COMPOSER_FLAG(setHasVoice, hasVoice)
ULVOX_COMPOSER_FLAG(setHasAttach, hasAttach)
ULVOX_COMPOSER_FLAG(setHasQuickMessage, hasQuickMessage)
#undef ULVOX_COMPOSER_FLAG

void ComposerModel::setMentionDraft(MentionDraftModel* draft) {
    if (m_mentionDraft == draft) return;
    // Without this, a replaced draft would go on driving the field through the forwarded signals.
    if (m_mentionDraft) disconnect(m_mentionDraft, nullptr, this, nullptr);
    m_mentionDraft = draft;
    if (draft) {
        connect(draft, &MentionDraftModel::changed, this, &ComposerModel::changed);
        connect(draft, &MentionDraftModel::textReplaced, this, &ComposerModel::textReplaced);
    }
    Q_EMIT changed();
}

QString ComposerModel::actionTooltip() const {
    if (!m_texts) return {};
    return voiceMode() ? m_texts->recordVoiceAction() : m_texts->sendMessageAction();
}
QString ComposerModel::hint() const { return m_texts ? m_texts->messageInputHint() : QString(); }
QString ComposerModel::quickMessageTooltip() const { return m_texts ? m_texts->expressTitle() : QString(); }
QString ComposerModel::attachTooltip() const { return m_texts ? m_texts->attachFileAction() : QString(); }
QString ComposerModel::sendingLabel() const { return m_texts ? m_texts->messageSendingLabel() : QString(); }

void ComposerModel::store(ComposerValue value) {
    if (m_mentionDraft) {
        // The field's own report is kept beside the draft, because `send` and `insertNewline` read
        // the composing range from it. Nothing is emitted here; listeners hear of changes through
        // the draft's connected signals.
        m_value = value;
        m_mentionDraft->store(std::move(value));
        return;
    }
    if (value == m_value) return;
    m_value = std::move(value);
    Q_EMIT changed();
}

void ComposerModel::updateField(const QString& text, int selectionStart, int selectionEnd, int cursor,
                                int preeditLength) {
    ComposerValue value;
    value.text = text;
    if (selectionStart != selectionEnd) {
        // The extent is the end that moves with the cursor. A selection from 2 to 5 with the
        // cursor at 2 was made backwards, giving base 5 and extent 2.
        value.selectionBase = cursor == selectionStart ? selectionEnd : selectionStart;
        value.selectionExtent = cursor;
    } else {
        value.selectionBase = value.selectionExtent = cursor;
    }
    if (preeditLength > 0) {
        // Pre-edit text begins at the cursor: cursor 4 and length 3 give the range 4 to 7.
        value.composingStart = cursor;
        value.composingEnd = cursor + preeditLength;
    }
    store(std::move(value));
}

bool ComposerModel::send(bool fromKeyboard) {
    ComposerValue value = m_mentionDraft ? m_mentionDraft->draft().value() : m_value;
    // The composing range comes from the field's last report even when the draft supplies the
    // text.
    value.composingStart = m_value.composingStart;
    value.composingEnd = m_value.composingEnd;
    if (!composerSendAllowed(value, m_flags, fromKeyboard)) return false;
    // True means that the request was emitted, not that a message was sent.
    Q_EMIT sendRequested();
    Q_EMIT focusRequested();
    return true;
}

void ComposerModel::pressAction() {
    switch (composerButtonAction(text(), m_flags)) {
        case ComposerAction::recordVoice:
            Q_EMIT voiceRequested();
            return;
        case ComposerAction::send:
            send(false);
            return;
        case ComposerAction::none:
            return;
    }
}

bool ComposerModel::submitFromKeyboard() { return send(true); }

int ComposerModel::insertNewline() {
    ComposerValue value = m_mentionDraft ? m_mentionDraft->draft().value() : m_value;
    value.composingStart = m_value.composingStart;
    value.composingEnd = m_value.composingEnd;
    if (m_mentionDraft) {
        // The break goes where the field last reported its selection, not where the draft has it.
        value.selectionBase = m_value.selectionBase;
        value.selectionExtent = m_value.selectionExtent;
    }
    auto next = composerInsertNewline(value);
    if (!next) return -1;
    // Cursor and text are copied out first, because `store` takes the value by move.
    const int cursor = next->selectionExtent;
    const QString text = next->text;
    store(std::move(*next));
    Q_EMIT textReplaced(text, cursor);
    return cursor;
}

}  // namespace ulvox
