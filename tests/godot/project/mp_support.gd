# Helpers for the multiplayer engine tests, where several engine processes
# share one room: a recorder for ZEQMultiplayerTransport's signals, marks
# (small files in the driver's private folder) that the processes and the
# driver wait on, and waits that keep every transport polled until a
# condition holds or a generous deadline passes.
extends Reference

const TRANSPORT_SCRIPT = "res://addons/zeq/ZEQMultiplayerTransport.gdns"
const DEADLINE_MS = 20000
const RESEND_MS = 100

var t
var tree
var work


func _init(p_t):
	t = p_t
	tree = p_t.tree
	work = p_t.option("work")


class Peer:
	extends Reference

	var transport
	var events = []   # [signal name, [arguments]] in emission order
	var packets = []  # [bytes, sender, transfer mode]

	func _init(script):
		transport = script.new()
		transport.connect("connected", self, "_on_connected")
		transport.connect("packet_received", self, "_on_packet")
		transport.connect("peer_connected", self, "_on_peer_connected")
		transport.connect("peer_disconnected", self, "_on_peer_disconnected")
		transport.connect("connection_failed", self, "_on_connection_failed")
		transport.connect("server_disconnected", self, "_on_server_disconnected")

	func _on_connected(unique_id, peer_ids):
		events.append(["connected", [unique_id, peer_ids]])

	func _on_packet(packet, sender, mode):
		events.append(["packet_received", [packet.size(), sender, mode]])
		packets.append([packet, sender, mode])

	func _on_peer_connected(id):
		events.append(["peer_connected", [id]])

	func _on_peer_disconnected(id):
		events.append(["peer_disconnected", [id]])

	func _on_connection_failed(message):
		events.append(["connection_failed", [message]])

	func _on_server_disconnected(message):
		events.append(["server_disconnected", [message]])

	func named(name):
		var out = []
		for e in events:
			if e[0] == name:
				out.append(e[1])
		return out

	func count(name):
		return named(name).size()

	# Every signal but packet_received, for messages.
	func summary():
		var out = []
		for e in events:
			if e[0] != "packet_received":
				out.append("%s%s" % [e[0], str(e[1])])
		return str(out)

	# Small packets are "tag:slot[:rest]" texts; [tag, slot text, rest, sender, mode].
	func messages():
		var out = []
		for p in packets:
			if p[0].size() > 4096:
				continue
			var parts = p[0].get_string_from_utf8().split(":", true, 2)
			if parts.size() >= 2:
				out.append([parts[0], parts[1], parts[2] if parts.size() > 2 else "", p[1], p[2]])
		return out


func new_peer():
	return Peer.new(load(TRANSPORT_SCRIPT))


func text(value):
	return value.to_utf8()


func sorted(values):
	var out = Array(values)
	out.sort()
	return out


# Sha-256 of a byte array as lowercase hex.
func digest(bytes):
	var h = HashingContext.new()
	h.start(HashingContext.HASH_SHA256)
	h.update(bytes)
	return h.finish().hex_encode()


# 16 MiB of random bytes (the engine's generator hands out at most 1 KiB a call).
func random_packet(size):
	var crypto = Crypto.new()
	var out = PoolByteArray()
	while out.size() < size:
		out.append_array(crypto.generate_random_bytes(min(1024, size - out.size())))
	return out


# --- marks ---------------------------------------------------------------------

func mark(name):
	var f = File.new()
	if f.open(work + "/" + name, File.WRITE) == OK:
		f.close()


func has_mark(name):
	return File.new().file_exists(work + "/" + name)


# Another process failed: waits give up at once instead of running into their deadlines.
func aborted():
	return has_mark("abort")


func fail(what):
	t.failures.append(what)
	mark("abort")
	return false


# --- waits (each yields at least once) -------------------------------------------

# Polls `peers` every frame until `condition` (a FuncRef, no arguments) is
# true; `tick` (a FuncRef or null) runs every RESEND_MS meanwhile.
func until(peers, condition, what, tick = null, deadline_ms = DEADLINE_MS):
	var deadline = OS.get_ticks_msec() + deadline_ms
	var next_tick = 0
	yield(tree, "idle_frame")
	while true:
		if tick != null and OS.get_ticks_msec() >= next_tick:
			tick.call_func()
			next_tick = OS.get_ticks_msec() + RESEND_MS
		for p in peers:
			p.transport.poll()
		if condition.call_func():
			return true
		if aborted():
			t.failures.append("gave up waiting for %s: another instance failed" % what)
			return false
		if OS.get_ticks_msec() > deadline:
			var states = []
			for p in peers:
				states.append(p.summary())
			return fail("timed out waiting for %s; signals %s" % [what, str(states)])
		yield(tree, "idle_frame")


var _wait_peer
var _wait_signal
var _wait_count
var _wait_marks


func _signal_seen():
	return _wait_peer.count(_wait_signal) >= _wait_count


func _marks_present():
	for name in _wait_marks:
		if not has_mark(name):
			return false
	return true


func wait_signal(peers, peer, name, count = 1):
	_wait_peer = peer
	_wait_signal = name
	_wait_count = count
	return yield(until(peers, funcref(self, "_signal_seen"), "%d x %s" % [count, name]), "completed")


# Waits for the first of connected / connection_failed.
func _connect_done():
	return _wait_peer.count("connected") + _wait_peer.count("connection_failed") > 0


func wait_connect_result(peers, peer):
	_wait_peer = peer
	return yield(until(peers, funcref(self, "_connect_done"), "the connect result"), "completed")


func wait_marks(peers, names, tick = null):
	_wait_marks = names
	return yield(until(peers, funcref(self, "_marks_present"), "marks " + str(names), tick), "completed")


# Polls `peers` for `frames` frames (lets late events show up before a
# check that something did NOT happen).
func settle(peers, frames = 30):
	for i in range(frames):
		yield(tree, "idle_frame")
		for p in peers:
			p.transport.poll()
