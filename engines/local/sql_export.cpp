/*
 * Turns the table or view behind one open cursor into SQL text, with a DROP if asked for, the
 * CREATE, the indexes and one INSERT per row. The entry function builds a short-lived TScript and
 * runs its Build, which appends to two strings of the caller. Foreign keys go to the second
 * string, so they can be placed after tables they may refer to. Structure is read from the
 * cursor's definition lists, while rows are read by moving the cursor itself, whose record buffer
 * and position are put back afterwards.
 */
#include "engines/local/sql_export.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "codec/compression.h"
#include "core/constants.h"
#include "core/field_types.h"
#include "core/reserved_words.h"
#include "core/variant.h"
#include "platform/datetime.h"
#include "platform/exception.h"
#include "storage/schema/constraint_def.h"
#include "storage/schema/constraint_defs.h"
#include "storage/schema/record_buffer.h"
#include "storage/session/cursor.h"

namespace qvl {

namespace {

// A plain array, not a string object. Two arrays cannot be added with +, so the code below wraps a
// literal in WideString before adding this.
constexpr char16_t CRLF[] = u"\r\n";

// The text of a reserved word as the table holds it.
WideString RW(TReservedWord Word) {
    return GetReservedWordText(Word);
}

// Widens byte by byte without decoding, so it suits only ASCII text such as digits, type names and
// MIME64-style words.
WideString Ascii(std::string_view Text) {
    return WideString(Text.begin(), Text.end());
}

WideString Number(int64_t Value) {
    return Ascii(std::to_string(Value));
}

// The shortest text that reads back to the same value; "." as the decimal separator whatever
// the process's settings.
template <typename T> WideString FloatText(T Value) {
    // NaN has no numeric literal here and to_chars would write "nan", so it becomes NULL.
    if (std::isnan(Value)) return u"NULL";
    char buffer[64];
    // to_chars adds no terminating zero, so the length comes from the returned pointer. The
    // shortest form of a double needs at most 24 characters, as in -2.2250738585072014e-308.
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), Value);
    return Ascii(std::string_view(buffer, static_cast<size_t>(result.ptr - buffer)));
}

// Makes a string literal by doubling each quote inside it: it's becomes 'it''s', and empty text
// becomes ''.
WideString Quoted(const WideString& Text) {
    WideString out;
    out.reserve(Text.size() + 2);
    out += u'\'';
    for (const char16_t c : Text) {
        out += c;
        if (c == u'\'') out += u'\'';
    }
    out += u'\'';
    return out;
}

// Holds references to the cursor and the options, so both must outlive it. Object is the name as
// statements on this table or view write it, prepared once in the constructor.
class TScript {
public:
    TScript(TQVLCursor& Cursor, const TQVLSQLExportOptions& Options) : C(Cursor), O(Options) {
        const WideString& name = C.FIsView ? C.FViewName : C.FTableName;
        Object = Name(name);
        // The MEMORY word becomes part of Object, so every statement that names the table carries
        // it. With brackets on, an in-memory table T reads MEMORY [T] in its CREATE, ALTER, INSERT
        // and index statements alike.
        if (C.FInMemory && !C.FIsView) Object = RW(rwMEMORY) + u" " + Object;
    }

    // ExportForeignKeys has an effect only together with ExportStructure. Indexes come before the
    // rows, and the text of earlier tables in Result is kept.
    void Build(WideString& Result, WideString& ForeignKeys) {
        if (O.ExportStructure) {
            if (O.AddDropTableCommand)
                Result += RW(rwDROP) + u" " + RW(C.FIsView ? rwVIEW : rwTABLE) + u" " + Object +
                          u" " + RW(rwCASCADE) + u";" + CRLF;
            // Puts a blank line between this CREATE and whatever precedes it, be it the DROP just
            // written or the text of an earlier table. A script that starts with the CREATE gets
            // none.
            if (!Result.empty()) Result += CRLF;
            if (C.FIsView)
                CreateView(Result);
            else
                CreateTable(Result);
            if (O.ExportForeignKeys && !C.FIsView) {
                WideString keys;
                ForeignKeyStatements(keys);
                // ForeignKeyStatements leaves its last statement without a line break, so the
                // break is added here before the next table's keys.
                if (!ForeignKeys.empty())
                    ForeignKeys += CRLF + keys;
                else
                    ForeignKeys = keys;
            }
        }
        // A view ends here: ExportIndexes and ExportData do nothing for it.
        if (C.FIsView) return;
        if (O.ExportIndexes) Indexes(Result);
        if (O.ExportData) Inserts(Result);
    }

private:
    WideString Name(const WideString& Text) const {
        return O.UseBracketsForNames ? u"[" + Text + u"]" : Text;
    }

