// The font the screens are laid out in. Left to fontconfig, the default sans
// face is whichever installed family ranks first, and installing the Noto
// fonts (which every script of the catalogue's locales needs) turns it from
// DejaVu Sans into Noto Sans, whose wider metrics overflow rows measured in
// DejaVu. The screens name DejaVu Sans for the scripts it covers (Latin,
// Greek, Cyrillic, much of Arabic); a character it lacks still falls back,
// through fontconfig, to the Noto face of its script.
#pragma once

namespace ulvox {

// Sets the application's font family; call once the QGuiApplication exists,
// before the first window.
void installInterfaceFont();

}  // namespace ulvox
