// ApplePreparation: one Apple fast-lane attempt, both the prepared lane and
// its link. It connects through the native channel with the offer's secret
// (wiped once "connect" has ended), reads frames one at a time while someone
// listens and the reader is not paused, and writes frames one at a time in
// call order.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ulvox_protocol/bytes.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_transport/fast_lane/fast_lane_backend.h"

namespace ulvox {

class MethodChannelAppleFastLaneNative;
class TaskOwner;

class ApplePreparation final : public FastLaneLink,
                               public PreparedFastLane,
                               public std::enable_shared_from_this<ApplePreparation> {
    // Without a meta-object of its own: it adds no signals, and the
    // meta-object compiler must not read the capability header.
public:
    ApplePreparation(std::shared_ptr<MethodChannelAppleFastLaneNative> native, FastLanePreparation request,
                     SecretBytes secret);
    ~ApplePreparation() override;

    // Calls "connect"; the link follows through connection().
    void start();

    const ValueMap& parameters() const override { return m_parameters; }
    SharedResult<std::shared_ptr<FastLaneLink>> connection() override { return m_connection; }

    // StateError "Apple link closed or oversized" at once for a closed link
    // or a frame outside 1 to 65536 bytes.
    QCoro::Task<void> write(Bytes frame) override;
    // Single-flight; a failed close is forgotten so a later one starts again.
    QCoro::Task<void> close() override;
    QCoro::Task<void> ready() override;
    bool isReady() const override;

    // Reading stops after the current frame while paused.
    void pauseIncoming();
    void resumeIncoming();

    const FastLanePreparation& request() const { return m_request; }
    const std::string& token() const { return m_request.token; }
    bool isClosed() const { return m_closed; }
    // True once the secret has been wiped (after "connect" ended).
    bool secretWiped() const;

protected:
    void connectNotify(const QMetaMethod& signal) override;

private:
    QCoro::Task<void> open();
    QCoro::Task<void> stop();
    QCoro::Task<void> writeStep(SharedResult<void> previous, Bytes frame);
    void pump();
    QCoro::Task<void> pumpFrames();
    bool listening() const;

    std::shared_ptr<MethodChannelAppleFastLaneNative> m_native;
    FastLanePreparation m_request;
    SecretBytes m_secret;
    ValueMap m_parameters;
    SharedResult<std::shared_ptr<FastLaneLink>> m_connection;
    SharedResult<void> m_writes = SharedResult<void>::completed();
    std::optional<SharedResult<void>> m_opening;
    std::optional<SharedResult<void>> m_closing;
    bool m_closed = false;
    bool m_pumping = false;
    bool m_paused = false;
    std::unique_ptr<TaskOwner> m_tasks;
};

}  // namespace ulvox
