# The desktop detaches the first connection and closes the second; the node
# reconnects each time.
extends Reference


func cases():
	return ["detach_and_reconnect"]


func detach_and_reconnect(t):
	var c = t.attached_ready_client(77, true)
	var r = t.record(c)
	if not yield(t.attach(c, r), "completed"):
		return
	if not yield(t.wait_for(r, "desktop_attached", 3, 30000), "completed"):
		return
	var sessions = []
	for args in r.named("desktop_attached"):
		sessions.append(args[0].desktop_session_id)
	t.check_same(r.named("desktop_detached"), [["sim-maintenance"], ["desktop-session-closed"]], "detach reasons")
	t.check(sessions[0] != sessions[1] and sessions[1] != sessions[2], "a new session each time")
	var names = r.names()
	var first_detach = names.find("desktop_detached")
	t.check(first_detach > names.find("desktop_attached"), "detached after the first attach")
	t.check(r.states().has([4, "desktop-session-retry-wait"]), "waits before retrying: " + str(r.states()))
	t.check_same(r.states().back(), [3, "desktop-session-attached"], "attached again at the end")
	t.check_same(c.get_is_attached(), true, "get_is_attached")
	t.check_same(c.get_current_session().desktop_session_id, sessions[2], "current session is the newest")
