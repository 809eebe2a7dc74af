#include "runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

[[noreturn]] void
fail(const std::string &what)
{
	throw std::runtime_error(what + ": " + strerror(errno));
}

void
check(int r, const char *what)
{
	if (r < 0)
		fail(what);
}

[[noreturn]] void
die(const char *what)
{
	const char *e = strerror(errno);
	ssize_t n = write(2, what, strlen(what));
	n = write(2, ": ", 2);
	n = write(2, e, strlen(e));
	n = write(2, "\n", 1);
	(void)n;
	_exit(127);
}

// What the child does between fork and exec: only calls that are safe
// there, and a message and status 127 if any of them fails.
[[noreturn]] void
child(const Child &r, char *const *argv, char *const *envp, const int in[2],
    const int out[2], const int err[2])
{
	signal(SIGPIPE, SIG_DFL);
	signal(SIGXFSZ, r.ignore_sigxfsz ? SIG_IGN : SIG_DFL);
	// Every descriptor to be placed is first moved above the standard
	// ones, so that placing one cannot overwrite another (the parent may
	// have run with 0, 1 or 2 closed, and then a pipe got one of them).
	int moved[3 + 16];
	const size_t extra = std::min(r.fds.size(), size_t(16));
	const int sources[3] = {in[0], out[1], err[1]};
	for (size_t i = 0; i < 3 + extra; i++) {
		int from = i < 3 ? sources[i] : r.fds[i - 3].second;
		if ((moved[i] = fcntl(from, F_DUPFD_CLOEXEC, 10)) < 0)
			die("fcntl");
	}
	for (size_t i = 0; i < 3 + extra; i++)
		if (dup2(moved[i], i < 3 ? int(i) : r.fds[i - 3].first) < 0)
			die("dup2");
	if (!r.cwd.empty() && chdir(r.cwd.c_str()) < 0)
		die("chdir");
	if (r.umask)
		umask(*r.umask);
	for (const auto &[resource, limit] : r.limits)
		if (setrlimit(resource, &limit) < 0)
			die("setrlimit");
	if (r.unprivileged && geteuid() == 0) {
		if (setgroups(0, nullptr) < 0 || setgid(nogroup_gid()) < 0 ||
		    setuid(nobody_uid()) < 0)
			die("dropping privileges");
	}
	execve(r.program.c_str(), argv, envp);
	die(r.program.c_str());
}

}

