// The bus client of libvesmar, a module of its own because it links GIO:
// asks the system message bus which Unix user owns a connection.

#include "internal.h"

#include <stdlib.h>

#include <gio/gio.h>

namespace {

// Cancels a question to the bus when its deadline passes: a bus that is
// stopped, or a socket that accepts and never answers, would otherwise
// hold the caller for ever.
struct Watch {
	GMutex lock;
	GCond done_changed;
	bool done = false;
	gint64 deadline;                // monotonic, in microseconds
	GCancellable *cancel;
};

gpointer
watch(gpointer data)
{
	Watch *w = static_cast<Watch *>(data);
	g_mutex_lock(&w->lock);
	while (!w->done)
		if (!g_cond_wait_until(&w->done_changed, &w->lock, w->deadline)) {
			g_cancellable_cancel(w->cancel);
			break;
		}
	g_mutex_unlock(&w->lock);
	return nullptr;
}

// What is left until the deadline, in milliseconds, for a call's timeout.
int
remaining_ms(const Watch &w)
{
	gint64 left = (w.deadline - g_get_monotonic_time()) / 1000;
	return left > 0 ? int(left) : 1;
}

int
ask(const char *name, const char *address, GCancellable *cancel, const Watch &w,
    guint32 *uid)
{
	GError *error = nullptr;
	// Hello is sent here rather than by GIO as it connects: GIO's own
	// Hello waits 25 s and cannot be cancelled, and this one must keep
	// to the deadline like the rest.
	GDBusConnection *bus = g_dbus_connection_new_for_address_sync(address,
	    G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, cancel, &error);
	if (bus == nullptr) {
		if (g_cancellable_is_cancelled(cancel))
			g_debug("system bus %s: no answer within %d s", shown(address).c_str(),
			    VESMAR_BUS_DEADLINE);
		else
			g_debug("system bus %s: %s", shown(address).c_str(),
			    shown(error->message).c_str());
		g_error_free(error);
		return -1;
	}
	GVariant *reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus",
	    "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello", nullptr,
	    G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, remaining_ms(w), cancel, &error);
	if (reply != nullptr) {
		g_variant_unref(reply);
		reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus",
		    "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixUser",
		    g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
		    remaining_ms(w), cancel, &error);
	}
	g_dbus_connection_close_sync(bus, nullptr, nullptr);
	g_object_unref(bus);
	if (reply == nullptr) {
		if (g_cancellable_is_cancelled(cancel) ||
		    g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
			g_debug("system bus %s: no answer within %d s", shown(address).c_str(),
			    VESMAR_BUS_DEADLINE);
		else
			g_debug("bus connection %s: %s", shown(name).c_str(),
			    shown(error->message).c_str());
		g_error_free(error);
		return -1;
	}
	g_variant_get(reply, "(u)", uid);
	g_variant_unref(reply);
	return 0;
}

}

extern "C" __attribute__((visibility("default"))) int
vesmar_bus_connection_uid(const char *name, guint32 *uid)
{
	// A sender is a unique name; a well-known name may change hands
	// between this question and the caller's use of the answer.
	if (!g_dbus_is_unique_name(name)) {
		g_debug("%s: not a unique bus name", shown(name).c_str());
		return -1;
	}
	// The bus address is the caller's to choose only when the process has
	// no raised privileges: a bus of the caller's own could name any uid.
	const char *env = secure_getenv("DBUS_SYSTEM_BUS_ADDRESS");
	const char *address = env != nullptr && env[0] != '\0' ? env
	    : "unix:path=/var/run/dbus/system_bus_socket";

	// Connecting, authenticating, Hello and the call share one deadline.
	Watch w;
	g_mutex_init(&w.lock);
	g_cond_init(&w.done_changed);
	w.deadline = g_get_monotonic_time() + gint64(VESMAR_BUS_DEADLINE) * G_USEC_PER_SEC;
	w.cancel = g_cancellable_new();
	GThread *watcher = g_thread_new("vesmar-bus-deadline", watch, &w);
	int r = ask(name, address, w.cancel, w, uid);
	g_mutex_lock(&w.lock);
	w.done = true;
	g_cond_signal(&w.done_changed);
	g_mutex_unlock(&w.lock);
	g_thread_join(watcher);
	g_object_unref(w.cancel);
	g_cond_clear(&w.done_changed);
	g_mutex_clear(&w.lock);
	return r;
}
