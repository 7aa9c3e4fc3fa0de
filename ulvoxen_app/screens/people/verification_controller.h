// The verification screens: VerificationController behind the page that
// shows a verification-only request with its large code and the answers
// "Codes match" and "Codes differ"; the badge of a contact's verification
// state; and explainVerification, the dialog that asks a contact for a
// verification. Layout figures come from verification_layout at the
// theme's fonts; the answers run through the request's guard and the
// pairing card's mismatch flow.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QCoroFwd>
#include <QObject>
#include <QPropertyNotifier>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"

namespace ulvox {

class AppServices;
class AppUi;

class VerificationController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QObject* request READ requestObject WRITE setRequestObject NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString explanation READ explanation NOTIFY changed)
    Q_PROPERTY(QString code READ code NOTIFY changed)
    Q_PROPERTY(QString spokenCode READ spokenCode NOTIFY changed)
    Q_PROPERTY(QString matchLabel READ matchLabel NOTIFY changed)
    Q_PROPERTY(QString differLabel READ differLabel NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
public:
    explicit VerificationController(QObject* parent = nullptr);
    ~VerificationController() override;
    void classBegin() override {}
    void componentComplete() override;
    void attach(AppServices& services);
    void setTexts(AppLocalizations texts);

    QObject* requestObject() const { return m_request.get(); }
    void setRequestObject(QObject* request);
    QString title() const;
    QString explanation() const;
    QString code() const;
    QString spokenCode() const;
    QString matchLabel() const;
    QString differLabel() const;
    bool busy() const { return m_request && m_request->busy(); }

    // At the body's width and height (a negative height: unbounded) and
    // the text scale: {lines, scrolling, sideBySide, answersHeight}.
    Q_INVOKABLE QVariantMap layout(double width, double height, double textScale) const;
    // The code's lines at a width and text scale.
    Q_INVOKABLE QStringList codeLines(double width, double textScale) const;
    Q_INVOKABLE void confirm();
    // Leaves the page: pops its route, which leaves the request pending.
    Q_INVOKABLE void leave();

Q_SIGNALS:
    void changed();
    void busyChanged();

private:
    std::shared_ptr<PeerConnectionRequest> m_request;
    std::optional<AppLocalizations> m_texts;
    bool m_attached = false;
    std::shared_ptr<AppUi> m_ui;
    std::optional<std::uint64_t> m_route;
    QMetaObject::Connection m_busy;
    TaskOwner m_tasks;
};

// The badge of a contact's verification state; nothing for a contact
// without a known identity.
struct VerificationBadge {
    bool shown = false;
    QString text;
    // The verified shield, else the outlined one.
    bool verifiedShield = false;
    bool operator==(const VerificationBadge&) const = default;
};

VerificationBadge verificationBadge(bool knownIdentity, bool verified, bool requested, const AppLocalizations& texts);

// VerificationStatusController: behind the badge of one contact, rebuilt
// whenever the contacts or the verifications under way change.
class VerificationStatusController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QString deviceId MEMBER m_deviceId NOTIFY changed)
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(QString text READ text NOTIFY changed)
    Q_PROPERTY(bool verifiedShield READ verifiedShield NOTIFY changed)
public:
    struct Facts {
        bool knownIdentity = false;
        bool verified = false;
        bool requested = false;
    };
    explicit VerificationStatusController(QObject* parent = nullptr);
    ~VerificationStatusController() override;
    void classBegin() override {}
    void componentComplete() override;
    void attach(AppServices& services);
    // Tests: the facts of a contact, and the texts.
    void attach(std::function<Facts(const std::string&)> read, AppLocalizations texts);
    void refresh() { Q_EMIT changed(); }

    bool shown() const { return badge().shown; }
    QString text() const { return badge().text; }
    bool verifiedShield() const { return badge().verifiedShield; }

Q_SIGNALS:
    void changed();

private:
    VerificationBadge badge() const;

    QString m_deviceId;
    std::function<Facts(const std::string&)> m_read;
    std::optional<AppLocalizations> m_texts;
    std::vector<QMetaObject::Connection> m_connections;
    std::optional<QPropertyNotifier> m_notifier;
    // A verification the other person asked for ends in the contact state
    // alone: no request of this device changes when it does.
    std::optional<QPropertyNotifier> m_knownNotifier;
    std::optional<QPropertyNotifier> m_verifiedNotifier;
    bool m_attached = false;
};

// What explainVerification asks of the transport service.
struct VerificationRequestPorts {
    std::function<bool(const std::string&)> secureReady;
    std::function<bool(const std::string&)> requested;
    std::function<QCoro::Task<void>(std::string)> requestVerification;
};

// The explanation dialog; on "Verify in person" the request, and the
// out-of-reach message when it fails while `mounted` holds.
QCoro::Task<void> explainVerification(AppUi& ui, AppLocalizations texts, VerificationRequestPorts ports,
                                      std::string contactId, std::function<bool()> mounted);

}  // namespace ulvox
