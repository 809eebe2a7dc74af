// libvesmar called directly: policy directories and files made here, real
// users and groups (a system user with a primary and a supplementary group,
// created for the suite when it runs as root), and a private dbus-daemon
// standing in for the system bus.

#include "runner.h"

#include "libvesmar.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include <gio/gio.h>
#include <gtest/gtest.h>

namespace {

struct Answer {
	int result;
	int allowed;
	int second;
	bool reserved_cleared;
};

bool
operator==(const Answer &a, const Answer &b)
{
	return a.result == b.result && a.allowed == b.allowed && a.second == b.second &&
	    a.reserved_cleared == b.reserved_cleared;
}

std::ostream &
operator<<(std::ostream &o, const Answer &a)
{
	return o << "{result " << a.result << ", allowed " << a.allowed << ", second "
		 << a.second << ", reserved " << (a.reserved_cleared ? "cleared" : "kept") << "}";
}

const Answer allowed{RESULT_OK, 1, 0, true};
const Answer refused{RESULT_OK, 0, 0, true};
Answer
code(int result)
{
	return {result, 0, 0, true};
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
	ScopedEnv(const char *name, const std::string &value) : name_(name)
	{
		if (const char *old = getenv(name))
			old_ = old;
		setenv(name, value.c_str(), 1);
	}
	~ScopedEnv()
	{
		if (old_)
			setenv(name_, old_->c_str(), 1);
		else
			unsetenv(name_);
	}

private:
	const char *name_;
	std::optional<std::string> old_;
};

// One query through a fresh context over the policy directory dir, with
// the out-values primed with junk so that the library must set them.
Answer
ask(const std::string &dir, const char *user, const char *privilege,
    const char *resource = nullptr, const char *bus = nullptr)
{
	ScopedEnv env("VESMAR_POLICY_DIR", dir);
	libvesmar_context *ctx = libvesmar_new_context(nullptr);
	if (ctx == nullptr) {
		ADD_FAILURE() << "no context for " << dir << ": " << strerror(errno);
		return {-1, -1, -1, false};
	}
	int is_allowed = 7, second = 7;
	void *reserved = &is_allowed;
	int r = libvesmar_is_uid_allowed_for_privilege(ctx, bus, user, privilege, resource,
	    &is_allowed, &second, &reserved);
	EXPECT_EQ(libvesmar_free_context(ctx), RESULT_OK);
	return {r, is_allowed, second, reserved == nullptr};
}

// A policy directory with the given files, name to content, each 0644.
class Policy {
public:
	Policy(std::initializer_list<std::pair<std::string, std::string>> files = {})
	{
		mkdir(dir().c_str(), 0755);
		for (const auto &[name, content] : files)
			add(name, content);
	}
	void add(const std::string &privilege, const std::string &content, mode_t mode = 0644)
	{
		write_file(file(privilege), content, mode);
	}
	std::string dir() const { return tmp / "privileges.d"; }
	std::string file(const std::string &privilege) const
	{
		return dir() + "/" + privilege + ".privilege";
	}
	Answer ask(const char *user, const char *privilege, const char *resource = nullptr,
	    const char *bus = nullptr) const
	{
		return ::ask(dir(), user, privilege, resource, bus);
	}

	TempDir tmp;
};

std::string
user_name(uid_t uid)
{
	const passwd *pw = getpwuid(uid);
	return pw != nullptr ? pw->pw_name : std::to_string(uid);
}

// Runs an administration command; false when it did not exit 0. Suites
// running side by side may hold the lock on the account files for a
// moment, so a failure is tried again a few times.
bool
admin(const std::vector<std::string> &args, bool report = true)
{
	Child c;
	c.program = args[0];
	c.args = args;
	Result r;
	for (int i = 0; i < 50; i++) {
		r = run(c);
		if (r.status == 0)
			return true;
		usleep(100000);
	}
	if (report)
		ADD_FAILURE() << join(args) << ": " << r.err;
	return false;
}

// The suite's own system user, with a primary group and a supplementary
// group of its own, made when the suite runs as root and removed after it.
struct Accounts : testing::Environment {
	std::string user, primary, supplementary;
	uid_t uid = 0;
	gid_t primary_gid = 0, supplementary_gid = 0;
	bool made = false;

