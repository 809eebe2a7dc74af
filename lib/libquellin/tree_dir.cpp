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

	// The next entry other than "." and "..", or null at the end (errno
	// 0) or on an error (errno set).
	dirent64 *next()
	{
		for (;;) {
			if (at_ >= got_) {
				ssize_t n = getdents64(fd_, buf_, sizeof buf_);
				if (n <= 0) {
					if (n == 0)
						errno = 0;
					return nullptr;
				}
				got_ = size_t(n);
				at_ = 0;
			}
			dirent64 *e = reinterpret_cast<dirent64 *>(buf_ + at_);
			at_ += e->d_reclen;
			const char *n = e->d_name;
			if (!(n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))))
				return e;
		}
	}

	// The entry's type, asked of the file system when the listing does
	// not tell it.
	unsigned char type(const dirent64 *e) const
	{
		if (e->d_type != DT_UNKNOWN)
			return e->d_type;
		struct stat st;
		if (fstatat(fd_, e->d_name, &st, AT_SYMLINK_NOFOLLOW) < 0)
			return DT_UNKNOWN;
		return S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
	}

private:
	int fd_;
	size_t got_ = 0, at_ = 0;
	alignas(dirent64) char buf_[8192];
};

// Opens the child node of the node open at dir that c names: the
// directory of exactly that name, else the one directory whose name
// differs from c only by a unit address.
int
open_child(int dir, const component &c)
{
	char name[NAME_MAX + 1];
	memcpy(name, c.name, c.len);
	name[c.len] = '\0';
	int fd = openat(dir, name, node_flags);
	// ENOTDIR and ELOOP: the name is taken by something that is no node.
	if (fd >= 0 || (errno != ENOENT && errno != ENOTDIR && errno != ELOOP))
		return fd;
	if (memchr(c.name, '@', c.len) != nullptr) {
		errno = ENOENT;
		return -1;
	}

	listing l(dir);
	int matches = 0;
	while (dirent64 *e = l.next()) {
		if (names_but_unit(e->d_name, strlen(e->d_name), c) && l.type(e) == DT_DIR &&
		    ++matches == 1)
			strcpy(name, e->d_name);
	}
	if (errno != 0)
		return -1;
	if (matches != 1) {
		errno = ENOENT;
		return -1;
	}
	fd = openat(dir, name, node_flags);
	if (fd < 0 && (errno == ENOTDIR || errno == ELOOP))
		errno = ENOENT;
	return fd;
}

// Reads the whole of the file open at fd into a buffer from malloc.
// Returns the buffer, or null with errno set.
unsigned char *
slurp(int fd, size_t size_hint, size_t *len)
{
	size_t room = size_hint + 1, got = 0;
	unsigned char *buf = static_cast<unsigned char *>(malloc(room));
	if (buf == nullptr) {
		errno = ENOMEM;
		return nullptr;
	}
	// The kernel's files hand out at most a page a read.
	for (;;) {
		if (got == room) {
			void *grown = room < SIZE_MAX / 2 ? realloc(buf, 2 * room) : nullptr;
			if (grown == nullptr) {
				free(buf);
				errno = ENOMEM;
				return nullptr;
			}
			buf = static_cast<unsigned char *>(grown);
			room *= 2;
		}
		ssize_t n = read(fd, buf + got, room - got);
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

// Adds the property file name of the node open at dir.  A file that turns
// out to be no regular file is skipped; one that cannot be read becomes a
// property whose lookups fail with the reason.
int
add_file(ql_node *node, int dir, const char *name)
{
	size_t namelen = strlen(name);
	int fd = openat(dir, name, prop_flags);
	if (fd < 0) {
		// Replaced by a link, or gone, since the listing.
		if (errno == ELOOP || errno == ENOENT)
			return 0;
		return add_failed_prop(node, name, namelen, errno);
	}
	struct stat st;
	if (fstat(fd, &st) < 0) {
		int error = errno;
		close(fd);
		return add_failed_prop(node, name, namelen, error);
	}
	if (!S_ISREG(st.st_mode)) {
		close(fd);
		return 0;
	}
	size_t len;
	unsigned char *value = slurp(fd, size_t(st.st_size), &len);
	int error = errno;
	close(fd);
	if (value == nullptr)
		return error == ENOMEM ? -1 : add_failed_prop(node, name, namelen, error);
	int r = add_prop(node, name, namelen, value, len);
	free(value);
	return r;
}

}

int
dir_snapshot(int fd, const char *path, ql_node *node)
{
	component c;
	int more;
	while ((more = next_component(&path, &c)) > 0) {
		int child = open_child(fd, c);
		int error = errno;
		close(fd);
		if (child < 0) {
			errno = error;
			return -1;
		}
		fd = child;
	}
	if (more < 0) {
		int error = errno;
		close(fd);
		errno = error;
		return -1;
	}

	listing l(fd);
	int r = 0;
	while (dirent64 *e = l.next()) {
		if (l.type(e) == DT_REG && (r = add_file(node, fd, e->d_name)) < 0)
			break;
	}
	if (r == 0 && errno != 0)
		r = -1;
	int error = errno;
	close(fd);
	errno = error;
	return r;
}

}