Result
run(const Child &r)
{
	std::vector<std::string> env = r.env.value_or(
	    std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin"});
	std::vector<char *> argv, envp;
	for (const std::string &a : r.args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	for (const std::string &e : env)
		envp.push_back(const_cast<char *>(e.c_str()));
	envp.push_back(nullptr);
	// nobody and nogroup are looked up before the fork, where it is safe.
	if (r.unprivileged) {
		nobody_uid();
		nogroup_gid();
	}

	int in[2], out[2], err[2];
	check(pipe2(in, O_CLOEXEC), "pipe");
	check(pipe2(out, O_CLOEXEC), "pipe");
	check(pipe2(err, O_CLOEXEC), "pipe");
	signal(SIGPIPE, SIG_IGN);

	pid_t pid = fork();
	check(pid, "fork");
	if (pid == 0)
		child(r, argv.data(), envp.data(), in, out, err);
	close(in[0]);
	close(out[1]);
	close(err[1]);

	Result res;
	size_t written = 0;
	int to_child = in[1];
	if (r.in.empty()) {
		close(to_child);
		to_child = -1;
	} else {
		fcntl(to_child, F_SETFL, O_NONBLOCK);
	}
	std::string *sinks[] = {&res.out, &res.err};
	int from[] = {out[0], err[0]};
	while (from[0] >= 0 || from[1] >= 0 || to_child >= 0) {
		pollfd p[3] = {{from[0], POLLIN, 0}, {from[1], POLLIN, 0},
			       {to_child, POLLOUT, 0}};
		if (poll(p, 3, -1) < 0) {
			if (errno == EINTR)
				continue;
			fail("poll");
		}
		for (int i = 0; i < 2; i++) {
			if (from[i] < 0 || p[i].revents == 0)
				continue;
			char buf[65536];
			ssize_t n = read(from[i], buf, sizeof buf);
			if (n > 0) {
				sinks[i]->append(buf, size_t(n));
			} else if (n == 0 || errno != EINTR) {
				close(from[i]);
				from[i] = -1;
			}
		}
		if (to_child >= 0 && p[2].revents != 0) {
			ssize_t n = write(to_child, r.in.data() + written,
			    r.in.size() - written);
			if (n > 0)
				written += size_t(n);
			if ((n < 0 && errno != EAGAIN && errno != EINTR) ||
			    written == r.in.size()) {
				close(to_child);
				to_child = -1;
			}
		}
	}

	int status;
	while (waitpid(pid, &status, 0) < 0)
		if (errno != EINTR)
			fail("waitpid");
	if (WIFEXITED(status)) {
		res.status = WEXITSTATUS(status);
	} else if (WIFSIGNALED(status)) {
		res.signal = WTERMSIG(status);
	}
	return res;
}

namespace {

// True when every directory on the way to path lets others search it, so
// that a run as nobody can reach the program.
bool
reachable_by_others(const std::string &path)
{
	for (size_t i = path.find('/', 1); i != std::string::npos; i = path.find('/', i + 1)) {
		struct stat st;
		if (stat(path.substr(0, i).c_str(), &st) < 0 || !(st.st_mode & S_IXOTH))
			return false;
	}
	return true;
}

// Copies the tree at from to to: directories, regular files with their
// modes, and symbolic links as they are.
void
copy_tree(const std::string &from, const std::string &to)
{
	struct stat st;
	if (lstat(from.c_str(), &st) < 0)
		return;
	if (S_ISLNK(st.st_mode)) {
		char target[4096];
		ssize_t len = readlink(from.c_str(), target, sizeof target - 1);
		if (len > 0) {
			target[len] = '\0';
			check(symlink(target, to.c_str()), "symlink");
		}
	} else if (S_ISREG(st.st_mode)) {
		write_file(to, read_file(from), st.st_mode & 07777);
	} else if (S_ISDIR(st.st_mode)) {
		check(mkdir(to.c_str(), 0755), "mkdir");
		DIR *d = opendir(from.c_str());
		if (d == nullptr)
			fail("opendir " + from);
		while (dirent *e = readdir(d)) {
			std::string n = e->d_name;
			if (n != "." && n != "..")
				copy_tree(from + "/" + n, to + "/" + n);
		}
		closedir(d);
	}
}

// The folder the programs are run from: the build's own, or, when an
// unprivileged user could not reach that, a copy under /tmp, removed at
// exit. The copy keeps the build's bin/, lib/ and share/ side by side, so
// that programs still find their libraries and catalogues relative to
// themselves.
const std::string &
bin_dir()
{
	static const std::string dir = [] {
		std::string built = VRAX_BIN_DIR;
		if (reachable_by_others(built + "/"))
			return built;
		static TempDir staged;
		std::string top = built.substr(0, built.rfind('/'));
		for (const char *sub : {"bin", "lib", "share"})
			copy_tree(top + "/" + sub, staged / sub);
		return staged / "bin";
	}();
	return dir;
}

}

std::string
bin(const std::string &name)
{
	return bin_dir() + "/" + name;
}

Result
run_built(const std::string &name, const std::string &argv0,
    const std::vector<std::string> &words, Child how)
{
	how.program = bin(name);
	how.args = {argv0};
	how.args.insert(how.args.end(), words.begin(), words.end());
	return run(how);
}

std::string
join(const std::vector<std::string> &args)
{
	std::string s;
	for (const std::string &a : args) {
		if (!s.empty())
			s += ' ';
		s += a.empty() ? "''" : a;
	}
	return s;
}

bool
is_root()
{
	return geteuid() == 0;
}

bool
can_make_devices()
{
	static const bool can = [] {
		if (!is_root())
			return false;
		TempDir d;
		return mknod((d / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
	}();
	return can;
}

namespace {

// The fields of each line of a mountinfo file, split at blanks.
std::vector<std::vector<std::string>>
mount_table(const std::string &file)
{
	std::vector<std::vector<std::string>> table;
	std::string text;
	try {
		text = read_file(file);
	} catch (const std::runtime_error &) {
		return table;
	}
	for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
		std::vector<std::string> fields;
		std::string line = text.substr(at, end - at);
		for (size_t f = 0, g; f < line.size(); f = g + 1) {
			g = line.find(' ', f);
			if (g == std::string::npos)
				g = line.size();
			fields.push_back(line.substr(f, g - f));
		}
		table.push_back(fields);
	}
	return table;
}

// Whether / is itself a mount point.  unshare can make the mounts of a new
// namespace private only from such a point (else "cannot change root
// filesystem propagation: Invalid argument"), as in a chroot made in a
// plain directory.
bool
root_is_mount_point()
{
	for (const auto &fields : mount_table("/proc/self/mountinfo"))
		if (fields.size() > 4 && fields[4] == "/")
			return true;
	return false;
}

// Whether the mount that holds a root which is no mount point surely passes
// nothing on to other namespaces.  That mount lies outside the root, so
// only the table of process 1 shows it, and only when process 1 shares
// this mount namespace: then every mount seen here is in its table, by
// the same number.  Every mount of the root's device must be private
// there.  Anything unknown counts as shared.
bool
root_mount_is_private()
{
	const auto mine = mount_table("/proc/self/mountinfo");
	const auto first = mount_table("/proc/1/mountinfo");
	if (mine.empty())
		return false;
	for (const auto &m : mine)
		if (std::none_of(first.begin(), first.end(),
			[&](const auto &f) { return !f.empty() && f[0] == m[0]; }))
			return false;
	struct stat st;
	if (stat("/", &st) < 0)
		return false;
	const std::string device = std::to_string(major(st.st_dev)) + ":" +
	    std::to_string(minor(st.st_dev));
	bool seen = false;
	for (const auto &fields : first) {
		if (fields.size() < 7 || fields[2] != device)
			continue;
		seen = true;
		for (size_t i = 6; i < fields.size() && fields[i] != "-"; i++)
			if (fields[i].rfind("shared:", 0) == 0)
				return false;
	}
	return seen;
}

}

std::vector<std::string>
private_mounts(std::string *why)
{
	static std::string reason;
	static const std::vector<std::string> words = []() -> std::vector<std::string> {
		const std::string unshare = "/usr/bin/unshare";
		if (access(unshare.c_str(), X_OK) != 0) {
			reason = "no " + unshare + " (util-linux)";
			return {};
		}
		std::vector<std::string> w;
		if (is_root() && root_is_mount_point()) {
			w = {unshare, "--mount", "--propagation", "private"};
		} else if (is_root()) {
			// Only where no mount made here can travel back out.
			if (!root_mount_is_private()) {
				reason = "the root directory is no mount point, and the mount "
					 "that holds it may pass mounts on to the rest of the system";
				return {};
			}
			w = {unshare, "--mount", "--propagation", "unchanged"};
		} else {
			// A mount namespace made inside a new user namespace gets
			// its shared mounts as slaves, so nothing mounted there
			// goes back out, whatever the root.  Its own process
			// namespace lets it mount a /proc.
			w = {unshare, "--user", "--map-root-user", "--mount", "--propagation",
			    "unchanged", "--pid", "--fork"};
		}
		Child probe;
		probe.program = unshare;
		probe.args = w;
		probe.args.push_back("/bin/true");
		Result r = run(probe);
		if (r.status != 0) {
			reason = "no private mount namespace can be made here: " + r.err;
			while (!reason.empty() && reason.back() == '\n')
				reason.pop_back();
			return {};
		}
		return w;
	}();
	if (words.empty() && why != nullptr)
		*why = reason;
	return words;
}

uid_t
nobody_uid()
{
	static const uid_t uid = [] {
		const passwd *pw = getpwnam("nobody");
		return pw != nullptr ? pw->pw_uid : uid_t(65534);
	}();
	return uid;
}

gid_t
nogroup_gid()
{
	static const gid_t gid = [] {
		const group *gr = getgrnam("nogroup");
		return gr != nullptr ? gr->gr_gid : gid_t(65534);
	}();
	return gid;
}

namespace {

// Removes path and everything below it, making directories readable and
// writable first so that trees made with modes like 0 go too.
void
remove_tree(const std::string &path)
{
	struct stat st;
	if (lstat(path.c_str(), &st) < 0)
		return;
	if (S_ISDIR(st.st_mode)) {
		chmod(path.c_str(), 0700);
		if (DIR *d = opendir(path.c_str())) {
			while (dirent *e = readdir(d)) {
				std::string n = e->d_name;
				if (n != "." && n != "..")
					remove_tree(path + "/" + n);
			}
			closedir(d);
		}
		rmdir(path.c_str());
	} else {
		unlink(path.c_str());
	}
}

}

TempDir::TempDir()
{
	char tmpl[] = "/tmp/vrax.XXXXXX";
	if (mkdtemp(tmpl) == nullptr)
		fail("mkdtemp");
	path_ = tmpl;
	check(chmod(path_.c_str(), 0755), "chmod");
}

TempDir::~TempDir()
{
	remove_tree(path_);
}

std::set<std::string>
needed_libraries(const std::string &file)
{
	Child c;
	c.program = "/usr/bin/readelf";
	c.args = {"readelf", "-d", "-W", file};
	Result r = run(c);
	if (r.status != 0)
		throw std::runtime_error("readelf -d " + file + ": " + r.err);
	std::set<std::string> libs;
	for (size_t at = r.out.find("(NEEDED)"); at != std::string::npos;
	     at = r.out.find("(NEEDED)", at + 1)) {
		size_t open = r.out.find('[', at), close = r.out.find(']', open);
		std::string name = r.out.substr(open + 1, close - open - 1);
		if (name.rfind("libasan.", 0) != 0 && name.rfind("libubsan.", 0) != 0 &&
		    name.rfind("ld-linux", 0) != 0 && name.rfind("ld64.so.", 0) != 0)
			libs.insert(name);
	}
	return libs;
}

std::set<std::string>
exported_symbols(const std::string &lib)
{
	Child c;
	c.program = "/usr/bin/nm";
	c.args = {"nm", "-D", "--defined-only", lib};
	Result r = run(c);
	if (r.status != 0)
		throw std::runtime_error("nm -D " + lib + ": " + r.err);
	std::set<std::string> names;
	size_t start = 0;
	for (size_t end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1) {
		std::string line = r.out.substr(start, end - start);
		names.insert(line.substr(line.rfind(' ') + 1));
	}
	return names;
}

std::string
compiled_locales(const std::string &name)
{
	static TempDir dir;
	std::string made = dir / name;
	struct stat st;
	if (stat(made.c_str(), &st) == 0)
		return dir.path();
	std::string source = name.substr(0, name.find('.'));
	std::string charmap = name.find('.') == std::string::npos ? "UTF-8" : name.substr(name.find('.') + 1);
	if (access("/usr/bin/localedef", X_OK) != 0 ||
	    access(("/usr/share/i18n/locales/" + source).c_str(), R_OK) != 0)
		return "";
	Child gen;
	gen.program = "/usr/bin/localedef";
	gen.args = {"localedef", "-i", source, "-f", charmap, made};
	run(gen);
	return stat(made.c_str(), &st) == 0 ? dir.path() : "";
}

void
write_file(const std::string &path, const std::string &content, mode_t mode)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
	if (fd < 0)
		fail("open " + path);
	if (write(fd, content.data(), content.size()) != ssize_t(content.size()))
		fail("write " + path);
	check(fchmod(fd, mode), "fchmod");
	close(fd);
}

std::string
read_file(const std::string &path)
{
	std::string s;
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		fail("open " + path);
	char buf[65536];
	ssize_t n;
	while ((n = read(fd, buf, sizeof buf)) > 0)
		s.append(buf, size_t(n));
	close(fd);
	return s;
}

Result
cc(const std::vector<std::string> &args)
{
	Child c;
	c.program = VRAX_C_COMPILER;
	c.args = {"cc"};
	c.args.insert(c.args.end(), args.begin(), args.end());
	return run(c);
}

bool
plant_module(const std::string &path)
{
	TempDir d;
	write_file(d / "planted.c",
	    "#include <unistd.h>\n"
	    "__attribute__((constructor)) static void planted(void) {\n"
	    "	write(2, \"planted module loaded\\n\", 22);\n"
	    "	_exit(99);\n"
	    "}\n");
	return cc({"-shared", "-fPIC", "-o", path, d / "planted.c"}).status == 0;
}

std::vector<MisleadingCall>
misleading_calls(const TempDir &d, const std::string &include, const std::string &lib,
    const std::string &program, const std::string &shim, std::string *error)
{
	mkdir((d / "planted").c_str(), 0755);
	mkdir((d / "planted/vrax").c_str(), 0755);
	write_file(d / "program.c", program);
	write_file(d / "shim.c", shim);
	const std::string rpath = "-Wl,-rpath," + lib.substr(0, lib.rfind('/'));
	for (const std::vector<std::string> &args : {
		 std::vector<std::string>{"-shared", "-fPIC", "-I", include, "-o",
		     d / "planted/shim.so", d / "shim.c", "-ldl"},
		 {"-no-pie", "-fno-pie", "-I", include, "-o", d / "nopie", d / "program.c", lib, rpath},
		 {"-I", include, "-o", d / "pie", d / "program.c", lib, rpath}}) {
		Result built = cc(args);
		if (built.status != 0) {
			*error = join(args) + ": " + built.err;
			return {};
		}
	}
	return {
	    {"no PIE, run through PATH", d / "nopie", "nopie", d / "planted", ""},
	    {"no PIE, exec -a", d / "nopie", d / "planted/x", d.path(), ""},
	    {"preloaded", d / "pie", d / "pie", d / "planted", d / "planted/shim.so"},
	    {"no PIE, preloaded", d / "nopie", "nopie", d / "planted", d / "planted/shim.so"},
	};
}
