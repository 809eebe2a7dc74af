// vesmar-is-privileged run as a child process over policy directories made
// here: its options, usage text, echo, messages and exit statuses.

#include "runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace {

// Compared byte for byte in two places: -V must print exactly this on standard output, and usage()
// sets it at the head of the help text on standard error.
const std::string version = "vesmar-is-privileged version 0.2\n";

// Builds the whole text that help and usage errors put on standard error. argv0 goes in unchanged,
// and callers compare with equality, so column spacing and the closing blank line count too.
std::string
usage(const std::string &argv0)
{
	return version + "\nusage : " + argv0 +
	    " -u <uid> -p <privilege> [-r <resource>]\n"
	    "        [-s <system-bus-connection-name>]\n"
	    "Options:\n"
	    "    -u, --user                    Username or user id\n"
	    "    -s, --system-bus-unique-name  Unique system bus connection name\n"
	    "    -r, --resource                Resource\n"
	    "    -p, --privilege               Privilege to test for\n"
	    "    -h, --help                    Show this information and exit\n"
	    "    -v, --verbose                 Verbose operation\n"
	    "    -V, --version                 Print version number\n"
	    "\n"
	    "Queries system policy whether a given user is allowed for a given\n"
	    "privilege for a given resource. The resource may be omitted.\n"
	    "\n";
}

// Serves both as the name of the built program to run and as the default argument zero, so it is
// also the name that expected usage texts carry.
const std::string me = "vesmar-is-privileged";
const std::string no_context = "Cannot get libvesmar context";
const std::string no_answer = "Error determing whether user is privileged.";

// What standard error must hold.
enum class Err {
	none,
	usage,          // the usage text alone
	getopt_usage,   // one line of getopt_long's, then the usage text
	no_context,     // GLib's warning line with the message
	no_answer,
};

// GLib's default handler writes a warning with a null domain as a line of
// its own after an empty one, "** (process:PID): WARNING **: HH:MM:SS.mmm:
// MESSAGE"; the process id and the time vary.
bool
is_warning(const std::string &err, const std::string &message)
{
	// Compiled once, on the first call. Since regex_match must cover the whole text and the dot
	// does not match a newline, a second warning or any stray line around the first makes the
	// match fail.
	static const std::regex line(
	    "\n\\*\\* \\(process:[0-9]+\\): WARNING \\*\\*: [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}: (.*)\n");
	std::smatch m;
	// The message is compared as plain text outside the pattern, so a full stop in it, as in
	// no_answer, needs no escaping.
	return std::regex_match(err, m, line) && m[1] == message;
}

// Checks all of standard error, not just a part of it. argv0 matters only for the two usage kinds.
// The ASSERT inside leaves this function alone, so the calling test goes on to its next case.
void
check_err(const std::string &err, Err want, const std::string &argv0)
{
	switch (want) {
	case Err::none:
		EXPECT_EQ(err, "");
		break;
	case Err::usage:
		EXPECT_EQ(err, usage(argv0));
		break;
	case Err::getopt_usage: {
		// getopt_long's wording is the C library's; only its place is ours.
		size_t nl = err.find('\n');
		// Must stop here when there is no newline: npos + 1 wraps to 0, and the comparison below
		// would then take the whole text for the usage text.
		ASSERT_NE(nl, std::string::npos) << err;
		// The two extra characters are the colon and the space: with the default name of 20
		// characters, the first 22 are compared.
		EXPECT_EQ(err.substr(0, argv0.size() + 2), argv0 + ": ") << err;
		// Everything after the first newline must be the usage text, so a second complaint from
		// getopt_long would fail here.
		EXPECT_EQ(err.substr(nl + 1), usage(argv0));
		break;
	}
	case Err::no_context:
		EXPECT_TRUE(is_warning(err, no_context)) << err;
		break;
	case Err::no_answer:
		EXPECT_TRUE(is_warning(err, no_answer)) << err;
		break;
	}
}

