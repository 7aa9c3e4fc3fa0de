/*
 * Checks the texts of one locale against the reviewed lists in its check row and returns the
 * findings as strings. A row is read from a JSON file. The catalogue is read once into parsed
 * templates and raw English texts, which the checks of several locales can share. LocaleChecker
 * then runs its checks in a fixed order, and each one appends to the same list of findings. Some
 * checks work on the raw texts of the locale's own file, others on the literals of the parsed
 * templates. Spelling, the simplified character table and fonts rely on outside tools or
 * libraries, and a tool that fails becomes a finding instead of an exception.
 */
#include "ulvoxen_app/l10n/tests/locale_checks.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <fontconfig/fontconfig.h>
#include <nlohmann/json.hpp>
#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>

#include "ulvoxen_app/l10n/generator/catalogue_reader.h"
#include "ulvoxen_app/l10n/generator/template_parser.h"
#include "ulvoxen_app/l10n/rules/catalogue_locales.h"
#include "ulvoxen_app/l10n/rules/fixed_names.h"
#include "ulvoxen_app/l10n/rules/plural_rules.h"

namespace ulvox::l10n::test {

namespace {

using Json = nlohmann::ordered_json;

// Used for the check row, whose fields keep their file order in the ordered form. A file that
// cannot be opened and one that does not parse both end in a runtime_error that starts with the
// path, so the caller need not add it.
Json readJson(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error(file.string() + ": cannot be read");
    try {
        return Json::parse(in);
    } catch (const Json::exception& error) {
        throw std::runtime_error(file.string() + ": not valid JSON: " + error.what());
    }
}

// The texts of a catalogue file by key, its metadata left out. Parsed into
// a sorted map: the ordered form looks every key up by walking the keys
// before it, which made each parse of the English file (thousands of keys
// and their metadata) quadratic, and every locale's checks parse it.
std::map<std::string, std::string> readTexts(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error(file.string() + ": cannot be read");
    // Parsed from memory: the stream's reader costs a call per character.
    std::string bytes(static_cast<std::size_t>(std::filesystem::file_size(file)), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Cut to what was really read: if the stream gives fewer bytes than the file size promised,
    // the zero bytes left at the end would make the parse fail.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    nlohmann::json json;
    try {
        json = nlohmann::json::parse(bytes);
    } catch (const nlohmann::json::exception& error) {
        throw std::runtime_error(file.string() + ": not valid JSON: " + error.what());
    }
    std::map<std::string, std::string> texts;
    for (const auto& [key, value] : json.items()) {
        // With "title" and "@title" in the file only "title" is kept. A value that is not a string
        // is left out without an error.
        if (key.front() != '@' && value.is_string()) texts[key] = value.get<std::string>();
    }
    return texts;
}

// An absent field is the same as an empty list, so a row names just the lists it needs. A field of
// the wrong shape throws, since reading it as empty would change what the checks report.
// Duplicates fall together in the set.
std::set<std::string> stringSet(const Json& json, const char* field, const std::filesystem::path& file) {
    std::set<std::string> values;
    const auto found = json.find(field);
    if (found == json.end()) return values;
    if (!found->is_array()) throw std::runtime_error(file.string() + ": \"" + field + "\" is not a list");
    for (const auto& value : *found) {
        if (!value.is_string()) throw std::runtime_error(file.string() + ": \"" + field + "\" holds a non-string");
        values.insert(value.get<std::string>());
    }
    return values;
}

// ICU holds the text as UTF-16, so the index moves by whole code points: a character above U+FFFF
// takes two units but gives one element here. Bytes that are not valid UTF-8 come out as U+FFFD.
std::u32string codePoints(const std::string& utf8) {
    std::u32string out;
    const auto text = icu::UnicodeString::fromUTF8(utf8);
    for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
        out.push_back(static_cast<char32_t>(text.char32At(i)));
    }
    return out;
}

// Pads to at least four digits: 0x41 gives "U+0041" and 0x1F600 gives "U+1F600". Even eight digits
// with the prefix and the final zero take 11 of the 16 bytes.
std::string hex(char32_t c) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(c));
    return buffer;
}

// Directional marks, embeddings, overrides and isolates: the screens wrap
// names themselves, and a text that carries its own breaks their layout.
bool isBidiControl(char32_t c) {
    // U+061C, U+200E and U+200F are the marks, U+202A to U+202E the embeddings and overrides with
    // the character that ends them, and U+2066 to U+2069 the isolates with theirs.
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// The literal text of a template, plural forms included, with a line break
// where an argument stands so that no word is joined across it.
void appendLiterals(const gen::Template& pieces, std::string& out) {
    for (const auto& piece : pieces) {
        switch (piece.kind) {
            case gen::TemplatePiece::Kind::literal: out += piece.literal; break;
            case gen::TemplatePiece::Kind::argument: out += '\n'; break;
            case gen::TemplatePiece::Kind::plural:
                // Each form starts on a line of its own and the last one is closed by a break.
                // "Delete ", the forms "file" and "files", then " now" give "Delete
                // \nfile\nfiles\n now", so no check sees "filefiles". A form is a template itself,
                // hence the recursion.
                for (const auto& form : piece.plural->forms) {
                    out += '\n';
                    appendLiterals(form.pieces, out);
                }
                out += '\n';
                break;
        }
    }
}

// A dictionary named "aspell:mr" is GNU Aspell's: Debian ships some
// languages (Marathi, Punjabi, Tamil) only for Aspell.
constexpr std::string_view kAspellPrefix = "aspell:";

bool isAspell(const std::string& dictionary) { return dictionary.starts_with(kAspellPrefix); }

// "aspell:mr" gives "mr"; a name without the prefix is Hunspell's and comes back unchanged.
std::string spellerLanguage(const std::string& dictionary) {
    return isAspell(dictionary) ? dictionary.substr(kAspellPrefix.size()) : dictionary;
}

// The file whose presence shows that the dictionary is installed: "aspell:mr" gives
// /usr/lib/aspell/mr.multi and "te_IN" gives /usr/share/hunspell/te_IN.dic. checkSpelling looks
// for it before any speller is started.
std::filesystem::path dictionaryFile(const std::string& dictionary) {
    if (isAspell(dictionary)) return "/usr/lib/aspell/" + spellerLanguage(dictionary) + ".multi";
    return "/usr/share/hunspell/" + dictionary + ".dic";
}

// The words of a text, one per line, as the locale's word breaks find them:
// hunspell cannot find the words of Thai, which sets no space between them.
std::string wordPerLine(const std::string& text, const std::string& locale) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> words(
        icu::BreakIterator::createWordInstance(icu::Locale(locale.c_str()), status));
    // Without a word iterator the text goes back as it came, so the speller is handed whole lines
    // instead of single words.
    if (U_FAILURE(status)) return text;
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    // The iterator keeps a reference to this string and does not copy it, so `unicode` must stay
    // alive and unchanged until the loop is done.
    words->setText(unicode);
    std::string out;
    // Walks the boundaries in pairs, so that each [start, end) is one segment. "Save 3 files"
    // comes out as "Save\nfiles\n".
    for (int32_t start = words->first(), end = words->next(); end != icu::BreakIterator::DONE;
         start = end, end = words->next()) {
        // The rule status belongs to the boundary returned last, which is `end`, and so describes
        // the segment just before it. It has to be read before the next call to next().
        if (words->getRuleStatus() < UBRK_WORD_LETTER) continue;  // spaces, punctuation, numbers
        unicode.tempSubStringBetween(start, end).toUTF8String(out);
        out += '\n';
    }
    return out;
}

