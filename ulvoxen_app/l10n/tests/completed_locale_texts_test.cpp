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
        // ur: one only for exactly 1 (0 and 21 take other), arguments in
        // their order, ASCII counts with the grouped audience alone.
        {u"ur", "one person waiting, in words", [](const Texts& t) { return t.gatheringArrivals(1); },
         u"ایک شخص انتظار کر رہا ہے"},
        {u"ur", "no one waiting takes other", [](const Texts& t) { return t.gatheringArrivals(0); },
         u"0 لوگ انتظار کر رہے ہیں"},
        {u"ur", "21 waiting takes other", [](const Texts& t) { return t.gatheringArrivals(21); },
         u"21 لوگ انتظار کر رہے ہیں"},
        {u"ur", "press once more", [](const Texts& t) { return t.emergencyEraseRemaining(1); },
         u"ایک بار اور دبائیں"},
        {u"ur", "press 2 more times", [](const Texts& t) { return t.emergencyEraseRemaining(2); },
         u"مزید 2 بار دبائیں"},
        {u"ur", "status for one group", [](const Texts& t) { return t.safetyStored(1); },
         u"ایک گروپ کے لیے حالت محفوظ ہوگئی۔ وصولی کی ابھی تصدیق نہیں ہوئی۔"},
        {u"ur", "status for 21 groups", [](const Texts& t) { return t.safetyStored(21); },
         u"21 گروپوں کے لیے حالت محفوظ ہوگئی۔ وصولی کی ابھی تصدیق نہیں ہوئی۔"},
        {u"ur", "one member with its digit", [](const Texts& t) { return t.groupMembersCount(1); },
         u"1 رکن"},
        {u"ur", "no member takes other", [](const Texts& t) { return t.groupMembersCount(0); },
         u"0 ارکان"},
        {u"ur", "one unread message", [](const Texts& t) { return t.groupUnreadCount(1); },
         u"1 غیر پڑھے ہوئے پیغام"},
        {u"ur", "21 unread messages", [](const Texts& t) { return t.groupUnreadCount(21); },
         u"21 غیر پڑھے ہوئے پیغامات"},
        {u"ur", "one day, the text of every count", [](const Texts& t) { return t.noticeDays(1); },
         u"1 دن"},
        {u"ur", "seven days", [](const Texts& t) { return t.noticeDays(7); },
         u"7 دن"},
        {u"ur", "one vote, the text of every count", [](const Texts& t) { return t.groupPollVotes(1); },
         u"1 ووٹ موصول ہوئے"},
        {u"ur", "one relaying device, the text of every count", [](const Texts& t) { return t.areaRelayCount(1); },
         u"محفوظ کرنے والے قریبی آلات: 1"},
        {u"ur", "999 viewers", [](const Texts& t) { return t.liveVideoAudience(999); },
         u"ناظرین (999)"},
        {u"ur", "100000 viewers grouped", [](const Texts& t) { return t.liveVideoAudience(100000); },
         u"ناظرین (100,000)"},
        {u"ur", "1234567 viewers grouped", [](const Texts& t) { return t.liveVideoAudience(1234567); },
         u"ناظرین (1,234,567)"},
        {u"ur", "audience of 1500 ungrouped", [](const Texts& t) { return t.areaAudience(1500); },
         u"تقریباً 1500 افراد"},
        {u"ur", "the two people introduced, in order",
         [](const Texts& t) { return t.introductionConfirm(u"\u2068A\u2069"_qs, u"\u2068B\u2069"_qs); },
         u"\u2068A\u2069 اور \u2068B\u2069 دونوں کو ایک ایک درخواست ملے گی۔ دونوں قبول کریں تو بات چیت کر سکیں گے۔"},
        {u"ur", "expiry date before time",
         [](const Texts& t) { return t.noticeExpires(u"D"_qs, u"T"_qs); },
         u"D کو T پر ختم ہوگا"},
        {u"ur", "translation request, familiar, source before target",
         [](const Texts& t) { return t.translationRequestText(u"S"_qs, u"T"_qs); },
         u"کیا تم S سے T کے لیے ترجمے کا پیک بھیج سکتے ہو؟"},
        {u"ur", "weekday with the time first", [](const Texts& t) { return t.weekday(u"D"_qs, u"T"_qs); },
         u"T، D"},
        {u"ur", "date with the date first", [](const Texts& t) { return t.full_date(u"D"_qs, u"T"_qs); },
         u"D، T"},
        {u"ur", "yesterday", [](const Texts& t) { return t.yesterday(u"T"_qs); },
         u"کل، T"},
        {u"ur", "nickname limit states 40 whatever is passed", [](const Texts& t) { return t.nickname_too_long(20); },
         u"عرفی نام 40 حروف سے زیادہ نہیں ہو سکتا۔"},
        {u"ur", "two sentences on two lines", [](const Texts& t) { return t.message_not_sent(); },
         u"پیغام نہیں بھیجا گیا۔\nاس وقت آف لائن ہے۔"},
        {u"ur", "12,000 with its ASCII comma", [](const Texts& t) { return t.messageTooLong(); },
         u"پیغام بہت طویل ہے (زیادہ سے زیادہ 12,000 UTF-8 بائٹس)۔"},
        {u"ur", "2048 ungrouped", [](const Texts& t) { return t.areaTooLong(); },
         u"مختصر لکھیں: زیادہ سے زیادہ 2048 UTF-8 بائٹس۔"},
        {u"ur", "seven days in Urdu digits", [](const Texts& t) { return t.gatheringWeek(); },
         u"۷ دن"},
        {u"ur", "one hour in words", [](const Texts& t) { return t.socialProfileOneHour(); },
         u"ایک گھنٹہ"},
        {u"ur", "both gender forms", [](const Texts& t) { return t.arrivalConfirmAction(); },
         u"میں پہنچ گیا/گئی ہوں"},
        {u"ur", "beacon help says only what ends the mode", [](const Texts& t) { return t.beaconHelp(); },
         u"ایپ ہٹانے یا اس کا ڈیٹا مٹانے سے بیکن موڈ ختم ہو جاتا ہے۔"},
        {u"ur", "beacon code: six digits, no easy sequence", [](const Texts& t) { return t.beaconCodeHelp(); },
         u"چھ ہندسے چنیں۔ 000000 یا 123456 جیسی ترتیب سے گریز کریں۔"},
        {u"ur", "battery with the Arabic percent sign", [](const Texts& t) { return t.fieldTestBattery(u"80"_qs); },
         u"بیٹری: 80٪"},
        {u"ur", "Latin precise finding with the Arabic comma", [](const Texts& t) { return t.findingPreciseTitle(); },
         u"درست تلاش (UWB، تجرباتی)"},
        // ---- end of th ur ----
    };
    for (const FormattedCase& c : cases) {
        const Texts texts = Texts::forLocaleName(QStringView(c.locale));
        EXPECT_EQ(c.call(texts).toStdU16String(), std::u16string(c.expected))
            << QString::fromUtf16(c.locale).toStdString() << ": " << c.what;
    }
}

}  // namespace ulvox::completed_texts_test
