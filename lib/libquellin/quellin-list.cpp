// quellin-list: the names a node of the device tree holds, for the bash
// completion of halvex.
//
//   quellin-list -l|-p path
//
// -l prints the names of the node's children, -p its property names, each
// name ended by a NUL.  The tree is the one a snapshot reads, the node the
// one a snapshot of path takes, found and checked by the library's own
// readers: a tree or path they refuse prints nothing, with status 1.  An
// internal helper of libquellin, installed beside its blob reader; no
// interface of the library.

#include "snapshot.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

bool lflag;
char *names;            // the names to print, each ended by a NUL
size_t used, room;
bool nomem;

void keep(const char *name, size_t len);
[[noreturn]] void usage();

}

int
main(int argc, char *argv[])
{
	if (argc != 3 || (strcmp(argv[1], "-l") != 0 && strcmp(argv[1], "-p") != 0) ||
	    argv[2][0] != '/')
		usage();
	lflag = argv[1][1] == 'l';

	bool dir;
	const char *tree = quellin::find_tree(&dir);
	int fd = tree != nullptr ? quellin::open_tree(tree, dir) : -1;
	if (fd < 0)
		return 1;
	ql_node node{};
	if (lflag)
		node.child = keep;
	int error = dir ? quellin::dir_snapshot(fd, argv[2], &node) :
	    quellin_blob_snapshot(fd, argv[2], &node);
	if (!lflag) {
		for (size_t i = 0; i < node.count; i++)
			keep(node.props[i].name, strlen(node.props[i].name));
	}
	quellin::release(&node);
	// Names are printed only once the whole node has been read and found
	// sound.
	if (error == 0 && !nomem && fwrite(names, 1, used, stdout) != used)
		error = 1;
	free(names);
	if (fflush(stdout) != 0)
		error = 1;
	return error == 0 && !nomem ? 0 : 1;
}

namespace {

void
keep(const char *name, size_t len)
{
	if (nomem)
		return;
	if (room - used < len + 1) {
		size_t more = room + len + 1 + 4096;
		void *grown = realloc(names, more);
		if (grown == nullptr) {
			nomem = true;
			return;
		}
		names = static_cast<char *>(grown);
		room = more;
	}
	memcpy(names + used, name, len);
	names[used + len] = '\0';
	used += len + 1;
}

void
usage()
{
	fputs("usage: quellin-list -l|-p path\n", stderr);
	exit(2);
}

}