// Hunspell reads a combining mark as the end of a word unless its affix file
// names it among the word characters, which the Telugu one does not: the
// word "పరికరం" would be looked up as "పరికర". A copy of the affix file in
// `folder` adds the marks of the text; the word list is linked. Answers the
// dictionary to pass to -d.
QString dictionaryWithMarks(const std::string& dictionary, const std::string& text, const QString& folder,
                            std::string& failure) {
    std::string marks;
    for (const char32_t c : codePoints(text)) {
        const auto type = u_charType(static_cast<UChar32>(c));
        if (type != U_NON_SPACING_MARK && type != U_COMBINING_SPACING_MARK) continue;
        std::string mark;
        icu::UnicodeString(static_cast<UChar32>(c)).toUTF8String(mark);
        // Each mark is added once, however often the text uses it. Searching by bytes is enough,
        // because one UTF-8 character cannot be found inside another.
        if (marks.find(mark) == std::string::npos) marks += mark;
    }
    // A text without marks needs no copy: the plain name makes hunspell use the installed
    // dictionary.
    if (marks.empty()) return QString::fromStdString(dictionary);
    const std::filesystem::path original = "/usr/share/hunspell/" + dictionary;
    // The copy keeps the dictionary's own name inside the folder. Hunspell is given the path
    // without an extension and finds the .aff and the .dic from it, so both must share this base
    // name.
    const std::filesystem::path copy = std::filesystem::path(folder.toStdString()) / dictionary;
    std::ifstream in(original.string() + ".aff", std::ios::binary);
    std::ofstream out(copy.string() + ".aff", std::ios::binary);
    const bool opened = in.is_open() && out.is_open();
    bool named = false;
    for (std::string line; std::getline(in, line);) {
        // An existing WORDCHARS line is extended, which keeps the characters the dictionary
        // already names. If there is none, a line of its own is added after the loop.
        if (line.starts_with("WORDCHARS ")) {
            line += marks;
            named = true;
        }
        out << line << '\n';
    }
    if (!named) out << "WORDCHARS " << marks << '\n';
    std::error_code error;
    std::filesystem::create_symlink(original.string() + ".dic", copy.string() + ".dic", error);
    // All that can go wrong is gathered here: opening either file, writing the copy and making the
    // link. The path is still returned, so the caller must look at `failure` before using it, as
    // unknownWords does.
    if (!opened || !out || error) {
        failure = "the affix file of " + dictionary + " cannot be copied to " + folder.toStdString();
    }
    return QString::fromStdString(copy.string());
}

// Declared ahead because unknownWords needs it to choose between two spellings of a word.
bool holdsWord(const std::string& text, const std::string& word);

