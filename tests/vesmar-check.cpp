// vesmar-check run as a child process over policy files and directories
// made here: its findings and exit status, each checked against what the
// library answers for the same file, asked through vesmar-is-privileged.

#include "runner.h"

#include "libvesmar.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <regex>

#include <gtest/gtest.h>

namespace {

const std::string allow_all = "[Privilege]\nAllowUsers=*\n";
const std::string usage = "usage: vesmar-check [-q] [-d directory] [privilege | file ...]\n";

// Names that neither database of any host holds.
const std::string ghost = "no-such-user-vesmar", ghosts = "no-such-group-vesmar";

std::vector<std::string>
environment(std::vector<std::string> more = {})
{
	std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin"};
	env.insert(env.end(), more.begin(), more.end());
	return env;
}

Result
check(const std::vector<std::string> &words, Child how = {})
{
	if (!how.env)
		how.env = environment();
	return run_built("vesmar-check", "vesmar-check", words, how);
}

// No context: the library refused the policy directory.
constexpr int no_context = -1;

// What the library answers root for privilege over the policy directory
// dir, asked by vesmar-is-privileged: the result code it shows, or
// no_context.
int
asked(const std::string &dir, const std::string &privilege,
    std::optional<std::string> resource = std::nullopt, bool unprivileged = false)
{
	std::vector<std::string> words = {"-v", "-u", "root", "-p", privilege};
	if (resource)
		words.insert(words.end(), {"-r", *resource});
	Child how;
	how.env = environment({"VESMAR_POLICY_DIR=" + dir});
	how.unprivileged = unprivileged;
	Result r = run_built("vesmar-is-privileged", "vesmar-is-privileged", words, how);
	std::smatch m;
	static const std::regex result("\nresult (-?[0-9]+)\n");
	if (std::regex_search(r.out, m, result))
		return std::stoi(m[1]);
	const std::pair<const char *, int> messages[] = {
	    {"Invalid context.\n", RESULT_INVALID_CONTEXT},
	    {"Not privileged.\n", RESULT_NOT_PRIVILEGED},
	    {"No such privilege '", RESULT_NO_SUCH_PRIVILEGE},
	    {"No such user '", RESULT_NO_SUCH_USER},
	};
	for (const auto &[text, code] : messages)
		if (r.out.find(text) != std::string::npos)
			return code;
	if (r.err.find("Cannot get libvesmar context") != std::string::npos)
		return no_context;
	ADD_FAILURE() << "no answer from vesmar-is-privileged:\n" << r.out << r.err;
	return -2;
}

// A policy directory, 0755, with the given files, name to content, each
// 0644; and the other place, outside it, 0777.
class Policy {
public:
	Policy(std::initializer_list<std::pair<std::string, std::string>> files = {})
	{
		// Others may enter, for the runs as nobody.
		chmod(tmp.path().c_str(), 0755);
		mkdir(dir().c_str(), 0755);
		mkdir(elsewhere().c_str(), 0777);
		chmod(elsewhere().c_str(), 0777);
		for (const auto &[name, content] : files)
			add(name, content);
	}
	void add(const std::string &privilege, const std::string &content, mode_t mode = 0644)
	{
		write_file(file(privilege), content, mode);
	}
	std::string dir() const { return tmp / "privileges.d"; }
	std::string elsewhere() const { return tmp / "drafts"; }
	std::string file(const std::string &privilege) const
	{
		return dir() + "/" + privilege + ".privilege";
	}