// One run and what it must give. The tables fill it by position, so the order of the fields
// matters. args leaves out argument zero, which query() passes separately.
struct Case {
	std::vector<std::string> args;
	int status;
	std::string out;
	Err err;
};

const std::string allow_all = "[Privilege]\nAllowUsers=*\n";

// The policy directory the runs use, made once.
class Policies {
public:
	// The directory must exist before the first add(). tmp is already built when this body runs,
	// so dir() can be used here.
	Policies()
	{
		mkdir(dir().c_str(), 0755);
		// Any user is allowed, so a refusal in a run with this privilege comes from something
		// other than the policy.
		add("open", allow_all);
		// No rule names the user: status 1 with nothing printed, unlike a refusal by a Deny rule.
		add("closed", "[Privilege]\n");
		// Both rules match everyone and the Deny rule wins, which gives the "Not privileged."
		// line.
		add("banned", "[Privilege]\nAllowUsers=*\nDenyUsers=*\n");
		add("broken", "[Privilege]\nAllowUsers=*\nAllowUsers=root\n");
		// Root is allowed in general but denied where the resource matches the pattern: "/srv/x"
		// is refused, while "/srv", "/etc" and an empty resource fall back to the general rule.
		add("svc", "[Privilege]\nAllowUsers=root\n[Resource /srv/*]\nDenyUsers=root\n");
		// Tells users apart: root gets 0, while nobody gets a silent 1 because no rule names that
		// user.
		add("staff", "[Privilege]\nAllowUsers=root\n");
		// The key lacks its final s. An unknown key is an error that leaves the query without an
		// answer, not a line to be skipped.
		add("typo", "[Privilege]\nAllowUser=root\n");
	}
	// The file's base name is the privilege's name, so add("open", ...) is what "-p open" asks
	// for.
	void add(const std::string &name, const std::string &content)
	{
		write_file(dir() + "/" + name + ".privilege", content);
	}
	std::string dir() const { return tmp / "privileges.d"; }
	TempDir tmp;
};

// Built on the first call and shared by the tests after it. The reference is const and add() is
// not, so a test cannot change the policies under the others; one that needs different files makes
// its own directory.
const Policies &
policies()
{
	static Policies p;
	return p;
}

std::vector<std::string>
env_with(const std::string &dir, std::vector<std::string> more = {})
{
	std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin",
	    "VESMAR_POLICY_DIR=" + dir};
	env.insert(env.end(), more.begin(), more.end());
	return env;
}

// how is taken by value, so the environment filled in below does not leak back into the caller's
// Child.
Result
query(const std::vector<std::string> &args, Child how = {}, const std::string &argv0 = me)
{
	// An environment set by the caller is kept whole. Such a caller must name the policy directory
	// itself, which is what env_with() is for.
	if (!how.env)
		how.env = env_with(policies().dir());
	return run_built(me, argv0, args, how);
}

// Runs one child for each case and goes on after a failure, so one bad row does not hide the rest.
// Usage texts are expected under the default name; a test with another argument zero has to call
// query() itself.
void
check_cases(const std::vector<Case> &cases, const Child &how = {})
{
	for (const Case &c : cases) {
		// Adds the arguments to any failure message below, since the line number is the same for
		// every row.
		SCOPED_TRACE(join(c.args));
		Result r = query(c.args, how);
		EXPECT_EQ(r.status, c.status);
		EXPECT_EQ(r.out, c.out);
		check_err(r.err, c.err, me);
	}
}

