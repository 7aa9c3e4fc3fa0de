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
             return sosRecipientsLine(l, false, {u"\u2068A\u2069"_qs, u"\u2068B\u2069"_qs, u"\u2068C\u2069"_qs});
         },
         u"Получатели: \u2068A\u2069, \u2068B\u2069, \u2068C\u2069"},
        {u"pt", "SOS recipients A, B and C",
         [](const Texts& l) {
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
        // ---- end of ur vi zh zh_CN zh_TW ----
    };
    for (const FormattedCase& c : cases) {
        const Texts texts = Texts::forLocaleName(QStringView(c.locale));
        EXPECT_EQ(c.call(texts).toStdU16String(), std::u16string(c.expected))
            << QString::fromUtf16(c.locale).toStdString() << ": " << c.what;
    }
}

}  // namespace ulvox::third_group_texts_test
