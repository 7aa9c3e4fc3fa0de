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

struct FormattedCase {
    const char16_t* locale;
    const char* what;
    std::function<QString(const Texts&)> call;
    const char16_t* expected;
};

TEST(SecondGroupTexts, ArgumentsCountsAndNumbersAsEachLanguageWritesThem) {
    const std::vector<FormattedCase> cases{
        // ---- hu id it ja ----
        // ---- end of hu id it ja ----
        // ---- jv ka ko mg ----
        // Javanese names the file before the sender and keeps the full stop after an empty one.
        {u"jv", "incoming file: file first in the call", [](const Texts& l) { return l.notificationFileBody(u"foto.jpg"_qs, u"\u2068Sari\u2069"_qs); },
         u"Lagi nampa foto.jpg saka \u2068Sari\u2069."},
        {u"jv", "incoming file: the arguments swapped", [](const Texts& l) { return l.notificationFileBody(u"\u2068Sari\u2069"_qs, u"foto.jpg"_qs); },
         u"Lagi nampa \u2068Sari\u2069 saka foto.jpg."},
        {u"jv", "incoming file: both empty", [](const Texts& l) { return l.notificationFileBody(QString(), QString()); },
         u"Lagi nampa  saka ."},
        {u"jv", "temporary network: name and size", [](const Texts& l) { return l.hotspotChangeMessage(u"Sari"_qs, u"40 MB"_qs); },
         u"Kanggo ijol berkas 40 MB iki karo Sari, Ulvoxen bisa nganggo Wi-Fi sauntara. Iki bisa medhot sambungan Wi-Fi-mu. Sakwisé kuwi Ulvoxen bakal nyoba mulihake. Pilihan iki mung kanggo berkas lan nalika nerusake pangirimane. Berkas tetep dienkripsi saka pangirim nganti panampa."},
        {u"jv", "introduction: the person of the chat first", [](const Texts& l) { return l.introductionConfirm(u"Ana"_qs, u"Budi"_qs); },
         u"Ana lan Budi saben wong bakal nampa panjaluk. Wong loro bisa pacelathon yen padha nampa."},
        {u"jv", "introduction: the order follows the call", [](const Texts& l) { return l.introductionConfirm(u"Budi"_qs, u"Ana"_qs); },
         u"Budi lan Ana saben wong bakal nampa panjaluk. Wong loro bisa pacelathon yen padha nampa."},
        {u"jv", "request: braces in a name stay", [](const Texts& l) { return l.conversationRequestTitle(u"{name} {1}"_qs); },
         u"{name} {1} kepengin pacelathon karo kowe"},
        {u"jv", "request: empty name", [](const Texts& l) { return l.conversationRequestTitle(QString()); },
         u" kepengin pacelathon karo kowe"},
        {u"jv", "unreachable: empty name", [](const Texts& l) { return l.device_not_reachable(QString()); },
         u" ora bisa dihubungi."},
        {u"jv", "relays: empty list keeps the parentheses", [](const Texts& l) { return l.privateInternetDisclosure(QString()); },
         u"Pesenmu liwat layanan panyalur Internet sing dikelola pihak katelu () miturut aturane dhewe. Dheweke bisa nyimpen pesen sing dienkripsi lan weruh alamat jaringanmu lan wektu pangiriman. Dheweke ora bisa maca pesenmu."},
        {u"jv", "moment: the mode name inserted unchanged", [](const Texts& l) { return l.momentModeRequired(l.sociableModeTitle()); },
         u"Uripake Mode srawung ing Setelan kanggo mbagi momen."},
        {u"jv", "moment: empty mode name keeps the blanks", [](const Texts& l) { return l.momentModeRequired(QString()); },
         u"Uripake  ing Setelan kanggo mbagi momen."},
        {u"jv", "Bluetooth notice: size before limit", [](const Texts& l) { return l.fileNeedsFastLink(u"40 MB"_qs, u"23 KB"_qs); },
         u"Berkas iki 40 MB, dene wates Bluetooth 23 KB. Sambungake piranti loro menyang Wi-Fi sing padha, senajan tanpa internet, banjur coba maneh."},
        {u"jv", "baby monitor advice: empty name keeps the joint", [](const Texts& l) { return l.setupBabyphoneAdvice(QString()); },
         u": gunakake rong piranti karo kontak sing wis diverifikasi."},
        {u"jv", "pack button", [](const Texts& l) { return l.translationSendSize(u"12 MB"_qs); },
         u"Kirim (12 MB)"},
        {u"jv", "step 1 of 4", [](const Texts& l) { return l.onboardingStep(1, 4); },
         u"Langkah 1 saka 4"},
        {u"jv", "step 2 of 4", [](const Texts& l) { return l.onboardingStep(2, 4); },
         u"Langkah 2 saka 4"},
        {u"jv", "step 3 of 4", [](const Texts& l) { return l.onboardingStep(3, 4); },
         u"Langkah 3 saka 4"},
        {u"jv", "step 4 of 4", [](const Texts& l) { return l.onboardingStep(4, 4); },
         u"Langkah 4 saka 4"},
        {u"jv", "age 25 in ASCII digits", [](const Texts& l) { return l.peerAge(25); },
         u"Umur 25 taun"},
        {u"jv", "a three-digit age stands whole", [](const Texts& l) { return l.peerAge(104); },
         u"Umur 104 taun"},
        // Georgian joins the file and the sender with a dash, which stays when both are empty.
        {u"ka", "incoming file: file first in the call", [](const Texts& l) { return l.notificationFileBody(u"foto.jpg"_qs, u"\u2068ნინო\u2069"_qs); },
         u"იღებთ ფაილს foto.jpg — \u2068ნინო\u2069"},
        {u"ka", "incoming file: the arguments swapped", [](const Texts& l) { return l.notificationFileBody(u"\u2068ნინო\u2069"_qs, u"foto.jpg"_qs); },
         u"იღებთ ფაილს \u2068ნინო\u2069 — foto.jpg"},
        {u"ka", "incoming file: both empty", [](const Texts& l) { return l.notificationFileBody(QString(), QString()); },
         u"იღებთ ფაილს  — "},
        {u"ka", "temporary network: name and size", [](const Texts& l) { return l.hotspotChangeMessage(u"ნინო"_qs, u"40 MB"_qs); },
         u"40 MB ზომის ამ ფაილის ნინო-თან გასაცვლელად Ulvoxen-ს შეუძლია დროებითი Wi-Fi ქსელის გამოყენება. ამან შეიძლება თქვენი Wi-Fi კავშირი გაწყვიტოს; აპი შემდეგ მის აღდგენას შეეცდება. ეს არჩევანი მხოლოდ ამ ფაილსა და მის განახლებებზე ვრცელდება. ფაილი ბოლოდან ბოლომდე დაშიფრული რჩება."},
        {u"ka", "introduction: the person of the chat first", [](const Texts& l) { return l.introductionConfirm(u"Ana"_qs, u"Budi"_qs); },
         u"Ana და Budi თითო თხოვნას მიიღებენ. თუ ორივე დათანხმდება, მიმოწერას შეძლებენ."},
        {u"ka", "introduction: the order follows the call", [](const Texts& l) { return l.introductionConfirm(u"Budi"_qs, u"Ana"_qs); },
         u"Budi და Ana თითო თხოვნას მიიღებენ. თუ ორივე დათანხმდება, მიმოწერას შეძლებენ."},
        {u"ka", "request: braces in a name stay", [](const Texts& l) { return l.conversationRequestTitle(u"{name} {1}"_qs); },
         u"{name} {1} გთავაზობთ ჩატს"},
        {u"ka", "request: empty name", [](const Texts& l) { return l.conversationRequestTitle(QString()); },
         u" გთავაზობთ ჩატს"},
        {u"ka", "unreachable: empty name", [](const Texts& l) { return l.device_not_reachable(QString()); },
         u" მიუწვდომელია."},
        {u"ka", "relays: empty list keeps the parentheses", [](const Texts& l) { return l.privateInternetDisclosure(QString()); },
         u"თქვენი შეტყობინებები გაივლის მესამე მხარის () ინტერნეტ-გადამცემ სერვისებს მათი წესების მიხედვით. მათ შეუძლიათ შეინახონ დაშიფრული შეტყობინებები და ნახონ თქვენი ქსელის მისამართი და გაგზავნის დრო. ისინი შეტყობინებებს ვერ წაიკითხავენ."},
        {u"ka", "moment: the mode name inserted unchanged", [](const Texts& l) { return l.momentModeRequired(l.sociableModeTitle()); },
         u"მომენტის გასაზიარებლად პარამეტრებში ჩართეთ სოციალური რეჟიმი."},
        {u"ka", "moment: empty mode name keeps the blanks", [](const Texts& l) { return l.momentModeRequired(QString()); },
         u"მომენტის გასაზიარებლად პარამეტრებში ჩართეთ ."},
        {u"ka", "Bluetooth notice: size before limit", [](const Texts& l) { return l.fileNeedsFastLink(u"40 MB"_qs, u"23 KB"_qs); },
         u"ფაილის ზომაა 40 MB; Bluetooth-ის ლიმიტია 23 KB. ორივე მოწყობილობა ერთ Wi-Fi-ს მიუერთეთ, ინტერნეტის გარეშეც, და ხელახლა სცადეთ."},
        {u"ka", "baby monitor advice: empty name keeps the joint", [](const Texts& l) { return l.setupBabyphoneAdvice(QString()); },
         u": გამოიყენეთ ორი მოწყობილობა დადასტურებულ კონტაქტთან ერთად."},
        {u"ka", "pack button", [](const Texts& l) { return l.translationSendSize(u"12 MB"_qs); },
         u"გაგზავნა (12 MB)"},
        {u"ka", "step 1 of 4", [](const Texts& l) { return l.onboardingStep(1, 4); },
         u"ნაბიჯი 1/4"},
        {u"ka", "step 2 of 4", [](const Texts& l) { return l.onboardingStep(2, 4); },
         u"ნაბიჯი 2/4"},
        {u"ka", "step 3 of 4", [](const Texts& l) { return l.onboardingStep(3, 4); },
         u"ნაბიჯი 3/4"},
        {u"ka", "step 4 of 4", [](const Texts& l) { return l.onboardingStep(4, 4); },
         u"ნაბიჯი 4/4"},
        {u"ka", "age 25 in ASCII digits", [](const Texts& l) { return l.peerAge(25); },
         u"25 წლის"},
        {u"ka", "a three-digit age stands whole", [](const Texts& l) { return l.peerAge(104); },
         u"104 წლის"},
        // Korean names the sender first and writes its particles against the argument.
        {u"ko", "incoming file: file first in the call", [](const Texts& l) { return l.notificationFileBody(u"foto.jpg"_qs, u"\u2068민준\u2069"_qs); },
         u"\u2068민준\u2069님으로부터 foto.jpg 수신 중"},
        {u"ko", "incoming file: the arguments swapped", [](const Texts& l) { return l.notificationFileBody(u"\u2068민준\u2069"_qs, u"foto.jpg"_qs); },
         u"foto.jpg님으로부터 \u2068민준\u2069 수신 중"},
        {u"ko", "incoming file: both empty", [](const Texts& l) { return l.notificationFileBody(QString(), QString()); },
         u"님으로부터  수신 중"},
        {u"ko", "temporary network: name and size", [](const Texts& l) { return l.hotspotChangeMessage(u"민준"_qs, u"40 MB"_qs); },
         u"민준님과 이 40 MB 파일을 주고받기 위해 Ulvoxen이 임시 Wi-Fi 네트워크를 사용할 수 있습니다. Wi-Fi 연결이 끊길 수 있으며, 이후 앱이 복원을 시도합니다. 이 선택은 이 파일과 전송 재개에만 적용됩니다. 파일은 종단 간 암호화된 상태로 유지됩니다."},
        {u"ko", "introduction: the person of the chat first", [](const Texts& l) { return l.introductionConfirm(u"Ana"_qs, u"Budi"_qs); },
         u"Ana 님과 Budi 님에게 각각 요청을 보냅니다. 두 사람 모두 수락하면 대화할 수 있습니다."},
        {u"ko", "introduction: the order follows the call", [](const Texts& l) { return l.introductionConfirm(u"Budi"_qs, u"Ana"_qs); },
         u"Budi 님과 Ana 님에게 각각 요청을 보냅니다. 두 사람 모두 수락하면 대화할 수 있습니다."},
        {u"ko", "request: braces in a name stay", [](const Texts& l) { return l.conversationRequestTitle(u"{name} {1}"_qs); },
         u"{name} {1}님이 대화를 요청합니다"},
        {u"ko", "request: empty name", [](const Texts& l) { return l.conversationRequestTitle(QString()); },
         u"님이 대화를 요청합니다"},
        {u"ko", "unreachable: empty name", [](const Texts& l) { return l.device_not_reachable(QString()); },
         u"에 연결할 수 없습니다."},
        {u"ko", "relays: empty list keeps the parentheses", [](const Texts& l) { return l.privateInternetDisclosure(QString()); },
         u"메시지는 제3자()가 자체 규칙에 따라 운영하는 인터넷 중계 서비스를 거칩니다. 운영자는 암호화된 메시지를 보관하고 네트워크 주소와 전송 시간을 볼 수 있습니다. 메시지 내용은 읽을 수 없습니다."},
        {u"ko", "moment: the mode name inserted unchanged", [](const Texts& l) { return l.momentModeRequired(l.sociableModeTitle()); },
         u"순간을 공유하려면 설정에서 교류 모드를 켜세요."},
        {u"ko", "moment: empty mode name keeps the blanks", [](const Texts& l) { return l.momentModeRequired(QString()); },
         u"순간을 공유하려면 설정에서 를 켜세요."},
        {u"ko", "Bluetooth notice: size before limit", [](const Texts& l) { return l.fileNeedsFastLink(u"40 MB"_qs, u"23 KB"_qs); },
         u"이 파일은 40 MB이며 Bluetooth 한도는 23 KB입니다. 인터넷이 없어도 두 기기를 같은 Wi-Fi에 연결한 후 다시 시도하세요."},
        {u"ko", "baby monitor advice: empty name keeps the joint", [](const Texts& l) { return l.setupBabyphoneAdvice(QString()); },
         u": 본인 확인된 연락처와 두 기기를 사용하세요."},
        {u"ko", "pack button", [](const Texts& l) { return l.translationSendSize(u"12 MB"_qs); },
         u"보내기 (12 MB)"},
        {u"ko", "step 1 of 4", [](const Texts& l) { return l.onboardingStep(1, 4); },
         u"4단계 중 1단계"},
        {u"ko", "step 2 of 4", [](const Texts& l) { return l.onboardingStep(2, 4); },
         u"4단계 중 2단계"},
        {u"ko", "step 3 of 4", [](const Texts& l) { return l.onboardingStep(3, 4); },
         u"4단계 중 3단계"},
        {u"ko", "step 4 of 4", [](const Texts& l) { return l.onboardingStep(4, 4); },
         u"4단계 중 4단계"},
        {u"ko", "age 25 in ASCII digits", [](const Texts& l) { return l.peerAge(25); },
         u"25세"},
        {u"ko", "a three-digit age stands whole", [](const Texts& l) { return l.peerAge(104); },
         u"104세"},
        // Malagasy puts the size of the file first in the Bluetooth notice.
        {u"mg", "incoming file: file first in the call", [](const Texts& l) { return l.notificationFileBody(u"foto.jpg"_qs, u"\u2068Rabe\u2069"_qs); },
         u"Mandray ny rakitra foto.jpg avy amin'i \u2068Rabe\u2069"},
        {u"mg", "incoming file: the arguments swapped", [](const Texts& l) { return l.notificationFileBody(u"\u2068Rabe\u2069"_qs, u"foto.jpg"_qs); },
         u"Mandray ny rakitra \u2068Rabe\u2069 avy amin'i foto.jpg"},
        {u"mg", "incoming file: both empty", [](const Texts& l) { return l.notificationFileBody(QString(), QString()); },
         u"Mandray ny rakitra  avy amin'i "},
        {u"mg", "temporary network: name and size", [](const Texts& l) { return l.hotspotChangeMessage(u"Rabe"_qs, u"40 MB"_qs); },
         u"Mba hifanakalozana ity rakitra 40 MB ity amin'i Rabe, afaka mampiasa tambajotra Wi-Fi vetivety ny Ulvoxen. Mety hanapaka ny fifandraisanao Wi-Fi izany; hanandrana hamerina azy avy eo ny fampiharana. Ho an'ity rakitra ity sy ny fanohizana azy ihany io safidy io. Mijanona voafono hatramin'ny mpandefa ka hatramin'ny mpandray ny rakitra."},
        {u"mg", "introduction: the person of the chat first", [](const Texts& l) { return l.introductionConfirm(u"Ana"_qs, u"Budi"_qs); },
         u"Samy hahazo fangatahana i Ana sy i Budi. Afaka mifampiresaka izy ireo raha samy manaiky."},
        {u"mg", "introduction: the order follows the call", [](const Texts& l) { return l.introductionConfirm(u"Budi"_qs, u"Ana"_qs); },
         u"Samy hahazo fangatahana i Budi sy i Ana. Afaka mifampiresaka izy ireo raha samy manaiky."},
        {u"mg", "request: braces in a name stay", [](const Texts& l) { return l.conversationRequestTitle(u"{name} {1}"_qs); },
         u"Te hiresaka aminao i {name} {1}"},
        {u"mg", "request: empty name", [](const Texts& l) { return l.conversationRequestTitle(QString()); },
         u"Te hiresaka aminao i "},
        {u"mg", "unreachable: empty name", [](const Texts& l) { return l.device_not_reachable(QString()); },
         u"Tsy azo tratrarina i ."},
        {u"mg", "relays: empty list keeps the parentheses", [](const Texts& l) { return l.privateInternetDisclosure(QString()); },
         u"Mandalo amin’ny tolotra mpampita amin’ny Internet tantanan’ny antoko hafa () araka ny fitsipiny ny hafatrao. Afaka mitahiry ny hafatrao voaaro amin’ny fanafenana izy ireo ary mahita ny adiresin’ny tambajotranao sy ny fotoana nandefasanao azy. Tsy afaka mamaky ny hafatrao izy ireo."},
        {u"mg", "moment: the mode name inserted unchanged", [](const Texts& l) { return l.momentModeRequired(l.sociableModeTitle()); },
         u"Alefaso ao amin’ny fikirana ny Fomba fifaneraserana mba hizarana fotoana iray."},
        {u"mg", "moment: empty mode name keeps the blanks", [](const Texts& l) { return l.momentModeRequired(QString()); },
         u"Alefaso ao amin’ny fikirana ny  mba hizarana fotoana iray."},
        {u"mg", "Bluetooth notice: size before limit", [](const Texts& l) { return l.fileNeedsFastLink(u"40 MB"_qs, u"23 KB"_qs); },
         u"40 MB ity rakitra ity; 23 KB ny fetran'ny Bluetooth. Ampifandraiso amin'ny Wi-Fi iray ihany ireo fitaovana roa, na dia tsy misy Internet aza, dia andramo indray."},
        {u"mg", "baby monitor advice: empty name keeps the joint", [](const Texts& l) { return l.setupBabyphoneAdvice(QString()); },
         u": mampiasà fitaovana roa miaraka amin’olona voamarina."},
        {u"mg", "pack button", [](const Texts& l) { return l.translationSendSize(u"12 MB"_qs); },
         u"Alefaso (12 MB)"},
        {u"mg", "step 1 of 4", [](const Texts& l) { return l.onboardingStep(1, 4); },
         u"Dingana 1 amin'ny 4"},
        {u"mg", "step 2 of 4", [](const Texts& l) { return l.onboardingStep(2, 4); },
         u"Dingana 2 amin'ny 4"},
        {u"mg", "step 3 of 4", [](const Texts& l) { return l.onboardingStep(3, 4); },
         u"Dingana 3 amin'ny 4"},
        {u"mg", "step 4 of 4", [](const Texts& l) { return l.onboardingStep(4, 4); },
         u"Dingana 4 amin'ny 4"},
        {u"mg", "age 25 in ASCII digits", [](const Texts& l) { return l.peerAge(25); },
         u"25 taona"},
        {u"mg", "a three-digit age stands whole", [](const Texts& l) { return l.peerAge(104); },
         u"104 taona"},
        // ---- end of jv ka ko mg ----
        // ---- mr ms my nb ----
        // ---- end of mr ms my nb ----
        // ---- ne nl pa pa_Arab ----
        // ---- end of ne nl pa pa_Arab ----
    };
    for (const FormattedCase& c : cases) {
        const Texts texts = Texts::forLocaleName(QStringView(c.locale));
        EXPECT_EQ(c.call(texts).toStdU16String(), std::u16string(c.expected))
            << QString::fromUtf16(c.locale).toStdString() << ": " << c.what;
    }
}

}  // namespace ulvox::second_group_texts_test
