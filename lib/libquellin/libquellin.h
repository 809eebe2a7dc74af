/*
 * libquellin: typed property values of one device-tree node.
 *
 * ql_init takes a snapshot of the node at an absolute path ("/" is the
 * root) in the tree named by the environment variable QUELLIN_TREE (a
 * directory laid out as the kernel's /proc/device-tree, or a flattened
 * device-tree blob), or, when that is unset or the caller runs with raised
 * privileges, in the running system's /proc/device-tree.  The lookups then
 * hand out the node's property values without a system call; the memory
 * they point to belongs to the snapshot and stays valid until ql_fini.
 *
 * Threads may share a snapshot: lookups of any type may run on one handle
 * at once.  ql_fini must not run while another thread still uses it.
 */
#ifndef LIBQUELLIN_H
#define LIBQUELLIN_H

#include <stdint.h>
#include <sys/types.h>

#if defined(QUELLIN_BUILD)
#define QL_API __attribute__((visibility("default")))
#else
#define QL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A node inside a snapshot; null when no snapshot could be taken. */
typedef struct ql_node *ql_node_t;

/* The flags of ql_init: a snapshot carrying the node's properties. */
#define QL_SNAP_PROP 0xDF04

/* The device number of every lookup: the property whatever its device. */
#define QL_DEV_ANY ((dev_t)-2)

/*
 * Snapshot of the node at path.  Returns null with errno ENOENT when there
 * is no such node, the path has more than 64 components (no node lies
 * deeper) or there is no tree at all, EINVAL for a path that is not
 * absolute or for flags other than QL_SNAP_PROP or for a malformed blob,
 * ENAMETOOLONG for a path component longer than NAME_MAX, ELIBACC when the
 * blob reader cannot be loaded (EMFILE or ENFILE when no descriptor is
 * left to open it), or the error of the system call that failed.
 */
QL_API ql_node_t ql_init(const char *path, uint32_t flags);

/*
 * Each lookup returns the number of values of the property name and sets
 * *data to the first of them; 0 (and *data null) for an empty property;
 * -1 with errno ENXIO for a property the node lacks or a device number
 * other than QL_DEV_ANY, EINVAL for a length that does not fit the type,
 * EFBIG for a property file of the directory form longer than 16 MiB
 * (read no further), or the error met when the property was read (EACCES,
 * EPERM).
 *
 * ints: 32-bit cells in host order.  int64: 64-bit values, each made of
 * two cells, the most significant first.  bytes: the raw bytes.  strings:
 * NUL-terminated strings laid one after another; the value must end with
 * a NUL.
 */
QL_API int ql_prop_lookup_ints(dev_t dev, ql_node_t node, const char *name,
    int32_t **data);
QL_API int ql_prop_lookup_int64(dev_t dev, ql_node_t node, const char *name,
    int64_t **data);
QL_API int ql_prop_lookup_bytes(dev_t dev, ql_node_t node, const char *name,
    unsigned char **data);
QL_API int ql_prop_lookup_strings(dev_t dev, ql_node_t node, const char *name,
    char **data);

/* Releases the snapshot and every value handed out from it. */
QL_API void ql_fini(ql_node_t node);

#ifdef __cplusplus
}
#endif

#endif
