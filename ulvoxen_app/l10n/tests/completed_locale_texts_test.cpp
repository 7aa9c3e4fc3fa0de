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

// One row of the table that the test in this file walks through: which locale to open, which
// message to ask for, and the text that must come back. It is an aggregate filled by position, so
// the order of the fields is part of how each row is written, and moving a field means rewriting
// every row. The compiler catches a label put in the wrong place, because it is narrow text, but
// it cannot tell the locale from the expected text: both are UTF-16 pointers, and a swap of the
// two still builds.
struct FormattedCase {
    // The locale's name in the form the lookup by name takes, with an underscore before the
    // region, as in "pt_BR" or "zh_TW". The struct keeps only a pointer, which is enough because
    // the rows pass string literals, and these live as long as the program. It must be
    // null-terminated and not null, since the view made from it in the loop finds its length by
    // scanning for the terminator. The same pointer is read again for the failure message.
    const char16_t* locale;
    // A label for people, printed after the locale when the row fails and read by nothing else, so
    // its wording can change freely without changing what is tested. Labels such as "people
    // waiting, 1" occur under several locales; the locale printed in front tells them apart. It is
    // narrow text, unlike the two UTF-16 fields, so it can be streamed into the failure message
    // without a conversion. Giving the count or the reason here pays off, because the lambda
    // itself does not appear in the message.
    const char* what;
    // Asks the row's message of the texts it is handed. The type-erased function lets one table
    // hold messages that take no argument, a count, one string or two. The lambdas capture nothing
    // and depend only on their parameter, so a row may use the same locale twice: the Turkish
    // invitation hint passes in the label that locale gives for joining. A lambda may also cut the
    // result down: with section(u'\n', -1) only the text after the last line feed is compared, so
    // a policy ending in a line feed would yield an empty string and fail.
    std::function<QString(const Texts&)> call;
    const char16_t* expected;
};

