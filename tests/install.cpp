// The file installer, run as a child process on real files in fresh
// temporary trees, as root and as nobody/nogroup.

#include "runner.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>
#ifdef VRAX_SANITIZE
#include <sanitizer/lsan_interface.h>
#endif

namespace {

const std::string usage_text =
    "usage: install [-cs] [-g group] [-m mode] [-o owner] file ...  destination\n"
    "       install  -d   [-g group] [-m mode] [-o owner] dir\n";

Result
install(const std::vector<std::string> &args, Child how = {})
{
	return run_built("install", "install", args, how);
}

gid_t
staff_gid()
{
	const group *gr = getgrnam("staff");
	return gr != nullptr ? gr->gr_gid : gid_t(50);
}

// Who runs the program, and who then owns what it installs with the
// default owner and group: root gives files to root and staff, anyone else
// keeps them (the change of owner fails with EPERM, which is no error).
struct Who {
	std::string name;
	bool unprivileged;
	uid_t uid;
	gid_t gid;
};

std::vector<Who>
identities()
{
	if (!is_root())
		return {{"self", false, geteuid(), getegid()}};
	return {{"root", false, 0, staff_gid()},
		{"nobody", true, nobody_uid(), nogroup_gid()}};
}

Child
as(const Who &w, const std::string &cwd = "")
{
	Child c;
	c.unprivileged = w.unprivileged;
	c.cwd = cwd;
	return c;
}

Child
as_nobody(const std::string &cwd = "")
{
	return as({"nobody", true, nobody_uid(), nogroup_gid()}, cwd);
}

// A tree that the identity may write into.
void
hand_over(const std::string &path, const Who &w)
{
	if (w.unprivileged && is_root()) {
		ASSERT_EQ(chown(path.c_str(), nobody_uid(), nogroup_gid()), 0);
	}
}

bool
exists(const std::string &path)
{
	struct stat st;
	return lstat(path.c_str(), &st) == 0;
}

struct stat
status(const std::string &path)
{
	struct stat st{};
	EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
	return st;
}

mode_t
perms(const std::string &path)
{
	return status(path).st_mode & 07777;
}

// A regular file with exactly this content, mode, owner and group.
void
expect_file(const std::string &path, const std::string &content, mode_t mode,
    uid_t uid, gid_t gid)
{
	SCOPED_TRACE(path);
	struct stat st = status(path);
	EXPECT_TRUE(S_ISREG(st.st_mode));
	EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << (st.st_mode & 07777);
	EXPECT_EQ(st.st_uid, uid);
	EXPECT_EQ(st.st_gid, gid);
	if (S_ISREG(st.st_mode)) {
		// Without root, a mode such as 0 keeps even the owner out.
		bool locked = access(path.c_str(), R_OK) != 0;
		if (locked)
			chmod(path.c_str(), st.st_mode | S_IRUSR);
		EXPECT_EQ(read_file(path), content);
		if (locked)
			chmod(path.c_str(), st.st_mode & 07777);
	}
}

void
expect_ok(const Result &r)
{
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, "");
}

void
expect_fail(const Result &r, const std::string &err)
{
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, err);
	EXPECT_EQ(r.out, "");
}

// A character device in the test's own directory, never one of the host's:
// the null device, so that a faulty build which reads or writes it moves no
// byte. Only root may make one.
bool
make_device(const std::string &path)
{
	return mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
}

// Names in the directory, sorted, "." and ".." left out.
std::vector<std::string>
entries(const std::string &dir)
{
	std::vector<std::string> names;
	if (DIR *d = opendir(dir.c_str())) {
		while (dirent *e = readdir(d))
			if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
				names.push_back(e->d_name);
		closedir(d);
	}
	std::sort(names.begin(), names.end());
	return names;
}

TEST(Install, Usage)
{
	TempDir t;
	write_file(t / "a", "a\n");
	write_file(t / "b", "b\n");
	write_file(t / "file", "old\n");
	const struct {
		std::vector<std::string> args;
		std::string err;
	} cases[] = {
	    {{}, usage_text},
	    {{"a"}, usage_text},
	    {{"-m", "644", "a"}, usage_text},
	    {{"-d"}, usage_text},
	    {{"-d", "x", "y"}, usage_text},
	    {{"-x", "a", "b"}, "install: invalid option -- 'x'\n" + usage_text},
	    {{"-m"}, "install: option requires an argument -- 'm'\n" + usage_text},
	    {{"a", "b", "-o"}, usage_text},
	    // More than two operands want an existing directory last.
	    {{"a", "b", "file"}, usage_text},
	    {{"a", "b", "missing"}, usage_text},
	    {{"a", "b", "missing/"}, usage_text},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(join(c.args));
		Child how;
		how.cwd = t.path();
		expect_fail(install(c.args, how), c.err);
		EXPECT_EQ(entries(t.path()), (std::vector<std::string>{"a", "b", "file"}));
		EXPECT_EQ(read_file(t / "file"), "old\n");
	}
}