// The words the speller does not know: aspell lists them from the text;
// hunspell finds the words itself (-l), or, by `wordBreaks`, checks each
// line of the locale's word breaks as one word (-w).
std::set<std::string> unknownWords(const std::string& dictionary, const std::string& locale, bool wordBreaks,
                                   const std::string& text, std::string& failure) {
    const bool aspell = isAspell(dictionary);
    const QString program = aspell ? QStringLiteral("aspell") : QStringLiteral("hunspell");
    // Holds the copied affix file. The folder is removed when this object goes, so it must live
    // until the speller has finished.
    const QTemporaryDir folder;
    // Word breaks are a matter for hunspell alone. Aspell, and hunspell finding its own words,
    // take the installed dictionary by name; just the -w run may need the copy with the marks.
    const QString language = aspell || !wordBreaks ? QString::fromStdString(spellerLanguage(dictionary))
                                                   : dictionaryWithMarks(dictionary, text, folder.path(), failure);
    if (!failure.empty()) return {};
    const QStringList arguments =
        aspell ? QStringList{QStringLiteral("-d"), language, QStringLiteral("--encoding=utf-8"), QStringLiteral("list")}
               : QStringList{QStringLiteral("-d"), language, QStringLiteral("-i"), QStringLiteral("utf-8"),
                             wordBreaks ? QStringLiteral("-w") : QStringLiteral("-l")};
    QProcess speller;
    speller.start(program, arguments);
    // A program that is not installed fails here, within ten seconds at most, and is reported as
    // such rather than as a text without unknown words.
    if (!speller.waitForStarted(10000)) {
        failure = program.toStdString() + " cannot be started (scripts/install-deps.sh installs it)";
        return {};
    }
    // Aspell's Marathi word list predates the letter U+0972 (candra A) and
    // cuts a word at it ("ॲपचा" read as "पचा"): it reads the letter as the
    // two characters older texts wrote for it, and the words it reports are
    // written back with the letter.
    const std::string candraA = "\u0972";
    const std::string candraASpelled = "\u0905\u0945";
    // Replaces each occurrence and goes on searching behind the inserted text, so that text is not
    // searched again and the loop ends even if `to` contains `from`.
    const auto replaced = [](std::string value, const std::string& from, const std::string& to) {
        for (std::size_t at = value.find(from); at != std::string::npos; at = value.find(from, at + to.size())) {
            value.replace(at, from.size(), to);
        }
        return value;
    };
    // The respelling is limited to Aspell and to texts that hold the letter. Otherwise the text
    // goes out as written and the reported words need no way back.
    const bool respelled = aspell && text.find(candraA) != std::string::npos;
    // One of three inputs: one word per line for hunspell's -w, the respelled text for Aspell, or
    // the plain text. The first must go with the -w chosen above, since that mode takes a whole
    // line as one word.
    speller.write(QByteArray::fromStdString(!aspell && wordBreaks ? wordPerLine(text, locale)
                                            : respelled           ? replaced(text, candraA, candraASpelled)
                                                                  : text));
    // Tells the speller that the input has ended. Without it the program would go on waiting for
    // more text and the wait below would run out.
    speller.closeWriteChannel();
    // A timeout and a nonzero exit code both count as failure. The empty set returned then means
    // nothing by itself; `failure` tells it from a text with no unknown words.
    if (!speller.waitForFinished(60000) || speller.exitCode() != 0) {
        failure = program.toStdString() + " failed: " + QString::fromUtf8(speller.readAllStandardError()).toStdString();
        return {};
    }
    // The speller names a word at each of its places: each is traced once.
    std::set<std::string> reported;
    for (const QString& word : QString::fromUtf8(speller.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts)) {
        reported.insert(word.toStdString());
    }
    std::set<std::string> words;
    for (const std::string& spelled : reported) {
        const std::string written = respelled ? replaced(spelled, candraASpelled, candraA) : spelled;
        // The way back is ambiguous if the text itself uses the two-character spelling. The
        // spelled form is kept just when it stands in the text as a whole word and the form with
        // the letter does not; else the letter is used. Without this choice the finding would name
        // a word that its text does not contain. If nothing was respelled, both forms are the
        // same.
        words.insert(holdsWord(text, written) || !holdsWord(text, spelled) ? written : spelled);
    }
    return words;
}

// OpenCC's simplified-to-traditional character table: each simplified
// character and the first traditional form the table gives it. A compiled
// table (.ocd2) is first written out as text by opencc_dict; the text is
// bounded and each line must be "<character>\t<forms>".
std::map<char32_t, char32_t> simplifiedCharacters(const std::string& file, std::string& failure) {
    std::filesystem::path text = file;
    // Made even when the file is already text. The converted table lies in it and is read further
    // down, so it must last until the function returns.
    const QTemporaryDir folder;
    if (text.extension() == ".ocd2") {
        text = std::filesystem::path(folder.path().toStdString()) / "table.txt";
        QProcess dictionary;
        dictionary.start(QStringLiteral("opencc_dict"),
                         {QStringLiteral("-i"), QString::fromStdString(file), QStringLiteral("-o"),
                          QString::fromStdString(text.string()), QStringLiteral("-f"), QStringLiteral("ocd2"),
                          QStringLiteral("-t"), QStringLiteral("text")});
        // A missing program is told apart from a table it cannot read: this covers the start, the
        // next test covers a timeout or a nonzero exit code.
        if (!dictionary.waitForStarted(10000)) {
            failure = "opencc_dict cannot be started (scripts/install-deps.sh installs it)";
            return {};
        }
        if (!dictionary.waitForFinished(60000) || dictionary.exitCode() != 0) {
            failure = file + " cannot be read by opencc_dict (scripts/install-deps.sh installs it): " +
                      QString::fromUtf8(dictionary.readAllStandardError()).toStdString();
            return {};
        }
    }
    std::ifstream in(text, std::ios::binary);
    if (!in) {
        failure = text.string() + " cannot be read (scripts/install-deps.sh installs it)";
        return {};
    }
    // The limits stop a file that is no character table from being read at length. The line limit
    // counts bytes, not characters, and the first line beyond either limit gives up the whole
    // table.
    constexpr std::size_t kMostLines = 100000;
    constexpr std::size_t kLongestLine = 256;
    std::map<char32_t, char32_t> table;
    std::string line;
    // Lines are counted from 1, with blank and comment lines included, so that the number in a
    // message is the one an editor shows.
    for (std::size_t number = 1; std::getline(in, line); ++number) {
        if (number > kMostLines || line.size() > kLongestLine) {
            failure = text.string() + ": longer than a character table (line " + std::to_string(number) + ")";
            return {};
        }
        if (line.empty() || line.front() == '#') continue;
        const auto tab = line.find('\t');
        // A line without a tab leaves both parts empty, and the test below then refuses it.
        const std::u32string simplified = tab == std::string::npos ? std::u32string() : codePoints(line.substr(0, tab));
        const std::u32string forms = tab == std::string::npos ? std::u32string() : codePoints(line.substr(tab + 1));
        // "发\t發 髮" passes: one character on the left and a form that starts at once on the right.
        // A key of two characters, no form, or a space right after the tab gives up the table,
        // since a half-read one would let characters pass unchecked.
        if (simplified.size() != 1 || forms.empty() || forms.front() == U' ') {
            failure = text.string() + ": line " + std::to_string(number) + " is not \"<character>\\t<forms>\"";
            return {};
        }
        // From "发\t發 髮" this stores 发 with 發, the first form alone. If a character has two lines,
        // the first one stays.
        table.emplace(simplified.front(), forms.front());
    }
    // An empty table would find nothing to report in a text, so it counts as a failure and not as
    // a pass.
    if (table.empty()) failure = text.string() + ": no characters";
    return table;
}

