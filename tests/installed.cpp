// The installed tree: "cmake --install" into a DESTDIR in the build tree
// under a prefix of its own, made once per ctest run by the fixture test
// installed_tree, then every program run from there, each library used
// by a small C program through its pkg-config file, and the tree moved as a
// whole.  install, test and [ lie in lib/vrax/bin, apart from the host's
// own, their pages in section 1vrax.

#include "runner.h"

#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

namespace {

const std::string prefix = VRAX_INSTALLED_PREFIX;
const std::string path = "PATH=/usr/local/bin:/usr/bin:/bin";
// Where the libraries go under the prefix: lib, or the multiarch directory
// of a build for the system's own folders.
const std::string libdir = VRAX_LIBDIR;
// Whether the installed programs find the libraries by a run path, or
// (built for the system's folders) need to be told where they are.
constexpr bool runpath = VRAX_RUNPATH;

bool
exists(const std::string &p)
{
	struct stat st;
	return lstat(p.c_str(), &st) == 0;
}

std::string
upper(std::string s)
{
	for (char &ch : s)
		ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
	return s;
}

// The staging root into which the test installed_tree, run by ctest before
// this suite, has installed the build under prefix.
const std::string root = VRAX_INSTALLED_TREE;

class Installed : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(exists(top)) << top << " is missing; ctest's fixture test "
					    "installed_tree makes it";
	}

	const std::string top = root + prefix;
};

struct Case {
	std::string program;    // under the prefix, or a command for env
	std::vector<std::string> args;
	std::vector<std::string> env;   // beside PATH
	int status;
	std::string out, err;
};

// One run of each program, with what it must print; %P stands for the
// installed prefix.
std::vector<Case>
cases(const std::string &locales)
{
	const std::string examples = "%P/share/doc/vrax/examples";
	std::vector<Case> c = {
	    {"lib/vrax/bin/test", {"test", "-d", "%P/bin"}, {}, 0, "", ""},
	    {"lib/vrax/bin/test", {"test", "2", "-gt", "10"}, {}, 1, "", ""},
	    // "[" found through the search path runs under that name.
	    {"env", {"env", "[", "-x", "%P/lib/vrax/bin/[", "]"}, {}, 0, "", ""},
	    {"env", {"env", "[", "-n", "x"}, {}, 255, "", "test: ] missing\n"},
	    {"lib/vrax/bin/install", {"install"}, {}, 1, "",
		"usage: install [-cs] [-g group] [-m mode] [-o owner] file ...  destination\n"
		"       install  -d   [-g group] [-m mode] [-o owner] dir\n"},
	    {"bin/halvex", {"halvex", "-n", "/cpus/cpu@0", "compatible"},
		{"QUELLIN_TREE=" + examples + "/board.dtb"}, 0,
		"arm,cortex-a53 + arm,armv8\n", ""},
	    {"bin/halvex", {"halvex", "-v", "-i", "-n", "/devices/soc/serial", "reg"},
		{"QUELLIN_TREE=" + examples + "/board.dtb"}, 0,
		"reg=10000000.00000100\n", ""},
	    // The lister of halvex's bash completion, beside the blob reader.
	    {libdir + "/vrax/quellin-list", {"quellin-list", "-l", "/cpus"},
		{"QUELLIN_TREE=" + examples + "/board.dtb"}, 0, std::string("cpu@0\0cpu@1\0", 12), ""},
	    {"bin/vesmar-is-privileged", {"vesmar-is-privileged", "-u", "root", "-p", "reboot"},
		{"VESMAR_POLICY_DIR=" + examples + "/privileges.d"}, 0, "", ""},
	    {"bin/vesmar-is-privileged", {"vesmar-is-privileged", "-v", "-u", "nobody", "-p", "reboot"},
		{"VESMAR_POLICY_DIR=" + examples + "/privileges.d"}, 1,
		"user      = 'nobody'\nprivilege = 'reboot'\nNot privileged.\n", ""},
	    {"bin/vesmar-is-privileged", {"vesmar-is-privileged", "-V"}, {}, 0,
		"vesmar-is-privileged version 0.2\n", ""},
	    {"bin/vesmar-check", {"vesmar-check", "-d", examples + "/privileges.d"}, {}, 0,
		"2 files checked: 0 errors, 0 warnings\n", ""},
	    {"bin/vesmar-check", {"vesmar-check", "-q", "reboot"},
		{"VESMAR_POLICY_DIR=" + examples + "/privileges.d"}, 0, "", ""},
	};
	// install speaks German from the catalogue installed beside it.
	if (!locales.empty())
		c.push_back({"lib/vrax/bin/install", {"install", "-g", "no-such-group", "a", "b"},
		    {"LOCPATH=" + locales, "LC_ALL=de_DE.UTF-8"}, 1, "",
		    "install: unbekannte Gruppe no-such-group.\n"});
	return c;
}

