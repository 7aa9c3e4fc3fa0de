// AppSharingViewsController: the texts and the one rule of the app sharing
// views: the temporary network as the text of a Wi-Fi QR code (its name and
// password escaped for the code), refused, with nothing to show, when the
// network does not follow the hotspot rules.
#pragma once

#include <optional>

#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "ulvoxen_app/l10n/app_localizations.h"

namespace ulvox {

class AppSharingViewsController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QString networkName READ networkName WRITE setNetworkName NOTIFY changed)
    Q_PROPERTY(QString networkPassword READ networkPassword WRITE setNetworkPassword NOTIFY changed)
    Q_PROPERTY(QString wifiQrText READ wifiQrText NOTIFY changed)
    Q_PROPERTY(bool wifiValid READ wifiValid NOTIFY changed)
    Q_PROPERTY(QVariantMap texts READ texts NOTIFY changed)
public:
    explicit AppSharingViewsController(QObject* parent = nullptr);

    void classBegin() override {}
    void componentComplete() override;
    void attach(AppLocalizations texts);

    QString networkName() const { return m_name; }
    void setNetworkName(const QString& name);
    QString networkPassword() const { return m_password; }
    void setNetworkPassword(const QString& password);
    // Empty when the network is refused.
    QString wifiQrText() const;
    bool wifiValid() const { return !wifiQrText().isEmpty(); }
    QVariantMap texts() const { return m_textMap; }

Q_SIGNALS:
    void changed();

private:
    QString m_name;
    QString m_password;
    bool m_attached = false;
    QVariantMap m_textMap;
};

// The height of a sharing QR code: the viewport's height less 32, from 0 to
// 320.
double appSharingQrSide(double viewportHeight);

}  // namespace ulvox
