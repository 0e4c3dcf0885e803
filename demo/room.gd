# The multiplayer half of the demo game: joins the hosted room through the
# session bridge, says hello until every player has heard every other one,
# then sends chat lines (reliable), positions (unreliable ordered) and, when
# asked to, one large blob (reliable, checked by its SHA-256 on arrival).
# Last, one player leaves and the others see it go.
#
# Command line: --zeq-demo-player NAME, --zeq-demo-blob (this player sends
# the blob), --zeq-demo-leave (this player leaves once everyone has its data).
# Environment: ZEQ_DEMO_LAUNCH_TICKET, ZEQ_DEMO_BOOTSTRAP_ENDPOINT and
# ZEQ_DEMO_BOOTSTRAP_SECRET (kept off the command line).
extends Node

signal finished(problem)

const Transport = preload("res://addons/zeq/ZEQMultiplayerTransport.gdns")

const UNRELIABLE_ORDERED = 1
const RELIABLE = 2
const MODE_NAMES = {1: "unreliable ordered", 2: "reliable"}
const BROADCAST = 0
const ROOM_DEADLINE_MS = 30000
const HELLO_EVERY_MS = 1000
const CHAT_LINES = ["hello room", "ready when you are", "good game"]
const POSITION_UPDATES = 60
const BLOB_BYTES = 1048576
const BLOB_TAG = 66  # "B"; every other reliable packet is JSON text, starting with "{"

var player_name = "player"
var leaves = false
var sends_blob = false

var _transport = null
var _step = "joining"
var _deadline = 0
var _started_at = 0
var _joined_after_ms = 0
var _handshake_after_ms = 0
var _slot = 0
var _peers = {}  # slot -> what we know about that player (see _peer)
var _next_hello_at = 0
var _outbox = []  # [target, packet, mode, what] not yet taken by a full send queue
var _sent = {1: [0, 0], 2: [0, 0]}  # mode -> [packets, bytes]
var _received = {1: [0, 0], 2: [0, 0]}
var _hellos = [0, 0]  # sent, received
var _frames_in_exchange = 0
var _chat_sent = 0
var _positions_sent = 0
var _blob_hash = ""
var _done_sent = false
var _lines = []
var _departures = []  # "name (slot n)" in the order peer_disconnected came


func _ready():
	var args = OS.get_cmdline_args()
	for i in range(args.size()):
		if args[i] == "--zeq-demo-player" and i + 1 < args.size():
			player_name = args[i + 1]
		elif args[i] == "--zeq-demo-leave":
			leaves = true
		elif args[i] == "--zeq-demo-blob":
			sends_blob = true


# Starts joining; the outcome arrives as the `finished` signal.
func start():
	_started_at = OS.get_ticks_msec()
	_deadline = _started_at + ROOM_DEADLINE_MS
	var context = {
		"launch_ticket": OS.get_environment("ZEQ_DEMO_LAUNCH_TICKET"),
		"bootstrap_endpoint": OS.get_environment("ZEQ_DEMO_BOOTSTRAP_ENDPOINT"),
		"bootstrap_secret": OS.get_environment("ZEQ_DEMO_BOOTSTRAP_SECRET"),
	}
	_transport = Transport.new()
	for signal_name in ["connected", "packet_received", "peer_disconnected", "connection_failed",
			"server_disconnected"]:
		_transport.connect(signal_name, self, "_on_" + signal_name)
	var result = _transport.connect_from_bootstrap(context)
	if result != OK:
		_fail("connect_from_bootstrap returned %d: %s" % [result, _transport.get_last_error()])


func summary_lines():
	return _lines


func _process(_delta):
	if _transport == null or _step == "done":
		return
	_transport.poll()  # every room event and packet arrives here, as a signal
	if _step == "done":
		return
	var now = OS.get_ticks_msec()
	if now > _deadline:
		_fail("timed out while " + _step)
		return
	if _step == "handshake" and now >= _next_hello_at:
		_send_hello()
	elif _step == "exchange":
		_exchange_frame()
	_flush()
	if _step == "finishing":
		_finish_when_done()


func _peer(slot):
	if not _peers.has(slot):
		_peers[slot] = {
			"name": "slot %d" % slot, "heard": false, "heard_me": false, "leaves": false,
			"sends_blob": false, "chat": 0, "last_chat": "", "positions": 0, "last_position": 0,
			"out_of_order": 0, "positions_sent": -1, "blob_expected_hash": "", "blob_hash": "",
			"blob_bytes": 0, "done": false, "left": false,
		}
	return _peers[slot]


# ---- joining and the handshake ----------------------------------------------

func _on_connected(unique_id, peer_ids):
	_slot = unique_id
	for slot in peer_ids:
		_peer(slot)
	_joined_after_ms = OS.get_ticks_msec() - _started_at
	print("  %s: joined the room in slot %d, with %d other player(s)" % [player_name, _slot, peer_ids.size()])
	if _peers.empty():
		_fail("nobody else is in the room")
		return
	# What a player sends before the host's announcement has reached it is
	# dropped by the others: hellos go out until everyone has heard everyone.
	_step = "handshake"
	_send_hello()