	TempDir tmp;
};

// s with every %D replaced by dir.
std::string
expand(std::string s, const std::string &dir)
{
	for (size_t i; (i = s.find("%D")) != std::string::npos;)
		s.replace(i, 2, dir);
	return s;
}

// Every malformed file of the library's suite, and the forms it accepts:
// one finding, with its line where the reason has one, and the same
// verdict from the library, with and without a resource.
TEST(VesmarCheck, WhatTheLibraryRefusesIsAnError)
{
	struct Case {
		std::string content, out;  // out: the findings, %D the directory
	} cases[] = {
	    // syntax
	    {"[Privilege\nAllowUsers=*\n", "%D/x.privilege:1: error: Key file contains line "
		"“[Privilege” which is not a key-value pair, group, or comment\n"},
	    {"[Privilege]\nAllowUsers\n", "%D/x.privilege:2: error: Key file contains line "
		"“AllowUsers” which is not a key-value pair, group, or comment\n"},
	    {"AllowUsers=*\n[Privilege]\n",
		"%D/x.privilege:1: error: Key file does not start with a group\n"},
	    {"[Privilege]\n=*\nAllowUsers=*\n", "%D/x.privilege:2: error: Key file contains "
		"line “=*” which is not a key-value pair, group, or comment\n"},
	    {"[Privilege]\nx\x1b\n", "%D/x.privilege:2: error: Key file contains line "
		"“x\\033” which is not a key-value pair, group, or comment\n"},
	    {"[Privilege]\nAllowUsers=*\n[Odd\a]\n",
		"%D/x.privilege:3: error: Invalid group name: Odd\\007\n"},
	    // missing [Privilege]: no line
	    {"", "%D/x.privilege: error: no [Privilege] group\n"},
	    {"# nothing\n", "%D/x.privilege: error: no [Privilege] group\n"},
	    {"[Resource *]\nAllowUsers=*\n", "%D/x.privilege: error: no [Privilege] group\n"},
	    // unknown group
	    {"[privilege]\nAllowUsers=*\n", "%D/x.privilege:1: error: unknown group [privilege]\n"},
	    {"[Privilege]\nAllowUsers=*\n[Extra]\n",
		"%D/x.privilege:3: error: unknown group [Extra]\n"},
	    {"[Privilege]\nAllowUsers=*\n[Resource]\n",
		"%D/x.privilege:3: error: unknown group [Resource]\n"},
	    {"[Privilege]\nAllowUsers=*\n[Resource ]\n",
		"%D/x.privilege:3: error: unknown group [Resource ]\n"},
	    {"[Privilege]\nAllowUsers=*\n[resource x]\n",
		"%D/x.privilege:3: error: unknown group [resource x]\n"},
	    // unknown key
	    {"[Privilege]\nAllowUsers=*\nAllowUser=nobody\n",
		"%D/x.privilege:3: error: [Privilege]: unknown key AllowUser\n"},
	    {"[Privilege]\nAllowUsers=*\nallowusers=x\n",
		"%D/x.privilege:3: error: [Privilege]: unknown key allowusers\n"},
	    {"[Privilege]\nAllowUsers=*\n[Resource x]\nDeny=root\n",
		"%D/x.privilege:4: error: [Resource x]: unknown key Deny\n"},
	    {"[Privilege]\nAllow\x1bUsers=*\n",
		"%D/x.privilege:2: error: [Privilege]: unknown key Allow\\033Users\n"},
	    // a key twice
	    {"[Privilege]\nAllowUsers=*\nDenyUsers=nobody\nDenyUsers=root\n",
		"%D/x.privilege:4: error: key DenyUsers given twice in one group\n"},
	    {"[Privilege]\nAllowUsers=*\nDenyUsers=root\nDenyUsers =nobody\n",
		"%D/x.privilege:4: error: key DenyUsers given twice in one group\n"},
	    // a group twice
	    {"[Privilege]\nDenyUsers=root\nAllowUsers=*\n[Resource x]\n[Privilege]\nDenyUsers=nobody\n",
		"%D/x.privilege:5: error: group [Privilege] given twice\n"},
	    {"[Privilege]\nDenyUsers=root\n[Privilege]\nAllowUsers=*\n",
		"%D/x.privilege:3: error: group [Privilege] given twice\n"},
	    {"[Privilege]\nAllowUsers=*\n[Resource x]\nDenyUsers=root\n[Resource x]\n",
		"%D/x.privilege:5: error: group [Resource x] given twice\n"},
	    // localized
	    {"[Privilege]\nAllowUsers=*\nDenyUsers[de]=root\n",
		"%D/x.privilege:3: error: [Privilege]: unknown key DenyUsers[de]\n"},
	    {"[Privilege]\nAllowUsers=*\nDenyUsers=nobody\nDenyUsers[C]=root\n",
		"%D/x.privilege:4: error: [Privilege]: unknown key DenyUsers[C]\n"},
	    // bad list
	    {"[Privilege]\nAllowUsers=*\nDenyUsers=\\xroot\n", "%D/x.privilege:3: error: "
		"[Privilege] DenyUsers: Key file contains key “DenyUsers” which has a value "
		"that cannot be interpreted.\n"},
	    // not UTF-8, at the line of the first byte that is not
	    {"[Privilege]\nAllowUsers=*\nDenyUsers=r\xf6ot\n",
		"%D/x.privilege:3: error: not UTF-8 text\n"},
	    {"[Privilege]\nAllowUsers=*\n# \xff\n", "%D/x.privilege:3: error: not UTF-8 text\n"},
	    {std::string("[Privilege]\nAllowUsers=*\nDenyUsers=root") + '\0' + "x\n",
		"%D/x.privilege:3: error: not UTF-8 text\n"},
	    {"\n\n[Privilege]\n\xc3", "%D/x.privilege:4: error: not UTF-8 text\n"},

	    // A name in a Deny list that the databases do not resolve: the
	    // library cannot tell whether it names the user, and refuses every
	    // query with an error. A numeric group in a Deny list is looked up
	    // by id, for its members.
	    {"[Privilege]\nAllowUsers=*\nDenyUsers=" + ghost + "\n",
		"%D/x.privilege:3: error: unknown user " + ghost + " in DenyUsers\n"},
	    {"[Privilege]\nAllowUsers=*\nDenyGroups=root;" + ghosts + "\n",
		"%D/x.privilege:3: error: unknown group " + ghosts + " in DenyGroups\n"},
	    {"[Privilege]\nDenyUsers=" + ghost + ";*\nAllowUsers=" + ghost + "\n",
		"%D/x.privilege:2: error: unknown user " + ghost + " in DenyUsers\n"
		"%D/x.privilege:2: warning: * beside other entries in DenyUsers\n"
		"%D/x.privilege:3: warning: unknown user " + ghost + " in AllowUsers\n"},
	    {"[Privilege]\nAllowUsers=*\nDenyGroups=4294967294\n",
		"%D/x.privilege:3: error: unknown group 4294967294 in DenyGroups\n"},
	    {"[Privilege]\nAllowUsers=*\nDenyUsers=4294967294;99999999999999999999999\n"
	     "DenyGroups=99999999999999999999999\n", ""},
	    // What the library accepts, spelled in its other ways.
	    {"[Privilege]\nAllowUsers=*\n", ""},
	    {"# comment\n\n  [Privilege]  \r\n  AllowUsers = nobody ; root ;  \r\n", ""},
	    {"[Privilege]\nAllowUsers=nobody;;root\n", ""},
	    {"[Privilege]\nAllowUsers=\\sroot\n", ""},
	    {"[Resource x]\nDenyUsers=*\n[Privilege]\nAllowUsers=root\n", ""},
	    {"[Privilege]\nAllowUsers=root\n[Resource x]\nAllowUsers=*\n[Resource y]\nAllowUsers=*\n",
		""},
	    {"[Privilege]\nAllowUsers=root\n[Resource x]\nDenyUsers=nobody\nDenyGroups=nogroup\n",
		""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.content);
		Policy p{{"x", c.content}};
		Result r = check({"-q", "-d", p.dir(), "x"});
		EXPECT_EQ(r.out, expand(c.out, p.dir()));
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.status, c.out.empty() ? 0 : 1);
		// An error exactly when the library cannot answer.
		for (const std::optional<std::string> &resource :
		    {std::optional<std::string>(), std::optional<std::string>("x")})
			EXPECT_EQ(asked(p.dir(), "x", resource) == RESULT_ERROR, r.status == 1)
			    << resource.value_or("(no resource)");
	}
}

