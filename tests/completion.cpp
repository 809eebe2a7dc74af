// The bash completions of halvex and vesmar-is-privileged, each loaded by
// Debian's bash-completion from the build's share/ as from an installed
// tree, and run in a real, non-interactive bash: the command line up to the
// cursor in, the replies (and whether a space may follow) out.

#include "devtree.h"
#include "runner.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include <gtest/gtest.h>
#include <libfdt.h>

namespace {

const std::string bash_completion = "/usr/share/bash-completion/bash_completion";

// Loads bash-completion and the completion of the command named by $2,
// splits the line $3 into words as readline does, calls the completion
// function as bash would with the cursor at the end of the line, and
// prints the replies, one a line, and the options it asked for.  With $1
// "hostcomplete", '@' breaks words too.
const std::string driver = R"sh(
	source /usr/share/bash-completion/bash_completion || exit 70
	[[ $1 == hostcomplete ]] && shopt -s hostcomplete
	__load_completion "$2" || exit 71
	# compopt works only while bash itself completes.
	compopt() { printf 'compopt %s\n' "$*"; }

	# Blanks separate words; a run of the other characters of
	# COMP_WORDBREAKS is a word of its own; quoted and escaped
	# characters break nothing.
	COMP_LINE=$3 COMP_POINT=${#3} COMP_WORDS=()
	breaks=${COMP_WORDBREAKS//[\"\'$' \t\n']/}
	word= run= quote=
	for ((i = 0; i < ${#COMP_LINE}; i++)); do
		c=${COMP_LINE:i:1}
		if [[ $quote ]]; then
			word+=$c
			[[ $c == "$quote" ]] && quote=
			continue
		fi
		if [[ $c == ' ' ]]; then
			[[ $word ]] && COMP_WORDS+=("$word")
			word= run=
			continue
		fi
		if [[ $run && $breaks != *"$c"* ]] || [[ ! $run && $word && $breaks == *"$c"* ]]; then
			COMP_WORDS+=("$word")
			word=
		fi
		[[ $breaks == *"$c"* ]] && run=1 || run=
		case $c in
		\\) word+=$c${COMP_LINE:i+1:1}; ((i++)) ;;
		\' | \") quote=$c; word+=$c ;;
		*) word+=$c ;;
		esac
	done
	COMP_WORDS+=("$word")
	COMP_CWORD=$((${#COMP_WORDS[@]} - 1))

	read -r -a registered <<<"$(complete -p -- "$2")"
	[[ ${registered[1]} == -F ]] || exit 72
	"${registered[2]}" "$2" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
	for reply in "${COMPREPLY[@]}"; do
		printf 'reply %s\n' "$reply"
	done
)sh";

struct Completion {
	std::vector<std::string> replies;   // sorted
	bool nospace = false;
	bool operator==(const Completion &) const = default;
};

std::ostream &
operator<<(std::ostream &o, const Completion &c)
{
	o << "{" << join(c.replies) << "}" << (c.nospace ? " nospace" : "");
	return o;
}

struct Case {
	std::string line;
	std::vector<std::string> replies;
	bool nospace = false;
};

class Shell {
public:
	Shell()
	{
		mkdir((home / "home").c_str(), 0700);
	}

	// The completion of line, whose first word names the command, in an
	// environment of PATH, HOME and the given variables.  wrap, when
	// given, is the program (and its first arguments) that starts bash;
	// when it exits with 77 (it could not make its mounts) there is none.
	std::optional<Completion> complete(const std::string &line, const std::vector<std::string> &vars,
	    bool hostcomplete = false, const std::vector<std::string> &wrap = {})
	{
		Child how;
		how.args = wrap;
		how.args.insert(how.args.end(), {"/bin/bash", "--norc", "--noprofile", "-c", driver,
		    "bash", hostcomplete ? "hostcomplete" : "", line.substr(0, line.find(' ')), line});
		how.program = how.args[0];
		how.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home / "home",
		    "LC_ALL=C.UTF-8", "XDG_DATA_DIRS=" VRAX_SHARE_DIR,
		    "BASH_COMPLETION_USER_DIR=" + home / "none"};
		how.env->insert(how.env->end(), vars.begin(), vars.end());
		how.cwd = home.path();
		Result r = run(how);
		if (!wrap.empty() && r.status == 77)
			return std::nullopt;
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.err, "");
		Completion c;
		for (size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1) {
			std::string l = r.out.substr(at, end - at);
			if (l == "compopt -o nospace")
				c.nospace = true;
			// Bash quotes the replies then; what it makes of them is
			// checked on a terminal below.
			else if (l == "compopt -o filenames")
				continue;
			else if (l.rfind("reply ", 0) == 0)
				c.replies.push_back(l.substr(6));
			else
				ADD_FAILURE() << "unexpected line: " << l;
		}
		std::sort(c.replies.begin(), c.replies.end());
		return c;
	}

	void check(const std::vector<Case> &cases, const std::vector<std::string> &vars,
	    bool hostcomplete = false)
	{
		for (const Case &k : cases) {
			SCOPED_TRACE("\"" + k.line + "\"" + (hostcomplete ? " with hostcomplete" : ""));
			Completion want{k.replies, k.nospace};
			std::sort(want.replies.begin(), want.replies.end());
			EXPECT_EQ(complete(k.line, vars, hostcomplete), want);
		}
	}

private:
	TempDir home;
};

bool
have(const std::string &path, std::string *why)
{
	if (access(path.c_str(), F_OK) == 0)
		return true;
	*why = path + " is missing";
	return false;
}

#define NEED(path)                                      \
	do {                                            \
		std::string why;                        \
		if (!have(path, &why))                  \
			GTEST_SKIP() << why;            \
	} while (0)

// Each tree as the blob that dtc made and laid out in directory form.
std::vector<std::string>
forms(const TempDir &t, const std::string &name)
{
	unflatten(fixture_blob(name), t / name);
	return {fixture_blob(name), t / name};
}

TEST(Completion, HalvexOnTheSampleBoard)
{
	NEED(bash_completion);
	const std::vector<Case> cases = {
	    {"halvex -", {"-b", "-i", "-l", "-n", "-q", "-s", "-v"}},
	    {"halvex -l -", {"-n", "-q", "-v"}},
	    {"halvex -n", {"-n"}},
	    // Node paths, one component at a time; the literal names stay.
	    {"halvex -n ", {"/aliases", "/chosen", "/cpus", "/memory@80000000", "/soc"}},
	    {"halvex -n /c", {"/chosen", "/cpus"}},
	    {"halvex -n /cp", {"/cpus/"}, true},
	    {"halvex -n /cpus/", {"/cpus/cpu@0", "/cpus/cpu@1"}},
	    {"halvex -n /cpus/cpu@", {"/cpus/cpu@0", "/cpus/cpu@1"}},
	    {"halvex -n /cpus/cpu@1", {"/cpus/cpu@1"}},
	    {"halvex -n /devices/so", {"/devices/soc/"}, true},
	    {"halvex -n /soc/serial/", {}},
	    {"halvex -n /soc//t", {"/soc//timer@10010000"}},
	    {"halvex -n/me", {"-n/memory@80000000"}},
	    {"halvex -vn /soc/t", {"/soc/timer@10010000"}},
	    {"halvex -n /nowhere/", {}},
	    {"halvex -n /cpus/cpu/", {}},
	    // Property names of the node -n names, "/" by default.
	    {"halvex ", {"\\#address-cells", "\\#size-cells", "compatible", "model"}},
	    {"halvex m", {"model"}},
	    {"halvex -n /soc/serial re", {"reg", "reg-shift"}},
	    {"halvex -n /devices/cpus/cpu@0 -i c", {"clock-frequency", "compatible"}},
	    {"halvex -n /cpus -n /memory ", {"device_type", "reg"}},
	    {"halvex -n /cpus -- ", {"\\#address-cells", "\\#size-cells", "timebase-frequency"}},
	    {"halvex -n /cpus \\#s", {"\\#size-cells"}},
	    {"halvex -n /cpus #", {"\\#address-cells", "\\#size-cells"}},
	    {"halvex -n /cpus '#s", {"#size-cells"}},
	    {"halvex -n '/soc/timer@10010000' a", {"always-on"}},
	    // After the first operand every word is an operand.
	    {"halvex model -", {}},
	    {"halvex -n /cpus/cpu ", {}},
	    {"halvex -n /nowhere ", {}},
	};
	TempDir t;
	Shell sh;
	for (const std::string &tree : forms(t, "board")) {
		SCOPED_TRACE(tree);
		sh.check(cases, {"QUELLIN_TREE=" + tree});
	}
}

// Names holding '@', ',' and '#'.  Bash breaks words at '@' unless
// bash-completion has turned the hostcomplete option off; either way the
// reply replaces what bash replaces.
TEST(Completion, HalvexOnOddNames)
{
	NEED(bash_completion);
	const std::vector<Case> cases = {
	    {"halvex -n /", {"/acme,gpio", "/i2c@1000", "/pci@2000"}},
	    {"halvex -n /a", {"/acme,gpio/"}, true},
	    {"halvex -n /acme,gpio/", {"/acme,gpio/bank@0"}},
	    {"halvex -n /i2c/", {"/i2c/sensor@48"}},
	    {"halvex -n /pci@2000/ethernet@1,", {"/pci@2000/ethernet@1,0", "/pci@2000/ethernet@1,1"}},
	    {"halvex -n /pci@2000/ethernet@1,1", {"/pci@2000/ethernet@1,1"}},
	    {"halvex -n /i2c@1000/sensor@48 acme,", {"acme,alarm-high", "acme,alarm-low"}},
	    {"halvex -n /acme,gpio ", {"\\#gpio-cells", "acme,banks", "gpio-controller"}},
	    {"halvex -n /acme,gpio \\#", {"\\#gpio-cells"}},
	    {"halvex -n /acme,gpio \"#g", {"#gpio-cells"}},
	};
	const std::vector<Case> at_breaks = {
	    {"halvex -n /", {"/acme,gpio", "/i2c@1000", "/pci@2000"}},
	    {"halvex -n /i2c@", {"@1000/"}, true},
	    {"halvex -n /pci@2000/ethernet@1,", {"@1,0", "@1,1"}},
	    {"halvex -n /pci@2000/ethernet@1,1", {"@1,1"}},
	    {"halvex -n /pci@2000/", {"@2000/ethernet@1,0", "@2000/ethernet@1,1"}},
	    {"halvex -n /i2c@1000/sensor@48 acme,alarm-h", {"acme,alarm-high"}},
	    {"halvex -n/i2c@1000/s", {"@1000/sensor@48"}},
	    {"halvex -n/i", {"-n/i2c@1000/"}, true},
	};
	TempDir t;
	Shell sh;
	for (const std::string &tree : forms(t, "names")) {
		SCOPED_TRACE(tree);
		sh.check(cases, {"QUELLIN_TREE=" + tree});
		sh.check(at_breaks, {"QUELLIN_TREE=" + tree}, true);
	}
}

// Without QUELLIN_TREE the running system's tree is read.  Inside a
// private mount namespace a tmpfs over /proc holds the sample board there.
TEST(Completion, HalvexOnTheSystemTree)
{
	NEED(bash_completion);
	std::string why;
	std::vector<std::string> wrap = private_mounts(&why);
	if (wrap.empty())
		GTEST_SKIP() << why;
	TempDir t;
	unflatten(fixture_blob("board"), t / "board");
	const std::string script = R"(
		mount -t tmpfs tmpfs /proc || exit 77
		mkdir /proc/fresh /proc/device-tree
		mount -t proc proc /proc/fresh || exit 77
		ln -s fresh/self /proc/self
		mount --bind "$0" /proc/device-tree || exit 77
		exec "$@"
	)";
	Shell sh;
	wrap.insert(wrap.end(), {"/bin/sh", "-c", script, t / "board"});
	std::optional<Completion> c = sh.complete("halvex -n /soc/", {}, false, wrap);
	if (!c)
		GTEST_SKIP() << "no mounts in a private namespace here";
	EXPECT_EQ(*c, (Completion{{"/soc/serial@10000000", "/soc/timer@10010000"}, false}));
}

TEST(Completion, VesmarIsPrivilegedPrivileges)
{
	NEED(bash_completion);
	TempDir t;
	mkdir((t / "policy").c_str(), 0755);
	// Files whose names give no valid privilege are never consulted, and
	// not offered.
	for (const char *file : {"reboot", "restart-service", "power_off", "net.admin", "a@b",
		 "x,y", "#c", ".hidden", "-dash"})
		write_file(t / ("policy/" + std::string(file) + ".privilege"), "[Privilege]\n");
	mkdir((t / "policy/dir.privilege").c_str(), 0755);
	write_file(t / "policy/notes", "");
	const std::vector<Case> cases = {
	    {"vesmar-is-privileged -p ", {"net.admin", "power_off", "reboot", "restart-service"}},
	    {"vesmar-is-privileged -p re", {"reboot", "restart-service"}},
	    {"vesmar-is-privileged -u root -p reb", {"reboot"}},
	    {"vesmar-is-privileged --privilege reb", {"reboot"}},
	    {"vesmar-is-privileged --privilege=reb", {"reboot"}},
	    {"vesmar-is-privileged --priv reb", {"reboot"}},
	    {"vesmar-is-privileged -preb", {"-preboot"}},
	    {"vesmar-is-privileged -vpreb", {"-vpreboot"}},
	    {"vesmar-is-privileged -p a", {}},
	    {"vesmar-is-privileged -p x", {}},
	    {"vesmar-is-privileged -p \\#", {}},
	    {"vesmar-is-privileged -p d", {}},
	    {"vesmar-is-privileged -r ", {}},
	    {"vesmar-is-privileged -s :", {}},
	    {"vesmar-is-privileged -u root -p reboot ", {}},
	    {"vesmar-is-privileged -", {"-V", "-h", "-p", "-r", "-s", "-u", "-v", "--help",
		"--privilege", "--resource", "--system-bus-unique-name", "--user", "--verbose",
		"--version"}},
	    {"vesmar-is-privileged --v", {"--verbose", "--version"}},
	    {"vesmar-is-privileged -u root --p", {"--privilege"}},
	};
	Shell sh;
	sh.check(cases, {"VESMAR_POLICY_DIR=" + t / "policy"});
	// A directory that is not there offers nothing.
	sh.check({{"vesmar-is-privileged -p ", {}}}, {"VESMAR_POLICY_DIR=" + t / "missing"});
}

// User names, with '@', ',' and '#' among them, from a copy of the user
// database bind-mounted over /etc/passwd in a private mount namespace.
TEST(Completion, VesmarIsPrivilegedUsers)
{
	NEED(bash_completion);
	std::string why;
	std::vector<std::string> wrap = private_mounts(&why);
	if (wrap.empty())
		GTEST_SKIP() << why;
	TempDir t;
	write_file(t / "passwd", read_file("/etc/passwd") +
	    "vx@lab:x:64001:64001::/nonexistent:/usr/sbin/nologin\n"
	    "vx,ops:x:64002:64002::/nonexistent:/usr/sbin/nologin\n"
	    "vx#2:x:64003:64003::/nonexistent:/usr/sbin/nologin\n"
	    "vxother:x:64004:64004::/nonexistent:/usr/sbin/nologin\n");
	wrap.insert(wrap.end(), {"/bin/sh", "-c",
	    "mount --bind \"$0\" /etc/passwd || exit 77; exec \"$@\"", t / "passwd"});
	const struct {
		std::string line;
		bool hostcomplete;
		Completion want;
	} cases[] = {
	    {"vesmar-is-privileged -u vx", false, {{"vx#2", "vx,ops", "vx@lab", "vxother"}}},
	    {"vesmar-is-privileged -u vx@", false, {{"vx@lab"}}},
	    {"vesmar-is-privileged --user=vx,", false, {{"vx,ops"}}},
	    {"vesmar-is-privileged -p reboot --user vx#", false, {{"vx#2"}}},
	    {"vesmar-is-privileged -uvx@", false, {{"-uvx@lab"}}},
	    {"vesmar-is-privileged -u vx@", true, {{"@lab"}}},
	    {"vesmar-is-privileged -u vx@l", true, {{"@lab"}}},
	    {"vesmar-is-privileged -u roo", false, {{"root"}}},
	};
	Shell sh;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line + (c.hostcomplete ? " with hostcomplete" : ""));
		std::optional<Completion> got = sh.complete(c.line, {}, c.hostcomplete, wrap);
		if (!got)
			GTEST_SKIP() << "no mounts in a private namespace here";
		EXPECT_EQ(*got, c.want);
	}
}

// The tree is read by the library's own lister: "cpu" is the node of
// that name, as halvex reads it, and a blob that the library refuses
// offers nothing, at once.  Its property length of 0xfffffff4 steps a
// libfdt walker back to the same tag for ever.
TEST(Completion, HalvexListsAsTheLibraryReads)
{
	NEED(bash_completion);
	const std::vector<Case> cases = {
	    {"halvex -n /cpu ", {"b-prop"}},
	    {"halvex -n /cpu@0 ", {"a-prop"}},
	    {"halvex -n /c", {"/cpu", "/cpu@0"}},
	};
	TempDir t;
	Shell sh;
	for (const std::string &tree : forms(t, "units")) {
		SCOPED_TRACE(tree);
		sh.check(cases, {"QUELLIN_TREE=" + tree});
	}

	std::string blob = read_file(fixture_blob("units"));
	int node = fdt_path_offset(blob.data(), "/cpu@0");
	int prop = fdt_first_property_offset(blob.data(), node);
	ASSERT_GE(prop, 0);
	const unsigned char wraps[] = {0xff, 0xff, 0xff, 0xf4};
	blob.replace(fdt_off_dt_struct(blob.data()) + size_t(prop) + 4, 4,
	    reinterpret_cast<const char *>(wraps), 4);
	write_file(t / "wrapping.dtb", blob);
	const std::vector<Case> refused = {
	    {"halvex -n /cpu@0 ", {}},
	    {"halvex -n /", {}},
	    {"halvex -n /cpu@0/", {}},
	};
	for (const Case &k : refused) {
		SCOPED_TRACE(k.line);
		// A completion that loops is ended, and fails the test.
		std::optional<Completion> c = sh.complete(k.line, {"QUELLIN_TREE=" + t / "wrapping.dtb"},
		    false, {"/usr/bin/timeout", "20"});
		ASSERT_TRUE(c);
		EXPECT_EQ(*c, Completion{});
	}
}

// What a command got when a line was typed at an interactive bash on a
// terminal of its own, then TAB and Enter.
struct Typed {
	int status = -1;                        // of bash, or of what wrap ran
	std::vector<std::string> args;
	bool substituted = false;               // a command in a name ran
	std::string screen;
};

// Starts "bash -i" on a new terminal, in an environment of PATH, HOME,
// TERM and the given variables, with bash-completion and the completion
// of command loaded and command itself a function that writes down its
// arguments; types line, TAB and Enter at the first prompt, and "exit" at
// the next.  wrap, when given, is the program (and its first arguments)
// that starts bash.  Names in the tests hold "$(touch${IFS}ran)": a file
// "ran" in the current directory shows that one was run.
Typed
type_at_terminal(const std::string &command, const std::string &line,
    const std::vector<std::string> &vars, const std::vector<std::string> &wrap = {})
{
	TempDir t;
	mkdir((t / "home").c_str(), 0700);
	mkdir((t / "cwd").c_str(), 0700);
	write_file(t / "rc", "source " + bash_completion + " || exit 70\n"
	    "__load_completion " + command + " || exit 71\n" +
	    command + "() { printf '%s\\0' \"$@\" >" + t / "args" + "; }\n"
	    "PS1='<ready> '\n");
	std::vector<std::string> argv = wrap;
	argv.insert(argv.end(), {"/bin/bash", "--rcfile", t / "rc", "--noprofile", "-i"});
	std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + t / "home",
	    "LC_ALL=C.UTF-8", "TERM=dumb", "XDG_DATA_DIRS=" VRAX_SHARE_DIR,
	    "BASH_COMPLETION_USER_DIR=" + t / "none"};
	env.insert(env.end(), vars.begin(), vars.end());
	std::vector<char *> cargv, cenv;
	for (std::string &a : argv)
		cargv.push_back(a.data());
	cargv.push_back(nullptr);
	for (std::string &e : env)
		cenv.push_back(e.data());
	cenv.push_back(nullptr);