func _send_hello():
	var heard = []
	for slot in _peers:
		if _peers[slot].heard:
			heard.append(slot)
	_queue(BROADCAST, {"t": "hello", "name": player_name, "heard": heard, "leaves": leaves,
			"blob": sends_blob}, "hello")
	_next_hello_at = OS.get_ticks_msec() + HELLO_EVERY_MS


func _on_hello(peer, message):
	_hellos[1] += 1
	peer.name = str(message.get("name", peer.name))
	peer.leaves = bool(message.get("leaves", false))
	peer.sends_blob = bool(message.get("blob", false))
	for slot in message.get("heard", []):
		if int(slot) == _slot:
			peer.heard_me = true
	if not peer.heard:
		peer.heard = true
		_send_hello()  # tells this peer at once that we hear it
	if _step == "handshake" and _everyone("heard") and _everyone("heard_me"):
		_handshake_after_ms = OS.get_ticks_msec() - _started_at
		print("  %s: every player hears every other one; sending" % player_name)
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
		var angle = _positions_sent * 0.1
		var position = [_positions_sent, 100.0 * cos(angle), 100.0 * sin(angle)]
		_queue_bytes(BROADCAST, var2bytes(position), UNRELIABLE_ORDERED, "position")
	if _chat_sent < CHAT_LINES.size() and _frames_in_exchange % 15 == 0:
		_queue(BROADCAST, {"t": "chat", "text": CHAT_LINES[_chat_sent]}, "chat")
		_chat_sent += 1
		if _chat_sent == CHAT_LINES.size():
			# One line straight to each player's own slot as well.
			for slot in _peers:
				_queue(slot, {"t": "chat", "text": "psst, %s" % _peers[slot].name}, "chat")
	if _positions_sent == POSITION_UPDATES and _chat_sent == CHAT_LINES.size():
		_queue(BROADCAST, {"t": "positions_done", "sent": _positions_sent}, "marker")
		if sends_blob:
			var blob = Crypto.new().generate_random_bytes(BLOB_BYTES)
			_blob_hash = _sha256(blob)
			_queue(BROADCAST, {"t": "blob", "bytes": blob.size(), "sha256": _blob_hash}, "blob info")
			var packet = PoolByteArray([BLOB_TAG])
			packet.append_array(blob)
			_queue_bytes(BROADCAST, packet, RELIABLE, "blob")
		_step = "finishing"


func _on_packet_received(packet, sender_peer, transfer_mode):
	if not _received.has(transfer_mode):
		_received[transfer_mode] = [0, 0]
	_received[transfer_mode][0] += 1
	_received[transfer_mode][1] += packet.size()
	var peer = _peer(sender_peer)
	if transfer_mode == UNRELIABLE_ORDERED:
		var position = bytes2var(packet)
		if typeof(position) == TYPE_ARRAY and position.size() == 3:
			peer.positions += 1
			if int(position[0]) <= peer.last_position:
				peer.out_of_order += 1
			peer.last_position = int(position[0])
		return
	if packet.size() > 0 and packet[0] == BLOB_TAG:
		peer.blob_bytes = packet.size() - 1
		peer.blob_hash = _sha256(packet.subarray(1, packet.size() - 1))
		return
	var parsed = JSON.parse(packet.get_string_from_utf8())
	if parsed.error != OK or typeof(parsed.result) != TYPE_DICTIONARY:
		return
	var message = parsed.result
	match str(message.get("t", "")):
		"hello":
			_on_hello(peer, message)
		"chat":
			peer.chat += 1
			peer.last_chat = str(message.get("text", ""))
		"positions_done":
			peer.positions_sent = int(message.get("sent", 0))
		"blob":
			peer.blob_expected_hash = str(message.get("sha256", ""))
		"done":
			peer.done = true


func _sha256(bytes):
	var hashing = HashingContext.new()
	hashing.start(HashingContext.HASH_SHA256)
	hashing.update(bytes)
	return hashing.finish().hex_encode()


# Everything every other player promised has arrived.
func _have_everything():
	for slot in _peers:
		var peer = _peers[slot]
		if peer.chat < CHAT_LINES.size() + 1 or peer.positions_sent < 0:
			return false
		if peer.sends_blob and peer.blob_hash == "":
			return false
	return true


func _finish_when_done():
	if not _have_everything():
		return
	if not _done_sent:
		_done_sent = true
		_queue(BROADCAST, {"t": "done"}, "marker")
		_flush()
	if leaves:
		# Once every other player has all it wanted from us, we go; the
		# bridge tells the room.
		if _everyone("done") and _outbox.empty():
			_transport.close()
			print("  %s: leaving the room" % player_name)
			_conclude()
		return
	# The others end once the leaving player is gone (or, when nobody
	# leaves, once everyone has everything).
	var leaver = "none"
	for slot in _peers:
		if _peers[slot].leaves:
			leaver = "gone" if _peers[slot].left else "here"
	if leaver == "gone" or (leaver == "none" and _everyone("done")):
		_conclude()


