# One match. The lobby registers players with an rpc sent from the
# multiplayer signals (peer_connected, connected_to_server); once everyone is
# in, the host starts the match with an rpc and spawns every player's avatar
# through the MultiplayerSpawner. Each client tells the host when it has the
# roster, every registration and every avatar; the host then lets everyone
# play: each player chats (reliable rpc), wobbles (unreliable rpc), moves its
# own avatar (replicated by its MultiplayerSynchronizer) and streams
# unreliable ordered packets (multiplayer.send_bytes), one per frame. Each
# player then checks what it saw and reports to the host, which ends the
# match: the last player of the roster leaves first, and everybody else must
# see it go (peer_disconnected) before leaving in turn; the host leaves last.
#
# With a network simulation set (ZEQMultiplayerPeer only), the match runs on
# a poor link: reliable rpcs must still come exactly once and in order, no
# ordered packet may come after a newer one, and the peer's statistics must
# show what was lost. Nothing is repeated and nothing waits on a timer: every
# step follows from a signal, an rpc or a condition checked once per frame.
extends Node

signal finished(problem)

const AvatarScene = preload("res://avatar.tscn")
const PLAY_ROUNDS = 5
const STREAM_FRAMES = 10
# Enough datagrams each way that 10 % loss cannot pass unseen.
const SIMULATED_STREAM_FRAMES = 60

var registered_after_ms = -1

var _my_name = ""
var _expected = 0
var _peer: MultiplayerPeer = null
var _simulation = {}
var _joined_at = 0
var _players = {}  # id -> name, as registered with us (ourselves included)
var _roster = []  # every id of the match, from the host's start_match
var _told_ready = false
var _ready_ids = []  # host: clients ready to play
var _chats = {}  # sender id -> chat rounds seen, in order
var _wobbles = {}  # sender id -> wobble rounds seen
var _finals = {}  # id -> the position its player ended on
var _awaiting_positions = false
var _verdict = ""  # what this player saw, checked once every position arrived
var _reports = {}  # host: id -> problem ("" when all was well)
var _leaver = 0
var _departed = []  # every id that left, in order
var _leaver_gone = false
var _done = false
var _stream_left = 0
var _stream_sent = 0
var _ordered_last = {}  # sender id -> the newest stream position from it
var _ordered_problems = []

@onready var _avatars = $Avatars
@onready var _spawner = $AvatarSpawner


func start(peer, my_name, expected_players, simulation = {}):
	_peer = peer
	_my_name = my_name
	_expected = expected_players
	_simulation = simulation
	multiplayer.peer_connected.connect(_player_connected)
	multiplayer.peer_disconnected.connect(_player_disconnected)
	multiplayer.connected_to_server.connect(_connected_ok)
	multiplayer.connection_failed.connect(_connected_fail)
	multiplayer.server_disconnected.connect(_server_disconnected)
	multiplayer.peer_packet.connect(_ordered_packet)
	_spawner.spawned.connect(_avatar_spawned)
	_joined_at = Time.get_ticks_msec()
	multiplayer.multiplayer_peer = peer


func give_up():
	_finish("the match did not end in time; registered %s, roster %s, ready %s, finals %s, reports %s, leaver %d gone %s" % [
		_players.keys(), _roster, _ready_ids, _finals.keys(), _reports.keys(), _leaver, _leaver_gone])


# ---- the lobby ----------------------------------------------------------------

func _player_connected(id):
	_register_self()
	register_player.rpc_id(id, _my_name)


func _connected_ok():
	_register_self()


func _register_self():
	var me = multiplayer.get_unique_id()
	if not _players.has(me):
		register_player.rpc_id(me, _my_name)


# The room may tell of the leaver's departure before the host's end_match
# reaches us (they travel different ways): both orders must work.
func _player_disconnected(id):
	_players.erase(id)
	_departed.append(id)
	_leaver_gone = _leaver != 0 and _leaver in _departed
	_leave_when_due()


func _connected_fail():
	_finish("connection failed")


func _server_disconnected():
	_finish("server disconnected")


@rpc("any_peer", "call_local", "reliable")
func register_player(player_name):
	var id = multiplayer.get_remote_sender_id()
	_players[id] = player_name
	if _players.size() == _expected and registered_after_ms < 0:
		registered_after_ms = Time.get_ticks_msec() - _joined_at
	if multiplayer.is_server() and _players.size() == _expected and _roster.is_empty():
		_begin_match()
	_tell_host_when_ready()


func _begin_match():
	var roster = _players.keys()
	roster.sort()
	start_match.rpc(roster)
	for id in roster:
		var avatar = AvatarScene.instantiate()
		avatar.name = str(id)
		_avatars.add_child(avatar, true)


@rpc("authority", "call_local", "reliable")
func start_match(roster):
	_roster = roster
	_tell_host_when_ready()


func _avatar_spawned(_node):
	_tell_host_when_ready()


# A client is ready once it has the roster, every player's registration and
# every avatar.
func _tell_host_when_ready():
	if multiplayer.is_server() or _told_ready or _roster.is_empty():
		return
	for id in _roster:
		if not _players.has(id) or not _avatars.has_node(str(id)):
			return
	_told_ready = true
	ready_to_play.rpc_id(1)


@rpc("any_peer", "reliable")
func ready_to_play():
	var id = multiplayer.get_remote_sender_id()
	if not id in _ready_ids:
		_ready_ids.append(id)
	if _ready_ids.size() == _roster.size() - 1:
		play.rpc()


