# ZEQMultiplayerTransport raw exchange through the real relay, as a game
# would use it: two players of room "duo" (the host in slot 1, a guest in
# slot 2) joined from the test-context descriptors the driver wrote into
# --work, packets in all three transfer modes both ways.
#   --group transport --work MARKS_DIR
extends RefCounted

const MODES := [0, 1, 2]  # unreliable, unreliable ordered, reliable
const DEADLINE_MS := 20000


class Player:
	extends RefCounted

	var transport := ZEQMultiplayerTransport.new()
	var connected: Array = []  # [unique_id, peer_ids]
	var packets: Array = []  # [bytes, sender, mode]
	var failures: Array = []

	# Methods, not lambdas: a lambda would hold this player and the player
	# its transport, a cycle that outlives the test.
	func _init() -> void:
		transport.connected.connect(_on_connected)
		transport.packet_received.connect(_on_packet)
		transport.connection_failed.connect(_on_failure)
		transport.server_disconnected.connect(_on_failure)

	func _on_connected(id: int, peers: PackedInt32Array) -> void:
		connected = [id, peers]

	func _on_packet(bytes: PackedByteArray, sender: int, mode: int) -> void:
		packets.append([bytes, sender, mode])

	func _on_failure(message: String) -> void:
		failures.append(message)


func cases() -> Array:
	return ["exchange_in_three_modes"]


func _descriptor(t, name: String) -> String:
	return FileAccess.get_file_as_string(t.option("work") + "/desc-" + name + ".json")


# Polls both players each frame until `done` holds or the deadline passes;
# `tick` runs once a frame before the poll.
func _until(t, players: Array, done: Callable, what: String, tick := Callable()) -> bool:
	var deadline := Time.get_ticks_msec() + DEADLINE_MS
	while not done.call():
		if Time.get_ticks_msec() > deadline:
			t.failures.append("timed out waiting for " + what)
			return false
		await t.tree.process_frame
		if tick.is_valid():
			tick.call()
		for p in players:
			p.transport.poll()
	return true


func _modes_seen(player: Player) -> Array:
	var seen := {}
	for p in player.packets:
		seen[p[2]] = true
	return seen.keys()


func exchange_in_three_modes(t) -> void:
	var host := Player.new()
	var guest := Player.new()
	var players := [host, guest]
	t.check_same(host.transport.connect_from_test_context({"sdk_descriptor_json": _descriptor(t, "duo-host")}), OK,
		"host connects")
	t.check_same(guest.transport.connect_from_test_context({"sdk_descriptor_json": _descriptor(t, "duo-guest"),
		"player_id": "duo-guest"}), OK, "guest connects")
	if not await _until(t, players, func(): return not host.connected.is_empty() and not guest.connected.is_empty(),
			"both players connected"):
		t.failures.append("errors: %s %s" % [host.transport.get_last_error(), guest.transport.get_last_error()])
		return
	t.check_same(typeof(host.connected[1]), TYPE_PACKED_INT32_ARRAY, "peer_ids type")
	t.check_same([host.connected[0], Array(host.connected[1])], [1, [2]], "host: unique id and peers")
	t.check_same([guest.connected[0], Array(guest.connected[1])], [2, [1]], "guest: unique id and peers")
	t.check_same([host.transport.get_unique_id(), guest.transport.get_unique_id()], [1, 2], "get_unique_id")
	t.check_same(host.transport.get_connection_status(), 2, "connected status")

	# Each mode both ways; the reliable packet is large enough to need
	# fragments and is sent once. Unreliable packets may be lost (the relay
	# forwards datagrams only once it has heard from the receiver), so they
	# are sent again every frame, as a game sends its state, until one of
	# each mode has arrived.
	var sent := {}
	for mode in MODES:
		var size := 200000 if mode == 2 else 600
		var from_host := PackedByteArray()
		from_host.resize(size)
		for i in size:
			from_host[i] = (i * 7 + mode) % 256
		var from_guest := from_host.duplicate()
		from_guest.reverse()
		sent[mode] = [from_host, from_guest]
	var send := func(modes: Array):
		for mode in modes:
			t.check_same(host.transport.send_packet(2, sent[mode][0], mode), OK, "host sends mode %d" % mode)
			t.check_same(guest.transport.send_packet(1, sent[mode][1], mode), OK, "guest sends mode %d" % mode)
	send.call(MODES)
	var all_seen := func(): return _modes_seen(host).size() == 3 and _modes_seen(guest).size() == 3
	if not await _until(t, players, all_seen, "every mode both ways", send.bind([0, 1])):
		t.failures.append("host got modes %s, guest got %s" % [_modes_seen(host), _modes_seen(guest)])
		return
	for mode in MODES:
		var at_guest := guest.packets.filter(func(p): return p[2] == mode)
		var at_host := host.packets.filter(func(p): return p[2] == mode)
		if mode == 2:
			t.check_same([at_guest.size(), at_host.size()], [1, 1], "the reliable packet arrived once each way")
		t.check_same(typeof(at_guest[0][0]), TYPE_PACKED_BYTE_ARRAY, "packet type")
		t.check(at_guest.all(func(p): return p[0] == sent[mode][0] and p[1] == 1),
			"every packet of mode %d at the guest is the host's, whole" % mode)
		t.check(at_host.all(func(p): return p[0] == sent[mode][1] and p[1] == 2),
			"every packet of mode %d at the host is the guest's, whole" % mode)
	var stats: Dictionary = host.transport.get_stats()
	t.check_same([stats.packets_sent_reliable, stats.bytes_sent_reliable], [1, 200000], "host's reliable traffic")
	t.check_same(stats.packets_received_reliable, 1, "host's reliable packets received")
	# A refused send and an unknown peer, with the engine's error numbers.
	t.check_same(host.transport.send_packet(2, PackedByteArray([1]), 7), ERR_INVALID_PARAMETER, "unknown mode")
	guest.transport.close()
	host.transport.close()
	t.check_same(guest.transport.get_connection_status(), 0, "closed")
	t.check_same(host.failures + guest.failures, [], "no failure reported")
