// The records of notifications the user can answer without opening the
// application. A NotificationActionContext travels to the native shell with
// the posted notification and says whose notification it is, what it is
// about and which answers it allows; a NotificationCommand comes back when
// the user acts. Both come back from outside the application, so their
// readers validate every field again and give none for anything malformed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"
#include "ulvox_protocol/groups/express_message.h"

namespace ulvox {

// Written by name, in this order.
enum class NotificationScope : std::uint8_t { contact, group, journey };
enum class NotificationActionKind : std::uint8_t { reply, read, coming, where, confirm, extend };

// What came of carrying out one command: saved, paused (kept pending, not
// reported yet) or refused.
enum class NotificationActionOutcome : std::uint8_t { saved, paused, refused };

std::string_view notificationScopeName(NotificationScope scope);
std::optional<NotificationScope> notificationScopeFromName(std::string_view name);
std::string_view notificationActionKindName(NotificationActionKind kind);
std::optional<NotificationActionKind> notificationActionKindFromName(std::string_view name);

class NotificationActionContext {
public:
    using Choices = std::vector<std::pair<std::string, ExpressMessage>>;
    using Extensions = std::vector<std::pair<std::string, std::int64_t>>;

    static constexpr std::int64_t kVersion = 1;
    static constexpr std::size_t kMaxIdentifierLength = 128;
    static constexpr std::size_t kMaxLabelLength = 256;
    static constexpr std::size_t kMaxOptions = 12;
    static constexpr std::int64_t kMaxMilliseconds = 8'640'000'000'000'000;
    static constexpr std::chrono::microseconds kLifetime = std::chrono::hours(24);

    // Owner, target (and fingerprint) identifier texts of 1 to 128 UTF-16
    // code units without control characters, reference and option labels
    // of 1 to 256, revision at least 0, issuedAt within 0 to 8.64e15 ms,
    // at most 12 distinct choices and 12 distinct extensions of 900, 1800
    // or 3600 seconds, a journey with neither SOS nor choices and the other
    // scopes without extensions; ArgumentError "Invalid notification action
    // context" otherwise.
    NotificationActionContext(NotificationScope scope, std::string owner, std::string target, std::string reference,
                              ProtocolTime issuedAt, std::int64_t revision = 0,
                              std::optional<std::string> targetFingerprint = std::nullopt, bool sos = false,
                              Choices choices = {}, Extensions extensions = {});

    NotificationScope scope() const { return m_scope; }
    const std::string& owner() const { return m_owner; }
    const std::string& target() const { return m_target; }
    const std::string& reference() const { return m_reference; }
    std::int64_t revision() const { return m_revision; }
    ProtocolTime issuedAt() const { return m_issuedAt; }
    const std::optional<std::string>& targetFingerprint() const { return m_targetFingerprint; }
    bool sos() const { return m_sos; }
    const Choices& choices() const { return m_choices; }
    const Extensions& extensions() const { return m_extensions; }

    // Journeys allow confirm and extend; the other scopes reply and read,
    // and coming and where only for an SOS.
    bool permits(NotificationActionKind kind) const;
    // Posted by `owner`, and `now` lies in [issuedAt, issuedAt + 24 h).
    bool isCurrent(std::string_view owner, ProtocolTime now) const;

    // {"version": 1, "scope", "owner", "target", "reference", "revision",
    // "issuedAt" (ms since the epoch, UTC), "targetFingerprint" when
    // present, "sos", "choices", "extensions"}.
    Value toJson() const;
    // None for anything but a valid version 1 context. Never throws.
    static std::optional<NotificationActionContext> parse(const Value& value);

    bool operator==(const NotificationActionContext&) const = default;

private:
    NotificationScope m_scope;
    std::string m_owner;
    std::string m_target;
    std::string m_reference;
    std::int64_t m_revision;
    ProtocolTime m_issuedAt;
    std::optional<std::string> m_targetFingerprint;
    bool m_sos;
    Choices m_choices;
    Extensions m_extensions;
};

class NotificationCommand {
public:
    static constexpr std::size_t kMaxInputBytes = 12'000;

    // Token of the token form, a kind the context permits, an input (kept
    // trimmed) of at most 12000 UTF-8 bytes that is non-empty for reply, an
    // extension label for extend and empty otherwise, and a gesture time
    // from the context's issuedAt (in ms) to 8.64e15 ms; ArgumentError
    // "Invalid notification command" otherwise.
    NotificationCommand(std::string token, NotificationActionKind kind, std::string input,
                        NotificationActionContext context, ProtocolTime gestureAt);

    const std::string& token() const { return m_token; }
    NotificationActionKind kind() const { return m_kind; }
    const std::string& input() const { return m_input; }
    const NotificationActionContext& context() const { return m_context; }
    ProtocolTime gestureAt() const { return m_gestureAt; }

    // The seconds the context's extensions map the input to.
    std::optional<std::int64_t> extensionSeconds() const;
    // coming and where stand for their express messages, a reply for the
    // chosen quick reply; typed text and the other kinds for none.
    std::optional<ExpressMessage> express() const;

    // {"token", "kind", "input", "gestureAt" (ms, UTC), "context"}: the form
    // the native shell hands back.
    Value toJson() const;
    // None for anything but a valid command. Never throws.
    static std::optional<NotificationCommand> parse(const Value& value);

    bool operator==(const NotificationCommand&) const = default;

private:
    std::string m_token;
    NotificationActionKind m_kind;
    std::string m_input;
    NotificationActionContext m_context;
    ProtocolTime m_gestureAt;
};

// Whole milliseconds since the epoch, truncated toward zero.
std::int64_t notificationMilliseconds(ProtocolTime time);

}  // namespace ulvox
