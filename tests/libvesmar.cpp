// libvesmar called directly, and from child processes that are this
// program run with --ask: policy directories and files made here, the
// suite's own users and groups (in a private mount namespace, over copies
// of the account files), and a private dbus-daemon standing in for the
// system bus.

#include "fusemount.h"
#include "runner.h"

#include "libvesmar.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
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

// One query through a fresh context over the policy directory that
// VESMAR_POLICY_DIR names, with the out-values primed with junk so that the
// library must set them; result -1 when there is no context.
Answer
ask_here(const char *user, const char *privilege, const char *resource, const char *bus)
{
	libvesmar_context *ctx = libvesmar_new_context(nullptr);
	if (ctx == nullptr)
		return {-1, -1, -1, false};
	int is_allowed = 7, second = 7;
	void *reserved = &is_allowed;
	int r = libvesmar_is_uid_allowed_for_privilege(ctx, bus, user, privilege, resource,
	    &is_allowed, &second, &reserved);
	if (libvesmar_free_context(ctx) != RESULT_OK)
		return {-1, -1, -1, false};
	return {r, is_allowed, second, reserved == nullptr};
}

// The same, over the policy directory dir.
Answer
ask(const std::string &dir, const char *user, const char *privilege,
    const char *resource = nullptr, const char *bus = nullptr)
{
	ScopedEnv env("VESMAR_POLICY_DIR", dir);
	Answer a = ask_here(user, privilege, resource, bus);
	if (a.result == -1)
		ADD_FAILURE() << "no context for " << dir << ": " << strerror(errno);
	return a;
}

// The library's debug messages while the object lives.
class Reasons {
public:
	Reasons() : id_(g_log_set_handler("libvesmar", G_LOG_LEVEL_DEBUG, collect, &messages_)) {}
	~Reasons() { g_log_remove_handler("libvesmar", id_); }
	const std::vector<std::string> &messages() const { return messages_; }
	std::string text() const
	{
		std::string t;
		for (const std::string &m : messages_)
			t += m + "\n";
		return t;
	}

private:
	static void collect(const gchar *, GLogLevelFlags, const gchar *message, gpointer to)
	{
		static_cast<std::vector<std::string> *>(to)->push_back(message);
	}
	guint id_;
	std::vector<std::string> messages_;
};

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

const char *self;  // this program, which also asks as a child and is a bus client

// The suite's own users and groups, which the host never sees: copies of
// the account files, with the suite's entries added, that a child process
// sees in place of /etc/passwd, /etc/group, /etc/shadow and /etc/gshadow,
// bind-mounted there in a private mount namespace, and the suite's own
// nsswitch.conf over the host's, so that no answer depends on the host's
// name services ("files" alone, unless a test names another stack). The
// test name service libnss_vsmtest.so.2 is found on LD_LIBRARY_PATH.
class Accounts {
public:
	// The suite's user, with a primary group and a supplementary one.
	static constexpr const char *user = "vesmar-user";
	static constexpr const char *primary = "vesmar-primary";
	static constexpr const char *extra = "vesmar-extra";
	static constexpr uid_t uid = 47101;
	static constexpr gid_t primary_gid = 47101, extra_gid = 47102;

	// Copies of the host's users and groups, their passwords locked.
	Accounts()
	{
		write_file(file("passwd"), read_file("/etc/passwd"));
		write_file(file("group"), read_file("/etc/group"));
		write_file(file("shadow"), locked(read_file("/etc/passwd"), ":*:::::::\n"), 0600);
		write_file(file("gshadow"), locked(read_file("/etc/group"), ":*::\n"), 0600);
		add_group(primary, primary_gid);
		add_group(extra, extra_gid, user);
		add_user(user, uid, primary_gid);
		use_services("files");
	}
	// The services of the user and group databases, in nsswitch.conf's
	// words, such as "files systemd".
	void use_services(const std::string &services)
	{
		write_file(file("nsswitch.conf"), "passwd: " + services + "\ngroup: " + services +
		    "\nshadow: files\ngshadow: files\n");
	}
	void add_user(const std::string &name, uid_t u, gid_t g)
	{
		append("passwd", name + ":x:" + std::to_string(u) + ":" + std::to_string(g) +
		    "::/nonexistent:/usr/sbin/nologin\n");
		append("shadow", name + ":*:::::::\n");
	}
	void add_group(const std::string &name, gid_t g, const std::string &members = "")
	{
		append("group", name + ":x:" + std::to_string(g) + ":" + members + "\n");
		append("gshadow", name + ":*::" + members + "\n");
	}
	std::string file(const std::string &name) const { return dir / name; }

	// c as it runs over these files: in a mount namespace of its own,
	// where a mount that fails ends it before it starts.
	Child over(const Child &c) const
	{
		std::string script = "set -e\n";
		for (const char *f : {"passwd", "group", "shadow", "gshadow", "nsswitch.conf"})
			script += "/bin/mount --bind '" + file(f) + "' /etc/" + f + "\n";
		// A running nscd would answer from the host's databases.
		script += "for d in /run/nscd /var/run/nscd; do [ ! -d $d ] || "
		    "/bin/mount -t tmpfs none $d; done\n";
		script += "exec \"$0\" \"$@\"\n";
		Child w = c;
		if (!w.env)
			w.env = std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin"};
		w.env->push_back("LD_LIBRARY_PATH=" VESMAR_NSS_DIR);
		w.args = private_mounts(nullptr);
		w.program = w.args[0];
		w.args.insert(w.args.end(), {"/bin/sh", "-c", script, c.program});
		w.args.insert(w.args.end(), c.args.begin() + 1, c.args.end());
		return w;
	}

