// Start-up cost of halvex: the instructions (callgrind) of one lookup,
// "halvex -n /cpus/cpu@0 compatible", on a tree of a real board's size in
// both forms, beside fdtget making the same lookup on the same blob and
// beside a C program that does nothing (the floor of any program); and the
// same lookup in a generated tree of 10 KiB beside one of 1 MiB, where the
// directory form reads only the named node and so costs the same.
//
// usage: halvex_startup [halvex [floor]]

#include "measure.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Prop {
	std::string name;
	std::string value;      // raw bytes
};

struct Node {
	std::string path;       // "/" for the root
	std::vector<Prop> props;
};

std::string
cells(std::initializer_list<uint32_t> values)
{
	std::string s;
	for (uint32_t v : values)
		for (int i = 24; i >= 0; i -= 8)
			s += char(v >> i);
	return s;
}

std::string
str(const char *s)
{
	return std::string(s) + '\0';
}

// A tree laid out like an SoC board's: the root, chosen, cpus, memory and
// a bus with devices devices of a dozen properties each.
std::vector<Node>
board(int cpus, int devices)
{
	std::vector<Node> t;
	t.push_back({"/", {{"model", str("Vrax Bench Board")},
		{"compatible", str("vrax,bench-board") + str("vrax,bench-soc")},
		{"#address-cells", cells({1})}, {"#size-cells", cells({1})},
		{"interrupt-parent", cells({1})}}});
	t.push_back({"/chosen", {{"bootargs", str("console=ttyS0,115200 root=/dev/mmcblk0p2 rw")},
		{"stdout-path", str("serial0:115200n8")}}});
	t.push_back({"/cpus", {{"#address-cells", cells({1})}, {"#size-cells", cells({0})},
		{"timebase-frequency", cells({24000000})}}});
	for (int i = 0; i < cpus; i++)
		t.push_back({"/cpus/cpu@" + std::to_string(i),
		    {{"device_type", str("cpu")},
		     {"compatible", str("arm,cortex-a72") + str("arm,armv8")},
		     {"reg", cells({uint32_t(i)})}, {"enable-method", str("psci")},
		     {"clock-frequency", cells({1800000000})},
		     {"next-level-cache", cells({2})}, {"#cooling-cells", cells({2})}}});
	t.push_back({"/memory@80000000", {{"device_type", str("memory")},
		{"reg", cells({0x80000000, 0x40000000})}}});
	t.push_back({"/soc", {{"compatible", str("simple-bus")},
		{"#address-cells", cells({1})}, {"#size-cells", cells({1})}, {"ranges", ""}}});
	const char *kinds[] = {"serial", "i2c", "spi", "gpio", "mmc", "timer", "pwm", "usb"};
	for (int i = 0; i < devices; i++) {
		uint32_t base = 0x10000000u + 0x1000u * uint32_t(i);
		char unit[16];
		snprintf(unit, sizeof unit, "%x", base);
		std::string kind = kinds[i % 8];
		t.push_back({"/soc/" + kind + "@" + unit,
		    {{"compatible", str(("vrax," + kind + "-v2").c_str()) + str(("vrax," + kind).c_str())},
		     {"reg", cells({base, 0x1000})}, {"interrupts", cells({0, uint32_t(32 + i % 200), 4})},
		     {"clocks", cells({3, uint32_t(i % 64)})}, {"clock-names", str("apb") + str("core")},
		     {"resets", cells({4, uint32_t(i % 64)})}, {"pinctrl-names", str("default")},
		     {"pinctrl-0", cells({uint32_t(100 + i)})}, {"status", str(i % 3 ? "okay" : "disabled")},
		     {"phandle", cells({uint32_t(1000 + i)})}}});
	}
	return t;
}

std::string
parent(const std::string &path)
{
	size_t at = path.rfind('/');
	return at == 0 ? "/" : path.substr(0, at);
}

// Node i of t and the nodes below it as device-tree source, every value
// written as bytes.
void
emit(const std::vector<Node> &t, size_t i, std::string &s)
{
	const Node &n = t[i];
	s += n.path == "/" ? "/" : n.path.substr(n.path.rfind('/') + 1);
	s += " {\n";
	for (const Prop &p : n.props) {
		s += p.name;
		if (!p.value.empty()) {
			s += " = [";
			for (unsigned char c : p.value) {
				char hex[4];
				snprintf(hex, sizeof hex, "%02x", c);
				s += hex;
			}
			s += "]";
		}
		s += ";\n";
	}
	for (size_t j = i + 1; j < t.size(); j++)
		if (parent(t[j].path) == n.path)
			emit(t, j, s);
	s += "};\n";
}

