// libquellin called directly: every lookup type and length rule, path
// walking, errno values, and the checks made on what is read, against the
// fixture trees both as blobs and laid out in directory form.

#include "devtree.h"
#include "fusemount.h"
#include "runner.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <thread>
#include <type_traits>

#include <gtest/gtest.h>
#include <libfdt.h>
#include <libquellin.h>

namespace {

struct Source {
	const char *form;
	std::string tree;
};

std::vector<Source>
sources()
{
	return {{"blob", fixture_blob("values")}, {"directory", values_directory()}};
}

// Points QUELLIN_TREE at tree for the life of the object.
class Tree {
public:
	explicit Tree(const std::string &tree) { setenv("QUELLIN_TREE", tree.c_str(), 1); }
	~Tree() { unsetenv("QUELLIN_TREE"); }
};

// A snapshot of the node at path, released at the end of the scope.
class Snap {
public:
	explicit Snap(const char *path, uint32_t flags = QL_SNAP_PROP)
	{
		errno = 0;
		node = ql_init(path, flags);
		error = errno;
	}
	~Snap() { ql_fini(node); }
	Snap(const Snap &) = delete;
	Snap &operator=(const Snap &) = delete;

	ql_node_t node;
	int error;
};

// Runs body once for each form of the values fixture.
void
each_source(const std::function<void()> &body)
{
	for (const Source &s : sources()) {
		SCOPED_TRACE(s.form);
		Tree t(s.tree);
		body();
	}
}

// The raw bytes of the property, or "ERRNO n" when the lookup fails.
std::string
raw(ql_node_t node, const char *name)
{
	unsigned char *v;
	errno = 0;
	int n = ql_prop_lookup_bytes(QL_DEV_ANY, node, name, &v);
	if (n < 0)
		return "ERRNO " + std::to_string(errno);
	return std::string(reinterpret_cast<const char *>(v), size_t(n));
}

const std::string nul(1, '\0');

// A property read as cells of type T (int32_t or int64_t) through lookup:
// how many values, or -1 and the errno, and the values as unsigned.
template <typename T>
struct CellCase {
	const char *name;
	int count;
	int error;
	std::vector<std::make_unsigned_t<T>> values;
};

template <typename T>
void
expect_cells(int (*lookup)(dev_t, ql_node_t, const char *, T **),
    const std::vector<CellCase<T>> &cases)
{
	each_source([&] {
		Snap s("/values");
		ASSERT_NE(s.node, nullptr) << strerror(s.error);
		for (const CellCase<T> &c : cases) {
			SCOPED_TRACE(c.name);
			T unset[1];
			T *v = unset;
			errno = 0;
			int n = lookup(QL_DEV_ANY, s.node, c.name, &v);
			ASSERT_EQ(n, c.count);
			if (n < 0) {
				EXPECT_EQ(errno, c.error);
				continue;
			}
			// An empty property hands out no pointer.
			if (n == 0) {
				EXPECT_EQ(v, nullptr);
			}
			EXPECT_EQ(reinterpret_cast<uintptr_t>(v) % alignof(T), 0u);
			std::vector<std::make_unsigned_t<T>> got(v, v + n);
			EXPECT_EQ(got, c.values);
		}
	});
}

TEST(Libquellin, Ints)
{
	expect_cells<int32_t>(ql_prop_lookup_ints, {
	    {"one", 1, 0, {1}},
	    {"two", 2, 0, {1, 0xff}},
	    {"all-ones", 1, 0, {0xffffffff}},
	    {"signs", 2, 0, {0x80000000, 0x7fffffff}},
	    {"three-cells", 3, 0, {1, 2, 3}},
	    {"wide", 4, 0, {0, 1, 0, 0xff}},
	    {"flag", 0, 0, {}},
	    {"odd", -1, EINVAL, {}},
	    {"six", -1, EINVAL, {}},
	    {"string", -1, EINVAL, {}},
	    {"missing", -1, ENXIO, {}},
	});
}

TEST(Libquellin, Int64)
{
	expect_cells<int64_t>(ql_prop_lookup_int64, {
	    {"wide", 2, 0, {1, 0xff}},
	    {"wide-max", 2, 0, {0xffffffffffffffff, 0x8000000000000000}},
	    {"two", 1, 0, {0x00000001000000ff}},
	    {"flag", 0, 0, {}},
	    {"one", -1, EINVAL, {}},
	    {"three-cells", -1, EINVAL, {}},
	    {"six", -1, EINVAL, {}},
	    {"missing", -1, ENXIO, {}},
	});
}

TEST(Libquellin, Bytes)
{
	struct Case {
		const char *name;
		std::string value;      // or "ERRNO n"
	};
	const Case cases[] = {
	    {"bytes", std::string("\x01\xff\x80\x00\x7f", 5)},
	    {"byte", "\x80"},
	    {"odd", "\x01\x02\x03"},
	    {"one", std::string("\0\0\0\1", 4)},
	    {"string", "hello" + nul},
	    {"flag", ""},
	    {"missing", "ERRNO " + std::to_string(ENXIO)},
	};
	each_source([&] {
		Snap s("/values");
		ASSERT_NE(s.node, nullptr) << strerror(s.error);
		for (const Case &c : cases)
			EXPECT_EQ(raw(s.node, c.name), c.value) << c.name;
	});
}

TEST(Libquellin, Strings)
{
	struct Case {
		const char *name;
		int count;
		int error;
		std::vector<std::string> values;
	};
	const Case cases[] = {
	    {"string", 1, 0, {"hello"}},
	    {"empty-string", 1, 0, {""}},
	    {"strings", 3, 0, {"a", "b", "c"}},
	    {"inner-empty", 3, 0, {"a", "", "b"}},
	    {"raw", 1, 0, {"say \"hi\"\tnow"}},
	    {"flag", 0, 0, {}},
	    {"unterminated", -1, EINVAL, {}},
	    {"odd", -1, EINVAL, {}},
	    {"one", -1, EINVAL, {}},
	    {"missing", -1, ENXIO, {}},
	};
	each_source([&] {
		Snap s("/values");
		ASSERT_NE(s.node, nullptr) << strerror(s.error);
		for (const Case &c : cases) {
			SCOPED_TRACE(c.name);
			char unset[1];
			char *v = unset;
			errno = 0;
			int n = ql_prop_lookup_strings(QL_DEV_ANY, s.node, c.name, &v);
			ASSERT_EQ(n, c.count);
			if (n < 0) {
				EXPECT_EQ(errno, c.error);
				continue;
			}
			// An empty property hands out no pointer.
			if (n == 0) {
				EXPECT_EQ(v, nullptr);
			}
			std::vector<std::string> got;
			for (int i = 0; i < n; i++, v += strlen(v) + 1)
				got.emplace_back(v);
			EXPECT_EQ(got, c.values);
		}
	});
}

// Values stay where they were handed out, unchanged by later lookups of any
// type, until ql_fini; the sanitizers watch that ql_fini frees it all once.
TEST(Libquellin, ValuesLiveUntilFini)
{
	each_source([] {
		Snap s("/values");
		ASSERT_NE(s.node, nullptr);
		int32_t *i1, *i2;
		int64_t *l1, *l2;
		unsigned char *b;
		char *str;
		ASSERT_EQ(ql_prop_lookup_ints(QL_DEV_ANY, s.node, "wide", &i1), 4);
		ASSERT_EQ(ql_prop_lookup_int64(QL_DEV_ANY, s.node, "wide", &l1), 2);
		ASSERT_EQ(ql_prop_lookup_bytes(QL_DEV_ANY, s.node, "wide", &b), 16);
		ASSERT_EQ(ql_prop_lookup_strings(QL_DEV_ANY, s.node, "strings", &str), 3);
		ASSERT_EQ(ql_prop_lookup_ints(QL_DEV_ANY, s.node, "wide", &i2), 4);
		ASSERT_EQ(ql_prop_lookup_int64(QL_DEV_ANY, s.node, "wide", &l2), 2);
		EXPECT_EQ(i1, i2);
		EXPECT_EQ(l1, l2);
		EXPECT_EQ(i1[3], 0xff);
		EXPECT_EQ(l1[1], 0xff);
		EXPECT_EQ(b[15], 0xff);       // the raw bytes stay big-endian
		EXPECT_EQ(b[3], 0x00);
		EXPECT_STREQ(str, "a");
	});
}

TEST(Libquellin, DeviceNumbersOtherThanAnyMatchNothing)
{
	each_source([] {
		Snap s("/values");
		ASSERT_NE(s.node, nullptr);
		for (dev_t dev : {dev_t(0), makedev(1, 3), dev_t(-1)}) {
			SCOPED_TRACE(dev);
			int32_t *i;
			int64_t *l;
			unsigned char *b;
			char *str;
			errno = 0;
			EXPECT_EQ(ql_prop_lookup_ints(dev, s.node, "one", &i), -1);
			EXPECT_EQ(errno, ENXIO);
			errno = 0;
			EXPECT_EQ(ql_prop_lookup_int64(dev, s.node, "wide", &l), -1);
			EXPECT_EQ(errno, ENXIO);
			errno = 0;
			EXPECT_EQ(ql_prop_lookup_bytes(dev, s.node, "bytes", &b), -1);
			EXPECT_EQ(errno, ENXIO);
			errno = 0;
			EXPECT_EQ(ql_prop_lookup_strings(dev, s.node, "string", &str), -1);
			EXPECT_EQ(errno, ENXIO);
		}
	});
}

TEST(Libquellin, Paths)
{
	struct Case {
		std::string path;
		int error;
		const char *prop;
		std::string value;
	};
	const std::string longest(NAME_MAX, 'x');
	const Case cases[] = {
	    {"/", 0, "model", "vrax values" + nul},
	    {"/cpus/cpu@0", 0, "reg", std::string("\0\0\0\0", 4)},
	    {"/cpus/cpu@1", 0, "reg", std::string("\0\0\0\1", 4)},
	    // Two children differ from "cpu" by a unit address: neither is meant.
	    {"/cpus/cpu", ENOENT, "", ""},
	    {"/cpus/cpu@2", ENOENT, "", ""},
	    {"/cpus/cpu@", ENOENT, "", ""},
	    {"/cpus/cp", ENOENT, "", ""},
	    {"/timer", 0, "compatible", "vrax,exact-timer" + nul},
	    {"/timer@2a810000", 0, "compatible", "vrax,addressed-timer" + nul},
	    {"/serial", 0, "compatible", "ns16550a" + nul},
	    {"/serial@1000", 0, "compatible", "ns16550a" + nul},
	    {"/serial@2000", ENOENT, "", ""},
	    // Only a unit address may make the difference, not any suffix.
	    {"/seria", ENOENT, "", ""},
	    {"/dev", ENOENT, "", ""},
	    {"/a/b/c/d/e/f", 0, "leaf", "six deep" + nul},
	    {"//a//b/c/d/e///f/", 0, "leaf", "six deep" + nul},
	    {"/a/b/c/d/e/f/g", ENOENT, "", ""},
	    {"/devices", 0, "label", "the node named devices" + nul},
	    {"/devices/devices", 0, "label", "devices inside devices" + nul},
	    {"/values/one", ENOENT, "", ""},
	    {"/nowhere", ENOENT, "", ""},
	    {"/.", ENOENT, "", ""},
	    {"/..", ENOENT, "", ""},
	    {"/cpus/./cpu@0", ENOENT, "", ""},
	    {"/cpus/../cpus", ENOENT, "", ""},
	    {"/a/b/..", ENOENT, "", ""},
	    {"", EINVAL, "", ""},
	    {"cpus", EINVAL, "", ""},
	    {"./cpus", EINVAL, "", ""},
	    {"/" + longest, ENOENT, "", ""},
	    {"/" + longest + "y", ENAMETOOLONG, "", ""},
	    {"/cpus/" + longest + "y", ENAMETOOLONG, "", ""},
	};
	each_source([&] {
		for (const Case &c : cases) {
			SCOPED_TRACE(c.path.substr(0, 40));
			Snap s(c.path.c_str());
			if (c.error != 0) {
				EXPECT_EQ(s.node, nullptr);
				EXPECT_EQ(s.error, c.error) << strerror(s.error);
				continue;
			}
			ASSERT_NE(s.node, nullptr) << strerror(s.error);
			EXPECT_EQ(raw(s.node, c.prop), c.value);
		}
	});
}

TEST(Libquellin, ArgumentsOutsideTheInterface)
{
	Tree t(fixture_blob("values"));
	for (uint32_t flags : {0u, uint32_t(QL_SNAP_PROP) | 1u, 0xffffffffu}) {
		Snap s("/", flags);
		EXPECT_EQ(s.node, nullptr);
		EXPECT_EQ(s.error, EINVAL);
	}
	Snap none(nullptr);
	EXPECT_EQ(none.node, nullptr);
	EXPECT_EQ(none.error, EINVAL);
	ql_fini(nullptr);

	int32_t *v;
	errno = 0;
	EXPECT_EQ(ql_prop_lookup_ints(QL_DEV_ANY, nullptr, "one", &v), -1);
	EXPECT_EQ(errno, EINVAL);
	Snap s("/values");
	ASSERT_NE(s.node, nullptr);
	errno = 0;
	EXPECT_EQ(ql_prop_lookup_ints(QL_DEV_ANY, s.node, nullptr, &v), -1);
	EXPECT_EQ(errno, EINVAL);
	errno = 0;
	EXPECT_EQ(ql_prop_lookup_ints(QL_DEV_ANY, s.node, "one", nullptr), -1);
	EXPECT_EQ(errno, EINVAL);
}

// What QUELLIN_TREE names must be a directory or a regular file.
TEST(Libquellin, TreeThatIsNone)
{
	TempDir d;
	ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0644), 0);
	write_file(d / "empty", "");
	struct Case {
		std::string tree;
		int error;
	};
	std::vector<Case> cases = {
	    {d / "missing", ENOENT},
	    {d / "fifo", EINVAL},
	    {d / "empty", EINVAL},
	};
	if (mknod((d / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0)
		cases.push_back({d / "null", EINVAL});
	for (const Case &c : cases) {
		SCOPED_TRACE(c.tree);
		Tree t(c.tree);
		Snap s("/");
		EXPECT_EQ(s.node, nullptr);
		EXPECT_EQ(s.error, c.error);
	}
}

TEST(Libquellin, NoTreeAtAll)
{
	struct stat st;
	if (stat("/proc/device-tree", &st) == 0)
		GTEST_SKIP() << "this machine has a device tree";
	unsetenv("QUELLIN_TREE");
	Snap s("/");
	EXPECT_EQ(s.node, nullptr);
	EXPECT_EQ(s.error, ENOENT);
}

// The position in blob of the property name of the node at path.
size_t
prop_offset(const std::string &blob, const char *path, const char *name)
{
	const void *fdt = blob.data();
	int node = fdt_path_offset(fdt, path), off;
	fdt_for_each_property_offset(off, fdt, node) {
		const char *n;
		fdt_getprop_by_offset(fdt, off, &n, nullptr);
		if (strcmp(n, name) == 0)
			return fdt_off_dt_struct(fdt) + size_t(off);
	}
	return 0;
}

void
put32(std::string &blob, size_t at, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		blob[at + size_t(i)] = char(v >> (24 - 8 * i));
}

// Blobs broken in their header, sizes, tags, lengths and names: ql_init
// gives EINVAL for the node whose reading meets the fault, and never
// reads past the data (the sanitizers watch the reading).
TEST(Libquellin, MalformedBlobs)
{
	const std::string good = read_file(fixture_blob("values"));
	const size_t struct_at = fdt_off_dt_struct(good.data());
	const size_t one = prop_offset(good, "/values", "one");
	const size_t leaf = prop_offset(good, "/a/b/c/d/e/f", "leaf");
	ASSERT_GT(one, 0u);
	ASSERT_GT(leaf, 0u);

	struct Case {
		const char *what;
		std::function<void(std::string &)> damage;
		const char *path;
	};
	const Case cases[] = {
	    {"nothing but a header's worth of zeros", [](std::string &b) { b.assign(40, '\0'); }, "/"},
	    {"shorter than a header", [](std::string &b) { b.resize(20); }, "/"},
	    {"wrong magic", [](std::string &b) { b[0] = 'x'; }, "/"},
	    {"cut in half", [](std::string &b) { b.resize(b.size() / 2); }, "/"},
	    {"one byte short", [](std::string &b) { b.pop_back(); }, "/"},
	    {"total size beyond the file", [](std::string &b) { put32(b, 4, uint32_t(b.size()) + 4); }, "/"},
	    {"total size enormous", [](std::string &b) { put32(b, 4, 0xfffffff0); }, "/"},
	    {"structure block outside", [](std::string &b) { put32(b, 8, 0x7ffffff0); }, "/"},
	    {"structure size beyond", [](std::string &b) { put32(b, 36, 0x7ffffff0); }, "/"},
	    {"strings block outside", [](std::string &b) { put32(b, 12, 0x7ffffff0); }, "/"},
	    {"version unknown", [](std::string &b) { put32(b, 20, 1); put32(b, 24, 1); }, "/"},
	    {"no node at the start", [=](std::string &b) { put32(b, struct_at, FDT_PROP); }, "/"},
	    {"property longer than the blob", [=](std::string &b) { put32(b, one + 4, 0x7ffffff0); }, "/values"},
	    {"property length wrapping", [=](std::string &b) { put32(b, one + 4, 0xfffffffc); }, "/values"},
	    // A length that wraps the step over it back to its own tag.
	    {"property length wrapping to itself", [=](std::string &b) { put32(b, one + 4, 0xfffffff4); }, "/values"},
	    {"property stepped over wrapping to itself", [=](std::string &b) { put32(b, one + 4, 0xfffffff4); },
		"/cpus/cpu@0"},
	    {"name outside the strings", [=](std::string &b) { put32(b, one + 8, 0x7ffffff0); }, "/values"},
	    {"name offset negative", [=](std::string &b) { put32(b, one + 8, 0xffffffff); }, "/values"},
	    {"deep property cut off", [=](std::string &b) { put32(b, leaf + 4, uint32_t(b.size())); }, "/a/b/c/d/e/f"},
	    {"unknown tag", [=](std::string &b) { put32(b, one, 0x0000000f); }, "/values"},
	};
	TempDir d;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		std::string bad = good;
		c.damage(bad);
		write_file(d / "bad.dtb", bad);
		Tree t(d / "bad.dtb");
		Snap s(c.path);
		EXPECT_EQ(s.node, nullptr);
		EXPECT_EQ(s.error, EINVAL) << strerror(s.error);
	}
}

