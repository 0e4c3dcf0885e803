# Multiplayer connections from a test context (a data-plane descriptor
# handed in directly) and the connect/close edges, in one engine process:
#   --group mpctx --work MARKS_DIR --stalled ENDPOINT --secret SECRET
# MARKS_DIR holds the descriptors the driver wrote: room "lobby" (slot 1 is
# zeq-room-host-peer; desc-p2, desc-p3 and desc-p4 for slots 2 to 4) and
# room "duo" (desc-solo for slot 2 of two). ENDPOINT is a bootstrap pipe
# whose server is stopped: it accepts and never answers.
extends Reference

const Support = preload("res://mp_support.gd")
const SLOT_METADATA_INVALID = "Data-plane player slot metadata is invalid"
const NOTICE = "Disconnected by multiplayer server"

var sup = null
var p2 = null
var p3 = null


func cases():
	return ["descriptor_refused", "close_during_connect", "test_context_room", "target_mask_empty",
		"disconnect_notice"]


func _begin(t):
	sup = Support.new(t)
	if sup.aborted():
		t.failures.append("skipped: another instance failed")
		return false
	return true


func _descriptor(name):
	var f = File.new()
	if f.open(sup.work + "/desc-" + name + ".json", File.READ) != OK:
		sup.fail("no descriptor " + name)
		return ""
	var text = f.get_as_text()
	f.close()
	return text


func descriptor_refused(t):
	if not _begin(t):
		return
	var p = sup.new_peer()
	var tr = p.transport
	var valid = JSON.parse(_descriptor("p2")).result
	var no_udp = valid.duplicate(true)
	no_udp.transports.erase("rawUdp")
	var bad_port = valid.duplicate(true)
	bad_port.transports.tcp.port = 70000
	var cases = [
		[{}, "INVALID_DATA_PLANE_DESCRIPTOR"],
		[{"sdk_descriptor_json": "not json"}, "INVALID_DATA_PLANE_DESCRIPTOR"],
		[{"sdk_descriptor_json": "[1]", "player_id": "p2"}, "INVALID_DATA_PLANE_DESCRIPTOR"],
		[{"sdk_descriptor_json": '{"version":2}'}, "UNSUPPORTED_DATA_PLANE_DESCRIPTOR_VERSION"],
		[{"sdk_descriptor_json": to_json(no_udp)}, "UDP_DATA_PLANE_UNAVAILABLE"],
		[{"sdk_descriptor_json": to_json(bad_port)}, "INVALID_DATA_PLANE_DESCRIPTOR"],
	]
	for c in cases:
		t.check_same(tr.connect_from_test_context(c[0]), 31, "connect_from_test_context(%s)" % str(c[0]).left(60))
		t.check_same(tr.get_last_error(), c[1], "parser text for " + str(c[0]).left(60))
		t.check_same(tr.get_connection_status(), 0, "status after a refused descriptor")
	yield(sup.settle([p], 3), "completed")
	t.check_same(p.events, [], "signals after refused descriptors")


# A bootstrap server that never answers keeps the worker blocked; close()
# must stop it at once, and the next poll() reports "Connection closed".
func close_during_connect(t):
	if not _begin(t):
		return
	var p = sup.new_peer()
	var tr = p.transport
	var context = {"launch_ticket": "ticket-void", "bootstrap_endpoint": t.option("stalled"),
		"bootstrap_secret": t.option("secret")}
	if not t.check_same(tr.connect_from_bootstrap(context), 0, "connect_from_bootstrap"):
		return
	t.check_same(tr.connect_from_test_context({"sdk_descriptor_json": _descriptor("p2")}), 22,
		"connect_from_test_context while connecting")
	# Half a second of polling: the stalled bootstrap keeps it connecting.
	var until = OS.get_ticks_msec() + 500
	while OS.get_ticks_msec() < until:
		tr.poll()
		yield(t.tree, "idle_frame")
	t.check_same(tr.get_connection_status(), 1, "still connecting against a silent bootstrap server")
	t.check_same(p.events, [], "no signal while the bootstrap server is silent")
	var started = OS.get_ticks_msec()
	tr.close()
	var took = OS.get_ticks_msec() - started
	t.check(took < 1000, "close() during a connect took %d ms" % took)
	t.check_same(tr.get_connection_status(), 0, "status after close()")
	t.check_same(p.events, [], "close() emits nothing")
	tr.poll()
	t.check_same(p.named("connection_failed"), [["Connection closed"]], "the poll() after close()")
	t.check_same(tr.get_last_error(), "Connection closed", "get_last_error")
	tr.poll()
	t.check_same(p.events.size(), 1, "one report only: " + p.summary())
	yield(t.frame(), "completed")


