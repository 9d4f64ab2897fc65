// Installs the data-definition statements into the dispatcher.
#pragma once

namespace qvl {

// The factories of the table, index, view, transaction and database statements.
void RegisterDDLStatements();

} // namespace qvl
