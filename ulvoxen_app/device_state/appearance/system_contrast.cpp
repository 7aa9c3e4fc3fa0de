/*
 * With a reader that never has a value, startupHighContrast() returns the preference and
 * refreshedSystemContrast() the current value; both would follow a real answer.
 */
#include "ulvoxen_app/device_state/appearance/system_contrast.h"

#include <QCoroTask>

namespace ulvox {

QCoro::Task<std::optional<bool>> readAndroidSystemContrast() { co_return std::nullopt; }

QCoro::Task<bool> startupHighContrast(bool preferenceHighContrast) {
    if (preferenceHighContrast) co_return true;
    const auto system = co_await readAndroidSystemContrast();
    co_return system.value_or(false);
}

QCoro::Task<bool> refreshedSystemContrast(bool current) {
    const auto system = co_await readAndroidSystemContrast();
    co_return system.value_or(current);
}

}  // namespace ulvox
