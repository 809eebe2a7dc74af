/*
 * usage: test expression
 *        [ expression ]
 *
 * Evaluates the conditional expression made of the argument words and exits
 * 0 when it is true, 1 when it is false, and 255 after a syntax diagnostic.
 * Nothing is written to standard output.
 */
#include <sys/stat.h>
#include <sys/uio.h>

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string_view>

namespace {

int ac;           // words the expression may use, argument zero included
char **av;
int ap = 1;       // next word to read

int exp();
int e1();
int e2();
int e3();
int unary(const char *w);
int compare(const char *w, const char *op);
struct number;
number tonum(const char *w);
int numcmp(number l, number r);
int tio(const char *path, int amode);
int ftype(const char *path, int mask);
int filtyp(const char *path, int type);
int fsizep(const char *path);
const char *nxtarg(int may_be_absent);
[[noreturn]] void synbad(const char *message, const char *detail);

// e3 returns this when the primary is a parenthesised or-expression, which
// exp then evaluates in place.
constexpr int nested = -1;

bool
is(const char *w, const char *s)
{
	return w != nullptr && strcmp(w, s) == 0;
}

}

int
main(int argc, char **argv)
{
	ac = argc;
	av = argv;
	// Argument zero selects the bracket form only when it is exactly "[".
	if (argc > 0 && strcmp(argv[0], "[") == 0) {
		ac--;
		if (strcmp(argv[argc - 1], "]") != 0)
			synbad("] missing", "");
	}
	av[ac] = nullptr;
	if (ac <= 1)
		return 1;

	int value = exp();
	if (nxtarg(1) != nullptr)
		synbad("too many arguments", "");
	return value ? 0 : 1;
}

