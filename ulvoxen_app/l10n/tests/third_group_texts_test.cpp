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

// Joins a language, a label, a piece of code that yields a text and the text expected from it. The
// code may be more than one message: rows here also join several messages, call the helpers of
// composed_texts.h, or turn a yes or no into a word, so that all of them fit the same four fields.
// The fields are filled by position, which makes their order part of what every row relies on. The
// type belongs to this namespace alone and is distinct from the type of the same name in the
// second group's test.
struct FormattedCase {
    // A language name, with the region after an underscore where there is one, as in pt_BR or
    // zh_TW. The region matters to the result: the share label is "Partilhar" for pt and
    // "Compartilhar" for pt_BR. Where a regional name takes over the text of its base language, a
    // new wording in pt or zh also changes what the pt_BR, zh_CN or zh_TW rows receive, so those
    // expectations have to be looked at together.
    const char16_t* locale;
    // Printed only when the row fails, after the language name. Some labels state where the text
    // comes from, such as "its own text" or "the Portuguese text". The comparison cannot see that
    // origin, since it only knows the characters, so such a label has to be kept up by hand when a
    // language gets a text of its own for the key.
    const char* what;
    // Takes the looked-up texts and returns the finished string. Some rows name the parameter type
    // and others leave it to auto; both convert to this signature, and auto is deduced as Texts.
    // The field must return a QString, which is why the note rows map the result of
    // arrivalNoteFits to the words "fits" and "refused": the answer then goes through the same
    // comparison as a sentence, and a wrong one is printed as a readable word. Calling an empty
    // function would throw std::bad_function_call, so each row has to supply one.
    std::function<QString(const Texts&)> call;
    const char16_t* expected;
};

