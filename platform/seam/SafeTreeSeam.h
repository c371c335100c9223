// Test seam of the path facility: a hook called between the steps of every walk.
//
// A test sets a hook that runs right before each folder is opened, each private file is
// created and each private file is renamed over its final name, on the thread that
// walks; it may change the tree there (swap a folder for a link) to prove that no such
// change redirects a write. Only the static test library carries this (the build option
// KEST_TEST_SEAMS): the shipped library and programs have no way to set it.
#pragma once

#include "platform/SafeTree.h"

namespace kest::platform {

// Sets the hook for every walk of the process (null removes it). Set it while no walk
// runs.
void SetSafeTreeHook(safe_tree_detail::Hook hook, void* context);

} // namespace kest::platform
