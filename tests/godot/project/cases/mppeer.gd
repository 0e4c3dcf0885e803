# ZEQMultiplayerPeer as the SceneTree's network_peer: one player of a hosted
# room of three (ann hosts in slot 1, then ben and cal), each in its own
# engine process, joined through zeq-hostbridge-sim and zeq-relay:
#   --group mppeer-ROLE --role ROLE --work MARKS_DIR --bootstrap ENDPOINT --secret SECRET
# The engine's multiplayer API does the polling, the rpc and rset traffic
# and the peer bookkeeping; the cases watch what reaches the node
# /root/ZeqPeerRoom and which SceneTree signals fire. The driver reads the
# ready-left-* and ready-host-* marks to send the bridge's room events.
extends Reference

const Support = preload("res://mp_support.gd")
const RoomNode = preload("res://mp_peer_node.gd")
const PEER_SCRIPT = "res://addons/zeq/ZEQMultiplayerPeer.gdns"
const SLOTS = {"ann": 1, "ben": 2, "cal": 3}
const ROLES = ["ann", "ben", "cal"]
const HOST_CHANGED = "Room host changed; reconnect the multiplayer peer"
const PEER_SIGNALS = {"peer_connected": 1, "peer_disconnected": 1, "server_disconnected": 0,
	"connection_succeeded": 0, "connection_failed": 0}
const TREE_SIGNALS = {"network_peer_connected": 1, "network_peer_disconnected": 1,
	"connected_to_server": 0, "connection_failed": 0, "server_disconnected": 0}

var role = ""
var slot = 0
var sup = null
var tree = null
var peer = null
var room = null
var peer_events = null
var tree_events = null


# Records signals with up to one argument, in emission order.
class Recorder:
	extends Reference

	var events = []  # [name, [arguments]]

	func listen(object, signals):
		for name in signals:
			if signals[name] == 1:
				object.connect(name, self, "_on_one", [name])
			else:
				object.connect(name, self, "_on_none", [name])

	func _on_one(argument, name):
		events.append([name, [argument]])

	func _on_none(name):
		events.append([name, []])

	func named(name):
		var out = []
		for e in events:
			if e[0] == name:
				out.append(e[1])
		return out

	func count(name):
		return named(name).size()


func _role():
	var args = Array(OS.get_cmdline_args())
	var i = args.find("--role")
	return args[i + 1] if i >= 0 and i + 1 < args.size() else ""


func cases():
	role = _role()
	slot = SLOTS.get(role, 0)
	var list = ["unconnected", "simulation_settings"]
	if role == "cal":
		list.append("failed_connect")
	list += ["join", "hello", "routing", "player_left", "player_closed"]
	if role != "ben":
		list.append("host_lost")
	return list


func _begin(t):
	sup = Support.new(t)
	tree = t.tree
	if slot == 0:
		return sup.fail("unknown role " + role)
	if sup.aborted():
		t.failures.append("skipped: another instance failed")
		return false
	return true


func _others():
	var out = []
	for r in ROLES:
		if r != role:
			out.append(SLOTS[r])
	return out


func _names(prefix, roles):
	var out = []
	for r in roles:
		out.append(prefix + r)
	return out


func _context(ticket):
	return {"launch_ticket": ticket, "bootstrap_endpoint": sup.t.option("bootstrap"),
		"bootstrap_secret": sup.t.option("secret")}


func _signal_entries(object, name):
	var out = []
	for s in object.get_signal_list():
		if s.name == name:
			out.append(s)
	return out


