// Installs INSERT, UPDATE and DELETE into the dispatcher.
#pragma once

namespace qvl {

void RegisterDMLStatements();

} // namespace qvl
