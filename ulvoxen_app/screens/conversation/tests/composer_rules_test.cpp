// The composer's rules: the compact layout and the height bound at the
// heights that matter, which presses send, and where a line break goes.
#include "ulvoxen_app/screens/conversation/composer_rules.h"

#include <gtest/gtest.h>

namespace ulvox {
namespace {

// Feeds plain values to the composer's rule functions and compares what comes back, with no window
// or event loop involved. Three of the tests walk a table and use SCOPED_TRACE to tell which row
// failed. The two layout functions are chained, the answer of needsCompactLayout being an input of
// composerMaximumHeight; the other rules are called independently.
TEST(ComposerRulesTest, CompactLayoutAndMaximumHeight) {
    struct Row {
        ComposerScreen screen;
        bool compact;
        double maximum;
    };
    // The room left is the first number less the other two: 500 - 330 - 20 = 150. The maxima that
    // are not compact fit 30% of the full height, kept between 96 and 180: 500 gives 150 and 400
    // gives 120, while 200 would give 60 and gets 96, and 1000 would give 300 and gets 180.
    const Row rows[] = {
        // 150 units left above the keyboard: compact, 64 high.
        {{500, 330, 20}, true, 64},
        // Exactly 200 left is not compact.
        {{500, 280, 20}, false, 150},
        // The keyboard down: never compact, whatever the height.
        {{150, 0, 0}, false, 96},
        {{200, 0, 0}, false, 96},
        {{400, 0, 0}, false, 120},
        {{1000, 0, 0}, false, 180},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.screen.height);
        EXPECT_EQ(needsCompactLayout(row.screen), row.compact);
        EXPECT_DOUBLE_EQ(composerMaximumHeight(row.screen, needsCompactLayout(row.screen)), row.maximum);
    }
}

TEST(ComposerRulesTest, WhatTheActionButtonDoes) {
    struct Row {
        const char* text;
        ComposerFlags flags;
        ComposerAction action;
        bool voiceMode;
    };
    // Each of the next three differs from this one in a single flag: the fourth is off in noVoice,
    // the second on in sending, the first off in closed.
    const ComposerFlags ready{true, false, false, true};
    const ComposerFlags noVoice{true, false, false, false};
    const ComposerFlags sending{true, true, false, true};
    const ComposerFlags closed{false, false, false, true};
    const Row rows[] = {
        {"hello", ready, ComposerAction::send, false},
        {"   \t ", ready, ComposerAction::recordVoice, true},
        {"   ", noVoice, ComposerAction::none, false},
        {"hello", sending, ComposerAction::none, false},
        {"", closed, ComposerAction::none, true},
        {"hello", closed, ComposerAction::none, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const QString text = QString::fromUtf8(row.text);
        EXPECT_EQ(composerButtonAction(text, row.flags), row.action);
        // Voice mode follows blank text and available voice, not whether the button can act: empty
        // text in the closed composer gives voice mode with the action none.
        EXPECT_EQ(composerVoiceMode(text, row.flags), row.voiceMode);
    }
}

TEST(ComposerRulesTest, SendNeedsTextAndNoCompositionFromTheKeyboard) {
    const ComposerFlags ready{true, false, false, false};
    ComposerValue blank{QStringLiteral("  \n "), 4, 4};
    EXPECT_FALSE(composerSendAllowed(blank, ready, false));
    EXPECT_FALSE(composerSendAllowed(blank, ready, true));

    // The last two numbers are the composing range, here all five letters. It holds back only the
    // send that comes from the keyboard.
    ComposerValue composing{QStringLiteral("nihao"), 5, 5, 0, 5};
    EXPECT_FALSE(composerSendAllowed(composing, ready, true)) << "Enter confirms the composition";
    EXPECT_TRUE(composerSendAllowed(composing, ready, false)) << "the button still sends";

    ComposerValue emptyComposing{QStringLiteral("hi"), 2, 2, 2, 2};
    EXPECT_TRUE(composerSendAllowed(emptyComposing, ready, true)) << "an empty range is no composition";

    ComposerValue text{QStringLiteral("hi"), 2, 2};
    EXPECT_FALSE(composerSendAllowed(text, {false, false, false, false}, false));
    EXPECT_FALSE(composerSendAllowed(text, {true, true, false, false}, false));
}

TEST(ComposerRulesTest, LineBreakReplacesTheSelection) {
    struct Row {
        ComposerValue value;
        QString text;
        int cursor;
    };
    // A cursor at 5 puts the break there and ends at 6. The selection 11, 5 runs backwards and
    // still loses " world". A position of -1, or 9 in a text of length 2, puts the break at the
    // end.
    const Row rows[] = {
        {{QStringLiteral("hello world"), 5, 5}, QStringLiteral("hello\n world"), 6},
        {{QStringLiteral("hello world"), 11, 5}, QStringLiteral("hello\n"), 6},
        {{QStringLiteral("hello"), -1, -1}, QStringLiteral("hello\n"), 6},
        {{QStringLiteral("hi"), 9, 9}, QStringLiteral("hi\n"), 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text.toStdString());
        const auto next = composerInsertNewline(row.value);
        ASSERT_TRUE(next);
        EXPECT_EQ(next->text, row.text);
        // Base and extent are equal, so nothing stays selected and typing goes on after the break.
        EXPECT_EQ(next->selectionBase, row.cursor);
        EXPECT_EQ(next->selectionExtent, row.cursor);
    }
    EXPECT_FALSE(composerInsertNewline({QStringLiteral("ka"), 2, 2, 0, 2})) << "nothing while composing";
}

// Either flag alone cuts the quote to one line; with both off it gets two.
TEST(ComposerRulesTest, QuoteLines) {
    EXPECT_EQ(quotedMessageMaxLines(false, true), 1);
    EXPECT_EQ(quotedMessageMaxLines(true, false), 1);
    EXPECT_EQ(quotedMessageMaxLines(false, false), 2);
}

}  // namespace
}  // namespace ulvox
