// The second group's languages as a user meets them while their files are still being
// written: each one is reached by name, its messages insert their arguments
// in the language's own order and digits, and its counts choose the form
// the language's rule selects.
#include "ulvoxen_app/l10n/app_localizations.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace ulvox::second_group_texts_test {

using Texts = ::ulvox::AppLocalizations;

// One row of the table: a language, a label, the message to build and the exact text it must give.
// It is an aggregate, so each row fills the fields by position in the declared order. The language
// and the expected text have the same type, so exchanging those two fields here would still
// compile and make the rows read wrongly. The struct sits in a namespace of its own because
// another test defines a type of the same name, and two different definitions under one qualified
// name would break the one-definition rule.
struct FormattedCase {
    // The name the texts are looked up by, as a zero-terminated UTF-16 literal. Only the pointer
    // is stored, which is enough because a string literal lives as long as the program.
    // Neighbouring rows repeat the name instead of inheriting it, so a row can be moved or removed
    // without changing the language of another. It must not be null, since the loop reads it up to
    // its terminator.
    const char16_t* locale;
    // Says what the row checks and plays no part in the check itself. It is a narrow string
    // because it goes straight into the failure message. The labels repeat from language to
    // language, such as "first-run step 1 of 4" in mr, ms, my and nb, so a row is identified by
    // language and label together.
    const char* what;
    // Builds the message when the loop hands it the texts of the row's language. The rows give
    // generic lambdas whose parameter type is deduced as Texts, and std::function brings these
    // different closure types into one field. The parameter is a const reference, so a row can
    // only call const members of Texts. Arguments are written inside the lambda in the order of
    // the method's parameters, not in the order of the sentence: the file goes before the sender
    // even for mr, where the sender is read first.
    std::function<QString(const Texts&)> call;
    // The full text, compared to the last character. Pieces of a long text are joined by the
    // compiler with nothing between them, so the blank at the end of a piece belongs to the
    // sentence. Two blanks in a row are meant as well: with an empty mode, ms gives "Hidupkan
    // dalam Tetapan", one blank from each side of the empty argument. Tidying such a literal makes
    // its row fail. U+2068 and U+2069 are written as escapes because they are invisible in an
    // editor.
    const char16_t* expected;
};

