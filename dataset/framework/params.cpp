/*
 * Holds the parameters of an SQL statement and turns named parameters in its text into '?' marks.
 * The typed setters fix the data type before storing the value, while a plain SetValue derives it
 * from the value only as long as it is unknown. The typed getters give zero, False or empty for
 * NULL and otherwise mostly convert through a temporary value cell. Lists own their parameters,
 * find them by name with case ignored, and can be copied whole, have values carried over by name,
 * or be compared position by position.
 */
#include "dataset/framework/params.h"

#include "core/messages.h"
#include "core/variant.h"
#include "dataset/framework/db_common.h"
#include "dataset/framework/fields.h"
#include "platform/unicode.h"

namespace qvl {

namespace {

// The data type a value of this kind gives a parameter of unknown type.
TFieldType FieldTypeOfVariant(const Variant& Value) {
    // Kinds without a case of their own type go to one that holds their whole range: an unsigned
    // 32-bit 4000000000 does not fit ftInteger, so it becomes ftLargeint. Null, Empty and unlisted
    // kinds stay ftUnknown, which leaves the choice to a later value.
    switch (Value.VarType()) {
    case varSmallint:
    case varShortInt:
        return ftSmallint;
    case varInteger:
        return ftInteger;
    case varByte:
    case varWord:
        return ftWord;
    case varLongWord:
    case varInt64:
        return ftLargeint;
    case varSingle:
    case varDouble:
        return ftFloat;
    case varCurrency:
        return ftCurrency;
    case varDate:
        return ftDateTime;
    case varBoolean:
        return ftBoolean;
    case varString:
        return ftString;
    case varOleStr:
    case varUString:
        return ftWideString;
    case varArray | varByte:
        return ftBlob;
    default:
        return ftUnknown;
    }
}

// A value converted through the engine's value cell, which converts between all kinds.
struct Cell {
    explicit Cell(const Variant& Value) { V.SetAsVariant(Value); }
    TQVLVariant V;
};

// The SQL lexer's blanks, and the characters that end a word there.
bool IsLexerBlank(char16_t c) {
    return c == u'\t' || c == u'\r' || c == u'\n' || c == u' ';
}

// Quotes and brackets do not end a word, but '.' and ':' do: ":A.B" yields the parameter A
// followed by the plain text ".B".
bool IsLexerDelimiter(char16_t c) {
    switch (c) {
    case u'>':
    case u'<':
    case u'=':
    case u'(':
    case u')':
    case u',':
    case u'/':
    case u'*':
    case u':':
    case u'|':
    case u'.':
    case u'+':
    case u'-':
    case u';':
        return true;
    default:
        return IsLexerBlank(c);
    }
}

// Skips quoted text that starts at Pos (the opening character) up to and past its closing
// character, a doubled closing character standing for itself; an unclosed text runs to the end.
size_t SkipQuoted(const WideString& S, size_t Pos, char16_t Close) {
    size_t i = Pos + 1;
    while (i < S.size()) {
        if (S[i] == Close) {
            // A closing ']' is exempt from doubling, so "[a]]" ends at its first ']', whereas
            // 'it''s' is skipped as one text.
            if (Close != u']' && i + 1 < S.size() && S[i + 1] == Close) {
                i += 2;
                continue;
            }
            return i + 1;
        }
        ++i;
    }
    return S.size();
}

} // namespace

void TParam::Assign(const TPersistent* Source) {
    // A field is tried first because it is a different source class; it supplies name, type and
    // value but leaves ParamType as it was.
    if (auto* field = dynamic_cast<const TField*>(Source)) return AssignField(field);
    auto* param = dynamic_cast<const TParam*>(Source);
    if (param == nullptr) return TPersistent::Assign(Source);
    if (param == this) return;
    Name = param->Name;
    DataType = param->DataType;
    ParamType = param->ParamType;
    FValue = param->FValue;
    Bound = param->Bound;
}

void TParam::AssignField(const TField* Field) {
    if (Field == nullptr) return;
    Name = Field->FieldName;
    AssignFieldValue(Field, Field->GetValue());
}

void TParam::AssignFieldValue(const TField* Field, const Variant& Value) {
    if (Field == nullptr) return;
    DataType = Field->DataType();
    // An Empty value is stored as Null, so a parameter filled from a field holds a definite NULL.
    FValue = Value.IsEmpty() ? Variant::Null() : Value;
    Bound = true;
}

// A cleared parameter counts as bound to NULL, not as unbound, and keeps its data type.
void TParam::Clear() {
    FValue = Variant::Null();
    Bound = true;
}

void TParam::SetValue(const Variant& Value) {
    FValue = Value;
    // The first typed value settles the type. After integer 5 the type is ftInteger, and a later
    // 1.5 is stored as a double without changing it.
    if (DataType == ftUnknown) DataType = FieldTypeOfVariant(Value);
    Bound = true;
}

void TParam::SetValue(Variant&& Value) {
    FValue = std::move(Value);
    // The kind is read from FValue because Value has already been moved from.
    if (DataType == ftUnknown) DataType = FieldTypeOfVariant(FValue);
    Bound = true;
}

void TParam::SetAsString(const AnsiString& Value) {
    // A text over a text is written into the block the value already holds.
    DataType = ftString;
    FValue.AssignAnsiText(Value);
    Bound = true;
}
AnsiString TParam::AsString() const {
    if (IsNull()) return AnsiString();
    if (FValue.VarType() == varString) {
        // ANSI text as the value cell gives it back (its bytes up to the first zero byte),
        // without a cell made and freed for every read.
        AnsiString text = FValue.AsAnsiString();
        if (const size_t zero = text.find('\0'); zero != AnsiString::npos) text.resize(zero);
        return text;
    }
    return Cell(FValue).V.GetAsString();
}

void TParam::SetAsWideString(const WideString& Value) {
    DataType = ftWideString;
    SetValue(Variant(Value));
}
WideString TParam::AsWideString() const {
    return IsNull() ? WideString() : Cell(FValue).V.GetAsWideString();
}

void TParam::SetAsInteger(int32_t Value) {
    DataType = ftInteger;
    SetValue(Variant(Value));
}
int32_t TParam::AsInteger() const {
    return IsNull() ? 0 : Cell(FValue).V.GetAsInteger();
}

void TParam::SetAsLargeInt(int64_t Value) {
    DataType = ftLargeint;
    SetValue(Variant(Value));
}
int64_t TParam::AsLargeInt() const {
    return IsNull() ? 0 : Cell(FValue).V.GetAsInt64();
}

void TParam::SetAsFloat(double Value) {
    DataType = ftFloat;
    SetValue(Variant(Value));
}
double TParam::AsFloat() const {
    return IsNull() ? 0 : Cell(FValue).V.GetAsDouble();
}

void TParam::SetAsBoolean(bool Value) {
    DataType = ftBoolean;
    SetValue(Variant(Value));
}
bool TParam::AsBoolean() const {
    return IsNull() ? false : Cell(FValue).V.GetAsBoolean();
}

void TParam::SetAsDateTime(double Value) {
    DataType = ftDateTime;
    // The Date wrapper makes the variant a date; a bare double would be stored as a floating-point
    // number.
    SetValue(Variant(Variant::Date{Value}));
}
double TParam::AsDateTime() const {
    return IsNull() ? 0 : Cell(FValue).V.GetAsTDateTime();
}

void TParam::SetBlobData(const uint8_t* Data, size_t Size) {
    Variant::ByteArray bytes;
    // With Size 0, Data is not touched and an empty byte array is stored rather than NULL.
    if (Size > 0) bytes.Items.assign(Data, Data + Size);
    DataType = ftBlob;
    SetValue(Variant(std::move(bytes)));
}

std::vector<uint8_t> TParam::AsBlob() const {
    if (IsNull()) return {};
    if (FValue.VarType() == (varArray | varByte)) return FValue.AsByteArray().Items;
    // ANSI text gives all its bytes, including zero bytes, where AsString stops at the first one.
    if (FValue.VarType() == varString) {
        std::string s = FValue.AsAnsiString();
        return std::vector<uint8_t>(s.begin(), s.end());
    }
    WideString w = Cell(FValue).V.GetAsWideString();
    // Anything else goes out as UTF-16 text, low byte first whatever the machine's byte order:
    // "A1" becomes 41 00 31 00 in hex.
    std::vector<uint8_t> out(w.size() * 2);
    for (size_t i = 0; i < w.size(); ++i) {
        out[2 * i] = static_cast<uint8_t>(w[i] & 0xFF);
        out[2 * i + 1] = static_cast<uint8_t>(w[i] >> 8);
    }
    return out;
}

// --------------------------------------------------------------------------------------------

TParam* TParams::Items(int32_t Index) const {
    if (Index < 0 || Index >= Count()) throw ERangeError();
    return FItems[static_cast<size_t>(Index)].get();
}

TParam* TParams::AddParameter() {
    FItems.push_back(std::make_unique<TParam>(this));
    return FItems.back().get();
}

TParam* TParams::CreateParam(TFieldType FldType, const WideString& ParamName,
                             TParamType ParamType) {
    TParam* p = AddParameter();
    p->Name = ParamName;
    p->DataType = FldType;
    p->ParamType = ParamType;
    return p;
}

void TParams::Delete(int32_t Index) {
    // Range check only; it throws before erase can see a bad position.
    Items(Index);
    FItems.erase(FItems.begin() + Index);
}

void TParams::Clear() {
    FItems.clear();
}

TParam* TParams::FindParam(const WideString& Value) const {
    // With duplicate names the first entry wins; CreateParam does not prevent duplicates.
    const WideString upper = WideUpperCase(Value);
    for (const auto& p : FItems)
        if (WideUpperCase(p->Name) == upper) return p.get();
    return nullptr;
}

TParam* TParams::ParamByName(const WideString& Value) const {
    TParam* p = FindParam(Value);
    if (p == nullptr) DatabaseErrorFmt(msg::DSParamNotFound, {Value});
    return p;
}

// Each pass consumes one piece of the text, either copied unchanged up to end or replaced by '?'.
// The list is not cleared first, so existing entries keep their types and values. Repeated names
// share one entry but each gets its own mark: "a=:x or b=: x" becomes "a=? or b=?" with a single
// x, so marks and list positions need not correspond.
WideString TParams::ParseSQL(const WideString& SQL, bool DoCreate) {
    WideString out;
    out.reserve(SQL.size());
    size_t i = 0;
    const size_t n = SQL.size();
    while (i < n) {
        const char16_t c = SQL[i];
        // Zero stands in past the end, so the two-character tests need no bounds check.
        const char16_t next = i + 1 < n ? SQL[i + 1] : u'\0';
        size_t end = i;
        if (c == u'\'' || c == u'"') {
            // Quoted text, bracketed names and comments are stepped over whole, so a ':' inside
            // them is never taken for a parameter.
            end = SkipQuoted(SQL, i, c);
        } else if (c == u'[') {
            end = SkipQuoted(SQL, i, u']');
        } else if (c == u'`') {
            end = SkipQuoted(SQL, i, u'`');
        } else if ((c == u'-' && next == u'-') || (c == u'/' && next == u'/')) {
            end = SQL.find(u'\n', i);
            end = end == WideString::npos ? n : end + 1;
        } else if (c == u'/' && next == u'*') {
            end = SQL.find(u"*/", i + 2);
            end = end == WideString::npos ? n : end + 2;
        } else if (c == u':') {
            // The SQL lexer's parameter: ':' and blanks, then a quoted name (', " or `) or a
            // word; ':=' is an assignment, ':' before a digit or '[' and a lone ':' are none.
            size_t j = i + 1;
            while (j < n && IsLexerBlank(SQL[j]))
                ++j;
            const char16_t d = j < n ? SQL[j] : u'\0';
            WideString name;
            size_t nameEnd = j;
            bool isParam = false;
            if (j >= n || d == u'=' || d == u'[' || (d >= u'0' && d <= u'9')) {
                // An assignment is copied through its '=', blanks between included. In the other
                // cases only the ':' is copied, and the next pass treats what follows as ordinary
                // text, so a '[' is still skipped as a bracketed name.
                end = (j < n && d == u'=') ? j + 1 : i + 1;
                out.append(SQL, i, end - i);
                i = end;
                continue;
            }
            if (d == u'\'' || d == u'"' || d == u'`') {
                nameEnd = SkipQuoted(SQL, j, d);
                // Drops the closing quote if there is one. For :"ab" j is 1 and nameEnd 5, so the
                // name is the two characters from 2. The first test keeps an opening quote at the
                // very end of the text from passing as its own closing quote.
                const size_t innerEnd = nameEnd > j + 1 && nameEnd <= n && SQL[nameEnd - 1] == d
                                            ? nameEnd - 1
                                            : nameEnd;
                name = SQL.substr(j + 1, innerEnd - (j + 1));
                const WideString doubled{d, d}, single{d};
                for (size_t at = name.find(doubled); at != WideString::npos;
                     at = name.find(doubled, at + 1))
                    name.replace(at, 2, single);
                isParam = true;
            } else {
                // The first character always belongs to the name, so the scan moves forward even
                // on a delimiter. One of - + * / is a complete name: ":-x" gives the parameter "-"
                // and leaves x as text.
                nameEnd = j + 1;
                if (d != u'-' && d != u'+' && d != u'*' && d != u'/')
                    while (nameEnd < n && !IsLexerDelimiter(SQL[nameEnd]))
                        ++nameEnd;
                name = SQL.substr(j, nameEnd - j);
                isParam = true;
            }
            if (isParam) {
                // New entries start as ftUnknown, so the first value set decides their type. The
                // mark is written whether or not entries are created.
                if (DoCreate && FindParam(name) == nullptr) CreateParam(ftUnknown, name, ptInput);
                out += u'?';
                i = nameEnd;
                continue;
            }
        } else {
            end = i + 1;
        }
        out.append(SQL, i, end - i);
        i = end;
    }
    return out;
}

void TParams::AssignValues(const TParams& Value) {
    for (const auto& src : Value.FItems) {
        // Only names present in both lists are carried over; other entries here keep their values.
        // The fields are copied directly, so an unbound source makes the target unbound too, and
        // ParamType stays.
        TParam* p = FindParam(src->Name);
        if (p == nullptr) continue;
        p->DataType = src->DataType;
        p->FValue = src->FValue;
        p->Bound = src->Bound;
    }
}

void TParams::Assign(const TPersistent* Source) {
    auto* params = dynamic_cast<const TParams*>(Source);
    if (params == nullptr) return TPersistent::Assign(Source);
    // Clear would empty the source if a list were assigned to itself.
    if (params == this) return;
    Clear();
    for (const auto& p : params->FItems)
        AddParameter()->Assign(p.get());
}

bool VariantsEqual(const Variant& A, const Variant& B) {
    // Kinds must match exactly, with no conversion: a smallint 1 and an integer 1 are different.
    if (A.VarType() != B.VarType()) return false;
    // These kinds carry no content to compare, so two NULLs are equal here, unlike in SQL.
    if (A.IsEmpty() || A.IsNull()) return true;
    if (A.IsArray()) {
        // Equal bounds are required first because the loop reads B with A's indexes. Elements are
        // compared recursively, and two empty arrays with the same bounds are equal.
        if (A.ArrayLowBound() != B.ArrayLowBound() || A.ArrayHighBound() != B.ArrayHighBound())
            return false;
        for (int32_t i = A.ArrayLowBound(); i <= A.ArrayHighBound(); ++i)
            if (!VariantsEqual(A.ArrayElement(i), B.ArrayElement(i))) return false;
        return true;
    }
    switch (A.VarType()) {
    case varString:
        return A.AsAnsiString() == B.AsAnsiString();
    case varOleStr:
    case varUString:
        return A.AsWideString() == B.AsWideString();
    case varBoolean:
        return A.AsBoolean() == B.AsBoolean();
    case varSingle:
        return A.AsSingle() == B.AsSingle();
    case varDouble:
        // Floating-point comparison is exact, and a NaN differs even from itself, so a list
        // holding one is not equal to its own copy.
        return A.AsDouble() == B.AsDouble();
    case varDate:
        return A.AsDate() == B.AsDate();
    case varCurrency:
        // Compares the scaled integers, which avoids rounding.
        return A.AsCurrency().Scaled == B.AsCurrency().Scaled;
    case varShortInt:
        return A.AsShortInt() == B.AsShortInt();
    case varSmallint:
        return A.AsSmallint() == B.AsSmallint();
    case varInteger:
        return A.AsInteger() == B.AsInteger();
    case varInt64:
        return A.AsInt64() == B.AsInt64();
    case varByte:
        return A.AsByte() == B.AsByte();
    case varWord:
        return A.AsWord() == B.AsWord();
    case varLongWord:
        return A.AsLongWord() == B.AsLongWord();
    default:
        // A kind not listed counts as different even for identical values, so callers see a change
        // rather than miss one.
        return false;
    }
}

bool TParams::IsEqual(const TParams& Value) const {
    if (Count() != Value.Count()) return false;
    for (size_t i = 0; i < FItems.size(); ++i) {
        const TParam& a = *FItems[i];
        const TParam& b = *Value.FItems[i];
        // Order matters, and names are compared with case here although FindParam ignores it:
        // lists with "Id" and "ID" are unequal.
        if (a.Name != b.Name || a.DataType != b.DataType || a.ParamType != b.ParamType ||
            a.Bound != b.Bound || !VariantsEqual(a.FValue, b.FValue))
            return false;
    }
    return true;
}

} // namespace qvl