std::string
expand(const std::string &s, const std::string &top)
{
	std::string r = s;
	for (size_t i; (i = r.find("%P")) != std::string::npos;)
		r.replace(i, 2, top);
	return r;
}

void
run_programs(const std::string &top)
{
	// Each run starts in a scratch directory, where alone a faulty build
	// could write with a relative name.
	TempDir work;
	for (const Case &c : cases(compiled_locales("de_DE.UTF-8"))) {
		Child how;
		how.cwd = work.path();
		how.program = c.program == "env" ? "/usr/bin/env" : top + "/" + c.program;
		for (const std::string &a : c.args)
			how.args.push_back(expand(a, top));
		// Only the prefix's folders are searched, so "[" is ours.
		std::vector<std::string> env = {"PATH=" + top + "/lib/vrax/bin:" + top + "/bin"};
		if (!runpath)
			env.push_back("LD_LIBRARY_PATH=" + top + "/" + libdir);
		for (const std::string &e : c.env)
			env.push_back(expand(e, top));
		how.env = env;
		SCOPED_TRACE(join(how.args) + " with " + join(env));
		Result r = run(how);
		EXPECT_EQ(r.status, c.status);
		EXPECT_EQ(r.out, c.out);
		EXPECT_EQ(r.err, c.err);
	}
}

TEST_F(Installed, Layout)
{
	const std::string files[] = {
	    "lib/vrax/bin/install", "lib/vrax/bin/test", "lib/vrax/bin/[",
	    "bin/halvex", "bin/vesmar-is-privileged", "bin/vesmar-check",
	    libdir + "/libquellin.so.1", libdir + "/libquellin.so", libdir + "/vrax/quellin-blob.so.1",
	    libdir + "/libvesmar.so.0.0.0", libdir + "/libvesmar.so.0", libdir + "/libvesmar.so",
	    libdir + "/vrax/vesmar-bus.so.0", libdir + "/vrax/quellin-list",
	    libdir + "/pkgconfig/libquellin.pc", libdir + "/pkgconfig/libvesmar.pc",
	    "include/libquellin.h", "include/libvesmar.h",
	    "share/locale/de/LC_MESSAGES/VRAX_OST_ZEQCMD.mo",
	    "share/man/man1/install.1vrax", "share/man/man1/test.1vrax", "share/man/man1/halvex.1",
	    "share/man/man1/vesmar-is-privileged.1", "share/man/man1/vesmar-check.1",
	    "share/man/man3/libquellin.3",
	    "share/man/man3/libvesmar.3", "share/man/man5/vesmar.privilege.5",
	    "share/doc/vrax/examples/board.dts", "share/doc/vrax/examples/board.dtb",
	    "share/doc/vrax/examples/privileges.d/reboot.privilege",
	    "share/bash-completion/completions/halvex",
	    "share/bash-completion/completions/vesmar-is-privileged",
	    "share/bash-completion/completions/vesmar-check",
	};
	for (const std::string &f : files)
		EXPECT_TRUE(exists(top + "/" + f)) << f;
	char link[16] = {};
	EXPECT_EQ(readlink((top + "/lib/vrax/bin/[").c_str(), link, sizeof link - 1), 4);
	EXPECT_STREQ(link, "test");
	// The host's names are left to the host: nothing that a search path or
	// "man install" would find before the host's own.
	for (const char *f : {"bin/install", "bin/test", "bin/[", "share/man/man1/install.1",
		 "share/man/man1/test.1"})
		EXPECT_FALSE(exists(top + "/" + f)) << f;
	for (const char *page : {"install", "test"}) {
		std::string text = read_file(top + "/share/man/man1/" + page + ".1vrax");
		EXPECT_TRUE(text.starts_with(".TH " + upper(page) + " 1vrax "))
		    << text.substr(0, text.find('\n'));
	}
	// halvex's completion names the lister where it was installed.
	EXPECT_NE(read_file(top + "/share/bash-completion/completions/halvex")
		      .find("\n_halvex_lister='" + prefix + "/" + libdir + "/vrax/quellin-list'\n"),
	    std::string::npos);
	// Nothing lands outside the prefix (no /etc in DESTDIR).
	EXPECT_FALSE(exists(root + "/etc"));
}