	// Whether children can run over the copies: as root, with mount(8) (in
	// /bin, where a system without merged /usr has it), in a private
	// mount namespace, and with the suite's ids free on this host.
	static bool usable()
	{
		return is_root() && access("/bin/mount", X_OK) == 0 &&
		    !private_mounts(nullptr).empty() &&
		    getpwuid(uid) == nullptr && getgrgid(primary_gid) == nullptr &&
		    getgrgid(extra_gid) == nullptr && getpwnam(user) == nullptr;
	}

private:
	// An entry with a locked password for every name of an account file.
	static std::string locked(const std::string &accounts, const std::string &rest)
	{
		std::string out;
		std::istringstream in(accounts);
		for (std::string line; std::getline(in, line);)
			if (size_t colon = line.find(':'); colon != std::string::npos && colon > 0)
				out += line.substr(0, colon) + rest;
		return out;
	}
	void append(const std::string &name, const std::string &line)
	{
		struct stat st;
		mode_t mode = stat(file(name).c_str(), &st) == 0 ? st.st_mode & 07777 : 0644;
		write_file(file(name), read_file(file(name)) + line, mode);
	}

	TempDir dir;
};

#define NEED_ACCOUNTS()                                                                  \
	do {                                                                             \
		if (!Accounts::usable())                                                 \
			GTEST_SKIP() << "needs root, mount(8), a private mount namespace " \
					"and the ids of the suite's accounts free";      \
	} while (0)

// A query made by a child process; absent values are null to the library.
struct Query {
	std::string user, privilege;
	std::optional<std::string> resource = std::nullopt, bus = std::nullopt;
};

// How a child process asks.
struct Asking {
	std::vector<std::string> options;  // --as UID:GID, --chdir DIR
	std::vector<std::string> env;      // beside VESMAR_POLICY_DIR
	std::string cwd;
	const Accounts *accounts = nullptr;  // run over these account files
	int seconds = 60;                    // killed when it takes longer
};

constexpr char absent[] = "-";  // a value the child passes as null

// The answers to queries over the policy directory dir, asked by this
// program run with --ask in a child process, which prints a line
// "answer RESULT ALLOWED SECOND CLEARED" for each. What the child wrote
// goes to *result.
std::vector<Answer>
ask_child(const std::string &dir, const std::vector<Query> &queries, const Asking &how = {},
    Result *result = nullptr)
{
	Child c;
	c.program = self;
	c.args = {self, "--ask"};
	c.args.insert(c.args.end(), how.options.begin(), how.options.end());
	for (const Query &q : queries)
		c.args.insert(c.args.end(), {q.user, q.privilege, q.resource.value_or(absent),
		    q.bus.value_or(absent)});
	c.env = {"PATH=/usr/local/bin:/usr/bin:/bin", "VESMAR_POLICY_DIR=" + dir};
	c.env->insert(c.env->end(), how.env.begin(), how.env.end());
	c.cwd = how.cwd;
	if (how.accounts != nullptr)
		c = how.accounts->over(c);
	Child bounded = c;
	bounded.program = "/usr/bin/timeout";
	bounded.args = {"timeout", "-s", "KILL", std::to_string(how.seconds), c.program};
	bounded.args.insert(bounded.args.end(), c.args.begin() + 1, c.args.end());
	Result r = run(bounded);

	std::vector<Answer> answers;
	std::istringstream out(r.out);
	for (std::string line; std::getline(out, line);) {
		Answer a;
		int cleared;
		if (sscanf(line.c_str(), "answer %d %d %d %d", &a.result, &a.allowed, &a.second,
			&cleared) == 4) {
			a.reserved_cleared = cleared != 0;
			answers.push_back(a);
		}
	}
	if (answers.size() != queries.size())
		ADD_FAILURE() << "the child asking ended with status " << r.status << ", signal "
			      << r.signal << ":\n" << r.out << r.err;
	if (result != nullptr)
		*result = r;
	return answers;
}

// The other end of ask_child: the options, then the queries, four words
// each. It first names the file it loaded libvesmar from.
int
ask_queries(char **argv)
{
	Dl_info info;
	if (dladdr(reinterpret_cast<void *>(&libvesmar_new_context), &info) != 0)
		printf("library %s\n", info.dli_fname);
	for (; argv[0] != nullptr && strncmp(argv[0], "--", 2) == 0; argv += 2) {
		unsigned uid = 0, gid = 0;
		if (argv[1] == nullptr) {
			return 2;
		} else if (strcmp(argv[0], "--as") == 0 && sscanf(argv[1], "%u:%u", &uid, &gid) == 2) {
			if (setgroups(0, nullptr) < 0 || setgid(gid) < 0 || setuid(uid) < 0)
				return 3;
			// Sanitizers still read their own /proc entries at exit.
			prctl(PR_SET_DUMPABLE, 1);
		} else if (strcmp(argv[0], "--chdir") == 0) {
			if (chdir(argv[1]) < 0)
				return 3;
		} else {
			return 2;
		}
	}
	auto value = [](const char *word) { return strcmp(word, absent) == 0 ? nullptr : word; };
	for (; argv[0] && argv[1] && argv[2] && argv[3]; argv += 4) {
		Answer a = ask_here(value(argv[0]), value(argv[1]), value(argv[2]), value(argv[3]));
		printf("answer %d %d %d %d\n", a.result, a.allowed, a.second, a.reserved_cleared);
		fflush(stdout);
	}
	return 0;
}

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
	Accounts a;
	const std::string user = Accounts::user, primary = Accounts::primary,
			  extra = Accounts::extra, uid = std::to_string(Accounts::uid);
	Asking how;
	how.accounts = &a;
	struct Case {
		std::string rule;
		Answer user, root;  // for the suite's user, and for root
	} cases[] = {
	    {"AllowUsers=" + user, allowed, refused},
	    {"AllowUsers=" + uid, allowed, refused},
	    {"AllowUsers=000" + uid, allowed, refused},
	    {"AllowUsers=nobody; " + user + " ;", allowed, refused},
	    {"AllowUsers=*", allowed, allowed},
	    {"AllowGroups=" + primary, allowed, refused},
	    {"AllowGroups=" + std::to_string(Accounts::primary_gid), allowed, refused},
	    {"AllowGroups=" + extra, allowed, refused},
	    {"AllowGroups=" + std::to_string(Accounts::extra_gid), allowed, refused},
	    {"AllowGroups=*", allowed, allowed},
	    {"AllowGroups=root", refused, allowed},
	    {"AllowUsers=root", refused, allowed},
	    {"AllowUsers=0", refused, allowed},
	    {"AllowUsers=" + uid + "0", refused, refused},
	    {"AllowUsers=99999999999999999999999", refused, refused},
	    {"AllowUsers=", refused, refused},
	    {"AllowUsers=" + user.substr(0, user.size() - 1), refused, refused},
	    {"AllowGroups=" + user, refused, refused},
	    {"AllowUsers=" + primary, refused, refused},
	    {"", refused, refused},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.rule);
		Policy p{{"x", "[Privilege]\n" + c.rule + "\n"}};
		EXPECT_EQ(ask_child(p.dir(), {{user, "x"}, {uid, "x"}, {"root", "x"}}, how),
		    (std::vector<Answer>{c.user, c.user, c.root}));
	}
}

