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
        // Turkish puts no ending on an inserted value: a head noun after it
        // carries the case, and a name's suffix follows the apostrophe ’.
        {u"tr", "message from a person", [](const Texts& l) { return l.notificationChatTitle(u"\u2068Koala\u2069"_qs); },
         u"\u2068Koala\u2069 kişisinden mesaj"},
        {u"tr", "send to a person", [](const Texts& l) { return l.contactCardSendTo(u"\u2068Koala\u2069"_qs); },
         u"\u2068Koala\u2069 adlı kişiye gönder"},
        {u"tr", "translation between two languages",
         [](const Texts& l) { return l.translationRequestText(u"Türkçe"_qs, u"İngilizce"_qs); },
         u"Türkçe dilinden İngilizce diline çeviriyi bana gönderebilir misin?"},
        {u"tr", "notice expiry, day and hour nouns",
         [](const Texts& l) { return l.noticeExpires(u"12.03.2027"_qs, u"14:05"_qs); },
         u"12.03.2027 günü 14:05 saatinde sona erer"},
        {u"tr", "mode to turn on", [](const Texts& l) { return l.momentModeRequired(l.sociableModeTitle()); },
         u"Bir an paylaşmak için ayarlarda Sosyal mod seçeneğini açın."},
        {u"tr", "emergency number", [](const Texts& l) { return l.guideHealthNoticeWithNumber(u"\u2066112\u2069"_qs); },
         u"Bu rehber tıbbi tavsiyenin yerine geçmez. Acil durumda telefon şebekesi varsa \u2066112\u2069 numaralı "
         u"acil yardım hattını arayın."},
        {u"tr", "SOS with its suffix", [](const Texts& l) { return l.sosView(); }, u"SOS’u gör"},
        {u"tr", "Bluetooth with its suffix", [](const Texts& l) { return l.bleOff(); },
         u"Yakındaki kişileri bulmak için Bluetooth’u açın."},
        {u"tr", "the one straight apostrophe", [](const Texts& l) { return l.welcome_title(); },
         u"Ulvoxen'e Hoş Geldiniz!"},
        // The suffix after the next action's label is fixed; both labels the
        // callers pass end on a back vowel.
        {u"tr", "invitation hint, join", [](const Texts& l) { return l.appInviteReadHint(l.connectionJoin()); },
         u"Daveti yapıştırın veya QR kodunu bir resimden okuyun, ardından Katıl’ı seçin."},
        {u"tr", "invitation hint, join the group", [](const Texts& l) { return l.appInviteReadHint(l.groupJoin()); },
         u"Daveti yapıştırın veya QR kodunu bir resimden okuyun, ardından Gruba katıl’ı seçin."},
        {u"tr", "invitation hint, any label", [](const Texts& l) { return l.appInviteReadHint(u"Devam et"_qs); },
         u"Daveti yapıştırın veya QR kodunu bir resimden okuyun, ardından Devam et’ı seçin."},
        // A noun after a number stays singular: one form spells the word
        // "Bir", the others give one text for every count.
        {u"tr", "erase, once more", [](const Texts& l) { return l.emergencyEraseRemaining(1); }, u"Bir kez daha bas"},
        {u"tr", "erase, two more", [](const Texts& l) { return l.emergencyEraseRemaining(2); }, u"2 kez daha bas"},
        {u"tr", "status stored for one group", [](const Texts& l) { return l.safetyStored(1); },
         u"Bir grup için durum kaydedildi. Teslim alınması henüz doğrulanmadı."},
        {u"tr", "status stored for 21 groups", [](const Texts& l) { return l.safetyStored(21); },
         u"21 grup için durum kaydedildi. Teslim alınması henüz doğrulanmadı."},
        {u"tr", "one person waiting", [](const Texts& l) { return l.gatheringArrivals(1); }, u"1 kişi bekliyor"},
        {u"tr", "five people waiting", [](const Texts& l) { return l.gatheringArrivals(5); }, u"5 kişi bekliyor"},
        {u"tr", "one unread", [](const Texts& l) { return l.groupUnreadCount(1); }, u"1 okunmamış mesaj"},
        {u"tr", "21 unread", [](const Texts& l) { return l.groupUnreadCount(21); }, u"21 okunmamış mesaj"},
        {u"tr", "one member", [](const Texts& l) { return l.groupMembersCount(1); }, u"1 üye"},
        {u"tr", "two members", [](const Texts& l) { return l.groupMembersCount(2); }, u"2 üye"},
        {u"tr", "relayed by one device, the digit", [](const Texts& l) { return l.areaRelayCount(1); },
         u"Yakındaki 1 cihaz tarafından saklandı"},
        {u"tr", "one vote", [](const Texts& l) { return l.groupPollVotes(1); }, u"1 oy alındı"},
        {u"tr", "one day", [](const Texts& l) { return l.noticeDays(1); }, u"1 gün"},
        // Viewers alone group thousands with a full stop; the dotted
        // capital İ and the dotless ı stay as written.
        {u"tr", "viewers, 999", [](const Texts& l) { return l.liveVideoAudience(999); }, u"İzleyiciler (999)"},
        {u"tr", "viewers, 1000", [](const Texts& l) { return l.liveVideoAudience(1000); }, u"İzleyiciler (1.000)"},
        {u"tr", "viewers, 1000000", [](const Texts& l) { return l.liveVideoAudience(1000000); },
         u"İzleyiciler (1.000.000)"},
        {u"tr", "audience, 2048 ungrouped", [](const Texts& l) { return l.areaAudience(2048); }, u"≈ 2048 kişi"},
        {u"tr", "recipients", [](const Texts& l) { return l.locationRecipients(u"\u2068Koala\u2069"_qs); },
         u"Alıcılar: \u2068Koala\u2069"},
        // The percent sign before the value, an ordinal's full stop, the
        // line feed between the two sentences.
        {u"tr", "battery", [](const Texts& l) { return l.fieldTestBattery(u"87"_qs); }, u"Pil: %87"},
        {u"tr", "remove the third option", [](const Texts& l) { return l.groupPollRemoveOption(3); },
         u"3. seçeneği kaldır"},
        {u"tr", "option 3", [](const Texts& l) { return l.groupPollOption(3); }, u"Seçenek 3"},
        {u"tr", "not sent, two lines", [](const Texts& l) { return l.message_not_sent(); },
         u"Mesaj gönderilmedi.\nŞu anda çevrimdışısınız."},
        // Arguments no text uses.
        {u"tr", "nickname limit ignores its argument", [](const Texts& l) { return l.nickname_too_long(20); },
         u"Takma ad 40 karakteri geçemez."},
        {u"tr", "policy, the last of eight paragraphs ignores the year",
         [](const Texts& l) { return l.privacy_policy_content(u"1999"_qs).section(u"\n\n"_qs, 7); },
         u"Son güncelleme: 2026"},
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
