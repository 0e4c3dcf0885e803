# One match: the lobby registers players from the connection signals, the
# host starts the game with rpc once everyone is in, clients answer with
# rpc_id(1, ...), and during play every player moves its own puppet (rpc on
# a puppet function), sets its score (rset), chats (remotesync) and wobbles
# (rpc_unreliable), then streams its position in unreliable ordered packets,
# one per frame (multiplayer.send_bytes, mode 1). Each player then checks
# what it saw and reports to the host, which ends the match: every client
# says "bye" with rpc and closes its peer in the same frame, as a game that
# quits does, and the host expects a bye from each player that leaves. With a network
# simulation set, the match runs on a poor link: reliable traffic must still
# come exactly once and in order, no ordered packet may come after a newer
# one, and the peer's statistics must show what was lost. No call is repeated and nothing waits on a
# timer: everything follows from the signals and the rpcs.
extends Node

signal finished(problem)

const ZEQMultiplayerPeer = preload("res://addons/zeq/ZEQMultiplayerPeer.gdns")
const Avatar = preload("res://avatar.gd")
const PLAY_ROUNDS = 5
const STREAM_FRAMES = 10
# Enough datagrams each way that 10 % loss cannot pass unseen.
const SIMULATED_STREAM_FRAMES = 60

var registered_after_ms = -1

var _my_name = ""
var _expected = 0
var _peer = null
var _joined_at = 0
var _players = {}  # id -> name, as registered with us
var _roster = []  # every id of the match, from the host's pre_start_game
var _waiting_to_start = false
var _ready = []  # host: ids ready to start
var _chats = {}  # sender id -> chat rounds seen
var _finished_playing = []
var _reports = {}  # host: id -> problem ("" when all was well)
var _byes = []  # host: ids that said bye before leaving
var _ending = false
var _done = false
var _simulation = {}
var _stream_left = 0
var _stream_sent = 0
var _ordered_last = {}  # sender id -> the newest position it streamed to us
var _ordered_problems = []


func start(context, my_name, expected_players, simulation = {}):
	_my_name = my_name
	_expected = expected_players
	_simulation = simulation
	var tree = get_tree()
	tree.connect("network_peer_connected", self, "_player_connected")
	tree.connect("network_peer_disconnected", self, "_player_disconnected")
	tree.connect("connected_to_server", self, "_connected_ok")
	tree.connect("connection_failed", self, "_connected_fail")
	tree.connect("server_disconnected", self, "_server_disconnected")
	tree.multiplayer.connect("network_peer_packet", self, "_ordered_packet")
	_peer = ZEQMultiplayerPeer.new()
	if not simulation.empty():
		var simulated = _peer.set_network_simulation(simulation)
		if simulated != OK:
			_finish("set_network_simulation returned %d: %s" % [simulated, _peer.get_last_error()])
			return
	var result = _peer.connect_from_bootstrap(context)
	if result != OK:
		_finish("connect_from_bootstrap returned %d: %s" % [result, _peer.get_last_error()])
		return
	_joined_at = OS.get_ticks_msec()
	tree.network_peer = _peer


func give_up():
	_finish("the run did not end in time; registered %s, roster %s, ready %s, finished %s, reports %s" % [
		_players.keys(), _roster, _ready, _finished_playing, _reports.keys()])


# ---- the lobby --------------------------------------------------------------

func _player_connected(id):
	rpc_id(id, "register_player", _my_name)


func _player_disconnected(id):
	_players.erase(id)
	if get_tree().is_network_server() and _ending and _players.empty():
		_finish(_host_verdict())


func _connected_ok():
	# Clients also introduce themselves to the host once connected.
	rpc_id(1, "register_player", _my_name)


func _connected_fail():
	_finish("connection failed: " + _peer.get_last_error())


func _server_disconnected():
	if not _done:
		_finish("server disconnected: " + _peer.get_last_error())


remote func register_player(name):
	var id = get_tree().get_rpc_sender_id()
	_players[id] = name
	if _players.size() == _expected - 1 and registered_after_ms < 0:
		registered_after_ms = OS.get_ticks_msec() - _joined_at
	if get_tree().is_network_server():
		if _players.size() == _expected - 1 and _roster.empty():
			_begin_game()
	elif _waiting_to_start:
		_tell_host_ready()


func _begin_game():
	var roster = [1]
	for id in _players:
		roster.append(id)
	roster.sort()
	rpc("pre_start_game", roster)
	pre_start_game(roster)


remote func pre_start_game(roster):
	_roster = roster
	var avatars = Node.new()
	avatars.name = "Avatars"
	add_child(avatars)
	for id in roster:
		var avatar = Avatar.new()
		avatar.name = str(id)
		avatar.set_network_master(id)
		avatars.add_child(avatar)
	if get_tree().is_network_server():
		return
	_waiting_to_start = true
	_tell_host_ready()


