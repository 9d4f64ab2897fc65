// Hand-built expression trees over a small in-memory cursor, for the node tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/memory_stream.h"
#include "core/qvl_exception.h"
#include "platform/exception.h"
#include "core/variant.h"
#include "sqlexpr/expr_arithmetic_nodes.h"
#include "sqlexpr/expr_comparison_nodes.h"
#include "sqlexpr/expr_function_nodes.h"
#include "sqlexpr/expr_leaf_nodes.h"
#include "sqlexpr/expr_logic_nodes.h"
#include "sqlexpr/expr_string_nodes.h"
#include "storage/engine_test_stubs.h"
#include "storage/schema/record_buffer.h"

namespace qvl::testkit {

// A cursor with fields of the test's choosing in the local engine's record layout. BLOB values
// are read from Blobs by physical field number.
class ExprTestCursor : public StubCursor {
public:
    // Describes one column for Define. Size matters for the string types; the tests pass 0 for
    // integers and memos.
    struct FieldSpec {
        const char16_t* Name;
        TQVLAdvancedFieldType Type;
        int32_t Size;
    };

    // Appends the columns in the given order, and that order gives the field numbers used by
    // SetInt, SetText and Blobs. Must run before NewRow, which takes its buffer size from the
    // layout computed here.
    void Define(std::initializer_list<FieldSpec> Fields) {
        for (const FieldSpec& f : Fields) {
            TQVLFieldDef* def = FFieldDefs.AddCreated();
            def->SetName(f.Name);
            def->SetFieldDefDataType(f.Type, f.Size);
        }
        // Runs after the loop because the offsets depend on the complete list of columns.
        InternalInitFieldDefs();
        FIsOpen = true;
    }

    // Lays the record out as the fields, followed by one area shared by bookmark and key. If the
    // fields end at byte 40, FBookmarkOffset and FKeyOffset are both 40 and a row takes 40 +
    // RecordBookmarkSize bytes.
    void InternalInitFieldDefs() override {
        // Must come first: the offset and size read below are results of this calculation.
        FFieldDefs.RecalcFieldOffsets();
        FFieldValuesOffset = FFieldDefs.Count() > 0 ? FFieldDefs.GetDef(0)->FMemoryOffset : 0;
        FBookmarkOffset = FKeyOffset = FFieldDefs.GetMemoryRecordBufferSize();
        FKeyBufferSize = FKeyOffset + KeyStateSize;
        // No space is reserved for calculated fields, so their offset equals the end of the
        // record.
        FRecordSize = FRecordBufferSize = FCalculatedFieldsOffset = FKeyOffset + RecordBookmarkSize;
        FVisibleFieldDefs.Assign(FFieldDefs);
        // Visible and physical fields correspond one to one, so a test can use the same number for
        // both.
        for (int32_t i = 0; i < FVisibleFieldDefs.Count(); ++i)
            FVisibleFieldDefs.GetDef(i)->FFieldNoReference = i;
    }

    // A record buffer with every field NULL.
    std::vector<uint8_t> NewRow() {
        // Uses FRecordBufferSize, which Define has to have set. The caller owns the buffer and
        // must keep it alive as long as nodes point into it.
        std::vector<uint8_t> row(static_cast<size_t>(FRecordBufferSize), 0);
        InternalInitRecord(row.data(), false);
        return row;
    }
    void SetInt(std::vector<uint8_t>& Row, int32_t FieldNo, int32_t Value) {
        TQVLVariant v;
        v.SetAsInteger(Value);
        // The row is passed explicitly, so a test can fill several rows of one cursor
        // independently.
        SetFieldValue(v, FieldNo, true, Row.data());
    }
    void SetText(std::vector<uint8_t>& Row, int32_t FieldNo, const std::string& Value) {
        TQVLVariant v;
        v.SetAsString(Value);
        SetFieldValue(v, FieldNo, true, Row.data());
    }

