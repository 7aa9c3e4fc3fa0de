// The third group's languages as a user meets them while their files are still being
// written: each one is reached by name, its messages insert their arguments
// in the language's own order and digits, and its counts choose the form
// the language's rule selects.
#include "ulvoxen_app/l10n/app_localizations.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace ulvox::third_group_texts_test {

using Texts = ::ulvox::AppLocalizations;

struct FormattedCase {
    const char16_t* locale;
    const char* what;
    std::function<QString(const Texts&)> call;
    const char16_t* expected;
};

TEST(ThirdGroupTexts, ArgumentsCountsAndNumbersAsEachLanguageWritesThem) {
    const std::vector<FormattedCase> cases{
        // ---- pl pt pt_BR ro ru sv ----
        // ---- end of pl pt pt_BR ro ru sv ----
        // ---- sw ta te th tr uk ----
        // ---- end of sw ta te th tr uk ----
        // ---- ur vi zh zh_CN zh_TW ----
        // ---- end of ur vi zh zh_CN zh_TW ----
    };
    for (const FormattedCase& c : cases) {
        const Texts texts = Texts::forLocaleName(QStringView(c.locale));
        EXPECT_EQ(c.call(texts).toStdU16String(), std::u16string(c.expected))
            << QString::fromUtf16(c.locale).toStdString() << ": " << c.what;
    }
}

}  // namespace ulvox::third_group_texts_test
