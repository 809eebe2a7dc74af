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

int
open_tree(bool *dir)
{
	// A program running with raised privileges reads the system's tree.
	const char *tree = secure_getenv("QUELLIN_TREE");
	if (tree == nullptr)
		tree = "/proc/device-tree";

	// The tree's own path is followed: /proc/device-tree is a link.
	struct stat st;
	if (stat(tree, &st) < 0)
		return -1;
	*dir = S_ISDIR(st.st_mode);
	if (!*dir && !S_ISREG(st.st_mode)) {
		errno = EINVAL;
		return -1;
	}
	return open(tree, *dir ? O_RDONLY | O_DIRECTORY | O_CLOEXEC :
	    O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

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
	return len > c.len && name[c.len] == '@' && memcmp(name, c.name, c.len) == 0;
}

namespace {

ql_prop *
new_prop(ql_node *node)
{
	if (node->count == node->room) {
		// A node has seldom more than 16 properties; most never grow.
		size_t room = node->room != 0 ? 2 * node->room : 16;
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

// Makes p, the node's next property, the value of len bytes at block
// followed by its name.
void
place(ql_node *node, ql_prop *p, unsigned char *block, size_t len)
{
	p->value = block;
	p->len = len;
	p->name = reinterpret_cast<char *>(block + len);
	node->count++;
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
	if (len != 0)
		memcpy(block, value, len);
	memcpy(block + len, name, namelen);
	block[len + namelen] = '\0';
	place(node, p, block, len);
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
	place(node, p, block, len);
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
