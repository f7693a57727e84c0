/*
 * Checks the JSON form of filters from single statements up to whole lists. The helpers decode
 * text into a value; the tests then inspect its fields, write it out and compare with exact
 * expected text. Tables of malformed input pin down which error each shape gives. The last test
 * covers the nlohmann bindings, where thresholds must match those of the text writer.
 */
#include "peltakit/nimbal/filters/bool_filter.h"

#include "testsupport/expect_error.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace peltakit::nimbal::filters {
namespace {

// Lets a test decode within one expression. Exceptions pass through, so the error tests can call
// it inside a lambda.
NumericStatement ReadNumeric(std::string_view text) {
    NumericStatement s;
    s.UnmarshalJSON(text);
    return s;
}

IndexStatement ReadIndex(std::string_view text) {
    IndexStatement s;
    s.UnmarshalJSON(text);
    return s;
}

BoolFilter ReadFilter(std::string_view text) {
    BoolFilter f;
    f.UnmarshalJSON(text);
    return f;
}

TEST(NumericStatement, ReadsSelectorAndThreshold) {
    const NumericStatement s = ReadNumeric(R"([{"feature_id":"ENSG01"},2])");
    EXPECT_EQ(s.Selector.Key(), "feature_id");
    EXPECT_EQ(s.Selector.Value(), "ENSG01");
    EXPECT_EQ(s.Selector.Modifier(), "");
    // The JSON holds the integer 2, so this also covers conversion of an integer to a double.
    EXPECT_EQ(s.Value, 2.0);

    // A null selector reads as a selector without entries.
    const NumericStatement empty = ReadNumeric("[null, -1.5]");
    EXPECT_TRUE(empty.Selector.Entries.empty());
    EXPECT_EQ(empty.Selector.Key(), "");
    EXPECT_EQ(empty.Selector.Value(), "");
    EXPECT_EQ(empty.Value, -1.5);
}

TEST(NumericStatement, RejectsBadShapes) {
    struct Case {
        std::string_view text, message;
    };
    // The rows follow the order of the checks: length, outer type, selector, threshold.
    // ["feature_id",1] has the right length and so fails at its selector, and the last row lacks
    // its closing bracket and fails in parsing. Several messages are only part of the thrown text.
    const Case cases[] = {
        {R"([{"feature_id":"A"}])", "wrong number of fields in numeric statement"},
        {R"([{"feature_id":"A"},1,2])", "wrong number of fields in numeric statement"},
        {"[]", "wrong number of fields in numeric statement"},
        {"null", "wrong number of fields in numeric statement"},
        {R"({"feature_id":"A"})", "a numeric statement must be an array"},
        {R"(["feature_id",1])", "a selector must be an object of strings"},
        {R"([{"feature_id":3},1])", "selector entry \"feature_id\" must be a string"},
        {R"([{"feature_id":"A"},"1"])", "threshold must be a number"},
        {R"([{"feature_id":"A"},null])", "threshold must be a number"},
        {R"([{"feature_id":"A"},1)", "invalid filter JSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        testsupport::expect_error<FilterJSONError>([&] { ReadNumeric(c.text); }, c.message);
    }
    // The length message carries no "invalid filter JSON" prefix, hence the comparison with the
    // full text.
    testsupport::expect_error_exact<FilterJSONError>([] { ReadNumeric("[{}]"); },
                                                     "wrong number of fields in numeric statement");
}

TEST(NumericStatement, WritesSixDecimalsAndKeepsTheModifier) {
    struct Case {
        std::string_view read, written;
    };
    // The number rows cover rounding (0.1234567 to 0.123457), padding (3 to 3.000000), a large
    // value without an exponent, and a tiny negative one that rounds to zero but keeps its sign.
    const Case cases[] = {
        {R"([{"feature_id":"CD3E"},1.5])", R"([{"feature_id":"CD3E"},1.500000])"},
        {R"([{"feature_id":"CD3E"},0.1234567])", R"([{"feature_id":"CD3E"},0.123457])"},
        {R"([{"feature_id":"CD3E"},3])", R"([{"feature_id":"CD3E"},3.000000])"},
        {R"([{"feature_id":"CD3E"},1e21])", R"([{"feature_id":"CD3E"},1000000000000000000000.000000])"},
        {R"([{"feature_id":"CD3E"},-2.5e-7])", R"([{"feature_id":"CD3E"},-0.000000])"},
        // The modifier entry stays, so the filter keeps its meaning.
        {R"([{"_":"log2","feature_id":"CD3E"},1])", R"([{"_":"log2","feature_id":"CD3E"},1.000000])"},
        // Only the key entry is written besides the modifier.
        {R"([{"b":"2","a":"1","_":"log2"},0])", R"([{"_":"log2","a":"1"},0.000000])"},
        {R"([null,0])", R"([{},0.000000])"},
        // Texts that JSON must escape are escaped.
        {R"([{"fe\"ature":"C\\D\n"},0])", R"([{"fe\"ature":"C\\D\n"},0.000000])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.read);
        const NumericStatement s = ReadNumeric(c.read);
        const std::string written = s.MarshalJSON();
        EXPECT_EQ(written, c.written);
        // What is written reads back as the same statement.
        const NumericStatement back = ReadNumeric(written);
        // Only the selector is compared, because the threshold may have been rounded: 0.1234567
        // comes back as 0.123457. Dropping the extra "b" entry does not show, since "a" was
        // already the key.
        EXPECT_EQ(back.Selector.Key(), s.Selector.Key());
        EXPECT_EQ(back.Selector.Value(), s.Selector.Value());
        EXPECT_EQ(back.Selector.Modifier(), s.Selector.Modifier());
    }

    NumericStatement odd;
    odd.Selector.Entries = {{"feature_id", std::string("a\x01\xff", 3)}};
    EXPECT_EQ(odd.MarshalJSON(), "[{\"feature_id\":\"a\\u0001\xEF\xBF\xBD\"},0.000000]");
}

