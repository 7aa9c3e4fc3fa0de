// The health notice's emergency number table against the short-number data
// of libphonenumber (Debian's libphonenumber, an independent source): every
// number the table lists must be an emergency number of its region there.
#include <gtest/gtest.h>

#include <phonenumbers/shortnumberinfo.h>

#include <QSet>

#include "ulvoxen_app/guide/emergency_numbers.h"

namespace ulvox {
namespace {

TEST(EmergencyNumbers, EveryListedNumberIsAnEmergencyNumberOfItsRegion) {
    const i18n::phonenumbers::ShortNumberInfo info;
    const QStringList regions = emergencyNumberRegions();
    ASSERT_FALSE(regions.isEmpty());
    for (const QString& region : regions) {
        const QList<EmergencyNumber> numbers = emergencyNumbersOf(region);
        EXPECT_FALSE(numbers.isEmpty()) << region.toStdString();
        for (const EmergencyNumber& number : numbers) {
            EXPECT_TRUE(info.IsEmergencyNumber(number.number.toStdString(), region.toStdString()))
                << region.toStdString() << " " << number.number.toStdString();
            EXPECT_TRUE(number.police || number.ambulance || number.fire) << region.toStdString();
        }
    }
}

TEST(EmergencyNumbers, RegionsAreUpperCaseTwoLetterCodesListedOnce) {
    const QStringList regions = emergencyNumberRegions();
    EXPECT_EQ(QSet<QString>(regions.begin(), regions.end()).size(), regions.size());
    QStringList sorted = regions;
    sorted.sort();
    EXPECT_EQ(sorted, regions);
    for (const QString& region : regions) {
        EXPECT_EQ(region.size(), 2) << region.toStdString();
        EXPECT_EQ(region, region.toUpper()) << region.toStdString();
    }
}

// The rows the notice's own examples rest on, with their services in order.
TEST(EmergencyNumbers, TellingRowsHoldTheirNumbersAndServicesInOrder) {
    struct Case {
        const char* region;
        QString numbers;  // number:services (p, a, f) separated by spaces
    };
    const Case cases[] = {
        {"AD", u"110:p 116:a 118:f"_qs},   {"AT", u"112:paf"_qs},           {"AU", u"000:paf"_qs},
        {"BF", u"17:p 18:af"_qs},           {"BR", u"190:p 192:a 193:f"_qs}, {"BT", u"113:p 112:a 110:f"_qs},
        {"CA", u"911:paf"_qs},              {"CN", u"110:p 120:a 119:f"_qs}, {"ER", u"127799:p 202914:a 202099:f"_qs},
        {"FJ", u"917:p 911:af"_qs},         {"FR", u"112:paf"_qs},           {"GB", u"999:paf"_qs},
        {"GI", u"199:p 190:af"_qs},         {"GT", u"120:p 123:af"_qs},      {"XX", QString()},
        {"gb", QString()},
    };
    for (const Case& c : cases) {
        QStringList written;
        for (const EmergencyNumber& number : emergencyNumbersOf(QString::fromLatin1(c.region))) {
            QString services;
            if (number.police) services += u'p';
            if (number.ambulance) services += u'a';
            if (number.fire) services += u'f';
            written.append(number.number + u':' + services);
        }
        EXPECT_EQ(written.join(u' '), c.numbers) << c.region;
    }
}

}  // namespace
}  // namespace ulvox
