// The exit screen of a beacon: the owner's six-digit code and one button.
// An attempt counts only while the screen is in front, the mode still holds
// its record and the application stays in the foreground; its outcome is
// the screen closing (left), "That code is incorrect.", the minutes to wait,
// or the storage text. The field is emptied after every attempt.
#pragma once

#include <memory>
#include <optional>

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlparserstatus.h>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"

namespace ulvox {

class AppLifecycleBinding;
class AppServices;
class AppLocalizations;
class Navigator;

namespace safety {
class BeaconParticipation;
}

inline constexpr const char* kBeaconExitPageUrl = "qrc:/qt-project.org/imports/Ulvoxen/Finding/BeaconExitPage.qml";

// The digits of `text`, at most six: what an owner code field holds.
QString ownerCodeDigits(const QString& text);

class BeaconExitController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    // The page showing the screen: its route must be the current one.
    Q_PROPERTY(QObject* view READ view WRITE setView NOTIFY changed)
    Q_PROPERTY(QString code READ code WRITE setCode NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)
    Q_PROPERTY(bool canLeave READ canLeave NOTIFY changed)
    Q_PROPERTY(QVariantMap texts READ texts NOTIFY changed)
public:
    explicit BeaconExitController(QObject* parent = nullptr);
    ~BeaconExitController() override;

    QObject* view() const { return m_view; }
    void setView(QObject* view);
    QString code() const { return m_code; }
    void setCode(const QString& code);
    bool busy() const { return m_busy; }
    QString message() const { return m_message; }
    bool canLeave() const { return !m_busy && m_code.size() == 6; }
    QVariantMap texts() const;

    Q_INVOKABLE void leave();
    // The screen goes: later outcomes are dropped.
    Q_INVOKABLE void closing();

    void classBegin() override {}
    void componentComplete() override;

Q_SIGNALS:
    void changed();
    // The code was right: the page closes.
    void left();

private:
    static QCoro::Task<void> attempt(QPointer<BeaconExitController> self, std::string code);
    bool routeCurrent() const;
    AppLocalizations localizations() const;

    QPointer<QObject> m_view;
    AppServices* m_services = nullptr;
    std::shared_ptr<safety::BeaconParticipation> m_participation;
    AppLifecycleBinding* m_lifecycle = nullptr;
    Navigator* m_navigator = nullptr;
    QMetaObject::Connection m_lifecycleConnection;
    QString m_code;
    QString m_message;
    bool m_busy = false;
    bool m_closed = false;
    std::uint64_t m_generation = 0;
    TaskOwner m_work;
};

}  // namespace ulvox
