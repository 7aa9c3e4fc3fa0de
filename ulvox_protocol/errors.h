// The protocol's error types. Each carries its exact message, which
// callers compare, show and keep as close reasons; what() returns it bare.
#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace ulvox {

// Base of every error the code raises itself.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
    std::string message() const { return what(); }
};

// Bad input from a peer or a stored file.
class FormatError : public Error {
public:
    using Error::Error;
};

// An operation called in the wrong state (closed, busy, out of turn).
class StateError : public Error {
public:
    using Error::Error;
};

// A caller passed an argument outside the operation's contract.
class ArgumentError : public Error {
public:
    using Error::Error;
};

// A value of the wrong kind where a reader required a specific one.
class TypeError : public Error {
public:
    using Error::Error;
};

// An operation this platform does not offer.
class UnsupportedError : public Error {
public:
    using Error::Error;
};

// A wait on a peer or a resource ran out of time.
class TimeoutError : public Error {
public:
    using Error::Error;
};

// An AEAD or MAC check failed: the bytes were altered or the key is wrong.
class AuthenticationError : public Error {
public:
    AuthenticationError() : Error(kMessage) {}
    static constexpr const char* kMessage = "Message authentication failed";
};

// A failure reported by a platform library (a radio, a native channel),
// with the library's own error code, which callers may act on.
class PlatformError : public Error {
public:
    PlatformError(std::string code, const std::string& message) : Error(message), m_code(std::move(code)) {}
    const std::string& code() const { return m_code; }

private:
    std::string m_code;
};

// A Bitchat connection found no Bitchat GATT service on the device: the
// Bitchat links back off from that device.
class BitchatGattUnavailable : public StateError {
public:
    BitchatGattUnavailable() : StateError(kMessage) {}
    static constexpr const char* kMessage = "Missing original BLE service";
};

// Fast-lane backends steer the coordinator with these three markers.
// The lane must wait, for instance until the application is in the foreground.
class FastLaneDeferred : public Error {
public:
    FastLaneDeferred() : Error(kMessage) {}
    static constexpr const char* kMessage = "Fast lane deferred";
};

// The user must approve a change of the device's network first.
class FastLaneApprovalRequired : public Error {
public:
    FastLaneApprovalRequired() : Error(kMessage) {}
    static constexpr const char* kMessage = "Fast lane approval required";
};

// The radio link could not be connected.
class FastLaneConnectionException : public Error {
public:
    FastLaneConnectionException() : Error(kMessage) {}
    static constexpr const char* kMessage = "Fast lane connection failed";
};

inline constexpr const char* kPrivateTransferControlThrottledMessage = "Private transfer control throttled";

// A contact's transfer-control budget is used up (ours for it, or its own
// for us); the request may be tried again after `retryAfter`.
class PrivateTransferControlThrottled : public Error {
public:
    explicit PrivateTransferControlThrottled(std::chrono::milliseconds retryAfter)
        : Error(kPrivateTransferControlThrottledMessage), m_retryAfter(retryAfter) {}
    std::chrono::milliseconds retryAfter() const { return m_retryAfter; }

private:
    std::chrono::milliseconds m_retryAfter;
};

// A contact introduction operation that cannot be done now (the service is
// closed, a condition or a check does not hold). Callers treat it as the
// refusal of the moment; it carries no message.
class IntroductionUnavailable : public std::exception {
public:
    const char* what() const noexcept override { return "IntroductionUnavailable"; }
};

// The file markers: fieldless refusals of a file transfer whose text is
// their type name. Like the application's markers they derive from
// std::exception, not Error, so a handler of broken input never takes one.
// A file could not be sent because its contact is out of reach of every
// file route.
class FilePeerUnavailable : public std::exception {
public:
    const char* what() const noexcept override { return "FilePeerUnavailable"; }
};

// A file over 32 MiB for a contact or a route that cannot take one.
class LargeFileUnsupportedException : public std::exception {
public:
    const char* what() const noexcept override { return "LargeFileUnsupportedException"; }
};

// The receiver answered that it cannot take the file now; the sender waits
// without using up a retry.
class FileReceiverBusy : public std::exception {
public:
    const char* what() const noexcept override { return "FileReceiverBusy"; }
};

// The receiver has not yet accepted a large file.
class LargeFileConsentPending : public std::exception {
public:
    const char* what() const noexcept override { return "LargeFileConsentPending"; }
};

// The deferred reservation of an outgoing file outlived its lifetime.
class DeferredFileExpired : public std::exception {
public:
    const char* what() const noexcept override { return "DeferredFileExpired"; }
};

// A profile photo operation whose network, link, admission or caller is no
// longer current; the quiet end of a photo read or serve.
class ProfilePhotoCancelled : public Error {
public:
    ProfilePhotoCancelled() : Error(kMessage) {}
    static constexpr const char* kMessage = "Profile photo cancelled";
};

// The photo network already runs as many downloads or sends as it may, or
// a download's request is still running.
class ProfilePhotoBusy : public Error {
public:
    ProfilePhotoBusy() : Error(kMessage) {}
    static constexpr const char* kMessage = "Profile photo busy";
};

// A social-profile request whose link, caller or owner is no longer
// current; the quiet end of a profile pull.
class SocialProfileRequestCancelled : public Error {
public:
    SocialProfileRequestCancelled() : Error(kMessage) {}
    static constexpr const char* kMessage = "Social profile request cancelled";
};

// Too many profile requests are pending, or too many went to one peer in the
// last minute; it carries no retry time.
class SocialProfileRequestThrottled : public Error {
public:
    SocialProfileRequestThrottled() : Error(kMessage) {}
    static constexpr const char* kMessage = "Social profile request throttled";
};

// The caller's moment work was abandoned (not current, lifetime run out);
// callers treat it as a quiet stop, not as bad input.
class MomentOperationCancelled : public Error {
public:
    MomentOperationCancelled() : Error(kMessage) {}
    static constexpr const char* kMessage = "Moment operation cancelled";
};

// Messages that begin with this prefix tell the user the peer needs an update.
inline constexpr const char* kUpdateRequiredPrefix = "Update required";

inline bool isUpdateRequired(const std::string& message) { return message.rfind(kUpdateRequiredPrefix, 0) == 0; }

// A sealed private-internet packet longer than a relay parcel may be; the
// text goes by another path.
class PrivateInternetParcelTooLarge : public std::exception {
public:
    const char* what() const noexcept override { return "PrivateInternetParcelTooLarge"; }
};

}  // namespace ulvox
