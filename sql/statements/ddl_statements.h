// The data-definition statements: tables (CREATE, DROP, EMPTY, ALTER, RENAME), indexes,
// transactions, databases and views. The table and view statements share the column and
// constraint grammar of TQVLDDLTableManipulation; every statement parses itself when it is built
// and does its work through the dataset components or the session of its database parameters.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "core/shared_types.h"
#include "core/variant.h"
#include "core/wide_string_list.h"
#include "dataset/components/adv_field_defs.h"
#include "sql/statements/sql_command.h"

namespace qvl {

// One column of an index or a primary key.
struct TQVLIndexField {
    WideString FieldName;
    bool desc = false;
    bool nocase = false;
};

// One parsed column. Every attribute has a flag telling whether the statement gave it; only
// given attributes reach the table definition.
class TSQLFieldDef {
public:
    TSQLFieldDef();
    ~TSQLFieldDef();
    TSQLFieldDef(const TSQLFieldDef&) = delete;
    TSQLFieldDef& operator=(const TSQLFieldDef&) = delete;

    // 12187 without a source; copies every field, the values by value.
    void Assign(const TSQLFieldDef* Source);

    WideString FieldName;
    bool newFieldType = false;
    TQVLAdvancedFieldType FieldType = aftUnknown;
    bool newLength = false;
    int32_t Length = 0;
    bool newRequired = false;
    bool Required = false;
    bool newAutoincIncrement = false;
    int64_t AutoincIncrement = 0;
    bool newAutoincLastValue = false;
    int64_t AutoincLastValue = 0;
    bool newAutoincMinValue = false;
    int64_t AutoincMinValue = 0;
    bool newAutoincMaxValue = false;
    int64_t AutoincMaxValue = 0;
    bool newAutoincCycled = false;
    bool AutoincCycled = false;
    bool newBlobBlockSize = false;
    int32_t BlobBlockSize = 0;
    bool newBlobCompressionAlgorithm = false;
    uint8_t BlobCompressionAlgorithm = 0;
    bool newBlobCompressionMode = false;
    uint8_t BlobCompressionMode = 0;
    bool newDefaultValue = false;
    TQVLVariant DefaultValue;
    bool newMinValue = false;
    TQVLVariant MinValue;
    bool newMaxValue = false;
    TQVLVariant MaxValue;
    bool newPrimaryKey = false;
    bool PrimaryKey = false;
    bool newUnique = false;
    bool Unique = false;
};

// The parsed columns, owned, in statement order.
class TSQLFieldDefs {
public:
    TSQLFieldDefs() = default;
    TSQLFieldDefs(const TSQLFieldDefs&) = delete;
    TSQLFieldDefs& operator=(const TSQLFieldDefs&) = delete;

    TSQLFieldDef* AddCreated();
    TSQLFieldDef* GetDef(int32_t Index) const;
    int32_t GetCount() const noexcept { return static_cast<int32_t>(FItems.size()); }
    void Clear() noexcept { FItems.clear(); }
    void Assign(const TSQLFieldDefs& Source);

private:
    std::vector<std::unique_ptr<TSQLFieldDef>> FItems;
};

// The base of the table and view statements: the column and constraint grammar and the parsed
// data it fills.
class TQVLDDLTableManipulation : public TQVLSQLCommand {
public:
    TQVLDDLTableManipulation(TQVLLexer* Lexer, const TQVLSQLDatabaseParams& aDatabaseParams,
                             void* aStoredFunction);
    ~TQVLDDLTableManipulation() override;

    void Assign(const TQVLSQLCommand* Source) override;
    // The statement's table component with the parsed columns as its field definitions.
    std::unique_ptr<TQVLTable> CreateTableDataset() override;
    // The end check: a token left after the statement's last clause raises 30246.
    void Parse() override;
    std::string_view ClassName() const noexcept override { return "TQVLDDLTableManipulation"; }

