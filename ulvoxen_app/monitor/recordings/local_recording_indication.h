// The proof of a shown recording mark: the local media indicator makes it
// once the native shell confirmed the mark, and the native recording of
// received media carries its fields so that the shell can tie the file to
// the mark it shows. Also why a local monitor recording ended by itself.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ulvox_protocol/value.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording.h"

namespace ulvox {

class LocalRecordingIndication {
public:
    LocalRecordingIndication(std::string localMediaToken, std::string localMediaAccount,
                             std::string localRecordingToken, MonitorRecordingKind kind,
                             std::function<bool()> stillCurrent);

    // False once retired; the first false answer of the still-current check
    // retires it for good.
    bool current();
    void retire() { m_retired = true; }
    bool retired() const { return m_retired; }

    const std::string& localMediaToken() const { return m_localMediaToken; }
    const std::string& localMediaAccount() const { return m_localMediaAccount; }
    const std::string& localRecordingToken() const { return m_localRecordingToken; }
    MonitorRecordingKind kind() const { return m_kind; }
    // {"localMediaToken", "localMediaAccount", "localRecordingToken"}.
    ValueMap fields() const;

private:
    std::string m_localMediaToken;
    std::string m_localMediaAccount;
    std::string m_localRecordingToken;
    MonitorRecordingKind m_kind;
    std::function<bool()> m_stillCurrent;
    bool m_retired = false;
};

// The native recorder reached a limit and finalised the file.
enum class LocalMonitorRecordingCompletion { byteLimit, durationLimit, queueLimit };

// "LocalMonitorRecordingCompletion.byteLimit", ...
std::string localMonitorRecordingCompletionText(LocalMonitorRecordingCompletion completion);
// The value whose name is the reply's "completion"; none for anything else.
std::optional<LocalMonitorRecordingCompletion> readLocalMonitorRecordingCompletion(const Value& reply);

}  // namespace ulvox
