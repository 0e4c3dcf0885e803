# The desktop detaches the session; the node reports it and attaches again.
extends RefCounted


func cases() -> Array:
	return ["detach_and_reconnect"]


func detach_and_reconnect(t) -> void:
	var c: ZEQDesktopClient = t.ready_client(77)
	var r = t.record(c)
	if not await t.attach(c, r):
		return
	if not await t.wait_for(r, "desktop_attached", 2):
		return
	t.check_same(r.named("desktop_detached"), [["sim-maintenance"]], "detach reason")
	t.check(r.names().find("desktop_detached") > r.names().find("desktop_attached"), "detached after attaching")
	t.check_same(r.states().back(), [3, "desktop-session-attached"], "attached again at the end")
	t.check_same(c.get_is_attached(), true, "get_is_attached")