TEST(VesmarIsPrivileged, UsageVersionAndHelp)
{
	// Options act in the order they stand, and the first decisive one ends the run: "-h -V" gives
	// help, "-V -h" the version, and "-V --bogus" succeeds because the bad option is not reached.
	// Help goes to standard error even with status 0.
	check_cases({
	    {{}, 1, "", Err::usage},
	    {{"-u", "root"}, 1, "", Err::usage},
	    {{"-p", "open"}, 1, "", Err::usage},
	    {{"-v", "-r", "x", "-s", ":1.1"}, 1, "", Err::usage},
	    {{"extra"}, 1, "", Err::usage},
	    {{"-V"}, 0, version, Err::none},
	    {{"--version"}, 0, version, Err::none},
	    {{"-V", "-u", "root", "-p", "open"}, 0, version, Err::none},
	    {{"-u", "root", "-p", "open", "-V"}, 0, version, Err::none},
	    {{"-V", "--bogus"}, 0, version, Err::none},
	    {{"-vV"}, 0, version, Err::none},
	    {{"-h"}, 0, "", Err::usage},
	    {{"--help"}, 0, "", Err::usage},
	    {{"-u", "root", "-p", "open", "-h"}, 0, "", Err::usage},
	    {{"-h", "-x"}, 0, "", Err::usage},
	    {{"-h", "-V"}, 0, "", Err::usage},
	    {{"-V", "-h"}, 0, version, Err::none},
	    {{"-x", "-h"}, 1, "", Err::getopt_usage},
	    {{"-x", "-V"}, 1, "", Err::getopt_usage},
	    {{"-x", "-u", "root", "-p", "open"}, 1, "", Err::getopt_usage},
	    {{"--bogus", "-u", "root", "-p", "open"}, 1, "", Err::getopt_usage},
	    {{"-u"}, 1, "", Err::getopt_usage},
	    {{"-u", "root", "-p"}, 1, "", Err::getopt_usage},
	    {{"--user"}, 1, "", Err::getopt_usage},
	    {{"-u", "root", "--resource"}, 1, "", Err::getopt_usage},
	    {{"--help=x"}, 1, "", Err::getopt_usage},
	});
}

TEST(VesmarIsPrivileged, UsageNamesArgumentZero)
{
	// The empty name must still give a usage line, with nothing between "usage : " and the
	// options. The name holding "%s" shows that argument zero is not used as a format string.
	for (const std::string argv0 : {"/usr/bin/vesmar-is-privileged", "vip", "",
		 "a b %s"}) {
		SCOPED_TRACE(argv0);
		Result r = query({"-u", "root"}, {}, argv0);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, usage(argv0));
	}
}

TEST(VesmarIsPrivileged, ResultsMessagesAndStatus)
{
	// Status 1 covers several outcomes that only the output tells apart: silence when no rule
	// allows, a line on standard output for a Deny rule or an unknown name, a warning when there
	// is no answer. With both names empty the privilege is the one reported, so it is looked at
	// before the user.
	check_cases({
	    {{"-u", "root", "-p", "open"}, 0, "", Err::none},
	    {{"-u", "0", "-p", "staff"}, 0, "", Err::none},
	    {{"-u", "nobody", "-p", "staff"}, 1, "", Err::none},
	    {{"-u", "root", "-p", "closed"}, 1, "", Err::none},
	    {{"-u", "root", "-p", "banned"}, 1, "Not privileged.\n", Err::none},
	    {{"-u", "root", "-p", "broken"}, 1, "", Err::no_answer},
	    {{"-u", "root", "-p", "No-Such"}, 1, "No such privilege 'No-Such'.\n", Err::none},
	    {{"-u", "root", "-p", "../svc"}, 1, "No such privilege '../svc'.\n", Err::none},
	    {{"-u", "root", "-p", "open.privilege"}, 1,
		"No such privilege 'open.privilege'.\n", Err::none},
	    {{"-u", "root", "-p", "%s%n"}, 1, "No such privilege '%s%n'.\n", Err::none},
	    {{"-u", "root", "-p", ""}, 1, "No such privilege ''.\n", Err::none},
	    {{"-u", "nosuchuser", "-p", "open"}, 1, "No such user 'nosuchuser'.\n", Err::none},
	    {{"-u", "%d", "-p", "open"}, 1, "No such user '%d'.\n", Err::none},
	    {{"-u", "", "-p", "open"}, 1, "No such user ''.\n", Err::none},
	    {{"-u", "", "-p", ""}, 1, "No such privilege ''.\n", Err::none},
	    // The last of a repeated option counts.
	    {{"-u", "nobody", "-u", "root", "-p", "staff"}, 0, "", Err::none},
	    {{"-u", "root", "-u", "nobody", "-p", "staff"}, 1, "", Err::none},
	    {{"-u", "root", "-p", "closed", "-p", "open"}, 0, "", Err::none},
	    {{"-u", "root", "-p", "svc", "-r", "/srv/x", "-r", "/etc"}, 0, "", Err::none},
	    // Resources.
	    {{"-u", "root", "-p", "svc", "-r", "/srv/x"}, 1, "Not privileged.\n", Err::none},
	    {{"-u", "root", "-p", "svc", "-r", "/srv"}, 0, "", Err::none},
	    {{"-u", "root", "-p", "svc", "-r", ""}, 0, "", Err::none},
	    // Operands are ignored, wherever they stand.
	    {{"-u", "root", "-p", "open", "extra"}, 0, "", Err::none},
	    {{"extra", "-u", "root", "-p", "open"}, 0, "", Err::none},
	    {{"-u", "root", "-p", "banned", "--", "-h"}, 1, "Not privileged.\n", Err::none},
	});
}