// Whether `word` stands in `text` as a whole word: no letter, digit or mark
// joins it on either side (the unit "m" is not in every text with an m).
bool holdsWord(const std::string& text, const std::string& word) {
    const auto joins = [](UChar32 c) {
        const auto type = u_charType(c);
        return u_isalnum(c) || type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK;
    };
    // Each place is tried until one has free sides. For "m" in "mm 5 m" the first two are joined
    // to each other, and the last one, after a space, gives true.
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        // The sentinel is negative and stays so at the start or end of the text. Bytes that do not
        // decode also give a negative value. Both count as a free side.
        UChar32 before = U_SENTINEL;
        UChar32 after = U_SENTINEL;
        if (at > 0) {
            // The macros move the offset they are given, so each side gets its own copy and `at`
            // stays right for the next search.
            int32_t offset = static_cast<int32_t>(at);
            U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), 0, offset, before);
        }
        const std::size_t end = at + word.size();
        if (end < text.size()) {
            int32_t offset = static_cast<int32_t>(end);
            U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), offset, static_cast<int32_t>(text.size()), after);
        }
        if ((before < 0 || !joins(before)) && (after < 0 || !joins(after))) return true;
    }
    return false;
}

// Carries one locale through its checks. The row, the catalogue and the English texts are held by
// reference and must outlive the object; checkLocale builds it as a temporary and runs it at once.
class LocaleChecker {
public:
    LocaleChecker(const std::filesystem::path& catalogue, const CheckedCatalogue& read, const LocaleCheckRow& row)
        : m_row(row), m_file(row.locale + ".json"), m_catalogueDir(catalogue), m_catalogue(read.read),
          m_english(read.english) {
        // Throws if the locale's own file is missing or does not parse, so the checks do not start
        // on an empty map.
        m_texts = readTexts(catalogue / m_file);
        for (const auto& texts : m_catalogue.locales) {
            // The pointer leads into the shared catalogue, whose list of locales must not change
            // while the checker is in use.
            if (texts.localeName == row.locale) m_locale = &texts;
        }
        if (!m_locale || m_locale->fileName.empty()) {
            throw std::runtime_error(m_file + ": the catalogue has no such locale file");
        }
    }

    // The order of the calls sets the order of the findings and nothing more: no check reads what
    // another one found. The list is moved out at the end, so an object is good for one run.
    std::vector<std::string> run() {
        checkKeys();
        checkPluralCategories();
        checkEqualToEnglish();
        checkCharacters();
        checkScripts();
        checkTypography();
        checkForbidden();
        checkSimplified();
        checkSpelling();
        return std::move(m_findings);
    }

private:
    // The key may also be the name of a row field, such as "scripts" or "dictionary", when the
    // fault lies in the row or a tool and not in a text. For the locale "mr" the line starts with:
    // mr.json: key "scripts":
    void finding(const std::string& key, const std::string& message) {
        m_findings.push_back(m_file + ": key \"" + key + "\": " + message);
    }

    void checkKeys() {
        // A locale without a parent is no variant, and its row may not list own keys. For a
        // variant the list and the file must agree in both directions: no text that is not listed,
        // and no listed key without a text.
        if (m_locale->parent.empty()) {
            if (!m_row.ownKeys.empty()) finding("ownKeys", "only a variant lists the keys it holds as its own");
            return;
        }
        for (const auto& [key, text] : m_texts) {
            if (!m_row.ownKeys.contains(key)) finding(key, "a variant text of a key its list does not name as own");
        }
        for (const auto& key : m_row.ownKeys) {
            if (!m_texts.contains(key)) finding(key, "named as the variant's own, but the file has no text for it");
        }
    }

    void checkPluralCategories() {
        const PluralCategorySet categories = PluralRule::forLocale(m_row.locale).wholeNumberCategories();
        // Looked up by key and category together, since one text may need a fallback for several
        // categories. The pointers lead into the row's list, which stays unchanged here.
        std::map<std::pair<std::string, std::string>, const PluralFallback*> fallbacks;
        for (const auto& fallback : m_row.pluralFallbacks) {
            fallbacks[{fallback.key, fallback.category}] = &fallback;
            if (fallback.reason.empty()) finding(fallback.key, "a plural fallback without its reason");
        }
        // Records which fallbacks were really needed, so that those left over can be reported
        // after the loop.
        std::set<std::pair<std::string, std::string>> used;
        for (const auto& [key, pieces] : m_locale->entries) {
            for (const gen::PluralChoice* choice : gen::pluralChoices(pieces)) {
                for (std::size_t i = 0; i < kPluralCategoryCount; ++i) {
                    const auto category = static_cast<PluralCategory>(i);
                    // Only categories that the locale's whole numbers can take are asked for.
                    // "other" is passed over, because it is what a missing category shows.
                    if (!categories.contains(category) || category == PluralCategory::other) continue;
                    const std::string name(pluralCategoryName(category));
                    bool supplied = false;
                    // A form for an exact count does not supply the category, even if its number
                    // falls into it. With the categories one, few and other, and forms for one and
                    // other, "few" is missing and must be written or listed.
                    for (const auto& form : choice->forms) supplied |= !form.exactCount && form.category == category;
                    if (supplied) continue;
                    if (fallbacks.contains({key, name})) {
                        used.insert({key, name});
                    } else {
                        finding(key, "the plural category \"" + name + "\" of \"" + m_row.locale +
                                         "\" has no form: write one, or list it among the plural fallbacks with "
                                         "the reason it shows other");
                    }
                }
            }
        }
        // Keeps the list from going stale: once a translator writes the form, or the plural choice
        // goes, the entry has to be removed.
        for (const auto& fallback : m_row.pluralFallbacks) {
            if (!used.contains({fallback.key, fallback.category})) {
                finding(fallback.key, "the plural fallback \"" + fallback.category + "\" is listed, but the text "
                                      "has a form for it or no plural choice");
            }
        }
    }