# A client is ready once it knows everyone the host put on the roster.
func _tell_host_ready():
	if _players.size() == _roster.size() - 1:
		_waiting_to_start = false
		rpc_id(1, "ready_to_start", get_tree().get_network_unique_id())


remote func ready_to_start(id):
	if not id in _ready:
		_ready.append(id)
	if _ready.size() == _roster.size() - 1:
		rpc("post_start_game")
		post_start_game()


# ---- play ---------------------------------------------------------------------

remote func post_start_game():
	var me = get_node("Avatars/" + str(get_tree().get_network_unique_id()))
	for round_number in range(1, PLAY_ROUNDS + 1):
		me.step(round_number)
		me.rset("score", round_number * 10)
		rpc("chat", round_number)
		me.rpc_unreliable("wobble", round_number)
	_stream_left = SIMULATED_STREAM_FRAMES if not _simulation.empty() else STREAM_FRAMES


func _process(_delta):
	if _stream_left <= 0 or _done:
		return
	_stream_sent += 1
	_stream_left -= 1
	get_tree().multiplayer.send_bytes(var2bytes(_stream_sent), 0,
			NetworkedMultiplayerPeer.TRANSFER_MODE_UNRELIABLE_ORDERED)
	if _stream_left == 0:
		rpc("finished_playing")


func _ordered_packet(id, packet):
	var position = bytes2var(packet)
	if position <= _ordered_last.get(id, 0):
		_ordered_problems.append("ordered %d from %d after %d" % [position, id, _ordered_last[id]])
	else:
		_ordered_last[id] = position


remotesync func chat(round_number):
	var id = get_tree().get_rpc_sender_id()
	var seen = _chats.get(id, [])
	seen.append(round_number)
	_chats[id] = seen


remotesync func finished_playing():
	_finished_playing.append(get_tree().get_rpc_sender_id())
	if _finished_playing.size() == _roster.size():
		var problem = _check_play()
		if get_tree().is_network_server():
			_store_report(1, problem)
		else:
			rpc_id(1, "report", problem)


# What every other player's avatar and chat should show by now: reliable
# traffic of one sender arrives in order and before its finished_playing.
func _check_play():
	var problems = []
	var rounds = range(1, PLAY_ROUNDS + 1)
	for id in _roster:
		if _chats.get(id, []) != rounds:
			problems.append("chat from %d: %s" % [id, _chats.get(id, [])])
		if id == get_tree().get_network_unique_id():
			continue
		var avatar = get_node("Avatars/" + str(id))
		if avatar.steps != rounds:
			problems.append("steps of %d: %s" % [id, avatar.steps])
		if avatar.score != PLAY_ROUNDS * 10:
			problems.append("score of %d: %d" % [id, avatar.score])
	if _finished_playing.size() != _roster.size():
		problems.append("finished_playing %s" % [_finished_playing])
	problems += _ordered_problems
	if not _simulation.empty() and _peer != null:
		var stats = _peer.get_stats()
		if not stats.get("simulation_active", false):
			problems.append("stats say the simulation is off: %s" % [stats])
		elif stats["simulation_sent_lost"] + stats["simulation_received_lost"] == 0:
			problems.append("stats show no loss: %s" % [stats])
		elif stats["packets_received_ordered"] == 0:
			problems.append("stats show no ordered packet: %s" % [stats])
	return PoolStringArray(problems).join(", ")


remote func report(problem):
	_store_report(get_tree().get_rpc_sender_id(), problem)


func _store_report(id, problem):
	_reports[id] = problem
	if _reports.size() == _roster.size():
		_ending = true
		rpc("end_match")
		if _players.empty():
			_finish(_host_verdict())


func _host_verdict():
	var problems = []
	for id in _reports:
		if _reports[id] != "":
			problems.append("player %d saw %s" % [id, _reports[id]])
	for id in _roster:
		if id != 1 and not id in _byes:
			problems.append("player %d left without its bye" % id)
	return PoolStringArray(problems).join("; ")


remote func end_match():
	var problem = _check_play()
	rpc("bye")
	_finish(problem)


remote func bye():
	_byes.append(get_tree().get_rpc_sender_id())


func _finish(problem):
	if _done:
		return
	_done = true
	var tree = get_tree()
	for signal_name in ["network_peer_connected", "network_peer_disconnected", "connected_to_server",
			"connection_failed", "server_disconnected"]:
		var method = {"network_peer_connected": "_player_connected",
			"network_peer_disconnected": "_player_disconnected", "connected_to_server": "_connected_ok",
			"connection_failed": "_connected_fail", "server_disconnected": "_server_disconnected"}[signal_name]
		if tree.is_connected(signal_name, self, method):
			tree.disconnect(signal_name, self, method)
	if tree.multiplayer.is_connected("network_peer_packet", self, "_ordered_packet"):
		tree.multiplayer.disconnect("network_peer_packet", self, "_ordered_packet")
	tree.network_peer = null
	if _peer != null:
		_peer.close()
	emit_signal("finished", problem)
