# A fresh node, attaching, the session dictionary and every command method
# against the desktop simulator with its default settings.
extends Reference

const SESSION_KEYS = [
	"desktop_session_id", "user_id", "account_id", "login_state", "app_id", "capabilities",
	"validated_executable_path", "install_root", "message", "user_profile", "channel_state",
	"attach_state", "attach_source", "anti_addiction_status", "anti_addiction_event",
	"desktop_protocol_version",
]
const CAPABILITY_KEYS = [
	"achievements", "user_context", "hosted_bootstrap", "anti_addiction", "lying_bottle",
	"cloud_archive", "leaderboard", "share", "enabled_field_numbers",
]
const RESULT_KEYS = ["request_id", "success", "code", "message", "content_json", "content_bytes"]
const ERROR_KEYS = ["code", "message", "category", "retryable", "channel_state", "attach_state"]


func cases():
	return [
		"fresh_node", "app_id_required", "attach_sequence_and_session", "command_methods",
		"refusals_before_attach", "empty_achievement_key",
	]


func fresh_node(t):
	var c = t.new_client()
	t.check_same(c.get_sdk_version(), "0.1.4", "get_sdk_version")
	t.check_same(c.get_is_attached(), false, "get_is_attached")
	t.check_same(c.get_connection_state(), 0, "get_connection_state")
	t.check_same(c.supports_capability(0), true, "supports_capability(0) before attaching")
	t.check_same(c.supports_capability(1), false, "supports_capability(1) before attaching")
	var s = c.get_current_session()
	t.check_same(s.keys(), SESSION_KEYS, "session keys")
	for key in ["desktop_session_id", "user_id", "account_id", "login_state", "validated_executable_path",
			"install_root", "message", "channel_state", "attach_state", "attach_source", "desktop_protocol_version"]:
		t.check_same(s[key], "", "empty session " + key)
	t.check_same(s.app_id, 0, "empty session app_id")
	t.check_same(s.anti_addiction_status, null, "empty anti_addiction_status")
	t.check_same(s.anti_addiction_event, null, "empty anti_addiction_event")
	t.check_same(s.user_profile, {"nickname": "", "display_tag": "", "avatar_available": false, "avatar_version": ""},
		"empty user_profile")
	var caps = c.get_capabilities()
	t.check_same(caps.keys(), CAPABILITY_KEYS, "capability keys")
	for key in CAPABILITY_KEYS:
		if key != "enabled_field_numbers":
			t.check_same(caps[key], false, "fresh capability " + key)
	t.check_same(typeof(caps.enabled_field_numbers), TYPE_INT_ARRAY, "enabled_field_numbers type")
	t.check_same(caps.enabled_field_numbers.size(), 0, "enabled_field_numbers size")
	t.check_same(s.capabilities, caps, "session capabilities")
	# Polling with nothing queued emits nothing; disconnecting a node that never attached does nothing.
	var r = t.record(c)
	c.poll_events()
	c.disconnect_desktop()
	c.poll_events()
	t.check_same(r.names(), [], "signals of a fresh node")
	yield(t.frame(), "completed")


func app_id_required(t):
	var c = t.new_client()
	var r = t.record(c)
	c.configure(0, "prod", false, false, "", "")
	t.check_same(c.attach(), false, "attach without any app id")
	c.poll_events()
	t.check_same(r.names(), ["sdk_error"], "signals after the refused attach")
	if r.count("sdk_error") == 1:
		var e = r.named("sdk_error")[0][0]
		t.check_same(e.keys(), ERROR_KEYS, "error keys")
		t.check_same(e.code, "APP_ID_REQUIRED", "code")
		t.check_same(e.message, "ZEQ appId is required", "message")
		t.check_same(e.category, "validation", "category")
		t.check_same(e.retryable, false, "retryable")
	yield(t.frame(), "completed")


