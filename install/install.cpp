/*
 * usage: install [-cs] [-g group] [-m mode] [-o owner] file ...  destination
 *        install  -d   [-g group] [-m mode] [-o owner] dir
 *
 * Copies each file to the destination (a file, or a directory that receives
 * each file under its last name component) and gives each copy the mode
 * (0755 unless -m), the owner (root unless -o) and the group (staff unless
 * -g); -s strips each copy.  With -d, creates the directory and any missing
 * parents and applies only the attributes that were asked for.  -c is
 * accepted and ignored.  Nothing is written to standard output.
 */
#include <sys/stat.h>
#include <sys/wait.h>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <libintl.h>
#include <limits.h>
#include <locale.h>
#include <pwd.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern char **environ;

// Static at file scope rather than in the unnamed namespace: only there
// does the variable group hide the type name of the group database.
static int mode = 0755;         // permission bits of each result
static const char *owner = "root";
static const char *group = "staff";
static int sflag;               // strip each installed file
static struct passwd *pp;       // the owner's entry
static struct group *gp;        // the group's entry

static char joined[1024];       // destination/last component of the source
static char buf[8192];          // one block of content

namespace {

int install(const char *from, const char *to);
int copy(const char *from, int to, const char *name);
void strip(const char *name);
int atoo(const char *s);
int mkdirp(char *path, int m);
void bindcatalogues();
[[noreturn]] void usage();

constexpr int setid = S_ISUID | S_ISGID;

}

int
main(int argc, char **argv)
{
	int ch, dflag = 0, mflag = 0, oflag = 0, gflag = 0;

	setlocale(LC_ALL, "");
	bindcatalogues();
	textdomain("VRAX_OST_ZEQCMD");

	// The leading '+' keeps glibc from moving operands behind the
	// options: the first operand ends them, as POSIX has it.
	while ((ch = getopt(argc, argv, "+dcg:o:m:s")) != -1) {
		switch (ch) {
		case 'c':
			break;
		case 'd':
			dflag++;
			break;
		case 'g':
			gflag++;
			group = optarg;
			break;
		case 'm':
			mflag++;
			mode = atoo(optarg);
			break;
		case 'o':
			oflag++;
			owner = optarg;
			break;
		case 's':
			sflag++;
			break;
		default:
			usage();
		}
	}

	// Both names must exist in either mode, before any operand is looked at.
	if ((gp = getgrnam(group)) == nullptr) {
		fprintf(stderr, gettext("install: unknown group %s.\n"), group);
		exit(1);
	}
	if ((pp = getpwnam(owner)) == nullptr) {
		fprintf(stderr, gettext("install: unknown user %s.\n"), owner);
		exit(1);
	}

	char **operand = argv + optind;
	int n = argc - optind;
	struct stat64 sb;

	if (dflag) {
		if (n != 1)
			usage();
		char *path = operand[0];
		int made = 1;
		if (mkdirp(path, 0777) < 0) {
			if (errno != EEXIST) {
				fprintf(stderr, gettext("install: mkdir: %s: %s\n"),
				    path, strerror(errno));
				exit(1);
			}
			made = 0;
		}
		if (stat64(path, &sb) < 0) {
			fprintf(stderr, gettext("install: stat: %s: %s\n"), path,
			    strerror(errno));
			exit(1);
		}
		if (!S_ISDIR(sb.st_mode))
			fprintf(stderr, gettext("install: %s is not a directory\n"),
			    path);

		// The set-group-ID bit of a directory is the one it has now,
		// whether given by its parent or set before; -m does not move it.
		mode = (mode & ~S_ISGID) | (sb.st_mode & S_ISGID);

		const char *failed = nullptr;
		if (mflag && chmod(path, mode) < 0)
			failed = gettext("install: chmod: %s: %s\n");
		else if (oflag && chown(path, pp->pw_uid, -1) < 0 && errno != EPERM)
			failed = gettext("install: chown: %s: %s\n");
		else if (gflag && chown(path, -1, gp->gr_gid) < 0 && errno != EPERM)
			failed = gettext("install: chgrp: %s: %s\n");
		if (failed != nullptr) {
			fprintf(stderr, failed, path, strerror(errno));
			// Only what this run made is taken back; parents stay.
			if (made)
				rmdir(path);
			exit(1);
		}
		exit(0);
	}

	if (n < 2)
		usage();
	const char *to = operand[n - 1];
	if (n > 2 && (stat64(to, &sb) < 0 || !S_ISDIR(sb.st_mode)))
		usage();

	int r = 0;
	for (int i = 0; i < n - 1; i++)
		r |= install(operand[i], to);
	return r;
}