// Version 16 blobs, which give no size of the structure block, are read;
// older ones, which keep whole paths in node names, are refused.
TEST(Libquellin, BlobVersions)
{
	TempDir d;
	struct Case {
		const char *version;
		int error;
	};
	for (const Case &c : {Case{"17", 0}, Case{"16", 0}, Case{"3", EINVAL}}) {
		SCOPED_TRACE(c.version);
		std::string out = d / (std::string("v") + c.version + ".dtb");
		Child dtc;
		dtc.program = "/usr/bin/dtc";
		dtc.args = {"dtc", "-q", "-I", "dtb", "-O", "dtb", "-V", c.version, "-o", out,
			fixture_blob("values")};
		Result r = run(dtc);
		ASSERT_EQ(r.status, 0) << r.err;
		Tree t(out);
		Snap s("/serial");
		if (c.error != 0) {
			EXPECT_EQ(s.node, nullptr);
			EXPECT_EQ(s.error, c.error);
			continue;
		}
		ASSERT_NE(s.node, nullptr) << strerror(s.error);
		EXPECT_EQ(raw(s.node, "compatible"), "ns16550a" + nul);
	}
}

// A tree in directory form with what the kernel never puts there.
class Odd {
public:
	Odd()
	{
		unflatten(fixture_blob("values"), tree);
		std::string v = tree + "/values";
		mkfifo((v + "/fifo").c_str(), 0644);
		symlink("one", (v + "/linked").c_str());
		symlink("/etc/hostname", (v + "/outside").c_str());
		mkdir((v + "/child@1").c_str(), 0755);
		write_file(v + "/child", "a property, not a node");
		write_file(v + "/child@2", "a property too");
		symlink("../cpus", (tree + "/cpus-link").c_str());
		symlink("serial@1000", (tree + "/uart@9").c_str());
		mknod((v + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3));
		write_file(v + "/big", big);
		symlink(tree.c_str(), link.c_str());
	}