    void checkEqualToEnglish() {
        // English compared with itself would report each of its texts.
        if (m_row.locale == "en") return;
        for (const auto& [key, text] : m_texts) {
            const auto english = m_english.find(key);
            // A key that English lacks counts as different. If it is listed as equal all the same,
            // the second message comes up.
            const bool equal = english != m_english.end() && english->second == text;
            if (equal && !m_row.equalToEnglish.contains(key)) {
                finding(key, "the text equals English: translate it, or list it among the texts equal to English");
            } else if (!equal && m_row.equalToEnglish.contains(key)) {
                finding(key, "listed as equal to English, but the text differs");
            }
        }
    }

    void checkCharacters() {
        UErrorCode status = U_ZERO_ERROR;
        // ICU owns this shared instance, so it is not deleted here.
        const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
        std::map<char32_t, std::string> drawn;  // each character and the first key that writes it
        for (const auto& [key, text] : m_texts) {
            status = U_ZERO_ERROR;
            // An "e" followed by U+0301 is reported, while the single letter U+00E9 passes. Each
            // text is judged as a whole and gives one finding at most.
            if (U_SUCCESS(status) && !nfc->isNormalized(icu::UnicodeString::fromUTF8(text), status)) {
                finding(key, "the text is not in Unicode normalization form C (NFC)");
            }
            bool nativeDigits = false;
            for (const char32_t c : codePoints(text)) {
                if (isBidiControl(c)) finding(key, "the bidirectional control " + hex(c) + " is in the text");
                // ASCII digits are left out by the first test. U+0967, the Devanagari digit one,
                // sets the flag. It is kept for the whole text, so ten such digits still make one
                // finding, unlike the per-character findings around it.
                if (c > 0x7F && u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER) nativeDigits = true;
                const auto type = u_charType(static_cast<UChar32>(c));
                if (m_row.asciiLetters && c > 0x7F && u_isalpha(static_cast<UChar32>(c))) {
                    finding(key, "the letter " + hex(c) + " is not an ASCII letter, and the locale writes no other");
                }
                // Stricter than the NFC test: an "x" with U+0301 has no precomposed letter and so
                // is valid NFC, yet it holds a mark.
                if (m_row.noCombiningMarks &&
                    (type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK || type == U_ENCLOSING_MARK)) {
                    finding(key, "the combining mark " + hex(c) + " is in the text: write the precomposed letter");
                }
                // Controls, format characters and separators need no glyph, so a font without them
                // is no fault. emplace keeps the first key in sorted order, and a character that
                // no font draws is thus reported once and not for each text.
                if (type != U_CONTROL_CHAR && type != U_FORMAT_CHAR && type != U_SPACE_SEPARATOR &&
                    type != U_LINE_SEPARATOR && type != U_PARAGRAPH_SEPARATOR) {
                    drawn.emplace(c, key);
                }
            }
            if (nativeDigits && !m_row.nativeDigitKeys.contains(key)) {
                finding(key, "digits of another script than ASCII: only the keys listed for native digits write them");
            } else if (!nativeDigits && m_row.nativeDigitKeys.contains(key)) {
                finding(key, "listed for native digits, but the text writes none");
            }
        }
        std::set<char32_t> characters;
        for (const auto& [c, key] : drawn) characters.insert(c);
        // One lookup for the whole locale. Each character that comes back was taken from `drawn`,
        // so indexing it finds an entry and adds none.
        for (const char32_t c : undrawnCharacters(characters)) {
            finding(drawn[c], "no installed font draws " + hex(c));
        }
    }

