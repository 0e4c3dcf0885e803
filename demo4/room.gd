# The multiplayer half of the demo game. It plays in two hosted rooms of the
# session bridge at once, with the same three players in each (one launch
# ticket per room):
#
# - "arena", through the engine's high-level multiplayer API: a
#   ZEQMultiplayerPeer is the multiplayer_peer and the players call each
#   other's functions on this node (the same path in every game). Each
#   player greets every other one once, from multiplayer.peer_connected, as
#   the engine's documentation does; once it has heard everyone: chat lines
#   (an "any_peer", "call_local" rpc, reliable), one direct line to each
#   player (rpc_id), position updates of its avatar, walked by a small bot
#   (an "unreliable" rpc, transfer mode 0, unreliable and unordered; the
#   bot's last stop is announced once more, reliably) and, when asked to, one
#   1 MiB blob (a reliable rpc, checked by its SHA-256 on arrival). Last, one
#   player leaves and the others see peer_disconnected.
# - "side", through the raw ZEQMultiplayerTransport (raw_room.gd): a short
#   exchange of reliable packets and unreliable ordered (mode 1) positions.
#
# Command line: --zeq-demo-player NAME, --zeq-demo-blob (this player sends
# the blob), --zeq-demo-leave (this player leaves once everyone has its data).
# Environment: ZEQ_DEMO_LAUNCH_TICKET (arena), ZEQ_DEMO_RAW_LAUNCH_TICKET
# (side), ZEQ_DEMO_BOOTSTRAP_ENDPOINT and ZEQ_DEMO_BOOTSTRAP_SECRET (kept off
# the command line).
extends Node

signal finished(problem)
signal event(text)  # something worth a line in the game's log
# Everything is in and nobody else moves any more: the game may take its
# last look (a screenshot) and then calls `settled()`.
signal settling

const RawRoom = preload("res://raw_room.gd")

const ROOM_DEADLINE_MS = 30000
const ARENA_PLAYERS = 3  # alice, bob and carol (scripts/demo.sh)
const CHAT_LINES = ["hello room", "ready when you are", "good game"]
const POSITION_UPDATES = 60
const BLOB_BYTES = 1048576
# The avatars walk in a field of this size (arena.gd draws it); each player's
# bot stops in a column of its own, so that the last picture shows everyone.
const FIELD = Vector2(620, 220)
const COLOURS = {"alice": "e04848", "bob": "3f7fe8", "carol": "3ccf5a"}
const OTHER_COLOURS = ["d9a0ff", "ff9f40", "40e0d0"]

var player_name = "player"
var leaves = false
var sends_blob = false
var colour = Color.WHITE
var field_origin = Vector2.ZERO  # where the field lies in the window (for the log)
var avatar_position = Vector2.ZERO

var _peer = null
var _raw = null
var _step = "joining"
var _deadline = 0
var _started_at = 0
var _joined_after_ms = 0
var _handshake_after_ms = 0
var _slot = 0
var _peers = {}  # slot -> what we know about that player (see _player)
var _hellos = [0, 0]  # sent, received
var _frames_in_exchange = 0
var _chat_sent = 0
var _whispers_sent = 0
var _own_chat_echoes = 0  # call_local runs our own chat rpcs here too
var _positions_sent = 0
var _blob_hash = ""
var _done_sent = false
var _settling = ""  # "" until settling, "waiting" for the game, then "settled"
var _settled_sent = false
var _lines = []
var _departures = []  # "name (slot n)" in the order peer_disconnected came
var _bot_from = Vector2.ZERO
var _bot_to = Vector2.ZERO
var _rpcs = [0, 0]  # the rpcs this game sent and received in the arena


func _ready():
	var args = OS.get_cmdline_args()
	for i in range(args.size()):
		if args[i] == "--zeq-demo-player" and i + 1 < args.size():
			player_name = args[i + 1]
		elif args[i] == "--zeq-demo-leave":
			leaves = true
		elif args[i] == "--zeq-demo-blob":
			sends_blob = true
	# Every player's bot starts somewhere and stops at a random place in its
	# own column of the field.
	var column = ["alice", "bob", "carol"].find(player_name)
	if column < 0:
		column = hash(player_name) % 3
	colour = Color(COLOURS.get(player_name, OTHER_COLOURS[column]))
	var width = FIELD.x / 3
	_bot_to = Vector2(width * column + randf_range(40, width - 40), randf_range(40, FIELD.y - 50)).round()
	_bot_from = Vector2(randf_range(40, FIELD.x - 40), randf_range(40, FIELD.y - 50)).round()
	avatar_position = _bot_from


