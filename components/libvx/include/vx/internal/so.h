// Shared-object search helpers used by the resolver and its iterators.
#pragma once

#include "vx/so.h"

namespace vxi::so {

// Searches dir (and its subdirectories) for a file named name of the
// resolver's class; the found path goes to buffer.
bool resolve_directory(char *buffer, vx_so_resolver *resolver, const char *dir, const char *name);
// A fresh resolver with from's class, replacements and extra directories.
bool resolver_copy(vx_so_resolver *to, const vx_so_resolver *from);
// Forgets rpath and runpath, freeing the owned ones.
void paths_clear(vx_so_resolver *resolver);

} // namespace vxi::so