// What the library refuses before it reads: the file's type, owner, mode
// and size. A file of 64 KiB is still read.
TEST(VesmarCheck, UnsafeFilesAreErrors)
{
	// content with a comment line after it, size bytes in all.
	auto sized = [](const std::string &content, size_t size) {
		return content + "#" + std::string(size - content.size() - 2, 'c') + "\n";
	};
	struct Case {
		const char *name;
		std::function<void(const Policy &p, const std::string &file)> make;
		std::string out;  // %D the directory
		bool needs_root;
		bool device = false;
	} cases[] = {
	    {"group writable", [](const Policy &, const std::string &f) { write_file(f, allow_all, 0664); },
		"%D/x.privilege: error: writable by group or others (mode 0664)\n", false},
	    {"others writable", [](const Policy &, const std::string &f) { write_file(f, allow_all, 0646); },
		"%D/x.privilege: error: writable by group or others (mode 0646)\n", false},
	    {"symbolic link",
		[](const Policy &p, const std::string &f) {
			write_file(p.file("good"), allow_all);
			symlink(p.file("good").c_str(), f.c_str());
		},
		"%D/x.privilege: error: Too many levels of symbolic links\n", false},
	    {"directory", [](const Policy &, const std::string &f) { mkdir(f.c_str(), 0755); },
		"%D/x.privilege: error: not a regular file\n", false},
	    {"fifo", [](const Policy &, const std::string &f) { mkfifo(f.c_str(), 0644); },
		"%D/x.privilege: error: not a regular file\n", false},
	    {"character device",
		[](const Policy &, const std::string &f) {
			mknod(f.c_str(), S_IFCHR | 0644, makedev(1, 5));
		},
		"%D/x.privilege: error: not a regular file\n", true, true},
	    {"owned by nobody",
		[](const Policy &, const std::string &f) {
			write_file(f, allow_all);
			chown(f.c_str(), nobody_uid(), nogroup_gid());
		},
		"%D/x.privilege: error: owned by uid " + std::to_string(nobody_uid()) +
		    ", neither root nor the effective user\n",
		true},
	    {"64 KiB and a byte",
		[&](const Policy &, const std::string &f) { write_file(f, sized(allow_all, 65537)); },
		"%D/x.privilege: error: too large (65537 bytes, at most 65536)\n", false},
	    {"sparse, 3 GiB",
		[](const Policy &, const std::string &f) {
			write_file(f, allow_all);
			truncate(f.c_str(), off_t(3) << 30);
		},
		"%D/x.privilege: error: too large (3221225472 bytes, at most 65536)\n", false},
	    {"64 KiB", [&](const Policy &, const std::string &f) { write_file(f, sized(allow_all, 65536)); },
		"", false},
	    {"read-only, executable",
		[](const Policy &, const std::string &f) { write_file(f, allow_all, 0555); }, "",
		false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		if ((c.needs_root && !is_root()) || (c.device && !can_make_devices()))
			continue;
		Policy p;
		c.make(p, p.file("x"));
		Result r = check({"-q", "-d", p.dir(), "x"});
		EXPECT_EQ(r.out, expand(c.out, p.dir()));
		EXPECT_EQ(r.status, c.out.empty() ? 0 : 1);
		EXPECT_EQ(asked(p.dir(), "x") == RESULT_ERROR, r.status == 1);
	}
}

// The directory, its owner and mode as the library checks them, whichever
// way it is named; the library gives no context where vesmar-check finds
// an error.
TEST(VesmarCheck, ThePolicyDirectory)
{
	TempDir t;
	write_file(t / "file", "");
	struct Case {
		std::string name;
		mode_t mode;  // 0: none made
		std::string out;  // %D the directory
		bool needs_root;
	} cases[] = {
	    {"good", 0755, "", false},
	    {"private", 0700, "", false},
	    {"searchable", 0711, "", false},
	    {"link", 0, "", false},
	    {"good/", 0, "", false},
	    {"missing", 0, "%D: error: No such file or directory\n", false},
	    {"file", 0, "%D: error: Not a directory\n", false},
	    {"g-writable", 0775, "%D: error: writable by group or others\n", false},
	    {"sticky-o-writable", 01777, "%D: error: writable by group or others\n", false},
	    {"nobodys", 0755, "%D: error: owned by neither root nor the effective user\n", true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		if (c.needs_root && !is_root())
			continue;
		const std::string dir = t / c.name;
		if (c.mode != 0) {
			mkdir(dir.c_str(), 0700);
			chmod(dir.c_str(), c.mode);
			write_file(dir + "/x.privilege", allow_all);
		}
		if (c.name == "link")
			symlink("good", dir.c_str());
		if (c.name == "nobodys")
			chown(dir.c_str(), nobody_uid(), nogroup_gid());
		Result r = check({"-d", dir});
		const std::string findings = expand(c.out, dir);
		int files = c.out.empty() ? 1 : c.name == "missing" || c.name == "file" ? 0 : 1;
		EXPECT_EQ(r.out, findings + std::to_string(files) + " file" + (files == 1 ? "" : "s") +
		    " checked: " + (c.out.empty() ? "0 errors" : "1 error") + ", 0 warnings\n");
		EXPECT_EQ(r.status, c.out.empty() ? 0 : 1);
		int answer = asked(dir, "x");
		EXPECT_EQ(answer == no_context, r.status == 1) << answer;
	}

	// The library's directory, unless -d names another; a privilege named
	// checks the directory too, a file elsewhere does not.
	Policy p{{"x", allow_all}};
	chmod(p.dir().c_str(), 0775);
	Child how;
	how.env = environment({"VESMAR_POLICY_DIR=" + p.dir()});
	const std::string unsafe = p.dir() + ": error: writable by group or others\n";
	Result r = check({"-q"}, how);
	EXPECT_EQ(r.out, unsafe);
	EXPECT_EQ(r.status, 1);
	r = check({"-q", "x"}, how);
	EXPECT_EQ(r.out, unsafe);
	EXPECT_EQ(r.status, 1);
	r = check({"-q", "-d", t / "good", "x"}, how);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.status, 0);
	r = check({"-q", p.file("x")}, how);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.status, 0);
	r = check({"-q", p.file("x"), "x"}, how);
	EXPECT_EQ(r.out, unsafe);
	EXPECT_EQ(r.status, 1);
}

