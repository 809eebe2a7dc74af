// The place of a library is asked of the dynamic linker (dladdr) about an
// object that only the library itself defines: a hidden static variable,
// reached without the GOT.  An exported function would not do: a program
// built without PIE that takes the function's address, or a preloaded
// object that defines a function of the same name, makes the GOT hold
// their address, and dladdr would name the program (by its argument zero,
// which the caller chooses) or the preloaded object.
//
// glibc's $ORIGIN in a dlopen path would serve most callers, but glibc
// refuses it for set-user-ID and set-group-ID programs unless the library
// lies in a trusted system directory, and those are the callers a
// privilege library has.

#include "beside.h"

#include <dlfcn.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

namespace vrax {

namespace {

const char self = 0;

// The loader's name of the library, and, when that name is relative (from
// a relative LD_LIBRARY_PATH), the current directory of that moment.
const char *loaded_as;
char loaded_in[PATH_MAX];

__attribute__((constructor)) void
note_where_loaded()
{
	Dl_info info;
	if (dladdr(&self, &info) == 0 || info.dli_fname == nullptr ||
	    info.dli_fname[0] == '\0')
		return;
	if (info.dli_fname[0] != '/' && getcwd(loaded_in, sizeof loaded_in) == nullptr)
		return;
	loaded_as = info.dli_fname;
}

}

bool
beside_library(const char *file, char *path, size_t size)
{
	if (loaded_as == nullptr)
		return false;
	const char *slash = strrchr(loaded_as, '/');
	size_t dirlen = slash != nullptr ? size_t(slash - loaded_as) + 1 : 0;
	size_t at = strlen(loaded_in);
	size_t filelen = strlen(file);
	if (at + 1 + dirlen + filelen + 1 > size)
		return false;
	memcpy(path, loaded_in, at);
	if (at != 0)
		path[at++] = '/';
	memcpy(path + at, loaded_as, dirlen);
	memcpy(path + at + dirlen, file, filelen + 1);
	return true;
}

}
