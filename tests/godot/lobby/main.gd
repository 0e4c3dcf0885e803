# Plays the lobby game several times in a row, one hosted room per run:
#   --lobby-scenario NAME --lobby-slot N --lobby-players N --lobby-runs N
#   --lobby-delay SECONDS (how long this player waits before joining each run)
#   --lobby-bootstrap ENDPOINT --lobby-secret SECRET
#   --lobby-simulation "latency_ms=60,loss_percent=10,..." (optional: a poor
#   link for this player, seeded by run and slot so that a failure repeats)
# The launch ticket of run R is "t-NAME-rR-pN". Prints "PASS lobby/NAME/run-R"
# or "FAIL lobby/NAME/run-R: why" per run and closes with
# "group lobby-NAME-pN: P passed, F failed".
extends Node

const Game = preload("res://game.gd")
const RUN_DEADLINE_S = 60.0

var _options = {}


func _ready():
	Engine.target_fps = 60  # as a game on a 60 Hz display
	var args = OS.get_cmdline_args()
	for i in range(args.size() - 1):
		if args[i].begins_with("--lobby-"):
			_options[args[i].substr(8)] = args[i + 1]
	call_deferred("_play_all")


func _play_all():
	var scenario = _options.get("scenario", "")
	var slot = int(_options.get("slot", "0"))
	var runs = int(_options.get("runs", "1"))
	var delay = float(_options.get("delay", "0"))
	var passed = 0
	var failed = 0
	for run in range(runs):
		yield(get_tree().create_timer(delay), "timeout")
		var game = Game.new()
		game.name = "Game"  # the same path in every player's tree
		add_child(game)
		var context = {
			"launch_ticket": "t-%s-r%d-p%d" % [scenario, run, slot],
			"bootstrap_endpoint": _options.get("bootstrap", ""),
			"bootstrap_secret": _options.get("secret", ""),
		}
		var deadline = get_tree().create_timer(RUN_DEADLINE_S)
		deadline.connect("timeout", game, "give_up")
		game.start(context, "p%d" % slot, int(_options.get("players", "0")),
			_simulation(run, slot))
		var problem = yield(game, "finished")
		deadline.disconnect("timeout", game, "give_up")
		if problem == "":
			passed += 1
			print("PASS lobby/%s/run-%d (everyone registered %d ms after joining)" % [scenario, run,
				game.registered_after_ms])
		else:
			failed += 1
			print("FAIL lobby/%s/run-%d: %s" % [scenario, run, problem])
		remove_child(game)
		game.queue_free()
		yield(get_tree(), "idle_frame")
	print("group lobby-%s-p%d: %d passed, %d failed" % [scenario, slot, passed, failed])
	get_tree().quit(0 if failed == 0 else 1)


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
