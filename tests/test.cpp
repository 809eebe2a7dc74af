// The condition evaluator, run as a child process under the names "test"
// and "[".

#include "runner.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace {

struct Case {
	std::vector<std::string> args;
	int status;
	std::string err;
};

// Words that begin with '@' name files of the fixture.
class Fixture {
public:
	Fixture()
	{
		write_file(dir / "regular", "content\n", 0644);
		write_file(dir / "empty", "", 0644);
		write_file(dir / "exec", "#!/bin/sh\n", 0755);
		write_file(dir / "unreadable", "secret\n", 0);
		write_file(dir / "setuid", "", 04755);
		write_file(dir / "setgid", "", 02755);
		write_file(dir / "sticky", "", 01644);
		mkdir((dir / "dir").c_str(), 0755);
		mkdir((dir / "locked").c_str(), 0755);
		write_file(dir / "locked/file", "x", 0644);
		chmod((dir / "locked").c_str(), 0);
		symlink("regular", (dir / "link-file").c_str());
		symlink("dir", (dir / "link-dir").c_str());
		symlink("missing", (dir / "dangling").c_str());
		symlink("loop", (dir / "loop").c_str());
		mkfifo((dir / "fifo").c_str(), 0644);
		// A file whose size has its low 32 bits all zero.
		int fd = open((dir / "4gib").c_str(), O_WRONLY | O_CREAT, 0644);
		if (fd >= 0) {
			if (ftruncate(fd, off_t(4) << 30) < 0)
				sparse_failed = true;
			close(fd);
		}
		// Device files can be made by root only; /dev/null stands in.
		if (mknod((dir / "chr").c_str(), S_IFCHR | 0666, makedev(1, 3)) < 0)
			symlink("/dev/null", (dir / "chr").c_str());
		have_block = mknod((dir / "blk").c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0;
	}

	std::vector<std::string> expand(const std::vector<std::string> &args) const
	{
		std::vector<std::string> out;
		for (const std::string &a : args)
			out.push_back(a.size() > 1 && a[0] == '@' ? dir / a.substr(1) : a);
		return out;
	}

	TempDir dir;
	bool have_block = false;
	bool sparse_failed = false;
};

const Fixture &
fixture()
{
	static Fixture f;
	return f;
}

Result
as_test(const std::vector<std::string> &words, Child how = {})
{
	return run_built("test", "test", words, how);
}

Result
as_bracket(const std::vector<std::string> &words, Child how = {})
{
	std::vector<std::string> closed = words;
	closed.push_back("]");
	return run_built("[", "[", closed, how);
}

// Each case under both names: "[" with a closing "]" sees the same words.
void
check_cases(const std::vector<Case> &cases, const Child &how = {})
{
	for (const Case &c : cases) {
		std::vector<std::string> words = fixture().expand(c.args);
		SCOPED_TRACE(join(c.args));
		for (auto form : {as_test, as_bracket}) {
			Result r = form(words, how);
			EXPECT_EQ(r.status, c.status);
			EXPECT_EQ(r.err, c.err);
			EXPECT_EQ(r.out, "");
		}
	}
}

const std::string expected = "test: argument expected\n";
const std::string too_many = "test: too many arguments\n";

TEST(Test, GrammarAndDiagnostics)
{
	check_cases({
	    {{}, 1, ""},
	    {{""}, 1, ""},
	    {{"x"}, 0, ""},
	    {{")"}, 0, ""},
	    {{"]"}, 0, ""},
	    {{"-a"}, 0, ""},
	    {{"-o"}, 0, ""},
	    {{"="}, 0, ""},
	    {{"!="}, 0, ""},
	    {{"!"}, 255, expected},
	    {{"("}, 255, expected},
	    {{"-f"}, 255, expected},
	    {{"-n"}, 255, expected},
	    {{"-z"}, 255, expected},
	    {{"(", ")"}, 255, expected},
	    {{"(", "x", ")"}, 255, expected},
	    {{"(", "x", ")", "-a", "y"}, 255, "test: unknown operator )\n"},
	    {{"(", "-n", "x", ")"}, 0, ""},
	    {{"(", "x", "=", "x", ")"}, 0, ""},
	    {{"(", "a", "=", "b", "c", ")"}, 255, "test: ) expected\n"},
	    {{"(", "a", "=", "b"}, 255, expected},
	    {{"!", "x"}, 1, ""},
	    {{"!", ""}, 0, ""},
	    {{"!", "!", "x"}, 255, expected},
	    {{"!", "=", "x"}, 255, expected},
	    {{"!", "!", "=", "!"}, 1, ""},
	    {{"-n", "=", "-n"}, 0, ""},
	    {{"=", "=", "="}, 0, ""},
	    {{"a", "b"}, 255, expected},
	    {{"a", "b", "c"}, 255, "test: unknown operator b\n"},
	    {{"x", "-a"}, 255, expected},
	    {{"x", "-o"}, 255, expected},
	    {{"-a", "-a", "-a"}, 0, ""},
	    {{"-o", "-o", "-o"}, 0, ""},
	    {{"", "-a", "y", "-o", "z"}, 0, ""},
	    {{"!", "", "-a", ""}, 1, ""},
	    {{"x", "-o", "(", ""}, 255, expected},
	    {{"-n", "x", ")"}, 255, too_many},
	    {{"-n", "x", "]"}, 255, "test: syntax error\n"},
	    {{"x", "-o", "-n", "", "]"}, 255, "test: syntax error\n"},
	    // Precedence: "!" over "-a" over "-o", and parentheses over all.
	    {{"x", "-o", "", "-a", ""}, 0, ""},
	    {{"(", "-n", "x", "-o", "-n", "", ")", "-a", "-n", ""}, 1, ""},
	    {{"!", "(", "-n", "x", "-a", "-n", "", ")"}, 0, ""},
	    {{"!", "(", "(", "-n", "", ")", "-o", "(", "!", "-z", "", ")", ")"}, 0, ""},
	    {{"!", "(", "-n", "x", ")", "-a", "x"}, 1, ""},
	    {{"(", "(", "x", "=", "y", ")", ")", "-o", "z", "!=", "z"}, 1, ""},
	    {{"(", "x", "-a", "(", "y", ")"}, 255, expected},
	});
}

TEST(Test, BracketForm)
{
	const struct {
		std::string argv0;
		std::vector<std::string> words;
		int status;
		std::string err;
	} cases[] = {
	    {"[", {}, 255, "test: ] missing\n"},
	    {"[", {"]"}, 1, ""},
	    {"[", {"-n", "x"}, 255, "test: ] missing\n"},
	    {"[", {"-n", "x", "]"}, 0, ""},
	    {"[", {"-z", "x", "]"}, 1, ""},
	    {"[", {"]", "]"}, 0, ""},
	    {"[", {"-n", "x", "]", "]"}, 255, "test: syntax error\n"},
	    {"/usr/bin/[", {"-n", "x", "]"}, 255, "test: syntax error\n"},
	    {"./[", {"-n", "x"}, 0, ""},
	    {"test", {"-n", "x", "]"}, 255, "test: syntax error\n"},
	    {"[[", {"-n", "x", "]"}, 255, "test: syntax error\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.argv0 + " " + join(c.words));
		for (const char *program : {"test", "["}) {
			Result res = run_built(program, c.argv0, c.words);
			EXPECT_EQ(res.status, c.status);
			EXPECT_EQ(res.err, c.err);
			EXPECT_EQ(res.out, "");
		}
	}
}

TEST(Test, NoArgumentZero)
{
	Child r;
	r.program = bin("test");
	Result res = run(r);
	EXPECT_EQ(res.signal, 0);
	EXPECT_EQ(res.status, 1);
	EXPECT_EQ(res.err, "");
}

TEST(Test, FileTypes)
{
	check_cases({
	    {{"-f", "@regular"}, 0, ""},
	    {{"-f", "@dir"}, 1, ""},
	    {{"-f", "@chr"}, 0, ""},
	    {{"-f", "@fifo"}, 0, ""},
	    {{"-f", "@missing"}, 1, ""},
	    {{"-f", "@link-file"}, 0, ""},
	    {{"-f", "@link-dir"}, 1, ""},
	    {{"-f", "@dangling"}, 1, ""},
	    {{"-f", "@loop"}, 1, ""},
	    {{"-f", ""}, 1, ""},
	    {{"-d", "@dir"}, 0, ""},
	    {{"-d", "@link-dir"}, 0, ""},
	    {{"-d", "@regular"}, 1, ""},
	    {{"-c", "@chr"}, 0, ""},
	    {{"-c", "@regular"}, 1, ""},
	    {{"-b", "@regular"}, 1, ""},
	    {{"-b", "@chr"}, 1, ""},
	    {{"-p", "@fifo"}, 0, ""},
	    {{"-p", "@regular"}, 1, ""},
	    {{"-h", "@link-file"}, 0, ""},
	    {{"-h", "@dangling"}, 0, ""},
	    {{"-h", "@regular"}, 1, ""},
	    {{"-h", "@missing"}, 1, ""},
	    {{"-s", "@regular"}, 0, ""},
	    {{"-s", "@empty"}, 1, ""},
	    {{"-s", "@missing"}, 1, ""},
	    {{"-u", "@setuid"}, 0, ""},
	    {{"-u", "@regular"}, 1, ""},
	    {{"-u", "@missing"}, 1, ""},
	    {{"-g", "@setgid"}, 0, ""},
	    {{"-g", "@setuid"}, 1, ""},
	    {{"-g", "@missing"}, 1, ""},
	    {{"-k", "@sticky"}, 0, ""},
	    {{"-k", "@regular"}, 1, ""},
	    {{"-k", "@missing"}, 1, ""},
	    {{"-x", "@exec"}, 0, ""},
	    {{"-x", "@dir"}, 0, ""},
	    {{"-x", "@regular"}, 1, ""},
	    {{"-r", "@missing"}, 1, ""},
	    // Every operand is evaluated: no short-circuit hides a false one.
	    {{"-f", "@regular", "-a", "-d", "@dir"}, 0, ""},
	    {{"-f", "@dir", "-o", "-d", "@regular"}, 1, ""},
	    {{"!", "-f", "@missing", "-a", "-h", "@dangling"}, 0, ""},
	    // The word after a unary operator is its operand, whatever it is.
	    {{"-r", "-a", "x"}, 255, too_many},
	    {{"-s", "-o", "x"}, 255, too_many},
	    {{"-f", "=", "x"}, 1, ""},
	    {{"-d", "!=", "-d"}, 1, ""},
	});
	if (fixture().have_block)
		check_cases({{{"-b", "@blk"}, 0, ""}, {{"-c", "@blk"}, 1, ""}});
	if (!fixture().sparse_failed)
		check_cases({{{"-s", "@4gib"}, 0, ""}});
}

TEST(Test, StringsAndIntegers)
{
	check_cases({
	    {{"-n", "-a"}, 0, ""},
	    {{"-z", "-o"}, 1, ""},
	    {{"-z", ""}, 0, ""},
	    {{"-n", ""}, 1, ""},
	    {{"-t", "=", "-t"}, 0, ""},
	    {{"a", "=", "a"}, 0, ""},
	    {{"a", "=", "b"}, 1, ""},
	    {{"a", "!=", "a"}, 1, ""},
	    {{"a", "!=", "A"}, 0, ""},
	    {{"", "=", ""}, 0, ""},
	    {{"a", "="}, 255, expected},
	    {{"1", "-eq", "01"}, 0, ""},
	    {{"abc", "-eq", "0"}, 0, ""},
	    {{"5x", "-eq", "5"}, 0, ""},
	    {{" 5", "-eq", "5"}, 0, ""},
	    {{"2", "-gt", "10"}, 1, ""},
	    {{"-5", "-lt", "3"}, 0, ""},
	    {{"3", "-le", "2"}, 1, ""},
	    // Every integer operator at equal values.
	    {{"3", "-eq", "3"}, 0, ""},
	    {{"3", "-ne", "3"}, 1, ""},
	    {{"3", "-gt", "3"}, 1, ""},
	    {{"3", "-lt", "3"}, 1, ""},
	    {{"3", "-ge", "3"}, 0, ""},
	    {{"3", "-le", "3"}, 0, ""},
	    {{"-1", "-gt", "-2"}, 0, ""},
	    {{"+7", "-eq", "7"}, 0, ""},
	    // Beyond the range of an int, numbers are compared by their value.
	    {{"3000000000", "-gt", "2000000000"}, 0, ""},
	    {{"4294967296", "-eq", "0"}, 1, ""},
	    {{"2147483648", "-gt", "2147483647"}, 0, ""},
	    {{"-2147483649", "-lt", "-2147483648"}, 0, ""},
	    {{"99999999999999999999", "-gt", "99999999999999999998"}, 0, ""},
	    {{"-99999999999999999999", "-lt", "1"}, 0, ""},
	    {{"0000000000000000000012", "-eq", "12"}, 0, ""},
	    {{"2147483647", "-eq", "2147483647x"}, 0, ""},
	    {{"-0", "-eq", "+0"}, 0, ""},
	    {{"-", "-eq", "0"}, 0, ""},
	    {{"2", ">", "10"}, 255, "test: unknown operator >\n"},
	    {{"a", "-eq"}, 255, expected},
	    {{"a", "-nope"}, 255, expected},
	    {{"a", "-nope", "b"}, 255, "test: unknown operator -nope\n"},
	});
}

// Permissions are judged with the real identity: root may read and write
// any file, nobody only what its mode grants to others.
TEST(Test, PermissionsByIdentity)
{
	// The fixtures belong to whoever runs the suite; only root can run
	// the program as someone else.
	if (!is_root())
		GTEST_SKIP() << "needs root, to run as nobody over files of another user";
	const struct {
		std::vector<std::string> args;
		int root, nobody;
	} cases[] = {
	    {{"-r", "@unreadable"}, 0, 1},
	    {{"-r", "@regular"}, 0, 0},
	    {{"-w", "@regular"}, 0, 1},
	    {{"-w", "@dir"}, 0, 1},
	    {{"-x", "@regular"}, 1, 1},
	    {{"-x", "@exec"}, 0, 0},
	    {{"-f", "@locked/file"}, 0, 1},
	    {{"-s", "@locked/file"}, 0, 1},
	    {{"-r", "@locked/file"}, 0, 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(join(c.args));
		Child unprivileged;
		unprivileged.unprivileged = true;
		std::vector<std::string> words = fixture().expand(c.args);
		EXPECT_EQ(as_test(words).status, c.root);
		EXPECT_EQ(as_test(words, unprivileged).status, c.nobody);
		EXPECT_EQ(as_bracket(words, unprivileged).status, c.nobody);
	}
}

TEST(Test, TerminalDescriptors)
{
	// A terminal of its own, where the machine has pseudo-terminals.
	int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
	if (master < 0 || access("/dev/pts", F_OK) != 0)
		GTEST_SKIP() << "no pseudo-terminals here (/dev/ptmx and /dev/pts)";
	ASSERT_EQ(grantpt(master), 0);
	ASSERT_EQ(unlockpt(master), 0);
	int tty = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
	ASSERT_GE(tty, 0);

	// Standard input and error are pipes; the terminal is put on
	// descriptor 1 or 3 as each case needs.
	const struct {
		std::vector<std::string> args;
		int tty_at;
		int status;
		std::string err;
	} cases[] = {
	    {{"-t"}, 1, 0, ""},
	    {{"-t"}, -1, 1, ""},
	    {{"-t", "1"}, 1, 0, ""},
	    {{"-t", "2"}, 1, 1, ""},
	    {{"-t", "3"}, 3, 0, ""},
	    {{"-t", "3"}, -1, 1, ""},
	    {{"-t", "99"}, 1, 1, ""},
	    {{"-t", "x"}, 1, 1, ""},
	    {{"-t", "-a", "y"}, 1, 0, ""},
	    {{"-t", "-a", ""}, 1, 1, ""},
	    {{"-t", "-o"}, -1, 255, expected},
	    {{"-t", "-o", ""}, 1, 0, ""},
	    {{"(", "-t", ")"}, 1, 255, expected},
	    {{"!", "-t"}, 1, 1, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(join(c.args) + " with the terminal at " + std::to_string(c.tty_at));
		Child how;
		if (c.tty_at >= 0)
			how.fds = {{c.tty_at, tty}};
		for (auto form : {as_test, as_bracket}) {
			Result r = form(c.args, how);
			EXPECT_EQ(r.status, c.status);
			EXPECT_EQ(r.err, c.err);
		}
	}
	// "-t" "x" reads descriptor 0: true with the terminal there.
	Child on_stdin;
	on_stdin.fds = {{0, tty}};
	EXPECT_EQ(as_test({"-t", "x"}, on_stdin).status, 0);
	close(tty);
	close(master);
}

// Argument vectors as long as the kernel passes: the result the grammar
// defines, without a crash.
std::vector<std::string>
chain(size_t words, const char *op, const std::string &last)
{
	std::vector<std::string> v;
	while (v.size() + 1 < words) {
		v.push_back("x");
		v.push_back(op);
	}
	v.push_back(last);
	return v;
}

// Levels of "(" (or "!" "(", each of which negates) around "-n" word.
std::vector<std::string>
nested(size_t levels, const char *word, bool negate)
{
	std::vector<std::string> v;
	for (size_t i = 0; i < levels; i++) {
		if (negate)
			v.push_back("!");
		v.push_back("(");
	}
	v.push_back("-n");
	v.push_back(word);
	v.insert(v.end(), levels, ")");
	return v;
}

Child
with_stack(rlim_t bytes)
{
	Child r;
	r.limits = {{RLIMIT_STACK, {bytes, bytes}}};
	return r;
}

// Whether a stack limit of this size, set in a child, is the one it has:
// QEMU's user emulation keeps the limit it was started with.
bool
stack_limit_takes(rlim_t bytes)
{
	pid_t pid = fork();
	if (pid == 0) {
		rlimit want = {bytes, bytes}, now;
		_exit(setrlimit(RLIMIT_STACK, &want) == 0 && getrlimit(RLIMIT_STACK, &now) == 0 &&
		    now.rlim_cur == bytes ? 0 : 1);
	}
	int status = 1;
	waitpid(pid, &status, 0);
	return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(Test, LongArgumentVectors)
{
	const rlim_t mib = 1 << 20;
	const struct {
		const char *what;
		std::vector<std::string> words;
		rlim_t stack;
		int status;
		std::string err;
	} cases[] = {
	    {"150000 words joined by -a", chain(150001, "-a", "x"), 8 * mib, 0, ""},
	    {"150000 words joined by -a, the last empty", chain(150001, "-a", ""), 8 * mib, 1, ""},
	    {"150000 words joined by -o", chain(150001, "-o", ""), 8 * mib, 0, ""},
	    {"70000 nested parentheses", nested(70000, "x", false), 8 * mib, 0, ""},
	    {"70000 nested parentheses, unclosed",
		[] {
			auto v = nested(70000, "x", false);
			v.pop_back();
			return v;
		}(),
		8 * mib, 255, expected},
	    {"50001 negated levels", nested(50001, "x", true), 8 * mib, 1, ""},
	    {"50000 negated levels", nested(50000, "x", true), 8 * mib, 0, ""},
	    {"250000 nested parentheses", nested(250000, "", false), 64 * mib, 1, ""},
	};
	rlimit hard;
	getrlimit(RLIMIT_STACK, &hard);
	std::string left_out;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		if (!is_root() && hard.rlim_max != RLIM_INFINITY && hard.rlim_max < c.stack) {
			ADD_FAILURE() << "the stack limit cannot be raised to " << c.stack;
			continue;
		}
		if (!stack_limit_takes(c.stack)) {
			left_out += std::string(left_out.empty() ? "" : "; ") + c.what;
			continue;
		}
		Result r = as_test(c.words, with_stack(c.stack));
		EXPECT_EQ(r.signal, 0);
		EXPECT_EQ(r.status, c.status);
		EXPECT_EQ(r.err, c.err);
	}
	if (!left_out.empty())
		GTEST_SKIP() << "a stack limit set here does not take effect (as under QEMU's "
				"user emulation), so these did not run: " << left_out;
}

#ifndef VRAX_SANITIZE
// Started by scripts in loops: the program needs the C library alone.
TEST(Test, LinksOnlyTheCLibrary)
{
	EXPECT_EQ(needed_libraries(bin("test")), std::set<std::string>{"libc.so.6"});
}
#endif

}

namespace {

// The paths a run examines, in order, as strace records the calls that
// examine files: those of its lines that name a file in dir.
std::vector<std::string>
examined(const std::vector<std::string> &words, const std::string &dir)
{
	TempDir logs;
	Child c;
	c.program = "/usr/bin/strace";
	c.args = {"strace", "-o", logs / "log", "-e",
	    "trace=access,faccessat,faccessat2,newfstatat,stat,lstat,stat64,lstat64,statx",
	    bin("test")};
	c.args.insert(c.args.end(), words.begin(), words.end());
	run(c);
	std::vector<std::string> paths;
	const std::string quoted = "\"" + dir + "/";
	std::string log = read_file(logs / "log");
	for (size_t at = 0; (at = log.find(quoted, at)) != std::string::npos;) {
		at += quoted.size();
		size_t end = log.find('"', at);
		paths.push_back(log.substr(at, end - at));
	}
	return paths;
}

// Every operand of -a and -o is examined, in the order of the words, one
// call a primary.
TEST(Test, EveryOperandIsExaminedInOrder)
{
	if (access("/usr/bin/strace", X_OK) != 0)
		GTEST_SKIP() << "strace is not installed";
	const std::string d = fixture().dir.path();
	EXPECT_EQ(examined(fixture().expand({"-f", "@regular", "-o", "-d", "@missing", "-a", "-h",
		      "@dangling", "-o", "-r", "@regular"}), d),
	    (std::vector<std::string>{"regular", "missing", "dangling", "regular"}));
}

// A diagnostic reaches standard error whole, in one write, so that another
// writer to the same descriptor cannot cut into the line: read from a pipe
// in packet mode, where each read returns one write, it comes in one piece.
TEST(Test, DiagnosticIsOneWrite)
{
	const struct {
		std::vector<std::string> args;
		std::string err;
	} cases[] = {
	    {{"a", "b", "c"}, "test: unknown operator b\n"},
	    {{"a", "b"}, "test: argument expected\n"},
	    {{"(", "a", "=", "b", "c", ")"}, "test: ) expected\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(join(c.args));
		int p[2];
		if (pipe2(p, O_DIRECT | O_CLOEXEC) < 0 && errno == EINVAL)
			GTEST_SKIP() << "this kernel has no pipes in packet mode (O_DIRECT)";
		ASSERT_NE(p[0], -1) << strerror(errno);
		Child how;
		how.fds = {{2, p[1]}};
		Result r = as_test(c.args, how);
		close(p[1]);
		char b[8192];
		ssize_t n = read(p[0], b, sizeof b);
		EXPECT_EQ(std::string(b, size_t(std::max(n, ssize_t(0)))), c.err);
		EXPECT_EQ(read(p[0], b, sizeof b), 0);
		close(p[0]);
		EXPECT_EQ(r.status, 255);
	}
}

}

namespace {

// The grammar read by plain recursion, word for word as the evaluator must
// read it, for expressions of strings alone (no file is examined): a model
// to hold the program's results against on many random word sequences.
class Model {
public:
	explicit Model(const std::vector<std::string> &words) : w(words) {}

	// Exit status and standard error of a run with these words.
	std::pair<int, std::string> run()
	{
		try {
			if (w.empty())
				return {1, ""};
			bool v = exp();
			if (next(true))
				bad("too many arguments");
			return {v ? 0 : 1, ""};
		} catch (const std::string &err) {
			return {255, err};
		}
	}

private:
	[[noreturn]] static void bad(const std::string &message, const std::string &detail = "")
	{
		throw "test: " + message + detail + "\n";
	}

	const std::string *next(bool may_be_absent)
	{
		if (ap < w.size())
			return &w[ap++];
		if (!may_be_absent)
			bad("argument expected");
		ap++;
		return nullptr;
	}

	static bool is(const std::string *s, const char *word) { return s && *s == word; }

	bool exp()
	{
		bool v = e1();
		const std::string *s = next(true);
		if (is(s, "-o"))
			return exp() | v;
		if (is(s, "]"))
			bad("syntax error");
		ap--;
		return v;
	}

	bool e1()
	{
		bool v = e2();
		if (is(next(true), "-a"))
			return e1() & v;
		ap--;
		return v;
	}

	bool e2()
	{
		if (is(next(false), "!"))
			return !e3();
		ap--;
		return e3();
	}

	bool e3()
	{
		const std::string &a = *next(false);
		if (a == "(") {
			bool v = exp();
			if (!is(next(false), ")"))
				bad(") expected");
			return v;
		}
		const std::string *p = next(true);
		ap--;
		if (!is(p, "=") && !is(p, "!=")) {
			if (a == "-n")
				return !next(false)->empty();
			if (a == "-z")
				return next(false)->empty();
		}
		const std::string *op = next(true);
		if (op == nullptr)
			return !a.empty();
		if (*op == "-a" || *op == "-o") {
			ap--;
			return !a.empty();
		}
		if (*op == "=")
			return a == *next(false);
		if (*op == "!=")
			return a != *next(false);
		int l = atoi(a.c_str()), r = atoi(next(false)->c_str());
		if (*op == "-eq")
			return l == r;
		if (*op == "-lt")
			return l < r;
		bad("unknown operator ", *op);
	}

	const std::vector<std::string> &w;
	size_t ap = 0;
};

// A random expression of the grammar, up to depth levels of nesting.
void
expression(std::vector<std::string> &out, int depth)
{
	const char *words[] = {"x", "", "-n", "-z", "!", "=", "1", "2"};
	auto word = [&] { return words[std::rand() % std::size(words)]; };
	switch (std::rand() % (depth > 0 ? 9 : 6)) {
	case 0:
		out.push_back(word());
		break;
	case 1:
		out.insert(out.end(), {std::rand() % 2 ? "-n" : "-z", word()});
		break;
	case 2:
		out.insert(out.end(), {word(), std::rand() % 2 ? "=" : "!=", word()});
		break;
	case 3:
		out.insert(out.end(), {word(), std::rand() % 2 ? "-eq" : "-lt", word()});
		break;
	case 4:
		out.push_back("!");
		expression(out, 0);
		break;
	case 5:
		out.push_back(word());
		break;
	case 6:
		out.push_back(std::rand() % 3 ? "(" : "!");
		if (out.back() == "!")
			out.push_back("(");
		expression(out, depth - 1);
		out.push_back(")");
		break;
	default:
		expression(out, depth - 1);
		out.push_back(std::rand() % 2 ? "-a" : "-o");
		expression(out, depth - 1);
		break;
	}
}

TEST(Test, AgreesWithTheRecursiveGrammar)
{
	const char *vocabulary[] = {"(", ")", "!", "-a", "-o", "=", "!=", "-n", "-z", "x", "",
		"]", "-eq", "-lt", "1", "-x1"};
	auto any = [&] { return vocabulary[std::rand() % std::size(vocabulary)]; };
	Child how;
	std::srand(20261216);
	for (int i = 0; i < 3000; i++) {
		// Well-formed expressions, some of them then spoiled by a word
		// left out, put in or changed; and a few plain word salads.
		std::vector<std::string> words;
		if (i % 4 == 3) {
			words.resize(size_t(1 + std::rand() % 10));
			for (std::string &word : words)
				word = any();
		} else {
			expression(words, 4);
			size_t at = size_t(std::rand()) % words.size();
			switch (i % 4) {
			case 1:
				words.erase(words.begin() + long(at));
				break;
			case 2:
				words.insert(words.begin() + long(at), any());
				break;
			}
		}
		SCOPED_TRACE(join(words));
		auto [status, err] = Model(words).run();
		Result r = as_test(words, how);
		ASSERT_EQ(r.status, status);
		ASSERT_EQ(r.err, err);
	}
}

}
