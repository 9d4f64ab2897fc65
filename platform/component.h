// The component model the dataset layer and the server's components stand on: persistent
// objects that copy themselves from one another (TPersistent), and components (TComponent) that
// own other components, carry a name unique among their owner's components, know whether they
// are being loaded or destroyed, and tell each other when one of them goes away, so that a
// property pointing at a component never outlives it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/exception.h"
#include "platform/text.h"

namespace qvl {

// Raised by the component model (a duplicate name, an assignment between unrelated classes).
class EComponentError : public Exception {
public:
    using Exception::Exception;
};

class TPersistent {
public:
    TPersistent() = default;
    virtual ~TPersistent() = default;
    TPersistent(const TPersistent&) = delete;
    TPersistent& operator=(const TPersistent&) = delete;

    // Copies Source into this object. The base asks Source to copy itself into this object
    // (AssignTo); a class that knows its sources overrides Assign and passes the rest on here.
    // Nil, or a pair that neither side knows, raises EConvertError "Cannot assign a %s to a %s".
    virtual void Assign(const TPersistent* Source);
    virtual std::string ClassName() const { return "TPersistent"; }

protected:
    // The base raises EConvertError: Source does not know how to copy itself into Dest.
    virtual void AssignTo(TPersistent* Dest) const;
    [[noreturn]] void AssignError(const TPersistent* Source) const;
};

enum TOperation : uint8_t { opInsert, opRemove };

// Component states (bits of ComponentState()).
enum TComponentStateBit : uint32_t {
    csLoading = 1u << 0,    // between BeginLoading and Loaded
    csDestroying = 1u << 1, // its destructor (or its owner's) has started
};

class TComponent : public TPersistent {
public:
    // A component with an owner belongs to it: the owner frees it (last-made first) when it is
    // freed itself, and the caller keeps only a plain pointer. A component without an owner
    // belongs to its creator (a std::unique_ptr).
    explicit TComponent(TComponent* AOwner);
    ~TComponent() override;

    // Makes a component of class T owned by AOwner (which holds it) and returns it.
    template <typename T, typename... Args> static T* Create(TComponent* AOwner, Args&&... args) {
        return new T(AOwner, std::forward<Args>(args)...); // the owner's list holds it from here
    }

    std::string ClassName() const override { return "TComponent"; }

    TComponent* Owner() const noexcept { return FOwner; }
    int32_t ComponentCount() const noexcept { return static_cast<int32_t>(FComponents.size()); }
    // ERangeError outside 0 .. ComponentCount - 1.
    TComponent* Components(int32_t Index) const;
    // The owned component of this name (case ignored), nil when none.
    TComponent* FindComponent(const WideString& AName) const;

    const WideString& Name() const noexcept { return FName; }
    // The name setter: an owned component's name must be unique among its owner's components
    // (case ignored), else EComponentError "A component named %s already exists".
    virtual void SetName(const WideString& NewName);

    uint32_t ComponentState() const noexcept { return FComponentState; }
    bool IsLoading() const noexcept { return (FComponentState & csLoading) != 0; }
    bool IsDestroying() const noexcept { return (FComponentState & csDestroying) != 0; }
    // Marks the component, and every component it owns, as being loaded; Loaded ends it.
    void BeginLoading();
    // Ends loading for the owned components first, then for this one (the after-loading hook).
    void EndLoading();
    // Sets the destroying state on this component and everything it owns. A descendant's
    // destructor calls it first, so the components it tells about its end see it dying.
    void Destroying() noexcept;

    // Asks AComponent to be told (Notification with opRemove) when this component is freed,
    // and this one when AComponent is freed. Harmless to repeat; nil is ignored.
    void FreeNotification(TComponent* AComponent);
    void RemoveFreeNotification(TComponent* AComponent);

    // Takes AComponent into the owned list (it leaves its former owner), telling the owned
    // components and this one with opInsert. RemoveComponent gives it back to its creator.
    void InsertComponent(TComponent* AComponent);
    void RemoveComponent(TComponent* AComponent);
    // Frees the owned components, the last-made first.
    void DestroyComponents() noexcept;

protected:
    // AComponent was added to or is leaving the owner's family, or a component this one asked
    // about (FreeNotification) is being freed. Clear every pointer to a component leaving.
    virtual void Notification(TComponent* AComponent, TOperation Operation);
    // The after-loading hook: clears the loading state.
    virtual void Loaded();

private:
    void NotifyFamily(TComponent* AComponent, TOperation Operation);
    void DropFreeNotify(TComponent* AComponent) noexcept;
    TComponent* Detach(TComponent* AComponent) noexcept; // out of FComponents, not freed

    TComponent* FOwner = nullptr;
    WideString FName;
    uint32_t FComponentState = 0;
    std::vector<std::unique_ptr<TComponent>> FComponents;
    std::vector<TComponent*> FFreeNotifies;
};

} // namespace qvl
