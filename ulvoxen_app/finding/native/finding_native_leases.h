// The leased native resources of a contact's search and ring, of seeking
// feedback and of the capture of this device's own location, and the beacon
// notice. Each serves one work record and is current only while that work
// is; lease calls carry the work's remaining time as a native deadline.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/area/shared_location.h"
#include "ulvox_protocol/finding/finding_signal_filter.h"
#include "ulvoxen_app/finding/native/finding_native_host.h"
#include "ulvoxen_app/finding/native/finding_native_lease.h"
#include "ulvoxen_app/transport_service/core/transport_radio_ports.h"

namespace ulvox::finding {

inline constexpr const char* kFindingSearchRetired = "Finding search retired";
inline constexpr const char* kFindingNativeWorkRetired = "Finding native work retired";
inline constexpr const char* kFindingNativeSoundUnavailable = "Finding native sound unavailable";
inline constexpr const char* kBeaconNoticeClosureUnconfirmed = "Beacon notice closure unconfirmed";
inline constexpr const char* kBeaconNoticePreparationWithdrawn = "Beacon notice preparation withdrawn";
inline constexpr const char* kBeaconNoticeNotVisible = "Beacon notice is not visible";
inline constexpr const char* kFindingFeedbackRetired = "Finding feedback retired";
inline constexpr const char* kFindingFeedbackCounterExhausted = "Finding feedback counter exhausted";
inline constexpr const char* kFindingFeedbackUpdateUnconfirmed = "Finding feedback update unconfirmed";
// The lease ended while a native call was under way; kFindingFeedbackRetired is used before a call
// is sent.
inline constexpr const char* kFindingFeedbackRetiredAfterIo = "Finding feedback retired after native IO";
inline constexpr const char* kLocalPointCaptureRetired = "Local point capture retired";
// The reply did not match the request. kLocalPointTransferRetired means that it matched, but the
// fix could not be parsed or the work had ended by then.
inline constexpr const char* kLocalPointTransferUnconfirmed = "Local point transfer unconfirmed";
inline constexpr const char* kLocalPointTransferRetired = "Local point transfer retired";
inline constexpr const char* kLocalPointRenewalUnavailable = "Local point renewal unavailable";
inline constexpr const char* kLocalPointRenewalUnconfirmed = "Local point renewal unconfirmed";

// The last sequence number that feedback and point renewals may send. The search takes its numbers
// from its work record and is not checked against this.
inline constexpr std::int64_t kLeaseSequenceEnd = 4294967295LL;

// The texts of a ring or search notice.
struct FindingPresentation {
    std::string title;
    std::string body;
    std::string stop;
    std::string revoke;
    bool rtl = false;

    // Sent with prepareSearch and prepareRing only; later calls do not repeat the texts.
    ValueMap fields() const;
};

// A search whose native deadline is moved on by renewals. The work's sequence number says how far
// it has come, the confirmed number how far the native side has followed. A UWB resource that
// belongs to the same search is retired and closed along with it.
class NativeFindingSearch final : public NativeFindingLease {
public:
    NativeFindingSearch(std::weak_ptr<FindingNativeHost> host, std::shared_ptr<FindingSearchWork> work,
                        FindingPresentation presentation, FindingNativeCallback stop, FindingNativeCallback withdraw);

    bool current();
    SharedResult<void> prepare();
    // Prepares the search if that has not happened yet, then sends the newest sequence number
    // until it is confirmed. Fails at once when the search is not current.
    SharedResult<void> renew();
    ValueMap binding() const override;
    const std::shared_ptr<FindingSearchWork>& work() const { return m_work; }
    // The highest number the native side has echoed back, or -1 before the first.
    std::int64_t confirmedSequence() const { return m_confirmed; }
    const FindingNativeCallback& stopCallback() const { return m_stop; }
    const FindingNativeCallback& withdrawCallback() const { return m_withdraw; }
    const std::string& peer() const;
    // Binds the work to this resource.
    bool bind();

private:
    // Shared by preparation and renewal. "key" names the reply entry that confirms the call;
    // "preparing" adds the notice texts.
    QCoro::Task<void> leaseCall(std::string method, const char* key, bool preparing);
    QCoro::Task<void> renewRun();
    // Null when the host is gone or its UWB resource belongs to another search.
    std::shared_ptr<NativeFindingUwb> ownUwb() const;
    void retireOwn() override;
    QCoro::Task<void> awaitOwn() override;
    void releaseOwn() override;
    void vacate(FindingNativeHost& host) override;

    std::shared_ptr<FindingSearchWork> m_work;
    FindingPresentation m_presentation;
    FindingNativeCallback m_stop;
    FindingNativeCallback m_withdraw;
    ValueMap m_binding;
    // Empty until the first prepare(), then kept for the life of the lease.
    std::optional<SharedResult<void>> m_preparation;
    SingleFlight<void> m_renewal;
    // Starts below zero so that sequence 0 still counts as not confirmed.
    std::int64_t m_confirmed = -1;
};

// A ring is prepared once and sounded once. Its calls carry no sequence number and no deadline;
// instead the caller hands in a check that must hold both before a call and after its reply.
class NativeFindingRing final : public NativeFindingLease {
public:
    using Check = std::function<bool()>;

    NativeFindingRing(std::weak_ptr<FindingNativeHost> host, std::shared_ptr<FindingRingWork> work,
                      FindingPresentation presentation, FindingNativeCallback stop, FindingNativeCallback withdraw);

