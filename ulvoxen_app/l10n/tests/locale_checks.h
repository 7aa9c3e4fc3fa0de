// The checks every translated catalogue file passes beyond what the
// generator refuses, driven by one reviewed file per locale beside the
// catalogue (<locale>.json in a checks folder): which keys a variant holds
// as its own, which plural categories a message may leave to its other
// form and why, which texts may equal English, which keys write digits of
// the locale's own script, the scripts its letters are written in, the
// hunspell dictionary of the language and the words it does not know that
// were reviewed. Every text is also in NFC, holds no bidirectional
// control, breaks no line where English does not, writes the ellipsis as one
// character, and every character is drawn by an installed font.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ulvoxen_app/l10n/generator/catalogue_model.h"

namespace ulvox::l10n::test {

struct PluralFallback {
    std::string key;
    std::string category;  // "few", "many", ...
    std::string reason;    // why the text leaves it to other
};

struct LocaleCheckRow {
    std::string locale;
    std::set<std::string> ownKeys;  // a variant: exactly the keys it overrides
    std::vector<PluralFallback> pluralFallbacks;
    std::set<std::string> equalToEnglish;
    // Texts unlike English whose letters are all Latin names the locale
    // keeps ("SOS: {name}"): they need no letter of the locale's scripts.
    std::set<std::string> latinNameKeys;
    // Words no text the locale shows may hold, a variant's inherited texts
    // included (a word ending in "*" forbids every word it begins), and
    // characters none of its own texts may hold: what a regional variant
    // replaces of its parent's norm.
    std::set<std::string> forbiddenWords;
    std::set<std::string> forbiddenOwnCharacters;
    std::set<std::string> nativeDigitKeys;
    bool asciiLetters = false;      // every letter is an unaccented ASCII letter (Swahili)
    bool noCombiningMarks = false;  // every accent is precomposed: no combining mark at all (Vietnamese)
    // ISO 15924 codes ("Latn"; "Hani", "Hira", "Kana") of the scripts the
    // locale writes; empty: no check. Latin names (Ulvoxen, Wi-Fi) may stand
    // in any text.
    std::set<std::string> scripts;
    std::string dictionary;             // hunspell's name ("pl_PL"), "aspell:mr" for Aspell's, or empty: no check
    std::set<std::string> knownWords;   // reviewed words the dictionary lacks
    // Words found by the locale's word breaks, one checked at a time, where
    // hunspell cannot find them itself (Thai sets no space between words).
    bool spellByWordBreaks = false;
    // Keys whose text is laid out on two lines where English keeps one; each
    // must break its line.
    std::set<std::string> lineBreakKeys;
    // Characters no text of the locale writes (a cedilla where the language
    // writes a comma below, an ASCII apostrophe where it writes U+2019).
    std::set<char32_t> forbiddenCharacters;
    // ASCII punctuation the language writes only inside the listed runs (an
    // abbreviation, an address, a grouped number): Thai ends no sentence
    // with a full stop, Urdu has its own comma and full stop.
    std::string restrictedPunctuation;
    std::vector<std::string> punctuationRuns;
    // A Traditional variant: OpenCC's simplified-to-traditional character
    // table (its text form, or the compiled .ocd2 that opencc_dict reads
    // out), and the reviewed characters the table would change that the
    // variant's own norm writes as they are (Taiwan's counter 台, 群 and
    // the 准 of approving).
    std::string simplifiedTable;
    std::set<std::string> keptTableCharacters;
};

// Reads <checks>/<locale>.json; throws std::runtime_error naming the file.
LocaleCheckRow readLocaleCheckRow(const std::filesystem::path& file);

// Every finding for one locale file of the catalogue folder, each naming the
// file and the key ("pl.json: key \"cancel\": ...").
std::vector<std::string> checkLocale(const std::filesystem::path& catalogue, const LocaleCheckRow& row);
// A catalogue folder read for a run over all its files: as the generator
// reads it, and its English texts by key.
struct CheckedCatalogue {
    gen::Catalogue read;
    std::map<std::string, std::string> english;
};
CheckedCatalogue readCheckedCatalogue(const std::filesystem::path& catalogue);
// The same over the folder read once: a run over every file of a folder
// reads its catalogue once, not once per file.
std::vector<std::string> checkLocale(const std::filesystem::path& catalogue, const CheckedCatalogue& read,
                                     const LocaleCheckRow& row);

// The code points no installed font draws, of those given.
std::vector<char32_t> undrawnCharacters(const std::set<char32_t>& characters);

}  // namespace ulvox::l10n::test
