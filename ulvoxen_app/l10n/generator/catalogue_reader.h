// Reads and checks the catalogue folder: en.json defines the keys (with each
// message's arguments, their types, number style and whether a translation
// may leave one out, its plural selector and where the text shows); every
// other file is one locale's texts, and a variant's file holds only its
// overrides and names its parent. Every locale must supply exactly the
// English keys, unless its file is marked "@@partial" (still being written:
// checked text by text, answered in English where a key is missing, not
// offered by the lookup). Every text inserts each argument once, has plural
// forms that some count can select (other, which the syntax requires, always
// passes) and an "other" form in every choice, and keeps the product name,
// the web site address and the contact e-mail address wherever English has
// them. A choice may go by another whole-number argument than English's. A
// zero, one or two form that the locale's rule also gives other counts
// (French one holds 0 and 1) must show the count, unless the key's metadata
// sets "fixedPluralForms"; an exact form ("=1") serves its count alone.
#pragma once

#include <filesystem>

#include "ulvoxen_app/l10n/generator/catalogue_model.h"

namespace ulvox::l10n::gen {

// Throws CatalogueError listing every problem of every file.
Catalogue readCatalogue(const std::filesystem::path& directory);

}  // namespace ulvox::l10n::gen