	void SetUp() override
	{
		if (!is_root())
			return;
		std::string n = std::to_string(getpid());
		user = "vesmar-u" + n;
		primary = "vesmar-p" + n;
		supplementary = "vesmar-s" + n;
		if (!admin({"/usr/sbin/groupadd", "--system", primary}) ||
		    !admin({"/usr/sbin/groupadd", "--system", supplementary}) ||
		    !admin({"/usr/sbin/useradd", "--system", "--no-create-home",
			"--home-dir", "/nonexistent", "--shell", "/usr/sbin/nologin", "-g",
			primary, "-G", supplementary, user})) {
			TearDown();
			return;
		}
		uid = getpwnam(user.c_str())->pw_uid;
		primary_gid = getgrnam(primary.c_str())->gr_gid;
		supplementary_gid = getgrnam(supplementary.c_str())->gr_gid;
		made = true;
	}
	void TearDown() override
	{
		if (!is_root() || user.empty())
			return;
		if (getpwnam(user.c_str()) != nullptr)
			admin({"/usr/sbin/userdel", user});
		for (const std::string &g : {supplementary, primary})
			if (getgrnam(g.c_str()) != nullptr)
				admin({"/usr/sbin/groupdel", g});
		user.clear();
	}
};

Accounts *accounts;

#define NEED_ACCOUNTS()                                                            \
	do {                                                                       \
		if (!accounts->made)                                               \
			GTEST_SKIP() << "needs root, to create a user and groups"; \
	} while (0)

const std::string allow_all = "[Privilege]\nAllowUsers=*\n";

TEST(Libvesmar, EveryResultCodeAndTheOutValues)
{
	Policy p{{"open", allow_all},
		 {"closed", "[Privilege]\nAllowUsers=nobody\n"},
		 {"banned", "[Privilege]\nAllowUsers=*\nDenyUsers=root\n"},
		 {"broken", "[Privilege\n"}};
	struct Case {
		const char *user, *privilege;
		Answer want;
	} cases[] = {
	    {"root", "open", allowed},
	    {"root", "closed", refused},
	    {"root", "banned", code(RESULT_NOT_PRIVILEGED)},
	    {"root", "broken", code(RESULT_ERROR)},
	    {"root", "absent", code(RESULT_NO_SUCH_PRIVILEGE)},
	    {"no-such-user-vesmar", "open", code(RESULT_NO_SUCH_USER)},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.user) + " " + c.privilege);
		EXPECT_EQ(p.ask(c.user, c.privilege), c.want);
	}

	int is_allowed = 7, second = 7;
	void *reserved = &second;
	EXPECT_EQ(libvesmar_is_uid_allowed_for_privilege(nullptr, nullptr, "root", "open",
		      nullptr, &is_allowed, &second, &reserved),
	    RESULT_INVALID_CONTEXT);
	EXPECT_EQ(is_allowed, 0);
	EXPECT_EQ(second, 0);
	EXPECT_EQ(reserved, nullptr);

	// Every out-pointer may be null.
	ScopedEnv env("VESMAR_POLICY_DIR", p.dir());
	libvesmar_context *ctx = libvesmar_new_context(nullptr);
	ASSERT_NE(ctx, nullptr);
	EXPECT_EQ(libvesmar_is_uid_allowed_for_privilege(ctx, nullptr, "root", "open", nullptr,
		      nullptr, nullptr, nullptr),
	    RESULT_OK);
	// A context serves many queries.
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(libvesmar_is_uid_allowed_for_privilege(ctx, nullptr, "root", "closed",
			      nullptr, &is_allowed, &second, nullptr),
		    RESULT_OK);
	EXPECT_EQ(libvesmar_free_context(ctx), RESULT_OK);
	EXPECT_EQ(libvesmar_free_context(nullptr), RESULT_INVALID_CONTEXT);
}

TEST(Libvesmar, AllowedByEachIdentity)
{
	NEED_ACCOUNTS();
	const Accounts &a = *accounts;
	const std::string uid = std::to_string(a.uid);
	struct Case {
		std::string rule;
		Answer user, root;  // for the suite's user, and for root
	} cases[] = {
	    {"AllowUsers=" + a.user, allowed, refused},
	    {"AllowUsers=" + uid, allowed, refused},
	    {"AllowUsers=000" + uid, allowed, refused},
	    {"AllowUsers=nobody; " + a.user + " ;", allowed, refused},
	    {"AllowUsers=*", allowed, allowed},
	    {"AllowGroups=" + a.primary, allowed, refused},
	    {"AllowGroups=" + std::to_string(a.primary_gid), allowed, refused},
	    {"AllowGroups=" + a.supplementary, allowed, refused},
	    {"AllowGroups=" + std::to_string(a.supplementary_gid), allowed, refused},
	    {"AllowGroups=*", allowed, allowed},
	    {"AllowGroups=root", refused, allowed},
	    {"AllowUsers=root", refused, allowed},
	    {"AllowUsers=0", refused, allowed},
	    {"AllowUsers=" + uid + "0", refused, refused},
	    {"AllowUsers=99999999999999999999999", refused, refused},
	    {"AllowUsers=", refused, refused},
	    {"AllowUsers=" + a.user.substr(0, a.user.size() - 1), refused, refused},
	    {"AllowGroups=" + a.user, refused, refused},
	    {"AllowUsers=" + a.primary, refused, refused},
	    {"", refused, refused},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.rule);
		Policy p{{"x", "[Privilege]\n" + c.rule + "\n"}};
		EXPECT_EQ(p.ask(a.user.c_str(), "x"), c.user);
		EXPECT_EQ(p.ask(uid.c_str(), "x"), c.user);
		EXPECT_EQ(p.ask("root", "x"), c.root);
	}
}

