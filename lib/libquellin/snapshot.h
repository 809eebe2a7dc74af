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
	const char *name;       // NUL-terminated
	unsigned char *value;   // raw bytes: in the blob, or in a block of its
	uint32_t len;           // own with the name right behind
	int error;              // not 0: reading the property failed with this errno
	// Host-order copies, aligned by malloc, made by the first lookup of
	// their type and published with a compare-and-swap, so that threads
	// may share a snapshot.
	int32_t *ints;
	int64_t *int64s;
};

struct ql_node {
	ql_prop *props;
	size_t count;
	size_t room;
	// The blob whose bytes a blob's properties (names and values) lie in,
	// kept until ql_fini; null in the directory form, where each value is
	// a block of its own.
	void *blob;
	// Set by quellin-list alone, which lists a node's children: called
	// with the name of each child node of the node read.
	void (*child)(const char *name, size_t len);
};

namespace quellin {

// No node lies deeper than this below the root, as in the trees that
// Linux unflattens: a path of more components names no node.  The limit
// bounds the walk of a blob to a node named without unit addresses, which
// walks the subtree below each level again to find the one match.
constexpr int max_depth = 64;

// The largest property file that the directory form reads, far above any
// real device tree's property; a longer one fails its own lookups with
// EFBIG.
constexpr size_t max_prop_file = size_t(16) << 20;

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

// Adds a property whose name and value lie in node->blob; nothing is
// copied.  Returns 0 or ENOMEM.
int refer_prop(ql_node *node, const char *name, const void *value, size_t len);

// The tree that snapshots read: QUELLIN_TREE, a directory laid out as
// /proc/device-tree or a blob, else /proc/device-tree.  Returns its path,
// with *dir telling the form, or null with errno set.
const char *find_tree(bool *dir);

// Opens the tree that find_tree named.  Returns the descriptor, or -1 with
// errno set.
int open_tree(const char *tree, bool dir);

// Frees what the snapshot holds, but not node itself.
void release(ql_node *node);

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