TEST_F(Installed, ProgramsRun)
{
	run_programs(top);
}

// Programs find their libraries and catalogues relative to themselves, so
// the tree may be moved as a whole.
TEST_F(Installed, Moved)
{
	TempDir t;
	const std::string moved = t / "elsewhere";
	Child copy;
	copy.program = "/bin/cp";
	copy.args = {"cp", "-a", top, moved};
	Result r = run(copy);
	ASSERT_EQ(r.status, 0) << r.err;
	run_programs(moved);
}

// The functions that a header declares.
std::set<std::string>
declared(const std::string &header, const std::string &prefix)
{
	std::set<std::string> names;
	std::string text = read_file(header);
	std::regex fn("\\b(" + prefix + "[a-z0-9_]*)\\s*\\(");
	for (std::sregex_iterator i(text.begin(), text.end(), fn), end; i != end; ++i)
		names.insert((*i)[1]);
	return names;
}

const struct Library {
	std::string name, file, header, prefix;
	std::string program;    // a C program using it
	std::string env;        // what the program needs to find its data
	std::string out;
} libraries[] = {
    {"libquellin", "libquellin.so.1", "libquellin.h", "ql_",
	"#include <libquellin.h>\n"
	"#include <stdio.h>\n"
	"int main(void) {\n"
	"	char *model;\n"
	"	ql_node_t node = ql_init(\"/\", QL_SNAP_PROP);\n"
	"	if (node == NULL) { perror(\"ql_init\"); return 1; }\n"
	"	if (ql_prop_lookup_strings(QL_DEV_ANY, node, \"model\", &model) > 0)\n"
	"		printf(\"%s\\n\", model);\n"
	"	ql_fini(node);\n"
	"	return 0;\n"
	"}\n",
	"QUELLIN_TREE=%P/share/doc/vrax/examples/board.dtb", "Vrax Example Board\n"},
    {"libvesmar", "libvesmar.so.0", "libvesmar.h", "libvesmar_",
	"#include <libvesmar.h>\n"
	"#include <stdio.h>\n"
	"int main(void) {\n"
	"	int allowed = -1, needs_auth = -1, r;\n"
	"	libvesmar_context *ctx = libvesmar_new_context(NULL);\n"
	"	if (ctx == NULL) { perror(\"libvesmar_new_context\"); return 1; }\n"
	"	r = libvesmar_is_uid_allowed_for_privilege(ctx, NULL, \"root\", \"reboot\",\n"
	"	    NULL, &allowed, &needs_auth, NULL);\n"
	"	printf(\"%d %d\\n\", r, allowed);\n"
	"	return libvesmar_free_context(ctx);\n"
	"}\n",
	"VESMAR_POLICY_DIR=%P/share/doc/vrax/examples/privileges.d", "0 1\n"},
};