// The group, then the user, before any operand is looked at; names only.
TEST(Install, OwnerAndGroupNames)
{
	TempDir t;
	write_file(t / "a", "a\n");
	const struct {
		std::vector<std::string> args;
		std::string err;
	} cases[] = {
	    {{"-g", "no-such-group", "-o", "no-such-user"},
		"install: unknown group no-such-group.\n"},
	    {{"-o", "no-such-user", "-g", "no-such-group", "a", "b"},
		"install: unknown group no-such-group.\n"},
	    {{"-o", "no-such-user"}, "install: unknown user no-such-user.\n"},
	    {{"-o", "no-such-user", "a", "b"}, "install: unknown user no-such-user.\n"},
	    {{"-o", "0", "a", "b"}, "install: unknown user 0.\n"},
	    {{"-g", "0", "a", "b"}, "install: unknown group 0.\n"},
	    {{"-d", "-g", "no-such-group"}, "install: unknown group no-such-group.\n"},
	    {{"-d", "-o", "no-such-user", "dir"}, "install: unknown user no-such-user.\n"},
	    {{"-g", "no-such-group", "-g", "staff", "-o", "no-such-user", "a", "b"},
		"install: unknown user no-such-user.\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(join(c.args));
		Child how;
		how.cwd = t.path();
		expect_fail(install(c.args, how), c.err);
		EXPECT_EQ(entries(t.path()), std::vector<std::string>{"a"});
	}
}

// The -m text is read digit by digit as octal, 8 and 9 included, in 32
// bits; the mode is applied as it is, set-ID bits included, by root and by
// a user who cannot give the file away.
TEST(Install, Modes)
{
	const struct {
		std::vector<std::string> options;
		mode_t mode;
	} cases[] = {
	    {{}, 0755},
	    {{"-c"}, 0755},
	    {{"-m", "644"}, 0644},
	    {{"-m", "0644"}, 0644},
	    {{"-m", "9"}, 011},
	    {{"-m", "18"}, 020},
	    {{"-m", "75x"}, 075},
	    {{"-m", "u+x"}, 0},
	    {{"-m", ""}, 0},
	    {{"-m", " 644"}, 0},
	    {{"-m", "20000000644"}, 0644},
	    {{"-m", "40000000755"}, 0755},
	    {{"-m", "700", "-m", "640"}, 0640},
	    {{"-m", "2755"}, 02755},
	    {{"-m", "4755"}, 04755},
	    {{"-m", "6711"}, 06711},
	    {{"-m", "1644"}, 01644},
	    {{"-m", "7777"}, 07777},
	};
	for (const Who &w : identities()) {
		TempDir t;
		hand_over(t.path(), w);
		write_file(t / "src", "content\n", 0600);
		chown((t / "src").c_str(), w.uid, w.gid);
		for (const auto &c : cases) {
			SCOPED_TRACE(w.name + ": " + join(c.options));
			std::vector<std::string> args = c.options;
			args.push_back("src");
			args.push_back("dst");
			expect_ok(install(args, as(w, t.path())));
			expect_file(t / "dst", "content\n", c.mode, w.uid, w.gid);
		}
	}
}

// A change of owner or group clears the set-ID bits, and so does a write
// without the privilege to keep them; the file must still end with them.
TEST(Install, SetIdModesSurviveOwnership)
{
	if (!is_root())
		GTEST_SKIP() << "giving files to another user needs root";
	TempDir t;
	ASSERT_EQ(chown(t.path().c_str(), nobody_uid(), nogroup_gid()), 0);
	write_file(t / "src", std::string(20000, 'x'), 0644);
	const struct {
		bool unprivileged;
		std::vector<std::string> options;
		uid_t uid;
		gid_t gid;
	} cases[] = {
	    {false, {"-o", "nobody", "-g", "nogroup"}, nobody_uid(), nogroup_gid()},
	    {false, {"-o", "nobody"}, nobody_uid(), staff_gid()},
	    {false, {"-g", "nogroup"}, 0, nogroup_gid()},
	    {true, {"-o", "nobody", "-g", "nogroup"}, nobody_uid(), nogroup_gid()},
	    {true, {}, nobody_uid(), nogroup_gid()},
	};
	for (const auto &c : cases)
		for (const char *m : {"4755", "2755", "6755"}) {
			SCOPED_TRACE(std::string(c.unprivileged ? "nobody: " : "root: ") +
			    join(c.options) + " -m " + m);
			std::vector<std::string> args = c.options;
			args.insert(args.end(), {"-m", m, "src", "dst"});
			Child how;
			how.unprivileged = c.unprivileged;
			how.cwd = t.path();
			expect_ok(install(args, how));
			expect_file(t / "dst", std::string(20000, 'x'),
			    mode_t(strtol(m, nullptr, 8)), c.uid, c.gid);
		}
}

TEST(Install, OwnerAndGroupAsRoot)
{
	if (!is_root())
		GTEST_SKIP() << "giving files to another user needs root";
	TempDir t;
	write_file(t / "src", "x", 0644);
	const struct {
		std::vector<std::string> options;
		uid_t uid;
		gid_t gid;
	} cases[] = {
	    {{}, 0, staff_gid()},
	    {{"-o", "nobody"}, nobody_uid(), staff_gid()},
	    {{"-g", "root"}, 0, 0},
	    {{"-o", "nobody", "-g", "nogroup"}, nobody_uid(), nogroup_gid()},
	    {{"-o", "nobody", "-o", "root"}, 0, staff_gid()},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(join(c.options));
		std::vector<std::string> args = c.options;
		args.insert(args.end(), {"src", "dst"});
		Child how;
		how.cwd = t.path();
		expect_ok(install(args, how));
		expect_file(t / "dst", "x", 0755, c.uid, c.gid);
	}
}

// The first operand ends the options; "--" does too.
TEST(Install, OptionsAfterAnOperand)
{
	TempDir t;
	write_file(t / "f1", "one\n");
	write_file(t / "-f", "dash\n");
	mkdir((t / "dir").c_str(), 0755);
	Child how;
	how.cwd = t.path();
	expect_fail(install({"f1", "-m", "644", "dir"}, how),
	    "install: -m: No such file or directory\n"
	    "install: 644: No such file or directory\n");
	Who me = identities()[0];
	expect_file(t / "dir/f1", "one\n", 0755, me.uid, me.gid);
	EXPECT_EQ(entries(t / "dir"), std::vector<std::string>{"f1"});

	expect_ok(install({"-m", "600", "--", "-f", "dir"}, how));
	expect_file(t / "dir/-f", "dash\n", 0600, me.uid, me.gid);
}

TEST(Install, Sources)
{
	TempDir t;
	write_file(t / "file", "data\n", 0644);
	mkdir((t / "dir").c_str(), 0755);
	mkdir((t / "sub").c_str(), 0755);
	mkfifo((t / "fifo").c_str(), 0644);
	symlink("file", (t / "link").c_str());
	symlink("nowhere", (t / "dangling").c_str());
	// A device of the test's own; without root, a link to the host's null
	// device, which a faulty build could only read.
	if (!make_device(t / "chr"))
		symlink("/dev/null", (t / "chr").c_str());
	const struct {
		std::string source;
		std::string err;
	} refused[] = {
	    {"fifo", "install: fifo isn't a regular file.\n"},
	    {"sub", "install: sub isn't a regular file.\n"},
	    {"chr", "install: chr isn't a regular file.\n"},
	    {"/dev//null", "install: /dev//null isn't a regular file.\n"},
	    {"/dev/../dev/null", "install: /dev/../dev/null isn't a regular file.\n"},
	    {"missing", "install: missing: No such file or directory\n"},
	    {"dangling", "install: dangling: No such file or directory\n"},
	    {"file/x", "install: file/x: Not a directory\n"},
	};
	Child how;
	how.cwd = t.path();
	for (const auto &c : refused) {
		SCOPED_TRACE(c.source);
		for (const char *destination : {"dir", "dir/named"}) {
			// A faulty build that opened the FIFO would wait for a
			// writer for ever: a deadline ends such a run.
			Child within = how;
			within.program = "/usr/bin/timeout";
			within.args = {"timeout", "-s", "KILL", "30", bin("install"), c.source,
			    destination};
			expect_fail(run(within), c.err);
		}
		EXPECT_EQ(entries(t / "dir"), std::vector<std::string>{});
	}

	Who me = identities()[0];
	// "/dev/null", spelt exactly so, gives an empty file.
	expect_ok(install({"-m", "640", "/dev/null", "dir"}, how));
	expect_file(t / "dir/null", "", 0640, me.uid, me.gid);
	write_file(t / "dir/old", "old content\n", 0600);
	expect_ok(install({"/dev/null", "dir/old"}, how));
	expect_file(t / "dir/old", "", 0755, me.uid, me.gid);

	// A link to a regular file is followed: its target's content, under
	// the link's name.
	expect_ok(install({"link", "dir"}, how));
	expect_file(t / "dir/link", "data\n", 0755, me.uid, me.gid);
}

TEST(Install, Destinations)
{
	TempDir t;
	Who me = identities()[0];
	Child how;
	how.cwd = t.path();
	write_file(t / "f", "new\n", 0644);

	// A link to a regular file is replaced; the file it led to stays.
	write_file(t / "pointee", "pointee\n", 0600);
	symlink("pointee", (t / "link").c_str());
	expect_ok(install({"f", "link"}, how));
	expect_file(t / "link", "new\n", 0755, me.uid, me.gid);
	EXPECT_EQ(read_file(t / "pointee"), "pointee\n");
	EXPECT_EQ(perms(t / "pointee"), 0600u);

	// A dangling link is not followed: nothing is made where it leads.
	symlink("made-through-link", (t / "dangling").c_str());
	expect_fail(install({"f", "dangling"}, how),
	    "install: dangling: Too many levels of symbolic links\n");
	EXPECT_FALSE(exists(t / "made-through-link"));
	EXPECT_TRUE(S_ISLNK(status(t / "dangling").st_mode));

	// An old target is removed, not overwritten: its other names keep it.
	write_file(t / "old", "old\n", 0644);
	link((t / "old").c_str(), (t / "other").c_str());
	expect_ok(install({"f", "old"}, how));
	expect_file(t / "old", "new\n", 0755, me.uid, me.gid);
	EXPECT_EQ(read_file(t / "other"), "old\n");

	// A directory, through a link or with a trailing '/', receives the
	// file under its last name component.
	mkdir((t / "dir").c_str(), 0755);
	symlink("dir", (t / "dirlink").c_str());
	mkdir((t / "sub").c_str(), 0755);
	write_file(t / "sub/f", "deep\n", 0644);
	expect_ok(install({"sub/f", "dirlink"}, how));
	expect_file(t / "dir/f", "deep\n", 0755, me.uid, me.gid);
	expect_ok(install({"-m", "600", "f", "dir/"}, how));
	expect_file(t / "dir/f", "new\n", 0600, me.uid, me.gid);

	// A subdirectory in the way, named as the joined name is.
	mkdir((t / "dir/blocker").c_str(), 0755);
	write_file(t / "blocker", "b\n", 0644);
	expect_fail(install({"blocker", "dir"}, how),
	    "install: dir/blocker isn't a regular file.\n");
	expect_fail(install({"blocker", "dir/"}, how),
	    "install: dir//blocker isn't a regular file.\n");
	EXPECT_TRUE(S_ISDIR(status(t / "dir/blocker").st_mode));
	// A device in the way is left as it is.
	if (make_device(t / "chr")) {
		expect_fail(install({"blocker", "chr"}, how),
		    "install: chr isn't a regular file.\n");
		EXPECT_TRUE(S_ISCHR(status(t / "chr").st_mode));
		EXPECT_EQ(status(t / "chr").st_rdev, makedev(1, 3));
	}

	// A destination in a missing directory cannot be created.
	expect_fail(install({"f", "missing/f"}, how),
	    "install: missing/f: No such file or directory\n");
}

TEST(Install, SameFile)
{
	TempDir t;
	mkdir((t / "dir").c_str(), 0755);
	write_file(t / "dir/f", "keep\n", 0640);
	link((t / "dir/f").c_str(), (t / "hard").c_str());
	symlink("dir/f", (t / "soft").c_str());
	const struct {
		std::vector<std::string> args;
		std::string err;
	} cases[] = {
	    {{"dir/f", "dir/f"}, "install: dir/f and dir/f are the same file.\n"},
	    {{"hard", "dir/f"}, "install: hard and dir/f are the same file.\n"},
	    {{"dir/f", "hard"}, "install: dir/f and hard are the same file.\n"},
	    {{"soft", "dir/f"}, "install: soft and dir/f are the same file.\n"},
	    {{"dir/f", "dir"}, "install: dir/f and dir/f are the same file.\n"},
	    {{"-m", "600", "dir/f", "dir/"}, "install: dir/f and dir//f are the same file.\n"},
	};
	Child how;
	how.cwd = t.path();
	for (const auto &c : cases) {
		SCOPED_TRACE(join(c.args));
		expect_fail(install(c.args, how), c.err);
		EXPECT_EQ(read_file(t / "dir/f"), "keep\n");
		EXPECT_EQ(perms(t / "dir/f"), 0640u);
		EXPECT_EQ(status(t / "dir/f").st_nlink, 2u);
	}
}

TEST(Install, SeveralSources)
{
	TempDir t;
	Who me = identities()[0];
	write_file(t / "f1", "1", 0644);
	write_file(t / "f2", "2", 0644);
	mkdir((t / "dir").c_str(), 0755);
	Child how;
	how.cwd = t.path();
	expect_ok(install({"-m", "444", "f1", "f2", "dir"}, how));
	expect_file(t / "dir/f1", "1", 0444, me.uid, me.gid);
	expect_file(t / "dir/f2", "2", 0444, me.uid, me.gid);

	// A failure does not stop the files that follow it.
	unlink((t / "dir/f1").c_str());
	unlink((t / "dir/f2").c_str());
	expect_fail(install({"missing", "f1", "dir", "f2", "dir"}, how),
	    "install: missing: No such file or directory\n"
	    "install: dir isn't a regular file.\n");
	EXPECT_EQ(entries(t / "dir"), (std::vector<std::string>{"f1", "f2"}));
}

// Directory mode: a path with its parents, modes from the umask unless -m,
// the set-group-ID bit as the directory has it.
TEST(Install, DirectoryMode)
{
	const struct {
		std::vector<std::string> args;
		mode_t umask;
		std::vector<std::pair<std::string, mode_t>> made;
	} cases[] = {
	    {{"-d", "x/y/z"}, 022, {{"x", 0755}, {"x/y", 0755}, {"x/y/z", 0755}}},
	    {{"-d", "x/y/z"}, 027, {{"x", 0750}, {"x/y", 0750}, {"x/y/z", 0750}}},
	    {{"-d", "-m", "750", "x/y/z"}, 0, {{"x", 0777}, {"x/y", 0777}, {"x/y/z", 0750}}},
	    {{"-d", "-m", "2750", "x"}, 022, {{"x", 0750}}},
	    {{"-d", "-m", "4700", "x"}, 022, {{"x", 04700}}},
	    {{"-c", "-s", "-d", "x"}, 022, {{"x", 0755}}},
	    // Parents that exist on the way, such as "..", are no failure.
	    {{"-d", "x/y/../z"}, 022, {{"x", 0755}, {"x/y", 0755}, {"x/z", 0755}}},
	    // The final creation reports the directory there already.
	    {{"-d", "-m", "700", "a/b/"}, 022, {{"a", 0755}, {"a/b", 0700}}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(join(c.args));
		TempDir t;
		Child how;
		how.cwd = t.path();
		how.umask = c.umask;
		expect_ok(install(c.args, how));
		for (const auto &[path, mode] : c.made) {
			SCOPED_TRACE(path);
			EXPECT_TRUE(S_ISDIR(status(t / path).st_mode));
			EXPECT_EQ(perms(t / path), mode) << std::oct << perms(t / path);
			// Without -o and -g the creator keeps the directory.
			EXPECT_EQ(status(t / path).st_uid, geteuid());
			EXPECT_EQ(status(t / path).st_gid, getegid());
		}
	}
}

TEST(Install, DirectoryModeOnWhatIsThere)
{
	TempDir t;
	Child how;
	how.cwd = t.path();
	how.umask = 022;

	mkdir((t / "there").c_str(), 0700);
	expect_ok(install({"-d", "there"}, how));
	EXPECT_EQ(perms(t / "there"), 0700u);
	expect_ok(install({"-d", "-m", "711", "there"}, how));
	EXPECT_EQ(perms(t / "there"), 0711u);

	// The set-group-ID bit comes from the directory, given by its parent
	// or already set, never from -m.
	mkdir((t / "sgid").c_str(), 0755);
	chmod((t / "sgid").c_str(), 02775);
	expect_ok(install({"-d", "-m", "750", "sgid"}, how));
	EXPECT_EQ(perms(t / "sgid"), 02750u);
	expect_ok(install({"-d", "-m", "750", "sgid/new/deeper"}, how));
	EXPECT_EQ(perms(t / "sgid/new"), 02755u);
	EXPECT_EQ(perms(t / "sgid/new/deeper"), 02750u);

	// A regular file is reported, but its attributes are still set.
	write_file(t / "file", "f\n", 0644);
	Result r = install({"-d", "file"}, how);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "install: file is not a directory\n");
	EXPECT_EQ(r.out, "");
	r = install({"-d", "-m", "600", "file"}, how);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "install: file is not a directory\n");
	EXPECT_EQ(perms(t / "file"), 0600u);
	EXPECT_EQ(read_file(t / "file"), "f\n");

	symlink("nowhere", (t / "dangling").c_str());
	expect_fail(install({"-d", "dangling"}, how),
	    "install: stat: dangling: No such file or directory\n");
	expect_fail(install({"-d", "file/sub"}, how),
	    "install: mkdir: file/sub: Not a directory\n");
	EXPECT_FALSE(exists(t / "nowhere"));
}

