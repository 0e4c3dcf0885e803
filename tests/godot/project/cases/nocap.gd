# A desktop that grants user_context but not achievements.
extends Reference


func cases():
	return ["missing_capability_is_refused"]


func missing_capability_is_refused(t):
	var c = t.attached_ready_client(77)
	var r = t.record(c)
	if not yield(t.attach(c, r), "completed"):
		return
	var caps = c.get_capabilities()
	t.check_same(caps.achievements, false, "achievements flag")
	t.check_same(caps.user_context, true, "user_context flag")
	t.check_same(Array(caps.enabled_field_numbers), [3], "enabled_field_numbers")
	t.check_same(c.supports_capability(1), false, "supports_capability(1)")
	t.check_same(c.supports_capability(3), true, "supports_capability(3)")
	r.clear()
	t.check_same(c.unlock_achievement("ach", "", 0, 0), "", "unlock needs achievements")
	t.check_same(c.report_achievement_progress("ach", 0.5, "", "", 0, 0), "", "progress needs achievements")
	t.check_same(c.clear_achievements(0), "", "clear needs achievements")
	c.poll_events()
	t.check_same(r.names(), ["sdk_error", "sdk_error", "sdk_error"], "one refusal each")
	for args in r.named("sdk_error"):
		t.check_same(args[0].code, "DESKTOP_SESSION_CAPABILITY_MISSING", "refusal code")
		t.check_same(args[0].category, "channel", "refusal category")
	# Without a required capability the command reaches the desktop, which refuses it.
	var raw = c.send_command(2, 0, "{}", PoolByteArray())
	var profile = c.send_command(22, 3, "", PoolByteArray())
	if yield(t.wait_for_results(r, [raw, profile]), "completed"):
		var res = r.result_for(raw)
		t.check_same([res.success, res.code], [false, "CAPABILITY_NOT_GRANTED"], "desktop's own refusal")
		t.check_same(r.result_for(profile).success, true, "user profile is granted")
