// Text from the caller or from a file, made fit for one debug line.

#include "internal.h"

#include <string.h>

namespace {

// Printable text beyond what g_unichar_isprint tells: none of the classes
// Zl, Zp and Cf.
bool
printable(gunichar c)
{
	switch (g_unichar_type(c)) {
	case G_UNICODE_LINE_SEPARATOR:
	case G_UNICODE_PARAGRAPH_SEPARATOR:
	case G_UNICODE_FORMAT:
	case G_UNICODE_CONTROL:
	case G_UNICODE_SURROGATE:
	case G_UNICODE_UNASSIGNED:
		return false;
	default:
		return true;
	}
}

}

char *
vesmar_escape(const char *text)
{
	if (text == nullptr)
		return g_strdup("(null)");
	GString *s = g_string_sized_new(strlen(text));
	for (const char *p = text; *p != '\0';) {
		// A printable character beyond ASCII stays as it is; a byte that
		// is not part of one is escaped on its own. GLib counts the line
		// and paragraph separators as printable, but a reader may split
		// a line at them, so they are escaped too, as are the format
		// characters (the bidirectional controls among them), which GLib
		// already counts as not printable.
		gunichar c = g_utf8_get_char_validated(p, -1);
		if (static_cast<unsigned char>(*p) >= 0x80 && c != gunichar(-1) &&
		    c != gunichar(-2) && g_unichar_isprint(c) && printable(c)) {
			const char *next = g_utf8_next_char(p);
			g_string_append_len(s, p, next - p);
			p = next;
			continue;
		}
		unsigned char b = static_cast<unsigned char>(*p++);
		switch (b) {
		case '\n': g_string_append(s, "\\n"); break;
		case '\r': g_string_append(s, "\\r"); break;
		case '\t': g_string_append(s, "\\t"); break;
		case '\\': g_string_append(s, "\\\\"); break;
		case '"': g_string_append(s, "\\\""); break;
		default:
			if (b >= 0x20 && b < 0x7f)
				g_string_append_c(s, char(b));
			else
				g_string_append_printf(s, "\\%03o", unsigned(b));
		}
	}
	return g_string_free(s, FALSE);
}