func attach_sequence_and_session(t):
	var c = t.attached_ready_client(77)
	var r = t.record(c)
	if not yield(t.attach(c, r), "completed"):
		return
	var names = r.names()
	var attached_at = names.find("desktop_attached")
	t.check_same(r.states().slice(0, 2), [[1, "desktop-session-connecting"], [2, "desktop-session-attaching"],
		[3, "desktop-session-attached"]], "state sequence")
	t.check(attached_at == 3, "desktop_attached follows the three state changes: " + str(names))
	var s = r.named("desktop_attached")[0][0]
	t.check_same(s.keys(), SESSION_KEYS, "session keys")
	t.check(t.is_identifier(s.desktop_session_id), "desktop_session_id " + str(s.desktop_session_id))
	t.check_same(s.user_id, "sim-user-1", "user_id")
	t.check_same(s.account_id, "sim-account-1", "account_id")
	t.check_same(s.login_state, "signed-in", "login_state")
	t.check_same(typeof(s.app_id), TYPE_INT, "app_id type")
	t.check_same(s.app_id, 77, "app_id")
	t.check_same(s.user_profile.keys(), ["nickname", "display_tag", "avatar_available", "avatar_version"],
		"user_profile keys")
	t.check_same(s.user_profile.nickname, "Sim Player", "nickname")
	t.check_same(s.user_profile.display_tag, "SimPlayer#0001", "display_tag")
	t.check_same(s.user_profile.avatar_available, false, "avatar_available")
	t.check_same(s.channel_state, "connected", "channel_state")
	t.check_same(s.attach_state, "attached", "attach_state")
	t.check_same(s.attach_source, "pipe", "attach_source")
	t.check_same(s.desktop_protocol_version, "1", "desktop_protocol_version")
	t.check(s.validated_executable_path != "", "validated_executable_path is filled")
	# The status text is a JSON object, parsed; the event text is empty, so nil.
	t.check_same(s.anti_addiction_status, {"restricted": false}, "anti_addiction_status")
	t.check_same(s.anti_addiction_event, null, "anti_addiction_event")
	t.check_same(s.capabilities.keys(), CAPABILITY_KEYS, "capability keys")
	for key in CAPABILITY_KEYS:
		if key != "enabled_field_numbers":
			t.check_same(s.capabilities[key], true, "capability " + key)
	t.check_same(Array(s.capabilities.enabled_field_numbers), [1, 3, 4, 6, 7, 8, 9, 10], "enabled_field_numbers")

	t.check_same(c.get_is_attached(), true, "get_is_attached")
	t.check_same(c.get_connection_state(), 3, "get_connection_state")
	t.check_same(c.get_current_session(), s, "get_current_session equals the signal's session")
	t.check_same(c.get_capabilities(), s.capabilities, "get_capabilities")
	for field in [1, 3, 4, 6, 7, 8, 9, 10, 0, -3]:
		t.check_same(c.supports_capability(field), true, "supports_capability(%d)" % field)
	t.check_same(c.supports_capability(5), false, "supports_capability(5)")


