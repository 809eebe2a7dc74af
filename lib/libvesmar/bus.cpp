// The bus client of libvesmar, a module of its own because it links GIO:
// asks the system message bus which Unix user owns a connection.

#include "internal.h"

#include <stdlib.h>

#include <gio/gio.h>

extern "C" __attribute__((visibility("default"))) int
vesmar_bus_connection_uid(const char *name, guint32 *uid)
{
	// A sender is a unique name; a well-known name may change hands
	// between this question and the caller's use of the answer.
	if (!g_dbus_is_unique_name(name)) {
		g_debug("%s: not a unique bus name", name);
		return -1;
	}
	// The bus address is the caller's to choose only when the process has
	// no raised privileges: a bus of the caller's own could name any uid.
	const char *env = secure_getenv("DBUS_SYSTEM_BUS_ADDRESS");
	char *address = g_strdup(env != nullptr && env[0] != '\0' ? env
	    : "unix:path=/var/run/dbus/system_bus_socket");
	GError *error = nullptr;
	GDBusConnection *bus = g_dbus_connection_new_for_address_sync(address,
	    GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
		G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
	    nullptr, nullptr, &error);
	if (bus == nullptr) {
		g_debug("system bus %s: %s", address, error->message);
		g_error_free(error);
		g_free(address);
		return -1;
	}
	g_free(address);
	GVariant *reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus",
	    "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixUser",
	    g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
	    -1, nullptr, &error);
	g_dbus_connection_close_sync(bus, nullptr, nullptr);
	g_object_unref(bus);
	if (reply == nullptr) {
		g_debug("bus connection %s: %s", name, error->message);
		g_error_free(error);
		return -1;
	}
	g_variant_get(reply, "(u)", uid);
	g_variant_unref(reply);
	return 0;
}