func _context(ticket_variable):
	return {
		"launch_ticket": OS.get_environment(ticket_variable),
		"bootstrap_endpoint": OS.get_environment("ZEQ_DEMO_BOOTSTRAP_ENDPOINT"),
		"bootstrap_secret": OS.get_environment("ZEQ_DEMO_BOOTSTRAP_SECRET"),
	}


# Starts joining both rooms; the outcome arrives as the `finished` signal.
func start():
	_started_at = Time.get_ticks_msec()
	_deadline = _started_at + ROOM_DEADLINE_MS
	_raw = RawRoom.new()
	_raw.name = "RawRoom"
	add_child(_raw)
	if not _raw.start(player_name, _context("ZEQ_DEMO_RAW_LAUNCH_TICKET")):
		_fail(_raw.problem)
		return
	multiplayer.peer_connected.connect(_on_peer_connected)
	multiplayer.peer_disconnected.connect(_on_peer_disconnected)
	multiplayer.connected_to_server.connect(_on_connected_to_server)
	multiplayer.connection_failed.connect(_on_connection_failed)
	multiplayer.server_disconnected.connect(_on_server_disconnected)
	_peer = ZEQMultiplayerPeer.new()
	var result = _peer.connect_from_bootstrap(_context("ZEQ_DEMO_LAUNCH_TICKET"))
	if result != OK:
		_fail("connect_from_bootstrap returned %d: %s" % [result, _peer.get_last_error()])
		return
	# From here on the SceneTree polls the peer every frame and turns what
	# arrives into calls on this node and its own signals.
	multiplayer.multiplayer_peer = _peer


func summary_lines():
	return _lines


# What arena.gd draws: every player still in the arena that has a position,
# ourselves included.
func avatars():
	var list = [{"name": player_name, "colour": colour, "position": avatar_position, "you": true}]
	for slot in _peers:
		var peer = _peers[slot]
		if peer.heard and not peer.left and peer.positions > 0:
			list.append({"name": peer.name, "colour": peer.colour, "position": peer.position, "you": false})
	return list


# The HUD line: the peer's own figures once it reports them, otherwise what
# this game counts itself.
func hud_text():
	var text = "%s, slot %d" % [player_name, _slot] if _slot != 0 else "%s, joining" % player_name
	if _peer != null and _peer.has_method("get_stats"):
		var stats = _peer.get_stats()
		var figures = []
		for key in stats:
			figures.append("%s %s" % [key, str(stats[key])])
		return text + "   " + "  ".join(PackedStringArray(figures))
	var others = 0
	for slot in _peers:
		if not _peers[slot].left:
			others += 1
	return text + "   %d other player(s)   rpcs sent %d, received %d   stale positions %d" % [
			others, _rpcs[0], _rpcs[1], _stale_positions()]


func _stale_positions():
	var stale = 0
	for slot in _peers:
		stale += _peers[slot].stale_positions
	return stale


func _process(_delta):
	if _peer == null or _step == "done":
		return
	var now = Time.get_ticks_msec()
	if now > _deadline:
		_fail("timed out while " + _step)
		return
	if _raw.problem != "":
		_fail(_raw.problem)
		return
	if _step == "exchange":
		_exchange_frame()
	if _step == "finishing":
		_finish_when_done()


func _player(slot):
	if not _peers.has(slot):
		_peers[slot] = {
			"name": "slot %d" % slot, "heard": false, "leaves": false,
			"sends_blob": false, "chat": 0, "last_chat": "", "whispers": 0, "last_whisper": "",
			"positions": 0, "stale_positions": 0, "last_position": 0, "positions_sent": -1,
			"blob_expected_hash": "", "blob_hash": "", "blob_bytes": 0, "done": false, "left": false,
			"colour": Color.WHITE, "position": Vector2.ZERO, "stopped": false, "settled": false,
		}
	return _peers[slot]


func _sender():
	return multiplayer.get_remote_sender_id()


# ---- joining and the handshake ----------------------------------------------

# A player is announced once it can take our rpcs: greet it, once. The first
# one tells us we are in the arena (on a client it is the host).
func _on_peer_connected(id):
	if _step == "joining":
		_slot = multiplayer.get_unique_id()
		_joined_after_ms = Time.get_ticks_msec() - _started_at
		print("  %s: joined the arena in slot %d" % [player_name, _slot])
		event.emit("joined the arena in slot %d" % _slot)
		_step = "handshake"
	_player(id)
	hello.rpc_id(id, player_name, leaves, sends_blob, colour.to_html(false))
	_hellos[0] += 1
	_rpcs[0] += 1


