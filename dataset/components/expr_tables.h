// The tables of the expression layer's aggregate and system nodes, made with the table
// component: a temporary value table per aggregate node and a read-only table reader per
// LAST_AUTOINC node. StartDatasets installs them.
#pragma once

namespace qvl {

void InstallExprTableServices();

} // namespace qvl
