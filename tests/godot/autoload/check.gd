# Watches the Zeq autoload of this project (it never calls poll_events()
# itself): every signal of the autoload's client must reach the game again
# from the autoload, with the same arguments. Two modes, from the command line:
#   --zeq-check attach-on-start  the autoload attaches by itself (the desktop
#                                detaches once and the client comes back)
#   --zeq-check manual           zeq/attach_on_start is false: nothing happens
#                                until the game calls Zeq.client.attach()
# Prints "PASS GROUP/CASE" or "FAIL GROUP/CASE: reasons", then
# "group GROUP: N passed, M failed", and quits.
extends Node

const DEADLINE_MS = 15000
const SIGNALS = [
	"connection_state_changed", "desktop_attached", "command_completed",
	"desktop_notification_received", "anti_addiction_changed", "desktop_detached", "sdk_error",
]

var group = "autoload"
var failures = []
# source ("zeq" or "client") -> signal name -> [[arguments], ...]
var seen = {"zeq": {}, "client": {}}


func _ready():
	var mode = _option("--zeq-check", "attach-on-start")
	group = "autoload-" + mode
	var zeq = get_node_or_null("/root/Zeq")
	if zeq == null or zeq.client == null:
		_finish({"autoload": ["no /root/Zeq with a client"]})
		return
	for source in seen:
		var emitter = zeq if source == "zeq" else zeq.client
		for signal_name in SIGNALS:
			seen[source][signal_name] = []
			var arity = 1 if ["desktop_attached", "desktop_notification_received", "desktop_detached",
				"sdk_error"].has(signal_name) else 2
			var method = "_record_one" if arity == 1 else "_record_two"
			emitter.connect(signal_name, self, method, [source, signal_name])
	if mode == "manual":
		_run_manual(zeq)
	else:
		_run_attach_on_start(zeq)


func _option(name, default_value):
	var args = OS.get_cmdline_args()
	for i in range(args.size() - 1):
		if args[i] == name:
			return args[i + 1]
	return default_value


func _record_one(argument, source, signal_name):
	seen[source][signal_name].append([argument])


func _record_two(first, second, source, signal_name):
	seen[source][signal_name].append([first, second])


func _check(condition, what):
	if not condition:
		failures.append(str(what))


func _count(signal_name):
	return seen["zeq"][signal_name].size()


# Waits (frame by frame, the autoload polling) until the autoload emitted
# `signal_name` `count` times.
func _wait_for(signal_name, count = 1):
	var deadline = OS.get_ticks_msec() + DEADLINE_MS
	yield(get_tree(), "idle_frame")
	while _count(signal_name) < count:
		if OS.get_ticks_msec() > deadline:
			failures.append("timed out waiting for %d x %s from Zeq; got %s" % [count, signal_name, _summary()])
			return false
		yield(get_tree(), "idle_frame")
	return true


func _summary():
	var parts = []
	for signal_name in SIGNALS:
		parts.append("%s=%d/%d" % [signal_name, _count(signal_name), seen["client"][signal_name].size()])
	return PoolStringArray(parts).join(" ")


func _take_failures():
	var taken = failures
	failures = []
	return taken


# Zeq's signals and the client's: same names, same argument names.
func _signals_match(zeq):
	var ours = {}
	for info in zeq.get_script().get_script_signal_list():
		ours[info.name] = info.args.size()
	var theirs = {}
	for info in zeq.client.get_script().get_script_signal_list():
		theirs[info.name] = info.args.size()
	_check(ours.size() == SIGNALS.size(), "Zeq declares %s" % [ours])
	for signal_name in SIGNALS:
		_check(theirs.has(signal_name), "the client has no signal " + signal_name)
		_check(ours.get(signal_name, -1) == theirs.get(signal_name, -2),
			"%s: Zeq has %s arguments, the client %s" % [signal_name, ours.get(signal_name), theirs.get(signal_name)])


