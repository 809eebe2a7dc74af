// Path components and the snapshot's bookkeeping, shared by the library
// and the blob reader module.

#include "snapshot.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quellin {

// The result points into the environment or at a literal, so callers must not free it. *dir is set
// only once stat has succeeded.
const char *
find_tree(bool *dir)
{
	// A program running with raised privileges reads the system's tree.
	const char *tree = secure_getenv("QUELLIN_TREE");
	if (tree == nullptr)
		tree = "/proc/device-tree";

	// The tree's own path is followed: /proc/device-tree is a link.
	struct stat st;
	if (stat(tree, &st) < 0)
		return nullptr;
	*dir = S_ISDIR(st.st_mode);
	if (!*dir && !S_ISREG(st.st_mode)) {
		errno = EINVAL;
		return nullptr;
	}
	return tree;
}

int
open_tree(const char *tree, bool dir)
{
	// The path may name something else by now than when find_tree looked: O_DIRECTORY then fails
	// the open, and O_NONBLOCK keeps a FIFO from blocking it.
	return open(tree, dir ? O_RDONLY | O_DIRECTORY | O_CLOEXEC :
	    O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

void
release(ql_node *node)
{
	for (size_t i = 0; i < node->count; i++) {
		// In the directory form value is the start of the block that also holds the name, so this
		// one free covers both.
		if (node->blob == nullptr)
			free(node->props[i].value);
		free(node->props[i].ints);
		free(node->props[i].int64s);
	}
	free(node->props);
	free(node->blob);
}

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
	// Repeated and trailing slashes yield no component: "/cpus//cpu@0/" gives "cpus", "cpu@0",
	// then 0, and "/" gives 0 at once, which leaves the walk at the root.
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

bool
has_unit(const component &c)
{
	return memchr(c.name, '@', c.len) != nullptr;
}

bool
names(const char *name, size_t len, const component &c)
{
	return len == c.len && memcmp(name, c.name, len) == 0;
}

bool
names_but_unit(const char *name, size_t len, const component &c)
{
	// The length test comes first because name[c.len] lies inside the name only when len is
	// greater: for "cpu@0" and "cpu", 5 > 3 and name[3] is '@'.
	return len > c.len && name[c.len] == '@' && memcmp(name, c.name, c.len) == 0;
}

namespace {

// Growing may move the array, so no ql_prop pointer survives a later add. The count is left to the
// caller, which raises it once the record is filled.
ql_prop *
new_prop(ql_node *node)
{
	if (node->count == node->room) {
		// A node has seldom more than 16 properties; most never grow.
		size_t room = node->room != 0 ? 2 * node->room : 16;
		if (room > SIZE_MAX / sizeof(ql_prop))
			return nullptr;
		void *grown = realloc(node->props, room * sizeof(ql_prop));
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
refer_prop(ql_node *node, const char *name, const void *value, size_t len)
{
	ql_prop *p = new_prop(node);
	if (p == nullptr)
		return ENOMEM;
	p->name = name;
	p->value = static_cast<unsigned char *>(const_cast<void *>(value));
	p->len = uint32_t(len);
	node->count++;
	return 0;
}

int
adopt_prop(ql_node *node, unsigned char *block, size_t len)
{
	ql_prop *p = new_prop(node);
	if (p == nullptr) {
		free(block);
		return ENOMEM;
	}
	p->value = block;
	p->len = uint32_t(len);
	// With a 5-byte value the name starts at block + 5.
	p->name = reinterpret_cast<char *>(block + len);
	node->count++;
	return 0;
}

int
add_failed_prop(ql_node *node, const char *name, size_t namelen, int error)
{
	unsigned char *block = static_cast<unsigned char *>(malloc(namelen + 1));
	if (block == nullptr)
		return ENOMEM;
	memcpy(block, name, namelen);
	block[namelen] = '\0';
	// With length 0 the block holds the name alone, and value still points to it for release to
	// free. On failure adopt_prop has already freed it.
	if (int r = adopt_prop(node, block, 0))
		return r;
	node->props[node->count - 1].error = error;
	return 0;
}

}
