// SociableIncomingController: the incoming hello's page in QML over its page
// state: what the page shows (the view's inputs) and its actions (Show
// photo, Accept, Ignore, Block and report, Retry). The opener gives it the
// hello's port and the page reports its route; the controller follows the
// application's life cycle.
#pragma once

#include <memory>

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QVariant>

#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/social/sociable_incoming.h"

namespace ulvox {

class SociableIncomingController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the opener of an incoming hello")
    Q_PROPERTY(QVariantMap view READ view NOTIFY changed)
public:
    SociableIncomingController(std::shared_ptr<SociableIncomingPort> port, AppLocalizations texts,
                               QObject* parent = nullptr);
    ~SociableIncomingController() override;

    // {title, backText, name, blockText, photoAvailable, photoLoading, busy,
    // actionable, foreground, photo, message, retryShown, generation,
    // showPhotoText, waitingText, acceptText, ignoreText, retryText}
    QVariantMap view();
    SociableIncomingState& state() { return *m_state; }

    Q_INVOKABLE void setRouteCurrent(bool current);
    Q_INVOKABLE void showPhoto(int generation);
    Q_INVOKABLE void accept(int generation);
    Q_INVOKABLE void ignore(int generation);
    Q_INVOKABLE void blockAndReport(int generation);
    Q_INVOKABLE void retryReport(int generation);
    // Retires and waits for the page's work.
    QCoro::Task<void> dispose();

Q_SIGNALS:
    void changed();
    void closeRequested();

private:
    std::shared_ptr<SociableIncomingPort> m_port;
    AppLocalizations m_texts;
    std::shared_ptr<SociableIncomingState> m_state;
    QMetaObject::Connection m_lifecycle;
};

}  // namespace ulvox