func _on_connected_to_server():
	pass  # the host is connected already: it was the first peer_connected


@rpc("any_peer", "reliable")
func hello(who, leaving, with_blob, html_colour):
	var peer = _player(_sender())
	_hellos[1] += 1
	_rpcs[1] += 1
	peer.name = str(who)
	peer.leaves = bool(leaving)
	peer.sends_blob = bool(with_blob)
	peer.colour = Color(str(html_colour))
	peer.heard = true
	event.emit("%s joined (slot %d)" % [peer.name, _sender()])
	if _step == "handshake" and _peers.size() == ARENA_PLAYERS - 1 and _everyone("heard"):
		_handshake_after_ms = Time.get_ticks_msec() - _started_at
		print("  %s: heard every player of the arena; sending" % player_name)
		_step = "exchange"


func _everyone(key):
	for slot in _peers:
		if not _peers[slot][key]:
			return false
	return true


# ---- the exchange -----------------------------------------------------------

func _exchange_frame():
	_frames_in_exchange += 1
	if _positions_sent < POSITION_UPDATES:  # one a frame
		_positions_sent += 1
		avatar_position = _bot_step(_positions_sent)
		position.rpc(_positions_sent, avatar_position.x, avatar_position.y)
		_rpcs[0] += 1
	if _chat_sent < CHAT_LINES.size() and _frames_in_exchange % 15 == 0:
		chat.rpc(CHAT_LINES[_chat_sent])
		_chat_sent += 1
		_rpcs[0] += 1
		if _chat_sent == CHAT_LINES.size():
			# One line straight to each other player as well.
			for slot in _peers:
				whisper.rpc_id(slot, "psst, %s" % _peers[slot].name)
				_whispers_sent += 1
				_rpcs[0] += 1
	if _positions_sent == POSITION_UPDATES and _chat_sent == CHAT_LINES.size():
		# Where the bot stopped, reliably: an unreliable update may be lost.
		positions_done.rpc(_positions_sent, avatar_position.x, avatar_position.y)
		_rpcs[0] += 1
		var at = field_origin + avatar_position
		print("  %s: avatar #%s stops at %d,%d" % [player_name, colour.to_html(false), at.x, at.y])
		if sends_blob:
			var data = Crypto.new().generate_random_bytes(BLOB_BYTES)
			_blob_hash = _sha256(data)
			blob.rpc(data, _blob_hash)
			_rpcs[0] += 1
			event.emit("sent a 1 MiB blob to everyone")
		_step = "finishing"


# The bot: from its start to its stop in POSITION_UPDATES steps, weaving a little.
func _bot_step(step):
	var t = float(step) / POSITION_UPDATES
	var weave = Vector2(0, 30 * sin(t * PI * 3) * (1.0 - t))
	return (_bot_from.lerp(_bot_to, t) + weave).round()


@rpc("any_peer", "call_local", "reliable")
func chat(text):
	var sender = _sender()
	if sender == _slot:
		_own_chat_echoes += 1
		event.emit("%s: %s" % [player_name, text])
		return
	_rpcs[1] += 1
	var peer = _player(sender)
	peer.chat += 1
	peer.last_chat = str(text)
	event.emit("%s: %s" % [peer.name, text])


@rpc("any_peer", "reliable")
func whisper(text):
	var peer = _player(_sender())
	_rpcs[1] += 1
	peer.whispers += 1
	peer.last_whisper = str(text)
	event.emit("%s (to you): %s" % [peer.name, text])


# An "unreliable" rpc: transfer mode 0 promises neither delivery nor
# order, so an update older than the newest one seen is stale and ignored.
@rpc("any_peer", "unreliable")
func position(sequence, x, y):
	var peer = _player(_sender())
	_rpcs[1] += 1
	if int(sequence) <= peer.last_position:
		peer.stale_positions += 1
		return
	peer.positions += 1
	peer.last_position = int(sequence)
	if not peer.stopped:  # the reliable last stop wins over a late update
		peer.position = Vector2(x, y)


@rpc("any_peer", "reliable")
func positions_done(sent, x, y):
	var peer = _player(_sender())
	_rpcs[1] += 1
	peer.positions_sent = int(sent)
	peer.position = Vector2(x, y)
	peer.stopped = true