    // Every letter is of one of the locale's scripts or a Latin name, and a
    // text with letters has one of its own unless it is kept as in English:
    // a word pasted from a neighbouring language's file is caught here. A
    // locale written right to left also holds each text to its direction.
    void checkScripts() {
        if (m_row.scripts.empty()) return;
        std::set<UScriptCode> own;
        for (const std::string& code : m_row.scripts) {
            // Turns a code such as "Deva" into ICU's number for the script. A code that ICU does
            // not know is reported and the check goes on with the others.
            const int script = u_getPropertyValueEnum(UCHAR_SCRIPT, code.c_str());
            if (script == UCHAR_INVALID_CODE) {
                finding("scripts", "\"" + code + "\" is not an ISO 15924 script code");
            } else {
                own.insert(static_cast<UScriptCode>(script));
            }
        }
        for (const auto& [key, pieces] : m_locale->entries) {
            // Just the keys in the locale's own file are judged here.
            if (!m_texts.contains(key)) continue;
            std::string literals;
            appendLiterals(pieces, literals);
            bool letters = false;
            bool ownLetter = false;
            for (const char32_t c : codePoints(literals)) {
                if (!u_isalpha(static_cast<UChar32>(c))) continue;
                UErrorCode status = U_ZERO_ERROR;
                const UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &status);
                // Letters that Unicode assigns to no single script say nothing about the language,
                // so they count neither for the locale nor against it.
                if (script == USCRIPT_COMMON || script == USCRIPT_INHERITED) continue;
                letters = true;
                // Own scripts are tested before Latin, so in a locale that lists Latin its letters
                // count as own. Elsewhere a Latin letter is allowed but does not make the text a
                // translated one.
                if (own.contains(script)) {
                    ownLetter = true;
                } else if (script != USCRIPT_LATIN) {
                    finding(key, "the letter " + hex(c) + " is in the script " + uscript_getShortName(script) +
                                     ", which the locale does not write");
                    // One foreign letter per text is enough. The tests after the loop then know
                    // only the letters up to this one.
                    break;
                }
            }
            const bool latinOnly = m_row.latinNameKeys.contains(key);
            // A text of arguments, digits or signs has no letters and passes. One with Latin
            // letters alone needs its key in one of the two lists.
            if (letters && !ownLetter && !m_row.equalToEnglish.contains(key) && !latinOnly) {
                finding(key, "no letter of the locale's scripts: translate it, or list it among the texts equal "
                             "to English");
            }
            if (latinOnly && ownLetter) {
                finding(key, "listed among the texts of Latin names alone, but it writes the locale's script: drop it");
            }
            // One right-to-left script among the locale's own is enough to turn on the direction
            // check for each of its texts.
            if (std::any_of(own.begin(), own.end(), [](UScriptCode script) { return uscript_isRightToLeft(script); })) {
                checkFirstStrongLetter(key, pieces, own);
            }
        }
    }

    // A text is laid out by its first strong letter: in a right-to-left
    // locale that letter must be of the locale's scripts, or the sentence
    // runs left to right ("32 MiB ..." starts with the Latin M). A text that
    // starts with an argument or a Latin name (Ulvoxen, Windows) takes the
    // screen's direction instead, so it may.
    void checkFirstStrongLetter(const std::string& key, const gen::Template& pieces, const std::set<UScriptCode>& own) {
        // A plural choice at the start also ends the check here, since only a leading literal has
        // a fixed first letter.
        if (pieces.empty() || pieces.front().kind != gen::TemplatePiece::Kind::literal) return;
        const std::u32string text = codePoints(pieces.front().literal);
        UErrorCode status = U_ZERO_ERROR;
        if (!text.empty() && u_isalpha(static_cast<UChar32>(text.front())) &&
            uscript_getScript(static_cast<UChar32>(text.front()), &status) == USCRIPT_LATIN) {
            return;
        }
        // Digits, spaces and punctuation are not strong and are stepped over. In "32 MiB" the 3,
        // the 2 and the space are passed, and the M decides.
        for (const char32_t c : text) {
            const auto direction = u_charDirection(static_cast<UChar32>(c));
            if (direction != U_LEFT_TO_RIGHT && direction != U_RIGHT_TO_LEFT && direction != U_RIGHT_TO_LEFT_ARABIC) {
                continue;
            }
            status = U_ZERO_ERROR;
            // A right-to-left letter is reported too if its script is not one of the locale's own.
            if (direction == U_LEFT_TO_RIGHT || !own.contains(uscript_getScript(static_cast<UChar32>(c), &status))) {
                finding(key, "the first strong letter " + hex(c) +
                                 " lays the text out left to right: start it with a letter of the locale's script, "
                                 "an argument or a Latin name");
            }
            // Only the first strong letter sets the direction, so the rest of the literal is not
            // looked at.
            return;
        }
    }

    // A screen lays out each text as one paragraph unless English breaks
    // it, and the ellipsis is one character, never three full stops.
    void checkTypography() {
        for (const auto& [key, text] : m_texts) {
            const auto english = m_english.find(key);
            // A key without an English text counts as one that breaks no line, so a break in it
            // needs a place in the list.
            const bool englishBreaks = english != m_english.end() && english->second.find('\n') != std::string::npos;
            const bool breaks = text.find('\n') != std::string::npos;
            if (!englishBreaks && breaks && !m_row.lineBreakKeys.contains(key)) {
                finding(key, "a line break where the English text has none");
            } else if (!breaks && m_row.lineBreakKeys.contains(key)) {
                // Goes by the text alone: a listed key whose text has no break is reported,
                // whatever English does.
                finding(key, "listed among the texts on two lines, but the text breaks no line");
            }
            for (const char32_t c : codePoints(text)) {
                if (m_row.forbiddenCharacters.contains(c)) {
                    finding(key, "the character " + hex(c) + " is one the locale never writes");
                }
            }
            if (text.find("...") != std::string::npos) {
                finding(key, "three full stops: the ellipsis is the one character U+2026");
            }
        }
        // From here on only the restricted punctuation is checked, which most of the row's rules
        // do not need: no characters named means nothing left to do.
        if (m_row.restrictedPunctuation.empty()) return;
        for (const auto& [key, pieces] : m_locale->entries) {
            if (!m_texts.contains(key)) continue;
            std::string literals;
            appendLiterals(pieces, literals);
            for (const std::string& run : m_row.punctuationRuns) {
                // An empty run would match at every place without moving on, so it is skipped.
                for (auto at = literals.find(run); !run.empty() && at != std::string::npos; at = literals.find(run, at)) {
                    // Allowed runs are blanked out, and whatever restricted sign is left stands
                    // outside them. With "," restricted and the run "1,5", the text "1,5 a, b"
                    // keeps just the comma after the "a". A space is put in, because removing the
                    // run would join its neighbours and could form a new one.
                    literals.replace(at, run.size(), " ");
                }
            }
            // The search goes byte by byte and the message shows a single byte, which suits ASCII
            // punctuation. Only the first place in a text is reported.
            if (const auto at = literals.find_first_of(m_row.restrictedPunctuation); at != std::string::npos) {
                finding(key, "\"" + std::string(1, literals[at]) +
                                 "\" outside the runs the locale writes it in (its own punctuation, or list the run)");
            }
        }
    }

    // Turns one character back into a string, the form in which the row's character lists hold it.
    static std::string utf8(UChar32 c) {
        std::string text;
        icu::UnicodeString(c).toUTF8String(text);
        return text;
    }

    void checkForbidden() {
        if (m_row.forbiddenWords.empty() && m_row.forbiddenOwnCharacters.empty()) return;
        std::map<std::string, std::string> shown = m_texts;
        if (!m_locale->parent.empty()) {
            // emplace leaves the variant's own text in place and adds the parent's for the keys it
            // lacks. The words are thus checked in what a reader of the variant gets to see.
            for (auto& [key, text] : readTexts(m_catalogueDir / (m_locale->parent + ".json"))) {
                shown.emplace(key, std::move(text));
            }
        }
        for (const auto& entry : shown) {
            const std::string& key = entry.first;
            const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(entry.second);
            icu::UnicodeString word;
            // Called at the end of each word. It compares the word with the whole list and then
            // empties it for the next one; two separators in a row leave it empty and nothing is
            // judged.
            const auto judge = [&] {
                if (word.isEmpty()) return;
                std::string lower;
                // Folds a copy of the word. The listed words are not folded, so they must be
                // written in case-folded form to match.
                icu::UnicodeString(word).foldCase().toUTF8String(lower);
                for (const std::string& forbidden : m_row.forbiddenWords) {
                    // "color*" forbids "color" and "colors", while "color" without the star
                    // forbids that one word alone.
                    const bool prefix = !forbidden.empty() && forbidden.back() == '*';
                    const std::string stem = prefix ? forbidden.substr(0, forbidden.size() - 1) : forbidden;
                    if (prefix ? lower.starts_with(stem) : lower == stem) {
                        finding(key, "the word \"" + lower + "\" is forbidden by \"" + forbidden + "\"" +
                                         (m_texts.contains(key) ? "" : " (the text inherited from " +
                                                                            m_locale->parent + ")"));
                    }
                }
                word.remove();
            };
            for (int32_t i = 0; i < unicode.length();) {
                const UChar32 c = unicode.char32At(i);
                // Whatever is not a letter or a nonspacing mark ends the word, so "e-mail" is
                // judged as "e" and "mail".
                if (u_isalpha(c) || u_getIntPropertyValue(c, UCHAR_GENERAL_CATEGORY) == U_NON_SPACING_MARK) {
                    word.append(c);
                } else {
                    judge();
                }
                // Unlike the words, forbidden characters are looked for in the locale's own texts
                // alone; an inherited text may hold them.
                if (m_texts.contains(key) &&
                    m_row.forbiddenOwnCharacters.contains(utf8(c))) {
                    finding(key, "the character " + hex(static_cast<char32_t>(c)) + " is forbidden in the locale's own texts");
                }
                // Moves past both UTF-16 units of a character above U+FFFF, so its second half is
                // not read as a character.
                i += U16_LENGTH(c);
            }
            // The last word of a text has no separator behind it and would otherwise go unjudged.
            judge();
        }
    }

    // Every own text of a Traditional variant is checked against OpenCC's
    // character table, so a Simplified character left over from the parent
    // cannot slip in: the table's first traditional form must be the
    // character itself, unless the character is a reviewed one.
    void checkSimplified() {
        if (m_row.simplifiedTable.empty()) return;
        std::string failure;
        const std::map<char32_t, char32_t> table = simplifiedCharacters(m_row.simplifiedTable, failure);
        // A table that cannot be read gives one finding under the field's name. Going on would
        // report each kept character as unused.
        if (!failure.empty()) {
            finding("simplifiedTable", failure);
            return;
        }
        std::set<std::string> keptSeen;
        for (const auto& [key, text] : m_texts) {
            for (const char32_t c : codePoints(text)) {
                const auto found = table.find(c);
                // With 发 stored as 發, a text with 发 is reported. A character that the table does
                // not list, or that it maps to itself, passes.
                if (found == table.end() || found->second == c) continue;
                const std::string character = utf8(static_cast<UChar32>(c));
                if (m_row.keptTableCharacters.contains(character)) {
                    // Only characters that the table would really change get here, so a kept one
                    // that is used but needs no exception is reported below as well.
                    keptSeen.insert(character);
                    continue;
                }
                finding(key, "the character " + hex(c) + " \"" + character + "\" is simplified: OpenCC writes it \"" +
                                 utf8(static_cast<UChar32>(found->second)) + "\"");
            }
        }
        for (const std::string& character : m_row.keptTableCharacters) {
            if (!keptSeen.contains(character)) {
                finding("keptTableCharacters", "\"" + character + "\" is in no own text the table changes: drop it");
            }
        }
    }

    void checkSpelling() {
        if (m_row.dictionary.empty()) return;
        const std::filesystem::path dictionary = dictionaryFile(m_row.dictionary);
        // Without the dictionary the speller is not started: one finding names the missing file,
        // where the list of known words would otherwise be judged against nothing.
        if (!std::filesystem::exists(dictionary)) {
            finding("dictionary", "the dictionary " + dictionary.string() +
                                      " is not installed (scripts/install-deps.sh installs each one the checks name)");
            return;
        }
        // One run over every text; each unknown word is then traced back to
        // the keys that write it.
        std::map<std::string, std::string> literals;
        std::string all;
        for (const auto& [key, pieces] : m_locale->entries) {
            appendLiterals(pieces, literals[key]);
            // The line break keeps the last word of one text from running into the first word of
            // the next. All entries of the locale are taken, without asking whether its own file
            // holds the key.
            all += literals[key] + "\n";
        }
        std::string failure;
        const std::set<std::string> unknown = unknownWords(m_row.dictionary, m_row.locale, m_row.spellByWordBreaks, all, failure);
        if (!failure.empty()) finding("dictionary", failure);
        for (const std::string& word : unknown) {
            if (word == kProductName || m_row.knownWords.contains(word)) continue;
            // Traced as a whole word; a word the speller cut out of a
            // longer run is traced to every text that holds it.
            std::vector<std::string> keys;
            for (const auto& [key, text] : literals) {
                if (holdsWord(text, word)) keys.push_back(key);
            }
            // The fallback is for words that nowhere stand alone, such as "pad" cut from
            // "padlock": no text holds it as a whole word, so a plain search finds the texts
            // instead.
            if (keys.empty()) {
                for (const auto& [key, text] : literals) {
                    if (text.find(word) != std::string::npos) keys.push_back(key);
                }
            }
            // The same word gives one finding for each text it was traced to, so each place can be
            // corrected.
            for (const std::string& key : keys) {
                finding(key, "\"" + word + "\" is not in the " + m_row.dictionary +
                                 " dictionary: correct it, or add it to the reviewed known words");
            }
        }
        // A known word that the speller did not report, because the dictionary has it or because
        // no text uses it any more, is reported so that the list stays as short as it can be.
        for (const std::string& word : m_row.knownWords) {
            if (!unknown.contains(word)) finding("knownWords", "\"" + word + "\" is known to the dictionary: drop it");
        }
    }

    const LocaleCheckRow& m_row;
    std::string m_file;
    std::filesystem::path m_catalogueDir;
    const gen::Catalogue& m_catalogue;
    // Not null once the constructor has returned. Its entries are parsed templates, while m_texts
    // holds the raw strings of the locale's file.
    const gen::LocaleTexts* m_locale = nullptr;
    const std::map<std::string, std::string>& m_english;
    std::map<std::string, std::string> m_texts;
    std::vector<std::string> m_findings;
};

}  // namespace

