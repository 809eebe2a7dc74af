// The floor for the install benchmark: the system calls that installing
// each file takes, and nothing else (no options, no locale, no name
// lookups, no messages).
//
//	install_floor UID GID MODE file ... directory

#include <sys/stat.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char joined[1024];
static char buf[8192];

int
main(int argc, char **argv)
{
	if (argc < 6)
		return 2;
	uid_t uid = uid_t(strtoul(argv[1], nullptr, 10));
	gid_t gid = gid_t(strtoul(argv[2], nullptr, 10));
	mode_t mode = mode_t(strtoul(argv[3], nullptr, 8));
	const char *dir = argv[argc - 1];
	struct stat64 from_sb, dir_sb, to_sb;

	for (int i = 4; i < argc - 1; i++) {
		const char *from = argv[i];
		if (stat64(from, &from_sb) < 0 || stat64(dir, &dir_sb) < 0)
			return 1;
		const char *base = strrchr(from, '/');
		snprintf(joined, sizeof joined, "%s/%s", dir, base ? base + 1 : from);
		if (stat64(joined, &to_sb) == 0)
			unlink(joined);
		int to = open64(joined, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0);
		if (to < 0 || fchmod(to, mode) < 0)
			return 1;
		int fd = open64(from, O_RDONLY | O_CLOEXEC);
		if (fd < 0)
			return 1;
		ssize_t n;
		while ((n = read(fd, buf, sizeof buf)) > 0)
			if (write(to, buf, size_t(n)) != n)
				return 1;
		close(fd);
		close(to);
		fchownat(AT_FDCWD, joined, uid, gid, AT_SYMLINK_NOFOLLOW);
	}
	return 0;
}
