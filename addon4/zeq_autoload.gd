# The Zeq autoload (Godot 4): owns one ZEQDesktopClient, configures it from
# the zeq/* project settings, attaches on start when the project asks for it
# and polls it every frame, so a game stays attached without code of its own.
#
# Every signal of the client is emitted again from here with the same name
# and arguments (connect to Zeq instead of the client); `client` is the node
# itself, for the commands:
#     Zeq.desktop_attached.connect(_on_attached)
#     Zeq.client.unlock_achievement("first_steps", "", int(Time.get_unix_time_from_system()), 0)
#
# A multiplayer object takes the zeq/network_simulation/* settings (debug
# builds only) when the game hands it over before connecting:
#     Zeq.apply_network_simulation(transport)
#     transport.connect_from_bootstrap(context)
extends Node

const Settings = preload("res://addons/zeq/zeq_settings.gd")

signal connection_state_changed(state: int, reason: String)
signal desktop_attached(session: Dictionary)
signal command_completed(request_id: String, result: Dictionary)
signal desktop_notification_received(result: Dictionary)
signal anti_addiction_changed(status: Dictionary, event: Dictionary)
signal desktop_detached(reason: String)
signal sdk_error(error: Dictionary)

# The ZEQDesktopClient (a child of this node); null only when the library
# could not be loaded on this platform.
var client: Node:
	get:
		return _client
	set(_value):
		push_error("Zeq: the client is read-only")

var _client: Node = null


func _init() -> void:
	# The session must outlive a paused game.
	process_mode = Node.PROCESS_MODE_ALWAYS


func _enter_tree() -> void:
	if client != null:
		return
	if not ClassDB.class_exists("ZEQDesktopClient"):
		push_error("Zeq: the ZEQ library is not loaded on this platform")
		set_process(false)
		return
	var node: Node = ClassDB.instantiate("ZEQDesktopClient")
	node.name = "ZEQDesktopClient"
	# Each of the client's signals is passed on with its own arguments.
	node.connection_state_changed.connect(connection_state_changed.emit)
	node.desktop_attached.connect(desktop_attached.emit)
	node.command_completed.connect(command_completed.emit)
	node.desktop_notification_received.connect(desktop_notification_received.emit)
	node.anti_addiction_changed.connect(anti_addiction_changed.emit)
	node.desktop_detached.connect(desktop_detached.emit)
	node.sdk_error.connect(sdk_error.emit)
	_client = node
	add_child(node)
	configure_from_settings()



func _ready() -> void:
	if client != null and Settings.value(Settings.ATTACH_ON_START):
		client.attach()


func _process(_delta: float) -> void:
	if client != null:
		client.poll_events()


# Hands the zeq/* settings to the client again (e.g. after a game changed
# them at run time); they count from the next attach().
func configure_from_settings() -> void:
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


# Gives a multiplayer object (ZEQMultiplayerTransport or the peer) the
# project's network simulation, for its next connect; nothing in a release
# build or when the settings leave it off. The result is
# set_network_simulation()'s.
func apply_network_simulation(peer: Object) -> int:
	var settings := Settings.network_simulation()
	if settings.is_empty():
		return OK
	return peer.set_network_simulation(settings)
