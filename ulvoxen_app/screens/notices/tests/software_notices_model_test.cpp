// The licence page's list over a registry of its own: every source's entries
// in order with their package labels joined, and a source that fails while
// reading leaves no half list behind, only the failed flag, which a later
// good read clears again.
#include <gtest/gtest.h>

#include <stdexcept>

#include <QSignalSpy>

#include "ulvoxen_app/kernel/software_notices.h"
#include "ulvoxen_app/screens/notices/software_notices_model.h"

namespace ulvox {
namespace {

QString packagesAt(const SoftwareNoticesModel& model, int row) {
    return model.data(model.index(row), SoftwareNoticesModel::PackagesRole).toString();
}

TEST(SoftwareNoticesModelTest, ListsEverySourceInOrderAndDropsAPartialReadThatFailed) {
    LicenceRegistry registry;
    bool failing = false;
    registry.addSource([](const LicenceSink& sink) {
        sink({{u"Qt 6.4.2"_qs, u"QCoro 0.9"_qs}, u"LGPL"_qs});
    });
    registry.addSource([&failing](const LicenceSink& sink) {
        sink({{u"SQLCipher 4.6"_qs}, u"BSD"_qs});
        if (failing) throw std::runtime_error("Invalid bundled software notice");
    });

    SoftwareNoticesModel model(registry);
    QSignalSpy failedChanges(&model, &SoftwareNoticesModel::failedChanged);
    model.reload();
    ASSERT_EQ(model.rowCount(), 2);
    EXPECT_EQ(packagesAt(model, 0), u"Qt 6.4.2, QCoro 0.9"_qs);
    EXPECT_EQ(model.data(model.index(0), SoftwareNoticesModel::TextRole).toString(), u"LGPL"_qs);
    EXPECT_EQ(packagesAt(model, 1), u"SQLCipher 4.6"_qs);
    EXPECT_FALSE(model.data(model.index(2), SoftwareNoticesModel::PackagesRole).isValid());
    EXPECT_FALSE(model.failed());
    EXPECT_EQ(failedChanges.count(), 0);

    // The entries handed over before the failure are not shown as if they
    // were the whole list.
    failing = true;
    model.reload();
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_TRUE(model.failed());
    model.reload();
    EXPECT_EQ(failedChanges.count(), 1) << "a second failing read changes nothing";

    failing = false;
    model.reload();
    EXPECT_EQ(model.rowCount(), 2);
    EXPECT_FALSE(model.failed());
    EXPECT_EQ(failedChanges.count(), 2);
}

}  // namespace
}  // namespace ulvox
