// ChatBubbleController: the state of one private message's bubble, owned
// by its delegate. The conversation screen hands it the message and what it
// may offer (quoting, reactions, the reactions to show); the controller lays
// out the content's parts, owns the file bubble's controller, and runs the
// bubble's actions one at a time under its busy flag: the context sheet
// with the reaction picker, copy, save, the message information dialog,
// report, delete, the end of an own SOS, and the retry of a failed send
// with its expiry question.
//
// Reuse for another message raises the generation: an answer of the sheet,
// a dialog or a preview that arrives for the earlier message is dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/groups/private_reaction.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/screens/bubbles/chat_bubble_rules.h"

namespace ulvox {

class AppServices;
class AppUi;
class FileBubbleController;
class MessageTranslationController;
class TranslationTransferCardController;
struct TranslationPack;
class FileTransferView;
class SaveFileDialog;
struct ReportedContent;

inline constexpr const char* kChatBubbleSheetUrl = "qrc:/qt-project.org/imports/Ulvoxen/Bubbles/MessageActionsSheet.qml";
inline constexpr const char* kMessageInfoDialogUrl = "qrc:/qt-project.org/imports/Ulvoxen/Bubbles/MessageInfoDialog.qml";

// Opens the content report of a received message (the community's report
// dialog, context "private"); a graph without one offers no report entry.
class ContentReporter {
public:
    virtual ~ContentReporter() = default;
    virtual QCoro::Task<void> showContentReport(ReportedContent content, std::string context,
                                                std::string authorDeviceId) = 0;
};

// What the conversation screen gives each bubble.
struct ChatBubbleInputs {
    Message message;
    // The conversation's messages that carry an SOS author update.
    std::vector<Message> sosUpdates;
    std::function<void()> reply;
    std::optional<QString> quote;
    std::function<void(PrivateReactionChoice)> react;
    std::vector<PrivateReactionChoice> reactions;
    std::optional<PrivateReactionChoice> ownReaction;
    bool reactionPending = false;
    // The messages controller's operations; read from the registry when
    // it holds one and the host gives none.
    std::function<QCoro::Task<void>(std::string uniqueId)> deleteMessage;
    std::function<QCoro::Task<void>(Message message, std::shared_ptr<SaveFileDialog> dialog,
                                    std::function<bool()> shown)>
        saveFile;
    // The conversation's automatic translation source as the host last read
    // it, and the host's choice of a text's original language (none: the
    // translate action offers nothing).
    std::optional<std::string> translationSource;
    std::function<QCoro::Task<std::optional<QString>>(QStringList offered, std::optional<QString> selected)>
        chooseTranslationSource;
};

class ChatBubbleController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by its conversation")
    Q_PROPERTY(QString uniqueId READ uniqueId NOTIFY changed)
    Q_PROPERTY(bool sent READ sent NOTIFY changed)
    Q_PROPERTY(QString colourRole READ colourRole NOTIFY changed)
    Q_PROPERTY(bool sos READ sos NOTIFY changed)
    Q_PROPERTY(bool express READ express NOTIFY changed)
    Q_PROPERTY(bool fileMessage READ fileMessage NOTIFY changed)
    Q_PROPERTY(QObject* fileBubble READ fileBubble NOTIFY changed)
    Q_PROPERTY(QString text READ text NOTIFY changed)
    Q_PROPERTY(bool hasQuote READ hasQuote NOTIFY changed)
    Q_PROPERTY(QString quote READ quote NOTIFY changed)
    Q_PROPERTY(QVariantList reactions READ reactions NOTIFY changed)
    Q_PROPERTY(bool reactionPending READ reactionPending NOTIFY changed)
    Q_PROPERTY(bool hasReactions READ hasReactionCallback NOTIFY changed)
    Q_PROPERTY(int currentReaction READ currentReaction NOTIFY changed)
    Q_PROPERTY(QVariantMap location READ location NOTIFY changed)
    Q_PROPERTY(QVariantList authorUpdates READ authorUpdates NOTIFY changed)
    Q_PROPERTY(bool delayedHint READ delayedHint NOTIFY changed)
    Q_PROPERTY(QString timeText READ timeText NOTIFY changed)
    Q_PROPERTY(QString timeTooltip READ timeTooltip NOTIFY changed)
    Q_PROPERTY(QString summary READ summary NOTIFY changed)
    Q_PROPERTY(int status READ status NOTIFY changed)
    Q_PROPERTY(bool statusShown READ statusShown NOTIFY changed)
    Q_PROPERTY(bool retryShown READ retryShown NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QVariantList actions READ actionRows NOTIFY changed)
    Q_PROPERTY(QVariantMap texts READ texts NOTIFY changed)
    Q_PROPERTY(QObject* translation READ translation NOTIFY changed)
    Q_PROPERTY(QObject* packInstall READ packInstall NOTIFY changed)
    Q_PROPERTY(QObject* packShare READ packShare NOTIFY changed)
    Q_PROPERTY(bool packMismatch READ packMismatch NOTIFY changed)
public:
    explicit ChatBubbleController(QObject* parent = nullptr);
    ~ChatBubbleController() override;

