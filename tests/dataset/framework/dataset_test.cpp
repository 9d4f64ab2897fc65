/*
 * Drives TDataSet through an in-memory dataset and checks navigation, editing, fields, bookmarks,
 * notifications and master-detail links. Many tests start from a helper that opens a dataset and
 * posts rows with IDs 10, 20, 30 and so on, so that an ID tells which row is current. Handlers
 * installed on the dataset or on an attached data source count or log what fires and in which
 * state. Buffer counts are set before opening, and fields are written between Edit, Insert or
 * Append and the matching Post or Cancel. Several tests make a handler throw and then check which
 * state the dataset was left in.
 */
#include "dataset/framework/dataset.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "dataset/framework/data_links.h"
#include "platform/datetime.h"
#include "platform/unicode.h"
#include "vector_dataset.h"

namespace qvl {
namespace {

using testkit::TColumn;
using testkit::TVectorDataSet;

// Returns an open dataset standing on its first row, with ID = 10 * i and Name = "n" + i. For
// RowCount 3 that is 10/n1, 20/n2 and 30/n3; a RowCount of 0 gives an open but empty dataset.
std::unique_ptr<TVectorDataSet> People(int32_t RowCount, int32_t BufferCount = 1) {
    auto ds = std::make_unique<TVectorDataSet>(
        nullptr, std::vector<TColumn>{{u"ID", ftInteger}, {u"Name", ftString, 10}});
    ds->SetName(u"People");
    // This has to come before Open, because an open dataset refuses a new buffer count.
    ds->SetBufferCount(BufferCount);
    ds->Open();
    for (int32_t i = 1; i <= RowCount; ++i) {
        ds->Append();
        ds->FieldByName(u"ID")->SetAsInteger(i * 10);
        ds->FieldByName(u"Name")->SetAsString("n" + std::to_string(i));
        ds->Post();
    }
    ds->First();
    return ds;
}

// Moves the caller's cursor and leaves it at the end of the data.
std::vector<int32_t> IdsForward(TDataSet& ds) {
    std::vector<int32_t> ids;
    ds.First();
    // Eof turns true when Next fails to move, not on arrival at the last row, so the last ID is
    // still collected. The guard ends the loop after 100 rows if the end is never reported.
    for (int guard = 0; !ds.Eof() && guard < 100; ++guard) {
        ids.push_back(ds.FieldByName(u"ID")->GetAsInteger());
        ds.Next();
    }
    return ids;
}

std::vector<int32_t> IdsBackward(TDataSet& ds) {
    std::vector<int32_t> ids;
    ds.Last();
    // Bof works the same way in reverse: it is set by a Prior that finds nothing before the first
    // row, so that row is read too.
    for (int guard = 0; !ds.Bof() && guard < 100; ++guard) {
        ids.push_back(ds.FieldByName(u"ID")->GetAsInteger());
        ds.Prior();
    }
    return ids;
}

TEST(DataSetStates, OrdinalsAreFixed) {
    // The event logs further down print states as numbers, so their expected texts rest on these
    // values: 1 is browse, 2 is edit and 3 is insert.
    EXPECT_EQ(dsInactive, 0);
    EXPECT_EQ(dsBrowse, 1);
    EXPECT_EQ(dsEdit, 2);
    EXPECT_EQ(dsInsert, 3);
    EXPECT_EQ(dsSetKey, 4);
    EXPECT_EQ(dsCalcFields, 5);
    EXPECT_EQ(dsFilter, 6);
    EXPECT_EQ(dsNewValue, 7);
    EXPECT_EQ(bfCurrent, 0);
    EXPECT_EQ(bfBOF, 1);
    EXPECT_EQ(bfEOF, 2);
    EXPECT_EQ(bfInserted, 3);
}

TEST(DataSetNavigation, WalksEveryRowWithAnyBufferCount) {
    // The window sizes run from a single buffer to more buffers than the five rows, so the walk is
    // tried both with and without the window having to scroll.
    for (int32_t buffers : {1, 2, 3, 7}) {
        SCOPED_TRACE(buffers);
        auto ds = People(5, buffers);
        EXPECT_EQ(IdsForward(*ds), (std::vector<int32_t>{10, 20, 30, 40, 50}));
        EXPECT_TRUE(ds->Eof());
        EXPECT_EQ(IdsBackward(*ds), (std::vector<int32_t>{50, 40, 30, 20, 10}));
        EXPECT_TRUE(ds->Bof());
        ds->First();
        EXPECT_EQ(ds->MoveBy(3), 3);
        EXPECT_EQ(ds->FieldByName(u"ID")->GetAsInteger(), 40);
        // MoveBy returns the rows really moved. From 40 just one row is left, so asking for 10
        // gives 1 and sets Eof; going back from 50 then covers four rows, gives -4 and sets Bof.
        EXPECT_EQ(ds->MoveBy(10), 1);
        EXPECT_TRUE(ds->Eof());
        EXPECT_EQ(ds->MoveBy(-10), -4);
        EXPECT_TRUE(ds->Bof());
        EXPECT_LE(ds->BufferedRecordCount(), buffers);
    }
    auto empty = People(0);
    EXPECT_TRUE(empty->IsEmpty());
    // With no rows both ends are reported at once, and reading a field gives null instead of
    // raising.
    EXPECT_TRUE(empty->Bof() && empty->Eof());
    EXPECT_TRUE(empty->FieldByName(u"ID")->IsNull());
    EXPECT_EQ(empty->MoveBy(1), 0);
}

// StepNext walks as Next does with any window, in edit state and with a listener (which hears
// each step as it hears Next's), and fires the scroll events.
TEST(DataSetNavigation, StepNextWalksAsNextDoes) {
    for (int32_t buffers : {1, 2, 3}) {
        for (bool listened : {false, true}) {
            SCOPED_TRACE(std::to_string(buffers) + (listened ? " listened" : ""));
            auto ds = People(4, buffers);
            TDataSource source(nullptr);
            int changes = 0;
            if (listened) {
                source.SetDataSet(ds.get());
                source.OnDataChange = [&](TDataSource*, TField*) { ++changes; };
            }
            int scrolls = 0;
            ds->AfterScroll = [&](TDataSet*) { ++scrolls; };
            std::vector<int32_t> ids;
            ds->First();
            // First fires events of its own, so both counters are cleared after it and count the
            // steps alone.
            scrolls = 0;
            changes = 0;
            for (int guard = 0; !ds->Eof() && guard < 10; ++guard) {
                ids.push_back(ds->FieldByName(u"ID")->GetAsInteger());
                ds->StepNext();
            }
            EXPECT_EQ(ids, (std::vector<int32_t>{10, 20, 30, 40}));
            EXPECT_TRUE(ds->Eof());
            // Four rows give four scrolls: three steps that reach a new row, and a fourth that
            // stays on 40 and sets Eof.
            EXPECT_EQ(scrolls, 4);
            EXPECT_EQ(changes, listened ? 4 : 0);
            ds->StepNext(); // past the end: stays there
            EXPECT_TRUE(ds->Eof());
            EXPECT_EQ(ds->FieldByName(u"ID")->GetAsInteger(), 40);
            EXPECT_EQ(IdsBackward(*ds), (std::vector<int32_t>{40, 30, 20, 10}));
            // A pending edit is posted before the step, as Next posts it.
            ds->First();
            ds->Edit();
            ds->FieldByName(u"Name")->SetAsString("edited");
            ds->StepNext();
            // Back in browse state, the edit has been posted; returning to the first row then
            // shows that the text was stored.
            EXPECT_EQ(ds->State(), dsBrowse);
            ds->First();
            EXPECT_EQ(ds->FieldByName(u"Name")->GetAsString(), "edited");
        }
    }
}

TEST(DataSetNavigation, CheckActiveAndInactiveTexts) {
    TVectorDataSet ds(nullptr, {{u"ID", ftInteger}});
    ds.SetName(u"T");
    // The dataset's name is put in front of the message, which is why SetName is called first.
    try {
        ds.First();
        FAIL();
    } catch (const EDatabaseError& e) {
        EXPECT_STREQ(e.what(), "T: Cannot perform this operation on a closed dataset");
    }
    ds.Open();
    try {
        ds.SetBufferCount(2);
        FAIL();
    } catch (const EDatabaseError& e) {
        EXPECT_STREQ(e.what(), "T: Cannot perform this operation on an open dataset");
    }
}

TEST(DataSetEditing, InsertPostEditCancelGoThroughStatesWithEventsInOrder) {
    auto ds = People(2);
    std::vector<std::string> log;
    // Builds a handler that logs the event's name with the state at the moment it fires. The log
    // is captured by reference and the name as a pointer, which is sound for the string literals
    // passed here.
    auto note = [&](const char* what) {
        return [&log, what](TDataSet* d) {
            log.push_back(std::string(what) + ":" + std::to_string(d->State()));
        };
    };
    ds->BeforeInsert = note("BeforeInsert");
    ds->OnNewRecord = [&](TDataSet* d) {
        log.push_back("OnNewRecord:" + std::to_string(d->State()));
        d->FieldByName(u"Name")->SetAsString("default");
    };
    ds->AfterInsert = note("AfterInsert");
    ds->BeforePost = note("BeforePost");
    ds->AfterPost = note("AfterPost");
    ds->BeforeEdit = note("BeforeEdit");
    ds->AfterEdit = note("AfterEdit");
    ds->BeforeCancel = note("BeforeCancel");
    ds->AfterCancel = note("AfterCancel");
    ds->BeforeScroll = note("BeforeScroll");
    ds->AfterScroll = note("AfterScroll");
    TDataSource source(nullptr);
    source.SetDataSet(ds.get());
    source.OnStateChange = [&](TDataSource* s) {
        log.push_back("State:" + std::to_string(s->State()));
    };

    ds->Next(); // on 20
    // The events of filling the dataset and of moving to 20 are dropped, leaving just those of
    // Insert and Post.
    log.clear();
    ds->Insert();
    EXPECT_EQ(ds->State(), dsInsert);
    EXPECT_FALSE(ds->Modified()); // the new-record event's values do not count
    ds->FieldByName(u"ID")->SetAsInteger(15);
    EXPECT_TRUE(ds->Modified());
    ds->Post();
    // The two Before events still see browse (1). The state is 3 before OnNewRecord runs, so that
    // handler can write default values. Post keeps 3 through BeforePost and is back at 1 when
    // AfterPost fires.
    EXPECT_EQ(log, (std::vector<std::string>{"BeforeInsert:1", "BeforeScroll:1", "State:3",
                                             "OnNewRecord:3", "AfterInsert:3", "AfterScroll:3",
                                             "BeforePost:3", "State:1", "AfterPost:1"}));
    EXPECT_EQ(ds->FieldByName(u"ID")->GetAsInteger(), 15);
    EXPECT_EQ(ds->FieldByName(u"Name")->GetAsString(), "default");
    // Insert places the new row ahead of the current one, so 15 ends up between 10 and 20.
    EXPECT_EQ(IdsForward(*ds), (std::vector<int32_t>{10, 15, 20}));

    ds->First();
    log.clear();
    ds->Edit();
    ds->FieldByName(u"Name")->SetAsString("changed");
    ds->Cancel();
    // Cancel mirrors Edit: BeforeCancel still sees edit (2), the source hears of the change to
    // browse, and AfterCancel sees 1. No scroll events fire, since the record stays the same.
    EXPECT_EQ(log, (std::vector<std::string>{"BeforeEdit:1", "State:2", "AfterEdit:2",
                                             "BeforeCancel:2", "State:1", "AfterCancel:1"}));
    EXPECT_EQ(ds->FieldByName(u"Name")->GetAsString(), "n1");

    // Cancelling an insert brings back the record that was shown.
    ds->Next();
    ds->Insert();
    ds->FieldByName(u"ID")->SetAsInteger(99);
    ds->Cancel();
    EXPECT_EQ(ds->FieldByName(u"ID")->GetAsInteger(), 15);
    // The cancelled row 99 was never stored, so the count is still 10, 15 and 20.
    EXPECT_EQ(ds->RecordCount(), 3);

    // Writing outside edit or insert.
    try {
        ds->FieldByName(u"ID")->SetAsInteger(1);
        FAIL();
    } catch (const EDatabaseError& e) {
        EXPECT_STREQ(e.what(), "People: Dataset not in edit or insert mode");
    }
    // Delete moves to the next record.
    ds->Delete();
    EXPECT_EQ(ds->FieldByName(u"ID")->GetAsInteger(), 20);
    EXPECT_EQ(IdsForward(*ds), (std::vector<int32_t>{10, 20}));
}

TEST(DataSetEditing, CheckBrowseModePostsOrCancels) {
    auto ds = People(2);
    ds->Edit();
    ds->FieldByName(u"Name")->SetAsString("kept");
    ds->CheckBrowseMode(); // modified: posts
    EXPECT_EQ(ds->State(), dsBrowse);
    EXPECT_EQ(ds->FieldByName(u"Name")->GetAsString(), "kept");
    ds->Insert();
    ds->Next(); // unmodified insert: cancelled on the way
    // Nothing was written after Insert, so the record was not modified and Next drops it rather
    // than adding an empty third row.
    EXPECT_EQ(ds->RecordCount(), 2);
}

TEST(DataSetEditing, AHandlerRaisingInsideATemporaryStateLeavesTheOldState) {
    auto ds = std::make_unique<TVectorDataSet>(
        nullptr, std::vector<TColumn>{{u"ID", ftInteger}, {u"Twice", ftInteger}});
    // These fields are made before Open and belong to the dataset, which frees them as their
    // owner. With them in place DefaultFields reports false.
    auto* twice = new TIntegerField(ds.get(), ftInteger);
    twice->FieldName = u"Twice";
    twice->FieldKind = fkCalculated;
    twice->SetDataSet(ds.get());
    auto* id = new TIntegerField(ds.get(), ftInteger);
    id->FieldName = u"ID";
    id->SetDataSet(ds.get());
    bool fail = false;
    ds->OnCalcFields = [&](TDataSet* d) {
        EXPECT_EQ(d->State(), dsCalcFields);
        if (fail) throw std::runtime_error("calc failed");
        // A fresh record has no ID yet, so the handler skips the multiplication while the field is
        // null.
        if (!d->FieldByName(u"ID")->IsNull())
            d->FieldByName(u"Twice")->SetAsInteger(d->FieldByName(u"ID")->GetAsInteger() * 2);
    };
    ds->Open();
    EXPECT_FALSE(ds->DefaultFields());
    EXPECT_GT(ds->CalcFieldsSize(), 0);
    ds->Append();
    id->SetAsInteger(21);
    EXPECT_EQ(twice->GetAsInteger(), 42); // recalculated when a data field changes
    ds->Post();
    EXPECT_EQ(twice->GetAsInteger(), 42);

    ds->Edit();
    fail = true;
    // Writing the ID starts a recalculation, and the handler throws from inside dsCalcFields. The
    // state has to be put back to dsEdit, or the Cancel below would find a dataset that is not
    // editing.
    EXPECT_THROW(id->SetAsInteger(5), std::runtime_error);
    EXPECT_EQ(ds->State(), dsEdit);
    // The handler is made harmless first, so that Cancel can restore the record without another
    // exception.
    fail = false;
    ds->Cancel();
    fail = true;
    // Here the calculation fails while Edit is being entered, so the dataset must end up in browse
    // and not half way into editing.
    EXPECT_THROW(ds->Edit(), std::runtime_error);
    EXPECT_EQ(ds->State(), dsBrowse);
    // A filter call-back that raises leaves browse as well.
    fail = false;
    ds->SetOnFilterRecord([](TDataSet* d, bool&) {
        EXPECT_EQ(d->State(), dsFilter);
        throw std::runtime_error("filter failed");
    });
    ds->SetFiltered(false);
    // Turning the filter on evaluates the call-back at once. Its exception passes through to the
    // caller, and dsFilter is left behind on the way.
    EXPECT_THROW(ds->SetFiltered(true), std::runtime_error);
    EXPECT_EQ(ds->State(), dsBrowse);
    // A new-record handler that raises leaves browse and no new record.
    ds->SetOnFilterRecord(nullptr);
    ds->OnNewRecord = [](TDataSet*) { throw std::runtime_error("no"); };
    EXPECT_THROW(ds->Insert(), std::runtime_error);
    EXPECT_EQ(ds->State(), dsBrowse);
    EXPECT_EQ(ds->RecordCount(), 1);
}

TEST(DataSetFields, LookupFieldsTakeTheirValueFromTheLookupDataSet) {
    auto people = People(3);
    // Person is text while the ID it refers to is an integer, so the look-up has to match "20"
    // with 20 across types.
    TVectorDataSet orders(nullptr, {{u"Person", ftString, 4}, {u"Amount", ftInteger}});
    auto* name = new TStringField(&orders, 10);
    name->FieldName = u"PersonName";
    name->FieldKind = fkLookup;
    name->SetDataSet(&orders);
    // The field has neither a look-up dataset nor key names yet. The failed Open leaves the
    // dataset closed, so the field can be completed and Open tried again.
    EXPECT_THROW(orders.Open(), EDatabaseError); // lookup information incomplete
    EXPECT_FALSE(orders.Active());
    name->LookupDataSet = people.get();
    name->KeyFields = u"Person";
    name->LookupKeyFields = u"ID";
    name->LookupResultField = u"Name";
    for (const WideString& f : {WideString(u"Person"), WideString(u"Amount")}) {
        // The cast gives both arms of the conditional a common pointer type; TStringField and
        // TIntegerField pointers do not convert to each other.
        auto* field = f == u"Person" ? static_cast<TField*>(new TStringField(&orders, 4))
                                     : new TIntegerField(&orders, ftInteger);
        field->FieldName = f;
        field->SetDataSet(&orders);
    }
    orders.Open();
    orders.Append();
    orders.FieldByName(u"Person")->SetAsString("20");
    orders.FieldByName(u"Amount")->SetAsInteger(5);
    orders.Post();
    // Person "20" finds the row with ID 20, whose Name is n2. The next order's "99" matches no row
    // and gives null, not an error.
    EXPECT_EQ(name->GetAsString(), "n2");
    orders.Append();
    orders.FieldByName(u"Person")->SetAsString("99");
    orders.Post();
    EXPECT_TRUE(name->IsNull());
}

TEST(DataSetBookmarks, RoundTripCompareAndInvalid) {
    for (int32_t buffers : {1, 3}) {
        auto ds = People(5, buffers);
        ds->MoveBy(3);
        // Taken on row 40, the third step from 10. The bookmark stays usable after the cursor
        // moves away.
        TBookmark mark = ds->GetBookmark();
        ASSERT_EQ(mark.size(), 4u);
        ds->First();
        TBookmark first = ds->GetBookmark();
        ds->GotoBookmark(mark);
        EXPECT_EQ(ds->FieldByName(u"ID")->GetAsInteger(), 40);
        // Bookmarks compare by the position of their rows: 10 lies before 40, so the result is
        // negative.
        EXPECT_LT(ds->CompareBookmarks(first, mark), 0);
        EXPECT_EQ(ds->CompareBookmarks(mark, mark), 0);
        EXPECT_TRUE(ds->BookmarkValid(mark));
        ds->Delete();
        // The bookmark stands for the deleted row itself, not for its position, so it does not
        // slide on to row 50.
        EXPECT_FALSE(ds->BookmarkValid(mark));
        EXPECT_THROW(ds->GotoBookmark(mark), EDatabaseError);
        ds->FreeBookmark(mark);
        // FreeBookmark empties the caller's variable as well.
        EXPECT_TRUE(mark.empty());
        ds->GotoBookmark(first);
        EXPECT_EQ(ds->FieldByName(u"ID")->GetAsInteger(), 10);
    }
}

TEST(DataSetResync, ExactAndCenter) {
    auto ds = People(9, 5);
    ds->MoveBy(6); // on 70
    // The dataset's cursor may stand elsewhere than the active record, so it is brought to that
    // record before Resync reads around it.
    ds->UpdateCursorPos();
    ds->Resync(rmExact | rmCenter);
    EXPECT_EQ(ds->FieldByName(u"ID")->GetAsInteger(), 70);
    // With five buffers centred on 70, the window holds 50, 60, 70, 80 and 90, which puts the
    // active record at index 2.
    EXPECT_EQ(ds->ActiveRecord(), 2); // two records before it in five buffers
    ds->UpdateCursorPos();
    ds->Resync(0);
    EXPECT_EQ(ds->FieldByName(u"ID")->GetAsInteger(), 70);
    // The record under the cursor vanished: rmExact refuses, plain resync moves on.
    ds->UpdateCursorPos();
    // The row is removed behind the dataset's back. Rows and RowIds run in parallel, so both must
    // lose the same index.
    ds->Rows.erase(ds->Rows.begin() + ds->Cursor);
    ds->RowIds.erase(ds->RowIds.begin() + ds->Cursor);
    ds->Cursor = 100; // the cursor lost its place: past the end
    EXPECT_THROW(ds->Resync(rmExact), EDatabaseError);
    ds->Resync(0);
    // With the cursor beyond the remaining eight rows, the plain resync settles on the last of
    // them, 90.
    EXPECT_EQ(ds->FieldByName(u"ID")->GetAsInteger(), 90);
}

// Names match by field look-ups as their upper-cased forms do: the check that makes no copies
// answers as comparing WideUpperCase of both, for accented, Greek, Cyrillic and unmapped units.
TEST(DataSetFields, SameUpperCaseAnswersAsUpperCasedCopies) {
    // All 24 names are compared with each other in both orders, 576 pairs. They include a sharp s
    // beside the two letters SS, and lone surrogates, which form no character by themselves.
    const std::u16string names[] = {u"",      u"a",     u"A",      u"b",     u"name",
                                    u"NAME",  u"NaMe",  u"named",  u"\u00e9t\u00e9", u"\u00c9T\u00c9",
                                    u"\u00c9te", u"\u03c3\u03b1", u"\u03a3\u0391", u"\u0436", u"\u0416",
                                    u"\u00df", u"SS",    u"\u00ff", u"\u0178", u"1_x",
                                    u"1_X",   u"\u4e2d", u"\xd800", u"\xdc00"};
    for (const std::u16string& a : names)
        for (const std::u16string& b : names)
            EXPECT_EQ(SameUpperCase(a, b), WideUpperCase(a) == WideUpperCase(b))
                << std::string(a.begin(), a.end()) << " / " << std::string(b.begin(), b.end());
    auto ds = People(1);
    EXPECT_EQ(ds->FindField(u"nAmE"), ds->FieldByName(u"Name"));
    // A leading part of a name is not a match: Nam does not find Name.
    EXPECT_EQ(ds->FindField(u"Nam"), nullptr);
    EXPECT_EQ(ds->FieldDefs().IndexOf(u"id"), 0);
    EXPECT_EQ(ds->FieldDefs().IndexOf(u"NAME"), 1);
    EXPECT_EQ(ds->FieldDefs().IndexOf(u"IE"), -1);
}

TEST(DataSetFields, LookupByNameAndConversions) {
    auto ds = People(1);
    try {
        ds->FieldByName(u"Nope");
        FAIL();
    } catch (const EDatabaseError& e) {
        EXPECT_STREQ(e.what(), "People: Field 'Nope' not found");
    }
    EXPECT_EQ(ds->FindField(u"name"), ds->FieldByName(u"NAME"));
    TField* id = ds->FieldByName(u"ID");
    TField* name = ds->FieldByName(u"Name");
    EXPECT_EQ(id->FieldNo(), 1);
    EXPECT_EQ(name->FieldNo(), 2);
    // One byte more than the declared size of 10.
    EXPECT_EQ(name->DataSize(), 11);
    ds->Edit();
    name->SetAsString("12345678901234"); // cut to the size
    EXPECT_EQ(name->GetAsString(), "1234567890");
    name->SetAsString("77");
    // Assign converts between field types: the text 77 becomes the integer 77, a null stays null,
    // and the text abc raises.
    id->Assign(name); // across types
    EXPECT_EQ(id->GetAsInteger(), 77);
    name->SetAsInteger(5);
    EXPECT_EQ(name->GetAsString(), "5");
    name->Clear();
    EXPECT_TRUE(name->IsNull());
    id->Assign(name);
    EXPECT_TRUE(id->IsNull());
    name->SetAsString("abc");
    EXPECT_THROW(id->Assign(name), Exception);
    // 2 to the power of 40 does not fit a 32-bit integer field, and the setter raises instead of
    // cutting the value.
    EXPECT_THROW(id->SetAsLargeInt(int64_t{1} << 40), EDatabaseError);
    ds->Cancel();
    // One name gives the plain value, here 10 again after the Cancel. Two names separated by a
    // semicolon give an array with indexes 0 and 1, hence the high bound of 1.
    EXPECT_EQ(ds->GetFieldValues(u"ID").AsInteger(), 10);
    EXPECT_EQ(ds->GetFieldValues(u"ID;Name").ArrayHighBound(), 1);
}

// Field kinds read back what they store, through a dataset of one row.
TEST(DataSetFields, EveryKindStoresItsBufferFormat) {
    TVectorDataSet ds(nullptr, {{u"S", ftSmallint},
                                {u"B", ftBoolean},
                                {u"F", ftFloat},
                                {u"D", ftDateTime},
                                {u"W", ftWideString, 4},
                                {u"T", ftTimeStamp}});
    ds.Open();
    ds.Append();
    ds.FieldByName(u"S")->SetAsInteger(-7);
    ds.FieldByName(u"B")->SetAsBoolean(true);
    ds.FieldByName(u"F")->SetAsFloat(2.5);
    // A quarter of a day is six in the morning, and 0.25 has an exact binary form, so nothing is
    // lost in storing it.
    ds.FieldByName(u"D")->SetAsDateTime(45000.25);
    // Five characters go into a field of size 4, so the exclamation mark is cut off.
    ds.FieldByName(u"W")->SetAsWideString(u"\u00e9t\u00e9s!");
    // 29 February exists in 2024, a leap year. The 16 milliseconds come back as Fractions, while
    // the field's text stops at whole seconds.
    ds.FieldByName(u"T")->SetAsDateTime(EncodeDate(2024, 2, 29) + EncodeTime(13, 14, 15, 16));
    ds.Post();
    EXPECT_EQ(ds.FieldByName(u"S")->GetAsInteger(), -7);
    // After Post the dataset is in browse state, where SetValue is refused like the other setters.
    EXPECT_THROW(ds.FieldByName(u"S")->SetValue(Variant(int32_t{1})), EDatabaseError);
    EXPECT_TRUE(ds.FieldByName(u"B")->GetAsBoolean());
    EXPECT_EQ(ds.FieldByName(u"B")->GetAsString(), "True");
    EXPECT_DOUBLE_EQ(ds.FieldByName(u"F")->GetAsFloat(), 2.5);
    EXPECT_DOUBLE_EQ(ds.FieldByName(u"D")->GetAsDateTime(), 45000.25);
    EXPECT_EQ(ds.FieldByName(u"W")->GetAsWideString(), u"\u00e9t\u00e9s");
    auto* ts = static_cast<TSQLTimeStampField*>(ds.FieldByName(u"T"));
    TSQLTimeStamp stamp{};
    ASSERT_TRUE(ts->GetAsSQLTimeStamp(stamp));
    EXPECT_EQ(stamp.Year, 2024);
    EXPECT_EQ(stamp.Month, 2);
    EXPECT_EQ(stamp.Day, 29);
    EXPECT_EQ(stamp.Hour, 13);
    EXPECT_EQ(stamp.Second, 15);
    EXPECT_EQ(stamp.Fractions, 16u);
    EXPECT_EQ(ts->GetAsString(), "2024-02-29 13:14:15");
    ds.Edit();
    // February 2024 ends on the 29th, so the 30th is rejected when it is set.
    TSQLTimeStamp bad{2024, 2, 30, 0, 0, 0, 0};
    EXPECT_THROW(ts->SetAsSQLTimeStamp(bad), EConvertError);
    ds.Cancel();
}

TEST(DataSetControls, DisabledControlsHearOnceAtTheEnd) {
    auto ds = People(3);
    TDataSource source(nullptr);
    source.SetDataSet(ds.get());
    int changes = 0;
    source.OnDataChange = [&](TDataSource*, TField*) { ++changes; };
    ds->DisableControls();
    ds->Next();
    ds->Next();
    EXPECT_TRUE(ds->ControlsDisabled());
    EXPECT_EQ(changes, 0);
    ds->EnableControls();
    // Two moves were held back, yet EnableControls reports a single change. After that, moves are
    // reported one by one again.
    EXPECT_EQ(changes, 1);
    ds->Next();
    EXPECT_EQ(changes, 2);
}

TEST(DataSetExceptionHandler, NothingLeavesADestructorOrTheHandler) {
    std::vector<std::string> seen;
    // The handler is static, so it is shared by all datasets. It captures a local vector by
    // reference and therefore has to be taken off again before the test ends.
    TDataSet::SetApplicationHandleException([&](const std::exception& e) {
        seen.push_back(e.what());
        // An exception leaving a destructor would end the program, so one thrown by the handler
        // itself must be swallowed too.
        throw std::runtime_error("the handler fails too");
    });
    {
        auto ds = People(1);
        ds->BeforeClose = [](TDataSet*) { throw std::runtime_error("cannot close"); };
        EXPECT_THROW(ds->Close(), std::runtime_error);
        // BeforeClose raised before anything was closed, so the dataset is still active and its
        // destructor will try to close it again.
        EXPECT_TRUE(ds->Active());
    } // destroyed while open: the error goes to the handler, the buffers are freed
    TDataSet::SetApplicationHandleException(nullptr);
    // One entry, not two: the failed Close threw straight to its caller, and just the attempt made
    // by the destructor went to the handler.
    EXPECT_EQ(seen, std::vector<std::string>{"cannot close"});
    TDataSet::HandleApplicationException(std::runtime_error("dropped")); // default: dropped
}

// A detail dataset that follows its master through a master link: the master's ID selects the
// detail rows whose Owner equals it.
class TDetail : public TVectorDataSet {
public:
    explicit TDetail(TComponent* AOwner)
        : TVectorDataSet(AOwner, {{u"Owner", ftInteger}, {u"Item", ftString, 8}}), Link(this) {
        Link.OnMasterChange = [this] {
            ++MasterChanges;
            // A closed detail counts the change but leaves Key alone, as there are no rows to move
            // through.
            if (!Active()) return;
            // Without a linked field, or with a null master ID, Key becomes -1, which matches no
            // Owner used in these tests.
            Key = Link.Fields().empty() || Link.Fields()[0]->IsNull()
                      ? -1
                      : Link.Fields()[0]->GetAsInteger();
            // Key must be set before this call, because the filter compares rows with Key while
            // First looks for one to show.
            First();
        };
        Link.OnMasterDisable = [this] { ++MasterDisables; };
        SetOnFilterRecord([this](TDataSet* d, bool& Accept) {
            Accept = d->FieldByName(u"Owner")->GetAsInteger() == Key;
        });
        SetFiltered(true);
    }
    void SetMasterSource(TDataSource* Source) { Link.SetDataSource(Source); }
    // Presents the link's source as the dataset's own, which lets a chain of masters be followed
    // from one dataset to the next.
    TDataSource* GetDataSource() const override { return Link.DataSource(); }

