// BlacklistService: the blocked peer ids (contact ids, and other ids under
// which screens block a person, such as the author of an area post), in the
// order of blocking, each once, kept in the preference "blacklist".
//
// Blocks and unblocks run one at a time in call order, each computing the
// list it stores from the list the previous one left. Started together,
// two blocks therefore both hold; computed from the same starting list, the
// later store would have dropped the earlier block. The list changes only
// once the store confirmed it. Blocking also removes the peer from the
// trusted peers; unblocking restarts discovery so the peer can be found
// again.
#pragma once

#include <string>
#include <vector>

#include <QCoroFwd>
#include <QProperty>

#include "ulvox_async/operation_chain.h"
#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"

namespace ulvox {

class PreferencesStore;

inline constexpr const char* kBlacklistKey = "blacklist";
inline constexpr const char* kBlockNotSaved = "Block could not be saved";
inline constexpr const char* kUnblockNotSaved = "Unblock could not be saved";

class BlacklistService : public AppComponent {
    Q_OBJECT
public:
    explicit BlacklistService(AppServices& services);
    ~BlacklistService() override;

    // Reads the preferences from the registry and the stored list.
    QCoro::Task<void> init();
    // Reading registers the reader with the list.
    bool isBlacklisted(const std::string& id) const;
    // Blocks; nothing when already blocked. StateError "Block could not be
    // saved" when refused, and then nothing changed. A failure of the
    // trusted-peer removal comes after the block holds.
    SharedResult<void> add(std::string id);
    // Unblocks; nothing when not blocked. StateError "Unblock could not be
    // saved" when refused. A failure of the discovery refresh comes after
    // the unblock holds.
    SharedResult<void> remove(std::string id);
    // Waits for the queued changes, then closes.
    QCoro::Task<void> onClose() override;

    QProperty<std::vector<std::string>> blockedIds;

private:
    QCoro::Task<void> addStep(std::string id);
    QCoro::Task<void> removeStep(std::string id);

    PreferencesStore* m_preferences = nullptr;
    OperationChain m_changes;
};

}  // namespace ulvox
