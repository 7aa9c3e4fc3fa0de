// Texts composed from several catalogue entries: the arrival update and the
// size check of its note, the notification action labels, the quick-message
// status line and the SOS recipients line.
#include <gtest/gtest.h>

#include <vector>

#include "ulvox_protocol/social/social_profile.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/composed_texts.h"

namespace ulvox {
namespace {

class ComposedTexts : public ::testing::Test {
protected:
    const AppLocalizations en = lookupAppLocalizations(LocaleCode::parse(u"en"));

    // The UTF-8 size of an update text.
    static qsizetype bytes(const QString& text) { return text.toUtf8().size(); }

    // A note of exactly this many UTF-8 bytes, in two-byte characters where
    // it can, so that bytes and characters differ.
    static QString noteOfBytes(qsizetype size) {
        QString note(size / 2, QChar(0x00E9));
        if (size % 2) note += u'x';
        return note;
    }
};

const char16_t kActiveSixty[] =
    u"I will confirm my arrival in 60 min. Start counting when you receive this message, then allow 15 extra "
    u"minutes. Without confirmation, try to contact me.";

TEST_F(ComposedTexts, ArrivalUpdateTextForEachStateWithAndWithoutANote) {
    struct Case {
        const char* what;
        ArrivalUpdateState state;
        qint64 minutes;
        QString note;
        QString expected;
    };
    const QString active = QString::fromUtf16(kActiveSixty);
    const Case cases[] = {
        {"active without a note", ArrivalUpdateState::active, 60, QString(), active},
        {"active with a note, trimmed", ArrivalUpdateState::active, 60, u"  Bus 12, then on foot\n "_qs,
         active + u"\n\nBus 12, then on foot"_qs},
        {"active with a blank note", ArrivalUpdateState::active, 60, u" \n\t "_qs, active},
        {"active for 1440 minutes", ArrivalUpdateState::active, 1440, QString(),
         u"I will confirm my arrival in 1440 min. Start counting when you receive this message, then allow 15 extra "
         u"minutes. Without confirmation, try to contact me."_qs},
        {"confirmed without a note", ArrivalUpdateState::confirmed, 60, QString(), u"Arrival confirmed"_qs},
        {"confirmed with a note", ArrivalUpdateState::confirmed, 60, u"Home"_qs, u"Arrival confirmed\n\nHome"_qs},
        {"cancelled without a note", ArrivalUpdateState::cancelled, 60, QString(), u"Check-in cancelled"_qs},
        {"cancelled with a note keeps inner lines", ArrivalUpdateState::cancelled, 0, u"Plan changed\nSee you"_qs,
         u"Check-in cancelled\n\nPlan changed\nSee you"_qs},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(arrivalUpdateText(en, c.state, c.minutes, c.note), c.expected) << c.what;
    }
}

TEST_F(ComposedTexts, ArrivalNoteCheckMeasuresWithTheLongestMinutes) {
    const qsizetype longest = bytes(en.arrivalActiveMessage(kArrivalLongestMinutes));
    const qsizetype roomAtLongest = kArrivalUpdateMaxBytes - longest - 2;
    const qsizetype roomAtFifteen = kArrivalUpdateMaxBytes - bytes(en.arrivalActiveMessage(15)) - 2;
    ASSERT_EQ(roomAtFifteen - roomAtLongest, 2);  // "15" against "1440"

    struct Case {
        const char* what;
        QString note;
        bool fits;
    };
    const Case cases[] = {
        {"empty note", QString(), true},
        {"blank note", u"   \n"_qs, true},
        {"short note", u"Bus 12"_qs, true},
        {"fills the room left by 1440 minutes", noteOfBytes(roomAtLongest), true},
        {"surrounding blanks are not counted", u"  "_qs + noteOfBytes(roomAtLongest) + u"\n"_qs, true},
        {"one byte over the room left by 1440 minutes", noteOfBytes(roomAtLongest + 1), false},
        {"fits with 15 minutes but not with 1440", noteOfBytes(roomAtFifteen), false},
        {"2048 bytes alone", noteOfBytes(kArrivalUpdateMaxBytes), false},
        {"over 2048 bytes alone", noteOfBytes(kArrivalUpdateMaxBytes + 1), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(arrivalNoteFits(en, c.note), c.fits) << c.what;
    }
    // The note that a 15-minute check was built to accept does fit its first
    // update, and would not fit an update after time was added.
    const QString fifteenOnly = noteOfBytes(roomAtFifteen);
    EXPECT_EQ(bytes(arrivalUpdateText(en, ArrivalUpdateState::active, 15, fifteenOnly)), kArrivalUpdateMaxBytes);
    EXPECT_GT(bytes(arrivalUpdateText(en, ArrivalUpdateState::active, 1440, fifteenOnly)), kArrivalUpdateMaxBytes);
}

TEST_F(ComposedTexts, EveryUpdateOfAnAcceptedNoteFits) {
    const QString note = noteOfBytes(kArrivalUpdateMaxBytes - bytes(en.arrivalActiveMessage(1440)) - 2);
    ASSERT_TRUE(arrivalNoteFits(en, note));
    for (const ArrivalUpdateState state :
         {ArrivalUpdateState::active, ArrivalUpdateState::confirmed, ArrivalUpdateState::cancelled}) {
        for (const qint64 minutes : {1, 15, 60, 999, 1000, 1440}) {
            EXPECT_LE(bytes(arrivalUpdateText(en, state, minutes, note)), kArrivalUpdateMaxBytes)
                << static_cast<int>(state) << " " << minutes;
        }
    }
}

TEST_F(ComposedTexts, NotificationActionLabels) {
    const QMap<QString, QString> labels = notificationActionLabels(en);
    const std::vector<std::pair<QString, QString>> expected = {
        {u"reply"_qs, u"Reply"_qs},
        {u"read"_qs, u"Mark as read"_qs},
        {u"coming"_qs, u"I'm on my way"_qs},
        {u"where"_qs, u"Where are you?"_qs},
        {u"confirm"_qs, u"I have arrived"_qs},
        {u"extend"_qs, u"Add time"_qs},
        {u"pending"_qs, u"Saving\u2026"_qs},
        {u"failure"_qs, u"Action unavailable. Open Ulvoxen."_qs},
    };
    EXPECT_EQ(labels.size(), static_cast<qsizetype>(expected.size()));
    for (const auto& [key, text] : expected) {
        EXPECT_EQ(labels.value(key), text) << key.toStdString();
    }
}

TEST_F(ComposedTexts, QuickMessageStatusLine) {
    struct Case {
        ExpressSendStatus status;
        QString phrase;
        QString expected;
    };
    const Case cases[] = {
        {ExpressSendStatus::sendingSoon, en.expressWater(), u"Sending in a few seconds\nI need water"_qs},
        {ExpressSendStatus::pending, en.expressWhere(), u"Ready to send\nWhere are you?"_qs},
        {ExpressSendStatus::pending, QString(), u"Ready to send\n"_qs},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(expressStatusLine(en, c.status, c.phrase), c.expected) << c.expected.toStdString();
    }
}

TEST_F(ComposedTexts, SosRecipientsLine) {
    const QString kiwi = QString::fromStdString(isolatedNickname("Kiwi"));
    const QString sara = QString::fromStdString(isolatedNickname("\u05E9\u05E8\u05D4"));
    struct Case {
        const char* what;
        bool nearby;
        QStringList names;
        QString expected;
    };
    const Case cases[] = {
        {"nobody: the bare prefix", false, {}, u"Recipients: "_qs},
        {"people nearby alone", true, {}, u"Recipients: People nearby (public)"_qs},
        {"one contact", false, {kiwi}, u"Recipients: \u2068Kiwi\u2069"_qs},
        {"people nearby first, then the names in order",
         true,
         {kiwi, sara},
         u"Recipients: People nearby (public), \u2068Kiwi\u2069, \u2068\u05E9\u05E8\u05D4\u2069"_qs},
        {"names are not changed", false, {u"a, b"_qs, QString()}, u"Recipients: a, b, "_qs},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sosRecipientsLine(en, c.nearby, c.names), c.expected) << c.what;
    }
}

}  // namespace
}  // namespace ulvox