LocaleCheckRow readLocaleCheckRow(const std::filesystem::path& file) {
    const Json json = readJson(file);
    LocaleCheckRow row;
    row.locale = json.value("locale", std::string());
    // A file mr.json must hold "mr". This catches a row copied from another locale, and also a
    // missing field, which reads as an empty name.
    if (row.locale != file.stem().string()) {
        throw std::runtime_error(file.string() + ": \"locale\" does not name the file's locale");
    }
    for (const auto& [field, value] : json.items()) {
        static const std::set<std::string> known{"locale",          "ownKeys", "pluralFallbacks", "equalToEnglish",
                                                 "nativeDigitKeys", "scripts", "dictionary",      "knownWords",
                                                 "spellByWordBreaks", "lineBreakKeys", "forbiddenCharacters",
                                                 "asciiLetters", "noCombiningMarks", "forbiddenWords",
                                                 "forbiddenOwnCharacters", "restrictedPunctuation",
                                                 "simplifiedTable", "keptTableCharacters", "latinNameKeys"};
        // A misspelled field name would otherwise read as an absent one and turn its check off
        // without a word.
        if (!known.contains(field)) throw std::runtime_error(file.string() + ": unknown field \"" + field + "\"");
    }
    row.ownKeys = stringSet(json, "ownKeys", file);
    row.equalToEnglish = stringSet(json, "equalToEnglish", file);
    row.latinNameKeys = stringSet(json, "latinNameKeys", file);
    row.nativeDigitKeys = stringSet(json, "nativeDigitKeys", file);
    row.scripts = stringSet(json, "scripts", file);
    row.knownWords = stringSet(json, "knownWords", file);
    row.forbiddenWords = stringSet(json, "forbiddenWords", file);
    row.forbiddenOwnCharacters = stringSet(json, "forbiddenOwnCharacters", file);
    // An absent field gives the default, and an empty name leaves the check out. A value of the
    // wrong type makes the JSON library throw.
    row.dictionary = json.value("dictionary", std::string());
    row.simplifiedTable = json.value("simplifiedTable", std::string());
    row.keptTableCharacters = stringSet(json, "keptTableCharacters", file);
    row.spellByWordBreaks = json.value("spellByWordBreaks", false);
    row.lineBreakKeys = stringSet(json, "lineBreakKeys", file);
    for (const std::string& characters : stringSet(json, "forbiddenCharacters", file)) {
        // An entry may hold several characters and each counts by itself: the list "«»", "„" gives
        // three.
        for (const char32_t c : codePoints(characters)) row.forbiddenCharacters.insert(c);
    }
    row.asciiLetters = json.value("asciiLetters", false);
    row.noCombiningMarks = json.value("noCombiningMarks", false);
    if (const auto punctuation = json.find("restrictedPunctuation"); punctuation != json.end()) {
        row.restrictedPunctuation = punctuation->value("characters", std::string());
        row.punctuationRuns = punctuation->value("onlyIn", std::vector<std::string>());
        // The check takes an empty string as nothing to do, so a rule that is present but names no
        // characters is refused here instead of being passed over.
        if (row.restrictedPunctuation.empty()) {
            throw std::runtime_error(file.string() + ": \"restrictedPunctuation\" names no characters");
        }
    }
    if (const auto fallbacks = json.find("pluralFallbacks"); fallbacks != json.end()) {
        for (const auto& entry : *fallbacks) {
            // Missing parts are read as empty strings and not refused here. checkPluralCategories
            // reports an empty reason, as well as an entry that no text needs.
            row.pluralFallbacks.push_back({entry.value("key", std::string()), entry.value("category", std::string()),
                                           entry.value("reason", std::string())});
        }
    }
    return row;
}

