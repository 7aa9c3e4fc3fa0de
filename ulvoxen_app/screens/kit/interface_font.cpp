#include "ulvoxen_app/screens/kit/interface_font.h"

#include <QFont>
#include <QGuiApplication>

#include "ulvoxen_app/l10n/locale_resolution.h"

namespace ulvox {

QStringList interfaceFontFamilies(QStringView catalogueLocaleName) {
    const QString dejaVu = QStringLiteral("DejaVu Sans");
    // Hebrew is the one right-to-left script of the catalogue not written
    // in Arabic letters.
    const bool arabicScript = catalogueLayoutDirection(catalogueLocaleName) == Qt::RightToLeft &&
                              !catalogueLocaleName.startsWith(u"he");
    if (arabicScript) return {QStringLiteral("Noto Sans Arabic"), dejaVu};
    return {dejaVu};
}

void installInterfaceFont(QStringView catalogueLocaleName) {
    QFont font = QGuiApplication::font();
    font.setFamilies(interfaceFontFamilies(catalogueLocaleName));
    QGuiApplication::setFont(font);
}

}  // namespace ulvox
