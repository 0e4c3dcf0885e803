# The Zeq autoload: owns one ZEQDesktopClient, configures it from the zeq/*
# project settings, attaches on start when the project asks for it and polls
# it every frame, so a game stays attached without code of its own.
#
# Every signal of the client is emitted again from here with the same name
# and arguments (connect to Zeq instead of the client); `client` is the node
# itself, for the commands:
#     Zeq.connect("desktop_attached", self, "_on_attached")
#     Zeq.client.unlock_achievement("first_steps", "", OS.get_unix_time(), 0)
#
# A multiplayer peer takes the zeq/network_simulation/* settings (debug
# builds only) when the game hands it over before connecting:
#     Zeq.apply_network_simulation(peer)
#     peer.connect_from_bootstrap(context)
extends Node

const Settings = preload("res://addons/zeq/zeq_settings.gd")
const CLIENT_SCRIPT = "res://addons/zeq/ZEQDesktopClient.gdns"

# The client's signals and how many arguments each carries.
const FORWARDED = {
	"connection_state_changed": 2,
	"desktop_attached": 1,
	"command_completed": 2,
	"desktop_notification_received": 1,
	"anti_addiction_changed": 2,
	"desktop_detached": 1,
	"sdk_error": 1,
}

signal connection_state_changed(state, reason)
signal desktop_attached(session)
signal command_completed(request_id, result)
signal desktop_notification_received(result)
signal anti_addiction_changed(status, event)
signal desktop_detached(reason)
signal sdk_error(error)

# The ZEQDesktopClient (a child of this node); null only when the library
# could not be loaded on this platform.
var client = null setget _set_client


func _init():
	# The session must outlive a paused game.
	pause_mode = Node.PAUSE_MODE_PROCESS


func _enter_tree():
	if client != null:
		return
	var script = load(CLIENT_SCRIPT)
	var node = script.new() if script != null else null
	if node == null:
		push_error("Zeq: cannot create the desktop client from " + CLIENT_SCRIPT)
		set_process(false)
		return
	node.name = "ZEQDesktopClient"
	for signal_name in FORWARDED:
		var relay = "_forward_one" if FORWARDED[signal_name] == 1 else "_forward_two"
		node.connect(signal_name, self, relay, [signal_name])
	client = node
	add_child(node)
	configure_from_settings()


func _ready():
	if client != null and Settings.value(Settings.ATTACH_ON_START):
		client.attach()


func _process(_delta):
	if client != null:
		client.poll_events()


# Hands the zeq/* settings to the client again (e.g. after a game changed
# them at run time); they count from the next attach().
func configure_from_settings():
	if client == null:
		return
	client.configure(
		Settings.value(Settings.APP_ID),
		Settings.value(Settings.ENVIRONMENT),
		Settings.value(Settings.LAUNCH_DESKTOP_IF_NEEDED),
		true, "", "")
	# Only switched on here: a game that opened an outbox of its own keeps it.
	if Settings.value(Settings.OFFLINE_OUTBOX):
		client.configure_outbox(true, "")


# Gives a ZEQMultiplayerPeer or ZEQMultiplayerTransport the project's
# network simulation, for its next connect; nothing in a release build or
# when the settings leave it off. The result is set_network_simulation()'s.
func apply_network_simulation(peer):
	var settings = Settings.network_simulation()
	if settings.empty():
		return OK
	return peer.set_network_simulation(settings)


func _set_client(_value):
	push_error("Zeq: the client is read-only")


func _forward_one(argument, signal_name):
	emit_signal(signal_name, argument)


func _forward_two(first, second, signal_name):
	emit_signal(signal_name, first, second)