TEST(Libvesmar, DenyBeatsAllow)
{
	NEED_ACCOUNTS();
	Accounts a;
	const std::string user = Accounts::user, extra = Accounts::extra;
	Asking how;
	how.accounts = &a;
	const std::string denials[] = {
	    "DenyUsers=" + user,
	    "DenyUsers=" + std::to_string(Accounts::uid),
	    "DenyUsers=*",
	    "DenyGroups=" + std::string(Accounts::primary),
	    "DenyGroups=" + std::to_string(Accounts::extra_gid),
	    "DenyGroups=" + extra,
	    "DenyGroups=*",
	};
	for (const std::string &deny : denials)
		for (const std::string &allow : {std::string("AllowUsers=*"), "AllowUsers=" + user,
			 "AllowGroups=" + extra, std::string()}) {
			SCOPED_TRACE(allow + " " + deny);
			Policy p{{"x", "[Privilege]\n" + allow + "\n" + deny + "\n"}};
			EXPECT_EQ(ask_child(p.dir(), {{user, "x"}}, how),
			    std::vector<Answer>{code(RESULT_NOT_PRIVILEGED)});
		}
	// A denial of someone else leaves the allowance standing.
	Policy p{{"x", "[Privilege]\nAllowUsers=*\nDenyUsers=root\nDenyGroups=root\n"}};
	EXPECT_EQ(ask_child(p.dir(), {{user, "x"}, {"root", "x"}}, how),
	    (std::vector<Answer>{allowed, code(RESULT_NOT_PRIVILEGED)}));
}

// Groups that share an id are one group to the rules, whichever name
// a rule gives: each name is looked up by itself, and its id or its
// members decide.
TEST(Libvesmar, GroupsThatShareAnId)
{
	NEED_ACCOUNTS();
	Accounts a;
	a.add_group("vesmar-first", 47110);
	a.add_group("vesmar-second", 47110, Accounts::user);
	a.add_user("vesmar-other", 47102, 47110);
	Asking how;
	how.accounts = &a;
	struct Case {
		std::string rules;
		Answer user, other;  // for the suite's user, and for one whose primary group it is
	} cases[] = {
	    {"AllowUsers=*\nDenyGroups=vesmar-second", code(RESULT_NOT_PRIVILEGED),
		code(RESULT_NOT_PRIVILEGED)},
	    {"AllowUsers=*\nDenyGroups=vesmar-first", code(RESULT_NOT_PRIVILEGED),
		code(RESULT_NOT_PRIVILEGED)},
	    {"AllowUsers=*\nDenyGroups=47110", code(RESULT_NOT_PRIVILEGED),
		code(RESULT_NOT_PRIVILEGED)},
	    {"AllowGroups=vesmar-second", allowed, allowed},
	    {"AllowGroups=vesmar-first", allowed, allowed},
	    {"AllowGroups=vesmar-third", refused, refused},
	    {"AllowUsers=*\nDenyGroups=vesmar-first;" + std::string(Accounts::extra),
		code(RESULT_NOT_PRIVILEGED), code(RESULT_NOT_PRIVILEGED)},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.rules);
		Policy p{{"x", "[Privilege]\n" + c.rules + "\n"}};
		EXPECT_EQ(ask_child(p.dir(), {{Accounts::user, "x"}, {"vesmar-other", "x"}}, how),
		    (std::vector<Answer>{c.user, c.other}));
	}
}

// A refusal that cannot be checked is never taken as no refusal. When the
// deciding group has a DenyGroups list and a group of the user has no
// entry in the group database (the database cannot be read by the caller,
// or lacks the user's primary group), the answer is an error; otherwise
// group rules see what the database reports.
TEST(Libvesmar, GroupsTheDatabaseCannotName)
{
	NEED_ACCOUNTS();
	Accounts a;
	a.add_user("vesmar-orphan", 47103, 47199);  // a primary group without an entry
	const std::string deny = "[Privilege]\nAllowUsers=*\nDenyGroups=" +
	    std::string(Accounts::extra) + "\n";
	const std::string deny_elsewhere = "[Privilege]\nAllowUsers=*\n[Resource r]\n"
	    "AllowUsers=*\nDenyGroups=root\n";
	const std::string as_nobody =
	    std::to_string(nobody_uid()) + ":" + std::to_string(nogroup_gid());
	struct Case {
		const char *name;
		std::string policy;
		mode_t group_mode;  // of the group file
		std::string as;     // the caller, when not root
		const char *user;
		std::optional<std::string> resource;
		Answer want;
	} cases[] = {
	    {"readable", deny, 0644, as_nobody, Accounts::user, {}, code(RESULT_NOT_PRIVILEGED)},
	    {"unreadable to others, root", deny, 0600, "", Accounts::user, {},
		code(RESULT_NOT_PRIVILEGED)},
	    {"unreadable", deny, 0600, as_nobody, Accounts::user, {}, code(RESULT_ERROR)},
	    {"unreadable, DenyGroups=*", "[Privilege]\nAllowUsers=*\nDenyGroups=*\n", 0600,
		as_nobody, Accounts::user, {}, code(RESULT_ERROR)},
	    {"unreadable, DenyGroups elsewhere", deny_elsewhere, 0600, as_nobody,
		Accounts::user, {}, allowed},
	    {"unreadable, DenyGroups deciding", deny_elsewhere, 0600, as_nobody,
		Accounts::user, "r", code(RESULT_ERROR)},
	    {"unreadable, empty DenyGroups", "[Privilege]\nAllowUsers=*\nDenyGroups= ;\n",
		0600, as_nobody, Accounts::user, {}, allowed},
	    {"unreadable, AllowGroups", "[Privilege]\nAllowGroups=" +
		std::string(Accounts::extra) + "\n", 0600, as_nobody, Accounts::user, {},
		refused},
	    {"no primary group", deny, 0644, "", "vesmar-orphan", {}, code(RESULT_ERROR)},
	    {"no primary group, no DenyGroups", "[Privilege]\nAllowGroups=47199\n", 0644, "",
		"vesmar-orphan", {}, allowed},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_EQ(chmod(a.file("group").c_str(), c.group_mode), 0);
		Policy p{{"x", c.policy}};
		Asking how;
		how.accounts = &a;
		if (!c.as.empty())
			how.options = {"--as", c.as};
		EXPECT_EQ(ask_child(p.dir(), {{c.user, "x", c.resource}}, how),
		    std::vector<Answer>{c.want});
	}
}

