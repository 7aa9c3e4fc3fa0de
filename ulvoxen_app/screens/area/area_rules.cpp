/*
 * These functions answer the area screens' yes/no and which-one questions from their arguments
 * alone and keep no state, so a caller has to ask again whenever an input changes. The larger
 * answers build on the smaller ones: tooLong and displayText measure with trimmed, and relayedHint
 * starts from activeAlert.
 */
#include "ulvoxen_app/screens/area/area_rules.h"

#include <string>

namespace ulvox::area_rules {

PageParts pageParts(bool restricted, bool discoverable, bool aidOnly, bool collapsed, double height) {
    PageParts parts;
    // Restriction wins over the other four inputs: the early return leaves the remaining parts at
    // their false defaults.
    if (restricted) {
        // Only alerts, and nothing to publish with.
        parts.inPersonHint = true;
        return parts;
    }
    parts.aidFilter = true;
    parts.aidCreate = aidOnly;
    parts.invisibleButton = !discoverable;
    parts.audience = true;
    // The limit itself still fits: a height of 240 shows the button, 239.5 does not.
    parts.reachButton = !collapsed && height >= kReachButtonHeight;
    parts.composer = !aidOnly;
    return parts;
}

bool activeAlert(const AreaPost& post) { return post.alert && !post.ended(); }

bool collapsed(bool flagged, bool alert, bool shownAgain) { return flagged && !alert && !shownAgain; }

std::vector<MenuEntry> menuEntries(const AreaPost& post, bool own, bool canTranslate) {
    std::vector<MenuEntry> entries;
    if (own) {
        // An ordinary post takes updates only while it has fewer than three; alerts and aid posts
        // have no such limit, but an ended post takes none.
        if (!post.ended() && (post.alert || post.aid || post.updates().size() < 3)) entries.push_back(MenuEntry::update);
        entries.push_back(MenuEntry::copy);
        if (canTranslate) entries.push_back(MenuEntry::translation);
        return entries;
    }
    entries.push_back(MenuEntry::copy);
    if (canTranslate) entries.push_back(MenuEntry::translation);
    entries.push_back(MenuEntry::report);
    entries.push_back(MenuEntry::mute);
    entries.push_back(MenuEntry::block);
    return entries;
}

bool replyShown(const AreaPost& post, bool own) { return post.aid.has_value() && !own && !post.ended(); }

bool replyEnabled(bool replying, bool pending, bool requested, bool canReply) {
    // A pending exchange blocks the button unless it was requested: pending with requested stays
    // enabled as long as canReply holds.
    return !replying && !(pending && !requested) && canReply;
}

ReplyHint replyHint(bool replying, bool pending, bool requested, bool canReply) {
    if (replying || pending) return requested ? ReplyHint::consent : ReplyHint::outgoing;
    if (!canReply) return ReplyHint::outOfRange;
    return ReplyHint::none;
}

RelayLine relayLine(const AreaPost& post, bool own, std::optional<std::int64_t> count) {
    if (!own || post.ended()) return RelayLine::none;
    // An unknown count is treated like zero, so the line stays at stored.
    return count.value_or(0) > 0 ? RelayLine::count : RelayLine::stored;
}

bool relayedHint(const AreaPost& post, bool own, std::optional<std::int64_t> count) {
    return own && activeAlert(post) && count.value_or(0) > 0;
}

std::string_view trimmed(std::string_view text) {
    // Only these six ASCII characters count; a no-break space stays in the text and in its
    // measured size.
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    // The result points into the caller's characters and must not outlive them.
    return text;
}

bool tooLong(std::string_view text) { return trimmed(text).size() > kMaximumTextBytes; }

bool needsConfirmation(bool publicConfirmed, bool alert, bool acknowledged) {
    return !publicConfirmed && (alert || !acknowledged);
}

std::string displayText(const AreaPost& post, const std::string& text) {
    std::string shown = text;
    if (post.location) {
        std::string without = post.location->withoutFallback(shown);
        // A post that consists of nothing but the fallback line keeps it, since the card would
        // otherwise be blank.
        if (!trimmed(without).empty()) shown = std::move(without);
    }
    // Only a complete first line matches, so "SOS help" stays whole, while "SOS\nhelp" becomes
    // "help".
    if (post.sos && shown.rfind("SOS\n", 0) == 0) shown.erase(0, 4);
    return shown;
}

}  // namespace ulvox::area_rules
