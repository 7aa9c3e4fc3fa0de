// The third group's languages as a user meets them while their files are still being
// written: each one is reached by name, its messages insert their arguments
// in the language's own order and digits, and its counts choose the form
// the language's rule selects.
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/composed_texts.h"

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
        // Urdu: counts in the decimal pattern (comma, the total first), plain counts ungrouped,
        // the same unit for every number of minutes.
        {u"ur", "group receipt, 3 of 5", [](const auto& l) { return l.arrivalGroupReceived(3, 5); },
         u"5 میں سے 3 کو موصول ہوا"},
        {u"ur", "group receipt, 999 of 1000", [](const auto& l) { return l.arrivalGroupReceived(999, 1000); },
         u"1,000 میں سے 999 کو موصول ہوا"},
        {u"ur", "group receipt, 1000 of 1200", [](const auto& l) { return l.arrivalGroupReceived(1000, 1200); },
         u"1,200 میں سے 1,000 کو موصول ہوا"},
        {u"ur", "group receipt, 100000 of 100000", [](const auto& l) { return l.arrivalGroupReceived(100000, 100000); },
         u"100,000 میں سے 100,000 کو موصول ہوا"},
        {u"ur", "SOS receipt progress, 1 of 1", [](const auto& l) { return l.sosReceivedProgress(1, 1); },
         u"1 میں سے 1 رابطوں کو موصول ہوا"},
        {u"ur", "SOS receipt progress, 2 of 5", [](const auto& l) { return l.sosReceivedProgress(2, 5); },
         u"5 میں سے 2 رابطوں کو موصول ہوا"},
        {u"ur", "SOS receipt progress, 1000 of 1200", [](const auto& l) { return l.sosReceivedProgress(1000, 1200); },
         u"1200 میں سے 1000 رابطوں کو موصول ہوا"},
        {u"ur", "SOS receipt count, 1000", [](const auto& l) { return l.sosReceivedCount(1000); },
         u"موصول کرنے والے رابطے: 1000"},
        {u"ur", "fix age, 1 minute", [](const auto& l) { return l.locationAge(1); },
         u"بھیجتے وقت پیمائش کی عمر: 1 منٹ"},
        {u"ur", "fix age, 30 minutes", [](const auto& l) { return l.locationAge(30); },
         u"بھیجتے وقت پیمائش کی عمر: 30 منٹ"},
        {u"ur", "fix age, 1000 minutes", [](const auto& l) { return l.locationAge(1000); },
         u"بھیجتے وقت پیمائش کی عمر: 1000 منٹ"},
        // Numbers the texts state themselves, in ASCII digits (the gathering choice alone in Urdu digits).
        {u"ur", "custom duration bounds", [](const auto& l) { return l.arrivalDurationLimit(); },
         u"1 سے 1440 منٹ کے درمیان درج کریں۔"},
        {u"ur", "coordinate bounds with the minus sign", [](const auto& l) { return l.locationInvalid(); },
         u"عرض البلد \u221290 سے 90 تک اور طول البلد \u2212180 سے 180 تک درج کریں۔"},
        {u"ur", "check-in message, 1440 minutes ungrouped beside the 15-minute grace",
         [](const auto& l) { return l.arrivalActiveMessage(1440); },
         u"میں 1440 منٹ میں پہنچنے کی تصدیق کروں گا/گی۔ یہ پیغام وصول ہونے سے وقت گنیں، پھر مزید 15 منٹ دیں۔ تصدیق نہ "
         u"آئے تو مجھ سے رابطہ کریں۔"},
        {u"ur", "grace period of 15 minutes", [](const auto& l) { return l.arrivalGrace(); },
         u"تصدیق کا انتظار · 15 منٹ کی مہلت"},
        {u"ur", "gathering lifetime of 24 hours", [](const auto& l) { return l.gatheringDay(); }, u"۲۴ گھنٹے"},
        {u"ur", "moment lifetime of 24 hours", [](const auto& l) { return l.momentWithdrawalNotice(); },
         u"واپسی کی اطلاع ان رابطوں سے ملنے پر پہنچے گی۔ لمحہ پھر بھی 24 گھنٹے بعد ختم ہو جائے گا۔"},
        {u"ur", "age of 18", [](const auto& l) { return l.socialProfileAgePublicAt18(); },
         u"«سب» کا انتخاب 18 سال کی عمر سے دستیاب ہے۔"},
        {u"ur", "group file limit of 32 MB", [](const auto& l) { return l.fileTooLarge(); },
         u"یہ موڈ 32 MB تک کی فائلیں لیتا ہے۔"},
        {u"ur", "large file threshold of 32 MiB", [](const auto& l) { return l.largeFileUnsupported(); },
         u"32 MiB سے بڑی فائلوں کے لیے دونوں آلات پر انسٹال شدہ تازہ ترین ایپ اور قبول شدہ گفتگو ضروری ہے۔ ویب کلائنٹ "
         u"32 MiB تک کی فائلیں لیتا ہے۔"},
        // Arguments in the language's order, names joined by its list separator.
        {u"ur", "step 1 of 4", [](const auto& l) { return l.onboardingStep(1, 4); }, u"مرحلہ 1 از 4"},
        {u"ur", "incoming file from Koala",
         [](const auto& l) { return l.notificationFileBody(u"plan.pdf"_qs, u"Koala"_qs); },
         u"Koala سے plan.pdf موصول ہو رہی ہے"},
        {u"ur", "three names joined by the list separator",
         [](const auto& l) {
             return QStringList{u"A"_qs, u"B"_qs, u"C"_qs}.join(l.recipientListSeparator());
         },
         u"A، B، C"},
        {u"ur", "relayed SOS head before the text",
         [](const auto& l) {
             return QStringList{l.bitchatSosRelayed(), u"Trapped"_qs}.join(u" \u2014 ");
         },
         u"Ulvoxen سے آگے بھیجا گیا SOS \u2014 Trapped"},
        {u"ur", "SOS recipients line with isolated names",
         [](const auto& l) {
             return sosRecipientsLine(l, false, {u"\u2068Kiwi\u2069"_qs, u"\u2068سارہ\u2069"_qs});
         },
         u"وصول کنندگان: \u2068Kiwi\u2069، \u2068سارہ\u2069"},
        {u"ur", "hotspot offer, the isolated name before the size",
         [](const auto& l) { return l.hotspotChangeMessage(u"\u2068Koala\u2069"_qs, u"40 MiB"_qs); },
         u"\u2068Koala\u2069 کے ساتھ 40 MiB کی یہ فائل شیئر کرنے کے لیے Ulvoxen ایک عارضی Wi-Fi نیٹ ورک استعمال کر "
         u"سکتا ہے۔ اس سے آپ کا موجودہ Wi-Fi کنکشن منقطع ہو سکتا ہے؛ ایپ بعد میں اسے بحال کرنے کی کوشش کرے گی۔ یہ "
         u"انتخاب صرف اس فائل اور اس کی منتقلی کے دوبارہ آغاز پر لاگو ہوتا ہے۔ فائل شروع سے آخر تک خفیہ رہتی ہے۔"},
        // The note check measures with this language's check-in message at 1440
        // minutes (229 UTF-8 bytes), so 1817 bytes of note are left.
        {u"ur", "note that fills the room left by 1440 minutes",
         [](const auto& l) { return arrivalNoteFits(l, QString(1817, u'x')) ? u"fits"_qs : u"refused"_qs; }, u"fits"},
        {u"ur", "note one byte over the room left by 1440 minutes",
         [](const auto& l) { return arrivalNoteFits(l, QString(1818, u'x')) ? u"fits"_qs : u"refused"_qs; },
         u"refused"},
        // Vietnamese: counts in the decimal pattern (full stop), plain counts ungrouped,
        // the same unit for every number of minutes.
        {u"vi", "group receipt, 3 of 5", [](const auto& l) { return l.arrivalGroupReceived(3, 5); },
         u"3 trong 5 đã nhận"},
        {u"vi", "group receipt, 999 of 1000", [](const auto& l) { return l.arrivalGroupReceived(999, 1000); },
         u"999 trong 1.000 đã nhận"},
        {u"vi", "group receipt, 1000 of 1200", [](const auto& l) { return l.arrivalGroupReceived(1000, 1200); },
         u"1.000 trong 1.200 đã nhận"},
        {u"vi", "group receipt, 100000 of 100000", [](const auto& l) { return l.arrivalGroupReceived(100000, 100000); },
         u"100.000 trong 100.000 đã nhận"},
        {u"vi", "SOS receipt progress, 1 of 1", [](const auto& l) { return l.sosReceivedProgress(1, 1); },
         u"Đã nhận bởi 1 trong 1 liên hệ"},
        {u"vi", "SOS receipt progress, 2 of 5", [](const auto& l) { return l.sosReceivedProgress(2, 5); },
         u"Đã nhận bởi 2 trong 5 liên hệ"},
        {u"vi", "SOS receipt progress, 1000 of 1200", [](const auto& l) { return l.sosReceivedProgress(1000, 1200); },
         u"Đã nhận bởi 1000 trong 1200 liên hệ"},
        {u"vi", "SOS receipt count, 1000", [](const auto& l) { return l.sosReceivedCount(1000); },
         u"Liên hệ đã nhận: 1000"},
        {u"vi", "fix age, 1 minute", [](const auto& l) { return l.locationAge(1); },
         u"Vị trí được đo trước khi gửi 1 phút"},
        {u"vi", "fix age, 30 minutes", [](const auto& l) { return l.locationAge(30); },
         u"Vị trí được đo trước khi gửi 30 phút"},
        {u"vi", "fix age, 1000 minutes", [](const auto& l) { return l.locationAge(1000); },
         u"Vị trí được đo trước khi gửi 1000 phút"},
        // Numbers the texts state themselves, in ASCII digits.
        {u"vi", "custom duration bounds", [](const auto& l) { return l.arrivalDurationLimit(); },
         u"Nhập từ 1 đến 1.440 phút."},
        {u"vi", "coordinate bounds with the minus sign", [](const auto& l) { return l.locationInvalid(); },
         u"Nhập vĩ độ từ \u221290 đến 90 và kinh độ từ \u2212180 đến 180."},
        {u"vi", "check-in message, 1440 minutes ungrouped beside the 15-minute grace",
         [](const auto& l) { return l.arrivalActiveMessage(1440); },
         u"Tôi sẽ xác nhận đến nơi sau 1440 phút. Hãy tính từ lúc nhận tin nhắn, rồi chờ thêm 15 phút. Nếu chưa xác "
         u"nhận, hãy thử liên hệ tôi."},
        {u"vi", "grace period of 15 minutes", [](const auto& l) { return l.arrivalGrace(); },
         u"Đang chờ xác nhận · thời gian chờ thêm 15 phút"},
        {u"vi", "gathering lifetime of 24 hours", [](const auto& l) { return l.gatheringDay(); }, u"24 giờ"},
        {u"vi", "moment lifetime of 24 hours", [](const auto& l) { return l.momentWithdrawalNotice(); },
         u"Việc thu hồi sẽ được chia sẻ khi bạn gặp những liên hệ này. Khoảnh khắc vẫn hết hạn sau 24 giờ."},
        {u"vi", "age of 18", [](const auto& l) { return l.socialProfileAgePublicAt18(); },
         u"Tuỳ chọn “Mọi người” có từ 18 tuổi."},
        {u"vi", "group file limit of 32 MB", [](const auto& l) { return l.fileTooLarge(); },
         u"Chế độ này hỗ trợ tệp tối đa 32 MB."},
        {u"vi", "large file threshold of 32 MiB", [](const auto& l) { return l.largeFileUnsupported(); },
         u"Tệp lớn hơn 32 MiB cần ứng dụng đã cài đặt và được cập nhật trên cả hai thiết bị, cùng một cuộc trò chuyện "
         u"đã được chấp nhận. Ứng dụng web hỗ trợ tối đa 32 MiB."},
        // Arguments in the language's order, names joined by its list separator.
        {u"vi", "step 1 of 4", [](const auto& l) { return l.onboardingStep(1, 4); }, u"Bước 1 trên 4"},
        {u"vi", "incoming file from Koala",
         [](const auto& l) { return l.notificationFileBody(u"plan.pdf"_qs, u"Koala"_qs); },
         u"Đang nhận plan.pdf từ Koala"},
        {u"vi", "three names joined by the list separator",
         [](const auto& l) {
             return QStringList{u"A"_qs, u"B"_qs, u"C"_qs}.join(l.recipientListSeparator());
         },
         u"A, B, C"},
        {u"vi", "relayed SOS head before the text",
         [](const auto& l) {
             return QStringList{l.bitchatSosRelayed(), u"Trapped"_qs}.join(u" \u2014 ");
         },
         u"SOS được chuyển tiếp từ Ulvoxen \u2014 Trapped"},
        {u"vi", "hotspot offer, the size before the isolated name",
         [](const auto& l) { return l.hotspotChangeMessage(u"\u2068Koala\u2069"_qs, u"40 MiB"_qs); },
         u"Để trao đổi tệp 40 MiB này với \u2068Koala\u2069, Ulvoxen có thể dùng một mạng Wi-Fi tạm thời. Việc này có "
         u"thể làm gián đoạn kết nối Wi-Fi hiện tại; ứng dụng sẽ cố khôi phục kết nối sau đó. Lựa chọn này chỉ áp dụng "
         u"cho tệp này và các lần tiếp tục truyền tệp. Tệp vẫn được mã hoá đầu cuối."},
        {u"vi", "large file consent, the size first", [](const auto& l) { return l.largeFileConsent(u"40 MiB"_qs); },
         u"40 MiB sẽ được lưu trên thiết bị qua kết nối nhanh. Nhận tệp này?"},
        // The note check measures with this language's check-in message at 1440
        // minutes (170 UTF-8 bytes), so 1876 bytes of note are left.
        {u"vi", "note that fills the room left by 1440 minutes",
         [](const auto& l) { return arrivalNoteFits(l, QString(1876, u'x')) ? u"fits"_qs : u"refused"_qs; }, u"fits"},
        {u"vi", "note one byte over the room left by 1440 minutes",
         [](const auto& l) { return arrivalNoteFits(l, QString(1877, u'x')) ? u"fits"_qs : u"refused"_qs; },
         u"refused"},
        // Chinese: counts in the decimal pattern (comma, the total first), plain counts ungrouped,
        // the same unit for every number of minutes.
        {u"zh", "group receipt, 3 of 5", [](const auto& l) { return l.arrivalGroupReceived(3, 5); }, u"5人中3人已收到"},
        {u"zh", "group receipt, 999 of 1000", [](const auto& l) { return l.arrivalGroupReceived(999, 1000); },
         u"1,000人中999人已收到"},
        {u"zh", "group receipt, 1000 of 1200", [](const auto& l) { return l.arrivalGroupReceived(1000, 1200); },
         u"1,200人中1,000人已收到"},
        {u"zh", "group receipt, 100000 of 100000", [](const auto& l) { return l.arrivalGroupReceived(100000, 100000); },
         u"100,000人中100,000人已收到"},
        {u"zh", "SOS receipt progress, 1 of 1", [](const auto& l) { return l.sosReceivedProgress(1, 1); },
         u"1位联系人中已有1位收到"},
        {u"zh", "SOS receipt progress, 2 of 5", [](const auto& l) { return l.sosReceivedProgress(2, 5); },
         u"5位联系人中已有2位收到"},
        {u"zh", "SOS receipt progress, 1000 of 1200", [](const auto& l) { return l.sosReceivedProgress(1000, 1200); },
         u"1200位联系人中已有1000位收到"},
        {u"zh", "SOS receipt count, 1000", [](const auto& l) { return l.sosReceivedCount(1000); },
         u"已收到的联系人：1000"},
        {u"zh", "fix age, 1 minute", [](const auto& l) { return l.locationAge(1); }, u"发送时定位已过去：1 分钟"},
        {u"zh", "fix age, 30 minutes", [](const auto& l) { return l.locationAge(30); }, u"发送时定位已过去：30 分钟"},
        {u"zh", "fix age, 1000 minutes", [](const auto& l) { return l.locationAge(1000); },
         u"发送时定位已过去：1000 分钟"},
        // Numbers the texts state themselves, in ASCII digits.
        {u"zh", "custom duration bounds", [](const auto& l) { return l.arrivalDurationLimit(); },
         u"请输入 1 到 1440 分钟。"},
        {u"zh", "coordinate bounds with the minus sign", [](const auto& l) { return l.locationInvalid(); },
         u"请输入 \u221290 到 90 之间的纬度和 \u2212180 到 180 之间的经度。"},
        {u"zh", "check-in message, 1440 minutes ungrouped beside the 15-minute grace",
         [](const auto& l) { return l.arrivalActiveMessage(1440); },
         u"我会在1440分钟后确认到达。请从收到此消息时开始计时，然后再等15分钟。若没有确认，请尝试联系我。"},
        {u"zh", "grace period of 15 minutes", [](const auto& l) { return l.arrivalGrace(); },
         u"正在等待确认·15 分钟宽限期"},
        {u"zh", "gathering lifetime of 24 hours", [](const auto& l) { return l.gatheringDay(); }, u"24 小时"},
        {u"zh", "moment lifetime of 24 hours", [](const auto& l) { return l.momentWithdrawalNotice(); },
         u"撤回会在你遇到这些联系人时传达给他们。该动态仍会在 24 小时后过期。"},
        {u"zh", "age of 18", [](const auto& l) { return l.socialProfileAgePublicAt18(); },
         u"年满 18 岁后才能选择“所有人”。"},
        {u"zh", "group file limit of 32 MB", [](const auto& l) { return l.fileTooLarge(); },
         u"此模式支持最大 32 MB 的文件。"},
        {u"zh", "large file threshold of 32 MiB", [](const auto& l) { return l.largeFileUnsupported(); },
         u"超过 32 MiB 的文件需要双方设备都安装最新版本的应用，并且聊天已被接受。网页版最多支持 32 MiB。"},
        // Arguments in the language's order, names joined by its list separator.
        {u"zh", "step 1 of 4", [](const auto& l) { return l.onboardingStep(1, 4); }, u"第 1 步，共 4 步"},
        {u"zh", "incoming file from Koala",
         [](const auto& l) { return l.notificationFileBody(u"plan.pdf"_qs, u"Koala"_qs); },
         u"正在接收Koala发送的plan.pdf"},
        {u"zh", "three names joined by the list separator",
         [](const auto& l) {
             return QStringList{u"A"_qs, u"B"_qs, u"C"_qs}.join(l.recipientListSeparator());
         },
         u"A、B、C"},
        {u"zh", "relayed SOS head before the text",
         [](const auto& l) {
             return QStringList{l.bitchatSosRelayed(), u"Trapped"_qs}.join(u" \u2014 ");
         },
         u"从 Ulvoxen 转发的 SOS \u2014 Trapped"},
        {u"zh", "SOS recipients line with isolated names",
         [](const auto& l) {
             return sosRecipientsLine(l, false, {u"\u2068Kiwi\u2069"_qs, u"\u2068小明\u2069"_qs});
         },
         u"接收人：\u2068Kiwi\u2069、\u2068小明\u2069"},
        {u"zh", "hotspot offer, the isolated name before the size",
         [](const auto& l) { return l.hotspotChangeMessage(u"\u2068Koala\u2069"_qs, u"40 MiB"_qs); },
         u"要与\u2068Koala\u2069交换这个 40 MiB 的文件，Ulvoxen 可以使用临时 Wi-Fi 网络。这可能会中断你当前的 Wi-Fi "
         u"连接；应用之后会尝试恢复连接。此选择仅适用于此文件及其续传。文件始终保持端到端加密。"},
        {u"zh", "Internet delivery until a date, after a space",
         [](const auto& l) { return l.privateInternetExpiry(u"2027年1月5日"_qs); },
         u"可通过互联网发送至 2027年1月5日。"},
        // The note check measures with this language's check-in message at 1440
        // minutes (138 UTF-8 bytes), so 1908 bytes of note are left.
        {u"zh", "note that fills the room left by 1440 minutes",
         [](const auto& l) { return arrivalNoteFits(l, QString(1908, u'x')) ? u"fits"_qs : u"refused"_qs; }, u"fits"},
        {u"zh", "note one byte over the room left by 1440 minutes",
         [](const auto& l) { return arrivalNoteFits(l, QString(1909, u'x')) ? u"fits"_qs : u"refused"_qs; },
         u"refused"},
        // Chinese for China: its own text of one key, every other the Chinese one.
        {u"zh_CN", "introduction ended, its own text", [](const auto& l) { return l.introductionEnded(); },
         u"介绍没有完成"},
        {u"zh_CN", "chat resumed, the Chinese text",
         [](const auto& l) { return l.conversationResumedWith(u"Koala"_qs); }, u"已恢复与Koala的聊天。"},
        {u"zh_CN", "group receipt, 1000 of 1200", [](const auto& l) { return l.arrivalGroupReceived(1000, 1200); },
         u"1,200人中1,000人已收到"},
        {u"zh_CN", "step 1 of 4", [](const auto& l) { return l.onboardingStep(1, 4); }, u"第 1 步，共 4 步"},
        {u"zh_CN", "three names joined by the list separator",
         [](const auto& l) {
             return QStringList{u"A"_qs, u"B"_qs, u"C"_qs}.join(l.recipientListSeparator());
         },
         u"A、B、C"},
        {u"zh_CN", "note that fills the room left by 1440 minutes",
         [](const auto& l) { return arrivalNoteFits(l, QString(1908, u'x')) ? u"fits"_qs : u"refused"_qs; }, u"fits"},
        {u"zh_CN", "note one byte over the room left by 1440 minutes",
         [](const auto& l) { return arrivalNoteFits(l, QString(1909, u'x')) ? u"fits"_qs : u"refused"_qs; },
         u"refused"},
        // Chinese for Taiwan: the Chinese text where it has none of its own, its own
        // words and corner brackets elsewhere.
        {u"zh_TW", "people section, the Chinese text", [](const auto& l) { return l.areaPeople(); }, u"附近的人"},
        {u"zh_TW", "delivered, the Chinese text", [](const auto& l) { return l.arrivalReceived(); }, u"已收到"},
        {u"zh_TW", "view room, the Chinese text", [](const auto& l) { return l.roomReview(); }, u"查看聊天室"},
        {u"zh_TW", "invitation link, its own text", [](const auto& l) { return l.roomLink(); }, u"邀請連結"},
        {u"zh_TW", "size label, the Chinese text", [](const auto& l) { return l.fileSizeMegabytes(u"1,907.3"_qs); },
         u"1,907.3 MiB"},
        {u"zh_TW", "second step, the label in corner brackets",
         [](const auto& l) { return l.arrivalStepConfirm(u"我已抵達"_qs); }, u"抵達後，點選「我已抵達」。"},
        {u"zh_TW", "group receipt, 1000 of 1200", [](const auto& l) { return l.arrivalGroupReceived(1000, 1200); },
         u"1,200人中1,000人已收到"},
        {u"zh_TW", "SOS receipt progress, 1000 of 1200",
         [](const auto& l) { return l.sosReceivedProgress(1000, 1200); }, u"1200位聯絡人中已有1000位收到"},
        {u"zh_TW", "SOS receipt count, 1000", [](const auto& l) { return l.sosReceivedCount(1000); },
         u"已收到的聯絡人：1000"},
        {u"zh_TW", "fix age, 1 minute", [](const auto& l) { return l.locationAge(1); }, u"傳送時定位已過去：1 分鐘"},
        {u"zh_TW", "fix age, 1000 minutes", [](const auto& l) { return l.locationAge(1000); },
         u"傳送時定位已過去：1000 分鐘"},
        {u"zh_TW", "step 1 of 4", [](const auto& l) { return l.onboardingStep(1, 4); }, u"第 1 步，共 4 步"},
        {u"zh_TW", "incoming file from Koala",
         [](const auto& l) { return l.notificationFileBody(u"plan.pdf"_qs, u"Koala"_qs); },
         u"正在接收Koala傳送的plan.pdf"},
        {u"zh_TW", "three names joined by the list separator",
         [](const auto& l) {
             return QStringList{u"A"_qs, u"B"_qs, u"C"_qs}.join(l.recipientListSeparator());
         },
         u"A、B、C"},
        {u"zh_TW", "custom duration bounds", [](const auto& l) { return l.arrivalDurationLimit(); },
         u"請輸入 1 到 1440 分鐘。"},
        {u"zh_TW", "coordinate bounds with the minus sign", [](const auto& l) { return l.locationInvalid(); },
         u"請輸入 \u221290 到 90 之間的緯度和 \u2212180 到 180 之間的經度。"},
        {u"zh_TW", "relayed SOS head before the text",
         [](const auto& l) {
             return QStringList{l.bitchatSosRelayed(), u"Trapped"_qs}.join(u" \u2014 ");
         },
         u"從 Ulvoxen 轉發的 SOS \u2014 Trapped"},
        {u"zh_TW", "ended SOS head before the tag",
         [](const auto& l) {
             return QStringList{l.bitchatSosEnded(), u"#ffed28"_qs}.join(u" \u2014 ");
         },
         u"SOS 已結束 \u2014 #ffed28"},
        {u"zh_TW", "hotspot offer, its own words",
         [](const auto& l) { return l.hotspotChangeMessage(u"\u2068Koala\u2069"_qs, u"40 MiB"_qs); },
         u"若要與\u2068Koala\u2069交換這個 40 MiB 的檔案，Ulvoxen 可以使用臨時 Wi-Fi 網路。這可能會中斷你目前的 Wi-Fi "
         u"連線；應用程式之後會嘗試恢復連線。此選擇僅適用於此檔案及其續傳。檔案會一直保持端對端加密。"},
        {u"zh_TW", "check-in message, 1440 minutes", [](const auto& l) { return l.arrivalActiveMessage(1440); },
         u"我會在1440分鐘後確認抵達。請從收到此訊息時開始計時，然後再等15分鐘。若沒有確認，請嘗試聯絡我。"},
        {u"zh_TW", "note that fills the room left by 1440 minutes",
         [](const auto& l) { return arrivalNoteFits(l, QString(1908, u'x')) ? u"fits"_qs : u"refused"_qs; }, u"fits"},
        {u"zh_TW", "note one byte over the room left by 1440 minutes",
         [](const auto& l) { return arrivalNoteFits(l, QString(1909, u'x')) ? u"fits"_qs : u"refused"_qs; },
         u"refused"},
        // ---- end of ur vi zh zh_CN zh_TW ----
    };
    for (const FormattedCase& c : cases) {
        const Texts texts = Texts::forLocaleName(QStringView(c.locale));
        EXPECT_EQ(c.call(texts).toStdU16String(), std::u16string(c.expected))
            << QString::fromUtf16(c.locale).toStdString() << ": " << c.what;
    }
}

}  // namespace ulvox::third_group_texts_test