// Rules over a name service that fails: the suite's own service after
// "files", up, down (UNAVAIL with ENOENT, which reads like "not found") and
// busy (TRYAGAIN with EAGAIN). It holds vesmar-netuser and the group
// vesmar-net, of which the suite's user is a member. A Deny entry that
// cannot be resolved is an error, never no refusal; an Allow entry that
// cannot be names nobody.
TEST(Libvesmar, NameServiceThatFails)
{
	NEED_ACCOUNTS();
	Accounts a;
	a.use_services("files vsmtest");
	const std::string user = Accounts::user, net = "vesmar-netuser";
	const Answer error = code(RESULT_ERROR), denied = code(RESULT_NOT_PRIVILEGED);
	struct Case {
		const char *mode;
		std::string rules;
		Answer user, net, root;
	} cases[] = {
	    {"up", "AllowUsers=*\nDenyGroups=vesmar-net", denied, denied, allowed},
	    {"up", "AllowUsers=*\nDenyGroups=47120", denied, denied, allowed},
	    {"up", "AllowUsers=*\nDenyUsers=vesmar-netuser", allowed, denied, allowed},
	    {"up", "AllowUsers=*\nDenyUsers=47121", allowed, denied, allowed},
	    {"up", "AllowGroups=vesmar-net", allowed, allowed, refused},
	    {"up", "AllowUsers=vesmar-netuser", refused, allowed, refused},
	    {"unavailable", "AllowUsers=*\nDenyGroups=vesmar-net", error, code(RESULT_NO_SUCH_USER),
		error},
	    {"unavailable", "AllowUsers=*\nDenyGroups=47120", error, code(RESULT_NO_SUCH_USER),
		error},
	    {"unavailable", "AllowUsers=*\nDenyUsers=vesmar-netuser", error,
		code(RESULT_NO_SUCH_USER), error},
	    {"unavailable", "AllowGroups=vesmar-net;root", refused, code(RESULT_NO_SUCH_USER),
		allowed},
	    {"unavailable", "AllowUsers=vesmar-netuser;root", refused, code(RESULT_NO_SUCH_USER),
		allowed},
	    {"tryagain", "AllowUsers=*\nDenyGroups=vesmar-net", error, error, error},
	    {"tryagain", "AllowUsers=*\nDenyUsers=vesmar-netuser", error, error, error},
	    {"tryagain", "AllowGroups=vesmar-net;root", refused, error, allowed},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.mode) + ": " + c.rules);
		Policy p{{"x", "[Privilege]\n" + c.rules + "\n"}};
		Asking how;
		how.accounts = &a;
		how.env = {"VESMAR_NSS_MODE=" + std::string(c.mode)};
		EXPECT_EQ(ask_child(p.dir(), {{user, "x"}, {net, "x"}, {"root", "x"}}, how),
		    (std::vector<Answer>{c.user, c.net, c.root}));
	}
}

// Debian's own stack, "files systemd", with a group file that the caller
// cannot read: nss-systemd makes up the groups of root and nobody, so
// every group of theirs has an entry, while the group that DenyGroups
// names is not found. The refusal cannot be checked: an error.
TEST(Libvesmar, DebianStackWithAnUnreadableGroupFile)
{
	NEED_ACCOUNTS();
	if (void *nss = dlopen("libnss_systemd.so.2", RTLD_LAZY)) {
		dlclose(nss);
	} else {
		GTEST_SKIP() << "needs nss-systemd (Debian's libnss-systemd)";
	}
	Accounts a;
	a.use_services("files systemd");
	a.add_group("vesmar-staff", 47130, "nobody,root");
	const std::string as_nobody =
	    std::to_string(nobody_uid()) + ":" + std::to_string(nogroup_gid());
	const Answer error = code(RESULT_ERROR), denied = code(RESULT_NOT_PRIVILEGED);
	struct Case {
		mode_t group_mode;
		std::string rules;
		Answer want;  // for root and for nobody alike
	} cases[] = {
	    {0644, "AllowUsers=*\nDenyGroups=vesmar-staff", denied},
	    {0600, "AllowUsers=*\nDenyGroups=vesmar-staff", error},
	    {0600, "AllowUsers=*\nDenyGroups=47130", error},
	    {0644, "AllowGroups=vesmar-staff", allowed},
	    {0600, "AllowGroups=vesmar-staff", refused},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::to_string(c.group_mode) + ": " + c.rules);
		ASSERT_EQ(chmod(a.file("group").c_str(), c.group_mode), 0);
		Policy p{{"x", "[Privilege]\n" + c.rules + "\n"}};
		Asking how;
		how.accounts = &a;
		how.options = {"--as", as_nobody};
		EXPECT_EQ(ask_child(p.dir(), {{"root", "x"}, {"nobody", "x"}}, how),
		    (std::vector<Answer>{c.want, c.want}));
	}
}

