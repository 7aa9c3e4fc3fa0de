// The monitor recording record and the small values that travel with it.
//
// MonitorRecording describes one baby-monitor recording from the moment its
// storage is reserved until its bytes are retired: who recorded it, of which
// peer, when, of what kind, how many bytes were reserved, where it stands in
// its life, and the proof of its closed file. The catalogue stores it as the
// JSON text of one database row (encode, decode); the recording files derive
// the ownership marker and the file binding from its immutable part (id,
// account, peer, creation time, reservation, kind).
//
// MonitorRecordingPage is a page of a listing, MonitorRecordingMedia what an
// inspection found in a closed file, and MonitorRecordingNativeLoan the four
// fields native code is given with a file it may write or read.
//
// Pure C++ over the protocol library: the reader is fuzzed on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

enum class MonitorRecordingKind { audio, audioVideo };
enum class MonitorRecordingState { pending, ready, retained, deleting };

// "audio", "audioVideo"; "pending", "ready", "retained", "deleting".
std::string_view monitorRecordingKindName(MonitorRecordingKind kind);
std::string_view monitorRecordingStateName(MonitorRecordingState state);
std::optional<MonitorRecordingKind> monitorRecordingKindNamed(std::string_view name);
std::optional<MonitorRecordingState> monitorRecordingStateNamed(std::string_view name);

// The budget of one account, and the largest reservation a record may carry.
inline constexpr std::int64_t kMonitorRecordingBudget = 2'000'000'000;

class MonitorRecording {
public:
    static constexpr std::size_t kMaxBindingLength = 256;

    struct Fields {
        std::string id;
        std::string account;
        std::string peer;
        ProtocolTime createdAt;
        MonitorRecordingKind kind = MonitorRecordingKind::audio;
        std::optional<std::int64_t> reservedBytes;
        MonitorRecordingState state = MonitorRecordingState::pending;
        std::optional<std::int64_t> bytes;
        std::optional<std::int64_t> durationMs;
        std::optional<std::string> sha256;
        std::optional<std::int64_t> closedBytes;
    };

    // The values a state change may replace (never remove).
    struct Proof {
        std::optional<std::int64_t> bytes;
        std::optional<std::int64_t> closedBytes;
        std::optional<std::int64_t> durationMs;
        std::optional<std::string> sha256;
    };

    // FormatError "Invalid inventory ID" for an id of another form;
    // ArgumentError "Invalid local recording binding", "Video recording
    // requires a fresh reservation", "Invalid recording byte reservation",
    // "Invalid closed partial size", "Invalid closed recording metadata",
    // "Closed recording metadata required", "Pending recording has no
    // closed-file proof" for the broken invariant, checked in that order.
    explicit MonitorRecording(Fields fields);

    const std::string& id() const { return m_fields.id; }
    const std::string& account() const { return m_fields.account; }
    const std::string& peer() const { return m_fields.peer; }
    ProtocolTime createdAt() const { return m_fields.createdAt; }
    MonitorRecordingKind kind() const { return m_fields.kind; }
    MonitorRecordingState state() const { return m_fields.state; }
    const std::optional<std::int64_t>& reservedBytes() const { return m_fields.reservedBytes; }
    const std::optional<std::int64_t>& closedBytes() const { return m_fields.closedBytes; }
    const std::optional<std::int64_t>& bytes() const { return m_fields.bytes; }
    const std::optional<std::int64_t>& durationMs() const { return m_fields.durationMs; }
    const std::optional<std::string>& sha256() const { return m_fields.sha256; }
    const Fields& fields() const { return m_fields; }

    // The creation time in its canonical text ("2024-05-01T10:00:00.000Z",
    // microseconds only when they are not zero).
    std::string createdAtText() const;
    // Whole milliseconds since the epoch, rounded toward the past.
    std::int64_t createdAtMilliseconds() const;
    // What the record costs of its account's budget: its bytes, else its
    // closed partial, else its reservation, else the whole budget.
    std::int64_t budgetCost() const;

    std::string encode() const;
    // None for any text that is not a valid record of a known version.
    static std::optional<MonitorRecording> decode(std::string_view text);

    // Equal id, account, peer, creation time, reservation and kind.
    bool samePurpose(const MonitorRecording& other) const;
    // The same binding in `state`, each proof value given or kept; the
    // constructor's checks apply again.
    MonitorRecording withState(MonitorRecordingState state, Proof proof = {}) const;

    bool operator==(const MonitorRecording& other) const;

private:
    Fields m_fields;
};

// Whether an account (or peer) has 1 to 256 characters.
bool isValidRecordingBinding(std::string_view text);

// The canonical UTC text of a creation time, as records store it.
std::string monitorRecordingTimeText(ProtocolTime time);
// floor(microseconds / 1000), also for times before the epoch.
std::int64_t monitorRecordingMilliseconds(ProtocolTime time);

struct MonitorRecordingPage {
    std::vector<MonitorRecording> recordings;
    // Rows of this page that failed to decode or belong elsewhere.
    std::int64_t unreadable = 0;
    // Continues the listing after this page; none on the last one.
    std::optional<std::string> cursor;
};

struct MonitorRecordingVideoFrames {
    std::int64_t videoFrames = 0;
    std::int64_t firstFrameUs = 0;
    std::int64_t secondFrameUs = 0;
    std::int64_t endFrameUs = 0;
};

struct MonitorRecordingMedia {
    std::string id;
    MonitorRecordingKind kind = MonitorRecordingKind::audio;
    std::optional<MonitorRecordingVideoFrames> videoFrames;
    std::int64_t bytes = 0;
    std::int64_t durationUs = 0;
    std::int64_t sampleRate = 0;
    std::int64_t channels = 0;
    std::int64_t firstSampleUs = 0;
    std::int64_t secondSampleUs = 0;
    std::int64_t endSampleUs = 0;

    // Whether every value keeps the media's rules: positive bytes,
    // duration, rate and channels, sample times in order, video frames
    // exactly for audio with video and in order, ending before the media.
    bool isConsistent() const;
};

struct MonitorRecordingNativeLoan {
    std::string fileAccount;
    std::string fileBinding;
    std::int64_t fileBudget = 0;
    int fileLock = -1;

    // The map of exactly "fileAccount", "fileBinding", "fileBudget", "fileLock".
    Value nativeFields() const;
    bool operator==(const MonitorRecordingNativeLoan&) const = default;
};

}  // namespace ulvox