TEST(VesmarIsPrivileged, LongAndShortFormsAlike)
{
	// Long and short forms set the same value, so in "--user=nobody -u root" the later one wins
	// and root is asked about. "--us" and "--pr" work because getopt_long accepts any unambiguous
	// beginning of a long name.
	check_cases({
	    {{"--user", "root", "--privilege", "open"}, 0, "", Err::none},
	    {{"--user=root", "--privilege=open"}, 0, "", Err::none},
	    {{"--user=nobody", "-u", "root", "--privilege=staff"}, 0, "", Err::none},
	    {{"-uroot", "-pstaff"}, 0, "", Err::none},
	    {{"--user=root", "--privilege=svc", "--resource=/srv/a"}, 1, "Not privileged.\n",
		Err::none},
	    {{"--user", "root", "--privilege", "svc", "--resource", "/srv/a"}, 1,
		"Not privileged.\n", Err::none},
	    {{"--user=root", "--privilege=banned", "--verbose"}, 1,
		"user      = 'root'\nprivilege = 'banned'\nNot privileged.\n", Err::none},
	    {{"--user=root", "--privilege=open", "--system-bus-unique-name=bad"}, 1, "",
		Err::no_answer},
	    {{"--us=root", "--pr=open"}, 0, "", Err::none},
	});
}

TEST(VesmarIsPrivileged, VerboseEchoAndResultLines)
{
	// The echo comes out in a fixed order, user before privilege before resource, however the
	// options were given. An empty resource still gets its line; an omitted one gets none. The
	// result and is_allowed lines are absent when a "Not privileged." or "No such" message is the
	// answer.
	const std::string echo = "user      = 'root'\nprivilege = 'open'\n";
	check_cases({
	    {{"-v", "-u", "root", "-p", "open"}, 0, echo + "result 0\nis_allowed 1\n", Err::none},
	    {{"-u", "root", "-p", "open", "-v", "-r", "/x"}, 0,
		echo + "resource  = '/x'\nresult 0\nis_allowed 1\n", Err::none},
	    {{"-v", "-r", "", "-u", "root", "-p", "open"}, 0,
		echo + "resource  = ''\nresult 0\nis_allowed 1\n", Err::none},
	    {{"-v", "-u", "root", "-p", "closed"}, 1,
		"user      = 'root'\nprivilege = 'closed'\nresult 0\nis_allowed 0\n", Err::none},
	    {{"-v", "-u", "root", "-p", "banned"}, 1,
		"user      = 'root'\nprivilege = 'banned'\nNot privileged.\n", Err::none},
	    {{"-v", "-u", "root", "-p", "nothing"}, 1,
		"user      = 'root'\nprivilege = 'nothing'\nNo such privilege 'nothing'.\n",
		Err::none},
	    {{"-v", "-u", "ghost", "-p", "open"}, 1,
		"user      = 'ghost'\nprivilege = 'open'\nNo such user 'ghost'.\n", Err::none},
	    {{"-v", "-u", "root", "-p", "broken"}, 1,
		"user      = 'root'\nprivilege = 'broken'\nresult 1\nis_allowed 0\n",
		Err::no_answer},
	    // The bus name is never echoed; an invalid one fails the query.
	    {{"-v", "-s", ":1.1", "-u", "root", "-p", "open", "-s", "not-unique"}, 1,
		echo + "result 1\nis_allowed 0\n", Err::no_answer},
	});
}