	TempDir dir;
	std::string tree = dir / "tree";
	std::string link = dir / "tree-link";
	std::string big = std::string(100000, 'q') + nul;
};

TEST(Libquellin, DirectoryHoldsOnlyNodesAndProperties)
{
	Odd o;
	Tree t(o.link);           // the tree's own path is followed
	Snap s("/values");
	ASSERT_NE(s.node, nullptr) << strerror(s.error);
	EXPECT_EQ(raw(s.node, "child@2"), "a property too");
	for (const char *name : {"fifo", "linked", "outside", "null", "child@1"})
		EXPECT_EQ(raw(s.node, name), "ERRNO " + std::to_string(ENXIO)) << name;
	EXPECT_EQ(raw(s.node, "one"), std::string("\0\0\0\1", 4));
	EXPECT_EQ(raw(s.node, "big"), o.big);

	// Only directories are nodes: the files "child" and "child@2" neither
	// hide "child@1" nor make "child" ambiguous; links to directories are
	// not nodes.
	struct Case {
		const char *path;
		int error;
	};
	const Case cases[] = {
	    {"/values/child", 0},
	    {"/values/child@1", 0},
	    {"/values/fifo", ENOENT},
	    {"/cpus-link", ENOENT},
	    {"/cpus-link/cpu@0", ENOENT},
	    {"/uart", ENOENT},
	    {"/uart@9", ENOENT},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.path);
		Snap n(c.path);
		EXPECT_EQ(n.node != nullptr, c.error == 0);
		if (n.node == nullptr) {
			EXPECT_EQ(n.error, c.error);
		}
	}
}

