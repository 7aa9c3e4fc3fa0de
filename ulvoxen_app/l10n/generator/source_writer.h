// Writes the C++ of a checked catalogue: the class AppLocalizations with a
// getter per plain key and a method per message over constant per-locale
// tables (one generated source per locale file), the lookup and delegate over the locales that have texts, and the
// QML singleton with a notifying property per plain key and an invokable
// per message.
#pragma once

#include <filesystem>
#include <string>

#include "ulvoxen_app/l10n/generator/catalogue_model.h"

namespace ulvox::l10n::gen {

struct SourceOptions {
    std::filesystem::path outputDirectory;
    std::string baseName = "app_localizations";       // <base>.h/.cpp and <base>_qml.h/.cpp
    std::string includePrefix = "ulvoxen_app/l10n/";  // how the sources include each other
    std::string nameSpace = "ulvox";
};

// Writes <base>.h/.cpp, <base>_qml.h/.cpp and one <base>_<locale>.cpp per
// locale file (its table alone); a file whose content is unchanged is left
// alone so that the build recompiles only what a change touched.
void writeSources(const Catalogue& catalogue, const SourceOptions& options);

}  // namespace ulvox::l10n::gen
