// The area screens' decisions as tables: which parts of the public area
// page show, when a post card collapses, which menu entries a card offers,
// what the reply button says and which relay line an own post shows. The
// controllers read them; the tests check them as tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "ulvox_transport/area/area_post.h"

namespace ulvox::area_rules {

// The longest public text, in UTF-8 bytes after trimming.
inline constexpr std::size_t kMaximumTextBytes = 2048;
// Below this height the reach button leaves the page; the options stay
// reachable through the composer's own button.
inline constexpr double kReachButtonHeight = 240;

struct PageParts {
    bool aidFilter = false;
    bool aidCreate = false;
    bool inPersonHint = false;
    bool invisibleButton = false;
    bool audience = false;
    bool reachButton = false;
    bool composer = false;
};
PageParts pageParts(bool restricted, bool discoverable, bool aidOnly, bool collapsed, double height);

// An alert that no linked update ended.
bool activeAlert(const AreaPost& post);
// Alerts are never collapsed.
bool collapsed(bool flagged, bool alert, bool shownAgain);

enum class MenuEntry { update, copy, translation, report, mute, block };
std::vector<MenuEntry> menuEntries(const AreaPost& post, bool own, bool canTranslate);

enum class ReplyHint { none, consent, outgoing, outOfRange };
bool replyShown(const AreaPost& post, bool own);
bool replyEnabled(bool replying, bool pending, bool requested, bool canReply);
ReplyHint replyHint(bool replying, bool pending, bool requested, bool canReply);

enum class RelayLine { none, stored, count };
RelayLine relayLine(const AreaPost& post, bool own, std::optional<std::int64_t> count);
// "A nearby device confirmed storage" on an own active alert taken over.
bool relayedHint(const AreaPost& post, bool own, std::optional<std::int64_t> count);

// The text without surrounding white space, as it is measured and sent.
std::string_view trimmed(std::string_view text);
bool tooLong(std::string_view text);

// A publication asks first unless the picker asked: every alert, and the
// first ordinary one until the public notice was acknowledged.
bool needsConfirmation(bool publicConfirmed, bool alert, bool acknowledged);

// The card's text: without the location's fallback line, and without the
// "SOS" first line that the card draws itself.
std::string displayText(const AreaPost& post, const std::string& text);

}  // namespace ulvox::area_rules
