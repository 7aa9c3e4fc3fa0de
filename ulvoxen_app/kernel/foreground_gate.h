// The foreground gate: whether the application has the user's focus now,
// and a wait for it that gives up when the caller does, when the caller's
// admission check fails or when the time limit passes.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include <QCoroFwd>

#include "ulvox_async/cancellation.h"

namespace ulvox {

class TimerFactory;

// A reader of native focus; nothing when it cannot tell (the default here).
using NativeFocusReader = std::function<std::optional<bool>()>;

// The native answer when there is one, else the fallback when given, else
// whether the life-cycle state is resumed.
bool appHasForegroundFocus(const NativeFocusReader& nativeFocus = {}, std::optional<bool> fallback = std::nullopt);

// True once the application has focus while the admission holds; false when
// the admission fails, the cancellation comes, or the limit passes. With a
// native reader that answers, focus is also polled every 500 ms.
QCoro::Task<bool> waitForAppForeground(CancellationToken cancellation, std::function<bool()> admission,
                                       std::chrono::milliseconds limit, TimerFactory& timers,
                                       NativeFocusReader nativeFocus = {});

}  // namespace ulvox
