// What install costs on top of the system calls it has to make: 1,000
// small files into one directory in one run, and one file of 1 GiB, each
// timed beside install_floor, which makes the same calls per file and
// nothing else.  Both are started the same way, as a child process, and
// run in turns; the median and the fastest of the runs are printed.
//
//	install_speed [path-of-install]

#include <sys/stat.h>
#include <sys/wait.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char **environ;

namespace {

// Seconds that one run of argv took, or -1 when it did not exit 0.
double
timed(const std::vector<std::string> &args)
{
	std::vector<char *> argv;
	for (const std::string &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	auto start = std::chrono::steady_clock::now();
	pid_t pid;
	if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
		return -1;
	int status;
	if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
		return -1;
	std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
	return took.count();
}

double
median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	return v[v.size() / 2];
}

bool
fill(const std::string &path, size_t size)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		return false;
	std::string block(1 << 20, 'x');
	for (size_t i = 0; i < block.size(); i++)
		block[i] = char('a' + i % 26);
	for (size_t done = 0; done < size;) {
		size_t n = std::min(block.size(), size - done);
		if (write(fd, block.data(), n) != ssize_t(n)) {
			close(fd);
			return false;
		}
		done += n;
	}
	return close(fd) == 0;
}

void
empty(const std::string &dir)
{
	if (DIR *d = opendir(dir.c_str())) {
		while (dirent *e = readdir(d))
			if (e->d_name[0] != '.')
				unlink((dir + "/" + e->d_name).c_str());
		closedir(d);
	}
}

// Runs install and the floor in turns; prints both medians and the share
// that install adds.  Before each run, fresh wipes the destination.
bool
compare(const char *title, const std::vector<std::string> &install,
    const std::vector<std::string> &floor, int runs, const std::string &dir,
    bool fresh)
{
	std::vector<double> a, b;
	for (int i = 0; i < runs; i++) {
		for (int which = 0; which < 2; which++) {
			// A fresh target also waits until the dirty pages of
			// the run before have been written out.
			if (fresh) {
				empty(dir);
				sync();
			}
			double t = timed(which == 0 ? install : floor);
			if (t < 0) {
				fprintf(stderr, "%s: %s did not exit 0\n", title,
				    which == 0 ? "install" : "install_floor");
				return false;
			}
			(which == 0 ? a : b).push_back(t);
		}
	}
	double prog = median(a), base = median(b);
	double prog_min = *std::min_element(a.begin(), a.end());
	double base_min = *std::min_element(b.begin(), b.end());
	printf("%s, %d runs each\n", title, runs);
	printf("                               median      fastest\n");
	printf("  install                   %9.2f ms %9.2f ms\n", prog * 1e3, prog_min * 1e3);
	printf("  bare calls (floor)        %9.2f ms %9.2f ms\n", base * 1e3, base_min * 1e3);
	printf("  install over the floor    %+8.1f %%  %+8.1f %%   (target at most +5 %%)\n",
	    (prog / base - 1) * 100, (prog_min / base_min - 1) * 100);
	return true;
}

}

int
main(int argc, char **argv)
{
	std::string install = argc > 1 ? argv[1] : std::string(VRAX_BIN_DIR) + "/install";
	char self[4096];
	ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
	if (len < 0) {
		perror("/proc/self/exe");
		return 1;
	}
	self[len] = '\0';
	std::string floor = std::string(self, strrchr(self, '/')) + "/install_floor";

	// The ids install gives the files: root and staff for root, and the
	// caller's own otherwise, where the change of owner fails with EPERM.
	const group *staff = getgrnam("staff");
	std::string uid = std::to_string(geteuid() == 0 ? 0 : geteuid());
	std::string gid = std::to_string(geteuid() == 0 && staff ? staff->gr_gid : getegid());

	char top[] = "/tmp/install-speed.XXXXXX";
	if (mkdtemp(top) == nullptr) {
		perror("mkdtemp");
		return 1;
	}
	std::string src = std::string(top) + "/src", dst = std::string(top) + "/dst";
	mkdir(src.c_str(), 0755);
	mkdir(dst.c_str(), 0755);
	bool ok = true;

	// 1,000 files of 1 KiB; the targets from the run before are replaced,
	// as when a tree is installed again.
	std::vector<std::string> files;
	for (int i = 0; i < 1000 && ok; i++) {
		char name[32];
		snprintf(name, sizeof name, "/file%04d", i);
		files.push_back(src + name);
		ok = fill(files.back(), 1024);
	}
	std::vector<std::string> a = {install, "-m", "644"}, b = {floor, uid, gid, "644"};
	a.insert(a.end(), files.begin(), files.end());
	b.insert(b.end(), files.begin(), files.end());
	a.push_back(dst);
	b.push_back(dst);
	ok = ok && compare("1,000 files of 1 KiB into one directory, one run", a, b, 31,
	    dst, false);
	empty(src);
	empty(dst);

	// One file of 1 GiB into a fresh target each time.
	std::string big = src + "/big";
	if (ok && !fill(big, size_t(1) << 30)) {
		fprintf(stderr, "cannot write %s\n", big.c_str());
		ok = false;
	}
	ok = ok && compare("one file of 1 GiB", {install, "-m", "644", big, dst},
	    {floor, uid, gid, "644", big, dst}, 11, dst, true);

	empty(src);
	empty(dst);
	rmdir(src.c_str());
	rmdir(dst.c_str());
	rmdir(top);
	return ok ? 0 : 1;
}