func _exchanged():
	var ok = true
	for pair in [[p2, 3], [p3, 2]]:
		var heard = false
		for m in pair[0].messages():
			heard = heard or (m[0] == "hello" and m[3] == pair[1] and m[4] == 2)
		ok = ok and heard
	return ok


func _send_hellos():
	p2.transport.send_packet(3, sup.text("hello:2"), 2)
	p3.transport.send_packet(2, sup.text("hello:3"), 2)


# Slots 2 and 3 join "lobby" from descriptors: p2 names its player id, p3
# does not (the own roster entry is then not compared); p4 names the wrong
# one and is refused.
func test_context_room(t):
	if not _begin(t):
		return
	p2 = sup.new_peer()
	p3 = sup.new_peer()
	var p4 = sup.new_peer()
	t.check_same(p2.transport.connect_from_test_context({"sdk_descriptor_json": _descriptor("p2"), "player_id": "p2"}),
		0, "connect p2")
	t.check_same(p3.transport.connect_from_test_context({"sdk_descriptor_json": _descriptor("p3")}), 0, "connect p3")
	t.check_same(p4.transport.connect_from_test_context({"sdk_descriptor_json": _descriptor("p4"),
		"player_id": "somebody-else"}), 0, "connect p4")
	t.check_same(p2.transport.connect_from_test_context({"sdk_descriptor_json": _descriptor("p2")}), 22,
		"a second connect while connecting")
	var all = [p2, p3, p4]
	for p in all:
		if not yield(sup.wait_connect_result(all, p), "completed"):
			return
	for pair in [[p2, 2, [1, 3, 4]], [p3, 3, [1, 2, 4]]]:
		var p = pair[0]
		if t.check_same(p.count("connected"), 1, "connected for slot %d: %s" % [pair[1], p.summary()]):
			var args = p.named("connected")[0]
			t.check_same(args[0], pair[1], "unique_id")
			t.check_same(sup.sorted(args[1]), pair[2], "peer_ids of slot %d" % pair[1])
			t.check_same(p.transport.get_unique_id(), pair[1], "get_unique_id")
	t.check_same(p4.named("connection_failed"), [[SLOT_METADATA_INVALID]], "p4 with a wrong player id")
	t.check_same(p4.transport.get_last_error(), SLOT_METADATA_INVALID, "p4 last error")
	t.check_same(p4.transport.get_connection_status(), 0, "p4 status")
	p4.transport.close()
	if p2.count("connected") + p3.count("connected") != 2:
		sup.fail("the lobby players did not connect")
		return
	# Data flows once both have the host peer's announcement.
	yield(sup.until([p2, p3], funcref(self, "_exchanged"), "hellos between slots 2 and 3",
		funcref(self, "_send_hellos")), "completed")


# In a room of two, target -1 from slot 2 addresses nobody.
func target_mask_empty(t):
	if not _begin(t):
		return
	var p = sup.new_peer()
	t.check_same(p.transport.connect_from_test_context({"sdk_descriptor_json": _descriptor("solo"), "player_id": "solo"}),
		0, "connect solo")
	if not yield(sup.wait_connect_result([p], p), "completed"):
		return
	if not t.check_same(p.named("connected"), [[2, PoolIntArray([1])]], "solo connected"):
		return
	t.check_same(p.transport.send_packet(-1, sup.text("x:2"), 2), 31, "mode 2 to -1 with no one else")
	t.check_same(p.transport.send_packet(-1, sup.text("x:2"), 0), 31, "mode 0 to -1 with no one else")
	t.check_same(p.transport.send_packet(-2, sup.text("x:2"), 2), 0, "to -2 (everyone but us): the host")
	t.check_same(p.transport.get_connection_status(), 2, "still connected")
	p.transport.close()
	t.check_same(p.transport.get_unique_id(), 0, "get_unique_id after close()")


# The host peer's disconnect notice, sent when the driver sees the cue.
func disconnect_notice(t):
	if not _begin(t):
		return
	if p2 == null or p3 == null or p2.transport.get_connection_status() != 2:
		sup.fail("the lobby is not connected")
		return
	sup.mark("cue-notice")
	for pair in [[p2, 2], [p3, 3]]:
		if not yield(sup.wait_signal([p2, p3], pair[0], "server_disconnected"), "completed"):
			return
	yield(sup.settle([p2, p3], 5), "completed")
	for pair in [[p2, 2], [p3, 3]]:
		var p = pair[0]
		t.check_same(p.named("server_disconnected"), [[NOTICE]], "server_disconnected of slot %d" % pair[1])
		t.check_same(p.transport.get_last_error(), NOTICE, "get_last_error")
		t.check_same(p.transport.get_connection_status(), 0, "status after the notice")
		t.check_same(p.transport.get_unique_id(), pair[1], "get_unique_id keeps the slot after server_disconnected")
		p.transport.close()
		t.check_same(p.transport.get_unique_id(), 0, "get_unique_id after close()")