	Typed typed;
	int master, slave;
	if (openpty(&master, &slave, nullptr, nullptr, nullptr) < 0) {
		ADD_FAILURE() << "openpty: " << strerror(errno);
		return typed;
	}
	const std::string cwd = t / "cwd";
	pid_t pid = fork();
	if (pid == 0) {
		setsid();
		ioctl(slave, TIOCSCTTY, 0);
		dup2(slave, 0);
		dup2(slave, 1);
		dup2(slave, 2);
		if (slave > 2)
			close(slave);
		close(master);
		if (chdir(cwd.c_str()) == 0)
			execve(cargv[0], cargv.data(), cenv.data());
		_exit(127);
	}
	close(slave);
	const std::string prompt = "<ready> ";
	int prompts = 0;
	timespec start;
	clock_gettime(CLOCK_MONOTONIC, &start);
	for (;;) {
		pollfd p = {master, POLLIN, 0};
		if (poll(&p, 1, 100) > 0) {
			char buf[4096];
			ssize_t n = read(master, buf, sizeof buf);
			if (n <= 0 && errno != EINTR)
				break;          // EIO: bash has gone
			if (n > 0)
				typed.screen.append(buf, size_t(n));
		}
		int seen = 0;
		for (size_t at = 0; (at = typed.screen.find(prompt, at)) != std::string::npos;
		     at += prompt.size())
			seen++;
		if (seen > prompts) {
			prompts = seen;
			std::string keys = prompts == 1 ? line + "\t\n" : "exit\n";
			if (prompts <= 2)
				write(master, keys.data(), keys.size());
		}
		timespec now;
		clock_gettime(CLOCK_MONOTONIC, &now);
		// A line that bash reads on (an open quote, say) is ended here.
		if (now.tv_sec - start.tv_sec > 15) {
			ADD_FAILURE() << "bash did not finish:\n" << typed.screen;
			kill(pid, SIGKILL);
			break;
		}
	}
	close(master);
	int status;
	waitpid(pid, &status, 0);
	typed.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	std::string got = access((t / "args").c_str(), F_OK) == 0 ? read_file(t / "args") : "";
	for (size_t at = 0, end; (end = got.find('\0', at)) != std::string::npos; at = end + 1)
		typed.args.push_back(got.substr(at, end - at));
	typed.substituted = access((cwd + "/ran").c_str(), F_OK) == 0;
	return typed;
}

