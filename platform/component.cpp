/*
 * Keeps a tree of components: who owns whom, unique names, loading and destroying states, and
 * notices when a component goes. An owner holds its children in FComponents and each child points
 * back through FOwner, so both sides must change together. FFreeNotifies is a second, mutual link
 * between components that need not share an owner. A dying component marks its subtree, tells its
 * linked components, frees its children and then leaves its owner.
 */
#include "platform/component.h"

#include <algorithm>
#include <mutex>

#include "platform/unicode.h"

namespace qvl {

void TPersistent::Assign(const TPersistent* Source) {
    // AssignError never returns, so a null Source is not dereferenced below.
    if (Source == nullptr) AssignError(nullptr);
    Source->AssignTo(this);
}

void TPersistent::AssignTo(TPersistent* Dest) const {
    // Called on Dest with this object as the source, so the text names them in the right order: a
    // TComponent assigned to a plain TPersistent gives "Cannot assign a TComponent to a
    // TPersistent".
    Dest->AssignError(this);
}

void TPersistent::AssignError(const TPersistent* Source) const {
    std::string from = Source != nullptr ? Source->ClassName() : "nil";
    throw EConvertError("Cannot assign a " + from + " to a " + ClassName());
}

namespace {

// The free-notification lists of every component: a long-lived component (the default
// session) hears from components made and freed on several threads. Held only while a list
// changes, never while a notification runs.
std::mutex& FreeNotifyLock() {
    static std::mutex m;
    return m;
}

} // namespace

TComponent::TComponent(TComponent* AOwner) {
    // Runs before a descendant's constructor body, so those told with opInsert see only the
    // TComponent part: ClassName() still answers "TComponent".
    if (AOwner != nullptr) AOwner->InsertComponent(this);
}

TComponent::~TComponent() {
    Destroying();
    // Whoever asked to hear about this component's end drops its pointers now.
    for (;;) {
        TComponent* other;
        {
            // One entry is taken per turn and the lock released before the notice, since a
            // Notification that calls RemoveFreeNotification takes this same non-recursive mutex.
            std::lock_guard<std::mutex> lock(FreeNotifyLock());
            if (FFreeNotifies.empty()) break;
            other = FFreeNotifies.back();
            FFreeNotifies.pop_back();
        }
        // The other side forgets this component first, so its own destructor will not later notify
        // a freed object.
        other->DropFreeNotify(this);
        Quietly([&] { other->Notification(this, opRemove); });
    }
    DestroyComponents();
    // Reached with an owner only when the component is deleted directly; DestroyComponents clears
    // FOwner beforehand. Detach makes the owner's unique_ptr let go, which prevents a second
    // delete.
    if (FOwner != nullptr) {
        TComponent* owner = FOwner;
        owner->Detach(this);
        Quietly([&] { owner->NotifyFamily(this, opRemove); });
    }
}

TComponent* TComponent::Components(int32_t Index) const {
    if (Index < 0 || Index >= ComponentCount()) throw ERangeError();
    return FComponents[static_cast<size_t>(Index)].get();
}

TComponent* TComponent::FindComponent(const WideString& AName) const {
    // An empty name matches nothing, so any number of unnamed components can share an owner.
    if (AName.empty()) return nullptr;
    for (const auto& c : FComponents)
        if (WideUpperCase(c->FName) == WideUpperCase(AName)) return c.get();
    return nullptr;
}

void TComponent::SetName(const WideString& NewName) {
    if (NewName == FName) return;
    if (FOwner != nullptr && !NewName.empty()) {
        TComponent* other = FOwner->FindComponent(NewName);
        // Finding itself is allowed, so a change of case alone, "Tab" to "TAB", passes.
        if (other != nullptr && other != this)
            throw EComponentError("A component named " + WideToUtf8(NewName) + " already exists");
    }
    FName = NewName;
}

void TComponent::BeginLoading() {
    FComponentState |= csLoading;
    for (auto& c : FComponents)
        c->BeginLoading();
}

void TComponent::EndLoading() {
    for (auto& c : FComponents)
        if (c->IsLoading()) c->EndLoading();
    // Loaded is virtual and the base version clears the bit, so an override must call it or the
    // component goes on reading as loading.
    if (IsLoading()) Loaded();
}

void TComponent::Loaded() {
    FComponentState &= ~static_cast<uint32_t>(csLoading);
}

void TComponent::Destroying() noexcept {
    if (IsDestroying()) return;
    FComponentState |= csDestroying;
    for (auto& c : FComponents)
        c->Destroying();
}

void TComponent::FreeNotification(TComponent* AComponent) {
    if (AComponent == nullptr || AComponent == this) return;
    // One lock covers both lists, so the two halves of the link appear together, whichever
    // component is freed first.
    std::lock_guard<std::mutex> lock(FreeNotifyLock());
    if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), AComponent) == FFreeNotifies.end())
        FFreeNotifies.push_back(AComponent);
    if (std::find(AComponent->FFreeNotifies.begin(), AComponent->FFreeNotifies.end(), this) ==
        AComponent->FFreeNotifies.end())
        AComponent->FFreeNotifies.push_back(this);
}

