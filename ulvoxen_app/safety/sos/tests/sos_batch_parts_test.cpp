// What an SOS batch holds, read on its own: the end notice, the location
// update with its work uids, and the beacon scope; each with its refusal
// table, its JSON form read back and its copies.
#include <gtest/gtest.h>

#include "test_support/text_and_values.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/safety/sos/beacon_sos_scope.h"
#include "ulvoxen_app/safety/sos/sos_batch_closure.h"
#include "ulvoxen_app/safety/sos/sos_batch_point.h"
#include "ulvoxen_app/safety/sos/tests/sos_refusal_table.h"

namespace ulvox {
namespace {

using namespace test::sos_records;
using test::repeat;

TEST(SosBatchClosureTest, RefusesBrokenNotices) {
    constexpr const char* kClosure = "Invalid SOS closure";
    const SosBatchClosure closure = closureOf(batch());
    // The rows with Kind::type expect the message of a failed read, and the rest the closure's own
    // message. The optional public id belongs to the second group: a number there is a closure
    // fault, while a number as the text is a type fault. A missing publicAdmitted is refused and
    // does not default to false. Status names are matched with their case, so "Resolved" fails,
    // and "info" fails although it is spelled like a status.
    const std::vector<Refusal> table = {
        {"not a map", [](Value& value) { value = Value(); }, "Expected map, got null", Kind::type},
        {"status missing", eraseKey("status"), "Expected text, got null", Kind::type},
        {"text a number", setKey("text", Value(1)), "Expected text, got integer", Kind::type},
        {"tokens a list", setKey("tokens", Value(ValueList{})), "Expected map, got list", Kind::type},
        {"admitted missing", eraseKey("admitted"), "Expected list, got null", Kind::type},
        {"unavailable holding a map", setKey("unavailable", test::list({Value(ValueMap{})})), "Expected text, got map",
         Kind::type},
        {"status info", setKey("status", Value("info")), kClosure},
        {"an unknown status", setKey("status", Value("Resolved")), kClosure},
        {"a blank text", setKey("text", Value(" ")), kClosure},
        {"a text of 2049 bytes", setKey("text", Value(repeat("a", 2049))), kClosure},
        {"created not a time", setKey("created", Value("2026-13-01T00:00:00Z")), kClosure},
        {"a token of another form", inKey("tokens", setKey(tokenNamed("bo"), Value("t"))), kClosure},
        {"a public id of another form", setKey("publicId", Value(3)), kClosure},
        {"publicAdmitted missing", eraseKey("publicAdmitted"), kClosure},
        {"publicUnavailable a number", setKey("publicUnavailable", Value(0)), kClosure},
    };
    expectRefusals<SosBatchClosure>(closure.toJson(), table);
}

TEST(SosBatchClosureTest, WritesAndCopies) {
    SosBatchClosure closure = closureOf(batch());
    closure.status = AuthorUpdateStatus::falseAlarm;
    // 1,024 letters of two bytes are 2,048 bytes, the longest text allowed; the table above
    // refuses 2,049.
    closure.text = repeat("é", 1024);
    EXPECT_EQ(readBack(closure), closure);
    // Collects the keys in their stored order, so the comparison below fails for a moved key as
    // well as for a missing one. It expects publicId, which is written only for a batch with a
    // public copy.
    const auto keysOf = [](const Value& value) {
        std::vector<std::string> keys;
        for (const auto& entry : *value.map()) keys.push_back(*entry.first.text());
        return keys;
    };
    EXPECT_EQ(keysOf(closure.toJson()),
              (std::vector<std::string>{"status", "text", "created", "tokens", "publicId", "admitted", "unavailable",
                                        "publicAdmitted", "publicUnavailable"}));
    EXPECT_EQ(closure.toJson()["status"], Value("falseAlarm"));

    // Designated initializers have to follow the order in which Changes declares its members.
    // Those left out are empty optionals, so copy keeps the old text and tokens.
    const SosBatchClosure next =
        closure.copy({.admitted = sos::TextSet{closure.tokens[0].first}, .publicAdmitted = true});
    EXPECT_EQ(next.admitted, sos::TextSet{closure.tokens[0].first});
    EXPECT_TRUE(next.publicAdmitted);
    EXPECT_EQ(next.text, closure.text);
    EXPECT_EQ(next.tokens, closure.tokens);
    EXPECT_EQ(next.copy({}), next);
    // An empty map is still a given value: it clears the tokens, whereas leaving the member out
    // would keep them. The member "x" also shows that copy takes what it is given without the
    // checks of parse.
    const SosBatchClosure last =
        next.copy({.publicUnavailable = true, .tokens = sos::TextMap{}, .unavailable = sos::TextSet{"x"}});
    EXPECT_EQ(last.admitted, next.admitted);
    EXPECT_TRUE(last.publicUnavailable && last.tokens.empty() && last.unavailable == sos::TextSet{"x"});
}

TEST(SosBatchPointTest, RefusesBrokenUpdates) {
    constexpr const char* kIntent = "Invalid SOS point intent";
    constexpr const char* kBindings = "Invalid SOS point bindings";
    const SosBatchPoint point = pointOf(batch());
    const std::string bo = point.tokens[0].first;
    const std::string cy = point.tokens[1].first;
    ValueMap manyTokens;
    // The x closes the number, so that names filled up with zeros, as in the job ids, cannot make
    // j1 and j10 the same key. Each value is a real digest of its own text, which leaves the count
    // of 1,001 as the fault.
    for (int index = 0; index < 1001; ++index) {
        manyTokens.append(Value(tokenNamed(test::numbered("j", index) + "x")),
                          Value(hexEncode(crypto::sha256(asBytes(test::numbered("u", index))))));
    }
    // The rows follow the two stages of parse: those up to the blank line fail on the form of the
    // record, the others on its content. Three admitted entries against two tokens fail in the
    // first stage, although bo is merely repeated. A single unknown but well-formed name passes
    // that stage and fails in the second. 6,000 backslashes escape to 12,000 bytes and reach
    // 12,002 with quotes. The bad token key is written over the first key in place, because
    // setting "bo" would add an entry instead.
    const std::vector<Refusal> table = {
        {"not a map", [](Value& value) { value = Value(ValueList{}); }, kIntent},
        {"version 2", setKey("version", Value(2)), kIntent},
        {"version missing", eraseKey("version"), kIntent},
        {"version a text", setKey("version", Value("1")), kIntent},
        {"an id of another form", setKey("id", Value("point")), kIntent},
        {"created missing", eraseKey("created"), kIntent},
        {"created not a time", setKey("created", Value("now")), kIntent},
        {"text missing", eraseKey("text"), kIntent},
        {"no tokens", setKey("tokens", Value(ValueMap{})), kIntent},
        {"tokens a list", setKey("tokens", Value(ValueList{})), kIntent},
        {"1001 tokens", setKey("tokens", Value(manyTokens)), kIntent},
        {"admitted longer than the tokens", setKey("admitted", test::list({Value(bo), Value(cy), Value(bo)})), kIntent},
        {"unavailable missing", eraseKey("unavailable"), kIntent},
        {"admitted holding a number", setKey("admitted", test::list({Value(1)})), kIntent},

        {"location missing", eraseKey("location"), kBindings},
        {"location out of range", inKey("location", setKey("longitudeE7", Value(1'800'000'001))), kBindings},
        {"a blank text", setKey("text", Value("\n")), kBindings},
        {"a text past 12000 bytes of JSON", setKey("text", Value(repeat("\\", 6'000))), kBindings},
        {"a token key of another form",
         [&](Value& value) { member(value, "tokens").map()->begin()->first = Value("bo"); }, kBindings},
        {"a token value in capitals", inKey("tokens", setKey(bo, Value(std::string(64, 'A')))), kBindings},
        {"a token value of 63 digits", inKey("tokens", setKey(bo, Value(std::string(63, 'a')))), kBindings},
        {"a token value that is no text", inKey("tokens", setKey(bo, Value(7))), kBindings},
        {"two equal token values", inKey("tokens", setKey(bo, Value(point.tokens[1].second))), kBindings},
        {"admitted naming no token", setKey("admitted", test::list({Value(tokenNamed("x"))})), kBindings},
        {"admitted and unavailable sharing one",
         both(setKey("admitted", test::list({Value(bo)})), setKey("unavailable", test::list({Value(bo)}))), kBindings},
    };
    expectRefusals<SosBatchPoint>(point.toJson(), table);
}

TEST(SosBatchPointTest, WritesCopiesAndKnowsWhenDone) {
    SosBatchPoint point = pointOf(batch());
    EXPECT_EQ(readBack(point), point);
    const Value written = point.toJson();
    EXPECT_EQ(written.map()->begin()->first, Value("version"));
    EXPECT_EQ(written["version"], Value(1));
    // The text starts with {"version":1, which is 1 + 9 + 1 + 1 + 1 = 13 characters, so the id
    // must come directly after the version and be followed by created.
    EXPECT_EQ(toJsonText(written).find("\"id\":\"" + tokenNamed("point") + "\",\"created\":"), 13u);

    const std::string bo = point.tokens[0].first;
    const std::string cy = point.tokens[1].first;
    EXPECT_FALSE(point.done());
    // With bo admitted, cy is still open and the update is not done.
    const SosBatchPoint half = point.copy({.admitted = sos::TextSet{bo}});
    EXPECT_FALSE(half.done());
    EXPECT_EQ(half.tokens, point.tokens);
    // Built from `half`, so bo stays admitted while cy becomes unavailable; together the two sets
    // cover both tokens.
    const SosBatchPoint done = half.copy({.unavailable = sos::TextSet{cy}});
    EXPECT_TRUE(done.done());
    EXPECT_EQ(done.admitted, sos::TextSet{bo});
    EXPECT_EQ(readBack(done), done);
    // Drops cy from the tokens but leaves it in unavailable. The update is still done, because
    // done goes through the tokens and ignores names in the sets that have none.
    EXPECT_TRUE(done.copy({.tokens = sos::TextMap{{bo, point.tokens[0].second}}}).done());
}

TEST(SosBatchPointTest, WorkUidsBindTheAccountBatchUpdateAndJob) {
    const auto uid = sosPointUid("own", "b", "p", "j");
    // The hashed text is spelled out by hand instead of being built by the JSON writer. A change
    // to the tag, the order of the parts or the spacing would change the uids and fail here.
    EXPECT_EQ(
        uid,
        hexEncode(crypto::sha256(asBytes(std::string_view("[\"ulvox/sos/point/v1\",\"own\",\"b\",\"p\",\"j\"]")))));
    EXPECT_TRUE(sos::isLowerHex64(uid));
    // The first four change one argument each. The fifth puts quotes and a comma inside the first
    // argument and moves the others along; the JSON writer escapes those quotes, so the argument
    // remains one member of the list.
    for (const auto& other :
         {sosPointUid("other", "b", "p", "j"), sosPointUid("own", "c", "p", "j"), sosPointUid("own", "b", "q", "j"),
          sosPointUid("own", "b", "p", "k"), sosPointUid("own\",\"b", "p", "j", "")}) {
        EXPECT_NE(other, uid);
    }
}

TEST(BeaconSosScopeTest, RefusesBrokenScopes) {
    const BeaconSosScope scope = scopeFor({contactJob("bo"), contactJob("cy")});
    // Element 1 of a scope is the map of recipients, and each grant in it is a list: fingerprint
    // at index 0, grant token at 1, revision at 2. The entry is captured by value because the
    // change runs after grantOf has returned.
    const auto grantOf = [](std::string key, std::size_t index, Value entry) {
        return inElement(1, inKey(std::move(key), inElement(index, [entry](Value& value) { value = entry; })));
    };
    const auto recipients = [](ValueMap map) { return inElement(1, [map](Value& value) { value = Value(map); }); };
    ValueMap tooMany;
    // The keys differ while the grants are all alike, and the expected message is the one for the
    // audience as a whole, not the one for a single recipient.
    for (int index = 0; index < 1001; ++index) {
        tooMany.append(Value(test::numbered("c", index)),
                       test::list({Value(std::string(64, 'b')), Value(tokenNamed("g")), Value(0)}));
    }
    const Value grant = test::list({Value(std::string(64, 'b')), Value(tokenNamed("g")), Value(0)});
    // The message tells which part was refused: the outer list, an id, the number of recipients or
    // one recipient. A malformed grant token is reported like a malformed beacon id and not as a
    // recipient fault. 4,294,967,296 is 2^32, one more than the largest revision. The repeated key
    // is appended, since setting it would replace the first entry. No row names Kind::type, so
    // values of the wrong kind get these messages too.
    const std::vector<Refusal> table = {
        {"a map", [](Value& value) { value = Value(ValueMap{}); }, BeaconSosScope::kInvalidScope},
        {"one element", [](Value& value) { value.list()->pop_back(); }, BeaconSosScope::kInvalidScope},
        {"three elements", [](Value& value) { value.list()->push_back(Value()); }, BeaconSosScope::kInvalidScope},
        {"a beacon id that is no text", inElement(0, [](Value& value) { value = Value(1); }),
         BeaconSosScope::kInvalidScope},
        {"recipients as a list", inElement(1, [](Value& value) { value = Value(ValueList{}); }),
         BeaconSosScope::kInvalidScope},
        {"a beacon id of another form", inElement(0, [](Value& value) { value = Value("beacon"); }),
         "Invalid inventory ID"},
        {"a grant token of another form", grantOf("bo", 1, Value("grant")), "Invalid inventory ID"},
        {"no recipients", recipients({}), "Invalid beacon SOS audience"},
        {"1001 recipients", recipients(tooMany), "Invalid beacon SOS audience"},
        {"a key of 129 characters", recipients({{Value(repeat("k", 129)), grant}}), "Invalid beacon SOS recipient"},
        {"an empty key", recipients({{Value(""), grant}}), "Invalid beacon SOS recipient"},
        {"a key with a tab", recipients({{Value("b\to"), grant}}), "Invalid beacon SOS recipient"},
        {"a key with DEL", recipients({{Value("b\x7fo"), grant}}), "Invalid beacon SOS recipient"},
        {"a key twice", inElement(1, [grant](Value& value) { value.map()->append(Value("bo"), grant); }),
         "Invalid beacon SOS recipient"},
        {"a revision of 4294967296", grantOf("bo", 2, Value(4'294'967'296)), "Invalid beacon SOS recipient"},
        {"a negative revision", grantOf("bo", 2, Value(-1)), "Invalid beacon SOS recipient"},
        {"a revision as text", grantOf("cy", 2, Value("1")), "Invalid beacon SOS recipient"},
        {"a fingerprint in capitals", grantOf("cy", 0, Value(std::string(64, 'B'))), "Invalid beacon SOS recipient"},
        {"a grant of two elements", inElement(1, inKey("bo", [](Value& value) { value.list()->pop_back(); })),
         "Invalid beacon SOS recipient"},
        {"a grant that is a map", inElement(1, setKey("bo", Value(ValueMap{}))), "Invalid beacon SOS recipient"},
    };
    expectRefusals<BeaconSosScope>(scope.toJson(), table);
}

TEST(BeaconSosScopeTest, WritesAndReadsBackItsLimits) {
    BeaconSosScope scope = scopeFor({contactJob("bo")});
    // Renames the recipient in place, so the scope holds the long key and no longer "bo", which
    // the last two checks rely on.
    scope.recipients[0].first = repeat("k", 128);
    // 2^32 - 1, the largest revision; the table above refuses the next number.
    scope.recipients[0].second.revision = 4'294'967'295;
    EXPECT_EQ(readBack(scope), scope);
    // Builds a fresh scope because the first one was changed. The full text fixes the layout: a
    // list of the beacon id and a map, with each grant as a list whose revision is a plain number.
    EXPECT_EQ(toJsonText(scopeFor({contactJob("bo")}).toJson()), "[\"beacon000000000000000000\",{\"bo\":[\"" +
                                                                     std::string(64, 'b') + "\",\"" +
                                                                     tokenNamed("grantbo") + "\",0]}]");
    EXPECT_TRUE(scope.hasRecipient(repeat("k", 128)));
    EXPECT_FALSE(scope.hasRecipient("bo"));
}

}  // namespace
}  // namespace ulvox
