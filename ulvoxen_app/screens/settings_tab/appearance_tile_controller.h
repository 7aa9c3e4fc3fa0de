// AppearanceTileController: the appearance row of the settings. The theme
// mode (automatic, light, dark) and enhanced contrast take effect at once
// through the appearance service; when the choice cannot be stored, the row
// says so and offers to store it again, as long as the service still holds
// that choice.
#pragma once

#include <memory>
#include <optional>

#include <QCoroFwd>
#include <QMetaObject>
#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/model/theme_mode.h"

namespace ulvox {

class AppServices;
class AppearanceService;

QString appearanceLabel(const AppLocalizations& texts, ThemeMode mode);

class AppearanceTileController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(bool available READ available NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString modeText READ modeText NOTIFY changed)
    Q_PROPERTY(int modeIndex READ modeIndex NOTIFY changed)
    Q_PROPERTY(QStringList modeLabels READ modeLabels NOTIFY changed)
    Q_PROPERTY(bool contrast READ contrast NOTIFY changed)
    Q_PROPERTY(QString contrastText READ contrastText NOTIFY changed)
    Q_PROPERTY(bool saveFailed READ saveFailed NOTIFY changed)
    Q_PROPERTY(QString failedText READ failedText NOTIFY changed)
    Q_PROPERTY(QString retryText READ retryText NOTIFY changed)
public:
    explicit AppearanceTileController(QObject* parent = nullptr);
    ~AppearanceTileController() override;

    void classBegin() override {}
    void componentComplete() override;
    void attach(std::shared_ptr<AppearanceService> service, AppLocalizations texts);

    bool available() const { return m_service != nullptr; }
    QString title() const { return m_texts ? m_texts->appearanceTitle() : QString(); }
    QString modeText() const;
    int modeIndex() const;
    QStringList modeLabels() const;
    bool contrast() const;
    QString contrastText() const { return m_texts ? m_texts->appearanceHighContrast() : QString(); }
    bool saveFailed() const { return m_failed.has_value(); }
    QString failedText() const { return m_texts ? m_texts->appearanceSaveFailed() : QString(); }
    QString retryText() const { return m_texts ? m_texts->retryAction() : QString(); }

    // 0 automatic, 1 light, 2 dark.
    Q_INVOKABLE void chooseMode(int index);
    Q_INVOKABLE void chooseContrast(bool value);
    // Stores the failed choice again while the service still holds it.
    Q_INVOKABLE void retry();

Q_SIGNALS:
    void changed();

private:
    struct Choice {
        bool contrast = false;
        ThemeMode mode = ThemeMode::system;
        bool value = false;
    };
    bool stillHeld(const Choice& choice) const;
    QCoro::Task<void> apply(Choice choice);

    std::shared_ptr<AppearanceService> m_service;
    std::optional<AppLocalizations> m_texts;
    std::optional<Choice> m_failed;
    bool m_attached = false;
    QMetaObject::Connection m_connection;
    std::shared_ptr<const int> m_alive;
    TaskOwner m_tasks;
};

}  // namespace ulvox