bool
have_terminals(std::string *why)
{
	int master, slave;
	if (openpty(&master, &slave, nullptr, nullptr, nullptr) < 0) {
		*why = std::string("no terminal to be had: ") + strerror(errno);
		return false;
	}
	close(master);
	close(slave);
	return true;
}

// Names that the shell would take apart, offered whatever quoting the
// word began with: bash inserts each as the same text, and runs nothing.
struct Hostile {
	std::string name;
	std::string typed;      // what is typed of it before TAB
};

const Hostile hostile[] = {
    {"dq$(touch${IFS}ran)q", "dq"},
    {"sq'$(touch${IFS}ran)'q", "sq"},
    {"bq`touch${IFS}ran`q", "bq"},
    {"sp a\"b\\c", "sp"},
};

TEST(Completion, HostileUserNamesOnATerminal)
{
	NEED(bash_completion);
	std::string why;
	if (!have_terminals(&why))
		GTEST_SKIP() << why;
	std::vector<std::string> wrap = private_mounts(&why);
	if (wrap.empty())
		GTEST_SKIP() << why;
	TempDir t;
	std::string users = read_file("/etc/passwd");
	for (size_t i = 0; i < std::size(hostile); i++)
		users += hostile[i].name + ":x:" + std::to_string(64010 + i) +
		    ":64010::/nonexistent:/usr/sbin/nologin\n";
	write_file(t / "passwd", users);
	wrap.insert(wrap.end(), {"/bin/sh", "-c",
	    "mount --bind \"$0\" /etc/passwd || exit 77; exec \"$@\"", t / "passwd"});
	for (const Hostile &h : hostile) {
		for (const char *quote : {"", "'", "\""}) {
			std::string line = "vesmar-is-privileged -u " + std::string(quote) + h.typed;
			SCOPED_TRACE(line);
			Typed got = type_at_terminal("vesmar-is-privileged", line, {}, wrap);
			if (got.status == 77)
				GTEST_SKIP() << "no mounts in a private namespace here";
			EXPECT_EQ(got.status, 0) << got.screen;
			EXPECT_EQ(got.args, (std::vector<std::string>{"-u", h.name})) << got.screen;
			EXPECT_FALSE(got.substituted);
		}
	}
}

