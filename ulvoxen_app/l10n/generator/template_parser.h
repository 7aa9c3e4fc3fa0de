// Reads a catalogue text in the restricted message syntax: "{name}" inserts
// an argument and "{count, plural, one{...} other{...}}" chooses a form by a
// whole-number argument, by the count's category or, for an exact form
// ("=0", "=1", "=2"), by that count alone. Nothing else is syntax, and a
// brace that marks no argument is refused, so no text can hold a literal
// brace by accident.
#pragma once

#include <stdexcept>
#include <string_view>
#include <vector>

#include "ulvoxen_app/l10n/generator/catalogue_model.h"

namespace ulvox::l10n::gen {

class TemplateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses the text against the key's arguments; throws TemplateError.
Template parseTemplate(std::string_view text, const std::vector<Argument>& arguments);

// The indices of the arguments that select a plural choice in the template.
std::vector<std::size_t> pluralSelectors(const Template& pieces);

// The plural choices of the template (they do not nest).
std::vector<const PluralChoice*> pluralChoices(const Template& pieces);

}  // namespace ulvox::l10n::gen