    // A value of a definition or a row: NULL, TODATE for dates and times, quoted text, numbers.
    WideString ValueText(const TQVLVariant& V) const {
        // Tested first, so that the conversions below run only on values that are present.
        if (V.GetIsNull()) return RW(rwNULL);
        const TQVLBaseFieldType type = V.GetDataType();
        if (IsDateTimeBaseType(type)) {
            const double value = V.GetAsTDateTime();
            int year, month, day, hour, minute, second, ms;
            DecodeDate(value, year, month, day);
            DecodeTime(value, hour, minute, second, ms);
            // The parts are written without leading zeros, which the mask that follows them has to
            // match. 5 March 2024, 14:07:09.030 gives '3/5/2024 14:7:9:30'. Month comes before day
            // in both the value and the mask.
            return RW(rwTODATE) + u"('" + Number(month) + u"/" + Number(day) + u"/" + Number(year) +
                   u" " + Number(hour) + u":" + Number(minute) + u":" + Number(second) + u":" +
                   Number(ms) + u"','M/D/YYYY H24:N:S:Z')";
        }
        if (IsStringOrClobBaseType(type) || type == bftBytes || type == bftVarBytes)
            return Quoted(V.GetAsWideString());
        // Each float type is fetched at its own precision, because the shortest text depends on
        // it. A single holding 0.1 gives 0.1, but widened to double first it would give
        // 0.10000000149011612.
        switch (type) {
        case bftSingle:
            return FloatText(V.GetAsSingle());
        case bftDouble:
            return FloatText(V.GetAsDouble());
        case bftCurrency:
            return FloatText(V.GetAsCurrency());
        case bftExtended:
            return FloatText(V.GetAsExtended());
        default:
            break;
        }
        if (IsIntegerBaseType(type)) return Number(V.GetAsInt64());
        // Types not handled above are written bare, so their text must stand as a literal without
        // quotes.
        return V.GetAsWideString();
    }

    void CreateTable(WideString& R) {
        R += RW(rwCREATE) + u" " + RW(rwTABLE) + u" " + Object + u" (" + CRLF;
        for (int32_t i = 0; i < C.FFieldDefs.Count(); ++i) {
            if (i > 0) R += WideString(u",") + CRLF;
            R += u"\t";
            FieldDefinition(*C.FFieldDefs.GetDef(i), R);
        }
        for (int32_t i = 0; i < C.FIndexDefs.Count(); ++i) {
            const TQVLIndexDef& index = *C.FIndexDefs.GetIndexDef(i);
            // Only the first primary index is written, as a clause of the CREATE TABLE. Indexes
            // skips primary ones, so the key is not created twice.
            if (!index.FPrimary) continue;
            R += WideString(u",") + CRLF + RW(rwPRIMARY) + u" " + RW(rwKEY) + u" " +
                 Name(index.GetName()) + u" (";
            for (int32_t c = 0; c < index.GetColumnCount(); ++c) {
                if (c > 0) R += u", ";
                IndexColumn(index.GetIndexColumn(c), R);
            }
            R += u")";
            break;
        }
        R += CRLF + WideString(u")");
        // Also ends the statement: Comment writes the semicolon even when there is no comment
        // text.
        Comment(R);
    }

    void CreateView(WideString& R) {
        R += RW(rwCREATE) + u" " + RW(rwVIEW) + u" " + Object + u" ";
        // The column list is stored as one ready text and goes in unchanged, without Name adding
        // brackets. When it is empty the parentheses are left out too.
        if (!C.FViewColumns.empty()) R += u"(" + C.FViewColumns + u") ";
        R += RW(rwAS) + CRLF + C.FViewSelect + CRLF;
        if (C.FIsViewWithCheckOption) R += RW(rwWITH) + u" " + RW(rwCHECK) + u" " + RW(rwOPTION);
        Comment(R);
    }

    // Closes a CREATE statement, so it must be the last call of CreateTable and CreateView.
    void Comment(WideString& R) {
        if (!C.FComment.empty()) R += u" " + RW(rwCOMMENT) + u" " + Quoted(C.FComment);
        R += WideString(u";") + CRLF;
    }

