// ContactCardBubbleController: a contact-card message in the list. It shows
// the card's fields and, for a received card, exports it as a vCard file
// ("contact.vcf") for the device's address book and offers to answer with
// the user's own card. The export reads the message again from the history
// and writes only while it is still current: the same screen, message,
// profile and contact, communication allowed, the sender not blocked or
// hidden, and no erasure of the card begun (an erasure that starts while
// the save dialog is open marks the export erased for good).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QCoroFwd>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/model/message.h"

namespace ulvox {

class AppServices;
class AppUi;

inline constexpr const char* kContactCardFileName = "contact.vcf";

class ContactCardBubbleController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by its conversation")
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(bool received READ received NOTIFY changed)
    Q_PROPERTY(QString heading READ heading NOTIFY changed)
    Q_PROPERTY(QVariantList fields READ fields NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool sendMineShown READ sendMineShown NOTIFY changed)
    // A sent card's delivery, as the other sent messages show theirs.
    Q_PROPERTY(int status READ status NOTIFY changed)
    Q_PROPERTY(bool statusShown READ statusShown NOTIFY changed)
    Q_PROPERTY(QVariantMap texts READ texts NOTIFY changed)
public:
    explicit ContactCardBubbleController(QObject* parent = nullptr);
    ~ContactCardBubbleController() override;

    void attach(AppServices& services);
    // The message and the send-mine action (none when it is not offered).
    void setMessage(const Message& message, std::function<void()> sendMine = {});
    Q_INVOKABLE void setView(QQuickItem* view);

    bool shown() const;
    bool received() const { return !m_message.sent; }
    QString heading() const;
    QVariantList fields() const;
    bool busy() const { return m_busy; }
    bool sendMineShown() const { return received() && static_cast<bool>(m_sendMine); }
    int status() const;
    bool statusShown() const;
    QVariantMap texts() const;

    Q_INVOKABLE void addToContacts();
    Q_INVOKABLE void sendMine();

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<void> exportSteps();

    AppServices* m_services = nullptr;
    std::shared_ptr<AppUi> m_ui;
    std::optional<AppLocalizations> m_texts;
    Message m_message;
    std::function<void()> m_sendMine;
    QPointer<QQuickItem> m_view;
    std::optional<std::uint64_t> m_route;
    bool m_busy = false;
    std::shared_ptr<const int> m_alive;
    TaskOwner m_tasks;
};

}  // namespace ulvox