// A file whose name no valid privilege name gives is never consulted: the
// library answers "no such privilege" for the name, whatever the file
// allows. Files not named *.privilege are not policy files.
TEST(VesmarCheck, FileNamesThatNoPrivilegeGives)
{
	const std::string longest(245, 'a');
	Policy p{{"-x", allow_all}, {".x", allow_all}, {"x y", allow_all}, {"", allow_all},
		 {"ä", allow_all}, {"x\n", allow_all}, {"x", allow_all}, {longest, allow_all}};
	write_file(p.dir() + "/x.privilege~", "junk");
	write_file(p.dir() + "/README", "junk");
	const std::string never = ".privilege: error: not named for a valid privilege "
	    "(PRIVILEGE.privilege), so never consulted\n";
	Result r = check({"-d", p.dir()});
	// By name: "-x" < "" < ".x" < "aa…" < "x\n" < "x y" < "x" < "ä".
	EXPECT_EQ(r.out, p.dir() + "/-x" + never + p.dir() + "/" + never + p.dir() + "/.x" +
	    never + p.dir() + "/x\\n" + never + p.dir() + "/x y" + never + p.dir() + "/ä" + never +
	    "8 files checked: 6 errors, 0 warnings\n");
	EXPECT_EQ(r.status, 1);
	for (const char *name : {"-x", ".x", "x y", "", "ä", "x\n"}) {
		SCOPED_TRACE(name);
		EXPECT_EQ(asked(p.dir(), name), RESULT_NO_SUCH_PRIVILEGE);
	}
	EXPECT_EQ(asked(p.dir(), "x"), RESULT_OK);
	EXPECT_EQ(asked(p.dir(), longest), RESULT_OK);

	// Named on the command line, as privileges and as files.
	write_file(p.elsewhere() + "/draft", allow_all);
	write_file(p.elsewhere() + "/new.privilege", allow_all);
	struct Case {
		std::vector<std::string> words;
		std::string out;  // %D the directory, %E the other place
		int status;
	} cases[] = {
	    {{"x"}, "", 0},
	    {{longest}, "", 0},
	    {{"absent"}, "%D/absent.privilege: error: No such file or directory\n", 1},
	    {{"--", "-x"}, "-x: error: not a valid privilege name\n", 1},
	    {{"../x"}, "../x: error: not named for a valid privilege (PRIVILEGE.privilege), so "
		"never consulted\n../x: error: No such file or directory\n", 1},
	    {{"x.privilege"}, "%D/x.privilege.privilege: error: No such file or directory\n", 1},
	    {{"x\n"}, "x\\n: error: not a valid privilege name\n", 1},
	    {{""}, ": error: not a valid privilege name\n", 1},
	    {{"%E/new.privilege"}, "", 0},
	    {{"%E/draft"}, "%E/draft: error: not named for a valid privilege "
		"(PRIVILEGE.privilege), so never consulted\n", 1},
	    {{"%D/-x.privilege"}, "%D/-x" + never, 1},
	    {{"%D/x.privilege"}, "", 0},
	    {{"%E/missing.privilege"}, "%E/missing.privilege: error: No such file or directory\n", 1},
	};
	for (const Case &c : cases) {
		Child how;
		how.cwd = p.dir();
		std::vector<std::string> words = {"-q", "-d", p.dir()};
		for (const std::string &w : c.words)
			words.push_back(expand(std::regex_replace(w, std::regex("%E"), p.elsewhere()),
			    p.dir()));
		SCOPED_TRACE(join(words));
		Result r = check(words, how);
		EXPECT_EQ(r.out, expand(std::regex_replace(c.out, std::regex("%E"), p.elsewhere()),
		    p.dir()));
		EXPECT_EQ(r.status, c.status);
	}
}

