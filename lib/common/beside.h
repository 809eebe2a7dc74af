// Where the shared library that compiles beside.cpp was loaded from, for
// the modules it keeps in a directory beside itself.  Both libquellin and
// libvesmar compile it, each into its own copy with hidden symbols.
#pragma once

#include <stddef.h>

namespace vrax {

// Stores in path the absolute name of file, a name relative to the
// directory that this library was loaded from.  That place is fixed when
// the library is loaded: a later change of the current directory does not
// move it.  Returns false when the place is not known or the name does
// not fit in size bytes.
bool beside_library(const char *file, char *path, size_t size);

}
