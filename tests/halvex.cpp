// halvex, run as a child process over the fixture trees, each case against
// the blob and against the same tree laid out in directory form.

#include "devtree.h"
#include "runner.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

const std::string usage =
    "Usage: halvex [-n device-path] [-vq] [-{b|i|l|s}] [property [...]]\n";

struct Case {
	std::vector<std::string> args;
	std::string out;
	int status;
	std::string err;
};

Child
with_tree(const std::string &tree, Child how = {})
{
	how.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "QUELLIN_TREE=" + tree};
	return how;
}

Result
halvex(const std::vector<std::string> &args, Child how = {})
{
	return run_built("halvex", "halvex", args, how);
}

void
check_cases(const std::vector<Case> &cases)
{
	for (const std::string &tree : {fixture_blob("values"), values_directory()}) {
		SCOPED_TRACE(tree);
		for (const Case &c : cases) {
			SCOPED_TRACE(join(c.args));
			Result r = halvex(c.args, with_tree(tree));
			EXPECT_EQ(r.out, c.out);
			EXPECT_EQ(r.err, c.err);
			EXPECT_EQ(r.status, c.status);
		}
	}
}

TEST(Halvex, ValueFormats)
{
	check_cases({
	    {{}, "", 0, ""},
	    {{"model"}, "vrax values\n", 0, ""},
	    {{"-n", "/values", "-i", "one", "two", "all-ones", "signs", "three-cells", "wide"},
	     "00000001\n00000001.000000ff\nffffffff\n80000000.7fffffff\n"
	     "00000001.00000002.00000003\n00000000.00000001.00000000.000000ff\n", 0, ""},
	    {{"-n", "/values", "-l", "wide", "wide-max", "two"},
	     "0000000000000001.00000000000000ff\nffffffffffffffff.8000000000000000\n"
	     "00000001000000ff\n", 0, ""},
	    {{"-n", "/values", "-b", "bytes", "byte", "one", "string"},
	     "01.ff.80.00.7f\n80\n00.00.00.01\n68.65.6c.6c.6f.00\n", 0, ""},
	    {{"-n", "/values", "-s", "string", "strings", "inner-empty", "empty-string", "raw"},
	     "hello\na + b + c\na +  + b\n\nsay \"hi\"\tnow\n", 0, ""},
	    {{"-n", "/values", "-q", "string", "strings", "inner-empty", "empty-string", "raw"},
	     "\"hello\"\n\"a\" + \"b\" + \"c\"\n\"a\" + \"\" + \"b\"\n\"\"\n\"say \"hi\"\tnow\"\n", 0, ""},
	    // -q has no effect beyond strings.
	    {{"-n", "/values", "-qi", "two"}, "00000001.000000ff\n", 0, ""},
	    {{"-n", "/values", "-b", "-q", "byte"}, "80\n", 0, ""},
	    {{"-n", "/values", "-lq", "wide"}, "0000000000000001.00000000000000ff\n", 0, ""},
	    {{"-n/values", "-v", "-i", "one", "two"}, "one=00000001\ntwo=00000001.000000ff\n", 0, ""},
	    {{"-vq", "-n", "/values", "strings"}, "strings=\"a\" + \"b\" + \"c\"\n", 0, ""},
	    {{"-v", "-v", "-q", "-q", "-n", "/", "-n", "/values", "string"}, "string=\"hello\"\n", 0, ""},
	});
}

// Every lookup that yields nothing leaves its line empty, or only the
// name and "=" with -v, and the run goes on.
TEST(Halvex, NothingToPrint)
{
	check_cases({
	    {{"-n", "/values", "missing", "string"}, "\nhello\n", 0, ""},
	    {{"-n", "/values", "-v", "missing", "flag", "string"}, "missing=\nflag=\nstring=hello\n", 0, ""},
	    {{"-n", "/values", "-i", "odd", "six", "string", "flag", "one"}, "\n\n\n\n00000001\n", 0, ""},
	    {{"-n", "/values", "-l", "one", "three-cells", "flag", "wide"},
	     "\n\n\n0000000000000001.00000000000000ff\n", 0, ""},
	    {{"-n", "/values", "-s", "unterminated", "one", "flag", "string"}, "\n\n\nhello\n", 0, ""},
	    {{"-n", "/values", "-b", "flag", "missing", "byte"}, "\n\n80\n", 0, ""},
	    {{"-n", "/values", ""}, "\n", 0, ""},
	    {{"-n", "/values", "-v", ""}, "=\n", 0, ""},
	});
}