# What a peer is before any connection, and the engine's own interface
# calls that reach the native side.
func unconnected(t):
	if not _begin(t):
		return
	var p = load(PEER_SCRIPT).new()
	t.check(p is NetworkedMultiplayerPeer, "ZEQMultiplayerPeer is a NetworkedMultiplayerPeer")
	t.check_same(p.get_class(), "MultiplayerPeerGDNative", "engine class")
	# The signals come from the engine class, each declared once.
	for name in PEER_SIGNALS:
		var entries = _signal_entries(p, name)
		if t.check_same(entries.size(), 1, "declarations of " + name):
			t.check_same(entries[0].args.size(), PEER_SIGNALS[name], "arguments of " + name)
	t.check_same(p.get_connection_status(), NetworkedMultiplayerPeer.CONNECTION_DISCONNECTED, "status")
	t.check_same(p.get_unique_id(), 0, "unique id")
	t.check_same(p.get_available_packet_count(), 0, "available packets")
	t.check_same(p.transfer_mode, NetworkedMultiplayerPeer.TRANSFER_MODE_RELIABLE, "default transfer mode")
	p.transfer_mode = NetworkedMultiplayerPeer.TRANSFER_MODE_UNRELIABLE_ORDERED
	t.check_same(p.transfer_mode, NetworkedMultiplayerPeer.TRANSFER_MODE_UNRELIABLE_ORDERED, "transfer mode set")
	t.check_same(p.refuse_new_connections, false, "refuse_new_connections")
	p.refuse_new_connections = true
	t.check_same(p.refuse_new_connections, true, "refuse_new_connections set")
	t.check_same(p.get_packet(), PoolByteArray(), "get_packet with nothing queued")
	t.check_same(p.get_packet_error(), ERR_UNAVAILABLE, "get_packet error with nothing queued")
	t.check_same(p.put_packet(sup.text("x")), ERR_INVALID_PARAMETER, "put_packet before connecting")
	t.check_same(p.connect_from_bootstrap({"launch_ticket": "ticket-" + role}), ERR_INVALID_PARAMETER,
		"connect_from_bootstrap without endpoint and secret")
	t.check_same(p.get_last_error(), "Hosted bootstrap context is incomplete", "last error")
	t.check_same(p.connect_from_test_context({"sdk_descriptor_json": "not json"}), ERR_INVALID_PARAMETER,
		"connect_from_test_context with no descriptor")
	t.check_same(p.get_last_error(), "INVALID_DATA_PLANE_DESCRIPTOR", "last error")
	t.check_same(p.get_connection_status(), NetworkedMultiplayerPeer.CONNECTION_DISCONNECTED, "status after refusals")
	# The engine takes only a peer that is connecting or connected.
	tree.network_peer = p
	t.check(tree.network_peer == null, "a disconnected peer became the network peer")
	tree.network_peer = null


# The network simulation as a game sets it, and what bad settings get.
func simulation_settings(t):
	if not _begin(t):
		return
	var p = load(PEER_SCRIPT).new()
	t.check_same(p.get_network_simulation(), {}, "simulation before any setting")
	var poor = {"latency_ms": 60, "jitter_ms": 20, "loss_percent": 10, "seed": 7}
	t.check_same(p.set_network_simulation(poor), OK, "set_network_simulation")
	var kept = p.get_network_simulation()
	t.check_same(kept.get("latency_ms"), 60.0, "latency kept")
	t.check_same(kept.get("loss_percent"), 10.0, "loss kept")
	t.check_same(kept.get("seed"), 7, "seed kept")
	t.check_same(kept.get("bandwidth_kbps"), 0.0, "bandwidth left at 0")
	# Each refused with the reason, the earlier settings untouched.
	var bad = [
		[{"latency": 60}, "Unknown network simulation setting: latency"],
		[{"latency_ms": -1}, "Network simulation setting latency_ms must be a number of 0 or more"],
		[{"loss_percent": 150}, "Network simulation setting loss_percent must be at most 100"],
		[{"jitter_ms": "20"}, "Network simulation setting jitter_ms is not a number"],
	]
	for entry in bad:
		t.check_same(p.set_network_simulation(entry[0]), ERR_INVALID_PARAMETER, "refused: %s" % [entry[0]])
		t.check_same(p.get_last_error(), entry[1], "reason for %s" % [entry[0]])
		t.check_same(p.get_network_simulation(), kept, "settings after %s" % [entry[0]])
	t.check_same(p.set_network_simulation({}), OK, "empty settings")
	t.check_same(p.get_network_simulation(), {}, "simulation off again")
	var stats = p.get_stats()
	for key in ["packets_sent_reliable", "dropped_out_of_order", "dropped_receive_queue_full",
			"tcp_send_queue", "relay_round_trip_ms", "simulation_active", "simulation_received_lost"]:
		t.check(stats.has(key), "get_stats has " + key)
	t.check_same(stats.get("relay_round_trip_ms"), -1.0, "no round trip before connecting")
	t.check_same(stats.get("simulation_active"), false, "no simulation before connecting")