std::string
source(const std::vector<Node> &t)
{
	std::string s = "/dts-v1/;\n";
	emit(t, 0, s);
	return s;
}

bool
write_all(const std::string &path, const std::string &content)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0)
		return false;
	bool ok = write(fd, content.data(), content.size()) == ssize_t(content.size());
	return close(fd) == 0 && ok;
}

// Writes the tree in both forms under dir: dir/tree.dtb and dir/tree/.
// Returns the size of the blob, or -1.
long
make(const std::vector<Node> &t, const std::string &dir)
{
	if (!write_all(dir + "/tree.dts", source(t)) ||
	    spawn({"dtc", "-q", "-I", "dts", "-O", "dtb", "-o", dir + "/tree.dtb",
		      dir + "/tree.dts"}) != 0)
		return -1;
	for (const Node &n : t) {
		std::string d = dir + "/tree" + (n.path == "/" ? "" : n.path);
		if (mkdir(d.c_str(), 0755) < 0)
			return -1;
		for (const Prop &p : n.props)
			if (!write_all(d + "/" + p.name, p.value))
				return -1;
	}
	struct stat st;
	return stat((dir + "/tree.dtb").c_str(), &st) == 0 ? long(st.st_size) : -1;
}

}

int
main(int argc, char **argv)
{
	std::string halvex = argc > 1 ? argv[1] : std::string(VRAX_BIN_DIR) + "/halvex";
	std::string floor = argc > 2 ? argv[2] : std::string(VRAX_BENCH_DIR) + "/halvex_floor";
	char top[] = "/tmp/halvex-startup.XXXXXX";
	if (mkdtemp(top) == nullptr) {
		perror("mkdtemp");
		return 1;
	}
	std::string real = std::string(top) + "/real", small = std::string(top) + "/small",
		    large = std::string(top) + "/large";
	long real_size = -1, small_size = -1, large_size = -1;
	if (mkdir(real.c_str(), 0755) == 0 && mkdir(small.c_str(), 0755) == 0 &&
	    mkdir(large.c_str(), 0755) == 0) {
		real_size = make(board(4, 180), real);
		small_size = make(board(4, 40), small);
		large_size = make(board(4, 4500), large);
	}
	if (real_size < 0 || small_size < 0 || large_size < 0) {
		fprintf(stderr, "could not make the trees under %s\n", top);
		return 1;
	}

	const std::vector<std::string> lookup = {halvex, "-n", "/cpus/cpu@0", "compatible"};
	auto in = [&](const std::string &tree) {
		return instructions(lookup, {"QUELLIN_TREE=" + tree});
	};
	long long nothing = instructions({floor});
	long long fdtget = instructions({"fdtget", real + "/tree.dtb", "/cpus/cpu@0", "compatible"});
	long long real_dir = in(real + "/tree");
	long long real_blob = in(real + "/tree.dtb");
	long long small_dir = in(small + "/tree");
	long long large_dir = in(large + "/tree");
	long long small_blob = in(small + "/tree.dtb");
	long long large_blob = in(large + "/tree.dtb");
	spawn({"rm", "-rf", top});

	auto ratio = [&](long long n) { return double(n) / double(fdtget); };
	printf("one lookup, halvex -n /cpus/cpu@0 compatible, in instructions (callgrind)\n");
	printf("board-sized tree (%ld KiB blob):\n", real_size / 1024);
	printf("  a C program that does nothing:  %lld (the floor)\n", nothing);
	printf("  fdtget on the blob:             %lld\n", fdtget);
	printf("  halvex, directory form:         %lld (%.2fx fdtget, target at most 0.80x)\n",
	    real_dir, ratio(real_dir));
	printf("  halvex, blob form:              %lld (%.2fx fdtget, target at most 1.10x;"
	    " loads the blob reader and libfdt)\n", real_blob, ratio(real_blob));
	printf("generated trees, %ld KiB beside %ld KiB:\n", small_size / 1024, large_size / 1024);
	printf("  directory form: %lld beside %lld (%+.2f%%, target within 5%%)\n",
	    small_dir, large_dir, 100.0 * double(large_dir - small_dir) / double(small_dir));
	printf("  blob form:      %lld beside %lld (%+.2f%%, the header and the walk to the node)\n",
	    small_blob, large_blob, 100.0 * double(large_blob - small_blob) / double(small_blob));
	bool measured = nothing > 0 && real_blob > 0 && real_dir > 0 && fdtget > 0 &&
	    small_dir > 0 && large_dir > 0 && small_blob > 0 && large_blob > 0;
	return measured ? 0 : 1;
}