// Users are one user to the rules by their id, whatever name asks or is
// listed; an all-digit entry is an id, never the name of a group.
TEST(Libvesmar, NamesThatShareAnIdAndNamesOfDigits)
{
	NEED_ACCOUNTS();
	Accounts a;
	a.add_user("vesmar-toor", 0, 0);
	a.add_group("47131", 47132, Accounts::user);  // a group named by the digits of no gid
	const Answer error = code(RESULT_ERROR), denied = code(RESULT_NOT_PRIVILEGED);
	struct Case {
		std::string rules;
		Answer root, zero, toor, user;
	} cases[] = {
	    {"AllowUsers=*\nDenyUsers=vesmar-toor", denied, denied, denied, allowed},
	    {"AllowUsers=*\nDenyUsers=root", denied, denied, denied, allowed},
	    {"AllowUsers=vesmar-toor", allowed, allowed, allowed, refused},
	    {"AllowGroups=47131", refused, refused, refused, refused},
	    {"AllowGroups=47132", refused, refused, refused, allowed},
	    {"AllowUsers=*\nDenyGroups=47131", error, error, error, error},
	    {"AllowUsers=*\nDenyGroups=47132", allowed, allowed, allowed, denied},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.rules);
		Policy p{{"x", "[Privilege]\n" + c.rules + "\n"}};
		Asking how;
		how.accounts = &a;
		EXPECT_EQ(ask_child(p.dir(), {{"root", "x"}, {"0", "x"}, {"vesmar-toor", "x"},
			      {Accounts::user, "x"}}, how),
		    (std::vector<Answer>{c.root, c.zero, c.toor, c.user}));
	}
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
	    "[Resource exact]\nAllowUsers=nobody\n"
	    "[Resource a*bc]\nDenyUsers=*\n"
	    "[Resource db??]\nDenyUsers=*\n"}};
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
	    {"abc", code(RESULT_NOT_PRIVILEGED)},
	    {"abxbc", code(RESULT_NOT_PRIVILEGED)},           // '*' takes "bx" on a second try
	    {"abcbc", code(RESULT_NOT_PRIVILEGED)},
	    {"abxc", allowed},
	    {"abcx", allowed},
	    {"db12", code(RESULT_NOT_PRIVILEGED)},
	    {"dbä1", code(RESULT_NOT_PRIVILEGED)},
	    {"db1", allowed},
	    // A resource that is not UTF-8 has no answer.
	    {"db1\x80", code(RESULT_ERROR)},
	    {"db\xc3", code(RESULT_ERROR)},
	    {"/srv/\xff\xfe", code(RESULT_ERROR)},
	    {"disk\xff", code(RESULT_ERROR)},
	    {"nothing\xc0\xaf", code(RESULT_ERROR)},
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
	    "[Privilege]\nAllowUsers=r\\;oot;root\n",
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

// A policy file of up to 64 KiB is read whole: a repetition at its very
// end is still seen. A larger one is refused as too large, without being
// read: a sparse file of 3 GiB as quickly as one of 64 KiB and one byte.
TEST(Libvesmar, PolicyFilesOfAtMost64KiB)
{
	// content with a comment line before tail, size bytes in all.
	auto sized = [](const std::string &content, const std::string &tail, size_t size) {
		return content + "#" + std::string(size - content.size() - tail.size() - 2, 'c') +
		    "\n" + tail;
	};
	const std::string repeated = "[Privilege]\nDenyUsers=root\n";
	Policy p{{"full", sized(allow_all, "", 65536)},
		 {"full-repeated", sized(allow_all, repeated, 65536)},
		 {"over", sized(allow_all, "", 65537)},
		 {"large", sized(allow_all, "", 20 << 20)},
		 {"sparse", allow_all}};
	ASSERT_EQ(truncate(p.file("sparse").c_str(), off_t(3) << 30), 0);
	struct Case {
		const char *privilege;
		Answer want;
		const char *reason;
	} cases[] = {
	    {"full", allowed, ""},
	    {"full-repeated", code(RESULT_ERROR), "group [Privilege] given twice"},
	    {"over", code(RESULT_ERROR), "over.privilege: too large"},
	    {"large", code(RESULT_ERROR), "large.privilege: too large"},
	    {"sparse", code(RESULT_ERROR), "sparse.privilege: too large"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.privilege);
		Reasons why;
		EXPECT_EQ(p.ask("root", c.privilege), c.want);
		EXPECT_NE(why.text().find(c.reason), std::string::npos) << why.text();
	}
}

