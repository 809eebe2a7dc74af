// The flattened form of a device tree (a .dtb blob), read with libfdt in
// one read of the file.  The path is walked here rather than by libfdt's
// own lookup, which takes the first child that differs only by a unit
// address even where a child of exactly the name exists.  libfdt checks
// each tag and string it hands out against the blob's bounds; what it
// hands out is checked again against the buffer before it is copied.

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
	const unsigned char *data;
	size_t len;

	bool holds(const void *p, size_t n) const
	{
		const unsigned char *b = static_cast<const unsigned char *>(p);
		return b >= data && b <= data + len && n <= size_t(data + len - b);
	}

	// A name that lies wholly inside the blob, or null.
	const char *name(const char *s, int n) const
	{
		if (s == nullptr || n < 0 || !holds(s, size_t(n) + 1) || s[n] != '\0')
			return nullptr;
		return s;
	}
};

// Reads the whole file open at fd.  Returns the buffer from malloc, or
// null with errno set.
unsigned char *
slurp(int fd, size_t *len)
{
	struct stat st;
	if (fstat(fd, &st) < 0)
		return nullptr;
	// libfdt reads the header before it checks the sizes in it.
	if (!S_ISREG(st.st_mode) || st.st_size < off_t(sizeof(fdt_header)) ||
	    st.st_size > INT_MAX) {
		errno = EINVAL;
		return nullptr;
	}
	size_t size = size_t(st.st_size), got = 0;
	unsigned char *buf = static_cast<unsigned char *>(malloc(size));
	if (buf == nullptr) {
		errno = ENOMEM;
		return nullptr;
	}
	while (got < size) {
		ssize_t n = read(fd, buf + got, size - got);
		if (n == 0)
			break;
		if (n < 0) {
			if (errno == EINTR)
				continue;
			int error = errno;
			free(buf);
			errno = error;
			return nullptr;
		}
		got += size_t(n);
	}
	*len = got;
	return buf;
}

// The offset of the child of parent that c names, or -1 with errno.
int
child(const blob &b, int parent, const component &c)
{
	const void *fdt = b.data;
	int only = -1, matches = 0;
	bool unit = memchr(c.name, '@', c.len) != nullptr;
	int node;
	fdt_for_each_subnode(node, fdt, parent) {
		int len = 0;
		const char *name = fdt_get_name(fdt, node, &len);
		name = b.name(name, len);
		if (name == nullptr) {
			errno = EINVAL;
			return -1;
		}
		if (names(name, size_t(len), c))
			return node;
		if (!unit && names_but_unit(name, size_t(len), c) && ++matches == 1)
			only = node;
	}
	if (node < 0 && node != -FDT_ERR_NOTFOUND) {
		errno = EINVAL;
		return -1;
	}
	if (matches != 1) {
		errno = ENOENT;
		return -1;
	}
	return only;
}

int
add_props(const blob &b, int node, ql_node *snap)
{
	const void *fdt = b.data;
	int off;
	fdt_for_each_property_offset(off, fdt, node) {
		const char *name;
		int namelen = 0, len;
		const void *value = fdt_getprop_by_offset(fdt, off, &name, &len);
		if (value == nullptr || len < 0 || !b.holds(value, size_t(len))) {
			errno = EINVAL;
			return -1;
		}
		if (name != nullptr)
			namelen = int(strnlen(name, size_t(b.data + b.len -
			    reinterpret_cast<const unsigned char *>(name))));
		if (b.name(name, namelen) == nullptr) {
			errno = EINVAL;
			return -1;
		}
		if (add_prop(snap, name, size_t(namelen), value, size_t(len)) < 0)
			return -1;
	}
	if (off != -FDT_ERR_NOTFOUND) {
		errno = EINVAL;
		return -1;
	}
	return 0;
}

}

int
blob_snapshot(int fd, const char *path, ql_node *node)
{
	size_t len;
	unsigned char *data = slurp(fd, &len);
	int error = errno;
	close(fd);
	if (data == nullptr) {
		errno = error;
		return -1;
	}

	blob b{data, len};
	int r = -1;
	if (fdt_check_header(data) != 0 || fdt_totalsize(data) > len) {
		errno = EINVAL;
	} else {
		int at = 0;
		component c;
		int more;
		while ((more = next_component(&path, &c)) > 0 && (at = child(b, at, c)) >= 0)
			;
		if (more == 0)
			r = add_props(b, at, node);
	}
	error = errno;
	free(data);
	errno = error;
	return r;
}

}