func failed_connect(t):
	if not _begin(t):
		return
	var p = load(PEER_SCRIPT).new()
	var mine = Recorder.new()
	mine.listen(p, PEER_SIGNALS)
	var seen = Recorder.new()
	seen.listen(tree, TREE_SIGNALS)
	if not t.check_same(p.connect_from_bootstrap(_context("ticket-nobody")), OK, "connect_from_bootstrap"):
		return
	t.check_same(p.get_connection_status(), NetworkedMultiplayerPeer.CONNECTION_CONNECTING, "status")
	tree.network_peer = p
	t.check(tree.network_peer == p, "a connecting peer is accepted as the network peer")
	tree_events = seen
	if yield(sup.until([], funcref(self, "_tree_failed"), "connection_failed"), "completed"):
		t.check_same(mine.events, [["connection_failed", []]], "peer signals")
		t.check_same(seen.events, [["connection_failed", []]], "SceneTree signals")
		t.check_same(p.get_connection_status(), NetworkedMultiplayerPeer.CONNECTION_DISCONNECTED, "status")
		t.check(p.get_last_error() != "", "get_last_error names the failure")
	tree.network_peer = null
	tree_events = null


func _tree_failed():
	return tree_events.count("connection_failed") > 0


# Joined once every other player is connected for the engine (and, on a
# client, connected_to_server came), or the attempt failed.
func _joined():
	if tree_events.count("connection_failed") > 0:
		return true
	if slot != 1 and tree_events.count("connected_to_server") == 0:
		return false
	var connected = []
	for args in tree_events.named("network_peer_connected"):
		connected.append(args[0])
	return sup.sorted(connected) == _others()


func _ids_after(events, first):
	var out = []
	for i in range(first, events.size()):
		out.append(events[i][1][0] if events[i][1].size() > 0 else events[i][0])
	out.sort()
	return out


func join(t):
	if not _begin(t):
		return
	room = RoomNode.new()
	room.name = "ZeqPeerRoom"
	tree.root.add_child(room)
	peer = load(PEER_SCRIPT).new()
	peer_events = Recorder.new()
	peer_events.listen(peer, PEER_SIGNALS)
	tree_events = Recorder.new()
	tree_events.listen(tree, TREE_SIGNALS)
	var context = _context("ticket-" + role)
	t.check_same(peer.connect_from_bootstrap(context), OK, "connect_from_bootstrap")
	t.check_same(peer.connect_from_bootstrap(context), ERR_ALREADY_IN_USE, "connect_from_bootstrap while connecting")
	tree.network_peer = peer
	if not yield(sup.until([], funcref(self, "_joined"), "every player connected"), "completed"):
		return
	if not t.check_same(tree_events.count("connection_failed"), 0, "connection_failed: " + str(tree_events.events)):
		sup.fail("no connection: " + peer.get_last_error())
		return
	var others = _others()
	if slot == 1:
		# The server hears of each player as it arrives; it never gets
		# connected_to_server, which is for clients.
		t.check_same(peer_events.count("connection_succeeded"), 0, "connection_succeeded on the host")
		t.check_same(tree_events.count("connected_to_server"), 0, "connected_to_server on the host")
		t.check_same(_ids_after(peer_events.events, 0), others, "peer_connected on the host")
	else:
		# A client hears of the host first and is then connected; the other
		# clients follow as they become reachable.
		t.check_same(peer_events.events.slice(0, 1), [["peer_connected", [1]], ["connection_succeeded", []]],
			"the client's first signals")
		t.check_same(tree_events.events.slice(0, 1), [["network_peer_connected", [1]], ["connected_to_server", []]],
			"the client's first SceneTree signals")
		var rest = others.duplicate()
		rest.erase(1)
		t.check_same(_ids_after(peer_events.events, 2), rest, "peer_connected for the other clients")
	t.check_same(tree.get_network_unique_id(), slot, "get_network_unique_id")
	t.check_same(tree.is_network_server(), slot == 1, "is_network_server")
	t.check_same(sup.sorted(tree.get_network_connected_peers()), others, "get_network_connected_peers")
	t.check_same(peer.get_connection_status(), NetworkedMultiplayerPeer.CONNECTION_CONNECTED, "status")


