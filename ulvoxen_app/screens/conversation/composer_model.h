// ComposerModel: the side of MessageComposer that decides. The host sets
// its flags (canSend, sending, attachment busy, which actions it gives) and
// listens to the requests; the QML field reports its text, selection and
// input-method state and asks here whether a press sends and where a line
// break goes. With a mention draft the text lives in the draft, so every
// edit moves or drops the mentions first.
#pragma once

#include <optional>

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/conversation/composer_rules.h"
#include "ulvoxen_app/screens/conversation/mention_draft_model.h"

namespace ulvox {


class ComposerModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY changed)
    Q_PROPERTY(bool canSend READ canSend WRITE setCanSend NOTIFY changed)
    Q_PROPERTY(bool sending READ sending WRITE setSending NOTIFY changed)
    Q_PROPERTY(bool attachmentBusy READ attachmentBusy WRITE setAttachmentBusy NOTIFY changed)
    Q_PROPERTY(bool hasVoice READ hasVoice WRITE setHasVoice NOTIFY changed)
    Q_PROPERTY(bool hasAttach READ hasAttach WRITE setHasAttach NOTIFY changed)
    Q_PROPERTY(bool hasQuickMessage READ hasQuickMessage WRITE setHasQuickMessage NOTIFY changed)
    Q_PROPERTY(MentionDraftModel* mentionDraft READ mentionDraft WRITE setMentionDraft NOTIFY changed)
    Q_PROPERTY(bool hasText READ hasText NOTIFY changed)
    Q_PROPERTY(bool voiceMode READ voiceMode NOTIFY changed)
    Q_PROPERTY(bool actionEnabled READ actionEnabled NOTIFY changed)
    Q_PROPERTY(bool quickMessageEnabled READ quickMessageEnabled NOTIFY changed)
    Q_PROPERTY(QString actionTooltip READ actionTooltip NOTIFY changed)
    Q_PROPERTY(QString hint READ hint NOTIFY textsChanged)
    Q_PROPERTY(QString quickMessageTooltip READ quickMessageTooltip NOTIFY textsChanged)
    Q_PROPERTY(QString attachTooltip READ attachTooltip NOTIFY textsChanged)
    Q_PROPERTY(QString sendingLabel READ sendingLabel NOTIFY textsChanged)
public:
    explicit ComposerModel(QObject* parent = nullptr);
    ~ComposerModel() override;

    void classBegin() override {}
    void componentComplete() override;

    QString text() const;
    void setText(const QString& text);
    bool canSend() const { return m_flags.canSend; }
    void setCanSend(bool value);
    bool sending() const { return m_flags.sending; }
    void setSending(bool value);
    bool attachmentBusy() const { return m_flags.attachmentBusy; }
    void setAttachmentBusy(bool value);
    bool hasVoice() const { return m_flags.hasVoice; }
    void setHasVoice(bool value);
    bool hasAttach() const { return m_flags.hasAttach; }
    void setHasAttach(bool value);
    bool hasQuickMessage() const { return m_flags.hasQuickMessage; }
    void setHasQuickMessage(bool value);
    MentionDraftModel* mentionDraft() const { return m_mentionDraft; }
    void setMentionDraft(MentionDraftModel* draft);

    bool hasText() const { return composerHasText(text()); }
    bool voiceMode() const { return composerVoiceMode(text(), m_flags); }
    bool actionEnabled() const { return composerButtonAction(text(), m_flags) != ComposerAction::none; }
    bool quickMessageEnabled() const { return m_flags.canSend && !m_flags.sending; }
    QString actionTooltip() const;
    QString hint() const;
    QString quickMessageTooltip() const;
    QString attachTooltip() const;
    QString sendingLabel() const;

    // The field's state as it reports it: the selection and the length of
    // the input method's pre-edit text at the cursor (0 when none).
    Q_INVOKABLE void updateField(const QString& text, int selectionStart, int selectionEnd, int cursor,
                                 int preeditLength);
    // The action button's press.
    Q_INVOKABLE void pressAction();
    // Enter on a desktop keyboard, or the keyboard's submit.
    Q_INVOKABLE bool submitFromKeyboard();
    // Shift+Enter: the new text and the cursor after the line break, or
    // nothing (-1) while composing.
    Q_INVOKABLE int insertNewline();

    const ComposerValue& value() const { return m_value; }

Q_SIGNALS:
    void changed();
    void textsChanged();
    void sendRequested();
    void voiceRequested();
    // The field takes the focus back after a send.
    void focusRequested();
    // The text changed here (a line break, a mention): the field shows it
    // with the cursor at `cursor`.
    void textReplaced(const QString& text, int cursor);

private:
    bool send(bool fromKeyboard);
    void store(ComposerValue value);

    ComposerFlags m_flags;
    ComposerValue m_value;
    QPointer<MentionDraftModel> m_mentionDraft;
    std::optional<AppLocalizations> m_texts;
};

}  // namespace ulvox
