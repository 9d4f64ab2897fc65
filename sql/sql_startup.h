// Start-up of the SQL layer: makes query components run SQL through the local processor, gives
// the local session the queries of its views and the expression parser its sub-query, variable
// and routine-call nodes, and installs the stored-function managers of memory and disk
// databases.
#pragma once

namespace qvl {

// Installs the hooks; called after the dataset layer's start-up. Calling it again is harmless.
void StartSQL();

} // namespace qvl
