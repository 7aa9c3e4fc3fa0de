// AidComposerController: behind the mutual-aid composer. It keeps the kind
// (a need or an offer), the category, a quick message put into the field
// (still "untouched" while the field holds exactly its text), the error
// shown above the buttons and the sending flag, and hands an AidDraft to
// the caller's send operation; the dialog closes once that completed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <QCoroFwd>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/area/mutual_aid.h"
#include "ulvox_protocol/groups/express_message.h"
#include "ulvoxen_app/l10n/app_localizations.h"

namespace ulvox {

class AppUi;

struct AidDraft {
    MutualAid aid;
    // Trimmed, never empty, at most 2,048 UTF-8 bytes.
    std::string text;
    // The quick message's code, when it still stands untouched in a need.
    std::optional<std::int64_t> express;
    bool operator==(const AidDraft&) const = default;
};

class AidComposerController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by showAidComposer")
    Q_PROPERTY(QString text READ text NOTIFY changed)
    Q_PROPERTY(bool need READ need NOTIFY changed)
    Q_PROPERTY(QString categoryLabel READ categoryLabel NOTIFY changed)
    Q_PROPERTY(int category READ categoryCode NOTIFY changed)
    Q_PROPERTY(QVariantList categories READ categories CONSTANT)
    Q_PROPERTY(QVariantList quickMessages READ quickMessages CONSTANT)
    Q_PROPERTY(bool sending READ sending NOTIFY changed)
    Q_PROPERTY(bool canSend READ canSend NOTIFY changed)
    Q_PROPERTY(bool blank READ blank NOTIFY changed)
    Q_PROPERTY(QString fieldError READ fieldError NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
public:
    using Send = std::function<QCoro::Task<void>(AidDraft draft)>;

    AidComposerController(Send send, AppLocalizations texts);

    QString text() const { return m_text; }
    bool need() const { return m_aid.type == AidType::need; }
    AidCategory category() const { return m_aid.category; }
    int categoryCode() const { return static_cast<int>(aidCategoryCode(m_aid.category)); }
    QString categoryLabel() const;
    QVariantList categories() const;
    QVariantList quickMessages() const;
    bool sending() const { return m_sending; }
    bool blank() const;
    bool canSend() const { return !m_sending && valid(); }
    QString fieldError() const;
    QString error() const { return m_error; }
    QVariantMap texts() const;
    // The draft of what the composer holds; none while the text is not valid.
    std::optional<AidDraft> draft() const;

    // The user's own edit of the field.
    Q_INVOKABLE void edit(const QString& text);
    Q_INVOKABLE void chooseType(bool need);
    // A quick message by its wire code.
    Q_INVOKABLE void chooseQuickMessage(int code);
    // The category dialog's answer, by its code.
    Q_INVOKABLE void chooseCategory(int code);
    Q_INVOKABLE void send();

Q_SIGNALS:
    void changed();
    // The send completed: the dialog closes.
    void done();

private:
    bool valid() const;
    void discardUntouchedQuickMessage();

    Send m_send;
    AppLocalizations m_texts;
    QString m_text;
    MutualAid m_aid{AidType::need, AidCategory::other};
    std::optional<ExpressMessage> m_quick;
    std::optional<QString> m_quickText;
    QString m_error;
    bool m_sending = false;
    TaskOwner m_tasks;
};

// Opens the composer as a dialog over the screens; completes when it closed.
QCoro::Task<void> showAidComposer(AppUi& ui, AppLocalizations texts, AidComposerController::Send send);

inline constexpr const char* kAidComposerUrl = "qrc:/qt-project.org/imports/Ulvoxen/Safety/AidComposer.qml";

}  // namespace ulvox
