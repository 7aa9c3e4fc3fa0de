// SettingsPageController: the settings tab's own texts, the titles of its
// sections and of its entries, read once from the graph's catalogue.
#pragma once

#include <optional>

#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "ulvoxen_app/l10n/app_localizations.h"

namespace ulvox {

// Every text is empty until a catalogue is attached, either by componentComplete() or by a direct
// call to attach(). The getters read the catalogue each time and store no strings of their own.
class SettingsPageController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QString advancedTitle READ advancedTitle NOTIFY changed)
    Q_PROPERTY(QString permissionsTitle READ permissionsTitle NOTIFY changed)
    Q_PROPERTY(QString connectionOptionsText READ connectionOptionsText NOTIFY changed)
    Q_PROPERTY(QString connectionReadyText READ connectionReadyText NOTIFY changed)
    Q_PROPERTY(QString diagnosticsText READ diagnosticsText NOTIFY changed)
    Q_PROPERTY(QString fieldTestText READ fieldTestText NOTIFY changed)
public:
    explicit SettingsPageController(QObject* parent = nullptr);
    ~SettingsPageController() override;

    void classBegin() override {}
    // Looks for the graph only when no texts are present; without a graph the page stays blank and
    // raises no error.
    void componentComplete() override;
    // Replaces any earlier catalogue and notifies, even if the texts are equal.
    void attach(AppLocalizations texts);

    QString advancedTitle() const { return m_texts ? m_texts->settingsAdvanced() : QString(); }
    QString permissionsTitle() const { return m_texts ? m_texts->settingsPermissions() : QString(); }
    QString connectionOptionsText() const { return m_texts ? m_texts->connectionOptions() : QString(); }
    QString connectionReadyText() const { return m_texts ? m_texts->connectionOfflineReady() : QString(); }
    QString diagnosticsText() const { return m_texts ? m_texts->diagnosticsTitle() : QString(); }
    QString fieldTestText() const { return m_texts ? m_texts->fieldTestTitle() : QString(); }

Q_SIGNALS:
    // Shared by all the text properties, so one emission refreshes the whole page.
    void changed();

private:
    // Empty means not attached yet, which is also what componentComplete() tests.
    std::optional<AppLocalizations> m_texts;
};

}  // namespace ulvox
