/*
 * Sets the whole application's layout direction to the one that belongs to the given catalogue
 * locale.
 */
#include "ulvoxen_app/screens/home/root_direction.h"

#include <QGuiApplication>

#include "ulvoxen_app/l10n/locale_resolution.h"

namespace ulvox {

void applyCatalogueLayoutDirection(QStringView catalogueLocaleName) {
    QGuiApplication::setLayoutDirection(catalogueLayoutDirection(catalogueLocaleName));
}

}  // namespace ulvox