namespace {

// Puts one file into place; 0 when it is there, 1 after a message.
int
install(const char *from, const char *to)
{
	struct stat64 from_sb, to_sb;
	const char *target = to;
	int fd, r;

	if (stat64(from, &from_sb) < 0) {
		fprintf(stderr, gettext("install: %s: %s\n"), from, strerror(errno));
		return 1;
	}
	// Only this spelling of the null device is taken as an empty source.
	int devnull = strcmp(from, "/dev/null") == 0;
	if (!devnull && !S_ISREG(from_sb.st_mode)) {
		fprintf(stderr, gettext("install: %s isn't a regular file.\n"), from);
		return 1;
	}

	// A status that cannot be read means that there is no target yet.
	int exists = stat64(to, &to_sb) == 0;
	if (exists && S_ISDIR(to_sb.st_mode)) {
		const char *base = strrchr(from, '/');
		base = base != nullptr ? base + 1 : from;
		int len = snprintf(joined, sizeof joined, "%s/%s", to, base);
		if (len < 0 || size_t(len) >= sizeof joined) {
			fprintf(stderr, gettext("install: %s to %s: %s\n"), from,
			    to, strerror(ENAMETOOLONG));
			return 1;
		}
		target = joined;
		exists = stat64(target, &to_sb) == 0;
	}
	if (exists) {
		if (!S_ISREG(to_sb.st_mode)) {
			fprintf(stderr, gettext("install: %s isn't a regular file.\n"),
			    target);
			return 1;
		}
		if (to_sb.st_dev == from_sb.st_dev && to_sb.st_ino == from_sb.st_ino) {
			fprintf(stderr, gettext("install: %s and %s are the same file.\n"),
			    from, target);
			return 1;
		}
		unlink(target);
	}

	// No permission at all until fchmod; a file that could not be removed
	// is truncated and reused, but a symbolic link put at the name since
	// the check is not followed.
	fd = open64(target, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0);
	if (fd < 0) {
		fprintf(stderr, gettext("install: %s: %s\n"), target, strerror(errno));
		return 1;
	}
	if (fchmod(fd, mode) < 0) {
		fprintf(stderr, gettext("install: chmod: %s: %s\n"), target,
		    strerror(errno));
		close(fd);
		unlink(target);
		return 1;
	}
	r = devnull ? 0 : copy(from, fd, target);
	close(fd);

	if (sflag)
		strip(target);

	// Not being allowed to give the file away is no failure.
	if (fchownat(AT_FDCWD, target, pp->pw_uid, gp->gr_gid,
	    AT_SYMLINK_NOFOLLOW) < 0 && errno != EPERM) {
		fprintf(stderr, gettext("install: chown: %s: %s\n"), target,
		    strerror(errno));
		r = 1;
	}
	// A change of owner, and a write without the privilege to keep them,
	// clear the set-ID bits: put them back now that the owner is final.
	if (r == 0 && (mode & setid) &&
	    fchmodat(AT_FDCWD, target, mode, AT_SYMLINK_NOFOLLOW) < 0) {
		fprintf(stderr, gettext("install: chmod: %s: %s\n"), target,
		    strerror(errno));
		r = 1;
	}

	if (r != 0)
		unlink(target);
	return r;
}

// One read and one write per block; a short write is a failure.
int
copy(const char *from, int to, const char *name)
{
	int fd = open64(from, O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		fprintf(stderr, gettext("install: open: %s: %s\n"), from,
		    strerror(errno));
		return 1;
	}
	ssize_t n;
	while ((n = read(fd, buf, sizeof buf)) > 0) {
		if (write(to, buf, size_t(n)) != n) {
			fprintf(stderr, gettext("install: write: %s: %s\n"), name,
			    strerror(errno));
			close(fd);
			return 1;
		}
	}
	if (n < 0) {
		fprintf(stderr, gettext("install: read: %s: %s\n"), from,
		    strerror(errno));
		close(fd);
		return 1;
	}
	close(fd);
	return 0;
}

// Runs strip on the file, found through PATH and without a shell, and waits
// for it.  Its outcome is the platform's business and changes nothing here.
void
strip(const char *name)
{
	// A relative name that begins with '-' would be read as an option.
	static char dashed[PATH_MAX + 2];
	if (name[0] == '-') {
		if (size_t(snprintf(dashed, sizeof dashed, "./%s", name)) >= sizeof dashed)
			return;
		name = dashed;
	}
	char *argv[] = {const_cast<char *>("strip"), const_cast<char *>(name), nullptr};
	pid_t pid;
	if (posix_spawnp(&pid, "strip", nullptr, nullptr, argv, environ) != 0)
		return;
	while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR)
		;
}