TEST(NumericStatement, RefusesNonFiniteThresholds) {
    struct Case {
        double value;
        std::string_view message;
    };
    const Case cases[] = {
        {std::numeric_limits<double>::quiet_NaN(), "numeric statement threshold is not a finite number: NaN"},
        {std::numeric_limits<double>::infinity(), "numeric statement threshold is not a finite number: +Inf"},
        {-std::numeric_limits<double>::infinity(), "numeric statement threshold is not a finite number: -Inf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        NumericStatement s;
        // The statement is filled in code because JSON has no number literal for NaN or infinity.
        s.Selector.Entries = {{"feature_id", "A"}};
        s.Value = c.value;
        testsupport::expect_error_exact<FilterEncodeError>([&] { s.MarshalJSON(); }, c.message);
        BoolFilter f;
        // Puts the same statement inside a tree, to show that the error passes unchanged through
        // the writers of the node and the filter.
        f.Logic.emplace().GT = s;
        testsupport::expect_error_exact<FilterEncodeError>([&] { f.MarshalJSON(); }, c.message);
    }
}

TEST(IndexStatement, ReadsAndWritesTheArrayForm) {
    // The spaces in the input are deliberate: the compact output below must not contain them.
    const IndexStatement s = ReadIndex(R"([ "rowid" , [4, 7] ])");
    EXPECT_EQ(s.Key, "rowid");
    ASSERT_TRUE(s.Value.has_value());
    EXPECT_EQ(*s.Value, (std::vector<std::int64_t>{4, 7}));
    EXPECT_EQ(s.MarshalJSON(), R"(["rowid",[4,7]])");

    // Null and [] must stay distinct: the first leaves the list absent, the second gives a list
    // without elements.
    const IndexStatement absent = ReadIndex(R"(["rowid",null])");
    EXPECT_FALSE(absent.Value.has_value());
    EXPECT_EQ(absent.MarshalJSON(), R"(["rowid",null])");
    EXPECT_EQ(ReadIndex(R"(["rowid",[]])").MarshalJSON(), R"(["rowid",[]])");
    // The two ends of the signed 64-bit range take different paths in the reader, the negative one
    // as a signed number and the positive one as an unsigned number equal to the limit.
    EXPECT_EQ(ReadIndex(R"(["k",[-9223372036854775808,9223372036854775807]])").MarshalJSON(),
              R"(["k",[-9223372036854775808,9223372036854775807]])");

    struct Case {
        std::string_view text, message;
    };
    // 9223372036854775808 is one more than the largest accepted index. In [1,[1]] the list is
    // fine, so the error must come from the key.
    const Case cases[] = {
        {R"(["rowid"])", "wrong number of fields in index statement"},
        {R"(["rowid",[1],2])", "wrong number of fields in index statement"},
        {R"([1,[1]])", "key must be a string"},
        {R"(["rowid",[1.5]])", "must be integers"},
        {R"(["rowid",[9223372036854775808]])", "does not fit a 64-bit integer"},
        {R"(["rowid",{}])", "must be an array"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        testsupport::expect_error<FilterJSONError>([&] { ReadIndex(c.text); }, c.message);
    }
}

TEST(LogicStatement, ReportsTheFirstComparison) {
    LogicStatement node;
    // ">" stands first in the text, yet "<" must be reported: precedence follows the fixed
    // operator order, not the order in the document.
    node.UnmarshalJSON(R"({">":[{"feature_id":"B"},2],"<":[{"feature_id":"A"},1]})");
    EXPECT_TRUE(node.IsComparison());
    EXPECT_EQ(node.GetComparisonOperator(), "<");
    ASSERT_TRUE(node.GetComparison().has_value());
    EXPECT_EQ(node.GetComparison()->Selector.Value(), "A");
    EXPECT_FALSE(node.IsSelector());
    EXPECT_FALSE(node.IsIndexFilter());

    const std::string_view order[] = {"<", "<=", "==", "!=", ">=", ">"};
    // Each operator stands alone in its node, so this loop checks that the key is read and
    // reported back, not which one takes precedence.
    for (std::string_view op : order) {
        SCOPED_TRACE(op);
        LogicStatement single;
        single.UnmarshalJSON("{\"" + std::string(op) + "\":[{\"k\":\"v\"},1]}");
        EXPECT_EQ(single.GetComparisonOperator(), op);
    }

    LogicStatement none;
    // A selector and an index list in one node are both kept, and neither counts as a comparison.
    // GetComparison must then return an empty optional.
    none.UnmarshalJSON(R"({"of":{"cluster.uuid_index":"u:1"},"in":["rowid",[1]]})");
    EXPECT_FALSE(none.IsComparison());
    EXPECT_EQ(none.GetComparisonOperator(), "");
    EXPECT_FALSE(none.GetComparison().has_value());
    ASSERT_TRUE(none.IsSelector());
    EXPECT_EQ(none.GetSelector()->Key(), "cluster.uuid_index");
    ASSERT_TRUE(none.IsIndexFilter());
    EXPECT_EQ(none.GetIndexFilter()->Key, "rowid");
}

TEST(BoolFilter, RoundTripsATree) {
    // The text is already in the writer's own form, with its key order, no spaces and six
    // decimals, so the output can be compared with the input itself. "_" stands before
    // "feature_id" because it sorts lower.
    const std::string text = R"({"logic":{"and":[{">":[{"_":"log2","feature_id":"CD3E"},0.500000]},)"
                             R"({"not":{"of":{"cluster.uuid_index":"abc:2"}}},{"or":[{"in":["rowid",[0,2]]}]}]},)"
                             R"("name":"T cells","uuid":"1b4e28ba-2fa1-11d2-883f-0016d3cca427"})";
    const BoolFilter filter = ReadFilter(text);
    EXPECT_EQ(filter.Name, "T cells");
    ASSERT_TRUE(filter.Logic.has_value());
    ASSERT_TRUE(filter.Logic->And.has_value());
    ASSERT_EQ(filter.Logic->And->size(), 3u);
    // The second element of "and" is the negation; its child holds the selector.
    const LogicStatement& negated = (*filter.Logic->And)[1];
    ASSERT_TRUE(negated.Not.has_value());
    EXPECT_EQ(negated.Not->GetSelector()->Value(), "abc:2");
    EXPECT_EQ((*filter.Logic->And)[0].GetComparison()->Selector.Modifier(), "log2");
    EXPECT_EQ(filter.MarshalJSON(), text);

    // Copies are deep.
    BoolFilter copy = filter;
    (*copy.Logic->And)[1].Not->Of->Entries["cluster.uuid_index"] = "changed";
    // The edit went through the boxed Not child of the copy, so a box shared between the two would
    // show up here.
    EXPECT_EQ(filter.MarshalJSON(), text);
}

TEST(BoolFilter, KeyRulesOnReadingAndWriting) {
    // An empty uuid is left out; an absent tree is null; empty lists are left out.
    EXPECT_EQ(ReadFilter(R"({"name":"x","uuid":""})").MarshalJSON(), R"({"logic":null,"name":"x"})");
    // The logic object is present although nothing in it is, so it is written as {} and not as
    // null.
    EXPECT_EQ(ReadFilter(R"({"logic":{"and":[],"or":null,"not":null},"name":"x"})").MarshalJSON(),
              R"({"logic":{},"name":"x"})");
    // Keys match without regard to case; an exact match wins; unknown keys are ignored.
    const BoolFilter f = ReadFilter(R"({"Logic":{"AND":[{"Of":{"k":"v"}}]},"NAME":"a","name":"b","extra":1})");
    // Both "NAME" and "name" are in the object; the exact spelling gives "b" although the other
    // comes first in the text.
    EXPECT_EQ(f.Name, "b");
    ASSERT_TRUE(f.Logic && f.Logic->And);
    EXPECT_TRUE((*f.Logic->And)[0].IsSelector());
    // A null element of a list is an empty statement.
    const BoolFilter nulls = ReadFilter(R"({"logic":{"or":[null]},"name":null})");
    // The null still counts as an element, so the list has one statement with no fields set.
    ASSERT_EQ(nulls.Logic->Or->size(), 1u);
    EXPECT_FALSE((*nulls.Logic->Or)[0].IsComparison());

    struct Case {
        std::string_view text, message;
    };
    // The rows with nested statements check that errors from deep in the tree reach the caller of
    // the outermost read.
    const Case cases[] = {
        {R"([])", "a filter must be an object"},
        {R"({"name":3})", "\"name\" must be a string"},
        {R"({"logic":[]})", "a logic statement must be an object"},
        {R"({"logic":{"and":{}}})", "\"and\" must be an array"},
        {R"({"logic":{"and":[{"<":[{"k":"v"}]}]}})", "wrong number of fields in numeric statement"},
        {R"({"logic":{"not":{"in":["rowid"]}}})", "wrong number of fields in index statement"},
        {"not json", "invalid filter JSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        testsupport::expect_error<FilterJSONError>([&] { ReadFilter(c.text); }, c.message);
    }
}

TEST(BoolFilter, LimitsNesting) {
    // Builds 5000 nested "not" objects around an empty one, with as many closing braces, so the
    // text is well formed and only its depth is at fault.
    std::string deep;
    for (int i = 0; i < 5000; ++i) {
        deep += R"({"not":)";
    }
    deep += "{}";
    deep += std::string(5000, '}');
    // The object under "logic" is level 1, so the reader gives up at level 1001, long before the
    // innermost object.
    testsupport::expect_error<FilterJSONError>([&] { ReadFilter(R"({"logic":)" + deep + "}"); }, "nested more than");
}

TEST(BoolFilter, ListsAndDocumentBindings) {
    // The threshold already has six decimals, so writing the list back gives the same text. The
    // second filter covers an absent tree.
    const std::string text = R"([{"logic":{"==":[{"feature_id":"A"},0.123457]},"name":"a"},{"logic":null,"name":"b"}])";
    const auto filters = UnmarshalBoolFilterList(text);
    ASSERT_TRUE(filters.has_value());
    ASSERT_EQ(filters->size(), 2u);
    EXPECT_EQ(MarshalBoolFilterList(*filters), text);
    // A null document means no list at all, while [] is a list that happens to be empty.
    EXPECT_FALSE(UnmarshalBoolFilterList("null").has_value());
    EXPECT_TRUE(UnmarshalBoolFilterList("[]")->empty());
    testsupport::expect_error<FilterJSONError>([] { UnmarshalBoolFilterList("{}"); }, "must be an array");

    // Inside a document built with nlohmann::json the values are the same as
    // the text writer's (the threshold rounded to six decimals).
    BoolFilter f = (*filters)[0];
    // Set in code to a value with seven decimals, so that the binding has something to round.
    f.Logic->Equal->Value = 0.1234567;
    const nlohmann::json doc = {{"boolFilters", std::vector<BoolFilter>{f}}};
    // Exact equality works because both sides come from the same decimal text, 0.123457.
    EXPECT_EQ(doc["boolFilters"][0]["logic"]["=="][1].get<double>(), 0.123457);
    const auto back = doc["boolFilters"].get<std::vector<BoolFilter>>();
    EXPECT_EQ(back[0].MarshalJSON(), R"({"logic":{"==":[{"feature_id":"A"},0.123457]},"name":"a"})");

    // dump prints the shortest digits that identify the number, so the text matches here only
    // because 0.123457 needs all six decimals; 0.5 would be printed as 0.5, not 0.500000.
    const nlohmann::ordered_json ordered = f;
    EXPECT_EQ(ordered.dump(), R"({"logic":{"==":[{"feature_id":"A"},0.123457]},"name":"a"})");
    // Covers the separate from_json overload for ordered documents, which converts to a plain
    // document before reading.
    EXPECT_EQ(ordered.get<BoolFilter>().Name, "a");
}

} // namespace
} // namespace peltakit::nimbal::filters
