// The column and constraint grammar shared by the table and view statements, and the table
// definitions built from what it parses.
#include <cerrno>
#include <cstdlib>
#include <string>

#include "codec/compression.h"
#include "core/field_types.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/shared_routines.h"
#include "core/wide_string_list.h"
#include "dataset/components/adv_field_defs.h"
#include "dataset/components/qvl_table.h"
#include "dataset/framework/index_defs.h"
#include "sql/statements/ddl_statements.h"
#include "sqlexpr/data_operator.h"
#include "sqlexpr/expression.h"
#include "storage/schema/field_def.h"

namespace qvl {

namespace {

// A type name may come as a reserved word or as a plain, bracketed or back-quoted name.
inline constexpr TTokenTypes tsTypeToken =
    TokenSet({tktString, tktBracketedString, tktBackQuotedString, tktReservedWord});
inline constexpr TTokenTypes tsInt = TokenSet({tktInt});
// The empty set means "no restriction": NextOwn tests the token type only when the set is not 0.
inline constexpr TTokenTypes tsAny = 0;

// Folds a to z and nothing else. The bytes of other characters in UTF-8 lie outside that range, so
// they pass through unchanged whatever the locale.
std::string UpperAscii(const WideString& Text) {
    std::string out = WideToUtf8(Text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// The decimal digits of an integer token as a 64-bit value; false when they do not fit.
bool TokenToInt64(const WideString& Text, int64_t& Value) {
    const std::string digits = WideToUtf8(Text);
    if (digits.empty()) return false;
    // strtoll sets errno on overflow but does not reset it, so an old ERANGE would make a good
    // number fail.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(digits.c_str(), &end, 10);
    // The errno test tells a real 9223372036854775807 from a larger number cut down to it, and
    // *end refuses trailing characters. Value is left untouched on failure.
    if (errno == ERANGE || end == nullptr || *end != '\0') return false;
    Value = v;
    return true;
}

// The types for which ParseFieldType demands a length in parentheses.
bool IsSizedType(TQVLAdvancedFieldType Type) {
    switch (Type) {
    case aftChar:
    case aftString:
    case aftWideChar:
    case aftWideString:
    case aftBytes:
    case aftVarBytes: return true;
    default: return false;
    }
}

// Relies on the counter types standing together in the enumeration, from aftAutoInc to
// aftAutoIncCardinal; a counter type placed outside that range would not be recognised.
bool IsAutoincType(TQVLAdvancedFieldType Type) {
    return Type >= aftAutoInc && Type <= aftAutoIncCardinal;
}

// The type of a type name; INT is read as INTEGER here.
TQVLAdvancedFieldType TypeOfName(const std::string& UpperName) {
    if (UpperName == "INT") return GetFieldTypeBySQLName("INTEGER");
    return GetFieldTypeBySQLName(UpperName);
}

// The counter width an AUTOINC option names, aftUnknown for a type of no counter.
TQVLAdvancedFieldType AutoincOfType(TQVLAdvancedFieldType Type) {
    if (IsAutoincType(Type)) return Type;
    switch (Type) {
    case aftShortint: return aftAutoIncShortint;
    case aftSmallint: return aftAutoIncSmallint;
    case aftInteger: return aftAutoInc;
    case aftLargeint: return aftAutoIncLargeint;
    case aftByte: return aftAutoIncByte;
    case aftWord: return aftAutoIncWord;
    case aftCardinal: return aftAutoIncCardinal;
    default: return aftUnknown;
    }
}

} // namespace

// ---- Parsed columns ----------------------------------------------------------------------------

TSQLFieldDef::TSQLFieldDef() = default;
TSQLFieldDef::~TSQLFieldDef() = default;

// Each value travels with its "new" flag, which records that the statement gave the value.
// AssignAdvFieldDef goes by these flags, so a property added to the type needs both parts copied
// here.
void TSQLFieldDef::Assign(const TSQLFieldDef* Source) {
    if (Source == nullptr) throw EQVLException(12187, msg::NilPointerOccured);
    FieldName = Source->FieldName;
    newFieldType = Source->newFieldType;
    FieldType = Source->FieldType;
    newLength = Source->newLength;
    Length = Source->Length;
    newRequired = Source->newRequired;
    Required = Source->Required;
    newAutoincIncrement = Source->newAutoincIncrement;
    AutoincIncrement = Source->AutoincIncrement;
    newAutoincLastValue = Source->newAutoincLastValue;
    AutoincLastValue = Source->AutoincLastValue;
    newAutoincMinValue = Source->newAutoincMinValue;
    AutoincMinValue = Source->AutoincMinValue;
    newAutoincMaxValue = Source->newAutoincMaxValue;
    AutoincMaxValue = Source->AutoincMaxValue;
    newAutoincCycled = Source->newAutoincCycled;
    AutoincCycled = Source->AutoincCycled;
    newBlobBlockSize = Source->newBlobBlockSize;
    BlobBlockSize = Source->BlobBlockSize;
    newBlobCompressionAlgorithm = Source->newBlobCompressionAlgorithm;
    BlobCompressionAlgorithm = Source->BlobCompressionAlgorithm;
    newBlobCompressionMode = Source->newBlobCompressionMode;
    BlobCompressionMode = Source->BlobCompressionMode;
    newDefaultValue = Source->newDefaultValue;
    DefaultValue.Assign(&Source->DefaultValue);
    newMinValue = Source->newMinValue;
    MinValue.Assign(&Source->MinValue);
    newMaxValue = Source->newMaxValue;
    MaxValue.Assign(&Source->MaxValue);
    newPrimaryKey = Source->newPrimaryKey;
    PrimaryKey = Source->PrimaryKey;
    newUnique = Source->newUnique;
    Unique = Source->Unique;
}

// The list owns the definition. Each one is allocated separately, so the pointer stays good while
// more columns are added, which ParseColumnDefinitions relies on.
TSQLFieldDef* TSQLFieldDefs::AddCreated() {
    FItems.push_back(std::make_unique<TSQLFieldDef>());
    return FItems.back().get();
}

TSQLFieldDef* TSQLFieldDefs::GetDef(int32_t Index) const {
    if (Index < 0 || Index >= GetCount())
        throw EQVLException(11611, msg::SQLInvalidItemNumber, {Index, GetCount()});
    return FItems[static_cast<size_t>(Index)].get();
}

void TSQLFieldDefs::Assign(const TSQLFieldDefs& Source) {
    // Without this test, assigning a list to itself would clear the source before it is copied.
    if (&Source == this) return;
    Clear();
    for (const auto& def : Source.FItems) AddCreated()->Assign(def.get());
}

// ---- The statement base -----------------------------------------------------------------------

TQVLDDLTableManipulation::TQVLDDLTableManipulation(TQVLLexer* Lexer,
                                                   const TQVLSQLDatabaseParams& aDatabaseParams,
                                                   void* aStoredFunction)
    : TQVLSQLCommand(Lexer, aDatabaseParams, aStoredFunction),
      SQLFieldDefs(std::make_unique<TSQLFieldDefs>()),
      UniqueFields(std::make_unique<TQVLWideStringList>()) {}

TQVLDDLTableManipulation::~TQVLDDLTableManipulation() = default;

// Source must be a TQVLDDLTableManipulation, since the cast is unchecked. The lists are copied by
// content, so both statements keep lists of their own.
void TQVLDDLTableManipulation::Assign(const TQVLSQLCommand* Source) {
    TQVLSQLCommand::Assign(Source);
    const auto* src = static_cast<const TQVLDDLTableManipulation*>(Source);
    if (src->FForeignKeyDefs != nullptr) {
        if (FForeignKeyDefs == nullptr) FForeignKeyDefs = std::make_unique<TQVLForeignKeyDefs>();
        FForeignKeyDefs->Assign(src->FForeignKeyDefs.get());
    } else {
        // A null list stands for "no foreign keys", so keys left from an earlier use are dropped.
        FForeignKeyDefs.reset();
    }
    SQLFieldDefs->Assign(*src->SQLFieldDefs);
    PrimaryIndexName = src->PrimaryIndexName;
    PrimaryKeyFields = src->PrimaryKeyFields;
    UniqueFields->Assign(src->UniqueFields.get());
    bLeftParethesis = src->bLeftParethesis;
    FComment = src->FComment;
}

void TQVLDDLTableManipulation::Parse() { CheckEnd(); }

void TQVLDDLTableManipulation::CheckEnd() {
    if (GetCurrentToken()) RaiseAtToken(30246, msg::SQLUnexpectedToken);
}

// Steps over an optional IF EXISTS. Without IF the token stays where it is; IF with something else
// after it raises the caller's error number.
void TQVLDDLTableManipulation::ParseIfExists(int32_t NativeCode) {
    if (!IsKeyword(rwIF)) return;
    if (!GetNextToken() || !IsKeyword(rwEXISTS)) RaiseTokenExpected(NativeCode, "EXISTS");
    GetNextToken();
}

// True for CASCADE alone; RESTRICT and no word at all both give false, and in the latter case the
// token is not moved.
bool TQVLDDLTableManipulation::ParseDropBehaviour() {
    const bool cascade = IsKeyword(rwCASCADE);
    if (cascade || IsKeyword(rwRESTRICT)) GetNextToken();
    return cascade;
}

// Moves to the next token and raises, with the caller's number and message, at the end of the
// command or when the token's type is not in Types.
void TQVLDDLTableManipulation::NextOwn(TTokenTypes Types, int32_t NativeCode,
                                       std::string_view Message) {
    if (!GetNextToken() || (Types != 0 && !TokenIn(Types))) RaiseAtToken(NativeCode, Message);
}

void TQVLDDLTableManipulation::RaiseTokenExpected(int32_t NativeCode,
                                                  std::string_view Expected) const {
    throw EQVLException(NativeCode, msg::ParseTokenExpected,
                        {std::string(Expected), WideToUtf8(Token.Text), Token.LineNum,
                         Token.ColumnNum});
}

// ---- Column definition list ------------------------------------------------------------------

void TQVLDDLTableManipulation::ParseColumnDefinitions() {
    constexpr TTokenTypes tsClauseFollow = tsNamesOrKeyword | tsRightParenOrComma;
    if (!bLeftParethesis && (!GetCurrentToken() || Token.TokenType != tktLeftParenthesis))
        RaiseTokenExpected(30226, "(");
    bool first = true;
    while (GetCurrentToken()) {
        if (Token.TokenType == tktRightParenthesis) {
            GetNextToken();
            return;
        }
        // With the parenthesis already consumed, stepping on here would skip the first column's
        // name, so the current token is only checked.
        if (first && bLeftParethesis) {
            if (!TokenIn(tsNamesOrKeyword)) RaiseAtToken(30227, msg::SQLFieldNameExpected);
        } else {
            ExpectNextToken(tsNamesOrKeyword, 30227, msg::SQLFieldNameExpected);
        }
        first = false;
        // Tried before a column is added. Both restore the lexer when the words are not theirs,
        // and on success leave Token on the comma or parenthesis that the loop expects.
        if (ParsePrimaryKeyConstraint() || ParseForeignKeyConstraint()) continue;

        TSQLFieldDef& def = *SQLFieldDefs->AddCreated();
        def.FieldName = Token.Text;
        ExpectNextToken(tsTypeToken, 30228, msg::DDLFieldTypeExpected);
        ParseFieldType(def);
        // A clause that ends in break leaves Token on its last word, and the ExpectNextToken at
        // the bottom moves on. One that ends in continue has already moved on itself. Mixing the
        // two up would skip a token or read one twice.
        while (GetCurrentToken() && Token.TokenType != tktRightParenthesis &&
               Token.TokenType != tktComma) {
            const TReservedWord word =
                Token.TokenType == tktReservedWord ? Token.ReservedWord : rwNone;
            switch (word) {
            case rwCONSTRAINT:
            case rwNOT:
            case rwNULL: ParseNullClause(def); break;
            case rwBLOBBLOCKSIZE: {
                // ReadInt64Option moves Token to the number, so a copy is kept to report the
                // position of the option word.
                const TToken at = Token;
                const int64_t n = ReadInt64Option();
                if (n < 1 || n > MaxRecordSize) {
                    Token = at;
                    throw EQVLException(50741, msg::DDLBlobBlockSizeOutOfRange,
                                        {std::to_string(n), at.LineNum, at.ColumnNum,
                                         MaxRecordSize});
                }
                def.newBlobBlockSize = true;
                def.BlobBlockSize = static_cast<int32_t>(n);
                break;
            }
            case rwBLOBCOMPRESSIONMODE: {
                const TToken at = Token;
                const int64_t n = ReadInt64Option();
                // Checked before the cast to uint8_t, where 256 would turn into 0.
                if (n < 0 || n > 255)
                    throw EQVLException(50742, msg::DDLBlobCompressionModeOutOfRange,
                                        {std::to_string(n), at.LineNum, at.ColumnNum});
                def.newBlobCompressionMode = true;
                def.BlobCompressionMode = static_cast<uint8_t>(n);
                break;
            }
            case rwBLOBCOMPRESSIONALGORITHM:
                ExpectNextToken(tsAny, 30161, msg::SQLUnexpectedEnd);
                def.newBlobCompressionAlgorithm = true;
                def.BlobCompressionAlgorithm = GetCompressionAlgorithmByName(UpperAscii(Token.Text));
                break;
            case rwDEFAULT: ParseDefaultClause(def); continue;
            case rwMINVALUE:
            // Both words lead to the same call, which looks at the current token again to tell the
            // NO form from the one with a number.
            case rwNOMINVALUE:
                ParseLimitClause(rwNOMINVALUE, def.newMinValue, def.MinValue);
                continue;
            case rwMAXVALUE:
            case rwNOMAXVALUE:
                ParseLimitClause(rwNOMAXVALUE, def.newMaxValue, def.MaxValue);
                continue;
            case rwPRIMARY: ParseColumnPrimaryKey(def); continue;
            case rwUNIQUE: ParseColumnUnique(def); continue;
            default: break; // an unknown word is passed over
            }
            ExpectNextToken(tsClauseFollow, 30229, msg::DDLParenOrCommaExpected);
        }
    }
}

// Starts on the type name and ends on the token after the whole type, with its size or options.
// Words that are not field types of their own are mapped first, then the remaining names are
// looked up.
void TQVLDDLTableManipulation::ParseFieldType(TSQLFieldDef& Def) {
    const std::string name = UpperAscii(Token.Text);
    Def.newFieldType = true;
    // Set for every type, so a type without a length writes size 0 into the field definition
    // instead of leaving an earlier size there.
    Def.newLength = true;
    Def.Length = 0;
    // Stored as 38 characters of aftChar. Returning here matters: further down, aftChar would
    // demand a length in parentheses.
    if (name == "GUID") {
        Def.FieldType = aftChar;
        Def.Length = 38;
        GetNextToken();
        return;
    }
    if (name == "DECIMAL" || name == "NUMERIC") {
        Def.FieldType = aftInteger;
        // Without parentheses the column stays aftInteger, and Token is already on the word after
        // the type.
        if (!GetNextToken() || Token.TokenType != tktLeftParenthesis) return;
        NextOwn(tsInt, 12517, msg::DDLSizeExpected);
        int64_t precision = 0, scale = 0;
        if (!TokenToInt64(Token.Text, precision)) precision = 0;
        NextOwn(tsRightParenOrComma, 12518, msg::ParseTokenExpected);
        if (Token.TokenType == tktComma) {
            NextOwn(tsInt, 12519, msg::DDLSizeExpected);
            if (!TokenToInt64(Token.Text, scale)) scale = 0;
            if (!GetNextToken() || Token.TokenType != tktRightParenthesis)
                RaiseAtToken(12520, msg::DDLRightParenExpected);
        }
        // A scale above 0 decides before the precision does: (10,2) gives aftExtended. Otherwise
        // the precision picks the integer type: (4) gives aftSmallint, (5) aftInteger and (10)
        // aftLargeint.
        if (scale > 0)
            Def.FieldType = aftExtended;
        else if (precision <= 2)
            Def.FieldType = aftShortint;
        else if (precision <= 4)
            Def.FieldType = aftSmallint;
        else if (precision <= 9)
            Def.FieldType = aftInteger;
        else
            Def.FieldType = aftLargeint;
        GetNextToken();
        return;
    }
    Def.FieldType = TypeOfName(name);
    if (Def.FieldType == aftUnknown) RaiseAtToken(30232, msg::DDLUnknownFieldType);
    if (IsSizedType(Def.FieldType)) {
        ExpectNextToken(tsLeftParen, 30233, msg::ParseLeftParenExpected);
        ExpectNextToken(tsInt, 30235, msg::DDLDecimalExpected);
        int64_t length = 0;
        // Compared in 64 bits, before the cast to int32_t. A number too long even for 64 bits
        // takes the same error.
        if (!TokenToInt64(Token.Text, length) || length > MaxFieldSize)
            throw EQVLException(50740, msg::DDLFieldSizeOutOfRange,
                                {WideToUtf8(Token.Text), Token.LineNum, Token.ColumnNum,
                                 MaxFieldSize});
        Def.Length = static_cast<int32_t>(length);
        ExpectNextToken(TokenSet({tktRightParenthesis}), 30236, msg::DDLParenOrCommaExpected);
    }
    // GetNextToken stands first so that Token moves past the type in every case. Types that are no
    // counters, and counters without options, are finished here.
    if (!GetNextToken() || !IsAutoincType(Def.FieldType) ||
        Token.TokenType != tktLeftParenthesis)
        return;
    // Options of the counter, separated by blanks or commas.
    while (true) {
        // The one step of the loop. The option cases leave Token on their last word or number, so
        // they must not step on themselves. A missing closing parenthesis ends here in error
        // 30290.
        if (!GetNextToken()) RaiseEndOfCommand(30290);
        if (Token.TokenType == tktRightParenthesis) break;
        if (Token.TokenType == tktComma) continue;
        const TReservedWord word = Token.TokenType == tktReservedWord ? Token.ReservedWord : rwNone;
        switch (word) {
        case rwINCREMENT:
            Def.AutoincIncrement = ReadInt64Option();
            Def.newAutoincIncrement = true;
            continue;
        case rwINITIALVALUE:
            Def.AutoincLastValue = ReadInt64Option();
            Def.newAutoincLastValue = true;
            continue;
        case rwMINVALUE:
            Def.AutoincMinValue = ReadInt64Option();
            Def.newAutoincMinValue = true;
            continue;
        case rwNOMINVALUE:
            // There is no separate "none" state for counters: NOMINVALUE is recorded as a given 0,
            // and NOMAXVALUE as a given INT64_MAX.
            Def.AutoincMinValue = 0;
            Def.newAutoincMinValue = true;
            continue;
        case rwMAXVALUE:
            Def.AutoincMaxValue = ReadInt64Option();
            Def.newAutoincMaxValue = true;
            continue;
        case rwNOMAXVALUE:
            Def.AutoincMaxValue = INT64_MAX;
            Def.newAutoincMaxValue = true;
            continue;
        case rwCYCLED:
            Def.AutoincCycled = true;
            Def.newAutoincCycled = true;
            continue;
        case rwNOCYCLED:
            Def.AutoincCycled = false;
            Def.newAutoincCycled = true;
            continue;
        default: break;
        }
        // A word that is no option may name the width of the counter, as a type name.
        const TQVLAdvancedFieldType named =
            Token.TokenType == tktReservedWord || Token.TokenType == tktString
                ? TypeOfName(UpperAscii(Token.Text))
                : aftUnknown;
        // A width is accepted while the type is still aftAutoInc. An option read as aftSmallint
        // turns it into aftAutoIncSmallint, and a further type name is then refused with 30294.
        if (named == aftUnknown || Def.FieldType != aftAutoInc)
            RaiseAtToken(30294, msg::SQLUnexpectedToken);
        const TQVLAdvancedFieldType width = AutoincOfType(named);
        if (width == aftUnknown) RaiseAtToken(30295, msg::DDLUnsupportedAutoincType);
        Def.FieldType = width;
    }
    GetNextToken();
}

// Leaves Token on the number, so the caller has to move on. A token that is no integer raises
// 30292, and one that does not fit 64 bits raises 30291.
int64_t TQVLDDLTableManipulation::ReadInt64Option() {
    ExpectNextToken(tsInt, 30292, msg::DDLIntegerExpected);
    int64_t value = 0;
    if (!TokenToInt64(Token.Text, value)) RaiseAtToken(30291, msg::DDLIntegerExpected);
    return value;
}

// ---- Column clauses ----------------------------------------------------------------------------

void TQVLDDLTableManipulation::ParseNullClause(TSQLFieldDef& Def) {
    if (IsKeyword(rwCONSTRAINT)) {
        const int32_t start = LLex->GetCurrentTokenNo();
        TToken next;
        bool found = false;
        if (LLex->LookNextToken(next)) {
            GetNextToken();
            // A word other than NOT or NULL right after CONSTRAINT is taken for the constraint's
            // name and passed.
            if (!IsKeyword(rwNOT) && !IsKeyword(rwNULL)) GetNextToken();
            found = IsKeyword(rwNOT) || IsKeyword(rwNULL);
        }
        if (!found) {
            // Going back to CONSTRAINT lets the caller pass it and read the rest as ordinary
            // clauses. In CONSTRAINT c PRIMARY KEY, the word c is passed over as unknown and
            // PRIMARY is then handled by its own case.
            LLex->SetCurrentTokenNo(start, Token);
            return;
        }
    }
    if (IsKeyword(rwNOT)) {
        ExpectNextToken(tsAny, 30161, msg::SQLUnexpectedEnd);
        if (Token.TokenType != tktReservedWord) RaiseAtToken(30237, msg::DDLNullAfterNotExpected);
        if (Token.ReservedWord != rwNULL) RaiseAtToken(2011, msg::DDLNotNullExpected);
        Def.Required = true;
    } else {
        Def.Required = false;
    }
    Def.newRequired = true;
}

void TQVLDDLTableManipulation::ParseDefaultClause(TSQLFieldDef& Def) {
    ExpectNextToken(tsAny, 30161, msg::SQLUnexpectedEnd);
    if (Def.newDefaultValue)
        throw EQVLException(30299, msg::DDLDefaultTwice, {WideToUtf8(Def.FieldName)});
    Def.newDefaultValue = true;
    // The column's type is already known here, because ParseFieldType runs before any clause.
    const TQVLBaseFieldType base = AdvancedFieldTypeToBaseFieldType(Def.FieldType);
    if (IsKeyword(rwNULL)) {
        // NULL is the whole default when the end, a comma, a parenthesis or a reserved word
        // follows. In DEFAULT NULL NOT NULL, the NOT is reserved, so the default is null and NOT
        // NULL is read as the next clause. Before anything else, NULL is taken as the start of an
        // expression.
        TToken next;
        if (!LLex->LookNextToken(next) || next.TokenType == tktComma ||
            next.TokenType == tktRightParenthesis || next.TokenType == tktReservedWord) {
            Def.DefaultValue.Clear(base);
            GetNextToken();
            return;
        }
    }
    // The expression is evaluated once, now, and its result is stored, not the expression: DEFAULT
    // 1 + 2 keeps the value 3.
    TQVLExpression expression(FDatabaseParams.Session, LParams);
    expression.FCaseInsensitive = FDatabaseParams.CaseInsensitive;
    expression.ParseForValueExpression(LLex);
    // The expression parser moved the lexer without touching Token; this brings the two back in
    // step for the caller's loop.
    GetCurrentToken();
    TQVLVariant* value = expression.GetValue(false);
    if (value == nullptr || value->GetIsNull()) {
        Def.DefaultValue.Clear(base);
        return;
    }
    Def.DefaultValue.Assign(value);
    // The stored default gets the column's base type, so an integer given for a text column is
    // kept as text. An unknown base type leaves the value as it was computed.
    if (base != bftUnknown && Def.DefaultValue.GetDataType() != base) Def.DefaultValue.Cast(base);
}

// MINVALUE n | NOMINVALUE, MAXVALUE n | NOMAXVALUE: the NO form clears the limit.
void TQVLDDLTableManipulation::ParseLimitClause(TReservedWord NoLimit, bool& Given,
                                                TQVLVariant& Limit) {
    // Set for the NO form as well, so that AssignAdvFieldDef passes the cleared limit on and
    // replaces one already there.
    Given = true;
    if (IsKeyword(NoLimit))
        Limit.Clear(bftSignedInt64);
    else
        Limit.SetAsInt64(ReadInt64Option());
    GetNextToken();
}

// Reads PRIMARY [KEY] and any run of DESC, ASC, NOCASE and CASE, where a later word overrides an
// earlier opposite. Ends on the first token that is none of these.
void TQVLDDLTableManipulation::ParseColumnPrimaryKey(TSQLFieldDef& Def) {
    TQVLIndexField field;
    field.FieldName = Def.FieldName;
    ExpectNextToken(tsAny, 30161, msg::SQLUnexpectedEnd);
    if (IsKeyword(rwKEY)) ExpectNextToken(tsAny, 30161, msg::SQLUnexpectedEnd);
    while (true) {
        if (IsKeyword(rwDESC))
            field.desc = true;
        else if (IsKeyword(rwASC))
            field.desc = false;
        else if (IsKeyword(rwNOCASE))
            field.nocase = true;
        else if (IsKeyword(rwCASE))
            field.nocase = false;
        else
            break;
        ExpectNextToken(tsAny, 30161, msg::SQLUnexpectedEnd);
    }
    // The same list serves the table constraint, so columns marked one by one together form one
    // key, in the order they were declared.
    PrimaryKeyFields.push_back(field);
    Def.PrimaryKey = true;
    Def.newPrimaryKey = true;
}

void TQVLDDLTableManipulation::ParseColumnUnique(TSQLFieldDef& Def) {
    Def.Unique = true;
    Def.newUnique = true;
    // Each name in this list gets an index of its own in AddUniqueIndexDefs; columns marked UNIQUE
    // are not combined.
    UniqueFields->Add(Def.FieldName);
    GetNextToken();
}

// ---- Table constraints -------------------------------------------------------------------------

bool TQVLDDLTableManipulation::ParseConstraintLead(TReservedWord Kind, WideString& Name) {
    const int32_t start = LLex->GetCurrentTokenNo();
    if (IsKeyword(rwCONSTRAINT)) {
        if (!GetNextToken()) {
            LLex->SetCurrentTokenNo(start, Token);
            return false;
        }
        // In CONSTRAINT PRIMARY KEY the kind follows at once, and no name is taken.
        if (!IsKeyword(Kind)) {
            Name = Token.Text;
            GetNextToken();
        }
        if (!IsKeyword(Kind)) {
            LLex->SetCurrentTokenNo(start, Token);
            return false;
        }
    }
    return IsKeyword(Kind);
}

bool TQVLDDLTableManipulation::ParsePrimaryKeyConstraint() {
    WideString constraintName;
    if (!ParseConstraintLead(rwPRIMARY, constraintName)) return false;
    GetNextToken();
    if (IsKeyword(rwKEY)) GetNextToken();
    WideString indexName;
    // The end of the command is let through here, so that the missing parenthesis is reported
    // below as 30327 and no empty token is taken for a name.
    if (Token.TokenType != tktNone && Token.TokenType != tktLeftParenthesis) {
        indexName = Token.Text;
        GetNextToken();
    }
    // The name after KEY wins over the one after CONSTRAINT: CONSTRAINT c PRIMARY KEY k (a) names
    // the index k. With neither, AddPrimaryIndexDef makes a name.
    if (!indexName.empty())
        PrimaryIndexName = indexName;
    else if (!constraintName.empty())
        PrimaryIndexName = constraintName;
    if (Token.TokenType != tktLeftParenthesis) RaiseAtToken(30327, msg::ParseLeftParenExpected);
    while (true) {
        NextOwn(tsNamesOrKeyword, 30244, msg::SQLFieldNameExpected);
        TQVLIndexField field;
        field.FieldName = Token.Text;
        GetNextToken();
        while (true) {
            if (IsKeyword(rwDESC))
                field.desc = true;
            else if (IsKeyword(rwASC))
                field.desc = false;
            else if (IsKeyword(rwNOCASE))
                field.nocase = true;
            else if (IsKeyword(rwCASE))
                field.nocase = false;
            else
                break;
            GetNextToken();
        }
        // After the options of a field just a comma or the closing parenthesis may stand. The test
        // comes before the push, so a faulty field is not added.
        if (!TokenIn(tsRightParenOrComma)) RaiseAtToken(30245, msg::DDLParenOrCommaExpected);
        PrimaryKeyFields.push_back(field);
        if (Token.TokenType == tktRightParenthesis) break;
    }
    GetNextToken();
    return true;
}

// Nothing is added to the foreign keys before FOREIGN is seen: a CONSTRAINT that leads to
// something else leaves the list as it was and the lexer back on CONSTRAINT.
bool TQVLDDLTableManipulation::ParseForeignKeyConstraint() {
    WideString name;
    if (!ParseConstraintLead(rwFOREIGN, name)) return false;
    if (!GetNextToken() || !IsKeyword(rwKEY)) RaiseTokenExpected(11467, "KEY");
    // The list is made with the first foreign key; a null list means the statement has none.
    if (FForeignKeyDefs == nullptr) FForeignKeyDefs = std::make_unique<TQVLForeignKeyDefs>();
    TQVLForeignKeyDef& key = *FForeignKeyDefs->AddForeignKeyDef();
    key.Name = name;
    GetNextToken();
    if (Token.TokenType != tktNone && Token.TokenType != tktLeftParenthesis) {
        // Replaces the name given after CONSTRAINT, by the same precedence as for the primary key.
        key.Name = Token.Text;
        GetNextToken();
    }
    if (Token.TokenType != tktLeftParenthesis) RaiseAtToken(11468, msg::ParseLeftParenExpected);
    WideString columns;
    while (true) {
        NextOwn(tsNames, 11469, msg::SQLFieldNameExpected);
        // Column names are kept in one string split by semicolons: (a, b) becomes "a;b".
        if (!columns.empty()) columns += u';';
        columns += Token.Text;
        NextOwn(tsRightParenOrComma, 11470, msg::DDLParenOrCommaExpected);
        if (Token.TokenType == tktRightParenthesis) break;
    }
    key.Columns = columns;
    if (!GetNextToken() || !IsKeyword(rwREFERENCES)) RaiseTokenExpected(11477, "REFERENCES");
    NextOwn(tsNames, 11478, msg::SQLTableNameExpected);
    key.ReferencedTableName = Token.Text;
    GetNextToken();
    if (IsKeyword(rwMATCH)) {
        GetNextToken();
        if (IsKeyword(rwFULL))
            key.MatchType = fkmtFull;
        else if (IsKeyword(rwPARTIAL))
            key.MatchType = fkmtPartial;
        else
            RaiseTokenExpected(11471, "FULL or PARTIAL");
        GetNextToken();
    }
    TReservedWord firstEvent = rwNone;
    // Takes at most two ON clauses, one for UPDATE and one for DELETE, in either order. An event
    // left out keeps the action the new definition started with.
    for (int32_t n = 0; n < 2 && IsKeyword(rwON); ++n) {
        GetNextToken();
        if (!IsKeyword(rwUPDATE) && !IsKeyword(rwDELETE))
            RaiseTokenExpected(11472, "UPDATE or DELETE");
        const TReservedWord event = Token.ReservedWord;
        // The second clause must name the other event: after ON DELETE, another ON DELETE raises
        // 11473 and asks for UPDATE.
        if (n == 1 && event == firstEvent)
            RaiseTokenExpected(11473, event == rwUPDATE ? "DELETE" : "UPDATE");
        firstEvent = event;
        const auto action = static_cast<TQVLForeignKeyAction>(ParseReferentialAction());
        if (event == rwUPDATE)
            key.UpdateAction = action;
        else
            key.DeleteAction = action;
    }
    return true;
}

// Starts on UPDATE or DELETE and ends on the token after the action, where the caller looks for
// another ON.
uint8_t TQVLDDLTableManipulation::ParseReferentialAction() {
    GetNextToken();
    // A starting value that is not returned: each branch below either sets the action or raises.
    TQVLForeignKeyAction action = fkaDefault;
    if (IsKeyword(rwCASCADE)) {
        action = fkaCascade;
    } else if (IsKeyword(rwSET)) {
        GetNextToken();
        if (IsKeyword(rwNULL))
            action = fkaSetNull;
        else if (IsKeyword(rwDEFAULT))
            action = fkaSetDefault;
        else
            RaiseTokenExpected(11474, "NULL or DEFAULT");
    } else if (IsKeyword(rwNO)) {
        GetNextToken();
        if (!IsKeyword(rwACTION)) RaiseTokenExpected(11475, "ACTION");
        action = fkaNoAction;
    } else {
        RaiseTokenExpected(11476, "CASCADE or SET or NO");
    }
    GetNextToken();
    return action;
}

// False, with the token unmoved, when there is no COMMENT. COMMENT NULL empties the comment, which
// is why the set of accepted tokens includes reserved words.
bool TQVLDDLTableManipulation::ParseTableComment() {
    if (!IsKeyword(rwCOMMENT)) return false;
    ExpectNextToken(tsNamesOrKeyword, 11963, msg::DDLTableCommentExpected);
    FComment = IsKeyword(rwNULL) ? WideString() : Token.Text;
    GetNextToken();
    return true;
}

// ---- Table definitions -------------------------------------------------------------------------

std::unique_ptr<TQVLTable> TQVLDDLTableManipulation::CreateTableDataset() {
    std::unique_ptr<TQVLTable> table = TQVLSQLCommand::CreateTableDataset();
    // Starts from empty definitions, so the table ends up with the parsed columns alone, in the
    // order they were written.
    table->ClearDefinitions();
    for (int32_t i = 0; i < SQLFieldDefs->GetCount(); ++i)
        AssignAdvFieldDef(*table->AdvFieldDefs().AddFieldDef(), *SQLFieldDefs->GetDef(i));
    return table;
}

// Copies the properties the statement gave, as told by the flags, and leaves the others as
// AdvFieldDef has them. A caller may therefore pass a definition that already holds values. The
// name has no flag and is always copied.
void TQVLDDLTableManipulation::AssignAdvFieldDef(TQVLAdvFieldDef& AdvFieldDef,
                                                 const TSQLFieldDef& Def) {
    AdvFieldDef.Name = Def.FieldName;
    if (Def.newFieldType) AdvFieldDef.DataType = Def.FieldType;
    if (Def.newLength) AdvFieldDef.Size = Def.Length;
    if (Def.newRequired) AdvFieldDef.Required = Def.Required;
    if (Def.newAutoincIncrement) AdvFieldDef.AutoincIncrement = Def.AutoincIncrement;
    // What INITIALVALUE stored as the last value becomes the initial value of the field
    // definition.
    if (Def.newAutoincLastValue) AdvFieldDef.AutoincInitialValue = Def.AutoincLastValue;
    if (Def.newAutoincMinValue) AdvFieldDef.AutoincMinValue = Def.AutoincMinValue;
    if (Def.newAutoincMaxValue) AdvFieldDef.AutoincMaxValue = Def.AutoincMaxValue;
    if (Def.newAutoincCycled) AdvFieldDef.AutoincCycled = Def.AutoincCycled;
    if (Def.newBlobBlockSize) AdvFieldDef.BlobBlockSize = Def.BlobBlockSize;
    if (Def.newBlobCompressionAlgorithm)
        AdvFieldDef.BlobCompressionAlgorithm =
            static_cast<TCompressionAlgorithm>(Def.BlobCompressionAlgorithm);
    if (Def.newBlobCompressionMode) AdvFieldDef.BlobCompressionMode = Def.BlobCompressionMode;
    if (Def.newDefaultValue) AdvFieldDef.DefaultValue().Assign(&Def.DefaultValue);
    if (Def.newMinValue) AdvFieldDef.MinValue().Assign(&Def.MinValue);
    if (Def.newMaxValue) AdvFieldDef.MaxValue().Assign(&Def.MaxValue);
}

namespace {

// Looks in both lists, because an index may be entered in either of them by the two methods below.
bool IndexNameTaken(TQVLTable& Table, const WideString& Name) {
    return Table.IndexDefs().IndexOf(Name) >= 0 || Table.RestructureIndexDefs().IndexOf(Name) >= 0;
}

} // namespace

// Turns the collected key fields into one primary index. A new table gets it in both index lists,
// an existing one in the restructure list alone. Without key fields nothing is added.
void TQVLDDLTableManipulation::AddPrimaryIndexDef(TQVLTable& Table, bool ForNewTable) {
    if (PrimaryKeyFields.empty()) return;
    WideString fields, descFields, caseInsFields;
    auto append = [](WideString& List, const WideString& Name) {
        if (!List.empty()) List += u';';
        List += Name;
    };
    // For key columns a and b the generated base name becomes "C_PK$a$b".
    WideString built = u"C_PK";
    for (const TQVLIndexField& f : PrimaryKeyFields) {
        append(fields, f.FieldName);
        // Fields with an option are listed a second time by name: (a, b DESC NOCASE) gives the
        // fields "a;b", the descending fields "b" and the case-insensitive fields "b".
        if (f.desc) append(descFields, f.FieldName);
        if (f.nocase) append(caseInsFields, f.FieldName);
        built += u"$" + f.FieldName;
    }
    WideString name = PrimaryIndexName;
    // A name from the statement is used as it stands; the test against existing indexes is made
    // for generated names only.
    if (name.empty()) {
        name = built;
        // Bounded: a name is drawn again only while an index of that name exists.
        for (int32_t attempt = 0; attempt < 1000; ++attempt) {
            // Each further attempt starts from the name just refused, not from the base name.
            // After 1000 attempts the last name is used.
            name = AnsiToWide(MakeUniqueName(WideToAnsi(name)));
            if (!IndexNameTaken(Table, name)) break;
        }
    }
    for (TIndexDefs* defs : {&Table.IndexDefs(), &Table.RestructureIndexDefs()}) {
        if (defs == &Table.IndexDefs() && !ForNewTable) continue;
        TIndexDef* def = defs->Add(name, fields, ixPrimary);
        def->DescFields = descFields;
        def->CaseInsFields = caseInsFields;
    }
}

// Adds one single-column unique index for each collected column, with the same choice of lists as
// for the primary index. These names are always generated.
void TQVLDDLTableManipulation::AddUniqueIndexDefs(TQVLTable& Table, bool ForNewTable) {
    for (int32_t i = 0; i < UniqueFields->Count(); ++i) {
        const WideString column = UniqueFields->GetStrings(i);
        const std::string built = WideToAnsi(u"C_Unique$" + column);
        WideString name;
        for (int32_t attempt = 0; attempt < 1000; ++attempt) {
            // Each attempt starts again from the base name, such as "C_Unique$a" for column a.
            name = AnsiToWide(MakeUniqueName(built));
            if (!IndexNameTaken(Table, name)) break;
        }
        if (ForNewTable) Table.IndexDefs().Add(name, column, ixUnique);
        // Added for new and existing tables alike, so IndexNameTaken sees this name when the next
        // column's index is named.
        Table.RestructureIndexDefs().Add(name, column, ixUnique);
    }
}

} // namespace qvl
