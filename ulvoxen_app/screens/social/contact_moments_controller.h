// ContactMomentsController: a contact's moments page in QML over its page
// state: the moments with their action menus, the page buttons, the reader's
// failure and its retry, the confirmation a menu entry asks for, the pending
// withdrawal's retry and the messages. The opener gives it the port; the page
// reports its route, and the controller follows the application's life cycle.
#pragma once

#include <memory>

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QVariant>

#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/social/contact_moments.h"

namespace ulvox {

class ContactMomentsController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the opener of a contact's moments page")
    Q_PROPERTY(QVariantMap view READ view NOTIFY changed)
public:
    ContactMomentsController(std::shared_ptr<ContactMomentsPort> port, AppLocalizations texts, QString contactName,
                             QObject* parent = nullptr);
    ~ContactMomentsController() override;

    // {title, backText, name, lifetimeText, readable, modeRequiredText,
    // loading, failed, unavailableText, retryText, retryEnabled, emptyText,
    // items [{id, author, text, rightToLeft, menuEnabled, entries
    // [{value, label}]}], menuText, hasPrevious, hasNext, previousText,
    // nextText, pageEnabled, message, withdrawalPending, recoverEnabled,
    // confirmation {title, body, author, confirmText, confirmEnabled,
    // cancelText} or null, generation}
    QVariantMap view();
    ContactMomentsState& state() { return *m_state; }

    Q_INVOKABLE void setRouteCurrent(bool current);
    Q_INVOKABLE void openMenu(const QString& id);
    Q_INVOKABLE void dismissMenu(const QString& id);
    // `value`: "hide", "report", "block" or "withdraw".
    Q_INVOKABLE void chooseMenu(const QString& id, const QString& value);
    Q_INVOKABLE void answerConfirmation(bool confirmed);
    Q_INVOKABLE void recover(int generation);
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void nextPage();
    Q_INVOKABLE void previousPage();
    QCoro::Task<void> dispose();

Q_SIGNALS:
    void changed();
    void closeRequested();

private:
    std::shared_ptr<ContactMomentsPort> m_port;
    AppLocalizations m_texts;
    QString m_contactName;
    std::shared_ptr<ContactMomentsState> m_state;
    QMetaObject::Connection m_lifecycle;
};

}  // namespace ulvox