// The properties are copied when the snapshot is taken.
TEST(Libquellin, SnapshotKeepsItsValues)
{
	TempDir d;
	unflatten(fixture_blob("values"), d / "tree");
	Tree t(d / "tree");
	Snap s("/values");
	ASSERT_NE(s.node, nullptr);
	// The tree's files are read-only, which holds back all but root.
	chmod((d / "tree/values/string").c_str(), 0644);
	write_file(d / "tree/values/string", "changed" + nul);
	unlink((d / "tree/values/one").c_str());
	EXPECT_EQ(raw(s.node, "string"), "hello" + nul);
	EXPECT_EQ(raw(s.node, "one"), std::string("\0\0\0\1", 4));
}

// Runs body in a child process, as nobody (when root) if asked, and
// returns what it wrote to its standard output.  A child that crashes or
// runs for more than a minute shows as "(child failed)".
std::string
in_child(const std::function<std::string()> &body, bool nobody = false)
{
	int p[2];
	if (pipe(p) < 0)
		return "pipe failed";
	fflush(nullptr);
	pid_t pid = fork();
	if (pid == 0) {
		close(p[0]);
		alarm(60);
		if (nobody && is_root() && (setgroups(0, nullptr) < 0 ||
		    setgid(nogroup_gid()) < 0 || setuid(nobody_uid()) < 0))
			_exit(1);
		std::string out = body();
		ssize_t n = write(p[1], out.data(), out.size());
		_exit(n == ssize_t(out.size()) ? 0 : 1);
	}
	close(p[1]);
	std::string out;
	char buf[4096];
	ssize_t n;
	while ((n = read(p[0], buf, sizeof buf)) > 0)
		out.append(buf, size_t(n));
	close(p[0]);
	int status;
	waitpid(pid, &status, 0);
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
		out += " (child failed)";
	return out;
}

// The length of the property, or "ERRNO n" when the lookup fails.
std::string
length(ql_node_t node, const char *name)
{
	unsigned char *v;
	errno = 0;
	int n = ql_prop_lookup_bytes(QL_DEV_ANY, node, name, &v);
	return n < 0 ? "ERRNO " + std::to_string(errno) : std::to_string(n);
}

