// FilterModalController: the sort-and-filter sheet of the people list. The
// settings live in the devices controller, in memory only; every choice on
// the sheet takes effect at once, and "Apply" only closes it. The rules of
// the controls are pure functions over PeopleListFilters: the sort buttons
// set a criterion that only the reset takes back to none, the status chips
// set their status or, unselected, all, a type chip is set by selecting it
// and never by unselecting the selected one, and the gender chips add or
// remove their gender.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <QObject>
#include <QPropertyNotifier>
#include <QQmlParserStatus>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/devices/devices_controller.h"

namespace ulvox {

class AppServices;

PeopleListFilters withSortCriterion(PeopleListFilters filters, SortCriteria criterion);
// `chip` is online or nearby; anything else changes nothing.
PeopleListFilters withStatusChip(PeopleListFilters filters, DeviceStatus chip, bool selected);
PeopleListFilters withTypeChip(PeopleListFilters filters, DeviceType chip, bool selected);
PeopleListFilters withGenderToggled(PeopleListFilters filters, Gender gender);
// No filter and no sort.
PeopleListFilters resetPeopleFilters();

// Where the sheet reads and writes the settings; `write` is given only
// what changed.
struct PeopleFilterPort {
    std::function<PeopleListFilters()> read;
    std::function<void(const PeopleListFilters&)> write;
};

class FilterModalController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    // "none", "ageAsc", "ageDesc", "nameAsc", "nameDesc".
    Q_PROPERTY(QString sort READ sort NOTIFY changed)
    // "all", "online", "nearby", "offline".
    Q_PROPERTY(QString status READ status NOTIFY changed)
    // "all", "trusted", "blacklisted".
    Q_PROPERTY(QString type READ type NOTIFY changed)
    // Of "male", "female", "other", "unspecified".
    Q_PROPERTY(QStringList genders READ genders NOTIFY changed)
    Q_PROPERTY(QVariantMap texts READ texts NOTIFY textsChanged)
public:
    explicit FilterModalController(QObject* parent = nullptr);
    ~FilterModalController() override;

    void classBegin() override {}
    void componentComplete() override;
    // Tests: the settings' port and the texts.
    void attach(PeopleFilterPort port, AppLocalizations texts);
    // The settings changed elsewhere (another sheet, the list's reset).
    void settingsChanged() { Q_EMIT changed(); }

    QString sort() const;
    QString status() const;
    QString type() const;
    QStringList genders() const;
    QVariantMap texts() const;

    Q_INVOKABLE void chooseSort(const QString& criterion);
    Q_INVOKABLE void chooseStatus(const QString& chip, bool selected);
    Q_INVOKABLE void chooseType(const QString& chip, bool selected);
    Q_INVOKABLE void toggleGender(const QString& gender);
    Q_INVOKABLE void reset();

Q_SIGNALS:
    void changed();
    void textsChanged();

private:
    void bindGraph(AppServices& services);
    PeopleListFilters current() const;
    void apply(const PeopleListFilters& next);

    PeopleFilterPort m_port;
    std::optional<AppLocalizations> m_texts;
    std::vector<QPropertyNotifier> m_notifiers;
    bool m_attached = false;
};

}  // namespace ulvox
