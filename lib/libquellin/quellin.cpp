// The interface of libquellin: the choice of tree source, the loading of
// the blob reader, and the typed lookups over a property's raw bytes.

#include "snapshot.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace quellin;

namespace {

// The property name of the node, or null with errno set.
ql_prop *
find(dev_t dev, ql_node *node, const char *name, const void *data)
{
	if (node == nullptr || name == nullptr || data == nullptr) {
		errno = EINVAL;
		return nullptr;
	}
	// Tree properties are bound to no device number.
	if (dev != QL_DEV_ANY) {
		errno = ENXIO;
		return nullptr;
	}
	for (size_t k = 0; k < node->count; k++) {
		ql_prop *p = &node->props[k];
		if (strcmp(p->name, name) != 0)
			continue;
		if (p->error != 0) {
			errno = p->error;
			return nullptr;
		}
		// Counts are ints.
		if (p->len > size_t(INT_MAX)) {
			errno = EOVERFLOW;
			return nullptr;
		}
		return p;
	}
	errno = ENXIO;
	return nullptr;
}

uint32_t
cell(const unsigned char *b)
{
	return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

// One value of type T from its big-endian bytes: a cell, or two cells with
// the most significant first.
template <typename T>
T
decode(const unsigned char *b)
{
	if constexpr (sizeof(T) == 4)
		return T(cell(b));
	else
		return T(uint64_t(cell(b)) << 32 | cell(b + 4));
}

// The property name as values of type T, converted to host order once and
// kept in the property's member cache.  Returns their number, or -1 with
// errno set.
template <typename T>
int
lookup_cells(dev_t dev, ql_node *node, const char *name, T **data, T *ql_prop::*cache)
{
	ql_prop *p = find(dev, node, name, data);
	if (p == nullptr)
		return -1;
	if (p->len % sizeof(T) != 0) {
		errno = EINVAL;
		return -1;
	}
	if (p->len == 0) {
		*data = nullptr;
		return 0;
	}
	if (p->*cache == nullptr) {
		T *v = static_cast<T *>(malloc(p->len));
		if (v == nullptr) {
			errno = ENOMEM;
			return -1;
		}
		for (size_t i = 0; i < p->len / sizeof(T); i++)
			v[i] = decode<T>(p->value + sizeof(T) * i);
		p->*cache = v;
	}
	*data = p->*cache;
	return int(p->len / sizeof(T));
}

// Where this library was loaded from, fixed when it was loaded, so that
// the blob reader beside it is found there whatever the current directory
// later: the loader's name of the library, and, when that name is
// relative, the current directory of that moment.
const char *loaded_as;
char loaded_in[PATH_MAX];

__attribute__((constructor)) void
note_where_loaded()
{
	Dl_info info;
	if (dladdr(reinterpret_cast<void *>(&ql_init), &info) == 0 || info.dli_fname == nullptr)
		return;
	if (info.dli_fname[0] != '/' && getcwd(loaded_in, sizeof loaded_in) == nullptr)
		return;
	loaded_as = info.dli_fname;
}

// The absolute path of the blob reader, in path; false when it is not
// known or too long.
bool
blob_module(char (&path)[PATH_MAX])
{
	if (loaded_as == nullptr)
		return false;
	const char *slash = strrchr(loaded_as, '/');
	size_t dirlen = slash != nullptr ? size_t(slash - loaded_as) + 1 : 0;
	size_t at = strlen(loaded_in);
	if (at + 1 + dirlen + sizeof QUELLIN_BLOB_MODULE > sizeof path)
		return false;
	memcpy(path, loaded_in, at);
	if (at != 0)
		path[at++] = '/';
	memcpy(path + at, loaded_as, dirlen);
	memcpy(path + at + dirlen, QUELLIN_BLOB_MODULE, sizeof QUELLIN_BLOB_MODULE);
	return true;
}

// The blob reader, loaded on first use and kept; null when it cannot be
// loaded.  Threads that race here each load it, which is harmless.
quellin_blob_snapshot_fn *
blob_reader()
{
	static quellin_blob_snapshot_fn *reader;
	quellin_blob_snapshot_fn *r = __atomic_load_n(&reader, __ATOMIC_ACQUIRE);
	char path[PATH_MAX];
	if (r != nullptr || !blob_module(path))
		return r;
	void *module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
	if (module == nullptr)
		return nullptr;
	r = reinterpret_cast<quellin_blob_snapshot_fn *>(dlsym(module, QUELLIN_BLOB_ENTRY));
	if (r == nullptr) {
		dlclose(module);
		return nullptr;
	}
	__atomic_store_n(&reader, r, __ATOMIC_RELEASE);
	return r;
}

}

extern "C" {

ql_node_t
ql_init(const char *path, uint32_t flags)
{
	if (path == nullptr || path[0] != '/' || flags != QL_SNAP_PROP) {
		errno = EINVAL;
		return nullptr;
	}
	bool dir;
	int fd = open_tree(&dir);
	if (fd < 0)
		return nullptr;
	quellin_blob_snapshot_fn *blob = nullptr;
	if (!dir && (blob = blob_reader()) == nullptr) {
		close(fd);
		errno = ELIBACC;
		return nullptr;
	}

	ql_node *node = static_cast<ql_node *>(malloc(sizeof(ql_node)));
	if (node == nullptr) {
		close(fd);
		errno = ENOMEM;
		return nullptr;
	}
	*node = ql_node{};
	int error = dir ? dir_snapshot(fd, path, node) : blob(fd, path, node);
	if (error != 0) {
		release(node);
		free(node);
		errno = error;
		return nullptr;
	}
	return node;
}

int
ql_prop_lookup_ints(dev_t dev, ql_node_t node, const char *name, int32_t **data)
{
	return lookup_cells(dev, node, name, data, &ql_prop::ints);
}

int
ql_prop_lookup_int64(dev_t dev, ql_node_t node, const char *name, int64_t **data)
{
	return lookup_cells(dev, node, name, data, &ql_prop::int64s);
}

int
ql_prop_lookup_bytes(dev_t dev, ql_node_t node, const char *name,
    unsigned char **data)
{
	ql_prop *p = find(dev, node, name, data);
	if (p == nullptr)
		return -1;
	*data = p->len != 0 ? p->value : nullptr;
	return int(p->len);
}

int
ql_prop_lookup_strings(dev_t dev, ql_node_t node, const char *name, char **data)
{
	ql_prop *p = find(dev, node, name, data);
	if (p == nullptr)
		return -1;
	if (p->len == 0) {
		*data = nullptr;
		return 0;
	}
	// Every string, the last included, ends with its NUL.
	if (p->value[p->len - 1] != '\0') {
		errno = EINVAL;
		return -1;
	}
	int count = 0;
	for (size_t i = 0; i < p->len; i++)
		count += p->value[i] == '\0';
	*data = reinterpret_cast<char *>(p->value);
	return count;
}

void
ql_fini(ql_node_t node)
{
	if (node != nullptr) {
		release(node);
		free(node);
	}
}

}