    // Copies the given attributes of a parsed column onto a field definition.
    static void AssignAdvFieldDef(TQVLAdvFieldDef& AdvFieldDef, const TSQLFieldDef& SQLFieldDef);
    // The index definitions of the primary key and of the UNIQUE columns, in the restructure
    // definitions and, for a table about to be created, in its index definitions too (a
    // restructure opens the table as it is, with only its own indexes).
    void AddPrimaryIndexDef(TQVLTable& Table, bool ForNewTable = true);
    void AddUniqueIndexDefs(TQVLTable& Table, bool ForNewTable = true);

    // ---- Parsers ------------------------------------------------------------------------------
    void ParseColumnDefinitions();
    void ParseFieldType(TSQLFieldDef& Def);
    void ParseNullClause(TSQLFieldDef& Def);
    void ParseDefaultClause(TSQLFieldDef& Def);
    void ParseLimitClause(TReservedWord NoLimit, bool& Given, TQVLVariant& Limit);
    void ParseColumnPrimaryKey(TSQLFieldDef& Def);
    void ParseColumnUnique(TSQLFieldDef& Def);
    // An optional "CONSTRAINT name" before the keyword Kind: true when Kind follows, with Name
    // set from the constraint; false with the lexer back where it started otherwise.
    bool ParseConstraintLead(TReservedWord Kind, WideString& Name);
    bool ParsePrimaryKeyConstraint();
    bool ParseForeignKeyConstraint();
    uint8_t ParseReferentialAction();
    int64_t ReadInt64Option();
    bool ParseTableComment();

    std::unique_ptr<TQVLForeignKeyDefs> FForeignKeyDefs;
    std::unique_ptr<TSQLFieldDefs> SQLFieldDefs;
    WideString PrimaryIndexName;
    std::vector<TQVLIndexField> PrimaryKeyFields;
    std::unique_ptr<TQVLWideStringList> UniqueFields;
    bool bLeftParethesis = false;
    WideString FComment;

protected:
    bool IsKeyword(TReservedWord Word) const { return IsReservedWord(Token, Word); }
    bool TokenIn(TTokenTypes Types) const {
        return Token.TokenType != tktNone && (Types & (TTokenTypes{1} << Token.TokenType)) != 0;
    }
    // Moves on; a missing token or one outside Types raises NativeCode with Message (a token
    // check that keeps its own code at the end of the command).
    void NextOwn(TTokenTypes Types, int32_t NativeCode, std::string_view Message);
    // "Token '%s' expected, but '%s' found ..." naming Expected.
    [[noreturn]] void RaiseTokenExpected(int32_t NativeCode, std::string_view Expected) const;
    // The end check.
    void CheckEnd();
    // An optional IF EXISTS after DROP TABLE/VIEW; EXISTS missing raises NativeCode.
    void ParseIfExists(int32_t NativeCode);
    // An optional CASCADE or RESTRICT: true for CASCADE.
    bool ParseDropBehaviour();
};

class TQVLDDLCreateTable : public TQVLDDLTableManipulation {
public:
    using TQVLDDLTableManipulation::TQVLDDLTableManipulation;
    void Parse() override;
    void ExecSQL(bool IsRoot, bool RequestLive, bool& ReadOnly) override;
    std::unique_ptr<TQVLSQLCommand> CreateCopy() override;
    void Assign(const TQVLSQLCommand* Source) override;
    std::string_view ClassName() const noexcept override { return "TQVLDDLCreateTable"; }
    bool FIfNotExists = false;
};

class TQVLDDLDropTable : public TQVLDDLTableManipulation {
public:
    using TQVLDDLTableManipulation::TQVLDDLTableManipulation;
    void Parse() override;
    void ExecSQL(bool IsRoot, bool RequestLive, bool& ReadOnly) override;
    std::unique_ptr<TQVLSQLCommand> CreateCopy() override;
    void Assign(const TQVLSQLCommand* Source) override;
    std::string_view ClassName() const noexcept override { return "TQVLDDLDropTable"; }
    bool FCascade = false;
};

class TQVLDDLEmptyTable : public TQVLDDLTableManipulation {
public:
    using TQVLDDLTableManipulation::TQVLDDLTableManipulation;
    void Parse() override;
    void ExecSQL(bool IsRoot, bool RequestLive, bool& ReadOnly) override;
    std::unique_ptr<TQVLSQLCommand> CreateCopy() override;
    void Assign(const TQVLSQLCommand* Source) override;
    std::string_view ClassName() const noexcept override { return "TQVLDDLEmptyTable"; }
    bool FIfExists = false;
};


class TQVLDDLAlterTable : public TQVLDDLTableManipulation {
public:
    TQVLDDLAlterTable(TQVLLexer* Lexer, const TQVLSQLDatabaseParams& aDatabaseParams,
                      void* aStoredFunction);
    ~TQVLDDLAlterTable() override;
    void Parse() override;
    void ExecSQL(bool IsRoot, bool RequestLive, bool& ReadOnly) override;
    std::unique_ptr<TQVLSQLCommand> CreateCopy() override;
    void Assign(const TQVLSQLCommand* Source) override;
    std::string_view ClassName() const noexcept override { return "TQVLDDLAlterTable"; }

