/*
 * Holds the wording and the temporary network for the app sharing views and derives the text of
 * the Wi-Fi QR code from that network. The texts arrive once, from the app graph when the QML
 * element completes or from a direct attach. The setters and attach announce themselves through
 * one shared signal, so bindings on the derived code text are read again as well.
 */
#include "ulvoxen_app/screens/sharing/app_sharing_views.h"

#include <algorithm>
#include <exception>

#include <QDebug>

#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/links/sharing/app_sharing_hotspot.h"
#include "ulvoxen_app/screens/kit/app_graph.h"

namespace ulvox {

AppSharingViewsController::AppSharingViewsController(QObject* parent) : QObject(parent) {}

void AppSharingViewsController::componentComplete() {
    // Texts attached before completion stay in place. If the graph has no services, the map stays
    // empty until attach is called.
    if (m_attached) return;
    if (AppServices* services = AppGraph::of(this)) attach(graphTexts(*services));
}

void AppSharingViewsController::attach(AppLocalizations texts) {
    m_attached = true;
    m_textMap = {{QStringLiteral("wifiQrDescription"), texts.appShareWifiQrDescription()},
                 {QStringLiteral("wifiHint"), texts.appShareWifiHint()},
                 {QStringLiteral("continue"), texts.continueAction()},
                 {QStringLiteral("wifiDetails"), texts.appShareWifiDetails()},
                 {QStringLiteral("networkName"), texts.appShareNetworkName()},
                 {QStringLiteral("networkPassword"), texts.appShareNetworkPassword()},
                 {QStringLiteral("busy"), texts.appShareBusy()},
                 {QStringLiteral("failed"), texts.connectionFailed()},
                 {QStringLiteral("createWifi"), texts.appShareCreateWifi()},
                 {QStringLiteral("read"), texts.appInviteRead()}};
    Q_EMIT changed();
}

void AppSharingViewsController::setNetworkName(const QString& name) {
    if (name == m_name) return;
    m_name = name;
    Q_EMIT changed();
}

void AppSharingViewsController::setNetworkPassword(const QString& password) {
    if (password == m_password) return;
    m_password = password;
    Q_EMIT changed();
}

QString AppSharingViewsController::wifiQrText() const {
    // Runs at each read, also for wifiValid, and caches nothing. The exception for a refused
    // network ends here as an empty string.
    try {
        return QString::fromStdString(wifiNetworkQr(m_name.toStdString(), m_password.toStdString()));
    } catch (const std::exception& error) {
        qDebug() << "No Wi-Fi code for this network:" << error.what();
    }
    return {};
}

// A viewport of 200 gives 168, one of 352 or more gives 320, and one of 32 or less gives 0.
double appSharingQrSide(double viewportHeight) { return std::clamp(viewportHeight - 32, 0.0, 320.0); }

}  // namespace ulvox
