// TrustedPeersService: the device identifiers of the peers this device
// trusts, the devices that became contacts through a completed pairing, in
// the order they were added and each once. It is kept in the preference
// "trusted_peers". add and remove change the observable list at once and
// then store the whole list; the stores run one at a time, each writing
// the list as it stands when its turn comes, so the last store always holds
// the latest list. A refused store fails its caller and keeps the change in
// the list; the next store that succeeds writes it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>
#include <QProperty>

#include "ulvox_async/operation_chain.h"
#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"

namespace ulvox {

class PreferencesStore;

inline constexpr const char* kTrustedPeersKey = "trusted_peers";
inline constexpr const char* kTrustedPeersNotSaved = "Trusted peers could not be saved";

class TrustedPeersService : public AppComponent {
    Q_OBJECT
public:
    explicit TrustedPeersService(AppServices& services);
    ~TrustedPeersService() override;

    // Reads the preferences from the registry and the stored list.
    QCoro::Task<void> init();
    // Appends the identifier and stores the list; nothing when it is already
    // trusted. StateError "Trusted peers could not be saved" when refused.
    SharedResult<void> add(std::string deviceId);
    // Removes the identifier and stores the list; nothing when it is not
    // trusted.
    SharedResult<void> remove(std::string deviceId);
    bool isTrusted(const std::string& deviceId) const;
    // Waits for the queued stores, then closes.
    QCoro::Task<void> onClose() override;

    QProperty<std::vector<std::string>> peers;

private:
    SharedResult<void> store();

    PreferencesStore* m_preferences = nullptr;
    OperationChain m_writes;
};

}  // namespace ulvox