    TAlterType AlterType = atAdd;
    std::unique_ptr<TQVLWideStringList> DropColumnNamesList;
    std::unique_ptr<TQVLWideStringList> RenameColumnOldNamesList;
    std::unique_ptr<TQVLWideStringList> RenameColumnNewNamesList;
    WideString NewTableName;
    AnsiString NewDatabaseName;
    bool NewInMemory = false;
    WideString DropConstraintName;
    bool DropConstraintCascade = false;
    bool FModifyComment = false;

protected:
    void ParseAlterAction();
    void ParseRenameColumn();
    void ParseDropConstraint();
    // The new name after TO; nothing there raises NativeCode (end of command).
    WideString ReadNameAfterTo(int32_t NativeCode);
};

class TQVLDDLRenameTable : public TQVLDDLAlterTable {
public:
    using TQVLDDLAlterTable::TQVLDDLAlterTable;
    void Parse() override;
    std::unique_ptr<TQVLSQLCommand> CreateCopy() override;
    std::string_view ClassName() const noexcept override { return "TQVLDDLRenameTable"; }
};

class TQVLDDLCreateIndex : public TQVLSQLCommand {
public:
    using TQVLSQLCommand::TQVLSQLCommand;
    void Parse() override;
    void ExecSQL(bool IsRoot, bool RequestLive, bool& ReadOnly) override;
    std::unique_ptr<TQVLSQLCommand> CreateCopy() override;
    void Assign(const TQVLSQLCommand* Source) override;
    std::string_view ClassName() const noexcept override { return "TQVLDDLCreateIndex"; }

    bool Unique = false;
    bool IfNotExists = false;
    WideString IndexName;
    std::vector<TQVLIndexField> QVLIndexFields;
};

class TQVLDDLDropIndex : public TQVLSQLCommand {
public:
    using TQVLSQLCommand::TQVLSQLCommand;
    void Parse() override;
    void ExecSQL(bool IsRoot, bool RequestLive, bool& ReadOnly) override;
    std::unique_ptr<TQVLSQLCommand> CreateCopy() override;
    void Assign(const TQVLSQLCommand* Source) override;
    std::string_view ClassName() const noexcept override { return "TQVLDDLDropIndex"; }

