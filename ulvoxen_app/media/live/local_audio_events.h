// What a local audio peer publishes: gathered candidates that passed the
// policy, connection states, failures, accepted received tracks and the end
// of received video; and the error of a local offer that could not be made.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ulvoxen_app/media/live/native_peer_connection.h"

namespace ulvox {

enum class LocalOfferFailure { createOffer, invalidDescription, setLocalDescription, nativeTimeout };

const char* localOfferFailureName(LocalOfferFailure failure);

// Carries the failure value itself; the platform's error, when there was one,
// is kept as its cause.
class LocalOfferError : public std::exception {
public:
    explicit LocalOfferError(LocalOfferFailure failure, std::exception_ptr cause = {})
        : m_failure(failure), m_cause(std::move(cause)) {}
    LocalOfferFailure failure() const { return m_failure; }
    std::exception_ptr cause() const { return m_cause; }
    const char* what() const noexcept override { return localOfferFailureName(m_failure); }

private:
    LocalOfferFailure m_failure;
    std::exception_ptr m_cause;
};

struct LocalAudioCandidate {
    int mediaLineIndex = 0;
    std::string candidate;
    std::optional<std::string> mid;
};

struct LocalAudioConnection {
    NativeConnectionState state = NativeConnectionState::fresh;
};

struct LocalAudioFailure {
    std::exception_ptr error;
    std::string message() const;
};

struct LocalAudioTrack {
    NativeTrack track;
    std::vector<NativeStreamInfo> streams;
};

struct LocalVideoEnded {};

using LocalAudioEvent =
    std::variant<LocalAudioCandidate, LocalAudioConnection, LocalAudioFailure, LocalAudioTrack, LocalVideoEnded>;

}  // namespace ulvox