TEST_F(Installed, LibrariesExportTheirHeadersOnly)
{
	for (const Library &l : libraries) {
		SCOPED_TRACE(l.name);
		std::set<std::string> want = declared(top + "/include/" + l.header, l.prefix);
		EXPECT_FALSE(want.empty());
		EXPECT_EQ(exported_symbols(top + "/" + libdir + "/" + l.file), want);
	}
}

// Somebody else's program, built with the flags of the pkg-config file.
TEST_F(Installed, UsableThroughPkgConfig)
{
#ifdef VRAX_SANITIZE
	GTEST_SKIP() << "the sanitized libraries need their run time loaded first";
#endif
	TempDir work;
	for (const Library &l : libraries) {
		SCOPED_TRACE(l.name);
		Child pc;
		pc.program = "/usr/bin/pkg-config";
		pc.args = {"pkg-config", "--cflags", "--libs", l.name};
		// The file names the prefix; the staging root comes in front.
		pc.env = std::vector<std::string>{path,
		    "PKG_CONFIG_PATH=" + top + "/" + libdir + "/pkgconfig",
		    "PKG_CONFIG_SYSROOT_DIR=" + root};
		Result flags = run(pc);
		ASSERT_EQ(flags.status, 0) << flags.err;
		EXPECT_NE(flags.out.find("-I" + top + "/include"), std::string::npos) << flags.out;

		write_file(work / (l.name + ".c"), l.program);
		std::vector<std::string> args = {"-Wall", "-Werror", "-o", work / l.name,
		    work / (l.name + ".c")};
		std::istringstream words(flags.out);
		for (std::string w; words >> w;)
			args.push_back(w);
		Result built = cc(args);
		ASSERT_EQ(built.status, 0) << join(args) << "\n" << built.err;

		Child prog;
		prog.program = work / l.name;
		prog.args = {l.name};
		prog.env = std::vector<std::string>{path, "LD_LIBRARY_PATH=" + top + "/" + libdir,
		    expand(l.env, top)};
		Result r = run(prog);
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.out, l.out);
	}
}

// The ELF files below dir, their paths.
void
elf_files(const std::string &dir, std::vector<std::string> &files)
{
	DIR *d = opendir(dir.c_str());
	if (d == nullptr)
		return;
	while (dirent *e = readdir(d)) {
		std::string name = e->d_name, path = dir + "/" + name;
		struct stat st;
		if (name == "." || name == ".." || lstat(path.c_str(), &st) < 0)
			continue;
		if (S_ISDIR(st.st_mode))
			elf_files(path, files);
		else if (S_ISREG(st.st_mode) && read_file(path).rfind("\x7f" "ELF", 0) == 0)
			files.push_back(path);
	}
	closedir(d);
}

