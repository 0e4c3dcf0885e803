# Plays the lobby game several times in a row, one room per match. Options
# (after "--" on the engine's command line):
#   --lobby-peer zeq|enet --lobby-scenario NAME --lobby-slot N
#   --lobby-players N --lobby-runs N
#   --lobby-delay SECONDS (how long this player waits before joining each match)
#   --lobby-relay on|off (SceneMultiplayer.server_relay; on by default)
#   zeq:  --lobby-bootstrap ENDPOINT --lobby-secret SECRET
#         --lobby-simulation "latency_ms=60,loss_percent=10,..." (optional: a
#         poor link for this player, seeded by match and slot so that a
#         failure repeats)
#   enet: --lobby-port PORT (slot 1 serves match R on PORT + R on 127.0.0.1)
# The launch ticket of match R is "t-NAME-rR-pN". Prints "PASS lobby/NAME/run-R"
# or "FAIL lobby/NAME/run-R: why" per match and closes with
# "group lobby-NAME-pN: P passed, F failed".
extends Node

const GameScene = preload("res://game.tscn")
const MATCH_DEADLINE_S = 60.0

var _options = {}


func _ready():
	Engine.max_fps = 60  # as a game on a 60 Hz display
	var args = OS.get_cmdline_user_args()
	for i in range(args.size() - 1):
		if args[i].begins_with("--lobby-"):
			_options[args[i].substr(8)] = args[i + 1]
	_play_all.call_deferred()


func _play_all():
	var scenario = _options.get("scenario", "")
	var slot = int(_options.get("slot", "0"))
	var runs = int(_options.get("runs", "1"))
	var delay = float(_options.get("delay", "0"))
	var passed = 0
	var failed = 0
	for run in range(runs):
		if delay > 0:
			await get_tree().create_timer(delay).timeout
		var problem = await _play_match(scenario, run, slot)
		if problem == "":
			passed += 1
		else:
			failed += 1
			print("FAIL lobby/%s/run-%d: %s" % [scenario, run, problem])
		await get_tree().process_frame
	print("group lobby-%s-p%d: %d passed, %d failed" % [scenario, slot, passed, failed])
	get_tree().quit(0 if failed == 0 else 1)


func _play_match(scenario, run, slot):
	var simulation = _simulation(run, slot)
	var made = _make_peer(scenario, run, slot, simulation)
	if made is String:
		return made
	multiplayer.multiplayer_peer = null
	multiplayer.server_relay = _options.get("relay", "on") == "on"
	var game = GameScene.instantiate()
	game.name = "Game"  # the same path in every player's tree
	add_child(game)
	var deadline = get_tree().create_timer(MATCH_DEADLINE_S)
	deadline.timeout.connect(game.give_up)
	game.start(made, "p%d" % slot, int(_options.get("players", "0")), simulation)
	var problem = await game.finished
	deadline.timeout.disconnect(game.give_up)
	if problem == "":
		print("PASS lobby/%s/run-%d (everyone registered %d ms after joining)" % [scenario, run,
			game.registered_after_ms])
	remove_child(game)
	game.queue_free()
	return problem


# The peer of this match, connecting; or the reason it could not start.
func _make_peer(scenario, run, slot, simulation):
	if _options.get("peer", "zeq") == "enet":
		var peer = ENetMultiplayerPeer.new()
		var port = int(_options.get("port", "0")) + run
		var error
		if slot == 1:
			peer.set_bind_ip("127.0.0.1")
			error = peer.create_server(port, 63)
		else:
			error = peer.create_client("127.0.0.1", port)
		if error != OK:
			return "ENet could not start on port %d: %s" % [port, error_string(error)]
		return peer
	var context = {
		"launch_ticket": "t-%s-r%d-p%d" % [scenario, run, slot],
		"bootstrap_endpoint": _options.get("bootstrap", ""),
		"bootstrap_secret": _options.get("secret", ""),
	}
	return load("res://zeq_peer.gd").connect_to_room(context, simulation)


func _simulation(run, slot):
	var settings = {}
	var text = _options.get("simulation", "")
	if text == "":
		return settings
	for part in text.split(","):
		var pair = part.split("=")
		settings[pair[0]] = float(pair[1])
	settings["seed"] = 1000 * (run + 1) + slot
	return settings