// What a snapshot of path gives: "ERRNO n" when ql_init fails, else what
// show makes of each of props (its raw bytes by default), one line each.
std::string
snapshot(const std::string &path, const std::vector<std::string> &props,
    std::string (*show)(ql_node_t, const char *) = raw)
{
	Snap s(path.c_str());
	if (s.node == nullptr)
		return "ERRNO " + std::to_string(s.error);
	std::string out;
	for (const std::string &p : props)
		out += show(s.node, p.c_str()) + "\n";
	return out;
}

// A property file that cannot be read fails its own lookups with the
// reason; the node's other properties are still there.  A node directory
// that cannot be read fails the snapshot, also when the path names it
// without its unit address; so does a blob that cannot be opened.
TEST(Libquellin, UnreadableFiles)
{
	TempDir d;
	unflatten(fixture_blob("values"), d / "tree");
	chmod((d / "tree/values/string").c_str(), 0);
	chmod((d / "tree/a/b").c_str(), 0);
	chmod((d / "tree/serial@1000").c_str(), 0);
	write_file(d / "closed.dtb", read_file(fixture_blob("values")), 0);
	Tree t(d / "tree");
	std::string blob = d / "closed.dtb";
	std::string out = in_child([&] {
		std::ostringstream o;
		{
			Snap s("/values");
			o << (s.node != nullptr) << ' ' << raw(s.node, "string") << ' '
			  << raw(s.node, "byte") << ' ';
		}
		for (const char *path : {"/a/b/c", "/serial", "/serial@1000"}) {
			Snap s(path);
			o << (s.node != nullptr) << ' ' << s.error << ' ';
		}
		setenv("QUELLIN_TREE", blob.c_str(), 1);
		Snap s("/");
		o << (s.node != nullptr) << ' ' << s.error;
		return o.str();
	}, true);
	const std::string refused = "0 " + std::to_string(EACCES);
	EXPECT_EQ(out, "1 ERRNO " + std::to_string(EACCES) + " \x80 " + refused + " " + refused +
	    " " + refused + " " + refused);
}

// A file system may list names longer than NAME_MAX (FUSE allows 1024):
// such an entry can be neither a node nor a property, and is skipped.
TEST(Libquellin, NamesLongerThanNameMaxListed)
{
	TempDir d;
	unflatten(fixture_blob("values"), d / "src");
	mkdir((d / "src/cpu@1").c_str(), 0755);
	write_file(d / "src/cpu@1/reg", std::string("\0\0\0\1", 4));
	mkdir((d / "src/cpu@long").c_str(), 0755);
	write_file(d / "src/cpu@long/reg", "the node with the long name");
	const std::string long_prop(NAME_MAX + 1, 'p');
	for (size_t len : {size_t(NAME_MAX + 1), size_t(300), size_t(1000)}) {
		SCOPED_TRACE(len);
		FuseMount fs(d / "src", d / "mnt", {"-l", "cpu@long=cpu@" + std::string(len - 4, 'a'),
		    "-l", "values/string=" + long_prop});
		if (!fs.failure().empty())
			GTEST_SKIP() << fs.failure();
		Tree t(d / "mnt");
		// "cpu" names the one child with a unit address that can exist.
		EXPECT_EQ(in_child([] { return snapshot("/cpu", {"reg"}); }),
		    std::string("\0\0\0\1\n", 5));
		EXPECT_EQ(in_child([&] { return snapshot("/values", {long_prop, "byte"}); }),
		    "ERRNO " + std::to_string(ENXIO) + "\n\x80\n");
	}
}

// File systems that do not fill in what a local disk does: entries listed
// as DT_UNKNOWN, files that report size 0 whatever they hold, as the
// kernel's own files do.  Every property and every node is still found,
// each value whole.
TEST(Libquellin, FileSystemsThatTellLittle)
{
	TempDir d;
	unflatten(fixture_blob("values"), d / "src");
	const std::string big(20000, 'b');
	write_file(d / "src/values/big", big);
	const std::vector<std::string> props = {"one", "wide", "bytes", "string", "strings",
		"raw", "flag", "big"};
	std::string want;
	{
		Tree t(d / "src");
		want = snapshot("/values", props) + snapshot("/serial", {"compatible"}) +
		    snapshot("/cpus/cpu@1", {"reg"});
	}
	ASSERT_NE(want.find(big), std::string::npos);
	// The blob, beside the tree, is read by the size its header gives.
	write_file(d / "src.dtb", read_file(fixture_blob("values")));
	rename((d / "src.dtb").c_str(), (d / "src/values.dtb").c_str());
	for (const char *option : {"-t", "-z"}) {
		for (const char *tree : {"", "/values.dtb"}) {
			SCOPED_TRACE(std::string(option) + " " + tree);
			FuseMount fs(d / "src", d / "mnt", {option});
			if (!fs.failure().empty())
				GTEST_SKIP() << fs.failure();
			Tree t(d / "mnt" + tree);
			std::vector<std::string> asked = props;
			if (tree[0] != '\0')
				asked.pop_back();       // "big" is only in the directory
			std::string expected = want;
			if (tree[0] != '\0')
				expected.erase(expected.find(big), big.size() + 1);
			EXPECT_EQ(in_child([&] {
				return snapshot("/values", asked) + snapshot("/serial", {"compatible"}) +
				    snapshot("/cpus/cpu@1", {"reg"});
			}), expected);
		}
	}
}

