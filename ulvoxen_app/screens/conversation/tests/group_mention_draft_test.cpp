// The group composer's mentions: the "@" query, choosing a member, how edits
// move or drop mentions, the offsets sent, the suggestions' avatars, and a
// property run of random edits after which every mention still reads its
// label.
#include "ulvoxen_app/screens/conversation/group_mention_draft.h"

#include <gtest/gtest.h>

#include <random>

namespace ulvox {
namespace {

// Drives GroupMentionDraft the way a text field would: setValue() supplies text and caret,
// mentionQuery() reads the "@" word at the caret, and chooseMention() swaps that word for a label
// and remembers its range with a validity predicate. Later edits are compared with the old text to
// move or drop those ranges, and mentionsInTrimmedText() yields what is sent. Offsets are QString
// positions, so they count UTF-16 units. The last tests cover the free functions that filter the
// suggestions and give them avatars.
ComposerValue at(const QString& text, int caret) { return {text, caret, caret}; }

GroupMentionDraft::Validity always() {
    return [] { return true; };
}

// The query holds the caret 6, the "@" at 3 and the word after it. "@Kite" takes five units, so
// the mention covers 3 to 8 with its end exclusive, and the added space puts the caret at 9.
TEST(GroupMentionDraftTest, ChoosingAtTheEndAddsASpace) {
    GroupMentionDraft draft;
    draft.setValue(at(QStringLiteral("Hi @al"), 6));
    const auto query = draft.mentionQuery();
    ASSERT_TRUE(query);
    EXPECT_EQ(*query, (MentionQuery{6, 3, QStringLiteral("al")}));
    ASSERT_TRUE(draft.chooseMention(*query, "Kite", "m1", always()));
    EXPECT_EQ(draft.text(), QStringLiteral("Hi @Kite "));
    EXPECT_EQ(draft.value().selectionExtent, 9);
    ASSERT_EQ(draft.mentions().size(), 1u);
    EXPECT_EQ(draft.mentions()[0].mention, (GroupMention{3, 8, "m1"}));
}

// The space already in the text is reused, not doubled. The caret steps over it and lands on 9,
// just as when a space has to be added.
TEST(GroupMentionDraftTest, ChoosingBeforeASpaceLandsAfterIt) {
    GroupMentionDraft draft;
    draft.setValue(at(QStringLiteral("Hi @al there"), 6));
    const auto query = draft.mentionQuery();
    ASSERT_TRUE(query);
    ASSERT_TRUE(draft.chooseMention(*query, "Kite", "m1", always()));
    EXPECT_EQ(draft.text(), QStringLiteral("Hi @Kite there"));
    EXPECT_EQ(draft.value().selectionExtent, 9);
}

TEST(GroupMentionDraftTest, WhereAQueryStarts) {
    struct Row {
        const char* text;
        int caret;
        bool query;
        const char* expected;
    };
    // A letter or digit right before the "@" prevents a query, as in a mail address, and a line
    // break ends one. Spaces do not, since nicknames such as "Ana Lee" contain them. A bare "@"
    // gives a query with empty text, which differs from no query at all.
    const Row rows[] = {
        {"@al", 3, true, "al"},
        {"mail@al", 7, false, ""},
        {"x 4@al", 6, false, ""},
        {"hi @al\nx", 8, false, ""},
        {"hi @Ana Lee", 11, true, "Ana Lee"},
        {"hi @", 4, true, ""},
        {"hi", 0, false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        GroupMentionDraft draft;
        draft.setValue(at(QString::fromUtf8(row.text), row.caret));
        const auto query = draft.mentionQuery();
        EXPECT_EQ(query.has_value(), row.query);
        if (query) EXPECT_EQ(query->query, QString::fromUtf8(row.expected));
    }
    GroupMentionDraft composing;
    // The last two numbers are the composing range, 4 to 6. The caret alone would otherwise allow
    // a query here.
    composing.setValue({QStringLiteral("hi @ka"), 6, 6, 4, 6});
    EXPECT_FALSE(composing.mentionQuery()) << "no query while the input method composes";
    GroupMentionDraft selecting;
    selecting.setValue({QStringLiteral("hi @ka"), 4, 6});
    EXPECT_FALSE(selecting.mentionQuery()) << "no query over a selection";
}

TEST(GroupMentionDraftTest, StaleOrInvalidChoicesChangeNothing) {
    GroupMentionDraft draft;
    draft.setValue(at(QStringLiteral("Hi @al"), 6));
    // The offsets still match, but the draft now reads "al" where the query says "a". Comparing
    // the text as well catches a choice made from an outdated suggestion list.
    EXPECT_FALSE(draft.chooseMention({6, 3, QStringLiteral("a")}, "Kite", "m1", always()));
    EXPECT_FALSE(draft.chooseMention({6, 3, QStringLiteral("al")}, "Kite", "m1", [] { return false; }));
    EXPECT_EQ(draft.text(), QStringLiteral("Hi @al"));
    EXPECT_TRUE(draft.mentions().empty());
}

TEST(GroupMentionDraftTest, SixteenValidMentionsAtMostThenPruned) {
    GroupMentionDraft draft;
    bool firstValid = true;
    for (int i = 0; i < 16; ++i) {
        // Each choice leaves a trailing space, so the next "@" follows a space and can open a
        // query.
        QString text = draft.text() + QStringLiteral("@a");
        draft.setValue(at(text, static_cast<int>(text.size())));
        const auto query = draft.mentionQuery();
        ASSERT_TRUE(query) << i;
        // Captured by reference, so flipping firstValid later changes the answer for a mention
        // already placed. The draft keeps the predicate and asks it again.
        auto valid = i == 0 ? GroupMentionDraft::Validity([&firstValid] { return firstValid; }) : always();
        ASSERT_TRUE(draft.chooseMention(*query, "Al", "m" + std::to_string(i), valid)) << i;
    }
    QString text = draft.text() + QStringLiteral("@a");
    draft.setValue(at(text, static_cast<int>(text.size())));
    auto query = draft.mentionQuery();
    ASSERT_TRUE(query);
    EXPECT_FALSE(draft.chooseMention(*query, "Al", "m16", always())) << "a 17th is refused";
    firstValid = false;
    // The refused choice left the text alone, so the same query is still good. One mention goes
    // and one comes, which keeps the count at 16.
    EXPECT_TRUE(draft.chooseMention(*query, "Al", "m16", always())) << "the invalid one was pruned";
    EXPECT_EQ(draft.mentions().size(), 16u);
}

TEST(GroupMentionDraftTest, EditsMoveOrDropMentions) {
    // Builds a fresh draft for each row, so one row's edit cannot affect the next.
    auto placed = [] {
        GroupMentionDraft draft;
        draft.setValue(at(QStringLiteral("Hi @al"), 6));
        draft.chooseMention(*draft.mentionQuery(), "Kite", "m1", always());
        return draft;  // "Hi @Kite ", mention 3..8
    };
    struct Row {
        const char* name;
        QString text;
        std::optional<std::int64_t> start;
    };
    // The range is 3 to 8. Text inserted exactly at 8 lies outside it and leaves it alone, while
    // "Oh " in front adds three and gives 6 to 11. A change that touches any unit from 3 up to 8
    // drops the mention, even when the length stays the same, as in "@Kyte".
    const Row rows[] = {
        {"typing after the label keeps it", QStringLiteral("Hi @Kite there"), 3},
        {"typing right after the label keeps it", QStringLiteral("Hi @Kitex "), 3},
        {"typing before the @ moves it", QStringLiteral("Oh Hi @Kite "), 6},
        {"deleting the last character drops it", QStringLiteral("Hi @Kit "), std::nullopt},
        {"a change inside the label drops it", QStringLiteral("Hi @Kyte "), std::nullopt},
        {"clearing drops it", QString(), std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto draft = placed();
        draft.setText(row.text);
        if (row.start) {
            ASSERT_EQ(draft.mentions().size(), 1u);
            EXPECT_EQ(draft.mentions()[0].mention.start, *row.start);
            EXPECT_EQ(draft.mentions()[0].mention.end, *row.start + 5);
        } else {
            EXPECT_TRUE(draft.mentions().empty());
        }
    }
}

// The later mention is chosen first, so the order of choosing differs from the order in the text.
// "@Al" starts at 9 and moves to 10 when "@b" grows to "@Bo". Taking off the two leading spaces
// gives 0 to 3 and 8 to 11.
TEST(GroupMentionDraftTest, LeadingSpacesShiftTheSentOffsets) {
    GroupMentionDraft draft;
    draft.setValue(at(QStringLiteral("  @b and @a"), 11));
    ASSERT_TRUE(draft.chooseMention(*draft.mentionQuery(), "Al", "a", always()));
    // The text is unchanged and the caret just moves back behind "@b", so the mention already
    // placed survives.
    draft.setValue(at(draft.text(), 4));
    ASSERT_TRUE(draft.chooseMention(*draft.mentionQuery(), "Bo", "b", always()));
    const auto sent = draft.mentionsInTrimmedText();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], (GroupMention{0, 3, "b"})) << "sorted by start, shifted by the two spaces";
    EXPECT_EQ(sent[1], (GroupMention{8, 11, "a"}));
}

TEST(GroupMentionDraftTest, InvalidMentionsAreNeverSent) {
    GroupMentionDraft draft;
    bool valid = true;
    draft.setValue(at(QStringLiteral("@k"), 2));
    ASSERT_TRUE(draft.chooseMention(*draft.mentionQuery(), "Kite", "m1", [&valid] { return valid; }));
    // The text still reads "@Kite"; the range is merely left out of what is sent.
    valid = false;
    EXPECT_TRUE(draft.mentionsInTrimmedText().empty());
}

// Random edits (insertions, deletions, replacements anywhere, choices at
// random carets) must never leave a mention whose range reads anything but
// its member's label.
TEST(GroupMentionDraftTest, RandomEditsNeverLeaveAMentionOffItsLabel) {
    // The seed is fixed and the C++ standard defines this engine's output, so a failing run and
    // step can be repeated. The remainder is used because the results of the library's
    // distributions differ between implementations.
    std::mt19937 engine(84);
    auto random = [&engine](int bound) { return static_cast<int>(engine() % static_cast<unsigned>(bound)); };
    // The names cover a space, a non-ASCII letter and an emoji that takes two UTF-16 units, so
    // offsets counted in bytes or code points would miss the label.
    const std::vector<std::pair<std::string, std::string>> members = {
        {"m1", "Kite"}, {"m2", "Ana Lee"}, {"m3", "Zoë"}, {"m4", "\xF0\x9F\x98\x80 Sun"}};
    const QString alphabet = QStringLiteral("ab @K\n\xE9") + QString::fromUcs4(U"\U0001F600");
    for (int run = 0; run < 200; ++run) {
        GroupMentionDraft draft;
        for (int step = 0; step < 40; ++step) {
            const QString text = draft.text();
            const int length = static_cast<int>(text.size());
            const int kind = random(4);
            if (kind == 0) {
                // Type "@" and a letter at a random place, then maybe choose.
                const int caret = random(length + 1);
                // The space in front lets the "@" open a query even when the caret falls inside a
                // word. Adding 3 puts the caret right behind the "k".
                const QString next = text.left(caret) + QStringLiteral(" @k") + text.mid(caret);
                draft.setValue(at(next, caret + 3));
                if (const auto query = draft.mentionQuery()) {
                    const auto& member = members[static_cast<std::size_t>(random(static_cast<int>(members.size())))];
                    draft.chooseMention(*query, member.second, member.first, always());
                }
            } else {
                // Both bounds are length plus one or more, so an empty text still calls random(1)
                // and never takes a remainder by 0. The range may be empty or reach the end of the
                // text.
                const int start = random(length + 1);
                const int end = start + random(length - start + 1);
                QString inserted;
                const int count = kind == 1 ? 0 : random(3);
                // Picks single UTF-16 units, so half of the emoji's surrogate pair can go in
                // alone. Offsets must hold up in such text too.
                for (int i = 0; i < count; ++i) inserted += alphabet[random(static_cast<int>(alphabet.size()))];
                const QString next = text.left(start) + inserted + text.mid(end);
                draft.setValue(at(next, static_cast<int>(start + inserted.size())));
            }
            // Checked after every step, so the first edit that breaks a range is the one reported.
            for (const auto& entry : draft.mentions()) {
                const auto& mention = entry.mention;
                std::string nickname;
                for (const auto& member : members) {
                    if (member.first == mention.member) nickname = member.second;
                }
                const QString label = QString::fromStdString(GroupMention::label(nickname));
                ASSERT_GE(mention.start, 0);
                ASSERT_LE(mention.end, draft.text().size());
                ASSERT_EQ(draft.text().mid(mention.start, mention.end - mention.start), label)
                    << "run " << run << " step " << step << ": " << draft.text().toStdString();
            }
        }
    }
}

TEST(GroupMentionSuggestionsTest, SameNicknamesGetLettersAndLabels) {
    const ComposedProfileAvatar star(ProfileAvatarColor::blue, std::string_view("\xE2\x98\x85"));
    // The first three nicknames differ in case alone and count as the same. The first keeps its
    // star, and the next two get A and B in other colours so that they can be told apart. "Bo"
    // also shows a B, but as its own initial and without a label.
    const std::vector<MentionCandidate> candidates = {
        {"m1", "Kite", star}, {"m2", "kite", star}, {"m3", "KITE", star}, {"m4", "Bo", std::nullopt}};
    const auto avatars = mentionSuggestionAvatars(candidates);
    ASSERT_EQ(avatars.size(), 4u);
    EXPECT_EQ(avatars[0].avatar, star);
    EXPECT_EQ(avatars[0].accessibleLabel, std::optional<std::string>("\xE2\x98\x85"));
    EXPECT_EQ(avatars[1].avatar, ComposedProfileAvatar(ProfileAvatarColor::teal, std::string_view("A")));
    EXPECT_EQ(avatars[1].accessibleLabel, std::optional<std::string>("A"));
    EXPECT_EQ(avatars[2].avatar, ComposedProfileAvatar(ProfileAvatarColor::green, std::string_view("B")));
    EXPECT_EQ(avatars[2].accessibleLabel, std::optional<std::string>("B"));
    EXPECT_EQ(avatars[3].symbol, "B") << "a unique nickname keeps its own first letter";
    EXPECT_FALSE(avatars[3].accessibleLabel) << "a unique nickname has no label";
}

TEST(GroupMentionSuggestionsTest, TheHostsFilter) {
    const std::vector<MentionCandidate> candidates = {
        {"m1", "Kite", std::nullopt}, {"m2", "Ana Lee", std::nullopt}, {"m3", "anna", std::nullopt}};
    auto names = [&](const QString& query) {
        std::vector<std::string> result;
        for (const auto& candidate : matchingMentionCandidates(candidates, query)) result.push_back(candidate.member);
        return result;
    };
    // Case is ignored and the candidates' order is kept. The next query shows that outer spaces
    // are trimmed while the one inside the name still has to match.
    EXPECT_EQ(names(QStringLiteral("an")), (std::vector<std::string>{"m2", "m3"}));
    EXPECT_EQ(names(QStringLiteral(" ANA L")), (std::vector<std::string>{"m2"}));
    EXPECT_TRUE(names(QStringLiteral("x")).empty());
}

}  // namespace
}  // namespace ulvox