    void attach(AppServices& services);
    // New input. Another message raises the generation.
    void setInputs(ChatBubbleInputs inputs);
    const ChatBubbleInputs& inputs() const { return m_inputs; }
    // The bubble's item: its window shows the save dialog. Its page's route
    // is captured the first time.
    Q_INVOKABLE void setView(QQuickItem* view);

    QString uniqueId() const { return QString::fromStdString(m_inputs.message.uniqueId); }
    bool sent() const { return m_inputs.message.sent; }
    QString colourRole() const { return bubbleColourRole(m_inputs.message); }
    bool sos() const { return m_inputs.message.sos; }
    bool express() const;
    bool fileMessage() const { return m_inputs.message.messageType == MessageType::file; }
    QObject* fileBubble() const;
    // The translation of the message's text; none before attach.
    QObject* translation() const;
    MessageTranslationController* translationController() const { return m_translation.get(); }
    // A received language pack to install, a pack the contact asked for
    // to send, and a received pack made for another version of the app.
    QObject* packInstall() const;
    QObject* packShare() const;
    bool packMismatch() const { return m_packMismatch; }
    QString text() const;
    bool hasQuote() const { return m_inputs.quote.has_value(); }
    QString quote() const { return m_inputs.quote.value_or(QString()); }
    QVariantList reactions() const;
    bool reactionPending() const { return m_inputs.reactionPending; }
    bool hasReactionCallback() const { return static_cast<bool>(m_inputs.react); }
    int currentReaction() const { return m_inputs.ownReaction ? static_cast<int>(*m_inputs.ownReaction) : -1; }
    QVariantMap location() const;
    QVariantList authorUpdates() const;
    bool delayedHint() const { return isAlertingSos(m_inputs.message); }
    QString timeText() const;
    QString timeTooltip() const;
    // What a screen reader says of the bubble and of its menu button, which
    // all carry the same show-menu label: the text (or the file's name) and
    // the time.
    QString summary() const;
    int status() const;
    bool statusShown() const;
    bool retryShown() const;
    bool busy() const { return m_busy; }
    std::vector<MessageAction> actions() const;
    QVariantList actionRows() const;
    QVariantMap texts() const;
    std::uint64_t generation() const { return m_generation; }
    const Message& message() const { return m_inputs.message; }

    Q_INVOKABLE void showContextMenu();
    Q_INVOKABLE void select(const QString& action);
    Q_INVOKABLE void retry();
    Q_INVOKABLE void saveFile();
    // The bubble's width limit in the available width.
    Q_INVOKABLE double maxWidth(double available) const { return bubbleMaxWidth(available, fileMessage()); }

    // The information dialog's lines, in order.
    QStringList infoLines() const;

Q_SIGNALS:
    void changed();

private:
    using Action = std::function<QCoro::Task<void>()>;
    void perform(Action action);
    QCoro::Task<void> performSteps(Action action, std::uint64_t generation);
    QCoro::Task<void> run(MessageAction action);
    QCoro::Task<void> contextMenu(std::uint64_t generation);
    QCoro::Task<void> retrySteps(std::uint64_t generation);
    QCoro::Task<void> save();
    bool shown() const { return static_cast<bool>(m_alive); }
    bool stillShows(const std::string& uniqueId) const;
    bool routeOnTop() const;
    bool sosBatchKnown() const;
    void refreshPackCards();
    // A card is kept while it shows the same message and pack, so that a
    // refill does not forget an install or a share in progress.
    struct PackCardDeleter {
        void operator()(QObject* card) const { card->deleteLater(); }
    };
    using PackCard = std::unique_ptr<TranslationTransferCardController, PackCardDeleter>;
    void keepPackCard(PackCard& card, const std::optional<TranslationPack>& pack, bool share);

    AppServices* m_services = nullptr;
    std::shared_ptr<AppUi> m_ui;
    std::shared_ptr<FileTransferView> m_transfers;
    std::optional<AppLocalizations> m_texts;
    ChatBubbleInputs m_inputs;
    std::unique_ptr<FileBubbleController> m_file;
    std::unique_ptr<MessageTranslationController> m_translation;
    PackCard m_packInstall;
    PackCard m_packShare;
    bool m_packMismatch = false;
    QPointer<QQuickItem> m_view;
    std::optional<std::uint64_t> m_route;
    bool m_busy = false;
    bool m_hasInputs = false;
    std::uint64_t m_generation = 0;
    std::vector<QMetaObject::Connection> m_connections;
    std::shared_ptr<const int> m_alive;
    TaskOwner m_tasks;
};

}  // namespace ulvox
