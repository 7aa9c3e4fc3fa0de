// The conversation's app-bar menu as a table: which entries a contact's
// state offers, which of them can act now, and what each says. Entries
// whose screens this build does not have yet (the walkie-talkie, live
// video) answer with their unavailable notice; the ones that need a
// feature this build lacks (the social profile, the baby monitor, finding
// without a finding runtime) are left out by their own rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QString>

namespace ulvox {

class AppLocalizations;

enum class ChatCardReadiness : std::uint8_t { ready, nearbyRequired, updateRequired };

// What the menu is built from, for one contact at the moment it opens.
struct ChatMenuInputs {
    // The translation preferences are registered; an automatic source is set.
    bool translationPreferences = false;
    bool alwaysTranslate = false;
    // Texts may go over the Internet, and the contact consented.
    bool privateInternet = false;
    // Live media with the contact is allowed now, or can be renewed.
    bool liveVideo = false;
    bool consent = false;
    bool consentExpired = false;
    bool verified = false;
    bool verificationPending = false;
    bool secureReady = false;
    bool introductions = false;
    // None while no contact card can be exchanged with the contact.
    std::optional<ChatCardReadiness> contactCard;
    // The current device's isolated name.
    QString name;
    // "View profile": the person's social profile may be opened.
    bool profile = false;
    // The finding search for the contact may be entered now.
    bool finding = false;
    // The baby monitor may be opened with the contact (a verified identity
    // with consent, an account that may communicate).
    bool babyMonitor = false;
};

struct ChatMenuEntry {
    std::string value;
    QString label;
    // The line under the label (why the contact card waits), or empty.
    QString detail;
    bool enabled = true;
    // A check mark stands before the label (on when `checked`).
    bool checkable = false;
    bool checked = false;
    // The objectName tests and the real window know the entry by.
    std::string key;

    bool operator==(const ChatMenuEntry&) const = default;
};

std::vector<ChatMenuEntry> chatMenuEntries(const ChatMenuInputs& inputs, const AppLocalizations& texts);

}  // namespace ulvox
