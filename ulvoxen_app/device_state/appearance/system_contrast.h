// The contrast reader: whether the operating system asks for high
// contrast. The desktop has no such source, so the answer is always "no
// value"; the two rules below are how callers read that answer.
#pragma once

#include <optional>

#include <QCoroFwd>

namespace ulvox {

// Completes at once; no value on the desktop.
QCoro::Task<std::optional<bool>> readAndroidSystemContrast();

// The start-up's contrast choice: the stored preference when it asks for high
// contrast, otherwise the operating system's answer (no answer counts as false).
QCoro::Task<bool> startupHighContrast(bool preferenceHighContrast);

// The operating system's contrast after a refresh: the new answer, or the current value
// when the reader gave none.
QCoro::Task<bool> refreshedSystemContrast(bool current);

}  // namespace ulvox
