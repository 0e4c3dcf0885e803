# One player of a hosted room of four (alice hosts in slot 1, then bob,
# carol and dave), each in its own engine process, joined through
# zeq-hostbridge-sim and zeq-relay:
#   --group mproom-ROLE --role ROLE --work MARKS_DIR --bootstrap ENDPOINT --secret SECRET
# The processes meet at marks in MARKS_DIR; the driver reads some of them to
# send the bridge's room events at the right moment.
extends Reference

const Support = preload("res://mp_support.gd")
const SLOTS = {"alice": 1, "bob": 2, "carol": 3, "dave": 4}
const ROLES = ["alice", "bob", "carol", "dave"]
const BIG = 16777216
const HOST_CHANGED = "Room host changed; reconnect the multiplayer peer"

var role = ""
var slot = 0
var peer = null
var sup = null
# What this player sent in the routing case, by "tag:slot".
var sent = {}


func _role():
	var args = Array(OS.get_cmdline_args())
	var i = args.find("--role")
	return args[i + 1] if i >= 0 and i + 1 < args.size() else ""


func cases():
	role = _role()
	slot = SLOTS.get(role, 0)
	var list = []
	if role == "alice":
		list.append("refusals_before_connect")
	list += ["join", "sent_when_connected", "hello", "routing"]
	if role == "alice":
		list.append("refusals_while_connected")
	list += ["big_packet", "busy_queue", "player_left"]
	list.append("detach" if role == "dave" else "host_change")
	return list


func _begin(t):
	sup = Support.new(t)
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


func refusals_before_connect(t):
	if not _begin(t):
		return
	var p = sup.new_peer()
	var tr = p.transport
	t.check_same(tr.get_connection_status(), 0, "status of a new transport")
	t.check_same(tr.get_unique_id(), 0, "unique id of a new transport")
	t.check_same(tr.send_packet(0, sup.text("x:1"), 2), 31, "send_packet before connecting")
	var endpoint = t.option("bootstrap")
	var secret = t.option("secret")
	for context in [
			{"bootstrap_endpoint": endpoint, "bootstrap_secret": secret},
			{"launch_ticket": "ticket-alice", "bootstrap_endpoint": "", "bootstrap_secret": secret},
			{"launch_ticket": "ticket-alice", "bootstrap_endpoint": endpoint}]:
		t.check_same(tr.connect_from_bootstrap(context), 31, "connect_from_bootstrap(%s)" % str(context.keys()))
		t.check_same(tr.get_last_error(), "Hosted bootstrap context is incomplete", "last error")
		t.check_same(tr.get_connection_status(), 0, "status after the refusal")
	yield(sup.settle([p], 3), "completed")
	t.check_same(p.events, [], "signals after refused connects")


func join(t):
	if not _begin(t):
		return
	peer = sup.new_peer()
	var tr = peer.transport
	tr.connect("connected", self, "_on_connected_send")
	var context = {"launch_ticket": "ticket-" + role, "bootstrap_endpoint": t.option("bootstrap"),
		"bootstrap_secret": t.option("secret")}
	t.check_same(tr.connect_from_bootstrap(context), 0, "connect_from_bootstrap")
	t.check_same(tr.get_connection_status(), 1, "status while connecting")
	t.check_same(tr.connect_from_bootstrap(context), 22, "connect_from_bootstrap while connecting")
	t.check_same(tr.connect_from_test_context({"sdk_descriptor_json": "{}"}), 22,
		"connect_from_test_context while connecting")
	t.check_same(peer.events, [], "nothing is emitted outside poll()")
	if not yield(sup.wait_connect_result([peer], peer), "completed"):
		return
	if not t.check_same(peer.count("connected"), 1, "connected (signals %s)" % peer.summary()):
		sup.fail("no connection")
		return
	var args = peer.named("connected")[0]
	t.check_same(args[0], slot, "connected unique_id")
	t.check_same(typeof(args[1]), TYPE_INT_ARRAY, "peer_ids type")
	t.check_same(sup.sorted(args[1]), _others(), "connected peer_ids")
	t.check_same(tr.get_unique_id(), slot, "get_unique_id")
	t.check_same(tr.get_connection_status(), 2, "status when connected")
	t.check_same(tr.connect_from_bootstrap(context), 22, "connect_from_bootstrap while connected")