TEST(Install, DirectoryModeOwnership)
{
	if (!is_root())
		GTEST_SKIP() << "giving directories away, and taking the right to, needs root";
	TempDir t;
	Child how;
	how.cwd = t.path();
	// On a directory made here, then on one that is there: -o changes the
	// owner alone, -g the group alone.
	const struct {
		std::vector<std::string> args;
		uid_t uid;
		gid_t gid;
	} cases[] = {
	    {{"-d", "-o", "nobody", "-g", "nogroup", "owned"}, nobody_uid(), nogroup_gid()},
	    {{"-d", "-g", "staff", "owned"}, nobody_uid(), staff_gid()},
	    {{"-d", "-o", "root", "owned"}, 0, staff_gid()},
	    {{"-d", "-o", "nobody", "owned"}, nobody_uid(), staff_gid()},
	    {{"-d", "-g", "root", "owned"}, nobody_uid(), 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(join(c.args));
		expect_ok(install(c.args, how));
		EXPECT_EQ(status(t / "owned").st_uid, c.uid);
		EXPECT_EQ(status(t / "owned").st_gid, c.gid);
	}

	// A user who may not give the directory away keeps it, silently.
	mkdir((t / "open").c_str(), 0755);
	chown((t / "open").c_str(), nobody_uid(), nogroup_gid());
	for (const char *opt : {"-o", "-g"}) {
		SCOPED_TRACE(opt);
		std::string path = std::string("open/") + (opt[1] == 'o' ? "o" : "g");
		expect_ok(install({"-d", opt, "root", path}, as_nobody(t.path())));
		EXPECT_TRUE(S_ISDIR(status(t / path).st_mode));
		EXPECT_EQ(status(t / path).st_uid, nobody_uid());
		EXPECT_EQ(status(t / path).st_gid, nogroup_gid());
	}

	// Failures: a parent that may not be written; a mode that may not be
	// set on a directory that was there already, which stays.
	expect_fail(install({"-d", "closed/x"}, as_nobody(t.path())),
	    "install: mkdir: closed/x: Permission denied\n");
	mkdir((t / "closed").c_str(), 0755);
	expect_fail(install({"-d", "closed/x/y"}, as_nobody(t.path())),
	    "install: mkdir: closed/x/y: Permission denied\n");
	EXPECT_FALSE(exists(t / "closed/x"));
	expect_fail(install({"-d", "-m", "700", "closed"}, as_nobody(t.path())),
	    "install: chmod: closed: Operation not permitted\n");
	EXPECT_TRUE(S_ISDIR(status(t / "closed").st_mode));
	EXPECT_EQ(perms(t / "closed"), 0755u);
}

// What a user without privileges meets: directories it may not write,
// sources it may not read, old targets it may not remove.
TEST(Install, UnprivilegedFailures)
{
	if (!is_root())
		GTEST_SKIP() << "needs root to prepare files that nobody may not touch";
	TempDir t;
	write_file(t / "src", "new content\n", 0644);
	write_file(t / "secret", "secret\n", 0600);
	mkdir((t / "closed").c_str(), 0755);
	mkdir((t / "open").c_str(), 0755);
	chown((t / "open").c_str(), nobody_uid(), nogroup_gid());

	expect_fail(install({"src", "closed"}, as_nobody(t.path())),
	    "install: closed/src: Permission denied\n");
	EXPECT_EQ(entries(t / "closed"), std::vector<std::string>{});

	// The target was made, then the source could not be opened: the
	// target goes, and so does the old one of that name.
	write_file(t / "open/secret", "old\n", 0644);
	expect_fail(install({"secret", "open"}, as_nobody(t.path())),
	    "install: open: secret: Permission denied\n");
	EXPECT_EQ(entries(t / "open"), std::vector<std::string>{});

	// An old target that cannot be removed but may be written is reused
	// in place, so its other names see the new content.
	write_file(t / "closed/target", "old\n", 0644);
	chown((t / "closed/target").c_str(), nobody_uid(), nogroup_gid());
	link((t / "closed/target").c_str(), (t / "closed/alias").c_str());
	expect_ok(install({"-m", "640", "src", "closed/target"}, as_nobody(t.path())));
	expect_file(t / "closed/target", "new content\n", 0640, nobody_uid(), nogroup_gid());
	EXPECT_EQ(status(t / "closed/target").st_nlink, 2u);
	EXPECT_EQ(read_file(t / "closed/alias"), "new content\n");

	// Giving the file away is not allowed, and not an error.
	expect_ok(install({"-o", "root", "-g", "root", "src", "open"}, as_nobody(t.path())));
	expect_file(t / "open/src", "new content\n", 0755, nobody_uid(), nogroup_gid());
}

// A write that moves fewer bytes than were read ends the copy; strip and
// the change of owner still run, then the target goes.
TEST(Install, ShortWrite)
{
	for (const Who &w : identities()) {
		SCOPED_TRACE(w.name);
		TempDir t;
		hand_over(t.path(), w);
		write_file(t / "big", std::string(20000, 'b'), 0644);
		mkdir((t / "dir").c_str(), 0755);
		hand_over(t / "dir", w);
		for (bool old : {false, true}) {
			SCOPED_TRACE(old ? "with an old target" : "new target");
			if (old) {
				write_file(t / "dir/big", "old\n", 0644);
				chown((t / "dir/big").c_str(), w.uid, w.gid);
			}
			Child how = as(w, t.path());
			how.limits.push_back({RLIMIT_FSIZE, {10000, 10000}});
			how.ignore_sigxfsz = true;
			Result r = install({"big", "dir"}, how);
			EXPECT_EQ(r.status, 1);
			EXPECT_EQ(r.out, "");
			// The call sets no errno for a short write, so only the
			// form of the line is fixed.
			const std::string prefix = "install: write: dir/big: ";
			EXPECT_EQ(r.err.compare(0, prefix.size(), prefix), 0) << r.err;
			EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
			EXPECT_EQ(entries(t / "dir"), std::vector<std::string>{});
		}
	}
}

// A joined name must fit 1023 characters; one more fails that file alone,
// and nothing is created or removed.
TEST(Install, OverlongJoinedName)
{
	TempDir t;
	std::string dest = t.path();
	while (dest.size() < 800) {
		dest += "/" + std::string(150, 'd');
		ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
	}
	size_t room = 1023 - dest.size() - 1;   // for the last component
	std::string fits(room, 'f'), over(room + 1, 'o');
	write_file(t / fits, "fits\n", 0644);
	write_file(t / over, "over\n", 0644);
	write_file(t / "short", "short\n", 0644);
	// The name that was asked for exists: it is left alone.
	write_file(dest + "/" + over, "untouched\n", 0600);

	Child how;
	how.cwd = t.path();
	Result r = install({over, fits, "short", dest}, how);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "install: " + over + " to " + dest + ": File name too long\n");
	EXPECT_EQ(r.out, "");
	Who me = identities()[0];
	expect_file(dest + "/" + fits, "fits\n", 0755, me.uid, me.gid);
	expect_file(dest + "/short", "short\n", 0755, me.uid, me.gid);
	EXPECT_EQ(read_file(dest + "/" + over), "untouched\n");
	EXPECT_EQ(perms(dest + "/" + over), 0600u);
}

