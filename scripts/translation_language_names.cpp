// Writes the language name table of the translation views: for each display
// language, the 36 translation languages named in it (ICU's dialect names),
// in that language's collation order. The English and Punjabi (Arabic script)
// rows are fixed by hand, and two rows repeat another one. Run by hand:
//   clang++ -std=c++20 scripts/translation_language_names.cpp -licuuc -licui18n -o /tmp/names && \
//     /tmp/names > ulvoxen_app/screens/bubbles/assets/translation_language_names.json
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/uldnames.h>
#include <unicode/unistr.h>
#include <unicode/udisplaycontext.h>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using Row = std::vector<std::pair<std::string, std::string>>;

// Every generated row is filled in this order before it is sorted. The two fixed rows in main
// carry the same 36 tags, so a language added here must be added to both of them as well.
static const char* kTags[] = {"ar","bn","cs","de","el","en","es","fa","fi","fil","fr","he","hi","hu","id","it","ja",
  "ko","mr","ms","nb","nl","pl","pt","ro","ru","sv","ta","te","th","tr","uk","ur","vi","zh","zh-Hant"};

// Only the quote and the backslash are escaped, so a"b becomes "a\"b". The loop can go byte by
// byte because every byte of a multi-byte UTF-8 character is 0x80 or above and never matches
// either of them. Control characters are not escaped, so the input must hold none.
static std::string json(const std::string& s) {
    std::string out = "\"";
    for (char c : s) { if (c == '"' || c == '\\') out += '\\'; out += c; }
    return out + "\"";
}

// Chinese is asked for by script, so that "zh" gets the name of Simplified Chinese and not of
// Chinese in general. Only the ICU call sees the longer form; the row keeps the short tag.
static std::string icuTag(const std::string& tag) {
    if (tag == "zh") return "zh_Hans";
    if (tag == "zh-Hant") return "zh_Hant";
    return tag;
}

