// Arbitrary bytes handed to libquellin as a device-tree blob: every node
// that can be reached, and its base name without the unit address, is
// snapshotted, and every property of it is looked up with every type.
// The blob lives in a memory file named through /proc/self/fd, so that
// nothing is written to disk.  The blob reader, a module that libquellin
// loads on the first snapshot of a blob, is loaded before the fuzzing
// begins, so that its code counts from the first input.

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <libfdt.h>
#include <libquellin.h>

namespace {

int blob = -1;

// Looks up name with every type and checks that what comes back lies
// within the property's bytes.
void
lookup(ql_node_t node, const char *name)
{
	unsigned char *bytes;
	int len = ql_prop_lookup_bytes(QL_DEV_ANY, node, name, &bytes);
	int32_t *ints;
	int n = ql_prop_lookup_ints(QL_DEV_ANY, node, name, &ints);
	if (n > 0 && (len != 4 * n || uint32_t(ints[n - 1]) !=
	    (uint32_t(bytes[len - 4]) << 24 | uint32_t(bytes[len - 3]) << 16 |
	     uint32_t(bytes[len - 2]) << 8 | bytes[len - 1])))
		abort();
	int64_t *wide;
	n = ql_prop_lookup_int64(QL_DEV_ANY, node, name, &wide);
	if (n > 0 && (len != 8 * n || uint8_t(wide[n - 1]) != bytes[len - 1]))
		abort();
	char *s;
	n = ql_prop_lookup_strings(QL_DEV_ANY, node, name, &s);
	if (n > 0) {
		size_t used = 0;
		for (int i = 0; i < n; i++) {
			size_t l = strlen(s + used) + 1;
			used += l;
			if (used > size_t(len))
				abort();
		}
		if (used != size_t(len))
			abort();
	}
}

void
visit(const std::string &path, const std::vector<std::string> &props)
{
	ql_node_t node = ql_init(path.c_str(), QL_SNAP_PROP);
	if (node == nullptr)
		return;
	for (const std::string &p : props)
		lookup(node, p.c_str());
	lookup(node, "");
	lookup(node, "no such property");
	ql_fini(node);
}

}

extern "C" int
LLVMFuzzerInitialize(int *, char ***)
{
	blob = memfd_create("quellin-blob", MFD_CLOEXEC);
	if (blob < 0) {
		perror("memfd_create");
		exit(1);
	}
	std::string tree = "/proc/self/fd/" + std::to_string(blob);
	setenv("QUELLIN_TREE", tree.c_str(), 1);
	// Any blob loads the module; an empty one is what a header needs.
	char empty[128];
	if (fdt_create_empty_tree(empty, sizeof empty) != 0 ||
	    pwrite(blob, empty, fdt_totalsize(empty), 0) != ssize_t(fdt_totalsize(empty))) {
		perror("the first blob");
		exit(1);
	}
	ql_node_t node = ql_init("/", QL_SNAP_PROP);
	if (node == nullptr) {
		perror("ql_init of the first blob");
		exit(1);
	}
	ql_fini(node);
	return 0;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (ftruncate(blob, 0) < 0 || pwrite(blob, data, size, 0) != ssize_t(size))
		abort();

	// The root is tried whatever the bytes; the rest of the nodes are
	// found by walking a copy with libfdt, as far as it will go.
	std::vector<std::string> root;
	visit("/", root);
	std::vector<uint8_t> copy(data, data + size);
	const void *fdt = copy.data();
	if (size < sizeof(fdt_header) || fdt_check_header(fdt) != 0 ||
	    fdt_totalsize(fdt) > size)
		return 0;

	std::vector<std::string> stack;     // the path, one name a level
	int depth = 0, visited = 0;
	for (int node = 0; node >= 0 && depth >= 0 && visited < 64;
	     node = fdt_next_node(fdt, node, &depth), visited++) {
		int len;
		const char *name = fdt_get_name(fdt, node, &len);
		if (name == nullptr || depth > 32)
			break;
		stack.resize(size_t(depth));
		std::string path;
		for (const std::string &s : stack)
			path += "/" + s;
		std::string self = depth == 0 ? "/" : path + "/" + std::string(name, size_t(len));
		stack.push_back(std::string(name, size_t(len)));

		std::vector<std::string> props;
		int off;
		fdt_for_each_property_offset(off, fdt, node) {
			const char *pname;
			int vlen;
			if (fdt_getprop_by_offset(fdt, off, &pname, &vlen) == nullptr || pname == nullptr)
				break;
			props.emplace_back(pname);
		}
		visit(self, props);
		// The same node by its name without a unit address.
		if (const char *at = static_cast<const char *>(memchr(name, '@', size_t(len))))
			visit(path + "/" + std::string(name, size_t(at - name)), props);
	}
	return 0;
}
