// The directory form of a device tree, as the kernel shows it under
// /proc/device-tree: each node a directory, each property a regular file
// holding the property's raw bytes.  Only the named node's directory and
// its property files are read.  Nothing inside the tree is opened through
// a symbolic link or with a wait: a link, a FIFO or a device placed in the
// tree is neither a node nor a property.

#include "snapshot.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quellin {

namespace {

constexpr int node_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
constexpr int prop_flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The entries of a directory, read from its descriptor in batches.
class listing {
public:
	explicit listing(int fd) : fd_(fd) {}

	// The next entry other than "." and "..", or null at the end or on
	// an error, which error() then tells.  An entry whose name is longer
	// than NAME_MAX is skipped: it can be neither a node nor a property,
	// although some file systems (FUSE) list such names.
	dirent64 *next()
	{
		while (error_ == 0) {
			if (at_ >= got_) {
				ssize_t n = getdents64(fd_, buf_, sizeof buf_);
				if (n <= 0) {
					if (n < 0)
						error_ = errno;
					return nullptr;
				}
				got_ = size_t(n);
				at_ = 0;
			}
			dirent64 *e = reinterpret_cast<dirent64 *>(buf_ + at_);
			at_ += e->d_reclen;
			len_ = strlen(e->d_name);
			if (len_ <= NAME_MAX && strcmp(e->d_name, ".") != 0 &&
			    strcmp(e->d_name, "..") != 0)
				return e;
		}
		return nullptr;
	}

	// The length of the name of the entry that next() returned.
	size_t namelen() const { return len_; }

	int error() const { return error_; }

	// The entry's type, asked of the file system when the listing does
	// not tell it.  DT_UNKNOWN for an entry gone since the listing.  An
	// entry that the caller may not examine (EACCES, EPERM) is taken for
	// a property file, as it would be where the listing tells the type:
	// opening it then gives the property its reason.  Any other failure
	// ends the listing with that error.
	unsigned char type(const dirent64 *e)
	{
		if (e->d_type != DT_UNKNOWN)
			return e->d_type;
		struct stat st;
		if (fstatat(fd_, e->d_name, &st, AT_SYMLINK_NOFOLLOW) < 0) {
			if (errno == EACCES || errno == EPERM)
				return DT_REG;
			if (errno != ENOENT)
				error_ = errno;
			return DT_UNKNOWN;
		}
		return S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
	}

private:
	int fd_;
	int error_ = 0;
	size_t got_ = 0, at_ = 0, len_ = 0;
	alignas(dirent64) char buf_[8192];
};

// Opens the child node of the node open at dir that c names: the
// directory of exactly that name, else the one directory whose name
// differs from c only by a unit address.  Returns the descriptor, or a
// negative errno value.
int
open_child(int dir, const component &c)
{
	// Both c and the names that the listing hands out fit here.
	char name[NAME_MAX + 1];
	memcpy(name, c.name, c.len);
	name[c.len] = '\0';
	int fd = openat(dir, name, node_flags);
	if (fd >= 0)
		return fd;
	// ENOTDIR and ELOOP: the name is taken by something that is no node.
	int error = errno;
	if (error != ENOENT && error != ENOTDIR && error != ELOOP)
		return -error;
	if (has_unit(c))
		return -ENOENT;

	listing l(dir);
	int matches = 0;
	while (dirent64 *e = l.next()) {
		if (names_but_unit(e->d_name, l.namelen(), c) && l.type(e) == DT_DIR &&
		    ++matches == 1)
			memcpy(name, e->d_name, l.namelen() + 1);
	}
	if (l.error() != 0)
		return -l.error();
	if (matches != 1)
		return -ENOENT;
	fd = openat(dir, name, node_flags);
	if (fd >= 0)
		return fd;
	error = errno;
	return error == ENOTDIR || error == ELOOP ? -ENOENT : -error;
}

// Reads the whole of the file open at fd into a buffer from malloc, which
// it stores in *buf, with tail bytes to spare behind the content.  The
// size the file reports is a hint: many of the kernel's files report 0.
// Returns 0, EFBIG for a file longer than max_prop_file (whose reading
// stops there), or an errno value.
int
slurp(int fd, size_t size_hint, size_t tail, unsigned char **buf, size_t *len)
{
	// One byte more than the hint, to meet the end in the first read.
	size_t room = (size_hint < max_prop_file ? size_hint : max_prop_file) + 1, got = 0;
	unsigned char *b = static_cast<unsigned char *>(malloc(room + tail));
	if (b == nullptr)
		return ENOMEM;
	for (;;) {
		if (got == room) {
			if (got > max_prop_file) {
				free(b);
				return EFBIG;
			}
			size_t more = 2 * room < max_prop_file + 1 ? 2 * room : max_prop_file + 1;
			void *grown = realloc(b, more + tail);
			if (grown == nullptr) {
				free(b);
				return ENOMEM;
			}
			b = static_cast<unsigned char *>(grown);
			room = more;
		}
		ssize_t n = read(fd, b + got, room - got);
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

// Whether a failure to read a property is the property's own: a file that
// the reader may not read, as the kernel's root-only properties.  Any
// other failure (no descriptor or memory left, an I/O error) is the
// system's, and fails the snapshot rather than pass for a property the
// node lacks.
bool
refused(int error)
{
	return error == EACCES || error == EPERM;
}

// Adds the property file name of the node open at dir.  A file that turns
// out to be no regular file, or is gone since the listing, is skipped; one
// that the reader may not read becomes a property whose lookups fail with
// the reason.  Returns 0 or an errno value.
int
add_file(ql_node *node, int dir, const char *name, size_t namelen)
{
	int fd = openat(dir, name, prop_flags);
	if (fd < 0) {
		int error = errno;
		// Replaced by a link, or gone, since the listing.
		if (error == ELOOP || error == ENOENT)
			return 0;
		return refused(error) ? add_failed_prop(node, name, namelen, error) : error;
	}
	struct stat st;
	if (fstat(fd, &st) < 0) {
		int error = errno;
		close(fd);
		return error;
	}
	if (!S_ISREG(st.st_mode)) {
		close(fd);
		return 0;
	}
	// The name goes right behind the value, in the same block.
	unsigned char *value = nullptr;
	size_t len = 0;
	int error = slurp(fd, size_t(st.st_size), namelen + 1, &value, &len);
	close(fd);
	if (error != 0)
		return refused(error) || error == EFBIG ?
		    add_failed_prop(node, name, namelen, error) : error;
	memcpy(value + len, name, namelen + 1);
	return adopt_prop(node, value, len);
}

}

int
dir_snapshot(int fd, const char *path, ql_node *node)
{
	component c;
	int more, depth = 0;
	while ((more = next_component(&path, &c)) == 1) {
		if (++depth > max_depth) {
			more = ENOENT;
			break;
		}
		int child = open_child(fd, c);
		close(fd);
		if (child < 0)
			return -child;
		fd = child;
	}
	if (more != 0) {
		close(fd);
		return more;
	}

	listing l(fd);
	int error = 0;
	while (dirent64 *e = l.next()) {
		unsigned char type = l.type(e);
		if (type == DT_DIR && node->child != nullptr)
			node->child(e->d_name, l.namelen());
		else if (type == DT_REG &&
		    (error = add_file(node, fd, e->d_name, l.namelen())) != 0)
			break;
	}
	if (error == 0)
		error = l.error();
	close(fd);
	return error;
}

}
