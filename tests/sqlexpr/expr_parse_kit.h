// Parsing helpers for the parser and expression tests: a text parsed into an expression, the
// shape of a tree as text, and the native code a parse raises.
#pragma once

#include <memory>
#include <string>

#include "sqlexpr/expr_aggregate_nodes.h"
#include "sqlexpr/expression.h"
#include "sqlexpr/expr_test_kit.h"

namespace qvl::testkit {

inline std::u16string W(const std::string& s) {
    return Utf8ToWide(s);
}

// Text as one search condition, its fields bound to Cursor when one is given.
inline std::unique_ptr<TQVLExpression> ParseText(const std::string& Text,
                                                 TQVLCursor* Cursor = nullptr) {
    TQVLLexer lexer(W(Text), nullptr);
    if (!lexer.GetNextCommand()) throw EQVLException(30119, "Blank SQL command");
    auto e = std::make_unique<TQVLExpression>(nullptr, nullptr);
    e->LCursor = Cursor;
    e->ParseForBooleanExpression(&lexer);
    e->LLex = nullptr;
    return e;
}

// 0 when Text parses; else the native code raised.
inline int32_t ParseCode(const std::string& Text, TQVLCursor* Cursor = nullptr) {
    try {
        ParseText(Text, Cursor);
        return 0;
    } catch (const EQVLException& e) {
        return e.NativeError();
    }
}

inline std::string ParseMessage(const std::string& Text) {
    try {
        ParseText(Text);
        return "";
    } catch (const EQVLException& e) {
        return e.Message();
    }
}

inline std::string OpText(TQVLDataOperator Op) {
    switch (Op) {
    case doEQ: return "=";
    case doNE: return "<>";
    case doGT: return ">";
    case doLT: return "<";
    case doGE: return ">=";
    case doLE: return "<=";
    case doNOT: return "NOT";
    case doAND: return "AND";
    case doOR: return "OR";
    case doIN: return "IN";
    case doNOTIN: return "NOTIN";
    case doBETWEEN: return "BETWEEN";
    case doLIKE: return "LIKE";
    case doISNULL: return "ISNULL";
    case doISNOTNULL: return "ISNOTNULL";
    case doADD: return "+";
    case doSUB: return "-";
    case doMUL: return "*";
    case doDIV: return "/";
    case doCONCAT: return "||";
    case doCAST: return "CAST";
    default: return "op" + std::to_string(static_cast<int>(Op));
    }
}

// A tree as text: fields by name, constants by value (text in quotes), other nodes as
// OP(children).
inline std::string Shape(const TQVLExprNode* Node) {
    if (Node == nullptr) return "nil";
    if (auto* f = dynamic_cast<const TQVLExprNodeField*>(Node))
        return WideToUtf8(f->FTableName.empty() ? f->FFieldName
                                                : f->FTableName + u"." + f->FFieldName);
    if (auto* c = dynamic_cast<const TQVLExprNodeConst*>(Node)) {
        TQVLVariant& v = const_cast<TQVLVariant&>(c->Value);
        if (v.GetIsNull()) return "NULL";
        if (IsStringOrClobBaseType(v.GetDataType())) return "'" + v.GetAsString() + "'";
        if (v.GetDataType() == bftLogical) return v.GetAsBoolean() ? "TRUE" : "FALSE";
        return v.GetAsString();
    }
    std::string s = OpText(Node->Operator) + "(";
    for (int32_t i = 0; i < Node->GetChildrenCount(); ++i)
        s += (i ? "," : "") + Shape(Node->Child(i));
    return s + ")";
}

inline std::string ShapeOf(const std::string& Text) {
    return Shape(ParseText(Text)->GetRoot());
}

} // namespace qvl::testkit
