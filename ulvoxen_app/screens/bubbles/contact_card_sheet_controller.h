// The contact card exchange: showContactCardExchange checks that a card
// path to the contact exists and shows the sheet, whose controller loads
// the user's own contact details, lists every filled field with a check box,
// previews the selection and sends the card through the contact's card
// sender. The card made at the first send of a selection is kept for a
// retry, so the receiver sees one card however often it is sent; a new
// selection makes a new card. Leaving the foreground or the sheet's route
// cancels a running send without a message.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <QCoroFwd>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/cancellation.h"
#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/contact_book/contacts/contact_details_profile.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/transport_service/contacts/contact_card_transport.h"

namespace ulvox {

class AppLifecycleBinding;
class AppServices;
class AppUi;

inline constexpr const char* kContactCardSheetUrl = "qrc:/qt-project.org/imports/Ulvoxen/Bubbles/ContactCardSheet.qml";

struct ContactCardSheetInputs {
    std::string contactName;
    std::shared_ptr<ContactDetailsProfile> profile;
    transport::ContactCardSender sender;
    // The exchange's scope: the calling screen, its route, the registry,
    // the local device and the visible content are unchanged.
    std::function<bool()> scope;
    // The sheet's own route is the current one.
    std::function<bool()> routeCurrent;
    AppLifecycleBinding* lifecycle = nullptr;
    // Opens the details page and completes when it closed.
    std::function<QCoro::Task<void>()> editDetails;
};

class ContactCardSheetController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by showContactCardExchange")
    Q_PROPERTY(QString state READ state NOTIFY changed)
    Q_PROPERTY(QVariantList fields READ fields NOTIFY changed)
    Q_PROPERTY(QVariantList preview READ preview NOTIFY changed)
    Q_PROPERTY(bool sending READ sending NOTIFY changed)
    Q_PROPERTY(bool canSend READ canSend NOTIFY changed)
    Q_PROPERTY(QString sendLabel READ sendLabel NOTIFY changed)
    Q_PROPERTY(QString announcement READ announcement NOTIFY changed)
    Q_PROPERTY(bool failed READ failed NOTIFY changed)
    Q_PROPERTY(bool covered READ covered NOTIFY changed)
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
public:
    ContactCardSheetController(ContactCardSheetInputs inputs, AppLocalizations texts, QObject* parent = nullptr);
    ~ContactCardSheetController() override;

    // "loading", "unavailable", "storageError", "choosing" or "empty".
    QString state() const;
    QVariantList fields() const;
    QVariantList preview() const;
    bool sending() const { return m_sending.has_value(); }
    bool canSend() const { return !m_selection.empty() && !sending(); }
    QString sendLabel() const;
    QString announcement() const;
    QVariantMap texts() const;
    bool failed() const { return m_failed; }
    const std::optional<ContactCard>& preparedCard() const { return m_prepared; }
    const std::set<ContactDetailField>& selection() const { return m_selection; }

    Q_INVOKABLE void load();
    Q_INVOKABLE void select(const QString& field, bool selected);
    Q_INVOKABLE void edit();
    Q_INVOKABLE void send();
    // Completes the sending signal of a running send.
    Q_INVOKABLE void cancel();
    // The sheet's route stopped being the current one.
    Q_INVOKABLE void routeChanged();
    void setRouteCurrent(std::function<bool()> routeCurrent) { m_inputs.routeCurrent = std::move(routeCurrent); }
    // A page (the details page) stands over the sheet: popups stay above
    // pages, so the sheet steps aside until it is current again.
    bool covered() const { return m_covered; }
    void setCovered(bool covered);

Q_SIGNALS:
    void changed();
    // Sent: the sheet closes.
    void closeRequested();

private:
    bool current() const;
    QCoro::Task<void> loadSteps();
    QCoro::Task<void> sendSteps();
    QCoro::Task<void> editSteps();
    void lifecycleChanged();
    bool revisionOwned() const;

    ContactCardSheetInputs m_inputs;
    AppLocalizations m_texts;
    std::set<ContactDetailField> m_selection;
    std::optional<LoadedContactDetails> m_loaded;
    std::optional<ContactCard> m_prepared;
    std::optional<std::shared_ptr<CancellationSource>> m_sending;
    bool m_loading = true;
    bool m_failed = false;
    bool m_covered = false;
    QMetaObject::Connection m_lifecycleConnection;
    std::shared_ptr<const int> m_alive;
    TaskOwner m_tasks;
};

// What the exchange asks of the transport and the profile: the card
// sender and readiness of a contact and the local device.
struct ContactCardExchangePorts {
    std::function<std::optional<transport::ContactCardSender>(const std::string& deviceId)> sender;
    std::function<transport::ContactCardReadiness(const std::string& deviceId)> readiness;
    std::function<std::string()> localDeviceId;
};
ContactCardExchangePorts contactCardExchangePortsOf(AppServices& services);

// Shows the sheet over the current route, or a short message when no card
// path to the contact exists; completes once the sheet closed.
QCoro::Task<void> showContactCardExchange(AppServices& services, ContactCardExchangePorts ports,
                                          std::string contactName, std::string deviceId,
                                          std::optional<transport::ContactCardSender> verifiedSender = std::nullopt);

}  // namespace ulvox
