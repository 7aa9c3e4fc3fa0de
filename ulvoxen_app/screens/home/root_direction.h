// The direction the application root lays its screens out in. AppRoot
// mirrors the whole layout when the application's layout direction runs
// right to left; this sets that direction from the script of the catalogue
// locale the screens show, so that Urdu and Punjabi in Arabic script mirror
// and English does not, whatever the toolkit's own translations say.
#pragma once

#include <QStringView>

namespace ulvox {

// Call whenever the screens' catalogue is resolved, before the root shows.
void applyCatalogueLayoutDirection(QStringView catalogueLocaleName);

}  // namespace ulvox