TEST(ThirdGroupTexts, ArgumentsCountsAndNumbersAsEachLanguageWritesThem) {
    // The note rows come in pairs around the last length that fits. The note is made of the letter
    // x, one byte each in UTF-8, so its length is its size in bytes. The Polish message has 151
    // characters, six of them two bytes long, hence 157 bytes, and 157 + 1889 = 2046; Urdu gives
    // 229 + 1817 and Chinese 138 + 1908, the same sum. Rewording a check-in message therefore
    // moves both numbers of its pair: each byte added takes one from the note, and a longer
    // Cyrillic text costs two per letter.
    const std::vector<FormattedCase> cases{
        // ---- pl pt pt_BR ro ru sv ----
        // Brazilian Portuguese answers the keys it does not hold with the
        // Portuguese text, character for character, and its own where it has one.
        {u"pt_BR", "SOS sent at, the Portuguese text", [](const Texts& l) { return l.sosSentAt(u"14:05"_qs); },
         u"SOS enviado às 14:05"},
        {u"pt_BR", "introduction card, the Portuguese text",
         [](const Texts& l) { return l.introductionRequest(u"\u2068Koala\u2069"_qs); }, u"Conhecer \u2068Koala\u2069"},
        {u"pt_BR", "grace period, the Portuguese text", [](const Texts& l) { return l.arrivalGrace(); },
         u"Confirmação pendente · 15 minutos de tolerância"},
        {u"pt_BR", "cancel, the Portuguese toolkit word", [](const Texts& l) { return l.cancel(); }, u"Cancelar"},
        {u"pt", "share, the European word", [](const Texts& l) { return l.momentShareAction(); }, u"Partilhar"},
        {u"pt_BR", "share, the Brazilian word", [](const Texts& l) { return l.momentShareAction(); }, u"Compartilhar"},
        {u"pt_BR", "last message, its own text", [](const Texts& l) { return l.arrivalLastMessage(u"12/03 09:15"_qs); },
         u"Última mensagem salva: 12/03 09:15"},
        // Group deliveries in the decimal pattern: a no-break space in Polish,
        // Russian and Swedish, a full stop in Portuguese and Romanian, from
        // four digits on.
        {u"pl", "group received, 3 of 5", [](const Texts& l) { return l.arrivalGroupReceived(3, 5); },
         u"Odebrane przez 3 z 5"},
        {u"pl", "group received, 999 of 1000", [](const Texts& l) { return l.arrivalGroupReceived(999, 1000); },
         u"Odebrane przez 999 z 1\u00a0000"},
        {u"pl", "group received, 1200 of 100000", [](const Texts& l) { return l.arrivalGroupReceived(1200, 100000); },
         u"Odebrane przez 1\u00a0200 z 100\u00a0000"},
        {u"pt", "group received, 999 of 1000", [](const Texts& l) { return l.arrivalGroupReceived(999, 1000); },
         u"Recebido por 999 de 1.000"},
        {u"pt_BR", "group received, 1200 of 100000",
         [](const Texts& l) { return l.arrivalGroupReceived(1200, 100000); }, u"Recebido por 1.200 de 100.000"},
        {u"ro", "group received, 3 of 5", [](const Texts& l) { return l.arrivalGroupReceived(3, 5); },
         u"Primit de 3 din 5"},
        {u"ro", "group received, 1000 of 1200", [](const Texts& l) { return l.arrivalGroupReceived(1000, 1200); },
         u"Primit de 1.000 din 1.200"},
        {u"ro", "group received, 100000 of 100000",
         [](const Texts& l) { return l.arrivalGroupReceived(100000, 100000); }, u"Primit de 100.000 din 100.000"},
        {u"ru", "group received, 999 of 1000", [](const Texts& l) { return l.arrivalGroupReceived(999, 1000); },
         u"Получили 999 из 1\u00a0000"},
        {u"ru", "group received, 1200 of 100000", [](const Texts& l) { return l.arrivalGroupReceived(1200, 100000); },
         u"Получили 1\u00a0200 из 100\u00a0000"},
        {u"sv", "group received, 3 of 5", [](const Texts& l) { return l.arrivalGroupReceived(3, 5); },
         u"Mottaget av 3 av 5"},
        {u"sv", "group received, 1000 of 1200", [](const Texts& l) { return l.arrivalGroupReceived(1000, 1200); },
         u"Mottaget av 1\u00a0000 av 1\u00a0200"},
        // The receipt progress chooses by the total in Portuguese (0 and 1
        // take one, a million falls to other), Romanian (only 1 takes one)
        // and Swedish; Polish and Russian keep one noun form for every
        // total, 1 included. Counts stay plain digits.
        {u"pt", "SOS receipt progress, 0 of 0", [](const Texts& l) { return l.sosReceivedProgress(0, 0); },
         u"Recebido por 0 de 0 contacto"},
        {u"pt", "SOS receipt progress, 1 of 1", [](const Texts& l) { return l.sosReceivedProgress(1, 1); },
         u"Recebido por 1 de 1 contacto"},
        {u"pt", "SOS receipt progress, 2 of 1000000", [](const Texts& l) { return l.sosReceivedProgress(2, 1000000); },
         u"Recebido por 2 de 1000000 contactos"},
        {u"pt_BR", "SOS receipt progress, 0 of 0", [](const Texts& l) { return l.sosReceivedProgress(0, 0); },
         u"Recebido por 0 de 0 contato"},
        {u"pt_BR", "SOS receipt progress, 1000 of 1000",
         [](const Texts& l) { return l.sosReceivedProgress(1000, 1000); }, u"Recebido por 1000 de 1000 contatos"},
        {u"ro", "SOS receipt progress, 0 of 0", [](const Texts& l) { return l.sosReceivedProgress(0, 0); },
         u"Primit de 0 din 0 contacte"},
        {u"ro", "SOS receipt progress, 1 of 1", [](const Texts& l) { return l.sosReceivedProgress(1, 1); },
         u"Primit de 1 din 1 contact"},
        {u"ro", "SOS receipt progress, 1 of 2", [](const Texts& l) { return l.sosReceivedProgress(1, 2); },
         u"Primit de 1 din 2 contacte"},
        {u"ro", "SOS receipt progress, 5 of 19", [](const Texts& l) { return l.sosReceivedProgress(5, 19); },
         u"Primit de 5 din 19 contacte"},
        {u"ro", "SOS receipt progress, 20 of 20 as the text gives it",
         [](const Texts& l) { return l.sosReceivedProgress(20, 20); }, u"Primit de 20 din 20 contacte"},
        {u"sv", "SOS receipt progress, 0 of 0", [](const Texts& l) { return l.sosReceivedProgress(0, 0); },
         u"Mottaget av 0 av 0 kontakter"},
        {u"sv", "SOS receipt progress, 1 of 1", [](const Texts& l) { return l.sosReceivedProgress(1, 1); },
         u"Mottaget av 1 av 1 kontakt"},
        {u"sv", "SOS receipt progress, 1000 of 1000", [](const Texts& l) { return l.sosReceivedProgress(1000, 1000); },
         u"Mottaget av 1000 av 1000 kontakter"},
        {u"pl", "SOS receipt progress, 1 of 1 as the text gives it",
         [](const Texts& l) { return l.sosReceivedProgress(1, 1); }, u"Odbiór potwierdzony: 1 z 1 kontaktów"},
        {u"pl", "SOS receipt progress, 999 of 1000", [](const Texts& l) { return l.sosReceivedProgress(999, 1000); },
         u"Odbiór potwierdzony: 999 z 1000 kontaktów"},
        {u"ru", "SOS receipt progress, 1 of 1 as the text gives it",
         [](const Texts& l) { return l.sosReceivedProgress(1, 1); }, u"Получение подтверждено: 1 из 1 контактов"},
        {u"ru", "SOS receipt progress, 22 of 1000", [](const Texts& l) { return l.sosReceivedProgress(22, 1000); },
         u"Получение подтверждено: 22 из 1000 контактов"},
        {u"pl", "SOS received count, 1000", [](const Texts& l) { return l.sosReceivedCount(1000); },
         u"Kontakty, które odebrały SOS: 1000"},
        {u"ru", "SOS received count, 1000", [](const Texts& l) { return l.sosReceivedCount(1000); },
         u"Контакты, получившие SOS: 1000"},
        {u"pt_BR", "SOS received count, its own text", [](const Texts& l) { return l.sosReceivedCount(3); },
         u"Contatos que receberam: 3"},
        {u"sv", "fix age, 1 minute", [](const Texts& l) { return l.locationAge(1); },
         u"Positionens ålder vid sändning: 1 min"},
        {u"sv", "fix age, 30 minutes", [](const Texts& l) { return l.locationAge(30); },
         u"Positionens ålder vid sändning: 30 min"},
        {u"ru", "fix age, 1 minute", [](const Texts& l) { return l.locationAge(1); },
         u"Возраст измерения при отправке: 1 мин"},
        {u"ru", "fix age, 1000 minutes", [](const Texts& l) { return l.locationAge(1000); },
         u"Возраст измерения при отправке: 1000 мин"},
        {u"ro", "fix age, 1000 minutes", [](const Texts& l) { return l.locationAge(1000); },
         u"Vechimea măsurătorii la trimitere: 1000 min"},
        {u"pt", "one hour, the unit of eight", [](const Texts& l) { return l.arrivalHours(1); }, u"1 h"},
        {u"pl", "eight hours", [](const Texts& l) { return l.arrivalHours(8); }, u"8 godz."},
        {u"pl", "check-in message, 1440 minutes ungrouped", [](const Texts& l) { return l.arrivalActiveMessage(1440); },
         u"Potwierdzę przybycie za 1440 min. Licz czas od odebrania tej wiadomości i poczekaj jeszcze 15 minut. "
         u"Bez potwierdzenia spróbuj się ze mną skontaktować."},
        // Numbers written into the texts: 1440 with an ordinary space in
        // Swedish alone, the coordinate bounds with the minus sign U+2212,
        // and 15 minutes, 24 hours, 18 years, 32 MB and 32 MiB in ASCII
        // digits (Russian units in Cyrillic).
        {u"sv", "duration bounds", [](const Texts& l) { return l.arrivalDurationLimit(); },
         u"Ange mellan 1 och 1 440 minuter."},
        {u"pl", "duration bounds", [](const Texts& l) { return l.arrivalDurationLimit(); },
         u"Wpisz od 1 do 1440 minut."},
        {u"ru", "duration bounds", [](const Texts& l) { return l.arrivalDurationLimit(); },
         u"Введите от 1 до 1440 минут."},
        {u"pt_BR", "duration bounds", [](const Texts& l) { return l.arrivalDurationLimit(); },
         u"Insira um valor entre 1 e 1440 minutos."},
        {u"ro", "coordinate bounds", [](const Texts& l) { return l.locationInvalid(); },
         u"Introdu o latitudine între \u221290 și 90 și o longitudine între \u2212180 și 180."},
        {u"sv", "coordinate bounds", [](const Texts& l) { return l.locationInvalid(); },
         u"Ange en latitud från \u221290 till 90 och en longitud från \u2212180 till 180."},
        {u"ru", "grace period", [](const Texts& l) { return l.arrivalGrace(); },
         u"Ожидание подтверждения · 15 минут в запасе"},
        {u"pl", "announcement lifetime", [](const Texts& l) { return l.gatheringDay(); }, u"24 godziny"},
        {u"ro", "moment lifetime", [](const Texts& l) { return l.momentWithdrawalNotice(); },
         u"Retragerea va ajunge la aceste contacte când le vei întâlni. Momentul expiră oricum după 24 de ore."},
        {u"pt", "age of public fields", [](const Texts& l) { return l.socialProfileAgePublicAt18(); },
         u"A opção «Todos» fica disponível a partir dos 18 anos."},
        {u"pt_BR", "age of public fields, Brazilian quotation marks",
         [](const Texts& l) { return l.socialProfileAgePublicAt18(); },
         u"A opção “Todos” fica disponível a partir dos 18 anos."},
        {u"ru", "group file limit", [](const Texts& l) { return l.fileTooLarge(); },
         u"В этом режиме поддерживаются файлы до 32 МБ."},
        {u"ru", "large file limit", [](const Texts& l) { return l.largeFileUnsupported(); },
         u"Для файлов больше 32 МиБ нужно актуальное установленное приложение на обоих устройствах и принятая "
         u"беседа. Веб-клиент поддерживает файлы до 32 МиБ."},
        {u"ru", "size in kibibytes", [](const Texts& l) { return l.fileSizeKilobytes(u"12,5"_qs); }, u"12,5 КиБ"},
        {u"sv", "group file limit", [](const Texts& l) { return l.fileTooLarge(); },
         u"Det här läget hanterar filer på upp till 32 MB."},
        // Arguments in each language's order, inserted unchanged.
        {u"pl", "setup step 1 of 4", [](const Texts& l) { return l.onboardingStep(1, 4); }, u"Krok 1 z 4"},
        {u"sv", "setup step 4 of 4", [](const Texts& l) { return l.onboardingStep(4, 4); }, u"Steg 4 av 4"},
        {u"pt_BR", "setup step, the Portuguese text", [](const Texts& l) { return l.onboardingStep(2, 4); },
         u"Passo 2 de 4"},
        {u"pl", "incoming file", [](const Texts& l) { return l.notificationFileBody(u"plan.pdf"_qs, u"Koala"_qs); },
         u"Odbieranie plan.pdf od Koala"},
        {u"ro", "incoming file", [](const Texts& l) { return l.notificationFileBody(u"plan.pdf"_qs, u"Koala"_qs); },
         u"Se primește plan.pdf de la Koala"},
        {u"sv", "verification hint, the genitive s on the name",
         [](const Texts& l) { return l.verifyPersonHint(u"Koala"_qs); },
         u"Jämför den här koden med den på Koalas telefon. Bekräfta bara om de stämmer."},
        {u"ru", "SOS recipients A, B and C",
         [](const Texts& l) {
             // The names arrive already wrapped in U+2068 and U+2069, and the expected line keeps
             // each pair tight around its name, with the comma and the blank outside. That
             // placement matters: an isolate keeps the writing direction of a name from reordering
             // what stands next to it, so a comma inside the pair would be ordered with the name.
             // Three names give two separators and none after the last. The expected text holds
             // for false as the second argument, which is what the recipient rows here pass.
             return sosRecipientsLine(l, false, {u"\u2068A\u2069"_qs, u"\u2068B\u2069"_qs, u"\u2068C\u2069"_qs});
         },
         u"Получатели: \u2068A\u2069, \u2068B\u2069, \u2068C\u2069"},
        {u"pt", "SOS recipients A, B and C",
         [](const Texts& l) {
             // The same helper with bare names. The line comes out as "Destinatários: A, B, C"
             // with no isolates in it, so the helper does not add any: whoever passes a name has
             // to wrap it first. Together with the Russian row this fixes both halves of the rule,
             // that marks which are there are kept and marks which are not there are not invented.
             // The heading and its colon come from the language, the names from the caller in the
             // order given.
             return sosRecipientsLine(l, false, {u"A"_qs, u"B"_qs, u"C"_qs});
         },
         u"Destinatários: A, B, C"},
        {u"sv", "unavailable group keeps its isolates",
         [](const Texts& l) { return l.safetyGroupUnavailable(u"\u2068Fjällgruppen\u2069"_qs); },
         u"\u2068Fjällgruppen\u2069: gruppen har ändrats eller är inte längre tillgänglig."},
        {u"pl", "temporary network, the size before the name",
         [](const Texts& l) { return l.hotspotChangeMessage(u"\u2068Koala\u2069"_qs, u"12,5 MiB"_qs); },
         u"Aby wymienić ten plik o rozmiarze 12,5 MiB z osobą \u2068Koala\u2069, Ulvoxen może użyć tymczasowej "
         u"sieci Wi-Fi. Może to przerwać Twoje połączenie Wi-Fi; aplikacja spróbuje je potem przywrócić. Ten "
         u"wybór dotyczy tylko tego pliku i wznowień jego przesyłania. Plik pozostaje zaszyfrowany od nadawcy do "
         u"odbiorcy."},
        {u"ru", "relayed Bitchat head",
         [](const Texts& l) { return l.bitchatSosRelayed() + u" \u2014 "_qs + u"Помогите"_qs; },
         u"SOS переслан из Ulvoxen \u2014 Помогите"},
        {u"pt_BR", "ended Bitchat head, its own text",
         [](const Texts& l) { return l.bitchatSosEnded() + u" \u2014 #ffed28"_qs; }, u"SOS encerrado \u2014 #ffed28"},
        // The note check measures with the longest check-in message of the
        // language (1440 minutes) in UTF-8 bytes: the room left is the limit,
        // less the message and the blank line between them.
        {u"pl", "note filling the room left by 1440 minutes",
         [](const Texts& l) { return arrivalNoteFits(l, QString(1889, u'x')) ? u"fits"_qs : u"refused"_qs; }, u"fits"},
        {u"pl", "note one byte over",
         [](const Texts& l) { return arrivalNoteFits(l, QString(1890, u'x')) ? u"fits"_qs : u"refused"_qs; },
         u"refused"},
        {u"pt", "note filling the room left by 1440 minutes",
         [](const Texts& l) { return arrivalNoteFits(l, QString(1884, u'x')) ? u"fits"_qs : u"refused"_qs; }, u"fits"},
        {u"pt", "note one byte over",
         [](const Texts& l) { return arrivalNoteFits(l, QString(1885, u'x')) ? u"fits"_qs : u"refused"_qs; },
         u"refused"},
        {u"pt_BR", "note filling the room left by 1440 minutes",
         [](const Texts& l) { return arrivalNoteFits(l, QString(1872, u'x')) ? u"fits"_qs : u"refused"_qs; }, u"fits"},
        {u"pt_BR", "note one byte over",
         [](const Texts& l) { return arrivalNoteFits(l, QString(1873, u'x')) ? u"fits"_qs : u"refused"_qs; },
         u"refused"},
        {u"ro", "note filling the room left by 1440 minutes",
         [](const Texts& l) { return arrivalNoteFits(l, QString(1891, u'x')) ? u"fits"_qs : u"refused"_qs; }, u"fits"},
        {u"ro", "note one byte over",
         [](const Texts& l) { return arrivalNoteFits(l, QString(1892, u'x')) ? u"fits"_qs : u"refused"_qs; },
         u"refused"},
        // Cyrillic letters take two bytes each: counted in characters, the
        // Russian message would leave 134 bytes more than there are.
        {u"ru", "note filling the room left by 1440 minutes",
         [](const Texts& l) { return arrivalNoteFits(l, QString(1744, u'x')) ? u"fits"_qs : u"refused"_qs; }, u"fits"},
        {u"ru", "note one byte over",
         [](const Texts& l) { return arrivalNoteFits(l, QString(1745, u'x')) ? u"fits"_qs : u"refused"_qs; },
         u"refused"},
        {u"sv", "note filling the room left by 1440 minutes",
         [](const Texts& l) { return arrivalNoteFits(l, QString(1886, u'x')) ? u"fits"_qs : u"refused"_qs; }, u"fits"},
        {u"sv", "note one byte over",
         [](const Texts& l) { return arrivalNoteFits(l, QString(1887, u'x')) ? u"fits"_qs : u"refused"_qs; },
         u"refused"},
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
         u"جو فائلیں 32 MiB سے بڑی ہوں، ان کے لیے دونوں آلات پر انسٹال شدہ تازہ ترین ایپ اور قبول شدہ گفتگو ضروری ہے۔ "
         u"ویب کلائنٹ 32 MiB تک کی فائلیں لیتا ہے۔"},
        // Arguments in the language's order, names joined by its list separator.
        {u"ur", "step 1 of 4", [](const auto& l) { return l.onboardingStep(1, 4); }, u"مرحلہ 1 از 4"},
        {u"ur", "incoming file from Koala",
         [](const auto& l) { return l.notificationFileBody(u"plan.pdf"_qs, u"Koala"_qs); },
         u"Koala سے plan.pdf موصول ہو رہی ہے"},
        {u"ur", "three names joined by the list separator",
         [](const auto& l) {
             // Joins with the separator alone, without the heading that sosRecipientsLine puts in
             // front, so a failure here points to the separator itself. Urdu uses the Arabic comma
             // U+060C followed by a blank. The blank has to be part of the separator text, because
             // join inserts exactly what it is given between two elements and adds nothing of its
             // own. Three names take it twice; a single name would come back unchanged and an
             // empty list would give an empty string.
             return QStringList{u"A"_qs, u"B"_qs, u"C"_qs}.join(l.recipientListSeparator());
         },
         u"A، B، C"},
        {u"ur", "relayed SOS head before the text",
         [](const auto& l) {
             // The dash and the blanks around it are supplied here and not by the language, so the
             // localized head must end without a blank or a dash; otherwise they would appear
             // twice. In memory the head comes first and "Trapped" last, and that is the order
             // compared, although Urdu is displayed from right to left. The message after the head
             // is user text and stays in its own language.
             return QStringList{l.bitchatSosRelayed(), u"Trapped"_qs}.join(u" \u2014 ");
         },
         u"Ulvoxen سے آگے بھیجا گیا SOS \u2014 Trapped"},
        {u"ur", "SOS recipients line with isolated names",
         [](const auto& l) {
             // A Latin and an Urdu name in one right-to-left line, the case the isolates are there
             // for: without them the direction of "Kiwi" could affect how the neighbouring comma
             // and the next name are laid out. The expected line separates the names with the same
             // Arabic comma and blank as the row that joins A, B and C, so a new separator means
             // changing both expected texts. The two names also show that the marks are kept
             // whatever the script inside them.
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
             // Vietnamese separates names with the ASCII comma and a blank, so the three letters
             // become "A, B, C". It looks close to the Urdu result, but the comma is another
             // character, U+002C here and U+060C there, and the comparison tells them apart.
             // Copying the expected text from one language to the other would fail.
             return QStringList{u"A"_qs, u"B"_qs, u"C"_qs}.join(l.recipientListSeparator());
         },
         u"A, B, C"},
        {u"vi", "relayed SOS head before the text",
         [](const auto& l) {
             // The head is a whole phrase, "SOS được chuyển tiếp từ Ulvoxen", with the app's name
             // inside it and nothing inserted by the caller. Only the user's text follows after
             // the dash. Using join on a list of two gives one separator between them, the same
             // result as adding the three parts one after another, as the Russian and Brazilian
             // rows do.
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
             // Chinese lists names with the enumeration comma U+3001 and no blank, so the result
             // is "A、B、C", five characters where the Vietnamese one has seven. A blank added to
             // the separator out of habit from the other languages would fail here. The separator
             // belongs to the language for this reason and cannot be a constant in the code that
             // joins names.
             return QStringList{u"A"_qs, u"B"_qs, u"C"_qs}.join(l.recipientListSeparator());
         },
         u"A、B、C"},
        {u"zh", "relayed SOS head before the text",
         [](const auto& l) {
             // Even in Chinese, which puts no blank after its own comma or colon, the dash between
             // head and text keeps an ASCII blank on both sides. The blanks come from the join and
             // are the same for ur, vi, zh and zh_TW, so only the head changes from language to
             // language. A head that brought its own punctuation would break this common form.
             return QStringList{l.bitchatSosRelayed(), u"Trapped"_qs}.join(u" \u2014 ");
         },
         u"从 Ulvoxen 转发的 SOS \u2014 Trapped"},
        {u"zh", "SOS recipients line with isolated names",
         [](const auto& l) {
             // The heading ends in the full-width colon U+FF1A with no blank after it, unlike the
             // Russian, Portuguese and Urdu lines, which have an ASCII colon and a blank. The
             // first name therefore follows the colon directly, and the opening isolate U+2068
             // stands between the two. The names are parted by the same U+3001 as in the row that
             // joins A, B and C. The blank after a heading is thus a matter of each language's
             // text and not something to add for all of them.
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
             // The expected result equals the one for zh, since the name with the region China has
             // no separator of its own and answers with the Chinese text. The row protects that
             // path: if the regional name fell back to some other language, the separator would
             // most likely be a comma and the row would fail. When the separator of zh changes,
             // this row has to follow it.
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
             // Taiwan uses the same enumeration comma as zh and zh_CN, although many of its
             // sentences have words of their own. The comparison cannot tell whether the separator
             // is taken over or written again for zh_TW; it only fixes what the user gets. The
             // three Chinese rows have to agree, so a change to one expected text calls for a look
             // at the other two.
             return QStringList{u"A"_qs, u"B"_qs, u"C"_qs}.join(l.recipientListSeparator());
         },
         u"A、B、C"},
        {u"zh_TW", "custom duration bounds", [](const auto& l) { return l.arrivalDurationLimit(); },
         u"請輸入 1 到 1440 分鐘。"},
        {u"zh_TW", "coordinate bounds with the minus sign", [](const auto& l) { return l.locationInvalid(); },
         u"請輸入 \u221290 到 90 之間的緯度和 \u2212180 到 180 之間的經度。"},
        {u"zh_TW", "relayed SOS head before the text",
         [](const auto& l) {
             // The head is in traditional characters, "從 Ulvoxen 轉發的 SOS", where zh has "从 Ulvoxen
             // 转发的 SOS". The two differ in single characters only and are easily taken for each
             // other, but they are different code points, so the row fails if the simplified head
             // is delivered to Taiwan. The blanks around the Latin words belong to the head; those
             // around the dash come from the join.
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
    // The lambdas stored in the table run here for the first time, one per pass. Each pass depends
    // on its own row only, so the blocks of the languages can be reordered or extended without
    // touching this loop. The rows are taken by const reference, because copying one would also
    // copy its std::function. A failed comparison lets the loop go on; an exception thrown by a
    // row would leave it, and the rows after that one would not be checked.
    for (const FormattedCase& c : cases) {
        // The name is the only thing that decides which language the row sees; nothing here reads
        // the system's locale or sets a global one, so the row's own name is what counts on any
        // machine. The same object then serves everything the row does, including helpers that
        // take the texts as an argument. For a note row this means that the check-in message
        // measured is the one of the row's language, which is why the limits differ from pl to ur.
        const Texts texts = Texts::forLocaleName(QStringView(c.locale));
        // Comparing UTF-16 code units is what makes the lookalikes count: "1.000" against "1,000",
        // U+00A0 against a plain blank, a traditional against a simplified character. Building the
        // expected side as a std::u16string compares contents and gives both sides one type. On
        // failure the message names language and label, such as "ru: note one byte over", while a
        // note row's two values are only "fits" and "refused"; the label is then the quickest way
        // back to the length that was tried.
        EXPECT_EQ(c.call(texts).toStdU16String(), std::u16string(c.expected))
            << QString::fromUtf16(c.locale).toStdString() << ": " << c.what;
    }
}

}  // namespace ulvox::third_group_texts_test
