# Helpers shared by the Godot 4 engine test cases: checks, desktop clients,
# signal recording and waits that poll each frame with a deadline.
extends RefCounted

const DEADLINE_MS := 15000

var tree: SceneTree
var options := {}
var failures: Array[String] = []
var _clients: Array = []


func _init(p_tree: SceneTree, p_options: Dictionary) -> void:
	tree = p_tree
	options = p_options


func option(name: String, default_value := "") -> String:
	return options.get(name, default_value)


# --- checks ------------------------------------------------------------------

func check(condition: bool, what: String) -> bool:
	if not condition:
		failures.append(what)
	return condition


func check_same(actual, expected, what: String) -> bool:
	if not same(actual, expected):
		failures.append("%s: expected %s, got %s" % [what, describe(expected), describe(actual)])
		return false
	return true


# Deep equality with types: Dictionaries also compare their key order; an
# int and a float of the same value are the same (the engine's JSON parser
# gives floats).
func same(a, b) -> bool:
	var ta := typeof(a)
	var tb := typeof(b)
	if (ta == TYPE_INT or ta == TYPE_FLOAT) and (tb == TYPE_INT or tb == TYPE_FLOAT):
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
	if ta == TYPE_ARRAY or ta == TYPE_PACKED_INT32_ARRAY or ta == TYPE_PACKED_BYTE_ARRAY:
		if a.size() != b.size():
			return false
		for i in a.size():
			if not same(a[i], b[i]):
				return false
		return true
	return a == b


func describe(value) -> String:
	return "%s<%s>" % [str(value), type_string(typeof(value))]


func is_identifier(text) -> bool:
	if typeof(text) != TYPE_STRING or text.length() != 32:
		return false
	for i in text.length():
		if "0123456789abcdef".find(text[i]) < 0:
			return false
	return true


func parse_json(text: String):
	var json := JSON.new()
	if json.parse(text) != OK:
		failures.append("not JSON: " + text)
		return {}
	return json.data


# --- desktop clients -----------------------------------------------------------

func new_client() -> ZEQDesktopClient:
	var client := ZEQDesktopClient.new()
	_clients.append(client)
	return client


# A client for the test desktop: app id 77 unless told otherwise, never
# starting a desktop program.
func ready_client(app_id := 77, reconnect := true) -> ZEQDesktopClient:
	var client := new_client()
	client.configure(app_id, "prod", false, reconnect, "", "")
	return client


func free_clients() -> void:
	for client in _clients:
		if is_instance_valid(client):
			client.free()
	_clients.clear()


# Polls the recorder's client each frame until `signal_name` was seen `count` times.
func wait_for(recorder: Recorder, signal_name: String, count := 1) -> bool:
	var deadline := Time.get_ticks_msec() + DEADLINE_MS
	while true:
		await tree.process_frame
		recorder.client.poll_events()
		if recorder.count(signal_name) >= count:
			return true
		if Time.get_ticks_msec() > deadline:
			failures.append("timed out waiting for %d x %s; got %s" % [count, signal_name, recorder.names()])
			return false
	return false


# Polls until every id in `request_ids` has its command_completed.
func wait_for_results(recorder: Recorder, request_ids: Array) -> bool:
	var deadline := Time.get_ticks_msec() + DEADLINE_MS
	while true:
		await tree.process_frame
		recorder.client.poll_events()
		var missing := request_ids.filter(func(id): return recorder.result_for(id) == null)
		if missing.is_empty():
			return true
		if Time.get_ticks_msec() > deadline:
			failures.append("timed out waiting for %d command results" % missing.size())
			return false
	return false


# Attaches and waits for desktop_attached.
func attach(client: ZEQDesktopClient, recorder: Recorder) -> bool:
	if not check(client.attach(), "attach() returned false"):
		return false
	return await wait_for(recorder, "desktop_attached")


# --- recording -----------------------------------------------------------------

class Recorder:
	extends RefCounted

	var client: ZEQDesktopClient
	var events: Array = []  # [signal name, [arguments]] in emission order

	func _init(p_client: ZEQDesktopClient) -> void:
		client = p_client
		client.connection_state_changed.connect(func(state, reason): _add("connection_state_changed", [state, reason]))
		client.desktop_attached.connect(func(session): _add("desktop_attached", [session]))
		client.command_completed.connect(func(request_id, result): _add("command_completed", [request_id, result]))
		client.desktop_notification_received.connect(func(result): _add("desktop_notification_received", [result]))
		client.anti_addiction_changed.connect(func(status, event): _add("anti_addiction_changed", [status, event]))
		client.desktop_detached.connect(func(reason): _add("desktop_detached", [reason]))
		client.sdk_error.connect(func(error): _add("sdk_error", [error]))

	func _add(name: String, arguments: Array) -> void:
		events.append([name, arguments])

	func named(name: String) -> Array:
		return events.filter(func(e): return e[0] == name).map(func(e): return e[1])

	func count(name: String) -> int:
		return named(name).size()

	func names() -> Array:
		return events.map(func(e): return e[0])

	func states() -> Array:
		return named("connection_state_changed")

	func result_for(request_id: String):
		for args in named("command_completed"):
			if args[0] == request_id:
				return args[1]
		return null


func record(client: ZEQDesktopClient) -> Recorder:
	return Recorder.new(client)