// A read that fails in the middle (EIO) fails the snapshot, in either form,
// rather than pass for a property the node lacks.  A blob file is read no
// further than the size its header gives.
TEST(Libquellin, ReadErrors)
{
	TempDir d;
	unflatten(fixture_blob("values"), d / "src");
	const std::string blob = read_file(fixture_blob("values"));
	write_file(d / "src/values.dtb", blob);
	write_file(d / "src/longer.dtb", blob + std::string(4096, 'x'));
	struct Case {
		std::string fault;      // -e FILE:N
		std::string tree;       // inside the mount
		std::string out;
	};
	const std::string eio = "ERRNO " + std::to_string(EIO);
	const Case cases[] = {
	    {"values/string:3", "", eio},
	    {"values/one:0", "", eio},
	    {"values/string:100", "", "hello" + nul + "\n"},
	    {"values.dtb:100", "/values.dtb", eio},
	    {"longer.dtb:" + std::to_string(blob.size()), "/longer.dtb", "hello" + nul + "\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.fault);
		FuseMount fs(d / "src", d / "mnt", {"-e", c.fault});
		if (!fs.failure().empty())
			GTEST_SKIP() << fs.failure();
		Tree t(d / "mnt" + c.tree);
		EXPECT_EQ(in_child([] { return snapshot("/values", {"string"}); }), c.out);
	}
}

// A blob at the start of a file larger than any buffer: only its header
// and the size it gives are read.
TEST(Libquellin, BlobInsideAHugeFile)
{
	TempDir d;
	write_file(d / "huge.dtb", read_file(fixture_blob("values")));
	ASSERT_EQ(truncate((d / "huge.dtb").c_str(), off_t(3) << 30), 0);
	Tree t(d / "huge.dtb");
	EXPECT_EQ(snapshot("/values", {"one", "string"}),
	    std::string("\0\0\0\1\n", 5) + "hello" + nul + "\n");
}

// A blob made by libfdt's sequential writer: the root with the given
// properties (name, then a 32-bit value) and empty children.
std::string
make_blob(const std::vector<std::string> &props, const std::vector<std::string> &children)
{
	std::string b(1 << 20, '\0');
	void *fdt = b.data();
	fdt_create(fdt, int(b.size()));
	fdt_finish_reservemap(fdt);
	fdt_begin_node(fdt, "");
	for (const std::string &p : props)
		fdt_property_u32(fdt, p.c_str(), 1);
	for (const std::string &c : children) {
		fdt_begin_node(fdt, c.c_str());
		fdt_end_node(fdt);
	}
	fdt_end_node(fdt);
	if (fdt_finish(fdt) != 0)
		return "";
	b.resize(fdt_totalsize(fdt));
	return b;
}

// No node or property name of the directory form is longer than NAME_MAX:
// in a blob such a name, where the walk meets it, makes the blob
// malformed, also when it is one of names that overlap in the strings
// block.  (What bounds a snapshot's memory is MemoryBoundedByTheBlob's.)
TEST(Libquellin, NamesLongerThanNameMaxInBlobs)
{
	const std::string longest(NAME_MAX, 'n'), longer(NAME_MAX + 1, 'n');
	// Each a suffix of the first, which libfdt's writer stores once.
	std::vector<std::string> overlapping;
	for (size_t i = 0; i < 1000; i++)
		overlapping.push_back(std::string(5000 - i, 'o'));
	struct Case {
		const char *what;
		std::string blob;
		const char *path;
		std::string out;
	};
	const std::string einval = "ERRNO " + std::to_string(EINVAL);
	const Case cases[] = {
	    {"property name of NAME_MAX", make_blob({longest}, {}), "/",
		std::string("\0\0\0\1\n", 5)},
	    {"property name beyond", make_blob({longest, longer}, {}), "/", einval},
	    {"node name of NAME_MAX", make_blob({longest}, {"x@1", longest}), "/x", ""},
	    {"node name beyond, met", make_blob({}, {longer, "x@1"}), "/x", einval},
	    {"names sharing one string", make_blob(overlapping, {}), "/", einval},
	};
	TempDir d;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		ASSERT_FALSE(c.blob.empty());
		write_file(d / "t.dtb", c.blob);
		Tree t(d / "t.dtb");
		EXPECT_EQ(snapshot(c.path, c.path == std::string("/") ? std::vector<std::string>{longest} :
		    std::vector<std::string>{}), c.out);
	}
}

// The blob reader is found beside the library where the library was
// loaded, also when the loader found the library by a relative name and
// the program then changed its directory to one holding a module of the
// same name.
TEST(Libquellin, BlobReaderFoundWhereLoaded)
{
#ifdef VRAX_SANITIZE
	GTEST_SKIP() << "the sanitized library needs its run time loaded first";
#endif
	TempDir d;
	mkdir((d / "lib").c_str(), 0755);
	mkdir((d / "lib/vrax").c_str(), 0755);
	write_file(d / "lib/libquellin.so.1", read_file(VRAX_LIB_DIR "/libquellin.so.1"), 0755);
	write_file(d / "lib/vrax/quellin-blob.so.1",
	    read_file(VRAX_LIB_DIR "/vrax/quellin-blob.so.1"), 0755);
	for (const char *dir : {"planted", "planted/lib", "planted/lib/vrax", "planted/vrax"})
		mkdir((d / dir).c_str(), 0755);
	for (const char *module : {"planted/lib/vrax/quellin-blob.so.1", "planted/vrax/quellin-blob.so.1"})
		write_file(d / module, "not the blob reader", 0755);
	write_file(d / "model.c",
	    "#include <libquellin.h>\n"
	    "#include <stdio.h>\n"
	    "#include <unistd.h>\n"
	    "int main(int argc, char **argv) {\n"
	    "	char *model;\n"
	    "	if (argc < 2 || chdir(argv[1]) < 0) return 2;\n"
	    "	ql_node_t node = ql_init(\"/\", QL_SNAP_PROP);\n"
	    "	if (node == NULL) { perror(\"ql_init\"); return 1; }\n"
	    "	if (ql_prop_lookup_strings(QL_DEV_ANY, node, \"model\", &model) > 0)\n"
	    "		printf(\"%s\\n\", model);\n"
	    "	ql_fini(node);\n"
	    "	return 0;\n"
	    "}\n");
	Result built = cc({"-o", d / "model", "-I", VRAX_QUELLIN_INCLUDE, d / "model.c",
	    d / "lib/libquellin.so.1"});
	ASSERT_EQ(built.status, 0) << built.err;

	Child prog;
	prog.program = d / "model";
	prog.args = {"model", d / "planted"};
	prog.cwd = d.path();
	prog.env = std::vector<std::string>{"LD_LIBRARY_PATH=lib",
	    "QUELLIN_TREE=" + fixture_blob("values")};
	Result r = run(prog);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, "vrax values\n");
	EXPECT_EQ(r.status, 0);
}

// The growth of this process's peak resident memory, in KiB, while body
// runs.
long
peak_growth(const std::function<void()> &body)
{
	rusage before, after;
	getrusage(RUSAGE_SELF, &before);
	body();
	getrusage(RUSAGE_SELF, &after);
	return after.ru_maxrss - before.ru_maxrss;
}

