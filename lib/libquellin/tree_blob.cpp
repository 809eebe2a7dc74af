// The flattened form of a device tree (a .dtb blob), read through libfdt.
// This is the module quellin-blob.so.1: it links libfdt, and libquellin
// loads it on the first snapshot of a blob.
//
// The header is read first and checked by libfdt (the blocks lie inside
// the blob), then the totalsize bytes it gives, whatever size the file
// reports.  The walk to the node checks each tag, name and value that it
// meets against the bounds of its block; a fault in a part of the blob
// that the walk never meets does not spoil the snapshot.  A node or
// property name longer than NAME_MAX, which no directory form can hold,
// makes the blob malformed.
//
// The snapshot keeps the blob it has read, and its properties refer to
// their names and values there: many properties may share one name in
// the strings block, and a copy of each would let a blob make a snapshot
// many times its size.  So the snapshot takes the blob's size and a small
// record per property.

#include "snapshot.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libfdt.h>

namespace quellin {

namespace {

struct blob {
	const void *fdt;
	const char *struct_end;         // the end of the structure block
	const char *strings;            // the strings block
	size_t strings_size;
};

// One property, checked whole.
struct prop {
	const char *name;
	size_t namelen;
	const void *value;
	size_t len;
};

// Reads the property at offset into p.  Returns false when it does not lie
// wholly inside the structure block, its name inside the strings block, or
// its name is longer than NAME_MAX.  libfdt takes the length on trust, and
// bounds a name by the blob rather than the strings block before version
// 17, so those checks are made here.
bool
read_prop(const blob &b, int offset, prop *p)
{
	int len;
	if (fdt_offset_ptr(b.fdt, offset, sizeof(struct fdt_property)) == nullptr)
		return false;
	const void *value = fdt_getprop_by_offset(b.fdt, offset, &p->name, &len);
	if (value == nullptr || len < 0 ||
	    size_t(len) > size_t(b.struct_end - static_cast<const char *>(value)))
		return false;
	size_t at = size_t(p->name - b.strings);
	if (p->name < b.strings || at >= b.strings_size)
		return false;
	const char *end = static_cast<const char *>(memchr(p->name, '\0', b.strings_size - at));
	if (end == nullptr || size_t(end - p->name) > NAME_MAX)
		return false;
	p->namelen = size_t(end - p->name);
	p->value = value;
	p->len = size_t(len);
	return true;
}

// The tag at offset, with the offset of the next one in *next, as
// fdt_next_tag gives them, but each property checked before it is stepped
// over: libfdt steps over a property by a length it does not check, and a
// length that wraps around leads its own walkers (fdt_next_node, with the
// subnode iterators and fdt_check_full built on it) back to the same tag
// for ever.  FDT_END with *next negative for a tag that is malformed.
uint32_t
next_tag(const blob &b, int offset, int *next)
{
	uint32_t tag = fdt_next_tag(b.fdt, offset, next);
	prop p;
	if (tag == FDT_PROP && !read_prop(b, offset, &p)) {
		*next = -FDT_ERR_BADSTRUCTURE;
		return FDT_END;
	}
	return tag;
}

// Calls visit(offset, name, len) for each child of the node at node, in
// order, until it returns true, checking every tag of the node's subtree
// that it passes.  Returns 0, or EINVAL for a malformed tag or name.
template <typename F>
int
each_child(const blob &b, int node, F visit)
{
	int next;
	if (next_tag(b, node, &next) != FDT_BEGIN_NODE)
		return EINVAL;
	int depth = 0;
	for (int at = next;; at = next) {
		uint32_t tag = next_tag(b, at, &next);
		if (tag == FDT_BEGIN_NODE) {
			if (depth++ != 0)
				continue;
			int len;
			const char *name = fdt_get_name(b.fdt, at, &len);
			if (name == nullptr || len > NAME_MAX)
				return EINVAL;
			if (visit(at, name, size_t(len)))
				return 0;
		} else if (tag == FDT_END_NODE) {
			if (depth-- == 0)
				return 0;
		} else if (tag == FDT_END) {
			// A malformed tag, or the end of the structure inside a node.
			return EINVAL;
		}
	}
}

// Finds the child of the node at *node that c names, and moves *node to
// it: the child of exactly that name, else the one child whose name
// differs from c only by a unit address.  Returns 0 or an errno value.
int
child(const blob &b, int *node, const component &c)
{
	bool unit = has_unit(c), exact = false;
	int matches = 0, only = 0;
	int error = each_child(b, *node, [&](int at, const char *name, size_t len) {
		if (names(name, len, c)) {
			exact = true;
			only = at;
			return true;
		}
		if (!unit && names_but_unit(name, len, c) && ++matches == 1)
			only = at;
		return false;
	});
	if (error != 0)
		return error;
	if (!exact && matches != 1)
		return ENOENT;
	*node = only;
	return 0;
}

// Adds the properties of the node at node, which refer to the blob, each
// checked before it is stepped over.  Returns 0 or an errno value.
int
add_props(const blob &b, int node, ql_node *snap)
{
	prop p;
	int at;
	fdt_for_each_property_offset(at, b.fdt, node) {
		if (!read_prop(b, at, &p))
			return EINVAL;
		if (int error = refer_prop(snap, p.name, p.value, p.len))
			return error;
	}
	// The properties end where a child node or the node's end begins.
	return at == -FDT_ERR_NOTFOUND ? 0 : EINVAL;
}

// Reads len bytes at offset of the file open at fd.  Returns 0, EINVAL
// when the file ends before them, or the error of the read.
int
read_at(int fd, void *buf, size_t len, off_t offset)
{
	for (size_t got = 0; got < len;) {
		ssize_t n = pread(fd, static_cast<char *>(buf) + got, len - got,
		    offset + off_t(got));
		if (n == 0)
			return EINVAL;
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return errno;
		}
		got += size_t(n);
	}
	return 0;
}

// Reads the blob in the file open at fd: its header, and then only the
// totalsize bytes it gives, into a buffer from malloc stored in *data.
// The size the file reports is a hint (a file system may report 0): a
// file that reports less than the header gives is read in steps that
// double, so that a header that lies costs no more memory than twice
// what the file holds.  Returns 0 or an errno value.
int
read_blob(int fd, void **data)
{
	struct stat st;
	if (fstat(fd, &st) < 0)
		return errno;
	if (!S_ISREG(st.st_mode))
		return EINVAL;
	fdt_header header;
	if (int error = read_at(fd, &header, sizeof header, 0))
		return error;
	// Blobs older than version 16 keep whole paths in their node names
	// and are not read.
	if (fdt_check_header(&header) != 0 || fdt_version(&header) < 16)
		return EINVAL;
	size_t size = fdt_totalsize(&header);
	size_t step = st.st_size > 65536 ? size_t(st.st_size) : 65536;
	size_t room = 0;
	void *b = nullptr;
	int error = 0;
	for (size_t got = 0; got < size && error == 0; got = room) {
		room = size - got > step ? got + step : size;
		step = room;
		void *grown = realloc(b, room);
		if (grown == nullptr) {
			error = ENOMEM;
			break;
		}
		b = grown;
		error = read_at(fd, static_cast<char *>(b) + got, room - got, off_t(got));
	}
	// The header checked must be the one read with the rest.
	if (error == 0 && memcmp(b, &header, size < sizeof header ? size : sizeof header) != 0)
		error = EINVAL;
	if (error != 0) {
		free(b);
		return error;
	}
	*data = b;
	return 0;
}

}

}

using namespace quellin;

extern "C" __attribute__((visibility("default"))) int
quellin_blob_snapshot(int fd, const char *path, ql_node *node)
{
	void *data = nullptr;
	int error = read_blob(fd, &data);
	close(fd);
	if (error != 0)
		return error;
	node->blob = data;

	// Version 16 gives no size of the structure block: it may reach the
	// end of the blob.
	const char *start = static_cast<const char *>(data);
	blob b{data,
	    start + (fdt_version(data) >= 17 ?
		fdt_off_dt_struct(data) + fdt_size_dt_struct(data) : fdt_totalsize(data)),
	    start + fdt_off_dt_strings(data), fdt_size_dt_strings(data)};

	int at = 0, depth = 0;
	component c;
	int more;
	while ((more = next_component(&path, &c)) == 1) {
		if (++depth > max_depth) {
			more = ENOENT;
			break;
		}
		if ((error = child(b, &at, c)) != 0)
			break;
	}
	if (more == 0)
		error = add_props(b, at, node);
	else if (more != 1)
		error = more;
	if (more == 0 && error == 0 && node->child != nullptr)
		error = each_child(b, at, [node](int, const char *name, size_t len) {
			node->child(name, len);
			return false;
		});
	return error;
}
