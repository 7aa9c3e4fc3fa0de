// RecordingFileProtection: one closed recording file kept at rest only as a
// sealed companion (an encrypted local file record with the purpose
// "recording" and the recording's file binding), and restored to a plain,
// verified copy while it is inspected or played.
//
// protect seals the plain file beside itself (through a ".part" that is
// renamed into place), checks that the sealed copy holds exactly the same
// bytes, makes the copy durable (file and folder synced) and only then
// deletes the plain file. preparePlayback assembles a plain copy in a
// ".preview.part", checks its length and digest and moves it into place;
// retirePlayback removes it again. A failure never deletes the plain file
// before the sealed copy is verified and durable, and never moves an
// unverified copy into place.
//
// Every long step takes a purpose test, asked before each change of a file
// and for every chunk read: it stops the work once the recording is taken
// for another use. Files are streamed chunk by chunk.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

namespace ulvox {

class LocalFileVault;

class RecordingFileProtection {
public:
    static constexpr const char* kPurpose = "recording";
    static constexpr const char* kSealedSuffix = ".ulx-v1";
    static constexpr const char* kPartSuffix = ".part";
    static constexpr const char* kPlaybackSuffix = ".preview.part";

    using PurposeTest = std::function<bool()>;

    RecordingFileProtection(LocalFileVault& vault, std::string recordingFile, std::string binding);

    const std::string& recordingFile() const { return m_file; }
    const std::string& sealed() const { return m_sealed; }
    // The sealed companion, the seal part and the playback part.
    std::vector<std::string> additionalPaths() const;

    // Whether the sealed companion exists (StateError "Recording file
    // ownership unavailable" for something else than a regular file there).
    bool isProtected() const;

    // Makes sure the recording exists only in sealed form; answers its length.
    QCoro::Task<std::int64_t> protect(PurposeTest purpose, std::optional<std::int64_t> expectedSize = std::nullopt,
                                      std::optional<std::string> expectedDigest = std::nullopt);
    QCoro::Task<std::int64_t> protectedSize();
    QCoro::Task<std::string> protectedDigest();
    // Restores a verified plain recording file from the sealed companion.
    QCoro::Task<void> preparePlayback(PurposeTest purpose, std::string digest, std::int64_t size);
    // Removes the playback part and, for a protected recording, the plain copy.
    void retirePlayback();

private:
    QCoro::Task<std::int64_t> protectPlain(PurposeTest purpose, std::optional<std::int64_t> expectedSize,
                                           std::optional<std::string> expectedDigest);
    QCoro::Task<void> seal(PurposeTest purpose, std::int64_t size, std::string digest);
    QCoro::Task<void> restore(PurposeTest purpose, std::string digest, std::int64_t size);

    LocalFileVault& m_vault;
    std::string m_file;
    std::string m_binding;
    std::string m_sealed;
    std::string m_sealPart;
    std::string m_playPart;
};

}  // namespace ulvox