// Options end at the first operand or at "--"; the argument of -n may
// begin with "-".
TEST(Halvex, OperandsAfterOptions)
{
	check_cases({
	    {{"-v", "model", "-q"}, "model=vrax values\n-q=\n", 0, ""},
	    {{"--", "-i", "model"}, "\nvrax values\n", 0, ""},
	    {{"-n", "/values", "-i", "--", "one"}, "00000001\n", 0, ""},
	    {{"-n", "-i", "model"}, "", 1, "ql_init: Invalid argument\n"},
	});
}

TEST(Halvex, UsageErrors)
{
	check_cases({
	    {{"-s", "-s"}, "", 1, usage},
	    {{"-i", "-b"}, "", 1, usage},
	    {{"-vl", "-i"}, "", 1, usage},
	    {{"-il", "model"}, "", 1, usage},
	    {{"-n"}, "", 1, usage},
	    {{"-v", "-n"}, "", 1, usage},
	    {{"-x"}, "", 1, usage},
	    {{"-x", "model"}, "", 1, usage},
	    {{"-xy", "-z"}, "", 1, usage},
	    // However the errors mix, the text comes once.
	    {{"-x", "-i", "-b"}, "", 1, usage},
	    {{"-i", "-x", "-b"}, "", 1, usage},
	    {{"-x", "-n"}, "", 1, usage},
	    {{"-x", "-n", "/nowhere"}, "", 1, usage},
	});
	// The text does not come from argument zero.
	Result r = run_built("halvex", "other-name", {"-x"}, with_tree(fixture_blob("values")));
	EXPECT_EQ(r.err, usage);
	EXPECT_EQ(r.status, 1);
}

TEST(Halvex, DevicesPrefix)
{
	check_cases({
	    {{"-n", "/devices/", "model"}, "vrax values\n", 0, ""},
	    {{"-n", "/devices/cpus/cpu@1", "-i", "reg"}, "00000001\n", 0, ""},
	    // "/devices" without its slash goes unchanged: the node "devices".
	    {{"-n", "/devices", "label", "model"}, "the node named devices\n\n", 0, ""},
	    {{"-n", "/devices/devices", "label"}, "the node named devices\n", 0, ""},
	    // One prefix only is removed.
	    {{"-n", "/devices/devices/devices", "label"}, "devices inside devices\n", 0, ""},
	    {{"-n", "/devicesx", "label"}, "", 1, "ql_init: No such file or directory\n"},
	});
}

TEST(Halvex, NodePaths)
{
	check_cases({
	    {{"-n", "/cpus/cpu@0", "-i", "reg"}, "00000000\n", 0, ""},
	    {{"-n", "/timer", "compatible"}, "vrax,exact-timer\n", 0, ""},
	    {{"-n", "/serial", "compatible"}, "ns16550a\n", 0, ""},
	    {{"-n", "/a/b/c/d/e/f", "leaf"}, "six deep\n", 0, ""},
	    {{"-n", "/cpus/cpu", "reg"}, "", 1, "ql_init: No such file or directory\n"},
	    {{"-n", "/nowhere"}, "", 1, "ql_init: No such file or directory\n"},
	    {{"-n", "/cpus/.."}, "", 1, "ql_init: No such file or directory\n"},
	    {{"-n", "cpus", "model"}, "", 1, "ql_init: Invalid argument\n"},
	    {{"-n", "", "model"}, "", 1, "ql_init: Invalid argument\n"},
	    {{"-n", "/" + std::string(300, 'x')}, "", 1, "ql_init: File name too long\n"},
	});
}

TEST(Halvex, TreeMissingOrBroken)
{
	TempDir d;
	write_file(d / "broken.dtb", "not a device tree, but long enough to hold a header\n");
	struct Tree {
		std::string path;
		std::string err;
	};
	for (const Tree &t : {Tree{d / "missing", "ql_init: No such file or directory\n"},
		 Tree{d / "broken.dtb", "ql_init: Invalid argument\n"}}) {
		SCOPED_TRACE(t.path);
		Result r = halvex({"model"}, with_tree(t.path));
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, t.err);
		EXPECT_EQ(r.status, 1);
	}
}

