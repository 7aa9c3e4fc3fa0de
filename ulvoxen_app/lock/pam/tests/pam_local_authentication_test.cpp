// The device owner's check through the real PAM library, on pam_wrapper's
// pam_matrix: a password right or wrong, wiped after the attempt, and the
// lock's authentication over a prompt.
#include "ulvoxen_app/lock/pam/pam_local_authentication.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QFile>

#include "test_support/async_test.h"
#include "test_support/temporary_folder.h"

namespace ulvox {
namespace {

// pam_wrapper's pam_matrix module checks passwords against a file, so the
// real PAM library runs a test service without touching the system's.
class PamTest : public ::testing::Test {
protected:
    // Builds a private PAM configuration in the temporary folder: a password file and a service
    // file that points at it. Skipping here also keeps the test body from running.
    void SetUp() override {
        const QString module = u"/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so"_qs;
        if (!QFile::exists(module)) GTEST_SKIP() << "pam_wrapper is not installed";
        // The fields are user, password and service; the last has to equal the service name set
        // below, or the entry does not match.
        writeFile(u"passdb"_qs, "owner:correct horse:ulvoxen-test\n");
        const QString passdb = root() + u"/passdb"_qs;
        // Both an auth and an account line are needed, because pamAuthenticate runs the two steps
        // one after the other. The file name is the service name PAM looks up in the folder.
        writeFile(u"ulvoxen-test"_qs, (u"auth required "_qs + module + u" passdb="_qs + passdb + u"\naccount required "_qs +
                                       module + u" passdb="_qs + passdb + u"\n"_qs)
                                          .toUtf8());
        settings.service = u"ulvoxen-test"_qs;
        settings.user = u"owner"_qs;
        settings.configDirectory = root();
    }

    // The file is flushed and closed when `file` goes out of scope, so PAM reads the complete
    // content afterwards.
    void writeFile(const QString& name, const QByteArray& content) {
        QFile file(root() + u'/' + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    QString root() const { return QString::fromStdString(folder.path().string()); }

    static SecretBytes secret(std::string_view text) {
        return SecretBytes(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }

    test::TemporaryFolder folder;
    PamSettings settings;
};

TEST_F(PamTest, ARightPasswordPassesAndAWrongOneDoesNot) {
    auto right = secret("correct horse");
    EXPECT_TRUE(pamAuthenticate(settings, right));
    EXPECT_TRUE(right.empty()) << "wiped after the attempt";
    auto wrong = secret("battery staple");
    EXPECT_FALSE(pamAuthenticate(settings, wrong));
    EXPECT_TRUE(wrong.empty());
    // The password is right for "owner", but "stranger" has no entry, so the refusal here comes
    // from the account name alone.
    settings.user = u"stranger"_qs;
    auto other = secret("correct horse");
    EXPECT_FALSE(pamAuthenticate(settings, other));
    EXPECT_TRUE(other.empty());
}

// A prompt that answers at once: the preset text, or nothing when `typed` is unset, which stands
// for a user who cancels.
class TypedPassword final : public PasswordPrompt {
public:
    QCoro::Task<std::optional<SecretBytes>> requestPassword(QString reason) override {
        reasons.push_back(reason);
        if (!typed) co_return std::nullopt;
        co_return SecretBytes(ByteView(reinterpret_cast<const std::uint8_t*>(typed->data()), typed->size()));
    }
    void dismiss() override { ++dismissed; }

    std::optional<std::string> typed;
    std::vector<QString> reasons;
    int dismissed = 0;
};

TEST_F(PamTest, TheLockAuthenticationAsksThePromptAndAMissingServiceGivesNoLock) {
    auto prompt = std::make_shared<TypedPassword>();
    auto authentication = PamLocalAuthentication::forCurrentPlatform(prompt, settings);
    ASSERT_TRUE(authentication);
    EXPECT_TRUE(test::runTask(authentication->isAvailable()));
    prompt->typed = "correct horse";
    EXPECT_TRUE(test::runTask(authentication->authenticate(u"Unlock"_qs)));
    prompt->typed = "wrong";
    EXPECT_FALSE(test::runTask(authentication->authenticate(u"Unlock"_qs)));
    // With no typed password, authenticate returns false before PAM is involved.
    prompt->typed.reset();
    EXPECT_FALSE(test::runTask(authentication->authenticate(u"Unlock"_qs))) << "cancelled";
    test::runTask(authentication->cancel());
    EXPECT_EQ(prompt->dismissed, 1);
    // Right, wrong and cancelled make three: each attempt asks the prompt anew, and no earlier
    // password is reused.
    EXPECT_EQ(prompt->reasons.size(), 3u);

    // Only the service name changes, so the folder exists but holds no such file and the factory
    // returns null.
    PamSettings missing = settings;
    missing.service = u"ulvoxen-absent"_qs;
    EXPECT_FALSE(PamLocalAuthentication::forCurrentPlatform(prompt, missing));
}

}  // namespace
}  // namespace ulvox