func _on_peer_disconnected(peer_id):
	var peer = _peer(peer_id)
	peer.left = true
	_departures.append("%s (slot %d)%s" % [peer.name, peer_id, "" if peer.leaves else " after the end"])
	print("  %s: %s (slot %d) left the room" % [player_name, peer.name, peer_id])
	# The leaving player goes once everyone has its data; another one may
	# only end its game after we have everything too.
	if not peer.leaves and _step != "done" and not (_step == "finishing" and _have_everything()):
		_fail("%s (slot %d) left before the end" % [peer.name, peer_id])


func _on_connection_failed(message):
	_fail("could not join the room: " + message)


func _on_server_disconnected(message):
	_fail("the room went away: " + message)


# ---- sending ----------------------------------------------------------------

func _queue(target, message, what):
	_queue_bytes(target, JSON.print(message).to_utf8(), RELIABLE, what)


func _queue_bytes(target, packet, mode, what):
	_outbox.append([target, packet, mode, what])


# Sends in order; a full send queue (ERR_BUSY) keeps the rest for the next frame.
func _flush():
	while not _outbox.empty() and _step != "done":
		var item = _outbox[0]
		var result = _transport.send_packet(item[0], item[1], item[2])
		if result == ERR_BUSY:
			return
		if result != OK:
			_fail("sending a %s returned %d: %s" % [item[3], result, _transport.get_last_error()])
			return
		_outbox.pop_front()
		_sent[item[2]][0] += 1
		_sent[item[2]][1] += item[1].size()
		if item[3] == "hello":
			_hellos[0] += 1


# ---- the outcome ------------------------------------------------------------

func _conclude():
	_finish(_report())


# Adds what this player saw to the summary; returns what went wrong ("" if nothing).
func _report():
	var problem = ""
	var players = []
	var chat = []
	var positions = []
	var in_order = true
	var blob_lines = []
	var slots = _peers.keys()
	slots.sort()
	for slot in slots:
		var peer = _peers[slot]
		players.append("%s in slot %d%s" % [peer.name if peer.heard else "(not heard)", slot,
				" (host)" if slot == 1 else ""])
		chat.append("%d from %s (last: \"%s\")" % [peer.chat, peer.name, peer.last_chat])
		positions.append("%d of %s from %s" % [peer.positions,
				str(peer.positions_sent) if peer.positions_sent >= 0 else "?", peer.name])
		if peer.positions == 0:
			problem = "no position update arrived from " + peer.name
		if peer.out_of_order > 0:
			in_order = false
			problem = "%d position update(s) from %s came out of order" % [peer.out_of_order, peer.name]
		if peer.sends_blob:
			var matched = peer.blob_hash == peer.blob_expected_hash and peer.blob_bytes == BLOB_BYTES
			blob_lines.append("%-16s %d bytes from %s, sha256 %s..., %s" % ["blob received", peer.blob_bytes,
					peer.name, peer.blob_hash.substr(0, 16), "hash matched" if matched else "HASH MISMATCH"])
			if not matched:
				problem = "the blob from %s does not match its hash" % peer.name
	_lines.append("%-16s slot %d%s, after %d ms" % ["joined", _slot, " (host)" if _slot == 1 else "",
			_joined_after_ms])
	_lines.append("%-16s %s" % ["other players", PoolStringArray(players).join(", ")])
	var handshake = "all players heard each other after %.1f s" % (_handshake_after_ms / 1000.0)
	if _handshake_after_ms == 0:
		handshake = "not complete"
	_lines.append("%-16s %s (%d hellos sent, %d received)" % ["handshake", handshake, _hellos[0], _hellos[1]])
	for mode in [RELIABLE, UNRELIABLE_ORDERED]:
		_lines.append("%-16s %s: sent %d packets / %d bytes, received %d packets / %d bytes" % [
				"mode %d" % mode, MODE_NAMES[mode], _sent[mode][0], _sent[mode][1], _received[mode][0],
				_received[mode][1]])
	_lines.append("%-16s %s" % ["chat received", PoolStringArray(chat).join(", ")])
	_lines.append("%-16s %s%s" % ["positions", PoolStringArray(positions).join(", "),
			", all in order" if in_order else ""])
	if sends_blob:
		_lines.append("%-16s %d bytes to everyone, sha256 %s..." % ["blob sent", BLOB_BYTES, _blob_hash.substr(0, 16)])
	_lines += blob_lines
	if not _departures.empty():
		_lines.append("%-16s %s (peer_disconnected)" % ["saw leave", PoolStringArray(_departures).join(", ")])
	if leaves and _step == "finishing":
		_lines.append("%-16s %s" % ["left", "closed the connection once everyone had our data"])
	return problem


func _fail(problem):
	if _slot != 0 and _step != "done":
		_report()
	_lines.append("%-16s %s" % ["room", "stopped while " + _step])
	_finish(problem)


func _finish(problem):
	if _step == "done":
		return
	_step = "done"
	if _transport != null:
		_transport.close()
	emit_signal("finished", problem)
