// The framework's dataset: states, a ring of record buffers around a descendant's cursor,
// navigation, editing, bookmarks, calculated and lookup fields, events, and the data sources
// through which master-detail links follow it. A descendant (the dataset component) supplies the
// cursor through the protected virtual operations; the framework calls them and keeps the
// buffers, the state and the events.
//
// Buffers: FBuffers holds BufferCount record buffers (one by default) and the spare buffer
// after them, into which a record is fetched before it takes its place. The buffers of the
// records shown are FBuffers[0 .. FRecordCount - 1], the active one FBuffers[FActiveRecord].
// ActiveBuffer picks by state: the active record (browse, edit, insert), FKeyBuffer (set-key),
// FCalcBuffer (calculating fields), FFilterBuffer (filter).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "dataset/framework/db_common.h"
#include "dataset/framework/field_defs.h"
#include "dataset/framework/fields.h"
#include "dataset/framework/index_defs.h"
#include "dataset/framework/provider_support.h"
#include "platform/component.h"
#include "platform/host_variant.h"
#include "platform/stream.h"

namespace qvl {

class TDataSource;

using TRecordBuffer = uint8_t*;

class TDataSet : public TComponent, public TProviderSupport {
public:
    using TDataSetNotifyEvent = std::function<void(TDataSet* DataSet)>;
    using TDataSetErrorEvent =
        std::function<void(TDataSet* DataSet, const std::exception& E, TDataAction& Action)>;
    using TFilterRecordEvent = std::function<void(TDataSet* DataSet, bool& Accept)>;
    // The application's exception handler: what an exception that may not propagate (a
    // destructor, a thread, an event sent from a stream's end) becomes.
    using TExceptionHandler = std::function<void(const std::exception& E)>;

    explicit TDataSet(TComponent* AOwner);
    // Closes the dataset; an error on the way goes to the exception handler, never out.
    ~TDataSet() override;
    std::string ClassName() const override { return "TDataSet"; }

    // State -------------------------------------------------------------------------------
    TDataSetState State() const noexcept { return FState; }
    bool Active() const noexcept { return FState != dsInactive; }
    void SetActive(bool Value) { DoSetActive(Value); }
    void Open() { SetActive(true); }
    void Close() { SetActive(false); }
    bool Modified() const noexcept { return FModified; }
    void SetModified(bool Value) noexcept { FModified = Value; }
    bool Bof() const noexcept { return FBOF; }
    bool Eof() const noexcept { return FEOF; }
    bool IsEmpty() const noexcept { return FActiveRecord >= FRecordCount; }
    // "Cannot perform this operation on a closed dataset" / "... on an open dataset".
    void CheckActive() const;
    void CheckInactive() const;
    // Posts a pending edit or insert (checking the dataset is active first); leaves set-key.
    void CheckBrowseMode();
    bool CanModify() const { return GetCanModify(); }

    // Navigation ---------------------------------------------------------------------------
    void First();
    void Last();
    void Next() { MoveBy(1); }
    // Next for a reader that walks the rows once: in browse state, with no data source to hear
    // the data events, controls enabled and the cursor on the last buffered record of a full
    // window, the next record is read and shown without the browse-mode check and the data
    // events of MoveBy, which nothing receives there (the scroll events still fire); anything
    // else moves as Next does.
    void StepNext();
    void Prior() { MoveBy(-1); }
    int32_t MoveBy(int32_t Distance);
    // Fills the buffers again around the cursor's record: rmExact requires that record
    // ("Record not found" otherwise), rmCenter places it in the middle of the buffers.
    void Resync(TResyncMode Mode);
    void Refresh();
    int32_t RecordCount() const { return GetRecordCount(); }
    int32_t RecNo() const { return GetRecNo(); }
    void SetRecNo(int32_t Value) { DoSetRecNo(Value); }

    // Editing ------------------------------------------------------------------------------
    void Insert();
    void Append();
    void Edit();
    void Post() { DoPost(); }
    void Cancel() { DoCancel(); }
    void Delete();
    void UpdateRecord(); // asks the links to write what they hold (deUpdateRecord)

    // Bookmarks ----------------------------------------------------------------------------
    // The active record's bookmark; empty when there is none.
    TBookmark GetBookmark() const;
    // Goes to a bookmark's record ("Record not found" when it is no longer there).
    void GotoBookmark(const TBookmark& Bookmark);
    void FreeBookmark(TBookmark& Bookmark) { Bookmark.clear(); }
    int32_t BookmarkSize() const noexcept { return FBookmarkSize; }