# Each joiner tells the host it is there from its `connected` handler, once;
# what it sends before it has the room's nonce waits for it and then arrives.
func _on_connected_send(unique_id, _peer_ids):
	if unique_id != 1:
		peer.transport.send_packet(1, sup.text("arrived:%d" % unique_id), 2)


func _all_arrived():
	var from = []
	for m in peer.messages():
		if m[0] == "arrived" and m[1] == str(m[3]) and m[4] == 2:
			from.append(m[3])
	return sup.sorted(from) == [2, 3, 4]


func sent_when_connected(t):
	if not _begin(t):
		return
	if slot != 1:
		return
	if yield(sup.until([peer], funcref(self, "_all_arrived"), "a packet from every joiner's connected handler"),
			"completed"):
		var count = 0
		for m in peer.messages():
			count += 1 if m[0] == "arrived" else 0
		t.check_same(count, 3, "each joiner's packet arrives once")


# The raw transport has no presence signal: a player that is not on the data
# plane yet misses what is sent meanwhile, so everyone repeats a reliable
# hello until every player has heard every other.
func _send_hello():
	peer.transport.send_packet(0, sup.text("hello:%d" % slot), 2)


func _heard_everyone():
	var heard = {}
	for m in peer.messages():
		if m[0] == "hello" and m[1] == str(m[3]) and m[4] == 2:
			heard[m[3]] = true
	return sup.sorted(heard.keys()) == _others()


func hello(t):
	if not _begin(t):
		return
	if not yield(sup.until([peer], funcref(self, "_heard_everyone"), "hellos from every player",
			funcref(self, "_send_hello")), "completed"):
		return
	sup.mark("heard-" + role)
	yield(sup.wait_marks([peer], _names("heard-", ROLES), funcref(self, "_send_hello")), "completed")


# Who receives a routing test packet "tag:sender", and in which mode.
func _route(tag, sender):
	match tag:
		"b":  # mode 0 to everyone (target 0)
			var all = [1, 2, 3, 4]
			all.erase(sender)
			return [all, 0]
		"h":  # mode 1 to the host (target 1)
			return [[1], 1]
		"d":  # mode 2 straight to the next slot
			return [[sender % 4 + 1], 2]
		"n":  # dave, mode 2 to target -2: everyone but himself and bob
			return [[1, 3], 2]
		"m":  # alice, mode 0 to target -3: everyone but herself and carol
			return [[2, 4], 0]
	return null


const SENT_BY_EVERYONE = {"b": [1, 2, 3, 4], "h": [2, 3, 4], "d": [1, 2, 3, 4], "n": [4], "m": [1]}


func _expected_here():
	var out = []
	for tag in SENT_BY_EVERYONE:
		for sender in SENT_BY_EVERYONE[tag]:
			if slot in _route(tag, sender)[0]:
				out.append("%s:%d" % [tag, sender])
	out.sort()
	return out


func _routed_here():
	var got = {}
	for m in peer.messages():
		if _route(m[0], int(m[1])) != null:
			got["%s:%s" % [m[0], m[1]]] = true
	# Strays are reported by the case once everyone is done.
	for key in _expected_here():
		if not got.has(key):
			return false
	return true


var _send_results = {}


func _send(target, tag, mode):
	var rc = peer.transport.send_packet(target, sup.text("%s:%d" % [tag, slot]), mode)
	if rc != 0:
		_send_results["%s to %d mode %d" % [tag, target, mode]] = rc


# Unreliable packets are repeated until every player has all it expects.
func _send_unreliable():
	_send(0, "b", 0)
	if slot != 1:
		_send(1, "h", 1)
	else:
		_send(-3, "m", 0)


func routing(t):
	if not _begin(t):
		return
	_send(slot % 4 + 1, "d", 2)
	if slot == 4:
		_send(-2, "n", 2)
	if not yield(sup.until([peer], funcref(self, "_routed_here"), "routing packets " + str(_expected_here()),
			funcref(self, "_send_unreliable")), "completed"):
		return
	sup.mark("routed-" + role)
	if not yield(sup.wait_marks([peer], _names("routed-", ROLES), funcref(self, "_send_unreliable")), "completed"):
		return
	yield(sup.settle([peer], 10), "completed")
	t.check_same(_send_results, {}, "send_packet results that were not 0")
	var reliable_seen = {}
	for m in peer.messages():
		var route = _route(m[0], int(m[1]))
		if route == null:
			continue
		var what = "%s:%s from %d mode %d" % [m[0], m[1], m[3], m[4]]
		t.check(str(m[3]) == m[1], "sender_peer differs from the sending slot: " + what)
		t.check(slot in route[0], "delivered to slot %d, which is not addressed: %s" % [slot, what])
		t.check(m[4] == route[1], "wrong transfer mode: " + what)
		if route[1] == 2:
			t.check(not reliable_seen.has(what), "reliable packet delivered twice: " + what)
			reliable_seen[what] = true
	t.check_same(peer.count("peer_disconnected") + peer.count("server_disconnected"), 0,
		"departures during routing: " + peer.summary())


