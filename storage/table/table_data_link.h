// What the visible-record sets and the record caches need of the shared table object. The table
// data implements it; the sets and caches only call through it.
#pragma once

#include <cstdint>

namespace qvl {

class TQVLTableDataLink {
public:
    virtual ~TQVLTableDataLink() = default;

    // The kind of table, which selects the order of its record ids.
    virtual bool GetInMemory() const = 0;
    virtual bool GetTemporary() const = 0;
    // The number of records the table holds, whatever any cursor shows.
    virtual int64_t InternalGetRecordCount() = 0;
};

} // namespace qvl
