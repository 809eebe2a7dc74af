// The interface of libquellin: the choice of tree source, the snapshot's
// bookkeeping, and the typed lookups over a property's raw bytes.

#include "snapshot.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quellin {

int
next_component(const char **path, component *c)
{
	const char *p = *path;
	while (*p == '/')
		p++;
	const char *end = p;
	while (*end != '/' && *end != '\0')
		end++;
	*path = end;
	if (end == p)
		return 0;
	c->name = p;
	c->len = size_t(end - p);
	// A path never leaves the tree, nor stays where it is.
	if (p[0] == '.' && (c->len == 1 || (c->len == 2 && p[1] == '.')))
		return ENOENT;
	if (c->len > NAME_MAX)
		return ENAMETOOLONG;
	return 1;
}

namespace {

bool
same(const char *a, const char *b, size_t len)
{
	for (size_t i = 0; i < len; i++)
		if (a[i] != b[i])
			return false;
	return true;
}

}

bool
has_unit(const component &c)
{
	for (size_t i = 0; i < c.len; i++)
		if (c.name[i] == '@')
			return true;
	return false;
}

bool
names(const char *name, size_t len, const component &c)
{
	return len == c.len && same(name, c.name, len);
}

bool
names_but_unit(const char *name, size_t len, const component &c)
{
	return len > c.len && name[c.len] == '@' && same(name, c.name, c.len);
}

namespace {

ql_prop *
new_prop(ql_node *node)
{
	if (node->count == node->room) {
		// A node has seldom more than 16 properties; most never grow.
		size_t room = node->room != 0 ? 2 * node->room : 16;
		void *grown = node->room != 0 ? realloc(node->props, room * sizeof(ql_prop)) :
		    malloc(room * sizeof(ql_prop));
		if (grown == nullptr)
			return nullptr;
		node->props = static_cast<ql_prop *>(grown);
		node->room = room;
	}
	ql_prop *p = &node->props[node->count];
	*p = ql_prop{};
	return p;
}

}

int
add_prop(ql_node *node, const char *name, size_t namelen, const void *value,
    size_t len)
{
	ql_prop *p = new_prop(node);
	if (p == nullptr)
		return ENOMEM;
	size_t need = len + namelen + 1;
	unsigned char *block;
	if (node->pool != nullptr && need <= node->pool_size - node->pool_used) {
		block = node->pool + node->pool_used;
		node->pool_used += need;
		p->pooled = true;
	} else if ((block = static_cast<unsigned char *>(malloc(need))) == nullptr) {
		return ENOMEM;
	}
	copy(block, value, len);
	copy(block + len, name, namelen);
	block[len + namelen] = '\0';
	p->value = block;
	p->len = len;
	p->name = reinterpret_cast<char *>(block + len);
	node->count++;
	return 0;
}

int
reserve(ql_node *node, size_t bytes)
{
	if (node->pool != nullptr || bytes == 0)
		return 0;
	node->pool = static_cast<unsigned char *>(malloc(bytes));
	if (node->pool == nullptr)
		return ENOMEM;
	node->pool_size = bytes;
	return 0;
}

int
add_failed_prop(ql_node *node, const char *name, size_t namelen, int error)
{
	int r = add_prop(node, name, namelen, "", 0);
	if (r == 0)
		node->props[node->count - 1].error = error;
	return r;
}

}

using namespace quellin;

namespace {

void
release(ql_node *node)
{
	for (size_t i = 0; i < node->count; i++) {
		if (!node->props[i].pooled)
			free(node->props[i].value);
		free(node->props[i].ints);
		free(node->props[i].int64s);
	}
	free(node->props);
	free(node->pool);
	free(node);
}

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
		size_t i = 0;
		while (p->name[i] == name[i] && name[i] != '\0')
			i++;
		if (p->name[i] != name[i])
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

}

extern "C" {

ql_node_t
ql_init(const char *path, uint32_t flags)
{
	if (path == nullptr || path[0] != '/' || flags != QL_SNAP_PROP) {
		errno = EINVAL;
		return nullptr;
	}
	// A program running with raised privileges reads the system's tree.
	const char *tree = secure_getenv("QUELLIN_TREE");
	if (tree == nullptr)
		tree = "/proc/device-tree";

	// The tree's own path is followed: /proc/device-tree is a link.
	struct stat st;
	if (fstatat(AT_FDCWD, tree, &st, 0) < 0)
		return nullptr;
	bool dir = S_ISDIR(st.st_mode);
	if (!dir && !S_ISREG(st.st_mode)) {
		errno = EINVAL;
		return nullptr;
	}
	int fd = openat(AT_FDCWD, tree, dir ? O_RDONLY | O_DIRECTORY | O_CLOEXEC :
	    O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (fd < 0)
		return nullptr;

	ql_node *node = static_cast<ql_node *>(malloc(sizeof(ql_node)));
	if (node == nullptr) {
		close(fd);
		errno = ENOMEM;
		return nullptr;
	}
	*node = ql_node{};
	int error = dir ? dir_snapshot(fd, path, node) : blob_snapshot(fd, path, node);
	if (error != 0) {
		release(node);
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
	if (node != nullptr)
		release(node);
}

}