CheckedCatalogue readCheckedCatalogue(const std::filesystem::path& catalogue) {
    // The English file is also read as raw text, because the comparisons with English work on
    // strings and not on parsed templates.
    return CheckedCatalogue{gen::readCatalogue(catalogue), readTexts(catalogue / "en.json")};
}

std::vector<std::string> checkLocale(const std::filesystem::path& catalogue, const LocaleCheckRow& row) {
    // Reads the whole catalogue for this one call. To check several locales, read it once and use
    // the overload below.
    return checkLocale(catalogue, readCheckedCatalogue(catalogue), row);
}

std::vector<std::string> checkLocale(const std::filesystem::path& catalogue, const CheckedCatalogue& read,
                                     const LocaleCheckRow& row) {
    // The checker holds references to `read` and `row`, but the findings are strings of their own
    // and outlast both.
    return LocaleChecker(catalogue, read, row).run();
}

std::vector<char32_t> undrawnCharacters(const std::set<char32_t>& characters) {
    // Every installed font's characters, read once per process.
    static FcCharSet* const all = [] {
        // Kept for the life of the process and not freed. It is filled on the first call, so a
        // font installed later is not seen.
        FcCharSet* set = FcCharSetCreate();
        FcConfig* config = FcInitLoadConfigAndFonts();
        FcPattern* pattern = FcPatternCreate();
        // Only the character set is asked for, as nothing else about a font matters here.
        FcObjectSet* objects = FcObjectSetBuild(FC_CHARSET, nullptr);
        FcFontSet* fonts = FcFontList(config, pattern, objects);
        for (int i = 0; fonts && i < fonts->nfont; ++i) {
            FcCharSet* own = nullptr;
            // The set returned in `own` belongs to the font's pattern and is not freed here. Its
            // characters are merged before the font set is destroyed, which would take it along.
            if (FcPatternGetCharSet(fonts->fonts[i], FC_CHARSET, 0, &own) == FcResultMatch) FcCharSetMerge(set, own, nullptr);
        }
        if (fonts) FcFontSetDestroy(fonts);
        FcObjectSetDestroy(objects);
        FcPatternDestroy(pattern);
        FcConfigDestroy(config);
        return set;
    }();
    std::vector<char32_t> missing;
    for (const char32_t c : characters) {
        // One installed font that has the character is enough, whichever it is. The result follows
        // the order of the set, by rising code point.
        if (!FcCharSetHasChar(all, static_cast<FcChar32>(c))) missing.push_back(c);
    }
    return missing;
}

}  // namespace ulvox::l10n::test
