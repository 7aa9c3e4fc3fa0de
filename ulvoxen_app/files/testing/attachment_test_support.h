// The fixture of the attachment tests: a documents folder with its
// "UlvoxenFiles" directory, a vault over an in-memory key store and a fresh
// history database, helpers for logical and record paths, raw edits and
// digests of large files, and small ISO base media files for the video
// cases.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "ulvoxen_app/storage/testing/fake_secure_key_store.h"
#include "ulvoxen_app/storage/testing/file_storage_test_support.h"
#include "ulvoxen_app/kernel/platform/posix_file.h"
#include "ulvoxen_app/files/attachments/attachment_directories.h"
#include "ulvoxen_app/files/attachments/native_attachment_records.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/storage/history/local_file_vault.h"

namespace ulvox::test {

class AttachmentTest : public AsyncTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Closes whatever the test built over the vault, before the vault closes.
    virtual void closeServices() {}

    DocumentsProvider documents() const;
    NativeAttachmentRecords::DirectoryOperation directoryOperation() const;

    std::string directory() const;
    std::string logical(const std::string& name) const;
    std::string sealedDirectory() const;
    std::string recordOf(const std::string& logicalPath) const;
    void writePlain(const std::string& path, ByteView bytes);
    std::size_t filesIn(const std::string& folder) const;

    TemporaryFolder m_folder;
    FakeSecureKeyStore m_keyStore;
    std::unique_ptr<DatabaseService> m_database;
    std::unique_ptr<FeatureStore> m_features;
    std::unique_ptr<LocalFileVault> m_vault;
};

// SHA-256 of a file's bytes as they lie on disk, read in large pieces: the
// records of a disk transfer run to tens of MiB.
std::string fileDigest(const std::string& path);

// Flips the lowest bit of one byte of a file in place.
void flipByte(const std::string& path, std::int64_t offset);

// An ISO media box of the type around the payload.
Bytes box(const std::string& type, ByteView payload);

// ftyp isom, a movie with a track whose user data holds a place, and media.
Bytes videoWithLocation();

// ftyp isom, `depth` movie boxes one inside the next with `innermost` in the
// deepest, then media. Written front to back: a crafted file of this kind
// runs to hundreds of KiB.
Bytes nestedMovies(int depth, ByteView innermost = {});

}  // namespace ulvox::test
