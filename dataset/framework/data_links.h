// Data sources and data links, as far as master-detail needs them: a TDataSource stands for a
// dataset; the links attached to it hear of its dataset's state, record and data changes. A
// detail dataset links to its master's data source through a TMasterDataLink (a table: the
// master's fields drive its range) or a descendant of TDetailDataLink (a query: the master's
// fields fill its parameters). A link that would lead back to its own dataset is refused.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "dataset/framework/dataset.h"
#include "platform/component.h"

namespace qvl {

class TDataLink;

class TDataSource : public TComponent {
public:
    using TNotifyEvent = std::function<void(TDataSource* Sender)>;
    using TDataChangeEvent = std::function<void(TDataSource* Sender, TField* Field)>;

    explicit TDataSource(TComponent* AOwner);
    ~TDataSource() override;
    std::string ClassName() const override { return "TDataSource"; }

    TDataSet* DataSet() const noexcept { return FDataSet; }
    // Links the source to a dataset; the source forgets the dataset when it is freed.
    void SetDataSet(TDataSet* Value);
    bool Enabled() const noexcept { return FEnabled; }
    void SetEnabled(bool Value);
    TDataSetState State() const noexcept { return FState; }
    // Whether this source leads to DataSet: its dataset is DataSet, or its dataset's own
    // master source leads there.
    bool IsLinkedTo(const TDataSet* DataSet) const;

    TNotifyEvent OnStateChange;
    TDataChangeEvent OnDataChange;
    TNotifyEvent OnUpdateData;

protected:
    void Notification(TComponent* AComponent, TOperation Operation) override;

private:
    friend class TDataSet;
    friend class TDataLink;
    void DataEvent(TDataEvent Event, intptr_t Info);
    void NotifyLinks(TDataEvent Event, intptr_t Info);
    void SetState(TDataSetState Value);
    void AddDataLink(TDataLink* Link);
    void RemoveDataLink(TDataLink* Link) noexcept;

    TDataSet* FDataSet = nullptr;
    bool FEnabled = true;
    TDataSetState FState = dsInactive;
    std::vector<TDataLink*> FDataLinks;
};

class TDataLink {
public:
    TDataLink() = default;
    virtual ~TDataLink();
    TDataLink(const TDataLink&) = delete;
    TDataLink& operator=(const TDataLink&) = delete;

    TDataSource* DataSource() const noexcept { return FDataSource; }
    // "Circular datalinks are not allowed" when the source leads back to the detail dataset.
    void SetDataSource(TDataSource* Value);
    TDataSet* DataSet() const noexcept;
    // The source is enabled and its dataset open.
    bool Active() const noexcept { return FActive; }
    bool Editing() const noexcept { return FEditing; }

protected:
    friend class TDataSource;
    virtual void ActiveChanged() {}
    virtual void CheckBrowseMode() {}
    virtual void DataSetChanged() { RecordChanged(nullptr); }
    virtual void DataSetScrolled(intptr_t) { DataSetChanged(); }
    virtual void EditingChanged() {}
    virtual void LayoutChanged() { DataSetChanged(); }
    virtual void RecordChanged(TField*) {}
    virtual void UpdateData() {}
    // The dataset this link feeds (for the circular-link check), nil when none.
    virtual TDataSet* GetDetailDataSet() const { return nullptr; }

private:
    void DataEvent(TDataEvent Event, intptr_t Info);
    void UpdateState();
    TDataSource* FDataSource = nullptr;
    bool FActive = false;
    bool FEditing = false;
};

// A link whose detail dataset the descendant names.
class TDetailDataLink : public TDataLink {
public:
    TDataSet* DetailDataSet() const { return GetDetailDataSet(); }
};

// The master link of a detail table: the master's fields named in FieldNames, and the two
// notifications the detail acts on (the master moved to another record or changed the linked
// fields; the link became inactive).
class TMasterDataLink : public TDetailDataLink {
public:
    using TNotifyEvent = std::function<void()>;

    explicit TMasterDataLink(TDataSet* DataSet) : FDetail(DataSet) {}
    // ';'-separated master field names; resolved into Fields when the link is active.
    const WideString& FieldNames() const noexcept { return FFieldNames; }
    void SetFieldNames(const WideString& Value);
    const std::vector<TField*>& Fields() const noexcept { return FFields; }

    TNotifyEvent OnMasterChange;
    TNotifyEvent OnMasterDisable;

protected:
    void ActiveChanged() override;
    void CheckBrowseMode() override;
    void LayoutChanged() override;
    void RecordChanged(TField* Field) override;
    TDataSet* GetDetailDataSet() const override { return FDetail; }

private:
    void UpdateFields();
    TDataSet* FDetail;
    WideString FFieldNames;
    std::vector<TField*> FFields;
};

} // namespace qvl
