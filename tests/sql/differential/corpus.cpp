/*
 * Runs one SQL script on an in-memory database, a disk database and SQLite, and stops at the first
 * statement they answer differently. Scripts come from a seeded generator or a text file, and a
 * statement carries a function that writes its text for a dialect and a set of rules. Run compares
 * memory with disk first and memory with SQLite second, then retries a SQLite difference under the
 * known rules. The three sides keep their state from statement to statement, so the order of a
 * script matters. Reduce repeats Run on shorter scripts and Report prints what is left.
 */
#include "tests/sql/differential/corpus.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include <unistd.h>

#include "core/qvl_exception.h"
#include "core/variant.h"
#include "dataset/components/qvl_query.h"
#include "engines/file/file_io.h"

namespace qvl::corpus {

// ---------------------------------------------------------------------------------------------
// Rules

const std::vector<TRuleInfo>& Rules() {
    // The rules are bits of one mask, so a set of them travels as a uint32_t. The names here are
    // also the spelling a script file must use, since Load compares them letter by letter.
    static const std::vector<TRuleInfo> rules = {
        {rTwoValued, "comparisons never give NULL"},
        {rEmptyTextIsNull, "'' = NULL"},
        {rSumOfNulls, "SUM of no value is 0"},
        {rEmptyGroup, "GROUP BY over no row gives one row"},
    };
    return rules;
}

// Joins the names of the set bits with " + ", in the order of the table. Load's "expect:" lines
// split at '+' and trim blanks, so a text made here can be pasted into a script. A mask of 0 gives
// an empty string.
std::string RuleNames(uint32_t R) {
    std::string out;
    for (const TRuleInfo& r : Rules())
        if (R & r.Rule) out += (out.empty() ? "" : " + ") + std::string(r.Name);
    return out;
}

// Finds the rules by their effect: SQLite's text is written once without rules and once under each
// rule alone, and a rule applies when the two texts differ. A rule that changes the text merely in
// company with another would not be found this way.
uint32_t Statement::RulesThatApply() const {
    uint32_t applies = 0;
    // The text under no rule is the yardstick for the loop below.
    const std::string plain = Lite(0);
    for (const TRuleInfo& r : Rules())
        if (Lite(r.Rule) != plain) applies |= r.Rule;
    return applies;
}

// Turns our text into SQLite's by a chain of replacements on the result of TranslateForSQLite. The
// patterns for START TRANSACTION and DROP INDEX are anchored at both ends, so they match a whole
// statement and leave the same words inside a longer one alone.
std::string TranslateStatement(const std::string& Ours) {
    std::string s = difftest::TranslateForSQLite(Ours);
    s = std::regex_replace(s, std::regex(R"(^\s*START\s+TRANSACTION\s*$)", std::regex::icase),
                           "BEGIN");
    // SQLite names an index without its table: DROP INDEX T0.T0_X1 becomes DROP INDEX T0_X1.
    s = std::regex_replace(s, std::regex(R"(^\s*DROP\s+INDEX\s+\w+\.(\w+)\s*$)", std::regex::icase),
                           "DROP INDEX $1");
    s = std::regex_replace(s, std::regex(R"(\bLARGEINT\b)", std::regex::icase), "INTEGER");
    // FLOAT and DATE are replaced in table definitions alone, where they are column types. In
    // other statements the words are left as they stand.
    if (std::regex_search(s, std::regex(R"(^\s*CREATE\s+TABLE)", std::regex::icase))) {
        s = std::regex_replace(s, std::regex(R"(\bFLOAT\b)", std::regex::icase), "REAL");
        // Dates are compared as the text they were written in, so the column gets SQLite's TEXT
        // type; a declared type of DATE would give it numeric affinity.
        s = std::regex_replace(s, std::regex(R"(\bDATE\b)", std::regex::icase), "TEXT");
    }
    return s;
}

// SQLite's text is fixed here once and is the same under any set of rules, so RulesThatApply gives
// 0 for such a statement. A difference in it can therefore never be explained away, which is what
// the setup part of a script needs.
Statement Statement::Same(Kind K, const std::string& Ours, std::vector<size_t> OrderKeys) {
    return Pair(K, Ours, TranslateStatement(Ours), std::move(OrderKeys));
}

// Builds a statement from finished texts. Rewritten lists SQLite's texts for given rules, and the
// first entry whose rules are all switched on wins, so with two entries of one rule each and both
// rules on, the earlier one is taken. Without a match Lite is used.
Statement Statement::Pair(Kind K, const std::string& Ours, const std::string& Lite,
                          std::vector<size_t> OrderKeys,
                          std::vector<std::pair<uint32_t, std::string>> Rewritten) {
    Statement s;
    s.K = K;
    // The texts are captured by value, because the statement outlives the arguments and is copied
    // with its script.
    s.Sql = [Ours, Lite, Rewritten](const Dialect& D) {
        if (!D.Lite) return Ours;
        for (const auto& [rules, text] : Rewritten)
            if ((D.Rules & rules) == rules && rules != 0) return text;
        return Lite;
    };
    s.OrderKeys = std::move(OrderKeys);
    return s;
}

// ---------------------------------------------------------------------------------------------
// The generator

namespace {

// A text that is the same in both dialects and under any rules.
Text L(std::string S) {
    return [S = std::move(S)](const Dialect&) { return S; };
}
// The parts are written when the dialect is known, not when Cat is called. Random choices must be
// made before, while the parts are built: a draw inside the returned function would give our side
// and SQLite different statements.
Text Cat(std::vector<Text> Parts) {
    return [Parts = std::move(Parts)](const Dialect& D) {
        std::string out;
        for (const Text& p : Parts) out += p(D);
        return out;
    };
}
// Like Cat, with Sep between the parts and none before the first; an empty list gives an empty
// text.
Text Join(std::vector<Text> Parts, const std::string& Sep) {
    return [Parts = std::move(Parts), Sep](const Dialect& D) {
        std::string out;
        for (size_t i = 0; i < Parts.size(); ++i) out += (i ? Sep : "") + Parts[i](D);
        return out;
    };
}
// A text written one way for us and another for SQLite.
Text Two(std::string Ours, std::string Lite) {
    // The rules play no part here, so a difference written with Two, such as TOP against LIMIT,
    // does not count as a rule that applies.
    return [Ours = std::move(Ours), Lite = std::move(Lite)](const Dialect& D) {
        return D.Lite ? Lite : Ours;
    };
}
// A predicate: under rTwoValued SQLite's NULL becomes our answer, False for =, <, IN and the
// like, True for the negated forms (<>, NOT IN, NOT LIKE).
Text Pred(Text P, bool Negated = false) {
    return [P = std::move(P), Negated](const Dialect& D) {
        // The inner text is written first with the same dialect, so nested predicates get their
        // own coalesce. For I <> 3 on a NULL, SQLite's coalesce((I <> 3), 1) gives 1 where the
        // plain comparison gives NULL, and for I = 3 the second argument is 0.
        const std::string s = P(D);
        if (D.Lite && (D.Rules & rTwoValued))
            return "coalesce((" + s + "), " + (Negated ? "1" : "0") + ")";
        return "(" + s + ")";
    };
}

// The order is used as an index into the SQL type names in Make, so a new type needs a name at the
// same place there, and a case in Literal.
enum class CT { Int, Text, Real, Date };

struct Col {
    std::string Name;
    CT Type;
};

// The generator's picture of a table, kept in step with the statements it writes. It describes
// columns and indexes, not rows: which rows exist is known to the databases alone.
struct Tab {
    std::string Name;
    std::vector<Col> Cols;
    // The table has a unique index on K. Key values then come from KeyLiteral's own range, UPDATE
    // leaves K alone and INSERT ... SELECT picks another target.
    bool UniqueK = false;
    // The names IndexStatement may drop. The indexes made by the setup script are not entered here
    // and so stay for the whole script.
    std::vector<std::string> Indexes; // plain indexes made by the steps
    int NextIndex = 0;
    // Points into FTabs, so views may be made once that vector has stopped growing; Make creates
    // all its tables first.
    const Tab* Base = nullptr; // a view: the table it reads
};

// Doubles the quote inside the text, as SQL asks: o'k becomes 'o''k'.
std::string Quote(const std::string& S) {
    std::string out = "'";
    for (char c : S) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// Writes one script from one random engine. The order of the draws is part of the result: one more
// or one fewer call of Pick or Chance shifts everything after it, and a known seed then stands for
// another script.
class Generator {
public:
    Generator(uint64_t Seed) : FRand(Seed) {}

    Script Make(uint64_t Seed, size_t Count);

private:
    // The distribution includes both ends, so the result is 0 to N - 1. N must be at least 1, for
    // with 0 the upper end would wrap round to the largest size_t.
    size_t Pick(size_t N) { return std::uniform_int_distribution<size_t>(0, N - 1)(FRand); }
    bool Chance(double P) { return std::uniform_real_distribution<double>(0, 1)(FRand) < P; }
    // Returns a reference into Items. Where the list is written in the call it lives until the end
    // of that full expression, so the callers copy the string at once and must not keep the
    // reference.
    template <class V> const V& OneOf(const std::vector<V>& Items) { return Items[Pick(Items.size())]; }

    std::string Literal(CT T, bool MayBeNull = true, bool MayBeEmpty = true);
    // A literal as a value: '' is NULL in our dialect (SQLite's text says so under the rule).
    Text ValueOf(const std::string& Lit) {
        // Only the empty text differs between the dialects; other literals, NULL included, are
        // passed through as they are.
        if (Lit != "''") return L(Lit);
        return [](const Dialect& D) { return D.Lite && (D.Rules & rEmptyTextIsNull) ? "NULL" : "''"; };
    }
    std::string KeyLiteral(const Tab& T);
    Text ColRef(const std::string& Alias, const Col& C) {
        return L(Alias.empty() ? C.Name : Alias + "." + C.Name);
    }
    // A random column of the type, or null when the table has none. Asking for CT::Int always
    // succeeds, because Make gives every table the INTEGER column K and View keeps K in its list.
    const Col* ColOfType(const Tab& T, CT Type) {
        std::vector<const Col*> hits;
        for (const Col& c : T.Cols)
            if (c.Type == Type) hits.push_back(&c);
        return hits.empty() ? nullptr : hits[Pick(hits.size())];
    }
    // A condition over the columns of the tables in scope (alias, table).
    Text Condition(const std::vector<std::pair<std::string, const Tab*>>& Scope, int Depth);
    Text Compare(const std::string& Alias, const Col& C);
    Text SubQueryCondition(const std::string& Alias, const Tab& Outer, int Depth);

    Statement SelectOne();
    Statement SelectJoin();
    Statement SelectGroup();
    Statement SelectSetOperation();
    Statement Insert();
    Statement InsertSelect();
    Statement Update();
    Statement Delete();
    std::optional<Statement> IndexStatement();

    // A view over one table: some of its columns, the rows a NULL-safe condition keeps.
    Statement View(const Tab& Base, size_t No);
    // A table or, now and then, a view to read in a sub-query (never one over Avoid).
    const Tab* SubQuerySource(const Tab* Avoid);
    // A literal of another type than an INTEGER column's: a fraction, a whole number written
    // as a real, one past the 32-bit range.
    std::string MixedKeyLiteral() {
        // The fractions match no INTEGER key but split their order, 2.0 equals the key 2, and
        // 4294967297 is 2^32 + 1, which would turn into 1 if it were cut to 32 bits.
        return OneOf<std::string>({"1.5", "-2.5", "2.0", "4294967297", "10000000000.0",
                                   "-10000000000.0", "0.5"});
    }

    std::mt19937_64 FRand;
    std::vector<Tab> FTabs;
    std::vector<Tab> FViews;
    // The table an INSERT, UPDATE or DELETE changes: its sub-queries read other tables, for
    // SQLite may read rows the statement has already changed (its answer then depends on the
    // order of the rows) where ours reads the rows as they were before the statement.
    const Tab* FChanging = nullptr;
    // The next unused key for tables with a unique index, shared by all of them. It starts above
    // the keys 0 to 11 that the setup script can give, so a key taken from it is new.
    int64_t FNextKey = 100;
};

// A handful of values for each type, so that comparisons, joins and groups over small tables meet
// equal values often.
const std::vector<std::string> kTexts = {"a", "ab", "abc", "b", "ba", "c", "o'k", "zz"};
const std::vector<std::string> kReals = {"0", "1.5", "-2.25", "3", "0.125", "10.75", "-7"};
const std::vector<std::string> kDates = {"2020-01-01", "2021-06-15", "1999-12-31", "2020-02-29",
                                         "2024-11-30"};

// NULL is drawn before the type is looked at, with a chance of 0.12, and '' has the same chance
// among the texts. Callers switch either off where it would need a rule or would make the
// comparison pointless.
std::string Generator::Literal(CT T, bool MayBeNull, bool MayBeEmpty) {
    if (MayBeNull && Chance(0.12)) return "NULL";
    switch (T) {
    case CT::Int:
        // Pick(16) gives 0 to 15, so the numbers run from -3 to 12 and cover the setup keys 0 to
        // 11 with a little room on both sides.
        return std::to_string(static_cast<int>(Pick(16)) - 3);
    case CT::Text:
        return MayBeEmpty && Chance(0.12) ? "''" : Quote(OneOf(kTexts));
    case CT::Real:
        return OneOf(kReals);
    case CT::Date:
        return Quote(OneOf(kDates));
    }
    return "NULL";
}

std::string Generator::KeyLiteral(const Tab& T) {
    // Without a unique index a key may be NULL or repeated like another INTEGER value.
    if (!T.UniqueK) return Literal(CT::Int);
    // A key of a table with a unique index: never NULL, now and then one that may be taken.
    if (Chance(0.3)) return std::to_string(Pick(12));
    // The counter moves on even if the INSERT is refused later for another reason, so a number is
    // never handed out twice.
    return std::to_string(FNextKey++);
}

// Writes one comparison of a column with literals. Forms 1 to 3 fit certain types; when the type
// does not fit, the draw falls through to the plain comparison at the end, so any column gets a
// condition.
Text Generator::Compare(const std::string& Alias, const Col& C) {
    static const std::vector<std::string> ops = {"=", "<>", "<", "<=", ">", ">="};
    const Text ref = ColRef(Alias, C);
    const size_t form = Pick(10);
    if (form == 0) return Pred(Cat({ref, L(Chance(0.5) ? " IS NULL" : " IS NOT NULL")}));
    if (form == 1 && C.Type != CT::Real) {
        std::vector<Text> items;
        // NULL may stand in the list but '' may not, since it would have to be rewritten under the
        // empty text rule. For a column holding 5, NOT IN (3, NULL) is NULL in SQLite, and Pred
        // turns it into 1 under the two-valued rule.
        for (size_t i = 0, n = 1 + Pick(3); i < n; ++i) items.push_back(L(Literal(C.Type, true, false)));
        const bool negated = Chance(0.3);
        return Pred(Cat({ref, L(negated ? " NOT IN (" : " IN ("), Join(items, ", "), L(")")}), negated);
    }
    if (form == 2 && C.Type == CT::Text) {
        const bool negated = Chance(0.3);
        return Pred(Cat({ref, L(negated ? " NOT LIKE " : " LIKE "),
                         L(Quote(OneOf<std::string>({"a%", "%b", "_", "%"})))}),
                    negated);
    }
    if (form == 3 && C.Type != CT::Text) {
        // The two ends are not put in order. BETWEEN 5 AND -1 keeps no row and its negation keeps
        // those with a value, which both sides must agree on.
        std::string lo = Literal(C.Type, false), hi = Literal(C.Type, false);
        const bool negated = Chance(0.3);
        return Pred(Cat({ref, L(negated ? " NOT BETWEEN " : " BETWEEN "), L(lo), L(" AND "), L(hi)}),
                    negated);
    }
    // NULL is not drawn for a plain comparison, while '' can come for a text column and is handled
    // on its own below. An INTEGER column gets a literal of another numeric type now and then.
    const std::string lit = C.Type == CT::Int && Chance(0.12) ? MixedKeyLiteral() : Literal(C.Type, false);
    if (lit == "''") {
        // Our x = '' and x <> '' test for NULL.
        const bool eq = Chance(0.5);
        // The choice between = and <> is made outside and captured, so that all versions of the
        // text test the same thing.
        return Pred([ref, eq](const Dialect& D) {
            if (D.Lite && (D.Rules & rEmptyTextIsNull)) return ref(D) + (eq ? " IS NULL" : " IS NOT NULL");
            return ref(D) + (eq ? " = ''" : " <> ''");
        });
    }
    const std::string op = OneOf(ops);
    // Of the six operators <> alone counts as negated: with a NULL in the column our answer is
    // True for it and False for the rest.
    return Pred(Cat({ref, L(" " + op + " "), L(lit)}), op == "<>");
}

const Tab* Generator::SubQuerySource(const Tab* Avoid) {
    // A view over Avoid is passed over too, since reading it would read the table being changed.
    // With no table being changed Avoid is null and any view will do.
    if (!FViews.empty() && Chance(0.3)) {
        const Tab* view = &FViews[Pick(FViews.size())];
        if (view->Base != Avoid) return view;
    }
    const Tab* pick = &FTabs[Pick(FTabs.size())];
    // Up to nine draws in all, so the result can still be Avoid: with two tables that happens once
    // in 512. The caller has to check for it.
    for (size_t tries = 0; tries < 8 && pick == Avoid; ++tries) pick = &FTabs[Pick(FTabs.size())];
    return pick;
}

// Enters the view in FViews as well as writing its definition, so that later sub-queries can pick
// it. K is always among the columns, which keeps ColOfType for INTEGER from coming back empty.
Statement Generator::View(const Tab& Base, size_t No) {
    Tab v;
    v.Name = "V" + std::to_string(No);
    v.Base = &Base;
    std::string cols;
    for (const Col& c : Base.Cols)
        if (c.Name == "K" || Chance(0.6)) {
            v.Cols.push_back(c);
            cols += (cols.empty() ? "" : ", ") + c.Name;
        }
    // A condition both dialects answer alike, NULL or not: no '', no negation.
    const Col& c = Base.Cols[Pick(Base.Cols.size())];
    std::string where;
    if (Chance(0.25)) {
        where = c.Name + (Chance(0.5) ? " IS NOT NULL" : " IS NULL");
    } else {
        // Neither NULL nor '' is drawn. A row whose column is NULL then fails the comparison on
        // both sides, whether it comes out as NULL or as False.
        std::string lit = Literal(c.Type, false, false);
        where = c.Name + " " + OneOf<std::string>({"=", "<", "<=", ">", ">="}) + " " + lit;
    }
    // The copy in FViews is what SubQuerySource later points to, so views are added before the
    // steps are written and not between them.
    FViews.push_back(v);
    return Statement::Same(Kind::Definition, "CREATE VIEW " + v.Name + " AS SELECT " + cols +
                                                 " FROM " + Base.Name + " WHERE " + where);
}

// Writes a condition with a sub-query of one of three shapes: IN over a column, EXISTS, or a
// comparison with MAX or MIN. Each result goes through Pred, because a NULL can come out of the
// comparison around the sub-query as well as out of the condition inside it.
Text Generator::SubQueryCondition(const std::string& Alias, const Tab& Outer, int Depth) {
    const Tab* pick = SubQuerySource(FChanging);
    // When the draws ended on the table being changed, a plain comparison takes the place of the
    // sub-query.
    if (pick == FChanging || (pick->Base != nullptr && pick->Base == FChanging))
        return Compare(Alias, Outer.Cols[Pick(Outer.Cols.size())]);
    const Tab& inner = *pick;
    // The alias carries the depth, so a sub-query within a sub-query has another name: s0 outside
    // and s1 inside.
    const std::string in = "s" + std::to_string(Depth);
    const Col& oc = Outer.Cols[Pick(Outer.Cols.size())];
    const Col* ic = ColOfType(inner, oc.Type);
    Text where = Chance(0.5) ? Cat({L(" WHERE "), Condition({{in, &inner}}, Depth + 1)}) : L("");
    switch (Pick(3)) {
    case 0:
        // IN needs a column of the same type in the inner table, and REAL is left out. Otherwise
        // the case runs on into EXISTS.
        if (ic != nullptr && oc.Type != CT::Real)
        {
            const bool negated = Chance(0.3);
            return Pred(Cat({ColRef(Alias, oc), L(negated ? " NOT IN (" : " IN ("), L("SELECT "),
                             ColRef(in, *ic), L(" FROM " + inner.Name + " " + in), where, L(")")}),
                        negated);
        }
        [[fallthrough]];
    case 1: {
        // A correlated EXISTS on a column both tables have.
        const Col* corr = ColOfType(inner, CT::Int);
        const Col* outerInt = ColOfType(Outer, CT::Int);
        Text link = corr && outerInt ? Pred(Cat({ColRef(in, *corr), L(" = "), ColRef(Alias, *outerInt)}))
                                     : L("1 = 1");
        // EXISTS is True or False and never NULL, so NOT EXISTS needs no negated form. The link
        // and the inner condition carry their own Pred, for inside the sub-query a NULL and a
        // False drop a row alike.
        return Pred(Cat({L(Chance(0.3) ? "NOT EXISTS (SELECT * FROM " : "EXISTS (SELECT * FROM "),
                         L(inner.Name + " " + in + " WHERE "), link,
                         Chance(0.5) ? Cat({L(" AND "), Condition({{in, &inner}}, Depth + 1)}) : L(""),
                         L(")")}));
    }
    default: {
        if (ic == nullptr) return Compare(Alias, oc);
        // A scalar sub-query of one row: an aggregate.
        const std::string op = OneOf<std::string>({"=", "<", ">=", "<>"});
        // MAX and MIN over no row give NULL and the comparison becomes NULL with them. That is why
        // <> is passed on as negated: under the two-valued rule it then answers 1 and the others
        // 0.
        return Pred(Cat({ColRef(Alias, oc), L(" " + op + " ("),
                         L(OneOf<std::string>({"SELECT MAX(", "SELECT MIN("})), ColRef(in, *ic),
                         L(") FROM " + inner.Name + " " + in), where, L(")")}),
                    op == "<>");
    }
    }
}

// Writes a condition tree over the tables in scope. AND and OR are put in parentheses here and
// Pred does the same for the comparisons, so the tree keeps its shape whatever text it is put
// into.
Text Generator::Condition(const std::vector<std::pair<std::string, const Tab*>>& Scope,
                          int Depth) {
    const auto& [alias, tab] = Scope[Pick(Scope.size())];
    // From depth 2 on NOT and sub-queries are no longer drawn. Two of the six forms left open two
    // branches each, on average 2 * 2 / 6 = 2/3 of a branch per condition, so the tree dies out
    // although the depth has no hard limit.
    const size_t form = Pick(Depth > 1 ? 6 : 9);
    if (form < 4) return Compare(alias, tab->Cols[Pick(tab->Cols.size())]);
    if (form == 4)
        return Cat({L("("), Condition(Scope, Depth + 1), L(" AND "), Condition(Scope, Depth + 1),
                    L(")")});
    if (form == 5)
        return Cat({L("("), Condition(Scope, Depth + 1), L(" OR "), Condition(Scope, Depth + 1),
                    L(")")});
    // NOT takes the rest of its level in our parser: it is always closed by a parenthesis.
    if (form == 6) return Cat({L("(NOT "), Condition(Scope, Depth + 1), L(")")});
    // Forms 7 and 8. The depth handed on is the current one and not one more, because
    // SubQueryCondition names its alias by it and adds one itself for the conditions inside.
    return SubQueryCondition(alias, *tab, Depth);
}

// Result columns and, with TOP, an ORDER BY over every one of them, so that the rows kept do
// not depend on the order of equal rows.
Statement Generator::SelectOne() {
    const Tab& t = FTabs[Pick(FTabs.size())];
    const bool alias = Chance(0.5);
    const std::string a = alias ? "a" : "";
    std::vector<const Col*> cols;
    for (const Col& c : t.Cols)
        if (Chance(0.5)) cols.push_back(&c);
    if (cols.empty()) cols.push_back(&t.Cols[Pick(t.Cols.size())]);
    std::shuffle(cols.begin(), cols.end(), FRand);
    std::vector<Text> items;
    for (const Col* c : cols) items.push_back(ColRef(a, *c));
    const bool distinct = Chance(0.2);
    const bool top = Chance(0.2);
    // TOP always brings an ORDER BY. The result columns drawn above are put first in items and
    // stay there; a repeated or computed item is added behind them, so position i of cols is also
    // position i of the result.
    const bool order = top || Chance(0.3);
    const long n = static_cast<long>(Pick(5));
    // The row TOP starts at, counted from 1; it is drawn even without TOP, where it goes unused.
    const long first = Chance(0.3) ? 1 + static_cast<long>(Pick(4)) : 1;
    // A column selected twice.
    if (!top && Chance(0.1)) items.push_back(items[Pick(items.size())]);
    // Computed items after the columns (not with TOP: its ORDER BY covers every item).
    if (!top && Chance(0.3)) {
        // Null when a REAL column was asked for and the table has none; the computed item is then
        // left out.
        const Col* num = ColOfType(t, Chance(0.5) ? CT::Int : CT::Real);
        if (num != nullptr)
            items.push_back(Cat({ColRef(a, *num), L(OneOf<std::string>({" + 1", " * 2", " - K"})),
                                 L(" AS X1")}));
    }
    // Needs the alias a: inside the sub-query a bare column name could be taken for one of s.
    if (!top && alias && Chance(0.25)) {
        // A correlated scalar sub-query of one row.
        const Tab& inner = FTabs[Pick(FTabs.size())];
        const Col* ic = ColOfType(inner, CT::Int);
        const Col* oc = ColOfType(t, CT::Int);
        if (ic != nullptr && oc != nullptr)
            items.push_back(Cat({L("(SELECT " + OneOf<std::string>({"MAX", "MIN", "COUNT"}) + "(s.K) FROM " +
                                   inner.Name + " s WHERE "),
                                 Pred(Cat({L("s." + ic->Name + " = "), ColRef(a, *oc)})), L(") AS X2")}));
    }
    // TOP stands before the columns for us and LIMIT at the end for SQLite. With n = 3 and first =
    // 2 we get TOP 3,2 and SQLite gets LIMIT 3 OFFSET 1, for our start counts from 1 and OFFSET
    // counts the rows to skip.
    Text head = Two(std::string("SELECT ") + (distinct ? "DISTINCT " : "") +
                        (top ? "TOP " + std::to_string(n) +
                                   (first > 1 ? "," + std::to_string(first) : "") + " "
                             : ""),
                    std::string("SELECT ") + (distinct ? "DISTINCT " : ""));
    Text from = L(" FROM " + t.Name + (alias ? " a" : ""));
    Text where = Chance(0.7) ? Cat({L(" WHERE "), Condition({{a, &t}}, 0)}) : L("");
    std::vector<size_t> keys;
    Text orderBy = L("");
    if (order) {
        std::vector<Text> by;
        // With TOP all the columns are sorted by. Without it the first few do, and equal rows may
        // come in another order on either side; OrderKeys tells the comparison which columns the
        // order rests on.
        const size_t count = top ? cols.size() : 1 + Pick(cols.size());
        for (size_t i = 0; i < count; ++i) {
            keys.push_back(i);
            by.push_back(Cat({ColRef(a, *cols[i]), L(Chance(0.3) ? " DESC" : "")}));
        }
        orderBy = Cat({L(" ORDER BY "), Join(by, ", ")});
    }
    Text limit = top ? Two("", " LIMIT " + std::to_string(n) + " OFFSET " + std::to_string(first - 1))
                     : L("");
    Statement s;
    s.K = Kind::Query;
    s.Sql = Cat({head, Join(items, ", "), from, where, orderBy, limit});
    s.OrderKeys = keys;
    return s;
}

// Joins two or three tables in one of seven forms. The same table may be drawn twice, so the
// columns are written with the aliases a, b and c.
Statement Generator::SelectJoin() {
    const Tab& l = FTabs[Pick(FTabs.size())];
    const Tab& r = FTabs[Pick(FTabs.size())];
    std::vector<Text> items;
    for (const Col& c : l.Cols)
        if (Chance(0.5)) items.push_back(ColRef("a", c));
    for (const Col& c : r.Cols)
        if (Chance(0.5)) items.push_back(ColRef("b", c));
    if (items.empty()) items.push_back(ColRef("a", l.Cols[0]));
    // The key pair: K with K, or two columns of one type.
    const Col* lc = &l.Cols[Pick(l.Cols.size())];
    const Col* rc = ColOfType(r, lc->Type);
    // Without a column of the same type on the right, or with a REAL key, the join goes over K on
    // both sides. Cols[0] is K in every table.
    if (rc == nullptr || lc->Type == CT::Real) lc = &l.Cols[0], rc = &r.Cols[0];
    // Now and then an INTEGER key against a FLOAT column: the probe compares values.
    if (const Col* real = ColOfType(r, CT::Real); real != nullptr && Chance(0.1))
        lc = &l.Cols[0], rc = real;
    // A column of the right table selected twice, the one a condition may name.
    if (Chance(0.1)) {
        items.push_back(ColRef("b", *rc));
        items.push_back(ColRef("b", *rc));
    }
    Text on = Pred(Cat({ColRef("a", *lc), L(" = "), ColRef("b", *rc)}));
    const std::vector<std::pair<std::string, const Tab*>> scope = {{"a", &l}, {"b", &r}};
    // A starting value: some of the forms below put their own WHERE in its place.
    Text where = Chance(0.5) ? Cat({L(" WHERE "), Condition(scope, 1)}) : L("");
    Text from;
    switch (Pick(7)) {
    case 0:
        from = Cat({L(" FROM " + l.Name + " a INNER JOIN " + r.Name + " b ON "), on});
        break;
    case 6: {
        // A third table joined after a cross, an inner or a natural join.
        const Tab& t = FTabs[Pick(FTabs.size())];
        // The third table is joined over the type of the first join's key, with INTEGER in place
        // of REAL, and over its K if it has no column of that type.
        const Col* tc = ColOfType(t, lc->Type == CT::Real ? CT::Int : lc->Type);
        if (tc == nullptr) tc = &t.Cols[0];
        const Col* ac = ColOfType(l, tc->Type);
        const Col* bc = ColOfType(r, tc->Type);
        // The partner of the third table comes from a or b. The left table is taken when the right
        // has no such column, otherwise by chance.
        const bool fromLeft = ac != nullptr && (bc == nullptr || Chance(0.5));
        if (!fromLeft && bc == nullptr) ac = &l.Cols[0], tc = &t.Cols[0];
        Text key = fromLeft || bc == nullptr ? ColRef("a", *ac) : ColRef("b", *bc);
        const std::string second = OneOf<std::string>({" CROSS JOIN ", " NATURAL JOIN ", " JOIN "});
        // JOIN needs the ON built above. NATURAL JOIN finds its columns by name and CROSS JOIN has
        // none, so those two are written without it.
        Text first = second == " JOIN " ? Cat({L(" FROM " + l.Name + " a JOIN " + r.Name + " b ON "), on})
                                        : L(" FROM " + l.Name + " a" + second + r.Name + " b");
        // The cross join's rows are narrowed by WHERE, so that grown tables keep the answer
        // small; the join chain is still read as a cross join followed by the third table.
        if (second == " CROSS JOIN ")
            where = Cat({L(" WHERE "), Pred(L("a.K = b.K")),
                         Chance(0.5) ? Cat({L(" AND "), Condition(scope, 1)}) : L("")});
        const std::string kind = OneOf<std::string>({" LEFT JOIN ", " JOIN ", " RIGHT JOIN "});
        from = Cat({first, L(kind + t.Name + " c ON "), Pred(Cat({key, L(" = "), ColRef("c", *tc)}))});
        for (const Col& c : t.Cols)
            if (Chance(0.4)) items.push_back(ColRef("c", c));
        break;
    }
    case 5:
        from = Cat({L(" FROM " + l.Name + " a " + (Chance(0.5) ? "RIGHT" : "FULL") + " OUTER JOIN " +
                      r.Name + " b ON "),
                    on});
        break;
    case 1:
        from = Cat({L(" FROM " + l.Name + " a JOIN " + r.Name + " b ON "), on});
        break;
    case 2: {
        // LEFT JOIN; a condition on the right table in ON filters the partners only.
        Text extra = Chance(0.4) ? Cat({L(" AND "), Compare("b", r.Cols[Pick(r.Cols.size())])}) : L("");
        // The extra condition belongs to ON and not to WHERE: a left row that fails it stays in
        // the result with NULLs on the right.
        from = Cat({L(" FROM " + l.Name + " a LEFT " + (Chance(0.5) ? "OUTER " : "") + "JOIN " +
                      r.Name + " b ON "),
                    on, extra});
        // The rows without a partner.
        if (Chance(0.25)) where = Cat({L(" WHERE b." + rc->Name + " IS NULL")});
        break;
    }
    case 3:
        from = L(" FROM " + l.Name + " a CROSS JOIN " + r.Name + " b");
        break;
    default:
        // The comma form has no ON, so the key comparison goes into WHERE and any further
        // condition is joined to it by AND.
        from = L(" FROM " + l.Name + " a, " + r.Name + " b");
        where = Cat({L(" WHERE "), on, Chance(0.5) ? Cat({L(" AND "), Condition(scope, 1)}) : L("")});
        break;
    }
    Statement s;
    s.K = Kind::Query;
    if (Chance(0.15)) {
        // TOP with an ORDER BY over every result column.
        const long n = static_cast<long>(Pick(6));
        std::vector<size_t> keys;
        // All positions are keys here. Rows that tie in this order are equal in every column, so
        // it makes no difference which of them TOP cuts off.
        for (size_t i = 0; i < items.size(); ++i) keys.push_back(i);
        s.Sql = Cat({Two("SELECT TOP " + std::to_string(n) + " ", "SELECT "), Join(items, ", "), from,
                     where, L(" ORDER BY "), Join(items, ", "), Two("", " LIMIT " + std::to_string(n))});
        s.OrderKeys = keys;
        return s;
    }
    s.Sql = Cat({L(Chance(0.15) ? "SELECT DISTINCT " : "SELECT "), Join(items, ", "), from, where});
    return s;
}

// Writes aggregates over one table, with or without GROUP BY. Two rules meet here: the sum of no
// value, written into the aggregate itself, and the group over no row, added to the whole query at
// the end.
Statement Generator::SelectGroup() {
    const Tab& t = FTabs[Pick(FTabs.size())];
    const Text where = Chance(0.6) ? Cat({L(" WHERE "), Condition({{"", &t}}, 0)}) : L("");
    const Col& g = t.Cols[Pick(t.Cols.size())];
    const Col* num = ColOfType(t, Chance(0.5) ? CT::Int : CT::Real);
    if (num == nullptr) num = &t.Cols[0];
    const Col& any = t.Cols[Pick(t.Cols.size())];
    const bool grouped = g.Type != CT::Real && Chance(0.7);
    // SUM(I) becomes coalesce(SUM(I), 0) for SQLite under its rule. The name is captured by value
    // and the same text serves the select list and HAVING.
    Text sum = [n = num->Name](const Dialect& D) {
        const std::string s = "SUM(" + n + ")";
        return D.Lite && (D.Rules & rSumOfNulls) ? "coalesce(" + s + ", 0)" : s;
    };
    // The positions count: 0, 1 and 5 are the COUNTs, and the row for an empty group below relies
    // on that. A new aggregate must be given its starting value there.
    std::vector<Text> aggs = {L("COUNT(*)"), L("COUNT(" + any.Name + ")"), L("MIN(" + any.Name + ")"),
                              L("MAX(" + any.Name + ")"), sum, L("COUNT(DISTINCT " + any.Name + ")")};
    std::vector<Text> items;
    if (grouped) items.push_back(L(g.Name));
    // Now and then a second group column.
    const Col& g2 = t.Cols[Pick(t.Cols.size())];
    const bool second = grouped && g2.Name != g.Name && g2.Type != CT::Real && Chance(0.3);
    if (second) items.push_back(L(g2.Name));
    std::vector<size_t> chosen;
    for (size_t i = 0; i < aggs.size(); ++i)
        if (Chance(0.5)) chosen.push_back(i);
    if (chosen.empty()) chosen.push_back(0);
    for (size_t i : chosen) items.push_back(aggs[i]);
    Statement s;
    s.K = Kind::Query;
    // Without GROUP BY both sides give one row even over no input, so the empty group rule does
    // not come into it.
    if (!grouped) {
        s.Sql = Cat({L("SELECT "), Join(items, ", "), L(" FROM " + t.Name), where});
        return s;
    }
    Text having = L("");
    if (Chance(0.3))
        having = Chance(0.5) ? L(" HAVING COUNT(*) > 1")
                             : Cat({L(" HAVING "), Pred(Cat({sum, L(" > " + std::to_string(Pick(10)))}))});
    Text query = Cat({L("SELECT "), Join(items, ", "), L(" FROM " + t.Name), where,
                      L(" GROUP BY " + g.Name + (second ? ", " + g2.Name : "")), having});
    // Over no row our GROUP BY gives one row: the group column NULL, the aggregates at their
    // start.
    std::vector<Text> start = {L("NULL")};
    if (second) start.push_back(L("NULL"));
    // COUNT starts at 0 and MIN, MAX and SUM at NULL. For the aggregates 0 and 2 with one group
    // column the row reads NULL, 0, NULL.
    for (size_t i : chosen) start.push_back(L(i == 0 || i == 1 || i == 5 ? "0" : "NULL"));
    // The added row repeats the query's own WHERE inside NOT EXISTS, so it appears exactly when
    // the query reads no row. For WHERE (K = 99) without such a key, SQLite's GROUP BY gives
    // nothing and the second part supplies the single row.
    Text empty = Cat({L(" UNION ALL SELECT "), Join(start, ", "),
                      L(" WHERE NOT EXISTS (SELECT 1 FROM " + t.Name), where, L(")")});
    // With HAVING that row never passes: COUNT(*) > 1 and SUM > n (n >= 0) are false on it.
    const bool hasHaving = !having(Dialect{}).empty();
    s.Sql = [query, empty, hasHaving](const Dialect& D) {
        if (D.Lite && (D.Rules & rEmptyGroup) && !hasHaving) return query(D) + empty(D);
        return query(D);
    };
    return s;
}

// Combines two selects with UNION, UNION ALL, EXCEPT or INTERSECT. lc and rc grow together, so
// both sides have the same number of columns with matching types at each position.
Statement Generator::SelectSetOperation() {
    const Tab& l = FTabs[Pick(FTabs.size())];
    const Tab& r = FTabs[Pick(FTabs.size())];
    std::vector<const Col*> lc, rc;
    for (const Col& c : l.Cols) {
        const Col* m = ColOfType(r, c.Type);
        if (m != nullptr && Chance(0.6)) lc.push_back(&c), rc.push_back(m);
    }
    // Without a chosen pair both sides fall back to K.
    if (lc.empty()) lc.push_back(&l.Cols[0]), rc.push_back(&r.Cols[0]);
    auto side = [&](const Tab& T, const std::vector<const Col*>& Cs) {
        std::vector<Text> items;
        for (const Col* c : Cs) items.push_back(L(c->Name));
        return Cat({L("SELECT "), Join(items, ", "), L(" FROM " + T.Name),
                    Chance(0.5) ? Cat({L(" WHERE "), Condition({{"", &T}}, 1)}) : L("")});
    };
    const std::string op = OneOf<std::string>({"UNION", "UNION ALL", "EXCEPT", "INTERSECT"});
    Statement s;
    s.K = Kind::Query;
    s.Sql = Cat({side(l, lc), L(" " + op + " "), side(r, rc)});
    if (Chance(0.2)) {
        // The number refers to the first result column of the whole operation, so no column name
        // is needed and the key is position 0.
        s.Sql = Cat({s.Sql, L(" ORDER BY 1")});
        s.OrderKeys = {0};
    }
    return s;
}

// The key column is always named, while others are left out with a chance of 0.2 and so become
// NULL, since the tables are defined without defaults.
Statement Generator::Insert() {
    Tab& t = FTabs[Pick(FTabs.size())];
    std::vector<Text> names, values;
    for (size_t i = 0; i < t.Cols.size(); ++i) {
        if (i > 0 && Chance(0.2)) continue;
        names.push_back(L(t.Cols[i].Name));
        // ValueOf lets SQLite store NULL for '' under the empty text rule. Without that the two
        // tables would hold different values from here on, and later statements would differ for a
        // reason already known.
        values.push_back(ValueOf(i == 0 ? KeyLiteral(t) : Literal(t.Cols[i].Type)));
    }
    Statement s;
    s.K = Kind::Change;
    s.Sql = Cat({L("INSERT INTO " + t.Name + " ("), Join(names, ", "), L(") VALUES ("),
                 Join(values, ", "), L(")")});
    return s;
}

Statement Generator::InsertSelect() {
    // Into a table without a unique index: a refused row would keep the rows before it in
    // autocommit on our side (documented), and their number depends on the reading order.
    std::vector<Tab*> targets;
    for (Tab& t : FTabs)
        if (!t.UniqueK) targets.push_back(&t);
    if (targets.empty()) return Insert();
    Tab& t = *targets[Pick(targets.size())];
    const Tab* src = nullptr;
    for (size_t tries = 0; tries < 8 && (src == nullptr || src == &t); ++tries)
        src = &FTabs[Pick(FTabs.size())];
    // A source equal to the target after eight more draws is given up for a plain INSERT.
    if (src == &t) return Insert();
    // Set while the conditions are written, so that their sub-queries stay away from the target.
    // TDone clears it on every way out, the early returns included.
    FChanging = &t;
    struct TDone {
        const Tab*& Changing;
        ~TDone() { Changing = nullptr; }
    } done{FChanging};
    std::vector<Text> names, values;
    for (const Col& c : t.Cols) {
        const Col* m = ColOfType(*src, c.Type);
        // K is always taken along, so the column list has at least one entry. The source column
        // need not have the same name, just the same type.
        if (m == nullptr || (c.Name != "K" && Chance(0.2))) continue;
        names.push_back(L(c.Name));
        values.push_back(L(m->Name));
    }
    if (names.empty()) return Insert();
    Statement s;
    s.K = Kind::Change;
    Text where = Chance(0.7) ? Cat({L(" WHERE "), Condition({{"", src}}, 1)}) : L("");
    switch (Pick(4)) {
    case 0:
        // The distinct rows of the source.
        s.Sql = Cat({L("INSERT INTO " + t.Name + " ("), Join(names, ", "), L(") SELECT DISTINCT "),
                     Join(values, ", "), L(" FROM " + src->Name), where});
        break;
    case 1: {
        // The union of the source and another table with the same columns.
        const Tab& other = FTabs[Pick(FTabs.size())];
        std::vector<Text> more;
        // The second part of the union reads the same column names, so the other table must have
        // each of them. If one is missing, or the table is the target itself, the list stays short
        // and the plain form below is used instead.
        for (const Text& v : values) {
            const std::string name = v(Dialect{});
            const Col* c = nullptr;
            for (const Col& oc : other.Cols)
                if (oc.Name == name) c = &oc;
            if (c == nullptr || &other == &t) break;
            more.push_back(L(name));
        }
        if (more.size() == values.size()) {
            s.Sql = Cat({L("INSERT INTO " + t.Name + " ("), Join(names, ", "), L(") SELECT "),
                         Join(values, ", "), L(" FROM " + src->Name), where,
                         L(Chance(0.5) ? " UNION SELECT " : " UNION ALL SELECT "), Join(more, ", "),
                         L(" FROM " + other.Name)});
            break;
        }
        [[fallthrough]];
    }
    default:
        s.Sql = Cat({L("INSERT INTO " + t.Name + " ("), Join(names, ", "), L(") SELECT "),
                     Join(values, ", "), L(" FROM " + src->Name), where});
        break;
    }
    return s;
}

// Changes some columns of one table to a literal, to an expression over the same row or to a
// sub-query of another table. As in InsertSelect, the table is marked as being changed while the
// text is built.
Statement Generator::Update() {
    Tab& t = FTabs[Pick(FTabs.size())];
    FChanging = &t;
    struct TDone {
        const Tab*& Changing;
        ~TDone() { Changing = nullptr; }
    } done{FChanging};
    std::vector<Text> sets;
    for (size_t i = 0; i < t.Cols.size(); ++i) {
        const Col& c = t.Cols[i];
        // A unique key is never set: the rows are changed one by one, and a clash on the way
        // would depend on their order.
        if ((i == 0 && t.UniqueK) || !Chance(0.4)) continue;
        // The value used unless one of the draws below replaces it.
        Text value = ValueOf(Literal(c.Type));
        if (c.Type == CT::Int && Chance(0.5)) {
            const Col* other = ColOfType(t, CT::Int);
            // The last choice is empty and copies the other column as it is. The other column may
            // also be set in the same statement; SQL then reads its value from before the change,
            // as in SET K = I + 1, I = K * 2.
            value = L(other->Name + OneOf<std::string>({" + 1", " * 2", " - 3", ""}));
        } else if (c.Type == CT::Real && Chance(0.4)) {
            value = L(c.Name + " * 2");
        } else if (c.Type == CT::Int && Chance(0.3)) {
            // A scalar sub-query of another table, correlated or not.
            const Tab* other = &FTabs[Pick(FTabs.size())];
            // If the draw hits the table being changed, the literal stays. The correlated form
            // names the outer column as T0.K, for UPDATE has no alias here.
            if (other != &t)
                value = Cat({L("(SELECT " + OneOf<std::string>({"MAX", "MIN", "COUNT"}) + "(s.K) FROM " +
                               other->Name + " s"),
                             Chance(0.5) ? Cat({L(" WHERE "), Pred(L("s.K = " + t.Name + ".K"))}) : L(""),
                             L(")")});
        }
        sets.push_back(Cat({L(c.Name + " = "), value}));
    }
    // An UPDATE needs at least one column. The last one is taken, which is K just when the table
    // has no other column; with a unique key an INSERT is written instead.
    if (sets.empty()) {
        const Col& c = t.Cols.back();
        if (t.UniqueK && t.Cols.size() == 1) return Insert();
        sets.push_back(Cat({L(c.Name + " = "), ValueOf(Literal(c.Type))}));
    }
    Statement s;
    s.K = Kind::Change;
    s.Sql = Cat({L("UPDATE " + t.Name + " SET "), Join(sets, ", "),
                 Chance(0.85) ? Cat({L(" WHERE "), Condition({{"", &t}}, 1)}) : L("")});
    return s;
}

Statement Generator::Delete() {
    Tab& t = FTabs[Pick(FTabs.size())];
    FChanging = &t;
    struct TDone {
        const Tab*& Changing;
        ~TDone() { Changing = nullptr; }
    } done{FChanging};
    Statement s;
    s.K = Kind::Change;
    // One time in twenty the whole table is emptied, so that later statements also meet tables
    // without rows.
    s.Sql = Cat({L("DELETE FROM " + t.Name),
                 Chance(0.95) ? Cat({L(" WHERE "), Condition({{"", &t}}, 1)}) : L("")});
    return s;
}

// Creates or drops a plain index and notes it in the table's list while writing the text. The list
// holds true as long as the statement is not undone, which is why Make asks for none inside a
// transaction. Each way out returns a statement, and Make reads it without a check.
std::optional<Statement> Generator::IndexStatement() {
    Tab& t = FTabs[Pick(FTabs.size())];
    if (!t.Indexes.empty() && Chance(0.5)) {
        const size_t i = Pick(t.Indexes.size());
        const std::string name = t.Indexes[i];
        t.Indexes.erase(t.Indexes.begin() + static_cast<ptrdiff_t>(i));
        return Statement::Pair(Kind::Definition, "DROP INDEX " + t.Name + "." + name,
                               "DROP INDEX " + name);
    }
    const Col& c = t.Cols[Pick(t.Cols.size())];
    // The number goes up even after a drop, so a name is not used a second time: T0_X0, T0_X1 and
    // so on.
    const std::string name = t.Name + "_X" + std::to_string(t.NextIndex++);
    t.Indexes.push_back(name);
    std::string cols = c.Name;
    if (Chance(0.3)) cols += ", " + t.Cols[Pick(t.Cols.size())].Name;
    // A second draw of the same column is taken back, as in I, I, which becomes I.
    if (cols == c.Name + ", " + c.Name) cols = c.Name;
    return Statement::Same(Kind::Definition, "CREATE INDEX " + name + " ON " + t.Name + " (" + cols + ")");
}

// Writes the setup first and the steps after it: tables with their rows, then views, then Count
// steps. Setup statements have one text for SQLite under any rule, so the sides start from equal
// data.
Script Generator::Make(uint64_t Seed, size_t Count) {
    Script s;
    s.Seed = Seed;
    s.Requested = Count;
    const size_t tables = 2 + Pick(3);
    static const std::vector<Col> optional = {
        {"I", CT::Int}, {"S", CT::Text}, {"F", CT::Real}, {"D", CT::Date}, {"J", CT::Int}};
    for (size_t n = 0; n < tables; ++n) {
        Tab t;
        t.Name = "T" + std::to_string(n);
        // K comes first in every table. The rest of the generator takes Cols[0] for the INTEGER
        // key without looking.
        t.Cols.push_back({"K", CT::Int});
        for (const Col& c : optional)
            if (Chance(0.6)) t.Cols.push_back(c);
        t.UniqueK = Chance(0.5);
        std::string def;
        for (const Col& c : t.Cols) {
            static const char* types[] = {"INTEGER", "VARCHAR(8)", "FLOAT", "DATE"};
            def += (def.empty() ? "" : ", ") + c.Name + " " + types[static_cast<int>(c.Type)];
        }
        s.Tables.push_back(t.Name);
        s.Setup.push_back(Statement::Same(Kind::Definition, "CREATE TABLE " + t.Name + " (" + def + ")"));
        if (t.UniqueK)
            s.Setup.push_back(Statement::Same(Kind::Definition, "CREATE UNIQUE INDEX " + t.Name +
                                                                    "_U ON " + t.Name + " (K)"));
        if (Chance(0.5)) {
            const Col& c = t.Cols[Pick(t.Cols.size())];
            s.Setup.push_back(Statement::Same(Kind::Definition, "CREATE INDEX " + t.Name + "_P ON " +
                                                                    t.Name + " (" + c.Name + ")"));
        }
        // Copied after the definition is complete. Pointers into FTabs are taken after this loop,
        // once it no longer grows.
        FTabs.push_back(t);
        // A table is now and then left empty.
        const size_t rows = Chance(0.15) ? 0 : 3 + Pick(10);
        for (size_t r = 0; r < rows; ++r) {
            // The schema script's texts leave '' out: it has no rule to explain them.
            std::string v;
            // The INSERT has no column list, so the values follow the order of the columns. With a
            // unique index the keys are the row numbers 0, 1, 2 and so on.
            for (size_t i = 0; i < t.Cols.size(); ++i)
                v += (i ? ", " : "") +
                     (i == 0 ? (t.UniqueK ? std::to_string(r) : Literal(CT::Int))
                             : Literal(t.Cols[i].Type, true, false));
            s.Setup.push_back(Statement::Same(Kind::Change, "INSERT INTO " + t.Name + " VALUES (" + v + ")"));
        }
    }
    // Views over the tables, read by sub-queries.
    for (size_t n = 0, views = Chance(0.6) ? 1 + Pick(2) : 0; n < views; ++n)
        s.Setup.push_back(View(FTabs[Pick(FTabs.size())], n));
    bool inTransaction = false;
    size_t transactionLeft = 0;
    while (s.Steps.size() < Count) {
        // Counts the passes left, not the statements: with 2 the next two passes may write
        // something and the third ends the transaction. A pass that draws a kind not allowed here
        // uses up its turn without a step.
        if (inTransaction && transactionLeft-- == 0) {
            s.Steps.push_back(Statement::Same(Kind::Transaction, Chance(0.5) ? "COMMIT" : "ROLLBACK"));
            inTransaction = false;
            continue;
        }
        // The limits are running sums out of 100: 54 for queries, 35 for changes, 5 for indexes
        // and 6 for starting a transaction. A draw of 70 lies between 66 and 72 and gives an
        // INSERT ... SELECT.
        const size_t kind = Pick(100);
        if (kind < 22) s.Steps.push_back(SelectOne());
        else if (kind < 34) s.Steps.push_back(SelectJoin());
        else if (kind < 46) s.Steps.push_back(SelectGroup());
        else if (kind < 54) s.Steps.push_back(SelectSetOperation());
        else if (kind < 66) s.Steps.push_back(Insert());
        else if (kind < 72) s.Steps.push_back(InsertSelect());
        else if (kind < 82) s.Steps.push_back(Update());
        else if (kind < 89) s.Steps.push_back(Delete());
        else if (kind < 94) {
            // Data definition inside a transaction is not undone by ROLLBACK (documented).
            if (inTransaction) continue;
            s.Steps.push_back(*IndexStatement());
        } else if (!inTransaction) {
            s.Steps.push_back(Statement::Same(Kind::Transaction, "START TRANSACTION"));
            inTransaction = true;
            transactionLeft = 2 + Pick(6);
        }
    }
    // A transaction still open at the end is closed, which can make the script one step longer
    // than Count.
    if (inTransaction) s.Steps.push_back(Statement::Same(Kind::Transaction, "COMMIT"));
    return s;
}

} // namespace

// A new generator for every script, so the result depends on the two arguments and not on scripts
// made before.
Script Generate(uint64_t Seed, size_t Count) {
    return Generator(Seed).Make(Seed, Count);
}

// ---------------------------------------------------------------------------------------------
// Hand-written scripts

Kind KindOf(const std::string& Sql) {
    std::string word;
    // Collects the first word in capitals and skips blanks and opening parentheses before it, so
    // (select 1) counts as a query. A first word that is not listed below makes the statement a
    // definition.
    for (char c : Sql) {
        if (std::isspace(static_cast<unsigned char>(c)) || c == '(') {
            if (!word.empty()) break;
            continue;
        }
        word += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (word == "SELECT") return Kind::Query;
    if (word == "INSERT" || word == "UPDATE" || word == "DELETE") return Kind::Change;
    if (word == "START" || word == "COMMIT" || word == "ROLLBACK") return Kind::Transaction;
    return Kind::Definition;
}

// Reads a script line by line. Blank lines and lines starting with # are skipped; statements
// before a line starting with --- are setup and those after it are steps. A plain line is a
// statement for both sides, while ours: and lite: give the two texts apart. A file that cannot be
// read, an unknown rule name or a misplaced line throws.
Script Load(const std::string& Path) {
    Script s;
    std::ifstream in(Path);
    if (!in) throw std::runtime_error("cannot read " + Path);
    std::string line, ours, lite;
    // order holds the keys for the statement still to come. lastOrder keeps those of the last one,
    // which an "under" line needs when it builds that statement again.
    std::vector<size_t> order, lastOrder;
    std::vector<std::pair<uint32_t, std::string>> rewritten;
    bool steps = false;
    // Files the statement in the part being read and clears what belonged to it, so that keys and
    // rewritten texts do not pass to the next one.
    auto add = [&](Statement St) {
        (steps ? s.Steps : s.Setup).push_back(std::move(St));
        lastOrder = order;
        order.clear();
        rewritten.clear();
    };
    auto ruleNamed = [&](std::string Name) {
        // The name may follow a colon or a '+' and a blank. After the leading blanks are gone it
        // must match a rule exactly.
        Name.erase(0, Name.find_first_not_of(' '));
        for (const TRuleInfo& r : Rules())
            if (Name == r.Name) return static_cast<uint32_t>(r.Rule);
        throw std::runtime_error("no rule named " + Name + " in " + Path);
    };
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (line.rfind("---", 0) == 0) {
            steps = true;
            continue;
        }
        if (line.rfind("order:", 0) == 0) {
            // The keys are column positions counted from 0: "order: 0,2" gives 0 and 2 for the
            // next statement, since stoul skips the blank in front.
            std::stringstream items(line.substr(6));
            std::string item;
            while (std::getline(items, item, ',')) order.push_back(std::stoul(item));
            continue;
        }
        if (line.rfind("expect:", 0) == 0) {
            uint32_t rule = 0;
            std::stringstream names(line.substr(7));
            std::string name;
            while (std::getline(names, name, '+')) {
                while (!name.empty() && name.back() == ' ') name.pop_back();
                rule |= ruleNamed(name);
            }
            if (s.Steps.empty()) throw std::runtime_error("expect: before a step in " + Path);
            // Belongs to the step just read, so its index is one less than the number of steps so
            // far. Several rules joined by '+' end up in one mask.
            s.Expected.push_back({s.Steps.size() - 1, rule});
            continue;
        }
        if (line.rfind("under ", 0) == 0) {
            // SQLite's text of the last statement under a rule: "under rule name: text".
            const size_t colon = line.find(": ", 6);
            if (colon == std::string::npos || s.Steps.empty())
                throw std::runtime_error("bad line in " + Path + ": " + line);
            // Several "under" lines may follow one statement. Each builds the statement anew from
            // ours, lite and all the rewritten texts so far, in the order of the lines.
            std::vector<std::pair<uint32_t, std::string>> all = rewritten;
            all.push_back({ruleNamed(line.substr(6, colon - 6)), line.substr(colon + 2)});
            s.Steps.back() = Statement::Pair(KindOf(ours), ours, lite, lastOrder, all);
            rewritten = all;
            continue;
        }
        // Held until the lite: line arrives, which adds the pair. Keys from an order: line before
        // it wait as well.
        if (line.rfind("ours:", 0) == 0) {
            ours = line.substr(5);
            ours.erase(0, ours.find_first_not_of(' '));
            continue;
        }
        if (line.rfind("lite:", 0) == 0) {
            lite = line.substr(5);
            lite.erase(0, lite.find_first_not_of(' '));
            add(Statement::Pair(KindOf(ours), ours, lite, order));
            continue;
        }
        // Both texts are kept although Same makes its own translation, so that a following "under"
        // line has them at hand.
        ours = line;
        lite = TranslateStatement(line);
        add(Statement::Same(KindOf(line), line, order));
        if (KindOf(line) == Kind::Definition) {
            std::smatch m;
            // The names of the created tables are what Run reads back after a change to compare
            // the contents.
            if (std::regex_search(line, m, std::regex(R"(^\s*CREATE\s+TABLE\s+(\w+))", std::regex::icase)))
                s.Tables.push_back(m[1]);
        }
    }
    return s;
}

// ---------------------------------------------------------------------------------------------
// The three sides

namespace {

// The corpus compares answers, not durability: its disk databases skip the syncs, which on a
// busy machine cost more than the statements.
class TNoSyncIO : public TQVLFileIO {
public:
    int Sync(int, TQVLFileRole) override { return 0; }
};

} // namespace

// The file layer without syncs goes in before either database is opened, and the one it replaces
// is kept for the destructor. The counter gives each object its own names, so two of them can
// exist in one process without sharing a database.
Sides::Sides(const std::string& Prefix, const std::string& Folder)
    : FOldIO(SetFileIO(std::make_shared<TNoSyncIO>())) {
    static std::atomic<int32_t> next{0};
    const std::string name = Prefix + std::to_string(++next);
    FMemName = name + "_MEM";
    FDiskName = name + "_DISK";
    FFile = Folder + "/" + name + ".qvl";
    FMem = std::make_unique<TQVLDatabase>(nullptr);
    FMem->SetInMemory(true);
    FMem->SetDatabaseName(FMemName);
    FMem->Open();
    FDisk = std::make_unique<TQVLDatabase>(nullptr);
    FDisk->SetDatabaseName(FDiskName);
    FDisk->SetDatabaseFileNameAnsi(FFile);
    FDisk->CreateDatabase();
    FDisk->Open();
    sqlite3_open(":memory:", &FLite);
}

// Both databases are closed and gone before the old file layer comes back, so they use one layer
// from start to end. The files are removed last; with an error code given, a missing file does not
// throw.
Sides::~Sides() {
    sqlite3_close(FLite);
    FDisk->Close();
    FMem->Close();
    FDisk.reset();
    FMem.reset();
    SetFileIO(FOldIO);
    std::error_code ec;
    std::filesystem::remove(FFile, ec);
    std::filesystem::remove(FFile + "-journal", ec);
}

// Runs one query and reads all its rows as text, with NULL as an empty Value, which keeps it apart
// from the empty string. An exception passes on to the caller.
std::vector<Row> Sides::OurRows(const std::string& Sql, bool Disk) {
    TQVLQuery q(nullptr);
    q.SetInMemory(!Disk);
    q.SetDatabaseName(Disk ? FDiskName : FMemName);
    q.SetSQL(Utf8ToWide(Sql));
    q.Open();
    std::vector<Row> rows;
    TQVLVariant v;
    for (q.First(); !q.Eof(); q.Next()) {
        Row r;
        for (int32_t i = 0; i < q.FieldCount(); ++i) {
            q.GetFieldValue(v, i, false, true);
            r.push_back(v.GetIsNull() ? Value() : Value(WideToUtf8(v.GetAsWideString())));
            // The variant is used for all the fields, so it is emptied before the next one is
            // read.
            v.SetNull();
        }
        rows.push_back(std::move(r));
    }
    q.Close();
    return rows;
}

// Runs our text and turns an exception into a failed outcome, so that a refusal can be compared
// like an answer. The error text starts with the native code and a blank, and RunOne cuts the code
// out at that blank.
Outcome Sides::Ours(const Statement& S, bool Disk, const std::vector<std::string>& Tables) {
    Outcome o;
    try {
        if (S.K == Kind::Query) {
            o.Rows = OurRows(S.Ours(), Disk);
        } else {
            TQVLQuery q(nullptr);
            q.SetInMemory(!Disk);
            q.SetDatabaseName(Disk ? FDiskName : FMemName);
            q.SetSQL(Utf8ToWide(S.Ours()));
            q.ExecSQL();
            o.Affected = q.RowsAffected();
        }
    } catch (const EQVLException& e) {
        o.Failed = true;
        o.Error = std::to_string(e.NativeError()) + " " + e.what();
    } catch (const std::exception& e) {
        o.Failed = true;
        o.Error = std::string("(no native code) ") + e.what();
    }
    // The tables are read after a failure too, since a refused statement may have left some of its
    // changes behind.
    if (S.K != Kind::Query)
        for (const std::string& t : Tables) {
            try {
                o.Contents.push_back(OurRows("SELECT * FROM " + t, Disk));
            } catch (const std::exception& e) {
                // An unreadable table becomes one row with the error text, so it appears as
                // differing content and does not end the run.
                o.Contents.push_back({{Value(std::string("cannot read: ") + e.what())}});
            }
        }
    return o;
}

// Error is written on failure and otherwise left alone, so the caller passes an empty string and
// tests it afterwards. Rows read before a failure are returned as well.
std::vector<Row> Sides::LiteRows(const std::string& Sql, std::string* Error) {
    std::vector<Row> rows;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(FLite, Sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        *Error = sqlite3_errmsg(FLite);
        return rows;
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        Row r;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            // SQLite converts the value to text and returns a null pointer for NULL. The text is
            // valid until the next step, so it is copied into the row at once.
            const unsigned char* t = sqlite3_column_text(st, i);
            r.push_back(t ? Value(reinterpret_cast<const char*>(t)) : Value());
        }
        rows.push_back(std::move(r));
    }
    // The loop ends on anything but a row. DONE is the normal end, and for anything else the
    // message is fetched before finalize.
    if (rc != SQLITE_DONE) *Error = sqlite3_errmsg(FLite);
    sqlite3_finalize(st);
    return rows;
}

Outcome Sides::Lite(const std::string& Sql, Kind K, const std::vector<std::string>& Tables) {
    Outcome o;
    std::string error;
    o.Rows = LiteRows(Sql, &error);
    if (!error.empty()) {
        o.Failed = true;
        o.Error = error;
        o.Rows.clear();
    }
    // SQLite keeps the count of the last INSERT, UPDATE or DELETE. After a definition it would
    // still show an older statement's number, so it is read for changes alone.
    if (K == Kind::Change) o.Affected = sqlite3_changes(FLite);
    if (K != Kind::Query) {
        o.Rows.clear();
        for (const std::string& t : Tables) {
            std::string e;
            o.Contents.push_back(LiteRows("SELECT * FROM \"" + t + "\"", &e));
        }
    }
    return o;
}

// Compares two outcomes and describes the differences, or returns an empty string. Two failures
// count as agreement whatever their messages say, because the sides word their errors differently.
std::string Differ(const Outcome& A, const Outcome& B, const Statement& S) {
    std::ostringstream out;
    if (A.Failed != B.Failed) {
        out << (A.Failed ? "fails: " + A.Error : "succeeds") << " / "
            << (B.Failed ? "fails: " + B.Error : "succeeds") << "\n";
        return out.str();
    }
    if (!A.Failed) {
        if (S.K == Kind::Query) {
            const std::string rows = difftest::Compare(A.Rows, B.Rows, S.OrderKeys);
            if (!rows.empty()) out << "rows differ\n" << rows;
        }
        // A count of rows has a meaning after a change only; for definitions and transactions the
        // contents below decide.
        if (S.K == Kind::Change && A.Affected != B.Affected)
            out << "rows affected " << A.Affected << " / " << B.Affected << "\n";
    }
    // Checked also when both sides failed, so a partly executed statement is noticed. No order
    // keys are given, as a SELECT without ORDER BY promises no order.
    for (size_t t = 0; t < A.Contents.size() && t < B.Contents.size(); ++t) {
        const std::string rows = difftest::Compare(A.Contents[t], B.Contents[t], {});
        if (!rows.empty()) out << "content of table " << t << " differs\n" << rows;
    }
    return out.str();
}

// ---------------------------------------------------------------------------------------------
// Running, classifying, reducing

namespace {

void Exec(sqlite3* Db, const char* Sql) {
    sqlite3_exec(Db, Sql, nullptr, nullptr, nullptr);
}

} // namespace

// Compares our finished outcome with SQLite's and, if they differ, looks for the smallest set of
// rules under which they agree. Our statement is not run again; SQLite's is taken back and
// repeated with another text. Tag receives the rules found, or 0 when none were needed or none
// helped.
std::string Explain(Sides& Db, const Statement& St, const Outcome& Ours,
                    const std::vector<std::string>& Tables, uint32_t& Tag) {
    Tag = 0;
    const Outcome& mem = Ours;
    // Queries change nothing and need no way back. Transaction statements get none because BEGIN
    // is refused while a savepoint is open and COMMIT would end the savepoint too.
    const bool mark = St.K == Kind::Change || St.K == Kind::Definition;
    if (mark) Exec(Db.LiteDb(), "SAVEPOINT corpus_step");
    Outcome lite = Db.Lite(St.Lite(0), St.K, Tables);
    std::string d = Differ(mem, lite, St);
    if (!d.empty()) {
        const uint32_t applies = St.RulesThatApply();
        // Every combination of the rules that change the statement, fewest rules first.
        std::vector<uint32_t> tries;
        // Steps through the non-empty subsets of the mask. For 5 that is 5, then (5 - 1) & 5 = 4,
        // then (4 - 1) & 5 = 1, then 0, which ends the loop. After the stable sort the order is 4,
        // 1, 5.
        for (uint32_t sub = applies; sub != 0; sub = (sub - 1) & applies) tries.push_back(sub);
        std::stable_sort(tries.begin(), tries.end(), [](uint32_t a, uint32_t b) {
            return __builtin_popcount(a) < __builtin_popcount(b);
        });
        for (uint32_t rules : tries) {
            // ROLLBACK TO takes the changes back but leaves the savepoint open, so it can be used
            // again for the next set.
            if (mark) Exec(Db.LiteDb(), "ROLLBACK TO corpus_step");
            lite = Db.Lite(St.Lite(rules), St.K, Tables);
            if (Differ(mem, lite, St).empty()) {
                Tag = rules;
                // SQLite keeps the changes made under the matching rules, so its tables equal ours
                // for the statements that follow.
                d.clear();
                break;
            }
        }
    }
    if (mark) Exec(Db.LiteDb(), "RELEASE corpus_step");
    // When no set of rules helped, this is still the difference found without rules.
    return d.empty() ? "" : "ours / SQLite: " + d;
}

namespace {

// Runs one statement on the three sides. Empty when they agree or a rule explains the
// difference (its rules in Tag); else what differs.
std::string RunOne(Sides& Db, const Statement& St, const std::vector<std::string>& Tables,
                   uint32_t& Tag, std::map<std::string, int>* Failures = nullptr) {
    // Memory and disk are compared before SQLite is asked, since no rule can excuse a difference
    // between our own two engines. Once they agree, the memory outcome stands for both.
    Tag = 0;
    const Outcome mem = Db.Ours(St, false, Tables);
    // Counts our refusals by native code, the part of the text before the first blank. An
    // exception without a code is counted under "(no".
    if (mem.Failed && Failures != nullptr) ++(*Failures)[mem.Error.substr(0, mem.Error.find(' '))];
    const Outcome disk = Db.Ours(St, true, Tables);
    if (std::string d = Differ(mem, disk, St); !d.empty()) return "memory / disk: " + d;
    return Explain(Db, St, mem, Tables, Tag);
}

// The process number keeps test programs running side by side apart, and the counter does so
// within one process. Sides adds its own number, which gives names such as CORPUS4711_1_1_MEM.
std::string Unique() {
    static std::atomic<int32_t> next{0};
    return "CORPUS" + std::to_string(::getpid()) + "_" + std::to_string(++next) + "_";
}

} // namespace

// Runs a whole script on new databases and stops at the first difference no rule explains.
// Differences that rules do explain are counted by their names and listed with their step, and the
// run goes on.
RunResult Run(const Script& S, const std::string& Folder) {
    RunResult result;
    Sides db(Unique(), Folder);
    uint32_t tag = 0;
    // A table can be read back once it exists, so the list grows with the CREATE TABLE statements.
    // The name is added before the statement runs, so the new table is already compared after it.
    std::vector<std::string> made; // the tables the schema script has made so far
    for (size_t i = 0; i < S.Setup.size(); ++i) {
        for (const std::string& t : S.Tables)
            if (std::find(made.begin(), made.end(), t) == made.end() &&
                std::regex_search(S.Setup[i].Ours(),
                                  std::regex("^\\s*CREATE\\s+TABLE\\s+" + t + "\\b", std::regex::icase)))
                made.push_back(t);
        // In the setup even an explained difference is a fault, as all later steps build on this
        // data. SIZE_MAX marks a fault that belongs to no step.
        if (std::string d = RunOne(db, S.Setup[i], made, tag); !d.empty() || tag != 0) {
            result.Fault = Finding{SIZE_MAX, "schema and data: " + (d.empty() ? RuleNames(tag) : d),
                                   S.Setup[i].Ours()};
            return result;
        }
    }
    for (size_t i = 0; i < S.Steps.size(); ++i) {
        ++result.Statements;
        if (std::string d = RunOne(db, S.Steps[i], S.Tables, tag, &result.Failures); !d.empty()) {
            result.Fault = Finding{i, d, S.Steps[i].Ours()};
            return result;
        }
        if (tag != 0) {
            ++result.Classified[RuleNames(tag)];
            result.Tags.push_back({i, tag});
        }
    }
    return result;
}

// Shortens the steps of a disagreeing script by leaving out blocks and running the rest again. The
// setup is kept whole. MaxRuns limits the runs, the first one included, and the shortest script
// found so far is returned when it is used up.
Script Reduce(const Script& S, const std::string& Folder, size_t MaxRuns) {
    Script cur = S;
    size_t runs = 0;
    const RunResult first = Run(cur, Folder);
    ++runs;
    if (!first.Fault) return cur;
    // Nothing after the first disagreement can have caused it. A fault in the setup has no step to
    // cut at.
    if (first.Fault->Step != SIZE_MAX) cur.Steps.resize(first.Fault->Step + 1);
    // A trial counts when the same statement still disagrees.
    const std::string target = first.Fault->Sql;
    for (size_t chunk = std::max<size_t>(cur.Steps.size() / 2, 1); chunk >= 1 && runs < MaxRuns;
         chunk /= 2) {
        // Works from the end to the start with blocks of half the steps, then a quarter, down to
        // one. With 8 steps and a block of 4 it tries without steps 4 to 7 and then without 0 to
        // 3. The failing statement is the last step, so a trial without it fails to repeat the
        // target and is dropped.
        for (size_t end = cur.Steps.size(); end > 0 && runs < MaxRuns;) {
            const size_t start = end >= chunk ? end - chunk : 0;
            Script trial = cur;
            trial.Steps.erase(trial.Steps.begin() + static_cast<ptrdiff_t>(start),
                              trial.Steps.begin() + static_cast<ptrdiff_t>(end));
            ++runs;
            const RunResult r = Run(trial, Folder);
            // The text of the statement is compared, not its position, since leaving out earlier
            // steps moves it forward. Another statement that disagrees does not count.
            if (r.Fault && r.Fault->Sql == target) {
                cur = trial;
                if (r.Fault->Step != SIZE_MAX && r.Fault->Step + 1 < cur.Steps.size())
                    cur.Steps.resize(r.Fault->Step + 1);
                // The steps before the block removed are next. The script may have been cut
                // shorter than that, so the end is held within its length.
                end = std::min(start, cur.Steps.size());
            } else {
                end = start;
            }
        }
        if (chunk == 1) break;
    }
    return cur;
}

// Prints the fault, the full setup, the reduced steps and the command that repeats the run. The
// figure after "of" counts the steps up to and including the fault and is 0 for a fault in the
// setup.
std::string Report(const Script& Whole, const Script& Reduced, const RunResult& Result) {
    std::ostringstream out;
    out << "seed " << Whole.Seed << "\n";
    if (Result.Fault)
        out << "first disagreement at step " << Result.Fault->Step << ": " << Result.Fault->Sql
            << "\n" << Result.Fault->What;
    out << "-- schema and data (ours; SQLite's in brackets where it differs)\n";
    auto write = [&](const Statement& St) {
        out << St.Ours() << "\n";
        const std::string lite = St.Lite();
        // SQLite's text is shown when it is more than the plain translation of ours, so the reader
        // can run both by hand.
        if (lite != TranslateStatement(St.Ours())) out << "  [" << lite << "]\n";
        // One line with all the rules that apply switched on together, not the set that explained
        // a difference.
        if (const uint32_t r = St.RulesThatApply(); r != 0)
            out << "  [under " << RuleNames(r) << ": " << St.Lite(r) << "]\n";
    };
    for (const Statement& St : Whole.Setup) write(St);
    out << "-- shortest disagreeing sequence (" << Reduced.Steps.size() << " of "
        << (Result.Fault && Result.Fault->Step != SIZE_MAX ? Result.Fault->Step + 1 : 0)
        << " statements)\n";
    for (const Statement& St : Reduced.Steps) write(St);
    out << "-- run again: scripts/sql_corpus " << Whole.Seed << " 1 " << Whole.Requested << "\n";
    return out.str();
}

// Reads the seeds as "first" or "first:count": 7:3 gives 7, 8 and 9, and 7 alone gives one seed.
// Without the variable the list is empty. Steps changes when its own variable is set, with or
// without seeds, and otherwise keeps the caller's value. Text that does not start with a number
// throws.
std::vector<uint64_t> SeedsFromEnvironment(size_t& Steps) {
    std::vector<uint64_t> seeds;
    if (const char* steps = std::getenv("QVL_CORPUS_STEPS"); steps && *steps)
        Steps = std::stoul(steps);
    const char* seedList = std::getenv("QVL_CORPUS_SEEDS");
    if (seedList == nullptr || *seedList == 0) return seeds;
    const std::string s(seedList);
    const size_t colon = s.find(':');
    const uint64_t first = std::stoull(s.substr(0, colon));
    const uint64_t count = colon == std::string::npos ? 1 : std::stoull(s.substr(colon + 1));
    for (uint64_t i = 0; i < count; ++i) seeds.push_back(first + i);
    return seeds;
}

} // namespace qvl::corpus