    // Fields -------------------------------------------------------------------------------
    int32_t FieldCount() const noexcept { return static_cast<int32_t>(FFields.size()); }
    TField* Fields(int32_t Index) const; // ERangeError outside the list
    TField* FindField(const WideString& FieldName) const;
    // "Field '%s' not found" (framework database error, for the dataset) when none.
    TField* FieldByName(const WideString& FieldName) const;
    TFieldDefs& FieldDefs() noexcept { return FFieldDefs; }
    TIndexDefs& IndexDefs() noexcept { return FIndexDefs; }
    bool DefaultFields() const noexcept { return FDefaultFields; }
    int32_t CalcFieldsSize() const noexcept { return FCalcFieldsSize; }
    bool AutoCalcFields = true;
    // Values of several fields named in a ';'-separated list: one value, or a variant array.
    Variant GetFieldValues(const WideString& FieldNames) const;

    // Record buffers -------------------------------------------------------------------------
    TRecordBuffer ActiveBuffer() const;
    int32_t BufferCount() const noexcept { return FBufferCount; }
    // A setting for tests and master-detail; the ring holds one buffer unless told otherwise.
    // Closed datasets only (CheckInactive).
    void SetBufferCount(int32_t Value);
    // The dataset's buffer of the records shown / the spare one (index BufferCount).
    TRecordBuffer Buffers(int32_t Index) const;
    int32_t ActiveRecord() const noexcept { return FActiveRecord; }
    int32_t BufferedRecordCount() const noexcept { return FRecordCount; }
    // The cursor stands on the active record's buffer.
    void UpdateCursorPos();
    // The cursor may have moved away from the buffered records.
    void CursorPosChanged() noexcept { FCurrentRecord = -1; }

    // Controls -----------------------------------------------------------------------------
    void DisableControls();
    // The last call sends what happened meanwhile (a state change, a dataset change).
    void EnableControls();
    bool ControlsDisabled() const noexcept { return FDisableCount != 0; }

    // Filters and search -------------------------------------------------------------------
    const WideString& Filter() const noexcept { return FFilterText; }
    void SetFilter(const WideString& Value) { SetFilterText(Value); }
    bool Filtered() const noexcept { return FFiltered; }
    TFilterOptions FilterOptions() const noexcept { return FFilterOptions; }
    const TFilterRecordEvent& OnFilterRecord() const noexcept { return FOnFilterRecord; }
    bool Found() const noexcept { return FFound; }
    bool FindFirst() { return FindRecord(true, true); }
    bool FindNext() { return FindRecord(false, true); }
    bool FindPrior() { return FindRecord(false, false); }
    bool FindLast() { return FindRecord(true, false); }

    // Data sources -------------------------------------------------------------------------
    // The master's data source (a detail dataset's link), nil without one.
    TDataSource* DataSource() const { return GetDataSource(); }
    bool IsLinkedTo(const TDataSource* DataSource) const;
    // Sends a data event to the data sources (and so to their links).
    virtual void DataEvent(TDataEvent Event, intptr_t Info);

    // The process-wide application exception handler; nil restores the default one (which
    // drops the exception).
    static void SetApplicationHandleException(TExceptionHandler Handler);
    static void HandleApplicationException(const std::exception& E) noexcept;

    // Events -------------------------------------------------------------------------------
    TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose;
    TDataSetNotifyEvent BeforeInsert, AfterInsert, BeforeEdit, AfterEdit;
    TDataSetNotifyEvent BeforePost, AfterPost, BeforeCancel, AfterCancel;
    TDataSetNotifyEvent BeforeDelete, AfterDelete, BeforeScroll, AfterScroll;
    TDataSetNotifyEvent BeforeRefresh, AfterRefresh;
    TDataSetNotifyEvent OnCalcFields, OnNewRecord;
    TDataSetErrorEvent OnEditError, OnPostError, OnDeleteError;

