/*
 * Offers Apple peer-to-peer and Wi-Fi Aware as fast lane media through a native channel, with one
 * preparation at a time. createOfferParameters() makes the random secret for an offer; prepare()
 * checks such a secret, asks the native side what it supports and starts an ApplePreparation. The
 * stored preparation is the claim on the radio and blocks another prepare() until cancel() has
 * closed it. close() first bars new work, then cancels the preparation and closes the native
 * channel last.
 */
#include "ulvoxen_app/links/fast_lane/apple_fast_lane_backend.h"

#include <regex>

#include <QCoroTask>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/tokens.h"
#include "ulvoxen_app/links/fast_lane/apple_preparation.h"
#include "ulvoxen_app/links/fast_lane/method_channel_apple_fast_lane_native.h"

namespace ulvox {

namespace {

bool isAppleMedium(FastLaneMedium medium) {
    return medium == FastLaneMedium::applePeerToPeer || medium == FastLaneMedium::wifiAware;
}

// 43 base64url characters: 32 bytes without padding.
bool applePskShaped(const std::string& text) {
    static const std::regex shape("^[A-Za-z0-9_-]{43}$");
    return std::regex_match(text, shape);
}

}  // namespace

AppleFastLaneBackend::AppleFastLaneBackend(std::shared_ptr<MethodChannelAppleFastLaneNative> native,
                                           std::function<bool()> ready)
    : m_native(std::move(native)), m_ready(std::move(ready)) {}

AppleFastLaneBackend::~AppleFastLaneBackend() = default;

QCoro::Task<FastLaneCapabilities> AppleFastLaneBackend::capabilities() {
    auto asking = m_native->state();
    const AppleFastLaneState state = co_await asking;
    std::set<FastLaneMedium> media;
    FastLaneCapabilityOptions options;
    // Checked after the await, so a close() that ran meanwhile leaves the media empty.
    if (!m_closed) {
        if (state.peerToPeer) media.insert(FastLaneMedium::applePeerToPeer);
        if (state.pairedAware) media.insert(FastLaneMedium::wifiAware);
    }
    if (state.pairedAware) options.awareModes.insert(FastLaneAwareMode::pairedR4);
    options.wifiAwareInUse = m_preparation && m_preparation->request().medium == FastLaneMedium::wifiAware;
    co_return FastLaneCapabilities(FastLanePlatform::apple, std::move(media), std::move(options));
}

QCoro::Task<ValueMap> AppleFastLaneBackend::createOfferParameters(FastLaneMedium medium) {
    if (m_closed || !isAppleMedium(medium)) throw StateError(kAppleMediumUnavailable);
    SecretBytes secret(kAppleFastLaneSecretSize);
    crypto::randomFill(secret.span());
    co_return ValueMap{{"psk", base64UrlEncode(secret.view())}};
}

QCoro::Task<std::shared_ptr<PreparedFastLane>> AppleFastLaneBackend::prepare(FastLanePreparation preparation) {
    if (m_closed || m_preparation) throw StateError(kAppleRadioAlreadyOwned);
    if (!m_ready || !m_ready()) throw FastLaneDeferred();
    const std::string* psk = preparation.parameters.get("psk").text();
    if (!isToken(preparation.token) || psk == nullptr || !applePskShaped(*psk)) {
        throw FormatError(kInvalidPrivateAppleOffer);
    }
    auto decoded = tryBase64DecodeSecret(*psk + "=");
    // The shape check alone is not enough: 43 characters carry 258 bits but 32 bytes need 256, so
    // the last character has two spare bits. Endings "A" and "B" could decode to the same bytes;
    // encoding again accepts only the spelling with those bits zero.
    if (!decoded || decoded->size() != kAppleFastLaneSecretSize || base64UrlEncode(decoded->view()) != *psk) {
        throw FormatError(kInvalidPrivateAppleSecret);
    }
    SecretBytes secret = std::move(*decoded);
    auto asking = capabilities();
    const FastLaneCapabilities offered = co_await asking;
    if (!offered.media().contains(preparation.medium)) throw StateError(kAppleMediumUnavailable);
    // Checked again because another prepare() or close() may have run during the await. Nothing is
    // awaited between here and the claim below.
    if (m_closed || m_preparation) throw StateError(kApplePreparationSuperseded);
    if (!m_ready()) throw FastLaneDeferred();
    auto created = std::make_shared<ApplePreparation>(m_native, std::move(preparation), std::move(secret));
    m_preparation = created;
    created->start();
    co_return created;
}

QCoro::Task<void> AppleFastLaneBackend::cancel(std::string token) {
    auto current = m_preparation;
    // A late cancel for an earlier token must not end the current preparation.
    if (!current || current->token() != token) co_return;
    auto closing = current->close();
    co_await closing;
    // Another cancel may have cleared the claim during the await and a new preparation taken it;
    // that one must stay.
    if (m_preparation == current) m_preparation.reset();
}

QCoro::Task<void> AppleFastLaneBackend::close() {
    m_closed = true;
    if (m_preparation) {
        auto cancelling = cancel(m_preparation->token());
        co_await cancelling;
    }
    auto closing = m_native->close();
    co_await closing;
}

}  // namespace ulvox