// Digits read as octal, 8 and 9 included; the first other byte ends it.
int
atoo(const char *s)
{
	unsigned int v = 0;
	for (; *s >= '0' && *s <= '9'; s++)
		v = v * 8 + unsigned(*s - '0');
	return int(v);
}

// mkdir with missing parents made first (with 0777 less the umask).
int
mkdirp(char *path, int m)
{
	if (mkdir(path, m) == 0)
		return 0;
	if (errno != ENOENT)
		return -1;
	// The parent is what comes before the last name; slashes that end the
	// path belong to that name, or the parent made here would be the
	// directory itself, and the last mkdir would find it there already.
	char *slash = path + strlen(path);
	while (slash > path && slash[-1] == '/')
		slash--;
	while (slash > path && slash[-1] != '/')
		slash--;
	if (slash == path)
		return -1;
	slash--;
	*slash = '\0';
	int r = mkdirp(path, 0777);
	*slash = '/';
	// A parent that is there already, such as one named "..", is fine.
	if (r < 0 && errno != EEXIST)
		return -1;
	return mkdir(path, m);
}

// The catalogues lie in share/locale of the tree that holds the program:
// PREFIX/share/locale for PREFIX/lib/vrax/bin/install, where it is
// installed beside the host's own install, and build/share/locale for
// build/bin/install.  So the build, an installed tree at any prefix and a
// moved tree each find their own; for /usr/lib/vrax/bin/install that is
// the C library's default place.
void
bindcatalogues()
{
	static char dir[PATH_MAX + sizeof "/share/locale"];
	ssize_t n = readlink("/proc/self/exe", dir, PATH_MAX);
	if (n <= 0 || n >= PATH_MAX)
		return;
	dir[n] = '\0';
	for (int up = 0; up < 2; up++) {
		char *slash = strrchr(dir, '/');
		if (slash == nullptr)
			return;
		*slash = '\0';
	}
	const char own[] = "/lib/vrax";
	size_t len = strlen(dir);
	if (len >= sizeof own - 1 && strcmp(dir + len - (sizeof own - 1), own) == 0)
		dir[len - (sizeof own - 1)] = '\0';
	strcat(dir, "/share/locale");
	bindtextdomain("VRAX_OST_ZEQCMD", dir);
}

void
usage()
{
	fputs(gettext("usage: install [-cs] [-g group] [-m mode] [-o owner] file ...  destination\n"),
	    stderr);
	fputs(gettext("       install  -d   [-g group] [-m mode] [-o owner] dir\n"),
	    stderr);
	exit(1);
}

}