// Runs the same sixteen checks for mr, ms, my and nb. The swapped file row shows that a place in
// the text belongs to a parameter and not to what the value looks like: for ms, ("photo.jpg", Ana)
// gives "Menerima photo.jpg daripada Ana", and (Ana, "photo.jpg") gives "Menerima Ana daripada
// photo.jpg". The isolates around Ana come in with the argument and go out unchanged, while
// photo.jpg, passed without them, gets none. A name "{name} {1}" must come out as typed, so
// inserted text may not be expanded as a placeholder in its turn.
TEST(SecondGroupTexts, ArgumentsCountsAndNumbersAsEachLanguageWritesThem) {
    // Filling the table only stores the lambdas; no message is built until the loop runs. The
    // vector copies its rows out of the initializer list, so whatever a lambda captures would have
    // to be copyable. For the steps, 1, 2 and 3 of 4 reveal exchanged numbers, which 4 of 4
    // cannot: mr names the total first and gives "एकूण 4 पैकी टप्पा 1" for (1, 4), while nb gives
    // "Trinn 1 av 4" for the same call.
    const std::vector<FormattedCase> cases{
        // ---- hu id it ja ----
        // ---- end of hu id it ja ----
        // ---- jv ka ko mg ----
        // ---- end of jv ka ko mg ----
        // ---- mr ms my nb ----
        // The sender stands before the file in mr and my and after it in ms and
        // nb, the name before the size in mr and my; the introduced person comes
        // first everywhere. Ages and steps are ASCII digits also in Marathi and
        // Burmese, whose fixed texts write their own digits.
        // mr
        {u"mr", "file body: file, then sender",
         [](const auto& l) { return l.notificationFileBody(u"photo.jpg"_qs, u"\u2068Ana\u2069"_qs); },
         u"\u2068Ana\u2069 यांच्याकडून photo.jpg प्राप्त होत आहे"},
        {u"mr", "file body: swapped arguments swap in the text",
         [](const auto& l) { return l.notificationFileBody(u"\u2068Ana\u2069"_qs, u"photo.jpg"_qs); },
         u"photo.jpg यांच्याकडून \u2068Ana\u2069 प्राप्त होत आहे"},
        {u"mr", "temporary network: name, then size",
         [](const auto& l) { return l.hotspotChangeMessage(u"\u2068Ana\u2069"_qs, u"40 MB"_qs); },
         u"\u2068Ana\u2069 सोबत 40 MB आकाराची ही फाइल देवाणघेवाण करण्यासाठी Ulvoxen तात्पुरते Wi-Fi नेटवर्क वापरू शकते. यामुळे तुमचे "
         u"Wi-Fi कनेक्शन खंडित होऊ शकते; ॲप नंतर ते पूर्ववत करण्याचा प्रयत्न करेल. ही निवड फक्त या फाइलसाठी आणि तिचे हस्तांतरण पुन्हा सुरू "
         u"करण्यासाठी आहे. फाइल एंड-टू-एंड एन्क्रिप्टेड राहते."},
        {u"mr", "introduction: the introduced person first",
         [](const auto& l) { return l.introductionConfirm(u"\u2068Ana\u2069"_qs, u"\u2068Bo\u2069"_qs); },
         u"\u2068Ana\u2069 आणि \u2068Bo\u2069 या दोघांनाही एक विनंती मिळेल. दोघांनी स्वीकारल्यास ते बोलू शकतील."},
        {u"mr", "request title, empty name keeps its blanks",
         [](const auto& l) { return l.conversationRequestTitle(QString()); }, u" यांना तुमच्याशी बोलायचे आहे"},
        {u"mr", "unreachable, empty name keeps its blanks",
         [](const auto& l) { return l.device_not_reachable(QString()); }, u" पोहोचण्यायोग्य नाही."},
        {u"mr", "relay operators, empty text leaves the parentheses",
         [](const auto& l) { return l.privateInternetDisclosure(QString()); },
         u"तुमचे संदेश तृतीय पक्ष () चालवत असलेल्या इंटरनेट रिले सेवांमधून त्यांच्या नियमांनुसार जातात. ते तुमचे कूटबद्ध संदेश साठवू शकतात आणि "
         u"तुमचा नेटवर्क पत्ता व पाठवण्याच्या वेळा पाहू शकतात. ते तुमचे संदेश वाचू शकत नाहीत."},
        {u"mr", "mode required, empty mode keeps its blanks",
         [](const auto& l) { return l.momentModeRequired(QString()); }, u"क्षण शेअर करण्यासाठी सेटिंग्जमध्ये  सुरू करा."},
        {u"mr", "baby monitor advice, empty name begins with the joint",
         [](const auto& l) { return l.setupBabyphoneAdvice(QString()); }, u": पडताळलेल्या संपर्कासोबत दोन उपकरणे वापरा."},
        {u"mr", "braces in a name stay as they are",
         [](const auto& l) { return l.conversationConnectTitle(u"{name} {1}"_qs); }, u"{name} {1} यांच्याशी जोडा"},
        {u"mr", "first-run step 1 of 4", [](const auto& l) { return l.onboardingStep(1, 4); }, u"एकूण 4 पैकी टप्पा 1"},
        {u"mr", "first-run step 2 of 4", [](const auto& l) { return l.onboardingStep(2, 4); }, u"एकूण 4 पैकी टप्पा 2"},
        {u"mr", "first-run step 3 of 4", [](const auto& l) { return l.onboardingStep(3, 4); }, u"एकूण 4 पैकी टप्पा 3"},
        {u"mr", "first-run step 4 of 4", [](const auto& l) { return l.onboardingStep(4, 4); }, u"एकूण 4 पैकी टप्पा 4"},
        {u"mr", "age 25 in ASCII digits", [](const auto& l) { return l.peerAge(25); }, u"वय: 25 वर्षे"},
        {u"mr", "a three-digit age stands whole", [](const auto& l) { return l.peerAge(104); }, u"वय: 104 वर्षे"},
        // ms
        {u"ms", "file body: file, then sender",
         [](const auto& l) { return l.notificationFileBody(u"photo.jpg"_qs, u"\u2068Ana\u2069"_qs); },
         u"Menerima photo.jpg daripada \u2068Ana\u2069"},
        {u"ms", "file body: swapped arguments swap in the text",
         [](const auto& l) { return l.notificationFileBody(u"\u2068Ana\u2069"_qs, u"photo.jpg"_qs); },
         u"Menerima \u2068Ana\u2069 daripada photo.jpg"},
        {u"ms", "temporary network: name, then size",
         [](const auto& l) { return l.hotspotChangeMessage(u"\u2068Ana\u2069"_qs, u"40 MB"_qs); },
         u"Untuk menukar fail 40 MB ini dengan \u2068Ana\u2069, Ulvoxen boleh menggunakan rangkaian Wi-Fi sementara. "
         u"Ini mungkin mengganggu sambungan Wi-Fi anda; ia akan cuba memulihkannya selepas itu. Pilihan ini hanya "
         u"meliputi fail ini dan penyambungan semulanya. Fail kekal disulitkan hujung ke hujung."},
        {u"ms", "introduction: the introduced person first",
         [](const auto& l) { return l.introductionConfirm(u"\u2068Ana\u2069"_qs, u"\u2068Bo\u2069"_qs); },
         u"\u2068Ana\u2069 dan \u2068Bo\u2069 masing-masing akan menerima permintaan. Mereka boleh berbual jika "
         u"kedua-duanya menerima."},
        {u"ms", "request title, empty name keeps its blanks",
         [](const auto& l) { return l.conversationRequestTitle(QString()); }, u" ingin berbual dengan anda"},
        {u"ms", "unreachable, empty name keeps its blanks",
         [](const auto& l) { return l.device_not_reachable(QString()); }, u" tidak dapat dihubungi."},
        {u"ms", "relay operators, empty text leaves the parentheses",
         [](const auto& l) { return l.privateInternetDisclosure(QString()); },
         u"Mesej anda melalui perkhidmatan perantara internet yang dikendalikan pihak ketiga () mengikut peraturan "
         u"mereka. Mereka boleh menyimpan mesej yang disulitkan dan melihat alamat rangkaian serta waktu penghantaran "
         u"anda. Mereka tidak boleh membaca mesej anda."},
        {u"ms", "mode required, empty mode keeps its blanks",
         [](const auto& l) { return l.momentModeRequired(QString()); },
         u"Hidupkan  dalam Tetapan untuk berkongsi detik."},
        {u"ms", "baby monitor advice, empty name begins with the joint",
         [](const auto& l) { return l.setupBabyphoneAdvice(QString()); },
         u": gunakan dua peranti dengan kenalan yang disahkan."},
        {u"ms", "braces in a name stay as they are",
         [](const auto& l) { return l.conversationConnectTitle(u"{name} {1}"_qs); }, u"Bersambung dengan {name} {1}"},
        {u"ms", "first-run step 1 of 4", [](const auto& l) { return l.onboardingStep(1, 4); }, u"Langkah 1 daripada 4"},
        {u"ms", "first-run step 2 of 4", [](const auto& l) { return l.onboardingStep(2, 4); }, u"Langkah 2 daripada 4"},
        {u"ms", "first-run step 3 of 4", [](const auto& l) { return l.onboardingStep(3, 4); }, u"Langkah 3 daripada 4"},
        {u"ms", "first-run step 4 of 4", [](const auto& l) { return l.onboardingStep(4, 4); }, u"Langkah 4 daripada 4"},
        {u"ms", "age 25 in ASCII digits", [](const auto& l) { return l.peerAge(25); }, u"25 tahun"},
        {u"ms", "a three-digit age stands whole", [](const auto& l) { return l.peerAge(104); }, u"104 tahun"},
        // my
        {u"my", "file body: file, then sender",
         [](const auto& l) { return l.notificationFileBody(u"photo.jpg"_qs, u"\u2068Ana\u2069"_qs); },
         u"\u2068Ana\u2069 ထံမှ photo.jpg ကို လက်ခံနေသည်"},
        {u"my", "file body: swapped arguments swap in the text",
         [](const auto& l) { return l.notificationFileBody(u"\u2068Ana\u2069"_qs, u"photo.jpg"_qs); },
         u"photo.jpg ထံမှ \u2068Ana\u2069 ကို လက်ခံနေသည်"},
        {u"my", "temporary network: name, then size",
         [](const auto& l) { return l.hotspotChangeMessage(u"\u2068Ana\u2069"_qs, u"40 MB"_qs); },
         u"\u2068Ana\u2069 နှင့် 40 MB ဖိုင်ကို ဖလှယ်ရန် Ulvoxen က ယာယီ Wi-Fi ကွန်ရက်ကို သုံးနိုင်သည်။ သင့် Wi-Fi ချိတ်ဆက်မှု ခဏပြတ်နိုင်ပြီး နောက်တွင် "
         u"ပြန်ထားရန် ကြိုးစားမည်။ ဤရွေးချယ်မှုသည် ဤဖိုင်နှင့် ၎င်းကို ပြန်ပို့ဆက်ခြင်းအတွက်သာ ဖြစ်သည်။ ဖိုင်ကို အစမှအဆုံး ကုဒ်ဝှက်ထားဆဲ ဖြစ်သည်။"},
        {u"my", "introduction: the introduced person first",
         [](const auto& l) { return l.introductionConfirm(u"\u2068Ana\u2069"_qs, u"\u2068Bo\u2069"_qs); },
         u"\u2068Ana\u2069 နှင့် \u2068Bo\u2069 တို့ တောင်းဆိုချက်တစ်ခုစီ ရရှိမည်။ နှစ်ဦးလုံး လက်ခံလျှင် စကားပြောနိုင်မည်။"},
        {u"my", "request title, empty name keeps its blanks",
         [](const auto& l) { return l.conversationRequestTitle(QString()); }, u" က သင်နှင့် စကားပြောလိုသည်"},
        {u"my", "unreachable, empty name keeps its blanks",
         [](const auto& l) { return l.device_not_reachable(QString()); }, u" ကို လောလောဆယ် ဆက်သွယ်၍ မရပါ။"},
        {u"my", "relay operators, empty text leaves the parentheses",
         [](const auto& l) { return l.privateInternetDisclosure(QString()); },
         u"သင့်စာများသည် ပြင်ပအဖွဲ့များ () က ၎င်းတို့၏ စည်းမျဉ်းများအတိုင်း လည်ပတ်သော အင်တာနက် လက်ဆင့်ကမ်းဝန်ဆောင်မှုများကို ဖြတ်သန်းသည်။ ၎င်းတို့သည် "
         u"ကုဒ်ဝှက်ထားသော သင့်စာများကို သိမ်းထားနိုင်ပြီး သင့်ကွန်ရက်လိပ်စာနှင့် ပို့ချိန်ကို မြင်နိုင်သည်။ သင့်စာများကို ဖတ်နိုင်ခြင်းမရှိပါ။"},
        {u"my", "mode required, empty mode keeps its blanks",
         [](const auto& l) { return l.momentModeRequired(QString()); }, u"အခိုက်အတန့်တစ်ခု မျှဝေရန် ဆက်တင်များတွင်  ကို ဖွင့်ပါ။"},
        {u"my", "baby monitor advice, empty name begins with the joint",
         [](const auto& l) { return l.setupBabyphoneAdvice(QString()); }, u" — အတည်ပြုထားသော အဆက်အသွယ်နှင့် စက်နှစ်လုံးကို အသုံးပြုပါ။"},
        {u"my", "braces in a name stay as they are",
         [](const auto& l) { return l.conversationConnectTitle(u"{name} {1}"_qs); }, u"{name} {1} နှင့် ချိတ်ဆက်ရန်"},
        {u"my", "first-run step 1 of 4", [](const auto& l) { return l.onboardingStep(1, 4); }, u"အဆင့် 1 / 4"},
        {u"my", "first-run step 2 of 4", [](const auto& l) { return l.onboardingStep(2, 4); }, u"အဆင့် 2 / 4"},
        {u"my", "first-run step 3 of 4", [](const auto& l) { return l.onboardingStep(3, 4); }, u"အဆင့် 3 / 4"},
        {u"my", "first-run step 4 of 4", [](const auto& l) { return l.onboardingStep(4, 4); }, u"အဆင့် 4 / 4"},
        {u"my", "age 25 in ASCII digits", [](const auto& l) { return l.peerAge(25); }, u"အသက် 25 နှစ်"},
        {u"my", "a three-digit age stands whole", [](const auto& l) { return l.peerAge(104); }, u"အသက် 104 နှစ်"},
        // nb
        {u"nb", "file body: file, then sender",
         [](const auto& l) { return l.notificationFileBody(u"photo.jpg"_qs, u"\u2068Ana\u2069"_qs); },
         u"Mottar photo.jpg fra \u2068Ana\u2069"},
        {u"nb", "file body: swapped arguments swap in the text",
         [](const auto& l) { return l.notificationFileBody(u"\u2068Ana\u2069"_qs, u"photo.jpg"_qs); },
         u"Mottar \u2068Ana\u2069 fra photo.jpg"},
        {u"nb", "temporary network: name, then size",
         [](const auto& l) { return l.hotspotChangeMessage(u"\u2068Ana\u2069"_qs, u"40 MB"_qs); },
         u"For å utveksle denne filen på 40 MB med \u2068Ana\u2069 kan Ulvoxen bruke et midlertidig Wi-Fi-nettverk. "
         u"Det kan avbryte Wi-Fi-tilkoblingen din; appen prøver å gjenopprette den etterpå. Valget gjelder bare denne "
         u"filen og når den gjenopptas. Filen forblir ende-til-ende-kryptert."},
        {u"nb", "introduction: the introduced person first",
         [](const auto& l) { return l.introductionConfirm(u"\u2068Ana\u2069"_qs, u"\u2068Bo\u2069"_qs); },
         u"\u2068Ana\u2069 og \u2068Bo\u2069 får hver sin forespørsel. De kan snakke sammen hvis begge godtar."},
        {u"nb", "request title, empty name keeps its blanks",
         [](const auto& l) { return l.conversationRequestTitle(QString()); }, u" vil chatte med deg"},
        {u"nb", "unreachable, empty name keeps its blanks",
         [](const auto& l) { return l.device_not_reachable(QString()); }, u" kan ikke nås."},
        {u"nb", "relay operators, empty text leaves the parentheses",
         [](const auto& l) { return l.privateInternetDisclosure(QString()); },
         u"Meldingene dine går gjennom internett-reléer som drives av tredjeparter () etter deres egne regler. De kan "
         u"lagre de krypterte meldingene dine og se nettverksadressen din og når du sender. De kan ikke lese "
         u"meldingene dine."},
        {u"nb", "mode required, empty mode keeps its blanks",
         [](const auto& l) { return l.momentModeRequired(QString()); },
         u"Slå på  i innstillingene for å dele et øyeblikk."},
        {u"nb", "baby monitor advice, empty name begins with the joint",
         [](const auto& l) { return l.setupBabyphoneAdvice(QString()); },
         u": bruk to enheter med en bekreftet kontakt."},
        {u"nb", "braces in a name stay as they are",
         [](const auto& l) { return l.conversationConnectTitle(u"{name} {1}"_qs); }, u"Koble til {name} {1}"},
        {u"nb", "first-run step 1 of 4", [](const auto& l) { return l.onboardingStep(1, 4); }, u"Trinn 1 av 4"},
        {u"nb", "first-run step 2 of 4", [](const auto& l) { return l.onboardingStep(2, 4); }, u"Trinn 2 av 4"},
        {u"nb", "first-run step 3 of 4", [](const auto& l) { return l.onboardingStep(3, 4); }, u"Trinn 3 av 4"},
        {u"nb", "first-run step 4 of 4", [](const auto& l) { return l.onboardingStep(4, 4); }, u"Trinn 4 av 4"},
        {u"nb", "age 25 in ASCII digits", [](const auto& l) { return l.peerAge(25); }, u"25 år"},
        {u"nb", "a three-digit age stands whole", [](const auto& l) { return l.peerAge(104); }, u"104 år"},
        // ---- end of mr ms my nb ----
        // ---- ne nl pa pa_Arab ----
        // ---- end of ne nl pa pa_Arab ----
    };
    // The rows are independent of one another, so their order has no influence on the result and
    // serves the reader alone. The reference avoids copying the std::function of each row. A text
    // that differs does not end the loop, so one run lists the differing rows of all languages
    // together.
    for (const FormattedCase& c : cases) {
        // The texts are looked up anew for each row, so nothing carries over from the row before,
        // even when the language is the same. The view takes its length from the terminating zero
        // and owns nothing; it points into a literal and therefore cannot dangle. The object is
        // const, which matches the const reference the row's lambda takes.
        const Texts texts = Texts::forLocaleName(QStringView(c.locale));
        // Both sides become std::u16string, so the characters are compared by UTF-16 code unit: a
        // different kind of blank, an absent isolate or another way to compose an accented letter
        // counts as a difference. EXPECT_EQ records a failure and goes on, where ASSERT_EQ would
        // leave the test at the first one. The text after << is built only on failure and names
        // the row, for example "mr: age 25 in ASCII digits"; the language name is converted to
        // UTF-8 for it.
        EXPECT_EQ(c.call(texts).toStdU16String(), std::u16string(c.expected))
            << QString::fromUtf16(c.locale).toStdString() << ": " << c.what;
    }
}

}  // namespace ulvox::second_group_texts_test