// A failed write to standard output is no success.
TEST(Halvex, FullStandardOutput)
{
	if (!can_make_devices())
		GTEST_SKIP() << "needs to make a device like /dev/full: root, outside a user namespace";
	TempDir d;
	ASSERT_EQ(mknod((d / "full").c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
	int full = open((d / "full").c_str(), O_WRONLY | O_CLOEXEC);
	ASSERT_GE(full, 0);
	for (const std::string &tree : {fixture_blob("values"), values_directory()}) {
		SCOPED_TRACE(tree);
		Child how = with_tree(tree);
		how.fds = {{1, full}};
		Result r = halvex({"-n", "/values", "strings"}, how);
		EXPECT_EQ(r.err, "stdout: No space left on device\n");
		EXPECT_EQ(r.status, 1);
		// Nothing written, nothing failed.
		r = halvex({"-n", "/values"}, how);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.status, 0);
	}
	close(full);
}

// As nobody: a property file that nobody may read prints an empty line,
// like a missing one; a node directory nobody may enter fails the run.
TEST(Halvex, UnprivilegedReader)
{
	TempDir d;
	unflatten(fixture_blob("values"), d / "tree");
	chmod((d / "tree/values/string").c_str(), 0400);
	chmod((d / "tree/a/b").c_str(), 0700);
	if (!is_root()) {
		chmod((d / "tree/values/string").c_str(), 0);
		chmod((d / "tree/a/b").c_str(), 0);
	}
	Child how = with_tree(d / "tree");
	how.unprivileged = true;
	Result r = halvex({"-n", "/values", "-v", "string", "strings"}, how);
	EXPECT_EQ(r.out, "string=\nstrings=a + b + c\n");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	r = halvex({"-n", "/a/b/c", "x"}, how);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "ql_init: Permission denied\n");
	EXPECT_EQ(r.status, 1);
}

// A system that runs out of resources while the node is read fails the
// run with the resource's error; it never passes for properties that the
// node lacks, nor for a blob reader that is missing.  With one descriptor
// left to halvex (the loader needs it for the library), the directory
// form has none for the property files once the tree is open; the blob
// form loads its reader first and then opens the blob, and so succeeds.
TEST(Halvex, OutOfDescriptors)
{
	// The lowest descriptor that a child of this process finds free
	// (those this process leaves open across exec stay open there).
	rlim_t free_fd = 3;
	for (int flags; (flags = fcntl(int(free_fd), F_GETFD)) >= 0 && !(flags & FD_CLOEXEC);)
		free_fd++;
	const std::string emfile = "ql_init: Too many open files\n";
	struct Case {
		std::string tree;
		rlim_t left;
		std::string out, err;
		int status;
	};
	const Case cases[] = {
	    {values_directory(), 1, "", emfile, 1},
	    {fixture_blob("values"), 1, "model=vrax values\n", "", 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.tree + " with " + std::to_string(c.left) + " left");
		Child how = with_tree(c.tree);
		how.limits = {{RLIMIT_NOFILE, {free_fd + c.left, free_fd + c.left}}};
		Result r = halvex({"-v", "model"}, how);
		EXPECT_EQ(r.out, c.out);
		EXPECT_EQ(r.err, c.err);
		EXPECT_EQ(r.status, c.status);
	}
}

// With standard input closed, the tree, its nodes and its files may each
// be opened as descriptor 0, also after a lookup by unit address failed
// first.
TEST(Halvex, StandardInputClosed)
{
	TempDir d;
	for (const char *dir : {"units", "units/bus@1", "units/bus@1/dev"})
		mkdir((d / dir).c_str(), 0755);
	write_file(d / "units/bus@1/dev/model", std::string("found") + '\0');
	struct Case {
		std::vector<std::string> trees;
		std::vector<std::string> args;
		std::string out;
	};
	const std::vector<std::string> values = {fixture_blob("values"), values_directory()};
	const Case cases[] = {
	    {values, {"-n", "/values", "-i", "one", "two"}, "00000001\n00000001.000000ff\n"},
	    {values, {"-n", "/cpus/cpu@1", "-i", "reg"}, "00000001\n"},
	    {values, {"-n", "/serial", "compatible"}, "ns16550a\n"},
	    {{d / "units"}, {"-n", "/bus/dev", "model"}, "found\n"},
	};
	for (const Case &c : cases) {
		for (const std::string &tree : c.trees) {
			SCOPED_TRACE(tree + ": " + join(c.args));
			Child how = with_tree(tree);
			how.program = "/bin/sh";
			how.args = {"sh", "-c", "exec \"$0\" \"$@\" <&-", bin("halvex")};
			how.args.insert(how.args.end(), c.args.begin(), c.args.end());
			Result r = run(how);
			EXPECT_EQ(r.out, c.out);
			EXPECT_EQ(r.err, "");
			EXPECT_EQ(r.status, 0);
		}
	}
}

