// The catalogue as the generator reads it: the keys of the English file with
// their arguments, and every locale's texts parsed into pieces. A problem
// found in the files is reported with the file and the key it concerns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ulvoxen_app/l10n/rules/fixed_names.h"
#include "ulvoxen_app/l10n/rules/plural_rules.h"

namespace ulvox::l10n::gen {

enum class ArgumentType { text, integer };
enum class NumberStyle { plain, decimal };

struct Argument {
    std::string name;
    ArgumentType type = ArgumentType::text;
    NumberStyle style = NumberStyle::plain;
    // A translation may leave it out: its text states the value itself.
    bool omittable = false;
};

struct PluralChoice;

struct TemplatePiece {
    enum class Kind { literal, argument, plural };
    Kind kind = Kind::literal;
    std::string literal;       // UTF-8
    std::size_t argument = 0;  // the argument inserted or selecting
    std::shared_ptr<const PluralChoice> plural;
};

using Template = std::vector<TemplatePiece>;

// A form of a choice: by category ("one"), or exact ("=1": that count alone).
struct PluralForm {
    PluralCategory category = PluralCategory::other;
    std::optional<std::int64_t> exactCount;
    Template pieces;

    std::string name() const {
        return exactCount ? "=" + std::to_string(*exactCount) : std::string(pluralCategoryName(category));
    }
};

struct PluralChoice {
    std::vector<PluralForm> forms;
};

struct KeyInfo {
    std::string name;
    std::string description;  // where the text shows
    bool isMessage = false;
    std::vector<Argument> arguments;
    // The plural forms may leave the count out even where a form serves
    // several counts: the count only steers the grammar of the sentence.
    bool fixedPluralForms = false;
};

struct LocaleTexts {
    std::string fileName;  // empty for a variant without a file of its own
    std::string localeName;
    std::size_t localeIndex = 0;
    std::string parent;                       // a variant's parent, else empty
    std::map<std::string, Template> entries;  // by key; a variant holds only its overrides
    // A file still being written: checked text by text, not offered by the
    // lookup, its missing keys answered in English. A variant of a partial
    // parent is partial too.
    bool partial = false;
};

struct Catalogue {
    std::vector<KeyInfo> keys;         // in the order of the English file
    std::vector<LocaleTexts> locales;  // in the order of the supported-locale list
};

struct CatalogueProblem {
    std::string file;
    std::string key;
    std::string message;

    std::string describe() const { return file + ": key \"" + key + "\": " + message; }
};

// Every problem found in the catalogue files; the build stops on it.
class CatalogueError : public std::runtime_error {
public:
    explicit CatalogueError(std::vector<CatalogueProblem> problems);
    const std::vector<CatalogueProblem>& problems() const { return m_problems; }

private:
    std::vector<CatalogueProblem> m_problems;
};

}  // namespace ulvox::l10n::gen
