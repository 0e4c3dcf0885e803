# The raw half of the demo's multiplayer part: a second hosted room ("side",
# same three players, a second launch ticket each) driven directly through
# ZEQMultiplayerTransport, without the engine's multiplayer API. Every player
# says hello until everyone has heard everyone, then sends one reliable
# roll-call line (mode 2) and a short stream of unreliable ordered position
# updates (mode 1) whose order the receivers check.
#
# room.gd starts it next to the high-level room and asks `is_complete()`
# before it reports itself done; the transport stays open until the game ends
# so that nobody leaves this room while another player still waits for it.
extends Node

const UNRELIABLE_ORDERED = 1
const RELIABLE = 2
const MODE_NAMES = {1: "unreliable ordered", 2: "reliable"}
const BROADCAST = 0
const HELLO_EVERY_MS = 1000
const POSITION_UPDATES = 20

var problem = ""  # the first thing that went wrong here, "" while all is well

var _player_name = "player"
var _transport = null
var _step = "joining"
var _slot = 0
var _peers = {}  # slot -> what we know about that player (see _peer)
var _next_hello_at = 0
var _outbox = []  # [target, packet, mode, what] not yet taken by a full send queue
var _sent = {1: [0, 0], 2: [0, 0]}  # mode -> [packets, bytes]
var _received = {1: [0, 0], 2: [0, 0]}
var _hellos = [0, 0]  # sent, received
var _positions_sent = 0
var _started_at = 0
var _handshake_after_ms = 0


# Joins the room named by the ticket; false (with `problem` set) when the
# transport refuses at once.
func start(player_name, context):
	_player_name = player_name
	_started_at = Time.get_ticks_msec()
	_transport = ZEQMultiplayerTransport.new()
	_transport.connected.connect(_on_connected)
	_transport.packet_received.connect(_on_packet_received)
	_transport.peer_disconnected.connect(_on_peer_disconnected)
	_transport.connection_failed.connect(_on_connection_failed)
	_transport.server_disconnected.connect(_on_server_disconnected)
	var result = _transport.connect_from_bootstrap(context)
	if result != OK:
		_problem("connect_from_bootstrap returned %d: %s" % [result, _transport.get_last_error()])
		return false
	return true


# Everything every other player promised here has arrived.
func is_complete():
	if _step != "exchange" and _step != "sent":
		return false
	for slot in _peers:
		if _peers[slot].roll_call == "" or _peers[slot].positions_sent < 0:
			return false
	return true


func close():
	if _transport != null:
		_transport.close()
	_step = "closed"


func _process(_delta):
	if _transport == null or _step == "closed" or problem != "":
		return
	_transport.poll()  # every room event and packet arrives here, as a signal
	if problem != "" or _step == "closed":
		return
	if _step == "handshake" and Time.get_ticks_msec() >= _next_hello_at:
		_send_hello()
	elif _step == "exchange":
		_exchange_frame()
	_flush()


func _peer(slot):
	if not _peers.has(slot):
		_peers[slot] = {"name": "slot %d" % slot, "heard": false, "heard_me": false, "roll_call": "",
			"positions": 0, "last_position": 0, "out_of_order": 0, "positions_sent": -1, "left": false}
	return _peers[slot]


func _problem(text):
	if problem == "":
		problem = "raw room: " + text


# ---- joining and the handshake ----------------------------------------------

func _on_connected(unique_id, peer_ids):
	_slot = unique_id
	for slot in peer_ids:
		_peer(slot)
	print("  %s: joined the raw room in slot %d, with %d other player(s)" % [_player_name, _slot, peer_ids.size()])
	if _peers.is_empty():
		_problem("nobody else is in it")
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
	_queue(BROADCAST, {"t": "hello", "name": _player_name, "heard": heard}, "hello")
	_next_hello_at = Time.get_ticks_msec() + HELLO_EVERY_MS


func _on_hello(peer, message):
	_hellos[1] += 1
	peer.name = str(message.get("name", peer.name))
	for slot in message.get("heard", []):
		if int(slot) == _slot:
			peer.heard_me = true
	if not peer.heard:
		peer.heard = true
		_send_hello()  # tells this peer at once that we hear it
	if _step == "handshake" and _everyone("heard") and _everyone("heard_me"):
		_handshake_after_ms = Time.get_ticks_msec() - _started_at
		_step = "exchange"
		_queue(BROADCAST, {"t": "roll_call", "text": "%s is here (raw)" % _player_name}, "roll call")


func _everyone(key):
	for slot in _peers:
		if not _peers[slot][key]:
			return false
	return true


# ---- the exchange -----------------------------------------------------------

