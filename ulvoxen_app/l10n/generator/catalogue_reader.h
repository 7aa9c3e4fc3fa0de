// Reads and checks the catalogue folder: en.json defines the keys (with each
// message's arguments, their types and number style, its plural selector
// and where the text shows); every other file is one locale's texts, and a
// variant's file holds only its overrides and names its parent. Every locale
// must supply exactly the English keys with the same arguments, plural forms
// that some count can select, an "other" form in every choice, and the
// product name, the web site address and the contact e-mail address
// wherever English has them. A zero, one or two form that the locale's rule
// also gives other counts (French one holds 0 and 1) must show the count,
// unless the key's metadata sets "fixedPluralForms".
#pragma once

#include <filesystem>

#include "ulvoxen_app/l10n/generator/catalogue_model.h"

namespace ulvox::l10n::gen {

// Throws CatalogueError listing every problem of every file.
Catalogue readCatalogue(const std::filesystem::path& directory);

}  // namespace ulvox::l10n::gen
