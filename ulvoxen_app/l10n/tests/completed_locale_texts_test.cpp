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
        // th: other for every count, a one form for exactly 1 alone; no
        // space where a placeholder joins Thai words; ASCII digits.
        {u"th", "status for 1 group: other", [](const Texts& t) { return t.safetyStored(1); },
         u"บันทึกสถานะสำหรับ 1 กลุ่มแล้ว ยังไม่ยืนยันการส่งถึง"},
        {u"th", "press 0 more times", [](const Texts& t) { return t.emergencyEraseRemaining(0); },
         u"กดอีก 0 ครั้ง"},
        {u"th", "press once more, exactly 1", [](const Texts& t) { return t.emergencyEraseRemaining(1); },
         u"กดอีกหนึ่งครั้ง"},
        {u"th", "press 2 more times", [](const Texts& t) { return t.emergencyEraseRemaining(2); },
         u"กดอีก 2 ครั้ง"},
        {u"th", "press 25 more times", [](const Texts& t) { return t.emergencyEraseRemaining(25); },
         u"กดอีก 25 ครั้ง"},
        {u"th", "1 person waiting: other", [](const Texts& t) { return t.gatheringArrivals(1); },
         u"มี 1 คนกำลังรอ"},
        {u"th", "21 people waiting", [](const Texts& t) { return t.gatheringArrivals(21); },
         u"มี 21 คนกำลังรอ"},
        {u"th", "1 member: other", [](const Texts& t) { return t.groupMembersCount(1); },
         u"สมาชิก 1 คน"},
        {u"th", "1 unread message: other", [](const Texts& t) { return t.groupUnreadCount(1); },
         u"ข้อความที่ยังไม่อ่าน 1 ข้อความ"},
        {u"th", "1 relaying device: other", [](const Texts& t) { return t.areaRelayCount(1); },
         u"อุปกรณ์ใกล้เคียง 1 เครื่องรับไว้แล้ว"},
        {u"th", "1 vote, no singular", [](const Texts& t) { return t.groupPollVotes(1); },
         u"ได้รับ 1 คะแนน"},
        {u"th", "1 day, no singular", [](const Texts& t) { return t.noticeDays(1); },
         u"1 วัน"},
        {u"th", "999 viewers", [](const Texts& t) { return t.liveVideoAudience(999); },
         u"ผู้ชม (999)"},
        {u"th", "100000 viewers grouped", [](const Texts& t) { return t.liveVideoAudience(100000); },
         u"ผู้ชม (100,000)"},
        {u"th", "1234567 viewers grouped", [](const Texts& t) { return t.liveVideoAudience(1234567); },
         u"ผู้ชม (1,234,567)"},
        {u"th", "audience of 1234 ungrouped", [](const Texts& t) { return t.areaAudience(1234); },
         u"ประมาณ 1234 คน"},
        {u"th", "action label straight after the last word",
         [](const Texts& t) { return t.appInviteReadHint(u"เข้าร่วม"_qs); },
         u"วางคำเชิญหรืออ่านรหัส QR จากรูปภาพ แล้วเลือกเข้าร่วม"},
        {u"th", "language names without spaces, no question mark",
         [](const Texts& t) { return t.translationRequestText(u"อังกฤษ"_qs, u"ไทย"_qs); },
         u"ช่วยส่งชุดแปลจากอังกฤษเป็นไทยให้ฉันได้ไหม"},
        {u"th", "the two people introduced, in order",
         [](const Texts& t) { return t.introductionConfirm(u"\u2068A\u2069"_qs, u"\u2068B\u2069"_qs); },
         u"\u2068A\u2069 และ \u2068B\u2069 จะได้รับคำขอคนละหนึ่งรายการ หากทั้งคู่ยอมรับก็จะคุยกันได้"},
        {u"th", "expiry date before time", [](const Texts& t) { return t.noticeExpires(u"D"_qs, u"T"_qs); },
         u"หมดอายุวันที่ D เวลา T"},
        {u"th", "weekday with the time first", [](const Texts& t) { return t.weekday(u"D"_qs, u"T"_qs); },
         u"T, D"},
        {u"th", "date with the date first", [](const Texts& t) { return t.full_date(u"D"_qs, u"T"_qs); },
         u"D, T"},
        {u"th", "yesterday", [](const Texts& t) { return t.yesterday(u"T"_qs); },
         u"เมื่อวาน, T"},
        {u"th", "response time as the caller wrote it", [](const Texts& t) { return t.selfTestResponseTime(u"1.5"_qs); },
         u"ตอบภายใน 1.5 วินาที"},
        {u"th", "distance in metres", [](const Texts& t) { return t.findingDistanceMeters(u"12"_qs); },
         u"12 ม."},
        {u"th", "nickname limit states 40 whatever is passed", [](const Texts& t) { return t.nickname_too_long(20); },
         u"ชื่อเล่นต้องไม่เกิน 40 ตัวอักษร"},
        {u"th", "birth year in the Christian era", [](const Texts& t) { return t.birthDateLabel(); },
         u"วันเกิด (ค.ศ.)"},
        {u"th", "policy's last line, whatever year is passed",
         [](const Texts& t) { return t.privacy_policy_content(u"1999"_qs).section(u'\n', -1); },
         u"อัปเดตล่าสุด: ค.ศ. 2026"},
        {u"th", "12,000 grouped", [](const Texts& t) { return t.messageTooLong(); },
         u"ข้อความยาวเกินไป (สูงสุด 12,000 ไบต์ UTF-8)"},
        {u"th", "2,048 grouped", [](const Texts& t) { return t.areaTooLong(); },
         u"เขียนให้สั้น สูงสุด 2,048 ไบต์ UTF-8"},
        {u"th", "repetition mark after a space", [](const Texts& t) { return t.aidOther(); },
         u"อื่น ๆ"},
        {u"th", "repetition mark inside a title", [](const Texts& t) { return t.communityTitle(); },
         u"พื้นที่ดี ๆ สำหรับการเชื่อมต่อ"},
        {u"th", "only six questions end with \"?\"", [](const Texts& t) {
             struct Question {
                 const char* key;
                 QString text;
             };
             const std::vector<Question> questions{
                 {"birthDateTitle", t.birthDateTitle()},
                 {"blockUserConfirm", t.blockUserConfirm()},
                 {"clearConversationConfirm", t.clearConversationConfirm()},
                 {"expressWhere", t.expressWhere()},
                 {"expressRecipient", t.expressRecipient()},
                 {"babyMonitorRecordDelete", t.babyMonitorRecordDelete()},
                 {"gatheringAdmission", t.gatheringAdmission()},
                 {"arrivalReminderBody", t.arrivalReminderBody()},
                 {"translationNeedsWifi", t.translationNeedsWifi()},
                 {"contactCardAfterVerification", t.contactCardAfterVerification()},
                 {"translationRequestText", t.translationRequestText(u"A"_qs, u"B"_qs)},
             };
             QString asked;
             for (const Question& question : questions) {
                 if (!question.text.contains(u'?')) continue;
                 if (!asked.isEmpty()) asked += u' ';
                 asked += QString::fromLatin1(question.key);
             }
             return asked;
         }, u"birthDateTitle blockUserConfirm clearConversationConfirm expressWhere expressRecipient "
            u"babyMonitorRecordDelete"},
        {u"th", "beacon help says only what ends the mode", [](const Texts& t) { return t.beaconHelp(); },
         u"โหมดบีคอนจะสิ้นสุดเมื่อลบแอปหรือล้างข้อมูลของแอป"},
        {u"th", "beacon code: six digits, no easy sequence", [](const Texts& t) { return t.beaconCodeHelp(); },
         u"เลือกรหัสหกหลัก หลีกเลี่ยงชุดตัวเลขอย่าง 000000 หรือ 123456"},
        {u"th", "bytes sent and received", [](const Texts& t) { return t.fieldTestBytes(u"1,024"_qs, u"512"_qs); },
         u"BLE (ATT): ส่ง 1,024 B · รับ 512 B"},
        // ---- end of th ur ----
    };
    for (const FormattedCase& c : cases) {
        const Texts texts = Texts::forLocaleName(QStringView(c.locale));
        EXPECT_EQ(c.call(texts).toStdU16String(), std::u16string(c.expected))
            << QString::fromUtf16(c.locale).toStdString() << ": " << c.what;
    }
}

}  // namespace ulvox::completed_texts_test
