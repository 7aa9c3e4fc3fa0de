// One ring of this device that a contact asked for: the native ring notice
// and its sound (a leased NativeFindingRing), recorded in the ring journal
// as delivered once it sounded, and, when stopped, fenced and released on
// the native side and retired and released from the journal. A ring whose
// start did not succeed stops itself; a stop whose native release or
// journal retirement failed can be called again.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"

namespace ulvox {
class StorageOwnership;
}

namespace ulvox::finding {

class FindingRingWork;
class NativeFindingRing;
class FindingRingOperation;

inline constexpr const char* kUnboundFindingRingOperation = "Unbound finding ring operation";
inline constexpr const char* kFindingNativeReleaseUnconfirmed = "Finding native release unconfirmed";

// What a ring operation needs of the durable ring journal.
class FindingRingJournalPort {
public:
    virtual ~FindingRingJournalPort();
    virtual const std::string& account() const = 0;
    virtual bool holds(const FindingRingWork& work) const = 0;
    // Binds the operation as the work's runtime owner; false when another
    // owner holds it.
    virtual bool bindRuntime(const std::shared_ptr<FindingRingWork>& work,
                             const std::shared_ptr<const FindingRingOperation>& owner) = 0;
    // Records the ring as delivered; false when the journal refused.
    virtual QCoro::Task<bool> complete(std::shared_ptr<FindingRingWork> work) = 0;
    virtual QCoro::Task<bool> retire(std::shared_ptr<FindingRingWork> work) = 0;
    virtual QCoro::Task<void> release(std::shared_ptr<FindingRingWork> work,
                                      std::shared_ptr<const FindingRingOperation> owner) = 0;
};

class FindingRingOperation : public std::enable_shared_from_this<FindingRingOperation> {
public:
    // StateError kUnboundFindingRingOperation unless the work is a ring of
    // the journal's account held by the journal, the profile is held and the
    // journal binds this operation to the work.
    static std::shared_ptr<FindingRingOperation> create(std::function<bool()> current,
                                                        std::shared_ptr<FindingRingJournalPort> journal,
                                                        std::shared_ptr<StorageOwnership> ownership,
                                                        std::shared_ptr<NativeFindingRing> lease,
                                                        std::shared_ptr<FindingRingWork> work);

    bool isCurrent();
    // Whether the ring sounded and was recorded as delivered.
    SharedResult<bool> start();
    SharedResult<void> stop();
    bool stopped() const { return m_stopped; }
    bool finished() const { return m_finished; }

private:
    FindingRingOperation(std::function<bool()> current, std::shared_ptr<FindingRingJournalPort> journal,
                         std::shared_ptr<StorageOwnership> ownership, std::shared_ptr<NativeFindingRing> lease,
                         std::shared_ptr<FindingRingWork> work);

    QCoro::Task<bool> startRun();
    QCoro::Task<void> ringRun();
    QCoro::Task<void> stopRun(SharedResult<bool> retirement);
    // The retirement held, or a new one; a failed one is dropped at once so
    // that the next stop starts it again.
    SharedResult<bool> startJournalRetirement();

    std::shared_ptr<FindingRingWork> m_work;
    std::shared_ptr<FindingRingJournalPort> m_journal;
    std::shared_ptr<StorageOwnership> m_ownership;
    std::shared_ptr<NativeFindingRing> m_lease;
    std::function<bool()> m_current;
    bool m_stopped = false;
    bool m_finished = false;
    std::optional<SharedResult<void>> m_ringRun;
    std::optional<SharedResult<bool>> m_journalRetirement;
    SingleFlight<void> m_stopping;
    std::optional<SharedResult<bool>> m_start;
};

}  // namespace ulvox::finding