int main() {
    // Printed in exactly this order, without a sort. It is also the fallback table for names ICU
    // lacks, so a tag of kTags that is absent here could end up with an empty name.
    const Row en = {{"ar","Arabic"},{"bn","Bangla"},{"cs","Czech"},{"nl","Dutch"},{"en","English"},{"fil","Filipino"},
      {"fi","Finnish"},{"fr","French"},{"de","German"},{"el","Greek"},{"he","Hebrew"},{"hi","Hindi"},{"hu","Hungarian"},
      {"id","Indonesian"},{"it","Italian"},{"ja","Japanese"},{"ko","Korean"},{"ms","Malay"},{"mr","Marathi"},
      {"nb","Norwegian Bokmål"},{"fa","Persian"},{"pl","Polish"},{"pt","Portuguese"},{"ro","Romanian"},{"ru","Russian"},
      {"zh","Simplified Chinese"},{"es","Spanish"},{"sv","Swedish"},{"ta","Tamil"},{"te","Telugu"},{"th","Thai"},
      {"zh-Hant","Traditional Chinese"},{"tr","Turkish"},{"uk","Ukrainian"},{"ur","Urdu"},{"vi","Vietnamese"}};
    // Each language under its own name, grouped by script; this order too is printed as it stands.
    const Row paArab = {{"mr","मराठी"},{"hi","हिन्दी"},{"bn","বাংলা"},{"ta","தமிழ்"},{"te","తెలుగు"},{"ur","اردو"},
      {"ar","العربية"},{"fa","فارسی"},{"cs","čeština"},{"de","Deutsch"},{"en","English"},{"es","español"},
      {"fil","Filipino"},{"fr","français"},{"id","Indonesia"},{"it","italiano"},{"hu","magyar"},{"ms","Melayu"},
      {"nl","Nederlands"},{"nb","norsk bokmål"},{"pl","polski"},{"pt","português"},{"ro","română"},{"fi","suomi"},
      {"sv","svenska"},{"vi","Tiếng Việt"},{"tr","Türkçe"},{"el","Ελληνικά"},{"ru","русский"},{"uk","українська"},
      {"he","עברית"},{"th","ไทย"},{"ko","한국어"},{"ja","日本語"},{"zh","简体中文"},{"zh-Hant","繁體中文"}};
    // The rows come out in this order. "zh-CN" comes before the "zh" row it refers to, so a reader
    // has to load all rows before it follows a reference.
    const char* keys[] = {"ar","bn","ceb","cs","de","el","en","es","fa","fi","fil","fr","he","hi","hu","id","it","ja",
      "jv","ka","ko","mg","mr","ms","my","nb","ne","nl","pa","pa-Arab","pl","pt","pt-BR","ro","ru","sv","sw","ta","te",
      "th","tr","uk","ur","vi","zh-CN","zh-TW","zh"};
    std::printf("{\n  \"rows\": [\n");
    bool first = true;
    for (const char* key : keys) {
        const std::string k = key;
        // The comma goes before every row but the first, so the early continue below needs no
        // comma handling of its own.
        if (!first) std::printf(",\n");
        first = false;
        if (k == "pt-BR" || k == "zh-CN") {
            // For "pt-BR" this prints {"display": "pt-BR", "sameAs": "pt"}.
            std::printf("    {\"display\": %s, \"sameAs\": %s}", json(k).c_str(), json(k == "pt-BR" ? "pt" : "zh").c_str());
            continue;
        }
        Row row;
        if (k == "en") row = en;
        else if (k == "pa-Arab") row = paArab;
        else {
            // The key stays as it is in the output; only ICU gets the script form. The same id
            // picks the names and the collation, so a row is sorted by the rules of the language
            // it is written in.
            const std::string localeId = k == "zh-TW" ? "zh_Hant_TW" : k == "zh" ? "zh_Hans" : k;
            UErrorCode status = U_ZERO_ERROR;
            // Without UDISPCTX_NO_SUBSTITUTE, ICU would hand back the bare code for a name it
            // lacks, and the English fallback below would never run.
            UDisplayContext contexts[] = {UDISPCTX_DIALECT_NAMES, UDISPCTX_CAPITALIZATION_FOR_STANDALONE,
                                          UDISPCTX_NO_SUBSTITUTE};
            ULocaleDisplayNames* names = uldn_openForContext(localeId.c_str(), contexts, 3, &status);
            // The message goes to stderr because stdout carries the JSON, which at this point is
            // already partly written.
            if (U_FAILURE(status)) { std::fprintf(stderr, "open %s\n", key); return 1; }
            for (const char* tag : kTags) {
                UChar buffer[256];
                // A fresh status for each tag: ICU functions do nothing when handed a failed one,
                // so a shared status would lose every name after the first miss.
                UErrorCode s = U_ZERO_ERROR;
                int32_t length = uldn_localeDisplayName(names, icuTag(tag).c_str(), buffer, 256, &s);
                std::string name;
                // A name longer than the 256 UTF-16 units of the buffer sets an overflow error and
                // so takes the English name as well.
                if (U_FAILURE(s) || length <= 0) {
                    // Cebuano and other small locales fall back to English names.
                    for (auto& e : en) if (e.first == tag) name = e.second;
                } else {
                    icu::UnicodeString(buffer, length).toUTF8String(name);
                }
                row.emplace_back(tag, name);
            }
            uldn_close(names);
            std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(icu::Locale(localeId.c_str()), status));
            // Only the names are compared. Names that collate as equal keep the order of kTags, so
            // repeated runs give the same file.
            std::stable_sort(row.begin(), row.end(), [&](const auto& a, const auto& b) {
                UErrorCode s = U_ZERO_ERROR;
                return collator->compareUTF8(a.second, b.second, s) == UCOL_LESS;
            });
        }
        std::printf("    {\"display\": %s, \"names\": [", json(k).c_str());
        // Each name is printed as a pair such as ["de", "German"] in an array, since the members
        // of a JSON object have no guaranteed order.
        for (std::size_t i = 0; i < row.size(); ++i)
            std::printf("%s[%s, %s]", i ? ", " : "", json(row[i].first).c_str(), json(row[i].second).c_str());
        std::printf("]}");
    }
    std::printf("\n  ]\n}\n");
}