namespace {

/*
 * The grammar, from the loosest level to the tightest:
 *
 *	exp:	e1 [ -o exp ]
 *	e1:	e2 [ -a e1 ]
 *	e2:	[ ! ] e3
 *	e3:	( exp ) | unary-operator operand | word operator word | word
 *
 * Both operands of -a and -o are always evaluated, and AND and OR are
 * associative, so each chain is read as a loop that folds its values in the
 * order the words come.  Parentheses nest as deep as the argument vector
 * allows, which is deeper than the stack would take by recursion: for each
 * open parenthesis exp keeps one byte with the state of the enclosing level
 * (its OR so far, its AND so far, and whether a "!" stands before the
 * parenthesis).  Words are read, given back and examined in exactly the
 * order that the recursive reading would use.
 */
int
exp()
{
	unsigned char fixed[64];
	unsigned char *saved = fixed;
	size_t depth = 0, room = sizeof fixed;
	int any = 0;    // OR of the and-expressions of this level so far
	int all = 1;    // AND of the negations of this and-expression so far

	for (;;) {
		int negated = e2();
		int value = e3();
		if (value == nested) {
			if (depth == room) {
				unsigned char *more = static_cast<unsigned char *>(
				    malloc(room * 2));
				if (more == nullptr)
					synbad("Cannot allocate memory", "");
				memcpy(more, saved, room);
				if (saved != fixed)
					free(saved);
				saved = more;
				room *= 2;
			}
			saved[depth++] = static_cast<unsigned char>(
			    any | all << 1 | negated << 2);
			any = 0;
			all = 1;
			continue;
		}
		// A primary is complete: fold it in, and close every level that
		// it completes, until an operator continues the expression.
		for (;;) {
			all &= negated ? !value : value;
			if (e1())
				break;
			any |= all;
			all = 1;
			const char *w = nxtarg(1);
			if (is(w, "-o"))
				break;
			if (is(w, "]"))
				synbad("syntax error", "");
			ap--;
			if (depth == 0) {
				if (saved != fixed)
					free(saved);
				return any;
			}
			if (!is(nxtarg(0), ")"))
				synbad(") expected", "");
			value = any;
			depth--;
			any = saved[depth] & 1;
			all = saved[depth] >> 1 & 1;
			negated = saved[depth] >> 2 & 1;
		}
	}
}

// After a negation: 1 when "-a" follows and the and-expression goes on;
// otherwise the word is given back.
int
e1()
{
	if (is(nxtarg(1), "-a"))
		return 1;
	ap--;
	return 0;
}

// Reads the "!" of a negation: 1 when it is there.  A second "!" is the
// first word of the primary.
int
e2()
{
	if (is(nxtarg(0), "!"))
		return 1;
	ap--;
	return 0;
}

// A primary: its truth value, or nested after an opening parenthesis.
int
e3()
{
	const char *w = nxtarg(0);
	if (strcmp(w, "(") == 0)
		return nested;

	// Before "=" or "!=" a word is a string operand, even one spelled
	// like a unary operator.
	const char *p = nxtarg(1);
	ap--;
	if (!is(p, "=") && !is(p, "!=")) {
		int value = unary(w);
		if (value >= 0)
			return value;
	}

	const char *op = nxtarg(1);
	if (op == nullptr)
		return *w != '\0';
	if (strcmp(op, "-a") == 0 || strcmp(op, "-o") == 0) {
		ap--;
		return *w != '\0';
	}
	return compare(w, op);
}

enum class kind { access, type, regular, bits, size, tty, nonempty, empty };

struct unop {
	const char *word;
	kind what;
	int arg;
};

// Tried in this order; the first word that matches decides.
constexpr unop unops[] = {
	{"-r", kind::access, R_OK},
	{"-w", kind::access, W_OK},
	{"-x", kind::access, X_OK},
	{"-d", kind::type, S_IFDIR},
	{"-c", kind::type, S_IFCHR},
	{"-b", kind::type, S_IFBLK},
	{"-f", kind::regular, 0},
	{"-h", kind::type, S_IFLNK},
	{"-u", kind::bits, S_ISUID},
	{"-g", kind::bits, S_ISGID},
	{"-k", kind::bits, S_ISVTX},
	{"-p", kind::type, S_IFIFO},
	{"-s", kind::size, 0},
	{"-t", kind::tty, 0},
	{"-n", kind::nonempty, 0},
	{"-z", kind::empty, 0},
};

// The value of the unary operator w applied to its operand, or -1 when w
// is no unary operator (then nothing has been read).
int
unary(const char *w)
{
	const unop *u = nullptr;
	for (const unop &candidate : unops)
		if (strcmp(w, candidate.word) == 0) {
			u = &candidate;
			break;
		}
	if (u == nullptr)
		return -1;

	if (u->what == kind::tty) {
		// The descriptor is optional; "-a" and "-o" are never one.
		if (ap >= ac)
			return isatty(1);
		const char *fd = nxtarg(0);
		if (strcmp(fd, "-a") == 0 || strcmp(fd, "-o") == 0) {
			ap--;
			return isatty(1);
		}
		return isatty(atoi(fd));
	}

	const char *operand = nxtarg(0);
	struct stat64 st;
	switch (u->what) {
	case kind::access:
		return tio(operand, u->arg);
	case kind::type:
		return filtyp(operand, u->arg);
	case kind::regular:
		return stat64(operand, &st) == 0 && (st.st_mode & S_IFMT) != S_IFDIR;
	case kind::bits:
		return ftype(operand, u->arg);
	case kind::size:
		return fsizep(operand);
	case kind::nonempty:
		return *operand != '\0';
	case kind::empty:
	default:
		return *operand == '\0';
	}
}

// An integer operand: its sign and its decimal digits without leading
// zeros. Numbers are compared by their exact value, so one beyond the range
// of an int is not wrapped into it, and within that range the order is
// that of a signed int.
struct number {
	bool negative;
	std::string_view digits;
};

struct intop {
	const char *word;
	bool (*holds)(int order);  // order: -1, 0 or 1 as left <, = or > right
};

constexpr intop intops[] = {
	{"-eq", [](int order) { return order == 0; }},
	{"-ne", [](int order) { return order != 0; }},
	{"-gt", [](int order) { return order > 0; }},
	{"-lt", [](int order) { return order < 0; }},
	{"-ge", [](int order) { return order >= 0; }},
	{"-le", [](int order) { return order <= 0; }},
};

// w op right-operand, with op neither "-a" nor "-o".
int
compare(const char *w, const char *op)
{
	if (strcmp(op, "=") == 0)
		return strcmp(w, nxtarg(0)) == 0;
	if (strcmp(op, "!=") == 0)
		return strcmp(w, nxtarg(0)) != 0;

	// The right operand is read before the operator is known, so a
	// missing one is reported whatever the operator.
	number left = tonum(w);
	number right = tonum(nxtarg(0));
	for (const intop &i : intops)
		if (strcmp(op, i.word) == 0)
			return i.holds(numcmp(left, right));
	synbad("unknown operator ", op);
}

// Reads w as atoi does: white space, an optional sign, then decimal digits
// up to the first other character; a word without digits is 0.
number
tonum(const char *w)
{
	while (isspace((unsigned char)*w))
		w++;
	bool negative = *w == '-';
	if (*w == '-' || *w == '+')
		w++;
	while (*w == '0')
		w++;
	const char *first = w;
	while (*w >= '0' && *w <= '9')
		w++;
	std::string_view digits(first, size_t(w - first));
	return {negative && !digits.empty(), digits};
}

// -1, 0 or 1 as l is less than, equal to or greater than r.
int
numcmp(number l, number r)
{
	if (l.negative != r.negative)
		return l.negative ? -1 : 1;
	int order;
	if (l.digits.size() != r.digits.size())
		order = l.digits.size() < r.digits.size() ? -1 : 1;
	else
		order = l.digits.compare(r.digits) < 0 ? -1 : l.digits != r.digits;
	return l.negative ? -order : order;
}

// Permission as access(2) judges it, with the real user and group IDs.
int
tio(const char *path, int amode)
{
	return access(path, amode) == 0;
}

// Every bit of mask set in the mode of the file that path leads to.
int
ftype(const char *path, int mask)
{
	struct stat64 st;
	return stat64(path, &st) == 0 && (st.st_mode & mask) == unsigned(mask);
}

// The file is of the given type; only a link is examined itself.
int
filtyp(const char *path, int type)
{
	struct stat64 st;
	int r = type == S_IFLNK ? lstat64(path, &st) : stat64(path, &st);
	return r == 0 && (st.st_mode & S_IFMT) == unsigned(type);
}

int
fsizep(const char *path)
{
	struct stat64 st;
	return stat64(path, &st) == 0 && st.st_size > 0;
}

// The next word, or at the end null (which still advances ap, so that one
// decrement gives back any look) or the diagnostic for a required word.
const char *
nxtarg(int may_be_absent)
{
	if (ap < ac)
		return av[ap++];
	if (may_be_absent) {
		ap++;
		return nullptr;
	}
	synbad("argument expected", "");
}

// The line goes out in one write, so that another writer to the same
// standard error cannot cut into it.
void
synbad(const char *message, const char *detail)
{
	iovec line[] = {
		{const_cast<char *>("test: "), 6},
		{const_cast<char *>(message), strlen(message)},
		{const_cast<char *>(detail), strlen(detail)},
		{const_cast<char *>("\n"), 1},
	};
	ssize_t r = writev(2, line, 4);
	(void)r;
	_exit(255);
}

}