// Valid files with what is probably wrong in them: a warning each, status
// 0, and the library answers from them.
TEST(VesmarCheck, WarningsForWhatIsValidButProbablyWrong)
{
	ASSERT_EQ(getpwnam(ghost.c_str()), nullptr);
	ASSERT_EQ(getgrnam(ghosts.c_str()), nullptr);
	for (const char *name : {"root", "nobody", "daemon"})
		ASSERT_NE(getpwnam(name), nullptr) << name;
	for (const char *name : {"root", "nogroup", "daemon"})
		ASSERT_NE(getgrnam(name), nullptr) << name;
	struct Case {
		std::string content, out;  // out: the findings, %F the file
	} cases[] = {
	    // Names the databases know, and numbers, which are ids.
	    {"[Privilege]\nAllowUsers=root;nobody;daemon;0;65534;99999999999999999999999\n"
	     "AllowGroups=root;nogroup;daemon;0;4294967296\nDenyUsers=007\nDenyGroups=1\n", ""},
	    {"[Privilege]\nAllowUsers=root ; " + ghost + "\n",
		"%F:2: warning: unknown user " + ghost + " in AllowUsers\n"},
	    {"[Privilege]\n\n# Groups.\nAllowGroups=" + ghosts + ";root\n",
		"%F:4: warning: unknown group " + ghosts + " in AllowGroups\n"},
	    // A group's name in a list of users, a user's in a list of groups.
	    {"[Privilege]\nAllowUsers=nogroup\n", "%F:2: warning: unknown user nogroup in AllowUsers\n"},
	    {"[Privilege]\nAllowGroups=nobody\n",
		"%F:2: warning: unknown group nobody in AllowGroups\n"},
	    {"[Privilege]\nAllowUsers=-0;0x0\n", "%F:2: warning: unknown user -0 in AllowUsers\n"
		"%F:2: warning: unknown user 0x0 in AllowUsers\n"},
	    {"[Privilege]\nAllowUsers=ro\x01ot\n",
		"%F:2: warning: unknown user ro\\001ot in AllowUsers\n"},
	    // Line and paragraph separators, and the bidirectional controls,
	    // which a reader may take for the end of a line or to reorder one.
	    {"[Privilege]\nAllowUsers=a\u2028b\u2029c\u202ed\u2069\n",
		"%F:2: warning: unknown user a\\342\\200\\250b\\342\\200\\251c\\342\\200\\256d"
		"\\342\\201\\251 in AllowUsers\n"},
	    // '*' beside other entries, once for each list.
	    {"[Privilege]\nAllowUsers=*\nDenyGroups=*;;\n", ""},
	    {"[Privilege]\nAllowUsers=root;*\n", "%F:2: warning: * beside other entries in AllowUsers\n"},
	    {"[Privilege]\nDenyGroups=*;*;*\n", "%F:2: warning: * beside other entries in DenyGroups\n"},
	    // A pattern that an earlier one covers, in line order whatever the
	    // order of the groups.
	    {"[Privilege]\n[Resource *]\n[Resource /srv/*]\n[Resource x]\n",
		"%F:3: warning: [Resource /srv/*] never decides: the earlier [Resource *] matches "
		"all it matches\n"
		"%F:4: warning: [Resource x] never decides: the earlier [Resource *] matches all "
		"it matches\n"},
	    {"[Resource /srv/*]\n[Resource /srv/secret/*]\nAllowUsers=" + ghost + "\n[Privilege]\n"
	     "AllowUsers=*;root\n",
		"%F:2: warning: [Resource /srv/secret/*] never decides: the earlier "
		"[Resource /srv/*] matches all it matches\n"
		"%F:3: warning: unknown user " + ghost + " in AllowUsers\n"
		"%F:5: warning: * beside other entries in AllowUsers\n"},
	    {"[Privilege]\n[Resource disk?]\n[Resource disk1]\n",
		"%F:3: warning: [Resource disk1] never decides: the earlier [Resource disk?] "
		"matches all it matches\n"},
	    {"[Privilege]\n[Resource ?]\n[Resource ä]\n",
		"%F:3: warning: [Resource ä] never decides: the earlier [Resource ?] matches all "
		"it matches\n"},
	    {"[Privilege]\n[Resource a*]\n[Resource a?]\n[Resource ab*c]\n",
		"%F:3: warning: [Resource a?] never decides: the earlier [Resource a*] matches "
		"all it matches\n"
		"%F:4: warning: [Resource ab*c] never decides: the earlier [Resource a*] matches "
		"all it matches\n"},
	    {"[Privilege]\n[Resource *.log]\n[Resource a*b.log]\n",
		"%F:3: warning: [Resource a*b.log] never decides: the earlier [Resource *.log] "
		"matches all it matches\n"},
	    {"[Privilege]\n[Resource *b*]\n[Resource a?b?*]\n",
		"%F:3: warning: [Resource a?b?*] never decides: the earlier [Resource *b*] "
		"matches all it matches\n"},
	    // Patterns that each decide for something.
	    {"[Privilege]\n[Resource a?]\n[Resource a*]\n", ""},
	    {"[Privilege]\n[Resource /srv/secret/*]\n[Resource /srv/*]\n", ""},
	    {"[Privilege]\n[Resource x*]\n[Resource *x]\n", ""},
	    {"[Privilege]\n[Resource ab]\n[Resource a?]\n", ""},
	    {"[Privilege]\n[Resource ??]\n[Resource ä]\n", ""},
	    {"[Privilege]\n[Resource ?]\n[Resource ää]\n", ""},
	    {"[Privilege]\n[Resource a*b]\n[Resource a*]\n", ""},
	    {"[Privilege]\n[Resource ?*]\n[Resource *]\n", ""},
	    {"[Privilege]\n[Resource x]\n[Resource X]\n", ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.content);
		Policy p{{"x", c.content}};
		Result r = check({"-q", "-d", p.dir(), "x"});
		EXPECT_EQ(r.out, std::regex_replace(c.out, std::regex("%F"), p.file("x")));
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.status, 0);
		int answer = asked(p.dir(), "x");
		EXPECT_TRUE(answer == RESULT_OK || answer == RESULT_NOT_PRIVILEGED) << answer;
	}
}