func command_methods(t):
	var c = t.attached_ready_client(77)
	var r = t.record(c)
	if not yield(t.attach(c, r), "completed"):
		return
	var session = c.get_current_session()
	# The simulator keeps achievements per user and app for its whole life: start clean.
	if not yield(t.wait_for_results(r, [c.clear_achievements(77), c.clear_achievements(5)]), "completed"):
		return
	var ids = {
		"unlock_generated": c.unlock_achievement("ach_first", "", 0, 0),
		"unlock_given": c.unlock_achievement("ach_first", "evt-given", 1700000000, 5),
		"progress": c.report_achievement_progress("ach_progress", 0.5, "chests", "evt-p", 1700000001, 0),
		"progress_plain": c.report_achievement_progress("ach_plain", 2.0, "", "", -1, 0),
		"clear_app": c.clear_achievements(5),
		"ping": c.ping_desktop_session(),
		"capabilities": c.get_desktop_capabilities(),
		"profile": c.send_command(22, 3, "", PoolByteArray()),
		"profile_high_bits": c.send_command(4294967318, 4294967296, "", PoolByteArray([1, 2, 3])),
		"unsupported": c.send_command(99, 0, "{}", PoolByteArray()),
		"unicode": c.unlock_achievement("trésor_★", "évènement-1", 0, 77),
	}
	for key in ids:
		t.check(t.is_identifier(ids[key]), "request id of %s: %s" % [key, ids[key]])
	if not yield(t.wait_for_results(r, ids.values()), "completed"):
		return
	for args in r.named("command_completed"):
		t.check_same(args[1].keys(), RESULT_KEYS, "result keys")
		t.check_same(args[1].request_id, args[0], "result request_id equals the signal's")
		t.check_same(typeof(args[1].content_bytes), TYPE_RAW_ARRAY, "content_bytes type")
		t.check_same(args[1].content_bytes.size(), 0, "content_bytes size")
		t.check_same(typeof(args[1].content_json), TYPE_STRING, "content_json stays text")

	# The desktop echoes what it received in each result's content.
	var res = r.result_for(ids.unlock_generated)
	t.check_same([res.success, res.code], [true, "OK"], "unlock outcome")
	var content = t.parse_json(res.content_json)
	t.check_same(content.get("achievementKey"), "ach_first", "unlock key")
	t.check_same(content.get("appId"), 77, "unlock app id is the session's when none is given")
	t.check(t.is_identifier(content.get("eventId")), "generated eventId " + str(content.get("eventId")))
	t.check_same(content.get("newlyUnlocked"), true, "first unlock")

	content = t.parse_json(r.result_for(ids.unlock_given).content_json)
	t.check_same(content.get("eventId"), "evt-given", "given eventId")
	t.check_same(content.get("appId"), 5, "payload appId")
	t.check_same(content.get("newlyUnlocked"), true, "unlock for another app")

	content = t.parse_json(r.result_for(ids.progress).content_json)
	t.check_same(content.get("achievementKey"), "ach_progress", "progress key")
	t.check_same(content.get("reportedValue"), 0.5, "progressValue sent")
	t.check_same(content.get("progressSourceKey"), "chests", "progressSourceKey sent")
	t.check_same(content.get("eventId"), "evt-p", "progress eventId")
	t.check_same(content.get("appId"), 77, "progress app id")

	content = t.parse_json(r.result_for(ids.progress_plain).content_json)
	t.check_same(content.get("reportedValue"), 2.0, "plain progressValue")
	t.check(not content.has("progressSourceKey"), "no progressSourceKey when it is empty")
	t.check(t.is_identifier(content.get("eventId")), "plain progress eventId")

	content = t.parse_json(r.result_for(ids.clear_app).content_json)
	t.check_same(content.get("appId"), 5, "clear appId")
	t.check_same(content.get("cleared"), 1, "clear removed the app's one achievement")

	content = t.parse_json(r.result_for(ids.ping).content_json)
	t.check_same(content.get("pong"), true, "pong")
	t.check_same(content.get("desktopSessionId"), session.desktop_session_id, "ping session")

	content = t.parse_json(r.result_for(ids.capabilities).content_json)
	t.check_same(content.get("enabledFieldNumbers"), [1, 3, 4, 6, 7, 8, 9, 10], "desktop capabilities")

	for key in ["profile", "profile_high_bits"]:
		res = r.result_for(ids[key])
		t.check_same(res.success, true, key + " success")
		t.check_same(t.parse_json(res.content_json).get("nickname"), "Sim Player", key + " nickname (command 22)")

	# Text crosses the library as UTF-8 in both directions.
	content = t.parse_json(r.result_for(ids.unicode).content_json)
	t.check_same(content.get("achievementKey"), "trésor_★", "non-ASCII key")
	t.check_same(content.get("eventId"), "évènement-1", "non-ASCII eventId")

	res = r.result_for(ids.unsupported)
	t.check_same([res.success, res.code], [false, "UNSUPPORTED_COMMAND"], "unsupported command")

	# Clearing without an app id uses the session's app.
	var clear_id = c.clear_achievements(0)
	if yield(t.wait_for_results(r, [clear_id]), "completed"):
		content = t.parse_json(r.result_for(clear_id).content_json)
		t.check_same(content.get("appId"), 77, "clear without appId")
		t.check_same(content.get("cleared"), 4, "cleared the session app's four achievements")
	t.check_same(r.count("sdk_error"), 0, "no sdk_error")


func refusals_before_attach(t):
	var c = t.new_client()
	var r = t.record(c)
	t.check_same(c.ping_desktop_session(), "", "ping before attach")
	t.check_same(c.unlock_achievement("ach", "", 0, 0), "", "unlock before attach")
	t.check_same(c.send_command(1, 0, "", PoolByteArray()), "", "send_command before attach")
	t.check_same(r.names(), [], "nothing is emitted inside the calls")
	c.poll_events()
	t.check_same(r.names(), ["sdk_error", "sdk_error", "sdk_error"], "one sdk_error per refused command")
	for args in r.named("sdk_error"):
		t.check_same(args[0].code, "DESKTOP_SESSION_REQUIRED", "refusal code")
		t.check_same(args[0].keys(), ERROR_KEYS, "refusal keys")
	yield(t.frame(), "completed")


func empty_achievement_key(t):
	var c = t.attached_ready_client(77)
	var r = t.record(c)
	if not yield(t.attach(c, r), "completed"):
		return
	r.clear()
	t.check_same(c.unlock_achievement("", "evt", 1, 1), "", "unlock with an empty key")
	t.check_same(r.names(), ["sdk_error"], "emitted inside the unlock call")
	t.check_same(c.report_achievement_progress("", 1.0, "", "", 0, 0), "", "progress with an empty key")
	t.check_same(r.names(), ["sdk_error", "sdk_error"], "emitted inside the progress call")
	for args in r.named("sdk_error"):
		t.check_same(args[0], {"code": "INVALID_INPUT", "message": "Achievement key is required",
			"category": "validation", "retryable": false}, "validation error")
	c.poll_events()
	t.check_same(r.count("sdk_error"), 2, "nothing queued for the next poll")
	# A key of blanks is not trimmed away: the desktop receives it.
	var id = c.unlock_achievement("   ", "", 0, 0)
	if yield(t.wait_for_results(r, [id]), "completed"):
		t.check_same(t.parse_json(r.result_for(id).content_json).get("achievementKey"), "   ", "blank key sent")
