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
        // Hungarian puts the size before the name, and the file before its sender.
        {u"hu", "file notification, the file then the sender",
         [](const Texts& l) { return l.notificationFileBody(u"kép.jpg"_qs, u"\u2068Anna\u2069"_qs); },
         u"kép.jpg fogadása tőle: \u2068Anna\u2069"},
        {u"hu", "file notification, arguments swapped",
         [](const Texts& l) { return l.notificationFileBody(u"\u2068Anna\u2069"_qs, u"kép.jpg"_qs); },
         u"\u2068Anna\u2069 fogadása tőle: kép.jpg"},
        {u"hu", "temporary network, the name then the size",
         [](const Texts& l) { return l.hotspotChangeMessage(u"\u2068Anna\u2069"_qs, u"40 MB"_qs); },
         u"Ahhoz, hogy ezt a(z) 40 MB méretű fájlt kicseréld \u2068Anna\u2069 felhasználóval, a Ulvoxen ideiglenes "
         u"Wi-Fi-hálózatot használhat. Ez megszakíthatja a Wi-Fi-kapcsolatodat; az alkalmazás utána megpróbálja "
         u"visszaállítani. A választás csak erre a fájlra és folytatásaira vonatkozik. A fájl végponttól végpontig "
         u"titkosított marad."},
        {u"hu", "introduction, the person introduced first",
         [](const Texts& l) { return l.introductionConfirm(u"\u2068Anna\u2069"_qs, u"\u2068Béla\u2069"_qs); },
         u"\u2068Anna\u2069 és \u2068Béla\u2069 is kap egy-egy kérést. Akkor beszélgethetnek, ha mindketten "
         u"elfogadják."},
        {u"hu", "introduction, the other way round",
         [](const Texts& l) { return l.introductionConfirm(u"\u2068Béla\u2069"_qs, u"\u2068Anna\u2069"_qs); },
         u"\u2068Béla\u2069 és \u2068Anna\u2069 is kap egy-egy kérést. Akkor beszélgethetnek, ha mindketten "
         u"elfogadják."},
        {u"hu", "first-run step 1 of 4", [](const Texts& l) { return l.onboardingStep(1, 4); }, u"1/4. lépés"},
        {u"hu", "first-run step 2 of 4", [](const Texts& l) { return l.onboardingStep(2, 4); }, u"2/4. lépés"},
        {u"hu", "first-run step 3 of 4", [](const Texts& l) { return l.onboardingStep(3, 4); }, u"3/4. lépés"},
        {u"hu", "first-run step 4 of 4", [](const Texts& l) { return l.onboardingStep(4, 4); }, u"4/4. lépés"},
        {u"hu", "age 25 in ASCII digits", [](const Texts& l) { return l.peerAge(25); }, u"25 éves"},
        {u"hu", "a three-digit age stands whole", [](const Texts& l) { return l.peerAge(105); }, u"105 éves"},
        {u"hu", "braces in a name are not substituted again",
         [](const Texts& l) { return l.verifyPersonTitle(u"{name}"_qs); }, u"{name} ellenőrzése"},
        {u"hu", "a name that looks like a placeholder",
         [](const Texts& l) { return l.conversationChooseNearby(u"{1}"_qs); },
         u"Válassza ki {1} nevét a listából, hogy újra beszélgetést kezdeményezzen."},
        {u"hu", "an empty name keeps the blanks", [](const Texts& l) { return l.device_not_reachable(QString()); },
         u" nem érhető el."},
        {u"hu", "an empty name keeps the blanks", [](const Texts& l) { return l.conversationRequestTitle(QString()); },
         u" csevegni szeretne veled"},
        {u"hu", "an empty size keeps the blanks", [](const Texts& l) { return l.fileLimitForDevice(QString()); },
         u"Ezen az eszközön a fájlméret korlátja ."},
        {u"hu", "empty relays leave the parentheses",
         [](const Texts& l) { return l.privateInternetDisclosure(QString()); },
         u"Üzeneteid külső szolgáltatók () internetes továbbítóin haladnak át, a szolgáltatók saját szabályai szerint. "
         u"Megőrizhetik titkosított üzeneteidet, és láthatják hálózati címedet és a küldés időpontjait. Az üzeneteidet "
         u"nem olvashatják."},
        {u"hu", "an empty feature name leaves the joint",
         [](const Texts& l) { return l.setupBabyphoneAdvice(QString()); },
         u": használj két készüléket egy ellenőrzött kapcsolattal."},
        {u"hu", "file and Bluetooth sizes",
         [](const Texts& l) { return l.fileNeedsFastLink(u"40 MB"_qs, u"23 KB"_qs); },
         u"A fájl mérete 40 MB; a Bluetooth korlátja 23 KB. Csatlakoztasd mindkét eszközt ugyanahhoz a Wi-Fi-hez, akár "
         u"internet nélkül is, majd próbáld újra."},
        {u"hu", "send a pack", [](const Texts& l) { return l.translationSendSize(u"12 MB"_qs); }, u"Küldés (12 MB)"},
        {u"hu", "the mode named by the same catalogue",
         [](const Texts& l) { return l.momentModeRequired(l.sociableModeTitle()); },
         u"Pillanat megosztásához kapcsold be a Társasági mód lehetőséget a beállításokban."},
        {u"hu", "the byte limit grouped as the language does", [](const Texts& l) { return l.messageTooLong(); },
         u"Túl hosszú üzenet (legfeljebb 12 000 UTF-8 bájt)."},
        {u"hu", "an ongoing step ends with one ellipsis", [](const Texts& l) { return l.startupOpening(); },
         u"Az Ulvoxen megnyitása…"},
        // Indonesian puts the size before the name, and the file before its sender.
        {u"id", "file notification, the file then the sender",
         [](const Texts& l) { return l.notificationFileBody(u"foto.jpg"_qs, u"\u2068Budi\u2069"_qs); },
         u"Menerima foto.jpg dari \u2068Budi\u2069"},
        {u"id", "file notification, arguments swapped",
         [](const Texts& l) { return l.notificationFileBody(u"\u2068Budi\u2069"_qs, u"foto.jpg"_qs); },
         u"Menerima \u2068Budi\u2069 dari foto.jpg"},
        {u"id", "temporary network, the name then the size",
         [](const Texts& l) { return l.hotspotChangeMessage(u"\u2068Budi\u2069"_qs, u"40 MB"_qs); },
         u"Untuk bertukar berkas 40 MB ini dengan \u2068Budi\u2069, Ulvoxen dapat memakai jaringan Wi-Fi sementara. "
         u"Sambungan Wi-Fi Anda mungkin terputus; aplikasi akan mencoba memulihkannya setelah itu. Pilihan ini hanya "
         u"berlaku untuk berkas ini dan kelanjutan transfernya. Berkas tetap terenkripsi dari ujung ke ujung."},
        {u"id", "introduction, the person introduced first",
         [](const Texts& l) { return l.introductionConfirm(u"\u2068Budi\u2069"_qs, u"\u2068Sari\u2069"_qs); },
         u"\u2068Budi\u2069 dan \u2068Sari\u2069 masing-masing akan menerima permintaan. Mereka dapat mengobrol jika "
         u"keduanya menerima."},
        {u"id", "introduction, the other way round",
         [](const Texts& l) { return l.introductionConfirm(u"\u2068Sari\u2069"_qs, u"\u2068Budi\u2069"_qs); },
         u"\u2068Sari\u2069 dan \u2068Budi\u2069 masing-masing akan menerima permintaan. Mereka dapat mengobrol jika "
         u"keduanya menerima."},
        {u"id", "first-run step 1 of 4", [](const Texts& l) { return l.onboardingStep(1, 4); }, u"Langkah 1 dari 4"},
        {u"id", "first-run step 2 of 4", [](const Texts& l) { return l.onboardingStep(2, 4); }, u"Langkah 2 dari 4"},
        {u"id", "first-run step 3 of 4", [](const Texts& l) { return l.onboardingStep(3, 4); }, u"Langkah 3 dari 4"},
        {u"id", "first-run step 4 of 4", [](const Texts& l) { return l.onboardingStep(4, 4); }, u"Langkah 4 dari 4"},
        {u"id", "age 25 in ASCII digits", [](const Texts& l) { return l.peerAge(25); }, u"Usia 25 tahun"},
        {u"id", "a three-digit age stands whole", [](const Texts& l) { return l.peerAge(105); }, u"Usia 105 tahun"},
        {u"id", "braces in a name are not substituted again",
         [](const Texts& l) { return l.verifyPersonTitle(u"{name}"_qs); }, u"Verifikasi {name}"},
        {u"id", "a name that looks like a placeholder",
         [](const Texts& l) { return l.conversationChooseNearby(u"{1}"_qs); },
         u"Pilih {1} dari daftar untuk mengajak mengobrol lagi."},
        {u"id", "an empty name keeps the blanks", [](const Texts& l) { return l.device_not_reachable(QString()); },
         u" tidak dapat dijangkau."},
        {u"id", "an empty name keeps the blanks", [](const Texts& l) { return l.conversationRequestTitle(QString()); },
         u" ingin mengobrol dengan Anda"},
        {u"id", "an empty size keeps the blanks", [](const Texts& l) { return l.fileLimitForDevice(QString()); },
         u"Batas ukuran setiap berkas pada perangkat ini adalah ."},
        {u"id", "empty relays leave the parentheses",
         [](const Texts& l) { return l.privateInternetDisclosure(QString()); },
         u"Pesan Anda melewati layanan penerus internet yang dioperasikan pihak ketiga () sesuai aturan mereka. Mereka "
         u"dapat menyimpan pesan terenkripsi dan melihat alamat jaringan serta waktu pengiriman Anda. Mereka tidak "
         u"dapat membaca pesan Anda."},
        {u"id", "an empty feature name leaves the joint",
         [](const Texts& l) { return l.setupBabyphoneAdvice(QString()); },
         u": gunakan dua perangkat dengan kontak terverifikasi."},
        {u"id", "file and Bluetooth sizes",
         [](const Texts& l) { return l.fileNeedsFastLink(u"40 MB"_qs, u"23 KB"_qs); },
         u"Ukuran berkas ini 40 MB; batas Bluetooth adalah 23 KB. Hubungkan kedua perangkat ke Wi-Fi yang sama, "
         u"meskipun tanpa internet, lalu coba lagi."},
        {u"id", "send a pack", [](const Texts& l) { return l.translationSendSize(u"12 MB"_qs); }, u"Kirim (12 MB)"},
        {u"id", "the mode named by the same catalogue",
         [](const Texts& l) { return l.momentModeRequired(l.sociableModeTitle()); },
         u"Aktifkan Mode sosial di Pengaturan untuk membagikan momen."},
        {u"id", "the byte limit grouped as the language does", [](const Texts& l) { return l.messageTooLong(); },
         u"Pesan terlalu panjang (maksimal 12.000 byte UTF-8)."},
        {u"id", "an ongoing step ends with one ellipsis", [](const Texts& l) { return l.startupOpening(); },
         u"Membuka Ulvoxen…"},
        // Italian puts the size before the name, and the file before its sender.
        {u"it", "file notification, the file then the sender",
         [](const Texts& l) { return l.notificationFileBody(u"foto.jpg"_qs, u"\u2068Giulia\u2069"_qs); },
         u"Ricezione di foto.jpg da \u2068Giulia\u2069"},
        {u"it", "file notification, arguments swapped",
         [](const Texts& l) { return l.notificationFileBody(u"\u2068Giulia\u2069"_qs, u"foto.jpg"_qs); },
         u"Ricezione di \u2068Giulia\u2069 da foto.jpg"},
        {u"it", "temporary network, the name then the size",
         [](const Texts& l) { return l.hotspotChangeMessage(u"\u2068Giulia\u2069"_qs, u"40 MB"_qs); },
         u"Per scambiare questo file di 40 MB con \u2068Giulia\u2069, Ulvoxen può usare una rete Wi-Fi temporanea. La "
         u"connessione Wi-Fi potrebbe interrompersi; l’app proverà a ripristinarla dopo. La scelta vale solo per "
         u"questo file e le sue riprese. Il file resta crittografato da un capo all’altro."},
        {u"it", "introduction, the person introduced first",
         [](const Texts& l) { return l.introductionConfirm(u"\u2068Giulia\u2069"_qs, u"\u2068Marco\u2069"_qs); },
         u"\u2068Giulia\u2069 e \u2068Marco\u2069 riceveranno una richiesta ciascuno. Potranno chattare se accettano "
         u"entrambi."},
        {u"it", "introduction, the other way round",
         [](const Texts& l) { return l.introductionConfirm(u"\u2068Marco\u2069"_qs, u"\u2068Giulia\u2069"_qs); },
         u"\u2068Marco\u2069 e \u2068Giulia\u2069 riceveranno una richiesta ciascuno. Potranno chattare se accettano "
         u"entrambi."},
        {u"it", "first-run step 1 of 4", [](const Texts& l) { return l.onboardingStep(1, 4); }, u"Passaggio 1 di 4"},
        {u"it", "first-run step 2 of 4", [](const Texts& l) { return l.onboardingStep(2, 4); }, u"Passaggio 2 di 4"},
        {u"it", "first-run step 3 of 4", [](const Texts& l) { return l.onboardingStep(3, 4); }, u"Passaggio 3 di 4"},
        {u"it", "first-run step 4 of 4", [](const Texts& l) { return l.onboardingStep(4, 4); }, u"Passaggio 4 di 4"},
        {u"it", "age 25 in ASCII digits", [](const Texts& l) { return l.peerAge(25); }, u"25 anni"},
        {u"it", "a three-digit age stands whole", [](const Texts& l) { return l.peerAge(105); }, u"105 anni"},
        {u"it", "braces in a name are not substituted again",
         [](const Texts& l) { return l.verifyPersonTitle(u"{name}"_qs); }, u"Verifica {name}"},
        {u"it", "a name that looks like a placeholder",
         [](const Texts& l) { return l.conversationChooseNearby(u"{1}"_qs); },
         u"Scegli {1} nell’elenco per chiedere di nuovo di chattare."},
        {u"it", "an empty name keeps the blanks", [](const Texts& l) { return l.device_not_reachable(QString()); },
         u" non è raggiungibile."},
        {u"it", "an empty name keeps the blanks", [](const Texts& l) { return l.conversationRequestTitle(QString()); },
         u" desidera chattare con te"},
        {u"it", "an empty size keeps the blanks", [](const Texts& l) { return l.fileLimitForDevice(QString()); },
         u"La dimensione massima per file su questo dispositivo è ."},
        {u"it", "empty relays leave the parentheses",
         [](const Texts& l) { return l.privateInternetDisclosure(QString()); },
         u"I tuoi messaggi passano attraverso relay Internet gestiti da terzi (), secondo le loro regole. Possono "
         u"conservare i messaggi crittografati e vedere il tuo indirizzo di rete e gli orari di invio. Non possono "
         u"leggere i tuoi messaggi."},
        {u"it", "an empty feature name leaves the joint",
         [](const Texts& l) { return l.setupBabyphoneAdvice(QString()); },
         u": usa due dispositivi con un contatto verificato."},
        {u"it", "file and Bluetooth sizes",
         [](const Texts& l) { return l.fileNeedsFastLink(u"40 MB"_qs, u"23 KB"_qs); },
         u"Questo file occupa 40 MB; il limite Bluetooth è 23 KB. Collega entrambi i dispositivi alla stessa rete "
         u"Wi-Fi, anche senza Internet, e riprova."},
        {u"it", "send a pack", [](const Texts& l) { return l.translationSendSize(u"12 MB"_qs); }, u"Invia (12 MB)"},
        {u"it", "the mode named by the same catalogue",
         [](const Texts& l) { return l.momentModeRequired(l.sociableModeTitle()); },
         u"Attiva Modalità socievole nelle impostazioni per condividere un momento."},
        {u"it", "the byte limit grouped as the language does", [](const Texts& l) { return l.messageTooLong(); },
         u"Messaggio troppo lungo (massimo 12.000 byte UTF-8)."},
        {u"it", "an ongoing step ends with one ellipsis", [](const Texts& l) { return l.startupOpening(); },
         u"Apertura di Ulvoxen…"},
        // Japanese puts the sender before the file and the name before the size, writes
        // its particles against the arguments and its parentheses and colon full-width.
        {u"ja", "file notification, the file then the sender",
         [](const Texts& l) { return l.notificationFileBody(u"写真.jpg"_qs, u"\u2068さくら\u2069"_qs); },
         u"\u2068さくら\u2069さんから写真.jpgを受信中"},
        {u"ja", "file notification, arguments swapped",
         [](const Texts& l) { return l.notificationFileBody(u"\u2068さくら\u2069"_qs, u"写真.jpg"_qs); },
         u"写真.jpgさんから\u2068さくら\u2069を受信中"},
        {u"ja", "temporary network, the name then the size",
         [](const Texts& l) { return l.hotspotChangeMessage(u"\u2068さくら\u2069"_qs, u"40 MB"_qs); },
         u"\u2068さくら\u2069さんとこの40 "
         u"MBのファイルをやり取りするため、Ulvoxenは一時的なWi-Fiを使用できます。Wi-"
         u"Fi接続が中断される場合がありますが、その後アプリが復元を試みます。この選択は、このファイルとその転送の再開だ"
         u"けに適用されます。ファイルのエンドツーエンド暗号化は維持されます。"},
        {u"ja", "introduction, the person introduced first",
         [](const Texts& l) { return l.introductionConfirm(u"\u2068さくら\u2069"_qs, u"\u2068ゆうき\u2069"_qs); },
         u"\u2068さくら\u2069さんと\u2068ゆうき\u2069さんにリクエストを送ります。両方が承認するとチャットできます。"},
        {u"ja", "introduction, the other way round",
         [](const Texts& l) { return l.introductionConfirm(u"\u2068ゆうき\u2069"_qs, u"\u2068さくら\u2069"_qs); },
         u"\u2068ゆうき\u2069さんと\u2068さくら\u2069さんにリクエストを送ります。両方が承認するとチャットできます。"},
        {u"ja", "first-run step 1 of 4", [](const Texts& l) { return l.onboardingStep(1, 4); }, u"4ステップ中の1"},
        {u"ja", "first-run step 2 of 4", [](const Texts& l) { return l.onboardingStep(2, 4); }, u"4ステップ中の2"},
        {u"ja", "first-run step 3 of 4", [](const Texts& l) { return l.onboardingStep(3, 4); }, u"4ステップ中の3"},
        {u"ja", "first-run step 4 of 4", [](const Texts& l) { return l.onboardingStep(4, 4); }, u"4ステップ中の4"},
        {u"ja", "age 25 in ASCII digits", [](const Texts& l) { return l.peerAge(25); }, u"25歳"},
        {u"ja", "a three-digit age stands whole", [](const Texts& l) { return l.peerAge(105); }, u"105歳"},
        {u"ja", "braces in a name are not substituted again",
         [](const Texts& l) { return l.verifyPersonTitle(u"{name}"_qs); }, u"{name}さんを確認"},
        {u"ja", "a name that looks like a placeholder",
         [](const Texts& l) { return l.conversationChooseNearby(u"{1}"_qs); },
         u"もう一度チャットを申し込むには、一覧で{1}を選んでください。"},
        {u"ja", "an empty name keeps the blanks", [](const Texts& l) { return l.device_not_reachable(QString()); },
         u"に到達できません。"},
        {u"ja", "an empty name keeps the blanks", [](const Texts& l) { return l.conversationRequestTitle(QString()); },
         u"さんがあなたとのチャットを希望しています"},
        {u"ja", "an empty size keeps the blanks", [](const Texts& l) { return l.fileLimitForDevice(QString()); },
         u"この端末でのファイルサイズの上限はです。"},
        {u"ja", "empty relays leave the parentheses",
         [](const Texts& l) { return l.privateInternetDisclosure(QString()); },
         u"メッセージは、第三者（）がそれぞれの規則に従って運営するインターネット上の中継サービスを通ります。運営者は暗"
         u"号化されたメッセージを保存でき、ネットワークアドレスや送信時刻を確認できます。メッセージの内容は読めません"
         u"。"},
        {u"ja", "an empty feature name leaves the joint",
         [](const Texts& l) { return l.setupBabyphoneAdvice(QString()); },
         u"：本人確認済みの相手と2台の端末を使えます。"},
        {u"ja", "file and Bluetooth sizes",
         [](const Texts& l) { return l.fileNeedsFastLink(u"40 MB"_qs, u"23 KB"_qs); },
         u"このファイルは40 MBで、Bluetoothの上限は23 "
         u"KBです。インターネット接続がなくても、両方の端末を同じWi-Fiに接続してから再試行してください。"},
        {u"ja", "send a pack", [](const Texts& l) { return l.translationSendSize(u"12 MB"_qs); }, u"送信（12 MB）"},
        {u"ja", "the mode named by the same catalogue",
         [](const Texts& l) { return l.momentModeRequired(l.sociableModeTitle()); },
         u"ひとときを共有するには、設定でソーシャルモードをオンにしてください。"},
        {u"ja", "the byte limit grouped as the language does", [](const Texts& l) { return l.messageTooLong(); },
         u"メッセージが長すぎます（UTF-8で最大12,000バイト）。"},
        {u"ja", "an ongoing step ends with one ellipsis", [](const Texts& l) { return l.startupOpening(); },
         u"Ulvoxenを開いています…"},
        // ---- end of hu id it ja ----
        // ---- jv ka ko mg ----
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