TEST(Libvesmar, DenyBeatsAllow)
{
	NEED_ACCOUNTS();
	const Accounts &a = *accounts;
	const std::string uid = std::to_string(a.uid);
	const std::string denials[] = {
	    "DenyUsers=" + a.user,
	    "DenyUsers=" + uid,
	    "DenyUsers=*",
	    "DenyGroups=" + a.primary,
	    "DenyGroups=" + std::to_string(a.supplementary_gid),
	    "DenyGroups=" + a.supplementary,
	    "DenyGroups=*",
	};
	for (const std::string &deny : denials)
		for (const std::string &allow : {std::string("AllowUsers=*"), "AllowUsers=" + a.user,
			 "AllowGroups=" + a.supplementary, std::string()}) {
			SCOPED_TRACE(allow + " " + deny);
			Policy p{{"x", "[Privilege]\n" + allow + "\n" + deny + "\n"}};
			EXPECT_EQ(p.ask(a.user.c_str(), "x"), code(RESULT_NOT_PRIVILEGED));
		}
	// A denial of someone else leaves the allowance standing.
	Policy p{{"x", "[Privilege]\nAllowUsers=*\nDenyUsers=root\nDenyGroups=root\n"}};
	EXPECT_EQ(p.ask(a.user.c_str(), "x"), allowed);
	EXPECT_EQ(p.ask("root", "x"), code(RESULT_NOT_PRIVILEGED));
}

TEST(Libvesmar, ResourcePatternsAndTheirFallback)
{
	Policy p{{"svc",
	    "[Privilege]\nAllowUsers=root\n"
	    "[Resource /srv/secret/*]\nDenyUsers=root\n"
	    "[Resource /srv/*]\nAllowUsers=nobody\n"
	    "[Resource disk?]\nDenyUsers=*\n"
	    "[Resource *.log]\nAllowUsers=*\n"
	    "[Resource ä?ö]\nDenyUsers=*\n"
	    "[Resource exact]\nAllowUsers=nobody\n"}};
	struct Case {
		const char *resource;
		Answer want;
	} cases[] = {
	    {nullptr, allowed},                              // [Privilege]
	    {"/srv/secret/key", code(RESULT_NOT_PRIVILEGED)}, // first match wins
	    {"/srv/secret/", code(RESULT_NOT_PRIVILEGED)},
	    {"/srv/secret/a.log", code(RESULT_NOT_PRIVILEGED)},
	    {"/srv/secret", refused},                        // only /srv/*
	    {"/srv/www", refused},
	    {"/srv/", refused},
	    {"/srv", allowed},                               // no match: [Privilege]
	    {"/srvx/secret/key", allowed},
	    {"disk1", code(RESULT_NOT_PRIVILEGED)},
	    {"disk", allowed},
	    {"disk12", allowed},
	    {"a.log", allowed},
	    {".log", allowed},
	    {"a.log.old", allowed},
	    {"äüö", code(RESULT_NOT_PRIVILEGED)},            // '?' takes one character
	    {"äxö", code(RESULT_NOT_PRIVILEGED)},
	    {"äxxö", allowed},
	    {"exact", refused},
	    {"exactly", allowed},
	    {"EXACT", allowed},
	    {"", allowed},
	    {"/srv/\xff\xfe", refused},                      // not UTF-8, matched as bytes
	    {"disk\xff", code(RESULT_NOT_PRIVILEGED)},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.resource != nullptr ? c.resource : "(no resource)");
		EXPECT_EQ(p.ask("root", "svc", c.resource), c.want);
	}

	// Patterns are tried in the order of the file, not by how specific
	// they are.
	Policy q{{"svc", "[Privilege]\n[Resource *]\nAllowUsers=root\n"
			 "[Resource /srv/*]\nDenyUsers=root\n"}};
	EXPECT_EQ(q.ask("root", "svc", "/srv/x"), allowed);
	EXPECT_EQ(q.ask("root", "svc"), refused);
}

TEST(Libvesmar, InvalidPrivilegeNamesNeverReachTheFileSystem)
{
	// Each name would find a file allowing everyone, were it used as a
	// path: "../x" the file x.privilege beside the policy directory.
	Policy p;
	write_file(p.tmp / "x.privilege", allow_all);
	mkdir((p.dir() + "/sub").c_str(), 0755);
	const std::string long_ok(245, 'a'), too_long(246, 'a');
	for (const char *name : {".x", "-x", "..x", "x y", "sub/x", "x*", "x\\y", "ä", "x\n"})
		p.add(name, allow_all);
	p.add(long_ok, allow_all);

	const std::string invalid[] = {"", "../x", ".x", "-x", "..x", "x y", "sub/x", "x*",
	    "x\\y", "ä", "x\n", "/x", too_long};
	for (const std::string &name : invalid) {
		SCOPED_TRACE("'" + name + "'");
		EXPECT_EQ(p.ask("root", name.c_str()), code(RESULT_NO_SUCH_PRIVILEGE));
	}
	EXPECT_EQ(p.ask("root", nullptr), code(RESULT_NO_SUCH_PRIVILEGE));

	for (const char *name : {"a", "Z9", "x.y", "x-y", "x_y", "_x", "9", "x.", "x-"}) {
		SCOPED_TRACE(name);
		EXPECT_EQ(p.ask("root", name), code(RESULT_NO_SUCH_PRIVILEGE));
		p.add(name, allow_all);
		EXPECT_EQ(p.ask("root", name), allowed);
	}
	EXPECT_EQ(p.ask("root", long_ok.c_str()), allowed);
}

