#include "ulvoxen_app/screens/kit/interface_font.h"

#include <QFont>
#include <QGuiApplication>
#include <QStringList>

namespace ulvox {

void installInterfaceFont() {
    QFont font = QGuiApplication::font();
    font.setFamilies({QStringLiteral("DejaVu Sans")});
    QGuiApplication::setFont(font);
}

}  // namespace ulvox
