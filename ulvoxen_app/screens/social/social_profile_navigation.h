// Whether a person's profile may be opened, and the block asked for from
// it. The profile opens only while the social profile runtime is current,
// the user may communicate and the person is not blocked. A block is
// confirmed first (an anonymous person is told that a new identifier may
// bring them back) and counts as done only once it was saved: a block
// whose write failed keeps the page open and says so.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>
#include <QString>

namespace ulvox {

class AppLocalizations;
class AppServices;

// What the entry's rule reads.
class SocialProfileEntryPort {
public:
    virtual ~SocialProfileEntryPort();
    // A social profile runtime is installed and current.
    virtual bool runtimeCurrent() = 0;
    virtual bool canCommunicate() = 0;
    virtual bool blocked(const std::string& peerId) = 0;
};

bool socialProfileEntryAvailable(SocialProfileEntryPort& port, const std::string& peerId);

// The graph's entry port: its SocialProfileRuntime, LoginController and
// BlacklistService (each missing one answers no).
std::shared_ptr<SocialProfileEntryPort> servicesSocialProfileEntry(AppServices& services);
bool socialProfileEntryAvailable(AppServices& services, const std::string& peerId);

struct SocialBlockQuestion {
    QString title;
    QString text;
    QString cancel;
    QString confirm;
};

// What a block from the profile needs.
class SocialProfileBlockPort : public SocialProfileEntryPort {
public:
    virtual bool hasKnownIdentity(const std::string& peerId) = 0;
    // Yes, no, or none when dismissed.
    virtual QCoro::Task<std::optional<bool>> confirm(SocialBlockQuestion question) = 0;
    // Disconnects and blacklists the person; throws when the block was not saved.
    virtual QCoro::Task<void> blockDevice(std::string peerId) = 0;
};

enum class SocialBlockOutcome : std::uint8_t { declined, blocked, failed };

SocialBlockQuestion socialBlockQuestion(const AppLocalizations& texts, bool knownIdentity);

// Asks, then blocks when the answer is yes and the calling screen is still
// mounted with the runtime current. `blocked` closes the page; `failed` is
// for the page to show "Something went wrong. Please try again." and stay.
QCoro::Task<SocialBlockOutcome> socialProfileBlock(std::shared_ptr<SocialProfileBlockPort> port,
                                                   SocialBlockQuestion question, std::string peerId,
                                                   std::function<bool()> mounted);

}  // namespace ulvox