// Findings in the order of the files, each file's in the order of its
// lines; the summary counts them; -q leaves it out.
TEST(VesmarCheck, OutputAndStatus)
{
	Policy p{{"a", "[Privilege]\nAllowUsers=" + ghost + "\nDenyUsers=*;root\n"},
		 {"b", "[Privilege]\nAllowUser=root\n"},
		 {"c", allow_all}};
	const std::string a = p.file("a") + ":2: warning: unknown user " + ghost +
	    " in AllowUsers\n" + p.file("a") + ":3: warning: * beside other entries in DenyUsers\n";
	const std::string b = p.file("b") + ":2: error: [Privilege]: unknown key AllowUser\n";
	struct Case {
		std::vector<std::string> words;
		int status;
		std::string out, err;
	} cases[] = {
	    {{"-d", p.dir()}, 1, a + b + "3 files checked: 1 error, 2 warnings\n", ""},
	    {{"-q", "-d", p.dir()}, 1, a + b, ""},
	    {{"-d", p.dir(), "c", "b", "a"}, 1, b + a + "3 files checked: 1 error, 2 warnings\n", ""},
	    {{"-d", p.dir(), "c"}, 0, "1 file checked: 0 errors, 0 warnings\n", ""},
	    {{"-d", p.dir(), "c", "c"}, 0, "2 files checked: 0 errors, 0 warnings\n", ""},
	    {{"-q", "-d", p.dir(), "c"}, 0, "", ""},
	    {{"-d", p.dir(), "--", "a"}, 0, a + "1 file checked: 0 errors, 2 warnings\n", ""},
	    {{"-qd", p.dir(), "b"}, 1, b, ""},
	    // Options come before the operands.
	    {{"-d", p.dir(), "c", "-q"}, 1,
		"-q: error: not a valid privilege name\n2 files checked: 1 error, 0 warnings\n", ""},
	    {{"-x"}, 2, "", "vesmar-check: invalid option -- 'x'\n" + usage},
	    {{"-d"}, 2, "", "vesmar-check: option requires an argument -- 'd'\n" + usage},
	    {{"-q", "-h", "c"}, 2, "", "vesmar-check: invalid option -- 'h'\n" + usage},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(join(c.words));
		Result r = check(c.words);
		EXPECT_EQ(r.status, c.status);
		EXPECT_EQ(r.out, c.out);
		EXPECT_EQ(r.err, c.err);
	}

	// A file name with a newline is escaped, so that each finding stays
	// one line.
	TempDir t;
	const std::string odd = t / "a\nb.privilege";
	write_file(odd, "[Privilege]\nx\n");
	Result r = check({"-q", odd});
	EXPECT_EQ(r.out, t.path() + "/a\\nb.privilege: error: not named for a valid privilege "
	    "(PRIVILEGE.privilege), so never consulted\n" + t.path() + "/a\\nb.privilege:2: error: "
	    "Key file contains line “x” which is not a key-value pair, group, or comment\n");
	EXPECT_EQ(r.status, 1);
}