# Every player says hello once, as soon as everyone is connected; no call is
# repeated, and every hello arrives.
func _heard_everyone():
	var heard = {}
	for c in room.calls:
		if c[0] == "hello" and c[2] == c[3]:
			heard[c[3]] = true
	return sup.sorted(heard.keys()) == _others()


func hello(t):
	if not _begin(t):
		return
	room.rpc("hello", slot)
	if not yield(sup.until([], funcref(self, "_heard_everyone"), "hellos from every player"), "completed"):
		return
	sup.mark("heard-" + role)
	yield(sup.wait_marks([], _names("heard-", ROLES)), "completed")


func _next(s):
	return s % 3 + 1


func _prev(s):
	return (s + 1) % 3 + 1


func _all_but(s):
	var out = [1, 2, 3]
	out.erase(s)
	return out


# Who receives routing message [kind, tag] sent by `from`; null for other calls.
func _route(kind, tag, from):
	match [kind, tag]:
		["sync", "s"]:  # rpc on a remotesync function: everyone, the caller too
			return [1, 2, 3]
		["remote", "r"]:  # rpc on a remote function: everyone else
			return _all_but(from)
		["remote", "i"]:  # rpc_id to the next player
			return [_next(from)]
		["sync", "j"]:  # rpc_id on a remotesync function: only the addressee
			return [_next(from)]
		["remote", "x"]:  # ann's rpc_id(-2): everyone but ben (and her)
			return [3]
		["rset", "v"]:  # rset: everyone else
			return _all_but(from)
		["rset", "w"]:  # rset_id to the previous player
			return [_prev(from)]
		["remote", "u"]:  # rpc_unreliable: everyone else, repeated until it arrives
			return _all_but(from)
	return null


const UNRELIABLE = ["u"]


func _expected_here():
	var out = []
	for from in [1, 2, 3]:
		for kt in [["sync", "s"], ["remote", "r"], ["remote", "i"], ["sync", "j"], ["rset", "v"],
				["rset", "w"], ["remote", "u"]]:
			if slot in _route(kt[0], kt[1], from):
				out.append("%s:%s:%d" % [kt[0], kt[1], from])
	if slot == 3:
		out.append("remote:x:1")
	out.sort()
	return out


func _routed_here():
	var got = {}
	for c in room.calls:
		got["%s:%s:%d" % [c[0], c[1], c[2]]] = true
	for key in _expected_here():
		if not got.has(key):
			return false
	return true


func _send_unreliable():
	room.rpc_unreliable("remote_call", "u", slot)


func routing(t):
	if not _begin(t):
		return
	room.rpc("sync_call", "s", slot)
	room.rpc("remote_call", "r", slot)
	room.rpc_id(_next(slot), "remote_call", "i", slot)
	room.rpc_id(_next(slot), "sync_call", "j", slot)
	if slot == 1:
		room.rpc_id(-2, "remote_call", "x", slot)
	room.rset("value", "v:%d" % slot)
	room.rset_id(_prev(slot), "value", "w:%d" % slot)
	if not yield(sup.until([], funcref(self, "_routed_here"), "routing calls " + str(_expected_here()),
			funcref(self, "_send_unreliable")), "completed"):
		return
	sup.mark("routed-" + role)
	if not yield(sup.wait_marks([], _names("routed-", ROLES), funcref(self, "_send_unreliable")), "completed"):
		return
	yield(sup.settle([], 10), "completed")
	var reliable_seen = {}
	for c in room.calls:
		var route = _route(c[0], c[1], c[2])
		if route == null:
			continue
		var what = "%s:%s from %d (rpc sender %d)" % c
		t.check(c[3] == c[2], "get_rpc_sender_id differs from the caller: " + what)
		t.check(slot in route, "reached slot %d, which is not addressed: %s" % [slot, what])
		if not c[1] in UNRELIABLE:
			t.check(not reliable_seen.has(what), "reliable call delivered twice: " + what)
			reliable_seen[what] = true
	t.check_same(tree_events.count("network_peer_disconnected") + tree_events.count("server_disconnected"), 0,
		"departures during routing: " + str(tree_events.events))


