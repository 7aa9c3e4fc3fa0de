/*
 * Registers the notices model with QML; the once flag makes repeated calls, even from several
 * threads, harmless.
 */
#include "ulvoxen_app/controller/qml_types.h"

#include <mutex>

#include <QQmlEngine>

#include "ulvoxen_app/controller/notices/software_notices_model.h"

namespace ulvox {

void registerUlvoxenQmlTypes() {
    static std::once_flag registered;
    std::call_once(registered, [] { qmlRegisterType<SoftwareNoticesModel>("Ulvoxen", 1, 0, "SoftwareNoticesModel"); });
}

}  // namespace ulvox
