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
        // Polish: four forms for the people waiting, one for 1, few for 2-4
        // and 22-24 (not 12-14), many for the rest, 0 included.
        {u"pl", "people waiting, 0", [](const Texts& l) { return l.gatheringArrivals(0); }, u"Czeka 0 osób"},
        {u"pl", "people waiting, 1", [](const Texts& l) { return l.gatheringArrivals(1); }, u"Czeka 1 osoba"},
        {u"pl", "people waiting, 2", [](const Texts& l) { return l.gatheringArrivals(2); }, u"Czekają 2 osoby"},
        {u"pl", "people waiting, 4", [](const Texts& l) { return l.gatheringArrivals(4); }, u"Czekają 4 osoby"},
        {u"pl", "people waiting, 5", [](const Texts& l) { return l.gatheringArrivals(5); }, u"Czeka 5 osób"},
        {u"pl", "people waiting, 11", [](const Texts& l) { return l.gatheringArrivals(11); }, u"Czeka 11 osób"},
        {u"pl", "people waiting, 12", [](const Texts& l) { return l.gatheringArrivals(12); }, u"Czeka 12 osób"},
        {u"pl", "people waiting, 13", [](const Texts& l) { return l.gatheringArrivals(13); }, u"Czeka 13 osób"},
        {u"pl", "people waiting, 14", [](const Texts& l) { return l.gatheringArrivals(14); }, u"Czeka 14 osób"},
        {u"pl", "people waiting, 21", [](const Texts& l) { return l.gatheringArrivals(21); }, u"Czeka 21 osób"},
        {u"pl", "people waiting, 22", [](const Texts& l) { return l.gatheringArrivals(22); }, u"Czekają 22 osoby"},
        {u"pl", "people waiting, 25", [](const Texts& l) { return l.gatheringArrivals(25); }, u"Czeka 25 osób"},
        // Without a many form the genitive plural of other serves 5, 12, 21
        // and 0; a form without a number serves 1 alone, and 2 shows it.
        {u"pl", "unread, 5", [](const Texts& l) { return l.groupUnreadCount(5); }, u"5 nieprzeczytanych wiadomości"},
        {u"pl", "unread, 21", [](const Texts& l) { return l.groupUnreadCount(21); }, u"21 nieprzeczytanych wiadomości"},
        {u"pl", "unread, 23", [](const Texts& l) { return l.groupUnreadCount(23); }, u"23 nieprzeczytane wiadomości"},
        {u"pl", "status saved, 1", [](const Texts& l) { return l.safetyStored(1); },
         u"Zapisano status dla jednej grupy. Odbiór nie jest jeszcze potwierdzony."},
        {u"pl", "status saved, 2", [](const Texts& l) { return l.safetyStored(2); },
         u"Zapisano status dla grup: 2. Odbiór nie jest jeszcze potwierdzony."},
        {u"pl", "presses left, 1", [](const Texts& l) { return l.emergencyEraseRemaining(1); }, u"Naciśnij jeszcze raz"},
        {u"pl", "presses left, 2", [](const Texts& l) { return l.emergencyEraseRemaining(2); },
         u"Naciśnij jeszcze 2 razy"},
        // Viewers alone are grouped, with a no-break space from four digits;
        // every other count is written as plain digits.
        {u"pl", "viewers, 999", [](const Texts& l) { return l.liveVideoAudience(999); }, u"Widzowie (999)"},
        {u"pl", "viewers, 1234", [](const Texts& l) { return l.liveVideoAudience(1234); }, u"Widzowie (1\u00a0234)"},
        {u"pl", "viewers, 12345", [](const Texts& l) { return l.liveVideoAudience(12345); }, u"Widzowie (12\u00a0345)"},
        {u"pl", "audience, 1500", [](const Texts& l) { return l.areaAudience(1500); }, u"≈ 1500 osób"},
        // One template for every audience, so 2 reads with the genitive.
        {u"pl", "audience, 2", [](const Texts& l) { return l.areaAudience(2); }, u"≈ 2 osób"},
        {u"pl", "relayed, 1", [](const Texts& l) { return l.areaRelayCount(1); },
         u"Przejęte przez pobliskie urządzenia: 1"},
        {u"pl", "post limit without a separator", [](const Texts& l) { return l.areaTooLong(); },
         u"Pisz krótko: maksymalnie 2048 bajtów UTF-8."},
        {u"pl", "message limit with an ordinary space", [](const Texts& l) { return l.messageTooLong(); },
         u"Wiadomość za długa (maksymalnie 12 000 bajtów UTF-8)."},
        {u"pl", "exported rows without a separator", [](const Texts& l) { return l.fieldTestPrivacy(); },
         u"Opcjonalne pomiary przechowywane w pamięci: bez nazw, wiadomości, kluczy i lokalizacji. Nic nie jest "
         u"przesyłane. Eksport obejmuje ostatnie 2000 wierszy. Nowy test lub ponowne uruchomienie aplikacji usuwa "
         u"poprzedni test."},
        {u"pl", "not sent, on two lines", [](const Texts& l) { return l.message_not_sent(); },
         u"Wiadomość nie została wysłana.\nJest obecnie offline."},
        {u"pl", "nickname limit states 40 whatever it is given", [](const Texts& l) { return l.nickname_too_long(20); },
         u"Pseudonim nie może przekraczać 40 znaków."},
        {u"pl", "privacy policy states its own year, not the one given",
         [](const Texts& l) { return l.privacy_policy_content(u"1999"_qs).section(u'\n', -1); },
         u"Ostatnia aktualizacja: 2026"},
        {u"pl", "Polish quotation marks", [](const Texts& l) { return l.babyMonitorBrowserWait(); },
         u"Poczekaj, aż rodzic stuknie „Słuchaj”."},
        {u"pl", "introduction keeps the isolates",
         [](const Texts& l) { return l.introductionConfirm(u"\u2068Ala\u2069"_qs, u"\u2068Olek\u2069"_qs); },
         u"\u2068Ala\u2069 i \u2068Olek\u2069 otrzymają osobne prośby. Będą mogli rozmawiać, jeśli oboje je przyjmą."},
        // Russian: 1, 21, 31 and 101 take one, 2-4 and 22-24 few, the rest
        // many, 0 and 11-14 included.
        {u"ru", "people waiting, 1", [](const Texts& l) { return l.gatheringArrivals(1); }, u"Ждёт 1 человек"},
        {u"ru", "people waiting, 21", [](const Texts& l) { return l.gatheringArrivals(21); }, u"Ждёт 21 человек"},
        {u"ru", "people waiting, 101", [](const Texts& l) { return l.gatheringArrivals(101); }, u"Ждёт 101 человек"},
        {u"ru", "people waiting, 3", [](const Texts& l) { return l.gatheringArrivals(3); }, u"Ждут 3 человека"},
        {u"ru", "people waiting, 24", [](const Texts& l) { return l.gatheringArrivals(24); }, u"Ждут 24 человека"},
        {u"ru", "people waiting, 0", [](const Texts& l) { return l.gatheringArrivals(0); }, u"Ждут 0 человек"},
        {u"ru", "people waiting, 11", [](const Texts& l) { return l.gatheringArrivals(11); }, u"Ждут 11 человек"},
        {u"ru", "people waiting, 14", [](const Texts& l) { return l.gatheringArrivals(14); }, u"Ждут 14 человек"},
        // Without a many form the genitive plural of other serves 5, 11 and
        // 0, while 21 keeps one and 22 few.
        {u"ru", "unread, 5", [](const Texts& l) { return l.groupUnreadCount(5); }, u"5 непрочитанных сообщений"},
        {u"ru", "unread, 11", [](const Texts& l) { return l.groupUnreadCount(11); }, u"11 непрочитанных сообщений"},
        {u"ru", "unread, 21", [](const Texts& l) { return l.groupUnreadCount(21); }, u"21 непрочитанное сообщение"},
        {u"ru", "unread, 22", [](const Texts& l) { return l.groupUnreadCount(22); }, u"22 непрочитанных сообщения"},
        {u"ru", "days, 21", [](const Texts& l) { return l.noticeDays(21); }, u"21 день"},
        // The texts without a number serve the count 1 alone: 21 and 31,
        // which Russian puts with 1, show the number in the other form.
        {u"ru", "status saved, 1", [](const Texts& l) { return l.safetyStored(1); },
         u"Статус сохранён для одной группы. Получение пока не подтверждено."},
        {u"ru", "status saved, 21", [](const Texts& l) { return l.safetyStored(21); },
         u"Статус сохранён для групп: 21. Получение пока не подтверждено."},
        {u"ru", "status saved, 31", [](const Texts& l) { return l.safetyStored(31); },
         u"Статус сохранён для групп: 31. Получение пока не подтверждено."},
        {u"ru", "presses left, 1", [](const Texts& l) { return l.emergencyEraseRemaining(1); }, u"Нажмите ещё раз"},
        {u"ru", "presses left, 2", [](const Texts& l) { return l.emergencyEraseRemaining(2); }, u"Нажмите ещё 2 раза"},
        {u"ru", "presses left, 21", [](const Texts& l) { return l.emergencyEraseRemaining(21); }, u"Нажмите ещё 21 раза"},
        {u"ru", "presses left, 31", [](const Texts& l) { return l.emergencyEraseRemaining(31); }, u"Нажмите ещё 31 раза"},
        // One other form for every count but 1, so 5 reads "раза".
        {u"ru", "presses left, 5", [](const Texts& l) { return l.emergencyEraseRemaining(5); }, u"Нажмите ещё 5 раза"},
        {u"ru", "viewers, 999", [](const Texts& l) { return l.liveVideoAudience(999); }, u"Зрители (999)"},
        {u"ru", "viewers, 1234", [](const Texts& l) { return l.liveVideoAudience(1234); }, u"Зрители (1\u00a0234)"},
        {u"ru", "viewers, 12345", [](const Texts& l) { return l.liveVideoAudience(12345); }, u"Зрители (12\u00a0345)"},
        {u"ru", "audience, 1500", [](const Texts& l) { return l.areaAudience(1500); }, u"≈ 1500 человек"},
        {u"ru", "relayed, 0", [](const Texts& l) { return l.areaRelayCount(0); }, u"Принято устройствами поблизости: 0"},
        {u"ru", "post limit without a separator", [](const Texts& l) { return l.areaTooLong(); },
         u"Пишите кратко: не более 2048 байт UTF-8."},
        {u"ru", "message limit with an ordinary space", [](const Texts& l) { return l.messageTooLong(); },
         u"Слишком длинное сообщение (не более 12 000 байт UTF-8)."},
        {u"ru", "exported rows without a separator", [](const Texts& l) { return l.fieldTestPrivacy(); },
         u"Необязательные измерения хранятся в памяти: без имён, сообщений, ключей и геолокации. Ничего не "
         u"выгружается. Экспортируются последние 2000 строк. Новый тест или перезапуск приложения удаляет "
         u"предыдущий тест."},
        {u"ru", "not sent, the second line in lower case", [](const Texts& l) { return l.message_not_sent(); },
         u"Сообщение не отправлено.\nв настоящее время не в сети."},
        {u"ru", "nickname limit states 40 whatever it is given", [](const Texts& l) { return l.nickname_too_long(20); },
         u"Псевдоним не может превышать 40 символов."},
        {u"ru", "privacy policy states its own year, not the one given",
         [](const Texts& l) { return l.privacy_policy_content(u"1999"_qs).section(u'\n', -1); }, u"Обновлено: 2026"},
        {u"ru", "em dash with spaces", [](const Texts& l) { return l.bitchatExternalNotice(); },
         u"Bitchat — другое приложение. Его пользователи не проходят нашу проверку возраста и модерацию."},
        {u"ru", "the chosen action in guillemets", [](const Texts& l) { return l.appInviteReadHint(u"Подключиться"_qs); },
         u"Вставьте приглашение или прочитайте его QR-код с изображения, затем выберите «Подключиться»."},
        {u"ru", "dark theme with ё", [](const Texts& l) { return l.appearanceDark(); }, u"Тёмное"},
        {u"ru", "ё left out where given", [](const Texts& l) { return l.delete_all_messages(); },
         u"Удалить все сохраненные сообщения"},
        // ---- end of pl ru ----
        // ---- uk ro ----
        // ---- end of uk ro ----
        // ---- pt pt_BR ----
        // ---- end of pt pt_BR ----
        // ---- sv tr ----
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
