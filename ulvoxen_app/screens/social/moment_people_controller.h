// MomentPeopleController: the moment people page in QML over its page
// state: the people, the compose button, the pending outcome's texts and
// the messages. The opener gives it the runtime's port; the page reports
// its route, and the controller follows the application's life cycle.
#pragma once

#include <memory>

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QVariant>

#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/social/moment_people.h"

namespace ulvox {

class MomentPeopleController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the opener of the moment people page")
    Q_PROPERTY(QVariantMap view READ view NOTIFY changed)
public:
    MomentPeopleController(std::shared_ptr<MomentPeoplePort> port, AppLocalizations texts, QObject* parent = nullptr);
    ~MomentPeopleController() override;

    // {title, backText, contactsText, lifetimeText, composeText, composeIcon,
    // composeEnabled, available, modeRequiredText, message,
    // publicationPending, withdrawalPending, unavailableText, retryText,
    // retryEnabled, loading, emptyText, rows [{id, name}], tappable,
    // generation}
    QVariantMap view();
    MomentPeopleState& state() { return *m_state; }

    Q_INVOKABLE void pageShown();
    Q_INVOKABLE void setRouteCurrent(bool current);
    Q_INVOKABLE void compose(int generation);
    Q_INVOKABLE void recover(int generation);
    Q_INVOKABLE void openPerson(int generation, const QString& peerId);
    QCoro::Task<void> dispose();

Q_SIGNALS:
    void changed();
    void closeRequested();

private:
    std::shared_ptr<MomentPeoplePort> m_port;
    AppLocalizations m_texts;
    std::shared_ptr<MomentPeopleState> m_state;
    QMetaObject::Connection m_lifecycle;
};

}  // namespace ulvox