    // Operations the descendant answers (public in the framework) ---------------------------
    virtual bool BookmarkValid(const TBookmark& Bookmark);
    // <0, 0, >0; empty bookmarks sort first and equal each other.
    virtual int32_t CompareBookmarks(const TBookmark& Bookmark1, const TBookmark& Bookmark2);
    virtual std::unique_ptr<TStream> CreateBlobStream(TField* Field, TBlobStreamMode Mode);
    virtual bool GetCurrentRecord(TRecordBuffer Buffer);
    virtual bool GetFieldData(const TField* Field, void* Buffer);
    virtual bool Locate(const WideString& KeyFields, const Variant& KeyValues,
                        TLocateOptions Options);
    virtual Variant Lookup(const WideString& KeyFields, const Variant& KeyValues,
                           const WideString& ResultFields);

protected:
    friend class TField;
    friend class TDataSource;
    friend class TFieldDefs;
    friend class TIndexDefs;

    // Virtual operations the descendant overrides, in the framework's slot order --------------
    virtual void ClearCalcFields(TRecordBuffer Buffer);
    virtual void CloseBlob(TField* Field);
    virtual void CloseCursor();
    // Converts a field value between the field's buffer format and the record format; the base
    // copies DataSize bytes.
    virtual void DataConvert(TField* Field, const void* Source, void* Dest, bool ToNative);
    virtual bool FindRecord(bool Restart, bool GoForward);
    virtual bool GetCanModify() const;
    virtual bool GetIsIndexField(const TField* Field) const;
    virtual int32_t GetRecordCount() const;
    virtual int32_t GetRecNo() const;
    virtual void InitRecord(TRecordBuffer Buffer);
    virtual void InternalCancel();
    virtual void InternalEdit();
    virtual void InternalInsert();
    virtual void InternalRefresh();
    virtual void OpenCursor(bool InfoQuery);
    virtual void DoSetActive(bool Value);

public:
    // The filter property setters (public, in their slot order).
    virtual void SetFiltered(bool Value);
    virtual void SetFilterOptions(TFilterOptions Value);
    virtual void SetFilterText(const WideString& Value);
    virtual void SetOnFilterRecord(const TFilterRecordEvent& Value);

protected:
    virtual void DoSetRecNo(int32_t Value);
    virtual TRecordBuffer AllocRecordBuffer() = 0;
    virtual void FreeRecordBuffer(TRecordBuffer& Buffer) = 0;
    virtual void GetBookmarkData(TRecordBuffer Buffer, uint8_t* Data) = 0;
    virtual TBookmarkFlag GetBookmarkFlag(TRecordBuffer Buffer) = 0;
    virtual int32_t GetRecordSize() const = 0;
    virtual void InternalAddRecord(TRecordBuffer Buffer, bool Append) = 0;
    virtual void InternalDelete() = 0;
    virtual void InternalFirst() = 0;
    virtual void InternalGotoBookmark(const uint8_t* Bookmark) = 0;
    virtual void InternalInitRecord(TRecordBuffer Buffer) = 0;
    virtual void InternalLast() = 0;
    virtual void InternalPost() = 0;
    virtual void InternalSetToRecord(TRecordBuffer Buffer) = 0;
    virtual void SetFieldData(TField* Field, const void* Buffer);
    virtual void SetBookmarkFlag(TRecordBuffer Buffer, TBookmarkFlag Value) = 0;
    virtual void SetBookmarkData(TRecordBuffer Buffer, const uint8_t* Data) = 0;
    virtual TGetResult GetRecord(TRecordBuffer Buffer, TGetMode GetMode, bool DoCheck) = 0;
    virtual void InternalClose() = 0;
    // An exception inside a notification that may not propagate; the base passes it to the
    // application's exception handler.
    virtual void InternalHandleException(const std::exception& E) noexcept;
    virtual void InternalInitFieldDefs() = 0;
    virtual void InternalOpen() = 0;
    virtual bool IsCursorOpen() const = 0;

    // Further framework hooks ----------------------------------------------------------------
    virtual void DoPost();
    virtual void DoCancel();
    virtual TDataSource* GetDataSource() const { return nullptr; }
    // The definitions were edited by hand (the table component stores them then).
    virtual void DefChanged() {}
    // Reads the field definitions of a closed dataset (TFieldDefs::Update).
    virtual void InitFieldDefs();
    // Reads the index definitions (TIndexDefs::Update); the base does nothing.
    virtual void UpdateIndexDefs() {}
    virtual void DoOnNewRecord();
    virtual void DoBeforeScroll();
    virtual void DoAfterScroll();
    // Error of a data event or stream end that may not propagate.
    void HandleException(const std::exception& E) noexcept { InternalHandleException(E); }
    // What a descendant's destructor calls first, while its cursor operations still exist:
    // marks the dataset destroying and closes it. An error goes to the exception handler and
    // the cursor is closed all the same; nothing leaves.
    void CloseForDestroy() noexcept;