TEST(VesmarIsPrivileged, NoContext)
{
	TempDir t;
	write_file(t / "file", "");
	mkdir((t / "open").c_str(), 0777);
	// mkdir's mode is cut down by the umask; chmod sets it outright, so the directory really is
	// writable by everyone, which is the condition under test.
	chmod((t / "open").c_str(), 0777);
	for (const std::string &dir : {t / "missing", t / "file", t / "open"}) {
		SCOPED_TRACE(dir);
		Child how;
		how.env = env_with(dir);
		Result r = query({"-v", "-u", "root", "-p", "open", "-r", "x"}, how);
		EXPECT_EQ(r.status, 1);
		// The echo is written before the context is asked for, so it appears in full, but no
		// result line follows it.
		EXPECT_EQ(r.out, "user      = 'root'\nprivilege = 'open'\nresource  = 'x'\n");
		check_err(r.err, Err::no_context, me);
		r = query({"-u", "root", "-p", "open"}, how);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "");
		check_err(r.err, Err::no_context, me);
	}

	// No context is asked for before the command line is accepted.
	Child how;
	// With this directory a request for a context would leave the warning on standard error, so a
	// bare usage or version text shows that none was made.
	how.env = env_with(t / "missing");
	check_cases({
	    {{}, 1, "", Err::usage},
	    {{"-v", "-u", "root"}, 1, "", Err::usage},
	    {{"-u", "root", "-p", "open", "-h"}, 0, "", Err::usage},
	    {{"-u", "root", "-p", "open", "-V"}, 0, version, Err::none},
	    {{"-u", "root", "-p", "open", "-x"}, 1, "", Err::getopt_usage},
	}, how);
}