func refusals_while_connected(t):
	if not _begin(t):
		return
	var tr = peer.transport
	var over = PoolByteArray()
	over.resize(BIG + 1)
	var filler = PoolByteArray()
	filler.resize(1167)
	for i in range(filler.size()):
		filler[i] = 122
	var one_more = PoolByteArray(filler)
	one_more.append(122)
	var cases = [
		["an empty packet", 2, PoolByteArray(), 2, 31],
		["16 MiB + 1", 2, over, 2, 31],
		["mode 3", 2, sup.text("x:1"), 3, 31],
		["mode -1", 2, sup.text("x:1"), -1, 31],
		["our own slot", 1, sup.text("x:1"), 2, 31],
		["a slot outside the room", 9, sup.text("x:1"), 2, 31],
		["slot 65", 65, sup.text("x:1"), 0, 31],
		["udp payload limit - 33 bytes", 2, filler, 0, 0],
		["one byte over the udp limit", 2, one_more, 1, 31],
	]
	for c in cases:
		t.check_same(tr.send_packet(c[1], c[2], c[3]), c[4], "send_packet with " + c[0])
	t.check_same(tr.get_connection_status(), 2, "still connected after refusals")
	yield(sup.settle([peer], 3), "completed")
	t.check_same(peer.count("server_disconnected"), 0, "no disconnect after refusals")


func _packet_from(sender, size):
	for p in peer.packets:
		if p[1] == sender and p[0].size() == size:
			return p
	return null


var _big_sender = 0
var _hash_tag = ""


func _big_arrived():
	if _packet_from(_big_sender, BIG) == null:
		return false
	for m in peer.messages():
		if m[0] == _hash_tag and m[3] == _big_sender:
			return true
	return false


func _check_big(t, sender, tag):
	_big_sender = sender
	_hash_tag = tag
	if not yield(sup.until([peer], funcref(self, "_big_arrived"), "a 16 MiB packet from %d" % sender),
			"completed"):
		return
	var p = _packet_from(sender, BIG)
	var expected = ""
	for m in peer.messages():
		if m[0] == tag and m[3] == sender:
			expected = m[2]
	t.check_same(p[2], 2, "transfer mode of the 16 MiB packet")
	t.check_same(sup.digest(p[0]), expected, "sha-256 of the 16 MiB packet from %d" % sender)


# bob sends 16 MiB reliably to everyone: 512 fragments at a 64 KiB frame limit.
func big_packet(t):
	if not _begin(t):
		return
	if role == "bob":
		var big = sup.random_packet(BIG)
		t.check_same(peer.transport.send_packet(0, sup.text("bighash:2:" + sup.digest(big)), 2), 0, "hash packet")
		t.check_same(peer.transport.send_packet(0, big, 2), 0, "send_packet of 16 MiB")
	else:
		yield(_check_big(t, 2, "bighash"), "completed")
	sup.mark("big-" + role)
	yield(sup.wait_marks([peer], _names("big-", ROLES)), "completed")


# carol queues 16 MiB for dave three times in one frame: the TCP queue holds
# 32 MiB, so the later sends find it full (44), queue nothing, and the
# connection stays up. A game then sends the refused packet again after a
# poll(), as ERR_BUSY asks: it goes out whole, and dave gets it once.
var _retry_packet = null


func _retried():
	return peer.transport.send_packet(4, _retry_packet, 2) == 0


func _big_count(sender):
	var count = 0
	for p in peer.packets:
		count += 1 if p[1] == sender and p[0].size() == BIG else 0
	return count


func _two_bursts_arrived():
	return _big_count(3) >= 2


