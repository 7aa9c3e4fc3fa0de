// Runs a table of refusals: each edit of a valid record's JSON must make the
// reader throw exactly the named error with its exact message.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/safety/sos/tests/sos_records_fixture.h"

namespace ulvox::test::sos_records {

enum class Kind { format, type };

struct Refusal {
    std::string name;
    Edit edit;
    std::string message;
    Kind kind = Kind::format;
};

template <typename Record>
void expectRefusals(const Value& valid, const std::vector<Refusal>& table) {
    ASSERT_NO_THROW(Record::parse(valid)) << valid.debugString();
    for (const auto& refusal : table) {
        SCOPED_TRACE(refusal.name);
        const Value value = edited(valid, refusal.edit);
        if (refusal.kind == Kind::type) {
            expectError<TypeError>([&] { Record::parse(value); }, refusal.message);
        } else {
            expectError<FormatError>([&] { Record::parse(value); }, refusal.message);
        }
    }
}

// The record written, encoded as JSON text, decoded and read again.
template <typename Record>
Record readBack(const Record& record) {
    return Record::parse(parseJson(toJsonText(record.toJson())));
}

}  // namespace ulvox::test::sos_records
