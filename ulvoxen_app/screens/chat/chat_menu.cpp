/*
 * Turns one contact's state into the menu's entries, in a fixed order. A failed condition usually
 * leaves its entry out, while the contact card, talkie and verification entries can also be listed
 * disabled. Special cases patch entries.back() right after the add call, so nothing may be
 * appended between the two.
 */
#include "ulvoxen_app/screens/chat/chat_menu.h"

#include "ulvoxen_app/l10n/app_localizations.h"

namespace ulvox {

std::vector<ChatMenuEntry> chatMenuEntries(const ChatMenuInputs& inputs, const AppLocalizations& texts) {
    std::vector<ChatMenuEntry> entries;
    const auto add = [&entries](std::string value, QString label, bool enabled = true, QString detail = {}) {
        // Built before value is moved from below; afterwards its text could be gone. "talkie"
        // gives "chat-menu-talkie".
        std::string key = "chat-menu-" + value;
        entries.push_back({std::move(value), std::move(label), std::move(detail), enabled, false, false, std::move(key)});
    };
    if (inputs.profile) add("profile", texts.socialProfileShowProfile());
    if (inputs.translationPreferences) {
        add("translation", texts.translationAlways());
        entries.back().checkable = true;
        entries.back().checked = inputs.alwaysTranslate;
    }
    if (inputs.privateInternet && inputs.consent) add("private-internet", texts.privateInternetTitle());
    if (inputs.introductions) {
        add("introduce", texts.introduceTo());
        entries.back().key = "introduce-contact-entry";
    }
    if (inputs.contactCard) {
        QString detail;
        if (*inputs.contactCard == ChatCardReadiness::updateRequired) detail = texts.contactCardUpdateRequired(inputs.name);
        if (*inputs.contactCard == ChatCardReadiness::nearbyRequired) detail = texts.contactUnavailable();
        // Only ready enables the entry, and its detail stays empty; nearbyRequired and
        // updateRequired list it disabled with the reason.
        add("contact-card", texts.contactCardExchange(), *inputs.contactCard == ChatCardReadiness::ready, detail);
        entries.back().key = "contact-card-entry";
    }
    if (inputs.babyMonitor) add("babyphone", texts.babyMonitorTitle());
    if (inputs.liveVideo) add("liveVideo", texts.liveVideoTitle());
    if (inputs.finding) {
        add("finding", texts.findingSearchTitle());
        entries.back().key = "finding-search-entry";
    }
    // Always listed; it is disabled only when consent is neither held nor expired.
    add("talkie", texts.talkieTitle(), inputs.consentExpired || inputs.consent);
    if (!inputs.verified) {
        // A pending verification changes the label and disables the entry, even when secureReady
        // is true.
        add("verify", inputs.verificationPending ? texts.verificationSent() : texts.verifyDevice(),
            inputs.secureReady && !inputs.verificationPending);
    }
    add("clear_chat", texts.clear_message_history());
    add("block", texts.block_user());
    return entries;
}

}  // namespace ulvox
