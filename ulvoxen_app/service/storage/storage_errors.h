// Marker exceptions of local storage. Each has no fields; its text is its
// type name. They sit apart from the DatabaseException family: callers tell
// a refusal or a failed check from a broken store by type.
#pragma once

#include <exception>
#include <string>

namespace ulvox {

// A guarded feature-record commit whose guard answered false; nothing of the
// commit remains.
class FeatureAdmissionCancelled : public std::exception {
public:
    const char* what() const noexcept override { return "FeatureAdmissionCancelled"; }
};

// A verified commit read back a text other than the one it wrote.
class FeatureRecordReadbackMismatch : public std::exception {
public:
    const char* what() const noexcept override { return "FeatureRecordReadbackMismatch"; }
};

// The encrypted history cannot be opened with this connection's settings:
// another SQLCipher build, a wrong or missing key, or a store that fails to
// answer once keyed.
class EncryptedHistoryUnavailable : public std::exception {
public:
    const char* what() const noexcept override { return "EncryptedHistoryUnavailable"; }
};

// The type name of a failure without its namespace ("StateError",
// "DatabaseException"), as the storage layer names wrapped failures.
std::string failureTypeName(const std::exception& error);

}  // namespace ulvox
