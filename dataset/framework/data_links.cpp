/*
 * Carries a dataset's events to the links attached to its data sources, and guards master-detail
 * chains against loops. The dataset calls the source's DataEvent; the source turns state events
 * into its own stored state and passes other events on only while it is not inactive. A link maps
 * what it receives onto its virtual methods, but reads the state back from the source, so the
 * source must store its state before it notifies. Sources and links hold plain pointers to each
 * other, and each side's destructor undoes the registration.
 */
#include "dataset/framework/data_links.h"

#include <algorithm>

#include "core/messages.h"
#include "dataset/framework/index_defs.h"

namespace qvl {

namespace {
// Master-detail chains are short; a longer walk means a chain that loops.
constexpr int MaxLinkDepth = 1000;
} // namespace

TDataSource::TDataSource(TComponent* AOwner) : TComponent(AOwner) {}

TDataSource::~TDataSource() {
    Destroying();
    std::vector<TDataLink*> links = FDataLinks;
    for (TDataLink* link : links) {
        // The pointer is cleared first, so UpdateState finds no source and an active link reports
        // itself inactive. Exceptions are swallowed because this is a destructor.
        link->FDataSource = nullptr;
        Quietly([&] { link->UpdateState(); });
    }
    FDataLinks.clear();
    if (FDataSet != nullptr) {
        FDataSet->RemoveDataSource(this);
        FDataSet = nullptr;
    }
}

void TDataSource::SetDataSet(TDataSet* Value) {
    if (Value == FDataSet) return;
    if (FDataSet != nullptr) {
        FDataSet->RemoveDataSource(this);
        RemoveFreeNotification(FDataSet);
    }
    FDataSet = Value;
    if (FDataSet != nullptr) {
        FDataSet->AddDataSource(this);
        FreeNotification(FDataSet);
    }
    // A disabled source shows dsInactive whatever state its dataset is in, which makes its links
    // behave as if the dataset were closed.
    SetState(FDataSet != nullptr && FEnabled ? FDataSet->State() : dsInactive);
}

void TDataSource::SetEnabled(bool Value) {
    FEnabled = Value;
    SetState(FDataSet != nullptr && FEnabled ? FDataSet->State() : dsInactive);
}

bool TDataSource::IsLinkedTo(const TDataSet* DataSet) const {
    if (DataSet == nullptr) return false;
    const TDataSource* source = this;
    // Climbs from a source to its dataset and on to that dataset's own master source. If B takes
    // its master from A, asking B's source about A finds it on the second round.
    for (int depth = 0; source != nullptr && depth < MaxLinkDepth; ++depth) {
        const TDataSet* ds = source->FDataSet;
        if (ds == nullptr) return false;
        if (ds == DataSet) return true;
        source = ds->DataSource();
    }
    return source != nullptr; // a chain too long to follow counts as leading back
}

void TDataSource::Notification(TComponent* AComponent, TOperation Operation) {
    TComponent::Notification(AComponent, Operation);
    if (Operation == opRemove && AComponent == FDataSet) {
        // The dataset is going away: forget it without calling back into it.
        FDataSet = nullptr;
        SetState(dsInactive);
    }
}

void TDataSource::SetState(TDataSetState Value) {
    if (FState == Value) return;
    FState = Value;
    NotifyLinks(deUpdateState, 0);
    if (OnStateChange) OnStateChange(this);
}

void TDataSource::DataEvent(TDataEvent Event, intptr_t Info) {
    // State events must get through even while the source is inactive, since they are how it
    // leaves that state; other events are dropped until then.
    if (Event == deUpdateState) {
        SetState(FDataSet != nullptr && FEnabled ? FDataSet->State() : dsInactive);
        return;
    }
    if (FState == dsInactive) return;
    NotifyLinks(Event, Info);
    if (OnDataChange &&
        (Event == deFieldChange || Event == deRecordChange || Event == deDataSetChange ||
         Event == deDataSetScroll || Event == deLayoutChange))
        OnDataChange(this, Event == deFieldChange ? reinterpret_cast<TField*>(Info) : nullptr);
    if (Event == deUpdateRecord && OnUpdateData) OnUpdateData(this);
}

void TDataSource::NotifyLinks(TDataEvent Event, intptr_t Info) {
    // A handler may detach links while the loop runs, so it walks a copy and looks each link up in
    // the live list before calling it.
    std::vector<TDataLink*> links = FDataLinks;
    for (TDataLink* link : links)
        if (std::find(FDataLinks.begin(), FDataLinks.end(), link) != FDataLinks.end())
            link->DataEvent(Event, Info);
}

void TDataSource::AddDataLink(TDataLink* Link) {
    FDataLinks.push_back(Link);
    Link->FDataSource = this;
    // Brings the link up to date at once: attached to the source of an open dataset, it becomes
    // active within this call.
    Link->UpdateState();
}

void TDataSource::RemoveDataLink(TDataLink* Link) noexcept {
    FDataLinks.erase(std::remove(FDataLinks.begin(), FDataLinks.end(), Link), FDataLinks.end());
    Link->FDataSource = nullptr;
}

// --------------------------------------------------------------------------------------------

TDataLink::~TDataLink() {
    if (FDataSource != nullptr) FDataSource->RemoveDataLink(this);
}

TDataSet* TDataLink::DataSet() const noexcept {
    return FDataSource != nullptr ? FDataSource->DataSet() : nullptr;
}

void TDataLink::SetDataSource(TDataSource* Value) {
    if (Value == FDataSource) return;
    TDataSet* detail = GetDetailDataSet();
    // Tested before the old source is released, so a refused source leaves the link attached as it
    // was.
    if (Value != nullptr && detail != nullptr && Value->IsLinkedTo(detail))
        DatabaseError(msg::DSCircularDataLink, detail);
    if (FDataSource != nullptr) FDataSource->RemoveDataLink(this);
    if (Value != nullptr)
        Value->AddDataLink(this);
    else
        UpdateState();
}

void TDataLink::UpdateState() {
    const bool active = FDataSource != nullptr && FDataSource->State() != dsInactive;
    const bool editing = FDataSource != nullptr &&
                         (FDataSource->State() == dsEdit || FDataSource->State() == dsInsert);
    // The new value is stored before the virtual call, so an override that asks Active() gets the
    // new answer.
    if (active != FActive) {
        FActive = active;
        ActiveChanged();
    }
    if (editing != FEditing) {
        FEditing = editing;
        EditingChanged();
    }
}

void TDataLink::DataEvent(TDataEvent Event, intptr_t Info) {
    switch (Event) {
    case deUpdateState:
        UpdateState();
        break;
    case deFieldChange:
        RecordChanged(reinterpret_cast<TField*>(Info));
        break;
    case deRecordChange:
        RecordChanged(nullptr);
        break;
    case deDataSetChange:
        DataSetChanged();
        break;
    case deDataSetScroll:
        DataSetScrolled(Info);
        break;
    case deLayoutChange:
        LayoutChanged();
        break;
    case deUpdateRecord:
        UpdateData();
        break;
    case deCheckBrowseMode:
        CheckBrowseMode();
        break;
    default:
        break;
    }
}

// --------------------------------------------------------------------------------------------

void TMasterDataLink::SetFieldNames(const WideString& Value) {
    if (Value == FFieldNames) return;
    FFieldNames = Value;
    UpdateFields();
}

void TMasterDataLink::UpdateFields() {
    // The field pointers belong to the master, which may destroy its fields on closing and make
    // new ones on opening, so they are looked up afresh each time.
    FFields.clear();
    TDataSet* master = DataSet();
    if (Active() && master != nullptr && !FFieldNames.empty())
        for (const WideString& name : SplitFieldList(FFieldNames))
            FFields.push_back(master->FieldByName(name));
    if (Active() && OnMasterChange) OnMasterChange();
}

void TMasterDataLink::ActiveChanged() {
    FFields.clear();
    if (Active()) {
        UpdateFields();
    } else if (OnMasterDisable) {
        OnMasterDisable();
    }
}

void TMasterDataLink::CheckBrowseMode() {
    // Settles a pending edit in the detail before the master leaves its own record.
    if (FDetail != nullptr && FDetail->Active()) FDetail->CheckBrowseMode();
}

void TMasterDataLink::LayoutChanged() {
    UpdateFields();
}

void TMasterDataLink::RecordChanged(TField* Field) {
    if (!Active() || !OnMasterChange) return;
    // A null Field stands for the whole record. With only "CustNo" linked, a change to "Name" does
    // not disturb the detail.
    if (Field == nullptr || std::find(FFields.begin(), FFields.end(), Field) != FFields.end())
        OnMasterChange();
}

} // namespace qvl
