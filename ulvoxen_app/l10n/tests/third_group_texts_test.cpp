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
        // sw
        {u"sw", "group receipt, 3 of 5", [](const Texts& t) { return t.arrivalGroupReceived(3, 5); },
         u"Imepokelewa na 3 kati ya 5"},
        {u"sw", "group receipt, 999 of 1000", [](const Texts& t) { return t.arrivalGroupReceived(999, 1000); },
         u"Imepokelewa na 999 kati ya 1,000"},
        {u"sw", "group receipt, 1000 of 1200", [](const Texts& t) { return t.arrivalGroupReceived(1000, 1200); },
         u"Imepokelewa na 1,000 kati ya 1,200"},
        {u"sw", "group receipt, 1200 of 100000", [](const Texts& t) { return t.arrivalGroupReceived(1200, 100000); },
         u"Imepokelewa na 1,200 kati ya 100,000"},
        {u"sw", "SOS receipt progress, total 1: one wording",
         [](const Texts& t) { return t.sosReceivedProgress(1, 1); },
         u"Imepokelewa na watu 1 kati ya 1"},
        {u"sw", "SOS receipt progress, total 1000: one wording",
         [](const Texts& t) { return t.sosReceivedProgress(1, 1000); },
         u"Imepokelewa na watu 1 kati ya 1000"},
        {u"sw", "SOS receipt count, 1000 ungrouped", [](const Texts& t) { return t.sosReceivedCount(1000); },
         u"Waliopokea SOS: 1000"},
        {u"sw", "fix age of 1 min", [](const Texts& t) { return t.locationAge(1); },
         u"Umri wa kipimo wakati wa kutuma: dakika 1"},
        {u"sw", "fix age of 30 min", [](const Texts& t) { return t.locationAge(30); },
         u"Umri wa kipimo wakati wa kutuma: dakika 30"},
        {u"sw", "fix age of 1000 min", [](const Texts& t) { return t.locationAge(1000); },
         u"Umri wa kipimo wakati wa kutuma: dakika 1000"},
        {u"sw", "duration bounds, 1440 as written", [](const Texts& t) { return t.arrivalDurationLimit(); },
         u"Weka kati ya dakika 1 na 1440."},
        {u"sw", "coordinate bounds with the minus sign", [](const Texts& t) { return t.locationInvalid(); },
         u"Weka latitudo kuanzia \u221290 hadi 90 na longitudo kuanzia \u2212180 hadi 180."},
        {u"sw", "15-minute grace", [](const Texts& t) { return t.arrivalGrace(); },
         u"Inasubiri uthibitisho · muda wa ziada wa dakika 15"},
        {u"sw", "active check-in, 1440 minutes ungrouped", [](const Texts& t) { return t.arrivalActiveMessage(1440); },
         u"Nitathibitisha kufika baada ya dakika 1440. Hesabu tangu upokee ujumbe huu, kisha subiri dakika 15 "
         u"zaidi. Bila uthibitisho, jaribu kuwasiliana nami."},
        {u"sw", "24-hour choice", [](const Texts& t) { return t.gatheringDay(); },
         u"Saa 24"},
        {u"sw", "age 18", [](const Texts& t) { return t.socialProfileAgePublicAt18(); },
         u"Chaguo la “Kila mtu” linapatikana kuanzia umri wa miaka 18."},
        {u"sw", "32 MB", [](const Texts& t) { return t.fileTooLarge(); },
         u"Hali hii inakubali faili za hadi MB 32."},
        {u"sw", "32 MiB twice", [](const Texts& t) { return t.largeFileUnsupported(); },
         u"Faili zaidi ya MiB 32 zinahitaji programu iliyosakinishwa na kusasishwa kwenye vifaa vyote viwili na "
         u"mazungumzo yaliyokubaliwa. Programu ya wavuti inakubali hadi MiB 32."},
        {u"sw", "step 1 of 4", [](const Texts& t) { return t.onboardingStep(1, 4); },
         u"Hatua ya 1 kati ya 4"},
        {u"sw", "incoming file",
         [](const Texts& t) { return t.notificationFileBody(u"plan.pdf"_qs, u"\u2068Koala\u2069"_qs); },
         u"Inapokea plan.pdf kutoka kwa \u2068Koala\u2069"},
        {u"sw", "temporary network, name and size",
         [](const Texts& t) { return t.hotspotChangeMessage(u"\u2068Koala\u2069"_qs, u"40 MiB"_qs); },
         u"Ili kubadilishana faili hili la 40 MiB na \u2068Koala\u2069, Ulvoxen inaweza kutumia mtandao wa muda "
         u"wa Wi-Fi. Hii inaweza kukatiza muunganisho wako wa Wi-Fi; programu itajaribu kuurejesha baadaye. "
         u"Chaguo hili linahusu faili hili pekee na kuendelezwa kwa uhamisho wake. Faili linabaki limesimbwa kwa "
         u"njia fiche kutoka mwanzo hadi mwisho."},
        {u"sw", "three recipients",
         [](const Texts& t) { return QStringList{u"A"_qs, u"B"_qs, u"C"_qs}.join(t.recipientListSeparator()); },
         u"A, B, C"},
        {u"sw", "SOS recipients line of isolated names",
         [](const Texts& t) { return sosRecipientsLine(t, false, {u"\u2068A\u2069"_qs, u"\u2068B\u2069"_qs}); },
         u"Wapokeaji: \u2068A\u2069, \u2068B\u2069"},
        {u"sw", "relayed Bitchat SOS head",
         [](const Texts& t) { return QStringList{t.bitchatSosRelayed(), u"Help"_qs}.join(u" \u2014 "); },
         u"SOS iliyosambazwa kutoka Ulvoxen \u2014 Help"},
        {u"sw", "expiry date inserted unchanged",
         [](const Texts& t) { return t.privateInternetExpiry(u"29.12.2026"_qs); },
         u"Kutuma kupitia intaneti kunapatikana hadi 29.12.2026."},
        // The note may take what the longest check-in text leaves of the limit.
        {u"sw", "note room beside the 1440-minute check-in", [](const Texts& t) {
             return arrivalNoteFits(t, QString(1898, u'n')) && !arrivalNoteFits(t, QString(1899, u'n'))
                        ? u"room of 1898 bytes"_qs : u"another room"_qs;
         }, u"room of 1898 bytes"},
        // ta
        {u"ta", "group receipt, 3 of 5", [](const Texts& t) { return t.arrivalGroupReceived(3, 5); },
         u"5 பேரில் 3 பேர் பெற்றனர்"},
        {u"ta", "group receipt, 999 of 1000", [](const Texts& t) { return t.arrivalGroupReceived(999, 1000); },
         u"1,000 பேரில் 999 பேர் பெற்றனர்"},
        {u"ta", "group receipt, 1000 of 1200", [](const Texts& t) { return t.arrivalGroupReceived(1000, 1200); },
         u"1,200 பேரில் 1,000 பேர் பெற்றனர்"},
        {u"ta", "group receipt, 1200 of 100000", [](const Texts& t) { return t.arrivalGroupReceived(1200, 100000); },
         u"1,00,000 பேரில் 1,200 பேர் பெற்றனர்"},
        {u"ta", "SOS receipt progress, total 1: one wording",
         [](const Texts& t) { return t.sosReceivedProgress(1, 1); },
         u"1 தொடர்புகளில் 1 பேர் பெற்றனர்"},
        {u"ta", "SOS receipt progress, total 1000: one wording",
         [](const Texts& t) { return t.sosReceivedProgress(1, 1000); },
         u"1000 தொடர்புகளில் 1 பேர் பெற்றனர்"},
        {u"ta", "SOS receipt count, 1000 ungrouped", [](const Texts& t) { return t.sosReceivedCount(1000); },
         u"பெற்ற தொடர்புகள்: 1000"},
        {u"ta", "fix age of 1 min", [](const Texts& t) { return t.locationAge(1); },
         u"அனுப்பியபோது அளவீட்டின் வயது: 1 நிமிடம்"},
        {u"ta", "fix age of 30 min", [](const Texts& t) { return t.locationAge(30); },
         u"அனுப்பியபோது அளவீட்டின் வயது: 30 நிமிடம்"},
        {u"ta", "fix age of 1000 min", [](const Texts& t) { return t.locationAge(1000); },
         u"அனுப்பியபோது அளவீட்டின் வயது: 1000 நிமிடம்"},
        {u"ta", "duration bounds, 1440 as written", [](const Texts& t) { return t.arrivalDurationLimit(); },
         u"1 முதல் 1440 நிமிடங்களுக்குள் உள்ளிடவும்."},
        {u"ta", "coordinate bounds with the minus sign", [](const Texts& t) { return t.locationInvalid(); },
         u"\u221290 முதல் 90 வரையிலான அட்சரேகையையும் \u2212180 முதல் 180 வரையிலான தீர்க்கரேகையையும் உள்ளிடவும்."},
        {u"ta", "15-minute grace", [](const Texts& t) { return t.arrivalGrace(); },
         u"உறுதிப்படுத்தலுக்காகக் காத்திருக்கிறது · 15 நிமிடச் சலுகை நேரம்"},
        {u"ta", "active check-in, 1440 minutes ungrouped", [](const Texts& t) { return t.arrivalActiveMessage(1440); },
         u"நான் 1440 நிமிடங்களில் வருகையை உறுதிசெய்வேன். இந்தச் செய்தி கிடைத்ததிலிருந்து கணக்கிட்டு, மேலும் 15 "
         u"நிமிடங்கள் காத்திருங்கள். உறுதி இல்லையெனில் என்னைத் தொடர்புகொள்ள முயலுங்கள்."},
        {u"ta", "24-hour choice", [](const Texts& t) { return t.gatheringDay(); },
         u"24 மணிநேரம்"},
        {u"ta", "age 18", [](const Texts& t) { return t.socialProfileAgePublicAt18(); },
         u"அனைவருக்குமான தேர்வு 18 வயதிலிருந்து கிடைக்கும்."},
        {u"ta", "32 MB", [](const Texts& t) { return t.fileTooLarge(); },
         u"இந்தப் பயன்முறை 32 MB வரையிலான கோப்புகளை ஆதரிக்கும்."},
        {u"ta", "32 MiB twice", [](const Texts& t) { return t.largeFileUnsupported(); },
         u"32 MiB-க்கு மேற்பட்ட கோப்புகளுக்கு இரு சாதனங்களிலும் நிறுவப்பட்ட, புதுப்பித்த பயன்பாடும் ஏற்கப்பட்ட "
         u"உரையாடலும் தேவை. இணையக் கிளையன்ட் 32 MiB வரை ஆதரிக்கும்."},
        {u"ta", "step 1 of 4", [](const Texts& t) { return t.onboardingStep(1, 4); },
         u"மொத்தம் 4 படிகளில் படி 1"},
        {u"ta", "incoming file",
         [](const Texts& t) { return t.notificationFileBody(u"plan.pdf"_qs, u"\u2068Koala\u2069"_qs); },
         u"\u2068Koala\u2069 அனுப்பிய plan.pdf பெறப்படுகிறது"},
        {u"ta", "temporary network, name and size",
         [](const Texts& t) { return t.hotspotChangeMessage(u"\u2068Koala\u2069"_qs, u"40 MiB"_qs); },
         u"\u2068Koala\u2069 உடன் இந்த 40 MiB கோப்பைப் பரிமாற, Ulvoxen ஒரு தற்காலிக Wi-Fi நெட்வொர்க்கைப் "
         u"பயன்படுத்தலாம். இது உங்கள் Wi-Fi இணைப்பைத் துண்டிக்கக்கூடும்; பின்னர் அதை மீட்டமைக்கப் பயன்பாடு "
         u"முயலும். இந்தத் தேர்வு இந்தக் கோப்புக்கும் அதன் பரிமாற்றத்தின் தொடர்ச்சிகளுக்கும் மட்டுமே பொருந்தும். "
         u"கோப்பு முனையிலிருந்து முனை வரை மறையாக்கப்பட்டே இருக்கும்."},
        {u"ta", "three recipients",
         [](const Texts& t) { return QStringList{u"A"_qs, u"B"_qs, u"C"_qs}.join(t.recipientListSeparator()); },
         u"A, B, C"},
        {u"ta", "SOS recipients line of isolated names",
         [](const Texts& t) { return sosRecipientsLine(t, false, {u"\u2068A\u2069"_qs, u"\u2068B\u2069"_qs}); },
         u"பெறுநர்கள்: \u2068A\u2069, \u2068B\u2069"},
        {u"ta", "relayed Bitchat SOS head",
         [](const Texts& t) { return QStringList{t.bitchatSosRelayed(), u"Help"_qs}.join(u" \u2014 "); },
         u"Ulvoxen இலிருந்து அனுப்பப்பட்ட SOS \u2014 Help"},
        {u"ta", "expiry date inserted unchanged",
         [](const Texts& t) { return t.privateInternetExpiry(u"29.12.2026"_qs); },
         u"29.12.2026 வரை இணையம் வழியாக அனுப்பலாம்."},
        // The note may take what the longest check-in text leaves of the limit.
        {u"ta", "note room beside the 1440-minute check-in", [](const Texts& t) {
             return arrivalNoteFits(t, QString(1572, u'n')) && !arrivalNoteFits(t, QString(1573, u'n'))
                        ? u"room of 1572 bytes"_qs : u"another room"_qs;
         }, u"room of 1572 bytes"},
        // te
        {u"te", "group receipt, 3 of 5", [](const Texts& t) { return t.arrivalGroupReceived(3, 5); },
         u"5 మందిలో 3 మందికి అందింది"},
        {u"te", "group receipt, 999 of 1000", [](const Texts& t) { return t.arrivalGroupReceived(999, 1000); },
         u"1,000 మందిలో 999 మందికి అందింది"},
        {u"te", "group receipt, 1000 of 1200", [](const Texts& t) { return t.arrivalGroupReceived(1000, 1200); },
         u"1,200 మందిలో 1,000 మందికి అందింది"},
        {u"te", "group receipt, 1200 of 100000", [](const Texts& t) { return t.arrivalGroupReceived(1200, 100000); },
         u"1,00,000 మందిలో 1,200 మందికి అందింది"},
        {u"te", "SOS receipt progress, total 1: one wording",
         [](const Texts& t) { return t.sosReceivedProgress(1, 1); },
         u"1 పరిచయాల్లో 1 మందికి అందింది"},
        {u"te", "SOS receipt progress, total 1000: one wording",
         [](const Texts& t) { return t.sosReceivedProgress(1, 1000); },
         u"1000 పరిచయాల్లో 1 మందికి అందింది"},
        {u"te", "SOS receipt count, 1000 ungrouped", [](const Texts& t) { return t.sosReceivedCount(1000); },
         u"అందుకున్న పరిచయాలు: 1000"},
        {u"te", "fix age of 1 min", [](const Texts& t) { return t.locationAge(1); },
         u"పంపినప్పుడు కొలత వయస్సు: 1 నిమిషాలు"},
        {u"te", "fix age of 30 min", [](const Texts& t) { return t.locationAge(30); },
         u"పంపినప్పుడు కొలత వయస్సు: 30 నిమిషాలు"},
        {u"te", "fix age of 1000 min", [](const Texts& t) { return t.locationAge(1000); },
         u"పంపినప్పుడు కొలత వయస్సు: 1000 నిమిషాలు"},
        {u"te", "duration bounds, 1440 as written", [](const Texts& t) { return t.arrivalDurationLimit(); },
         u"1 నుంచి 1440 నిమిషాల మధ్య నమోదు చేయండి."},
        {u"te", "coordinate bounds with the minus sign", [](const Texts& t) { return t.locationInvalid(); },
         u"\u221290 నుంచి 90 వరకు అక్షాంశాన్ని, \u2212180 నుంచి 180 వరకు రేఖాంశాన్ని నమోదు చేయండి."},
        {u"te", "15-minute grace", [](const Texts& t) { return t.arrivalGrace(); },
         u"నిర్ధారణ కోసం వేచి ఉంది · 15 నిమిషాల అదనపు వ్యవధి"},
        {u"te", "active check-in, 1440 minutes ungrouped", [](const Texts& t) { return t.arrivalActiveMessage(1440); },
         u"నేను 1440 నిమిషాల్లో చేరుకున్నట్లు నిర్ధారిస్తాను. ఈ సందేశం అందినప్పటి నుంచి లెక్కించి, మరో 15 "
         u"నిమిషాలు వేచి ఉండండి. నిర్ధారణ లేకపోతే నన్ను సంప్రదించండి."},
        {u"te", "24-hour choice", [](const Texts& t) { return t.gatheringDay(); },
         u"24 గంటలు"},
        {u"te", "age 18", [](const Texts& t) { return t.socialProfileAgePublicAt18(); },
         u"అందరికీ కనిపించే ఎంపిక 18 ఏళ్ల వయస్సు నుంచి అందుబాటులో ఉంటుంది."},
        {u"te", "32 MB", [](const Texts& t) { return t.fileTooLarge(); },
         u"ఈ మోడ్ 32 MB వరకు ఉన్న ఫైల్లకు మద్దతిస్తుంది."},
        {u"te", "32 MiB twice", [](const Texts& t) { return t.largeFileUnsupported(); },
         u"32 MiB కంటే పెద్ద ఫైల్లకు రెండు పరికరాల్లోనూ ఇన్స్టాల్ చేసిన తాజా యాప్, అంగీకరించిన సంభాషణ అవసరం. వెబ్ "
         u"క్లయింట్ 32 MiB వరకు మద్దతిస్తుంది."},
        {u"te", "step 1 of 4", [](const Texts& t) { return t.onboardingStep(1, 4); },
         u"మొత్తం 4 దశల్లో 1వ దశ"},
        {u"te", "incoming file",
         [](const Texts& t) { return t.notificationFileBody(u"plan.pdf"_qs, u"\u2068Koala\u2069"_qs); },
         u"\u2068Koala\u2069 నుండి plan.pdf అందుతోంది"},
        {u"te", "temporary network, name and size",
         [](const Texts& t) { return t.hotspotChangeMessage(u"\u2068Koala\u2069"_qs, u"40 MiB"_qs); },
         u"\u2068Koala\u2069తో ఈ 40 MiB ఫైల్ను మార్చుకోవడానికి Ulvoxen తాత్కాలిక Wi-Fi నెట్వర్క్ను ఉపయోగించవచ్చు. "
         u"ఇది మీ Wi-Fi కనెక్షన్కు అంతరాయం కలిగించవచ్చు; తర్వాత దాన్ని పునరుద్ధరించడానికి యాప్ ప్రయత్నిస్తుంది. ఈ "
         u"ఎంపిక ఈ ఫైల్కు, దాని బదిలీ కొనసాగింపులకు మాత్రమే వర్తిస్తుంది. ఫైల్ ఎండ్-టు-ఎండ్ ఎన్క్రిప్ట్ చేయబడే "
         u"ఉంటుంది."},
        {u"te", "three recipients",
         [](const Texts& t) { return QStringList{u"A"_qs, u"B"_qs, u"C"_qs}.join(t.recipientListSeparator()); },
         u"A, B, C"},
        {u"te", "SOS recipients line of isolated names",
         [](const Texts& t) { return sosRecipientsLine(t, false, {u"\u2068A\u2069"_qs, u"\u2068B\u2069"_qs}); },
         u"గ్రహీతలు: \u2068A\u2069, \u2068B\u2069"},
        {u"te", "relayed Bitchat SOS head",
         [](const Texts& t) { return QStringList{t.bitchatSosRelayed(), u"Help"_qs}.join(u" \u2014 "); },
         u"Ulvoxen నుంచి పంపిన SOS \u2014 Help"},
        {u"te", "expiry date inserted unchanged",
         [](const Texts& t) { return t.privateInternetExpiry(u"29.12.2026"_qs); },
         u"29.12.2026 వరకు ఇంటర్నెట్ ద్వారా పంపవచ్చు."},
        // The note may take what the longest check-in text leaves of the limit.
        {u"te", "note room beside the 1440-minute check-in", [](const Texts& t) {
             return arrivalNoteFits(t, QString(1643, u'n')) && !arrivalNoteFits(t, QString(1644, u'n'))
                        ? u"room of 1643 bytes"_qs : u"another room"_qs;
         }, u"room of 1643 bytes"},
        // th
        {u"th", "group receipt, 3 of 5", [](const Texts& t) { return t.arrivalGroupReceived(3, 5); },
         u"ได้รับ 3 จาก 5"},
        {u"th", "group receipt, 999 of 1000", [](const Texts& t) { return t.arrivalGroupReceived(999, 1000); },
         u"ได้รับ 999 จาก 1,000"},
        {u"th", "group receipt, 1000 of 1200", [](const Texts& t) { return t.arrivalGroupReceived(1000, 1200); },
         u"ได้รับ 1,000 จาก 1,200"},
        {u"th", "group receipt, 1200 of 100000", [](const Texts& t) { return t.arrivalGroupReceived(1200, 100000); },
         u"ได้รับ 1,200 จาก 100,000"},
        {u"th", "SOS receipt progress, total 1: the only form",
         [](const Texts& t) { return t.sosReceivedProgress(1, 1); },
         u"ได้รับแล้ว 1 จาก ผู้ติดต่อ 1 คน"},
        {u"th", "SOS receipt progress, total 1000: the only form",
         [](const Texts& t) { return t.sosReceivedProgress(1, 1000); },
         u"ได้รับแล้ว 1 จาก ผู้ติดต่อ 1000 คน"},
        {u"th", "SOS receipt count, 1000 ungrouped", [](const Texts& t) { return t.sosReceivedCount(1000); },
         u"ผู้ติดต่อที่ได้รับ: 1000"},
        {u"th", "fix age of 1 min", [](const Texts& t) { return t.locationAge(1); },
         u"วัดตำแหน่งก่อนส่ง 1 นาที"},
        {u"th", "fix age of 30 min", [](const Texts& t) { return t.locationAge(30); },
         u"วัดตำแหน่งก่อนส่ง 30 นาที"},
        {u"th", "fix age of 1000 min", [](const Texts& t) { return t.locationAge(1000); },
         u"วัดตำแหน่งก่อนส่ง 1000 นาที"},
        {u"th", "duration bounds, 1440 as written", [](const Texts& t) { return t.arrivalDurationLimit(); },
         u"ป้อนระหว่าง 1 ถึง 1,440 นาที"},
        {u"th", "coordinate bounds with the minus sign", [](const Texts& t) { return t.locationInvalid(); },
         u"ป้อนละติจูดตั้งแต่ \u221290 ถึง 90 และลองจิจูดตั้งแต่ \u2212180 ถึง 180"},
        {u"th", "15-minute grace", [](const Texts& t) { return t.arrivalGrace(); },
         u"กำลังรอการยืนยัน · ระยะผ่อนผัน 15 นาที"},
        {u"th", "active check-in, 1440 minutes ungrouped", [](const Texts& t) { return t.arrivalActiveMessage(1440); },
         u"ฉันจะยืนยันว่าถึงแล้วใน 1440 นาที เริ่มนับเมื่อได้รับข้อความนี้แล้วเผื่ออีก 15 นาที "
         u"หากไม่มีการยืนยันให้ลองติดต่อฉัน"},
        {u"th", "24-hour choice", [](const Texts& t) { return t.gatheringDay(); },
         u"24 ชั่วโมง"},
        {u"th", "age 18", [](const Texts& t) { return t.socialProfileAgePublicAt18(); },
         u"ตัวเลือก “ทุกคน” ใช้ได้ตั้งแต่อายุ 18 ปี"},
        {u"th", "32 MB", [](const Texts& t) { return t.fileTooLarge(); },
         u"โหมดนี้รองรับไฟล์ขนาดไม่เกิน 32 MB"},
        {u"th", "32 MiB twice", [](const Texts& t) { return t.largeFileUnsupported(); },
         u"ไฟล์ที่ใหญ่กว่า 32 MiB "
         u"ต้องใช้แอปเวอร์ชันล่าสุดที่ติดตั้งในอุปกรณ์ทั้งสองเครื่องและการสนทนาที่ยอมรับแล้ว "
         u"เว็บไคลเอนต์รองรับได้สูงสุด 32 MiB"},
        {u"th", "step 1 of 4", [](const Texts& t) { return t.onboardingStep(1, 4); },
         u"ขั้นตอน 1 จาก 4"},
        {u"th", "incoming file",
         [](const Texts& t) { return t.notificationFileBody(u"plan.pdf"_qs, u"\u2068Koala\u2069"_qs); },
         u"กำลังรับ plan.pdf จาก \u2068Koala\u2069"},
        {u"th", "temporary network, name and size",
         [](const Texts& t) { return t.hotspotChangeMessage(u"\u2068Koala\u2069"_qs, u"40 MiB"_qs); },
         u"เพื่อแลกเปลี่ยนไฟล์ขนาด 40 MiB นี้กับ \u2068Koala\u2069 Ulvoxen สามารถใช้เครือข่าย Wi-Fi ชั่วคราวได้ "
         u"การทำเช่นนี้อาจขัดจังหวะการเชื่อมต่อ Wi-Fi ของคุณ และแอปจะพยายามกู้คืนการเชื่อมต่อภายหลัง "
         u"ตัวเลือกนี้ใช้กับไฟล์นี้และการโอนต่อของไฟล์นี้เท่านั้น ไฟล์ยังคงเข้ารหัสตั้งแต่ต้นทางถึงปลายทาง"},
        {u"th", "three recipients",
         [](const Texts& t) { return QStringList{u"A"_qs, u"B"_qs, u"C"_qs}.join(t.recipientListSeparator()); },
         u"A, B, C"},
        {u"th", "SOS recipients line of isolated names",
         [](const Texts& t) { return sosRecipientsLine(t, false, {u"\u2068A\u2069"_qs, u"\u2068B\u2069"_qs}); },
         u"ผู้รับ: \u2068A\u2069, \u2068B\u2069"},
        {u"th", "relayed Bitchat SOS head",
         [](const Texts& t) { return QStringList{t.bitchatSosRelayed(), u"Help"_qs}.join(u" \u2014 "); },
         u"SOS ที่ส่งต่อจาก Ulvoxen \u2014 Help"},
        {u"th", "expiry date inserted unchanged",
         [](const Texts& t) { return t.privateInternetExpiry(u"29.12.2026"_qs); },
         u"ส่งผ่านอินเทอร์เน็ตได้ถึง 29.12.2026"},
        // The note may take what the longest check-in text leaves of the limit.
        {u"th", "note room beside the 1440-minute check-in", [](const Texts& t) {
             return arrivalNoteFits(t, QString(1722, u'n')) && !arrivalNoteFits(t, QString(1723, u'n'))
                        ? u"room of 1722 bytes"_qs : u"another room"_qs;
         }, u"room of 1722 bytes"},
        // tr
        {u"tr", "group receipt, 3 of 5", [](const Texts& t) { return t.arrivalGroupReceived(3, 5); },
         u"5 kişiden 3 kişi aldı"},
        {u"tr", "group receipt, 999 of 1000", [](const Texts& t) { return t.arrivalGroupReceived(999, 1000); },
         u"1.000 kişiden 999 kişi aldı"},
        {u"tr", "group receipt, 1000 of 1200", [](const Texts& t) { return t.arrivalGroupReceived(1000, 1200); },
         u"1.200 kişiden 1.000 kişi aldı"},
        {u"tr", "group receipt, 1200 of 100000", [](const Texts& t) { return t.arrivalGroupReceived(1200, 100000); },
         u"100.000 kişiden 1.200 kişi aldı"},
        {u"tr", "SOS receipt progress, total 1: one wording",
         [](const Texts& t) { return t.sosReceivedProgress(1, 1); },
         u"1 kişiden 1 kişiye ulaştı"},
        {u"tr", "SOS receipt progress, total 1000: one wording",
         [](const Texts& t) { return t.sosReceivedProgress(1, 1000); },
         u"1000 kişiden 1 kişiye ulaştı"},
        {u"tr", "SOS receipt count, 1000 ungrouped", [](const Texts& t) { return t.sosReceivedCount(1000); },
         u"Alan kişiler: 1000"},
        {u"tr", "fix age of 1 min", [](const Texts& t) { return t.locationAge(1); },
         u"Gönderim sırasında ölçümün yaşı: 1 dk"},
        {u"tr", "fix age of 30 min", [](const Texts& t) { return t.locationAge(30); },
         u"Gönderim sırasında ölçümün yaşı: 30 dk"},
        {u"tr", "fix age of 1000 min", [](const Texts& t) { return t.locationAge(1000); },
         u"Gönderim sırasında ölçümün yaşı: 1000 dk"},
        {u"tr", "duration bounds, 1440 as written", [](const Texts& t) { return t.arrivalDurationLimit(); },
         u"1 ile 1440 dakika arasında bir süre girin."},
        {u"tr", "coordinate bounds with the minus sign", [](const Texts& t) { return t.locationInvalid(); },
         u"\u221290 ile 90 arasında bir enlem ve \u2212180 ile 180 arasında bir boylam girin."},
        {u"tr", "15-minute grace", [](const Texts& t) { return t.arrivalGrace(); },
         u"Onay bekleniyor · 15 dakikalık ek süre"},
        {u"tr", "active check-in, 1440 minutes ungrouped", [](const Texts& t) { return t.arrivalActiveMessage(1440); },
         u"Varışımı 1440 dakika içinde onaylayacağım. Bu mesajı aldığınız andan sayın, ardından 15 dakika daha "
         u"bekleyin. Onay gelmezse bana ulaşmayı deneyin."},
        {u"tr", "24-hour choice", [](const Texts& t) { return t.gatheringDay(); },
         u"24 saat"},
        {u"tr", "age 18", [](const Texts& t) { return t.socialProfileAgePublicAt18(); },
         u"“Herkes” seçeneği 18 yaşından itibaren kullanılabilir."},
        {u"tr", "32 MB", [](const Texts& t) { return t.fileTooLarge(); },
         u"Bu mod en fazla 32 MB boyutundaki dosyaları destekler."},
        {u"tr", "32 MiB twice", [](const Texts& t) { return t.largeFileUnsupported(); },
         u"32 MiB üzerindeki dosyalar için iki cihazda da güncel, yüklü bir uygulama ve kabul edilmiş bir sohbet "
         u"gerekir. Web istemcisi en fazla 32 MiB destekler."},
        {u"tr", "step 1 of 4", [](const Texts& t) { return t.onboardingStep(1, 4); },
         u"4 adımın 1. adımı"},
        {u"tr", "incoming file",
         [](const Texts& t) { return t.notificationFileBody(u"plan.pdf"_qs, u"\u2068Koala\u2069"_qs); },
         u"\u2068Koala\u2069 kişisinden plan.pdf alınıyor"},
        {u"tr", "temporary network, name and size",
         [](const Texts& t) { return t.hotspotChangeMessage(u"\u2068Koala\u2069"_qs, u"40 MiB"_qs); },
         u"\u2068Koala\u2069 ile bu 40 MiB boyutundaki dosyayı paylaşmak için Ulvoxen geçici bir Wi-Fi ağı "
         u"kullanabilir. Bu, Wi-Fi bağlantınızı kesebilir; uygulama ardından bağlantıyı geri getirmeye çalışır. "
         u"Bu seçim yalnızca bu dosyayı ve aktarımının devamlarını kapsar. Dosya uçtan uca şifreli kalır."},
        {u"tr", "three recipients",
         [](const Texts& t) { return QStringList{u"A"_qs, u"B"_qs, u"C"_qs}.join(t.recipientListSeparator()); },
         u"A, B, C"},
        {u"tr", "SOS recipients line of isolated names",
         [](const Texts& t) { return sosRecipientsLine(t, false, {u"\u2068A\u2069"_qs, u"\u2068B\u2069"_qs}); },
         u"Alıcılar: \u2068A\u2069, \u2068B\u2069"},
        {u"tr", "relayed Bitchat SOS head",
         [](const Texts& t) { return QStringList{t.bitchatSosRelayed(), u"Help"_qs}.join(u" \u2014 "); },
         u"Ulvoxen’ten iletilen SOS \u2014 Help"},
        {u"tr", "expiry date inserted unchanged",
         [](const Texts& t) { return t.privateInternetExpiry(u"29.12.2026"_qs); },
         u"İnternet üzerinden gönderim 29.12.2026 tarihine kadar kullanılabilir."},
        // The note may take what the longest check-in text leaves of the limit.
        {u"tr", "note room beside the 1440-minute check-in", [](const Texts& t) {
             return arrivalNoteFits(t, QString(1884, u'n')) && !arrivalNoteFits(t, QString(1885, u'n'))
                        ? u"room of 1884 bytes"_qs : u"another room"_qs;
         }, u"room of 1884 bytes"},
        // uk
        {u"uk", "group receipt, 3 of 5", [](const Texts& t) { return t.arrivalGroupReceived(3, 5); },
         u"Отримали 3 із 5"},
        {u"uk", "group receipt, 999 of 1000", [](const Texts& t) { return t.arrivalGroupReceived(999, 1000); },
         u"Отримали 999 із 1\u00A0000"},
        {u"uk", "group receipt, 1000 of 1200", [](const Texts& t) { return t.arrivalGroupReceived(1000, 1200); },
         u"Отримали 1\u00A0000 із 1\u00A0200"},
        {u"uk", "group receipt, 1200 of 100000", [](const Texts& t) { return t.arrivalGroupReceived(1200, 100000); },
         u"Отримали 1\u00A0200 із 100\u00A0000"},
        {u"uk", "SOS receipt progress, total 1 (one)", [](const Texts& t) { return t.sosReceivedProgress(1, 1); },
         u"Отримано підтвердження від 1 з 1 контакту"},
        {u"uk", "SOS receipt progress, total 21 (one)", [](const Texts& t) { return t.sosReceivedProgress(1, 21); },
         u"Отримано підтвердження від 1 з 21 контакту"},
        {u"uk", "SOS receipt progress, total 2 (few)", [](const Texts& t) { return t.sosReceivedProgress(1, 2); },
         u"Отримано підтвердження від 1 з 2 контактів"},
        {u"uk", "SOS receipt progress, total 22 (few)", [](const Texts& t) { return t.sosReceivedProgress(1, 22); },
         u"Отримано підтвердження від 1 з 22 контактів"},
        {u"uk", "SOS receipt progress, total 0 (many)", [](const Texts& t) { return t.sosReceivedProgress(1, 0); },
         u"Отримано підтвердження від 1 з 0 контактів"},
        {u"uk", "SOS receipt progress, total 5 (many)", [](const Texts& t) { return t.sosReceivedProgress(1, 5); },
         u"Отримано підтвердження від 1 з 5 контактів"},
        {u"uk", "SOS receipt progress, total 11 (many)", [](const Texts& t) { return t.sosReceivedProgress(1, 11); },
         u"Отримано підтвердження від 1 з 11 контактів"},
        {u"uk", "SOS receipt progress, total 12 (many)", [](const Texts& t) { return t.sosReceivedProgress(1, 12); },
         u"Отримано підтвердження від 1 з 12 контактів"},
        {u"uk", "SOS receipt progress, total 1000 (many)",
         [](const Texts& t) { return t.sosReceivedProgress(1, 1000); },
         u"Отримано підтвердження від 1 з 1000 контактів"},
        {u"uk", "SOS receipt count, 1000 ungrouped", [](const Texts& t) { return t.sosReceivedCount(1000); },
         u"Контакти, які отримали: 1000"},
        {u"uk", "fix age of 1 min", [](const Texts& t) { return t.locationAge(1); },
         u"Давність визначення на час надсилання: 1 хв"},
        {u"uk", "fix age of 30 min", [](const Texts& t) { return t.locationAge(30); },
         u"Давність визначення на час надсилання: 30 хв"},
        {u"uk", "fix age of 1000 min", [](const Texts& t) { return t.locationAge(1000); },
         u"Давність визначення на час надсилання: 1000 хв"},
        {u"uk", "duration bounds, 1440 as written", [](const Texts& t) { return t.arrivalDurationLimit(); },
         u"Введіть від 1 до 1 440 хвилин."},
        {u"uk", "coordinate bounds with the minus sign", [](const Texts& t) { return t.locationInvalid(); },
         u"Введіть широту від \u221290 до 90 і довготу від \u2212180 до 180."},
        {u"uk", "15-minute grace", [](const Texts& t) { return t.arrivalGrace(); },
         u"Очікування підтвердження · 15 хвилин запасу"},
        {u"uk", "active check-in, 1440 minutes ungrouped", [](const Texts& t) { return t.arrivalActiveMessage(1440); },
         u"Я підтверджу прибуття за 1440 хв. Починайте відлік з отримання цього повідомлення й дайте ще 15 "
         u"хвилин. Без підтвердження спробуйте зв’язатися зі мною."},
        {u"uk", "24-hour choice", [](const Texts& t) { return t.gatheringDay(); },
         u"24 години"},
        {u"uk", "age 18", [](const Texts& t) { return t.socialProfileAgePublicAt18(); },
         u"Варіант «Усі» доступний з 18 років."},
        {u"uk", "32 MB", [](const Texts& t) { return t.fileTooLarge(); },
         u"Цей режим підтримує файли до 32 МБ."},
        {u"uk", "32 MiB twice", [](const Texts& t) { return t.largeFileUnsupported(); },
         u"Для файлів понад 32 МіБ потрібні актуальні встановлені застосунки на обох пристроях і прийнята "
         u"розмова. Вебклієнт підтримує до 32 МіБ."},
        {u"uk", "step 1 of 4", [](const Texts& t) { return t.onboardingStep(1, 4); },
         u"Крок 1 із 4"},
        {u"uk", "incoming file",
         [](const Texts& t) { return t.notificationFileBody(u"plan.pdf"_qs, u"\u2068Koala\u2069"_qs); },
         u"Отримуємо plan.pdf від \u2068Koala\u2069"},
        {u"uk", "temporary network, name and size",
         [](const Texts& t) { return t.hotspotChangeMessage(u"\u2068Koala\u2069"_qs, u"40 MiB"_qs); },
         u"Щоб обмінятися цим файлом розміром 40 MiB з \u2068Koala\u2069, Ulvoxen може використати тимчасову "
         u"мережу Wi-Fi. Це може перервати ваше з’єднання Wi-Fi; застосунок спробує потім його відновити. Цей "
         u"вибір стосується лише цього файлу та відновлень його передачі. Файл залишається наскрізно зашифрованим."},
        {u"uk", "three recipients",
         [](const Texts& t) { return QStringList{u"A"_qs, u"B"_qs, u"C"_qs}.join(t.recipientListSeparator()); },
         u"A, B, C"},
        {u"uk", "SOS recipients line of isolated names",
         [](const Texts& t) { return sosRecipientsLine(t, false, {u"\u2068A\u2069"_qs, u"\u2068B\u2069"_qs}); },
         u"Одержувачі: \u2068A\u2069, \u2068B\u2069"},
        {u"uk", "relayed Bitchat SOS head",
         [](const Texts& t) { return QStringList{t.bitchatSosRelayed(), u"Help"_qs}.join(u" \u2014 "); },
         u"SOS переслано з Ulvoxen \u2014 Help"},
        {u"uk", "expiry date inserted unchanged",
         [](const Texts& t) { return t.privateInternetExpiry(u"29.12.2026"_qs); },
         u"Надсилання через інтернет доступне до 29.12.2026."},
        // The note may take what the longest check-in text leaves of the limit.
        {u"uk", "note room beside the 1440-minute check-in", [](const Texts& t) {
             return arrivalNoteFits(t, QString(1774, u'n')) && !arrivalNoteFits(t, QString(1775, u'n'))
                        ? u"room of 1774 bytes"_qs : u"another room"_qs;
         }, u"room of 1774 bytes"},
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
