# The demo game: attaches to the desktop, shows who is playing, unlocks an
# achievement, reports progress on another, reads both back and follows an
# anti-addiction change; meanwhile its Room node plays the multiplayer part
# (room.gd) and its Arena node draws it all (arena.gd). When both are over it
# prints a summary, saves a screenshot when asked to (--zeq-demo-screenshot
# PATH) and quits.
extends Node

const UNLOCK_KEY = "first_steps"
const PROGRESS_KEY = "treasure_hunter"
const DEADLINE_MS = 30000

@onready var desktop = $Desktop
@onready var room = $Room
@onready var arena = $Arena

var _deadline = 0
var _step = "attaching"
var _pending = {}  # request id -> what it was for
var _lines = []
var _read_back = false
var _anti_addiction_seen = false
var _desktop_problem = null  # "" once the desktop part went well
var _room_problem = null
var _screenshot_path = ""


func _ready():
	var args = OS.get_cmdline_args()
	for i in range(args.size() - 1):
		if args[i] == "--zeq-demo-screenshot":
			_screenshot_path = args[i + 1]
	get_window().title = "ZEQ demo: %s" % room.player_name
	arena.room = room
	room.field_origin = arena.ARENA.position
	room.event.connect(arena.log_line)
	room.settling.connect(_on_room_settling)
	room.finished.connect(_on_room_finished)
	room.start()
	desktop.connection_state_changed.connect(_on_connection_state_changed)
	desktop.desktop_attached.connect(_on_desktop_attached)
	desktop.command_completed.connect(_on_command_completed)
	desktop.anti_addiction_changed.connect(_on_anti_addiction_changed)
	desktop.desktop_detached.connect(_on_desktop_detached)
	desktop.sdk_error.connect(_on_sdk_error)
	# App id 0: the library takes it from the command line (--zeq-app-id) or
	# the environment. The desktop simulator is already running, so no launch.
	desktop.configure(0, "prod", false, true, "", "")
	say("ZEQ addon %s" % desktop.get_sdk_version())
	if not desktop.attach():
		finish("attach was refused")
		return
	_deadline = Time.get_ticks_msec() + DEADLINE_MS


func _process(_delta):
	desktop.poll_events()  # every desktop event arrives here, as a signal
	if _step != "done" and Time.get_ticks_msec() > _deadline:
		finish("timed out while " + _step)


func say(text):
	print("  " + text)
	arena.log_line(text)


func note(label, text):
	_lines.append("%-16s %s" % [label, text])


func _on_connection_state_changed(state, reason):
	say("connection state %d (%s)" % [state, reason])


func _on_desktop_attached(session):
	var profile = session.user_profile
	say("attached to desktop session %s" % session.desktop_session_id)
	note("player", "%s (%s), user %s" % [profile.nickname, profile.display_tag, session.user_id])
	note("app id", str(session.app_id))
	var granted = []
	for key in session.capabilities:
		if key != "enabled_field_numbers" and session.capabilities[key]:
			granted.append(key)
	note("capabilities", ", ".join(PackedStringArray(granted)))
	note("play time", "restricted" if session.anti_addiction_status.get("restricted", false) else "unrestricted")
	if not desktop.supports_capability(1):
		finish("the desktop does not offer achievements")
		return
	_step = "unlocking and reporting"
	var now = int(Time.get_unix_time_from_system())
	_send("unlock", desktop.unlock_achievement(UNLOCK_KEY, "", now, 0))
	_send("progress", desktop.report_achievement_progress(PROGRESS_KEY, 0.4, "chests", "", now, 0))
	_send("profile", desktop.send_command(22, 3, "", PackedByteArray()))


func _send(purpose, request_id):
	if request_id == "":
		finish("the %s command was refused" % purpose)
	else:
		_pending[request_id] = purpose


func _on_command_completed(request_id, result):
	var purpose = _pending.get(request_id, "")
	_pending.erase(request_id)
	if not result.success:
		finish("%s failed: %s %s" % [purpose, result.code, result.message])
		return
	var content = JSON.parse_string(result.content_json)
	match purpose:
		"unlock":
			note("unlocked", "%s (%s)" % [UNLOCK_KEY, result.message])
			arena.toast("Achievement unlocked: %s" % UNLOCK_KEY)
		"progress":
			note("progress", "%s at %d%%" % [PROGRESS_KEY, int(round(content.progressValue * 100))])
		"profile":
			say("profile from the desktop: %s" % content.nickname)
		"read unlock":
			note("read back", "%s: %s" % [UNLOCK_KEY, "unlocked" if content.unlocked else "locked"])
		"read progress":
			note("read back", "%s: %d%%" % [PROGRESS_KEY, int(round(content.progressValue * 100))])
	if _pending.is_empty() and _step == "unlocking and reporting":
		# Asking again returns what the desktop stored: unlocking an unlocked
		# achievement and reporting no new progress change nothing.
		_step = "reading back"
		_send("read unlock", desktop.unlock_achievement(UNLOCK_KEY, "", 0, 0))
		_send("read progress", desktop.report_achievement_progress(PROGRESS_KEY, 0.0, "", "", 0, 0))
	elif _pending.is_empty() and _step == "reading back":
		_read_back = true
		_step = "waiting for an anti-addiction change"
		_finish_when_done()


func _on_anti_addiction_changed(status, event):
	var text = "restricted" if status.get("restricted", false) else "unrestricted"
	if status.has("remainingMinutes"):
		text += ", %d minutes left" % int(status.remainingMinutes)
	if event.has("type"):
		text += " (%s)" % event.type
	note("play time now", text)
	arena.log_line("play time: " + text)
	_anti_addiction_seen = true
	_finish_when_done()


func _finish_when_done():
	if _read_back and _anti_addiction_seen:
		finish("")


func _on_desktop_detached(reason):
	say("detached: " + reason)


func _on_sdk_error(error):
	say("sdk_error %s: %s" % [error.code, error.message])


# The desktop part is over ("" when it went well).
func finish(problem):
	if _step == "done":
		return
	_step = "done"
	desktop.disconnect_desktop()
	_desktop_problem = problem
	_conclude()


func _on_room_finished(problem):
	_room_problem = problem
	if room.leaves:
		arena.banner = "you left the arena"
	_conclude()


func _conclude():
	if _desktop_problem == null or _room_problem == null:
		return
	var problems = []
	if _desktop_problem != "":
		problems.append("desktop: " + _desktop_problem)
	if _room_problem != "":
		problems.append("room: " + _room_problem)
	print("")
	print("== ZEQ demo summary (%s) ==" % room.player_name)
	for line in _lines + room.summary_lines():
		print("  " + line)
	print("result: " + ("ok" if problems.is_empty() else "FAILED: " + "; ".join(PackedStringArray(problems))))
	get_tree().quit(0 if problems.is_empty() else 1)


# The room is over and nobody moves any more: the last look at the arena.
func _on_room_settling():
	if _screenshot_path != "":
		await RenderingServer.frame_post_draw  # the frame that drew the final state
		_save_screenshot()
	room.settled()


func _save_screenshot():
	var image = get_viewport().get_texture().get_image()
	if image == null or image.is_empty():
		print("screenshot: none, this engine draws nothing (%s)" % DisplayServer.get_name())
	else:
		var result = image.save_png(_screenshot_path)
		print("screenshot: %s (%dx%d)%s" % [_screenshot_path, image.get_width(), image.get_height(),
				"" if result == OK else " could not be saved: error %d" % result])