    // Helpers for descendants ------------------------------------------------------------------
    void SetState(TDataSetState Value);
    // Enters a temporary state (no event) and returns the state to restore.
    TDataSetState SetTempState(TDataSetState Value);
    void RestoreState(TDataSetState Value);
    // Makes a field object for every field definition not yet represented and numbers them.
    void CreateFields();
    // Takes the default fields out of the field list into Into (whatever it held is dropped),
    // still owned by this dataset, for a later AttachDefaultFields: the list is left empty and
    // the dataset without default fields. The two lists trade their storage, so fields set
    // aside and taken back at every open and close allocate nothing.
    void DetachDefaultFields(std::vector<TField*>& Into) noexcept;
    // Puts fields that DetachDefaultFields gave out back into the empty list, in their order,
    // as the dataset's default fields; Fields is left empty.
    void AttachDefaultFields(std::vector<TField*>& Fields);
    // Binds (or unbinds) the field objects: numbers data fields from their definitions
    // ("Field '%s' not found" for a data field without one) and lays out the calculated area.
    void BindFields(bool Binding);
    void DestroyFields();
    // Calculated and lookup fields of Buffer, in the calculate-fields state (restored on every
    // path): ClearCalcFields, the lookup values, then OnCalcFields when AutoCalcFields.
    void GetCalcFields(TRecordBuffer Buffer);
    void CalculateFields(TRecordBuffer Buffer);
    // The buffers ActiveBuffer answers in the set-key, calculating and filter states.
    TRecordBuffer FKeyBuffer = nullptr;
    TRecordBuffer FCalcBuffer = nullptr;
    TRecordBuffer FFilterBuffer = nullptr;
    int32_t FBookmarkSize = 0;
    bool FFound = false;
    bool FFiltered = false;
    TFilterOptions FFilterOptions = 0;
    WideString FFilterText;
    TFilterRecordEvent FOnFilterRecord;
    int32_t FCalcFieldsSize = 0;

    // The ring's state, for descendants that move the cursor themselves.
    int32_t FRecordCount = 0;
    int32_t FActiveRecord = 0;
    int32_t FCurrentRecord = -1;
    bool FBOF = true;
    bool FEOF = true;

    void ClearBuffers() noexcept;
    void ActivateBuffers() noexcept;
    bool GetNextRecord();
    bool GetPriorRecord();
    int32_t GetNextRecords();
    int32_t GetPriorRecords();
    void SetCurrentRecord(int32_t Index);
    // Moves buffer CurIndex to NewIndex, shifting those between.
    void MoveBuffer(int32_t CurIndex, int32_t NewIndex);

private:
    friend class TTempStateGuard;
    void AllocateBuffers();
    void FreeBuffers() noexcept;
    void BeginInsertAppend();
    void EndInsertAppend();
    template <typename Op> void CheckOperation(Op Operation, const TDataSetErrorEvent& ErrorEvent);
    void AddField(TField* Field);
    void RemoveField(TField* Field) noexcept;
    void AddDataSource(TDataSource* Source);
    void RemoveDataSource(TDataSource* Source) noexcept;
    void Fire(const TDataSetNotifyEvent& Event) {
        if (Event) Event(this);
    }

    TDataSetState FState = dsInactive;
    bool FModified = false;
    bool FDefaultFields = false;
    bool FEnableEvent = false;  // something happened while controls were disabled
    bool FStateChanged = false; // the state changed while controls were disabled
    int32_t FDisableCount = 0;
    int32_t FBufferCount = 1;
    std::vector<TRecordBuffer> FBuffers;
    std::vector<TField*> FFields;
    std::vector<TDataSource*> FDataSources;
    TFieldDefs FFieldDefs;
    TIndexDefs FIndexDefs;
};

// Enters a temporary state and restores the former one when it goes out of scope, also when
// an exception leaves the scope.
class TTempStateGuard {
public:
    TTempStateGuard(TDataSet& DataSet, TDataSetState State)
        : FDataSet(DataSet), FOld(DataSet.SetTempState(State)) {}
    ~TTempStateGuard() { FDataSet.RestoreState(FOld); }
    TTempStateGuard(const TTempStateGuard&) = delete;
    TTempStateGuard& operator=(const TTempStateGuard&) = delete;

private:
    TDataSet& FDataSet;
    TDataSetState FOld;
};

} // namespace qvl
