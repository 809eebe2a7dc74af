/*
 * Starts the FUSE server as a child process and ties its mount to an object's life. The
 * constructor blocks until the child's first output line tells whether the mount is up, and
 * otherwise turns its standard error into the failure text. The destructor unmounts first, since
 * that is what ends the server, and then reaps it.
 */
#include "fusemount.h"

#include "runner.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

// What fd gives up to the end of its first line, or to its end.
std::string
read_line(int fd, bool whole = false)
{
	std::string s;
	char buf[4096];
	ssize_t n;
	// An interrupted read adds nothing and is retried; end of file or another error ends the loop.
	while ((whole || s.find('\n') == std::string::npos) &&
	    ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)))
		if (n > 0)
			s.append(buf, size_t(n));
	return s;
}

// Waits up to seconds for pid; true when it was reaped.
bool
reap(pid_t pid, int seconds)
{
	// Twenty polls a second, 50 ms apart: 10 seconds make 200 polls.
	for (int i = 0; i < seconds * 20; i++) {
		int status;
		pid_t r = waitpid(pid, &status, WNOHANG);
		if (r == pid || (r < 0 && errno == ECHILD))
			return true;
		struct timespec pause = {0, 50000000};
		nanosleep(&pause, nullptr);
	}
	return false;
}

}

FuseMount::FuseMount(const std::string &source, const std::string &mountpoint,
    const std::vector<std::string> &options)
    : mountpoint_(mountpoint)
{
	int dev = open("/dev/fuse", O_RDWR | O_CLOEXEC);
	if (dev < 0) {
		failure_ = std::string("/dev/fuse cannot be opened here: ") + strerror(errno);
		return;
	}
	close(dev);
	mkdir(mountpoint.c_str(), 0755);

	std::vector<std::string> args = {"fusefs"};
	args.insert(args.end(), options.begin(), options.end());
	args.push_back(source);
	args.push_back(mountpoint);
	std::vector<char *> argv;
	// These pointers reach into args, which must stay unchanged until the exec.
	for (std::string &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);

	int out[2], err[2];
	if (pipe2(out, O_CLOEXEC) < 0 || pipe2(err, O_CLOEXEC) < 0) {
		failure_ = std::string("pipe: ") + strerror(errno);
		return;
	}
	fflush(nullptr);
	pid_ = fork();
	if (pid_ == 0) {
		dup2(out[1], 1);
		dup2(err[1], 2);
		execv(VRAX_FUSEFS, argv.data());
		_exit(127);
	}
	// With its own write ends open, the parent would never see end of file from a server that
	// exits.
	close(out[1]);
	close(err[1]);
	// The server says "ready" once mounted, or exits.
	std::string said = read_line(out[0]);
	// Standard error is read to its end only on failure; a serving child keeps it open, so this
	// would block.
	std::string why = said == "ready\n" ? "" : read_line(err[0], true);
	close(out[0]);
	close(err[0]);
	if (pid_ < 0 || said != "ready\n") {
		if (pid_ > 0)
			reap(pid_, 10);
		pid_ = -1;
		failure_ = "the FUSE fixture could not mount here: " + why;
		return;
	}
	mounted_ = true;
}

FuseMount::~FuseMount()
{
	if (mounted_) {
		bool gone;
		if (is_root()) {
			// A busy mount is detached instead.
			gone = umount2(mountpoint_.c_str(), 0) == 0 ||
			    umount2(mountpoint_.c_str(), MNT_DETACH) == 0;
		} else {
			Child c;
			c.program = "/bin/fusermount3";  // /usr/bin too, where /usr is merged
			c.args = {"fusermount3", "-u", mountpoint_};
			gone = run(c).status == 0;
			if (!gone) {
				c.args = {"fusermount3", "-u", "-z", mountpoint_};
				gone = run(c).status == 0;
			}
		}
		(void)gone;
	}
	if (pid_ > 0 && !reap(pid_, 10)) {
		kill(pid_, SIGKILL);
		waitpid(pid_, nullptr, 0);
	}
}
