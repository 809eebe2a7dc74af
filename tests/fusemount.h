// The FUSE fixture of tests/fusefs.cpp, mounted for the life of an object:
//
//     FuseMount fs(d / "src", d / "mnt", {"-e", "policy:100"});
//     if (!fs.failure().empty())
//         GTEST_SKIP() << fs.failure();
//     ... d / "mnt" mirrors d / "src", and reads of its file "policy"
//     fail with EIO after 100 bytes ...
//
// The options are the server's (see the top of tests/fusefs.cpp): -t lists
// every entry as DT_UNKNOWN, -z reports every file's size as 0,
// "-e FILE:N" fails reads of FILE with EIO after N bytes, "-l PATH=NAME"
// lists the entry PATH under NAME (longer than NAME_MAX if need be), "-u
// FILE" makes reads of FILE never reach an end.
// The mount point is made if missing and must lie in the test's own
// temporary directory.  The destructor unmounts and waits for the server.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class FuseMount {
public:
	FuseMount(const std::string &source, const std::string &mountpoint,
	    const std::vector<std::string> &options = {});
	~FuseMount();
	FuseMount(const FuseMount &) = delete;
	FuseMount &operator=(const FuseMount &) = delete;

	// Empty once mounted; otherwise why this machine cannot mount it
	// (no /dev/fuse, no right to mount), for the test to skip with.
	const std::string &failure() const { return failure_; }

private:
	std::string mountpoint_;
	std::string failure_;
	pid_t pid_ = -1;
	bool mounted_ = false;
};