# ---- play -----------------------------------------------------------------------

@rpc("authority", "call_local", "reliable")
func play():
	var me = multiplayer.get_unique_id()
	var avatar = _avatars.get_node(str(me))
	for round_number in range(1, PLAY_ROUNDS + 1):
		chat.rpc(round_number)
		wobble.rpc(round_number)
		avatar.position = Vector2(_roster.find(me) * 100 + 7, round_number * 10)
	_stream_left = SIMULATED_STREAM_FRAMES if not _simulation.is_empty() else STREAM_FRAMES


func _process(_delta):
	if _done:
		return
	if _stream_left > 0:
		_stream_sent += 1
		_stream_left -= 1
		multiplayer.send_bytes(var_to_bytes(_stream_sent), 0, MultiplayerPeer.TRANSFER_MODE_UNRELIABLE_ORDERED)
		if _stream_left == 0:
			var me = multiplayer.get_unique_id()
			finished_playing.rpc(_avatars.get_node(str(me)).position)
	if _awaiting_positions and _positions_arrived():
		_awaiting_positions = false
		_verdict = _check_play()
		if multiplayer.is_server():
			_store_report(1, _verdict)
		else:
			report.rpc_id(1, _verdict)


func _ordered_packet(id, packet):
	var position = bytes_to_var(packet)
	if position <= _ordered_last.get(id, 0):
		_ordered_problems.append("ordered %d from %d after %d" % [position, id, _ordered_last[id]])
	else:
		_ordered_last[id] = position


@rpc("any_peer", "call_local", "reliable")
func chat(round_number):
	var id = multiplayer.get_remote_sender_id()
	var seen = _chats.get(id, [])
	seen.append(round_number)
	_chats[id] = seen


@rpc("any_peer", "call_local", "unreliable")
func wobble(round_number):
	var id = multiplayer.get_remote_sender_id()
	var seen = _wobbles.get(id, [])
	seen.append(round_number)
	_wobbles[id] = seen


# Sent after the player's last chat and stream packet: reliable traffic of
# one sender arrives in order, so every chat of it is in by now.
@rpc("any_peer", "call_local", "reliable")
func finished_playing(final_position):
	_finals[multiplayer.get_remote_sender_id()] = final_position
	if _finals.size() == _roster.size():
		_awaiting_positions = true


# Positions are replicated unreliably, every frame: the last one arrives.
func _positions_arrived():
	for id in _roster:
		if _avatars.get_node(str(id)).position != _finals[id]:
			return false
	return true


func _check_play():
	var problems = []
	var rounds = range(1, PLAY_ROUNDS + 1)
	for id in _roster:
		if _chats.get(id, []) != rounds:
			problems.append("chat from %d: %s" % [id, _chats.get(id, [])])
		for round_number in _wobbles.get(id, []):
			if not round_number in rounds:
				problems.append("wobble %s from %d" % [round_number, id])
	if _wobbles.get(multiplayer.get_unique_id(), []) != rounds:
		problems.append("own wobbles %s" % [_wobbles.get(multiplayer.get_unique_id(), [])])
	if _players.size() != _expected:
		problems.append("registered %s" % [_players.keys()])
	problems += _ordered_problems
	# ENet may lose every unreliable packet of a burst to one player (seen
	# with eight players on loopback); ours must not on a clean link.
	if not (_peer is ENetMultiplayerPeer) and _simulation.is_empty() and _ordered_last.size() != _roster.size() - 1:
		problems.append("ordered packets only from %s" % [_ordered_last.keys()])
	if not _simulation.is_empty():
		var stats = _peer.get_stats()
		if not stats.get("simulation_active", false):
			problems.append("stats say the simulation is off: %s" % [stats])
		elif stats["simulation_sent_lost"] + stats["simulation_received_lost"] == 0:
			problems.append("stats show no loss: %s" % [stats])
		elif stats["packets_received_ordered"] == 0:
			problems.append("stats show no ordered packet: %s" % [stats])
	return ", ".join(problems)


@rpc("any_peer", "reliable")
func report(problem):
	_store_report(multiplayer.get_remote_sender_id(), problem)


func _store_report(id, problem):
	_reports[id] = problem
	if _reports.size() == _roster.size():
		end_match.rpc()


# ---- the end: the last player leaves first, the host last ---------------------------

@rpc("authority", "call_local", "reliable")
func end_match():
	_leaver = _roster.back()
	_leaver_gone = _leaver in _departed
	if multiplayer.get_unique_id() == _leaver:
		_finish(_verdict)
	else:
		_leave_when_due()


func _leave_when_due():
	if _done or _leaver == 0 or not _leaver_gone:
		return
	if not multiplayer.is_server():
		_finish(_verdict)
	elif _players.size() == 1:
		_finish(_host_verdict())


func _host_verdict():
	var problems = []
	for id in _reports:
		if _reports[id] != "":
			problems.append("player %d saw %s" % [id, _reports[id]])
	return "; ".join(problems)


func _finish(problem):
	if _done:
		return
	_done = true
	multiplayer.peer_connected.disconnect(_player_connected)
	multiplayer.peer_disconnected.disconnect(_player_disconnected)
	multiplayer.connected_to_server.disconnect(_connected_ok)
	multiplayer.connection_failed.disconnect(_connected_fail)
	multiplayer.server_disconnected.disconnect(_server_disconnected)
	multiplayer.peer_packet.disconnect(_ordered_packet)
	_peer.close()
	multiplayer.multiplayer_peer = null
	finished.emit(problem)
