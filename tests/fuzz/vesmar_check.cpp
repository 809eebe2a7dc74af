// Arbitrary bytes as a policy file, parsed by libvesmar's reader twice: as
// the library parses it, and as vesmar-check does, with the lines of its
// reasons located. Both must give the same verdict and the same one
// reason; a located line lies within the file; and of a file that parses,
// every group and every key that set a list is found at a line, and a
// group's rules answer root with an error exactly when an entry of its
// Deny lists does not resolve, which vesmar-check reports as an error.

#include "internal.h"
#include "libvesmar.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

struct heard {
	int reports;
	size_t line;
	char *reason;
};

void
hear(const vesmar_reporter *to, const char *, size_t line, const char *reason)
{
	heard *h = static_cast<heard *>(to->data);
	h->reports++;
	h->line = line;
	g_free(h->reason);
	h->reason = g_strdup(reason);
}

void
found(const char *data, size_t length, const char *group, const char *key, char **list)
{
	if (list != nullptr && vesmar_policy_line(data, length, group, key) == 0)
		abort();
}

// Whether every entry of a Deny list resolves, as vesmar-check looks
// them up.
bool
resolves(char **list, bool groups)
{
	for (char **e = list; e != nullptr && *e != nullptr; e++) {
		uid_t uid;
		bool member;
		int error = 0;
		if (strcmp(*e, "*") != 0 &&
		    (groups ? vesmar_group_entry(*e, nullptr, &member, &error)
			    : vesmar_user_entry(*e, &uid, &error)) != VESMAR_FOUND)
			return false;
	}
	return true;
}

}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
	const char *data = reinterpret_cast<const char *>(bytes);
	heard plain = {}, located = {};
	const vesmar_reporter quiet = {hear, false, &plain}, locating = {hear, true, &located};
	vesmar_policy *a = vesmar_policy_parse(data, size, "f", &quiet);
	vesmar_policy *b = vesmar_policy_parse(data, size, "f", &locating);
	static vesmar_identity root;
	if (root.name == nullptr && vesmar_identity_lookup("root", &root) != VESMAR_FOUND)
		abort();
	if ((a == nullptr) != (b == nullptr) || plain.reports != located.reports ||
	    plain.reports != (a == nullptr ? 1 : 0))
		abort();
	if (a == nullptr) {
		size_t lines = 1;
		for (size_t i = 0; i < size; i++)
			lines += data[i] == '\n';
		if (strcmp(plain.reason, located.reason) != 0 || located.line > lines ||
		    (plain.line != 0 && plain.line != located.line))
			abort();
	} else {
		for (size_t i = 0; i <= b->n_resources; i++) {
			const vesmar_rules *r = i == 0 ? &b->privilege : &b->resources[i - 1];
			char *group = i == 0 ? g_strdup("Privilege")
					     : g_strconcat("Resource ", r->pattern, nullptr);
			if (vesmar_policy_line(data, size, group, nullptr) == 0)
				abort();
			found(data, size, group, "AllowUsers", r->allow_users);
			found(data, size, group, "AllowGroups", r->allow_groups);
			found(data, size, group, "DenyUsers", r->deny_users);
			found(data, size, group, "DenyGroups", r->deny_groups);
			g_free(group);
			int allowed;
			bool error = vesmar_decide(r, &root, &allowed, "f") == RESULT_ERROR;
			if (error != !(resolves(r->deny_users, false) && resolves(r->deny_groups, true)))
				abort();
		}
	}
	vesmar_policy_free(a);
	vesmar_policy_free(b);
	g_free(plain.reason);
	g_free(located.reason);
	return 0;
}
