/*
 * Evaluates the string operators of an expression tree. GetDataValue picks a method by Operator;
 * each computes on plain strings taken from the children and leaves its result in the node's own
 * cell, so the pointer handed out shows the next result after the next evaluation. The declared
 * type and size are answered separately, without evaluating the operands. For a concatenation they
 * rest on counters that DetectConcatResultType keeps between calls, and that detection may also
 * replace children by cast nodes, so it runs before a concatenation is evaluated as well.
 */
#include "sqlexpr/expr_string_nodes.h"

#include <algorithm>

#include "core/field_types.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/type_conversion.h"
#include "platform/exception.h"
#include "platform/text.h"
#include "platform/unicode.h"
#include "sqlexpr/expr_function_nodes.h"

namespace qvl {

namespace {

// The value of child Index; 12384 when the node lacks it.
const TQVLVariant& ChildValue(TQVLExprNode& Node, int32_t Index) {
    // Three cases end in the same 12384: too few children, an empty child slot, and a child whose
    // evaluation returns no cell. Just the upper bound is tested, so Index must not be negative.
    // Each call evaluates the child again, which is why the methods keep the reference instead of
    // asking twice.
    TQVLExprNode* child = Index < Node.GetChildrenCount() ? Node.Child(Index) : nullptr;
    const TQVLVariant* v = child != nullptr ? child->GetDataValue() : nullptr;
    if (v == nullptr) throw EQVLException(12384, msg::ExprNilPointer);
    return *v;
}

bool IsAnsiTextType(TQVLBaseFieldType t) noexcept {
    return IsStringOrClobBaseType(t) && !IsWideBaseType(t);
}

// The text of a value as UTF-16: text and CLOB data bounded by the cell's size, other kinds
// converted by the cell; "" for NULL.
std::u16string WideText(const TQVLVariant& V) {
    if (V.GetIsNull()) return {};
    const TQVLBaseFieldType t = V.GetDataType();
    if (IsWideBaseType(t))
        return LoadWideUnits(V.GetPData(), WideDataTextLength(V.GetPData(), V.GetDataSize()));
    if (IsAnsiTextType(t)) return AnsiToWide(AnsiDataText(V.GetPData(), V.GetDataSize()));
    return V.GetAsWideString();
}

// The text of a value as ANSI (wide text narrowed); "" for NULL.
std::string AnsiText(const TQVLVariant& V) {
    if (V.GetIsNull()) return {};
    const TQVLBaseFieldType t = V.GetDataType();
    // Going through WideText applies the size bound before the text is narrowed.
    if (IsWideBaseType(t)) return WideToAnsi(WideText(V));
    if (IsAnsiTextType(t)) return std::string(AnsiDataText(V.GetPData(), V.GetDataSize()));
    return V.GetAsString();
}

// Stores a text result of the cell's width into Cell as Type; the empty text is NULL.
void StoreText(TQVLVariant& Cell, TQVLBaseFieldType Type, const std::string& Text) {
    // Clear runs before Text is read, so callers pass a string already copied out of Cell.
    // Skipping the set for an empty text is what leaves the cell NULL.
    Cell.Clear(Type);
    if (!Text.empty()) Cell.SetAsString(Text);
}
void StoreText(TQVLVariant& Cell, TQVLBaseFieldType Type, const std::u16string& Text) {
    Cell.Clear(Type);
    if (!Text.empty()) Cell.SetAsWideString(Text);
}

// Raises 30403 when a text of Characters characters of the width does not fit a value cell.
void CheckResultSize(int64_t Characters, bool Wide, TQVLDataOperator Op) {
    // One character more than the text has is counted before the width is applied: 10 wide
    // characters count as 22 bytes, 10 ANSI ones as 11. The 64-bit count lets callers test a
    // product or sum before anything is allocated.
    if ((Characters + 1) * (Wide ? 2 : 1) > MaxCellTextBytes)
        throw EQVLException(30403, msg::ExprResultTooLarge, {GetOperatorName(Op)});
}

// Cuts code units below 33, the space and the control characters, from the chosen ends. The units
// are compared unsigned: where char is signed, 0xE9 is negative and would otherwise be cut like a
// blank. In a text of blanks alone s reaches e and the result is empty.
template <typename S> S TrimBelow33(const S& Text, bool Leading, bool Trailing) {
    size_t s = 0, e = Text.size();
    if (Leading)
        while (s < e && static_cast<uint32_t>(static_cast<std::make_unsigned_t<
                            typename S::value_type>>(Text[s])) < 33)
            ++s;
    if (Trailing)
        while (e > s && static_cast<uint32_t>(static_cast<std::make_unsigned_t<
                            typename S::value_type>>(Text[e - 1])) < 33)
            --e;
    return Text.substr(s, e - s);
}

// Cuts every leading or trailing C, as TrimType asks. The two loops do not watch each other, so
// they can cross: "xxx" trimmed of x on both sides gives s = 3 and e = 0. The test s >= e catches
// this before e - s could wrap around.
template <typename S>
S TrimCharacter(const S& Text, typename S::value_type C, TQVLTrimType TrimType) {
    const size_t n = Text.size();
    size_t s = 0, e = n; // the kept part is [s, e)
    if (TrimType != attTrailing)
        while (s < n && Text[s] == C)
            ++s;
    if (TrimType != attLeading)
        while (e > 0 && Text[e - 1] == C)
            --e;
    if (s >= e) return S();
    return Text.substr(s, e - s);
}

// The 1-based position of the first Needle in Haystack, 0 for none.
template <typename S> int32_t FindPosition(const S& Needle, const S& Haystack) {
    // Positions count code units: "b" in "abc" is found at index 1 and gives 2. An empty Needle is
    // found at index 0 and gives 1.
    const size_t p = Haystack.find(Needle);
    return p == S::npos ? 0 : static_cast<int32_t>(p + 1);
}

template <typename S> S Repeated(const S& Text, int32_t Count) {
    S out;
    // Count must not be negative, since the cast would turn it into a huge size. Repeat handles
    // counts of 0 and below before it gets here.
    out.reserve(Text.size() * static_cast<size_t>(Count));
    for (int32_t i = 0; i < Count; ++i)
        out += Text;
    return out;
}

// Every occurrence of From in Text replaced by To; an empty From changes nothing. The result
// size is checked before it is built.
template <typename S>
S ReplaceAll(const S& Text, const S& From, const S& To, bool Wide, TQVLDataOperator Op) {
    // With an empty From the search would find the same place again without moving on, and the
    // counting loop would not end.
    if (From.empty()) return Text;
    int64_t count = 0;
    // Matches are counted without overlap, from left to right, just as the second pass replaces
    // them: "aa" occurs once in "aaa".
    for (size_t p = Text.find(From); p != S::npos; p = Text.find(From, p + From.size()))
        ++count;
    if (count == 0) return Text;
    // The difference is signed because To may be shorter than From. Replacing "-" by "::" in
    // "a-b-c" gives 5 + 2 * (2 - 1) = 7 characters.
    CheckResultSize(static_cast<int64_t>(Text.size()) +
                        count * (static_cast<int64_t>(To.size()) - static_cast<int64_t>(From.size())),
                    Wide, Op);
    S out;
    size_t start = 0;
    // The search goes on in the source text behind the match, so a From that occurs inside To is
    // not replaced again.
    for (size_t p = Text.find(From); p != S::npos; p = Text.find(From, start)) {
        out.append(Text, start, p - start);
        out += To;
        start = p + From.size();
    }
    out.append(Text, start, S::npos);
    return out;
}

} // namespace

TQVLExprNodeStringFunction::TQVLExprNodeStringFunction(TQVLExpression* aParentExpr,
                                                       TQVLDataOperator Op, TQVLExprNode* Node1,
                                                       TQVLExprNode* Node2,
                                                       TQVLTrimType aTrimType,
                                                       bool CaseInsensitive, bool PartialKey)
    : TQVLExprNode(aParentExpr, Op, Node1, Node2, CaseInsensitive, PartialKey),
      FTrimType(aTrimType) {}

// Leaves in Value a copy of the operand that is of a string type, NULL or not; the methods that
// call it rely on this when they choose the width. An operand that is already text keeps its own
// type, CLOBs included if the cell counts them as strings, and other kinds become bftVarchar.
void TQVLExprNodeStringFunction::LoadText() {
    const int32_t index = Operator == doTRIM && GetChildrenCount() > 1 ? 1 : 0;
    const TQVLVariant& v = ChildValue(*this, index);
    Value.SetMaxStrLen(0);
    Value.Assign(&v, false, false);
    Value.SetMaxStrLen(0);
    if (Value.IsStringDataType()) return;
    // A NULL has nothing to convert, so it is just given the string type.
    if (Value.GetIsNull())
        SetNullOfType(Value, bftVarchar);
    else
        Value.Cast(bftVarchar);
}

// Starts with child 0 in Value and adds the others one after another. The width, the size limit
// and the type are settled anew for each operand, because a single wide one turns the whole result
// wide from there on.
void TQVLExprNodeStringFunction::Concatenate() {
    // Must come first: it may put cast nodes in place of children that are not strings, and the
    // lines below then evaluate those casts. Once all children are taken in, the call returns at
    // once, so repeating it for each row costs little.
    DetectConcatResultType(false);
    LoadText();
    for (int32_t i = 1; i < GetChildrenCount(); ++i) {
        const TQVLVariant& v = ChildValue(*this, i);
        const bool wide = Value.IsWideStringDataType() || v.IsWideStringDataType();
        const int64_t left = Value.GetIsNull() ? 0 : std::max(Value.StrLen(), 0);
        // An operand that is not text has no text length yet, so 64 characters are allowed for it:
        // 100 characters joined with such a value are checked as 164.
        const int64_t right =
            v.GetIsNull() ? 0 : (v.IsStringDataType() ? std::max(v.StrLen(), 0) : 64);
        CheckResultSize(left + right, wide, Operator);
        // Joined as wide text when either side is wide.
        if (wide && !Value.IsWideStringDataType()) {
            if (Value.GetIsNull())
                SetNullOfType(Value, bftWideVarchar);
            else
                Value.Cast(bftWideVarchar);
        }
        // Clears any length limit on the cell before it grows.
        Value.SetMaxStrLen(0);
        Value.Add(v);
    }
    // A joined text of no characters becomes NULL, the same rule that StoreText keeps for the
    // other functions.
    if (!Value.GetIsNull() && Value.StrLen() == 0) Value.SetNull();
}

void TQVLExprNodeStringFunction::ChangeCase(bool Upper) {
    LoadText();
    if (Value.GetIsNull()) return;
    // StoreText clears and retypes the cell, so the type is noted beforehand and the text copied
    // out; the result then has the operand's type.
    const TQVLBaseFieldType t = Value.GetDataType();
    if (Value.IsWideStringDataType()) {
        const std::u16string text = WideText(Value);
        StoreText(Value, t, Upper ? WideUpperCase(text) : WideLowerCase(text));
    } else {
        const std::string text = AnsiText(Value);
        StoreText(Value, t, Upper ? AnsiUpperCase(text) : AnsiLowerCase(text));
    }
}

// A text made up of blanks alone ends as NULL, since StoreText does not store an empty text.
void TQVLExprNodeStringFunction::TrimBlanks(bool Leading, bool Trailing) {
    LoadText();
    if (Value.GetIsNull()) return;
    const TQVLBaseFieldType t = Value.GetDataType();
    if (Value.IsWideStringDataType())
        StoreText(Value, t, TrimBelow33(WideText(Value), Leading, Trailing));
    else
        StoreText(Value, t, TrimBelow33(AnsiText(Value), Leading, Trailing));
}

// The children stand in the order trim character, text: LoadText takes child 1 and the character
// comes from child 0. A NULL character makes the result NULL, while one that is empty without
// being NULL raises ERangeError, because trim[0] needs at least one unit. Of a longer trim text
// just the first unit counts, so 'xy' trims x.
void TQVLExprNodeStringFunction::TrimByCharacter() {
    LoadText();
    if (Value.GetIsNull()) return;
    const TQVLVariant& c = ChildValue(*this, 0);
    if (c.GetIsNull()) {
        Value.SetNull();
        return;
    }
    const TQVLBaseFieldType t = Value.GetDataType();
    if (Value.IsWideStringDataType()) {
        const std::u16string trim = WideText(c);
        if (trim.empty()) throw ERangeError();
        StoreText(Value, t, TrimCharacter(WideText(Value), trim[0], FTrimType));
    } else {
        const std::string trim = AnsiText(c);
        if (trim.empty()) throw ERangeError();
        StoreText(Value, t, TrimCharacter(AnsiText(Value), trim[0], FTrimType));
    }
}

void TQVLExprNodeStringFunction::Length() {
    // The cell is set to 0 up front, so the length of NULL is 0 and not NULL.
    Value.Clear(bftSignedInt32);
    Value.SetAsInteger(0);
    const TQVLVariant& v = ChildValue(*this, 0);
    if (v.GetIsNull()) return;
    if (v.GetDataType() == bftClob || v.GetDataType() == bftWideClob) {
        // A CLOB counts the bytes of its text, up to a terminator its reader may add.
        const int64_t n = IsWideBaseType(v.GetDataType())
                              ? 2 * int64_t(WideDataTextLength(v.GetPData(), v.GetDataSize()))
                              : int64_t(AnsiDataText(v.GetPData(), v.GetDataSize()).size());
        Value.SetAsInteger(static_cast<int32_t>(n));
        return;
    }
    if (v.IsStringDataType()) {
        Value.SetAsInteger(std::max(v.StrLen(), 0));
        return;
    }
    // Other kinds are measured by the length of their text form. The conversion happens in
    // FArgument, because the operand belongs to the child and must keep its type.
    FArgument.Assign(&v, true, false);
    FArgument.Cast(bftVarchar);
    Value.SetAsInteger(FArgument.GetIsNull() ? 0 : std::max(FArgument.StrLen(), 0));
}

// Gives 0 when either operand is NULL or nothing is found. The byte comparison is used when both
// operands are CHAR or VARCHAR; any other pair, ANSI CLOBs and numbers included, is compared as
// UTF-16, and the position then counts UTF-16 units.
void TQVLExprNodeStringFunction::Position() {
    const TQVLVariant& needle = ChildValue(*this, 0);
    const TQVLVariant& haystack = ChildValue(*this, 1);
    int32_t position = 0;
    if (!needle.GetIsNull() && !haystack.GetIsNull()) {
        const auto ansi = [](TQVLBaseFieldType t) { return t == bftChar || t == bftVarchar; };
        if (ansi(needle.GetDataType()) && ansi(haystack.GetDataType()))
            position = FindPosition(AnsiText(needle), AnsiText(haystack));
        else
            position = FindPosition(WideText(needle), WideText(haystack));
    }
    Value.Clear(bftSignedInt32);
    Value.SetAsInteger(position);
}

// Takes the start from child 1 and the length from child 2. A start below 1 counts as 1 without
// shortening the length: start -2 and length 3 of 'abcdef' give 'abc'. A negative length or a
// start behind the end gives an empty text, which is stored as NULL.
void TQVLExprNodeStringFunction::Substring() {
    const int64_t start = ChildValue(*this, 1).GetAsInteger();
    int64_t length;
    // Without a length the whole text's length is used and cut down later: 'abcdef' from 3 has
    // length 6 and first 2, so min(6, 4) = 4 characters, 'cdef', are kept.
    if (GetChildrenCount() >= 3) {
        length = ChildValue(*this, 2).GetAsInteger();
    } else {
        const TQVLVariant& v = ChildValue(*this, 0);
        if (v.GetIsNull())
            length = 0;
        else if (v.IsStringDataType())
            length = std::max(v.StrLen(), 0);
        else
            length = static_cast<int64_t>(v.GetAsString().size());
    }
    LoadText();
    if (Value.GetIsNull()) return;
    const int64_t first = std::max<int64_t>(start, 1) - 1; // 0-based
    const TQVLBaseFieldType t = Value.GetDataType();
    auto part = [&](const auto& text) {
        using S = std::decay_t<decltype(text)>;
        const int64_t n = static_cast<int64_t>(text.size());
        // This test must precede substr, which throws when the start lies beyond the end of the
        // text.
        if (first >= n || length < 0) return S();
        return text.substr(static_cast<size_t>(first),
                           static_cast<size_t>(std::min(length, n - first)));
    };
    if (Value.IsWideStringDataType())
        StoreText(Value, t, part(WideText(Value)));
    else
        StoreText(Value, t, part(AnsiText(Value)));
}

// A wide operand is narrowed first, so the result is the ANSI code of its first character. NULL
// and empty text leave the cleared cell as it is.
void TQVLExprNodeStringFunction::Ascii() {
    const TQVLVariant& v = ChildValue(*this, 0);
    const std::string text = v.GetIsNull() ? std::string() : AnsiText(v);
    Value.Clear(bftSignedInt32);
    // The unsigned cast keeps codes above 127 positive: 0xE9 gives 233, not -23.
    if (!text.empty()) Value.SetAsInteger(static_cast<unsigned char>(text[0]));
}

void TQVLExprNodeStringFunction::Chr() {
    // The low 8 bits alone are used, so 321 gives the same character as 65.
    const char c = static_cast<char>(ChildValue(*this, 0).GetAsInteger() & 0xFF);
    const char text[2] = {c, 0};
    Value.Clear(bftVarchar);
    // The size of 2 covers the character and its terminating zero.
    Value.SetData(text, 2, bftVarchar);
}

void TQVLExprNodeStringFunction::Repeat() {
    const int32_t count = ChildValue(*this, 1).GetAsInteger();
    const TQVLVariant& v = ChildValue(*this, 0);
    // A count of 0 or less leaves a cleared cell without a known type.
    if (count <= 0) {
        Value.Clear(bftUnknown);
        return;
    }
    if (v.IsWideStringDataType()) {
        const std::u16string text = WideText(v);
        // The product is formed in 64 bits and checked before Repeated allocates: 100000 units
        // repeated 50000 times are 5000000000, too many for 32 bits.
        CheckResultSize(static_cast<int64_t>(text.size()) * count, true, Operator);
        StoreText(Value, bftWideVarchar, Repeated(text, count));
    } else {
        const std::string text = AnsiText(v);
        CheckResultSize(static_cast<int64_t>(text.size()) * count, false, Operator);
        StoreText(Value, bftVarchar, Repeated(text, count));
    }
}

// The first operand alone decides the width; the other two are converted to it. A NULL reads as an
// empty text, so a NULL second operand changes nothing and a NULL third one deletes the matches.
void TQVLExprNodeStringFunction::Replace() {
    const TQVLVariant& text = ChildValue(*this, 0);
    const TQVLVariant& from = ChildValue(*this, 1);
    const TQVLVariant& to = ChildValue(*this, 2);
    if (text.IsWideStringDataType())
        StoreText(Value, bftWideVarchar,
                  ReplaceAll(WideText(text), WideText(from), WideText(to), true, Operator));
    else
        StoreText(Value, bftVarchar,
                  ReplaceAll(AnsiText(text), AnsiText(from), AnsiText(to), false, Operator));
}

TQVLVariant* TQVLExprNodeStringFunction::GetDataValue() {
    switch (Operator) {
    case doCONCAT:
        Concatenate();
        break;
    case doUPPER:
    case doLOWER:
        ChangeCase(Operator == doUPPER);
        break;
    case doTRIM:
        // With two children the first is the trim character and FTrimType gives the ends; with
        // one, blanks go from both ends.
        if (GetChildrenCount() > 1)
            TrimByCharacter();
        else
            TrimBlanks(true, true);
        break;
    case doLTRIM:
    case doRTRIM:
        TrimBlanks(Operator == doLTRIM, Operator == doRTRIM);
        break;
    case doLENGTH:
        Length();
        break;
    case doPOS:
        Position();
        break;
    case doSUBString:
        Substring();
        break;
    case doASCII:
        Ascii();
        break;
    case doCHR:
        Chr();
        break;
    case doREPEAT:
        Repeat();
        break;
    case doREPLACE:
        Replace();
        break;
    default:
        throw EQVLException(30131, msg::ExprUnknownOperator, {GetOperatorName(Operator)});
    }
    return &Value;
}

// Folds new children into the type and size kept from earlier calls. A forced run starts from zero
// but leaves the casts made before in place, so those children now count as strings.
void TQVLExprNodeStringFunction::DetectConcatResultType(bool bForceDetect) {
    if (bForceDetect) {
        FDetectedCount = 0;
        FConcatStringSize = 0;
        FConcatHasOthers = false;
        FPendingCasts.clear();
        FConcatDataType = aftUnknown;
    }
    const int32_t count = GetChildrenCount();
    // Nothing was appended since the last run, so the earlier results stand.
    if (FDetectedCount >= count) return;
    for (int32_t i = FDetectedCount; i < count; ++i) {
        TQVLExprNode* child = Child(i);
        if (child == nullptr) continue;
        // A child counts as a string by its own type (a number promoted with a string would
        // pass for one); the common type is the promotion over the strings.
        const TQVLAdvancedFieldType own = child->GetDataType();
        if (IsStringType(own)) {
            const TQVLAdvancedFieldType t =
                i > 0 ? PromoteAdvancedFieldTypes(own, FConcatDataType) : own;
            // Falling back to the child's own type keeps FConcatDataType either unknown or a
            // string type, whatever the promotion answers.
            FConcatDataType = IsStringType(t) ? t : own;
            const int64_t size = child->GetDataSize();
            FConcatStringSize = i == 0 ? size : FConcatStringSize + size;
        } else {
            // The index is kept rather than the pointer, because the slot itself is refilled with
            // a cast node below.
            FPendingCasts.push_back(i);
            FConcatHasOthers = true;
        }
    }
    FDetectedCount = count;
    if (!FConcatHasOthers) {
        // The sum is kept in 64 bits and must fit the 32-bit size. It matters for strings alone:
        // once another kind is among the children, the fixed 1024 is declared instead.
        if (FConcatStringSize > INT32_MAX || FConcatStringSize < INT32_MIN) throw EIntOverflow();
        FConcatDataSize = static_cast<int32_t>(FConcatStringSize);
        return;
    }
    FConcatDataSize = 1024;
    // Until a string child is seen there is no type to cast to, so the indexes wait. With operands
    // 1, 2 and 'a' appended in turn, the first two are wrapped when 'a' arrives.
    if (FConcatDataType == aftUnknown) return;
    // The cast node takes over the child and fills its slot. Clearing the list afterwards keeps a
    // child from being wrapped a second time by a later call.
    for (const int32_t i : FPendingCasts)
        Children[static_cast<size_t>(i)] = std::make_unique<TQVLExprNodeCast>(
            LParentExpr, Children[static_cast<size_t>(i)].release(), FConcatDataType, nullptr);
    FPendingCasts.clear();
}

TQVLAdvancedFieldType TQVLExprNodeStringFunction::GetDataType() {
    switch (Operator) {
    case doLENGTH:
    case doPOS:
    case doASCII:
        return aftInteger;
    case doCONCAT:
        DetectConcatResultType(false);
        return FConcatDataType;
    case doCHR:
        return aftWideChar;
    case doTRIM:
        // With a trim character the text is child 1, and its type is the type of the result;
        // otherwise child 0 decides, as for the remaining functions.
        if (GetChildrenCount() > 1) return Child(1) ? Child(1)->GetDataType() : aftUnknown;
        [[fallthrough]];
    default:
        return GetChildrenCount() > 0 && Child(0) ? Child(0)->GetDataType() : aftUnknown;
    }
}

// Changes of case, trims and substrings do not outgrow their operand's declared size, so that size
// is passed on. REPEAT and REPLACE depend on values, so a fixed 1024 is declared.
int32_t TQVLExprNodeStringFunction::GetDataSize() {
    auto childSize = [this](int32_t i) {
        return i < GetChildrenCount() && Child(i) ? Child(i)->GetDataSize() : 0;
    };
    switch (Operator) {
    case doCONCAT:
        DetectConcatResultType(false);
        return FConcatDataSize;
    case doTRIM:
        return childSize(GetChildrenCount() > 1 ? 1 : 0);
    case doUPPER:
    case doLOWER:
    case doLTRIM:
    case doRTRIM:
    case doSUBString:
        return childSize(0);
    case doCHR:
        return 1;
    case doREPEAT:
    case doREPLACE:
        return 1024;
    default:
        return 0;
    }
}

std::unique_ptr<TQVLExprNode>
TQVLExprNodeStringFunction::CreateEmptyNode(TQVLExpression* aParentExpr) {
    // A node with no operator and no children, to be filled by Assign. Evaluated as it is, it
    // raises 30131.
    return std::make_unique<TQVLExprNodeStringFunction>(aParentExpr, doUNDEFINED, nullptr,
                                                        nullptr, attBoth, false, false);
}

void TQVLExprNodeStringFunction::Assign(const TQVLExprNode* Source) {
    TQVLExprNode::Assign(Source);
    // Source must be a node of this same class, as the cast is not checked.
    FTrimType = static_cast<const TQVLExprNodeStringFunction*>(Source)->FTrimType;
    // The counters and pending indexes describe the children held before the copy, so they start
    // again from zero.
    FConcatDataType = aftUnknown;
    FConcatDataSize = 0;
    FDetectedCount = 0;
    FConcatStringSize = 0;
    FConcatHasOthers = false;
    FPendingCasts.clear();
}

} // namespace qvl