// A snapshot of a blob refers to the names and values in the blob it has
// read rather than copying them: a node of many properties that share one
// name of NAME_MAX bytes costs a small multiple of the blob, not a copy of
// the name for each property.
TEST(Libquellin, MemoryBoundedByTheBlob)
{
#ifdef VRAX_SANITIZE
	GTEST_SKIP() << "the sanitized build keeps freed memory in quarantine, which the figure would count";
#endif
	const std::string name(NAME_MAX, 'n');
	const size_t count = size_t(1) << 20;
	TempDir d;
	long blob_kib;
	{
		std::string b(count * 16 + 4096, '\0');
		void *fdt = b.data();
		fdt_create(fdt, int(b.size()));
		fdt_finish_reservemap(fdt);
		fdt_begin_node(fdt, "");
		for (size_t i = 0; i < count; i++)
			fdt_property_u32(fdt, name.c_str(), uint32_t(i));
		fdt_end_node(fdt);
		ASSERT_EQ(fdt_finish(fdt), 0);
		b.resize(fdt_totalsize(fdt));
		blob_kib = long(b.size() / 1024);
		write_file(d / "shared.dtb", b);
	}
	Tree t(d / "shared.dtb");
	std::string out = in_child([&] {
		std::string got;
		long kib = peak_growth([&] {
			Snap s("/");
			int32_t *v;
			got = std::to_string(ql_prop_lookup_ints(QL_DEV_ANY, s.node, name.c_str(), &v));
		});
		return got + " " + std::to_string(kib);
	});
	long growth = -1;
	int n = 0;
	ASSERT_EQ(sscanf(out.c_str(), "%d %ld", &n, &growth), 2) << out;
	EXPECT_EQ(n, 1);
	RecordProperty("blob_kib", std::to_string(blob_kib));
	RecordProperty("growth_kib", std::to_string(growth));
	EXPECT_LE(growth, 6 * blob_kib) << "the blob is " << blob_kib << " KiB";
}

// A property file is read to 16 MiB and no further: a longer one, sparse
// or never ending, fails its own lookups with EFBIG, the snapshot costs
// no more than the limit, and the node's other properties are there.
TEST(Libquellin, PropertyFilesReadToALimit)
{
	TempDir d;
	unflatten(fixture_blob("values"), d / "src");
	const off_t limit = off_t(16) << 20;
	const std::vector<std::pair<std::string, off_t>> sizes = {
	    {"at-limit", limit}, {"beyond", limit + 1}, {"sparse", off_t(2) << 30}};
	for (const auto &[name, size] : sizes) {
		write_file(d / ("src/values/" + name), "");
		ASSERT_EQ(truncate((d / ("src/values/" + name)).c_str(), size), 0);
	}
	const std::string efbig = "ERRNO " + std::to_string(EFBIG) + "\n";
	{
		Tree t(d / "src");
		std::string out = in_child([] {
			std::string got;
			long kib = peak_growth([&] {
				got = snapshot("/values", {"at-limit", "beyond", "sparse", "one"}, length);
			});
			return got + std::to_string(kib);
		});
		EXPECT_EQ(out.substr(0, out.rfind('\n') + 1),
		    std::to_string(limit) + "\n" + efbig + efbig + "4\n");
		// The value of 16 MiB kept, and one more read at a time (beside
		// AddressSanitizer's quarantine of freed memory, not counted).
#ifndef VRAX_SANITIZE
		EXPECT_LE(atol(out.substr(out.rfind('\n') + 1).c_str()), 3 * (limit >> 10)) << out;
#endif
	}
	for (const auto &[name, size] : sizes)
		unlink((d / ("src/values/" + name)).c_str());

	FuseMount fs(d / "src", d / "mnt", {"-u", "values/string"});
	if (!fs.failure().empty())
		GTEST_SKIP() << fs.failure();
	Tree t(d / "mnt");
	EXPECT_EQ(in_child([] {
		return snapshot("/values", {"string", "one"}, length);
	}), efbig + "4\n");
}

// A node directory that the caller may list but not search: its entries
// can be neither examined nor opened.  Each fails its own lookups with
// EACCES, whether the listing tells the entries' types or the library
// must ask for them (FUSE -t).
TEST(Libquellin, UnsearchableNodeFailsOnlyItsProperties)
{
	TempDir d;
	unflatten(fixture_blob("values"), d / "src");
	ASSERT_EQ(chmod((d / "src/serial@1000").c_str(), 0444), 0);
	const std::string eacces = "ERRNO " + std::to_string(EACCES) + "\n";
	{
		Tree t(d / "src");
		EXPECT_EQ(in_child([] {
			return snapshot("/serial@1000", {"compatible"}, length);
		}, true), eacces);
	}
	FuseMount fs(d / "src", d / "mnt", {"-t"});
	if (!fs.failure().empty())
		GTEST_SKIP() << fs.failure();
	Tree t(d / "mnt");
	EXPECT_EQ(in_child([] {
		return snapshot("/serial@1000", {"compatible"}, length);
	}, true), eacces);
}

// No node lies deeper than 64 levels, as in the trees Linux unflattens:
// in a chain of 100 nested nodes a@0, the paths of 64 levels find theirs,
// with or without unit addresses, and longer paths find none.
TEST(Libquellin, NodesDeeperThan64Levels)
{
	std::string dts = "/dts-v1/;\n/ {\n";
	for (int i = 1; i <= 100; i++)
		dts += "a@0 { depth = <" + std::to_string(i) + ">;\n";
	for (int i = 0; i <= 100; i++)
		dts += "};\n";
	TempDir d;
	write_file(d / "deep.dts", dts);
	Child dtc;
	dtc.program = "/usr/bin/dtc";
	dtc.args = {"dtc", "-q", "-I", "dts", "-O", "dtb", "-o", d / "deep.dtb", d / "deep.dts"};
	Result r = run(dtc);
	ASSERT_EQ(r.status, 0) << r.err;
	unflatten(d / "deep.dtb", d / "deep");
	auto path = [](int levels, const char *name) {
		std::string p;
		for (int i = 0; i < levels; i++)
			p += std::string("/") + name;
		return p;
	};
	const std::string enoent = "ERRNO " + std::to_string(ENOENT);
	for (const std::string &tree : {d / "deep.dtb", d / "deep"}) {
		SCOPED_TRACE(tree);
		Tree t(tree);
		for (const char *name : {"a", "a@0"}) {
			SCOPED_TRACE(name);
			EXPECT_EQ(snapshot(path(1, name), {"depth"}), std::string("\0\0\0\1\n", 5));
			EXPECT_EQ(snapshot(path(64, name), {"depth"}), std::string("\0\0\0\x40\n", 5));
			EXPECT_EQ(snapshot(path(65, name), {"depth"}), enoent);
			EXPECT_EQ(snapshot(path(100, name), {"depth"}), enoent);
		}
	}
}

