/*
 * usage: fusefs [-tz] [-e file:bytes]... [-l path=name]... [-u file]... source mountpoint
 *
 * A FUSE file system for the suites (tests/fusefs.h starts and stops it):
 * it mirrors the directory source at mountpoint, read-only, and can show
 * what some real file systems do and a local disk never does:
 *
 *   -t            every directory entry is listed with type DT_UNKNOWN
 *   -z            every regular file reports size 0, as most of the
 *                 kernel's own files do, whatever it holds
 *   -e file:n     reads of file (a path relative to source) fail with EIO
 *                 once its first n bytes are read
 *   -l path=name  the entry at path (relative to source) is listed and
 *                 found under name instead; name may be longer than
 *                 NAME_MAX (FUSE allows 1024 bytes)
 *   -u file       reads of file never reach an end: every read is filled
 *                 with bytes 'u', whatever the file holds
 *
 * -e, -l and -u may be given more than once.  Every file is opened for direct
 * I/O, so that each read of the program under test reaches this server.
 * Run as root, the mount lets every user in, and the kernel checks the
 * modes that the source's files have.
 *
 * The server mounts, writes "ready" and a newline on its standard output,
 * and serves until the file system is unmounted (fusermount3 -u, umount)
 * or it gets SIGTERM, SIGINT or SIGHUP.  It exits 0, or 1 with a message
 * when it could not mount.
 */
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct fault {
	std::string file;       // relative to the source
	off_t after;            // bytes read before EIO
};

struct alias {
	std::string dir;        // relative to the source, "" for its top
	std::string name;       // the entry's own name
	std::string shown;      // the name it is listed and found under
};

std::string source;
bool tflag, zflag;
std::vector<fault> faults;
std::vector<alias> aliases;
std::vector<std::string> unending;

void usage();

// The path relative to the source of a path inside the mount ("/a/b"),
// with every shown name turned back into the entry's own.
std::string
relative(const char *path)
{
	std::string rel;
	for (const char *p = path; *p != '\0';) {
		while (*p == '/')
			p++;
		const char *end = strchrnul(p, '/');
		if (end == p)
			break;
		std::string name(p, size_t(end - p));
		for (const alias &a : aliases)
			if (a.dir == rel && a.shown == name)
				name = a.name;
		rel += rel.empty() ? name : "/" + name;
		p = end;
	}
	return rel;
}

std::string
real(const char *path)
{
	std::string rel = relative(path);
	return rel.empty() ? source : source + "/" + rel;
}

int
fs_getattr(const char *path, struct stat *st, fuse_file_info *)
{
	if (lstat(real(path).c_str(), st) < 0)
		return -errno;
	if (zflag && S_ISREG(st->st_mode))
		st->st_size = 0;
	return 0;
}

int
fs_readlink(const char *path, char *buf, size_t size)
{
	ssize_t n = readlink(real(path).c_str(), buf, size - 1);
	if (n < 0)
		return -errno;
	buf[n] = '\0';
	return 0;
}

int
fs_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, fuse_file_info *,
    fuse_readdir_flags)
{
	std::string rel = relative(path);
	DIR *d = opendir(real(path).c_str());
	if (d == nullptr)
		return -errno;
	while (dirent *e = readdir(d)) {
		std::string name = e->d_name;
		for (const alias &a : aliases)
			if (a.dir == rel && a.name == name)
				name = a.shown;
		struct stat st = {};
		st.st_mode = DTTOIF(e->d_type);
		fill(buf, name.c_str(), tflag ? nullptr : &st, 0, fuse_fill_dir_flags(0));
	}
	closedir(d);
	return 0;
}

int
fs_open(const char *path, fuse_file_info *fi)
{
	if ((fi->flags & O_ACCMODE) != O_RDONLY)
		return -EROFS;
	int fd = open(real(path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0)
		return -errno;
	fi->fh = uint64_t(fd);
	fi->direct_io = 1;
	return 0;
}

int
fs_read(const char *path, char *buf, size_t size, off_t offset, fuse_file_info *fi)
{
	std::string rel = relative(path);
	for (const std::string &u : unending) {
		if (u == rel) {
			memset(buf, 'u', size);
			return int(size);
		}
	}
	for (const fault &f : faults) {
		if (f.file != rel)
			continue;
		if (offset >= f.after)
			return -EIO;
		if (off_t(size) > f.after - offset)
			size = size_t(f.after - offset);
	}
	ssize_t n = pread(int(fi->fh), buf, size, offset);
	return n < 0 ? -errno : int(n);
}

int
fs_release(const char *, fuse_file_info *fi)
{
	close(int(fi->fh));
	return 0;
}

void *
fs_init(fuse_conn_info *conn, fuse_config *cfg)
{
	// Listings come through readdir alone, with the types it gives.
	conn->want &= ~unsigned(FUSE_CAP_READDIRPLUS);
	cfg->use_ino = 0;
	cfg->kernel_cache = 0;
	return nullptr;
}

}

int
main(int argc, char **argv)
{
	int c;
	while ((c = getopt(argc, argv, "tze:l:u:")) != -1) {
		switch (c) {
		case 't':
			tflag = true;
			break;
		case 'z':
			zflag = true;
			break;
		case 'e': {
			const char *colon = strrchr(optarg, ':');
			if (colon == nullptr)
				usage();
			faults.push_back({std::string(optarg, size_t(colon - optarg)),
			    off_t(strtoll(colon + 1, nullptr, 10))});
			break;
		}
		case 'l': {
			const char *eq = strchr(optarg, '=');
			if (eq == nullptr)
				usage();
			std::string path(optarg, size_t(eq - optarg));
			size_t slash = path.rfind('/');
			aliases.push_back({slash == std::string::npos ? "" : path.substr(0, slash),
			    slash == std::string::npos ? path : path.substr(slash + 1), eq + 1});
			break;
		}
		case 'u':
			unending.push_back(optarg);
			break;
		default:
			usage();
		}
	}
	if (argc - optind != 2)
		usage();
	char *src = realpath(argv[optind], nullptr);
	if (src == nullptr) {
		perror(argv[optind]);
		return 1;
	}
	source = src;
	free(src);

	fuse_operations ops = {};
	ops.getattr = fs_getattr;
	ops.readlink = fs_readlink;
	ops.readdir = fs_readdir;
	ops.open = fs_open;
	ops.read = fs_read;
	ops.release = fs_release;
	ops.init = fs_init;

	std::string options = "ro,fsname=vrax-fusefs,default_permissions";
	if (geteuid() == 0)
		options += ",allow_other";
	char *fargv[] = {argv[0], const_cast<char *>("-o"), options.data(), nullptr};
	fuse_args args = FUSE_ARGS_INIT(3, fargv);
	fuse *fs = fuse_new(&args, &ops, sizeof ops, nullptr);
	if (fs == nullptr)
		return 1;
	if (fuse_mount(fs, argv[optind + 1]) != 0) {
		fuse_destroy(fs);
		return 1;
	}
	fuse_session *se = fuse_get_session(fs);
	int status = fuse_set_signal_handlers(se) == 0 ? 0 : 1;
	printf("ready\n");
	fflush(stdout);
	if (status == 0) {
		status = fuse_loop(fs) < 0 ? 1 : 0;
		fuse_remove_signal_handlers(se);
	}
	fuse_unmount(fs);
	fuse_destroy(fs);
	return status;
}

namespace {

void
usage()
{
	fprintf(stderr, "usage: fusefs [-tz] [-e file:bytes]... [-l path=name]... "
	    "[-u file]... source mountpoint\n");
	exit(2);
}

}