// Programs and libraries are hardened as a Debian package build hardens
// them.  hardening-check judges from the installed files what a file
// shows whatever its code (read-only relocations, position-independent
// programs); the stack protector and checked libc calls show only in
// files with code that needs them, so they are read from the compile
// lines of the build.
TEST_F(Installed, Hardened)
{
	std::vector<std::string> files;
	elf_files(top, files);
	EXPECT_GE(files.size(), 7u);
	for (const std::string &f : files) {
		SCOPED_TRACE(f);
		Child hc;
		hc.program = "/usr/bin/hardening-check";
		hc.args = {"hardening-check", f};
		Result r = run(hc);
		EXPECT_NE(r.out.find("\n Read-only relocations: yes\n"), std::string::npos) << r.out;
		// Programs, halvex's lister among them, and shared objects.
		bool program = f.find(".so") == std::string::npos;
		EXPECT_NE(r.out.find(program ? "\n Position Independent Executable: yes\n" :
		    "\n Position Independent Executable: no, regular shared library"),
		    std::string::npos) << r.out;
	}

	const std::string lines = read_file(VRAX_BUILD_DIR "/compile_commands.json");
	std::regex entry("\"command\": \"([^\"]*)\",\\s*\"file\": \"([^\"]*)\"");
	int shipped = 0;
	for (std::sregex_iterator i(lines.begin(), lines.end(), entry), end; i != end; ++i) {
		std::string command = (*i)[1], file = (*i)[2];
		if (file.find("/tests/") != std::string::npos || file.find("/bench/") != std::string::npos)
			continue;
		SCOPED_TRACE(file);
		shipped++;
		std::vector<std::string> flags = {"-fstack-protector-strong", "-fstack-clash-protection"};
#if defined(__x86_64__) || defined(__i386__)
		flags.push_back("-fcf-protection");
#endif
		for (const std::string &flag : flags)
			EXPECT_NE((command + " ").find(" " + flag + " "), std::string::npos) << flag;
		// glibc checks calls only in optimized code, at level 2 or 3
		// (-D or -Wp,-D), the level named once or always the same: another
		// would be a redefinition.
		if (std::regex_search(command, std::regex(" -O[1-3s]\\b"))) {
			std::regex define("[ ,]-D_FORTIFY_SOURCE=([0-9]*)");
			std::set<std::string> levels;
			for (std::sregex_iterator d(command.begin(), command.end(), define), none;
			     d != none; ++d)
				levels.insert((*d)[1]);
			EXPECT_TRUE(levels == std::set<std::string>{"2"} ||
			    levels == std::set<std::string>{"3"}) << command;
		}
	}
	EXPECT_GE(shipped, 7);
}

// The run path (or old-style rpath) that an ELF file names; empty when it
// names none.
std::string
run_path(const std::string &file)
{
	Child c;
	c.program = "/usr/bin/readelf";
	c.args = {"readelf", "-d", file};
	Result r = run(c);
	EXPECT_EQ(r.status, 0) << r.err;
	for (const std::string key : {"Library runpath: [", "Library rpath: ["}) {
		size_t i = r.out.find(key);
		if (i != std::string::npos) {
			i += key.size();
			return r.out.substr(i, r.out.find(']', i) - i);
		}
	}
	return "";
}

// With VRAX_RUNPATH the programs that link the libraries find them in
// lib/ beside their folder; without it, as for the system's own folders,
// no installed file names a run path at all.
TEST_F(Installed, RunPaths)
{
	std::vector<std::string> files;
	elf_files(top, files);
	EXPECT_GE(files.size(), 7u);
	const std::set<std::string> linked = {top + "/bin/halvex", top + "/bin/vesmar-is-privileged"};
	for (const std::string &f : files)
		EXPECT_EQ(run_path(f), runpath && linked.count(f) ? "$ORIGIN/../lib" : "") << f;
}

// Every manual page passes both formatters' checks without a warning.
TEST(ManualPages, LintClean)
{
	DIR *d = opendir(VRAX_MAN_DIR);
	ASSERT_NE(d, nullptr);
	std::vector<std::string> pages;
	while (dirent *e = readdir(d))
		if (e->d_name[0] != '.')
			pages.push_back(std::string(VRAX_MAN_DIR) + "/" + e->d_name);
	closedir(d);
	EXPECT_GE(pages.size(), 8u);
	for (const std::string &page : pages) {
		SCOPED_TRACE(page);
		Child mandoc;
		mandoc.program = "/usr/bin/mandoc";
		mandoc.args = {"mandoc", "-T", "lint", "-W", "warning", page};
		Result m = run(mandoc);
		EXPECT_EQ(m.status, 0);
		EXPECT_EQ(m.out + m.err, "");
		Child groff;
		groff.program = "/usr/bin/groff";
		groff.args = {"groff", "-t", "-man", "-ww", "-z", page};
		Result g = run(groff);
		EXPECT_EQ(g.status, 0);
		EXPECT_EQ(g.out + g.err, "");
	}
}

}
