// Runs a built program as a child process, without a shell, and collects
// what it did: exit status or signal, standard output, standard error.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct Result {
	int status = -1;        // exit status, or -1 when a signal ended it
	int signal = 0;         // the signal that ended it, or 0
	std::string out;
	std::string err;
};

struct Child {           // what to start, and how
	std::string program;                    // absolute path of the executable
	std::vector<std::string> args;          // argument zero included
	// Whole environment of the child; unset means a minimal one (PATH only).
	std::optional<std::vector<std::string>> env;
	std::string cwd;                        // empty: the test's own
	std::string in;                         // written to standard input
	bool unprivileged = false;              // as nobody/nogroup, when root
	std::optional<mode_t> umask;
	std::vector<std::pair<int, rlimit>> limits;
	bool ignore_sigxfsz = false;
	// Descriptors of the parent to put at given numbers in the child, after
	// the pipes are in place: {child fd, parent fd}; at most 16.
	std::vector<std::pair<int, int>> fds;
};

Result run(const Child &r);

// A built program by its name: build/bin/NAME, absolute.
std::string bin(const std::string &name);

// Runs the built program NAME with argument zero argv0, then words.
Result run_built(const std::string &name, const std::string &argv0,
    const std::vector<std::string> &words, Child how = {});

// The words of args joined by blanks, for traces.
std::string join(const std::vector<std::string> &args);

bool is_root();

// Whether this process may make device nodes: root may, except in a user
// namespace, where the kernel refuses it (as under QEMU's user emulation).
bool can_make_devices();

// The words that start a command in a mount namespace of its own, whose
// mounts never reach the rest of the system: {"/usr/bin/unshare", ...},
// to be followed by the command.  As root, a plain mount namespace; for
// another user, one inside a user namespace where the command is root.
// Empty, with the reason in *why, where this machine allows neither.
std::vector<std::string> private_mounts(std::string *why);

// nobody and nogroup, the identities that unprivileged runs take.
uid_t nobody_uid();
gid_t nogroup_gid();

// A fresh directory that nobody may enter, removed with all it holds when
// the object goes.
class TempDir {
public:
	TempDir();
	~TempDir();
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;
	const std::string &path() const { return path_; }
	std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
	std::string path_;
};

// The libraries an ELF file needs (the NEEDED entries that readelf shows),
// leaving out the sanitizer run times that a sanitized build adds, and the
// dynamic loader, which every run loads whatever the file names (on arm64
// the stack protector's guard lives there, so the file names it).
std::set<std::string> needed_libraries(const std::string &file);

// The symbols a shared library defines in its dynamic symbol table, as
// "nm -D --defined-only" lists them.
std::set<std::string> exported_symbols(const std::string &lib);

// A directory to name in LOCPATH that holds the locale name (such as
// de_DE.UTF-8), compiled once by localedef and removed at exit; empty when
// this machine cannot make it (no localedef, no locale sources).
std::string compiled_locales(const std::string &name);

// Writes a file with the given content and mode (umask aside).
void write_file(const std::string &path, const std::string &content, mode_t mode = 0644);
std::string read_file(const std::string &path);

// Runs the build's C compiler with args, argument zero aside.
Result cc(const std::vector<std::string> &args);

// Builds at path a module planted where a library must never look for its
// own: loading it writes "planted module loaded" and a newline to standard
// error and ends the process with status 99.  False when it could not be
// built.
bool plant_module(const std::string &path);

// A run of a program that calls a library in a way that could lead the
// library to take its caller's file for its own.
struct MisleadingCall {
	const char *what;
	std::string program, argv0, cwd;
	std::string preload;  // for LD_PRELOAD, when not empty
};

// Builds in dir, from the C sources program (a caller of the library lib,
// whose header is in the folder include) and shim (an object that defines
// one of the library's functions and calls on to the real one): dir/pie;
// dir/nopie, without PIE, so that the addresses it takes of the library's
// functions are its own stubs; and dir/planted/shim.so.  The runs to make:
// the program without PIE through PATH and by exec -a under a name in
// dir/planted, and both programs with the shim preloaded.  A module
// planted in dir/planted/vrax catches a library that looks beside them.
// None when a build failed, with the compiler's output in *error.
std::vector<MisleadingCall> misleading_calls(const TempDir &dir, const std::string &include,
    const std::string &lib, const std::string &program, const std::string &shim,
    std::string *error);
