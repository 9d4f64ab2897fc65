// The set operator's pairing of columns: types, BLOB pairs, CORRESPONDING lists and the codes of
// inputs without columns.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sql/operators/fields.h"
#include "sql/operators/union_operator.h"
#include "sqlexpr/expression.h"
#include "tests/support/code_of.h"

namespace qvl {
namespace {

// An input that only describes its result columns.
class TColumns : public TQVLAO {
public:
    // Builds the list of links and the result order side by side, so result column n is link n. No
    // source is opened, because pairing needs just names, types and sizes.
    TColumns(std::vector<std::pair<const char16_t*, TQVLAdvancedFieldType>> Columns)
        : TQVLAO(nullptr, nullptr, nullptr, nullptr, u"", u"") {
        for (const auto& [name, type] : Columns) {
            TQVLFieldLink l;
            l.FieldName = name;
            l.FieldType = type;
            l.FieldSize = type == aftString ? 10 : 0;
            FResultFieldsOrder.push_back(FieldCount());
            FFieldLinks.push_back(l);
        }
        FResultFieldCount = static_cast<int32_t>(FResultFieldsOrder.size());
    }
    // The union's error text quotes this name for its left input, and a test below searches for
    // it.
    std::string_view ClassName() const noexcept override { return "TColumns"; }
};

using TCols = std::vector<std::pair<const char16_t*, TQVLAdvancedFieldType>>;

// The operator takes ownership of both inputs. Columns are paired while it is being constructed,
// so a pairing that cannot work raises out of Make. By is null when CORRESPONDING has no column
// list.
std::unique_ptr<TQVLAOUnion> Make(TCols L, TCols R, TQVLUnionType Type, bool Distinct,
                                  bool Corresponding = false, const TQVLFields* By = nullptr) {
    return std::make_unique<TQVLAOUnion>(nullptr, nullptr, std::make_unique<TColumns>(L),
                                         std::make_unique<TColumns>(R), Type, Corresponding,
                                         Distinct, By);
}

TEST(UnionOperatorPairing, PairsTakeTheCommonTypeAndDropWhatCannotMeet) {
    // A memo is a BLOB kind that meets itself.
    const TCols blobFirst = {{u"B", aftMemo}, {u"K", aftInteger}};
    // Distinct false is the ALL form. Columns pair by position: with three against two the third
    // left column is dropped, and a memo pair stays under UNION but not in the three other set
    // operations listed.
    const struct {
        const char* Name;
        TCols Left, Right;
        TQVLUnionType Type;
        bool Distinct;
        std::vector<TQVLAdvancedFieldType> Types; // of the result columns
    } cases[] = {
        {"integer and float meet as float", {{u"K", aftInteger}}, {{u"F", aftDouble}}, autUnion,
         true, {aftDouble}},
        {"three against two columns", {{u"A", aftInteger}, {u"B", aftString}, {u"C", aftDouble}},
         {{u"X", aftInteger}, {u"Y", aftString}}, autUnion, false, {aftInteger, aftString}},
        {"a BLOB pair stays under UNION", blobFirst, blobFirst, autUnion, true,
         {aftMemo, aftInteger}},
        {"a BLOB pair goes under UNION ALL", blobFirst, blobFirst, autUnion, false, {aftInteger}},
        {"a BLOB pair goes under INTERSECT", blobFirst, blobFirst, autIntersect, true,
         {aftInteger}},
        {"a BLOB pair goes under EXCEPT ALL", blobFirst, blobFirst, autExcept, false,
         {aftInteger}},
    };
    for (const auto& c : cases) {
        auto u = Make(c.Left, c.Right, c.Type, c.Distinct);
        std::vector<TQVLAdvancedFieldType> types;
        // The result order holds link numbers, not types, so each is looked up in the operator's
        // links.
        for (int32_t link : u->ResultFieldsOrder()) types.push_back(u->GetFieldType(link));
        std::vector<int> got(types.begin(), types.end()), want(c.Types.begin(), c.Types.end());
        EXPECT_EQ(got, want) << c.Name;
    }
}

TEST(UnionOperatorPairing, CorrespondingPairsByNameAndEmptyPairingsRaise) {
    auto u = Make({{u"A", aftInteger}, {u"B", aftString}}, {{u"B", aftString}, {u"A", aftInteger}},
                  autUnion, true, true);
    // The two lists run in parallel: entry n of each makes one pair. A is column 0 on the left and
    // column 1 on the right, hence {0, 1} against {1, 0}.
    EXPECT_EQ(u->LeftFields(), (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(u->RightFields(), (std::vector<int32_t>{1, 0}));
    // Exact names without a list: "a" is not "A".
    EXPECT_EQ(testkit::CodeOf([] {
                  Make({{u"A", aftInteger}}, {{u"a", aftInteger}}, autUnion, true, true);
              }),
              10339);
    TQVLFields by;
    TQVLSelectListItem item;
    // With a list, names match regardless of case: "b" finds B at 1 on the left and 0 on the
    // right. A is in both inputs but not in the list, so it is left out.
    item.FFieldName = u"b";
    by.Append(std::move(item));
    auto listed = Make({{u"A", aftInteger}, {u"B", aftString}},
                       {{u"B", aftString}, {u"A", aftInteger}}, autExcept, true, true, &by);
    EXPECT_EQ(listed->LeftFields(), (std::vector<int32_t>{1}));
    EXPECT_EQ(listed->RightFields(), (std::vector<int32_t>{0}));
    // A list that is present but empty is an error with its own code, unlike a null pointer, which
    // pairs all common names.
    TQVLFields empty;
    EXPECT_EQ(testkit::CodeOf([&] {
                  Make({{u"A", aftInteger}}, {{u"A", aftInteger}}, autUnion, true, true, &empty);
              }),
              10337);
    // No common type in any pair.
    EXPECT_EQ(testkit::CodeOf([] {
                  // The single pair is dropped for lack of a common type, which leaves no columns
                  // and raises the same code as finding no common name.
                  Make({{u"A", aftInteger}}, {{u"A", aftBlob}}, autUnion, false);
              }),
              10339);
    // Stays empty when nothing is thrown, so the search below then fails the test.
    std::string message;
    try {
        Make({}, {{u"A", aftInteger}}, autIntersect, true);
    } catch (const EQVLException& e) {
        EXPECT_EQ(e.NativeError(), 11985);
        message = e.what();
    }
    EXPECT_NE(message.find("UnionType = 1): ClassName = TQVLAOUnion, LeftAO.ClassName = TColumns"),
              std::string::npos)
        << message;
    // An input without columns has a separate code for each side: 11985 for the left, 11986 for
    // the right.
    EXPECT_EQ(testkit::CodeOf([] { Make({{u"A", aftInteger}}, {}, autExcept, true); }), 11986);
}

} // namespace
} // namespace qvl