@rpc("any_peer", "reliable")
func blob(bytes, expected_hash):
	var peer = _player(_sender())
	_rpcs[1] += 1
	peer.blob_bytes = bytes.size() if typeof(bytes) == TYPE_PACKED_BYTE_ARRAY else 0
	peer.blob_hash = _sha256(bytes) if typeof(bytes) == TYPE_PACKED_BYTE_ARRAY else "none"
	peer.blob_expected_hash = str(expected_hash)
	var matched = peer.blob_hash == peer.blob_expected_hash and peer.blob_bytes == BLOB_BYTES
	event.emit("%d byte blob from %s arrived, %s" % [peer.blob_bytes, peer.name,
			"hash matched" if matched else "HASH MISMATCH"])


@rpc("any_peer", "reliable")
func done():
	_rpcs[1] += 1
	_player(_sender()).done = true


# The game took its last look; see `_finish_when_done`.
func settled():
	_settling = "settled"


@rpc("any_peer", "reliable")
func settled_too():
	_rpcs[1] += 1
	_player(_sender()).settled = true


# True once the game has taken its last look at the arena as it ends.
func _settle():
	if _settling == "":
		_settling = "waiting"
		settling.emit()
	return _settling == "settled"


func _sha256(bytes):
	var hashing = HashingContext.new()
	hashing.start(HashingContext.HASH_SHA256)
	hashing.update(bytes)
	return hashing.finish().hex_encode()


# Everything every other player promised has arrived, in both rooms.
func _have_everything():
	if not _raw.is_complete():
		return false
	for slot in _peers:
		var peer = _peers[slot]
		if peer.chat < CHAT_LINES.size() or peer.whispers < 1 or peer.positions_sent < 0:
			return false
		if peer.sends_blob and peer.blob_hash == "":
			return false
	return true


func _finish_when_done():
	if not _have_everything():
		return
	if not _done_sent:
		_done_sent = true
		done.rpc()
		_rpcs[0] += 1
	if leaves:
		# Once every other player has all it wanted from us, we go; the
		# bridge tells the room.
		if _everyone("done") and _settle():
			_peer.close()
			multiplayer.multiplayer_peer = null
			print("  %s: leaving the arena" % player_name)
			event.emit("left the arena")
			_conclude()
		return
	# The others end once the leaving player is gone (or, when nobody
	# leaves, once everyone has everything).
	var leaver = "none"
	for slot in _peers:
		if _peers[slot].leaves:
			leaver = "gone" if _peers[slot].left else "here"
	if not (leaver == "gone" or (leaver == "none" and _everyone("done"))) or not _settle():
		return
	# Those who stay tell each other that they have had their last look,
	# and each goes only once every other one has: nobody's last look
	# misses a player that was still there. (One that went already had
	# ours: it only goes once it has.)
	if not _settled_sent:
		_settled_sent = true
		settled_too.rpc()
		_rpcs[0] += 1
	for slot in _peers:
		var peer = _peers[slot]
		if not peer.leaves and not peer.settled and not peer.left:
			return
	_conclude()


func _on_peer_disconnected(id):
	if _step == "done":
		return
	var peer = _player(id)
	peer.left = true
	_departures.append("%s (slot %d)%s" % [peer.name, id, "" if peer.leaves else " after the end"])
	print("  %s: %s (slot %d) left the arena" % [player_name, peer.name, id])
	event.emit("%s left the arena" % peer.name)
	# The leaving player goes once everyone has its data; another one may
	# only end its game after we have everything too.
	if not peer.leaves and not (_step == "finishing" and _have_everything()):
		_fail("%s (slot %d) left before the end" % [peer.name, id])


func _on_connection_failed():
	_fail("could not join the arena: " + _peer.get_last_error())


func _on_server_disconnected():
	_fail("the arena went away: " + _peer.get_last_error())


# ---- the outcome ------------------------------------------------------------

func _conclude():
	_finish(_report())