// Threads may share one snapshot: lookups of the same properties, of every
// type at once, all hand out the same values at the same places.  The
// suite's ThreadSanitizer build runs this test too.
TEST(Libquellin, ConcurrentLookupsShareOneSnapshot)
{
	Tree t(values_directory());
	for (int round = 0; round < 20; round++) {
		Snap s("/values");
		ASSERT_NE(s.node, nullptr);
		std::vector<std::string> seen(8);
		std::vector<std::thread> threads;
		for (size_t i = 0; i < seen.size(); i++) {
			threads.emplace_back([&, i] {
				std::ostringstream o;
				for (const char *name : {"wide", "two", "wide-max"}) {
					int32_t *v = nullptr;
					int64_t *l = nullptr;
					int n = ql_prop_lookup_ints(QL_DEV_ANY, s.node, name, &v);
					int m = ql_prop_lookup_int64(QL_DEV_ANY, s.node, name, &l);
					o << n << ' ' << m << ' ' << static_cast<void *>(v) << ' '
					  << static_cast<void *>(l) << ' ' << (n > 0 ? v[n - 1] : 0) << ' '
					  << (m > 0 ? l[m - 1] : 0) << ';';
				}
				seen[i] = o.str();
			});
		}
		for (std::thread &th : threads)
			th.join();
		for (const std::string &one : seen)
			EXPECT_EQ(one, seen[0]);
		int32_t *v;
		ASSERT_EQ(ql_prop_lookup_ints(QL_DEV_ANY, s.node, "wide", &v), 4);
		EXPECT_EQ(v[3], 0xff);
	}
}

// The library names its own file, never its caller's, to find the blob
// reader: not when a program built without PIE takes the address of
// ql_init (whose calls inside the library then reach the program's stub),
// run through PATH by a relative name or by exec -a under any name, nor
// when a preloaded object defines ql_init.  A module planted where those
// names would lead ends the run when it is loaded.
TEST(Libquellin, BlobReaderNeverFoundBesideTheCaller)
{
#ifdef VRAX_SANITIZE
	GTEST_SKIP() << "the sanitized library needs its run time loaded first";
#endif
	TempDir d;
	std::string error;
	const std::vector<MisleadingCall> calls = misleading_calls(d, VRAX_QUELLIN_INCLUDE,
	    VRAX_LIB_DIR "/libquellin.so.1",
	    "#include <libquellin.h>\n"
	    "#include <stdio.h>\n"
	    "int main(void) {\n"
	    "	/* Taken in code, the address is the program's own stub. */\n"
	    "	ql_node_t (*volatile init)(const char *, uint32_t);\n"
	    "	char *model;\n"
	    "	init = ql_init;\n"
	    "	ql_node_t node = init(\"/\", QL_SNAP_PROP);\n"
	    "	if (node == NULL) { perror(\"ql_init\"); return 1; }\n"
	    "	if (ql_prop_lookup_strings(QL_DEV_ANY, node, \"model\", &model) > 0)\n"
	    "		printf(\"%s\\n\", model);\n"
	    "	ql_fini(node);\n"
	    "	return 0;\n"
	    "}\n",
	    "#define _GNU_SOURCE\n"
	    "#include <dlfcn.h>\n"
	    "#include <libquellin.h>\n"
	    "ql_node_t ql_init(const char *path, uint32_t flags) {\n"
	    "	ql_node_t (*real)(const char *, uint32_t) =\n"
	    "	    (ql_node_t (*)(const char *, uint32_t))dlsym(RTLD_NEXT, \"ql_init\");\n"
	    "	return real(path, flags);\n"
	    "}\n",
	    &error);
	ASSERT_FALSE(calls.empty()) << error;
	ASSERT_TRUE(plant_module(d / "planted/vrax/quellin-blob.so.1"));
	for (const MisleadingCall &c : calls) {
		SCOPED_TRACE(c.what);
		Child prog;
		prog.program = c.program;
		prog.args = {c.argv0};
		prog.cwd = c.cwd;
		prog.env = std::vector<std::string>{"QUELLIN_TREE=" + fixture_blob("values")};
		if (!c.preload.empty())
			prog.env->push_back("LD_PRELOAD=" + c.preload);
		Result r = run(prog);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.out, "vrax values\n");
		EXPECT_EQ(r.status, 0);
	}
}

// The library needs libc alone and shows its six functions and nothing
// else; the blob reader, a module beside it, needs libfdt and shows its
// one entry.
TEST(Libquellin, LinksAndExports)
{
	const std::string lib = std::string(VRAX_LIB_DIR) + "/libquellin.so.1";
	EXPECT_EQ(needed_libraries(lib), (std::set<std::string>{"libc.so.6"}));
	Child readelf;
	readelf.program = "/usr/bin/readelf";
	readelf.args = {"readelf", "-d", "-W", lib};
	Result d = run(readelf);
	ASSERT_EQ(d.status, 0) << d.err;
	EXPECT_NE(d.out.find("Library soname: [libquellin.so.1]"), std::string::npos);
	EXPECT_EQ(exported_symbols(lib), (std::set<std::string>{"ql_init", "ql_fini",
	    "ql_prop_lookup_ints", "ql_prop_lookup_int64", "ql_prop_lookup_bytes",
	    "ql_prop_lookup_strings"}));

	const std::string module = std::string(VRAX_LIB_DIR) + "/vrax/quellin-blob.so.1";
	EXPECT_EQ(needed_libraries(module), (std::set<std::string>{"libc.so.6", "libfdt.so.1"}));
	EXPECT_EQ(exported_symbols(module), std::set<std::string>{"quellin_blob_snapshot"});
}

}