TEST(Libvesmar, UsersByNameOrNumericId)
{
	Policy p{{"x", "[Privilege]\nAllowUsers=0\n"}};
	struct Case {
		const char *user;
		Answer want;
	} cases[] = {
	    {"root", allowed},
	    {"0", allowed},
	    {"00", allowed},
	    {"nobody", refused},
	    {"65534", refused},
	    {"", code(RESULT_NO_SUCH_USER)},
	    {"+0", code(RESULT_NO_SUCH_USER)},
	    {"-0", code(RESULT_NO_SUCH_USER)},
	    {" 0", code(RESULT_NO_SUCH_USER)},
	    {"0 ", code(RESULT_NO_SUCH_USER)},
	    {"0x0", code(RESULT_NO_SUCH_USER)},
	    {"Root", code(RESULT_NO_SUCH_USER)},
	    {"4294967296", code(RESULT_NO_SUCH_USER)},     // 2^32 wraps to 0
	    {"18446744073709551616", code(RESULT_NO_SUCH_USER)},
	    {"4294967295", code(RESULT_NO_SUCH_USER)},     // (uid_t)-1
	    {"no-such-user-vesmar", code(RESULT_NO_SUCH_USER)},
	    {nullptr, code(RESULT_NO_SUCH_USER)},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.user != nullptr ? c.user : "(null)");
		EXPECT_EQ(p.ask(c.user, "x"), c.want);
	}
}

// Each question has one answer, asked in a fixed order: context,
// privilege name, user, policy file, bus connection, rules.
TEST(Libvesmar, OrderOfTheChecks)
{
	Policy p{{"broken", "[Privilege]\nAllowUsers=*\nAllowUsers=root\n"},
		 {"denied", "[Privilege]\nDenyUsers=*\n"}};
	TempDir nowhere;
	ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (nowhere / "no-bus"));
	struct Case {
		const char *user, *privilege, *bus;
		int want;
	} cases[] = {
	    {"no-such-user-vesmar", "../x", ":1.1", RESULT_NO_SUCH_PRIVILEGE},
	    {"no-such-user-vesmar", "absent", ":1.1", RESULT_NO_SUCH_USER},
	    {"no-such-user-vesmar", "broken", ":1.1", RESULT_NO_SUCH_USER},
	    {"root", "absent", ":1.1", RESULT_NO_SUCH_PRIVILEGE},
	    {"root", "broken", ":1.1", RESULT_ERROR},
	    {"root", "broken", nullptr, RESULT_ERROR},
	    {"root", "denied", ":1.1", RESULT_ERROR},   // the bus before the rules
	    {"root", "denied", nullptr, RESULT_NOT_PRIVILEGED},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.user) + " " + c.privilege + " " + (c.bus ? c.bus : "-"));
		EXPECT_EQ(p.ask(c.user, c.privilege, nullptr, c.bus), code(c.want));
	}
	int is_allowed = 7;
	EXPECT_EQ(libvesmar_is_uid_allowed_for_privilege(nullptr, ":1.1", "no-such-user-vesmar",
		      "../x", nullptr, &is_allowed, nullptr, nullptr),
	    RESULT_INVALID_CONTEXT);
}