    void IndexColumn(const TQVLIndexColumn& Column, WideString& R) {
        R += Name(Column.GetFieldName());
        if (Column.FDescending) R += u" " + RW(rwDESC);
        if (Column.FCaseInsensitive) R += u" " + RW(rwNOCASE);
    }

    // Writes one column: name, type, BLOB settings, default, then the NOT NULL and range
    // constraints in the order the table lists them.
    void FieldDefinition(const TQVLFieldDef& F, WideString& R) {
        R += Name(F.GetName());
        const TQVLAdvancedFieldType type = F.FAdvancedFieldType;
        const WideString typeName = Ascii(AdvancedFieldTypeToSqlName(type));
        if (IsAutoIncAdvancedType(type)) {
            R += u" " + RW(rwAUTOINC) + u" (" + typeName + u" " + RW(rwINITIALVALUE) + u" " +
                 Number(F.FAutoincInitialValue) + u" " + RW(rwINCREMENT) + u" " +
                 Number(F.FAutoincIncrement) + u" ";
            // The limits use marker values: a minimum of 0 is written as NOMINVALUE, and a maximum
            // of 9223372036854775807, the largest int64, as NOMAXVALUE. Other limits are written
            // as numbers.
            R += F.FAutoincMinValue != 0 ? RW(rwMINVALUE) + u" " + Number(F.FAutoincMinValue)
                                         : RW(rwNOMINVALUE);
            R += u" ";
            R += F.FAutoincMaxValue == std::numeric_limits<int64_t>::max()
                     ? RW(rwNOMAXVALUE)
                     : RW(rwMAXVALUE) + u" " + Number(F.FAutoincMaxValue);
            R += u" " + RW(F.FAutoincCycled ? rwCYCLED : rwNOCYCLED) + u")";
        } else {
            R += u" " + typeName;
            // Only string and byte types carry a length; for other types the name alone is enough.
            if (IsStringType(type) || IsBytesAdvancedType(type))
                R += u" (" + Number(F.FFieldSize) + u")";
        }
        if (IsBLOBAdvancedType(type)) {
            std::string algorithm;
            GetCompressionAlgorithmName(F.FBLOBCompressionAlgorithm, algorithm);
            R += u" " + RW(rwBLOBBLOCKSIZE) + u" " + Number(F.FBLOBBlockSize) + u" " +
                 RW(rwBLOBCOMPRESSIONALGORITHM) + u" " + Ascii(algorithm) + u" " +
                 RW(rwBLOBCOMPRESSIONMODE) + u" " + Number(F.FBLOBCompressionMode);
        }
        // A missing default object and one that holds null both mean that no DEFAULT clause is
        // written.
        if (F.FDefaultValue != nullptr && !F.FDefaultValue->GetIsNull())
            R += u" " + RW(rwDEFAULT) + u" " + ValueText(*F.FDefaultValue);
        // Constraints are kept per table, not per column, so the whole list is searched for each
        // field by name, ignoring case. The constraint type is tested before each static_cast,
        // which does no check of its own.
        const WideString upper = WideUpper(F.GetName());
        for (int32_t i = 0; i < C.FConstraintDefs.Count(); ++i) {
            const TQVLConstraintDef* def = C.FConstraintDefs.GetDef(i);
            if (def->FConstraintType == ctNotNull) {
                const auto* nn = static_cast<const TQVLConstraintDefNotNull*>(def);
                if (WideUpper(nn->FColumnName) == upper) R += u" " + RW(rwNOT) + u" " + RW(rwNULL);
            } else if (def->FConstraintType == ctCheck) {
                const auto* check = static_cast<const TQVLConstraintDefCheck*>(def);
                if (WideUpper(check->FColumnName) != upper) continue;
                // Either bound may be absent, and each is written on its own. A check with minimum
                // 1 and no maximum gives just MINVALUE 1.
                if (check->FMinValue != nullptr && !check->FMinValue->GetIsNull())
                    R += u" " + RW(rwMINVALUE) + u" " + ValueText(*check->FMinValue);
                if (check->FMaxValue != nullptr && !check->FMaxValue->GetIsNull())
                    R += u" " + RW(rwMAXVALUE) + u" " + ValueText(*check->FMaxValue);
            }
        }
    }

