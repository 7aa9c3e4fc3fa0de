#include "ulvoxen_app/kernel/logging/graph_log.h"

#include <QString>

#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"

namespace ulvox {

void logInGraph(const AppServices& services, LogLevel level, std::string_view text) {
    if (services.contains<LoggingService>()) {
        services.read<LoggingService>()->logger().log(level, text);
        return;
    }
    const QString line = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    if (level >= LogLevel::warning) {
        qCWarning(lcAppShell).noquote() << line;
    } else {
        qCInfo(lcAppShell).noquote() << line;
    }
}

}  // namespace ulvox