// A single test runs the whole table, so a new case is one more row and no new code. Rows are
// independent: each opens its own texts, calls one function and compares one string, and their
// order changes only the order of the failure messages. A mismatch is recorded and the loop goes
// on, so one run lists all the wrong texts. An exception is different: it leaves the loop, the
// test fails there, and the rows after it are not checked in that run.
TEST(CompletedLocaleTexts, PluralFormsNumbersAndArgumentsAsEachLanguageWritesThem) {
    // Rows earn their place at the edges of a plural rule, where the last digit and the last two
    // digits disagree. Ukrainian 21 ends in 1 and takes one, but 111 ends in 11 and takes many,
    // hence "111 учасників". Romanian looks at the last two digits as well: 119 would still be
    // few, while 120 leaves 20 and takes the form with "de". Where a form is meant for the count 1
    // alone, add a row for 1 and one for a count such as 21, which shares the category in some
    // languages but must not show that form.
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
        // Ukrainian members choose one for 1, 21 (not 11), few for 2 to 4,
        // 22 (not 12 to 14), many for the rest, 0 included.
        {u"uk", "members, 0", [](const Texts& l) { return l.groupMembersCount(0); }, u"0 учасників"},
        {u"uk", "members, 1", [](const Texts& l) { return l.groupMembersCount(1); }, u"1 учасник"},
        {u"uk", "members, 2", [](const Texts& l) { return l.groupMembersCount(2); }, u"2 учасники"},
        {u"uk", "members, 4", [](const Texts& l) { return l.groupMembersCount(4); }, u"4 учасники"},
        {u"uk", "members, 5", [](const Texts& l) { return l.groupMembersCount(5); }, u"5 учасників"},
        {u"uk", "members, 11", [](const Texts& l) { return l.groupMembersCount(11); }, u"11 учасників"},
        {u"uk", "members, 12", [](const Texts& l) { return l.groupMembersCount(12); }, u"12 учасників"},
        {u"uk", "members, 21", [](const Texts& l) { return l.groupMembersCount(21); }, u"21 учасник"},
        {u"uk", "members, 22", [](const Texts& l) { return l.groupMembersCount(22); }, u"22 учасники"},
        {u"uk", "members, 25", [](const Texts& l) { return l.groupMembersCount(25); }, u"25 учасників"},
        {u"uk", "members, 111", [](const Texts& l) { return l.groupMembersCount(111); }, u"111 учасників"},
        // The one form keeps the number and the singular verb.
        {u"uk", "relays, 1", [](const Texts& l) { return l.areaRelayCount(1); }, u"Прийняв 1 пристрій поблизу"},
        {u"uk", "relays, 3", [](const Texts& l) { return l.areaRelayCount(3); }, u"Прийняли 3 пристрої поблизу"},
        {u"uk", "relays, 7", [](const Texts& l) { return l.areaRelayCount(7); }, u"Прийняли 7 пристроїв поблизу"},
        {u"uk", "relays, 21", [](const Texts& l) { return l.areaRelayCount(21); }, u"Прийняв 21 пристрій поблизу"},
        // Few and many write the same noun.
        {u"uk", "safety stored, 2", [](const Texts& l) { return l.safetyStored(2); },
         u"Статус збережено для 2 груп. Доставлення ще не підтверджено."},
        {u"uk", "safety stored, 5", [](const Texts& l) { return l.safetyStored(5); },
         u"Статус збережено для 5 груп. Доставлення ще не підтверджено."},
        {u"uk", "safety stored, 21", [](const Texts& l) { return l.safetyStored(21); },
         u"Статус збережено для 21 групи. Доставлення ще не підтверджено."},
        // Three forms: many falls to other, whose noun is the one many needs.
        {u"uk", "votes, 0", [](const Texts& l) { return l.groupPollVotes(0); }, u"Отримано 0 голосів"},
        {u"uk", "votes, 3", [](const Texts& l) { return l.groupPollVotes(3); }, u"Отримано 3 голоси"},
        {u"uk", "votes, 21", [](const Texts& l) { return l.groupPollVotes(21); }, u"Отримано 21 голос"},
        {u"uk", "notice days, 11", [](const Texts& l) { return l.noticeDays(11); }, u"11 днів"},
        // The exact form serves 1 alone; every other count shows the other
        // form, 5 and 21 included, as the text is given.
        {u"uk", "erase remaining, 1", [](const Texts& l) { return l.emergencyEraseRemaining(1); }, u"Натисніть ще раз"},
        {u"uk", "erase remaining, 2", [](const Texts& l) { return l.emergencyEraseRemaining(2); },
         u"Натисніть ще 2 рази"},
        {u"uk", "erase remaining, 5 as the text gives it", [](const Texts& l) { return l.emergencyEraseRemaining(5); },
         u"Натисніть ще 5 рази"},
        {u"uk", "erase remaining, 21 as the text gives it",
         [](const Texts& l) { return l.emergencyEraseRemaining(21); }, u"Натисніть ще 21 рази"},
        // Only the audience groups its digits, with a no-break space; every
        // other integer stays plain, and fixed limits in texts group with an
        // ordinary space.
        {u"uk", "viewers, 999", [](const Texts& l) { return l.liveVideoAudience(999); }, u"Глядачі (999)"},
        {u"uk", "viewers, 1234", [](const Texts& l) { return l.liveVideoAudience(1234); }, u"Глядачі (1\u00a0234)"},
        {u"uk", "viewers, 12345", [](const Texts& l) { return l.liveVideoAudience(12345); }, u"Глядачі (12\u00a0345)"},
        {u"uk", "audience, 1500", [](const Texts& l) { return l.areaAudience(1500); }, u"Приблизно 1500 людей"},
        {u"uk", "SOS countdown, 12000", [](const Texts& l) { return l.sosCountdown(12000); }, u"Надсилання за 12000 с"},
        {u"uk", "public limit", [](const Texts& l) { return l.areaTooLong(); },
         u"Напишіть коротше: не більше ніж 2 048 байтів UTF-8."},
        {u"uk", "message limit", [](const Texts& l) { return l.messageTooLong(); },
         u"Повідомлення задовге (не більше ніж 12 000 байтів UTF-8)."},
        {u"uk", "field test rows", [](const Texts& l) { return l.fieldTestPrivacy(); },
         u"Необов\u2019язкові вимірювання зберігаються в пам\u2019яті: без імен, повідомлень, ключів і позиції. "
         u"Нічого не вивантажується. Експортуються лише останні 2 000 рядків. Новий тест або перезапуск застосунку "
         u"стирає попередній тест."},
        // Arguments a text does not use change nothing.
        {u"uk", "nickname limit 20 reads 40", [](const Texts& l) { return l.nickname_too_long(20); },
         u"Псевдонім може містити не більше ніж 40 символів."},
        {u"uk", "policy ignores its year, last line",
         [](const Texts& l) { return l.privacy_policy_content(u"1999"_qs).section(u'\n', -1); },
         u"Останнє оновлення: 2026"},
        {u"uk", "one paragraph, no line feed", [](const Texts& l) { return l.message_not_sent(); },
         u"Повідомлення не надіслано. Зараз немає з\u2019єднання."},
        {u"uk", "the name stands first", [](const Texts& l) { return l.arrivalOverdue(u"\u2068Koala\u2069"_qs); },
         u"\u2068Koala\u2069: прибуття не підтверджено"},
        {u"uk", "apostrophe U+2019", [](const Texts& l) { return l.device_not_reachable(u"Oles"_qs); },
         u"Oles зараз не на зв\u2019язку."},
        // Romanian: one for 1 alone; few for 0, 2 to 19 and 101 to 119; other
        // for the rest, whose noun takes "de".
        {u"ro", "arrivals, 0", [](const Texts& l) { return l.gatheringArrivals(0); }, u"Așteaptă 0 persoane"},
        {u"ro", "arrivals, 1", [](const Texts& l) { return l.gatheringArrivals(1); }, u"Așteaptă 1 persoană"},
        {u"ro", "arrivals, 2", [](const Texts& l) { return l.gatheringArrivals(2); }, u"Așteaptă 2 persoane"},
        {u"ro", "arrivals, 19", [](const Texts& l) { return l.gatheringArrivals(19); }, u"Așteaptă 19 persoane"},
        {u"ro", "arrivals, 20", [](const Texts& l) { return l.gatheringArrivals(20); }, u"Așteaptă 20 de persoane"},
        {u"ro", "arrivals, 100", [](const Texts& l) { return l.gatheringArrivals(100); }, u"Așteaptă 100 de persoane"},
        {u"ro", "arrivals, 101", [](const Texts& l) { return l.gatheringArrivals(101); }, u"Așteaptă 101 persoane"},
        {u"ro", "arrivals, 120", [](const Texts& l) { return l.gatheringArrivals(120); }, u"Așteaptă 120 de persoane"},
        {u"ro", "votes, 1", [](const Texts& l) { return l.groupPollVotes(1); }, u"1 vot primit"},
        {u"ro", "votes, 5", [](const Texts& l) { return l.groupPollVotes(5); }, u"5 voturi primite"},
        {u"ro", "votes, 25", [](const Texts& l) { return l.groupPollVotes(25); }, u"25 de voturi primite"},
        // Two-form messages leave few to other, which reads without "de"
        // from 20 on, as the texts are given.
        {u"ro", "unread, 20 as the text gives it", [](const Texts& l) { return l.groupUnreadCount(20); },
         u"20 mesaje necitite"},
        {u"ro", "relays, 1 in words", [](const Texts& l) { return l.areaRelayCount(1); },
         u"Preluat de un dispozitiv din apropiere"},
        {u"ro", "relays, 20 as the text gives it", [](const Texts& l) { return l.areaRelayCount(20); },
         u"Preluat de 20 dispozitive din apropiere"},
        {u"ro", "members, 0", [](const Texts& l) { return l.groupMembersCount(0); }, u"0 membri"},
        {u"ro", "safety stored, 1 in words", [](const Texts& l) { return l.safetyStored(1); },
         u"Stare salvată pentru un grup. Primirea nu este încă confirmată."},
        {u"ro", "erase remaining, 1", [](const Texts& l) { return l.emergencyEraseRemaining(1); }, u"Mai apasă o dată"},
        {u"ro", "erase remaining, 2", [](const Texts& l) { return l.emergencyEraseRemaining(2); }, u"Mai apasă de 2 ori"},
        // The audience groups with a full stop; every other integer stays
        // plain, fixed limits stay ungrouped but for 12.000.
        {u"ro", "viewers, 999", [](const Texts& l) { return l.liveVideoAudience(999); }, u"Spectatori (999)"},
        {u"ro", "viewers, 1234", [](const Texts& l) { return l.liveVideoAudience(1234); }, u"Spectatori (1.234)"},
        {u"ro", "viewers, 12345", [](const Texts& l) { return l.liveVideoAudience(12345); }, u"Spectatori (12.345)"},
        {u"ro", "audience, 1500", [](const Texts& l) { return l.areaAudience(1500); }, u"≈ 1500 persoane"},
        {u"ro", "option, 1000", [](const Texts& l) { return l.groupPollOption(1000); }, u"Opțiunea 1000"},
        {u"ro", "public limit", [](const Texts& l) { return l.areaTooLong(); },
         u"Fii concis: maximum 2048 de octeți UTF-8."},
        {u"ro", "message limit", [](const Texts& l) { return l.messageTooLong(); },
         u"Mesaj prea lung (maximum 12.000 de octeți UTF-8)."},
        {u"ro", "field test rows", [](const Texts& l) { return l.fieldTestPrivacy(); },
         u"Măsurători opționale păstrate în memorie: fără nume, mesaje, chei sau locație. Nimic nu este încărcat. "
         u"Se exportă ultimele 2000 de rânduri. Un test nou sau repornirea aplicației șterge testul anterior."},
        // Two lines, one line feed.
        {u"ro", "not sent, two lines", [](const Texts& l) { return l.message_not_sent(); },
         u"Mesajul nu a fost trimis.\nOffline în acest moment."},
        {u"ro", "nickname limit 20 reads 40", [](const Texts& l) { return l.nickname_too_long(20); },
         u"Porecla nu poate depăși 40 de caractere."},
        {u"ro", "policy ignores its year, last line",
         [](const Texts& l) { return l.privacy_policy_content(u"1999"_qs).section(u'\n', -1); },
         u"Ultima actualizare: 2026"},
        // ---- end of uk ro ----
        // ---- pt pt_BR ----
        // Portuguese counts: 0 and 1 take the one form, a million falls to
        // other; a singular that names the count in words serves 1 alone.
        {u"pt", "people waiting, 0", [](const Texts& l) { return l.gatheringArrivals(0); },
         u"0 pessoa está à espera"},
        {u"pt", "people waiting, 1", [](const Texts& l) { return l.gatheringArrivals(1); },
         u"1 pessoa está à espera"},
        {u"pt", "people waiting, 2", [](const Texts& l) { return l.gatheringArrivals(2); },
         u"2 pessoas estão à espera"},
        {u"pt", "people waiting, 21", [](const Texts& l) { return l.gatheringArrivals(21); },
         u"21 pessoas estão à espera"},
        {u"pt", "people waiting, a million", [](const Texts& l) { return l.gatheringArrivals(1000000); },
         u"1000000 pessoas estão à espera"},
        {u"pt", "presses left, 1 in words", [](const Texts& l) { return l.emergencyEraseRemaining(1); },
         u"Prima mais uma vez"},
        {u"pt", "presses left, 0 with its digit", [](const Texts& l) { return l.emergencyEraseRemaining(0); },
         u"Prima mais 0 vezes"},
        {u"pt", "presses left, 2", [](const Texts& l) { return l.emergencyEraseRemaining(2); },
         u"Prima mais 2 vezes"},
        {u"pt", "relayed by, 1 in words", [](const Texts& l) { return l.areaRelayCount(1); },
         u"Recebido por um dispositivo próximo"},
        {u"pt", "relayed by, 0 with its digit", [](const Texts& l) { return l.areaRelayCount(0); },
         u"Recebido por 0 dispositivos próximos"},
        {u"pt", "status stored, 1 in words", [](const Texts& l) { return l.safetyStored(1); },
         u"Estado guardado para um grupo. A receção ainda não foi confirmada."},
        {u"pt", "status stored, 0 with its digit", [](const Texts& l) { return l.safetyStored(0); },
         u"Estado guardado para 0 grupos. A receção ainda não foi confirmada."},
        {u"pt", "unread, 0", [](const Texts& l) { return l.groupUnreadCount(0); }, u"0 mensagem não lida"},
        {u"pt", "votes, 22", [](const Texts& l) { return l.groupPollVotes(22); }, u"22 votos recebidos"},
        // Only the audience is grouped (a full stop from four digits); every
        // other integer stays plain, and arguments keep English's names.
        {u"pt", "viewers, 999", [](const Texts& l) { return l.liveVideoAudience(999); }, u"Espectadores (999)"},
        {u"pt", "viewers, 1000", [](const Texts& l) { return l.liveVideoAudience(1000); }, u"Espectadores (1.000)"},
        {u"pt", "viewers, a million", [](const Texts& l) { return l.liveVideoAudience(1000000); },
         u"Espectadores (1.000.000)"},
        {u"pt_BR", "viewers, 1000, inherited", [](const Texts& l) { return l.liveVideoAudience(1000); },
         u"Espectadores (1.000)"},
        {u"pt_BR", "viewers, a million, inherited", [](const Texts& l) { return l.liveVideoAudience(1000000); },
         u"Espectadores (1.000.000)"},
        {u"pt", "audience, 1000 plain", [](const Texts& l) { return l.areaAudience(1000); }, u"≈ 1000 pessoas"},
        {u"pt", "countdown, 1000 plain", [](const Texts& l) { return l.sosCountdown(1000); }, u"Envio em 1000 s"},
        {u"pt", "accuracy, metres", [](const Texts& l) { return l.locationAccuracy(1500); },
         u"Precisão estimada: ± 1500 m"},
        {u"pt", "file size, amount as given", [](const Texts& l) { return l.fileSizeBytes(u"1.024"_qs); },
         u"1.024 B"},
        {u"pt", "introduction, contact before chosen",
         [](const Texts& l) { return l.introductionConfirm(u"\u2068Ana\u2069"_qs, u"\u2068Rui\u2069"_qs); },
         u"\u2068Ana\u2069 e \u2068Rui\u2069 receberão um pedido cada. Podem conversar se ambos aceitarem."},
        {u"pt", "expiry, date before time",
         [](const Texts& l) { return l.noticeExpires(u"3 de mar. de 2026"_qs, u"14:05"_qs); },
         u"Expira a 3 de mar. de 2026 às 14:05"},
        {u"pt", "nickname limit states 40 whatever is passed", [](const Texts& l) { return l.nickname_too_long(20); },
         u"O apelido não pode exceder 40 caracteres."},
        // Brazilian Portuguese: its own messages with the same boundaries,
        // the Portuguese ones it inherits chosen by "pt_BR".
        {u"pt_BR", "presses left, 0", [](const Texts& l) { return l.emergencyEraseRemaining(0); },
         u"Toque mais 0 vezes"},
        {u"pt_BR", "presses left, 1 in words", [](const Texts& l) { return l.emergencyEraseRemaining(1); },
         u"Toque mais uma vez"},
        {u"pt_BR", "presses left, 3", [](const Texts& l) { return l.emergencyEraseRemaining(3); },
         u"Toque mais 3 vezes"},
        {u"pt_BR", "status stored, 0", [](const Texts& l) { return l.safetyStored(0); },
         u"Estado salvo para 0 grupos. A recepção ainda não foi confirmada."},
        {u"pt_BR", "status stored, 1 in words", [](const Texts& l) { return l.safetyStored(1); },
         u"Estado salvo para um grupo. A recepção ainda não foi confirmada."},
        {u"pt_BR", "status stored, 3", [](const Texts& l) { return l.safetyStored(3); },
         u"Estado salvo para 3 grupos. A recepção ainda não foi confirmada."},
        {u"pt_BR", "people waiting, 0", [](const Texts& l) { return l.gatheringArrivals(0); },
         u"0 pessoa está esperando"},
        {u"pt_BR", "people waiting, 21", [](const Texts& l) { return l.gatheringArrivals(21); },
         u"21 pessoas estão esperando"},
        {u"pt_BR", "unread, 1, inherited", [](const Texts& l) { return l.groupUnreadCount(1); },
         u"1 mensagem não lida"},
        {u"pt_BR", "unread, 2, inherited", [](const Texts& l) { return l.groupUnreadCount(2); },
         u"2 mensagens não lidas"},
        {u"pt_BR", "relayed by, 1 in words, inherited", [](const Texts& l) { return l.areaRelayCount(1); },
         u"Recebido por um dispositivo próximo"},
        {u"pt_BR", "relayed by, 0, inherited", [](const Texts& l) { return l.areaRelayCount(0); },
         u"Recebido por 0 dispositivos próximos"},
        {u"pt_BR", "age, its own template", [](const Texts& l) { return l.peerAge(30); }, u"30 anos"},
        {u"pt_BR", "accept, the Portuguese text", [](const Texts& l) { return l.accept(); }, u"Aceitar"},
        {u"pt_BR", "sending, the Portuguese text", [](const Texts& l) { return l.messageSendingLabel(); }, u"Enviando"},
        {u"pt_BR", "need, the Portuguese text", [](const Texts& l) { return l.aidNeedTitle(); }, u"Pedido"},
        {u"pt_BR", "pause, its own word", [](const Texts& l) { return l.pauseMediaAction(); }, u"Pausar"},
        {u"pt_BR", "skip, its own word", [](const Texts& l) { return l.setupSkip(); }, u"Pular"},
        {u"pt_BR", "walkie-talkie, its own name", [](const Texts& l) { return l.talkieTitle(); },
         u"Rádio comunicador"},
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
             // Pairs a message with its name so that the row can report which messages hold a
             // question mark. The type is local to this lambda because no other row needs it. The
             // lambda turns a check over several messages into one string, a list of names, and so
             // fits the table's pattern of one call and one expected text. The alternative, a row
             // for each message with its full text, would also fail on changes of wording that
             // have nothing to do with the mark.
             struct Question {
                 // The name that ends up in the result, written by hand to match the method called
                 // beside it. The compiler does not link the two, so after renaming a message both
                 // this literal and the expected list need the same change. It has to stay plain
                 // ASCII without spaces: a space separates names in the result, and a name holding
                 // one would read as two.
                 const char* key;
                 // The message in the locale under test, fetched when the list is built. It is
                 // held by value, so it stays valid for the loop below whatever happens to the
                 // temporary it came from; copying a QString shares its data and is cheap.
                 QString text;
             };
             // Eleven messages are examined, and the first six are expected to hold the mark. The
             // other five are here to prove the opposite: they must stay out of the result.
             // Messages that are not listed are not looked at, so a question added to the
             // catalogue needs an entry here to be covered. The order matters, because the names
             // are joined in this order and compared with a fixed string. The two arguments of the
             // translation request are plain letters, so a question mark found in that text could
             // only come from the message itself.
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
             // Collects the names of the messages that hold the mark, separated by single spaces.
             // It starts empty, and the loop relies on that to know when the first name is being
             // added. If no message held the mark it would stay empty, and the row would fail
             // against the six expected names.
             QString asked;
             // Goes through the list in its written order and appends as it goes, without sorting,
             // so the result can be compared directly with the expected names. The reference
             // avoids copying the entries.
             for (const Question& question : questions) {
                 // Looks for the ASCII question mark U+003F and no other: a full-width or an
                 // Arabic question mark would not count. A mark anywhere in the text is enough, so
                 // a message with a question followed by a further sentence is listed too.
                 // Skipping comes before the separator is added; the other way round, a message
                 // without the mark would leave a stray space in the result.
                 if (!question.text.contains(u'?')) continue;
                 // Puts the space in front of each name but the first, so the result neither
                 // begins nor ends with one, which the exact comparison would reject. Traced
                 // through: after birthDateTitle the string is "birthDateTitle"; at
                 // blockUserConfirm it is no longer empty, so a space goes in first and the result
                 // becomes "birthDateTitle blockUserConfirm".
                 if (!asked.isEmpty()) asked += u' ';
                 // The name is narrow text and the result is UTF-16, so it is converted
                 // explicitly. This also builds where Qt's implicit conversions from narrow
                 // strings are switched off. Latin-1 is sufficient because the names are ASCII
                 // identifiers.
                 asked += QString::fromLatin1(question.key);
             }
             // The whole list is compared at once, so the row fails in both directions. If
             // expressWhere lost its mark, its name would be absent between
             // clearConversationConfirm and expressRecipient; if gatheringAdmission gained one,
             // its name would follow babyMonitorRecordDelete. Either way the difference names the
             // message that changed, though its text is not shown.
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

        // ---- zh zh_CN ----
        // ---- end of zh zh_CN ----

        // ---- zh_TW ----
        // Chinese has other alone, so a one form is reached by the count 1
        // only: 0, 2, 21 and 22 take the other form with plain digits.
        {u"zh_TW", "status saved, 1", [](const Texts& l) { return l.safetyStored(1); },
         u"已為一個群組儲存狀態。尚未確認收到。"},
        {u"zh_TW", "status saved, 0", [](const Texts& l) { return l.safetyStored(0); },
         u"已為 0 個群組儲存狀態。尚未確認收到。"},
        {u"zh_TW", "status saved, 2", [](const Texts& l) { return l.safetyStored(2); },
         u"已為 2 個群組儲存狀態。尚未確認收到。"},
        {u"zh_TW", "status saved, 5", [](const Texts& l) { return l.safetyStored(5); },
         u"已為 5 個群組儲存狀態。尚未確認收到。"},
        {u"zh_TW", "status saved, 21", [](const Texts& l) { return l.safetyStored(21); },
         u"已為 21 個群組儲存狀態。尚未確認收到。"},
        {u"zh_TW", "status saved, 22", [](const Texts& l) { return l.safetyStored(22); },
         u"已為 22 個群組儲存狀態。尚未確認收到。"},
        // The same pattern for 1 as for every other count, or no choice at all.
        {u"zh_TW", "unread, 1", [](const Texts& l) { return l.groupUnreadCount(1); }, u"1則未讀訊息"},
        {u"zh_TW", "unread, 5", [](const Texts& l) { return l.groupUnreadCount(5); }, u"5則未讀訊息"},
        {u"zh_TW", "members, 1", [](const Texts& l) { return l.groupMembersCount(1); }, u"1位成員"},
        {u"zh_TW", "members, 21", [](const Texts& l) { return l.groupMembersCount(21); }, u"21位成員"},
        {u"zh_TW", "people waiting, 1", [](const Texts& l) { return l.gatheringArrivals(1); }, u"有 1 人正在等待"},
        {u"zh_TW", "people waiting, 2", [](const Texts& l) { return l.gatheringArrivals(2); }, u"有 2 人正在等待"},
        {u"zh_TW", "relayed, 1", [](const Texts& l) { return l.areaRelayCount(1); }, u"附近 1 台裝置已接收儲存"},
        {u"zh_TW", "relayed, 21", [](const Texts& l) { return l.areaRelayCount(21); }, u"附近 21 台裝置已接收儲存"},
        // Viewers alone are grouped by three; the parentheses are full width.
        {u"zh_TW", "viewers, 999", [](const Texts& l) { return l.liveVideoAudience(999); }, u"觀看人數（999）"},
        {u"zh_TW", "viewers, 1234567", [](const Texts& l) { return l.liveVideoAudience(1234567); },
         u"觀看人數（1,234,567）"},
        {u"zh_TW", "post limit without a grouping comma", [](const Texts& l) { return l.areaTooLong(); },
         u"請保持簡短：最多 2048 個 UTF-8 位元組。"},
        {u"zh_TW", "message limit with a grouping comma", [](const Texts& l) { return l.messageTooLong(); },
         u"訊息過長（最多 12,000 個 UTF-8 位元組）。"},
        // The full-width comma, and no space before the time.
        {u"zh_TW", "yesterday", [](const Texts& l) { return l.yesterday(u"08:15"_qs); }, u"昨天，08:15"},
        {u"zh_TW", "nickname limit states 40 whatever it is given", [](const Texts& l) { return l.nickname_too_long(20); },
         u"暱稱不得超過 40 個字元。"},
        {u"zh_TW", "privacy policy states its own year, not the one given",
         [](const Texts& l) { return l.privacy_policy_content(u"1999"_qs).section(u'\n', -1); }, u"更新： 2026"},
        {u"zh_TW", "privacy policy title", [](const Texts& l) { return l.privacy_policy_content(u"1999"_qs).section(u'\n', 0, 0); },
         u"隱私權政策 Ulvoxen"},
        {u"zh_TW", "corner brackets around a quotation", [](const Texts& l) { return l.character_not_allowed(); },
         u"不允許使用字元「|」。"},
        {u"zh_TW", "a contact to choose", [](const Texts& l) { return l.introductionChoose(); }, u"選擇聯絡人"},
        {u"zh_TW", "beacon help says only what ends the mode", [](const Texts& l) { return l.beaconHelp(); },
         u"移除 App 或清除 App 資料將結束信標模式。"},
        {u"zh_TW", "beacon code: six digits, no easy sequence", [](const Texts& l) { return l.beaconCodeHelp(); },
         u"請選擇六位數字。請勿使用 000000 或 123456 等數字序列。"},
        {u"zh_TW", "introduction keeps the isolated names",
         [](const Texts& l) { return l.introductionConfirm(u"\u2068A\u2069"_qs, u"\u2068B\u2069"_qs); },
         u"\u2068A\u2069 和 \u2068B\u2069 會各收到一則邀請。兩人都接受後就能聊天。"},
        {u"zh_TW", "duration with a space, hour of the profile without", [](const Texts& l) {
             // Two messages are checked in one row because the point is the contrast between them:
             // the same duration, once with a space after the digit and once without. The bar
             // marks where the first ends and the second begins, so an exchange of the two texts
             // would give "1小時|1 小時" and fail, and so would a space lost from the first or added
             // to the second. The bar belongs to this check and to neither message.
             return l.one_hour() + u'|' + l.socialProfileOneHour();
         }, u"1 小時|1小時"},
        // ---- end of zh_TW ----

        // ---- ta ----
        // ---- end of ta ----

        // ---- te ----
        // Telugu: one for the count 1 alone; 0, 21 and every other count take
        // other, with the count in plain digits.
        {u"te", "people waiting, 1", [](const Texts& l) { return l.gatheringArrivals(1); }, u"1 వ్యక్తి వేచి ఉన్నారు"},
        {u"te", "people waiting, 0", [](const Texts& l) { return l.gatheringArrivals(0); }, u"0 మంది వేచి ఉన్నారు"},
        {u"te", "people waiting, 21", [](const Texts& l) { return l.gatheringArrivals(21); }, u"21 మంది వేచి ఉన్నారు"},
        {u"te", "members, 1", [](const Texts& l) { return l.groupMembersCount(1); }, u"1 సభ్యుడు"},
        {u"te", "members, 2", [](const Texts& l) { return l.groupMembersCount(2); }, u"2 సభ్యులు"},
        {u"te", "unread, 1", [](const Texts& l) { return l.groupUnreadCount(1); }, u"1 చదవని సందేశం"},
        {u"te", "unread, 22", [](const Texts& l) { return l.groupUnreadCount(22); }, u"22 చదవని సందేశాలు"},
        {u"te", "days, 1", [](const Texts& l) { return l.noticeDays(1); }, u"1 రోజు"},
        {u"te", "days, 25", [](const Texts& l) { return l.noticeDays(25); }, u"25 రోజులు"},
        // The one forms of these two hold no digit, so they must serve 1 alone.
        {u"te", "presses left, 1", [](const Texts& l) { return l.emergencyEraseRemaining(1); }, u"ఇంకొకసారి నొక్కండి"},
        {u"te", "presses left, 2", [](const Texts& l) { return l.emergencyEraseRemaining(2); },
         u"ఇంకా 2 సార్లు నొక్కండి"},
        {u"te", "presses left, 0", [](const Texts& l) { return l.emergencyEraseRemaining(0); },
         u"ఇంకా 0 సార్లు నొక్కండి"},
        {u"te", "status saved, 1", [](const Texts& l) { return l.safetyStored(1); },
         u"ఒక సమూహం కోసం స్థితి నిల్వైంది. అందుకున్నట్లు ఇంకా నిర్ధారణ లేదు."},
        {u"te", "status saved, 5", [](const Texts& l) { return l.safetyStored(5); },
         u"5 సమూహాల కోసం స్థితి నిల్వైంది. అందుకున్నట్లు ఇంకా నిర్ధారణ లేదు."},
        // A single form for every count, 1 included.
        {u"te", "votes, 1", [](const Texts& l) { return l.groupPollVotes(1); }, u"1 ఓట్లు వచ్చాయి"},
        {u"te", "relays, 1", [](const Texts& l) { return l.areaRelayCount(1); }, u"నిల్వ చేసిన సమీప పరికరాలు: 1"},
        // Viewers alone in the Indian grouping: three digits, then pairs.
        {u"te", "viewers, 999", [](const Texts& l) { return l.liveVideoAudience(999); }, u"వీక్షకులు (999)"},
        {u"te", "viewers, 100000", [](const Texts& l) { return l.liveVideoAudience(100000); },
         u"వీక్షకులు (1,00,000)"},
        {u"te", "viewers, 1234567", [](const Texts& l) { return l.liveVideoAudience(1234567); },
         u"వీక్షకులు (12,34,567)"},
        {u"te", "accuracy, 1500 ungrouped", [](const Texts& l) { return l.locationAccuracy(1500); },
         u"అంచనా ఖచ్చితత్వం: ± 1500 మీ"},
        {u"te", "countdown, 1000 ungrouped", [](const Texts& l) { return l.sosCountdown(1000); },
         u"1000 సెకన్లలో పంపబడుతుంది"},
        {u"te", "nickname limit, 40 whatever is passed", [](const Texts& l) { return l.nickname_too_long(20); },
         u"మారుపేరు 40 అక్షరాలను మించకూడదు."},
        {u"te", "policy, last block whatever year is passed",
         [](const Texts& l) { return l.privacy_policy_content(u"1999"_qs).split(u"\n\n"_qs).last(); },
         u"చివరి నవీకరణ: 2026"},
        // Endings go straight onto the inserted name, except when sending a
        // card; the name keeps its isolate.
        {u"te", "write privately, ending on the name",
         [](const Texts& l) { return l.bitchatWritePrivatelyTo(u"\u2068Ravi\u2069"_qs); },
         u"\u2068Ravi\u2069కు వ్యక్తిగత సందేశం రాయండి"},
        {u"te", "send a card, a space before the ending",
         [](const Texts& l) { return l.contactCardSendTo(u"\u2068Ravi\u2069"_qs); }, u"\u2068Ravi\u2069 కు పంపండి"},
        // The given messages hold no zero-width non-joiner, even after a
        // virama before an ending.
        {u"te", "update required, as given", [](const Texts& l) { return l.contactCardUpdateRequired(u"\u2068Ravi\u2069"_qs); },
         u"\u2068Ravi\u2069 Ulvoxenను అప్డేట్ చేయాలి."},
        {u"te", "two sentences on two lines", [](const Texts& l) { return l.message_not_sent(); },
         u"సందేశం పంపబడలేదు.\nప్రస్తుతానికి ఆఫ్లైన్లో ఉంది."},
        // Bluetooth and Wi-Fi in the script each text has.
        {u"te", "Bluetooth label in Telugu script", [](const Texts& l) { return l.bluetoothLabel(); }, u"బ్లూటూత్"},
        {u"te", "local Wi-Fi in Telugu script", [](const Texts& l) { return l.localWifiLabel(); }, u"స్థానిక వై-ఫై"},
        {u"te", "self-test radios in Latin script", [](const Texts& l) { return l.selfTestMixed(); },
         u"Bluetooth, స్థానిక Wi-Fi"},
        // The beacon texts as the language has them: removing the app or
        // its data ends the mode, and the code hint warns against easy codes.
        {u"te", "beacon help", [](const Texts& l) { return l.beaconHelp(); },
         u"యాప్ను తీసివేస్తే లేదా దాని డేటాను తొలగిస్తే బీకన్ మోడ్ ముగుస్తుంది."},
        {u"te", "beacon code help", [](const Texts& l) { return l.beaconCodeHelp(); },
         u"ఆరు అంకెలను ఎంచుకోండి. 000000 లేదా 123456 వంటి వరుసలను వాడకండి."},
        // ---- end of te ----
    };
    // Each row is taken by reference, because a copy would also duplicate the callable stored in
    // it. No row is skipped and no state is carried from one to the next, so rows can be added,
    // removed or moved without touching this loop.
    for (const FormattedCase& c : cases) {
        // The texts are opened by the exact locale name and not through a device's list of
        // preferred languages, so a row tests the locale it names and no substitute chosen for it.
        // For a variant this is what makes the inherited rows meaningful: "pt_BR" is opened
        // itself, and "2 mensagens não lidas" must come back through it. The object is a local of
        // the loop body and outlives the call below, which takes it by reference. Opening it again
        // for each row repeats some work but keeps the rows independent.
        const Texts texts = Texts::forLocaleName(QStringView(c.locale));
        // Both sides become standard UTF-16 strings and are compared unit by unit, with no
        // normalisation, trimming or case folding, so a different kind of space, a missing isolate
        // or a lost line feed is a failure. A null QString turns into an empty string here, so the
        // two cannot be told apart. The streamed part is evaluated only when the comparison fails;
        // it gives the locale, converted to UTF-8, and then the row's label, for example "pl:
        // people waiting, 12". Since this is an expectation and not an assertion, the remaining
        // rows still run.
        EXPECT_EQ(c.call(texts).toStdU16String(), std::u16string(c.expected))
            << QString::fromUtf16(c.locale).toStdString() << ": " << c.what;
    }
}

}  // namespace ulvox::completed_texts_test
