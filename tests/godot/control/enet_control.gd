extends SceneTree
# The engine's own ENet peer on loopback, host and client in one process,
# exchanging one reliable packet each way: the control run whose error lines
# are the engine's own.

var host := NetworkedMultiplayerENet.new()
var client := NetworkedMultiplayerENet.new()
var frames := 0
var host_got := false
var client_got := false
var sent := false


func _initialize():
	randomize()
	var port := 0
	for attempt in range(20):
		var candidate := 40000 + randi() % 20000
		if host.create_server(candidate, 2) == OK:
			port = candidate
			break
	if port == 0 or client.create_client("127.0.0.1", port) != OK:
		print("control: no loopback port")
		quit(1)
		return
	host.transfer_mode = NetworkedMultiplayerPeer.TRANSFER_MODE_RELIABLE
	client.transfer_mode = NetworkedMultiplayerPeer.TRANSFER_MODE_RELIABLE


func _idle(_delta):
	frames += 1
	host.poll()
	client.poll()
	if not sent and client.get_connection_status() == NetworkedMultiplayerPeer.CONNECTION_CONNECTED:
		client.set_target_peer(1)
		client.put_packet(PoolByteArray([1, 2, 3]))
		sent = true
	while host.get_available_packet_count() > 0:
		var from := host.get_packet_peer()
		host.get_packet()
		host_got = true
		host.set_target_peer(from)
		host.put_packet(PoolByteArray([4, 5, 6]))
	while client.get_available_packet_count() > 0:
		client.get_packet()
		client_got = true
	if host_got and client_got:
		client.close_connection()
		host.close_connection()
		print("control: enet exchanged")
		quit(0)
	elif frames > 5000:
		print("control: enet exchange did not finish")
		quit(1)
	return false