func _departed(id):
	return [id] in tree_events.named("network_peer_disconnected")


var _waited_id = 0


func _saw_departure():
	return _departed(_waited_id)


func _remaining(gone):
	var out = []
	for id in _others():
		if not id in gone:
			out.append(id)
	return out


# The bridge reports cal leaving ("left peers cal", sent by the driver once
# everyone is ready): ann and ben see network_peer_disconnected(3).
func player_left(t):
	if not _begin(t):
		return
	sup.mark("ready-left-" + role)
	if role == "cal":
		if not yield(sup.wait_marks([], _names("saw-left-", ["ann", "ben"])), "completed"):
			return
		yield(sup.settle([], 30), "completed")
		t.check_same(tree_events.named("network_peer_disconnected"), [], "no departure for our own leaving")
		t.check_same(peer.get_connection_status(), NetworkedMultiplayerPeer.CONNECTION_CONNECTED, "still connected")
		return
	_waited_id = 3
	if not yield(sup.until([], funcref(self, "_saw_departure"), "network_peer_disconnected(3)"), "completed"):
		return
	sup.mark("saw-left-" + role)
	yield(sup.settle([], 10), "completed")
	t.check_same(tree_events.named("network_peer_disconnected"), [[3]], "network_peer_disconnected")
	t.check_same(peer_events.named("peer_disconnected"), [[3]], "peer_disconnected")
	t.check_same(sup.sorted(tree.get_network_connected_peers()), _remaining([3]), "connected peers")
	t.check_same(peer.get_connection_status(), NetworkedMultiplayerPeer.CONNECTION_CONNECTED, "still connected")


# ben closes his peer while his process lives on: the bridge sees his
# session end and tells the room, so ann and cal see
# network_peer_disconnected(2); ben's own close reports nothing.
func player_closed(t):
	if not _begin(t):
		return
	if role == "ben":
		if not yield(sup.wait_marks([], _names("ready-close-", ["ann", "cal"])), "completed"):
			return
		var before = tree_events.events.size()
		sup.mark("closing-ben")
		peer.close()
		t.check_same(peer.get_connection_status(), NetworkedMultiplayerPeer.CONNECTION_DISCONNECTED, "status after close()")
		t.check_same(peer.get_unique_id(), 0, "unique id after close()")
		if not yield(sup.wait_marks([], _names("saw-close-", ["ann", "cal"])), "completed"):
			return
		t.check_same(tree_events.events.size(), before, "SceneTree signals after close(): " + str(tree_events.events))
		tree.network_peer = null
		return
	sup.mark("ready-close-" + role)
	_waited_id = 2
	if not yield(sup.until([], funcref(self, "_saw_departure"), "network_peer_disconnected(2)"), "completed"):
		return
	sup.mark("saw-close-" + role)
	t.check(sup.has_mark("closing-ben"), "ben's departure reported before he closed")
	var gone = [2, 3] if role == "ann" else [2]
	t.check_same(sup.sorted(tree.get_network_connected_peers()), _remaining(gone), "connected peers")
	t.check_same(tree_events.count("server_disconnected"), 0, "no server_disconnected")


func _server_lost():
	return tree_events.count("server_disconnected") > 0


# The room's host changes ("host peers cal"): the session ends, and the
# SceneTree reports server_disconnected.
func host_lost(t):
	if not _begin(t):
		return
	sup.mark("ready-host-" + role)
	if not yield(sup.until([], funcref(self, "_server_lost"), "server_disconnected"), "completed"):
		return
	yield(sup.settle([], 5), "completed")
	t.check_same(tree_events.count("server_disconnected"), 1, "SceneTree server_disconnected")
	t.check_same(peer_events.named("server_disconnected"), [[]], "peer server_disconnected")
	t.check_same(peer_events.count("connection_failed"), 0, "no connection_failed")
	t.check_same(peer.get_last_error(), HOST_CHANGED, "get_last_error")
	t.check_same(peer.get_connection_status(), NetworkedMultiplayerPeer.CONNECTION_DISCONNECTED, "status")
	tree.network_peer = null
	peer.close()