func _exchange_frame():
	if _positions_sent < POSITION_UPDATES:  # one a frame
		_positions_sent += 1
		var angle = _positions_sent * 0.3
		_queue_bytes(BROADCAST, var_to_bytes([_positions_sent, 50.0 * cos(angle), 50.0 * sin(angle)]),
				UNRELIABLE_ORDERED, "position")
		if _positions_sent == POSITION_UPDATES:
			_queue(BROADCAST, {"t": "positions_done", "sent": _positions_sent}, "marker")
			_step = "sent"


func _on_packet_received(packet, sender_peer, transfer_mode):
	if not _received.has(transfer_mode):
		_received[transfer_mode] = [0, 0]
	_received[transfer_mode][0] += 1
	_received[transfer_mode][1] += packet.size()
	var peer = _peer(sender_peer)
	if transfer_mode == UNRELIABLE_ORDERED:
		var position = bytes_to_var(packet)
		if typeof(position) == TYPE_ARRAY and position.size() == 3:
			peer.positions += 1
			if int(position[0]) <= peer.last_position:
				peer.out_of_order += 1
			peer.last_position = int(position[0])
		return
	var message = JSON.parse_string(packet.get_string_from_utf8())
	if typeof(message) != TYPE_DICTIONARY:
		return
	match str(message.get("t", "")):
		"hello":
			_on_hello(peer, message)
		"roll_call":
			peer.roll_call = str(message.get("text", ""))
		"positions_done":
			peer.positions_sent = int(message.get("sent", 0))


func _on_peer_disconnected(peer_id):
	var peer = _peer(peer_id)
	peer.left = true
	# Once we have everything, players leave as their games end.
	if not is_complete():
		_problem("%s (slot %d) left before the end" % [peer.name, peer_id])


func _on_connection_failed(message):
	_problem("could not join: " + message)


func _on_server_disconnected(message):
	if not is_complete():
		_problem("the room went away: " + message)


# ---- sending ----------------------------------------------------------------

func _queue(target, message, what):
	_queue_bytes(target, JSON.stringify(message).to_utf8_buffer(), RELIABLE, what)


func _queue_bytes(target, packet, mode, what):
	_outbox.append([target, packet, mode, what])


# Sends in order; a full send queue (ERR_BUSY) keeps the rest for the next frame.
func _flush():
	while not _outbox.is_empty() and problem == "":
		var item = _outbox[0]
		var result = _transport.send_packet(item[0], item[1], item[2])
		if result == ERR_BUSY:
			return
		if result != OK:
			_problem("sending a %s returned %d: %s" % [item[3], result, _transport.get_last_error()])
			return
		_outbox.pop_front()
		_sent[item[2]][0] += 1
		_sent[item[2]][1] += item[1].size()
		if item[3] == "hello":
			_hellos[0] += 1


# ---- the outcome ------------------------------------------------------------

# What this player saw in the raw room, as summary lines; sets `problem`
# when something that should have arrived did not.
func summary_lines():
	var lines = []
	var names = []
	var roll_calls = []
	var positions = []
	var in_order = true
	var slots = _peers.keys()
	slots.sort()
	for slot in slots:
		var peer = _peers[slot]
		names.append("%s in slot %d" % [peer.name if peer.heard else "(not heard)", slot])
		roll_calls.append("\"%s\"" % peer.roll_call if peer.roll_call != "" else "none from slot %d" % slot)
		positions.append("%d of %s from %s" % [peer.positions,
				str(peer.positions_sent) if peer.positions_sent >= 0 else "?", peer.name])
		if peer.roll_call == "":
			_problem("no roll call from " + peer.name)
		if peer.positions == 0:
			_problem("no position update from " + peer.name)
		if peer.out_of_order > 0:
			in_order = false
			_problem("%d position update(s) from %s came out of order" % [peer.out_of_order, peer.name])
	var joined = "slot %d%s, with %s" % [_slot, " (host)" if _slot == 1 else "", ", ".join(PackedStringArray(names))]
	if _slot == 0:
		joined = "not joined"
	lines.append("%-16s %s" % ["raw room", joined])
	var handshake = "all heard each other after %.1f s" % (_handshake_after_ms / 1000.0)
	if _handshake_after_ms == 0:
		handshake = "not complete"
	lines.append("%-16s %s (%d hellos sent, %d received)" % ["raw handshake", handshake, _hellos[0], _hellos[1]])
	for mode in [RELIABLE, UNRELIABLE_ORDERED]:
		lines.append("%-16s send_packet mode %d (%s): sent %d packets / %d bytes, received %d / %d bytes" % [
				"raw traffic", mode, MODE_NAMES[mode], _sent[mode][0], _sent[mode][1], _received[mode][0],
				_received[mode][1]])
	lines.append("%-16s %s" % ["raw roll call", ", ".join(PackedStringArray(roll_calls))])
	lines.append("%-16s mode 1: %s%s" % ["raw positions", ", ".join(PackedStringArray(positions)),
			", all in order" if in_order else ""])
	if problem != "":
		lines.append("%-16s %s" % ["raw problem", problem])
	return lines
