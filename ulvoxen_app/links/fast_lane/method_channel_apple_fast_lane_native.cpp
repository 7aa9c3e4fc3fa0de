#include "ulvoxen_app/links/fast_lane/method_channel_apple_fast_lane_native.h"

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_transport/fast_lane/fast_lane_backend.h"

namespace ulvox {

MethodChannelAppleFastLaneNative::MethodChannelAppleFastLaneNative(
    MethodChannel channel, bool supported, std::function<ApplePairingPresentation()> presentation)
    : m_channel(std::move(channel)), m_supported(supported), m_presentation(std::move(presentation)) {}

QCoro::Task<AppleFastLaneState> MethodChannelAppleFastLaneNative::state() {
    AppleFastLaneState state;
    if (!open()) co_return state;
    try {
        auto asking = m_channel.invokeMethod("state");
        const Value answer = co_await asking;
        state.peerToPeer = answer["peerToPeer"].isTrue();
        state.pairedAware = answer["pairedAware"].isTrue();
    } catch (const std::exception&) {
        // Without the native service, or when it fails, no Apple radio is available.
        state = {};
    }
    co_return state;
}

QCoro::Task<void> MethodChannelAppleFastLaneNative::connect(AppleFastLaneConnectRequest request,
                                                            const SecretBytes& secret) {
    const bool appleMedium =
        request.medium == FastLaneMedium::applePeerToPeer || request.medium == FastLaneMedium::wifiAware;
    if (!open() || secret.size() != kAppleFastLaneSecretSize || !isToken(request.token) || !appleMedium) {
        throw StateError(kInvalidAppleFastLink);
    }
    const ApplePairingPresentation presentation = m_presentation ? m_presentation() : ApplePairingPresentation{};
    ValueMap arguments;
    arguments.append("token", request.token);
    arguments.append("medium", fastLaneMediumName(request.medium));
    arguments.append("role", fastLaneRoleName(request.role));
    arguments.append("secret", Bytes(secret.view().begin(), secret.view().end()));
    arguments.append("mayPrompt", request.mayPrompt);
    arguments.append("pairLabel", presentation.pairLabel);
    arguments.append("cancelLabel", presentation.cancelLabel);
    arguments.append("rtl", presentation.rtl);
    arguments.append("peerPin", request.peerPin);
    Value argument(std::move(arguments));
    std::exception_ptr failure;
    try {
        auto connecting = m_channel.invokeMethod("connect", argument);
        co_await connecting;
    } catch (...) {
        failure = std::current_exception();
    }
    // The channel's copy of the secret does not outlive the call.
    if (Bytes* copy = argument.map()->find("secret")->bytes()) wipeMemory(*copy);
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<Bytes> MethodChannelAppleFastLaneNative::read(std::string token) {
    if (!open()) throw StateError(kAppleMediumUnavailable);
    auto reading = m_channel.invokeMethod("read", ValueMap{{"token", token}});
    Value answer = co_await reading;
    Bytes* frame = answer.bytes();
    if (frame == nullptr || frame->empty() || frame->size() > kFastLaneMaxFrame) throw FormatError(kInvalidAppleFrame);
    Bytes result = std::move(*frame);
    co_return result;
}

QCoro::Task<void> MethodChannelAppleFastLaneNative::write(std::string token, Bytes frame) {
    if (!open()) throw StateError(kAppleMediumUnavailable);
    if (frame.empty() || frame.size() > kFastLaneMaxFrame) throw FormatError(kInvalidAppleFrame);
    auto writing = m_channel.invokeMethod("write", ValueMap{{"token", token}, {"bytes", std::move(frame)}});
    co_await writing;
}

QCoro::Task<void> MethodChannelAppleFastLaneNative::stop(std::string token) {
    if (!open()) co_return;
    auto stopping = m_channel.invokeMethod("stop", ValueMap{{"token", token}});
    co_await stopping;
}

QCoro::Task<void> MethodChannelAppleFastLaneNative::close() {
    if (m_closed) co_return;
    m_closed = true;
    if (!m_supported) co_return;
    auto disposing = m_channel.invokeIgnoringMissing("dispose");
    co_await disposing;
}

}  // namespace ulvox
