// The interface of libquellin: the choice of tree source, the loading of
// the blob reader, and the typed lookups over a property's raw bytes.

#include "snapshot.h"

#include "beside.h"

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
		// Every length fits the int of a count: a blob's lengths are
		// below 2 GiB, and a property file is read to 16 MiB at most.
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
// kept in the property's member cache.  Threads that look it up together
// may each convert it; the first to publish its copy wins, and the others
// free theirs and hand out the winner's.  Returns their number, or -1 with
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
	T *v = __atomic_load_n(&(p->*cache), __ATOMIC_ACQUIRE);
	if (v == nullptr) {
		T *mine = static_cast<T *>(malloc(p->len));
		if (mine == nullptr) {
			errno = ENOMEM;
			return -1;
		}
		for (size_t i = 0; i < p->len / sizeof(T); i++)
			mine[i] = decode<T>(p->value + sizeof(T) * i);
		if (__atomic_compare_exchange_n(&(p->*cache), &v, mine, false,
		    __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
			v = mine;
		else
			free(mine);
	}
	*data = v;
	return int(p->len / sizeof(T));
}

// The blob reader, loaded on first use and kept.  Returns 0, or the
// errno value of what kept it from loading: EMFILE or ENFILE when no
// descriptor is left to open its file, ENOMEM, else ELIBACC.  Threads
// that race here each load it, which is harmless.
int
blob_reader(quellin_blob_snapshot_fn **fn)
{
	static quellin_blob_snapshot_fn *reader;
	quellin_blob_snapshot_fn *r = __atomic_load_n(&reader, __ATOMIC_ACQUIRE);
	if (r != nullptr) {
		*fn = r;
		return 0;
	}
	char path[PATH_MAX];
	if (!vrax::beside_library(QUELLIN_BLOB_MODULE, path, sizeof path))
		return ELIBACC;
	// dlopen tells its cause only as text: opening the file first gives
	// the cause of the common failures as an errno value.
	int fd = openat(AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return errno == EMFILE || errno == ENFILE || errno == ENOMEM ? errno : ELIBACC;
	close(fd);
	void *module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
	if (module == nullptr)
		return ELIBACC;
	r = reinterpret_cast<quellin_blob_snapshot_fn *>(dlsym(module, QUELLIN_BLOB_ENTRY));
	if (r == nullptr) {
		dlclose(module);
		return ELIBACC;
	}
	__atomic_store_n(&reader, r, __ATOMIC_RELEASE);
	*fn = r;
	return 0;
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
	const char *tree = find_tree(&dir);
	if (tree == nullptr)
		return nullptr;
	int fd = open_tree(tree, dir);
	if (fd < 0)
		return nullptr;
	quellin_blob_snapshot_fn *blob = nullptr;
	if (!dir) {
		int error = blob_reader(&blob);
		// Loading the reader needs a descriptor for a moment.  With none
		// left, the blob's is lent to it and the blob opened again, so
		// that a blob the caller may not read still fails as such first.
		if (error == EMFILE) {
			close(fd);
			fd = -1;
			if ((error = blob_reader(&blob)) == 0 && (fd = open_tree(tree, dir)) < 0)
				return nullptr;
		}
		if (error != 0) {
			if (fd >= 0)
				close(fd);
			errno = error;
			return nullptr;
		}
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
