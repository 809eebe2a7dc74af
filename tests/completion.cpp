// The bash completions of halvex and vesmar-is-privileged, each loaded by
// Debian's bash-completion from the build's share/ as from an installed
// tree, and run in a real, non-interactive bash: the command line up to the
// cursor in, the replies (and whether a space may follow) out.

#include "devtree.h"
#include "runner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include <gtest/gtest.h>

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
	NEED("/usr/bin/fdtget");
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
	NEED("/usr/bin/fdtget");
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

}
