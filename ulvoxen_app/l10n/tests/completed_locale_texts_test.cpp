// The third group's languages once their files are whole: every message
// chooses the form the language's rule selects (exact forms for one count
// alone included), writes its numbers in the locale's pattern, and keeps
// the characters the language's typography asks for.
#include "ulvoxen_app/l10n/app_localizations.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace ulvox::completed_texts_test {

using Texts = ::ulvox::AppLocalizations;

struct FormattedCase {
    const char16_t* locale;
    const char* what;
    std::function<QString(const Texts&)> call;
    const char16_t* expected;
};

TEST(CompletedLocaleTexts, PluralFormsNumbersAndArgumentsAsEachLanguageWritesThem) {
    const std::vector<FormattedCase> cases{
        // ---- pl ru ----
        // ---- end of pl ru ----
        // ---- uk ro ----
        // ---- end of uk ro ----
        // ---- pt pt_BR ----
        // ---- end of pt pt_BR ----
        // ---- sv tr ----
        // ---- end of sv tr ----
        // ---- sw vi ----
        // ---- end of sw vi ----

        // ---- th ur ----
        // ---- end of th ur ----
    };
    for (const FormattedCase& c : cases) {
        const Texts texts = Texts::forLocaleName(QStringView(c.locale));
        EXPECT_EQ(c.call(texts).toStdU16String(), std::u16string(c.expected))
            << QString::fromUtf16(c.locale).toStdString() << ": " << c.what;
    }
}

}  // namespace ulvox::completed_texts_test
