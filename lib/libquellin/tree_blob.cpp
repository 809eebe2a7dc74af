// The flattened form of a device tree (a .dtb blob), read in one read of
// the file.  libfdt checks the header, that is, that the structure and
// strings blocks lie inside the blob; the structure block's tags are
// stepped through here, each tag and each name checked against the bounds
// of its block before it is used.  Walking here rather than through
// libfdt's node functions keeps the path rule ours (libfdt's lookup takes
// the first child that differs only by a unit address even where a child
// of exactly the name exists) and a lookup cheap: those functions rescan
// every name byte by byte at every step, and each further function is one
// more symbol for the loader to look up.

#include "snapshot.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libfdt.h>

namespace quellin {

namespace {

uint32_t
cell(const unsigned char *b)
{
	return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

struct blob {
	const unsigned char *tags;      // the structure block
	size_t size;
	const char *strings;            // the strings block
	size_t strings_size;
};

// One tag of the structure block.
struct tag {
	uint32_t kind;          // FDT_BEGIN_NODE, FDT_PROP, ...
	const char *name;       // of a node or a property, NUL-terminated
	size_t namelen;
	const unsigned char *value;     // of a property
	size_t len;
	size_t next;            // offset of the tag behind it
};

// Reads the tag at offset at.  Returns false when it does not lie wholly
// inside the structure block or is of no known kind.
bool
read_tag(const blob &b, size_t at, tag *t)
{
	if (at > b.size || b.size - at < 4)
		return false;
	t->kind = cell(b.tags + at);
	size_t end = at + 4;
	switch (t->kind) {
	case FDT_BEGIN_NODE: {
		const char *name = reinterpret_cast<const char *>(b.tags + end);
		size_t room = b.size - end, n = 0;
		while (n < room && name[n] != '\0')
			n++;
		if (n == room)
			return false;
		t->name = name;
		t->namelen = n;
		end += n + 1;
		break;
	}
	case FDT_PROP: {
		if (b.size - end < 8)
			return false;
		size_t len = cell(b.tags + end);
		uint32_t nameoff = cell(b.tags + end + 4);
		end += 8;
		if (len > b.size - end)
			return false;
		// The name lies in the strings block, NUL included.
		if (nameoff >= b.strings_size)
			return false;
		const char *name = b.strings + nameoff;
		size_t room = b.strings_size - nameoff, namelen = 0;
		while (namelen < room && name[namelen] != '\0')
			namelen++;
		if (namelen == room)
			return false;
		t->name = name;
		t->namelen = namelen;
		t->value = b.tags + end;
		t->len = len;
		end += len;
		break;
	}
	case FDT_END_NODE:
	case FDT_NOP:
	case FDT_END:
		break;
	default:
		return false;
	}
	t->next = (end + 3) & ~size_t(3);
	return true;
}

// Finds the child of the node whose tag is at *node that c names, and
// moves *node to it.  Returns 0 or an errno value.
int
child(const blob &b, size_t *node, const component &c)
{
	tag t;
	if (!read_tag(b, *node, &t) || t.kind != FDT_BEGIN_NODE)
		return EINVAL;
	bool unit = has_unit(c);
	size_t only = 0, depth = 0;
	int matches = 0;
	for (size_t at = t.next;; at = t.next) {
		if (!read_tag(b, at, &t))
			return EINVAL;
		if (t.kind == FDT_BEGIN_NODE) {
			if (depth == 0 && names(t.name, t.namelen, c)) {
				*node = at;
				return 0;
			}
			if (depth == 0 && !unit && names_but_unit(t.name, t.namelen, c) &&
			    ++matches == 1)
				only = at;
			depth++;
		} else if (t.kind == FDT_END_NODE) {
			if (depth == 0)
				break;
			depth--;
		} else if (t.kind == FDT_END) {
			return EINVAL;
		}
	}
	if (matches != 1)
		return ENOENT;
	*node = only;
	return 0;
}

// Adds the properties of the node whose tag is at node, which come before
// its children: their sizes first, for one block to copy them to.
// Returns 0 or an errno value.
int
add_props(const blob &b, size_t node, ql_node *snap)
{
	tag t;
	if (!read_tag(b, node, &t) || t.kind != FDT_BEGIN_NODE)
		return EINVAL;
	const size_t first = t.next;
	size_t bytes = 0;
	for (size_t at = first;; at = t.next) {
		if (!read_tag(b, at, &t) || t.kind == FDT_END)
			return EINVAL;
		if (t.kind == FDT_BEGIN_NODE || t.kind == FDT_END_NODE)
			break;
		if (t.kind == FDT_PROP)
			bytes += t.len + t.namelen + 1;
	}
	if (int error = reserve(snap, bytes))
		return error;
	// The same tags again, read without fault the first time.
	for (size_t at = first;; at = t.next) {
		read_tag(b, at, &t);
		if (t.kind == FDT_BEGIN_NODE || t.kind == FDT_END_NODE)
			return 0;
		if (t.kind == FDT_PROP) {
			if (int error = add_prop(snap, t.name, t.namelen, t.value, t.len))
				return error;
		}
	}
}

// Reads the whole file open at fd into a buffer from malloc, which it
// stores in *buf.  Returns 0 or an errno value.
int
slurp(int fd, unsigned char **buf, size_t *len)
{
	struct stat st;
	if (fstatat(fd, "", &st, AT_EMPTY_PATH) < 0)
		return errno;
	// libfdt reads the header before it checks the sizes in it.
	if (!S_ISREG(st.st_mode) || st.st_size < off_t(sizeof(fdt_header)) ||
	    st.st_size > INT_MAX)
		return EINVAL;
	size_t size = size_t(st.st_size), got = 0;
	unsigned char *b = static_cast<unsigned char *>(malloc(size));
	if (b == nullptr)
		return ENOMEM;
	while (got < size) {
		ssize_t n = read(fd, b + got, size - got);
		if (n == 0)
			break;
		if (n < 0) {
			int error = errno;
			if (error == EINTR)
				continue;
			free(b);
			return error;
		}
		got += size_t(n);
	}
	*buf = b;
	*len = got;
	return 0;
}

}

int
blob_snapshot(int fd, const char *path, ql_node *node)
{
	unsigned char *data = nullptr;
	size_t len = 0;
	int error = slurp(fd, &data, &len);
	close(fd);
	if (error != 0)
		return error;

	// Blobs older than version 16 keep whole paths in their node names
	// and are not read.
	if (fdt_check_header(data) != 0 || fdt_totalsize(data) > len ||
	    fdt_version(data) < 16) {
		free(data);
		return EINVAL;
	}
	// Version 16 gives no size of the structure block: it may reach the
	// end of the blob.
	size_t tags = fdt_off_dt_struct(data);
	blob b{data + tags,
	    fdt_version(data) >= 17 ? fdt_size_dt_struct(data) : fdt_totalsize(data) - tags,
	    reinterpret_cast<const char *>(data) + fdt_off_dt_strings(data),
	    fdt_size_dt_strings(data)};

	size_t at = 0;
	component c;
	int more;
	while ((more = next_component(&path, &c)) == 1 && (error = child(b, &at, c)) == 0)
		;
	if (more == 0)
		error = add_props(b, at, node);
	else if (more != 1)
		error = more;
	free(data);
	return error;
}

}
