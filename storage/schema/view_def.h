// The definition of a view: its SELECT text, comment and check option, the names of the tables
// and views it reads (with their case-insensitive hashes, to find the views that read an
// object) and its column names.
//
// Stream form after the common head (codes write / read): SelectStatement (wide, 12558 /
// 12555), Comment (wide, 12559 / 12576), WithCheckOption (Boolean 0xFF / 0x00, 12575 / 12556),
// then the children's names and the column names, each in the name-array form. The creation
// date is not streamed.
#pragma once

#include <cstdint>
#include <memory>

#include "core/growable_arrays.h"
#include "platform/datetime.h"
#include "storage/schema/meta_object_def.h"

namespace qvl {

class TQVLObjectNameArray;
class TQVLWideStringList;

class TQVLViewDef : public TQVLMetaObjectDef {
public:
    TQVLViewDef();
    // A new view: name, SELECT text, comment, check option, creation date now; every child
    // name with its hash; the column names when a list is given.
    TQVLViewDef(const WideString& aName, const WideString& aSelectStatement,
                const TQVLWideStringList& aChildrenNames, const TQVLWideStringList* aColumnNames,
                bool aCheckOption, const WideString& aComment);
    ~TQVLViewDef() override;

    // Name and object id from any definition; the view's own fields (comment and creation date
    // included) only from a view definition.
    void Assign(const TQVLMetaObjectDef& Source) override;
    // Rebuilds the children's hashes from the names read.
    void LoadFromStream(TQVLStream& Stream) override;
    void SaveToStream(TQVLStream& Stream) const override;

    // True when Crc is the hash of one of the objects the view reads.
    bool FindChild(uint32_t Crc) const;

    const TQVLObjectNameArray& GetChildrenNames() const noexcept { return *FChildrenNames; }
    const TQVLObjectNameArray& GetColumnNames() const noexcept { return *FColumnNames; }
    const TQVLIntegerArray& GetChildrenCRC() const noexcept { return FChildrenCRC; }

    WideString FSelectStatement;
    WideString FComment;
    bool FWithCheckOption = false;
    TDateTime FCreationDate = 0;

private:
    // The case-insensitive name hashes (as stored bit patterns) of FChildrenNames, in order.
    TQVLIntegerArray FChildrenCRC;
    std::unique_ptr<TQVLObjectNameArray> FChildrenNames;
    std::unique_ptr<TQVLObjectNameArray> FColumnNames;
};

} // namespace qvl