func busy_queue(t):
	if not _begin(t):
		return
	if role == "carol":
		var big = sup.random_packet(BIG)
		t.check_same(peer.transport.send_packet(4, sup.text("bursthash:3:" + sup.digest(big)), 2), 0, "hash packet")
		var results = []
		for i in range(3):
			results.append(peer.transport.send_packet(4, big, 2))
		t.check_same(results, [0, 44, 44], "three 16 MiB sends without polling")
		t.check_same(peer.transport.get_connection_status(), 2, "still connected with a full queue")
		_retry_packet = big
		yield(sup.until([peer], funcref(self, "_retried"), "room for the refused 16 MiB packet"), "completed")
	elif role == "dave":
		if yield(sup.until([peer], funcref(self, "_two_bursts_arrived"), "two 16 MiB packets from carol"),
				"completed"):
			var expected = ""
			for m in peer.messages():
				if m[0] == "bursthash" and m[3] == 3:
					expected = m[2]
			for p in peer.packets:
				if p[1] == 3 and p[0].size() == BIG:
					t.check_same(sup.digest(p[0]), expected, "sha-256 of a 16 MiB packet from carol")
	sup.mark("burst-" + role)
	if not yield(sup.wait_marks([peer], _names("burst-", ROLES)), "completed"):
		return
	if role == "dave":
		t.check_same(_big_count(3), 2, "carol's accepted 16 MiB packets, each once")
	t.check_same(peer.count("server_disconnected"), 0, "no disconnect: " + peer.summary())
	t.check_same(peer.transport.get_connection_status(), 2, "still connected")


# The bridge reports dave leaving ("left arena dave", sent by the driver
# once everyone is ready); everyone else sees peer_disconnected(4).
func player_left(t):
	if not _begin(t):
		return
	sup.mark("ready-left-" + role)
	if role == "dave":
		if not yield(sup.wait_marks([peer], _names("saw-left-", ["alice", "bob", "carol"])), "completed"):
			return
		yield(sup.settle([peer], 30), "completed")
		t.check_same(peer.named("peer_disconnected"), [], "no peer_disconnected for our own departure")
		t.check_same(peer.transport.get_connection_status(), 2, "still connected")
		t.check_same(peer.transport.get_unique_id(), 4, "own slot")
		return
	if not yield(sup.wait_signal([peer], peer, "peer_disconnected"), "completed"):
		return
	sup.mark("saw-left-" + role)
	yield(sup.settle([peer], 10), "completed")
	t.check_same(peer.named("peer_disconnected"), [[4]], "peer_disconnected")
	t.check_same(peer.transport.get_connection_status(), 2, "still connected")
	t.check_same(peer.transport.send_packet(4, sup.text("x:%d" % slot), 2), 31, "send_packet to the departed slot")
	var rest = [1, 2, 3]
	rest.erase(slot)
	t.check_same(peer.transport.send_packet(rest[0], sup.text("x:%d" % slot), 2), 0, "send_packet to a player still here")


func detach(t):
	if not _begin(t):
		return
	sup.mark("ready-detach-" + role)
	if not yield(sup.wait_signal([peer], peer, "server_disconnected"), "completed"):
		return
	t.check_same(peer.named("server_disconnected"), [["sim-maintenance"]], "detach reason")
	t.check_same(peer.count("connection_failed"), 0, "no connection_failed")
	t.check_same(peer.transport.get_last_error(), "sim-maintenance", "get_last_error")
	t.check_same(peer.transport.get_connection_status(), 0, "status after detach")
	t.check_same(peer.transport.get_unique_id(), 4, "get_unique_id keeps the slot after server_disconnected")
	peer.transport.close()
	t.check_same(peer.transport.get_unique_id(), 0, "get_unique_id after close()")
	sup.mark("detached-" + role)


func host_change(t):
	if not _begin(t):
		return
	sup.mark("ready-host-" + role)
	if not yield(sup.wait_signal([peer], peer, "server_disconnected"), "completed"):
		return
	yield(sup.settle([peer], 5), "completed")
	t.check_same(peer.named("server_disconnected"), [[HOST_CHANGED]], "server_disconnected")
	t.check_same(peer.count("connection_failed"), 0, "no connection_failed")
	t.check_same(peer.transport.get_last_error(), HOST_CHANGED, "get_last_error")
	t.check_same(peer.transport.get_connection_status(), 0, "status after the host change")
	t.check_same(peer.transport.get_unique_id(), slot, "get_unique_id keeps the slot after server_disconnected")
	t.check_same(peer.transport.send_packet(0, sup.text("x:%d" % slot), 2), 31, "send_packet after the disconnect")
	peer.transport.close()
	t.check_same(peer.transport.get_unique_id(), 0, "get_unique_id after close()")
	t.check_same(peer.transport.get_connection_status(), 0, "status after close()")
