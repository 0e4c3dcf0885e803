# Calls a game should not make: refused with the engine's own error, the
# method never runs, nothing crashes.
extends RefCounted


func cases() -> Array:
	return ["wrong_argument_counts", "wrong_argument_types", "empty_achievement_key", "flags_take_any_value"]


func wrong_argument_counts(t) -> void:
	var c: ZEQDesktopClient = t.new_client()
	var r = t.record(c)
	t.check_same(c.callv("configure", [1]), null, "configure with one argument")
	t.check_same(c.callv("unlock_achievement", ["ach"]), null, "unlock_achievement with one argument")
	t.check_same(c.callv("get_sdk_version", [1]), null, "get_sdk_version with one argument")
	t.check_same(c.callv("attach", [true]), null, "attach with one argument")
	c.poll_events()
	t.check_same(r.names(), [], "the refused methods did not run")
	t.check_same(c.get_connection_state(), 0, "no session was started")
	t.check_same(c.callv("get_sdk_version", []), "0.1.4", "the right count still works")
	var tr := ZEQMultiplayerTransport.new()
	t.check_same(tr.callv("send_packet", [2, PackedByteArray()]), null, "send_packet with two arguments")
	await t.tree.process_frame


func wrong_argument_types(t) -> void:
	var c: ZEQDesktopClient = t.new_client()
	var r = t.record(c)
	# Untyped values, as a game's untyped variables would hold them.
	var values := {"text": "77", "array": [1], "dictionary": {}}
	t.check_same(c.callv("configure", [values.text, "prod", false, false, "", ""]), null, "configure with a text app id")
	t.check_same(c.callv("unlock_achievement", [values.array, "", 0, 0]), null, "unlock_achievement with an array key")
	t.check_same(c.callv("send_command", [1, 0, "", values.dictionary]), null, "send_command with a dictionary")
	var tr := ZEQMultiplayerTransport.new()
	t.check_same(tr.callv("connect_from_test_context", ["not a dictionary"]), null, "connect with a text")
	t.check_same(tr.get_connection_status(), 0, "the transport did not start")
	c.poll_events()
	t.check_same(r.names(), [], "the refused methods did not run")
	# A float where an int is declared converts, as in the engine's own methods.
	var untyped = c
	untyped.configure(77.0, "prod", false, false, "", "")
	t.check_same(c.attach(), true, "attach after a float app id")
	await t.tree.process_frame


func empty_achievement_key(t) -> void:
	var c: ZEQDesktopClient = t.new_client()
	var r = t.record(c)
	t.check_same(c.unlock_achievement("", "", 0, 0), "", "unlock without a key")
	t.check_same(r.names(), ["sdk_error"], "reported inside the call")
	if r.count("sdk_error") == 1:
		var e: Dictionary = r.named("sdk_error")[0][0]
		t.check_same([e.code, e.message, e.category, e.retryable],
			["INVALID_INPUT", "Achievement key is required", "validation", false], "the error")
	await t.tree.process_frame


func flags_take_any_value(t) -> void:
	var c = t.ready_client(0)  # untyped, as a script that does not declare types calls it
	var r = t.record(c)
	# A flag reads any value by its truthiness: launch_desktop_if_needed "yes"
	# would start a desktop program, so only reconnect takes one here.
	c.configure(77, "prod", 0, "yes", "", "")
	if not await t.attach(c, r):
		return
	t.check_same(c.get_current_session().app_id, 77, "attached with the configured app id")