// A node of 600 properties, whose directory takes several reads to list:
// every property is found, in a run that ends.
TEST(Halvex, NodeOfManyProperties)
{
	TempDir d;
	mkdir((d / "tree").c_str(), 0755);
	mkdir((d / "tree/many").c_str(), 0755);
	std::vector<std::string> args = {"-n", "/many"};
	std::string want;
	for (int i = 0; i < 600; i++) {
		std::string name = "property-with-a-longer-name-" + std::to_string(i);
		write_file(d / ("tree/many/" + name), "value " + std::to_string(i) + '\0');
		args.push_back(name);
		want += "value " + std::to_string(i) + "\n";
	}
	Child how = with_tree(d / "tree");
	how.limits = {{RLIMIT_CPU, {20, 20}}};
	Result r = halvex(args, how);
	EXPECT_EQ(r.out, want);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
}

// halvex needs libquellin and libc alone: libfdt only comes with the blob
// reader, when a blob is read.
TEST(Halvex, Links)
{
	EXPECT_EQ(needed_libraries(bin("halvex")),
	    (std::set<std::string>{"libquellin.so.1", "libc.so.6"}));
}

// The system's own tree, as on a board: /proc/device-tree a link to the
// directory form, read with QUELLIN_TREE unset.  A private mount namespace
// puts a fresh tmpfs over /proc for it, with a real proc beside it for the
// sanitizer runtimes, which read /proc/self and /proc/PID of the program
// (each run links its own PID there before it starts the program).
//
// There a set-user-ID copy of halvex run by nobody ignores QUELLIN_TREE
// and reads the system's tree.  The copy lies in the fresh tmpfs, whatever
// the mount options of /tmp, and its library in an overlay on the system's
// library folder, since $ORIGIN is not followed in such a run.
TEST(Halvex, SystemTree)
{
	if (!is_root())
		GTEST_SKIP() << "needs root for a mount namespace";
	std::string why;
	std::vector<std::string> wrap = private_mounts(&why);
	if (wrap.empty())
		GTEST_SKIP() << why;
	TempDir d;
	unflatten(fixture_blob("board"), d / "board");
	unflatten(fixture_blob("values"), d / "values");
	mkdir((d / "libs").c_str(), 0755);
	write_file(d / "libs/libquellin.so.1",
	    read_file(std::string(VRAX_LIB_DIR) + "/libquellin.so.1"), 0755);
	write_file(d / "halvex", read_file(bin("halvex")), 0755);

	const std::string script = R"(
		set -e
		lib=$3
		mount -t tmpfs tmpfs /proc || exit 77
		mkdir /proc/fresh /proc/firmware
		mount -t proc proc /proc/fresh || exit 77
		ln -s fresh/self /proc/self
		mount --bind "$1/board" /proc/firmware
		ln -s /proc/firmware /proc/device-tree
		run() { sh -c 'ln -s fresh/$$ /proc/$$ && exec "$@"' sh "$@"; }
		run "$2" -n /cpus/cpu@0 compatible
		run "$2" model
		echo "status $?"
		QUELLIN_TREE="$1/values" run "$2" model
		[ -d $lib ] && mount -t overlay overlay -o "lowerdir=$1/libs:$lib" $lib || exit 78
		cp "$1/halvex" /proc/halvex
		chmod 4755 /proc/halvex
		QUELLIN_TREE="$1/values" run setpriv --reuid=nobody --regid=nogroup \
			--clear-groups /proc/halvex model
		echo "status $?"
	)";
	Child how;
	how.program = wrap[0];
	how.args = wrap;
	how.args.insert(how.args.end(), {"/bin/sh", "-c", script, "sh", d.path(), bin("halvex"),
	    VRAX_SYSTEM_LIB_DIR});
	Result r = run(how);
	if (r.status == 77)
		GTEST_SKIP() << "no mounts in a private namespace here: " << r.err;
	EXPECT_EQ(r.out.substr(0, r.out.find("vrax values\n") + 12),
	    "arm,cortex-a53 + arm,armv8\nVrax Example Board\nstatus 0\nvrax values\n");
	if (r.status == 78)
		GTEST_SKIP() << "no overlay mount here for the set-user-ID run: " << r.err;
	EXPECT_EQ(r.out,
	    "arm,cortex-a53 + arm,armv8\nVrax Example Board\nstatus 0\nvrax values\n"
	    "Vrax Example Board\nstatus 0\n");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
}

}