// Every content here would allow root, were it read leniently.
TEST(Libvesmar, MalformedPoliciesFailClosed)
{
	const std::string malformed[] = {
	    "[Privilege\nAllowUsers=*\n",                                  // syntax
	    "[Privilege]\nAllowUsers\n",
	    "AllowUsers=*\n[Privilege]\n",                                 // key before a group
	    "[Privilege]\n=*\nAllowUsers=*\n",
	    "",                                                            // no [Privilege]
	    "# nothing\n",
	    "[Resource *]\nAllowUsers=*\n",
	    "[privilege]\nAllowUsers=*\n",
	    "[Privilege]\nAllowUsers=*\n[Extra]\n",                        // another group
	    "[Privilege]\nAllowUsers=*\n[Resource]\n",
	    "[Privilege]\nAllowUsers=*\n[Resource ]\n",
	    "[Privilege]\nAllowUsers=*\n[resource x]\n",
	    "[Privilege]\nAllowUsers=*\nAllowUser=nobody\n",               // another key
	    "[Privilege]\nAllowUsers=*\nallowusers=x\n",
	    "[Privilege]\nAllowUsers=*\n[Resource x]\nDeny=root\n",
	    "[Privilege]\nAllowUsers=*\nDenyUsers=nobody\nDenyUsers=root\n", // a key twice
	    "[Privilege]\nAllowUsers=*\nDenyUsers=root\nDenyUsers =nobody\n",
	    "[Privilege]\nDenyUsers=root\nAllowUsers=*\n[Resource x]\n[Privilege]\nDenyUsers=nobody\n",
	    "[Privilege]\nDenyUsers=root\n[Privilege]\nAllowUsers=*\n",    // a group twice
	    "[Privilege]\nAllowUsers=*\n[Resource x]\nDenyUsers=root\n[Resource x]\n",
	    "[Privilege]\nAllowUsers=*\nDenyUsers[de]=root\n",             // localized
	    "[Privilege]\nAllowUsers=*\nDenyUsers=nobody\nDenyUsers[C]=root\n",
	    "[Privilege]\nAllowUsers=*\nDenyUsers=\\xroot\n",              // bad escape
	    "[Privilege]\nAllowUsers=*\nDenyUsers=r\xf6ot\n",              // not UTF-8
	    "[Privilege]\nAllowUsers=*\n# \xff\n",
	    std::string("[Privilege]\nAllowUsers=*\nDenyUsers=root") + '\0' + "x\n", // NUL
	};
	for (const std::string &content : malformed) {
		SCOPED_TRACE(content);
		Policy p{{"x", content}};
		EXPECT_EQ(p.ask("root", "x"), code(RESULT_ERROR));
		EXPECT_EQ(p.ask("root", "x", "x"), code(RESULT_ERROR));
	}

	// What the reader does accept, spelled in its other ways.
	const std::string accepted[] = {
	    "[Privilege]\nAllowUsers=*\n",
	    "# comment\n\n  [Privilege]  \r\n  AllowUsers = nobody ; root ;  \r\n",
	    "[Privilege]\nAllowUsers=nobody;;root\n",
	    "[Privilege]\nAllowUsers=\\sroot\n",
	    "[Privilege]\nAllowUsers=root\nDenyUsers=r\\;oot\n",
	    "[Resource x]\nDenyUsers=*\n[Privilege]\nAllowUsers=root\n",
	    "[Privilege]\nAllowUsers=root\n[Resource x]\nAllowUsers=*\n[Resource y]\nAllowUsers=*\n",
	    "[Privilege]\nAllowUsers=root\n[Resource x]\nDenyUsers=nobody\nDenyGroups=nogroup\n",
	};
	for (const std::string &content : accepted) {
		SCOPED_TRACE(content);
		Policy p{{"x", content}};
		EXPECT_EQ(p.ask("root", "x"), allowed);
	}
}

// A file far larger than one read is read whole: a repetition at its end
// is still seen.
TEST(Libvesmar, LargePolicyFiles)
{
	std::string comments;
	while (comments.size() < 300000)
		comments += "# " + std::string(70, 'c') + "\n";
	Policy p{{"big", comments + allow_all},
		 {"big-repeated", allow_all + comments + "[Privilege]\nDenyUsers=root\n"}};
	EXPECT_EQ(p.ask("root", "big"), allowed);
	EXPECT_EQ(p.ask("root", "big-repeated"), code(RESULT_ERROR));
}

TEST(Libvesmar, UnsafePolicyFilesFailClosed)
{
	Policy p{{"good", allow_all}};
	struct Case {
		const char *name;
		std::function<void(const std::string &file)> make;
	} cases[] = {
	    {"group writable", [](const std::string &f) { write_file(f, allow_all, 0664); }},
	    {"others writable", [](const std::string &f) { write_file(f, allow_all, 0646); }},
	    {"symbolic link",
		[&](const std::string &f) { symlink(p.file("good").c_str(), f.c_str()); }},
	    {"dangling link", [](const std::string &f) { symlink("nowhere", f.c_str()); }},
	    {"directory", [](const std::string &f) { mkdir(f.c_str(), 0755); }},
	    {"fifo", [](const std::string &f) { mkfifo(f.c_str(), 0644); }},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		c.make(p.file("x"));
		EXPECT_EQ(p.ask("root", "x"), code(RESULT_ERROR));
		std::string unlinked = p.file("x");
		if (unlink(unlinked.c_str()) < 0)
			rmdir(unlinked.c_str());
	}
	// Written by its owner alone, with any read and execute bits.
	for (mode_t mode : {0600, 0644, 0400, 0755, 0444}) {
		unlink(p.file("x").c_str());
		p.add("x", allow_all, mode);
		EXPECT_EQ(p.ask("root", "x"), allowed) << std::oct << mode;
	}
}

