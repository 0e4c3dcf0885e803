# ZEQDesktopClient as a Godot 4 game uses it, against the desktop simulator
# with its default settings: the class and its signals, attaching, the
# session, commands and achievements, detaching and leaving the tree.
extends RefCounted

const SIGNALS := [
	["connection_state_changed", [["state", TYPE_INT], ["reason", TYPE_STRING]]],
	["desktop_attached", [["session", TYPE_DICTIONARY]]],
	["command_completed", [["request_id", TYPE_STRING], ["result", TYPE_DICTIONARY]]],
	["desktop_notification_received", [["result", TYPE_DICTIONARY]]],
	["anti_addiction_changed", [["status", TYPE_DICTIONARY], ["event", TYPE_DICTIONARY]]],
	["desktop_detached", [["reason", TYPE_STRING]]],
	["sdk_error", [["error", TYPE_DICTIONARY]]],
]
const METHODS := [
	"configure", "attach", "disconnect_desktop", "send_command", "ping_desktop_session",
	"get_desktop_capabilities", "unlock_achievement", "report_achievement_progress", "clear_achievements",
	"get_is_attached", "get_connection_state", "get_current_session", "get_capabilities", "supports_capability",
	"get_sdk_version", "poll_events", "configure_outbox",
]
const SESSION_KEYS := [
	"desktop_session_id", "user_id", "account_id", "login_state", "app_id", "capabilities",
	"validated_executable_path", "install_root", "message", "user_profile", "channel_state",
	"attach_state", "attach_source", "anti_addiction_status", "anti_addiction_event",
	"desktop_protocol_version",
]
const RESULT_KEYS := ["request_id", "success", "code", "message", "content_json", "content_bytes"]


func cases() -> Array:
	return ["class_and_signals", "attach_and_session", "commands_and_achievements", "detach_and_exit_tree"]


func class_and_signals(t) -> void:
	var c: ZEQDesktopClient = t.new_client()
	t.check(c is Node, "ZEQDesktopClient is a Node")
	t.check_same(c.get_class(), "ZEQDesktopClient", "get_class")
	t.check_same(str(ClassDB.get_parent_class("ZEQDesktopClient")), "Node", "parent class")
	var declared := []
	for s in ClassDB.class_get_signal_list("ZEQDesktopClient", true):
		declared.append([s.name, s.args.map(func(a): return [a.name, a.type])])
	t.check_same(declared, SIGNALS, "signals, their arguments and types, in order")
	for m in METHODS:
		t.check(ClassDB.class_has_method("ZEQDesktopClient", m, true), "method " + m)
	t.check_same(c.get_sdk_version(), "0.1.4", "get_sdk_version")
	t.check_same([c.is_attached, c.connection_state], [false, 0], "read-only properties of a fresh node")
	await t.tree.process_frame


func attach_and_session(t) -> void:
	var c: ZEQDesktopClient = t.ready_client(77)
	var r = t.record(c)
	if not await t.attach(c, r):
		return
	t.check_same(r.states().slice(0, 3), [[1, "desktop-session-connecting"], [2, "desktop-session-attaching"],
		[3, "desktop-session-attached"]], "state sequence")
	t.check_same(r.names().find("desktop_attached"), 3, "desktop_attached follows the three state changes")
	var s: Dictionary = r.named("desktop_attached")[0][0]
	t.check_same(s.keys(), SESSION_KEYS, "session keys")
	t.check(t.is_identifier(s.desktop_session_id), "desktop_session_id " + str(s.desktop_session_id))
	t.check_same(s.user_id, "sim-user-1", "user_id")
	t.check_same(typeof(s.app_id), TYPE_INT, "app_id type")
	t.check_same(s.app_id, 77, "app_id")
	t.check_same(s.user_profile.nickname, "Sim Player", "nickname")
	t.check_same(s.anti_addiction_status, {"restricted": false}, "anti_addiction_status parsed")
	t.check_same(s.anti_addiction_event, null, "empty anti_addiction_event")
	t.check_same(typeof(s.capabilities.enabled_field_numbers), TYPE_PACKED_INT32_ARRAY, "enabled_field_numbers type")
	t.check_same(Array(s.capabilities.enabled_field_numbers), [1, 3, 4, 6, 7, 8, 9, 10], "enabled_field_numbers")
	t.check_same(c.get_is_attached(), true, "get_is_attached")
	t.check_same([c.is_attached, c.connection_state], [true, 3], "properties once attached")
	t.check_same(c.get_current_session(), s, "get_current_session equals the signal's session")
	t.check_same(c.supports_capability(1), true, "supports_capability(1)")
	t.check_same(c.supports_capability(5), false, "supports_capability(5)")