    static void ActionWords(TQVLConstraintForeignKeyAction Action, WideString& Words) {
        switch (Action) {
        case cfkaCascade:
            Words = RW(rwCASCADE);
            break;
        case cfkaSetNull:
            Words = RW(rwSET) + u" " + RW(rwNULL);
            break;
        case cfkaSetDefault:
            Words = RW(rwSET) + u" " + RW(rwDEFAULT);
            break;
        case cfkaNoAction:
            Words = RW(rwNO) + u" " + RW(rwACTION);
            break;
        default:
            // Words is reused for the delete and the update action. Clearing it keeps the delete
            // action's words from being repeated for an update action not known here, and empty
            // words make the caller leave the clause out.
            Words.clear();
            break;
        }
    }

    void ForeignKeyStatements(WideString& R) {
        bool first = true;
        for (int32_t i = 0; i < C.FConstraintDefs.Count(); ++i) {
            const TQVLConstraintDef* def = C.FConstraintDefs.GetDef(i);
            if (def->FConstraintType != ctFK) continue;
            const auto* fk = static_cast<const TQVLConstraintDefForeignKeyAction*>(def);
            // The break goes before each statement but the first, so the text ends at a semicolon
            // and Build decides what follows.
            if (!first) R += CRLF;
            first = false;
            R += RW(rwALTER) + u" " + RW(rwTABLE) + u" " + Object + u" " + RW(rwADD) + u" " +
                 RW(rwFOREIGN) + u" " + RW(rwKEY) + u" " + Name(fk->GetName()) + u" (";
            for (size_t c = 0; c < fk->Columns.size(); ++c) {
                if (c > 0) R += u", ";
                R += Name(fk->Columns[c].ColumnName);
            }
            R += u") " + RW(rwREFERENCES) + u" " + Name(fk->FReferencedTableName) + u" ";
            // Any other match type adds no MATCH clause.
            if (fk->FMatchType == cfkmtFull)
                R += RW(rwMATCH) + u" " + RW(rwFULL) + u" ";
            else if (fk->FMatchType == cfkmtPartial)
                R += RW(rwMATCH) + u" " + RW(rwPARTIAL) + u" ";
            WideString words;
            ActionWords(fk->FDeleteAction, words);
            if (!words.empty()) R += RW(rwON) + u" " + RW(rwDELETE) + u" " + words;
            ActionWords(fk->FUpdateAction, words);
            if (!words.empty()) R += u" " + RW(rwON) + u" " + RW(rwUPDATE) + u" " + words;
            R += u";";
        }
    }

    void Indexes(WideString& R) {
        for (int32_t i = 0; i < C.FIndexDefs.Count(); ++i) {
            const TQVLIndexDef& index = *C.FIndexDefs.GetIndexDef(i);
            if (index.FPrimary) continue;
            // The DROP names the index through its table, as Object.Index, and uses IF EXISTS so
            // that the script also runs where the index is not there yet.
            if (O.AddDropIndexCommand)
                R += RW(rwDROP) + u" " + RW(rwINDEX) + u" " + RW(rwIF) + u" " + RW(rwEXISTS) +
                     u" " + Object + u"." + Name(index.GetName()) + u";" + CRLF;
            R += RW(rwCREATE) + u" " + (index.FUnique ? RW(rwUNIQUE) + u" " : WideString()) +
                 RW(rwINDEX) + u" " + Name(index.GetName()) + u" " + RW(rwON) + u" " + Object +
                 u" (" + CRLF;
            for (int32_t c = 0; c < index.GetColumnCount(); ++c) {
                if (c > 0) R += WideString(u",") + CRLF;
                R += u"\t";
                IndexColumn(index.GetIndexColumn(c), R);
            }
            R += CRLF + WideString(u");") + CRLF;
        }
    }

    WideString BLOBText(int32_t FieldNo) {
        TQVLStream* stream = C.InternalCreateBlobStream(false, FieldNo, bomRead);
        // Closes the BLOB on every way out, including the size error and a failed read. The
        // closing runs inside Quietly because an exception that leaves a destructor ends the
        // program. It is declared after the stream is opened, so a failed open closes nothing.
        struct TClose {
            TQVLCursor& Cursor;
            int32_t FieldNo;
            ~TClose() {
                Quietly([&] { Cursor.InternalCloseBLOB(FieldNo); });
            }
        } close{C, FieldNo};
        const int64_t size = stream->GetSize();
        // An empty BLOB is written as NULL, the same as a field whose null bit is set.
        if (size <= 0) return RW(rwNULL);
        // Reading and encoding take a 32-bit length, so more than 2147483647 bytes raises an error
        // instead of being cut by the casts below.
        if (size > std::numeric_limits<int32_t>::max()) throw ERangeError();
        std::vector<uint8_t> bytes(static_cast<size_t>(size));
        stream->SetPosition(0);
        stream->ReadBuffer(bytes.data(), static_cast<int32_t>(size));
        std::u16string text;
        EncodeMIME64(bytes.data(), static_cast<int32_t>(size), text);
        // The encoded text holds no quote characters, so it needs no doubling through Quoted.
        return RW(rwTOBLOB) + u" ('" + text + u"'," + RW(rwMIME64) + u")";
    }