// The directory form holds node and property names that dtc would not
// take.
TEST(Completion, HostileNodeNamesOnATerminal)
{
	NEED(bash_completion);
	std::string why;
	if (!have_terminals(&why))
		GTEST_SKIP() << why;
	TempDir t;
	mkdir((t / "tree").c_str(), 0755);
	for (const Hostile &h : hostile) {
		mkdir((t / ("tree/n" + h.name)).c_str(), 0755);
		write_file(t / ("tree/p" + h.name), "");
	}
	for (const Hostile &h : hostile) {
		for (const char *quote : {"", "'", "\""}) {
			const struct {
				std::string line;
				std::vector<std::string> args;
			} cases[] = {
			    {"halvex -n " + std::string(quote) + "/n" + h.typed, {"-n", "/n" + h.name}},
			    {"halvex " + std::string(quote) + "p" + h.typed, {"p" + h.name}},
			};
			for (const auto &c : cases) {
				SCOPED_TRACE(c.line);
				Typed got = type_at_terminal("halvex", c.line, {"QUELLIN_TREE=" + t / "tree"});
				EXPECT_EQ(got.status, 0) << got.screen;
				EXPECT_EQ(got.args, c.args) << got.screen;
				EXPECT_FALSE(got.substituted);
			}
		}
	}
}

// vesmar-check's -d completes directories through bash-completion's
// _filedir.
TEST(Completion, HostileDirectoryNamesOnATerminal)
{
	NEED(bash_completion);
	std::string why;
	if (!have_terminals(&why))
		GTEST_SKIP() << why;
	TempDir t;
	for (const Hostile &h : hostile)
		mkdir((t / h.name).c_str(), 0755);
	for (const Hostile &h : hostile) {
		for (const char *quote : {"", "'", "\""}) {
			std::string line = "vesmar-check -d " + std::string(quote) + t / h.typed;
			SCOPED_TRACE(line);
			Typed got = type_at_terminal("vesmar-check", line, {});
			EXPECT_EQ(got.status, 0) << got.screen;
			EXPECT_EQ(got.args, (std::vector<std::string>{"-d", t / h.name + "/"})) << got.screen;
			EXPECT_FALSE(got.substituted);
		}
	}
}

}