TEST(Libvesmar, PolicyFilesOwnedByRootOrTheEffectiveUser)
{
	if (!is_root())
		GTEST_SKIP() << "needs root, to give files away";
	Policy p{{"root", allow_all}, {"nobody", allow_all}};
	ASSERT_EQ(chown(p.file("nobody").c_str(), nobody_uid(), nogroup_gid()), 0);
	EXPECT_EQ(p.ask("root", "root"), allowed);
	EXPECT_EQ(p.ask("root", "nobody"), code(RESULT_ERROR));

	// As nobody, nobody's file is as good as root's; the directory is
	// root's and others may search it.
	ScopedEnv env("VESMAR_POLICY_DIR", p.dir());
	ASSERT_EQ(chmod(p.tmp.path().c_str(), 0755), 0);
	ASSERT_EQ(seteuid(nobody_uid()), 0);
	libvesmar_context *ctx = libvesmar_new_context(nullptr);
	int is_allowed = 0;
	int as_nobody[2] = {-1, -1};
	if (ctx != nullptr) {
		as_nobody[0] = libvesmar_is_uid_allowed_for_privilege(ctx, nullptr, "root",
		    "nobody", nullptr, &is_allowed, nullptr, nullptr);
		as_nobody[1] = libvesmar_is_uid_allowed_for_privilege(ctx, nullptr, "root",
		    "root", nullptr, &is_allowed, nullptr, nullptr);
		libvesmar_free_context(ctx);
	}
	ASSERT_EQ(seteuid(0), 0);
	ASSERT_NE(ctx, nullptr);
	EXPECT_EQ(as_nobody[0], RESULT_OK);
	EXPECT_EQ(as_nobody[1], RESULT_OK);
	EXPECT_EQ(is_allowed, 1);
}

TEST(Libvesmar, ThePolicyDirectory)
{
	TempDir t;
	write_file(t / "file", "");
	mkdir((t / "good").c_str(), 0755);
	write_file(t / "good/x.privilege", allow_all);
	symlink("good", (t / "link").c_str());
	struct Case {
		std::string dir;
		mode_t mode;  // 0: as made
		int err;      // 0: a context
	} cases[] = {
	    {t / "good", 0, 0},
	    {t / "link", 0, 0},
	    {t / "good/", 0, 0},
	    {t / "missing", 0, ENOENT},
	    {t / "file", 0, ENOTDIR},
	    {t / "file/x", 0, ENOTDIR},
	    {t / "g-writable", 0775, EPERM},
	    {t / "o-writable", 0757, EPERM},
	    {t / "sticky-o-writable", 01777, EPERM},
	    {t / "private", 0700, 0},
	    {t / "searchable", 0711, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.dir);
		if (c.mode != 0) {
			mkdir(c.dir.c_str(), 0700);
			chmod(c.dir.c_str(), c.mode);
		}
		ScopedEnv env("VESMAR_POLICY_DIR", c.dir);
		errno = 0;
		libvesmar_context *ctx = libvesmar_new_context(nullptr);
		EXPECT_EQ(ctx == nullptr ? errno : 0, c.err);
		if (ctx != nullptr)
			libvesmar_free_context(ctx);
	}

	// The directory opened is the one checked: renaming another into its
	// place later changes nothing for a context already made.
	{
		ScopedEnv env("VESMAR_POLICY_DIR", t / "good");
		libvesmar_context *ctx = libvesmar_new_context(nullptr);
		ASSERT_NE(ctx, nullptr);
		ASSERT_EQ(rename((t / "good").c_str(), (t / "moved").c_str()), 0);
		int is_allowed = 0;
		EXPECT_EQ(libvesmar_is_uid_allowed_for_privilege(ctx, nullptr, "root", "x",
			      nullptr, &is_allowed, nullptr, nullptr),
		    RESULT_OK);
		EXPECT_EQ(is_allowed, 1);
		libvesmar_free_context(ctx);
	}

	int reserved = 0;
	errno = 0;
	EXPECT_EQ(libvesmar_new_context(&reserved), nullptr);
	EXPECT_EQ(errno, EINVAL);

	if (is_root()) {
		mkdir((t / "nobodys").c_str(), 0755);
		ASSERT_EQ(chown((t / "nobodys").c_str(), nobody_uid(), nogroup_gid()), 0);
		ScopedEnv env("VESMAR_POLICY_DIR", t / "nobodys");
		errno = 0;
		EXPECT_EQ(libvesmar_new_context(nullptr), nullptr);
		EXPECT_EQ(errno, EPERM);
		// ... but good for nobody.
		ASSERT_EQ(seteuid(nobody_uid()), 0);
		libvesmar_context *ctx = libvesmar_new_context(nullptr);
		ASSERT_EQ(seteuid(0), 0);
		EXPECT_NE(ctx, nullptr);
		libvesmar_free_context(ctx);
	}
}

// In a child after fork: puts the descriptor from at the number to, without
// its close-on-exec flag, whatever numbers the two have.
void
place(int from, int to)
{
	int high = fcntl(from, F_DUPFD, 10);
	if (high < 0 || dup2(high, to) < 0)
		_exit(126);
	close(high);
}

// The words of lines of a tool's output that match pattern, by its first
// group.
std::set<std::string>
matches(const std::vector<std::string> &args, const std::string &pattern)
{
	Child c;
	c.program = args[0];
	c.args = args;
	Result r = run(c);
	EXPECT_EQ(r.status, 0) << join(args) << ": " << r.err;
	std::set<std::string> found;
	std::istringstream in(r.out);
	const std::regex re(pattern);
	for (std::string line; std::getline(in, line);) {
		std::smatch m;
		if (std::regex_search(line, m, re))
			found.insert(m[1]);
	}
	return found;
}

