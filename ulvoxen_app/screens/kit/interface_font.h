// The font the screens are laid out in. Left to fontconfig, the default sans
// face is whichever installed family ranks first, and installing the Noto
// fonts (which every script of the catalogue's locales needs) turns it from
// DejaVu Sans into Noto Sans, whose wider metrics overflow rows measured in
// DejaVu. The screens name DejaVu Sans for the scripts it covers (Latin,
// Greek, Cyrillic, Hebrew); a character it lacks still falls back, through
// fontconfig, to the Noto face of its script. DejaVu's Arabic letters lack
// the joined forms Urdu and Punjabi write (heh goal, the Shahmukhi letters),
// so a locale written in the Arabic script names Noto Sans Arabic first.
#pragma once

#include <QStringList>
#include <QStringView>

namespace ulvox {

// The families, in order, for a catalogue locale ("ur", "pa_Arab", "en").
QStringList interfaceFontFamilies(QStringView catalogueLocaleName);

// Sets the application's font family for the catalogue locale the window
// speaks; call once the QGuiApplication exists, before the first window.
void installInterfaceFont(QStringView catalogueLocaleName = u"en");

}  // namespace ulvox