void TComponent::RemoveFreeNotification(TComponent* AComponent) {
    if (AComponent == nullptr) return;
    // DropFreeNotify takes the lock itself, so it must not be held around these two calls.
    DropFreeNotify(AComponent);
    AComponent->DropFreeNotify(this);
}

void TComponent::DropFreeNotify(TComponent* AComponent) noexcept {
    std::lock_guard<std::mutex> lock(FreeNotifyLock());
    FFreeNotifies.erase(std::remove(FFreeNotifies.begin(), FFreeNotifies.end(), AComponent),
                        FFreeNotifies.end());
}

void TComponent::InsertComponent(TComponent* AComponent) {
    if (AComponent == nullptr || AComponent->FOwner == this) return;
    // Checked before anything changes: on a duplicate name the component stays with its former
    // owner.
    if (!AComponent->FName.empty() && FindComponent(AComponent->FName) != nullptr)
        throw EComponentError("A component named " + WideToUtf8(AComponent->FName) +
                              " already exists");
    if (AComponent->FOwner != nullptr) {
        AComponent->FOwner->Detach(AComponent);
    }
    FComponents.emplace_back(AComponent);
    AComponent->FOwner = this;
    NotifyFamily(AComponent, opInsert);
}

void TComponent::RemoveComponent(TComponent* AComponent) {
    if (AComponent == nullptr || AComponent->FOwner != this) return;
    // Told before the detach, so listeners still see the component in the list with its Owner set.
    NotifyFamily(AComponent, opRemove);
    Detach(AComponent);
}

TComponent* TComponent::Detach(TComponent* AComponent) noexcept {
    for (auto it = FComponents.begin(); it != FComponents.end(); ++it) {
        if (it->get() == AComponent) {
            // Released before the erase, which would otherwise delete the component.
            it->release();
            FComponents.erase(it);
            AComponent->FOwner = nullptr;
            return AComponent;
        }
    }
    return nullptr;
}

void TComponent::NotifyFamily(TComponent* AComponent, TOperation Operation) {
    // The owner and every component it owns (but the one concerned) hear of the change.
    Notification(AComponent, Operation);
    // Goes by index and reads the size anew each turn, because a Notification may change the list
    // and invalidate iterators.
    for (size_t i = 0; i < FComponents.size(); ++i) {
        TComponent* c = FComponents[i].get();
        if (c != AComponent) c->Notification(AComponent, Operation);
    }
}

void TComponent::DestroyComponents() noexcept {
    while (!FComponents.empty()) {
        std::unique_ptr<TComponent> last = std::move(FComponents.back());
        FComponents.pop_back();
        TComponent* dying = last.get();
        // With no owner set, the child's destructor skips its own detach and notice, so the family
        // is not told twice.
        dying->FOwner = nullptr;
        // The siblings hear of it while the child is still whole; its destructor runs only at the
        // reset below.
        Quietly([&] { NotifyFamily(dying, opRemove); });
        last.reset();
    }
}

void TComponent::Notification(TComponent*, TOperation) {}

} // namespace qvl