// The library says why only when asked, through GLib's debug messages in
// its own domain (which GLib writes to standard output).
TEST(VesmarIsPrivileged, ReasonsOnlyWhenAsked)
{
	// Hides the outer Case inside this test. It has no status because each of these runs must end
	// with 1.
	struct Case {
		std::vector<std::string> args;
		std::string reason;
		std::string out;  // what stdout ends with
		Err err;
	} cases[] = {
	    {{"-u", "root", "-p", "broken"},
		policies().dir() + "/broken.privilege:3: key AllowUsers given twice", "", Err::no_answer},
	    {{"-u", "root", "-p", "banned"}, "refused by DenyUsers in [Privilege]",
		"Not privileged.\n", Err::none},
	    {{"-u", "root", "-p", "closed"}, "user root: named by no Allow rule in [Privilege]\n",
		"", Err::none},
	    {{"-u", "root", "-p", "nothing"}, "nothing.privilege: No such file or directory\n",
		"No such privilege 'nothing'.\n", Err::none},
	    {{"-u", "root", "-p", "typo"},
		policies().dir() + "/typo.privilege: [Privilege]: unknown key AllowUser\n", "",
		Err::no_answer},
	    {{"-u", "root", "-p", "../open"}, "invalid privilege name \"../open\"\n",
		"No such privilege '../open'.\n", Err::none},
	    {{"-u", "root", "-p", ""}, "invalid privilege name \"\"\n",
		"No such privilege ''.\n", Err::none},
	};
	Child how;
	// The same directory as the default, with the debug variable added; setting env replaces what
	// query() would have filled in.
	how.env = env_with(policies().dir(), {"G_MESSAGES_DEBUG=libvesmar"});
	for (const Case &c : cases) {
		SCOPED_TRACE(join(c.args));
		Result r = query(c.args, how);
		EXPECT_EQ(r.status, 1);
		EXPECT_NE(r.out.find("libvesmar-DEBUG"), std::string::npos) << r.out;
		EXPECT_NE(r.out.find(c.reason), std::string::npos) << r.out;
		// Guards the subtraction below, which is unsigned and would wrap if the output were
		// shorter than the expected ending.
		ASSERT_GE(r.out.size(), c.out.size());
		// Only the end is compared, because the debug messages share standard output and come
		// first. An empty expected ending matches any output.
		EXPECT_EQ(r.out.substr(r.out.size() - c.out.size()), c.out);
		check_err(r.err, c.err, me);

		// The same question without the debug variable: the reasons must vanish from both streams.
		r = query(c.args);
		EXPECT_EQ(r.out.find("DEBUG"), std::string::npos) << r.out;
		EXPECT_EQ(r.err.find("DEBUG"), std::string::npos) << r.err;
	}
}

// With standard input closed, the policy directory may be opened as
// descriptor 0; the context and the query work all the same.
TEST(VesmarIsPrivileged, StandardInputClosed)
{
	Child how;
	how.env = env_with(policies().dir());
	for (const Case &c : std::vector<Case>{
		 {{"-u", "root", "-p", "open"}, 0, "", Err::none},
		 {{"-v", "-u", "nobody", "-p", "staff"}, 1,
		     "user      = 'nobody'\nprivilege = 'staff'\nresult 0\nis_allowed 0\n", Err::none},
		 {{"-u", "root", "-p", "svc", "-r", "/srv/x"}, 1, "Not privileged.\n", Err::none},
		 {{"-u", "root", "-p", "broken"}, 1, "", Err::no_answer},
	     }) {
		SCOPED_TRACE(join(c.args));
		// The word after the script becomes $0 and the rest "$@", so the shell runs the program
		// with its arguments unsplit. "<&-" closes descriptor 0, and exec puts the program in the
		// shell's place, so the status is the program's own.
		std::vector<std::string> words = {"sh", "-c", "exec \"$0\" \"$@\" <&-", bin(me)};
		words.insert(words.end(), c.args.begin(), c.args.end());
		how.program = "/bin/sh";
		how.args = words;
		Result r = run(how);
		EXPECT_EQ(r.status, c.status);
		EXPECT_EQ(r.out, c.out);
		// The shell starts the program by its path, so that path is its argument zero here, not
		// the short name.
		check_err(r.err, c.err, bin(me));
	}
}

