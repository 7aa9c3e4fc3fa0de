// The gathering announcement flows of the group conversation's menu:
// publishing (the dialog with its text rules and lifetimes, replacing the
// announcement active when it opened) and unpinning (a confirmation, then
// the withdrawal). Each runs under a guard captured when it starts; a flow
// whose guard turns false stops without effect or message.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/l10n/app_localizations.h"

namespace ulvox {

inline constexpr const char* kGroupAnnouncementDialogUrl =
    "qrc:/qt-project.org/imports/Ulvoxen/Groups/GroupAnnouncementDialog.qml";

// The lifetimes offered, in seconds.
inline constexpr int kAnnouncementDaySeconds = 86400;
inline constexpr int kAnnouncementWeekSeconds = 604800;
inline constexpr std::size_t kAnnouncementMaxBytes = 2048;

struct GroupAnnouncementPublishPorts {
    using Check = std::function<bool()>;
    // The dialog's guard: the conversation and the dialog mounted, the
    // dialog's route current, the same transport and engine, content
    // visible, the application resumed.
    std::function<Check()> capture;
    std::function<QCoro::Task<void>(std::string text, Check current, std::chrono::milliseconds lifetime,
                                    std::optional<std::string> replaces)>
        publish;
    std::function<void()> selectionFeedback;
};

class GroupAnnouncementDialogController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made in C++ with its ports")
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY changed)
    Q_PROPERTY(int lifetime READ lifetime WRITE setLifetime NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString lengthError READ lengthError NOTIFY changed)
    Q_PROPERTY(QString failure READ failure NOTIFY changed)
    Q_PROPERTY(bool canPublish READ canPublish NOTIFY changed)
    Q_PROPERTY(QString publishLabel READ publishLabel CONSTANT)
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
public:
    // `replaces`: the reference of the announcement active when the dialog
    // opened.
    GroupAnnouncementDialogController(std::optional<std::string> replaces, GroupAnnouncementPublishPorts ports,
                                      AppLocalizations texts, QObject* parent = nullptr);
    ~GroupAnnouncementDialogController() override;

    QString text() const { return m_text; }
    void setText(const QString& text);
    int lifetime() const { return m_lifetime; }
    // 86400 or 604800; anything else is ignored.
    void setLifetime(int seconds);
    bool busy() const { return m_busy; }
    // The trimmed text is longer than 2048 UTF-8 bytes.
    bool tooLong() const;
    QString lengthError() const { return tooLong() ? m_texts.areaTooLong() : QString(); }
    QString failure() const { return m_failed ? m_texts.error_generic() : QString(); }
    // Not busy, and the trimmed text is not empty and within the limit.
    bool canPublish() const;
    QString publishLabel() const;
    QVariantMap texts() const;
    // The text as it is published.
    std::string trimmedText() const;

    // Captures the dialog's guard once its route is shown.
    void begin();
    Q_INVOKABLE void publish();

Q_SIGNALS:
    void changed();
    void closeRequested();

private:
    QCoro::Task<void> publishSteps(std::string text, std::chrono::milliseconds lifetime);

    std::optional<std::string> m_replaces;
    GroupAnnouncementPublishPorts m_ports;
    AppLocalizations m_texts;
    GroupAnnouncementPublishPorts::Check m_current;
    QString m_text;
    int m_lifetime = kAnnouncementDaySeconds;
    bool m_busy = false;
    bool m_failed = false;
    std::shared_ptr<const int> m_alive = std::make_shared<const int>(0);
    TaskOwner m_tasks;
};

struct GroupAnnouncementWithdrawPorts {
    using Check = std::function<bool()>;
    // The flow's guard: the conversation mounted and its route current,
    // content visible, the same transport and engine, resumed.
    std::function<Check()> capture;
    // A dialog with the title, the text, "Cancel" and "Continue": true for
    // "Continue".
    std::function<QCoro::Task<bool>(QString title, QString text)> confirm;
    std::function<QCoro::Task<void>(std::string reference, Check current)> withdraw;
    std::function<void()> selectionFeedback;
    std::function<void()> showError;
};

// Confirms, then unpins the announcement with that reference.
QCoro::Task<void> withdrawGatheringAnnouncement(GroupAnnouncementWithdrawPorts ports, std::string reference,
                                                AppLocalizations texts);

}  // namespace ulvox
