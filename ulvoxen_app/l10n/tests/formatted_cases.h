// A table of formatted texts: a locale, what the row shows, the call that
// formats it and the text a user must see.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ulvoxen_app/l10n/app_localizations.h"

namespace ulvox::test {

struct FormattedCase {
    const char16_t* locale;
    const char* what;
    std::function<QString(const ::ulvox::AppLocalizations&)> call;
    const char16_t* expected;
};

// Each row through the catalogue of its locale, read by name (a file still
// being written included).
inline void expectFormatted(const std::vector<FormattedCase>& cases) {
    for (const FormattedCase& c : cases) {
        const auto texts = ::ulvox::AppLocalizations::forLocaleName(QStringView(c.locale));
        EXPECT_EQ(c.call(texts).toStdU16String(), std::u16string(c.expected))
            << QString::fromUtf16(c.locale).toStdString() << ": " << c.what;
    }
}

}  // namespace ulvox::test