    std::map<int32_t, std::string> Blobs;
    // Set by a test to make opening a BLOB fail with a null stream.
    bool FailBlobRead = false;
    // Holds one stream at a time; opening another BLOB frees the one before.
    std::unique_ptr<TQVLMemoryStream> OpenBlob;
    // The stream stays owned by the cursor: the returned pointer is valid until InternalCloseBLOB
    // or the next open. It works on a copy of the bytes, so writing to it does not change Blobs.
    TQVLStream* InternalCreateBlobStream(bool, int32_t FieldNo, TQVLBLOBOpenMode) override {
        if (FailBlobRead) return nullptr;
        OpenBlob = std::make_unique<TQVLMemoryStream>();
        // A field without an entry gets an empty one here and reads as an empty stream, not as a
        // failure.
        const std::string& bytes = Blobs[FieldNo];
        if (!bytes.empty()) OpenBlob->Write(bytes.data(), static_cast<int32_t>(bytes.size()));
        // Writing left the position at the end, after 10 bytes for "hello memo"; without going
        // back a reader would get nothing.
        OpenBlob->Seek(0, soBeginning);
        return OpenBlob.get();
    }
    void InternalCloseBLOB(int32_t) override { OpenBlob.reset(); }
};

// ---- Leaves -----------------------------------------------------------------------------------

inline TQVLExprNodeConst* Int(int32_t V) {
    // Like the other makers here, it returns a raw node that nobody owns yet. The caller must hand
    // it to a parent node or a smart pointer.
    auto* n = new TQVLExprNodeConst(nullptr, false, false);
    n->Value.SetAsInteger(V);
    return n;
}
inline TQVLExprNodeConst* Int64(int64_t V) {
    auto* n = new TQVLExprNodeConst(nullptr, false, false);
    n->Value.SetAsInt64(V);
    return n;
}
// Text constants keep their terminator, so that the empty text is a value, not NULL.
inline TQVLExprNodeConst* Str(const std::string& S) {
    auto* n = new TQVLExprNodeConst(nullptr, false, false);
    // The extra byte is the terminator that c_str guarantees. The empty text is thus passed with
    // size 1 instead of 0.
    n->Value.SetData(S.c_str(), static_cast<int32_t>(S.size() + 1), bftVarchar);
    return n;
}
inline TQVLExprNodeConst* WStr(const std::u16string& S) {
    auto* n = new TQVLExprNodeConst(nullptr, false, false);
    // The size is in bytes: two characters and the terminator make (2 + 1) * 2 = 6.
    n->Value.SetData(S.c_str(), static_cast<int32_t>((S.size() + 1) * 2), bftWideVarchar);
    return n;
}
inline TQVLExprNodeConst* Bool(bool B) {
    auto* n = new TQVLExprNodeConst(nullptr, false, false);
    n->Value.SetAsBoolean(B);
    return n;
}
inline TQVLExprNodeConst* Null(TQVLBaseFieldType T = bftSignedInt32) {
    auto* n = new TQVLExprNodeConst(nullptr, false, false);
    // The NULL still carries a type, which lets a test tell a NULL text from a NULL integer.
    n->Value.Clear(T);
    return n;
}
inline TQVLExprNodeField* Field(TQVLCursor* C, const std::u16string& Name) {
    // The cursor is not handed over; the tests keep it on the stack, so it must outlive the node.
    return new TQVLExprNodeField(nullptr, C, Name, u"");
}

// ---- Inner nodes ------------------------------------------------------------------------------

// A comparison; 3VL on unless asked otherwise.
inline TQVLExprNodeComparison* Cmp(TQVLDataOperator Op, TQVLExprNode* A, TQVLExprNode* B,
                                   bool ThreeValued = true, bool CaseInsensitive = false) {
    return new TQVLExprNodeComparison(nullptr, Op, A, B, ThreeValued, CaseInsensitive, false);
}
inline TQVLExprNodeBoolean* Logic(TQVLDataOperator Op, std::initializer_list<TQVLExprNode*> Nodes,
                                  bool CaseInsensitive = false) {
    auto* n = new TQVLExprNodeBoolean(nullptr, Op, CaseInsensitive, false);
    for (TQVLExprNode* c : Nodes)
        n->AddChild(std::unique_ptr<TQVLExprNode>(c));
    return n;
}
// Takes raw pointers because the elements of an initializer list are const, and a unique_ptr could
// not be moved out of it.
inline TQVLOwnedExprNodes Owned(std::initializer_list<TQVLExprNode*> Nodes) {
    TQVLOwnedExprNodes list;
    for (TQVLExprNode* c : Nodes)
        list.emplace_back(c);
    return list;
}
inline TQVLExprNodeCoalesceFunction* Coalesce(std::initializer_list<TQVLExprNode*> Nodes) {
    return new TQVLExprNodeCoalesceFunction(nullptr, Owned(Nodes));
}
inline TQVLExprNodeCase* Case(bool Simple, int32_t NumWhen,
                              std::initializer_list<TQVLExprNode*> Nodes) {
    return new TQVLExprNodeCase(nullptr, Simple, NumWhen, Owned(Nodes));
}
inline TQVLExprNodeNullIfFunction* NullIf(TQVLExprNode* A, TQVLExprNode* B) {
    return new TQVLExprNodeNullIfFunction(nullptr, doNULLIFFUNCTION, A, B);
}
// Without B the node is built with a null second operand, the form with one argument.
inline TQVLExprNodeIsNullFunction* IsNullFn(TQVLExprNode* A, TQVLExprNode* B = nullptr) {
    return new TQVLExprNodeIsNullFunction(nullptr, doISNULLFUNCTION, A, B);
}

inline TQVLExprNodeConst* Dbl(double V) {
    auto* n = new TQVLExprNodeConst(nullptr, false, false);
    n->Value.SetAsDouble(V);
    return n;
}
// A date-time constant from a host date-time.
inline TQVLExprNodeConst* DateTimeConst(double V, TQVLBaseFieldType T = bftDateTime) {
    auto* n = new TQVLExprNodeConst(nullptr, false, false);
    // Clear has to precede the assignment: it sets the wanted type and empties the value, so run
    // afterwards it would wipe the date.
    n->Value.Clear(T);
    n->Value.SetAsTDateTime(V);
    return n;
}
// Moves the nodes into n in list order and returns n with its concrete type, so that callers can
// still use members of the derived node.
template <typename N> inline N* WithChildren(N* n, std::initializer_list<TQVLExprNode*> Nodes) {
    for (TQVLExprNode* c : Nodes)
        n->AddChild(std::unique_ptr<TQVLExprNode>(c));
    return n;
}
inline TQVLExprNodeArithmetic* Arith(TQVLDataOperator Op,
                                     std::initializer_list<TQVLExprNode*> Nodes) {
    return WithChildren(new TQVLExprNodeArithmetic(nullptr, Op, nullptr), Nodes);
}
// The children stand in the order in which the node expects its arguments. For TRIM with two
// children that is the trim character first, then the text. Trim has no effect on which children
// are added.
inline TQVLExprNodeStringFunction* StrFn(TQVLDataOperator Op,
                                         std::initializer_list<TQVLExprNode*> Nodes,
                                         TQVLTrimType Trim = attBoth) {
    return WithChildren(
        new TQVLExprNodeStringFunction(nullptr, Op, nullptr, nullptr, Trim, false, false), Nodes);
}
inline TQVLExprNodeDateFunction* DateFn(TQVLDataOperator Op, TQVLExprNode* Node,
                                        const std::u16string& Pattern = u"") {
    return new TQVLExprNodeDateFunction(nullptr, Op, Node, Pattern);
}

// The value of a node as text: "NULL", "1"/"0" for a Boolean, else the value's text.
inline std::string ValueText(TQVLExprNode& Node) {
    const TQVLVariant& v = *Node.GetDataValue();
    // NULL is tested before the type, so a NULL Boolean gives "NULL" and not "0".
    if (v.GetIsNull()) return "NULL";
    if (v.GetDataType() == bftLogical) return v.GetAsBoolean() ? "1" : "0";
    return v.GetAsString();
}

// The value text of a node, or its failure in brackets: the native code of an EQVLException,
// else the name of the run-time error class.
inline std::string Outcome(TQVLExprNode& Node) {
    // Turns a failure into text, so that one table column can hold values and errors alike.
    // Handlers are tried from top to bottom, which is why the general std::exception stands last:
    // placed earlier, it would hide the specific classes derived from it.
    try {
        return ValueText(Node);
    } catch (const EQVLException& e) {
        return "[" + std::to_string(e.NativeError()) + "]";
    } catch (const EIntOverflow&) {
        return "[intoverflow]";
    } catch (const ERangeError&) {
        return "[range]";
    } catch (const EConvertError&) {
        return "[convert]";
    } catch (const std::exception& e) {
        return std::string("[other: ") + e.what() + "]";
    }
}

} // namespace qvl::testkit
