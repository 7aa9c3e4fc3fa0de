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
        // Swedish: one for the count 1 alone, where three messages spell the
        // number as a word; other for every other count, digits plain.
        {u"sv", "relayed by one device, no digit", [](const Texts& l) { return l.areaRelayCount(1); },
         u"Övertaget av en enhet i närheten"},
        {u"sv", "relayed by two devices", [](const Texts& l) { return l.areaRelayCount(2); },
         u"Övertaget av 2 enheter i närheten"},
        {u"sv", "erase, one more press", [](const Texts& l) { return l.emergencyEraseRemaining(1); },
         u"Tryck en gång till"},
        {u"sv", "erase, two more presses", [](const Texts& l) { return l.emergencyEraseRemaining(2); },
         u"Tryck 2 gånger till"},
        {u"sv", "status stored for one group", [](const Texts& l) { return l.safetyStored(1); },
         u"Statusen har sparats för en grupp. Leveransen är ännu inte bekräftad."},
        {u"sv", "one person waiting", [](const Texts& l) { return l.gatheringArrivals(1); }, u"1 person väntar"},
        {u"sv", "21 people waiting, no one form", [](const Texts& l) { return l.gatheringArrivals(21); },
         u"21 personer väntar"},
        {u"sv", "no unread message, the other form", [](const Texts& l) { return l.groupUnreadCount(0); },
         u"0 olästa meddelanden"},
        // Viewers alone are grouped, by a no-break space from four digits;
        // every other count stays plain digits.
        {u"sv", "viewers, 999", [](const Texts& l) { return l.liveVideoAudience(999); }, u"Tittare (999)"},
        {u"sv", "viewers, 1234", [](const Texts& l) { return l.liveVideoAudience(1234); }, u"Tittare (1\u00a0234)"},
        {u"sv", "viewers, 12345", [](const Texts& l) { return l.liveVideoAudience(12345); },
         u"Tittare (12\u00a0345)"},
        {u"sv", "accuracy, 1500 ungrouped", [](const Texts& l) { return l.locationAccuracy(1500); },
         u"Uppskattad noggrannhet: ± 1500 m"},
        // Limits written into plain texts group with an ordinary space.
        {u"sv", "public post limit", [](const Texts& l) { return l.areaTooLong(); },
         u"Fatta dig kort: högst 2 048 UTF-8-byte."},
        {u"sv", "message limit", [](const Texts& l) { return l.messageTooLong(); },
         u"Meddelandet är för långt (högst 12 000 UTF-8-byte)."},
        {u"sv", "field test export limit", [](const Texts& l) { return l.fieldTestPrivacy(); },
         u"Valfria mätningar som hålls i minnet: inga namn, meddelanden, nycklar eller platser. Inget laddas upp. "
         u"Bara de senaste 2 000 raderna exporteras. Ett nytt test eller en omstart av appen rensar det "
         u"föregående testet."},
        // Typography: no comma after "I går", a space before the percent
        // sign, the right double quotation mark on both sides.
        {u"sv", "yesterday", [](const Texts& l) { return l.yesterday(u"14:05"_qs); }, u"I går 14:05"},
        {u"sv", "battery", [](const Texts& l) { return l.fieldTestBattery(u"87"_qs); }, u"Batteri: 87 %"},
        {u"sv", "quoted audience", [](const Texts& l) { return l.socialPublicPhotoNotice(); },
         u"Med ”Alla” kan vuxna i närheten begära det här fotot. Modifierade appar kan kringgå begränsningarna "
         u"för visning."},
        // Arguments no text uses.
        {u"sv", "nickname limit ignores its argument", [](const Texts& l) { return l.nickname_too_long(20); },
         u"Smeknamnet får vara högst 40 tecken."},
        {u"sv", "policy, the last of eight paragraphs ignores the year",
         [](const Texts& l) { return l.privacy_policy_content(u"1999"_qs).section(u"\n\n"_qs, 7); },
         u"Senast uppdaterad: 2026"},
        // ---- end of sv tr ----
        // ---- sw vi ----
        // ---- end of sw vi ----
    };
    for (const FormattedCase& c : cases) {
        const Texts texts = Texts::forLocaleName(QStringView(c.locale));
        EXPECT_EQ(c.call(texts).toStdU16String(), std::u16string(c.expected))
            << QString::fromUtf16(c.locale).toStdString() << ": " << c.what;
    }
}

}  // namespace ulvox::completed_texts_test
