/*
 * Unpacks a compiled device tree into nested directories with libfdt, checking the whole blob
 * before a recursive walk from its root node writes anything.
 */
#include "devtree.h"

#include "runner.h"

#include <sys/stat.h>

#include <stdexcept>

#include <libfdt.h>

namespace {

void
lay_out(const void *fdt, int node, const std::string &dir)
{
	if (mkdir(dir.c_str(), 0755) < 0)
		throw std::runtime_error("mkdir " + dir);
	int off;
	fdt_for_each_property_offset(off, fdt, node) {
		const char *name;
		int len;
		const void *value = fdt_getprop_by_offset(fdt, off, &name, &len);
		// An empty property still gives a non-null pointer, with len 0, so null here means an
		// error.
		if (value == nullptr)
			throw std::runtime_error("fdt_getprop_by_offset in " + dir);
		// The explicit length keeps NUL bytes inside the value.
		write_file(dir + "/" + name,
		    std::string(static_cast<const char *>(value), size_t(len)), 0444);
	}
	int child;
	fdt_for_each_subnode(child, fdt, node)
		lay_out(fdt, child, dir + "/" + fdt_get_name(fdt, child, nullptr));
}

}

std::string
fixture_blob(const std::string &name)
{
	return std::string(VRAX_FIXTURE_DIR) + "/" + name + ".dtb";
}

void
unflatten(const std::string &dtb, const std::string &dir)
{
	std::string blob = read_file(dtb);
	if (fdt_check_full(blob.data(), blob.size()) != 0)
		throw std::runtime_error(dtb + ": not a valid blob");
	lay_out(blob.data(), 0, dir);
}

const std::string &
values_directory()
{
	// Must come before values, whose initializer lays the tree out inside it.
	static TempDir dir;
	static const std::string values = [] {
		std::string d = dir / "values";
		unflatten(fixture_blob("values"), d);
		return d;
	}();
	return values;
}
