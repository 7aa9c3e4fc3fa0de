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
        // Swahili: one for the count 1 alone, else other. A person's count
        // changes the noun class of noun and verb (m-/wa-), a thing's the
        // ki-/vi- prefixes, whose one form says "kimoja" for the digit.
        {u"sw", "people waiting, 1", [](const Texts& l) { return l.gatheringArrivals(1); }, u"Mtu 1 anasubiri"},
        {u"sw", "people waiting, 2", [](const Texts& l) { return l.gatheringArrivals(2); }, u"Watu 2 wanasubiri"},
        {u"sw", "people waiting, 0", [](const Texts& l) { return l.gatheringArrivals(0); }, u"Watu 0 wanasubiri"},
        {u"sw", "people waiting, 21", [](const Texts& l) { return l.gatheringArrivals(21); }, u"Watu 21 wanasubiri"},
        {u"sw", "devices taking over, 1", [](const Texts& l) { return l.areaRelayCount(1); },
         u"Imehifadhiwa na kifaa kimoja kilicho karibu"},
        {u"sw", "devices taking over, 5", [](const Texts& l) { return l.areaRelayCount(5); },
         u"Imehifadhiwa na vifaa 5 vilivyo karibu"},
        {u"sw", "status stored, 1 group", [](const Texts& l) { return l.safetyStored(1); },
         u"Hali imehifadhiwa kwa kikundi kimoja. Upokeaji bado haujathibitishwa."},
        {u"sw", "status stored, 22 groups", [](const Texts& l) { return l.safetyStored(22); },
         u"Hali imehifadhiwa kwa vikundi 22. Upokeaji bado haujathibitishwa."},
        {u"sw", "members, 1", [](const Texts& l) { return l.groupMembersCount(1); }, u"Mwanachama 1"},
        {u"sw", "members, 25", [](const Texts& l) { return l.groupMembersCount(25); }, u"Wanachama 25"},
        {u"sw", "presses left, 1", [](const Texts& l) { return l.emergencyEraseRemaining(1); },
         u"Bonyeza mara moja zaidi"},
        {u"sw", "presses left, 0", [](const Texts& l) { return l.emergencyEraseRemaining(0); },
         u"Bonyeza mara 0 zaidi"},
        {u"sw", "presses left, 2", [](const Texts& l) { return l.emergencyEraseRemaining(2); },
         u"Bonyeza mara 2 zaidi"},
        // A noun the same in both numbers keeps one text; a count without
        // plural forms takes the plural agreement, 1 included.
        {u"sw", "unread, 1", [](const Texts& l) { return l.groupUnreadCount(1); }, u"Ujumbe 1 haujasomwa"},
        {u"sw", "days, 1", [](const Texts& l) { return l.noticeDays(1); }, u"Siku 1"},
        {u"sw", "votes, 1", [](const Texts& l) { return l.groupPollVotes(1); }, u"Kura 1 zimepokelewa"},
        {u"sw", "audience, 1", [](const Texts& l) { return l.areaAudience(1); }, u"Takriban watu 1"},
        // The words for minutes and seconds stand before the number, the
        // symbols after it; only the viewers are grouped, with a comma.
        {u"sw", "trip minutes", [](const Texts& l) { return l.arrivalMinutes(15); }, u"Dakika 15"},
        {u"sw", "countdown, 1000 ungrouped", [](const Texts& l) { return l.sosCountdown(1000); },
         u"Itatumwa baada ya sekunde 1000"},
        {u"sw", "audience, 1234 ungrouped", [](const Texts& l) { return l.areaAudience(1234); },
         u"Takriban watu 1234"},
        {u"sw", "viewers, 999", [](const Texts& l) { return l.liveVideoAudience(999); }, u"Watazamaji (999)"},
        {u"sw", "viewers, 1000", [](const Texts& l) { return l.liveVideoAudience(1000); }, u"Watazamaji (1,000)"},
        {u"sw", "viewers, 1000000", [](const Texts& l) { return l.liveVideoAudience(1000000); },
         u"Watazamaji (1,000,000)"},
        {u"sw", "size in bytes", [](const Texts& l) { return l.fileSizeBytes(u"2,048"_qs); }, u"2,048 B"},
        {u"sw", "accuracy in metres", [](const Texts& l) { return l.locationAccuracy(12); },
         u"Usahihi unaokadiriwa: \u00b1 12 m"},
        {u"sw", "battery, no space before the sign", [](const Texts& l) { return l.fieldTestBattery(u"85"_qs); },
         u"Betri: 85%"},
        {u"sw", "nickname limit, 40 whatever is passed", [](const Texts& l) { return l.nickname_too_long(20); },
         u"Jina la utani haliwezi kuzidi herufi 40."},
        {u"sw", "a name keeps its isolate", [](const Texts& l) { return l.arrivalOverdue(u"\u2068Koala\u2069"_qs); },
         u"\u2068Koala\u2069 hajathibitisha kufika"},
        {u"sw", "two names agree in the plural",
         [](const Texts& l) { return l.introductionConfirm(u"\u2068Ana\u2069"_qs, u"\u2068Juma\u2069"_qs); },
         u"\u2068Ana\u2069 na \u2068Juma\u2069 watapata ombi kila mmoja. Wataweza kuzungumza wakikubali wote wawili."},
        {u"sw", "two sentences on two lines", [](const Texts& l) { return l.message_not_sent(); },
         u"Ujumbe haujatumwa.\nHuko nje kwa sasa."},
        // The beacon texts as the language has them: removing the app or
        // its data ends the mode, and the code hint warns against easy codes.
        {u"sw", "beacon help", [](const Texts& l) { return l.beaconHelp(); },
         u"Kuondoa programu au kufuta data yake hukomesha hali hii."},
        {u"sw", "beacon code help", [](const Texts& l) { return l.beaconCodeHelp(); },
         u"Chagua tarakimu sita. Epuka mfuatano kama 000000 au 123456."},
        // Vietnamese: every count is other; a form given for the count 1
        // alone serves 1 and nothing else.
        {u"vi", "presses left, 1", [](const Texts& l) { return l.emergencyEraseRemaining(1); }, u"Nhấn thêm một lần"},
        {u"vi", "presses left, 0", [](const Texts& l) { return l.emergencyEraseRemaining(0); }, u"Nhấn thêm 0 lần"},
        {u"vi", "presses left, 2", [](const Texts& l) { return l.emergencyEraseRemaining(2); }, u"Nhấn thêm 2 lần"},
        {u"vi", "presses left, 21", [](const Texts& l) { return l.emergencyEraseRemaining(21); }, u"Nhấn thêm 21 lần"},
        {u"vi", "people waiting, 1", [](const Texts& l) { return l.gatheringArrivals(1); }, u"Có 1 người đang chờ"},
        {u"vi", "people waiting, 22", [](const Texts& l) { return l.gatheringArrivals(22); }, u"Có 22 người đang chờ"},
        {u"vi", "members, 1", [](const Texts& l) { return l.groupMembersCount(1); }, u"1 thành viên"},
        {u"vi", "votes, 1", [](const Texts& l) { return l.groupPollVotes(1); }, u"Đã nhận 1 phiếu"},
        {u"vi", "days, 1", [](const Texts& l) { return l.noticeDays(1); }, u"1 ngày"},
        // Counts ungrouped except the viewers, grouped with a full stop; a
        // caller's decimal comes in as written ("1,5").
        {u"vi", "audience, 1234 ungrouped", [](const Texts& l) { return l.areaAudience(1234); }, u"Khoảng 1234 người"},
        {u"vi", "viewers, 999", [](const Texts& l) { return l.liveVideoAudience(999); }, u"Người xem (999)"},
        {u"vi", "viewers, 1000", [](const Texts& l) { return l.liveVideoAudience(1000); }, u"Người xem (1.000)"},
        {u"vi", "viewers, 1000000", [](const Texts& l) { return l.liveVideoAudience(1000000); },
         u"Người xem (1.000.000)"},
        {u"vi", "response in one and a half seconds",
         [](const Texts& l) { return l.selfTestResponseTime(u"1,5"_qs); },
         u"Phản hồi sau 1,5 giây"},
        {u"vi", "size in bytes", [](const Texts& l) { return l.fileSizeBytes(u"2.048"_qs); }, u"2.048 B"},
        {u"vi", "accuracy in metres", [](const Texts& l) { return l.locationAccuracy(8); },
         u"Độ chính xác ước tính: ± 8 m"},
        // Time and date in the language's order: the time before the date
        // of expiry and before the weekday, the short date before the time.
        {u"vi", "notice expiry, time first",
         [](const Texts& l) { return l.noticeExpires(u"12 thg 3, 2026"_qs, u"14:05"_qs); },
         u"Hết hạn lúc 14:05, ngày 12 thg 3, 2026"},
        {u"vi", "weekday, time first", [](const Texts& l) { return l.weekday(u"Thứ Ba"_qs, u"09:15"_qs); },
         u"09:15, Thứ Ba"},
        {u"vi", "full date, date first", [](const Texts& l) { return l.full_date(u"29/12/2026"_qs, u"09:15"_qs); },
         u"29/12/2026, 09:15"},
        {u"vi", "nickname limit, 40 whatever is passed", [](const Texts& l) { return l.nickname_too_long(20); },
         u"Biệt danh không được vượt quá 40 ký tự."},
        {u"vi", "introduced by, the name inside",
         [](const Texts& l) { return l.introductionFrom(u"\u2068Lan\u2069"_qs); },
         u"Được \u2068Lan\u2069 giới thiệu"},
        {u"vi", "precomposed letters", [](const Texts& l) { return l.continueAction(); }, u"Ti\u1ebfp t\u1ee5c"},
        {u"vi", "beacon help", [](const Texts& l) { return l.beaconHelp(); },
         u"Gỡ ứng dụng hoặc xóa dữ liệu ứng dụng sẽ kết thúc chế độ này."},
        {u"vi", "beacon code help", [](const Texts& l) { return l.beaconCodeHelp(); },
         u"Chọn sáu chữ số. Tránh dùng dãy như 000000 hoặc 123456."},
        // ---- end of sw vi ----
    };
    for (const FormattedCase& c : cases) {
        const Texts texts = Texts::forLocaleName(QStringView(c.locale));
        EXPECT_EQ(c.call(texts).toStdU16String(), std::u16string(c.expected))
            << QString::fromUtf16(c.locale).toStdString() << ": " << c.what;
    }
}

}  // namespace ulvox::completed_texts_test
