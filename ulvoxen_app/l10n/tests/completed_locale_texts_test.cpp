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