# Adds what this player saw to the summary; returns what went wrong ("" if nothing).
func _report():
	var problem = ""
	var players = []
	var chat = []
	var whispers = []
	var positions = []
	var stale = 0
	var blob_lines = []
	var slots = _peers.keys()
	slots.sort()
	for slot in slots:
		var peer = _peers[slot]
		players.append("%s in slot %d%s" % [peer.name if peer.heard else "(not heard)", slot,
				" (host)" if slot == 1 else ""])
		chat.append("%d from %s (last: \"%s\")" % [peer.chat, peer.name, peer.last_chat])
		whispers.append("%d from %s (\"%s\")" % [peer.whispers, peer.name, peer.last_whisper])
		positions.append("%d of %s from %s" % [peer.positions,
				str(peer.positions_sent) if peer.positions_sent >= 0 else "?", peer.name])
		stale += peer.stale_positions
		if peer.positions == 0:
			problem = "no position update arrived from " + peer.name
		if peer.sends_blob:
			var matched = peer.blob_hash == peer.blob_expected_hash and peer.blob_bytes == BLOB_BYTES
			blob_lines.append("%-16s %d bytes from %s, sha256 %s..., %s" % ["blob received", peer.blob_bytes,
					peer.name, peer.blob_hash.substr(0, 16), "hash matched" if matched else "HASH MISMATCH"])
			if not matched:
				problem = "the blob from %s does not match its hash" % peer.name
	_lines.append("%-16s ZEQMultiplayerPeer as the multiplayer_peer, rpc calls on %s" % [
			"arena", str(get_path())])
	_lines.append("%-16s slot %d%s, after %d ms" % ["joined", _slot, " (host)" if _slot == 1 else "",
			_joined_after_ms])
	_lines.append("%-16s %s" % ["other players", ", ".join(PackedStringArray(players))])
	var handshake = "all players heard each other after %.1f s" % (_handshake_after_ms / 1000.0)
	if _handshake_after_ms == 0:
		handshake = "not complete"
	_lines.append("%-16s %s (%d hello rpcs sent, %d received)" % ["handshake", handshake, _hellos[0], _hellos[1]])
	_lines.append("%-16s rpc, any_peer call_local, mode 2 reliable: sent %d, %d came back to us, received %s" % [
			"chat", _chat_sent, _own_chat_echoes, ", ".join(PackedStringArray(chat))])
	_lines.append("%-16s rpc_id, any_peer, mode 2 reliable: sent %d, received %s" % [
			"direct lines", _whispers_sent, ", ".join(PackedStringArray(whispers))])
	_lines.append("%-16s rpc, unreliable, mode 0 (unordered): sent %d, received %s; %d stale ignored" % [
			"positions", _positions_sent, ", ".join(PackedStringArray(positions)), stale])
	if sends_blob:
		_lines.append("%-16s %d bytes to everyone in one reliable rpc (mode 2), sha256 %s..." % [
				"blob sent", BLOB_BYTES, _blob_hash.substr(0, 16)])
	_lines += blob_lines
	if not _departures.is_empty():
		_lines.append("%-16s %s (peer_disconnected)" % ["saw leave", ", ".join(PackedStringArray(_departures))])
	if leaves and _step == "finishing":
		_lines.append("%-16s %s" % ["left", "closed the peer once everyone had our data"])
	if _raw != null:
		_lines += _raw.summary_lines()
		if problem == "" and _raw.problem != "":
			problem = _raw.problem
	if _peer != null:
		var stats = _peer.get_stats()
		_lines.append("%-16s round trip to the relay %s; packets sent %d, received %d; dropped %d" % [
				"statistics", "unknown" if stats.relay_round_trip_ms < 0 else "%.2f ms" % stats.relay_round_trip_ms,
				stats.packets_sent_unreliable + stats.packets_sent_ordered + stats.packets_sent_reliable,
				stats.packets_received_unreliable + stats.packets_received_ordered + stats.packets_received_reliable,
				stats.dropped_out_of_order + stats.dropped_reassembly + stats.dropped_unknown_sender
				+ stats.dropped_before_announcement + stats.dropped_foreign + stats.dropped_receive_queue_full])
		if stats.simulation_active:
			_lines.append("%-16s lost %d, duplicated %d, reordered %d (sent and received)" % ["simulated link",
					stats.simulation_sent_lost + stats.simulation_received_lost,
					stats.simulation_sent_duplicated + stats.simulation_received_duplicated,
					stats.simulation_sent_reordered + stats.simulation_received_reordered])
	return problem


func _fail(problem):
	if _step == "done":
		return
	if _slot != 0:
		_report()
	elif _raw != null:
		_lines += _raw.summary_lines()
	_lines.append("%-16s %s" % ["room", "stopped while " + _step])
	_finish(problem)


func _finish(problem):
	if _step == "done":
		return
	_step = "done"
	if _peer != null:
		_peer.close()
		multiplayer.multiplayer_peer = null
	if _raw != null:
		_raw.close()
	finished.emit(problem)
