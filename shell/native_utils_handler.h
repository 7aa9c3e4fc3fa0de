// The Linux shell's answers on the application's own channel
// "com.ulvoxen/native_utils": the wrapped history key file, the deferred
// prekey slot files, the protection of the history folders, the private
// temporary folder and the erasure of the key files.
//
// Everything lives in folders the application owns (ApplicationFolders):
// the key files in "native-keys" in the data folder, the history in its
// database folder. The private temporary folder is the runtime folder
// joined with the application's name, never a shared one; without a runtime
// folder there is none. File work runs on a pool thread.
#pragma once

#include <string>

#include <QCoroFwd>

#include "shell/native_key_files.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/kernel/platform/application_folders.h"

namespace ulvox {

class PlatformChannels;

class NativeUtilsHandler {
public:
    static constexpr const char* kKeyFolderName = "native-keys";
    static constexpr const char* kProtectedHistoryName = "UlvoxenHistory";

    explicit NativeUtilsHandler(ApplicationFolders folders);

    // Answers "com.ulvoxen/native_utils" on `channels` through this handler,
    // which must outlive the registration.
    void install(PlatformChannels& channels);

    // One call. PlatformException "invalid-arguments" for arguments of the
    // wrong kind, "invalid-slot" for a slot that is not 64 lower-case
    // hexadecimal digits, "unavailable" when the files cannot be used;
    // MissingPluginException for an unknown method.
    QCoro::Task<Value> handle(std::string method, Value arguments);

    const NativeKeyFiles& keyFiles() const { return m_keyFiles; }
    const ApplicationFolders& folders() const { return m_folders; }

    // Creates the database folder and "UlvoxenHistory" in it (0700) when
    // missing, narrows the history files to 0600; links are never followed,
    // and something other than a folder named "UlvoxenHistory" is left for
    // the application to refuse.
    static void protectHistoryDatabases(const std::string& databaseDirectory);

private:
    Value answer(const std::string& method, const Value& arguments) const;

    ApplicationFolders m_folders;
    NativeKeyFiles m_keyFiles;
};

}  // namespace ulvox