# Every signal the client emitted reached the game from Zeq too, with the
# same arguments, in the same order.
func _forwarded_everything(required):
	for signal_name in SIGNALS:
		var from_zeq = seen["zeq"][signal_name]
		var from_client = seen["client"][signal_name]
		if required.has(signal_name):
			_check(not from_zeq.empty(), "Zeq never emitted " + signal_name)
		_check(var2str(from_zeq) == var2str(from_client),
			"%s: Zeq emitted %s, the client %s" % [signal_name, var2str(from_zeq), var2str(from_client)])


func _run_attach_on_start(zeq):
	var results = {}
	_signals_match(zeq)
	_check(zeq.client.get_parent() == zeq, "the client is not the autoload's child")
	results["signals_declared"] = _take_failures()

	# The simulator detaches the first connection after scripted events; the
	# client must come back by itself (reconnect_automatically).
	yield(_wait_for("desktop_attached"), "completed")
	if _count("desktop_attached") > 0:
		var session = seen["zeq"]["desktop_attached"][0][0]
		_check(session.get("app_id") == 77, "attached with app id %s, not zeq/app_id 77" % [session.get("app_id")])
		_check(session.get("user_profile", {}).get("nickname") == "Autoload Player",
			"unexpected profile %s" % [session.get("user_profile")])
	results["attached_from_settings"] = _take_failures()

	yield(_wait_for("anti_addiction_changed"), "completed")
	yield(_wait_for("desktop_notification_received"), "completed")
	yield(_wait_for("desktop_detached"), "completed")
	yield(_wait_for("desktop_attached", 2), "completed")
	_check(zeq.client.get_is_attached(), "the client is not attached after the reconnect")
	var request_id = zeq.client.ping_desktop_session()
	yield(_wait_for("command_completed"), "completed")
	if _count("command_completed") > 0:
		_check(seen["zeq"]["command_completed"][0][0] == request_id, "the ping's result has another request id")
		_check(seen["zeq"]["command_completed"][0][1].get("success") == true, "the ping failed")
	# The empty-key check reports inside the call.
	var errors_before = _count("sdk_error")
	zeq.client.unlock_achievement("", "", 0, 0)
	_check(_count("sdk_error") == errors_before + 1, "Zeq did not pass on the empty-key sdk_error")
	results["reconnects_and_polls"] = _take_failures()

	_forwarded_everything(SIGNALS)
	results["forwards_every_signal"] = _take_failures()
	_finish(results)


func _run_manual(zeq):
	var results = {}
	# Give the autoload a good number of frames in which it must not attach.
	var until = OS.get_ticks_msec() + 500
	var frames = 0
	while frames < 30 or OS.get_ticks_msec() < until:
		frames += 1
		yield(get_tree(), "idle_frame")
	_check(zeq.client.get_connection_state() == 0, "state %d without attach()" % zeq.client.get_connection_state())
	_check(_count("connection_state_changed") == 0, "the session moved without attach(): " + _summary())
	results["no_attach_on_start"] = _take_failures()

	# attach() uses what the autoload configured from zeq/* (the simulator
	# accepts app id 77 only).
	_check(zeq.client.attach(), "attach() refused")
	yield(_wait_for("desktop_attached"), "completed")
	if _count("desktop_attached") > 0:
		_check(seen["zeq"]["desktop_attached"][0][0].get("app_id") == 77, "attached with another app id")
	_forwarded_everything(["connection_state_changed", "desktop_attached"])
	results["attach_uses_settings"] = _take_failures()
	_finish(results)


func _finish(results):
	var passed = 0
	var failed = 0
	for name in results:
		if results[name].empty():
			passed += 1
			print("PASS %s/%s" % [group, name])
		else:
			failed += 1
			print("FAIL %s/%s: %s" % [group, name, PoolStringArray(results[name]).join("; ")])
	print("group %s: %d passed, %d failed" % [group, passed, failed])
	get_tree().quit(0 if failed == 0 else 1)
