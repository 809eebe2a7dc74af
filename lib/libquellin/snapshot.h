// The snapshot that a ql_node_t points to, the helpers that fill it, and
// the entries of the tree sources (tree_dir.cpp in the library,
// tree_blob.cpp in the module quellin-blob.so.1, which links libfdt and
// is loaded only for a blob).  Both the library and the module are built
// from snapshot.cpp.
//
// Inside the library and the module, functions report failure by
// returning the errno value; errno itself is set at the interface.
#pragma once

#include "libquellin.h"

#include <stddef.h>
#include <stdint.h>

struct ql_prop {
	const char *name;       // NUL-terminated, right behind value
	unsigned char *value;   // raw bytes, in a block of its own or in the pool
	size_t len;
	bool pooled;
	int error;              // not 0: reading the property failed with this errno
	int32_t *ints;          // host-order copies, made by the first lookup and
	int64_t *int64s;        // aligned by malloc
};

struct ql_node {
	ql_prop *props;
	size_t count;
	size_t room;
	unsigned char *pool;    // one block for the values and names, when a
	size_t pool_used;       // source knows their size beforehand
	size_t pool_size;
	// Set by quellin-list alone, which lists a node's children: called
	// with the name of each child node of the node read.
	void (*child)(const char *name, size_t len);
};

namespace quellin {

// One component of a node path.
struct component {
	const char *name;       // not NUL-terminated
	size_t len;             // at most NAME_MAX
};

// Moves *path past its next component, which it stores in c.  Returns 1,
// 0 when no component is left, or an errno value: ENOENT for "." and "..",
// which name no node, ENAMETOOLONG for one longer than NAME_MAX.
int next_component(const char **path, component *c);

// Whether c carries a unit address ("cpu@0").
bool has_unit(const component &c);

// Whether a child's name matches c exactly.
bool names(const char *name, size_t len, const component &c);

// Whether a child's name differs from c, written without a unit address,
// only by its unit address: "cpu@0" for "cpu".
bool names_but_unit(const char *name, size_t len, const component &c);

// Opens the tree that snapshots read: QUELLIN_TREE, a directory laid out
// as /proc/device-tree or a blob, else /proc/device-tree.  Returns the
// descriptor, with *dir telling the form, or -1 with errno set.
int open_tree(bool *dir);

// Frees what the snapshot holds, but not node itself.
void release(ql_node *node);

// Reserves one block for properties of bytes bytes of value and name in
// all, which add_prop then fills.  Returns 0 or ENOMEM.
int reserve(ql_node *node, size_t bytes);

// Adds a property with a copy of its name and value.  Returns 0 or ENOMEM.
int add_prop(ql_node *node, const char *name, size_t namelen,
    const void *value, size_t len);

// Adds a property whose value (len bytes) and NUL-terminated name, right
// behind the value, lie in block, a block from malloc that the snapshot
// takes over.  Returns 0, or ENOMEM after freeing block.
int adopt_prop(ql_node *node, unsigned char *block, size_t len);

// Adds a property that could not be read; its lookups fail with error.
int add_failed_prop(ql_node *node, const char *name, size_t namelen, int error);

// The directory form.  Reads the tree open at fd (which it closes), finds
// the node at path (absolute) and adds that node's properties to node.
// Returns 0 or an errno value.
int dir_snapshot(int fd, const char *path, ql_node *node);

}

// The blob reader: the module's file, relative to the directory of the
// library, and the one function it exports, which does for a blob what
// dir_snapshot does for a directory.
#define QUELLIN_BLOB_MODULE "vrax/quellin-blob.so.1"
#define QUELLIN_BLOB_ENTRY "quellin_blob_snapshot"

extern "C" {
typedef int quellin_blob_snapshot_fn(int fd, const char *path, ql_node *node);
quellin_blob_snapshot_fn quellin_blob_snapshot;
}
