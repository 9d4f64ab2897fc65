// The component model and the string lists of platform/, as the dataset layer uses them.
#include "platform/component.h"

#include <gtest/gtest.h>

#include "platform/string_list.h"

namespace qvl {
namespace {

class TLogged : public TComponent {
public:
    // Log is borrowed, not owned: it has to outlive the component, because the destructor writes
    // to it. The tests therefore declare the log before the components.
    TLogged(TComponent* AOwner, std::vector<std::string>* Log, std::string Tag)
        : TComponent(AOwner), FLog(Log), FTag(std::move(Tag)) {}
    ~TLogged() override {
        // Once the base destructor runs, virtual calls no longer reach the overrides of this
        // class. Destroying is therefore called here, while the object is still a whole TLogged.
        Destroying();
        // The entry is written before the base destructor runs, so an owner's entry comes ahead of
        // those of the components it owns.
        FLog->push_back("free " + FTag);
    }
    // A property pointing at another component, cleared when it dies.
    TComponent* Partner = nullptr;
    // The registration with the old partner is withdrawn before the new one is made, so this
    // object stays registered with the current partner alone. Null just clears the partner.
    void SetPartner(TComponent* Value) {
        if (Partner != nullptr) RemoveFreeNotification(Partner);
        Partner = Value;
        if (Value != nullptr) FreeNotification(Value);
    }
    int Loads = 0;

protected:
    void Notification(TComponent* AComponent, TOperation Operation) override {
        TComponent::Notification(AComponent, Operation);
        // The address is compared because removals of other components arrive here too; those must
        // leave Partner as it is.
        if (Operation == opRemove && AComponent == Partner) Partner = nullptr;
    }
    void Loaded() override {
        TComponent::Loaded();
        ++Loads;
    }

private:
    std::vector<std::string>* FLog;
    std::string FTag;
};

TEST(Component, OwnerFreesItsComponentsLastFirst) {
    std::vector<std::string> log;
    {
        auto owner = std::make_unique<TLogged>(nullptr, &log, "owner");
        new TLogged(owner.get(), &log, "a");
        auto* b = new TLogged(owner.get(), &log, "b");
        new TLogged(owner.get(), &log, "c");
        // b1 belongs to b and not to the owner, so the owner's count below stays at 3 and its
        // valid indexes are 0 to 2.
        new TLogged(b, &log, "b1");
        EXPECT_EQ(owner->ComponentCount(), 3);
        EXPECT_EQ(owner->Components(1), b);
        EXPECT_THROW(owner->Components(3), ERangeError);
    }
    // The owner logs itself, then frees from the last component back: c, then b, which frees its
    // own b1 before a gets its turn.
    EXPECT_EQ(log,
              (std::vector<std::string>{"free owner", "free c", "free b", "free b1", "free a"}));
}

TEST(Component, ADyingComponentClearsWhatPointedAtIt) {
    std::vector<std::string> log;
    TLogged holder(nullptr, &log, "holder");
    {
        TLogged target(nullptr, &log, "target");
        holder.SetPartner(&target);
        EXPECT_EQ(holder.Partner, &target);
    }
    EXPECT_EQ(holder.Partner, nullptr);
    // Freed directly by its creator while owned: the owner lets it go.
    TLogged owner(nullptr, &log, "owner");
    auto* owned = new TLogged(&owner, &log, "owned");
    holder.SetPartner(owned);
    delete owned;
    EXPECT_EQ(owner.ComponentCount(), 0);
    EXPECT_EQ(holder.Partner, nullptr);
    // The pointer dies first: nothing is told afterwards.
    {
        TLogged other(nullptr, &log, "other");
        auto dying = std::make_unique<TLogged>(nullptr, &log, "dying");
        dying->SetPartner(&other);
        // Had dying stayed registered with other, the end of other at the close of this block
        // would notify an object already freed.
        dying.reset();
    }
}

TEST(Component, NamesAreUniqueAmongAnOwnersComponents) {
    std::vector<std::string> log;
    TLogged owner(nullptr, &log, "owner");
    auto* a = new TLogged(&owner, &log, "a");
    auto* b = new TLogged(&owner, &log, "b");
    a->SetName(u"Table1");
    try {
        b->SetName(u"TABLE1");
        FAIL();
    } catch (const EComponentError& e) {
        EXPECT_STREQ(e.what(), "A component named TABLE1 already exists");
    }
    // The refused name leaves the old one in place, which here is the empty name of a fresh
    // component.
    EXPECT_EQ(b->Name(), u"");
    b->SetName(u"Table2");
    EXPECT_EQ(owner.FindComponent(u"table2"), b);
    a->SetName(u"Table1"); // its own name again
}

TEST(Component, LoadingEndsOwnedFirst) {
    std::vector<std::string> log;
    TLogged owner(nullptr, &log, "owner");
    auto* child = new TLogged(&owner, &log, "child");
    owner.BeginLoading();
    EXPECT_TRUE(child->IsLoading());
    owner.EndLoading();
    EXPECT_FALSE(owner.IsLoading());
    EXPECT_FALSE(child->IsLoading());
    // Ending the load on the owner also ends it for the child, and each Loaded runs exactly once.
    EXPECT_EQ(owner.Loads, 1);
    EXPECT_EQ(child->Loads, 1);
}

TEST(StringList, SortedCaseInsensitiveAndNameValue) {
    TStringList list;
    int changes = 0;
    list.OnChange = [&](TStrings*) { ++changes; };
    // Changes between BeginUpdate and EndUpdate are held back: three additions give one OnChange,
    // fired by EndUpdate.
    list.BeginUpdate();
    list.Add(u"beta");
    list.Add(u"Alpha");
    list.Add(u"gamma=3");
    EXPECT_EQ(changes, 0);
    list.EndUpdate();
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(list.IndexOf(u"ALPHA"), 1);
    EXPECT_EQ(list.IndexOf(u"delta"), -1);
    EXPECT_EQ(list.Values(u"GAMMA"), u"3");
    // Setting a value replaces the line whose name matches, ignoring case. A name not found, such
    // as delta, is appended at index 3, and an empty value removes its line again.
    list.SetValues(u"gamma", u"4");
    list.SetValues(u"delta", u"1");
    EXPECT_EQ(list.Get(2), u"gamma=4");
    EXPECT_EQ(list.Names(3), u"delta");
    list.SetValues(u"delta", u"");
    EXPECT_EQ(list.Count(), 3);

    list.SetSorted(true);
    EXPECT_EQ(list.Text(), u"Alpha\r\nbeta\r\ngamma=4\r\n");
    EXPECT_EQ(list.Add(u"ALPHA"), 0); // dupIgnore: the existing one
    EXPECT_EQ(list.Count(), 3);
    // Sorted additions return the place found for them: able goes before Alpha, since b precedes
    // l, and this pushes beta from 1 to 2.
    EXPECT_EQ(list.Add(u"able"), 0);
    EXPECT_EQ(list.IndexOf(u"BETA"), 2);
    // A sorted list picks positions itself, so inserting at a given index raises.
    EXPECT_THROW(list.Insert(0, u"x"), EComponentError);
    list.Duplicates = dupError;
    EXPECT_THROW(list.Add(u"beta"), EComponentError);
    list.SetCaseSensitive(true);
    EXPECT_EQ(list.IndexOf(u"BETA"), -1);

    TStringList copy;
    copy.Assign(&list);
    EXPECT_TRUE(copy.Equals(list));
    // CR LF, a lone LF and a lone CR each end a line, and the final CR adds no empty fourth line.
    copy.SetText(u"a\r\nb\nc\r");
    EXPECT_EQ(copy.Count(), 3);
    EXPECT_EQ(copy.DelimitedText(u';'), u"a;b;c");
    EXPECT_THROW(copy.Get(3), ERangeError);
}

} // namespace
} // namespace qvl