    SharedResult<void> prepare(Check check);
    // Fails until prepare() has completed, so callers have to await that first.
    SharedResult<void> sound(Check check);
    bool prepared() const { return m_prepared; }
    // Retired without a native call: the native side ended the ring itself.
    void retireQuietly() { markRetired(); }
    ValueMap binding() const override;
    const std::shared_ptr<FindingRingWork>& work() const { return m_work; }
    const FindingNativeCallback& stopCallback() const { return m_stop; }
    const FindingNativeCallback& withdrawCallback() const { return m_withdraw; }
    const std::string& peer() const;

private:
    // Retires the ring when it is found not to be current, so it must not be used as a mere query.
    bool currentWith(const Check& check);
    QCoro::Task<void> invokeRing(std::string method, ValueMap extra, Check check, const char* key);
    void vacate(FindingNativeHost& host) override;

    std::shared_ptr<FindingRingWork> m_work;
    FindingPresentation m_presentation;
    FindingNativeCallback m_stop;
    FindingNativeCallback m_withdraw;
    ValueMap m_binding;
    std::optional<SharedResult<void>> m_preparation;
    std::optional<SharedResult<void>> m_sound;
    bool m_prepared = false;
};

// The notice of beacon mode; the beacon participation owns it. It makes no
// fence: the native side ends the notice with "beaconEnded".
class NativeFindingBeacon final : public transport::NativeFindingBeacon,
                                  public std::enable_shared_from_this<NativeFindingBeacon> {
public:
    // "retired" is run at most once, on the first retire() or close().
    NativeFindingBeacon(std::weak_ptr<FindingNativeHost> host, std::string title, std::string body,
                        std::function<void()> retired, std::string token);

    bool radioCurrent() const override { return current(); }
    bool current() const;
    SharedResult<void> prepare(std::function<bool()> check);
    // Sends nothing to the native side; it ends current() at once and tells the owner.
    void retire();
    // Completes at once when already closed. After a failure the notice keeps its place on the
    // host and close() may be called again.
    SharedResult<void> close();
    ValueMap binding() const;
    bool retired() const { return m_retiredFlag; }
    bool closed() const { return m_closed; }

private:
    QCoro::Task<void> prepareRun(std::function<bool()> check);
    QCoro::Task<void> closeRun();

    std::weak_ptr<FindingNativeHost> m_host;
    std::string m_title;
    std::string m_body;
    std::function<void()> m_retired;
    std::string m_token;
    // Mutable because the const binding() fills it on first use; from then on it does not change.
    mutable std::optional<ValueMap> m_binding;
    std::optional<SharedResult<void>> m_preparation;
    SingleFlight<void> m_closing;
    bool m_prepared = false;
    bool m_retiredFlag = false;
    bool m_closed = false;
};

// Keeps the native side at the newest band of the feedback work. Updates that arrive during a call
// are merged into one further round, and a failed round retires the whole lease.
class NativeFindingFeedback final : public NativeFindingLease {
public:
    NativeFindingFeedback(std::weak_ptr<FindingNativeHost> host, std::shared_ptr<FindingFeedbackWork> work,
                          FindingNativeCallback retired);

    bool current();
    // The result covers the round that sends this update, and also further rounds if more updates
    // arrive in the meantime.
    SharedResult<void> update();
    ValueMap binding() const override;
    const FindingNativeCallback& retiredCallback() const { return m_retiredCallback; }
    // Also makes the end of the work retire this lease.
    bool bind();

private:
    QCoro::Task<void> updateLoop();
    void retireOwn() override;
    QCoro::Task<void> awaitOwn() override;
    void releaseOwn() override;
    void vacate(FindingNativeHost& host) override;

    std::shared_ptr<FindingFeedbackWork> m_work;
    FindingNativeCallback m_retiredCallback;
    ValueMap m_binding;
    SingleFlight<void> m_updating;
    // Set by update() and cleared by the loop just before it reads the work's state.
    bool m_dirty = false;
    bool m_prepared = false;
    // Counted up before each call, so the first number sent is 0.
    std::int64_t m_sequence = -1;
    std::optional<FindingSignalBand> m_bandSent;
};

// Fetches a single location. The reply that brings it also confirms that the native side has
// closed the capture, so a successful capture gives up its slot without a closePoint call.
// Renewals extend the deadline while the capture call is still running.
class NativeFindingPointCapture final : public NativeFindingLease {
public:
    NativeFindingPointCapture(std::weak_ptr<FindingNativeHost> host, std::shared_ptr<FindingPointCaptureWork> work,
                              FindingNativeCallback retired);

    bool current();
    SharedResult<SharedLocation> capture();
    SharedResult<void> renew();
    ValueMap binding() const override;
    bool finished() const { return m_finished; }
    const FindingNativeCallback& retiredCallback() const { return m_retiredCallback; }
    bool bind();

private:
    // The binding plus sequence, remaining time and deadline. Throws when the capture is not
    // current or has less than 2 ms left.
    ValueMap lease(std::int64_t sequence);
    QCoro::Task<SharedLocation> captureRun();
    QCoro::Task<void> renewRun();
    // Closes the lease on this side alone; to be used only after the native side has confirmed
    // that it is closed.
    void releaseWithoutCall();
    void retireOwn() override;
    QCoro::Task<void> awaitOwn() override;
    void releaseOwn() override;
    void vacate(FindingNativeHost& host) override;

    std::shared_ptr<FindingPointCaptureWork> m_work;
    FindingNativeCallback m_retiredCallback;
    ValueMap m_binding;
    std::optional<SharedResult<SharedLocation>> m_capture;
    SingleFlight<void> m_renewal;
    // Set when the capture reply is confirmed, even if its fix is then refused.
    bool m_finished = false;
    // The number of the last renewal. 0 stands for the capture call, so the first renewal sends 1.
    std::int64_t m_sequence = 0;
};

}  // namespace ulvox::finding
