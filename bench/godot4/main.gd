# One player of the bench. Options after "--":
#   --bench-slot N --bench-players N --bench-frames N --bench-blobs N
#   --bench-port PORT (ENet: slot 1 serves on 127.0.0.1)
#   --bench-bootstrap ENDPOINT --bench-secret SECRET --bench-ticket TICKET
# Every player joins both networks; once each has everyone, it idles for a
# second, then times SceneMultiplayer.poll() of both over the same frames
# (the engine's whole per-frame multiplayer cost: the peer's poll and the
# packets it hands over), taking turns at going first, and prints
#   idle slot=N frames=F zeq_us=MEAN enet_us=MEAN zeq_max_us=MAX enet_max_us=MAX
# When every player has idled, slot 2 sends slot 1 a 1 MiB reliable rpc on
# each network in turn, the next one once the last was acknowledged, and
# slot 1 prints the delivery times (send call to the rpc running there):
#   blob zeq_ms=A,B,... enet_ms=A,B,...
extends Node

const SETTLE_FRAMES = 60

var _options = {}
var _slot = 0
var _frames = 0
@onready var _zeq = $Zeq
@onready var _enet = $Enet


func _ready():
	Engine.max_fps = 60
	var args = OS.get_cmdline_user_args()
	for i in range(args.size() - 1):
		if args[i].begins_with("--bench-"):
			_options[args[i].substr(8)] = args[i + 1]
	_slot = int(_options.get("slot", "0"))
	_frames = int(_options.get("frames", "600"))
	get_tree().multiplayer_poll = false  # polled and timed below
	_run.call_deferred()


func _run():
	var players = int(_options.get("players", "0"))
	var enet = ENetMultiplayerPeer.new()
	var port = int(_options.get("port", "0"))
	var error = OK
	if _slot == 1:
		enet.set_bind_ip("127.0.0.1")
		error = enet.create_server(port, 63)
	else:
		error = enet.create_client("127.0.0.1", port)
	if error != OK:
		_fail("ENet: " + error_string(error))
		return
	var zeq = ZEQMultiplayerPeer.new()
	error = zeq.connect_from_bootstrap({
		"launch_ticket": _options.get("ticket", ""),
		"bootstrap_endpoint": _options.get("bootstrap", ""),
		"bootstrap_secret": _options.get("secret", ""),
	})
	if error != OK:
		_fail("ZEQ: " + zeq.get_last_error())
		return
	_zeq.join(zeq, players)
	_enet.join(enet, players)
	var waiting = [_zeq, _enet]
	_zeq.everyone_connected.connect(func(): waiting.erase(_zeq))
	_enet.everyone_connected.connect(func(): waiting.erase(_enet))
	while not waiting.is_empty():
		await _poll_frame()
	for i in range(SETTLE_FRAMES):
		await _poll_frame()

	var spent = {"zeq": 0, "enet": 0}
	var worst = {"zeq": 0, "enet": 0}
	for frame in range(_frames):
		var order = [["zeq", _zeq.mp], ["enet", _enet.mp]]
		if frame % 2 == 1:
			order.reverse()
		for pair in order:
			var started = Time.get_ticks_usec()
			pair[1].poll()
			var took = Time.get_ticks_usec() - started
			spent[pair[0]] += took
			worst[pair[0]] = max(worst[pair[0]], took)
		await get_tree().process_frame
	print("idle slot=%d frames=%d zeq_us=%.2f enet_us=%.2f zeq_max_us=%d enet_max_us=%d" % [_slot, _frames,
		float(spent["zeq"]) / _frames, float(spent["enet"]) / _frames, worst["zeq"], worst["enet"]])

	if _slot == 1:
		# Every other player has idled (their reports may be in already).
		while _zeq.idle_reports < players - 1:
			await _poll_frame()
		Engine.max_fps = 0  # the sender and the receiver poll as fast as they can now
	else:
		_zeq.idle_done.rpc_id(1)
	if _slot == 2:
		await _send_blobs()
	if _slot == 1:
		await _until(_zeq.blobs_done)
		print("blob zeq_ms=%s enet_ms=%s" % [_joined(_zeq.blob_ms), _joined(_enet.blob_ms)])
		_zeq.finish.rpc()
		_enet.mp.multiplayer_peer.close()
		for i in range(10):  # the finish rpc leaves before the host does
			_zeq.mp.poll()
			await get_tree().process_frame
	else:
		await _until(_zeq.finish_told)
	get_tree().quit(0)


# Slot 2: one blob per network in turn, each after the last was acknowledged.
func _send_blobs():
	Engine.max_fps = 0  # the sender and the receiver poll as fast as they can now
	var data = PackedByteArray()
	data.resize(1048576)
	for i in range(data.size()):
		data[i] = i % 251
	for round_number in range(int(_options.get("blobs", "5"))):
		for room in [_zeq, _enet]:
			room.blob.rpc_id(1, data, Time.get_unix_time_from_system())
			await _until(room.blob_acknowledged)
	_zeq.sender_done.rpc_id(1)


# Polls both networks every frame until `done` is emitted.
func _until(done: Signal):
	var state = {"fired": false}
	var mark = func(): state["fired"] = true
	done.connect(mark)
	while not state["fired"]:
		await _poll_frame()
	done.disconnect(mark)


func _poll_frame():
	_zeq.mp.poll()
	_enet.mp.poll()
	await get_tree().process_frame


func _joined(values):
	var texts = []
	for value in values:
		texts.append("%.2f" % value)
	return ",".join(PackedStringArray(texts))


func _fail(why):
	print("bench failed: " + why)
	get_tree().quit(1)
