# Helpers shared by the engine test cases: checks, client creation, signal
# recording and waits that poll with a deadline instead of sleeping.
extends Reference

const CLIENT_SCRIPT = "res://addons/zeq/ZEQDesktopClient.gdns"
const DEADLINE_MS = 15000
const SIGNALS = [
	"connection_state_changed", "desktop_attached", "command_completed",
	"desktop_notification_received", "anti_addiction_changed", "desktop_detached", "sdk_error",
]

var tree
var options = {}
var failures = []
var _clients = []


func _init(p_tree, p_options):
	tree = p_tree
	options = p_options


func option(name, default_value = ""):
	return options.get(name, default_value)


# --- checks ------------------------------------------------------------------

func check(condition, what):
	if not condition:
		failures.append(str(what))
	return condition


func check_same(actual, expected, what):
	if not same(actual, expected):
		failures.append("%s: expected %s, got %s" % [what, describe(expected), describe(actual)])
		return false
	return true


# Deep equality; Dictionaries also compare their key order, and a number
# compares equal to the same number of the other numeric type.
func same(a, b):
	var ta = typeof(a)
	var tb = typeof(b)
	if (ta == TYPE_INT or ta == TYPE_REAL) and (tb == TYPE_INT or tb == TYPE_REAL):
		return float(a) == float(b)
	if ta != tb:
		return false
	if ta == TYPE_DICTIONARY:
		if not same(a.keys(), b.keys()):
			return false
		for key in a:
			if not same(a[key], b[key]):
				return false
		return true
	if ta == TYPE_ARRAY or ta == TYPE_INT_ARRAY or ta == TYPE_RAW_ARRAY or ta == TYPE_STRING_ARRAY:
		if a.size() != b.size():
			return false
		for i in range(a.size()):
			if not same(a[i], b[i]):
				return false
		return true
	return a == b


func describe(value):
	return "%s<%d>" % [str(value), typeof(value)]


func is_identifier(text):
	if typeof(text) != TYPE_STRING or text.length() != 32:
		return false
	for i in range(text.length()):
		if "0123456789abcdef".find(text[i]) < 0:
			return false
	return true


func parse_json(text):
	var parsed = JSON.parse(text)
	if parsed.error != OK:
		failures.append("not JSON: " + text)
		return {}
	return parsed.result


# --- clients -----------------------------------------------------------------

func new_client():
	var client = load(CLIENT_SCRIPT).new()
	_clients.append(client)
	return client


# A client configured for the test desktop: app id 77 unless told otherwise,
# never starting a desktop program.
func attached_ready_client(app_id = 77, reconnect = true):
	var client = new_client()
	client.configure(app_id, "prod", false, reconnect, "", "")
	return client


func free_clients():
	for client in _clients:
		if is_instance_valid(client):
			client.free()
	_clients.clear()


# --- waits (each yields at least once, so callers can always yield on them) ---

func frame():
	yield(tree, "idle_frame")


# Polls the recorder's client until `signal_name` was seen `count` times.
func wait_for(recorder, signal_name, count = 1, deadline_ms = DEADLINE_MS):
	var deadline = OS.get_ticks_msec() + deadline_ms
	yield(tree, "idle_frame")
	while true:
		recorder.client.poll_events()
		if recorder.count(signal_name) >= count:
			return true
		if OS.get_ticks_msec() > deadline:
			failures.append("timed out waiting for %d x %s; got %s" % [count, signal_name, recorder.summary()])
			return false
		yield(tree, "idle_frame")


# Polls until every id in `request_ids` has its command_completed.
func wait_for_results(recorder, request_ids, deadline_ms = DEADLINE_MS):
	var deadline = OS.get_ticks_msec() + deadline_ms
	yield(tree, "idle_frame")
	while true:
		recorder.client.poll_events()
		var missing = 0
		for id in request_ids:
			if recorder.result_for(id) == null:
				missing += 1
		if missing == 0:
			return true
		if OS.get_ticks_msec() > deadline:
			failures.append("timed out waiting for %d command results" % missing)
			return false
		yield(tree, "idle_frame")


# Waits for a connection state without draining any event.
func wait_state(client, state, deadline_ms = DEADLINE_MS):
	var deadline = OS.get_ticks_msec() + deadline_ms
	yield(tree, "idle_frame")
	while client.get_connection_state() != state:
		if OS.get_ticks_msec() > deadline:
			failures.append("timed out waiting for connection state %d (now %d)" % [state, client.get_connection_state()])
			return false
		yield(tree, "idle_frame")
	return true


# Attaches and waits for desktop_attached.
func attach(client, recorder):
	yield(tree, "idle_frame")
	if not check(client.attach(), "attach() returned false"):
		return false
	return yield(wait_for(recorder, "desktop_attached"), "completed")


# --- recording -----------------------------------------------------------------

class Recorder:
	extends Reference

	var client
	var events = []  # [signal name, [arguments]] in emission order
	var handler = null  # optional FuncRef called with (recorder, name, arguments)

	func _init(p_client):
		client = p_client
		client.connect("connection_state_changed", self, "_on_state")
		client.connect("desktop_attached", self, "_on_attached")
		client.connect("command_completed", self, "_on_completed")
		client.connect("desktop_notification_received", self, "_on_notification")
		client.connect("anti_addiction_changed", self, "_on_anti_addiction")
		client.connect("desktop_detached", self, "_on_detached")
		client.connect("sdk_error", self, "_on_error")

	func _add(name, arguments):
		events.append([name, arguments])
		if handler != null:
			handler.call_func(self, name, arguments)

	func _on_state(state, reason):
		_add("connection_state_changed", [state, reason])

	func _on_attached(session):
		_add("desktop_attached", [session])

	func _on_completed(request_id, result):
		_add("command_completed", [request_id, result])

	func _on_notification(result):
		_add("desktop_notification_received", [result])

	func _on_anti_addiction(status, event):
		_add("anti_addiction_changed", [status, event])

	func _on_detached(reason):
		_add("desktop_detached", [reason])

	func _on_error(error):
		_add("sdk_error", [error])

	func named(name):
		var out = []
		for e in events:
			if e[0] == name:
				out.append(e[1])
		return out

	func count(name):
		return named(name).size()

	func names():
		var out = []
		for e in events:
			out.append(e[0])
		return out

	func states():
		var out = []
		for args in named("connection_state_changed"):
			out.append([args[0], args[1]])
		return out

	func result_for(request_id):
		for args in named("command_completed"):
			if args[0] == request_id:
				return args[1]
		return null

	func clear():
		events.clear()

	func summary():
		var parts = []
		for e in events:
			parts.append(e[0] if e[0] != "sdk_error" else "sdk_error(%s)" % e[1][0].get("code", ""))
		return str(parts)


func record(client):
	return Recorder.new(client)