// The library links GLib and the C library alone, the C++ run time and
// GIO not at all; only its bus module links GIO. It exports what its
// header declares, and nothing else.
TEST(Libvesmar, LinkageAndExports)
{
	const std::string lib = VESMAR_LIB_DIR "/libvesmar.so.0.0.0";
	using Set = std::set<std::string>;
	EXPECT_EQ(needed_libraries(lib), (Set{"libglib-2.0.so.0", "libc.so.6"}));
	EXPECT_EQ(matches({"/usr/bin/readelf", "-d", lib}, "\\(SONAME\\).*\\[(.*)\\]"),
	    Set{"libvesmar.so.0"});
	Set module = needed_libraries(VESMAR_LIB_DIR "/vesmar-bus.so.0");
	EXPECT_TRUE(module.count("libgio-2.0.so.0")) << join({module.begin(), module.end()});
	for (const std::string &l : module)
		EXPECT_EQ(l.find("libstdc++"), std::string::npos);

	Set declared;
	const std::regex decl("\nLIBVESMAR_EXPORT[^(]*\\b(\\w+)\\(");
	const std::string header = read_file(VESMAR_HEADER);
	for (std::sregex_iterator i(header.begin(), header.end(), decl), end; i != end; ++i)
		declared.insert((*i)[1]);
	EXPECT_EQ(declared, (Set{"libvesmar_new_context", "libvesmar_is_uid_allowed_for_privilege",
				"libvesmar_free_context"}));
	EXPECT_EQ(exported_symbols(lib), declared);
}