// A policy file that is not a regular file of its owner's alone is
// refused before it is read, for the reason given.
TEST(Libvesmar, UnsafePolicyFilesFailClosed)
{
	Policy p{{"good", allow_all}};
	struct Case {
		const char *name;
		std::function<void(const std::string &file)> make;
		const char *reason;
		bool device;
	} cases[] = {
	    {"group writable", [](const std::string &f) { write_file(f, allow_all, 0664); },
		"writable by group or others (mode 0664)", false},
	    {"others writable", [](const std::string &f) { write_file(f, allow_all, 0646); },
		"writable by group or others (mode 0646)", false},
	    {"symbolic link",
		[&](const std::string &f) { symlink(p.file("good").c_str(), f.c_str()); },
		"x.privilege: Too many levels of symbolic links", false},
	    {"dangling link", [](const std::string &f) { symlink("nowhere", f.c_str()); },
		"x.privilege: Too many levels of symbolic links", false},
	    {"directory", [](const std::string &f) { mkdir(f.c_str(), 0755); },
		"x.privilege: not a regular file", false},
	    {"fifo", [](const std::string &f) { mkfifo(f.c_str(), 0644); },
		"x.privilege: not a regular file", false},
	    // A device that reads as zeros without end.
	    {"character device",
		[](const std::string &f) { mknod(f.c_str(), S_IFCHR | 0644, makedev(1, 5)); },
		"x.privilege: not a regular file", true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		if (c.device && !can_make_devices())
			continue;
		c.make(p.file("x"));
		Reasons why;
		EXPECT_EQ(p.ask("root", "x"), code(RESULT_ERROR));
		EXPECT_NE(why.text().find(c.reason), std::string::npos) << why.text();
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

// A policy file whose reading fails part way is an error, never the part
// that was read: the file system below fails every read past byte 4096 of
// a file of 40,000 bytes, whose first 4096 bytes would allow anyone.
TEST(Libvesmar, ReadErrorPartWayThroughAPolicyFile)
{
	std::string content = allow_all + "# " + std::string(40000, 'x') + "\n";
	Policy p{{"whole", content}, {"broken", content}};
	FuseMount fs(p.dir(), p.tmp / "mnt", {"-e", "broken.privilege:4096"});
	if (!fs.failure().empty())
		GTEST_SKIP() << fs.failure();
	EXPECT_EQ(ask(p.tmp / "mnt", "root", "whole"), allowed);
	Reasons why;
	EXPECT_EQ(ask(p.tmp / "mnt", "root", "broken"), code(RESULT_ERROR));
	EXPECT_NE(why.text().find("broken.privilege: read: Input/output error"),
	    std::string::npos) << why.text();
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

	// It is checked again at every query: made unsafe while a context
	// holds it, it answers nothing until it is safe again.
	{
		const std::string dir = t / "moved";
		ScopedEnv env("VESMAR_POLICY_DIR", dir);
		libvesmar_context *ctx = libvesmar_new_context(nullptr);
		ASSERT_NE(ctx, nullptr);
		struct Change {
			const char *name;
			std::function<int()> make, undo;
			bool needs_root;
		} changes[] = {
		    {"group writable", [&] { return chmod(dir.c_str(), 0775); },
			[&] { return chmod(dir.c_str(), 0755); }, false},
		    {"others writable", [&] { return chmod(dir.c_str(), 01777); },
			[&] { return chmod(dir.c_str(), 0755); }, false},
		    {"another owner", [&] { return chown(dir.c_str(), nobody_uid(), -1); },
			[&] { return chown(dir.c_str(), 0, -1); }, true},
		};
		for (const Change &c : changes) {
			SCOPED_TRACE(c.name);
			if (c.needs_root && !is_root())
				continue;
			int is_allowed = 7;
			ASSERT_EQ(c.make(), 0);
			EXPECT_EQ(libvesmar_is_uid_allowed_for_privilege(ctx, nullptr, "root", "x",
				      nullptr, &is_allowed, nullptr, nullptr),
			    RESULT_ERROR);
			EXPECT_EQ(is_allowed, 0);
			ASSERT_EQ(c.undo(), 0);
			EXPECT_EQ(libvesmar_is_uid_allowed_for_privilege(ctx, nullptr, "root", "x",
				      nullptr, &is_allowed, nullptr, nullptr),
			    RESULT_OK);
			EXPECT_EQ(is_allowed, 1);
		}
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
	Set module = needed_libraries(VESMAR_LIB_DIR "/vrax/vesmar-bus.so.0");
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
			// to a log of its own; it goes too if this process dies,
			// even while it is stopped.
			prctl(PR_SET_PDEATHSIG, SIGKILL);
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
			kill(pid_, SIGCONT);  // a stopped daemon must run to end
			waitpid(pid_, nullptr, 0);
		}
	}
	// Stops the daemon: it still holds its socket, and answers nothing.
	void stop() { kill(pid_, SIGSTOP); }
	const std::string &address() const { return address_; }
	std::string log() const { return read_file(dir / "log"); }

private:
	TempDir dir;
	pid_t pid_ = -1;
	std::string address_;
};

// A message bus of this program's own making (this program run with
// --fake-bus), which stalls at one stage of a client's way in, served by a
// child process until the object goes. The stages, in order:
//   accept        never accepts a connection
//   auth          accepts, names its mechanism, then answers no AUTH
//   hello         authenticates, then never answers Hello
//   hello-slowly  answers Hello one byte every 0.2 s, which takes 30 s
//   call          answers Hello, then never the call that follows
class FakeBus {
public:
	explicit FakeBus(const char *stage)
	{
		const std::string path = dir / "socket";
		sockaddr_un a = {};
		a.sun_family = AF_UNIX;
		if (path.size() >= sizeof a.sun_path)
			return;
		memcpy(a.sun_path, path.c_str(), path.size() + 1);
		int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 ||
		    listen(fd, 16) < 0 || (pid_ = fork()) < 0) {
			close(fd);
			return;
		}
		if (pid_ == 0) {
			prctl(PR_SET_PDEATHSIG, SIGKILL);
			place(fd, 3);
			execl(self, self, "--fake-bus", stage, nullptr);
			_exit(127);
		}
		close(fd);
		address_ = "unix:path=" + path;
	}
	~FakeBus()
	{
		if (pid_ > 0) {
			kill(pid_, SIGKILL);
			waitpid(pid_, nullptr, 0);
		}
	}
	const std::string &address() const { return address_; }

private:
	TempDir dir;
	pid_t pid_ = -1;
	std::string address_;
};

// Writes all of what to the client, one byte every 0.2 s when slowly; false
// when the client has gone.
bool
say(int fd, const std::string &what, bool slowly = false)
{
	for (size_t at = 0; at < what.size();) {
		size_t n = slowly ? 1 : what.size() - at;
		ssize_t w = send(fd, what.data() + at, n, MSG_NOSIGNAL);
		if (w <= 0)
			return false;
		at += size_t(w);
		if (slowly)
			usleep(200000);
	}
	return true;
}

// One client of the fake bus, until it goes: the authentication lines,
// then the messages after BEGIN.
void
serve_client(int fd, const std::string &stage)
{
	std::string in;
	bool authenticated = false;
	char b[4096];
	for (ssize_t n; (n = read(fd, b, sizeof b)) > 0;) {
		in.append(b, size_t(n));
		while (!authenticated) {
			size_t end = in.find("\r\n");
			if (end == std::string::npos)
				break;
			// The client opens with a NUL byte, which carries its credentials.
			std::string line = in.substr(0, end);
			in.erase(0, end + 2);
			if (!line.empty() && line[0] == '\0')
				line.erase(0, 1);
			if (line == "AUTH")
				say(fd, "REJECTED EXTERNAL\r\n");
			else if (stage == "auth")
				continue;
			else if (line == "AUTH EXTERNAL")
				say(fd, "DATA\r\n");
			else if (line.rfind("AUTH EXTERNAL ", 0) == 0 || line.rfind("DATA", 0) == 0)
				say(fd, "OK 0123456789abcdef0123456789abcdef\r\n");
			else if (line == "NEGOTIATE_UNIX_FD")
				say(fd, "AGREE_UNIX_FD\r\n");
			else if (line == "BEGIN")
				authenticated = true;
			else
				say(fd, "ERROR\r\n");
		}
		while (authenticated && in.size() >= 16) {
			const guchar *blob = reinterpret_cast<const guchar *>(in.data());
			gssize need = g_dbus_message_bytes_needed(const_cast<guchar *>(blob), 16,
			    nullptr);
			if (need < 0)
				return;
			if (in.size() < size_t(need))
				break;
			GDBusMessage *m = g_dbus_message_new_from_blob(const_cast<guchar *>(blob),
			    gsize(need), G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
			in.erase(0, size_t(need));
			if (m == nullptr)
				return;
			if (g_strcmp0(g_dbus_message_get_member(m), "Hello") == 0 &&
			    stage != "hello") {
				GDBusMessage *r = g_dbus_message_new_method_reply(m);
				// A long unique name makes a reply of some 150 bytes.
				const std::string name = ":1." + std::string(100, '1');
				g_dbus_message_set_body(r, g_variant_new("(s)", name.c_str()));
				g_dbus_message_set_serial(r, 1);
				gsize size = 0;
				guchar *reply = g_dbus_message_to_blob(r, &size,
				    G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
				say(fd, std::string(reinterpret_cast<char *>(reply), size),
				    stage == "hello-slowly");
				g_free(reply);
				g_object_unref(r);
			}
			g_object_unref(m);
		}
	}
}

// The other end of FakeBus: serves the socket listening at descriptor 3,
// one client after another.
int
serve_fake_bus(const char *stage)
{
	// The kernel queues a client's connection, which is never accepted.
	if (strcmp(stage, "accept") == 0)
		for (;;)
			pause();
	for (;;) {
		int fd = accept(3, nullptr, nullptr);
		if (fd < 0)
			return 1;
		serve_client(fd, stage);
		close(fd);
	}
}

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


// A bus that does not answer holds no query past the deadline of 5 s for
// connecting, authenticating, Hello and the call together: a dbus-daemon
// that is stopped, and a fake bus stalling at each stage in turn. The child
// that asks is killed after 15 s, which fails the case.
TEST(LibvesmarNoBus, NoAnswerWithinTheDeadlineIsAnError)
{
	if (access("/usr/bin/dbus-daemon", X_OK) < 0)
		GTEST_SKIP() << "needs dbus-daemon (Debian's dbus-daemon)";
	Bus stopped;
	ASSERT_FALSE(stopped.address().empty()) << "dbus-daemon did not start: " << stopped.log();
	stopped.stop();
	std::vector<std::pair<std::string, std::string>> buses = {{"stopped", stopped.address()}};
	std::vector<std::unique_ptr<FakeBus>> fakes;
	for (const char *stage : {"accept", "auth", "hello", "hello-slowly", "call"}) {
		fakes.push_back(std::make_unique<FakeBus>(stage));
		ASSERT_FALSE(fakes.back()->address().empty()) << stage;
		buses.emplace_back(stage, fakes.back()->address());
	}
	Policy p{{"open", allow_all}};
	for (const auto &[stage, address] : buses) {
		SCOPED_TRACE(stage);
		Asking how;
		how.env = {"DBUS_SYSTEM_BUS_ADDRESS=" + address, "G_MESSAGES_DEBUG=libvesmar"};
		how.seconds = 15;
		Result r;
		EXPECT_EQ(ask_child(p.dir(), {{"root", "open", std::nullopt, ":1.1"}}, how, &r),
		    std::vector<Answer>{code(RESULT_ERROR)});
		EXPECT_NE(r.out.find(": no answer within 5 s\n"), std::string::npos) << r.out;
	}
}

// The bus module is looked for only beside the library as it was loaded:
// a program that found libvesmar through a relative LD_LIBRARY_PATH and
// then changed its current directory never loads a module planted there.
TEST(LibvesmarNoBus, BusModuleNeverFromTheCurrentDirectory)
{
	Policy p{{"open", allow_all}};
	TempDir planted, none;
	for (const std::string d : {"lib", "lib/vrax"}) {
		mkdir((planted / d).c_str(), 0755);
		write_file(planted / (d + "/vesmar-bus.so.0"), read_file(VESMAR_PLANTED_BUS), 0755);
	}
	const std::string bus = "unix:path=" + (none / "bus");
	Asking how;
	how.cwd = VESMAR_LIB_DIR "/..";
	how.options = {"--chdir", planted.path()};
	how.env = {"LD_LIBRARY_PATH=lib", "DBUS_SYSTEM_BUS_ADDRESS=" + bus,
	    "G_MESSAGES_DEBUG=libvesmar"};
	Result r;
	// The planted module would answer that the connection is root's.
	EXPECT_EQ(ask_child(p.dir(), {{"root", "open", std::nullopt, ":1.1"}}, how, &r),
	    std::vector<Answer>{code(RESULT_ERROR)});
	EXPECT_NE(r.out.find("library lib/libvesmar.so.0\n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("system bus " + bus + ": "), std::string::npos) << r.out;
}

// The library names its own file, never its caller's, to find the bus
// module: a program built without PIE that takes the address of the
// library's functions, run through PATH by a relative name or by exec -a
// under any name, never loads a module planted where those names lead,
// nor does one whose preloaded object defines a function of the library.
// The planted module ends the run when it is loaded.
TEST(LibvesmarNoBus, BusModuleNeverFoundBesideTheCaller)
{
#ifdef VRAX_SANITIZE
	GTEST_SKIP() << "the sanitized library needs its run time loaded first";
#endif
	Policy p{{"open", allow_all}};
	TempDir d, none;
	std::string include = VESMAR_HEADER, error;
	include.erase(include.rfind('/'));
	const std::vector<MisleadingCall> calls = misleading_calls(d, include,
	    VESMAR_LIB_DIR "/libvesmar.so.0",
	    "#include <libvesmar.h>\n"
	    "#include <stdio.h>\n"
	    "int main(void) {\n"
	    "	/* Taken in code, the addresses are the program's own stubs. */\n"
	    "	libvesmar_context *(*volatile make)(void *);\n"
	    "	int (*volatile query)(libvesmar_context *, const char *, const char *,\n"
	    "	    const char *, const char *, int *, int *, void **);\n"
	    "	int allowed = -1;\n"
	    "	make = libvesmar_new_context;\n"
	    "	query = libvesmar_is_uid_allowed_for_privilege;\n"
	    "	libvesmar_context *ctx = make(NULL);\n"
	    "	if (ctx == NULL) return 2;\n"
	    "	printf(\"%d\", query(ctx, \":1.1\", \"root\", \"open\", NULL, &allowed, NULL, NULL));\n"
	    "	printf(\" %d\\n\", allowed);\n"
	    "	libvesmar_free_context(ctx);\n"
	    "	return 0;\n"
	    "}\n",
	    "#define _GNU_SOURCE\n"
	    "#include <dlfcn.h>\n"
	    "#include <libvesmar.h>\n"
	    "libvesmar_context *libvesmar_new_context(void *reserved) {\n"
	    "	libvesmar_context *(*real)(void *) =\n"
	    "	    (libvesmar_context *(*)(void *))dlsym(RTLD_NEXT, \"libvesmar_new_context\");\n"
	    "	return real(reserved);\n"
	    "}\n",
	    &error);
	ASSERT_FALSE(calls.empty()) << error;
	ASSERT_TRUE(plant_module(d / "planted/vrax/vesmar-bus.so.0"));
	for (const MisleadingCall &c : calls) {
		SCOPED_TRACE(c.what);
		Child prog;
		prog.program = c.program;
		prog.args = {c.argv0};
		prog.cwd = c.cwd;
		prog.env = std::vector<std::string>{"VESMAR_POLICY_DIR=" + p.dir(),
		    "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (none / "bus")};
		if (!c.preload.empty())
			prog.env->push_back("LD_PRELOAD=" + c.preload);
		Result r = run(prog);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.out, std::to_string(RESULT_ERROR) + " 0\n");
		EXPECT_EQ(r.status, 0);
	}
}

// Every debug message is one line: what it quotes from the caller, from
// the environment or from a policy file is escaped, so that a newline in
// it cannot forge a line, nor a control character garble one.
TEST(LibvesmarNoBus, DebugMessagesEscapeWhatTheyQuote)
{
	Policy p{{"svc", "[Privilege]\nAllowUsers=root\n[Resource r*]\nDenyUsers=*\n"},
		 {"key", "[Privilege]\nAllow\x1bUsers=*\n"},
		 {"group", "[Privilege]\n[Odd\a]\n"},
		 {"line", "[Privilege]\nx\x1b\n"}};
	const std::string odd = p.tmp / "pol\nicy";
	mkdir(odd.c_str(), 0755);
	write_file(odd + "/x.privilege", "[Privilege]\nDenyUsers=*\n");
	TempDir none;
	const std::string no_bus = "unix:path=" + (none / "bus");
	struct Case {
		std::string dir;
		const char *user, *privilege, *resource, *bus;
		std::string address, shown;
	} cases[] = {
	    {p.dir(), "ghost\n1", "svc", nullptr, nullptr, no_bus, "no user ghost\\n1"},
	    {p.dir(), "root", "../\r", nullptr, nullptr, no_bus,
		"invalid privilege name \"../\\r\""},
	    {p.dir(), "root", "svc", "r\n\x01ä", nullptr, no_bus,
		"resource r\\n\\001ä: decided by [Resource r*]"},
	    // Line and paragraph separators, and the bidirectional controls.
	    {p.dir(), "root", "svc", "r\u2028\u2029\u202e\u2066\u00ad", nullptr, no_bus,
		"resource r\\342\\200\\250\\342\\200\\251\\342\\200\\256\\342\\201\\246"
		"\\302\\255: decided"},
	    {p.dir(), "root", "svc", nullptr, "x\nforged", no_bus,
		"x\\nforged: not a unique bus name"},
	    {p.dir(), "root", "svc", nullptr, ":1.1", no_bus + "\nforged",
		"system bus " + no_bus + "\\nforged: "},
	    {p.dir(), "root", "key", nullptr, nullptr, no_bus, "unknown key Allow\\033Users"},
	    {p.dir(), "root", "group", nullptr, nullptr, no_bus, "Invalid group name: Odd\\007"},
	    {p.dir(), "root", "line", nullptr, nullptr, no_bus, "x\\033"},
	    {odd, "root", "x", nullptr, nullptr, no_bus,
		"pol\\nicy/x.privilege: user root: refused by DenyUsers"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.shown);
		ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", c.address);
		Reasons why;
		ask(c.dir, c.user, c.privilege, c.resource, c.bus);
		EXPECT_NE(why.text().find(c.shown), std::string::npos) << why.text();
		for (const std::string &m : why.messages())
			for (unsigned char b : m)
				EXPECT_TRUE(b >= 0x20 && b != 0x7f) << m;
	}
}

}

int
main(int argc, char **argv)
{
	if (argc == 3 && strcmp(argv[1], "--fake-bus") == 0)
		return serve_fake_bus(argv[2]);
	if (argc == 4 && strcmp(argv[1], "--hold-bus-connection") == 0)
		_exit(hold_bus_connection(argv[2], argv[3]));
	if (argc >= 2 && strcmp(argv[1], "--ask") == 0)
		return ask_queries(argv + 2);
	self = "/proc/self/exe";
	static char path[4096];
	ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
	if (n > 0)
		self = path;
	testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}
