// MomentAudiencePickerController: the moment audience picker in QML over
// its page state: the rows the search shows, the notice, the search and the
// confirm button. The opener gives it the selection's offer; the page
// reports its route and the controller follows the application's life
// cycle.
#pragma once

#include <memory>

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QVariant>

#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/social/moment_audience_picker.h"

namespace ulvox {

class MomentAudiencePickerController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the opener of the moment audience picker")
    Q_PROPERTY(QVariantMap view READ view NOTIFY changed)
public:
    MomentAudiencePickerController(std::shared_ptr<MomentAudienceOffer> offer, AppLocalizations texts,
                                   QObject* parent = nullptr);
    ~MomentAudiencePickerController() override;

    // {title, backText, searchText, cancelText, searching, query, notice,
    // rows [{id, name, selected}], enabled, anySelected, confirmText,
    // confirmHint, contactsText}
    QVariantMap view();
    MomentAudiencePickerState& state() { return *m_state; }

    Q_INVOKABLE void setRouteCurrent(bool current);
    Q_INVOKABLE void setSearching(bool searching);
    Q_INVOKABLE void setQuery(const QString& query);
    Q_INVOKABLE void toggle(const QString& id);
    Q_INVOKABLE void confirm();

Q_SIGNALS:
    void changed();
    // A plan was confirmed: the page closes with it.
    void confirmed();
    void closeRequested();

private:
    std::shared_ptr<MomentAudienceOffer> m_offer;
    AppLocalizations m_texts;
    std::unique_ptr<MomentAudiencePickerState> m_state;
    QMetaObject::Connection m_lifecycle;
    bool m_searching = false;
    QString m_query;
};

}  // namespace ulvox
