/*
 * Reads a folder of JSON catalogue files into one Catalogue, or throws a CatalogueError listing
 * the problems found on the way. The English file goes first, because its keys, arguments and
 * texts are what the translations are parsed and checked against. The checks do not stop at a
 * problem: they add it to a shared list and reading goes on where it can, so one run reports as
 * much as possible. Once the files are read, variants without a file are added, the partial mark
 * passes from parent to variant, and the locales are put in the order of the supported list. Only
 * a run with an empty problem list hands the catalogue out.
 */
#include "ulvoxen_app/l10n/generator/catalogue_reader.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ulvoxen_app/l10n/generator/template_parser.h"
#include "ulvoxen_app/l10n/rules/catalogue_locales.h"
#include "ulvoxen_app/l10n/rules/plural_rules.h"

namespace ulvox::l10n::gen {

namespace {

using Json = nlohmann::ordered_json;

// Names with two at signs are settings of a whole file, while a single at sign marks the metadata
// of the key named after it. The English file accepts only the first of these three. That first
// name also serves as the key of problems that concern a file, or the folder, as a whole.
constexpr std::string_view kLocaleSetting = "@@locale";
constexpr std::string_view kParentSetting = "@@parent";
constexpr std::string_view kPartialSetting = "@@partial";

// Names a key or an argument cannot take: C++ and JavaScript words, and the
// members the generated classes already have.
constexpr std::string_view kReservedNames[] = {"alignas",
                                               "alignof",
                                               "and",
                                               "and_eq",
                                               "asm",
                                               "auto",
                                               "bitand",
                                               "bitor",
                                               "bool",
                                               "break",
                                               "case",
                                               "catch",
                                               "char",
                                               "char8_t",
                                               "char16_t",
                                               "char32_t",
                                               "class",
                                               "compl",
                                               "concept",
                                               "const",
                                               "consteval",
                                               "constexpr",
                                               "constinit",
                                               "const_cast",
                                               "continue",
                                               "co_await",
                                               "co_return",
                                               "co_yield",
                                               "decltype",
                                               "default",
                                               "delete",
                                               "do",
                                               "double",
                                               "dynamic_cast",
                                               "else",
                                               "enum",
                                               "explicit",
                                               "export",
                                               "extern",
                                               "false",
                                               "float",
                                               "for",
                                               "friend",
                                               "goto",
                                               "if",
                                               "inline",
                                               "int",
                                               "long",
                                               "mutable",
                                               "namespace",
                                               "new",
                                               "noexcept",
                                               "not",
                                               "not_eq",
                                               "nullptr",
                                               "operator",
                                               "or",
                                               "or_eq",
                                               "private",
                                               "protected",
                                               "public",
                                               "register",
                                               "reinterpret_cast",
                                               "requires",
                                               "return",
                                               "short",
                                               "signed",
                                               "sizeof",
                                               "static",
                                               "static_assert",
                                               "static_cast",
                                               "struct",
                                               "switch",
                                               "template",
                                               "this",
                                               "thread_local",
                                               "throw",
                                               "true",
                                               "try",
                                               "typedef",
                                               "typeid",
                                               "typename",
                                               "union",
                                               "unsigned",
                                               "using",
                                               "virtual",
                                               "void",
                                               "volatile",
                                               "wchar_t",
                                               "while",
                                               "xor",
                                               "xor_eq",
                                               "debugger",
                                               "extends",
                                               "finally",
                                               "function",
                                               "import",
                                               "in",
                                               "instanceof",
                                               "let",
                                               "null",
                                               "super",
                                               "typeof",
                                               "var",
                                               "with",
                                               "yield",
                                               "arguments",
                                               "eval",
                                               "undefined",
                                               "localeName",
                                               "of",
                                               "delegate",
                                               "bind",
                                               "supportedLocales",
                                               "current",
                                               "catalogue",
                                               "setCatalogue",
                                               "setLocale",
                                               "registerType",
                                               "forEngine",
                                               "catalogueChanged",
                                               "objectName",
                                               "parent",
                                               "children",
                                               "destroyed",
                                               "deleteLater",
                                               "toString",
                                               "destroy",
                                               "m_table",
                                               "metaObject"};

// QObject members a message (a method of the QML singleton) must not hide.
constexpr std::string_view kObjectMethods[] = {"connect",  "disconnect",   "setParent", "setObjectName",
                                               "property", "setProperty",  "event",     "eventFilter",
                                               "tr",       "blockSignals", "thread",    "sender"};

// The comparison is exact, case included. Key names and argument names both pass through here,
// whereas the object methods below the list are refused to messages only.
bool isReserved(std::string_view name) {
    return std::find(std::begin(kReservedNames), std::end(kReservedNames), name) != std::end(kReservedNames);
}

// Accepts ASCII letters, digits and underscores, whatever the C locale says. Keys pass
// lowerInitial as true and must begin with a to z; arguments pass false and may also begin with an
// underscore, so "_count" can name an argument but not a key. A capital first letter is refused
// for both. The test for an empty name has to come first, since front() needs a character.
bool isIdentifier(std::string_view name, bool lowerInitial) {
    if (name.empty()) return false;
    const char first = name.front();
    if (lowerInitial ? !(first >= 'a' && first <= 'z') : !((first >= 'a' && first <= 'z') || first == '_')) {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// Holds the state of a single reading: the catalogue as built so far, the raw English texts and
// the problems. The methods depend on their order in read(): the translation checks look up keys
// that the English pass has filled in, and the parent checks need the full list of locales.
class Reader {
public:
    explicit Reader(std::filesystem::path directory) : m_directory(std::move(directory)) {}

    // Runs the whole reading once. Problems pile up through the steps and are thrown together at
    // the end, except where the English file is missing or cannot be loaded: nothing could be
    // checked without it, so the reading ends there.
    Catalogue read() {
        std::vector<std::filesystem::path> files;
        std::error_code error;
        // Given an error code, the iterator's constructor does not throw for a folder it cannot
        // open but yields an empty range. The loop is then skipped, and the result is two
        // problems: the unreadable folder and the missing English file.
        for (const auto& entry : std::filesystem::directory_iterator(m_directory, error)) {
            if (entry.path().extension() == ".json") files.push_back(entry.path());
        }
        if (error) problem(m_directory.string(), std::string(kLocaleSetting), "the catalogue folder cannot be read");
        // The order in which a directory lists its files is unspecified. Sorting the paths makes
        // the problems come out in the same order on each run.
        std::sort(files.begin(), files.end());

        const auto english =
            std::find_if(files.begin(), files.end(), [](const auto& path) { return path.filename() == "en.json"; });
        if (english == files.end()) {
            problem("en.json", std::string(kLocaleSetting), "the English catalogue file is missing");
            // Always throws here, because a problem was added just above. The code below may
            // therefore dereference the iterator.
            finish();
        }
        // Must precede the loop below: it fills the list of keys, and a translation read before it
        // would have its names reported as unknown.
        readEnglish(*english);
        for (const auto& path : files) {
            if (path != *english) readTranslation(path);
        }
        // Waits until the files are all read, because whether a variant has a file of its own, and
        // whether its parent has one, is not known earlier. It must also precede the parent check,
        // which gives the added variants their partial mark.
        addImplicitVariants();
        checkParents();
        // Until here the locales stand in reading order: English, the other files by path, then
        // the variants without a file. The index of the supported list replaces that order.
        std::sort(m_catalogue.locales.begin(), m_catalogue.locales.end(),
                  [](const auto& a, const auto& b) { return a.localeIndex < b.localeIndex; });
        finish();
        // A member is not moved implicitly on return, so the move is written out to avoid copying
        // the texts. It leaves the reader without its catalogue, which is why a reader serves for
        // one reading only.
        return std::move(m_catalogue);
    }

private:
    // Only records the problem and returns, so the caller decides whether to skip the item or go
    // on checking it.
    void problem(const std::string& file, const std::string& key, const std::string& message) {
        m_problems.push_back({file, key, message});
    }

    // Returns normally when no problem has been recorded. A caller that has just recorded one can
    // rely on it not to return.
    void finish() {
        if (!m_problems.empty()) throw CatalogueError(std::move(m_problems));
    }

    // The members of a JSON object by name.
    static std::map<std::string, const Json*> namesOf(const Json& object) {
        // The map holds pointers into the object, not copies of its values. The object must stay
        // alive and unchanged for as long as the map is used; both callers keep the parsed file in
        // a local constant for that.
        std::map<std::string, const Json*> names;
        for (const auto& [name, value] : object.items()) names.try_emplace(name, &value);
        return names;
    }

    // An empty result means that a problem has already been recorded for the file, so callers need
    // not report it again. The English pass depends on this when it calls finish() to leave.
    std::optional<Json> load(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        const std::string file = path.filename().string();
        if (!in) {
            problem(file, std::string(kLocaleSetting), "the file cannot be read");
            return std::nullopt;
        }
        // Parsed from memory: the stream's reader costs a call per character.
        std::ostringstream read;
        // An empty file puts no characters into the buffer. The bytes are then an empty string,
        // which the parser refuses, so the file is reported as invalid JSON.
        read << in.rdbuf();
        const std::string bytes = std::move(read).str();
        try {
            Json json = Json::parse(bytes);
            // A list or a lone string is valid JSON too, but the callers look up members by name,
            // which needs an object.
            if (!json.is_object()) {
                problem(file, std::string(kLocaleSetting), "the file does not hold a JSON object");
                return std::nullopt;
            }
            return json;
        } catch (const Json::exception& parseError) {
            problem(file, std::string(kLocaleSetting), std::string("not valid JSON: ") + parseError.what());
            return std::nullopt;
        }
    }

    // The "@@locale" of a file must name the file and a supported locale.
    std::optional<std::size_t> readLocale(const Json& json, const std::string& file, const std::string& stem) {
        const auto setting = json.find(kLocaleSetting);
        if (setting == json.end() || !setting->is_string()) {
            problem(file, std::string(kLocaleSetting), "missing: a catalogue file names its locale");
            return std::nullopt;
        }
        const std::string locale = setting->get<std::string>();
        // Compared exactly, case included: the file pa_Arab.json must state "pa_Arab". A file
        // copied for a new language with its old setting left in is caught here, before its texts
        // are checked by the wrong plural rules.
        if (locale != stem) {
            problem(file, std::string(kLocaleSetting), "\"" + locale + "\" does not match the file name");
            return std::nullopt;
        }
        const auto index = catalogueLocaleIndex(locale);
        if (!index) problem(file, std::string(kLocaleSetting), "\"" + locale + "\" is not a supported locale");
        // May be empty, in which case the line above has recorded the problem. Otherwise it is the
        // locale's place in the supported list, which later decides its place in the catalogue.
        return index;
    }

    // Defines what the translations are held to: the keys in file order, their arguments and the
    // raw texts. Metadata is taken up together with the key it belongs to, so it may stand before
    // or after that key in the file.
    void readEnglish(const std::filesystem::path& path) {
        const std::string file = path.filename().string();
        const auto json = load(path);
        // A failed load has recorded its problem, so finish() throws and the lines below run only
        // with a loaded file.
        if (!json) finish();
        const auto index = readLocale(*json, file, "en");
        // With a wrong locale setting the index falls back to 0 just to let the rest of the file
        // be checked. The problem is already recorded, so a catalogue with that index is not
        // handed out.
        LocaleTexts texts{file, "en", index.value_or(0), {}, {}, false};

        std::set<std::string> keyNames;
        // The file's names, looked up once each: the ordered JSON object
        // finds a name by walking the names before it.
        const std::map<std::string, const Json*> named = namesOf(*json);
        for (const auto& [name, value] : json->items()) {
            // Tested before the single at sign. Otherwise "@@locale" would pass for the metadata
            // of a key called "@locale".
            if (name.rfind("@@", 0) == 0) {
                if (name != kLocaleSetting) problem(file, name, "unknown catalogue setting");
                continue;
            }
            if (name.front() == '@') {
                // Dropping the at sign gives the key: "@title" needs a "title" somewhere in the
                // file. This finds metadata left behind when a key was renamed or removed.
                if (!named.contains(name.substr(1))) problem(file, name, "metadata of a key that does not exist");
                continue;
            }
            if (!isIdentifier(name, true) || isReserved(name)) {
                problem(file, name, "not a usable key name (a lowerCamelCase or snake_case identifier)");
                continue;
            }
            keyNames.insert(name);
            // A key starts as a plain text without arguments. Only its metadata can turn it into a
            // message, so a key without metadata stays a plain text.
            KeyInfo key{name, {}, false, {}, false};
            std::optional<std::string> pluralSelector;
            if (const auto metadata = named.find("@" + name); metadata != named.end()) {
                readMetadata(file, key, *metadata->second, pluralSelector);
            }
            // Whether a key is a message is known only once its metadata is read, so this cannot
            // be tested along with the reserved names above. The key is not skipped, and its text
            // still goes through the checks below.
            if (key.isMessage) {
                if (std::find(std::begin(kObjectMethods), std::end(kObjectMethods), name) != std::end(kObjectMethods)) {
                    problem(file, name, "a message cannot take this name: the QML singleton has a method of it");
                }
            }
            if (!value.is_string()) {
                problem(file, name, "the text is not a JSON string");
                continue;
            }
            const auto pieces = parse(file, key, value.get<std::string>());
            // The key is kept even though its text did not parse. Translations can then still be
            // checked against its arguments, and they are not reported for using an unknown key.
            if (!pieces) {
                m_catalogue.keys.push_back(std::move(key));
                continue;
            }
            checkEnglishPlural(file, key, *pieces, pluralSelector);
            checkFixedFormsAllowance(file, key);
            checkReachable(file, key.name, *pieces, "en");
            checkCountShown(file, key, *pieces, "en");
            checkArguments(file, key, *pieces);
            // The raw text is kept beside the parsed pieces because the check of fixed names
            // searches the text as it was written.
            m_englishTexts[name] = value.get<std::string>();
            texts.entries.emplace(name, std::move(*pieces));
            m_catalogue.keys.push_back(std::move(key));
        }
        m_catalogue.locales.push_back(std::move(texts));
    }

    // Fills in the key from its metadata object. The declared plural selector goes out through its
    // own parameter, because only the check of the English text needs it and the key does not
    // store it. A field of the wrong type is reported and leaves its default in place.
    void readMetadata(const std::string& file, KeyInfo& key, const Json& metadata,
                      std::optional<std::string>& pluralSelector) {
        const std::string metadataKey = "@" + key.name;
        if (!metadata.is_object()) {
            problem(file, metadataKey, "metadata is not a JSON object");
            return;
        }
        for (const auto& [field, value] : metadata.items()) {
            if (field == "description") {
                if (value.is_string()) {
                    key.description = value.get<std::string>();
                } else {
                    problem(file, metadataKey, "\"description\" is not a string");
                }
            } else if (field == "plural") {
                if (value.is_string()) {
                    pluralSelector = value.get<std::string>();
                } else {
                    problem(file, metadataKey, "\"plural\" is not the name of an argument");
                }
            } else if (field == "arguments") {
                readArguments(file, key, value);
            } else if (field == "fixedPluralForms") {
                if (value.is_boolean()) {
                    key.fixedPluralForms = value.get<bool>();
                } else {
                    problem(file, metadataKey, "\"fixedPluralForms\" is not true or false");
                }
            } else {
                // Reporting unknown fields keeps a misspelt one, such as "argument" for
                // "arguments", from being passed over and the key from being taken for a plain
                // text without a word.
                problem(file, metadataKey, "unknown metadata field \"" + field + "\"");
            }
        }
    }

    void readArguments(const std::string& file, KeyInfo& key, const Json& list) {
        const std::string metadataKey = "@" + key.name;
        if (!list.is_array() || list.empty()) {
            problem(file, metadataKey, "\"arguments\" is not a list of arguments (a plain text has none)");
            return;
        }
        // Set as soon as the list has an entry, even if the entries themselves turn out to be
        // refused below.
        key.isMessage = true;
        std::set<std::string> names;
        for (const auto& entry : list) {
            // Reading a member of something that is not an object would throw. Such an entry gets
            // an empty name instead, which the identifier test below refuses, so the entry is
            // reported and skipped.
            const auto name = entry.is_object() ? entry.value("name", std::string()) : std::string();
            const auto type = entry.is_object() ? entry.value("type", std::string()) : std::string();
            const auto style = entry.is_object() ? entry.value("style", std::string()) : std::string();
            Argument argument{name, ArgumentType::text, NumberStyle::plain, false};
            // The insertion comes last, so a name enters the set only after it has proved usable.
            // A second "count" in the same list fails at the insertion and is left out.
            if (!isIdentifier(name, false) || isReserved(name) || !names.insert(name).second) {
                problem(file, metadataKey, "argument \"" + name + "\" needs a unique identifier as its name");
                continue;
            }
            if (type == "integer") {
                argument.type = ArgumentType::integer;
                if (style == "decimal") {
                    argument.style = NumberStyle::decimal;
                } else if (style != "plain") {
                    // A whole number has no default style: leaving the style out gives an empty
                    // string and is reported like an unknown one. A text argument is the reverse
                    // and must not have a style.
                    problem(file, metadataKey, "argument \"" + name + "\" needs the style \"plain\" or \"decimal\"");
                }
            } else if (type == "text") {
                if (!style.empty()) problem(file, metadataKey, "text argument \"" + name + "\" takes no style");
            } else {
                problem(file, metadataKey, "argument \"" + name + "\" needs the type \"text\" or \"integer\"");
            }
            if (const auto omittable = entry.find("omittable"); omittable != entry.end()) {
                if (omittable->is_boolean()) {
                    argument.omittable = omittable->get<bool>();
                } else {
                    problem(file, metadataKey, "argument \"" + name + "\": \"omittable\" is not true or false");
                }
            }
            for (const auto& [field, value] : entry.items()) {
                if (field != "name" && field != "type" && field != "style" && field != "omittable") {
                    problem(file, metadataKey, "argument \"" + name + "\" has an unknown field \"" + field + "\"");
                }
            }
            // Arguments are kept in the order of the metadata, because a template piece refers to
            // its argument by position in this list. An argument with a wrong type or style is
            // still added, after its problem has been recorded.
            key.arguments.push_back(std::move(argument));
        }
    }

    // Turns the parser's exception into a recorded problem, so one malformed text does not end the
    // reading. An empty result tells the caller to skip the checks that need the pieces.
    std::optional<Template> parse(const std::string& file, const KeyInfo& key, const std::string& text) {
        try {
            return parseTemplate(text, key.arguments);
        } catch (const TemplateError& error) {
            problem(file, key.name, error.what());
            return std::nullopt;
        }
    }

    // Holds the text and the metadata to each other in both directions. A choice in the text must
    // be declared, and a declared choice must be there. With "count" declared, a text without a
    // choice is reported, and so is one that also chooses by another argument.
    void checkEnglishPlural(const std::string& file, const KeyInfo& key, const Template& pieces,
                            const std::optional<std::string>& declared) {
        const auto selectors = pluralSelectors(pieces);
        if (!declared) {
            if (!selectors.empty()) {
                problem(file, key.name,
                        "the plural choice by \"" + key.arguments[selectors.front()].name +
                            "\" is not declared in the metadata (\"plural\")");
            }
            return;
        }
        // The test for an empty list is needed because all_of is true of no elements. A text
        // without any choice would otherwise pass as choosing by the declared argument.
        const bool selects = !selectors.empty() && std::all_of(selectors.begin(), selectors.end(), [&](auto index) {
            return key.arguments[index].name == *declared;
        });
        if (!selects) {
            problem(file, key.name,
                    "the metadata declares a plural choice by \"" + *declared +
                        "\", but the text does not choose its form by it");
        }
    }

    // Every supplied form must be selectable by some count in the locale.
    void checkReachable(const std::string& file, const std::string& key, const Template& pieces,
                        std::string_view locale) {
        // The rule is that of the locale being read, so a form that is right in English can be
        // reported in a translation.
        const PluralRule& rule = PluralRule::forLocale(locale);
        for (const PluralChoice* choice : pluralChoices(pieces)) {
            PluralCategorySet supplied;
            std::uint8_t exactCounts = 0;
            for (const auto& form : choice->forms) {
                if (form.exactCount) {
                    // Bit n stands for the form "=n": a choice with "=0" and "=1" gives 1 + 2 = 3.
                    // The mask has room for the counts 0 to 7.
                    exactCounts = static_cast<std::uint8_t>(exactCounts | (1u << *form.exactCount));
                } else {
                    supplied.insert(form.category);
                }
            }
            // Worked out from all forms of the choice together, categories and exact counts, and
            // not form by form. The loop above must therefore have finished first.
            const PluralCategorySet reachable = reachablePluralForms(rule, supplied, exactCounts);
            for (const auto& form : choice->forms) {
                // The syntax requires other; where the locale's whole numbers
                // never fall into it (Polish, Russian), it serves fractions.
                if (form.exactCount || form.category == PluralCategory::other) continue;
                if (!reachable.contains(form.category)) {
                    problem(file, key,
                            "the plural form \"" + form.name() + "\" can never be chosen in \"" +
                                std::string(locale) + "\"");
                }
            }
        }
    }

    // The allowance only makes sense for a message with a count to leave out.
    void checkFixedFormsAllowance(const std::string& file, const KeyInfo& key) {
        if (!key.fixedPluralForms) return;
        const bool counts = std::any_of(key.arguments.begin(), key.arguments.end(), [](const Argument& argument) {
            return argument.type == ArgumentType::integer;
        });
        // Reported under the metadata name, since the allowance stands in the metadata and not in
        // the text.
        if (!counts) problem(file, "@" + key.name, "\"fixedPluralForms\" on a message without a whole-number argument");
    }

    // A zero, one or two form names its own number when it leaves the count
    // out ("one group"). Where the locale's rule puts other counts into that
    // category, such a form would name the wrong number for them (French
    // "one group" for 0), so the count must appear: in the form itself or
    // beside the choice.
    void checkCountShown(const std::string& file, const KeyInfo& key, const Template& pieces, std::string_view locale) {
        if (key.fixedPluralForms) return;
        const PluralRule& rule = PluralRule::forLocale(locale);
        for (const TemplatePiece& piece : pieces) {
            if (piece.kind != TemplatePiece::Kind::plural) continue;
            const std::size_t selector = piece.argument;
            // A count inserted beside the choice shows whichever form is chosen, so the forms of
            // this choice need no look of their own.
            if (insertsArgument(pieces, selector)) continue;
            for (const PluralForm& form : piece.plural->forms) {
                // An exact form serves its one count alone.
                if (form.exactCount) continue;
                const PluralCategory category = form.category;
                const std::optional<std::int64_t> own = exactCount(category);
                // Few, many and other name no single number, so they are passed over. So is a form
                // that inserts the count itself.
                if (!own || insertsArgument(form.pieces, selector)) continue;
                // Asks the rule for a count other than the form's own number in the same category.
                // English "one" serves only 1 among whole numbers, so "one group" passes. Russian
                // "one" also serves counts such as 21, where a form without the number would be
                // wrong, so it is reported.
                if (const auto other = rule.otherCountIn(category, *own)) {
                    const std::string& name = key.arguments[selector].name;
                    problem(file, key.name,
                            "the plural form \"" + std::string(pluralCategoryName(category)) +
                                "\" also serves the count " + std::to_string(*other) + " in \"" + std::string(locale) +
                                "\": it must insert {" + name +
                                "}, or the metadata must allow fixed forms (\"fixedPluralForms\")");
                }
            }
        }
    }

    // The number a zero, one or two form is named after.
    static std::optional<std::int64_t> exactCount(PluralCategory category) {
        // Goes by the name of the category alone and not by a locale's rule. Whether the category
        // serves further counts in a locale is for the caller to ask.
        switch (category) {
            case PluralCategory::zero: return 0;
            case PluralCategory::one: return 1;
            case PluralCategory::two: return 2;
            default: return std::nullopt;
        }
    }

    // True when the pieces, outside any plural choice, insert the argument.
    static bool insertsArgument(const Template& pieces, std::size_t argument) {
        // Looks at the given level only and does not enter the forms. The caller passes the whole
        // text to look beside a choice, or the pieces of one form to look inside it.
        return std::any_of(pieces.begin(), pieces.end(), [&](const TemplatePiece& piece) {
            return piece.kind == TemplatePiece::Kind::argument && piece.argument == argument;
        });
    }

    // Every text inserts each argument of its message exactly once, on every
    // way through its plural choices: a name left out or shown twice is a
    // fault a reader cannot see in the other languages. A text may leave out
    // an argument the metadata marks "omittable" (the text states the value
    // itself), and a form may leave out its own count where it names the
    // number in words: an exact form, a zero, one or two form (whose other
    // counts the count-shown check guards), or any form of a key whose
    // metadata allows fixed forms.
    void checkArguments(const std::string& file, const KeyInfo& key, const Template& pieces) {
        // A plain text has no arguments to count.
        if (!key.isMessage) return;
        std::vector<const TemplatePiece*> choices;
        for (const TemplatePiece& piece : pieces) {
            if (piece.kind == TemplatePiece::Kind::plural) choices.push_back(&piece);
        }
        // Holds one form index per choice and works like a counter whose last digit turns fastest.
        // Two choices with 2 and 3 forms run through (0,0), (0,1), (0,2), (1,0), (1,1) and (1,2),
        // six ways in all. The walk starts at form 0, so a choice must have at least one form.
        std::vector<std::size_t> chosen(choices.size(), 0);
        // Names already reported for this text. An argument left out on several ways is reported
        // once, with the first combination that shows it.
        std::set<std::string> reported;
        while (true) {
            // Counted afresh for each combination, since a reader sees one form of each choice and
            // not their sum. An argument inserted once in "one" and once in "other" is therefore
            // inserted once, not twice.
            std::vector<int> inserted(key.arguments.size(), 0);
            std::vector<bool> countNamed(key.arguments.size(), false);
            std::string path;
            std::size_t next = 0;
            for (const TemplatePiece& piece : pieces) {
                if (piece.kind == TemplatePiece::Kind::argument) ++inserted[piece.argument];
                if (piece.kind != TemplatePiece::Kind::plural) continue;
                // The n-th choice met here belongs to the n-th entry of the collected choices,
                // because both loops walk the same pieces in the same order. Changing the filter
                // in one of them would pair forms with the wrong choice.
                const PluralForm& form = piece.plural->forms[chosen[next++]];
                for (const TemplatePiece& inner : form.pieces) {
                    if (inner.kind == TemplatePiece::Kind::argument) ++inserted[inner.argument];
                }
                // Excuses only the argument that selects the form, and only for being left out.
                // Inserting it twice is still reported: a count beside the choice and again inside
                // the chosen form makes 2.
                if (key.fixedPluralForms || form.exactCount || exactCount(form.category)) {
                    countNamed[piece.argument] = true;
                }
                path += (path.empty() ? " (in the plural form \"" : ", \"") + form.name() + "\"";
            }
            if (!path.empty()) path += ")";
            for (std::size_t i = 0; i < key.arguments.size(); ++i) {
                const Argument& argument = key.arguments[i];
                std::string fault;
                if (inserted[i] == 0 && !argument.omittable && !countNamed[i]) {
                    fault = "{" + argument.name + "} is left out" + path +
                            ": a translation inserts every argument of the message once";
                } else if (inserted[i] > 1) {
                    fault = "{" + argument.name + "} is inserted " + std::to_string(inserted[i]) + " times" + path +
                            ": a translation inserts every argument of the message once";
                }
                // The name is marked as reported only if there is something to report, so a
                // combination in order does not silence a later one.
                if (!fault.empty() && reported.insert(argument.name).second) problem(file, key.name, fault);
            }
            // The next combination of forms, the last choice turning fastest.
            std::size_t at = choices.size();
            // Advances the last choice, and carries to the one before it when its forms run out.
            // When the first choice runs out too, all combinations have been seen and the check
            // ends.
            while (at > 0) {
                --at;
                if (++chosen[at] < choices[at]->plural->forms.size()) break;
                chosen[at] = 0;
                if (at == 0) return;
            }
            // Without choices the loop above does not run at all, so a text with no plural ends
            // here after its single pass.
            if (choices.empty()) return;
        }
    }

    // A name that the English text carries must stand unchanged in the
    // translation: a changed address is as wrong as a missing one.
    void checkFixedNames(const std::string& file, const std::string& key, const std::string& text) {
        const auto english = m_englishTexts.find(key);
        // Nothing is stored for a key whose English text did not parse, so there is nothing to
        // compare with.
        if (english == m_englishTexts.end()) return;
        for (const FixedName& fixed : kFixedNames) {
            // A name is demanded only where the English text has it. A translation that carries a
            // further name is not reported.
            if (carriesName(english->second, fixed) && !carriesName(text, fixed)) {
                problem(file, key, std::string(fixed.what) + " \"" + std::string(fixed.text) + "\" is missing");
            }
        }
    }

    // Characters that continue an address; a full stop does so only before
    // another address character, so that a sentence may end after it.
    static bool continuesAddress(std::string_view text, std::size_t at) {
        // The end of the text ends an address as well.
        if (at >= text.size()) return false;
        const auto isAddressCharacter = [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                   c == '/' || c == '@' || c == '+' || c == '%' || c == '~';
        };
        // In "a.b" the full stop is followed by an address character and joins the two parts. In
        // "a. B", or at the end of the text, it closes a sentence and the name before it still
        // counts as whole.
        if (text[at] == '.') return at + 1 < text.size() && isAddressCharacter(text[at + 1]);
        return isAddressCharacter(text[at]);
    }

    static bool carriesName(std::string_view text, const FixedName& fixed) {
        // Moves on by one character after a hit that does not count, because a later occurrence
        // may stand alone where the first was part of something longer.
        for (std::size_t at = text.find(fixed.text); at != std::string_view::npos; at = text.find(fixed.text, at + 1)) {
            if (!fixed.whole) return true;
            // Looks at the character before the name. A full stop there also joins the name to
            // something longer if the name begins with an address character, so "a.b" does not
            // carry "b" as a whole name.
            const bool startsWhole = at == 0 || !continuesAddress(text, at - 1);
            if (startsWhole && !continuesAddress(text, at + fixed.text.size())) return true;
        }
        return false;
    }

    // Checks one translation against the English keys and adds its texts. Its problems do not keep
    // the other files from being read.
    void readTranslation(const std::filesystem::path& path) {
        const std::string file = path.filename().string();
        const auto json = load(path);
        if (!json) return;
        const auto index = readLocale(*json, file, path.stem().string());
        // Without a known locale there is neither a plural rule nor a parent to check by, so the
        // file is left here. The English file goes on in the same case, because the other files
        // depend on it.
        if (!index) return;
        const CatalogueLocale& locale = catalogueLocales()[*index];
        LocaleTexts texts{file, std::string(locale.name), *index, std::string(locale.parent), {}, false};

        if (const auto partial = json->find(kPartialSetting); partial != json->end()) {
            // Writing false is refused as well, so a file has just one way of saying that it is
            // complete: no mark.
            if (!partial->is_boolean() || !partial->get<bool>()) {
                problem(file, std::string(kPartialSetting), "the mark is true or absent");
            } else if (!locale.parent.empty()) {
                problem(file, std::string(kPartialSetting),
                        "a variant holds its overrides only: it is partial when its parent is");
            } else {
                texts.partial = true;
            }
        }

        const auto parent = json->find(kParentSetting);
        if (locale.parent.empty()) {
            // The supported list decides whether a locale is a variant, and the file has to agree
            // with it. A parent in a file that is no variant is reported, as is a variant that
            // names another parent or none.
            if (parent != json->end()) problem(file, std::string(kParentSetting), "this locale is not a variant");
        } else if (parent == json->end() || !parent->is_string() || parent->get<std::string>() != locale.parent) {
            problem(file, std::string(kParentSetting),
                    "a variant names its parent: \"" + std::string(locale.parent) + "\"");
        }

        // Each English key by name, and the file's names, looked up once
        // each: walking the keys for every name of every file was most of
        // the reading.
        std::map<std::string, std::size_t> keyIndex;
        for (std::size_t i = 0; i < m_catalogue.keys.size(); ++i) keyIndex.try_emplace(m_catalogue.keys[i].name, i);
        const std::map<std::string, const Json*> named = namesOf(*json);
        for (const auto& [name, value] : json->items()) {
            if (name == kLocaleSetting || name == kParentSetting || name == kPartialSetting) continue;
            // Also catches names with two at signs other than the three settings skipped above, so
            // a misspelt setting is reported and not ignored.
            if (name.front() == '@') {
                problem(file, name, "metadata belongs in en.json");
                continue;
            }
            const auto indexed = keyIndex.find(name);
            const auto key = indexed == keyIndex.end() ? m_catalogue.keys.end()
                                                       : m_catalogue.keys.begin() + static_cast<std::ptrdiff_t>(indexed->second);
            if (key == m_catalogue.keys.end()) {
                problem(file, name, "not a key of the English catalogue");
                continue;
            }
            if (!value.is_string()) {
                problem(file, name, "the text is not a JSON string");
                continue;
            }
            const std::string text = value.get<std::string>();
            auto pieces = parse(file, *key, text);
            // The problem is recorded and this text is left out, while the file's other texts are
            // still checked.
            if (!pieces) continue;
            checkReachable(file, name, *pieces, locale.name);
            checkCountShown(file, *key, *pieces, locale.name);
            checkFixedNames(file, name, text);
            checkArguments(file, *key, *pieces);
            texts.entries.emplace(name, std::move(*pieces));
        }

        // Only a locale without a parent has to be complete. A variant holds just the texts that
        // differ, so a key it lacks is no problem.
        if (locale.parent.empty()) {
            const bool whole = std::all_of(m_catalogue.keys.begin(), m_catalogue.keys.end(),
                                           [&](const KeyInfo& key) { return named.contains(key.name); });
            // A finished file must drop the mark. If it stayed, the locale would still count as
            // unfinished, and so would its variants.
            if (texts.partial && whole) {
                problem(file, std::string(kPartialSetting), "the file holds every key: remove the mark");
            }
            for (const KeyInfo& key : m_catalogue.keys) {
                // Goes by the names in the file and not by the texts that were accepted. A key
                // whose text was refused above is therefore not reported as missing too.
                if (!texts.partial && !named.contains(key.name)) {
                    problem(file, key.name,
                            "missing: every locale supplies every key (a file still being written is marked "
                            "\"@@partial\": true)");
                }
            }
        }
        m_catalogue.locales.push_back(std::move(texts));
    }

    // A variant without a file of its own answers its parent's texts.
    void addImplicitVariants() {
        // The position in the supported list is stored as the locale's index, so these entries
        // sort into their places among the locales read from files.
        for (std::size_t i = 0; i < catalogueLocales().size(); ++i) {
            const CatalogueLocale& locale = catalogueLocales()[i];
            // A variant is added only if it has no entry yet and its parent has one. If neither
            // has a file, the variant is left out without a problem; a variant that does have a
            // file but no parent is reported by the parent check.
            if (locale.parent.empty() || find(locale.name) || !find(locale.parent)) continue;
            m_catalogue.locales.push_back({{}, std::string(locale.name), i, std::string(locale.parent), {}, false});
        }
    }

    // Needs the complete list of locales, since a parent may have been read after its variant.
    // Only variants read from a file can lack a parent here, so the file name in the problem is
    // not empty.
    void checkParents() {
        for (LocaleTexts& texts : m_catalogue.locales) {
            if (texts.parent.empty()) continue;
            const LocaleTexts* parent = find(texts.parent);
            if (!parent) {
                problem(texts.fileName, std::string(kParentSetting),
                        "the parent \"" + texts.parent + "\" has no catalogue file");
            } else {
                // The mark is copied from the parent for variants with and without a file, because
                // a variant takes the texts it does not hold from there.
                texts.partial = parent->partial;
            }
        }
    }

    // Returns null for a locale that has no entry. The pointer goes into the list of locales and
    // lasts only until that list grows or is sorted, so callers use it at once.
    const LocaleTexts* find(std::string_view locale) const {
        for (const LocaleTexts& texts : m_catalogue.locales) {
            if (texts.localeName == locale) return &texts;
        }
        return nullptr;
    }

    std::filesystem::path m_directory;
    // Complete only at the end of read(). The keys are filled in by the English pass and only read
    // after it.
    Catalogue m_catalogue;
    // English texts as written, by key; only texts that parsed are in it.
    std::map<std::string, std::string> m_englishTexts;
    // In the order found. A single entry is enough to withhold the catalogue.
    std::vector<CatalogueProblem> m_problems;
};

// Makes the message that what() returns, one line per problem, so a caller that only prints the
// exception still shows them all.
std::string summary(const std::vector<CatalogueProblem>& problems) {
    std::string text;
    for (const auto& problem : problems) text += problem.describe() + "\n";
    return text;
}

}  // namespace

// The base class is initialised before the member, so the summary is written while the list is
// still full, and only then is the list moved. Both the message and the single problems stay
// available to the catcher.
CatalogueError::CatalogueError(std::vector<CatalogueProblem> problems)
    : std::runtime_error(summary(problems)), m_problems(std::move(problems)) {}

// Uses a new reader for each call, so no problems or texts carry over from one folder to another.
// Problems in the files arrive as a CatalogueError, never as a catalogue with gaps.
Catalogue readCatalogue(const std::filesystem::path& directory) { return Reader(directory).read(); }

}  // namespace ulvox::l10n::gen
