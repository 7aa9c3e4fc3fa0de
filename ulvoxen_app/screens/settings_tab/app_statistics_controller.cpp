/*
 * Feeds the statistics card from two sources: message counts, read asynchronously and kept, and
 * recorded errors, fetched anew whenever a property is read. componentComplete() builds the ports
 * from the services it finds and passes them to attach(), which stores the texts and starts the
 * first refresh. refresh() announces the loading state and starts load(), which stores the counts
 * or marks the failure. Everything reaches QML through the one changed() signal. A token shared
 * with the running coroutine tells it whether the controller still exists.
 */
#include "ulvoxen_app/screens/settings_tab/app_statistics_controller.h"

#include <exception>
#include <utility>

#include <QCoroTask>
#include <QDebug>

#include "ulvoxen_app/errors/app_error.h"
#include "ulvoxen_app/errors/error_handler_service.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/kit/app_graph.h"
#include "ulvoxen_app/screens/messages/messages_controller.h"

namespace ulvox {

namespace {

QString categoryIcon(ErrorCategory category) {
    switch (category) {
    case ErrorCategory::network:
        return QStringLiteral("wifi_off");
    case ErrorCategory::bluetooth:
        return QStringLiteral("bluetooth");
    case ErrorCategory::permission:
        return QStringLiteral("shield");
    case ErrorCategory::database:
        return QStringLiteral("storage");
    case ErrorCategory::encryption:
        return QStringLiteral("lock");
    case ErrorCategory::ui:
        return QStringLiteral("visibility");
    case ErrorCategory::system:
        return QStringLiteral("computer");
    // Categories without an icon of their own fall through to the general "error" icon.
    default:
        break;
    }
    return QStringLiteral("error");
}

// "primary", "warning" or "error": the severity's colour.
QString severityTone(ErrorSeverity severity) {
    switch (severity) {
    case ErrorSeverity::low:
        return QStringLiteral("primary");
    case ErrorSeverity::medium:
        return QStringLiteral("warning");
    // Every severity other than low and medium takes the "error" tone.
    default:
        break;
    }
    return QStringLiteral("error");
}

}  // namespace

AppStatisticsController::AppStatisticsController(QObject* parent)
    : QObject(parent), m_alive(std::make_shared<const int>(0)) {}

AppStatisticsController::~AppStatisticsController() {
    QObject::disconnect(m_errors);
    // Ends the token before the other members are destroyed, so a load() that resumes later finds
    // it expired and leaves the object alone.
    m_alive.reset();
}

void AppStatisticsController::componentComplete() {
    // If attach() was already called directly, its ports stay and are not replaced by ones from
    // the app's services.
    if (m_attached) return;
    AppServices* services = AppGraph::of(this);
    if (!services) return;
    AppStatisticsPorts ports;
    // A missing service leaves its ports empty, and the getters and refresh() treat an empty port
    // as nothing to count.
    if (services->contains<MessagesController>()) {
        // Held weakly, so the card does not keep the messages controller alive. The coroutine
        // below locks it for the length of one read.
        const std::weak_ptr<MessagesController> messages = services->read<MessagesController>();
        ports.messageStatistics = [messages]() -> QCoro::Task<std::map<std::string, std::int64_t>> {
            const auto controller = messages.lock();
            if (!controller) co_return std::map<std::string, std::int64_t>{};
            auto reading = controller->getMessageStatistics();
            co_return co_await reading;
        };
    }
    if (services->contains<ErrorHandlerService>()) {
        const auto handler = services->read<ErrorHandlerService>();
        const std::weak_ptr<ErrorHandlerService> weak = handler;
        ports.recentErrors = [weak] {
            const auto held = weak.lock();
            return held ? held->getRecentErrors() : std::vector<AppError>{};
        };
        ports.totalErrors = [weak] {
            const auto held = weak.lock();
            std::int64_t total = 0;
            if (held) {
                // Adds up all categories: two network errors and one database error give 3.
                for (const auto& [category, count] : held->getErrorStatistics()) total += static_cast<std::int64_t>(count);
            }
            return total;
        };
        // The signal carries no data into the card; it makes QML read the properties again, and
        // their getters ask the handler.
        m_errors = connect(handler.get(), &ErrorHandlerService::errorsChanged, this, [this] { errorsChanged(); });
    }
    attach(std::move(ports), graphTexts(*services));
}

void AppStatisticsController::attach(AppStatisticsPorts ports, AppLocalizations texts) {
    m_attached = true;
    m_ports = std::move(ports);
    m_texts = std::move(texts);
    const AppLocalizations& t = *m_texts;
    m_textMap = {{QStringLiteral("title"), t.app_statistics()},        {QStringLiteral("statistics"), t.statistics()},
                 {QStringLiteral("messages"), t.messages()},           {QStringLiteral("couldNotLoad"), t.could_not_load_stats()},
                 {QStringLiteral("systemHealth"), t.system_health()}, {QStringLiteral("totalErrors"), t.total_errors()},
                 {QStringLiteral("recentIssues"), t.recent_issues()}, {QStringLiteral("security"), t.security()},
                 {QStringLiteral("encryption"), t.encryption()},       {QStringLiteral("database"), t.database()}};
    // Must come after the ports and texts are stored. It emits changed() on either path, which
    // announces the new texts as well.
    refresh();
}

void AppStatisticsController::refresh() {
    // With no source there is nothing to wait for, and with the counts cleared each card shows 0.
    if (!m_ports.messageStatistics) {
        m_counts.clear();
        Q_EMIT changed();
        return;
    }
    // Set and announced before the task starts, so a read that finishes at once cannot have its
    // result overwritten by the loading state.
    m_loading = true;
    m_failed = false;
    Q_EMIT changed();
    m_tasks.start([this]() { return load(); }, "Message statistics");
}

QCoro::Task<void> AppStatisticsController::load() {
    const std::weak_ptr<const int> alive = m_alive;
    // A copy in the coroutine's own frame keeps the callable and its captures alive while the read
    // is suspended, even if the controller goes away meanwhile.
    const auto read = m_ports.messageStatistics;
    // Stays empty when the read fails, which keeps a failure apart from a successful read with no
    // entries.
    std::optional<std::map<std::string, std::int64_t>> counts;
    try {
        // Called inside the try, so an exception from the call itself is handled like one from the
        // awaited task.
        auto reading = read();
        counts = co_await reading;
    } catch (const std::exception& error) {
        qWarning() << "Message statistics unreadable:" << error.what();
    }
    // The controller may have been destroyed during the wait, so no member may be touched between
    // the co_await and this check.
    if (alive.expired()) co_return;
    m_loading = false;
    m_failed = !counts.has_value();
    // A failure also drops the counts of the previous read, so old numbers do not stay behind the
    // failure flag.
    m_counts = counts.value_or(std::map<std::string, std::int64_t>{});
    Q_EMIT changed();
}

QVariantList AppStatisticsController::messageCards() const {
    if (!m_texts) return {};
    const auto count = [this](const char* key) {
        const auto found = m_counts.find(key);
        // A key the read did not deliver counts as 0, so all four cards appear even for an empty
        // map.
        return QString::number(found == m_counts.end() ? 0 : found->second);
    };
    const auto card = [&count](const char* key, const QString& label, const char* icon, const char* tone) {
        return QVariantMap{{QStringLiteral("key"), QString::fromLatin1(key)},
                           {QStringLiteral("label"), label},
                           {QStringLiteral("value"), count(key)},
                           {QStringLiteral("icon"), QString::fromLatin1(icon)},
                           {QStringLiteral("tone"), QString::fromLatin1(tone)}};
    };
    return {card("total", m_texts->total(), "chat_bubble_outline", "primary"),
            card("sent", m_texts->sent(), "send", "success"),
            card("received", m_texts->received(), "inbox", "warning"),
            card("failed", m_texts->failed(), "error", "error")};
}

QString AppStatisticsController::totalErrorsText() const {
    return QString::number(m_ports.totalErrors ? m_ports.totalErrors() : 0);
}

QVariantList AppStatisticsController::recentIssues() const {
    if (!m_ports.recentErrors) return {};
    QVariantList issues;
    for (const AppError& error : m_ports.recentErrors()) {
        // The port delivers the newest first, so stopping at two keeps the two newest.
        if (issues.size() == 2) break;
        issues.append(QVariantMap{{QStringLiteral("message"), QString::fromStdString(error.message())},
                                  {QStringLiteral("icon"), categoryIcon(error.category())},
                                  {QStringLiteral("tone"), severityTone(error.severity())}});
    }
    return issues;
}

}  // namespace ulvox