func commands_and_achievements(t) -> void:
	var c: ZEQDesktopClient = t.ready_client(77)
	var r = t.record(c)
	if not await t.attach(c, r):
		return
	# The simulator keeps achievements per user and app for its whole life: start clean.
	if not await t.wait_for_results(r, [c.clear_achievements(77)]):
		return
	var ids := {
		"unlock": c.unlock_achievement("ach_first", "", 0, 0),
		"unlock_given": c.unlock_achievement("ach_first", "evt-given", 1700000000, 5),
		"progress": c.report_achievement_progress("ach_progress", 0.5, "chests", "evt-p", 1700000001, 0),
		"ping": c.ping_desktop_session(),
		"capabilities": c.get_desktop_capabilities(),
		"profile": c.send_command(22, 3, "", PackedByteArray()),
		"high_bits": c.send_command(4294967318, 4294967296, "", PackedByteArray([1, 2, 3])),
		"unsupported": c.send_command(99, 0, "{}", PackedByteArray()),
		"unicode": c.unlock_achievement("trésor_★", "évènement-1", 0, 77),
	}
	for key in ids:
		t.check(t.is_identifier(ids[key]), "request id of %s: %s" % [key, ids[key]])
	if not await t.wait_for_results(r, ids.values()):
		return
	for args in r.named("command_completed"):
		t.check_same(typeof(args[0]), TYPE_STRING, "request_id type")
		t.check_same(args[1].keys(), RESULT_KEYS, "result keys")
		t.check_same(typeof(args[1].content_bytes), TYPE_PACKED_BYTE_ARRAY, "content_bytes type")
	var res: Dictionary = r.result_for(ids.unlock)
	t.check_same([res.success, res.code], [true, "OK"], "unlock outcome")
	var content = t.parse_json(res.content_json)
	t.check_same(content.get("achievementKey"), "ach_first", "unlock key")
	t.check_same(content.get("appId"), 77, "unlock app id is the session's")
	t.check_same(content.get("newlyUnlocked"), true, "first unlock")
	content = t.parse_json(r.result_for(ids.unlock_given).content_json)
	t.check_same([content.get("eventId"), content.get("appId")], ["evt-given", 5], "given event id and app id")
	content = t.parse_json(r.result_for(ids.progress).content_json)
	t.check_same([content.get("reportedValue"), content.get("progressSourceKey"), content.get("eventId")],
		[0.5, "chests", "evt-p"], "progress payload")
	t.check_same(t.parse_json(r.result_for(ids.ping).content_json).get("pong"), true, "pong")
	t.check_same(t.parse_json(r.result_for(ids.capabilities).content_json).get("enabledFieldNumbers"),
		[1, 3, 4, 6, 7, 8, 9, 10], "desktop capabilities")
	for key in ["profile", "high_bits"]:
		t.check_same(t.parse_json(r.result_for(ids[key]).content_json).get("nickname"), "Sim Player",
			key + ": command 22 from the low 32 bits")
	content = t.parse_json(r.result_for(ids.unicode).content_json)
	t.check_same([content.get("achievementKey"), content.get("eventId")], ["trésor_★", "évènement-1"], "UTF-8 both ways")
	res = r.result_for(ids.unsupported)
	t.check_same([res.success, res.code], [false, "UNSUPPORTED_COMMAND"], "unsupported command")
	var clear_id: String = c.clear_achievements(0)
	if await t.wait_for_results(r, [clear_id]):
		content = t.parse_json(r.result_for(clear_id).content_json)
		t.check_same([content.get("appId"), content.get("cleared")], [77, 3], "clear without app id")
	t.check_same(r.count("sdk_error"), 0, "no sdk_error")


func detach_and_exit_tree(t) -> void:
	var c: ZEQDesktopClient = t.ready_client(77)
	var r = t.record(c)
	if not await t.attach(c, r):
		return
	r.events.clear()
	c.disconnect_desktop()
	t.check_same([c.get_connection_state(), c.get_is_attached()], [0, false], "right after disconnect_desktop")
	c.poll_events()
	t.check_same(r.states(), [[5, "disconnect-requested"], [0, "disconnected"]], "states at the next poll")
	# A node in the tree disconnects when it leaves it (Node._exit_tree).
	t.tree.root.add_child(c)
	r.events.clear()
	if not await t.attach(c, r):
		return
	t.tree.root.remove_child(c)
	t.check_same(c.get_connection_state(), 0, "state after leaving the tree")
	c.poll_events()
	t.check_same(r.states().slice(-2), [[5, "disconnect-requested"], [0, "disconnected"]], "states after leaving")