// Compiles a small program with its symbol table into dir/name; false
// when there is no C compiler.
bool
compile(const TempDir &t, const std::string &name)
{
	if (access(VRAX_C_COMPILER, X_OK) != 0)
		return false;
	write_file(t / "prog.c", "int answer = 42;\nint main(void) { return answer - 42; }\n");
	Result r = cc({"-g", "-o", t / name, t / "prog.c"});
	EXPECT_EQ(r.status, 0) << r.err;
	return r.status == 0;
}

bool
has_symbols(const std::string &path)
{
	return read_file(path).find(".symtab") != std::string::npos;
}

int
runs(const std::string &path)
{
	Child c;
	c.program = path;
	c.args = {path};
	return run(c).status;
}

// In a user namespace that maps root alone, giving a file to nobody or
// nogroup fails with EINVAL, an error that is not tolerated: the message,
// and what this run made is taken back.
TEST(Install, OwnershipFailureRemovesTheResult)
{
	Child probe;
	probe.program = "/usr/bin/unshare";
	probe.args = {"unshare", "-U", "-r", "/bin/true"};
	if (access("/usr/bin/unshare", X_OK) != 0 || run(probe).status != 0)
		GTEST_SKIP() << "no user namespace can be made here";

	TempDir t;
	write_file(t / "src", "new\n", 0644);
	mkdir((t / "there").c_str(), 0755);
	const struct {
		std::vector<std::string> args;
		std::string err;
		std::vector<std::string> left;   // what the directory holds afterwards
	} cases[] = {
	    {{"-o", "nobody", "src", "old"}, "install: chown: old: Invalid argument\n", {"src", "there"}},
	    {{"-g", "nogroup", "src", "there"}, "install: chown: there/src: Invalid argument\n", {"old", "src", "there"}},
	    {{"-d", "-o", "nobody", "new/dir"}, "install: chown: new/dir: Invalid argument\n", {"new", "old", "src", "there"}},
	    {{"-d", "-m", "700", "-g", "nogroup", "made"}, "install: chgrp: made: Invalid argument\n", {"old", "src", "there"}},
	    // Whatever slashes end the name, the directory made is taken back.
	    {{"-d", "-g", "nogroup", "new/dir/"}, "install: chgrp: new/dir/: Invalid argument\n", {"new", "old", "src", "there"}},
	    {{"-d", "-g", "nogroup", "new//dir//"}, "install: chgrp: new//dir//: Invalid argument\n", {"new", "old", "src", "there"}},
	    {{"-d", "-g", "nogroup", "made/"}, "install: chgrp: made/: Invalid argument\n", {"old", "src", "there"}},
	    {{"-d", "-o", "nobody", "there"}, "install: chown: there: Invalid argument\n", {"old", "src", "there"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(join(c.args));
		write_file(t / "old", "old\n", 0644);
		Child how;
		how.program = "/usr/bin/unshare";
		how.args = {"unshare", "-U", "-r", bin("install")};
		how.args.insert(how.args.end(), c.args.begin(), c.args.end());
		how.cwd = t.path();
		expect_fail(run(how), c.err);
		EXPECT_EQ(entries(t.path()), c.left);
		EXPECT_EQ(entries(t / "there"), std::vector<std::string>{});
		EXPECT_EQ(entries(t / "new"), std::vector<std::string>{});
		rmdir((t / "new").c_str());
	}
}

TEST(Install, Strip)
{
	if (access(VRAX_STRIP, X_OK) != 0)
		GTEST_SKIP() << "no strip utility (binutils)";
	// The build's own strip, first in PATH under the name install runs:
	// in a cross build, the one for the programs' architecture.
	TempDir tools;
	symlink(VRAX_STRIP, (tools / "strip").c_str());
	const auto stripping = [&](const Who &w, const std::string &cwd) {
		Child c = as(w, cwd);
		c.env = std::vector<std::string>{"PATH=" + tools.path() + ":/usr/local/bin:/usr/bin:/bin"};
		return c;
	};
	TempDir t;
	if (!compile(t, "prog"))
		GTEST_SKIP() << "no C compiler to make a program to strip";
	ASSERT_TRUE(has_symbols(t / "prog"));
	const std::string prog = read_file(t / "prog");
	write_file(t / "text", "not a program\n", 0644);

	for (const Who &w : identities()) {
		SCOPED_TRACE(w.name);
		TempDir d;
		hand_over(d.path(), w);
		expect_ok(install({"-s", "-m", "4750", t / "prog", d.path()}, stripping(w, d.path())));
		expect_file(d / "prog", read_file(d / "prog"), 04750, w.uid, w.gid);
		EXPECT_FALSE(has_symbols(d / "prog"));
		EXPECT_EQ(runs(d / "prog"), 0);

		// A name that strip could take for an option.
		expect_ok(install({"-s", t / "prog", "-x"}, stripping(w, d.path())));
		EXPECT_FALSE(has_symbols(d / "-x"));
		mkdir((d / "-dir").c_str(), 0755);
		hand_over(d / "-dir", w);
		expect_ok(install({"-s", t / "prog", "-dir"}, stripping(w, d.path())));
		EXPECT_FALSE(has_symbols(d / "-dir/prog"));

		// What strip says of a file it rejects is its own; install's
		// status and its own messages do not change.
		Result r = install({"-s", "-m", "600", t / "text", "t"}, stripping(w, d.path()));
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err.find("install:"), std::string::npos) << r.err;
		expect_file(d / "t", "not a program\n", 0600, w.uid, w.gid);

		// Nor does a strip that cannot be started.
		Child nopath = as(w, d.path());
		nopath.env = std::vector<std::string>{"PATH=/nonexistent"};
		expect_ok(install({"-s", t / "prog", "unstripped"}, nopath));
		expect_file(d / "unstripped", prog, 0755, w.uid, w.gid);
	}
}

// The German messages come from the build's own catalogue, which the
// program finds beside itself; the locale is compiled into a temporary
// directory and reached through LOCPATH, so nothing outside it is written.
TEST(Install, GermanCatalogue)
{
	const std::string locales = compiled_locales("de_DE.UTF-8");
	if (locales.empty())
		GTEST_SKIP() << "no localedef or no de_DE locale source (package locales)";
	ASSERT_TRUE(exists(std::string(VRAX_LOCALE_DIR) + "/de/LC_MESSAGES/VRAX_OST_ZEQCMD.mo"));
	const std::string locpath = "LOCPATH=" + locales;

	// The C library's own German texts for the errors, from the same
	// locale. It keeps the path list that newlocale reads from LOCPATH,
	// which the leak checker would blame on this test.
	setenv("LOCPATH", locales.c_str(), 1);
#ifdef VRAX_SANITIZE
	__lsan_disable();
#endif
	locale_t de = newlocale(LC_ALL_MASK, "de_DE.UTF-8", nullptr);
#ifdef VRAX_SANITIZE
	__lsan_enable();
#endif
	unsetenv("LOCPATH");
	ASSERT_NE(de, nullptr) << "localedef did not make de_DE.UTF-8";
	const std::string enoent = strerror_l(ENOENT, de);
	const std::string enotdir = strerror_l(ENOTDIR, de);
	freelocale(de);

	TempDir t;
	write_file(t / "f", "f\n", 0644);
	mkdir((t / "dir").c_str(), 0755);
	const struct {
		std::vector<std::string> args;
		int status;
		std::string german, english;
	} cases[] = {
	    {{}, 1,
		"Aufruf: install [-cs] [-g Gruppe] [-m Modus] [-o Besitzer] Datei ...  Ziel\n"
		"        install  -d   [-g Gruppe] [-m Modus] [-o Besitzer] Verzeichnis\n",
		usage_text},
	    {{"-g", "no-such-group", "f", "x"}, 1,
		"install: unbekannte Gruppe no-such-group.\n",
		"install: unknown group no-such-group.\n"},
	    {{"-o", "no-such-user", "f", "x"}, 1,
		"install: unbekannter Benutzer no-such-user.\n",
		"install: unknown user no-such-user.\n"},
	    {{"dir", "x"}, 1,
		"install: dir ist keine reguläre Datei.\n",
		"install: dir isn't a regular file.\n"},
	    {{"f", "f"}, 1,
		"install: f und f sind dieselbe Datei.\n",
		"install: f and f are the same file.\n"},
	    {{"-d", "f"}, 0,
		"install: f ist kein Verzeichnis\n",
		"install: f is not a directory\n"},
	    {{"missing", "x"}, 1,
		"install: missing: " + enoent + "\n",
		"install: missing: No such file or directory\n"},
	    {{"-d", "f/x"}, 1,
		"install: Verzeichnis anlegen: f/x: " + enotdir + "\n",
		"install: mkdir: f/x: Not a directory\n"},
	};
	const std::string path = "PATH=/usr/local/bin:/usr/bin:/bin";
	for (const auto &c : cases) {
		SCOPED_TRACE(join(c.args));
		// The catalogue is chosen by LC_ALL, then LC_MESSAGES, then LANG.
		const struct {
			std::vector<std::string> env;
			bool german;
		} locales[] = {
		    {{path, locpath, "LC_ALL=de_DE.UTF-8"}, true},
		    {{path, locpath, "LANG=de_DE.UTF-8"}, true},
		    {{path, locpath, "LANG=de_DE.UTF-8", "LC_MESSAGES=de_DE.UTF-8"}, true},
		    {{path, locpath}, false},
		    {{path, locpath, "LC_ALL=C"}, false},
		    {{path, locpath, "LANG=de_DE.UTF-8", "LC_ALL=C"}, false},
		};
		for (const auto &l : locales) {
			SCOPED_TRACE(join(l.env));
			Child how;
			how.cwd = t.path();
			how.env = l.env;
			Result r = install(c.args, how);
			EXPECT_EQ(r.status, c.status);
			EXPECT_EQ(r.err, l.german ? c.german : c.english);
			EXPECT_EQ(r.out, "");
		}
	}
}

}