// An answer is never "allowed" without its output: when writing standard
// output fails (a full device; a file past the size limit), a warning
// names the error and the status is 1. A run with nothing to write is
// not touched.
TEST(VesmarIsPrivileged, LostOutputIsAFailure)
{
	TempDir t;
	struct Sink {
		const char *name;
		std::string path;
		bool device;
	} sinks[] = {
	    {"full device", t / "full", true},
	    {"file past the size limit", t / "file", false},
	};
	if (can_make_devices()) {
		// Made before the loop, so the open() below finds the device in place and its O_CREAT does
		// not make a plain file there.
		ASSERT_EQ(mknod(sinks[0].path.c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
	}
	// The closed and banned runs would end with 1 even if their output arrived; for them it is the
	// warning that proves the loss was noticed. The last run prints nothing and so keeps its 0.
	struct Case {
		std::vector<std::string> args;
		int status;
	} cases[] = {
	    {{"-V"}, 1},
	    {{"-v", "-u", "root", "-p", "open"}, 1},
	    {{"-v", "-u", "root", "-p", "closed"}, 1},
	    {{"-u", "root", "-p", "banned"}, 1},
	    {{"-u", "root", "-p", "open"}, 0},
	};
	for (const Sink &s : sinks) {
		if (s.device && !can_make_devices())
			continue;
		for (const Case &c : cases) {
			SCOPED_TRACE(std::string(s.name) + ": " + join(c.args));
			int fd = open(s.path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
			ASSERT_GE(fd, 0);
			Child how;
			how.fds = {{1, fd}};
			// A limit of 0 makes the first byte written to a plain file fail. It does not apply to
			// a device, so the same setting suits both sinks.
			how.limits = {{RLIMIT_FSIZE, {0, 0}}};
			// Passing the limit raises SIGXFSZ, which by default kills the process. Ignored, it
			// lets write() fail with EFBIG, an error the program can report.
			how.ignore_sigxfsz = true;
			Result r = query(c.args, how);
			close(fd);
			EXPECT_EQ(r.status, c.status);
			if (c.status == 1) {
				EXPECT_TRUE(is_warning(r.err, "Cannot write standard output: " +
				    std::string(strerror(s.device ? ENOSPC : EFBIG)))) << r.err;
			} else {
				EXPECT_EQ(r.err, "");
			}
		}
	}
}

TEST(VesmarIsPrivileged, RunByAnUnprivilegedUser)
{
	if (!is_root())
		GTEST_SKIP() << "needs root, to run as nobody";
	Child as_nobody;
	// env stays unset here, so the runs just below use the shared directory; query() fills in only
	// its own copy.
	as_nobody.unprivileged = true;
	// Root's policy directory serves everyone.
	check_cases({
	    {{"-u", "nobody", "-p", "open"}, 0, "", Err::none},
	    {{"-u", "nobody", "-p", "staff"}, 1, "", Err::none},
	    {{"-u", "root", "-p", "banned"}, 1, "Not privileged.\n", Err::none},
	}, as_nobody);

	// A directory of nobody's own serves nobody, and no one else.
	TempDir t;
	const std::string dir = t / "mine";
	mkdir(dir.c_str(), 0755);
	write_file(dir + "/x.privilege", allow_all);
	// Both the directory and the file in it change hands, so the whole policy belongs to nobody
	// when the two users try it.
	ASSERT_EQ(chown(dir.c_str(), nobody_uid(), nogroup_gid()), 0);
	ASSERT_EQ(chown((dir + "/x.privilege").c_str(), nobody_uid(), nogroup_gid()), 0);
	as_nobody.env = env_with(dir);
	Result r = query({"-u", "root", "-p", "x"}, as_nobody);
	EXPECT_EQ(r.status, 0) << r.err;
	// The same directory and question, now asked by root: the context itself is refused, so the
	// rule that allows everyone is not consulted.
	Child as_root;
	as_root.env = env_with(dir);
	r = query({"-u", "root", "-p", "x"}, as_root);
	EXPECT_EQ(r.status, 1);
	check_err(r.err, Err::no_context, me);
}

// Installed elsewhere, the library finds its bus module in vrax/ beside
// itself.
TEST(VesmarIsPrivileged, BusModuleFoundBesideTheLibrary)
{
	const std::string built = bin(me);
	// Takes the last "/bin/" in the path, so an earlier directory of that name does no harm:
	// /a/bin/b/bin/x gives /a/bin/b/lib.
	const std::string lib = built.substr(0, built.rfind("/bin/")) + "/lib";
	TempDir t;
	for (const char *d : {"/usr", "/usr/bin", "/usr/lib"})
		mkdir((t / d).c_str(), 0755);
	write_file(t / ("usr/bin/" + me), read_file(built), 0755);
	write_file(t / "usr/lib/libvesmar.so.0", read_file(lib + "/libvesmar.so.0"), 0755);
	Child how;
	how.program = t / ("usr/bin/" + me);
	// run() is called directly, so args must begin with argument zero, which query() would have
	// supplied.
	how.args = {me, "-u", "root", "-p", "open", "-s", "not-unique"};
	how.env = env_with(policies().dir(), {"G_MESSAGES_DEBUG=libvesmar"});

	// Without the module, a query with a bus name fails; one without
	// never needs it.
	Result r = run(how);
	EXPECT_EQ(r.status, 1);
	// Looked for in vrax/ beside the library, as the dynamic linker named it.
	EXPECT_NE(r.out.find(t / "usr/bin/../lib/vrax/vesmar-bus.so.0"), std::string::npos) << r.out;
	check_err(r.err, Err::no_answer, me);
	// A copy, so that how keeps its bus name for the run after the module is put in place.
	Child plain = how;
	plain.args = {me, "-u", "root", "-p", "open"};
	EXPECT_EQ(run(plain).status, 0);

	mkdir((t / "usr/lib/vrax").c_str(), 0755);
	write_file(t / "usr/lib/vrax/vesmar-bus.so.0", read_file(lib + "/vrax/vesmar-bus.so.0"), 0755);
	// The same command as before still fails, but now for another reason: the module was loaded
	// and rejected the name itself.
	r = run(how);
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.out.find("not-unique: not a unique bus name"), std::string::npos) << r.out;
	check_err(r.err, Err::no_answer, me);

	// The directory is empty, so no bus can be listening at the path below. ":1.1" is well formed,
	// so the query gets past the name check and fails for want of a bus.
	TempDir none;
	how.args = {me, "-u", "root", "-p", "open", "-s", ":1.1"};
	// The debug variable is left out this time, which is why standard output must be empty.
	how.env = env_with(policies().dir(), {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (none / "x")});
	r = run(how);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "");
	check_err(r.err, Err::no_answer, me);
}

// The program links the policy library, GLib and the C library, and
// nothing of the C++ run time nor of GIO.
TEST(VesmarIsPrivileged, Linkage)
{
	// Compared as sets: the order of linking does not matter, but one library more or less fails.
	EXPECT_EQ(needed_libraries(bin(me)),
	    (std::set<std::string>{"libvesmar.so.0", "libglib-2.0.so.0", "libc.so.6"}));
}

// The sample policy that comes with the library answers as its comments
// say.
TEST(VesmarIsPrivileged, TheSamplePolicy)
{
	TempDir t;
	// Copied into a directory of their own, so the answers below depend on these two files and not
	// on the policies made above.
	for (const char *name : {"reboot.privilege", "restart-service.privilege"})
		write_file(t / name, read_file(std::string(VESMAR_EXAMPLES "/") + name));
	Child how;
	how.env = env_with(t.path());
	// For reboot, daemon is allowed only with the resource test-7, and without it meets no
	// matching rule, hence the silence. nobody is refused by a Deny rule both with and without
	// that resource, hence the message.
	check_cases({
	    {{"-u", "root", "-p", "reboot"}, 0, "", Err::none},
	    {{"-u", "daemon", "-p", "reboot"}, 1, "", Err::none},
	    {{"-u", "daemon", "-p", "reboot", "-r", "test-7"}, 0, "", Err::none},
	    {{"-u", "nobody", "-p", "reboot"}, 1, "Not privileged.\n", Err::none},
	    {{"-u", "nobody", "-p", "reboot", "-r", "test-7"}, 1, "Not privileged.\n", Err::none},
	    {{"-u", "0", "-p", "restart-service", "-r", "nginx"}, 0, "", Err::none},
	    {{"-u", "root", "-p", "restart-service", "-r", "postgresql"}, 1,
		"Not privileged.\n", Err::none},
	}, how);
}

}
