// AppStatisticsController: the statistics card of the settings' advanced
// section: the user's message counts (read at every refresh), the errors
// recorded in this run with the two newest, and the two fixed facts about
// local protection. A failed count read shows "Could not load stats" in
// place of the counts; the rest of the card stays.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>
#include <QMetaObject>
#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/l10n/app_localizations.h"

namespace ulvox {

class AppError;
class ErrorHandlerService;

struct AppStatisticsPorts {
    std::function<QCoro::Task<std::map<std::string, std::int64_t>>()> messageStatistics;
    // The errors recorded in this run, newest first.
    std::function<std::vector<AppError>()> recentErrors;
    std::function<std::int64_t()> totalErrors;
};

class AppStatisticsController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QVariantMap texts READ texts NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool failed READ failed NOTIFY changed)
    Q_PROPERTY(QVariantList messageCards READ messageCards NOTIFY changed)
    Q_PROPERTY(QString totalErrors READ totalErrorsText NOTIFY changed)
    Q_PROPERTY(QVariantList recentIssues READ recentIssues NOTIFY changed)
public:
    explicit AppStatisticsController(QObject* parent = nullptr);
    ~AppStatisticsController() override;

    void classBegin() override {}
    void componentComplete() override;
    void attach(AppStatisticsPorts ports, AppLocalizations texts);

    QVariantMap texts() const { return m_textMap; }
    bool loading() const { return m_loading; }
    bool failed() const { return m_failed; }
    // [{key, label, value, icon, tone}] for total, sent, received, failed.
    QVariantList messageCards() const;
    QString totalErrorsText() const;
    // [{message, icon, tone}] of the two newest errors.
    QVariantList recentIssues() const;

    Q_INVOKABLE void refresh();
    // The recorded errors changed.
    void errorsChanged() { Q_EMIT changed(); }

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<void> load();

    AppStatisticsPorts m_ports;
    std::optional<AppLocalizations> m_texts;
    QVariantMap m_textMap;
    std::map<std::string, std::int64_t> m_counts;
    bool m_loading = false;
    bool m_failed = false;
    bool m_attached = false;
    QMetaObject::Connection m_errors;
    std::shared_ptr<const int> m_alive;
    TaskOwner m_tasks;
};

}  // namespace ulvox
