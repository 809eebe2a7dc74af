/*
 * usage: halvex [-n device-path] [-vq] [-{b|i|l|s}] [property [...]]
 *
 * Prints the values of the named properties of one device-tree node, one
 * line each, as 32-bit integers (-i), 64-bit integers (-l), bytes (-b) or
 * strings (-s, the default).  The node is read through one snapshot of
 * libquellin.
 */
#include <libquellin.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

void usage();

// The value types; none means that no type option was given.
enum { ints = 1, strings = 2, bytes = 3, none = 4, int64s = 6 };

}

int
main(int argc, char **argv)
{
	const char *path = "/";
	bool vflag = false, qflag = false, badopt = false;
	int type = none;
	int c;

	// "+": the options end at the first operand, as POSIX has it, where
	// glibc would otherwise look for options among the operands too.
	// ":": getopt prints nothing and tells a missing argument apart.
	while ((c = getopt(argc, argv, "+:n:vqbils")) != -1) {
		switch (c) {
		case ':':
			usage();
			return 1;
		case '?':
			badopt = true;
			break;
		case 'b':
		case 'i':
		case 'l':
		case 's':
			if (type != none) {
				usage();
				return 1;
			}
			type = c == 'b' ? bytes : c == 'i' ? ints : c == 'l' ? int64s : strings;
			break;
		case 'n':
			path = optarg;
			break;
		case 'q':
			qflag = true;
			break;
		case 'v':
			vflag = true;
			break;
		}
	}
	if (badopt) {
		usage();
		return 1;
	}
	if (type == none)
		type = strings;

	// "/devices/x" is the node "/x"; the slash stays.
	if (strncmp(path, "/devices/", 9) == 0)
		path += 8;

	ql_node_t node = ql_init(path, QL_SNAP_PROP);
	if (node == nullptr) {
		perror("ql_init");
		return 1;
	}

	for (; optind < argc; optind++) {
		const char *name = argv[optind];
		if (vflag)
			printf("%s=", name);
		if (type == ints) {
			int32_t *v;
			int n = ql_prop_lookup_ints(QL_DEV_ANY, node, name, &v);
			for (int i = 0; i < n; i++)
				printf(i == 0 ? "%8.8x" : ".%8.8x", unsigned(v[i]));
		} else if (type == int64s) {
			int64_t *v;
			int n = ql_prop_lookup_int64(QL_DEV_ANY, node, name, &v);
			for (int i = 0; i < n; i++)
				printf(i == 0 ? "%16.16llx" : ".%16.16llx",
				    (unsigned long long)v[i]);
		} else if (type == bytes) {
			unsigned char *v;
			int n = ql_prop_lookup_bytes(QL_DEV_ANY, node, name, &v);
			for (int i = 0; i < n; i++)
				printf(i == 0 ? "%2.2x" : ".%2.2x", v[i]);
		} else {
			char *v;
			int n = ql_prop_lookup_strings(QL_DEV_ANY, node, name, &v);
			// The formats of the first string and of each further one.
			const char *first = qflag ? "\"%s\"" : "%s";
			const char *more = qflag ? " + \"%s\"" : " + %s";
			for (int i = 0; i < n; i++, v += strlen(v) + 1)
				printf(i == 0 ? first : more, v);
		}
		printf("\n");
	}
	ql_fini(node);

	// A full disk or a closed pipe must not pass for success.
	if (fflush(stdout) == EOF || ferror(stdout)) {
		perror("stdout");
		return 1;
	}
	return 0;
}

namespace {

void
usage()
{
	fprintf(stderr,
	    "Usage: halvex [-n device-path] [-vq] [-{b|i|l|s}] [property [...]]\n");
}

}