// Findings that are lost are not a clean check: output to a file past the
// size limit fails, whatever the files hold.
TEST(VesmarCheck, LostOutputIsAFailure)
{
	Policy p{{"c", allow_all}, {"b", "[Privilege]\nAllowUser=root\n"}};
	for (const char *privilege : {"c", "b"}) {
		SCOPED_TRACE(privilege);
		int fd = open((p.tmp / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
		ASSERT_GE(fd, 0);
		Child how;
		how.fds = {{1, fd}};
		how.limits = {{RLIMIT_FSIZE, {0, 0}}};
		how.ignore_sigxfsz = true;
		Result r = check({"-d", p.dir(), privilege}, how);
		close(fd);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, "vesmar-check: cannot write standard output: " +
		    std::string(strerror(EFBIG)) + "\n");
	}
}

// Owner and mode are judged for the user who runs vesmar-check, as the
// library judges them for the program that asks.
TEST(VesmarCheck, RunByAnUnprivilegedUser)
{
	if (!is_root())
		GTEST_SKIP() << "needs root, to give files away and to run as nobody";
	Policy p{{"roots", allow_all}, {"nobodys", allow_all}, {"daemons", allow_all}};
	ASSERT_EQ(chown(p.file("nobodys").c_str(), nobody_uid(), nogroup_gid()), 0);
	const passwd *daemon = getpwnam("daemon");
	ASSERT_NE(daemon, nullptr);
	ASSERT_EQ(chown(p.file("daemons").c_str(), daemon->pw_uid, daemon->pw_gid), 0);
	struct Case {
		const char *privilege;
		bool unprivileged;
		std::string out;
	} cases[] = {
	    {"roots", false, ""},
	    {"roots", true, ""},
	    {"nobodys", false, "%D/nobodys.privilege: error: owned by uid " +
		std::to_string(nobody_uid()) + ", neither root nor the effective user\n"},
	    {"nobodys", true, ""},
	    {"daemons", true, "%D/daemons.privilege: error: owned by uid " +
		std::to_string(daemon->pw_uid) + ", neither root nor the effective user\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.privilege) + (c.unprivileged ? " as nobody" : " as root"));
		Child how;
		how.unprivileged = c.unprivileged;
		Result r = check({"-q", "-d", p.dir(), c.privilege}, how);
		EXPECT_EQ(r.out, expand(c.out, p.dir()));
		EXPECT_EQ(r.status, c.out.empty() ? 0 : 1);
		EXPECT_EQ(asked(p.dir(), c.privilege, std::nullopt, c.unprivileged) == RESULT_ERROR,
		    r.status == 1);
	}

	// A directory that others may search but not read serves the library;
	// its privileges are checked by name, and listing it is an error.
	ASSERT_EQ(chmod(p.dir().c_str(), 0711), 0);
	Child as_nobody;
	as_nobody.unprivileged = true;
	Result r = check({"-q", "-d", p.dir(), "roots"}, as_nobody);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(asked(p.dir(), "roots", std::nullopt, true), RESULT_OK);
	r = check({"-d", p.dir()}, as_nobody);
	EXPECT_EQ(r.out, p.dir() + ": error: cannot list: " + strerror(EACCES) +
	    "\n0 files checked: 1 error, 0 warnings\n");
	EXPECT_EQ(r.status, 1);
}

// Loads bash-completion and the completion of vesmar-check from the build's
// share/, as from an installed tree, sets COMP_WORDS, COMP_CWORD, COMP_LINE
// and COMP_POINT from the words $@ (the cursor at the end of the last), calls
// the completion function as bash would, and prints the replies, one a
// line.
const std::string driver = R"sh(
	source /usr/share/bash-completion/bash_completion || exit 70
	__load_completion vesmar-check || exit 71
	# compopt works only while bash itself completes.
	compopt() { :; }
	COMP_WORDS=("$@")
	COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
	COMP_LINE="${COMP_WORDS[*]}"
	COMP_POINT=${#COMP_LINE}
	read -r -a registered <<<"$(complete -p vesmar-check)"
	[[ ${registered[1]} == -F ]] || exit 72
	"${registered[2]}" vesmar-check "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
	printf '%s\n' "${COMPREPLY[@]}"
)sh";

// The replies for the words, sorted, in the directory cwd.
std::vector<std::string>
completed(const std::vector<std::string> &words, const std::string &cwd,
    const std::vector<std::string> &vars)
{
	Child how;
	how.program = "/bin/bash";
	how.args = {"bash", "--norc", "--noprofile", "-c", driver, "vesmar-check"};
	how.args.insert(how.args.end(), words.begin(), words.end());
	how.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + cwd, "LC_ALL=C.UTF-8",
	    "XDG_DATA_DIRS=" VRAX_SHARE_DIR, "BASH_COMPLETION_USER_DIR=" + cwd + "/none"};
	how.env->insert(how.env->end(), vars.begin(), vars.end());
	how.cwd = cwd;
	Result r = run(how);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	std::vector<std::string> replies;
	for (size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1)
		if (end > at)
			replies.push_back(r.out.substr(at, end - at));
	std::sort(replies.begin(), replies.end());
	return replies;
}

// Privilege names from the directory -d names, else VESMAR_POLICY_DIR;
// directories and the policy files they hold.
TEST(VesmarCheck, BashCompletion)
{
	if (access("/usr/share/bash-completion/bash_completion", R_OK) < 0)
		GTEST_SKIP() << "needs Debian's bash-completion";
	Policy p{{"reboot", allow_all}, {"restart", allow_all}, {"shutdown", allow_all},
		 {"-x", allow_all}, {".x", allow_all}};
	write_file(p.dir() + "/README", "");
	Policy other{{"other", allow_all}};
	write_file(p.elsewhere() + "/new.privilege", allow_all);
	write_file(p.elsewhere() + "/notes.txt", "");
	mkdir((p.elsewhere() + "/sub").c_str(), 0755);
	const std::string &policy = p.dir(), drafts = "drafts";
	struct Case {
		std::vector<std::string> words;
		std::vector<std::string> replies;
	} cases[] = {
	    {{"vesmar-check", ""}, {"drafts", "privileges.d", "reboot", "restart", "shutdown"}},
	    {{"vesmar-check", "re"}, {"reboot", "restart"}},
	    {{"vesmar-check", "reboot", "s"}, {"shutdown"}},
	    {{"vesmar-check", "-q", "res"}, {"restart"}},
	    {{"vesmar-check", "-"}, {"-d", "-q"}},
	    {{"vesmar-check", "-q", "-"}, {"-d", "-q"}},
	    {{"vesmar-check", "reboot", "-"}, {}},
	    {{"vesmar-check", "--", "-"}, {}},
	    {{"vesmar-check", "-d", ""}, {"drafts", "privileges.d"}},
	    {{"vesmar-check", "-qd", "dr"}, {"drafts"}},
	    {{"vesmar-check", "-d", other.dir(), ""}, {"drafts", "other", "privileges.d"}},
	    {{"vesmar-check", "-d", "'" + other.dir() + "'", "o"}, {"other"}},
	    {{"vesmar-check", "-qd" + other.dir(), "-q", "o"}, {"other"}},
	    {{"vesmar-check", "-d", other.dir(), "-d", policy, "sh"}, {"shutdown"}},
	    {{"vesmar-check", "drafts/"}, {"drafts/new.privilege", "drafts/sub"}},
	    {{"vesmar-check", "reboot", "./drafts/n"}, {"./drafts/new.privilege"}},
	    {{"vesmar-check", "privileges.d/re"},
		{"privileges.d/reboot.privilege", "privileges.d/restart.privilege"}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(join(c.words));
		EXPECT_EQ(completed(c.words, p.tmp.path(), {"VESMAR_POLICY_DIR=" + policy}), c.replies);
	}
}

// The program links the C library and GLib alone: the library's reader is
// linked in, not loaded.
TEST(VesmarCheck, Linkage)
{
	EXPECT_EQ(needed_libraries(bin("vesmar-check")),
	    (std::set<std::string>{"libglib-2.0.so.0", "libc.so.6"}));
}

}
