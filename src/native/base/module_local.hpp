// MORVATA_MODULE_LOCAL: marks a global of the base library as belonging to the
// extension module it is linked into.
//
// Both extension modules link their own copy of the base library. A global
// with default visibility and external linkage would be one symbol for the
// dynamic loader, which binds every module's references to the first
// definition it loaded: two modules would then share some of the base's
// state and not the rest. The attribute, written on the declaration, keeps
// each module's references on its own copy whatever flags the build uses;
// the functions that reach such state are marked too, so that no module's
// call lands in the other's copy.
// Globals of the base are defined out of line in one translation unit (never
// `inline`, whose vague linkage would make them unique process-wide symbols).
#pragma once

#define MORVATA_MODULE_LOCAL [[gnu::visibility("hidden")]]
