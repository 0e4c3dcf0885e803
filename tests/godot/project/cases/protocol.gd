# A desktop that answers with protocol version "2".
extends Reference


func cases():
	return ["protocol_mismatch_ends_the_session"]


func protocol_mismatch_ends_the_session(t):
	var c = t.attached_ready_client(77, true)
	var r = t.record(c)
	t.check_same(c.attach(), true, "attach starts the worker")
	if not yield(t.wait_for(r, "sdk_error"), "completed"):
		return
	# The mismatch is permanent: no retry even with reconnect on.
	yield(t.wait_state(c, 0), "completed")
	c.poll_events()
	var e = r.named("sdk_error")[0][0]
	t.check_same(e.code, "DESKTOP_PROTOCOL_INCOMPATIBLE", "code")
	t.check_same(e.message, "SDK and desktop protocol versions are incompatible", "message")
	t.check_same(e.category, "validation", "category")
	t.check_same(e.retryable, false, "retryable")
	t.check_same(e.channel_state, "connected", "channel_state from the desktop")
	t.check_same(e.attach_state, "attached", "attach_state from the desktop")
	t.check_same(r.count("desktop_attached"), 0, "never attached")
	t.check_same(r.states(), [[1, "desktop-session-connecting"], [2, "desktop-session-attaching"]], "states")
	t.check_same(c.get_is_attached(), false, "get_is_attached")
