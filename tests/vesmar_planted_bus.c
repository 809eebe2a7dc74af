/*
 * A bus module planted where libvesmar must never look for its own: it
 * answers that every connection belongs to root.
 */

int vesmar_bus_connection_uid(const char *name, unsigned *uid);

int
vesmar_bus_connection_uid(const char *name, unsigned *uid)
{
	(void)name;
	*uid = 0;
	return 0;
}
