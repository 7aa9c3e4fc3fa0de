// Reading DNS-SD TXT records as the local network hands them over: the
// first occurrence of a key counts, whatever its case; strings without a
// key are skipped; a string that runs past the end, an oversized record and
// too many attributes are refused. Writing reads back the same.
#include "ulvox_protocol/dns_sd_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {
namespace {

Bytes txtRecord(const std::vector<std::string>& strings) {
    Bytes record;
    for (const auto& text : strings) {
        record.push_back(static_cast<std::uint8_t>(text.size()));
        record.insert(record.end(), text.begin(), text.end());
    }
    return record;
}

TEST(DnsSdTextTest, ReadTable) {
    struct Case {
        const char* name;
        std::vector<std::string> strings;
        LanAttributes attributes;
    };
    const Case cases[] = {
        {"pairs in order", {"id=a1", "name=Zoë", "visible=true"}, {{"id", "a1"}, {"name", "Zoë"}, {"visible", "true"}}},
        {"the first of a key counts, whatever its case", {"id=first", "ID=second", "id=third"}, {{"id", "first"}}},
        {"a bare key has an empty value", {"flag"}, {{"flag", ""}}},
        {"a value may hold '='", {"r0=a=b"}, {{"r0", "a=b"}}},
        {"strings without a key are skipped", {"=orphan", "", "id=x"}, {{"id", "x"}}},
        {"an empty record", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dns_sd_text::read(txtRecord(c.strings)), c.attributes);
    }
}

TEST(DnsSdTextTest, RefusesMalformedRecords) {
    Bytes truncated = txtRecord({"id=abc"});
    truncated.push_back(40);
    truncated.push_back('x');
    std::vector<std::string> many;
    for (std::size_t i = 0; i <= dns_sd_text::kMaximumAttributes; ++i) {
        std::string attribute = "k";
        attribute += std::to_string(i);
        attribute += "=v";
        many.push_back(std::move(attribute));
    }
    const Bytes oversized(dns_sd_text::kMaximumRecordBytes + 1, 0);
    for (const Bytes& record : {truncated, txtRecord(many), oversized}) {
        test::expectError<FormatError>([&] { dns_sd_text::read(record); }, "Invalid DNS-SD text record");
    }
}

TEST(DnsSdTextTest, WritesWhatReadsBack) {
    const LanAttributes attributes{{"id", "a1"}, {"name", "Zoë"}, {"consent", "1"}};
    EXPECT_EQ(dns_sd_text::read(dns_sd_text::write(attributes)), attributes);
    test::expectError<ArgumentError>([] { dns_sd_text::write({{"a=b", "c"}}); }, "Invalid DNS-SD text record");
    test::expectError<ArgumentError>([] { dns_sd_text::write({{"k", std::string(254, 'v')}}); },
                                     "Invalid DNS-SD text record");
}

}  // namespace
}  // namespace ulvox