    bool IfExists = false;
    WideString IndexName;
};

class TQVLStartTransaction : public TQVLSQLCommand {
public:
    using TQVLSQLCommand::TQVLSQLCommand;
    void Parse() override;
    void ExecSQL(bool IsRoot, bool RequestLive, bool& ReadOnly) override;
    std::unique_ptr<TQVLSQLCommand> CreateCopy() override;
    std::string_view ClassName() const noexcept override { return "TQVLStartTransaction"; }
};

class TQVLCommit : public TQVLSQLCommand {
public:
    using TQVLSQLCommand::TQVLSQLCommand;
    void Parse() override;
    void ExecSQL(bool IsRoot, bool RequestLive, bool& ReadOnly) override;
    std::unique_ptr<TQVLSQLCommand> CreateCopy() override;
    void Assign(const TQVLSQLCommand* Source) override;
    std::string_view ClassName() const noexcept override { return "TQVLCommit"; }
    bool FFlushFileBuffers = false;
};

class TQVLRollback : public TQVLSQLCommand {
public:
    using TQVLSQLCommand::TQVLSQLCommand;
    void Parse() override;
    void ExecSQL(bool IsRoot, bool RequestLive, bool& ReadOnly) override;
    std::unique_ptr<TQVLSQLCommand> CreateCopy() override;
    std::string_view ClassName() const noexcept override { return "TQVLRollback"; }
};

class TQVLDatabaseManagement : public TQVLSQLCommand {
public:
    using TQVLSQLCommand::TQVLSQLCommand;
    // Overwrites the password before it is released.
    ~TQVLDatabaseManagement() override;
    void Assign(const TQVLSQLCommand* Source) override;

    bool FInMemory = false;
    AnsiString FDatabaseName;
    AnsiString FDatabaseFileName;
    WideString FDatabaseFileNameUnicode;
    int32_t FMaxSessionsCount = 0;
    int32_t FPageSize = 0;
    AnsiString FPassword;

protected:
    // FILE name or MEMORY name after DATABASE, with the codes of the statement.
    struct TCodes {
        int32_t Blank, NameOrKeyword, AfterFile, AfterMemory, MemoryExpected;
    };
    void ParseTarget(const TCodes& Codes);
    // The database component's file name as the operating system sees it.
    std::string OSFileName() const;
    // OSFileName resolved for the statement's session (a relative name in the folder the
    // installed resolver gives); empty for a memory database.
    std::string ResolvedFileName() const;
};

class TQVLCreateDatabase : public TQVLDatabaseManagement {
public:
    using TQVLDatabaseManagement::TQVLDatabaseManagement;
    void Parse() override;
    void ExecSQL(bool IsRoot, bool RequestLive, bool& ReadOnly) override;
    std::unique_ptr<TQVLSQLCommand> CreateCopy() override;
    std::string_view ClassName() const noexcept override { return "TQVLCreateDatabase"; }
};

class TQVLDropDatabase : public TQVLDatabaseManagement {
public:
    using TQVLDatabaseManagement::TQVLDatabaseManagement;
    void Parse() override;
    void ExecSQL(bool IsRoot, bool RequestLive, bool& ReadOnly) override;
    std::unique_ptr<TQVLSQLCommand> CreateCopy() override;
    std::string_view ClassName() const noexcept override { return "TQVLDropDatabase"; }
};

class TQVLDDLCreateView : public TQVLDDLTableManipulation {
public:
    using TQVLDDLTableManipulation::TQVLDDLTableManipulation;
    ~TQVLDDLCreateView() override;
    void Parse() override;
    void ExecSQL(bool IsRoot, bool RequestLive, bool& ReadOnly) override;
    std::unique_ptr<TQVLSQLCommand> CreateCopy() override;
    void Assign(const TQVLSQLCommand* Source) override;
    std::string_view ClassName() const noexcept override { return "TQVLDDLCreateView"; }

    bool FIfNotExists = false;
    bool FWithCheckOption = false;
    std::unique_ptr<TQVLWideStringList> FColumnNames;
    WideString FSelectStatement;
};

class TQVLDDLDropView : public TQVLDDLTableManipulation {
public:
    using TQVLDDLTableManipulation::TQVLDDLTableManipulation;
    void Parse() override;
    void ExecSQL(bool IsRoot, bool RequestLive, bool& ReadOnly) override;
    std::unique_ptr<TQVLSQLCommand> CreateCopy() override;
    void Assign(const TQVLSQLCommand* Source) override;
    std::string_view ClassName() const noexcept override { return "TQVLDDLDropView"; }
    bool FCascade = false;
};

} // namespace qvl
