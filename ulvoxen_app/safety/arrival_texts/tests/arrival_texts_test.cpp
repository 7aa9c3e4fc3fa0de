// The arrival texts as tables: the message of each revision, durations, the
// typed minutes in every digit script the field accepts, delivery labels.
#include "ulvoxen_app/safety/arrival_texts/arrival_texts.h"

#include <gtest/gtest.h>

#include "ulvox_protocol/json.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/number_format.h"

namespace ulvox {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

// The same for every check-in here, since arrivalMessage() reads only the state, the remaining
// seconds and the note.
constexpr const char* kTextsCheckIn = "CheckIn-0123456789abcdef";

// The expected strings are those of the English catalogue, so the locale is fixed and not taken
// from the machine.
AppLocalizations englishTexts() { return lookupAppLocalizations(LocaleCode::parse(u"en")); }

TEST(ArrivalTextsTest, TheMessageOfEachRevision) {
    const auto texts = englishTexts();
    // The sentence is split around its number, so each active case spells out just the minutes.
    const std::string active = "I will confirm my arrival in ";
    const std::string rest = " min. Start counting when you receive this message, then allow 15 extra minutes. "
                             "Without confirmation, try to contact me.";
    // 61 and 60 seconds sit on the two sides of the rounding step and give 2 and 1. 86'400 seconds
    // make 1440 minutes, which English would group as 1,440, so that case covers the replacement
    // by plain digits. The notes show that an active and a cancelled text both take the same empty
    // line before them.
    const struct {
        ArrivalCheckIn checkIn;
        std::string text;
    } cases[] = {
        {{kTextsCheckIn, 0, ArrivalState::active, 61}, active + "2" + rest},
        {{kTextsCheckIn, 0, ArrivalState::active, 60}, active + "1" + rest},
        {{kTextsCheckIn, 0, ArrivalState::active, 86'400}, active + "1440" + rest},
        {{kTextsCheckIn, 0, ArrivalState::active, 600, "Train from Lyon"}, active + "10" + rest + "\n\nTrain from Lyon"},
        {{kTextsCheckIn, 2, ArrivalState::confirmed, 0}, "Arrival confirmed"},
        {{kTextsCheckIn, 2, ArrivalState::cancelled, 0, "Stayed home"}, "Check-in cancelled\n\nStayed home"},
    };
    for (const auto& [checkIn, text] : cases) EXPECT_EQ(arrivalMessage(texts, checkIn), text) << text;

    // Another script's digits are written as plain ones.
    const auto arabic = lookupAppLocalizations(LocaleCode::parse(u"ar"));
    // 45 * 60 seconds divide evenly, so rounding plays no part and the number to look for is 45.
    const auto message = arrivalMessage(arabic, {kTextsCheckIn, 0, ArrivalState::active, 45 * 60});
    EXPECT_NE(message.find("45"), std::string::npos) << message;
    const auto native = formatDecimal("ar", std::int64_t{45}).toStdString();
    // The locale data decides whether Arabic numbers come out in their own digits. If
    // formatDecimal() gives 45 itself, this check would contradict the one above, so it runs only
    // when the two forms differ.
    if (native != "45") EXPECT_EQ(message.find(native), std::string::npos) << message;
}

TEST(ArrivalTextsTest, DurationsInWholeMinutesRoundedUp) {
    const auto texts = englishTexts();
    // Zero and the negative duration take the early return, while a single microsecond already
    // fills a minute. The 1440 case expects no separator although arrivalMinutes() replaces
    // nothing, so the catalogue entry itself has to write the number plainly.
    const std::pair<microseconds, const char*> cases[] = {
        {microseconds(0), "0 min"},       {microseconds(1), "1 min"},          {seconds(60), "1 min"},
        {seconds(61), "2 min"},           {seconds(15 * 60), "15 min"},        {seconds(86'400), "1440 min"},
        {microseconds(-5), "0 min"},
    };
    for (const auto& [duration, text] : cases) {
        // The pair converts the entries given in seconds, so a failure prints the duration in
        // microseconds.
        EXPECT_EQ(arrivalMinutes(texts, duration), QString::fromUtf8(text)) << duration.count();
    }
}

TEST(ArrivalTextsTest, TypedMinutesInEveryAcceptedDigitScript) {
    // There is one row of 45 for each digit block the parser knows. Mixed blocks work because each
    // character is mapped by itself: a Telugu nine and an Arabic-Indic zero make 90. Among the
    // refused texts, the inner blank survives trimming, Thai digits are copied unmapped and fail
    // the ASCII check, and the long row of nines passes that check but overflows 64 bits.
    const std::pair<const char16_t*, std::optional<std::int64_t>> cases[] = {
        {u"45", 45},
        {u" \u0664\u0665 ", 45},   // Arabic-Indic
        {u"\u06F4\u06F5", 45},     // Extended Arabic-Indic
        {u" \u096A\u096B ", 45},   // Devanagari, between blanks
        {u"\u09EA\u09EB", 45},     // Bengali
        {u"\u0A6A\u0A6B", 45},     // Gurmukhi
        {u"\u0BEA\u0BEB", 45},     // Tamil
        {u"\u0C6A\u0C6B", 45},     // Telugu
        {u"\u0C6F\u0660", 90},     // blocks may mix
        {u"-5", -5},
        {u"+7", 7},
        {u"\u096A \u096B", std::nullopt},
        {u"", std::nullopt},
        {u"-", std::nullopt},
        {u"ten", std::nullopt},
        {u"4.5", std::nullopt},
        {u"\u0E54\u0E55", std::nullopt},  // Thai digits are not among them
        {u"99999999999999999999", std::nullopt},
    };
    for (const auto& [text, minutes] : cases) {
        // Whole optionals are compared, so a refused text has to give none and not 0.
        EXPECT_EQ(parseArrivalMinutes(QString::fromUtf16(text)), minutes) << QString::fromUtf16(text).toStdString();
    }
}

// Builds a group with a single message that has one member status per given name. Its ids, group-1
// and post-1, must match the target and the delivery in the test below, or the lookup finds
// nothing and no count is shown.
std::shared_ptr<const PrivateGroup> labelGroup(std::vector<const char*> statuses) {
    auto group = std::make_shared<PrivateGroup>(
        toJsonText(Value(ValueMap{{"id", "group-1"}, {"name", "Hikers"}, {"epoch", 1}})), "signature");
    ValueMap status;
    int member = 0;
    // Numbered keys give each status its own entry, and the size of this map becomes the total in
    // the label.
    for (const auto* name : statuses) status.set(Value("member-" + std::to_string(member++)), Value(name));
    group->messages.push_back(
        std::make_shared<const ValueMap>(ValueMap{{"id", "post-1"}, {"status", Value(std::move(status))}}));
    return group;
}

TEST(ArrivalTextsTest, DeliveryLabels) {
    const auto texts = englishTexts();
    const ArrivalCheckIn update(kTextsCheckIn, 0, ArrivalState::active, 600);
    const PrivateTarget contact("peer", "Ann");
    // The third argument gives this target an epoch, which opens the way to the members' statuses;
    // the contact above has none.
    const PrivateTarget group("group-1", "Hikers", 1);
    const auto delivery = [&](const PrivateTarget& target, ArrivalDeliveryState state) {
        // Only queued and delivered items carry a message id here. Without one the group lookup is
        // skipped, whatever the groups hold.
        const bool hasId = state == ArrivalDeliveryState::queued || state == ArrivalDeliveryState::delivered;
        return ArrivalDelivery("Tok_en-0123456789abcdefX", target, update, "text", ProtocolTime{}, "Me", state,
                               std::nullopt, hasId ? std::optional<std::string>("post-1") : std::nullopt);
    };
    // Two of these three statuses count as received. In the next group none do, so its label
    // depends on the delivery's state alone.
    const auto mixed = std::vector{labelGroup({"delivered", "read", "sent"})};
    const auto sent = std::vector{labelGroup({"sent", "sent"})};
    // The group rows follow the order of the checks: a receipt among the members gives the count,
    // no receipt or no group falls back to the delivery's state, and a failed delivery is labelled
    // before the groups are looked at.
    const struct {
        ArrivalDelivery delivery;
        std::vector<std::shared_ptr<const PrivateGroup>> groups;
        const char* label;
    } cases[] = {
        {delivery(contact, ArrivalDeliveryState::failed), {}, "Not delivered. The contact may need to agree again, "
                                                              "the group may have changed, or sending may have failed."},
        {delivery(contact, ArrivalDeliveryState::abandoned), {}, "Abandon pending send"},
        {delivery(contact, ArrivalDeliveryState::delivered), {}, "Received"},
        {delivery(contact, ArrivalDeliveryState::pending), {}, "Waiting to send"},
        {delivery(group, ArrivalDeliveryState::queued), mixed, "Received by 2 of 3"},
        {delivery(group, ArrivalDeliveryState::queued), sent, "Waiting to send"},
        {delivery(group, ArrivalDeliveryState::delivered), sent, "Received"},
        {delivery(group, ArrivalDeliveryState::queued), {}, "Waiting to send"},
        {delivery(group, ArrivalDeliveryState::failed), mixed, "Not delivered. The contact may need to agree again, "
                                                               "the group may have changed, or sending may have failed."},
    };
    for (const auto& [item, groups, label] : cases) {
        EXPECT_EQ(arrivalDeliveryLabel(texts, item, groups), QString::fromUtf8(label)) << label;
    }
}

}  // namespace
}  // namespace ulvox