    void Inserts(WideString& R) {
        const TQVLFieldDefs& fields = C.FFieldDefs;
        std::vector<bool> exported(static_cast<size_t>(fields.Count()));
        bool blobs = false;
        for (int32_t i = 0; i < fields.Count(); ++i) {
            const bool blob = IsBLOBBaseType(fields.GetDef(i)->FBaseFieldType);
            blobs = blobs || blob;
            exported[static_cast<size_t>(i)] = O.ExportBLOBFields || !blob;
        }
        WideString head = RW(rwINSERT) + u" " + RW(rwINTO) + u" " + Object + u" ";
        // Values are matched to columns by position, so a column list is needed once BLOB fields
        // are left out. For Id, Photo (a BLOB) and Name, the head names Id and Name. When every
        // field is exported the list is omitted.
        if (!O.ExportBLOBFields && blobs) {
            head += u"(";
            bool first = true;
            for (int32_t i = 0; i < fields.Count(); ++i) {
                if (!exported[static_cast<size_t>(i)]) continue;
                if (!first) head += u", ";
                first = false;
                head += Name(fields.GetDef(i)->GetName());
            }
            head += u") ";
        }
        head += RW(rwVALUES) + u" (" + CRLF;

        C.ClearBLOBStreams(false);
        uint8_t* savedBuffer = C.FCurrentRecordBuffer;
        uint8_t* position = C.SavePosition();
        uint8_t* buffer = nullptr;
        // The cursor gets its own buffer back before its position is restored, and the private
        // buffer is freed last, when the cursor no longer points to it. The null test covers a
        // failed allocation.
        auto restore = [&] {
            C.FCurrentRecordBuffer = savedBuffer;
            C.RestorePosition(position);
            Quietly([&] { C.FreePosition(position); });
            if (buffer != nullptr) Quietly([&] { C.FreeRecordBuffer(buffer); });
        };
        try {
            buffer = C.AllocateRecordBuffer();
            C.FCurrentRecordBuffer = buffer;
            // The first row is also fetched with grmNext, so InternalFirst has to leave the cursor
            // ahead of it.
            C.InternalFirst();
            TQVLVariant value;
            while (C.GetRecordBuffer(grmNext) == grrOK) {
                R += head;
                bool first = true;
                for (int32_t i = 0; i < fields.Count(); ++i) {
                    if (!exported[static_cast<size_t>(i)]) continue;
                    if (!first) R += WideString(u",") + CRLF;
                    first = false;
                    R += u"\t";
                    if (IsBLOBBaseType(fields.GetDef(i)->FBaseFieldType)) {
                        // The null bit is read from the buffer just filled, the one the cursor now
                        // uses as its current record. A BLOB stream is opened only for a field
                        // that is not null.
                        R += IsNullBitSet(buffer, i) ? RW(rwNULL) : BLOBText(i);
                    } else {
                        C.GetFieldValue(value, i, true, true);
                        R += ValueText(value);
                    }
                }
                R += CRLF + WideString(u");") + CRLF;
            }
        } catch (...) {
            // Puts the cursor back before the exception goes on. INSERT text already appended to R
            // stays there.
            restore();
            throw;
        }
        restore();
    }

    TQVLCursor& C;
    const TQVLSQLExportOptions& O;
    WideString Object;
};

} // namespace

// Appends to both strings and clears neither, so one pair can collect many tables. The cursor must
// already be open with its definitions loaded.
void ExportTableToSQLScript(TQVLCursor& Cursor, WideString& Result, WideString& ForeignKeys,
                            const TQVLSQLExportOptions& Options) {
    TScript(Cursor, Options).Build(Result, ForeignKeys);
}

} // namespace qvl