// A private message bus for one test: its own configuration, listening on
// a socket in its own directory, open to every user; stopped with the
// object.
class Bus {
public:
	Bus()
	{
		const std::string config = dir / "bus.conf";
		write_file(config,
		    "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
		    " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
		    "<busconfig>\n"
		    "  <listen>unix:path=" + (dir / "socket") + "</listen>\n"
		    "  <auth>EXTERNAL</auth>\n"
		    "  <policy context=\"default\">\n"
		    "    <allow user=\"*\"/>\n"
		    "    <allow own=\"*\"/>\n"
		    "    <allow send_destination=\"*\"/>\n"
		    "    <allow receive_sender=\"*\"/>\n"
		    "  </policy>\n"
		    "</busconfig>\n");
		int out[2];
		if (pipe2(out, O_CLOEXEC) < 0)
			return;
		pid_ = fork();
		if (pid_ == 0) {
			// Its complaints (it may not raise its descriptor limit) go
			// to a log of its own; it goes too if this process dies.
			prctl(PR_SET_PDEATHSIG, SIGTERM);
			int log = open((dir / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
			place(out[1], 3);
			if (log >= 0)
				place(log, 2);
			execl("/usr/bin/dbus-daemon", "dbus-daemon", "--nofork", "--nosyslog",
			    ("--config-file=" + config).c_str(), "--print-address=3", nullptr);
			_exit(127);
		}
		close(out[1]);
		// The daemon prints its address once it listens.
		char buf[512];
		ssize_t n = pid_ > 0 ? read(out[0], buf, sizeof buf - 1) : -1;
		close(out[0]);
		if (n > 0)
			address_ = std::string(buf, size_t(n)).substr(0, size_t(n) - 1);
	}
	~Bus()
	{
		if (pid_ > 0) {
			kill(pid_, SIGTERM);
			waitpid(pid_, nullptr, 0);
		}
	}
	const std::string &address() const { return address_; }
	std::string log() const { return read_file(dir / "log"); }

private:
	TempDir dir;
	pid_t pid_ = -1;
	std::string address_;
};

const char *self;  // this program, which also serves as a bus client


// A connection to the bus held open by a child process, as the user uid
// when that is not ours, until the object goes.
class Connection {
public:
	Connection(const Bus &bus, uid_t uid, gid_t gid)
	{
		int in[2], out[2];
		if (pipe2(in, O_CLOEXEC) < 0 || pipe2(out, O_CLOEXEC) < 0)
			return;
		std::string ids = std::to_string(uid) + ":" + std::to_string(gid);
		pid_ = fork();
		if (pid_ == 0) {
			prctl(PR_SET_PDEATHSIG, SIGTERM);
			place(in[0], 0);
			place(out[1], 1);
			execl(self, self, "--hold-bus-connection", bus.address().c_str(),
			    ids.c_str(), nullptr);
			_exit(127);
		}
		close(in[0]);
		close(out[1]);
		to_child_ = in[1];
		char buf[256];
		ssize_t n = read(out[0], buf, sizeof buf);
		close(out[0]);
		if (n > 1 && buf[n - 1] == '\n')
			name_ = std::string(buf, size_t(n) - 1);
	}
	~Connection()
	{
		if (to_child_ >= 0)
			close(to_child_);
		if (pid_ > 0)
			waitpid(pid_, nullptr, 0);
	}
	const std::string &name() const { return name_; }

private:
	pid_t pid_ = -1;
	int to_child_ = -1;
	std::string name_;
};

// The other end of Connection: drops to uid:gid when that differs, connects,
// prints its unique name, and holds on until its standard input closes.
int
hold_bus_connection(const char *address, const char *ids)
{
	unsigned uid = 0, gid = 0;
	if (sscanf(ids, "%u:%u", &uid, &gid) != 2)
		return 2;
	if (uid != geteuid() &&
	    (setgroups(0, nullptr) < 0 || setgid(gid) < 0 || setuid(uid) < 0))
		return 3;
	GError *error = nullptr;
	GDBusConnection *c = g_dbus_connection_new_for_address_sync(address,
	    GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
		G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
	    nullptr, nullptr, &error);
	if (c == nullptr) {
		fprintf(stderr, "%s\n", error->message);
		return 4;
	}
	printf("%s\n", g_dbus_connection_get_unique_name(c));
	fflush(stdout);
	char b;
	while (read(0, &b, 1) > 0) {
	}
	return 0;
}

class LibvesmarBus : public testing::Test {
protected:
	void SetUp() override
	{
		if (access("/usr/bin/dbus-daemon", X_OK) < 0)
			GTEST_SKIP() << "needs dbus-daemon (Debian's dbus-daemon)";
		ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start: " << bus.log();
		env.emplace("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
	}

	Bus bus;
	std::optional<ScopedEnv> env;
	Policy p{{"open", allow_all},
		 {"closed", "[Privilege]\nDenyUsers=*\n"},
		 {"none", "[Privilege]\n"},
		 {"root-only", "[Privilege]\nAllowUsers=0\n"}};
};

TEST_F(LibvesmarBus, TheSameUserLetsThePolicyDecide)
{
	const std::string me = user_name(geteuid());
	Connection c(bus, geteuid(), getegid());
	ASSERT_FALSE(c.name().empty());
	ASSERT_EQ(c.name()[0], ':');
	EXPECT_EQ(p.ask(me.c_str(), "open", nullptr, c.name().c_str()), allowed);
	EXPECT_EQ(p.ask(me.c_str(), "none", nullptr, c.name().c_str()), refused);
	EXPECT_EQ(p.ask(me.c_str(), "closed", nullptr, c.name().c_str()),
	    code(RESULT_NOT_PRIVILEGED));
	EXPECT_EQ(p.ask(std::to_string(geteuid()).c_str(), "open", "r", c.name().c_str()),
	    allowed);
}

TEST_F(LibvesmarBus, AnotherUsersConnectionIsRefused)
{
	if (!is_root())
		GTEST_SKIP() << "needs root, to connect as another user";
	Connection nobody(bus, nobody_uid(), nogroup_gid());
	ASSERT_FALSE(nobody.name().empty());
	const char *name = nobody.name().c_str();
	EXPECT_EQ(p.ask("root", "open", nullptr, name), code(RESULT_NOT_PRIVILEGED));
	EXPECT_EQ(p.ask("root", "root-only", nullptr, name), code(RESULT_NOT_PRIVILEGED));
	EXPECT_EQ(p.ask("0", "open", "r", name), code(RESULT_NOT_PRIVILEGED));
	EXPECT_EQ(p.ask("nobody", "open", nullptr, name), allowed);
	EXPECT_EQ(p.ask("nobody", "root-only", nullptr, name), refused);
	// The checks before the bus still come first.
	EXPECT_EQ(p.ask("root", "absent", nullptr, name), code(RESULT_NO_SUCH_PRIVILEGE));
	EXPECT_EQ(p.ask("no-such-user-vesmar", "open", nullptr, name),
	    code(RESULT_NO_SUCH_USER));
}

TEST_F(LibvesmarBus, NamesTheBusDoesNotKnow)
{
	const std::string me = user_name(geteuid());
	for (const std::string &name : {std::string(":1.99999"),
		 std::string("org.freedesktop.DBus"), std::string("org.example.Nobody"),
		 std::string(""), std::string(":"), std::string("not a name")}) {
		SCOPED_TRACE(name);
		EXPECT_EQ(p.ask(me.c_str(), "open", nullptr, name.c_str()), code(RESULT_ERROR));
	}
}

TEST(LibvesmarNoBus, AnUnreachableBusIsAnError)
{
	Policy p{{"open", allow_all}};
	TempDir t;
	write_file(t / "not-a-socket", "");
	for (const std::string &address : {"unix:path=" + (t / "none"),
		 "unix:path=" + (t / "not-a-socket"), std::string("nonsense:")}) {
		SCOPED_TRACE(address);
		ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", address);
		EXPECT_EQ(p.ask("root", "open", nullptr, ":1.1"), code(RESULT_ERROR));
		EXPECT_EQ(p.ask("root", "open"), allowed);
	}
}

}

int
main(int argc, char **argv)
{
	if (argc == 4 && strcmp(argv[1], "--hold-bus-connection") == 0)
		_exit(hold_bus_connection(argv[2], argv[3]));
	self = "/proc/self/exe";
	static char path[4096];
	ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
	if (n > 0)
		self = path;
	testing::InitGoogleTest(&argc, argv);
	accounts = new Accounts;
	testing::AddGlobalTestEnvironment(accounts);
	return RUN_ALL_TESTS();
}