    TMasterDataLink Link;
    int32_t Key = -1;
    int MasterChanges = 0;
    int MasterDisables = 0;
};

TEST(DataSetMasterDetail, AMasterChangeReachesTheDetail) {
    auto master = People(3);
    TDataSource masterSource(nullptr);
    masterSource.SetDataSet(master.get());
    TDetail detail(nullptr);
    detail.Open();
    for (auto [owner, item] :
         {std::pair{10, "a"}, std::pair{20, "b"}, std::pair{20, "c"}, std::pair{30, "d"}}) {
        // The filter is on while the rows are added, so Key is set to the new row's owner for the
        // row to pass it.
        detail.Key = owner;
        detail.Append();
        detail.FieldByName(u"Owner")->SetAsInteger(owner);
        detail.FieldByName(u"Item")->SetAsString(item);
        detail.Post();
    }
    detail.Link.SetFieldNames(u"ID");
    detail.SetMasterSource(&masterSource);
    // Attaching the source is enough to fire the master change: the master stands on its first
    // row, so Key goes from 30, left by the loop, to 10.
    EXPECT_EQ(detail.Key, 10);
    auto items = [&] {
        std::string out;
        detail.First();
        for (int guard = 0; !detail.Eof() && guard < 10; ++guard) {
            out += detail.FieldByName(u"Item")->GetAsString();
            detail.Next();
        }
        return out;
    };
    EXPECT_EQ(items(), "a");
    master->Next();
    EXPECT_EQ(detail.Key, 20);
    EXPECT_EQ(items(), "bc");
    master->Last();
    EXPECT_EQ(items(), "d");
    // Editing a master field that is not linked does not move the detail.
    const int before = detail.MasterChanges;
    master->Edit();
    master->FieldByName(u"Name")->SetAsString("x");
    EXPECT_EQ(detail.MasterChanges, before + 1); // entering edit counts as a record change
    // Writing the linked field moves the detail at once, before any Post. Cancel restores the
    // master's 30 and the detail follows it back.
    master->FieldByName(u"ID")->SetAsInteger(20);
    EXPECT_EQ(detail.Key, 20);
    master->Cancel();
    EXPECT_EQ(detail.Key, 30);
    master->Close();
    // Closing the master reaches the link as a disable, separate from the change events counted
    // above.
    EXPECT_EQ(detail.MasterDisables, 1);

    // A link that leads back to the detail is refused.
    TDataSource detailSource(nullptr);
    detailSource.SetDataSet(&detail);
    try {
        detail.SetMasterSource(&detailSource);
        FAIL();
    } catch (const EDatabaseError& e) {
        EXPECT_STREQ(e.what(), "Circular datalinks are not allowed");
    }
    TDetail third(nullptr);
    // The loop tried below is longer: detail would follow third, which already follows detail. The
    // check therefore has to look further than the direct source.
    third.Link.SetDataSource(&detailSource); // master -> detail -> third
    TDataSource thirdSource(nullptr);
    thirdSource.SetDataSet(&third);
    EXPECT_THROW(detail.SetMasterSource(&thirdSource), EDatabaseError);
    // The refused attempts left the earlier source attached.
    EXPECT_EQ(detail.Link.DataSource(), &masterSource);
    // The source shows the detail's own data, so the detail counts as linked to it.
    EXPECT_TRUE(detail.IsLinkedTo(&detailSource));
}

TEST(DataSetMasterDetail, ADyingDataSetIsForgottenByItsSource) {
    TDataSource source(nullptr);
    TDetail detail(nullptr);
    {
        auto master = People(1);
        source.SetDataSet(master.get());
        detail.SetMasterSource(&source);
        // The master is freed at the end of this block while the source and the detail live on, so
        // both have to drop what they held of it.
        EXPECT_TRUE(detail.Link.Active());
    }
    EXPECT_EQ(source.DataSet(), nullptr);
    EXPECT_EQ(source.State(), dsInactive);
    EXPECT_FALSE(detail.Link.Active());
    {
        auto dying = std::make_unique<TDataSource>(nullptr);
        TDetail other(nullptr);
        other.SetMasterSource(dying.get());
        // Now the source dies before the dataset that follows it, and the link must end with a
        // null source rather than a stale pointer.
        dying.reset();
        EXPECT_EQ(other.Link.DataSource(), nullptr);
    }
}

} // namespace
} // namespace qvl
