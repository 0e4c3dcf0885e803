# One player of the desktop engine group. It checks that it runs in the
# desktop engine with a window, attaches a ZEQDesktopClient to the desktop
# simulator and joins a three-player room through ZEQMultiplayerPeer as the
# SceneTree's network_peer: it greets every other player once (from
# network_peer_connected), pings each with a reliable rpc and waits for the
# answers, and leaves once everyone has had everything. Last it looks at its
# own window. Prints PASS/FAIL per case and
#   group desktop-NAME: N passed, M failed
# Command line: --player NAME --players N; environment: ZEQ_TEST_BOOTSTRAP,
# ZEQ_TEST_SECRET, ZEQ_TEST_TICKET.
extends Node2D

const MultiplayerPeer = preload("res://addons/zeq/ZEQMultiplayerPeer.gdns")
const DEADLINE_MS = 60000
const COLOUR = Color(0.9, 0.3, 0.2)

onready var desktop = $Desktop

var _name = "player"
var _players = 3
var _passed = 0
var _failed = 0
var _deadline = 0
var _peer = null
var _attached = false
var _heard = {}  # slot -> name
var _pongs = {}  # slot -> the number it answered
var _pings = {}  # slot -> the number it sent us
var _finished = {}  # slot -> true once it has had everything
var _sent_finished = false
var _over = false


func _ready():
	var args = OS.get_cmdline_args()
	for i in range(args.size() - 1):
		if args[i] == "--player":
			_name = args[i + 1]
		elif args[i] == "--players":
			_players = int(args[i + 1])
	_deadline = OS.get_ticks_msec() + DEADLINE_MS
	# The desktop engine, not the headless server: it loads the .gdnlib's
	# X11.64 entry (the test's copy has no other Linux entry).
	check("desktop engine", OS.get_name() == "X11" and OS.has_feature("X11") and not OS.has_feature("Server"),
			"OS %s" % OS.get_name())
	check("GLES2 window", OS.get_current_video_driver() == OS.VIDEO_DRIVER_GLES2 and OS.get_window_size().x > 0,
			"driver %d, window %s" % [OS.get_current_video_driver(), OS.get_window_size()])
	check("library loaded", desktop.has_method("get_sdk_version") and desktop.get_sdk_version() != "",
			"the desktop client has no get_sdk_version()")
	desktop.connect("desktop_attached", self, "_on_desktop_attached")
	desktop.configure(0, "prod", false, true, "", "")
	check("attach accepted", desktop.attach(), "attach() returned false")

	var tree = get_tree()
	tree.connect("network_peer_connected", self, "_on_network_peer_connected")
	tree.connect("network_peer_disconnected", self, "_on_network_peer_disconnected")
	tree.connect("connection_failed", self, "_end", ["could not join the room"])
	tree.connect("server_disconnected", self, "_end", ["the room went away"])
	_peer = MultiplayerPeer.new()
	var result = _peer.connect_from_bootstrap({
		"launch_ticket": OS.get_environment("ZEQ_TEST_TICKET"),
		"bootstrap_endpoint": OS.get_environment("ZEQ_TEST_BOOTSTRAP"),
		"bootstrap_secret": OS.get_environment("ZEQ_TEST_SECRET"),
	})
	if not check("connect_from_bootstrap", result == OK, "returned %d: %s" % [result, _peer.get_last_error()]):
		_end("no room")
		return
	tree.network_peer = _peer


func check(what, ok, detail):
	if ok:
		_passed += 1
		print("PASS %s: %s" % [_name, what])
	else:
		_failed += 1
		print("FAIL %s: %s (%s)" % [_name, what, detail])
	return ok


func _process(_delta):
	desktop.poll_events()
	if not _over and OS.get_ticks_msec() > _deadline:
		_end("timed out (attached %s, heard %d, pongs %d, pings %d, finished %d)" % [
				_attached, _heard.size(), _pongs.size(), _pings.size(), _finished.size()])


func _draw():
	draw_rect(Rect2(20, 20, 60, 60), COLOUR)


func _on_desktop_attached(session):
	_attached = true
	check("desktop attached", session.app_id == 4343, "app id %s" % str(session.app_id))
	_maybe_finish()


func _on_network_peer_connected(id):
	rpc_id(id, "hello", _name)


remote func hello(who):
	var slot = get_tree().get_rpc_sender_id()
	_heard[slot] = str(who)
	rpc_id(slot, "ping", slot * 100 + get_tree().get_network_unique_id())


remote func ping(number):
	var slot = get_tree().get_rpc_sender_id()
	_pings[slot] = int(number)
	rpc_id(slot, "pong", int(number))


remote func pong(number):
	_pongs[get_tree().get_rpc_sender_id()] = int(number)
	_maybe_finish()


remote func finished():
	_finished[get_tree().get_rpc_sender_id()] = true
	_maybe_finish()


func _maybe_finish():
	if _over or not _attached or _pongs.size() < _players - 1 or _pings.size() < _players - 1:
		return
	if not _sent_finished:
		_sent_finished = true
		rpc("finished")
	if _finished.size() == _players - 1:
		_wrap_up()


func _on_network_peer_disconnected(id):
	# Once it has had everything a player may go as soon as it is done.
	if not _finished.has(id) and not _over:
		_end("slot %d left before the end" % id)


func _wrap_up():
	_over = true
	var me = get_tree().get_network_unique_id()
	var expected = true
	for slot in _pongs:
		expected = expected and _pongs[slot] == slot * 100 + me and _pings.get(slot, 0) == me * 100 + slot
	check("three players exchanged rpcs", expected and _heard.size() == _players - 1,
			"heard %s, pongs %s, pings %s" % [_heard, _pongs, _pings])
	# The window shows what the game drew.
	yield(VisualServer, "frame_post_draw")
	var image = get_viewport().get_texture().get_data()
	var drawn = false
	if image != null and not image.is_empty():
		image.flip_y()
		image.lock()
		var pixel = image.get_pixel(50, 50)
		drawn = abs(pixel.r - COLOUR.r) < 0.05 and abs(pixel.g - COLOUR.g) < 0.05 and abs(pixel.b - COLOUR.b) < 0.05
		image.unlock()
	check("window drawn", drawn, "no picture or the wrong one")
	_quit()


func _end(problem):
	if _over:
		return
	_over = true
	check("room", false, problem)
	_quit()


func _quit():
	if _peer != null:
		_peer.close()
		get_tree().network_peer = null
	desktop.disconnect_desktop()
	print("group desktop-%s: %d passed, %d failed" % [_name, _passed, _failed])
	get_tree().quit(0 if _failed == 0 else 1)
